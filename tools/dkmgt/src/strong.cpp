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

namespace tool {

namespace {

constexpr uint8_t kSigMagic[8] = {'D', 'K', 'M', 'G', 'T', 'S', 'G', '1'};
constexpr size_t kSigSize = DKMGT_STRONG_SIG_SIZE;
// The strong message M: this prefix, then the SHA-512 of the whole image file.
constexpr char kMessagePrefix[] = "dkmgt upgrade image v1";
constexpr size_t kPrefixSize = sizeof kMessagePrefix - 1;  // 22, no NUL

bool g_policy_on = false;

using Message = std::array<uint8_t, kPrefixSize + 64>;

Message strong_message(const uint8_t image_sha512[64]) {
    Message m{};
    std::memcpy(m.data(), kMessagePrefix, kPrefixSize);
    std::memcpy(m.data() + kPrefixSize, image_sha512, 64);
    return m;
}

}  // namespace

void add_strong_options(CLI::App *cmd, StrongOptions *o) {
    cmd->add_option("--strong-key", o->keys,
                    "Ed25519 public key in PEM the device requires a strong signature (.sig) from "
                    "(repeatable)")
        ->allow_extra_args(false);
    cmd->add_option("--sig", o->sig, "the image's strong signature file (default: IMAGE.sig)");
}

void install_strong_keys(const StrongOptions &o) {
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

std::string sig_path_of(const StrongOptions &o, const std::string &image) {
    return o.sig.empty() ? image + ".sig" : o.sig;
}

void set_sig_path(const StrongOptions &o, dkmgt_upgrade_params *p) {
    p->sig_path = o.sig.empty() ? nullptr : o.sig.c_str();
}

KeyId strong_key_id(const std::array<uint8_t, 32> &public_key) {
    const Sha512 h = sha512_of(public_key.data(), public_key.size());
    KeyId id{};
    std::memcpy(id.data(), h.data(), id.size());
    return id;
}

std::string key_id_hex(const KeyId &id) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : id) s += {digits[b >> 4], digits[b & 15]};
    return s;
}

std::optional<SigFile> read_sig_file(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    SigFile f;
    f.path = path;
    f.length = uint64_t(st.st_size);
    if (f.length != kSigSize) return f;
    Bytes b = read_file(path);
    if (b.size() != kSigSize || std::memcmp(b.data(), kSigMagic, sizeof kSigMagic) != 0) return f;
    KeyId id{};
    std::memcpy(id.data(), b.data() + 8, id.size());
    f.well_formed = true;
    f.key_id = key_id_hex(id);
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
    if (f->well_formed)
        j.set("key_id", f->key_id);
    else
        j.set_null("key_id");
    parent->set("strong_signature", std::move(j));
}

#if DKMGT_TOOL_SIGNING
std::string write_strong_signature(const std::string &image, const std::string &key_pem,
                                   const std::string &sig_path) {
    const Ed25519Public pub = ed25519_private_public_key(key_pem);
    const Sha512 digest = sha512_file(image);
    const Message m = strong_message(digest.data());
    const Ed25519Signature sig = ed25519_sign(key_pem, m.data(), m.size());
    const KeyId id = strong_key_id(pub);
    uint8_t file[kSigSize];
    std::memcpy(file, kSigMagic, sizeof kSigMagic);
    std::memcpy(file + 8, id.data(), id.size());
    std::memcpy(file + 16, sig.data(), sig.size());
    write_file_whole(sig_path, file, sizeof file);
    return key_id_hex(id);
}
#endif

StrongJudgement judge_strong(const StrongOptions &o, const std::string &sig_path,
                             const uint8_t image_sha512[64]) {
    auto f = read_sig_file(sig_path);
    if (!f) return {false, "strong-signature-missing", "no strong signature '" + sig_path + "'"};
    if (!f->well_formed)
        return {
            false, "strong-signature-bad",
            "'" + sig_path + "' is not a signature file (" + std::to_string(f->length) + " bytes)"};
    Bytes b = read_file(sig_path);
    const Message m = strong_message(image_sha512);
    for (const std::string &file : o.keys) {
        const Ed25519Public pub = ed25519_public_key(file);
        if (key_id_hex(strong_key_id(pub)) != f->key_id) continue;
        if (dkmgt_ed25519_verify(pub.data(), m.data(), m.size(), b.data() + 16) == 1)
            return {true, "accepted", "strong signature of key " + f->key_id + " verified"};
        return {false, "strong-signature-bad",
                "the strong signature of key " + f->key_id + " does not verify for this image"};
    }
    return {false, "strong-key-unknown",
            "the strong signature is of key " + f->key_id + ", which is not among --strong-key"};
}

StrongJudgement judge_interrupted(const StrongOptions &o, const dkmgt_upgrade_status &st) {
    if (!st.image.has_sha512)
        return {false, "not-judged",
                "begun without the strong-key policy: no strong signature was judged"};
    return judge_strong(o, sig_path_of(o, st.image_path), st.image.sha512);
}

}  // namespace tool
