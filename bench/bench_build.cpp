// Image building against a floor written from OpenSSL and plain memory calls,
// measured in the same run on the same data: the least any build of the
// format must do, by the plainest means.
//
// Flash floor: a malloc'd buffer of the flash size, memset to 0xFF, the
// contents memcpy'd to their bases, then two sequential MD5 passes over the
// image with OpenSSL on this thread (the format needs the firmware digest
// before the FwID, whose range holds it). Upgrade floor: a buffer of the flash
// size, the fill and the copies of the carried data. One-call floor: the flash
// floor plus a buffer of total_size and the copies into it.
//
// The rows alternate ours and the floor, seven rounds, and quote medians.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "bench.h"
#include "dkmgt.h"

namespace {

constexpr uint32_t KiB = 1024, MiB = 1024 * KiB;

// The builders trace every partition; keep the table readable.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

struct Firmware {
    dkmgt_model model{};
    dkmgt_id_config ids{};
    dkmgt_ptn_firmware_info version{};
    std::vector<std::vector<uint8_t>> contents;
};

// Small factory partitions, a kernel of a few MiB, most of the flash rootfs.
void make_firmware(Firmware &fw, uint32_t flash_size) {
    struct Spec {
        const char *name;
        uint32_t size, content_size;
        bool to_upgrade;
    };
    const uint32_t rootfs_size = flash_size - (128 + 64 + 64 + 256 + 64) * KiB - 4 * MiB - 2 * MiB;
    const Spec specs[] = {
        {"factoryBoot", 128 * KiB, 100 * KiB, false},
        {"factoryInfo", 64 * KiB, 38, false},
        {"art", 64 * KiB, 64 * KiB, false},
        {"bootloader", 256 * KiB, 200 * KiB, true},
        {"qvHead", 64 * KiB, 0, true},
        {"kernel", 4 * MiB, 3 * MiB + 12345, true},
        {"rootfs", rootfs_size, rootfs_size - MiB + 7, true},
        {"rootfs_data", 2 * MiB, 0, false},
    };
    fw.model.vendor_id = 2;
    fw.model.zone_code = 0x31;
    fw.model.flash_size = flash_size;
    fw.contents.reserve(8);
    std::mt19937 gen(flash_size);
    uint32_t base = 0;
    for (const Spec &s : specs) {
        dkmgt_model_ptn &p = fw.model.ptns[fw.model.ptn_num++];
        std::strcpy(p.name, s.name);
        p.base = base;
        p.size = s.size;
        p.to_flash = 1;
        p.to_upgrade = s.to_upgrade;
        if (s.content_size) {
            std::vector<uint8_t> &c = fw.contents.emplace_back(s.content_size);
            for (size_t i = 0; i + 4 <= c.size(); i += 4) {
                const uint32_t r = gen();
                std::memcpy(&c[i], &r, 4);
            }
            p.content = c.data();
            p.content_size = s.content_size;
        }
        base += s.size;
    }
    fw.ids.hwid_num = 1;
    fw.ids.fwid_num = 2;
    fw.ids.fwids[0].in_fl = fw.ids.fwids[0].in_bl = 1;
    fw.ids.fwids[1].in_fl = 1;
    fw.version.software_version[0] = 1;
    fw.ids.fw_info = &fw.version;
    fwIdFLNum = 2;
    fwIdBLNum = 1;
}

void openssl_md5(const uint8_t *data, size_t len, uint8_t out[16]) {
    unsigned int n = 0;
    if (EVP_Digest(data, len, out, &n, EVP_md5(), nullptr) != 1) std::abort();
}

uint8_t *floor_flash(const dkmgt_model &m) {
    uint8_t *image = static_cast<uint8_t *>(std::malloc(m.flash_size));
    std::memset(image, 0xFF, m.flash_size);
    for (uint32_t i = 0; i < m.ptn_num; ++i)
        if (m.ptns[i].to_flash && m.ptns[i].content)
            std::memcpy(image + m.ptns[i].base, m.ptns[i].content, m.ptns[i].content_size);
    uint8_t digest[16];
    openssl_md5(image, m.flash_size, digest);
    image[0] ^= digest[0];  // the second pass reads what the first wrote
    openssl_md5(image, m.flash_size, digest);
    dkmgt_bench::keep(digest);
    return image;
}

void copy_carried(const dkmgt_model &m, uint8_t *up) {
    uint32_t cursor = 1024 + 1536;
    for (uint32_t i = 0; i < m.ptn_num; ++i)
        if (m.ptns[i].to_upgrade && m.ptns[i].content) {
            std::memcpy(up + cursor, m.ptns[i].content, m.ptns[i].content_size);
            cursor += m.ptns[i].content_size;
        }
}

uint32_t carried_size(const dkmgt_model &m) {
    uint32_t total = 1024 + 1536;
    for (uint32_t i = 0; i < m.ptn_num; ++i)
        if (m.ptns[i].to_upgrade) total += m.ptns[i].content_size;
    return total;
}

double seconds(const std::function<void()> &fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Medians of ours and the floor, run in turn after one warm-up each.
void median_pair(const std::function<void()> &ours, const std::function<void()> &floor,
                 dkmgt_bench::Row &row) {
    constexpr int kRounds = 7;
    std::vector<double> a, b;
    ours();
    floor();
    for (int i = 0; i < kRounds; ++i) {
        a.push_back(seconds(ours));
        b.push_back(seconds(floor));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    row.ours = a[kRounds / 2];
    row.reference = b[kRounds / 2];
}

std::string mib(uint64_t bytes) {
    return std::to_string(bytes / MiB) + " MiB";
}

void add_rows(std::vector<dkmgt_bench::Row> &rows, uint32_t size) {
    Firmware fw;
    make_firmware(fw, size);
    const dkmgt_model &m = fw.model;
    QuietStdout quiet;

    dkmgt_bench::Row flash{"flash build " + mib(size), 0, 0, "fill+copies+2 MD5", double(size), ""};
    median_pair(
        [&] {
            uint8_t *buf = nullptr;
            uint32_t len = 0;
            if (dkmgt_firmware_build_flash_binary(&m, &fw.ids, &buf, &len) != 0) std::abort();
            std::free(buf);
        },
        [&] { std::free(floor_flash(m)); }, flash);
    rows.push_back(flash);

    uint8_t *image = nullptr;
    uint32_t image_len = 0;
    if (dkmgt_firmware_build_flash_binary(&m, &fw.ids, &image, &image_len) != 0) std::abort();
    dkmgt_bench::Row up{"upgrade build " + mib(size), 0, 0, "fill+copies", double(size), ""};
    median_pair(
        [&] {
            uint8_t *buf = nullptr;
            uint32_t len = 0;
            if (dkmgt_firmware_build_upgrade_binary(&m, &fw.ids, &buf, image, &len) != 0)
                std::abort();
            std::free(buf);
        },
        [&] {
            uint8_t *buf = static_cast<uint8_t *>(std::malloc(m.flash_size));
            std::memset(buf, 0xFF, m.flash_size);
            copy_carried(m, buf);
            dkmgt_bench::keep(buf);
            std::free(buf);
        },
        up);
    std::free(image);
    rows.push_back(up);

    dkmgt_bench::Row both{
        "one-call build " + mib(size), 0, 0, "flash floor+up copies", double(size), ""};
    median_pair(
        [&] {
            uint8_t *flash_buf = nullptr, *up_buf = nullptr;
            uint32_t up_len = 0;
            if (dkmgt_firmware_build_images(&m, &fw.ids, nullptr, &flash_buf, &up_buf, &up_len) !=
                0)
                std::abort();
            std::free(flash_buf);
            std::free(up_buf);
        },
        [&] {
            uint8_t *flash_buf = floor_flash(m);
            uint8_t *up_buf = static_cast<uint8_t *>(std::malloc(carried_size(m)));
            copy_carried(m, up_buf);
            dkmgt_bench::keep(up_buf);
            std::free(flash_buf);
            std::free(up_buf);
        },
        both);
    rows.push_back(both);
}

std::vector<dkmgt_bench::Row> build_rows() {
    std::vector<dkmgt_bench::Row> rows;
    for (uint32_t size : {64 * MiB, 256 * MiB}) add_rows(rows, size);
    return rows;
}

}  // namespace

DKMGT_BENCH_GROUP("build", build_rows);
