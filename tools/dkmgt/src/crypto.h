// The keys and digests every build of the tool needs, all through the
// library: a device reads public keys and hashes images, it never signs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tool {

// The key text a --vendor-key file holds: the file's own text, or the text
// of the RSA public key it holds as PEM or DER (byte for byte what key export
// prints). A refused key (a private one too: a device is given the public
// half) is an Error whose code is the library's reason for it.
std::string vendor_key_text(const std::string &path);

using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
using Sha512 = std::array<uint8_t, 64>;
// The 32-byte public key of an Ed25519 public key in PEM or DER (a --strong-key).
Ed25519Public ed25519_public_key(const std::string &path);
// SHA-512 of a whole file, read in pieces.
Sha512 sha512_file(const std::string &path);
// SHA-512 of bytes.
Sha512 sha512_of(const uint8_t *data, size_t len);

}  // namespace tool
