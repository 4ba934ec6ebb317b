// Applying an upgrade image to a flash image file, end to end through
// dkmgt_firmware_upgrade, against the least any updater has to do: read the
// same two files, write the same bytes with pwrite in 256 KiB blocks and sync
// once.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "bench.h"
#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "judge/verdict_internal.h"

namespace {

namespace L = dkmgt::layout;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint32_t kFlashSize = 128 * MiB;
constexpr uint32_t kQvHeadBase = 0xA0000;
constexpr size_t kBlock = 256 * KiB;
constexpr int kReps = 5;

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = uint8_t(x);
    }
    return b;
}

// Where v2 puts the partitions that move when its rootfs grows.
struct Layout {
    uint32_t rootfs_size, rootfs_data_base, config_base;
    uint32_t flash_size = kFlashSize, data_size = 32 * MiB;
};
constexpr Layout kV1{59 * MiB, 64 * MiB, 96 * MiB};
constexpr Layout kV2Moved{60 * MiB, 65 * MiB, 98 * MiB};
// The same firmware on 64 and 256 MiB devices, for the memory rows.
constexpr Layout kV1Small{27 * MiB, 32 * MiB, 56 * MiB, 64 * MiB, 16 * MiB};
constexpr Layout kV2Small{28 * MiB, 33 * MiB, 57 * MiB, 64 * MiB, 16 * MiB};
constexpr Layout kV1Large{120 * MiB, 128 * MiB, 192 * MiB, 256 * MiB};
constexpr Layout kV2Large{121 * MiB, 129 * MiB, 194 * MiB, 256 * MiB};

// A firmware model: 64 MiB of it carried by the upgrade image (bootloader,
// qvHead, kernel, rootfs); factory data, rootfs_data and config stay.
struct Firmware {
    Bytes boot, kernel, rootfs, data, config = pattern(1 * MiB, 6);
    const Bytes &factory_info;
    dkmgt_model model{};
    dkmgt_id_config ids{};
    dkmgt_ptn_firmware_info info{};

    Firmware(const Layout &layout, uint32_t version, const Bytes &factory)
        : boot(pattern(256 * KiB, version)),
          kernel(pattern(4 * MiB, version + 10)),
          rootfs(pattern(layout.rootfs_size - 256 * KiB, version + 20)),
          data(pattern(layout.data_size, 5)),
          factory_info(factory) {
        model.vendor_id = 2;
        model.zone_code = 7;
        model.flash_size = layout.flash_size;
        add("factoryBoot", 0, 256 * KiB, nullptr, false);
        add("factoryInfo", 0x40000, 64 * KiB, &factory_info, false);
        add("bootloader", 0x60000, 256 * KiB, &boot, true);
        add("qvHead", kQvHeadBase, 64 * KiB, nullptr, true);
        add("kernel", 1 * MiB, 4 * MiB, &kernel, true);
        add("rootfs", 5 * MiB, layout.rootfs_size, &rootfs, true);
        add("rootfs_data", layout.rootfs_data_base, layout.data_size, &data, false);
        add("config", layout.config_base, 1 * MiB, &config, false);
        info.software_version[0] = 1;
        info.software_version[1] = version;
        ids.fw_info = &info;
        std::strcpy(ids.fw_description, "bench");
    }
    void add(const char *name, uint32_t base, uint32_t size, const Bytes *content, bool up) {
        dkmgt_model_ptn &p = model.ptns[model.ptn_num++];
        std::strcpy(p.name, name);
        p.base = base;
        p.size = size;
        p.to_flash = 1;
        p.to_upgrade = up;
        p.content = content ? content->data() : nullptr;
        p.content_size = content ? uint32_t(content->size()) : 0;
    }
};

// The vendor's signing key, made here with OpenSSL: the check verifies a
// real signature, as on a device.
class VendorKey {
public:
    VendorKey() : key_(EVP_RSA_gen(1024)) {}
    ~VendorKey() { EVP_PKEY_free(key_); }
    VendorKey(const VendorKey &) = delete;
    VendorKey &operator=(const VendorKey &) = delete;

