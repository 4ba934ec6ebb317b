// The tool's own cryptography, all through OpenSSL's libcrypto: MD5 for the
// digests it verifies, and the outside signing step of upgrade images.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common.h"
#include "files.h"

namespace tool {

using Digest = Id;

// Incremental MD5 (EVP).
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;
    void update(const uint8_t *data, size_t len);
    void update_fill(uint8_t byte, size_t count);
    Digest final();

private:
    void *ctx_;
};

Digest md5(const uint8_t *data, size_t len);

// The Base64 public-key blob text of a 1024-bit RSA key read from a PEM file
// (private or public), as dkmgt_vendor_key_set takes it.
std::string export_key_text(const std::string &pem_path);

// Signs an upgrade image in memory: RSASSA-PKCS1-v1_5 with SHA-1 over the
// 16-byte MD5 of the image with its signature field zeroed, stored least
// significant byte first. The key must be a private 1024-bit RSA key.
void sign_upgrade_image(Bytes *image, const std::string &pem_path);

}  // namespace tool
