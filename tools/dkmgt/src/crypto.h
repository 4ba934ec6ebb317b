// The signing step outside the library, through OpenSSL's libcrypto: the
// library gives the digest and stores the signature.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "files.h"

namespace tool {

// The Base64 public-key blob text of a 1024-bit RSA key read from a PEM file
// (private or public), as dkmgt_vendor_key_set takes it.
std::string export_key_text(const std::string &pem_path);

// The RSASSA-PKCS1-v1_5 signature with SHA-1 over a 16-byte digest, most
// significant byte first. The key must be a private 1024-bit RSA key.
std::vector<uint8_t> sign_digest(const Id &digest, const std::string &pem_path);

}  // namespace tool
