// A golden record of what the format's 1.0 entry points do today: for each
// step, every line of text the library hands out (unit, line number and
// function kept), the result, dkmgt_last_reason(), the digest of every file
// the step changed, and g_local_info with fwIdFLNum / fwIdBLNum afterwards.
// The record is compared with tests/data/legacy_golden.txt, so a rewrite of
// the library's insides shows any change in printed text or written bytes.
//
// Machine-dependent text is replaced before the comparison: the test folder
// by "<dir>", pointers by "<ptr>", times taken by "<time>".
//
// To write the record anew (after a change of behaviour that is meant):
//   DKMGT_GOLDEN_OUT=/some/where/legacy_golden.txt build/normal/tests/test_legacy_golden
// then read the difference and copy the file over tests/data/legacy_golden.txt.
// The test itself never writes into the source tree.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_json.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"
#include "dkmgt_test_support.h"
#include "update_test_images.h"

using namespace dkmgt_test;
using update_test::kQvHeadBase;
namespace L = dkmgt::layout;

namespace {

// A fixed vendor key made for this test only, so that signed images (and so
// every digest) are the same on every run and every host.
constexpr const char *kVendorKeyPem =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXAIBAAKBgQCz9KcHBPRWNOcUqPcxOSUd0mxkrem3zqC+kbXoo7fpLziafY8l\n"
    "XExmuToIoGfDL+EUvE+w0X3ek0kvuOaBpItrHmA5FkL4QUXfkyVe4molC6KVa0EA\n"
    "4vYV1qr9+jSUCNAid4T9w8dL2dBYW9XqO2kd3Vp/M115FaMcXnvDGKCKqwIDAQAB\n"
    "AoGAZ1OsrA0eNnl9zZEPDkZfl3YBIvXw4sdT6NhFeOS4br3cZGh/ztXmUH0+Y0Gn\n"
    "Ep3lQUC3CTHgcfJj7XDfecT+/3TgDhQiZ+j+KAdVa3X5IhM1ArL/lkpz5PePdyeM\n"
    "AE0nz8BE1LawJ6aD6KqChMkOOIga5sSdar/wYyEQ2OTEa4ECQQDtXMkTDfTO4IPs\n"
    "qeMjPRNdVXurDAdDneFXLnuyxyufdHY/p/UHC4qIhCDWNj9H0mGZ825k2r5ztMk/\n"
    "dhcLZZHLAkEAwhXveUqsltUxmN3IU4+TztN9RChW/NhIqoGQxrt+ottjO/R1DydW\n"
    "OAi45m/mvWpzPJ3ybWpyRAbuVJb8d3xOoQJAevMT6H3TMBHV5BH/6LHrRO5Rl8Es\n"
    "RhcSsVEPnARVEUyHL+P1JQgSYzJlu+/viWltSwxwQ2eXPWII2Il32FxtTwJAKqRl\n"
    "JBILD2yx4/M+c1WFVRjUWeg/DHh8prGm3HMPZLqs99xC59xtrgwEi+SkHpPH09ak\n"
    "D/QmPNoE/SLbP2lZYQJBAKO0BmRJnK5z2JlpWEoeq4exeoh9CxL1ash7k3v+Yokk\n"
    "16CyLdYfSt2M3D/rvxVuzokpGjBCFmxvPRLbyc0Rk1s=\n"
    "-----END RSA PRIVATE KEY-----\n";

class FixedKey {
public:
    FixedKey() {
        BIO *bio = BIO_new_mem_buf(kVendorKeyPem, -1);
        pkey_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (pkey_ == nullptr) ADD_FAILURE() << "OpenSSL could not read the fixed key";
    }
    ~FixedKey() { EVP_PKEY_free(pkey_); }
    FixedKey(const FixedKey &) = delete;
    FixedKey &operator=(const FixedKey &) = delete;

