// The cryptographic primitives against OpenSSL on the same buffers, in the
// same run: MD5, SHA-1, SHA-512, RSA-1024 and Ed25519 signature verification.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "crypto/dkmgt_crypto_internal.h"
#include "dkmgt_internal.h"

namespace {

using dkmgt_bench::Row;

// Fills the buffer from a linear congruential generator with a fixed seed, so the same size gives
// the same bytes in every run. The 32-bit product wraps by design, and an empty size gives an
// empty buffer.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> buf(size);
    uint32_t x = 0x12345678;
    for (auto &b : buf) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator cycle quickly: bit 0
        // merely alternates.
        b = uint8_t(x >> 24);
    }
    return buf;
}

// Fewer calls for larger buffers, to bound the run time: 16 MiB gets 3, 4 KiB gets 300 and 16 B
// gets 10000. measure() repeats that count for each side in each of its 15 rounds.
int reps_for(size_t size) {
    return size >= (1u << 20) ? 3 : size >= 4096 ? 300 : 10000;
}

// Ours and the reference take turns, and each keeps its best time: other load
// on the machine then hits both alike instead of whichever ran second.
template <typename Ours, typename Reference>
void measure(Row *row, int reps, Ours ours, Reference reference) {
    // A start value far above a real time, so the first std::min replaces it.
    row->ours = row->reference = 1e9;
    for (int round = 0; round < 15; ++round) {
        row->ours = std::min(row->ours, dkmgt_bench::best_seconds(reps, ours));
        row->reference = std::min(row->reference, dkmgt_bench::best_seconds(reps, reference));
    }
}

