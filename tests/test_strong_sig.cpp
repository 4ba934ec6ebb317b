// The 1.2 calls of the ".sig" file, the strong message, the key id and the
// judgement against keys given by value, with keys, digests and signatures
// made by OpenSSL.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/dkmgt_strong_internal.h"
#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "ed25519_signing.h"

using namespace dkmgt_test;

namespace {

// Checks the signature file calls against OpenSSL, from building and parsing a file to judging it
// with a set of keys. The first test follows one signature through key id, message, build and
// parse. The next judges good and bad files, by keys passed in and then by the library's own key
// table. The last two separate a malformed file, which gets a reason and a described problem, from
// a misused call, which is an invalid argument. The records must go through their init call before
// use.
class StrongSig : public testing::Test {
protected:
    // The key table outlives a test, so it is emptied even when an ASSERT ended the test early;
    // otherwise the next test would start with these keys.
    void TearDown() override { dkmgt_strong_key_clear(); }
};

Bytes sha512_of(const Bytes &b) {
    return openssl_sha512(b.data(), b.size());
}

// The bytes in an allocation of exactly their length (also none), so that a
// read past them is caught under AddressSanitizer.
std::unique_ptr<uint8_t[]> exact(const Bytes &b) {
    auto p = std::make_unique<uint8_t[]>(b.size());
    // An empty vector may return a null `data()`, which `memcpy` must not be given even for zero
    // bytes. The allocation itself is non-null at length 0, so an empty file stays distinct from
    // no file.
    if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
    return p;
}

TEST_F(StrongSig, BuildParseMessageAndKeyIdAgreeWithOpenSsl) {
    const Ed25519Key key(21);
    const Bytes image = random_bytes(5000, 21);
    const Bytes digest = sha512_of(image);

    uint8_t id[DKMGT_STRONG_KEY_ID_SIZE];
    ASSERT_EQ(0, dkmgt_strong_key_id(key.public_key().data(), id));
    // The id is the first 8 bytes of the public key's SHA-512, which make the 16 hex digits
    // compared here.
    EXPECT_EQ(to_hex(sha512_of(key.public_key())).substr(0, 16), to_hex(id, sizeof id));

    uint8_t message[DKMGT_STRONG_MESSAGE_SIZE];
    ASSERT_EQ(0, dkmgt_strong_message(digest.data(), message));
    // 22 bytes of text with no terminating zero, followed by the 64-byte digest: 86 bytes in all.
    Bytes want = {'d', 'k', 'm', 'g', 't', ' ', 'u', 'p', 'g', 'r', 'a',
                  'd', 'e', ' ', 'i', 'm', 'a', 'g', 'e', ' ', 'v', '1'};
    want.insert(want.end(), digest.begin(), digest.end());
    EXPECT_EQ(to_hex(want), to_hex(message, sizeof message));

    // OpenSSL signs the library's message; the file built of it is the one
    // the documented layout gives.
    const Bytes signature = key.sign(message, sizeof message);
    uint8_t file[DKMGT_STRONG_SIG_SIZE];
    ASSERT_EQ(0, dkmgt_strong_sig_build(id, signature.data(), file));
    // Byte equality is a fair demand because Ed25519 is deterministic: the same key and message
    // give the same signature.
    EXPECT_EQ(to_hex(strong_sig_file(key, image)), to_hex(file, sizeof file));

    dkmgt_strong_sig sig;
    // Sets `size`, without which the parse is refused as an invalid argument.
    dkmgt_strong_sig_init(&sig);
    EXPECT_EQ(sizeof sig, sig.size);
    ASSERT_EQ(0, dkmgt_strong_sig_parse(file, sizeof file, &sig));
    EXPECT_EQ(DKMGT_OK, dkmgt_last_reason());
    EXPECT_EQ(DKMGT_STRONG_SIG_WELL_FORMED, sig.problem);
    // 8 bytes of magic, 8 of key id and 64 of signature.
    EXPECT_EQ(80u, sig.length);
    EXPECT_EQ(to_hex(id, 8), to_hex(sig.key_id, 8));
    std::string hex_lower = to_hex(id, 8);
    // The record's hex is lower case, unlike that of `to_hex`. The cast is needed because
    // `tolower` is undefined for negative values, which a plain char can hold.
    for (char &c : hex_lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_STREQ(hex_lower.c_str(), sig.key_id_hex);
    EXPECT_EQ(1, openssl_ed25519_verify(key.public_key(), Bytes(message, message + sizeof message),
                                        Bytes(sig.signature, sig.signature + 64)));
}

// The expected outcome of a judgement. `key_index` counts within the keys passed in, and is -1
// when no key accepted the file.
struct JudgeCase {
    const char *what;
    int32_t reason;
    int32_t key_index;
};

// Keys 0 and 1 are given; key 2 signs too but is not given.
TEST_F(StrongSig, JudgementOfEachReasonByKeysGivenByValue) {
    const Ed25519Key given0(31), given1(32), stranger(33);
    const Bytes image = random_bytes(70000, 31);
    const Bytes other_image = random_bytes(70000, 32);
    const Bytes digest = sha512_of(image);
    // The keys lie end to end, 32 bytes each, so key k starts at 32 * k. Their order fixes the
    // indexes the rows expect.
    Bytes keys = given0.public_key();
    keys.insert(keys.end(), given1.public_key().begin(), given1.public_key().end());

    Bytes flipped = strong_sig_file(given1, image);
    // Byte 40 lies in the signature, which runs from 16 to 79. Magic and key id stay right, so the
    // file still names a given key and is judged bad, not unknown.
    flipped[40] ^= 0x01;
    Bytes bad_magic = strong_sig_file(given1, image);
    // The last of the 8 magic bytes.
    bad_magic[7] = '2';
    struct Row {
        JudgeCase c;
        // Null means there is no file at all, which has a reason of its own.
        const Bytes *file;
        uint32_t key_num;
    };
    const Bytes by_given1 = strong_sig_file(given1, image);
    const Bytes by_given0 = strong_sig_file(given0, image);
    const Bytes of_other_image = strong_sig_file(given1, other_image);
    const Bytes by_stranger = strong_sig_file(stranger, image);
    const Bytes short_file(by_given1.begin(), by_given1.end() - 1);
    // The stranger's file is well formed and truly signed, so what fails is finding its key. The
    // same reason is expected when a good file meets a key count of 0, though the key pointer is
    // still valid.
    const std::vector<Row> rows = {
        {{"signed by the second key", DKMGT_OK, 1}, &by_given1, 2},
        {{"signed by the first key", DKMGT_OK, 0}, &by_given0, 2},
        {{"no file", DKMGT_REASON_STRONG_SIGNATURE_MISSING, -1}, nullptr, 2},
        {{"of another image", DKMGT_REASON_STRONG_SIGNATURE_BAD, -1}, &of_other_image, 2},
        {{"a signature bit flipped", DKMGT_REASON_STRONG_SIGNATURE_BAD, -1}, &flipped, 2},
        {{"79 bytes", DKMGT_REASON_STRONG_SIGNATURE_BAD, -1}, &short_file, 2},
        {{"bad magic", DKMGT_REASON_STRONG_SIGNATURE_BAD, -1}, &bad_magic, 2},
        {{"a key not given", DKMGT_REASON_STRONG_KEY_UNKNOWN, -1}, &by_stranger, 2},
        {{"no keys given", DKMGT_REASON_STRONG_KEY_UNKNOWN, -1}, &by_given1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.c.what);
        const auto f = exact(row.file ? *row.file : Bytes{});
        // Null with length 0 says the file is missing. An empty file, as in the next test, has a
        // pointer and is bad instead.
        const uint8_t *sig = row.file ? f.get() : nullptr;
        const size_t len = row.file ? row.file->size() : 0;
        dkmgt_strong_judgement j;
        dkmgt_strong_judgement_init(&j);
        std::string out;
        // A value no row expects, so it cannot pass for an answer.
        int32_t r = -2;
        out = capture_stdout(
            [&] { r = dkmgt_strong_judge(sig, len, digest.data(), keys.data(), row.key_num, &j); });
        EXPECT_EQ("", out) << "prints nothing";
        // 1 accepts and 0 refuses; -1 is kept for misused calls.
        EXPECT_EQ(row.c.reason == DKMGT_OK ? 1 : 0, r);
        EXPECT_EQ(row.c.reason, j.reason) << dkmgt_reason_name(j.reason);
        EXPECT_EQ(row.c.reason, dkmgt_last_reason());
        EXPECT_EQ(row.c.key_index, j.key_index);
        // OpenSSL's answer on the accepted ones: the key named verifies it.
        if (r == 1) {
            // Cuts out the key the judgement named: index 1 gives bytes 32 to 63.
            const Bytes pub(keys.begin() + 32 * j.key_index, keys.begin() + 32 * j.key_index + 32);
            Bytes message(DKMGT_STRONG_MESSAGE_SIZE);
            ASSERT_EQ(0, dkmgt_strong_message(digest.data(), message.data()));
            EXPECT_EQ(1, openssl_ed25519_verify(pub, message,
                                                Bytes(row.file->begin() + 16, row.file->end())));
        }
        // The device's table, holding the same keys, decides alike.
        dkmgt_strong_key_clear();
        // Starts from the table just cleared. Keys left from the row before would otherwise be
        // found in the row that gives none.
        for (uint32_t k = 0; k < row.key_num; ++k)
            ASSERT_EQ(0, dkmgt_strong_key_add(keys.data() + 32 * k));
        EXPECT_EQ(row.c.reason, dkmgt::strong_signature_check(sig, len, digest.data()));
    }
}

// Bytes that are no ".sig" are refused whole, read within their length.
TEST_F(StrongSig, HostileFilesAreRefusedWithWhy) {
    const Ed25519Key key(41);
    const Bytes good = strong_sig_file(key, random_bytes(100, 41));
    Bytes lower_magic = good;
    lower_magic[0] = 'd';
    Bytes longer = good;
    longer.push_back(0);
    struct Hostile {
        const char *what;
        Bytes file;
        int32_t problem;
    };
    // Length is judged before magic: the 4 KiB of random bytes are reported as too long, not as
    // having a bad magic. Only files of exactly 80 bytes get as far as the magic, which is
    // case-sensitive.
    const std::vector<Hostile> cases = {
        {"empty", {}, DKMGT_STRONG_SIG_SHORT},
        {"the magic alone", Bytes(good.begin(), good.begin() + 8), DKMGT_STRONG_SIG_SHORT},
        {"one byte short", Bytes(good.begin(), good.end() - 1), DKMGT_STRONG_SIG_SHORT},
        {"one byte long", longer, DKMGT_STRONG_SIG_LONG},
        {"4 KiB", random_bytes(4096, 42), DKMGT_STRONG_SIG_LONG},
        {"magic in lower case", lower_magic, DKMGT_STRONG_SIG_BAD_MAGIC},
        {"80 zero bytes", Bytes(80, 0), DKMGT_STRONG_SIG_BAD_MAGIC},
    };
    // Any digest will do, since these files are refused for their form.
    const Bytes digest(64, 0x11);
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = exact(c.file);
        dkmgt_strong_sig sig;
        dkmgt_strong_sig_init(&sig);
        EXPECT_EQ(-1, dkmgt_strong_sig_parse(f.get(), c.file.size(), &sig));
        EXPECT_EQ(DKMGT_REASON_STRONG_SIGNATURE_BAD, dkmgt_last_reason());
        EXPECT_EQ(c.problem, sig.problem);
        // The length is filled in even on refusal, while the key id below stays zero so that no
        // part of a refused file is passed on.
        EXPECT_EQ(c.file.size(), sig.length);
        EXPECT_EQ(std::string(16, '0'), to_hex(sig.key_id, 8)) << "no field of a refused file";
        EXPECT_STREQ("", sig.key_id_hex);

        dkmgt_strong_judgement j;
        dkmgt_strong_judgement_init(&j);
        // A malformed file is an answer, not an error, so the judgement returns 0 where the parse
        // returns -1. The problem the parser found is carried along in `j.sig`.
        EXPECT_EQ(0, dkmgt_strong_judge(f.get(), c.file.size(), digest.data(),
                                        key.public_key().data(), 1, &j));
        EXPECT_EQ(DKMGT_REASON_STRONG_SIGNATURE_BAD, j.reason);
        EXPECT_EQ(c.problem, j.sig.problem);
    }
}

TEST_F(StrongSig, MisusedCallsAreRefused) {
    // Serves as file, key id, signature, digest or key in turn, being at least as long as the
    // longest of them.
    const uint8_t bytes[80] = {};
    uint8_t out[DKMGT_STRONG_MESSAGE_SIZE];
    dkmgt_strong_sig sig{};  // no size: not made by dkmgt_strong_sig_init
    dkmgt_strong_judgement j{};
    struct Misuse {
        const char *what;
        std::function<int32_t()> call;
    };
    // The order matters for `j`, which the lambdas share by reference: the case without a size
    // must run before the last one, which initialises it.
    const std::vector<Misuse> cases = {
        {"parse without size", [&] { return dkmgt_strong_sig_parse(bytes, 80, &sig); }},
        {"parse of no record", [&] { return dkmgt_strong_sig_parse(bytes, 80, nullptr); }},
        {"parse of null bytes with a length",
         [&] {
             // A properly initialised record, so that the null bytes are the only thing wrong with
             // the call.
             dkmgt_strong_sig s;
             dkmgt_strong_sig_init(&s);
             return dkmgt_strong_sig_parse(nullptr, 80, &s);
         }},
        {"build without key id", [&] { return dkmgt_strong_sig_build(nullptr, bytes, out); }},
        {"build without signature", [&] { return dkmgt_strong_sig_build(bytes, nullptr, out); }},
        {"message without digest", [&] { return dkmgt_strong_message(nullptr, out); }},
        {"key id without key", [&] { return dkmgt_strong_key_id(nullptr, out); }},
        {"judge without size", [&] { return dkmgt_strong_judge(bytes, 80, bytes, bytes, 1, &j); }},
        {"judge without keys",
         [&] {
             // With the size set, what remains wrong is a null key pointer with a count of 1.
             dkmgt_strong_judgement_init(&j);
             return dkmgt_strong_judge(bytes, 80, bytes, nullptr, 1, &j);
         }},
    };
    for (const Misuse &c : cases) {
        // Starts at a value other than the expected -1, so a call that never ran would fail the
        // check.
        int32_t r = 0;
        capture_stdout([&] { r = c.call(); });
        EXPECT_EQ(-1, r) << c.what;
        EXPECT_EQ(DKMGT_REASON_INVALID_ARGUMENT, dkmgt_last_reason()) << c.what;
    }
}

}  // namespace