    // The public half as the library takes it: Base64 of an "RSA1" blob
    // (little-endian fields, modulus least significant byte first).
    std::string blob_text() const {
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(pkey_, "n", &n);
        EVP_PKEY_get_bn_param(pkey_, "e", &e);
        Bytes modulus(128);
        BN_bn2binpad(n, modulus.data(), int(modulus.size()));
        const uint32_t exponent = uint32_t(BN_get_word(e));
        BN_free(n);
        BN_free(e);
        Bytes blob = {0x06, 0x02, 0x00, 0x00};
        auto le32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) blob.push_back(uint8_t(v >> (8 * i)));
        };
        le32(0x2400);
        blob.insert(blob.end(), {'R', 'S', 'A', '1'});
        le32(1024);
        le32(exponent);
        blob.insert(blob.end(), modulus.rbegin(), modulus.rend());
        std::string text(4 * ((blob.size() + 2) / 3) + 1, '\0');
        text.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                           blob.data(), int(blob.size()))));
        return text;
    }

    // The signature field (offset 32, 128 bytes): MD5 of the image with the
    // field zeroed, signed PKCS #1 v1.5 with SHA-1, least significant byte first.
    void sign_upgrade(Bytes &image) const {
        std::memset(image.data() + 32, 0, 128);
        const Bytes digest = openssl_md5(image.data(), image.size());
        Bytes sig(128);
        size_t sig_len = sig.size();
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        const bool ok =
            ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, pkey_) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &sig_len, digest.data(), digest.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok || sig_len != 128) ADD_FAILURE() << "OpenSSL could not sign";
        std::reverse(sig.begin(), sig.end());
        std::memcpy(image.data() + 32, sig.data(), 128);
    }

private:
    EVP_PKEY *pkey_ = nullptr;
};

std::string sha256_hex(const uint8_t *data, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_Digest(data, len, md, &md_len, EVP_sha256(), nullptr);
    return to_hex(md, md_len);
}
std::string sha256_hex(const Bytes &b) {
    return sha256_hex(b.data(), b.size());
}

// dkmgt_ptn_destroy stops the process on null.
void dkmgt_ptn_destroy_if(ptn_table *t) {
    if (t) dkmgt_ptn_destroy(t);
}

