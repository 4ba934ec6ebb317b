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

// The key text a --vendor-key file holds: the file's own text, or the text
// export_key_text makes of it when it is a PEM key.
std::string vendor_key_text(const std::string &path);

// A new key pair as PEM: the private key (PKCS#8) and the public key.
// type: "rsa" (1024 bits, e = 65537) or "ed25519".
struct PemPair {
    std::string private_pem, public_pem;
};
PemPair generate_pem_pair(const std::string &type);

// Ed25519, for the strong signature.
using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
using Sha512 = std::array<uint8_t, 64>;
// The 32-byte public key of an Ed25519 key in PEM (private or public).
Ed25519Public ed25519_public_key(const std::string &pem_path, bool *is_private = nullptr);
// The Ed25519 signature of msg with the private key in pem_path.
Ed25519Signature ed25519_sign(const std::string &pem_path, const uint8_t *msg, size_t len);
// SHA-512 of a whole file, read in pieces.
Sha512 sha512_file(const std::string &path);
// SHA-512 of bytes.
Sha512 sha512_of(const uint8_t *data, size_t len);

}  // namespace tool
