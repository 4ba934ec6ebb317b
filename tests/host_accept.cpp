// A host program's view of acceptance, through the shared library and the
// public header alone: build a flash image and an upgrade image, sign the
// upgrade with the host's own key, install that key, and ask checkFirmware2.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dkmgt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Used three ways that must agree: as the base of the qvHead partition, to find the device's ID in
// the built flash, and as the argument of checkFirmware2.
constexpr uint32_t kQvHeadBase = 0x3000;
constexpr uint16_t kVendor = 0x0035;  // one of the built-in vendor IDs (53)

// Appends one partition to the model. Only the pointer to the content is kept, so the Bytes must
// outlive every use of the model; a null content gives a null pointer and size 0.
void add_ptn(dkmgt_model *m, const char *name, uint32_t base, uint32_t size, const Bytes *content,
             bool to_upgrade) {
    dkmgt_model_ptn &p = m->ptns[m->ptn_num++];
    std::snprintf(p.name, sizeof p.name, "%s", name);
    p.base = base;
    p.size = size;
    p.to_flash = 1;
    p.to_upgrade = to_upgrade;
    p.content = content ? content->data() : nullptr;
    p.content_size = content ? uint32_t(content->size()) : 0;
}

// Repeatable filler that differs by seed. The i / 251 term keeps the pattern from repeating every
// 256 bytes: with seed 1, byte 0 is 1 but byte 256 is 2.
Bytes filled(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + i / 251);
    return b;
}

struct Images {
    Bytes flash, upgrade;
};

// One device firmware, and an upgrade to a newer kernel whose FL names it.
Images make_images() {
    const Bytes hwid_text = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                             'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                             '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    Bytes factory_info = {0x00, 0x04, 0x00, 0x20};
    factory_info.insert(factory_info.end(), hwid_text.begin(), hwid_text.end());
    factory_info.insert(factory_info.end(), {0xFF, 0xFF});
    const Bytes boot = filled(0x800, 1), old_kernel = filled(0x1800, 2),
                new_kernel = filled(0x1800, 3);
    const Bytes rootfs = filled(0x3000, 4);

    dkmgt_ptn_firmware_info version{};
    version.software_version[0] = 2;
    dkmgt_id_config ids{};
    ids.hwid_num = 1;
    // Gives 0x01, 0x23, 0x45 and so on up to 0xEF, twice over: the same 16 bytes that hwid_text
    // spells in factoryInfo, so the two must be changed together.
    for (int i = 0; i < 16; ++i) ids.hwids[0][i] = uint8_t(0x01 + (i % 8) * 0x22);  // 0123..ef
    // ids holds a pointer to version, which therefore has to stay alive through all three builds.
    ids.fw_info = &version;

    // Both models share everything but the kernel. The five partitions follow each other without a
    // gap and end at 0x10000, the flash size. The returned model points into the captured buffers
    // and the kernel passed in, so none of them may be a temporary.
    auto model_with = [&](const Bytes &kernel) {
        dkmgt_model m{};
        m.vendor_id = kVendor;
        m.zone_code = 7;
        m.flash_size = 0x10000;
        add_ptn(&m, "factoryInfo", 0x0000, 0x1000, &factory_info, false);
        add_ptn(&m, "bootloader", 0x1000, 0x2000, &boot, true);
        add_ptn(&m, "qvHead", kQvHeadBase, 0x1000, nullptr, true);
        add_ptn(&m, "kernel", 0x4000, 0x4000, &kernel, true);
        add_ptn(&m, "rootfs", 0x8000, 0x8000, &rootfs, true);
        return m;
    };
    // Copies a built image and releases the builder's buffer, after which buf dangles until the
    // next build sets it again.
    auto take = [](uint8_t *buf, uint32_t len) {
        Bytes out(buf, buf + len);
        std::free(buf);
        return out;
    };
    // These counters are globals outside ids, so they are set here to match its still empty ID
    // list, and raised to 1 below together with fwid_num.
    fwIdFLNum = 0;
    fwIdBLNum = 0;
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    Images out;
    const dkmgt_model device = model_with(old_kernel);
    EXPECT_EQ(0, dkmgt_firmware_build_flash_binary(&device, &ids, &buf, &len));
    out.flash = take(buf, len);

    const dkmgt_model next = model_with(new_kernel);
    EXPECT_EQ(0, dkmgt_firmware_build_flash_binary(&next, &ids, &buf, &len));
    const Bytes next_flash = take(buf, len);
    ids.fwid_num = 1;
    // The 16 bytes at 0x30B0 (0x3000 + 176) of the finished device flash become the listed ID, so
    // that flash must be built before the upgrade.
    std::memcpy(ids.fwids[0].fwid, out.flash.data() + kQvHeadBase + 176, 16);
    ids.fwids[0].in_fl = 1;
    fwIdFLNum = 1;
    EXPECT_EQ(0, dkmgt_firmware_build_upgrade_binary(&next, &ids, &buf, next_flash.data(), &len));
    out.upgrade = take(buf, len);
    return out;
}

