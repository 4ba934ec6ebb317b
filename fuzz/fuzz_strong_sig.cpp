// The detached ".sig" file and its judgement by keys given by value: any
// bytes as the file and as the keys. The parse must call the bytes well
// formed exactly when there are 80 of them led by "DKMGTSG1", and the
// judgement may accept only what OpenSSL's Ed25519 verifies over the strong
// message (built here, not by the library), with a key of the file's id.
// Most inputs start from a file OpenSSL signed, so mutations land near
// valid ones.
//
// Input: a mode byte, then
//   0  signed: a 32-bit key seed, a key count (8 bits, 1 + mod 4; the
//      signer's key goes at index count-1, the others are seeds + 1, ...),
//      the image's SHA-512 (64 bytes), a mutation count (8 bits, mod 4),
//      that many (16-bit position in file || keys, 8-bit XOR mask), then
//      bytes appended to the file (none, usually);
//   1  raw: a key count (8 bits, mod 5), that many keys (32 bytes each),
//      the image's SHA-512 (64 bytes), then the file;
//   2  no file: a key count (8 bits, mod 3), the keys, the SHA-512.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "dkmgt.h"
#include "fuzz_support.h"

using dkmgt_fuzz::Bytes;

namespace {

const char kMagic[] = "DKMGTSG1";
const char kPrefix[] = "dkmgt upgrade image v1";

Bytes key_id(const uint8_t *key) {
    uint8_t md[SHA512_DIGEST_LENGTH];
    SHA512(key, 32, md);
    return Bytes(md, md + DKMGT_STRONG_KEY_ID_SIZE);
}

Bytes strong_message(const Bytes &sha) {
    Bytes m(kPrefix, kPrefix + sizeof kPrefix - 1);
    m.insert(m.end(), sha.begin(), sha.end());
    return m;
}

// OpenSSL 3 takes a few non-canonical key encodings that RFC 8032 refuses,
// so OpenSSL is the oracle for the direction "accepted => verifies".
bool openssl_verify(const uint8_t *key, const Bytes &msg, const uint8_t *sig) {
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
    if (pkey == nullptr) return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    FUZZ_CHECK(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1);
    const bool ok = EVP_DigestVerify(ctx, sig, 64, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// A key pair from a seed, and OpenSSL's signature of msg with it.
Bytes openssl_key(uint32_t seed, const Bytes *msg, Bytes *sig) {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) secret[i] = uint8_t((seed >> (8 * (i % 4))) + 29 * i);
    EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret, 32);
    FUZZ_CHECK(pkey != nullptr);
    Bytes pub(32);
    size_t len = 32;
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) == 1);
    if (msg != nullptr) {
        sig->resize(64);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        len = 64;
        FUZZ_CHECK(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1);
        FUZZ_CHECK(EVP_DigestSign(ctx, sig->data(), &len, msg->data(), msg->size()) == 1);
        EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(pkey);
    return pub;
}

void check_parse(const Bytes &file) {
    dkmgt_strong_sig sig;
    dkmgt_strong_sig_init(&sig);
    const int32_t rc =
        dkmgt_strong_sig_parse(file.empty() ? nullptr : file.data(), file.size(), &sig);
    const bool well_formed =
        file.size() == DKMGT_STRONG_SIG_SIZE && std::memcmp(file.data(), kMagic, 8) == 0;
    FUZZ_CHECK((rc == 0) == well_formed);
    FUZZ_CHECK((sig.problem == DKMGT_STRONG_SIG_WELL_FORMED) == well_formed);
    FUZZ_CHECK(sig.length == file.size());
    if (file.size() < DKMGT_STRONG_SIG_SIZE) FUZZ_CHECK(sig.problem == DKMGT_STRONG_SIG_SHORT);
    if (file.size() > DKMGT_STRONG_SIG_SIZE) FUZZ_CHECK(sig.problem == DKMGT_STRONG_SIG_LONG);
    if (!well_formed) {
        FUZZ_CHECK(dkmgt_last_reason() == DKMGT_REASON_STRONG_SIGNATURE_BAD);
        FUZZ_CHECK(sig.key_id_hex[0] == '\0');
        return;
    }
    FUZZ_CHECK(std::memcmp(sig.key_id, file.data() + 8, 8) == 0);
    FUZZ_CHECK(std::memcmp(sig.signature, file.data() + 16, 64) == 0);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        FUZZ_CHECK(sig.key_id_hex[2 * i] == kHex[file[8 + i] >> 4]);
        FUZZ_CHECK(sig.key_id_hex[2 * i + 1] == kHex[file[8 + i] & 15]);
    }
    FUZZ_CHECK(sig.key_id_hex[16] == '\0');
}