    // Base64 text of the public "RSA1" key blob, little-endian throughout.
    std::string blob_text() const {
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e);
        Bytes blob = {0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 'R', 'S', 'A', '1'};
        for (uint32_t v : {1024u, uint32_t(BN_get_word(e))})
            for (int i = 0; i < 4; ++i) blob.push_back(uint8_t(v >> (8 * i)));
        blob.resize(20 + 128);
        BN_bn2lebinpad(n, blob.data() + 20, 128);
        BN_free(n);
        BN_free(e);
        std::string text(4 * ((blob.size() + 2) / 3) + 1, '\0');
        text.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                           blob.data(), int(blob.size()))));
        return text;
    }

    // MD5 of the image with its signature field zero, signed (PKCS #1 v1.5,
    // SHA-1) and stored least significant byte first.
    bool sign_upgrade(uint8_t *image, size_t len) const {
        uint8_t *field = image + L::up::kSignature;
        std::memset(field, 0, L::up::kSignatureSize);
        uint8_t digest[16];
        unsigned int digest_len = 0;
        EVP_Digest(image, len, digest, &digest_len, EVP_md5(), nullptr);
        uint8_t sig[128];
        size_t sig_len = sizeof sig;
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key_) == 1 &&
                        EVP_DigestSign(ctx, sig, &sig_len, digest, sizeof digest) == 1 &&
                        sig_len == sizeof sig;
        EVP_MD_CTX_free(ctx);
        if (ok) std::reverse_copy(sig, sig + sizeof sig, field);
        return ok;
    }

    EVP_PKEY *pkey() const { return key_; }

private:
    EVP_PKEY *key_;
};

bool write_all(const std::string &path, const uint8_t *data, size_t len) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, len, f) == len;
    return std::fclose(f) == 0 && ok;
}

// Copies a file in small pieces (the process stays small for the memory
// row) and makes it durable, so no timed sync flushes it.
void restore(const std::string &from, const std::string &to) {
    const int in = open(from.c_str(), O_RDONLY);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static uint8_t buf[1 << 20];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
        if (write(out, buf, size_t(n)) != n) std::abort();
    fsync(out);
    close(in);
    close(out);
    sync();
}

// A whole file in one malloc'd buffer, as an updater would read it (no
// zero-filling first).
struct FileBuf {
    uint8_t *data = nullptr;
    size_t size = 0;
    ~FileBuf() { std::free(data); }
};

void read_all(const std::string &path, FileBuf *out) {
    const int fd = open(path.c_str(), O_RDONLY);
    out->size = size_t(lseek(fd, 0, SEEK_END));
    out->data = static_cast<uint8_t *>(std::malloc(out->size));
    if (!out->data) std::abort();
    for (size_t done = 0; done < out->size;) {
        const ssize_t n = pread(fd, out->data + done, out->size - done, off_t(done));
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    close(fd);
}

// One write of an update: len bytes of the flash file (moves) or of the
// upgrade image (contents) at from, to the flash file at to.
struct Copy {
    bool from_up;
    uint32_t from, to, len;
};

// What an update writes, worked out from the images once, outside the timing.
std::vector<Copy> copies_of(const Bytes &v1_flash, const Bytes &up) {
    std::vector<Copy> copies;
    ptn_table *old_table = dkmgt_flash_get_ptn_table(v1_flash.data(), kQvHeadBase);
    ptn_table *new_table = dkmgt_firmware_get_ptn_table(up.data());
    ptn_index *index = dkmgt_firmware_get_ptn_index_table(up.data());
    for (uint32_t i = 0; i < new_table->ptn_num; ++i) {
        const ptn_entry &n = new_table->ptns[i];
        const int32_t j = dkmgt_ptn_get_ptn_index(old_table, n.name);
        if (j < 0 || old_table->ptns[j].base == n.base ||
            dkmgt_ptn_check_in_firmware(index, n.name))
            continue;
        copies.push_back({false, old_table->ptns[j].base, n.base, old_table->ptns[j].size});
    }
    for (uint32_t i = 0; i < index->ptn_num; ++i) {
        const ptn_index_entry &e = index->ptns[i];
        const int32_t j = dkmgt_ptn_get_ptn_index(new_table, e.name);
        copies.push_back({true, e.base, new_table->ptns[j].base, e.size});
    }
    dkmgt_ptn_destroy(old_table);
    dkmgt_ptn_destroy(new_table);
    dkmgt_ptn_index_destroy(index);
    return copies;
}

void baseline(const std::string &flash_path, const std::string &up_path,
              const std::vector<Copy> &copies) {
    FileBuf flash, up;
    read_all(flash_path, &flash);
    read_all(up_path, &up);
    const int fd = open(flash_path.c_str(), O_WRONLY);
    for (const Copy &c : copies) {
        const uint8_t *src = (c.from_up ? up.data : flash.data) + c.from;
        for (size_t done = 0; done < c.len;) {
            const size_t chunk = std::min(kBlock, c.len - done);
            if (pwrite(fd, src + done, chunk, off_t(c.to + done)) != ssize_t(chunk)) std::abort();
            done += chunk;
        }
    }
    close(fd);
    sync();
}

// Runs fn with standard output sent to /dev/null: the trace lines are part
// of the work but not of the table.
int32_t quietly(const std::function<int32_t()> &fn) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
    const int32_t r = fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return r;
}

