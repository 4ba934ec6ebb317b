// Keys and digests through the library alone: a build without signing links
// no crypto library at all.
#include "crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "common.h"
#include "dkmgt.h"
#include "files.h"

namespace tool {

namespace {

// A PEM block anywhere, or bytes no key text holds (DER): the library reads
// it. Anything else is a key text, as key export writes it.
bool is_key_file(const Bytes &raw) {
    const std::string_view text(reinterpret_cast<const char *>(raw.data()), raw.size());
    if (text.find("-----BEGIN ") != std::string_view::npos) return true;
    for (uint8_t b : raw)
        if ((b < 0x20 || b > 0x7E) && b != '\n' && b != '\r' && b != '\t') return true;
    return false;
}

void sha512_update(sha512_ctx *ctx, const uint8_t *data, size_t len) {
    while (len > 0) {
        const size_t piece = len < size_t(INT32_MAX) ? len : size_t(INT32_MAX);
        RSA_SHA512_Bytes(ctx, data, int32_t(piece));
        data += piece;
        len -= piece;
    }
}

}  // namespace

std::string vendor_key_text(const std::string &path) {
    Bytes raw = read_file(path);
    if (!is_key_file(raw)) return trim(std::string(raw.begin(), raw.end()));
    dkmgt_key_file key;
    dkmgt_key_file_init(&key);
    if (dkmgt_key_file_read_rsa(raw.data(), raw.size(), &key) == 0) return key.key_text;
    // The library names the rule that refused the key; a private key is one of them.
    const std::string code = dkmgt_reason_name(dkmgt_last_reason());
    fail_as(code, path + ": " + key.message + " (" + code + ")");
}

Ed25519Public ed25519_public_key(const std::string &path) {
    Bytes raw = read_file(path);
    dkmgt_key_file key;
    dkmgt_key_file_init(&key);
    if (dkmgt_key_file_read_ed25519(raw.data(), raw.size(), &key) != 0)
        fail(path + ": " + key.message +
             (key.problem == DKMGT_KEY_FILE_WRONG_ALGORITHM
                  ? " (make one with: dkmgt key generate --type ed25519)"
                  : ""));
    Ed25519Public pub{};
    std::memcpy(pub.data(), key.ed25519_public_key, pub.size());
    return pub;
}

Sha512 sha512_of(const uint8_t *data, size_t len) {
    sha512_ctx ctx;
    RSA_SHA512_Init(&ctx);
    sha512_update(&ctx, data, len);
    Sha512 out{};
    RSA_SHA512_Final(&ctx, out.data());
    return out;
}

Sha512 sha512_file(const std::string &path) {
    struct stat st;
    int fd = open_input(path, Reading::whole, O_RDONLY, &st);
    sha512_ctx ctx;
    RSA_SHA512_Init(&ctx);
    std::vector<uint8_t> chunk(1 << 20);
    std::string why;
    for (;;) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = std::strerror(errno);
        if (n <= 0) break;
        sha512_update(&ctx, chunk.data(), size_t(n));
    }
    close(fd);
    if (!why.empty()) fail(path + ": " + why);
    Sha512 out{};
    RSA_SHA512_Final(&ctx, out.data());
    return out;
}

}  // namespace tool