// The shifts round down, so 1536 would read "1 KiB"; the sizes passed in this program's digest
// rows are exact.
std::string size_text(size_t size) {
    if (size >= (1u << 20)) return std::to_string(size >> 20) + " MiB";
    if (size >= 1024) return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

template <typename Ours>
Row digest_row(const char *name, size_t size, const EVP_MD *md, Ours ours) {
    const std::vector<uint8_t> buf = pattern(size);
    // Sized for SHA-512, the longest digest measured; both sides write here in turn.
    uint8_t out[64];
    unsigned int out_len = 0;
    Row row;
    row.name = std::string(name) + " " + size_text(size);
    row.bytes = double(size);
    // The name labels both columns, so it has to suit ours and the digest passed as md.
    row.reference_name = std::string("OpenSSL EVP ") + name;
    measure(
        &row, reps_for(size),
        [&] {
            ours(buf.data(), buf.size(), out);
            dkmgt_bench::keep(out);
        },
        [&] {
            EVP_Digest(buf.data(), buf.size(), out, &out_len, md, nullptr);
            dkmgt_bench::keep(out);
        });
    return row;
}

// Base64 text of the public-key blob of an OpenSSL key.
std::string key_text_of(EVP_PKEY *pkey) {
    // Starting from null makes OpenSSL allocate both numbers, which this function then owns and
    // frees below.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(pkey, "n", &n);
    EVP_PKEY_get_bn_param(pkey, "e", &e);
    const int bits = BN_num_bits(n);
    // 20 header bytes and the modulus: 148 bytes for a 1024-bit key. The bit count must be a
    // multiple of 8, or the division would cut the modulus short.
    std::vector<uint8_t> blob(20 + bits / 8);
    const uint8_t head[12] = {0x06, 0x02, 0, 0, 0x00, 0x24, 0, 0, 'R', 'S', 'A', '1'};
    std::memcpy(blob.data(), head, 12);
    const unsigned long ev = BN_get_word(e);
    // Both fields go in least significant byte first: 1024 becomes 00 04 00 00 at offset 12, and
    // 65537 becomes 01 00 01 00 at offset 16.
    for (int i = 0; i < 4; ++i) {
        blob[12 + i] = uint8_t(unsigned(bits) >> (8 * i));
        blob[16 + i] = uint8_t(ev >> (8 * i));
    }
    BN_bn2lebinpad(n, blob.data() + 20, bits / 8);
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes and a closing NUL. For 148
    // bytes that is 50 groups, so 201 bytes are reserved and the resize below drops the NUL to
    // leave 200.
    std::string text(4 * ((blob.size() + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), blob.data(),
                                    int(blob.size()));
    text.resize(size_t(len));
    BN_free(n);
    BN_free(e);
    return text;
}

// A verify row: ours against OpenSSL's EVP_DigestVerify (digest md, null
// for Ed25519) of the same signature over data; a call that does not
// verify shows in the note.
template <class Ours>
Row verify_row(const char *name, const char *reference_name, const char *note, Ours ours,
               EVP_PKEY *pkey, const EVP_MD *md, const uint8_t *sig, size_t sig_len,
               const std::vector<uint8_t> &data) {
    Row row;
    row.name = name;
    row.reference_name = reference_name;
    row.note = note;
    // Shared by both sides and counted on warm-up calls too. ours must return 1 for a valid
    // signature and never more, since the sum is compared with the number of calls.
    int ok = 0, calls = 0;
    measure(
        &row, 1000,
        [&] {
            ++calls;
            ok += ours();
        },
        [&] {
            ++calls;
            // Each call needs a freshly initialized context, so its creation and release are part
            // of the reference time.
            EVP_MD_CTX *v = EVP_MD_CTX_new();
            EVP_DigestVerifyInit(v, nullptr, md, nullptr, pkey);
            ok += EVP_DigestVerify(v, sig, sig_len, data.data(), data.size());
            EVP_MD_CTX_free(v);
        });
    // OpenSSL returns 1 only on success, so one failed call leaves ok below calls, and the warning
    // replaces the caller's note.
    if (ok != calls) row.note = "VERIFICATION FAILED";
    return row;
}

// The key is new in each run and is made before the timing starts. No exponent is set, so the
// row's name relies on OpenSSL's default of 65537.
Row rsa_row() {
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY_keygen_init(gen);
    EVP_PKEY_CTX_set_rsa_keygen_bits(gen, 1024);
    EVP_PKEY_keygen(gen, &pkey);
    EVP_PKEY_CTX_free(gen);

    // The acceptance check's case: a 16-byte digest signed with SHA-1.
    const std::vector<uint8_t> data = pattern(16);
    std::vector<uint8_t> sig(128);
    // Passed in as the room available, 128 bytes for a 1024-bit key, and set by EVP_DigestSign to
    // the length written.
    size_t sig_len = sig.size();
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(mctx, nullptr, EVP_sha1(), nullptr, pkey);
    EVP_DigestSign(mctx, sig.data(), &sig_len, data.data(), data.size());
    EVP_MD_CTX_free(mctx);
    // OpenSSL writes the signature most significant byte first; ours is given it reversed, in the
    // same byte order as the modulus in the key blob. The reference keeps the original.
    std::vector<uint8_t> sig_le(sig.rbegin(), sig.rend());
    const std::string key = key_text_of(pkey);

    const Row row = verify_row(
        "RSA-1024 verify, e = 65537", "OpenSSL EVP verify",
        "ours from the key text; target: ratio <= 5",
        [&] {
            return rsaVerifySignByBase64EncodePublicKeyBlob(key.c_str(), key.size(), data.data(),
                                                            int32_t(data.size()), sig_le.data(),
                                                            sig_le.size());
        },
        pkey, EVP_sha1(), sig.data(), sig_len, data);
    EVP_PKEY_free(pkey);
    return row;
}

// The strong signature's case: the 86-byte message of a ".sig" file, checked
// by ours(public key, message, signature).
template <class Ours>
Row ed25519_row(const char *name, const char *note, Ours ours) {
    uint8_t secret[32];
    // A fixed secret running 1, 8, 15 up to 218. Ed25519 signing is deterministic, so key and
    // signature repeat from run to run.
    for (int i = 0; i < 32; ++i) secret[i] = uint8_t(7 * i + 1);
    EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret, 32);
    uint8_t pub[32];
    size_t pub_len = sizeof pub;
    EVP_PKEY_get_raw_public_key(pkey, pub, &pub_len);
    const std::vector<uint8_t> msg = pattern(86);
    uint8_t sig[64];
    size_t sig_len = sizeof sig;
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    // The digest must be null: Ed25519 hashes the message itself and OpenSSL takes it in one call.
    EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(mctx, sig, &sig_len, msg.data(), msg.size());
    EVP_MD_CTX_free(mctx);
    // The reference verifies with a key built from the same 32 public bytes that ours receives,
    // without the secret half.
    EVP_PKEY *public_only = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32);

    const Row row = verify_row(
        name, "OpenSSL EVP_DigestVerify", note, [&] { return ours(pub, msg, sig); }, public_only,
        nullptr, sig, sig_len, msg);
    EVP_PKEY_free(public_only);
    EVP_PKEY_free(pkey);
    return row;
}