// The host's signing key, and its public half as the key text the library takes.
struct HostKey {
    // A 1024-bit key gives a 128-byte modulus and a 128-byte signature, the sizes that the buffers
    // here and the signature field in sign() rely on.
    HostKey() : pkey(EVP_RSA_gen(1024)) {
        BIGNUM *n = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
        Bytes modulus(128);
        BN_bn2binpad(n, modulus.data(), 128);
        BN_free(n);
        Bytes blob = {0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 'R',  'S',
                      'A',  '1',  0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
        // BN_bn2binpad wrote the most significant byte first; the reverse iterators append the
        // modulus least significant byte first.
        blob.insert(blob.end(), modulus.rbegin(), modulus.rend());
        // Room for the base64 text and its NUL: the blob has 20 + 128 = 148 bytes, so 4 * 50 + 1 =
        // 201. EVP_EncodeBlock returns 200, and the second resize drops the NUL.
        text.resize(4 * ((blob.size() + 2) / 3) + 1);
        text.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                           blob.data(), int(blob.size()))));
    }
    ~HostKey() { EVP_PKEY_free(pkey); }
    // MD5 of the image with its signature field zeroed, signed with SHA-1,
    // stored least significant byte first.
    void sign(Bytes &image) const {
        // Bytes 32 to 159 are the signature field. They must be zero before the digest is taken,
        // as the signature cannot cover itself.
        std::fill(image.begin() + 32, image.begin() + 160, 0);
        unsigned char digest[16];
        EVP_Digest(image.data(), image.size(), digest, nullptr, EVP_md5(), nullptr);
        Bytes sig(128);
        size_t sig_len = sig.size();
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        // DigestSign hashes its input itself, so what gets signed is the SHA-1 of the 16-byte MD5
        // digest, not the MD5 directly.
        EXPECT_EQ(1, EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, pkey));
        EXPECT_EQ(1, EVP_DigestSign(ctx, sig.data(), &sig_len, digest, sizeof digest));
        EVP_MD_CTX_free(ctx);
        std::reverse_copy(sig.begin(), sig.end(), image.begin() + 32);
    }
    EVP_PKEY *pkey;
    std::string text;
};

// A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
void write_file(const std::string &path, const Bytes &b) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(b.size(), std::fwrite(b.data(), 1, b.size(), f));
    std::fclose(f);
}

// Asks about the same signed image before and after the host's key is installed, expecting 0 and
// then 1, and then about six damaged copies, each expected to give 0.
TEST(HostAccept, SignedImageForItsDeviceAndNothingElse) {
    char dir[] = "dkmgt-host-accept-XXXXXX";  // in the working directory
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string flash_path = std::string(dir) + "/flash.bin";
    const std::string up_path = std::string(dir) + "/up.bin";
    const Images images = make_images();
    const HostKey key;
    Bytes up = images.upgrade;
    key.sign(up);
    write_file(flash_path, images.flash);
    write_file(up_path, up);

    testing::internal::CaptureStdout();
    const int32_t at_defaults = checkFirmware2(up_path.c_str(), flash_path.c_str(), kQvHeadBase);
    ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, key.text.c_str()));
    const int32_t with_key = checkFirmware2(up_path.c_str(), flash_path.c_str(), kQvHeadBase);
    std::vector<int32_t> changed;
    // Offset 33 lies inside the signature field, so it damages the signature and not the digest;
    // the others lie outside it and change the digested bytes. Each copy starts from the good
    // image, so exactly one bit differs.
    for (size_t at :
         {size_t(0), size_t(33), size_t(200), size_t(600), up.size() / 2, up.size() - 1}) {
        Bytes copy = up;
        copy[at] ^= 0x80;
        write_file(up_path, copy);
        changed.push_back(checkFirmware2(up_path.c_str(), flash_path.c_str(), kQvHeadBase));
    }
    // Comes after the loop, so that the damaged copies are judged with the host's key still in
    // place.
    ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, nullptr));
    // Ends the capture before the expectations, so that the collected output can be attached to a
    // failure message.
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(0, at_defaults) << "the built-in key accepts nothing";
    EXPECT_EQ(1, with_key) << out;
    EXPECT_EQ(std::vector<int32_t>(changed.size(), 0), changed);
    EXPECT_NE(std::string::npos, out.find("firmware check finished, ok to upgrade\n"));
    unlink(flash_path.c_str());
    unlink(up_path.c_str());
    rmdir(dir);
}

}  // namespace