bool all_zero(const uint8_t *p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The text of the lines shows which of the library's messages print a
// pointer; only there is a hex number an address.
const char *const kPointerLines[] = {
    "buf  = ",        "buf = ",           "file_buf",          "'s file ",
    "Invalid params", "Invalid ptn_name", "report path ",      "Invalid input(buf",
    "Invalid opt(",   "Invlaid buf(",     "Failed to parse <", "devinfo ",
};

class Recorder {
public:
    explicit Recorder(std::string dir) : dir_(std::move(dir)) {}

    std::string text() const { return out_.str(); }

    // Runs one step with the library's text routed here and records it.
    // g_local_info starts zeroed, so each step shows what it alone leaves there.
    void step(const std::string &name, const std::function<int64_t()> &fn) {
        std::memset(&g_local_info, 0, sizeof g_local_info);
        dkmgt::reason_clear();
        const auto before = snapshot();
        lines_.clear();
        at_line_start_ = true;
        int64_t result = 0;
        dkmgt_set_trace_handler(&Recorder::handler, this);
        const std::string stray = capture_stdout([&] { result = fn(); });
        dkmgt_set_trace_handler(nullptr, nullptr);

        out_ << "== " << name << "\n";
        for (const std::string &l : lines_) out_ << "  " << normalise(l) << "\n";
        if (!stray.empty()) {
            std::istringstream in(stray);
            for (std::string l; std::getline(in, l);) out_ << "  stdout| " << normalise(l) << "\n";
        }
        for (const std::string &n : notes_) out_ << "  " << normalise(n) << "\n";
        notes_.clear();
        const int32_t reason = kept_ ? kept_reason_ : dkmgt_last_reason();
        kept_ = false;
        out_ << "  return " << result << ", reason " << dkmgt_reason_name(reason) << " (" << reason
             << ")\n";
        record_files(before, snapshot());
        out_ << "  fwIdFLNum " << fwIdFLNum << ", fwIdBLNum " << fwIdBLNum << "\n";
        record_local_info();
    }

    // Keeps the reason of the call just made (the calls that release what it
    // returned are calls too, and clear it); r comes back.
    int64_t keep(int64_t r) {
        kept_reason_ = dkmgt_last_reason();
        kept_ = true;
        return r;
    }

    template <typename T>
    T *keep_ptr(T *p) {
        keep(0);
        return p;
    }

    // A line of the step's own (a buffer's digest, a record's fields).
    void note(const std::string &line) { notes_.push_back(line); }
    void note_buffer(const std::string &what, const uint8_t *p, size_t len) {
        note(what + ": " + std::to_string(len) + " bytes sha256 " + sha256_hex(p, len));
    }

private:
    static void handler(void *ctx, int32_t kind, const char *text) {
        auto *self = static_cast<Recorder *>(ctx);
        const char *tag = kind == DKMGT_TEXT_TRACE ? "T| " : "D| ";
        for (const char *p = text; *p; ++p) {
            if (self->at_line_start_) {
                self->lines_.emplace_back(tag);
                self->at_line_start_ = false;
            }
            if (*p == '\n')
                self->at_line_start_ = true;
            else
                self->lines_.back().push_back(*p);
        }
    }

    std::string normalise(std::string line) const {
        for (size_t at; (at = line.find(dir_)) != std::string::npos;)
            line.replace(at, dir_.size(), "<dir>");
        line = replace_times(line);
        for (const char *marker : kPointerLines) {
            if (line.find(marker) == std::string::npos) continue;
            line = replace_pointers(line);
            break;
        }
        return line;
    }

    // "time use:<digits and dots> second" -> "time use:<time> second". Written
    // out by hand: std::regex trips GCC's uninitialised-use warning under the
    // sanitizers.
    static std::string replace_times(const std::string &line) {
        static const std::string head = "time use:", tail = " second";
        std::string out;
        size_t from = 0;
        for (size_t at; (at = line.find(head, from)) != std::string::npos;) {
            size_t end = at + head.size();
            while (end < line.size() && (std::isdigit(uint8_t(line[end])) || line[end] == '.'))
                ++end;
            if (end == at + head.size() || line.compare(end, tail.size(), tail) != 0) {
                out.append(line, from, end - from);
                from = end;
                continue;
            }
            out.append(line, from, at - from).append("time use:<time> second");
            from = end + tail.size();
        }
        return out.append(line, from, std::string::npos);
    }

    // Every "0x<hex digits>" (or "0x0x<hex digits>", as "%p" after "0x" prints)
    // -> "<ptr>".
    static std::string replace_pointers(const std::string &line) {
        auto hex_at = [&](size_t i) { return i < line.size() && std::isxdigit(uint8_t(line[i])); };
        auto prefix_at = [&](size_t i) { return line.compare(i, 2, "0x") == 0; };
        std::string out;
        for (size_t i = 0; i < line.size();) {
            if (prefix_at(i)) {
                size_t j = i + 2;
                if (prefix_at(j) && hex_at(j + 2)) j += 2;
                if (hex_at(j)) {
                    while (hex_at(j)) ++j;
                    out += "<ptr>";
                    i = j;
                    continue;
                }
            }
            out += line[i++];
        }
        return out;
    }

    using Snapshot = std::map<std::string, std::string>;
    Snapshot snapshot() const {
        Snapshot s;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir_)) {
            if (!e.is_regular_file()) continue;
            const Bytes b = read_file(e.path().string());
            s[std::filesystem::relative(e.path(), dir_).string()] =
                std::to_string(b.size()) + " bytes sha256 " + sha256_hex(b);
        }
        return s;
    }

    void record_files(const Snapshot &before, const Snapshot &after) {
        bool any = false;
        for (const auto &[name, what] : after) {
            const auto was = before.find(name);
            if (was != before.end() && was->second == what) continue;
            out_ << "  file " << name << ": " << what << "\n";
            any = true;
        }
        for (const auto &[name, what] : before) {
            if (after.count(name)) continue;
            out_ << "  file " << name << ": removed\n";
            any = true;
        }
        if (!any) out_ << "  files unchanged\n";
    }

    void record_local_info() {
        const local_info &li = g_local_info;
        if (all_zero(reinterpret_cast<const uint8_t *>(&li), sizeof li)) {
            out_ << "  g_local_info untouched\n";
            return;
        }
        out_ << format(
            "  g_local_info bootloader {0x%08x:0x%08x} qvhead {0x%08x:0x%08x} kernel 0x%08x "
            "rootfs 0x%08x\n",
            li.bootloader_base, li.bootloader_size, li.qvhead_base, li.qvhead_size, li.kernel_base,
            li.rootfs_base);
        out_ << format(
            "  g_local_info head words 0x%08x 0x%08x rootfs_data {0x%08x:0x%08x} art 0x%08x\n",
            li.head_word_0, li.head_word_1, li.rootfs_data_base, li.rootfs_data_size, li.art_base);
        out_ << format("  g_local_info vendor 0x%04x zone 0x%04x bl_num %d\n", li.vendor_id,
                       li.zone_code, li.bl_num);
        out_ << "  g_local_info fwid " << to_hex(li.fwid, 16) << " hwid " << to_hex(li.hwid, 16)
             << "\n";
        for (int i = 0; i < 19; ++i)
            if (!all_zero(li.bl_fwids[i], 16))
                out_ << "  g_local_info bl[" << i << "] " << to_hex(li.bl_fwids[i], 16) << "\n";
        out_ << "  g_local_info md5 factory " << to_hex(li.factory_info_md5, 16) << " spare "
             << to_hex(li.head_md5_spare, 16) << "\n";
        out_ << "  g_local_info md5 bootloader " << to_hex(li.bootloader_md5, 16) << " firmware "
             << to_hex(li.firmware_md5, 16) << "\n";
        out_ << "  g_local_info ptn_num " << li.ptn_num << "\n";
        for (int i = 0; i < 16; ++i) {
            const custom_ptn_entry &p = li.ptns[i];
            if (all_zero(reinterpret_cast<const uint8_t *>(&p), sizeof p)) continue;
            out_ << format("  g_local_info ptn[%d] %.12s {0x%08x:0x%08x} attr %u md5 ", i, p.name,
                           p.base, p.size, p.attr)
                 << to_hex(p.md5, 16) << "\n";
        }
    }

    std::string dir_;
    std::ostringstream out_;
    std::vector<std::string> lines_, notes_;
    bool at_line_start_ = true;
    bool kept_ = false;
    int32_t kept_reason_ = DKMGT_OK;
};

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// One unified-style hunk at the first difference: three lines of context,
// then the lines of each side up to where the two agree again (three equal
// lines), at most 40 a side.
std::string first_difference(const std::string &expected, const std::string &actual) {
    const auto e = split_lines(expected), a = split_lines(actual);
    size_t head = 0;
    while (head < e.size() && head < a.size() && e[head] == a[head]) ++head;
    auto agree_at = [&](size_t i, size_t j) {
        for (size_t k = 0; k < 3; ++k) {
            if (i + k >= e.size() || j + k >= a.size())
                return i + k >= e.size() && j + k >= a.size();
            if (e[i + k] != a[j + k]) return false;
        }
        return true;
    };
    size_t e_len = std::min<size_t>(e.size() - head, 40),
           a_len = std::min<size_t>(a.size() - head, 40);
    bool found = false;
    for (size_t d = 1; d <= 80 && !found; ++d) {
        for (size_t i = 0; i <= d && !found; ++i) {
            if (i > 40 || d - i > 40 || !agree_at(head + i, head + d - i)) continue;
            e_len = i;
            a_len = d - i;
            found = true;
        }
    }
    const size_t from = head >= 3 ? head - 3 : 0;
    std::ostringstream out;
    out << "--- tests/data/legacy_golden.txt\n+++ this run\n";
    out << "@@ -" << from + 1 << "," << head - from + e_len << " +" << from + 1 << ","
        << head - from + a_len << " @@\n";
    for (size_t i = from; i < head; ++i) out << " " << e[i] << "\n";
    for (size_t i = head; i < head + e_len; ++i) out << "-" << e[i] << "\n";
    for (size_t i = head; i < head + a_len; ++i) out << "+" << a[i] << "\n";
    if (!found) out << "(the two differ further on)\n";
    for (size_t i = head + e_len; found && i < e.size() && i < head + e_len + 3; ++i)
        out << " " << e[i] << "\n";
    return out.str();
}