double best_of(int reps, const std::function<void()> &prepare, const std::function<void()> &fn) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < reps; ++i) {
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

uint64_t status_kib(const char *key) {
    FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    uint64_t v = 0;
    while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, std::strlen(key)) == 0)
            v = std::strtoull(line + std::strlen(key), nullptr, 10);
    if (f) std::fclose(f);
    return v;
}

// Memory the call adds to the process at its peak, measured in a child so
// that nothing else this program did counts.
uint64_t added_peak_bytes(const std::function<void()> &fn) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const uint64_t start = status_kib("VmRSS:");
        fn();
        const uint64_t added = (status_kib("VmHWM:") - start) * 1024;
        if (write(fds[1], &added, sizeof added) != sizeof added) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    uint64_t added = 0;
    if (read(fds[0], &added, sizeof added) != sizeof added) added = 0;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return added;
}

std::string mib(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f MiB", bytes / MiB);
    return buf;
}

// A scratch folder with the flash file's name, and a vendor key installed;
// the folder and the key go away on every way out.
struct Scratch {
    std::string dir = (std::filesystem::temp_directory_path() / "dkmgt-bench-XXXXXX").string();
    bool made = mkdtemp(dir.data()) != nullptr;
    std::string flash_path = dir + "/flash.bin";
    VendorKey key;
    bool ready = made && dkmgt_vendor_key_set(2, key.blob_text().c_str()) == 0;
    ~Scratch() {
        std::error_code ignored;
        if (made) std::filesystem::remove_all(dir, ignored);
        if (dkmgt_vendor_key_set(2, nullptr) != 0) std::fputs("vendor key not restored\n", stderr);
    }
};

// A v1 flash file and a signed v2 upgrade image of the given layouts, and
// what the update writes.
struct Pair {
    std::string v1_path, up_path;
    std::vector<Copy> copies;
    uint32_t up_size = 0, flash_size = 0;
};

bool make_pair(const std::string &dir, const std::string &tag, const Layout &l1, const Layout &l2,
               const VendorKey &key, Pair *out) {
    static const char kHwidText[] = "00112233445566778899aabbccddeeff";
    fi_option_list fi{};
    if (fi_option_add_string(&fi, 4, 32, kHwidText) != 0) return false;
    Bytes factory(8242);
    factory.resize(size_t(quietly([&] { return fi_save(&fi, factory.data()); })));
    Firmware v1(l1, 1, factory), v2(l2, 2, factory);
    uint8_t *v1_flash = nullptr, *v2_flash = nullptr, *up = nullptr;
    uint32_t v1_len = 0, v2_len = 0, up_len = 0;
    fwIdBLNum = fwIdFLNum = 0;
    if (quietly([&] {
            return dkmgt_firmware_build_flash_binary(&v1.model, &v1.ids, &v1_flash, &v1_len);
        }) != 0)
        return false;
    v2.ids.hwid_num = 1;
    v2.ids.fwid_num = 1;
    const bool ok =
        dkmgt_str_to_hex(v2.ids.hwids[0], kHwidText) == 1 &&
        (std::memcpy(v2.ids.fwids[0].fwid, v1_flash + kQvHeadBase + L::qv::kFwid, 16),
         v2.ids.fwids[0].in_fl = 1, fwIdFLNum = 1, true) &&
        quietly([&] {
            return dkmgt_firmware_build_flash_binary(&v2.model, &v2.ids, &v2_flash, &v2_len);
        }) == 0 &&
        quietly([&] {
            return dkmgt_firmware_build_upgrade_binary(&v2.model, &v2.ids, &up, v2_flash, &up_len);
        }) == 0 &&
        key.sign_upgrade(up, up_len);
    if (ok) {
        out->v1_path = dir + "/v1-" + tag + ".bin";
        out->up_path = dir + "/up-" + tag + ".bin";
        write_all(out->v1_path, v1_flash, v1_len);
        write_all(out->up_path, up, up_len);
        out->copies = copies_of(Bytes(v1_flash, v1_flash + v1_len), Bytes(up, up + up_len));
        out->up_size = up_len;
        out->flash_size = v1_len;
    }
    std::free(v1_flash);
    std::free(v2_flash);
    std::free(up);
    return ok;
}

