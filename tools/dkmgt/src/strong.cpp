/*
 * Handles the detached strong signature of an upgrade image: choosing its path, describing it,
 * judging it and, in signing builds, writing it. For upgrade calls the keys go into the library's
 * table and the library is handed a signature path. A judgement made here instead reads the key
 * files again and passes the raw keys with the call. Inspection output and judgements share one
 * reader, which separates an absent file from a malformed one before any cryptography. The only
 * state is the policy flag, reset by every key installation.
 */
#include "strong.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "crypto.h"
#if DKMGT_TOOL_SIGNING
#include "crypto_sign.h"
#endif
#include "files.h"
#include "json.h"
#include "output.h"

namespace tool {

namespace {

bool g_policy_on = false;

}  // namespace

void add_strong_options(CLI::App *cmd, StrongOptions *o) {
    // Without allow_extra_args(false) a vector option goes on taking words, so in "--strong-key
    // a.pem up.bin" the image would be taken as a second key.
    cmd->add_option("--strong-key", o->keys,
                    "Ed25519 public key in PEM the device requires a strong signature (.sig) from "
                    "(repeatable)")
        ->allow_extra_args(false)
        ->type_name("FILE");
    cmd->add_option("--sig", o->sig, "the image's strong signature file (default: IMAGE.sig)")
        ->type_name("FILE");
}

void install_strong_keys(const StrongOptions &o) {
    // Clearing first makes a repeated call replace the earlier keys instead of adding to them.
    dkmgt_strong_key_clear();
    g_policy_on = false;
    for (const std::string &file : o.keys) {
        const Ed25519Public pub = ed25519_public_key(file);
        if (dkmgt_strong_key_add(pub.data()) != 0)
            fail(file + ": refused as a strong key (" + dkmgt_reason_name(dkmgt_last_reason()) +
                 ")");
        g_policy_on = true;
    }
}

bool strong_policy_on() {
    return g_policy_on;
}

// The suffix is appended, not swapped for the extension: "up.bin" gives "up.bin.sig".
std::string sig_path_of(const StrongOptions &o, const std::string &image) {
    return o.sig.empty() ? image + ".sig" : o.sig;
}

// The pointer is into the string input_path gives, so it is good only while that string lives.
const char *sig_for_library(const StrongOptions &o, const std::string &image) {
    if (!o.sig.empty()) return input_path(o.sig).c_str();
    if (is_stdio(image)) return nullptr;
    // The library looks beside the path it is given, which for a copy is not the
    // user's, and would wait on a FIFO there.
    const std::string beside = image + ".sig";
    struct stat st;
    // Null needs both an image that is not read-once and a ".sig" that is absent or regular. With
    // a regular up.bin but a FIFO up.bin.sig, stat succeeds, S_ISREG is false, and the path goes
    // through input_path.
    if (!read_once(image) && (stat(beside.c_str(), &st) != 0 || S_ISREG(st.st_mode)))
        return nullptr;
    return input_path(beside).c_str();
}

void set_sig_path(const StrongOptions &o, const std::string &image, dkmgt_upgrade_params *p) {
    p->sig_path = sig_for_library(o, image);
}

KeyId strong_key_id(const std::array<uint8_t, 32> &public_key) {
    KeyId id{};
    if (dkmgt_strong_key_id(public_key.data(), id.data()) != 0)
        fail("cannot take the key id of a strong key");
    return id;
}

std::string key_id_hex(const KeyId &id) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // High digit first, zeros kept: byte 0x0a adds "0a", so eight bytes make 16 digits.
    for (uint8_t b : id) s += {digits[b >> 4], digits[b & 15]};
    return s;
}

std::optional<SigFile> read_sig_file(const std::string &path) {
    struct stat st;
    // Checked before any open, since opening a FIFO for reading would block. stat follows links,
    // so a link to a regular file counts.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    SigFile f;
    f.path = path;
    // Set before the checks that may return early, so callers can report the size of a malformed
    // file.
    f.length = uint64_t(st.st_size);
    // No other length can be one: a large file is never read.
    if (f.length != DKMGT_STRONG_SIG_SIZE) return f;
    Bytes b = read_file(path);
    dkmgt_strong_sig sig;
    dkmgt_strong_sig_init(&sig);
    if (dkmgt_strong_sig_parse(b.data(), b.size(), &sig) != 0) return f;
    // Means only that the bytes parsed; no key has been tried against the signature.
    f.well_formed = true;
    f.key_id = sig.key_id_hex;
    return f;
}