// The images of the record, made with the builders' fixture: v1 on the
// device, v2 installable over it (its FL lists v1's FwID, "config" moves).
struct Images {
    FirmwareFixture v1 = update_test::device_model();
    FirmwareFixture v2 = update_test::new_firmware();
    Bytes v1_flash, v2_flash, up;  // up signed with the fixed key
};

check_options none() {
    return check_options{};
}

class LegacyGolden : public testing::Test {
protected:
    TempDir dir;
    Recorder rec{dir.path()};
    FixedKey key;
    Images img;
    std::string flash_path = dir.file("flash.bin");
    std::string up_path = dir.file("up.bin");

    void TearDown() override {
        for (uint16_t vendor : {0x0001, 0x0002})
            EXPECT_EQ(dkmgt_vendor_key_set(vendor, nullptr), 0);
    }

    // The builders of 1.0 on a model, recorded; the image comes back.
    Bytes build_flash(const std::string &name, const FirmwareFixture &f) {
        Bytes image;
        rec.step(name, [&] {
            f.apply_counters();
            uint8_t *buf = nullptr;
            uint32_t len = 0;
            const int32_t r = dkmgt_firmware_build_flash_binary(&f.model, &f.ids, &buf, &len);
            if (buf) {
                image.assign(buf, buf + len);
                rec.note_buffer("flash image", buf, len);
            }
            std::free(buf);
            return r;
        });
        return image;
    }
    Bytes build_upgrade(const std::string &name, const FirmwareFixture &f, const Bytes &flash) {
        Bytes image;
        rec.step(name, [&] {
            f.apply_counters();
            uint8_t *buf = nullptr;
            uint32_t len = 0;
            const int32_t r =
                dkmgt_firmware_build_upgrade_binary(&f.model, &f.ids, &buf, flash.data(), &len);
            if (buf) {
                image.assign(buf, buf + len);
                rec.note_buffer("upgrade image (unsigned)", buf, len);
            }
            std::free(buf);
            return r;
        });
        return image;
    }