std::vector<dkmgt_bench::Row> upgrade_rows() {
    Scratch scratch;
    if (!scratch.ready) return {};
    const std::string &dir = scratch.dir, &flash_path = scratch.flash_path;
    const VendorKey &key = scratch.key;
    // The device's v1 under each v2: the same layout, and two partitions moved.
    struct Case {
        const char *short_name, *tag;
        Layout layout;
        Pair pair;
    };
    std::vector<Case> cases = {{"same layout", "same", kV1, {}},
                               {"2 moved", "moved", kV2Moved, {}}};
    for (Case &c : cases)
        if (!make_pair(dir, c.tag, kV1, c.layout, key, &c.pair)) return {};

    std::vector<dkmgt_bench::Row> rows;
    for (const bool checks : {true, false}) {
        for (const Case &c : cases) {
            const Pair &p = c.pair;
            check_options opts{};
            opts.skip_all = !checks;
            uint64_t written = 0;
            for (const Copy &k : p.copies) written += k.len;
            auto upgrade = [&] {
                if (quietly([&] {
                        return dkmgt_firmware_upgrade(kQvHeadBase, flash_path.c_str(),
                                                      p.up_path.c_str(), opts);
                    }) != 0)
                    std::abort();
            };
            auto prepare = [&] { restore(p.v1_path, flash_path); };
            dkmgt_bench::Row row;
            row.name =
                mib(p.up_size) + " into 128 MiB, " + c.short_name + (checks ? "" : ", no checks");
            row.reference_name = "read + pwrite + sync";
            row.bytes = double(written);
            row.ours = best_of(kReps, prepare, upgrade);
            row.reference =
                best_of(kReps, prepare, [&] { baseline(flash_path, p.up_path, p.copies); });
            prepare();
            const uint64_t peak = added_peak_bytes(upgrade);
            const uint64_t budget = uint64_t(kFlashSize) + p.up_size + 8 * MiB;
            row.note = "peak +" + mib(double(peak)) + " (budget " + mib(double(budget)) +
                       "); target ratio <= 1.20";
            rows.push_back(row);
        }
    }
    return rows;
}

// ---- the upgrade transaction ----

// The floor of a check: MD5 of the image read in 1 MiB pieces (signature
// field zeroed), then one RSA-1024 verification, all OpenSSL.
bool floor_check(const std::string &up_path, EVP_PKEY *key) {
    static uint8_t buf[1 << 20];
    const int fd = open(up_path.c_str(), O_RDONLY);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    uint8_t sig[128];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) {
        if (at == 0) {
            std::reverse_copy(buf + L::up::kSignature, buf + L::up::kSignature + 128, sig);
            std::memset(buf + L::up::kSignature, 0, 128);
        }
        EVP_DigestUpdate(md, buf, size_t(n));
    }
    close(fd);
    uint8_t digest[16];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    EVP_MD_CTX *v = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(v, nullptr, EVP_sha1(), nullptr, key) == 1 &&
                    EVP_DigestVerify(v, sig, sizeof sig, digest, sizeof digest) == 1;
    EVP_MD_CTX_free(v);
    return ok;
}

// An Ed25519 key of OpenSSL's, for the strong-signature rows.
struct StrongKey {
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    uint8_t public_key[32] = {};
    StrongKey() {
        size_t len = sizeof public_key;
        if (!pkey || EVP_PKEY_get_raw_public_key(pkey, public_key, &len) != 1) std::abort();
    }
    ~StrongKey() { EVP_PKEY_free(pkey); }
    StrongKey(const StrongKey &) = delete;
    StrongKey &operator=(const StrongKey &) = delete;
};

