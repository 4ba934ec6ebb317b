// The signing step outside the library, through OpenSSL's libcrypto: the
// library gives the digest and stores the signature. Only in a build with
// DKMGT_TOOL_SIGNING: sign, key generate and key export.
#pragma once

#include <string>
#include <vector>

#include "common.h"
#include "crypto.h"
#include "files.h"

namespace tool {

// The Base64 public-key blob text of a 1024-bit RSA key read from a PEM file
// (private or public), as dkmgt_vendor_key_set takes it.
std::string export_key_text(const std::string &pem_path);

// The RSASSA-PKCS1-v1_5 signature with SHA-1 over a 16-byte digest, most
// significant byte first. The key must be a private 1024-bit RSA key.
std::vector<uint8_t> sign_digest(const Id &digest, const std::string &pem_path);

// A new key pair as PEM: the private key (PKCS#8) and the public key.
// type: "rsa" (1024 bits, e = 65537) or "ed25519".
struct PemPair {
    std::string private_pem, public_pem;
};
PemPair generate_pem_pair(const std::string &type);

// The public key of an Ed25519 private key in PEM (an Error for a public key).
Ed25519Public ed25519_private_public_key(const std::string &pem_path);
// The Ed25519 signature of msg with the private key in pem_path.
Ed25519Signature ed25519_sign(const std::string &pem_path, const uint8_t *msg, size_t len);

}  // namespace tool
