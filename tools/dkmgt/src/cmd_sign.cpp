// dkmgt key export and dkmgt sign: the signing step outside the library (the
// library gives the digest to sign and stores the signature), here with a key
// file or in two steps around a signer that keeps its key (an HSM, a KMS).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "crypto_sign.h"
#include "dkmgt.h"
#include "files.h"
#include "image.h"
#include "json.h"
#include "keys.h"
#include "output.h"
#include "strong.h"

namespace tool {

int run_key_export(const std::string &pem, const std::string &output, bool json) {
    if (json && is_stdio(output))
        usage("key export --json: the document takes standard output; write the text with -o FILE");
    const std::string line = export_key_text(pem), text = line + "\n";
    if (json) {
        if (!output.empty()) write_file_whole(output, text.data(), text.size());
        Json j = Json::object();
        j.set("key", pem).set("text", line);
        if (output.empty())
            j.set_null("output");
        else
            j.set("output", output);
        j.print();
        return kExitOk;
    }
    if (output.empty() || is_stdio(output)) {
        std::fputs(text.c_str(), stdout);
        return kExitOk;
    }
    write_file_whole(output, text.data(), text.size());
    std::printf("wrote the key text of %s to %s\n", pem.c_str(), output.c_str());
    return kExitOk;
}

namespace {

// The image's heads as signing needs them: an Error for anything else.
const dkmgt_upgrade_heads &signable(const std::string &path, const dkmgt_inspection &in) {
    if (in.kind != DKMGT_IMAGE_UPGRADE || !in.upgrade.up_magic)
        fail(path + ": not an upgrade image (no upgrade head magic)");
    if (!in.upgrade.cu_magic) fail(path + ": not an upgrade image (no custom upgrade head magic)");
    if (in.upgrade.total_size != in.length)
        fail(path + ": its head says " + std::to_string(in.upgrade.total_size) +
             " bytes but the file has " + std::to_string(in.length) +
             "; a cut or padded image is not signed");
    return in.upgrade;
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat x, y;
    return a == b || (stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 &&
                      x.st_dev == y.st_dev && x.st_ino == y.st_ino);
}

// The wrong ways of asking, refused before any file is read.
void check_sign_options(const SignArgs &a) {
    const int legacy = !a.key.empty() + !a.digest_out.empty() + !a.signature_in.empty();
    const bool strong_in = !a.strong_signature_in.empty();
    const bool strong_any = !a.strong_key.empty() || !a.strong_message_out.empty() || strong_in;
    if (legacy == 0 && !strong_any)
        usage(
            "sign: give --key KEY.pem to sign here, or sign elsewhere in two steps: "
            "--digest-out FILE, then --signature-in SIG (see dkmgt help sign)");
    if (legacy > 1)
        usage(
            "sign: --key, --digest-out and --signature-in are three ways to the legacy "
            "signature; give one");
    if (!a.digest_out.empty() && (strong_any || !a.sig.empty() || !a.output.empty()))
        usage(
            "sign --digest-out changes no image, and the strong signature covers the signed "
            "image: give the strong options with --signature-in or after it");
    if (!a.strong_message_out.empty() && (strong_in || !a.strong_key.empty()))
        usage(
            "sign --strong-message-out: the message is signed elsewhere; --strong-key signs "
            "here, --strong-signature-in stores what the signer gave, in a later run");
    if (strong_in && a.strong_key.empty())
        usage(
            "sign --strong-signature-in: name the strong key's public half with --strong-key "
            "PUB.pem; the signature is checked with it before it is written");
    if (!a.signature_in.empty() && a.vendor_keys.empty())
        usage(
            "sign --signature-in: name the vendor's public key with --vendor-key ID=FILE; the "
            "signature is checked with it before it is stored");
    if (a.signature_in.empty() && !a.vendor_keys.empty())
        usage("sign --vendor-key checks the signature of --signature-in; give it with that");
    for (const std::string *piece : {&a.digest_out, &a.strong_message_out})
        if (!piece->empty() && !is_stdio(*piece) && same_file(*piece, a.image))
            usage("sign: " + *piece + " is the image itself; name another file for what is signed");
    parse_vendor_keys(a.vendor_keys);
    const bool writes_image = !a.key.empty() || !a.signature_in.empty();
    if (!writes_image && !a.output.empty())
        usage("sign -o: only a legacy signature (--key, --signature-in) writes an image");
    if (is_stdio(a.image) && writes_image && a.output.empty())
        usage("sign -: an image read from standard input is written with -o FILE or -o -");
    if (a.json && is_stdio(a.output))
        usage("sign --json: the document takes standard output; write the image with -o FILE");
    if (a.json && (is_stdio(a.digest_out) || is_stdio(a.strong_message_out)))
        usage(
            "sign --json: the document takes standard output; write what is signed elsewhere "
            "to a FILE");
    if (read_once(a.image) && writes_image && a.output.empty())
        usage("sign " + a.image + ": an image read from a FIFO is written with -o FILE or -o -");
    const std::string out = a.output.empty() ? a.image : a.output;
    if (is_stdio(out) && (!a.strong_key.empty() || strong_in) && a.sig.empty())
        usage(writes_image ? "sign -o -: name the strong signature's file with --sig"
                           : "sign -: name the strong signature's file with --sig");
    if (is_stdio(a.strong_message_out) && (is_stdio(a.output) || is_stdio(a.digest_out)))
        usage("sign: standard output takes one output; give the other a FILE");
}

// Bytes made for a signer elsewhere: to FILE (a device or FIFO written
// through), or for "-" onto standard output.
void write_piece(const std::string &path, const uint8_t *data, size_t len) {
    if (is_stdio(path))
        write_stdout(data, len);
    else
        write_file_whole(path, data, len);
}

// A signature a signer gave: the file's bytes, refused unless there are want.
Bytes read_signature(const std::string &path, size_t want, const char *what, const char *code) {
    Bytes b = read_file(path);
    if (b.size() != want)
        fail_as(code, path + ": " + std::to_string(b.size()) + " bytes, not the " +
                          std::to_string(want) + " of " + what + " (" + code + ")");
    return b;
}

// The --vendor-key file of the image's vendor whose key verifies signature
// (most significant byte first) over digest; an Error saying why when none does.
std::string vendor_key_verifying(const SignArgs &a, uint16_t vendor, const Id &digest,
                                 const Bytes &signature) {
    install_vendor_keys(a.vendor_keys);  // the table's rules, each refusal with its reason
    const std::vector<uint8_t> stored(signature.rbegin(), signature.rend());
    std::string why;
    for (const auto &[id, file] : parse_vendor_keys(a.vendor_keys)) {
        if (id != vendor) continue;
        const std::string text = vendor_key_text(file);
        if (rsaVerifySignByBase64EncodePublicKeyBlob(text.c_str(), text.size(), digest.data(),
                                                     int32_t(digest.size()), stored.data(),
                                                     stored.size()) == 1)
            return file;
        why = dkmgt_reason_name(dkmgt_last_reason());
    }
    const std::string v = std::to_string(vendor);
    if (why.empty())
        fail_as("no-vendor-key", a.signature_in + ": not stored: " + a.image + " is of vendor " +
                                     v + " and no --vendor-key " + v +
                                     "=FILE gives its public key (no-vendor-key)");
    fail_as("bad-signature",
            a.signature_in + ": not stored: it does not verify for " + a.image +
                " with a --vendor-key of vendor " + v + " (bad-signature; " + why +
                "): sign the 16 bytes --digest-out writes for this image, with that vendor's key");
}

// The strong signature covers the image as shipped: the legacy one first.
void require_signed(const std::string &shown, const dkmgt_upgrade_heads &u) {
    if (!u.is_signed)
        fail_as("unsigned",
                shown +
                    " is unsigned (unsigned): the strong signature covers the signed "
                    "image; store its legacy signature first (--signature-in or --key)");
}

// The .sig of the image file at path from the signer's 64 bytes, checked
// with the public key --strong-key before it is written; gives the key id.
std::string store_strong_signature(const SignArgs &a, const std::string &shown,
                                   const std::string &path, const std::string &sig_path) {
    const Ed25519Public pub = ed25519_public_key(a.strong_key);
    const Bytes raw =
        read_signature(a.strong_signature_in, 64, "an Ed25519 signature", "strong-signature-bad");
    const KeyId id = strong_key_id(pub);
    uint8_t file[DKMGT_STRONG_SIG_SIZE];
    if (dkmgt_strong_sig_build(id.data(), raw.data(), file) != 0)
        fail(sig_path + ": cannot build the strong signature");
    const Sha512 digest = sha512_file(path);
    dkmgt_strong_judgement j;
    dkmgt_strong_judgement_init(&j);
    if (dkmgt_strong_judge(file, sizeof file, digest.data(), pub.data(), 1, &j) != 1) {
        const std::string code = dkmgt_reason_name(j.reason);
        fail_as(code, a.strong_signature_in + ": not written to " + sig_path +
                          ": it does not verify for " + shown + " with " + a.strong_key + " (" +
                          code +
                          "): sign the 86 bytes --strong-message-out writes for the image as it "
                          "is now");
    }
    write_file_whole(sig_path, file, sizeof file);
    return key_id_hex(id);
}

// What the strong step did: the message written for a signer elsewhere, or
// a .sig written; nothing without a strong option.
struct StrongDone {
    std::string message_file;  // "-": standard output
    Sha512 sha512{};           // of the image the message is of
    std::string sig_file, key_id;
    std::string verified_with;  // the public key a given signature was checked with
};

// The strong step on the signed image file at path (shown as shown).
StrongDone strong_step(const SignArgs &a, const std::string &shown, const std::string &path,
                       const std::string &sig_path) {
    StrongDone d;
    if (!a.strong_message_out.empty()) {
        d.sha512 = sha512_file(path);
        uint8_t m[DKMGT_STRONG_MESSAGE_SIZE];
        if (dkmgt_strong_message(d.sha512.data(), m) != 0) fail("cannot make the strong message");
        write_piece(a.strong_message_out, m, sizeof m);
        d.message_file = a.strong_message_out;
    } else if (!a.strong_signature_in.empty()) {
        d.key_id = store_strong_signature(a, shown, path, sig_path);
        d.sig_file = sig_path;
        d.verified_with = a.strong_key;
    } else if (!a.strong_key.empty()) {
        d.key_id = write_strong_signature(path, a.strong_key, sig_path);
        d.sig_file = sig_path;
    }
    return d;
}

// The line the strong step says ("" for none).
std::string strong_line(const StrongDone &d, const std::string &shown) {
    if (!d.message_file.empty())
        return "wrote " + (is_stdio(d.message_file) ? "standard output" : d.message_file) +
               ": the " + std::to_string(DKMGT_STRONG_MESSAGE_SIZE) + "-byte strong message of " +
               shown +
               " (sign it with: openssl pkeyutl -sign -rawin -inkey ED.pem -in MESSAGE -out "
               "SIG64)";
    if (d.sig_file.empty()) return "";
    std::string line = "wrote " + d.sig_file + ": strong signature of key " + d.key_id;
    if (!d.verified_with.empty()) line += ", verified with " + d.verified_with;
    return line;
}

// strong_signature and strong_message of a document: an object each, or null.
void set_strong_json(Json *j, const StrongDone &d) {
    if (d.sig_file.empty()) {
        j->set_null("strong_signature");
    } else {
        Json s = Json::object();
        s.set("file", d.sig_file).set("key_id", d.key_id);
        j->set("strong_signature", std::move(s));
    }
    if (d.message_file.empty()) {
        j->set_null("strong_message");
    } else {
        Json m = Json::object();
        m.set("file", d.message_file).set("sha512", hex(d.sha512.data(), d.sha512.size()));
        j->set("strong_message", std::move(m));
    }
}

// What the legacy signature signs: the MD5 of the image, its signature field zeroed.
Id digest_of(const SignArgs &a, const std::string &image) {
    Id digest{};
    if (dkmgt_upgrade_sign_digest(image.c_str(), digest.data()) != 0)
        fail(a.image + ": cannot be signed (" + dkmgt_reason_name(dkmgt_last_reason()) + ")");
    return digest;
}

// sign --digest-out: those bytes, for a signer elsewhere.
int write_digest(const SignArgs &a, const std::string &image, const dkmgt_upgrade_heads &u,
                 uint64_t length) {
    const Id digest = digest_of(a, image);
    write_piece(a.digest_out, digest.data(), digest.size());
    if (a.json) {
        Json j = Json::object();
        j.set("image", a.image).set("output", a.digest_out);
        j.set("vendor_id", uint32_t(u.vendor_id)).set("length", length);
        j.set_id("digest", digest);
        j.print();
        return kExitOk;
    }
    std::fprintf(message_stream(a.digest_out),
                 "wrote %s: the %zu bytes the legacy signature of %s signs (sign them with: "
                 "openssl dgst -sha1 -sign KEY.pem -out SIG DIGEST)\n",
                 is_stdio(a.digest_out) ? "standard output" : a.digest_out.c_str(), digest.size(),
                 a.image.c_str());
    return kExitOk;
}

}  // namespace

int run_sign(const SignArgs &a) {
    check_sign_options(a);
    // A bad strong key is said before anything is written.
    if (!a.strong_signature_in.empty())
        (void)ed25519_public_key(a.strong_key);
    else if (!a.strong_key.empty())
        (void)ed25519_private_public_key(a.strong_key);
    const std::string &image = image_path(a.image);
    auto in = inspect_file(image, -1, 0, std::nullopt);
    const dkmgt_upgrade_heads &u = signable(a.image, *in);
    if (!a.digest_out.empty()) return write_digest(a, image, u, in->length);
    std::FILE *say = is_stdio(a.strong_message_out) ? stderr : message_stream(a.output);
    if (a.key.empty() && a.signature_in.empty()) {
        // The strong step alone, on the image as it is.
        require_signed(a.image, u);
        const std::string sig = a.sig.empty() ? a.image + ".sig" : a.sig;
        const std::string shown = shown_path(image);
        const StrongDone d = strong_step(a, shown, image, sig);
        if (a.json) {
            Json j = Json::object();
            j.set("image", a.image);
            j.set("vendor_id", uint32_t(u.vendor_id)).set("length", uint64_t(in->length));
            set_strong_json(&j, d);
            j.print();
            return kExitOk;
        }
        std::fprintf(say, "%s\n", strong_line(d, shown).c_str());
        return kExitOk;
    }
    const Id digest = digest_of(a, image);
    std::vector<uint8_t> signature;
    std::string key = a.key, signer = a.key;
    if (!a.key.empty()) {
        signature = sign_digest(digest, a.key);
    } else {
        signature = read_signature(a.signature_in, 128, "a signature of a 1024-bit RSA key",
                                   "bad-signature");
        key = vendor_key_verifying(a, u.vendor_id, digest, signature);
        signer = key + " (signature " + a.signature_in + ")";
    }
    // The signed image goes under a temporary name beside its target first.
    const std::string out = a.output.empty() ? a.image : a.output;
    const std::string sig = a.sig.empty() ? out + ".sig" : a.sig;
    PendingFile pending(out);
    copy_file(image, pending.path());
    if (dkmgt_upgrade_signature_store(pending.path().c_str(), signature.data()) != 0)
        fail(out + ": cannot write: " + dkmgt_reason_name(dkmgt_last_reason()));
    unsigned mode = 0644;
    struct stat st;
    if (!read_once(a.image) && stat(image.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // Standard output, a device or a FIFO keeps no file for the strong step
    // afterwards: the pending copy has it.
    const std::string shown = is_stdio(out) ? "standard output" : out;
    StrongDone strong;
    if (pending.copied_out()) strong = strong_step(a, shown, pending.path(), sig);
    pending.commit(mode);
    // The strong signature covers the image as shipped, legacy signature included.
    if (a.json) {
        if (!pending.copied_out()) strong = strong_step(a, shown, out, sig);
        Json j = Json::object();
        j.set("image", a.image).set("output", out).set("key", key);
        if (a.signature_in.empty())
            j.set_null("signature_file");
        else
            j.set("signature_file", a.signature_in);
        j.set("vendor_id", uint32_t(u.vendor_id)).set("length", uint64_t(in->length));
        j.set("replaced", bool(u.is_signed));
        set_strong_json(&j, strong);
        j.print();
        return kExitOk;
    }
    std::fprintf(say, "signed %s%s: vendor %u, %llu bytes, key %s\n", shown.c_str(),
                 u.is_signed ? " (its former signature replaced)" : "", u.vendor_id,
                 static_cast<unsigned long long>(in->length), signer.c_str());
    if (!pending.copied_out()) strong = strong_step(a, shown, out, sig);
    const std::string line = strong_line(strong, shown);
    if (!line.empty()) std::fprintf(say, "%s\n", line.c_str());
    return kExitOk;
}

}  // namespace tool