constexpr char kStrongPrefix[] = "dkmgt upgrade image v1";

bool ed25519_verify(EVP_PKEY *key, const uint8_t *msg, size_t len, const uint8_t sig[64]) {
    EVP_MD_CTX *v = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(v, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(v, sig, 64, msg, len) == 1;
    EVP_MD_CTX_free(v);
    return ok;
}

// The image's .sig, made with OpenSSL: SHA-512 of the file, Ed25519 over the message.
void write_strong_sig(const std::string &up_path, const StrongKey &key) {
    FileBuf image;
    read_all(up_path, &image);
    uint8_t msg[22 + 64], id[64], file[80];
    std::memcpy(msg, kStrongPrefix, 22);
    unsigned int n = 0;
    EVP_Digest(image.data, image.size, msg + 22, &n, EVP_sha512(), nullptr);
    EVP_Digest(key.public_key, 32, id, &n, EVP_sha512(), nullptr);
    std::memcpy(file, "DKMGTSG1", 8);
    std::memcpy(file + 8, id, 8);
    EVP_MD_CTX *s = EVP_MD_CTX_new();
    size_t sig_len = 64;
    if (EVP_DigestSignInit(s, nullptr, nullptr, nullptr, key.pkey) != 1 ||
        EVP_DigestSign(s, file + 16, &sig_len, msg, sizeof msg) != 1)
        std::abort();
    EVP_MD_CTX_free(s);
    write_all(up_path + ".sig", file, sizeof file);
}

// The floor of a check under the strong-key policy: MD5 (signature field
// zeroed) and SHA-512 (as shipped) of the image in one read of 1 MiB pieces,
// the 80-byte .sig read, one RSA-1024 and one Ed25519 verification, all OpenSSL.
bool floor_strong_check(const std::string &up_path, EVP_PKEY *rsa, EVP_PKEY *ed) {
    static uint8_t buf[1 << 20];
    const int fd = open(up_path.c_str(), O_RDONLY);
    EVP_MD_CTX *md5 = EVP_MD_CTX_new(), *sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha, EVP_sha512(), nullptr);
    uint8_t sig[128];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) {
        EVP_DigestUpdate(sha, buf, size_t(n));
        if (at == 0) {
            std::reverse_copy(buf + L::up::kSignature, buf + L::up::kSignature + 128, sig);
            std::memset(buf + L::up::kSignature, 0, 128);
        }
        EVP_DigestUpdate(md5, buf, size_t(n));
    }
    close(fd);
    uint8_t digest[16], msg[22 + 64], file[80];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md5, digest, &len);
    EVP_DigestFinal_ex(sha, msg + 22, &len);
    EVP_MD_CTX_free(md5);
    EVP_MD_CTX_free(sha);
    std::memcpy(msg, kStrongPrefix, 22);
    const int sig_fd = open((up_path + ".sig").c_str(), O_RDONLY);
    const bool have = read(sig_fd, file, sizeof file) == ssize_t(sizeof file);
    close(sig_fd);
    EVP_MD_CTX *v = EVP_MD_CTX_new();
    const bool ok = have && EVP_DigestVerifyInit(v, nullptr, EVP_sha1(), nullptr, rsa) == 1 &&
                    EVP_DigestVerify(v, sig, sizeof sig, digest, sizeof digest) == 1 &&
                    ed25519_verify(ed, msg, sizeof msg, file + 16);
    EVP_MD_CTX_free(v);
    return ok;
}

// The floor of an upgrade: the check's floor, then every carried byte read
// and written with pread/pwrite in 1 MiB pieces, then one fdatasync.
void floor_upgrade(const std::string &flash_path, const Pair &pair, EVP_PKEY *key) {
    if (!floor_check(pair.up_path, key)) std::abort();
    static uint8_t buf[1 << 20];
    const int flash = open(flash_path.c_str(), O_RDWR);
    const int up = open(pair.up_path.c_str(), O_RDONLY);
    for (const Copy &c : pair.copies) {
        for (uint32_t done = 0; done < c.len;) {
            const uint32_t n = std::min<uint32_t>(sizeof buf, c.len - done);
            if (pread(c.from_up ? up : flash, buf, n, c.from + done) != ssize_t(n) ||
                pwrite(flash, buf, n, c.to + done) != ssize_t(n))
                std::abort();
            done += n;
        }
    }
    fdatasync(flash);
    close(up);
    close(flash);
}

