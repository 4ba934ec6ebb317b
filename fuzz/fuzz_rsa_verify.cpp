// A public-key text and a signature through the verifier, and the same key
// text through the vendor key table.
//
// Input: the key text (16-bit length; it is handed over NUL-terminated with
// that length), the signature (16-bit length, least significant byte first),
// then the signed data.
//
// Oracle: the key blob decoded by the format's rules here, and the
// exponentiation and SHA-1 done by OpenSSL. An accepted signature must be a
// valid PKCS #1 v1.5 encoding under that arithmetic; a valid one must be
// accepted unless the verifier's documented refusals apply (a key it cannot
// use, or a signature value at or above the modulus).
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>

#include "crypto/dkmgt_crypto_internal.h"
#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "fuzz_support.h"

using dkmgt_fuzz::Bytes;

namespace {

struct Key {
    Bytes modulus_be;  // most significant byte first
    uint32_t exponent;
};

int b64(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The key text decoded as the format describes it; nothing when the text
// does not decode or the blob cannot carry a key.
std::optional<Key> decode(const char *text, size_t len) {
    if (len > 256) return std::nullopt;
    size_t at = (text[0] == '+' && text[1] == ' ') ? 2 : 0;
    if (text[at] == '\0') return std::nullopt;
    Bytes blob;
    for (size_t g = 0; g < len / 4; ++g, at += 4) {
        int x[4];
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[at + i]);
            x[i] = b64(c);
            if (x[i] < 0 && (i < 2 || c != '=')) return std::nullopt;
        }
        blob.push_back(static_cast<uint8_t>((x[0] << 2) | (x[1] >> 4)));
        if (text[at + 2] == '=') continue;
        blob.push_back(static_cast<uint8_t>((x[1] << 4) | (x[2] >> 2)));
        if (text[at + 3] == '=') continue;
        blob.push_back(static_cast<uint8_t>((x[2] << 6) | x[3]));
    }
    if (blob.size() < 20 || std::memcmp(blob.data() + 8, "RSA1", 4) != 0) return std::nullopt;
    const uint32_t n = dkmgt::load_le32(blob.data() + 12) / 8;
    if (n == 0 || n > blob.size() - 20) return std::nullopt;
    Key key;
    key.exponent = dkmgt::load_le32(blob.data() + 16);
    key.modulus_be.assign(blob.rbegin() + (blob.size() - 20 - n), blob.rend() - 20);
    return key;
}

struct BnFree {
    void operator()(BIGNUM *p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

int modulus_bits(const Key &key) {
    Bn n(BN_bin2bn(key.modulus_be.data(), static_cast<int>(key.modulus_be.size()), nullptr));
    return BN_num_bits(n.get());
}

// Whether sig is a PKCS #1 v1.5 SHA-1 signature of data under key, with the
// arithmetic done by OpenSSL. *fits is false when the signature's value is at
// or above the modulus (which the verifier refuses).
bool valid_by_openssl(const Key &key, const Bytes &sig, const Bytes &data, bool *fits) {
    static BN_CTX *ctx = BN_CTX_new();
    const Bytes sig_be(sig.rbegin(), sig.rend());
    Bn n(BN_bin2bn(key.modulus_be.data(), static_cast<int>(key.modulus_be.size()), nullptr));
    Bn s(BN_bin2bn(sig_be.data(), static_cast<int>(sig_be.size()), nullptr));
    Bn e(BN_new()), m(BN_new());
    BN_set_word(e.get(), key.exponent);
    *fits = BN_cmp(s.get(), n.get()) < 0;
    const size_t k = static_cast<size_t>(BN_num_bytes(n.get()));
    if (BN_is_zero(n.get()) || k < 38) return false;
    FUZZ_CHECK(BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx) == 1);

    Bytes want(k, 0xFF);
    want[0] = 0x00;
    want[1] = 0x01;
    static const uint8_t kPrefix[16] = {0x00, 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b,
                                        0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    std::memcpy(want.data() + k - 36, kPrefix, 16);
    unsigned int hash_len = 0;
    FUZZ_CHECK(EVP_Digest(data.data(), data.size(), want.data() + k - 20, &hash_len, EVP_sha1(),
                          nullptr) == 1);
    Bytes got(k);
    FUZZ_CHECK(BN_bn2binpad(m.get(), got.data(), static_cast<int>(k)) == static_cast<int>(k));
    return got == want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    dkmgt_fuzz::Input in(input, size);
    const Bytes key_bytes = in.chunk16();
    const Bytes sig = in.chunk16();
    Bytes data = in.rest();

    // Exact heap blocks, so a read one byte past any of them is caught.
    std::vector<char> key(key_bytes.begin(), key_bytes.end());
    key.push_back('\0');
    const uint8_t no_data = 0;
    const uint8_t *data_ptr = data.empty() ? &no_data : data.data();
    const uint8_t *sig_ptr = sig.empty() ? &no_data : sig.data();

    const int32_t r = rsaVerifySignByBase64EncodePublicKeyBlob(
        key.data(), key_bytes.size(), data_ptr, static_cast<int32_t>(data.size()), sig_ptr,
        sig.size());
    const dkmgt::VerifyStatus status =
        dkmgt::rsa_verify(key.data(), key_bytes.size(), data_ptr, static_cast<int32_t>(data.size()),
                          sig_ptr, sig.size());
    FUZZ_CHECK(r == (status == dkmgt::VerifyStatus::kValid ? 1 : 0));
    const bool usable = dkmgt::rsa_key_text_usable(key.data(), key_bytes.size());
    if (r == 1) FUZZ_CHECK(usable);

    const std::optional<Key> decoded = decode(key.data(), key_bytes.size());
    if (!decoded) {
        FUZZ_CHECK(!usable && r == 0);
    } else if (sig.size() <= 256) {
        bool fits = true;
        const bool valid = valid_by_openssl(*decoded, sig, data, &fits);
        if (r == 1) FUZZ_CHECK(valid);
        if (valid && fits) FUZZ_CHECK(r == 1);
    } else {
        FUZZ_CHECK(r == 0);
    }

    // The vendor key table takes exactly the texts the verifier can use whose
    // key can sign an image: an odd exponent from 3 up and a 1024-bit modulus.
    if (std::strlen(key.data()) == key_bytes.size()) {
        constexpr uint16_t kVendor = 0x7FFF;  // no built-in key
        const bool signs_images = usable && decoded && decoded->exponent % 2 == 1 &&
                                  decoded->exponent >= 3 && modulus_bits(*decoded) == 1024;
        FUZZ_CHECK(dkmgt_vendor_key_set(kVendor, key.data()) == (signs_images ? 0 : -1));
        FUZZ_CHECK(dkmgt_vendor_key_set(kVendor, nullptr) == 0);
    }
    return 0;
}
