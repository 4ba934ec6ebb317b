// Writes the seed corpora: one folder per fuzz target under the folder named
// on the command line, each seed in the layout its target reads. The images
// come from the builders (the tests' model fixture), the signatures from the
// shared RSA vectors; nothing here is a hand-made image.
#include <cjson/cJSON.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>

#include "dkmgt.h"
#include "fuzz_support.h"

using dkmgt_fuzz::Bytes;
using dkmgt_fuzz::Output;

namespace {

std::filesystem::path g_out;

void seed(const std::string &target, const std::string &name, const Bytes &bytes) {
    const auto dir = g_out / target;
    std::filesystem::create_directories(dir);
    dkmgt_fuzz::write_file((dir / name).string(), bytes);
}

Bytes text_bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

Bytes from_hex(const char *hex) {
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// A factory-info content as fi_save writes it: the HwID text (type 4)
// between two other options.
Bytes factory_info_content() {
    static fi_option_list list;
    std::memset(&list, 0, sizeof list);
    const char mac[] = "00:11:22:33:44:55";
    const char hwid[] = "00112233445566778899aabbccddeeff";
    const char model[] = "QV-1000";
    if (fi_option_add_string(&list, 1, sizeof mac - 1, mac) != 0 ||
        fi_option_add_string(&list, 4, sizeof hwid - 1, hwid) != 0 ||
        fi_option_add_string(&list, 7, sizeof model - 1, model) != 0) {
        std::abort();
    }
    Bytes out(16 * (4 + 511) + 2);
    out.resize(static_cast<size_t>(fi_save(&list, out.data())));
    return out;
}

void support_seeds() {
    const Bytes fi = factory_info_content();
    seed("fuzz_factory_info", "saved", fi);
    Bytes padded(6, 0);  // zero fill before the first option
    padded.insert(padded.end(), fi.begin(), fi.end());
    seed("fuzz_factory_info", "zero-fill", padded);

    Bytes header(16 + 100, 0x5A);
    if (dkmgt_ptn_header_add(header.data(), static_cast<uint32_t>(header.size()), nullptr, 100) !=
        16) {
        std::abort();
    }
    seed("fuzz_content_header", "content", header);

    // The example story's models, as the tests keep them.
    seed("fuzz_model_load", "v1", dkmgt_fuzz::read_file(DKMGT_VECTORS_DIR "/model_v1.json"));
    seed("fuzz_model_load", "v2", dkmgt_fuzz::read_file(DKMGT_VECTORS_DIR "/model_v2.json"));

    seed("fuzz_device_info", "device",
         text_bytes(R"({"manufacturer_name": "Qv", "manufacturer_full_name": "Qv Devices",
  "manufacturer_url": "http://www.example.com", "model_name": "QV-1000",
  "model_full_name": "QV-1000 wireless router", "model_id": "1000", "model_version": "1.0",
  "public_key": "BgIAAAAkAABSU0Ex", "extra": [1, 2.5, null, true]})"));
    seed("fuzz_device_info", "wrong-type", text_bytes(R"({"manufacturer_name": 5})"));
}

void crypto_seeds() {
    Output split;  // pieces of 55, 1 and 64 bytes: the padding boundaries
    split.u8(3);
    split.u16(55);
    split.u16(1);
    split.u16(64);
    split.bytes(Bytes(300, 'a'));
    seed("fuzz_digest_diff", "split", split.data());
    seed("fuzz_digest_diff", "abc", text_bytes(std::string("\0abc", 4)));

    // Numbers of RSA sizes (a 1024-bit modulus, 65537) and of a few limbs.
    for (const auto &[la, lb, lm, le] : {std::array<uint8_t, 4>{128, 128, 128, 3}, {5, 3, 7, 2}}) {
        Output nums;
        for (const uint8_t n : {la, lb, lm, le}) nums.u8(n);
        nums.bytes(dkmgt_test::random_bytes(la + lb + lm, la));
        nums.bytes({0x01, 0x00, 0x01});
        seed("fuzz_bignum_diff", "sizes-" + std::to_string(lm), nums.data());
    }

    // Every case of the shared vectors, in the verifier target's layout.
    const Bytes json = dkmgt_fuzz::read_file(DKMGT_VECTORS_DIR "/rsa1024_sha1_pkcs1.json");
    cJSON *root = cJSON_ParseWithLength(reinterpret_cast<const char *>(json.data()), json.size());
    const cJSON *tests = cJSON_GetObjectItemCaseSensitive(root, "tests");
    int n = 0;
    const cJSON *t = nullptr;
    cJSON_ArrayForEach(t, tests) {
        const char *key = cJSON_GetObjectItemCaseSensitive(t, "keyText")->valuestring;
        Output case_;
        case_.chunk16(text_bytes(key));
        case_.chunk16(from_hex(cJSON_GetObjectItemCaseSensitive(t, "signature")->valuestring));
        case_.bytes(from_hex(cJSON_GetObjectItemCaseSensitive(t, "data")->valuestring));
        seed("fuzz_rsa_verify", "vector-" + std::to_string(n++), case_.data());
    }
    cJSON_Delete(root);

    // Key files: the example's vendor key as PEM, with CRLF and as DER, and
    // an Ed25519 key as PEM and DER (mode byte 0 RSA, 1 Ed25519).
    const Bytes pem = dkmgt_fuzz::read_file(DKMGT_VECTORS_DIR
                                            "/../../examples/keys/TEST-ONLY-vendor0-public.pem");
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY *rsa = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const uint8_t ed_raw[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    EVP_PKEY *ed = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ed_raw, 32);
    if (rsa == nullptr || ed == nullptr) std::abort();
    auto with_mode = [](uint8_t mode, const Bytes &b) {
        Bytes out{mode};
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    auto der_of = [](EVP_PKEY *k) {
        unsigned char *p = nullptr;
        const int n = i2d_PUBKEY(k, &p);
        Bytes out(p, p + n);
        OPENSSL_free(p);
        return out;
    };
    auto pem_of = [](EVP_PKEY *k) {
        BIO *b = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(b, k);
        char *d = nullptr;
        const long n = BIO_get_mem_data(b, &d);
        Bytes out(d, d + n);
        BIO_free(b);
        return out;
    };
    Bytes crlf;
    for (uint8_t c : pem) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    seed("fuzz_key_file", "rsa-pem", with_mode(0, pem));
    seed("fuzz_key_file", "rsa-pem-crlf", with_mode(0, crlf));
    seed("fuzz_key_file", "rsa-der", with_mode(0, der_of(rsa)));
    seed("fuzz_key_file", "ed25519-pem", with_mode(1, pem_of(ed)));
    seed("fuzz_key_file", "ed25519-der", with_mode(1, der_of(ed)));
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ed);
}

// The fixture's images (compact layout), in each image target's layout.
void image_seeds() {
    const dkmgt_fuzz::Images &im = dkmgt_fuzz::compact_images();
    seed("fuzz_upgrade_tables", "upgrade", im.upgrade);
    seed("fuzz_upgrade_info", "upgrade", im.upgrade);
    for (const uint8_t bits : {0x00, 0x01, 0x02, 0x1E, 0x20}) {
        Output accept;
        accept.u8(bits);
        accept.bytes(im.upgrade);
        seed("fuzz_upgrade_accept", "options-" + std::to_string(bits), accept.data());

        Output entry;
        entry.u8(bits);
        entry.u32(im.qv_offset);
        entry.chunk32(im.device_flash);
        entry.bytes(im.upgrade);
        seed("fuzz_upgrade_entry", "options-" + std::to_string(bits), entry.data());
    }
    Output moved;  // skip_rsa, and a partition to move
    moved.u8(0x02);
    moved.u32(im.qv_offset);
    moved.chunk32(im.device_flash);
    moved.bytes(im.relayout_upgrade);
    seed("fuzz_upgrade_entry", "relayout", moved.data());
    seed("fuzz_upgrade_tables", "relayout", im.relayout_upgrade);
    for (const auto &[mode, name, image] : {std::tuple{uint8_t{0}, "upgrade", im.relayout_upgrade},
                                            {uint8_t{3}, "flash", im.device_flash},
                                            {uint8_t{1}, "flash-searched", im.new_flash}}) {
        Output inspect;
        inspect.u8(mode);
        inspect.u32(im.qv_offset);
        inspect.bytes(image);
        seed("fuzz_image_decode", name, inspect.data());
    }
    for (const auto &[name, flash] :
         {std::pair{"device", im.device_flash}, {"new", im.new_flash}}) {
        Output image;
        image.u32(im.qv_offset);
        image.bytes(flash);
        seed("fuzz_flash_image", name, image.data());
    }
    // The tools: copy out and write in the kernel (fixture name 5) and the
    // factory data (1), the input file also serving as upgrade heads.
    for (const uint8_t pick : {1, 5}) {
        Output tools;
        tools.u32(im.qv_offset);
        tools.u8(pick);
        tools.chunk16(Bytes(im.upgrade.begin(), im.upgrade.begin() + 1024));
        tools.bytes(im.device_flash);
        seed("fuzz_flash_tools", "ptn-" + std::to_string(pick), tools.data());
    }
    seed("fuzz_factory_info", "fixture",
         dkmgt_test::FirmwareFixture::factory_info_content(dkmgt_test::FirmwareFixture::kHwidText));
}

void file_seeds() {
    Output ops;
    ops.chunk16(Bytes(1000, 0x11));
    const uint32_t steps[][4] = {{1, 0, 2000, 0},       {2, 999, 10, 0}, {3, 100, 50, 0},
                                 {4, 0, 1000, 256 + 2}, {4, 990, 11, 3}, {6, 0, 0, 0},
                                 {5, 0, 300, 0},        {2, 299, 1, 0},  {0, 0, 0, 0}};
    for (const auto &s : steps) {
        ops.u8(static_cast<uint8_t>(s[0]));
        ops.u32(s[1]);
        ops.u32(s[2]);
        ops.u32(s[3]);
    }
    seed("fuzz_file_io", "ops", ops.data());
}

// The strong .sig target: files OpenSSL signed (one to four keys, with and
// without a flipped byte), a file with a byte too many, raw bytes and no file.
void strong_sig_seeds() {
    const Bytes sha(64, 0x5a);
    for (uint8_t count = 0; count < 4; ++count) {
        Output sig;
        sig.u8(0);
        sig.u32(0x1000u + count);
        sig.u8(count);
        sig.bytes(sha);
        sig.u8(0);
        seed("fuzz_strong_sig", "signed-" + std::to_string(count + 1), sig.data());
    }
    Output flipped;  // one bit of the signature's S
    flipped.u8(0);
    flipped.u32(7);
    flipped.u8(1);
    flipped.bytes(sha);
    flipped.u8(1);
    flipped.u16(60);
    flipped.u8(0x01);
    seed("fuzz_strong_sig", "signed-flipped", flipped.data());
    Output longer;
    longer.u8(0);
    longer.u32(7);
    longer.u8(0);
    longer.bytes(sha);
    longer.u8(0);
    longer.u8(0x0a);
    seed("fuzz_strong_sig", "signed-long", longer.data());
    Output raw;
    raw.u8(1);
    raw.u8(1);
    raw.bytes(Bytes(32, 0x11));
    raw.bytes(sha);
    raw.bytes(text_bytes("DKMGTSG1"));
    raw.bytes(Bytes(72, 0));
    seed("fuzz_strong_sig", "raw", raw.data());
    Output none;
    none.u8(2);
    none.u8(1);
    none.bytes(Bytes(32, 0x11));
    none.bytes(sha);
    seed("fuzz_strong_sig", "no-file", none.data());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    std::filesystem::create_directories(g_out);
    support_seeds();
    crypto_seeds();
    file_seeds();
    image_seeds();
    strong_sig_seeds();
    return 0;
}
