// Signing upgrade images in tests, with OpenSSL.
//
//   dkmgt_test::TestKey key;                       // a fresh 1024-bit key, e = 65537
//   dkmgt_vendor_key_set(vendor_id, key.blob_text().c_str());
//   key.sign_upgrade(image);                       // image is a built upgrade image
//
// The key lives in memory only, for the life of the object. sign_upgrade
// writes the signature the acceptance check expects: MD5 of the whole image
// with its 128-byte signature field (offset 32) zeroed, signed with
// RSASSA-PKCS1-v1_5 and SHA-1 over those 16 bytes, stored least significant
// byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dkmgt_test_support.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace dkmgt_test {

class TestKey {
public:
    TestKey();  // generates the key; fails the running test if OpenSSL cannot
    ~TestKey();
    TestKey(const TestKey &) = delete;
    TestKey &operator=(const TestKey &) = delete;

    // The public half as Base64 text of an "RSA1" key blob (200 characters),
    // ready for dkmgt_vendor_key_set / dkmgt_vendor_key_add.
    const std::string &blob_text() const { return blob_text_; }

    // Signs an upgrade image in place (it must hold at least its 512-byte head).
    void sign_upgrade(uint8_t *image, size_t len) const;
    void sign_upgrade(Bytes &image) const { sign_upgrade(image.data(), image.size()); }

    // 128-byte PKCS #1 v1.5 SHA-1 signature of data, least significant byte first.
    Bytes sign(const uint8_t *data, size_t len) const;

private:
    EVP_PKEY *pkey_ = nullptr;
    std::string blob_text_;
};

}  // namespace dkmgt_test