void print_sig_file(const std::string &path) {
    auto f = read_sig_file(path);
    if (!f) return;
    if (f->well_formed)
        std::printf(
            "    strong signature %s: key id %s (not verified here: check --strong-key "
            "does)\n",
            path.c_str(), f->key_id.c_str());
    else
        std::printf(
            "    strong signature %s: NOT A SIGNATURE FILE (%llu bytes, want 80 and "
            "\"DKMGTSG1\")\n",
            path.c_str(), static_cast<unsigned long long>(f->length));
}

void set_sig_file_json(Json *parent, const std::string &path) {
    auto f = read_sig_file(path);
    if (!f) {
        parent->set_null("strong_signature");
        return;
    }
    Json j = Json::object();
    j.set("file", f->path).set("length", f->length).set("well_formed", f->well_formed);
    // key_id is set either way, so the object has the same four keys for a malformed file.
    if (f->well_formed)
        j.set("key_id", f->key_id);
    else
        j.set_null("key_id");
    parent->set("strong_signature", std::move(j));
}

#if DKMGT_TOOL_SIGNING
std::string write_strong_signature(const std::string &image, const std::string &key_pem,
                                   const std::string &sig_path) {
    // Derived from the same PEM that signs below, so the key id in the file matches the signing
    // key.
    const Ed25519Public pub = ed25519_private_public_key(key_pem);
    // Taken from the file's present contents: a later change to the image leaves this signature
    // not matching it.
    const Sha512 digest = sha512_file(image);
    uint8_t m[DKMGT_STRONG_MESSAGE_SIZE];
    if (dkmgt_strong_message(digest.data(), m) != 0) fail("cannot make the strong message");
    const Ed25519Signature sig = ed25519_sign(key_pem, m, sizeof m);
    const KeyId id = strong_key_id(pub);
    uint8_t file[DKMGT_STRONG_SIG_SIZE];
    if (dkmgt_strong_sig_build(id.data(), sig.data(), file) != 0)
        fail(sig_path + ": cannot build the strong signature");
    write_file_whole(sig_path, file, sizeof file);
    return key_id_hex(id);
}
#endif

StrongJudgement judge_strong(const StrongOptions &o, const std::string &sig_path,
                             const uint8_t image_sha512[64]) {
    // The contents are read through this path, while messages quote sig_path, the name the caller
    // knows.
    const std::string &file = input_path(sig_path);
    auto f = read_sig_file(file);
    if (!f) return {false, "strong-signature-missing", "no strong signature '" + sig_path + "'"};
    if (!f->well_formed)
        return {
            false, "strong-signature-bad",
            "'" + sig_path + "' is not a signature file (" + std::to_string(f->length) + " bytes)"};
    const Bytes b = read_file(file);
    // Raw keys end to end, 32 bytes each without separators: two keys make 64 bytes, passed with a
    // count of 2.
    Bytes keys;
    for (const std::string &file : o.keys) {
        const Ed25519Public pub = ed25519_public_key(file);
        keys.insert(keys.end(), pub.begin(), pub.end());
    }
    dkmgt_strong_judgement j;
    dkmgt_strong_judgement_init(&j);
    const int32_t r = dkmgt_strong_judge(b.data(), b.size(), image_sha512, keys.data(),
                                         uint32_t(o.keys.size()), &j);
    // Only 1 accepts; any other result falls through to a refusal named by j.reason.
    if (r == 1) return {true, "accepted", "strong signature of key " + f->key_id + " verified"};
    if (j.reason == DKMGT_REASON_STRONG_KEY_UNKNOWN)
        return {
            false, dkmgt_reason_name(j.reason),
            "the strong signature is of key " + f->key_id + ", which is not among --strong-key"};
    return {false, dkmgt_reason_name(j.reason),
            "the strong signature of key " + f->key_id + " does not verify for this image"};
}

StrongJudgement judge_interrupted(const StrongOptions &o, const dkmgt_upgrade_status &st) {
    // Returns before the digest is used, because without this flag st.image.sha512 has nothing to
    // judge against.
    if (!st.image.has_sha512)
        return {false, "not-judged",
                "begun without the strong-key policy: no strong signature was judged"};
    return judge_strong(o, sig_path_of(o, st.image_path), st.image.sha512);
}

}  // namespace tool
