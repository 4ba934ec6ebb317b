// The flash build's digest schedule against a build written out step by step
// as the format describes it (fill, copies, each head field and each digest
// in its order, OpenSSL's MD5 over the buffer as it stands), on random
// layouts: "qvHead" anywhere in the flash and anywhere in the model, inside or
// outside the digested ranges, partitions that overlap it or each other,
// repeated slot names, contents shorter than their partitions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

// Big-endian whatever the host's byte order: i = 0 stores the top byte, so 256 becomes 00 00 01
// 00.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The digest is finished in d before the copy, so dest may lie inside the range being hashed.
void md5_into(uint8_t *dest, const Bytes &image, uint32_t offset, uint32_t length) {
    const Bytes d = openssl_md5(image.data() + offset, length);
    std::memcpy(dest, d.data(), 16);
}

// The index is the slot number in the head: slot s keeps its base at qv + 40 + 8 * s and its size
// four bytes later, so rootfs (7) is at 96 and 100.
const char *const kSlotNames[] = {"factoryBoot", "factoryInfo", "art",    "rootfs_data",
                                  "bootloader",  "qvHead",      "kernel", "rootfs"};

// Each digest sees the buffer as it stands at that moment, so moving any write across a digest
// changes the result whenever qvHead lies in the hashed range.
Bytes literal_flash(const dkmgt_model &m, const dkmgt_id_config &ids, uint32_t bl_num) {
    Bytes image(m.flash_size, 0xFF);
    uint32_t qv_base = 0;
    for (uint32_t i = 0; i < m.ptn_num; ++i) {
        const dkmgt_model_ptn &p = m.ptns[i];
        if (std::strcmp(p.name, "qvHead") == 0) {
            qv_base = p.base;
            continue;
        }
        // Copies run in model order, so where partitions overlap the later entry wins; bytes past
        // a short content keep the 0xFF fill.
        if (p.to_flash && p.content) std::memcpy(image.data() + p.base, p.content, p.content_size);
    }
    uint8_t *qv = image.data() + qv_base;
    // Cleared after the copies, so the head replaces whatever an overlapping partition put there.
    std::memset(qv, 0, 512);
    put32(qv, 256);
    std::memcpy(qv + 4, qvHeaderMagicNumber, 20);
    put32(qv + 24, m.model_param_0);
    put32(qv + 28, m.model_param_1);
    qv[32] = uint8_t(m.vendor_id >> 8), qv[33] = uint8_t(m.vendor_id);
    qv[34] = uint8_t(m.zone_code >> 8), qv[35] = uint8_t(m.zone_code);
    put32(qv + 36, 9);
    // With a repeated name the last entry in the model sets the slot: of two "kernel" partitions,
    // the second one's base and size remain.
    for (uint32_t i = 0; i < m.ptn_num; ++i)
        for (int s = 0; s < 8; ++s)
            if (std::strcmp(m.ptns[i].name, kSlotNames[s]) == 0) {
                put32(qv + 40 + 8 * s, m.ptns[i].base);
                put32(qv + 44 + 8 * s, m.ptns[i].size);
            }
    // Read back from the head rather than the model, so the digests use the entry that won the
    // slot.
    auto base = [&](int s) { return get32(qv + 40 + 8 * s); };
    auto size = [&](int s) { return get32(qv + 44 + 8 * s); };
    const uint32_t rootfs_end = base(7) + size(7);
    md5_into(qv + 112, image, base(1), size(1));
    md5_into(qv + 144, image, base(4), size(4));
    // Covers everything from the kernel's base to the end of rootfs, gaps included: kernel at
    // 20000 and rootfs at 35000 with size 3000 give 18000 bytes.
    md5_into(qv + 160, image, base(6), rootfs_end - base(6));
    std::memcpy(qv + 192, ids.fw_description, 12);
    put32(qv + 204, bl_num);
    uint8_t *bl = qv + 208;
    for (uint32_t i = 0; i < ids.fwid_num; ++i)
        if (ids.fwids[i].in_bl) std::memcpy(bl, ids.fwids[i].fwid, 16), bl += 16;
    // Comes last in this head because its range may contain the count, the ids and the three
    // digests written above.
    md5_into(qv + 176, image, base(4), rootfs_end - base(4));

    uint8_t *cq = qv + 512;
    // Cleared only now: the four digests above still saw these 1024 bytes as fill or partition
    // content.
    std::memset(cq, 0, 1024);
    put32(cq, 256);
    std::memcpy(cq + 4, customHeaderMagicNumber, 20);
    const dkmgt_ptn_firmware_info &v = *ids.fw_info;
    char text[52];
    std::snprintf(text, sizeof text, "%u.%u.%u Build %u Rel.%05u", v.software_version[0],
                  v.software_version[1], v.software_version[2], v.build_timestamp[0],
                  v.build_timestamp[1]);
    // The terminator is not copied; the cleared bytes up to offset 76 end the text.
    std::memcpy(cq + 24, text, std::strlen(text));
    put32(cq + 76, m.ptn_num);
    for (uint32_t i = 0; i < m.ptn_num; ++i) {
        uint8_t *e = cq + 80 + 40 * i;
        put32(e, m.ptns[i].attr);
        std::memcpy(e + 4, m.ptns[i].name, std::strlen(m.ptns[i].name));
        put32(e + 16, m.ptns[i].base);
        put32(e + 20, m.ptns[i].size);
        // An entry whose partition covers qvHead hashes the entries written so far, its own first
        // 24 bytes included, but not the later ones.
        md5_into(e + 24, image, m.ptns[i].base, m.ptns[i].size);
    }
    return image;
}