std::vector<Row> crypto_rows() {
    std::vector<Row> rows;
    auto md5 = [](const uint8_t *p, size_t n, uint8_t *out) { dkmgt::md5_digest(p, n, out); };
    auto sha1 = [](const uint8_t *p, size_t n, uint8_t *out) { dkmgt::sha1_digest(p, n, out); };
    // Wraps the three streaming calls in the one-call shape that digest_row expects, with a fresh
    // context each time.
    auto sha512 = [](const uint8_t *p, size_t n, uint8_t *out) {
        sha512_ctx ctx;
        dkmgt::sha512_init(&ctx);
        dkmgt::sha512_update(&ctx, p, n);
        dkmgt::sha512_final(&ctx, out);
    };
    // Targets are on throughput, the ratio column is time: ratio <= 1 / target.
    rows.push_back(digest_row("MD5", size_t(16) << 20, EVP_md5(), md5));
    // rows.back() is the row just pushed, so each note must directly follow its push_back.
    rows.back().note = "target: throughput >= 0.95 x (ratio <= 1.05)";
    rows.push_back(digest_row("MD5", size_t(4) << 10, EVP_md5(), md5));
    rows.push_back(digest_row("SHA-1", 16, EVP_sha1(), sha1));
    rows.push_back(digest_row("SHA-1", size_t(16) << 20, EVP_sha1(), sha1));
    rows.push_back(digest_row("SHA-512", size_t(16) << 20, EVP_sha512(), sha512));
    rows.back().note = "target: throughput >= 0.8 x (ratio <= 1.25)";
    rows.push_back(digest_row("SHA-512", size_t(4) << 10, EVP_sha512(), sha512));
    rows.push_back(rsa_row());
    using Msg = std::vector<uint8_t>;
    rows.push_back(ed25519_row("Ed25519 verify, 86 B", "target: ratio <= 2",
                               [](const uint8_t *pub, const Msg &msg, const uint8_t *sig) {
                                   return dkmgt_ed25519_verify(pub, msg.data(), msg.size(), sig);
                               }));
    // The field of hosts without 128-bit integers, to show its cost here.
    if (dkmgt::kEd25519HostField != dkmgt::Ed25519Field::kRadix25)
        rows.push_back(ed25519_row(
            "Ed25519 verify, 86 B, radix 2^25.5", "the 32-bit hosts' field; no target",
            [](const uint8_t *pub, const Msg &msg, const uint8_t *sig) {
                // The status is turned into 1 or 0 because verify_row adds up the results.
                return dkmgt::ed25519_verify_with(dkmgt::Ed25519Field::kRadix25, pub, msg.data(),
                                                  msg.size(), sig) == dkmgt::Ed25519Status::kValid
                           ? 1
                           : 0;
            }));
    return rows;
}

}  // namespace

// Registration happens during static initialization; the keys and rows are made only when the
// group is run.
DKMGT_BENCH_GROUP("crypto", crypto_rows);