void check_judge(const Bytes *file, const Bytes &sha, const Bytes &keys) {
    const uint32_t key_num = uint32_t(keys.size() / 32);
    dkmgt_strong_judgement j;
    dkmgt_strong_judgement_init(&j);
    const uint8_t *sig = file == nullptr ? nullptr : (file->empty() ? sha.data() : file->data());
    const int32_t rc = dkmgt_strong_judge(sig, file == nullptr ? 0 : file->size(), sha.data(),
                                          key_num == 0 ? nullptr : keys.data(), key_num, &j);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK(dkmgt_last_reason() == j.reason);
    if (file == nullptr) {
        FUZZ_CHECK(rc == 0 && j.reason == DKMGT_REASON_STRONG_SIGNATURE_MISSING);
        return;
    }
    const bool well_formed =
        file->size() == DKMGT_STRONG_SIG_SIZE && std::memcmp(file->data(), kMagic, 8) == 0;
    if (!well_formed) {
        FUZZ_CHECK(rc == 0 && j.reason == DKMGT_REASON_STRONG_SIGNATURE_BAD && j.key_index == -1);
        return;
    }
    const Bytes msg = strong_message(sha);
    const Bytes id(file->begin() + 8, file->begin() + 16);
    bool id_known = false, some_key_verifies = false;
    for (uint32_t k = 0; k < key_num; ++k) {
        if (key_id(keys.data() + 32 * k) != id) continue;
        id_known = true;
        some_key_verifies |= dkmgt_ed25519_verify(keys.data() + 32 * k, msg.data(), msg.size(),
                                                  file->data() + 16) == 1;
    }
    if (rc == 1) {
        FUZZ_CHECK(j.reason == DKMGT_OK);
        FUZZ_CHECK(j.key_index >= 0 && uint32_t(j.key_index) < key_num);
        const uint8_t *key = keys.data() + 32 * j.key_index;
        FUZZ_CHECK(key_id(key) == id);
        FUZZ_CHECK(openssl_verify(key, msg, file->data() + 16));
        return;
    }
    FUZZ_CHECK(j.key_index == -1);
    FUZZ_CHECK(j.reason ==
               (id_known ? DKMGT_REASON_STRONG_SIGNATURE_BAD : DKMGT_REASON_STRONG_KEY_UNKNOWN));
    // Refused: no key of the id verifies it (the primitive itself is checked
    // against OpenSSL by fuzz_ed25519_diff, which also covers the few key
    // encodings OpenSSL takes and RFC 8032 refuses).
    FUZZ_CHECK(!some_key_verifies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dkmgt_fuzz::Input in(data, size);
    const uint8_t mode = in.u8() % 3;
    Bytes file, keys, sha;
    if (mode == 0) {
        const uint32_t seed = in.u32();
        const uint32_t count = 1 + in.u8() % 4;
        sha = in.bytes(64);
        sha.resize(64);
        const Bytes msg = strong_message(sha);
        for (uint32_t k = 0; k + 1 < count; ++k) {
            const Bytes other = openssl_key(seed + 1 + k, nullptr, nullptr);
            keys.insert(keys.end(), other.begin(), other.end());
        }
        Bytes signature;
        const Bytes pub = openssl_key(seed, &msg, &signature);
        keys.insert(keys.end(), pub.begin(), pub.end());
        const Bytes id = key_id(pub.data());
        file.assign(kMagic, kMagic + 8);
        file.insert(file.end(), id.begin(), id.end());
        file.insert(file.end(), signature.begin(), signature.end());
        const int mutations = in.u8() % 4;
        for (int m = 0; m < mutations; ++m) {
            const size_t pos = in.u16() % (file.size() + keys.size());
            const uint8_t mask = in.u8();
            if (pos < file.size()) {
                file[pos] ^= mask;
            } else {
                keys[pos - file.size()] ^= mask;
            }
        }
        const Bytes extra = in.rest();
        file.insert(file.end(), extra.begin(), extra.end());
        if (mutations == 0 && extra.empty()) {  // untouched: must be taken
            dkmgt_strong_judgement j;
            dkmgt_strong_judgement_init(&j);
            FUZZ_CHECK(dkmgt_strong_judge(file.data(), file.size(), sha.data(), keys.data(), count,
                                          &j) == 1);
            FUZZ_CHECK(j.key_index == int32_t(count - 1));
        }
    } else {
        const uint32_t count = in.u8() % (mode == 1 ? 5 : 3);
        keys = in.bytes(32 * count);
        keys.resize(32 * count);
        sha = in.bytes(64);
        sha.resize(64);
        file = in.rest();
    }
    if (mode != 2) check_parse(file);
    check_judge(mode == 2 ? nullptr : &file, sha, keys);
    return 0;
}