dkmgt_upgrade_params txn_params(const std::string &flash_path, const std::string &up_path) {
    dkmgt_upgrade_params p;
    dkmgt_upgrade_params_init(&p);
    p.flash_path = flash_path.c_str();
    p.up_path = up_path.c_str();
    p.offset = kQvHeadBase;
    return p;
}

// Seconds spent in each phase of one transaction (check, journal, write,
// verify and the journal's removal after it), told by its progress calls.
struct Phases {
    std::chrono::steady_clock::time_point start, last;
    int32_t phase = -1;
    double seconds[4] = {};

    static void tell(void *ctx, int32_t phase, uint64_t, uint64_t) {
        auto *p = static_cast<Phases *>(ctx);
        const auto now = std::chrono::steady_clock::now();
        if (p->phase >= 0)
            p->seconds[p->phase] += std::chrono::duration<double>(now - p->last).count();
        p->phase = phase;
        p->last = now;
    }
    void end() { tell(this, phase, 0, 0); }
};

void txn_upgrade(const std::string &flash_path, const std::string &up_path,
                 Phases *phases = nullptr) {
    dkmgt_upgrade_params p = txn_params(flash_path, up_path);
    if (phases) {
        p.progress = Phases::tell;
        p.progress_ctx = phases;
        phases->last = std::chrono::steady_clock::now();
        phases->phase = DKMGT_PHASE_CHECK;
    }
    if (quietly([&] { return dkmgt_upgrade_run(&p, nullptr); }) != 0) std::abort();
    if (phases) phases->end();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// Ours and the floor in turn (A B A B ...), each after the same prepare, so
// that the machine's drift falls on both; medians of each and of the ratios.
struct Paired {
    double ours, reference, ratio;
};
Paired paired(int reps, const std::function<void()> &prepare, const std::function<void()> &ours,
              const std::function<void()> &reference) {
    std::vector<double> a, b, r;
    auto timed = [&](const std::function<void()> &fn) {
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    timed(ours);  // warm-up
    timed(reference);
    for (int i = 0; i < reps; ++i) {
        a.push_back(timed(ours));
        b.push_back(timed(reference));
        r.push_back(a.back() / b.back());
    }
    return {median(a), median(b), median(r)};
}

// The acceptance checks as the transaction runs them (chunked); sig_path is
// the .sig that the strong-key policy reads.
void txn_check(const std::string &flash_path, const std::string &up_path,
               const char *sig_path = nullptr) {
    const int flash = open(flash_path.c_str(), O_RDONLY), up = open(up_path.c_str(), O_RDONLY);
    dkmgt_verdict verdict{};
    if (!quietly([&] {
            return int32_t(dkmgt::verdict::judge(flash, kQvHeadBase, up, sig_path, check_options{},
                                                 &verdict, nullptr));
        }))
        std::abort();
    close(flash);
    close(up);
}

// The check with the strong-key policy on, against its OpenSSL floor; the
// table is emptied again for the rows that follow.
dkmgt_bench::Row strong_check_row(const std::string &flash_path, const Pair &pair,
                                  const VendorKey &key) {
    StrongKey strong;
    write_strong_sig(pair.up_path, strong);
    const std::string sig_path = pair.up_path + ".sig";
    if (dkmgt_strong_key_add(strong.public_key) != 0) std::abort();
    dkmgt_bench::Row row;
    row.name = "transaction check, strong-key policy on, " + mib(pair.up_size) + " image";
    row.reference_name = "openssl md5 + sha512 (one read) + RSA-1024 + Ed25519 verify";
    row.bytes = pair.up_size;
    const Paired m = paired(
        2 * kReps + 1, [] {}, [&] { txn_check(flash_path, pair.up_path, sig_path.c_str()); },
        [&] {
            if (!floor_strong_check(pair.up_path, key.pkey(), strong.pkey)) std::abort();
        });
    dkmgt_strong_key_clear();
    std::remove(sig_path.c_str());
    row.ours = m.ours;
    row.reference = m.reference;
    char note[96];
    std::snprintf(note, sizeof note, "medians of %d pairs, ratio of pairs %.2f; target <= 1.15",
                  2 * kReps + 1, m.ratio);
    row.note = note;
    return row;
}

std::vector<dkmgt_bench::Row> txn_rows() {
    Scratch scratch;
    if (!scratch.ready) return {};
    const std::string &dir = scratch.dir, &flash_path = scratch.flash_path;
    const VendorKey &key = scratch.key;
    Pair pair;
    if (!make_pair(dir, "128", kV1, kV2Moved, key, &pair)) return {};
    auto prepare = [&] { restore(pair.v1_path, flash_path); };
    std::vector<dkmgt_bench::Row> rows;

    dkmgt_bench::Row check;
    check.name = "transaction check, " + mib(pair.up_size) + " image, 128 MiB flash";
    check.reference_name = "openssl md5 + 1 RSA-1024 verify";
    check.bytes = pair.up_size;
    prepare();
    check.ours = best_of(
        kReps, [] {}, [&] { txn_check(flash_path, pair.up_path); });
    check.reference = best_of(
        kReps, [] {},
        [&] {
            if (!floor_check(pair.up_path, key.pkey())) std::abort();
        });
    check.note = "target ratio <= 1.15";
    rows.push_back(check);
    rows.push_back(strong_check_row(flash_path, pair, key));

    uint64_t written = 0;
    for (const Copy &k : pair.copies) written += k.len;
    dkmgt_bench::Row up;
    up.name = "transaction upgrade (journal + verify), 2 moved, 128 MiB";
    up.reference_name = "check floor + pwrite + fdatasync";
    up.bytes = double(written);
    const int reps = std::getenv("DKMGT_BENCH_REPS") ? std::atoi(std::getenv("DKMGT_BENCH_REPS"))
                                                     : 2 * kReps + 1;
    std::vector<Phases> split;
    const Paired m = paired(
        reps, prepare,
        [&] {
            split.emplace_back();
            txn_upgrade(flash_path, pair.up_path, &split.back());
        },
        [&] { floor_upgrade(flash_path, pair, key.pkey()); });
    up.ours = m.ours;
    up.reference = m.reference;
    char note[160];
    auto phase_ms = [&](int i) {
        std::vector<double> v;
        for (const Phases &p : split) v.push_back(p.seconds[i]);
        return median(v) * 1e3;
    };
    std::snprintf(note, sizeof note,
                  "medians of %d pairs, ratio of pairs %.2f; check %.0f journal %.0f write %.0f "
                  "verify %.0f ms; target ratio <= 1.50",
                  reps, m.ratio, phase_ms(0), phase_ms(1), phase_ms(2), phase_ms(3));
    up.note = note;
    rows.push_back(up);

    // Peak memory of the whole call at two flash sizes: it must not grow.
    for (const auto &[tag, l1, l2] :
         {std::tuple{"64", kV1Small, kV2Small}, std::tuple{"256", kV1Large, kV2Large}}) {
        Pair p;
        if (!make_pair(dir, tag, l1, l2, key, &p)) return {};
        restore(p.v1_path, flash_path);
        const uint64_t peak = added_peak_bytes([&] { txn_upgrade(flash_path, p.up_path); });
        restore(p.v1_path, flash_path);
        const double t = best_of(
            1, [] {}, [&] { txn_upgrade(flash_path, p.up_path); });
        dkmgt_bench::Row row;
        row.name = std::string("transaction upgrade peak RSS, ") + tag + " MiB flash";
        row.reference_name = "(memory row)";
        row.ours = t;
        row.reference = t;
        row.note = "peak +" + mib(double(peak)) + " (target <= 32 MiB, flat)";
        rows.push_back(row);
        std::remove(p.v1_path.c_str());
        std::remove(p.up_path.c_str());
    }
    return rows;
}

// One OpenSSL digest of a whole file read with plain read() calls of 1 MiB:
// the least any reader of the file has to do for that digest.
void floor_digest(const std::string &path, const EVP_MD *type) {
    static uint8_t buf[1 << 20];
    const int fd = open(path.c_str(), O_RDONLY);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, type, nullptr);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) EVP_DigestUpdate(md, buf, size_t(n));
    close(fd);
    uint8_t out[64];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, out, &len);
    EVP_MD_CTX_free(md);
    dkmgt_bench::keep(out);
}

