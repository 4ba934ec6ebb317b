// Image building against the least work a build must do, measured in the same
// run: a fresh buffer of the flash size filled with 0xFF, the content copies,
// and (flash image only) MD5 over exactly the ranges the heads digest, with
// the library's own MD5.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench.h"
#include "dkmgt.h"
#include "dkmgt_internal.h"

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

const dkmgt_model_ptn &find(const dkmgt_model &m, const char *name) {
    for (uint32_t i = 0; i < m.ptn_num; ++i)
        if (std::strcmp(m.ptns[i].name, name) == 0) return m.ptns[i];
    std::abort();
}

// The least a flash build must do.
void flash_reference(const dkmgt_model &m) {
    const uint32_t n = m.flash_size;
    uint8_t *image = static_cast<uint8_t *>(std::malloc(n));
    std::memset(image, 0xFF, n);
    for (uint32_t i = 0; i < m.ptn_num; ++i)
        if (m.ptns[i].to_flash && m.ptns[i].content)
            std::memcpy(image + m.ptns[i].base, m.ptns[i].content, m.ptns[i].content_size);
    uint8_t digest[16];
    const dkmgt_model_ptn &fi = find(m, "factoryInfo"), &bl = find(m, "bootloader"),
                          &kernel = find(m, "kernel"), &rootfs = find(m, "rootfs");
    const uint32_t rootfs_end = rootfs.base + rootfs.size;
    dkmgt::md5_digest(image + fi.base, fi.size, digest);
    dkmgt::md5_digest(image + bl.base, bl.size, digest);
    dkmgt::md5_digest(image + kernel.base, rootfs_end - kernel.base, digest);
    dkmgt::md5_digest(image + bl.base, rootfs_end - bl.base, digest);
    for (uint32_t i = 0; i < m.ptn_num; ++i)
        dkmgt::md5_digest(image + m.ptns[i].base, m.ptns[i].size, digest);
    dkmgt_bench::keep(digest);
    dkmgt_bench::keep(image);
    std::free(image);
}

// The least an upgrade build must do.
void upgrade_reference(const dkmgt_model &m, const uint8_t *flash) {
    const uint32_t n = m.flash_size;
    uint8_t *image = static_cast<uint8_t *>(std::malloc(n));
    std::memset(image, 0xFF, n);
    uint32_t cursor = 1024;
    for (uint32_t i = 0; i < m.ptn_num; ++i) {
        const dkmgt_model_ptn &p = m.ptns[i];
        if (!p.to_upgrade) continue;
        if (std::strcmp(p.name, "qvHead") == 0) {
            std::memcpy(image + cursor, flash + p.base, 1536);
            cursor += 1536;
        } else if (p.content) {
            std::memcpy(image + cursor, p.content, p.content_size);
            cursor += p.content_size;
        }
    }
    dkmgt_bench::keep(image);
    std::free(image);
}

std::string mib(uint64_t bytes) {
    return std::to_string(bytes / MiB) + " MiB";
}

std::vector<dkmgt_bench::Row> build_rows() {
    std::vector<dkmgt_bench::Row> rows;
    for (uint32_t size : {64 * MiB, 128 * MiB}) {
        Firmware fw;
        make_firmware(fw, size);
        uint64_t content_bytes = 0;
        for (const auto &c : fw.contents) content_bytes += c.size();
        const int reps = 3;

        uint8_t *flash = nullptr;
        uint32_t flash_len = 0;
        dkmgt_bench::Row flash_row;
        flash_row.name = "flash build " + mib(size);
        flash_row.bytes = size;
        flash_row.reference_name = "fill+copies+MD5";
        {
            QuietStdout quiet;
            flash_row.ours = dkmgt_bench::best_seconds(reps, [&] {
                std::free(flash);
                if (dkmgt_firmware_build_flash_binary(&fw.model, &fw.ids, &flash, &flash_len) != 0)
                    std::abort();
            });
            // Before the reference adds a buffer of its own.
            flash_row.note = "peak RSS " + mib(dkmgt_bench::peak_rss_bytes()) + " (contents " +
                             mib(content_bytes) + " + image)";
            std::free(flash);
            flash_row.reference =
                dkmgt_bench::best_seconds(reps, [&] { flash_reference(fw.model); });
            if (dkmgt_firmware_build_flash_binary(&fw.model, &fw.ids, &flash, &flash_len) != 0)
                std::abort();
        }
        rows.push_back(flash_row);

        dkmgt_bench::Row up_row;
        up_row.name = "upgrade build " + mib(size);
        up_row.bytes = size;
        up_row.reference_name = "fill+copies";
        {
            QuietStdout quiet;
            up_row.ours = dkmgt_bench::best_seconds(reps, [&] {
                uint8_t *up = nullptr;
                uint32_t up_len = 0;
                if (dkmgt_firmware_build_upgrade_binary(&fw.model, &fw.ids, &up, flash, &up_len) !=
                    0)
                    std::abort();
                dkmgt_bench::keep(up);
                std::free(up);
            });
            up_row.reference =
                dkmgt_bench::best_seconds(reps, [&] { upgrade_reference(fw.model, flash); });
        }
        up_row.note = "peak RSS " + mib(dkmgt_bench::peak_rss_bytes()) +
                      " (contents + flash image + " + mib(size) + ")";
        rows.push_back(up_row);
        std::free(flash);
    }
    return rows;
}

}  // namespace

DKMGT_BENCH_GROUP("build", build_rows);