// The model points into contents and ids points at version, so the struct is filled in place and
// must outlive both builds; a copy would still point into the original.
struct RandomFirmware {
    dkmgt_model model{};
    dkmgt_id_config ids{};
    dkmgt_ptn_firmware_info version{};
    std::vector<Bytes> contents;
};

// Eight named partitions and sometimes extras, laid out in a random order
// with random sizes, listed in another random order.
void make_random(RandomFirmware &fw, std::mt19937 &gen) {
    std::vector<std::string> names(kSlotNames, kSlotNames + 8);
    const int extras = int(gen() % 3);
    for (int i = 0; i < extras; ++i) names.push_back(i == 0 ? "kernel" : "extra");
    std::shuffle(names.begin(), names.end(), gen);  // the order in the flash
    fw.contents.reserve(names.size());
    uint32_t at = 0;
    std::vector<dkmgt_model_ptn> ptns;
    for (const std::string &name : names) {
        dkmgt_model_ptn p{};
        std::strcpy(p.name, name.c_str());
        // 1536 is the least qvHead can be: 512 bytes for the first head and 1024 for the second.
        p.size = name == "qvHead" ? 1536 + gen() % 3000 : 1 + gen() % 20000;
        // An overlapping base steps back by 1 to min(at, 4000) bytes, so it cannot wrap below
        // zero: at = 10 gives 0 to 9.
        p.base = at;
        // Now and then a partition starts inside the one before it.
        if (at > 0 && gen() % 5 == 0) p.base = at - 1 - gen() % std::min<uint32_t>(at, 4000);
        at = p.base + p.size;
        p.to_flash = gen() % 6 != 0;
        p.attr = gen();
        if (name != "qvHead" && gen() % 4 != 0) {
            // The length runs from 0 to the full partition size.
            fw.contents.push_back(random_bytes(gen() % (p.size + 1), gen()));
            p.content = fw.contents.back().data();
            p.content_size = uint32_t(fw.contents.back().size());
        }
        ptns.push_back(p);
    }
    std::shuffle(ptns.begin(), ptns.end(), gen);  // the order in the model
    for (const dkmgt_model_ptn &p : ptns) fw.model.ptns[fw.model.ptn_num++] = p;
    fw.model.flash_size = at + gen() % 5000;
    fw.model.vendor_id = uint16_t(gen());
    fw.model.zone_code = uint16_t(gen());
    fw.model.model_param_0 = gen();
    fw.model.model_param_1 = gen();
    fw.ids.fwid_num = 3;
    for (uint32_t i = 0; i < 3; ++i) {
        const Bytes id = random_bytes(16, gen());
        std::memcpy(fw.ids.fwids[i].fwid, id.data(), 16);
        // Ids 0 and 2 are marked, which agrees with the count of 2 the test uses; they are packed
        // without a gap at qv + 208 and qv + 224.
        fw.ids.fwids[i].in_bl = i != 1;
    }
    std::memcpy(fw.ids.fw_description, "RANDOM", 6);
    fw.version.software_version[0] = gen() % 256;
    fw.version.build_timestamp[0] = gen();
    fw.ids.fw_info = &fw.version;
}

}  // namespace

TEST(BuildSchedule, RandomLayoutsGiveTheStepByStepBytes) {
    // The fixed seed lets a failing round, named by the trace, come back on a rerun.
    std::mt19937 gen(20240611);
    int built = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RandomFirmware fw;
        make_random(fw, gen);
        fwIdFLNum = 0;
        fwIdBLNum = 2;
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        int32_t rc = 0;
        capture_stdout(
            [&] { rc = dkmgt_firmware_build_flash_binary(&fw.model, &fw.ids, &buf, &len); });
        if (rc != 0) continue;  // bootloader or kernel beyond the end of rootfs
        ++built;
        const Bytes want = literal_flash(fw.model, fw.ids, 2);
        ASSERT_EQ(len, want.size());
        // Copied out first so the buffer is already freed if the comparison below ends the test.
        const Bytes got(buf, buf + len);
        std::free(buf);
        ASSERT_EQ(to_hex(got), to_hex(want));
    }
    // Refused rounds are skipped, so without this floor a builder that refused every layout would
    // pass.
    EXPECT_GT(built, 150);
}