double seconds_of(const std::function<void()> &fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A flash of 256 MiB, and an upgrade image of 256 MiB on a 288 MiB flash.
constexpr Layout kFlash256{120 * MiB, 128 * MiB, 192 * MiB, 256 * MiB};
constexpr Layout kImage256{251 * MiB, 256 * MiB, 272 * MiB, 288 * MiB, 16 * MiB};

// The reads that one pass does for several digests: dkmgt verify of a flash
// file (every stored digest recomputed) against one OpenSSL MD5 pass over
// it, and the check under the strong-key policy (MD5 and SHA-512 of the
// image) against the slower of one OpenSSL MD5 and one SHA-512 pass. The
// files stay in the page cache; rounds alternate ours and the floors.
std::vector<dkmgt_bench::Row> pass_rows() {
    Scratch scratch;
    if (!scratch.ready) return {};
    const int reps = std::getenv("DKMGT_BENCH_REPS") ? std::atoi(std::getenv("DKMGT_BENCH_REPS"))
                                                     : 2 * kReps + 1;
    std::vector<dkmgt_bench::Row> rows;
    char note[128];

    Pair flash;
    if (!make_pair(scratch.dir, "f256", kFlash256, kFlash256, scratch.key, &flash)) return {};
    const Paired v = paired(
        reps, [] {},
        [&] {
            static dkmgt_image_verification out;
            if (dkmgt_image_verify(flash.v1_path.c_str(), -1, 0, 0, nullptr, 0, &out) != 1)
                std::abort();
        },
        [&] { floor_digest(flash.v1_path, EVP_md5()); });
    dkmgt_bench::Row vr;
    vr.name = "verify FLASH, " + mib(flash.flash_size) + " flash";
    vr.reference_name = "openssl md5 over read()";
    vr.bytes = flash.flash_size;
    vr.ours = v.ours;
    vr.reference = v.reference;
    std::snprintf(note, sizeof note, "medians of %d pairs, ratio of pairs %.2f; target <= 1.20",
                  reps, v.ratio);
    vr.note = note;
    rows.push_back(vr);
    std::remove(flash.v1_path.c_str());
    std::remove(flash.up_path.c_str());

    Pair big;
    if (!make_pair(scratch.dir, "i256", kImage256, kImage256, scratch.key, &big)) return {};
    restore(big.v1_path, scratch.flash_path);
    StrongKey strong;
    write_strong_sig(big.up_path, strong);
    const std::string sig_path = big.up_path + ".sig";
    if (dkmgt_strong_key_add(strong.public_key) != 0) std::abort();
    auto ours = [&] { txn_check(scratch.flash_path, big.up_path, sig_path.c_str()); };
    auto md5 = [&] { floor_digest(big.up_path, EVP_md5()); };
    auto sha = [&] { floor_digest(big.up_path, EVP_sha512()); };
    ours();
    md5();
    sha();
    std::vector<double> a, b, r;
    for (int i = 0; i < reps; ++i) {
        a.push_back(seconds_of(ours));
        b.push_back(std::max(seconds_of(md5), seconds_of(sha)));
        r.push_back(a.back() / b.back());
    }
    dkmgt_strong_key_clear();
    dkmgt_bench::Row sr;
    sr.name = "check, strong-key policy on, " + mib(big.up_size) + " image";
    sr.reference_name = "max(openssl md5, sha512)";
    sr.bytes = big.up_size;
    sr.ours = median(a);
    sr.reference = median(b);
    std::snprintf(note, sizeof note, "medians of %d rounds, ratio of rounds %.2f; target <= 1.15",
                  reps, median(r));
    sr.note = note;
    rows.push_back(sr);
    std::remove(sig_path.c_str());
    std::remove(big.v1_path.c_str());
    std::remove(big.up_path.c_str());
    return rows;
}

}  // namespace

DKMGT_BENCH_GROUP("pass", pass_rows);
DKMGT_BENCH_GROUP("upgrade", upgrade_rows);
DKMGT_BENCH_GROUP("upgrade-txn", txn_rows);