    // The files of an upgrade: flash and up written afresh (outside any step).
    void put(const Bytes &flash, const Bytes &up) {
        write_file(flash_path, flash);
        write_file(up_path, up);
    }

    // A variant of v2, built quietly and signed.
    Bytes signed_variant(const std::function<void(FirmwareFixture &)> &change) {
        FirmwareFixture f = img.v2;
        change(f);
        Bytes up;
        capture_stdout([&] { up = f.build_upgrade(f.build_flash()); });
        key.sign_upgrade(up);
        return up;
    }
};

TEST_F(LegacyGolden, RecordMatchesTheGoldenFile) {
    for (uint16_t vendor : {0x0001, 0x0002})
        ASSERT_EQ(dkmgt_vendor_key_set(vendor, key.blob_text().c_str()), 0);

    // ---- Builders ----
    img.v1_flash = build_flash("build_flash_binary v1", img.v1);
    ASSERT_FALSE(img.v1_flash.empty());
    img.v2.set_layout("config", 0x34000, 0x4000);
    img.v2.set_fwid(3,
                    Bytes(img.v1_flash.begin() + kQvHeadBase + L::qv::kFwid,
                          img.v1_flash.begin() + kQvHeadBase + L::qv::kFwid + 16),
                    true, false);
    img.v2_flash = build_flash("build_flash_binary v2", img.v2);
    img.up = build_upgrade("build_upgrade_binary v2", img.v2, img.v2_flash);
    ASSERT_FALSE(img.up.empty());
    key.sign_upgrade(img.up);
    rec.note_buffer("upgrade image signed", img.up.data(), img.up.size());
    rec.step("sign with the fixed key", [] { return 0; });

    struct BuildRefusal {
        const char *what;
        std::function<void(FirmwareFixture &)> change;
    };
    const BuildRefusal refusals[] = {
        {"no qvHead", [](FirmwareFixture &f) { f.remove_ptn("qvHead"); }},
        {"partition past the flash",
         [](FirmwareFixture &f) { f.set_layout("rootfs_data", 0x3C000, 0x8000); }},
        {"five HwIDs", [](FirmwareFixture &f) { f.ids.hwid_num = 5; }},
    };
    for (const BuildRefusal &r : refusals) {
        FirmwareFixture f = img.v1;
        r.change(f);
        build_flash(std::string("build_flash_binary refused: ") + r.what, f);
    }
    {
        FirmwareFixture f = img.v2;
        f.ptn("kernel").content_size = f.ptn("kernel").size + 1;
        build_upgrade("build_upgrade_binary refused: content larger than its partition", f,
                      img.v2_flash);
    }
    rec.step("build_flash_binary without id config", [&] {
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        const int32_t r = dkmgt_firmware_build_flash_binary(&img.v1.model, nullptr, &buf, &len);
        std::free(buf);
        return r;
    });

    // ---- Table readers, dumps and the JSON of a partition index ----
    rec.step("flash_get_ptn_table + ptn_dump", [&] {
        ptn_table *t = rec.keep_ptr(dkmgt_flash_get_ptn_table(img.v1_flash.data(), kQvHeadBase));
        if (!t) return int64_t(-1);
        dkmgt_ptn_dump(t);
        const int32_t at = dkmgt_ptn_get_ptn_index(t, "kernel");
        dkmgt_ptn_destroy(t);
        return int64_t(at);
    });
    rec.step("flash_get_ptn_table at a wrong offset", [&] {
        ptn_table *t = dkmgt_flash_get_ptn_table(img.v1_flash.data(), 0x5000);
        dkmgt_ptn_destroy_if(t);
        return int64_t(t != nullptr);
    });
    rec.step("firmware_get_ptn_table + ptn_dump", [&] {
        ptn_table *t = rec.keep_ptr(dkmgt_firmware_get_ptn_table(img.up.data()));
        if (!t) return int64_t(-1);
        dkmgt_ptn_dump(t);
        dkmgt_ptn_destroy(t);
        return int64_t(0);
    });
    rec.step("firmware_get_ptn_index_table + ptn_index_dump + json", [&] {
        ptn_index *x = dkmgt_firmware_get_ptn_index_table(img.up.data());
        if (!x) return int64_t(-1);
        dkmgt_ptn_index_dump(x);
        const int32_t carried = dkmgt_ptn_check_in_firmware(x, "kernel") * 10 +
                                dkmgt_ptn_check_in_firmware(x, "config");
        up_ptn_table table{};
        table.ptn_num = x->ptn_num;
        std::memcpy(table.ptns, x->ptns, sizeof table.ptns);
        dkmgt_ptn_index_destroy(x);
        cJSON *json = dkmgt_firmware_up_ptn_table_build_json(&table);
        if (!json) return int64_t(-2);
        const int32_t saved = dkmgt_save_json_file(json, dir.file("up-ptn-table.json").c_str());
        cJSON_Delete(json);
        return int64_t(carried * 100 + saved);
    });

    // ---- Identity of an upgrade image ----
    auto info_check = [&](const std::string &name, const Bytes &up) {
        rec.step(name, [&] {
            up_firmware_info info{};
            ExactImage exact(up);
            const int32_t r =
                dkmgt_firmwareInfo_check(exact.bytes.get(), uint32_t(exact.len), &info);
            rec.note(
                format("info vendor 0x%04x zone 0x%04x hwid_num %u fl_num %u valid %u "
                       "sw_version '%.52s'",
                       info.vendor_id, info.zone_code, info.hwid_num, info.fl_num, info.valid,
                       info.sw_version));
            rec.note("info fwid " + to_hex(info.fwid, 16));
            for (int i = 0; i < 4; ++i)
                if (!all_zero(info.hwids[i], 16))
                    rec.note("info hwid[" + std::to_string(i) + "] " + to_hex(info.hwids[i], 16));
            for (int i = 0; i < 18; ++i)
                if (!all_zero(info.fl_fwids[i], 16))
                    rec.note("info fl[" + std::to_string(i) + "] " + to_hex(info.fl_fwids[i], 16));
            return int64_t(r);
        });
    };
    info_check("firmwareInfo_check", img.up);
    info_check("firmwareInfo_check: 1000 bytes", Bytes(img.up.begin(), img.up.begin() + 1000));
    {
        Bytes spoiled = img.up;
        spoiled[L::up::kMagic] ^= 1;
        info_check("firmwareInfo_check: no upgrade head", spoiled);
    }

    // ---- localInfoInit and checkFirmware (in memory) ----
    rec.step("localInfoInit", [&] {
        return int64_t(
            localInfoInit(img.v1_flash.data(), int32_t(img.v1_flash.size()), kQvHeadBase));
    });
    {
        FirmwareFixture no_hwid = img.v1;
        no_hwid.set_content("factoryInfo", Bytes{0xFF, 0xFF});
        Bytes flash;
        capture_stdout([&] { flash = no_hwid.build_flash(); });
        rec.step("localInfoInit: factoryInfo without HwID", [&] {
            return int64_t(localInfoInit(flash.data(), int32_t(flash.size()), kQvHeadBase));
        });
    }
    struct InMemoryCheck {
        const char *what;
        check_options options;
        std::function<void(Bytes &)> spoil;
    };
    check_options skip_rsa{}, skip_all{}, skip_fl_bl{};
    skip_rsa.skip_rsa = 1;
    skip_all.skip_all = 1;
    skip_fl_bl.skip_fl_bl = 1;
    const InMemoryCheck in_memory[] = {
        {"accepted", none(), nullptr},
        {"bad signature", none(), [](Bytes &u) { u[40] ^= 1; }},
        {"bad signature, skip_rsa", skip_rsa, [](Bytes &u) { u[40] ^= 1; }},
        {"no upgrade head, skip_all", skip_all, [](Bytes &u) { u[L::up::kMagic] ^= 1; }},
        {"skip_all", skip_all, nullptr},
        {"skip_fl_bl", skip_fl_bl, nullptr},
    };
    for (const InMemoryCheck &c : in_memory) {
        Bytes up = img.up;
        if (c.spoil) c.spoil(up);
        rec.step(std::string("localInfoInit + checkFirmware: ") + c.what, [&] {
            const int32_t init =
                localInfoInit(img.v1_flash.data(), int32_t(img.v1_flash.size()), kQvHeadBase);
            rec.note("localInfoInit returned " + std::to_string(init));
            return int64_t(checkFirmware(up.data(), int32_t(up.size()), c.options));
        });
    }

    // ---- checkFirmware2 and dkmgt_firmware_upgrade on files ----
    struct FileCase {
        const char *what;
        Bytes up;
        Bytes flash;
        check_options options;
        uint64_t size_limit;  // 0: none
    };
    Bytes no_qv_head = img.up;
    const uint32_t image_qv =
        dkmgt::load_be32(no_qv_head.data() + index_entry(img.up, "qvHead") + 12);
    no_qv_head[image_qv + L::qv::kMagic] ^= 1;
    key.sign_upgrade(no_qv_head);
    Bytes bad_signature = img.up;
    bad_signature[40] ^= 1;
    Bytes unsigned_up = img.up;
    std::memset(unsigned_up.data() + 32, 0, 128);
    Bytes same_fwid;
    capture_stdout([&] { same_fwid = img.v1.build_upgrade(img.v1_flash); });
    key.sign_upgrade(same_fwid);
    FirmwareFixture no_hwid = img.v1;
    no_hwid.set_content("factoryInfo", Bytes{0xFF, 0xFF});
    Bytes flash_no_hwid;
    capture_stdout([&] { flash_no_hwid = no_hwid.build_flash(); });
    Bytes flash_no_qv = img.v1_flash;
    flash_no_qv[kQvHeadBase + L::qv::kMagic] ^= 1;
    const std::vector<FileCase> file_cases = {
        {"accepted", img.up, img.v1_flash, none(), 0},
        {"bad signature", bad_signature, img.v1_flash, none(), 0},
        {"unsigned", unsigned_up, img.v1_flash, none(), 0},
        {"hwid not listed",
         signed_variant([](FirmwareFixture &f) { std::memset(f.ids.hwids[0], 0x5A, 16); }),
         img.v1_flash, none(), 0},
        {"vendor mismatch", signed_variant([](FirmwareFixture &f) { f.model.vendor_id = 0x0001; }),
         img.v1_flash, none(), 0},
        {"zone mismatch", signed_variant([](FirmwareFixture &f) { f.model.zone_code = 0x0032; }),
         img.v1_flash, none(), 0},
        {"same FwID", same_fwid, img.v1_flash, none(), 0},
        {"no upgrade path", signed_variant([](FirmwareFixture &f) { f.ids.fwid_num = 3; }),
         img.v1_flash, none(), 0},
        {"truncated image", Bytes(img.up.begin(), img.up.end() - 1), img.v1_flash, none(), 0},
        {"image of 1000 bytes", Bytes(img.up.begin(), img.up.begin() + 1000), img.v1_flash, none(),
         0},
        {"no qv head in the image", no_qv_head, img.v1_flash, none(), 0},
        {"no qv head in the flash", img.up, flash_no_qv, none(), 0},
        {"flash without HwID", img.up, flash_no_hwid, none(), 0},
        {"flash without HwID, skip_all", img.up, flash_no_hwid, skip_all, 0},
        {"unwritable flash", img.up, img.v1_flash, none(), 0x1C000},
        {"skip_all", img.up, img.v1_flash, skip_all, 0},
    };
    for (const FileCase &c : file_cases) {
        put(c.flash, c.up);
        rec.step(std::string("checkFirmware2: ") + c.what, [&] {
            return int64_t(checkFirmware2(up_path.c_str(), flash_path.c_str(), kQvHeadBase));
        });
        rec.step(std::string("firmware_upgrade: ") + c.what, [&] {
            if (c.size_limit == 0)
                return int64_t(dkmgt_firmware_upgrade(kQvHeadBase, flash_path.c_str(),
                                                      up_path.c_str(), c.options));
            FileSizeLimit limit(c.size_limit);
            return int64_t(dkmgt_firmware_upgrade(kQvHeadBase, flash_path.c_str(), up_path.c_str(),
                                                  c.options));
        });
    }
    put(img.v1_flash, img.up);
    rec.step("checkFirmware2: missing upgrade image", [&] {
        return int64_t(
            checkFirmware2(dir.file("missing.bin").c_str(), flash_path.c_str(), kQvHeadBase));
    });
    rec.step("firmware_upgrade: missing flash", [&] {
        return int64_t(dkmgt_firmware_upgrade(kQvHeadBase, dir.file("missing.bin").c_str(),
                                              up_path.c_str(), none()));
    });
    rec.step("checkFirmware2: null path",
             [&] { return int64_t(checkFirmware2(up_path.c_str(), nullptr, kQvHeadBase)); });
    rec.step("firmware_upgrade: null path", [&] {
        return int64_t(dkmgt_firmware_upgrade(kQvHeadBase, nullptr, up_path.c_str(), none()));
    });

    // ---- The update steps ----
    put(img.v1_flash, img.up);
    rec.step("update_ptn_table + update_ptn_content", [&] {
        ptn_table *old_table = dkmgt_flash_get_ptn_table(img.v1_flash.data(), kQvHeadBase);
        ptn_table *new_table = dkmgt_firmware_get_ptn_table(img.up.data());
        ptn_index *index = dkmgt_firmware_get_ptn_index_table(img.up.data());
        int64_t r = -9;
        if (old_table && new_table && index) {
            const int32_t moved =
                dkmgt_firmware_update_ptn_table(flash_path.c_str(), old_table, new_table, index);
            rec.note("update_ptn_table returned " + std::to_string(moved) + ", reason " +
                     dkmgt_reason_name(dkmgt_last_reason()));
            r = rec.keep(dkmgt_firmware_update_ptn_content(flash_path.c_str(), new_table, index,
                                                           img.up.data()));
        }
        dkmgt_ptn_destroy_if(old_table);
        dkmgt_ptn_destroy_if(new_table);
        if (index) dkmgt_ptn_index_destroy(index);
        return r;
    });
    put(img.v1_flash, img.up);
    rec.step("update_ptn", [&] {
        Bytes up = img.up;
        return int64_t(dkmgt_firmware_update_ptn(flash_path.c_str(), up.data(), img.v1_flash.data(),
                                                 kQvHeadBase, uint32_t(up.size())));
    });
    {
        Bytes spoiled = img.up;
        dkmgt::store_be32(spoiled.data() + L::cu::entry(2) + L::cu::kEntrySize, 0xF001);
        put(img.v1_flash, spoiled);
        rec.step("update_ptn: kernel larger than its partition", [&] {
            return int64_t(dkmgt_firmware_update_ptn(flash_path.c_str(), spoiled.data(),
                                                     img.v1_flash.data(), kQvHeadBase,
                                                     uint32_t(spoiled.size())));
        });
        rec.step("update_ptn_content: kernel larger than its partition", [&] {
            ptn_table *new_table = dkmgt_firmware_get_ptn_table(spoiled.data());
            ptn_index *index = dkmgt_firmware_get_ptn_index_table(spoiled.data());
            int64_t r = -9;
            if (new_table && index)
                r = rec.keep(dkmgt_firmware_update_ptn_content(flash_path.c_str(), new_table, index,
                                                               spoiled.data()));
            dkmgt_ptn_destroy_if(new_table);
            if (index) dkmgt_ptn_index_destroy(index);
            return r;
        });
    }

    // ---- Partition read and write, reports ----
    put(img.v1_flash, img.up);
    rec.step("flash_file_read_ptn kernel", [&] {
        return int64_t(dkmgt_firmware_flash_file_read_ptn(flash_path.c_str(), kQvHeadBase, "kernel",
                                                          dir.file("kernel.out").c_str()));
    });
    rec.step("flash_file_read_ptn: no such partition", [&] {
        return int64_t(dkmgt_firmware_flash_file_read_ptn(
            flash_path.c_str(), kQvHeadBase, "nothing", dir.file("nothing.out").c_str()));
    });
    write_file(dir.file("art.in"), random_bytes(0x600, 7));
    write_file(dir.file("big.in"), random_bytes(0x1001, 8));
    rec.step("flash_file_write_ptn art", [&] {
        return int64_t(dkmgt_firmware_flash_file_write_ptn(flash_path.c_str(), kQvHeadBase, "art",
                                                           dir.file("art.in").c_str()));
    });
    rec.step("flash_file_write_ptn: input larger than the partition", [&] {
        return int64_t(dkmgt_firmware_flash_file_write_ptn(flash_path.c_str(), kQvHeadBase, "art",
                                                           dir.file("big.in").c_str()));
    });
    put(img.v1_flash, img.up);
    rec.step("flash_file_read_cloud_info", [&] {
        return int64_t(dkmgt_firmware_flash_file_read_cloud_info(
            flash_path.c_str(), kQvHeadBase, dir.file("cloud_info.txt").c_str()));
    });
    rec.step("flash_file_read_cloud_info: offset beyond the flash", [&] {
        return int64_t(dkmgt_firmware_flash_file_read_cloud_info(
            flash_path.c_str(), 0x100000, dir.file("cloud_info_2.txt").c_str()));
    });
    rec.step("current_config_output", [&] {
        const std::string here = std::filesystem::current_path().string();
        if (::chdir(dir.path().c_str()) != 0) return int64_t(-9);
        const int32_t r =
            dkmgt_firmware_current_config_output(&img.v2.model, img.v2_flash.data(), img.up.data());
        EXPECT_EQ(::chdir(here.c_str()), 0);
        return int64_t(r);
    });

    // ---- The comparison ----
    const std::string record = rec.text();
    if (const char *out = std::getenv("DKMGT_GOLDEN_OUT")) {
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        file << record;
        ASSERT_TRUE(file.good()) << "could not write " << out;
        std::printf("record written to %s\n", out);
    }
    const std::string golden = read_text(data_path("legacy_golden.txt"));
    if (record != golden) ADD_FAILURE() << first_difference(golden, record);
}

}  // namespace
