// dkmgt key export and dkmgt sign: the signing step outside the library (the
// library gives the digest to sign and stores the signature).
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

}  // namespace

int run_sign(const SignArgs &a) {
    if (is_stdio(a.image) && a.output.empty())
        usage("sign -: an image read from standard input is written with -o FILE or -o -");
    if (a.json && is_stdio(a.output))
        usage("sign --json: the document takes standard output; write the image with -o FILE");
    if (read_once(a.image) && a.output.empty())
        usage("sign " + a.image + ": an image read from a FIFO is written with -o FILE or -o -");
    if (is_stdio(a.output) && !a.strong_key.empty() && a.sig.empty())
        usage("sign -o -: name the strong signature's file with --sig");
    // A bad strong key is said before anything is written.
    if (!a.strong_key.empty()) (void)ed25519_private_public_key(a.strong_key);
    const std::string &image = image_path(a.image);
    auto in = inspect_file(image, -1, 0, std::nullopt);
    const dkmgt_upgrade_heads &u = signable(a.image, *in);
    Id digest{};
    if (dkmgt_upgrade_sign_digest(image.c_str(), digest.data()) != 0)
        fail(a.image + ": cannot be signed (" + dkmgt_reason_name(dkmgt_last_reason()) + ")");
    std::vector<uint8_t> signature = sign_digest(digest, a.key);
    // The signed image goes under a temporary name beside its target first.
    const std::string out = a.output.empty() ? a.image : a.output;
    PendingFile pending(out);
    copy_file(image, pending.path());
    if (dkmgt_upgrade_signature_store(pending.path().c_str(), signature.data()) != 0)
        fail(out + ": cannot write: " + dkmgt_reason_name(dkmgt_last_reason()));
    unsigned mode = 0644;
    struct stat st;
    if (!read_once(a.image) && stat(image.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // Standard output, a device or a FIFO keeps no file to sign afterwards: the
    // pending copy is signed.
    std::string strong_id;
    if (!a.strong_key.empty() && pending.copied_out())
        strong_id = write_strong_signature(pending.path(), a.strong_key, a.sig);
    pending.commit(mode);
    const std::string sig = a.sig.empty() ? out + ".sig" : a.sig;
    if (a.json) {
        if (!a.strong_key.empty() && !pending.copied_out())
            strong_id = write_strong_signature(out, a.strong_key, sig);
        Json j = Json::object();
        j.set("image", a.image).set("output", out).set("key", a.key);
        j.set("vendor_id", uint32_t(u.vendor_id)).set("length", uint64_t(in->length));
        j.set("replaced", bool(u.is_signed));
        if (a.strong_key.empty()) {
            j.set_null("strong_signature");
        } else {
            Json s = Json::object();
            s.set("file", sig).set("key_id", strong_id);
            j.set("strong_signature", std::move(s));
        }
        j.print();
        return kExitOk;
    }
    std::fprintf(message_stream(out), "signed %s%s: vendor %u, %llu bytes, key %s\n",
                 is_stdio(out) ? "standard output" : out.c_str(),
                 u.is_signed ? " (its former signature replaced)" : "", u.vendor_id,
                 static_cast<unsigned long long>(in->length), a.key.c_str());
    if (a.strong_key.empty()) return kExitOk;
    // The strong signature covers the image as shipped, legacy signature included.
    if (!pending.copied_out()) strong_id = write_strong_signature(out, a.strong_key, sig);
    std::fprintf(message_stream(out), "wrote %s: strong signature of key %s\n", sig.c_str(),
                 strong_id.c_str());
    return kExitOk;
}

}  // namespace tool
