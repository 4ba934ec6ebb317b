// The dkmgt tool driven end to end, as a user runs it: small models written
// here, the tool run as a child process, its files and JSON read back. OpenSSL
// is the independent judge of signatures and digests.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

// The one-shot EVP call fetches the algorithm, hashes and finishes in one go. An MD5 is 16 bytes,
// so out is sized up front and the length that comes back in n is not needed. Both the signature
// test and the FwID test compute their digests here, so they do not depend on the tool's own
// hashing.
Bytes md5(const Bytes &data) {
    Bytes out(16);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

// Writes an unencrypted PEM: with a null cipher OpenSSL asks for no passphrase, so the child
// process can read the key unattended. The ASSERT macros return from this helper only. The calling
// test goes on, but it is already marked as failed.
void write_key(const fs::path &p, int bits) {
    EVP_PKEY *key = EVP_RSA_gen(unsigned(bits));
    ASSERT_NE(key, nullptr);
    FILE *f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_free(key);
}

// 32 hex digits, so 16 bytes. model_json puts it in factoryInfo whatever its hwid argument says.
// That argument changes only the list of hardware the image claims to support.
const std::string kHwid = "00112233445566778899AABBCCDDEEFF";

// A small model: 256 KiB of flash, the layout of a real one (the qv head at
// a 64 KiB step, where the tool looks for it). v2 changes the
// kernel and rootfs, shrinks rootfs and moves rootfs_data, and lists v1 in its FL.
std::string model_json(int version, const std::string &extra = "", const std::string &hwid = kHwid,
                       int zone = 1, const std::string &rootfs_data = "") {
    // Any version from 2 up gets the v2 contents, so model_json(3, ...) is the v2 model unless the
    // caller also passes its own rootfs_data entry.
    const bool v2 = version >= 2;
    // A caller's rootfs_data entry wins over both built-in ones. Only the v1 entry carries a file,
    // so the v1 flash holds settings that an upgrade to v2 has to move from 0x3C000 to 0x38000.
    std::string ptn_data =
        !rootfs_data.empty() ? rootfs_data
        : v2                 ? R"({ "name": "rootfs_data", "base": "0x38000", "size": "32K" })"
             : R"({ "name": "rootfs_data", "base": "0x3C000", "size": "16K", "file": "data.bin" })";
    // Entries without a base follow the one before. Bootloader runs from 0x2000 to 0x10000, qvHead
    // to 0x11000, kernel to 0x19000, and rootfs ends at 0x3C000 in v1 or 0x38000 in v2, just where
    // rootfs_data starts. A v2 document names v1/flash.bin, so the tests build v1 first. A
    // non-empty extra lands between two members and has to end with its own comma.
    return std::string(R"({
  "flash_size": "256K",
  "vendor_id": 0,
  "zone_code": )") +
           std::to_string(zone) + R"(,
  "description": "small",
  "version": { "software": ")" +
           (v2 ? "1.1.0" : "1.0.0") + R"(", "build": 7, "release": 2 },
  "hwids": [")" +
           hwid + R"("],
  )" +
           (v2 ? R"("fwids": [{ "label": "small 1.0.0", "flash_file": "v1/flash.bin", "fl": true }],)"
               : "") +
           extra + R"(
  "partitions": [
    { "name": "factoryInfo", "base": 0, "size": "4K",
      "options": [{ "type": 4, "text": ")" +
           kHwid + R"(" }, { "type": 2, "text": "small-EU" }] },
    { "name": "art", "size": "4K", "file": "art.bin" },
    { "name": "bootloader", "size": "56K", "file": "boot.bin" },
    { "name": "qvHead", "size": "4K" },
    { "name": "kernel", "size": "32K", "file": ")" +
           (v2 ? "kernel2.bin" : "kernel1.bin") + R"(", "upgrade": true },
    { "name": "rootfs", "size": ")" +
           (v2 ? "0x1F000" : "0x23000") + R"(", "file": ")" + (v2 ? "rootfs2.bin" : "rootfs1.bin") +
           R"(", "upgrade": true },
    )" + ptn_data +
           R"(
  ]
}
)";
}

class ToolTest : public SmallModelTest {
protected:
    // The base fixture gets a folder name and a function that turns a version number into its
    // model document. The tests then find v1.json and v2.json in dir_.
    ToolTest() : SmallModelTest("dkmgt-e2e", [](int v) { return model_json(v); }) {}

    // v1 and v2 built, v2 signed with the test-only vendor key.
    void build_both() { e2e::build_both(dir_); }
};

// The expected sizes follow from the model. The upgrade image is 1024 bytes of front matter, 1536
// bytes of heads, then kernel1.bin with 20000 bytes and rootfs1.bin with 100000, which makes
// 122560.
TEST_F(ToolTest, BuildWritesTheThreeFilesAndTheIndexDocument) {
    Result r = run({"build", "v1.json", "-o", "v1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fs::file_size(dir_ / "v1/flash.bin"), 256u * 1024);
    Bytes up = read_bytes(dir_ / "v1/up.bin");
    EXPECT_EQ(up.size(), 1024u + 1536 + 20000 + 100000);
    JsonDoc doc = parse(slurp(dir_ / "v1/up-ptn-table.json"));
    ASSERT_TRUE(doc);
    const cJSON *table = item(doc.get(), "up-ptn-table");
    // Three entries, because only kernel and rootfs are marked for upgrade and the heads take the
    // first one. Kernel is therefore entry 1, and its base is 1024 + 1536 = 2560, or 0xA00.
    ASSERT_EQ(cJSON_GetArraySize(table), 3);
    EXPECT_EQ(str(cJSON_GetArrayItem(table, 1), "name"), "kernel");
    EXPECT_EQ(str(cJSON_GetArrayItem(table, 1), "base"), "0x00000A00");
    // The summary names the FwID the heads carry.
    JsonDoc flash = parse(run({"inspect", "v1/flash.bin", "--json"}).out);
    ASSERT_TRUE(flash);
    // The FwID is taken from the written flash by a second command and then looked for in the
    // build summary, so the two commands have to agree on it.
    std::string fwid = str(item(flash.get(), "heads"), "fwid");
    EXPECT_NE(r.out.find("FwID        " + fwid), std::string::npos) << r.out;
    // The library's trace lines show only with -v, and on standard error.
    EXPECT_EQ(r.out.find("[TRACE]"), std::string::npos);
    EXPECT_EQ(r.err, "");
    // The global -v goes before the subcommand. Building again into the same folder has to print
    // the same summary on standard output, so a script that parses it is not disturbed by tracing.
    Result verbose = run({"-v", "build", "v1.json", "-o", "v1"});
    EXPECT_EQ(verbose.code, 0);
    EXPECT_EQ(verbose.out, r.out);
    EXPECT_NE(verbose.err.find(": [TRACE]"), std::string::npos);
}

// Rebuilds the signed message without the tool. The signature sits in bytes 32 to 159, 128 bytes
// for a 1024-bit RSA key. The image is hashed with MD5 while that field is zero, and the 16-byte
// MD5 is itself the message that RSA with SHA-1 verifies.
TEST_F(ToolTest, SignatureVerifiesWithOpenSSL) {
    build_both();
    Bytes image = read_bytes(dir_ / "v2/up.bin");
    // The signature has to be copied out before its field is zeroed below. It is then reversed in
    // the copy, because OpenSSL takes an RSA signature with the most significant byte first.
    Bytes signature(image.begin() + 32, image.begin() + 160);
    std::reverse(signature.begin(), signature.end());  // stored least significant byte first
    std::fill(image.begin() + 32, image.begin() + 160, 0);
    Bytes digest = md5(image);

    FILE *f = std::fopen(vendor_public_pem().c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(key, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify hashes its input with SHA-1 by itself, so it gets the raw MD5 bytes and not
    // a SHA-1 of them. No padding is set, which leaves RSA at its PKCS#1 v1.5 default.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key), 1);
    EXPECT_EQ(
        EVP_DigestVerify(ctx, signature.data(), signature.size(), digest.data(), digest.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}

// Each refusal has to exit with 1, print a single line on standard error and leave the files
// alone. A 2048-bit key is refused because its signature would take 256 bytes and the field in the
// image holds 128.
TEST_F(ToolTest, SignRefusesWhatItCannotSign) {
    build_both();
    write_key(dir_ / "big.pem", 2048);
    Bytes flash_before = read_bytes(dir_ / "v1/flash.bin");
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"sign", "--key", vendor_private_pem(), "v1/flash.bin"}, "not an upgrade image"},
        {{"sign", "--key", "big.pem", "v1/up.bin"}, "2048-bit"},
        {{"sign", "--key", vendor_public_pem(), "v1/up.bin"}, "needs the private key"},
        {{"key", "export", "big.pem"}, "2048-bit"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.args[1];
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), flash_before);
    // Byte 40 lies inside the signature field, bytes 32 to 159, which is all zeros in an image
    // that was never signed.
    EXPECT_EQ(read_bytes(dir_ / "v1/up.bin")[40], 0);  // still unsigned
}

// Each image in the table is wrong in one respect for the flash it meets, so the case shows which
// check decides. The text and JSON forms of the same command have to agree on verdict, reason and
// exit code.
TEST_F(ToolTest, CheckSaysAcceptedOrRefusedWithTheDecidingReason) {
    build_both();
    // Both variants are v2 models, so their contents and FL entry are as in v2. One differs only
    // in its zone code, the other only in its hwids list.
    write_text(dir_ / "zone2.json", model_json(2, "", kHwid, 2));
    write_text(dir_ / "otherhw.json", model_json(2, "", "FFEEDDCCBBAA99887766554433221100"));
    for (const char *m : {"zone2", "otherhw"}) {
        ASSERT_EQ(run({"build", std::string(m) + ".json", "-o", m}).code, 0);
        ASSERT_EQ(run({"sign", "--key", vendor_private_pem(), std::string(m) + "/up.bin"}).code, 0);
    }
    // build_both leaves v1/up.bin unsigned. It has to be signed for the last case, or the
    // signature check would refuse it before the upgrade path is looked at.
    ASSERT_EQ(run({"sign", "--key", vendor_private_pem(), "v1/up.bin"}).code, 0);
    // The same v2 model built once more without signing. It gives the all-zero signature field
    // that is reported as unsigned, which differs from the bad-signature answer for a signed image
    // with no matching key.
    ASSERT_EQ(run({"build", "v2.json", "-o", "unsigned"}).code, 0);
    const std::string key = "0=vendor0.key";
    struct Case {
        std::string flash, image;
        bool with_key;
        int code;
        const char *reason_code;
        const char *reason;
    } cases[] = {
        {"v1/flash.bin", "v2/up.bin", true, 0, "accepted",
         "firmware check finished, ok to upgrade"},
        {"v1/flash.bin", "v2/up.bin", false, 1, "bad-signature", "RSA Check failed"},
        {"v1/flash.bin", "unsigned/up.bin", true, 1, "unsigned",
         "the image is unsigned (unsigned): its signature field is all zeros; sign it with dkmgt "
         "sign"},
        {"v1/flash.bin", "otherhw/up.bin", true, 1, "hwid-not-listed", "Hw ID not support"},
        {"v1/flash.bin", "zone2/up.bin", true, 1, "zone-mismatch",
         "firmware zoneCode is 0x00000002 and our zoneCode is 0x00000001"},
        {"v2/flash.bin", "v2/up.bin", true, 1, "same-fwid", "Check FwID Failed"},
        {"v2/flash.bin", "v1/up.bin", true, 1, "no-upgrade-path",
         "this firmware do not support forward or backward upgrade"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"check", "--flash", c.flash, c.image};
        if (c.with_key) args.insert(args.end(), {"--vendor-key", key});
        Result text = run(args);
        EXPECT_EQ(text.code, c.code) << c.image << text.err;
        // Cuts out the last line. The output ends with a newline at size() - 1, so the search
        // starts one character before it and finds the end of the previous line. With only one
        // line rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
        std::string last = text.out.substr(text.out.rfind('\n', text.out.size() - 2) + 1);
        EXPECT_EQ(last, std::string(c.code == 0 ? "accepted: " : "refused: ") + c.reason + "\n")
            << text.out;
        // The text run above had to come first, because args is extended in place and the same
        // list now asks for JSON.
        args.push_back("--json");
        Result json = run(args);
        EXPECT_EQ(json.code, c.code);
        JsonDoc doc = parse(json.out);
        ASSERT_TRUE(doc) << json.out;
        EXPECT_EQ(str(doc.get(), "code"), c.reason_code) << c.image;
        EXPECT_EQ(str(doc.get(), "reason"), c.reason);
        // The checks before the deciding one passed, none after it ran.
        const cJSON *checks = item(doc.get(), "checks");
        ASSERT_EQ(cJSON_GetArraySize(checks), 6);
        std::string seen;
        const cJSON *ch = nullptr;
        cJSON_ArrayForEach(ch, checks) seen += str(ch, "status") + ",";
        std::string want;
        bool failed = false;
        for (int i = 0; i < 6; ++i) {
            // The position of the failure is read from the output, so this loop checks only the
            // shape: passed up to the failure, not-run after it. With the third check failing,
            // want is "passed,passed,failed,not-run,not-run,not-run,". Which check it was is
            // covered by the code and reason compared above.
            bool decides = c.code != 0 && str(cJSON_GetArrayItem(checks, i), "status") == "failed";
            want += failed ? "not-run," : decides ? "failed," : "passed,";
            failed = failed || decides;
        }
        EXPECT_EQ(seen, want) << c.image;
        // Without this, a refusal that listed six passed checks would slip through, as want would
        // then be six times passed as well.
        EXPECT_EQ(failed, c.code != 0) << c.image;
    }
}

// No vendor key is given and the plan still comes out as ok: it judges the layout, not the
// signature. The flash is compared byte for byte to show that planning writes nothing.
TEST_F(ToolTest, PlanShowsTheMoveAndTheWritesAndChangesNothing) {
    build_both();
    Bytes before = read_bytes(dir_ / "v1/flash.bin");
    Result r = run({"plan", "--flash", "v1/flash.bin", "v2/up.bin", "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), before);
    JsonDoc doc = parse(r.out);
    ASSERT_TRUE(doc);
    EXPECT_EQ(str(doc.get(), "code"), "ok");
    // The map holds pointers borrowed from doc, so doc has to outlive it. A lookup with [] on an
    // unknown name would insert a null pointer, and the size check of 7, one for each partition of
    // the model, comes before the lookups.
    std::map<std::string, const cJSON *> by_name;
    const cJSON *p = nullptr;
    cJSON_ArrayForEach(p, item(doc.get(), "partitions")) by_name[str(p, "name")] = p;
    ASSERT_EQ(by_name.size(), 7u);
    const cJSON *data = by_name["rootfs_data"];
    EXPECT_EQ(str(data, "action"), "moves");
    EXPECT_EQ(item(data, "from")->valuedouble, 0x3c000);
    EXPECT_EQ(str(data, "from_hex"), "0x0003c000");
    EXPECT_EQ(item(data, "to")->valuedouble, 0x38000);
    // The move carries the old partition's 16K, 16384 bytes, and not the 32K of its new place.
    EXPECT_EQ(item(data, "bytes")->valuedouble, 16384);
    EXPECT_EQ(str(by_name["kernel"], "action"), "written");
    // The bytes are the length of kernel2.bin, not the 32K of the partition.
    EXPECT_EQ(item(by_name["kernel"], "bytes")->valuedouble, 24000);
    EXPECT_EQ(str(by_name["art"], "action"), "stays");
    // Counts what comes from the image: 1536 for the heads, 24000 for kernel and 110000 for
    // rootfs, 135536 in all. The 16384 moved bytes are reported on their own partition and are not
    // in this sum.
    EXPECT_EQ(item(doc.get(), "written_bytes")->valuedouble, 1536 + 24000 + 110000);
}

// The v1 flash holds 16384 bytes of rootfs_data and the v3 layout leaves 8192 for them. Plan and
// upgrade both have to give the same code for it.
TEST_F(ToolTest, PlanNamesTheRefusalTheUpdateWouldMake) {
    build_both();
    // rootfs_data moves into a smaller place: its old bytes would not fit.
    write_text(dir_ / "v3.json",
               model_json(3, "", kHwid, 1,
                          R"({ "name": "rootfs_data", "base": "0x38000", "size": "8K" })"));
    ASSERT_EQ(run({"build", "v3.json", "-o", "v3"}).code, 0);
    Result r = run({"plan", "--flash", "v1/flash.bin", "v3/up.bin", "--json"});
    EXPECT_EQ(r.code, 1);
    JsonDoc doc = parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ(str(doc.get(), "result"), "refused");
    EXPECT_EQ(str(doc.get(), "code"), "move-larger-than-partition");
    // The library's update refuses the same plan before it writes anything.
    ASSERT_EQ(run({"sign", "--key", vendor_private_pem(), "v3/up.bin"}).code, 0);
    Bytes before = read_bytes(dir_ / "v1/flash.bin");
    Result up = run({"upgrade", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key",
                     "v3/up.bin", "--json"});
    EXPECT_EQ(up.code, 1);
    JsonDoc outcome = parse(up.out);
    ASSERT_TRUE(outcome) << up.out;
    EXPECT_EQ(str(outcome.get(), "result"), "refused");
    EXPECT_EQ(str(outcome.get(), "code"), "move-larger-than-partition");
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), before);
}

// Layouts the builder would not make, written into the new table inside a
// built upgrade image: plan and the library's update refuse them alike, and
// the flash file stays as it was.
TEST_F(ToolTest, PlanAndTheUpdateRefuseTheSameLayouts) {
    ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
    ASSERT_EQ(run({"build", "v2.json", "-o", "v2"}).code, 0);
    const Bytes up = read_bytes(dir_ / "v2/up.bin");
    const Bytes flash = read_bytes(dir_ / "v1/flash.bin");
    // Byte 1776 of the image. The new heads start at 1024, their table 512 bytes further on,
    // followed by 80 bytes before the first entry. Each entry takes 40 bytes, and factoryInfo,
    // art, bootloader and qvHead come before kernel. An entry has its base at +16 and its size at
    // +20, so the words edited are at 1792 and 1796.
    const size_t kernel_entry = 1024 + 512 + 80 + 40 * 4;  // the new table's "kernel" entry
    // Writes the most significant byte first, as these tables store their numbers: 0x19000 becomes
    // 00 01 90 00. The caller keeps at + 3 inside the buffer, as nothing here checks it.
    auto put_be32 = [](Bytes *b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) (*b)[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    const size_t heads_entry_size = 544 + 16;  // the index's "qvHead" entry, its size
    // The values are chosen against the v2 layout. Rootfs starts at 0x19000. From 0x3F000 the
    // 24000 bytes of kernel would end at 282048, past the 262144 bytes of flash. A size of 0x1000
    // leaves 4096 bytes for those 24000. 0x5FF is 1535, one less than the 1536 bytes of the heads.
    struct Case {
        size_t at;  // the edited word
        uint32_t value;
        const char *code;
    } cases[] = {
        {kernel_entry + 16, 0x19000, "destinations-overlap"},       // kernel onto rootfs
        {kernel_entry + 16, 0x3F000, "destination-outside-flash"},  // kernel past the end
        {kernel_entry + 20, 0x1000,
         "index-larger-than-partition"},                        // content larger than its place
        {kernel_entry + 16, 0x0, "overwrites-kept-partition"},  // kernel onto factoryInfo
        {heads_entry_size, 0x5FF, "new-heads-cut-short"},       // heads one byte short
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, so that one edit does not carry over into the next and
        // change which refusal comes first.
        Bytes edited = up;
        put_be32(&edited, c.at, c.value);
        write_bytes(dir_ / "edited.bin", edited);
        Result plan = run({"plan", "--flash", "v1/flash.bin", "edited.bin", "--json"});
        // The image is unsigned and then edited, so --skip all takes the firmware checks out of
        // the way. What still refuses is the layout check, which the skip does not turn off.
        Result upgrade =
            run({"upgrade", "--flash", "v1/flash.bin", "edited.bin", "--skip", "all", "--json"});
        EXPECT_EQ(plan.code, 1);
        EXPECT_EQ(upgrade.code, 1);
        JsonDoc p = parse(plan.out), u = parse(upgrade.out);
        ASSERT_TRUE(p && u) << plan.out << upgrade.out;
        EXPECT_EQ(str(p.get(), "code"), c.code);
        EXPECT_EQ(str(u.get(), "code"), c.code) << str(u.get(), "reason");
        EXPECT_EQ(str(u.get(), "result"), "refused");
        EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), flash);
    }
}

// Upgrades the v1 flash file and compares what it now reports with v2/flash.bin, which the builder
// made directly. The two are compared by FwID and version, not as whole files, because only the
// upgraded one carries the old settings.
TEST_F(ToolTest, UpgradeTurnsTheV1FlashIntoV2InPlace) {
    build_both();
    Result r =
        run({"upgrade", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("upgraded: "), std::string::npos);
    JsonDoc now = parse(run({"inspect", "v1/flash.bin", "--json"}).out);
    JsonDoc v2 = parse(run({"inspect", "v2/flash.bin", "--json"}).out);
    ASSERT_TRUE(now && v2);
    const cJSON *heads = item(now.get(), "heads");
    EXPECT_EQ(str(heads, "fwid"), str(item(v2.get(), "heads"), "fwid"));
    // Put together from the model's software "1.1.0", build 7 and release 2, with the release
    // padded to five digits.
    EXPECT_EQ(str(heads, "sw_version"), "1.1.0 Build 7 Rel.00002");
    // The device's settings moved with rootfs_data.
    ASSERT_EQ(run({"ptn", "read", "--flash", "v1/flash.bin", "rootfs_data", "data-after.bin"}).code,
              0);
    Bytes after = read_bytes(dir_ / "data-after.bin");
    // Reading a partition gives all of it, so the size is the 32K of the v2 layout and not the 16K
    // it had in v1. Only the first 3000 bytes are settings, and only those are compared.
    ASSERT_EQ(after.size(), 32u * 1024);
    Bytes settings = content("settings", 3000);
    EXPECT_TRUE(std::equal(settings.begin(), settings.end(), after.begin()));
    // Installing it again is refused: the same FwID.
    Result again = run({"check", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key",
                        "v2/up.bin", "--json"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(str(parse(again.out).get(), "code"), "same-fwid");
}

// The v2 image is left unsigned, so the upgrade can pass only because the signature check is
// skipped. The skip has to show twice: as a warning on standard error, which keeps standard output
// pure JSON, and as a "skipped" status in the report.
TEST_F(ToolTest, SkippedChecksAreNeverSilent) {
    ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
    ASSERT_EQ(run({"build", "v2.json", "-o", "v2"}).code, 0);  // unsigned
    Result r = run({"upgrade", "--flash", "v1/flash.bin", "v2/up.bin", "--skip", "rsa", "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "dkmgt: warning: --skip rsa: the signature check will not run\n");
    JsonDoc doc = parse(r.out);
    ASSERT_TRUE(doc);
    const cJSON *first = cJSON_GetArrayItem(item(doc.get(), "checks"), 0);
    EXPECT_EQ(str(first, "check"), "signature");
    EXPECT_EQ(str(first, "status"), "skipped");
    // Skipping one check leaves the next one running.
    EXPECT_EQ(str(cJSON_GetArrayItem(item(doc.get(), "checks"), 1), "status"), "passed");
}

// Reads the built files back through inspect and holds them against the model, then against a FwID
// worked out here from the raw flash bytes.
TEST_F(ToolTest, InspectJsonReadsBackWhatWasBuilt) {
    build_both();
    JsonDoc up = parse(run({"inspect", "v2/up.bin", "--json"}).out);
    ASSERT_TRUE(up);
    EXPECT_EQ(str(up.get(), "kind"), "upgrade");
    EXPECT_TRUE(cJSON_IsTrue(item(up.get(), "signed")));
    EXPECT_EQ(item(up.get(), "zone_code")->valuedouble, 1);
    EXPECT_EQ(std::string(cJSON_GetArrayItem(item(up.get(), "hwids"), 0)->valuestring), kHwid);
    JsonDoc v1 = parse(run({"inspect", "v1/flash.bin", "--json"}).out);
    ASSERT_TRUE(v1);
    const cJSON *fl0 = cJSON_GetArrayItem(item(up.get(), "fl"), 0);
    EXPECT_EQ(str(fl0, "fwid"), str(item(v1.get(), "heads"), "fwid"));  // v2's FL lists v1
    EXPECT_TRUE(cJSON_IsTrue(item(fl0, "enabled")));
    const cJSON *d = nullptr;
    int digests = 0;
    cJSON_ArrayForEach(d, item(item(v1.get(), "heads"), "digests")) {
        EXPECT_EQ(str(d, "status"), "matches") << str(d, "what");
        ++digests;
    }
    // The count guards the loop above, which would pass without checking anything if the array
    // were empty. Seven of the eleven digests belong to the seven partitions.
    EXPECT_EQ(digests, 4 + 7);
    // The FwID is the MD5 of bootloader..rootfs end with the fwid field zeroed
    // and the custom qv head still erased, computed here independently.
    Bytes flash = read_bytes(dir_ / "v1/flash.bin");
    // These are v1 addresses: bootloader starts at 0x2000, qvHead at 0x10000 and rootfs ends at
    // 0x3C000. FactoryInfo, art and rootfs_data fall outside, so device data and settings do not
    // affect the FwID.
    const size_t qv = 0x10000, boot = 0x2000, end = 0x3C000;
    Bytes area(flash.begin() + boot, flash.begin() + end);
    // Offsets in area count from the bootloader, so qvHead is at 0x10000 - 0x2000 = 0xE000. The
    // FwID cannot cover itself, so its 16 bytes at +176 go to zero. The 1024 bytes at +512 go back
    // to 0xFF, the erased state they had when the FwID was computed.
    std::fill_n(area.begin() + (qv - boot) + 176, 16, 0);
    std::fill_n(area.begin() + (qv - boot) + 512, 1024, 0xFF);
    Bytes fwid = md5(area);
    EXPECT_EQ(hex(fwid.data(), 16, true), str(item(v1.get(), "heads"), "fwid"));
    // A changed byte shows up as a digest that differs.
    flash[0x20000 + 5] ^= 1;
    write_bytes(dir_ / "damaged.bin", flash);
    std::string damaged = run({"inspect", "damaged.bin"}).out;
    EXPECT_NE(damaged.find("partition rootfs"), std::string::npos);
    EXPECT_NE(damaged.find("DIFFERS"), std::string::npos);
}

// Exit code 1 means the input could not be used, 2 means the command line itself was wrong. In
// both cases one line on standard error names the culprit and no output folder appears.
TEST_F(ToolTest, BadInputGivesOneClearLineAndNoFile) {
    write_text(
        dir_ / "broken.json",
        "{\n  \"flash_size\": \"256K\",\n  \"partitions\": [ { \"name\": \"kernel\" } ]]\n}\n");
    std::string long_name = model_json(1);
    // The 12 characters replaced are the name with its two quotes. The new name has 12 characters
    // without them, one more than the limit of 11. It is the third partition, hence index 2 in the
    // message.
    long_name.replace(long_name.find("\"bootloader\""), 12, "\"bootloader_a\"");
    write_text(dir_ / "longname.json", long_name);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *says;
    } cases[] = {
        {{"build", "missing.json", "-o", "out"}, 1, "missing.json: No such file or directory"},
        {{"build", "broken.json", "-o", "out"}, 1, "broken.json:3:"},
        {{"build", "longname.json", "-o", "out"},
         1,
         "partitions[2].name: \"bootloader_a\" is 12 characters long; a partition name has at most "
         "11"},
        {{"inspect", "missing.bin"}, 1, "missing.bin: No such file or directory"},
        {{"frobnicate"}, 2, "dkmgt: "},
        {{"check", "--flash", "v1/flash.bin"}, 2, "UP is required"},
        {{"plan", "--flash", "x", "--offset", "12Q", "y"}, 2, "--offset"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
    // The line and column of malformed JSON point at the stray bracket.
    EXPECT_NE(run({"build", "broken.json"}).err.find("broken.json:3:41: malformed JSON"),
              std::string::npos);
    // An unsigned image is refused and the flash file stays as it was.
    ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
    ASSERT_EQ(run({"build", "v2.json", "-o", "v2"}).code, 0);
    Bytes before = read_bytes(dir_ / "v1/flash.bin");
    // No key and no --skip. The refusal is the outcome of the upgrade, so it is looked for on
    // standard output and not on standard error.
    Result r = run({"upgrade", "--flash", "v1/flash.bin", "v2/up.bin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("refused: the image is unsigned (unsigned)"), std::string::npos) << r.out;
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), before);
    // Only the tool's own files: no temporary file is left behind.
    for (const auto &e : fs::directory_iterator(dir_ / "v1"))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Exercises the commands that work on single partitions and the two reports. Reads and writes go
// to the v1 flash, the reports use v2, which nothing here has changed.
TEST_F(ToolTest, PartitionToolsAndReports) {
    build_both();
    Result r = run({"ptn", "read", "--flash", "v1/flash.bin", "kernel", "kernel.out"});
    ASSERT_EQ(r.code, 0) << r.err;
    Bytes kernel = read_bytes(dir_ / "kernel.out");
    Bytes expect = content("kernel 1", 20000);
    // A read returns the whole 32K partition: the 20000 bytes of the file, then 12768 bytes of
    // 0xFF where the builder left the flash erased.
    expect.resize(32 * 1024, 0xFF);
    EXPECT_EQ(kernel, expect);
    write_bytes(dir_ / "patch.bin", content("patched", 100));
    ASSERT_EQ(run({"ptn", "write", "--flash", "v1/flash.bin", "kernel", "patch.bin"}).code, 0);
    ASSERT_EQ(run({"ptn", "read", "--flash", "v1/flash.bin", "kernel", "kernel.out"}).code, 0);
    Bytes patched = read_bytes(dir_ / "kernel.out");
    EXPECT_TRUE(
        std::equal(patched.begin(), patched.begin() + 100, content("patched", 100).begin()));
    // A write shorter than the partition changes only its own bytes. The remaining 32668 keep the
    // old kernel and are not erased to 0xFF.
    EXPECT_TRUE(std::equal(patched.begin() + 100, patched.end(), expect.begin() + 100));
    // 40000 bytes do not fit into the 32768 of the kernel partition, so the write is refused with
    // a single line.
    write_bytes(dir_ / "big.bin", content("big", 40000));
    Result big = run({"ptn", "write", "--flash", "v1/flash.bin", "kernel", "big.bin"});
    EXPECT_EQ(big.code, 1);
    EXPECT_EQ(line_count(big.err), 1u);

    Result cloud = run({"report", "cloud-info", "--flash", "v2/flash.bin"});
    ASSERT_EQ(cloud.code, 0) << cloud.err;
    EXPECT_EQ(line_count(cloud.out), 11u);
    EXPECT_NE(cloud.out.find("\nBLOCK_SIZE:10000\n"), std::string::npos);
    EXPECT_NE(cloud.out.find("sw_version:1.1.0 Build 7 Rel.00002\n"), std::string::npos);
    ASSERT_EQ(
        run({"report", "current", "--flash", "v2/flash.bin", "v2/up.bin", "-o", "current.txt"})
            .code,
        0);
    std::string current = slurp(dir_ / "current.txt");
    // rfind with position 0 can only match at the start, so this tests for a prefix without
    // searching the whole text.
    EXPECT_EQ(current.rfind("[current firmware]\n", 0), 0u) << current;
    EXPECT_NE(current.find("1.HwID: " + kHwid + "\n"), std::string::npos);
    // With -o given, the report goes to that file only and nothing named current_firmware is left
    // in the working folder.
    EXPECT_FALSE(fs::exists(dir_ / "current_firmware"));
}

// A flash padded to 5 GiB (sparse) is one the tool reads, judges, upgrades and reports on,
// with the bytes it gives for the same firmware unpadded.
TEST_F(ToolTest, AFlashPaddedPastFourGiBWorksLikeTheSameFirmwareUnpadded) {
    build_both();
    // 5368709120 bytes, more than 32 bits can hold. A length cut to 32 bits would come out as 1
    // GiB, so a narrowing anywhere in the tool shows up here.
    const uint64_t big = uint64_t(5) << 30;
    fs::copy_file(dir_ / "v1/flash.bin", dir_ / "small.bin");
    fs::copy_file(dir_ / "v1/flash.bin", dir_ / "big.bin");
    // resize_file fills the added range with zeros and not with 0xFF. On a file system with sparse
    // files it takes up hardly any disk space.
    fs::resize_file(dir_ / "big.bin", big);
    JsonDoc in = parse(run({"inspect", "big.bin", "--json"}).out);
    ASSERT_TRUE(in);
    // The length is read as a double, which holds whole numbers of this size exactly, while
    // cJSON's valueint is limited to an int. A length that is absent gives NaN, which equals
    // nothing, so the check fails instead of reading through a null pointer.
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(in.get(), "length")), double(big));
    // Runs the same sequence on both files and keeps each output under the file's own prefix for
    // the comparison below. The kernel read and the reports come before the upgrade and show v1.
    // The patched read comes after it and shows the v2 kernel with its first 100 bytes replaced.
    for (const char *f : {"small.bin", "big.bin"}) {
        SCOPED_TRACE(f);
        const std::string tag = std::string(f) + ".";
        Result r = run({"ptn", "read", "--flash", f, "kernel", tag + "kernel"});
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(run({"report", "cloud-info", "--flash", f, "-o", tag + "cloud"}).code, 0);
        ASSERT_EQ(run({"report", "current", "--flash", f, "v2/up.bin", "-o", tag + "current"}).code,
                  0);
        r = run({"check", "--flash", f, "--vendor-key", "0=vendor0.key", "v2/up.bin"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        r = run({"upgrade", "--flash", f, "--vendor-key", "0=vendor0.key", "v2/up.bin"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        r = run({"status", "--flash", f});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("no interrupted upgrade"), std::string::npos) << r.out;
        write_bytes(dir_ / "patch.bin", content("patched", 100));
        ASSERT_EQ(run({"ptn", "write", "--flash", f, "kernel", "patch.bin"}).code, 0);
        ASSERT_EQ(run({"ptn", "read", "--flash", f, "kernel", tag + "patched"}).code, 0);
    }
    for (const char *what : {"kernel", "cloud", "current", "patched"})
        EXPECT_EQ(read_bytes(dir_ / (std::string("big.bin.") + what)),
                  read_bytes(dir_ / (std::string("small.bin.") + what)))
            << what;
    EXPECT_EQ(fs::file_size(dir_ / "big.bin"), big);
    Bytes small = read_bytes(dir_ / "small.bin");
    // Reads only as much of the large file as the small one has, 256 KiB, so the padding is never
    // loaded into memory. If the read came up short, the rest of the buffer would stay zero.
    std::ifstream head(dir_ / "big.bin", std::ios::binary);
    Bytes first(small.size());
    head.read(reinterpret_cast<char *>(first.data()), std::streamsize(first.size()));
    EXPECT_EQ(first, small);
}

// An upgrade stopped after its journal was committed and the body written: killed at the
// flash's first fdatasync (its second: the journal's data is synced first).
TEST_F(ToolTest, AnInterruptedUpgradeIsSaidByEveryCommandAndFinishedByTheSameOne) {
    if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
    build_both();
    // Another image has to be refused because the flash is in the middle of a different upgrade.
    // Unsigned, v1/up.bin could be turned away for its signature alone.
    ASSERT_EQ(run({"sign", "--key", vendor_private_pem(), "v1/up.bin"}).code, 0);
    // The reference for the final comparison: a copy of the same flash, taken before the
    // interruption and upgraded in one go.
    fs::copy_file(dir_ / "v1/flash.bin", dir_ / "clean.bin");
    ASSERT_EQ(
        run({"upgrade", "--flash", "clean.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"}).code,
        0);
    EXPECT_NE(run_killed_at_fdatasync(
                  dir_, 2, "upgrade --flash v1/flash.bin --vendor-key 0=vendor0.key v2/up.bin"),
              0);
    ASSERT_TRUE(fs::exists(dir_ / "v1/flash.bin.dkmgt-journal"));
    const std::vector<std::vector<std::string>> readers = {
        {"status", "--flash", "v1/flash.bin"},
        {"check", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"},
        {"inspect", "v1/flash.bin"},
        {"plan", "--flash", "v1/flash.bin", "v2/up.bin"},
        {"ptn", "read", "--flash", "v1/flash.bin", "kernel", "kernel.out"},
        {"ptn", "write", "--flash", "v1/flash.bin", "kernel", "art.bin"},
        {"report", "cloud-info", "--flash", "v1/flash.bin"},
        {"report", "current", "--flash", "v1/flash.bin", "v2/up.bin"},
        // Another image may not touch it.
        {"upgrade", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key", "v1/up.bin"},
    };
    for (const auto &args : readers) {
        Result r = run(args);
        EXPECT_EQ(r.code, 3) << args[0] << ": " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("interrupted upgrade of "), std::string::npos)
            << args[0] << ": " << r.out << r.err;
    }
    // The refused ptn read must not leave an output file behind that could pass for the kernel.
    EXPECT_FALSE(fs::exists(dir_ / "kernel.out"));
    // The same upgrade finishes it, judged again with the key given now.
    Result done = run({"upgrade", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key",
                       "v2/up.bin", "--json"});
    EXPECT_EQ(done.code, 0) << done.out << done.err;
    JsonDoc doc = parse(done.out);
    ASSERT_TRUE(doc) << done.out;
    EXPECT_TRUE(cJSON_IsTrue(item(doc.get(), "resumed")));
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), read_bytes(dir_ / "clean.bin"));
    Result clean = run({"status", "--flash", "v1/flash.bin"});
    EXPECT_EQ(clean.code, 0);
    EXPECT_EQ(clean.out, "v1/flash.bin: no interrupted upgrade\n");
}

// flock conflicts are between open file descriptions, so a lock held here shuts out the child,
// which opens the flash for itself. An exclusive lock stops even the commands that only read,
// while a shared one stops only the upgrade.
TEST_F(ToolTest, ABusyFlashIsRefusedAtOnceOrWaitedFor) {
    build_both();
    // With O_CLOEXEC a child does not inherit the descriptor. Otherwise it would share the open
    // file description, and closing fd here would not release the lock while that child lived.
    int fd = open((dir_ / "v1/flash.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another writer holds it
    Result check = run({"check", "--flash", "v1/flash.bin", "v2/up.bin"});
    EXPECT_EQ(check.code, 1);
    EXPECT_NE(check.err.find("flash-busy"), std::string::npos) << check.err;
    // The steady clock cannot jump, so the difference is real waiting time. The lock is held
    // throughout, so with --wait 1 the command has to use its full second before it gives up.
    auto start = std::chrono::steady_clock::now();
    Result waited = run({"status", "--flash", "v1/flash.bin", "--wait", "1"});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(waited.code, 1);
    EXPECT_GE(seconds, 1.0);
    // Has to come before the second flock. That one blocks until it gets the lock, and the
    // exclusive lock on the first descriptor would keep it waiting forever, even within the same
    // process.
    close(fd);
    // Readers share the flash with each other.
    fd = open((dir_ / "v1/flash.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    EXPECT_EQ(run({"status", "--flash", "v1/flash.bin"}).code, 0);
    Result up =
        run({"upgrade", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"});
    EXPECT_EQ(up.code, 1);
    // A refusal before writing is the upgrade's outcome, which says so.
    EXPECT_NE(up.out.find("refused: "), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("flash-busy"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("nothing was written"), std::string::npos) << up.out;
    close(fd);
}

// With --journal the upgrade keeps its journal at the given path. After success neither that file
// nor one at the default place next to the flash is left.
TEST_F(ToolTest, AJournalElsewhereIsUsedOnEveryCommand) {
    build_both();
    fs::create_directory(dir_ / "state");
    Result up = run({"upgrade", "--flash", "v1/flash.bin", "--journal", "state/j", "--vendor-key",
                     "0=vendor0.key", "v2/up.bin", "--progress"});
    EXPECT_EQ(up.code, 0) << up.out << up.err;
    // Plain progress lines when standard error is not a terminal.
    EXPECT_NE(up.err.find("dkmgt: write 100%"), std::string::npos) << up.err;
    EXPECT_NE(up.err.find("dkmgt: verify 100%"), std::string::npos) << up.err;
    EXPECT_FALSE(fs::exists(dir_ / "state/j"));
    EXPECT_FALSE(fs::exists(dir_ / "v1/flash.bin.dkmgt-journal"));
    EXPECT_EQ(run({"status", "--flash", "v1/flash.bin", "--journal", "state/j"}).code, 0);
}

// An upgrade stopped after its journal was committed: the flash's first write
// past 68 KiB fails (a full device, as the writes see it). The marker, at
// 0x10600 in qvHead, is written; the move of rootfs_data to 0x38000 is not.
class JournalTest : public ToolTest {
protected:
    // The base SetUp has to run first, as it prepares the folder that build_both writes to. v1.bin
    // is the untouched copy of the flash: the tests compare with it and restore from it after
    // v1/flash.bin has been changed.
    void SetUp() override {
        ToolTest::SetUp();
        build_both();
        fs::copy_file(dir_ / "v1/flash.bin", dir_ / "v1.bin");
    }

    // 68 KiB is 69632, or 0x11000, the end of qvHead and the start of kernel. The marker at
    // 0x10600 fits below it and the first body write at 0x38000 does not. The journal is still
    // written whole, as it holds little more than 16384 moved bytes.
    Result stop_after_commit() {
        Spawn limited;
        limited.file_limit = 68 * 1024;
        return run_tool(dir_, kUpgrade, limited);
    }
    // The absolute path the flash's marker names.
    std::string journal() const {
        return fs::canonical(dir_).string() + "/v1/flash.bin.dkmgt-journal";
    }
    // Ignores the exit code, since a damaged journal is reported with 3 and still gives a full
    // document. A caller has to test the result before using it.
    JsonDoc show_json(const std::string &path) {
        Result r = run({"journal", "show", path, "--json"});
        return parse(r.out);
    }
    // Flips one byte of the journal's copy of rootfs_data.
    void damage_moved_data() {
        JsonDoc doc = show_json(journal());
        ASSERT_TRUE(doc);
        const cJSON *moved = cJSON_GetArrayItem(item(doc.get(), "ranges"), 0);
        ASSERT_EQ(str(moved, "name"), "rootfs_data");
        Bytes j = read_bytes(journal());
        j[size_t(item(moved, "journal_offset")->valuedouble) + 100] ^= 1;
        write_bytes(journal(), j);
    }
    // The bytes of rootfs_data in the v1 flash, before any upgrade.
    Bytes old_rootfs_data() const {
        Bytes v1 = read_bytes(dir_ / "v1.bin");
        return Bytes(v1.begin() + 0x3C000, v1.begin() + 0x40000);
    }

    // The tests run the same command to begin an upgrade and to finish it. It is const, so a test
    // that wants --json copies it and adds to the copy.
    const std::vector<std::string> kUpgrade = {"upgrade",      "--flash",       "v1/flash.bin",
                                               "--vendor-key", "0=vendor0.key", "v2/up.bin"};
};

// Once the marker is in the flash a failure exits with 3, not 1, and the tool may no longer claim
// that nothing was written. The second half shows that a resume runs the checks again before it
// finishes.
TEST_F(JournalTest, AFailureAfterTheCommitExitsThreeAndTheSameUpgradeJudgedAgainFinishesIt) {
    fs::copy_file(dir_ / "v1.bin", dir_ / "clean.bin");
    ASSERT_EQ(
        run({"upgrade", "--flash", "clean.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"}).code,
        0);
    Result r = stop_after_commit();
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("\nfailed: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the flash may be partly rewritten"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("nothing was written"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("dkmgt: warning: interrupted upgrade of "), std::string::npos) << r.err;
    // A resume judges the image again, with the keys given now: without the
    // vendor key it is refused, and the flash stays interrupted.
    Result unkeyed = run({"upgrade", "--flash", "v1/flash.bin", "v2/up.bin", "--json"});
    EXPECT_EQ(unkeyed.code, 3) << unkeyed.out << unkeyed.err;
    JsonDoc refused = parse(unkeyed.out);
    ASSERT_TRUE(refused) << unkeyed.out;
    // The same bad signature on an untouched flash gives "refused" and exit code 1. Here it is
    // "failed" and 3, because the flash is still in the middle of the upgrade.
    EXPECT_EQ(str(refused.get(), "result"), "failed");
    EXPECT_EQ(str(refused.get(), "code"), "bad-signature");
    EXPECT_EQ(str(cJSON_GetArrayItem(item(refused.get(), "checks"), 0), "status"), "failed");
    // cJSON gives a size of 0 for an array that is not there, so this fails both for an empty
    // warnings list and for none at all.
    EXPECT_NE(cJSON_GetArraySize(item(refused.get(), "warnings")), 0);
    EXPECT_EQ(run({"status", "--flash", "v1/flash.bin"}).code, 3);
    std::vector<std::string> again = kUpgrade;
    again.push_back("--json");
    Result done = run(again);
    EXPECT_EQ(done.code, 0) << done.out << done.err;
    JsonDoc doc = parse(done.out);
    ASSERT_TRUE(doc) << done.out;
    EXPECT_TRUE(cJSON_IsTrue(item(doc.get(), "resumed")));
    EXPECT_EQ(str(cJSON_GetArrayItem(item(doc.get(), "checks"), 0), "status"), "passed");
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), read_bytes(dir_ / "clean.bin"));
    EXPECT_FALSE(fs::exists(journal()));
}

// Exit codes follow the state: 0 for intact, 3 for damaged, 1 for something that cannot be read as
// a journal. A damaged one still has to be described in full.
TEST_F(JournalTest, ShowTellsWhatAJournalHoldsIntactDamagedOrUnreadable) {
    ASSERT_EQ(stop_after_commit().code, 3);
    // Status reads the transaction and identity before the journal is damaged. The loop then
    // compares what journal show prints with them.
    JsonDoc status = parse(run({"status", "--flash", "v1/flash.bin", "--json"}).out);
    ASSERT_TRUE(status);
    write_text(dir_ / "not-a-journal", "not a journal");
    struct Case {
        std::string what, path;
        int code;
        const char *state;
        int bad_chunks;
    } cases[] = {
        {"intact", journal(), 0, "intact", 0},
        {"damaged", journal(), 3, "damaged", 1},
        {"not a journal", "not-a-journal", 1, "unreadable", 0},
        {"missing", "missing", 1, "unreadable", 0},
    };
    for (const Case &c : cases) {
        // The damage stays in the file, so the intact case has to come before this one in the
        // table.
        if (c.what == "damaged") damage_moved_data();
        Result text = run({"journal", "show", c.path});
        EXPECT_EQ(text.code, c.code) << c.what << ": " << text.out << text.err;
        Result json = run({"journal", "show", c.path, "--json"});
        EXPECT_EQ(json.code, c.code) << c.what;
        JsonDoc doc = parse(json.out);
        ASSERT_TRUE(doc) << c.what << ": " << json.out;
        EXPECT_EQ(str(doc.get(), "state"), c.state) << c.what;
        // An unreadable journal has no header or ranges to look at, so the case ends with its
        // message.
        if (c.code == 1) {
            EXPECT_NE(text.out.find(c.path + ": unreadable: "), std::string::npos) << text.out;
            EXPECT_NE(str(doc.get(), "message"), "") << c.what;
            continue;
        }
        // Damaged or not, all of it: the header, the plan in write order, the digests.
        EXPECT_EQ(item(doc.get(), "version")->valueint, 3);
        EXPECT_EQ(str(doc.get(), "transaction"), str(status.get(), "transaction"));
        EXPECT_EQ(str(doc.get(), "identity"), str(status.get(), "identity"));
        // Recorded absolute, as a resume at the next boot finds it.
        EXPECT_EQ(str(doc.get(), "image"), fs::canonical(dir_).string() + "/v2/up.bin");
        EXPECT_EQ(item(doc.get(), "marker_at")->valuedouble, 0x10600);
        // The size limit stopped the upgrade at its first body write, so no step of the plan
        // counts as done.
        EXPECT_EQ(item(doc.get(), "steps_done")->valueint, 0);
        std::string ranges;
        const cJSON *r = nullptr;
        cJSON_ArrayForEach(r, item(doc.get(), "ranges")) ranges +=
            str(r, "name") + ":" + str(r, "kind") + ",";
        // The order is part of what is checked: the moved data comes first, the new contents after
        // it and the heads last.
        EXPECT_EQ(ranges, "rootfs_data:moved,kernel:written,rootfs:written,qvHead:heads,");
        const cJSON *moved = cJSON_GetArrayItem(item(doc.get(), "ranges"), 0);
        EXPECT_EQ(item(moved, "from")->valuedouble, 0x3c000);
        EXPECT_EQ(item(moved, "to")->valuedouble, 0x38000);
        EXPECT_EQ(str(moved, "to_hex"), "0x00038000");
        EXPECT_EQ(item(moved, "bytes")->valueint, 16384);
        // The 16384 moved bytes make a single chunk, so the one flipped byte turns "1, all hold"
        // into "1 of 1 FAIL".
        EXPECT_EQ(item(moved, "chunks")->valueint, 1);
        EXPECT_EQ(item(moved, "bad_chunks")->valueint, c.bad_chunks) << c.what;
        EXPECT_NE(text.out.find(c.code == 0 ? ": intact\n" : ": DAMAGED: "), std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find(c.bad_chunks ? "1 of 1 FAIL" : "1, all hold"), std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("qvHead       heads"), std::string::npos) << text.out;
    }
}

// Covers four outcomes in a row: a good extraction, a name already taken, a write that runs out of
// room, and a damaged journal. The damage comes last because it stays in the journal.
TEST_F(JournalTest, ExtractWritesTheMovedPartitionsOldBytesNeverOverAFile) {
    ASSERT_EQ(stop_after_commit().code, 3);
    Result r = run({"journal", "extract", journal(), "--out", "saved"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("wrote saved/rootfs_data.bin: 16384 bytes"), std::string::npos) << r.out;
    EXPECT_EQ(read_bytes(dir_ / "saved/rootfs_data.bin"), old_rootfs_data());
    // Exactly 0600: the saved settings can be read and written by their owner and by nobody else.
    // The mask leaves the special mode bits out of the comparison.
    EXPECT_EQ(fs::status(dir_ / "saved/rootfs_data.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A file there is never replaced.
    write_text(dir_ / "saved/rootfs_data.bin", "mine");
    Result again = run({"journal", "extract", journal(), "--out", "saved"});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.out.find("not written saved/rootfs_data.bin: a file is there already"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(slurp(dir_ / "saved/rootfs_data.bin"), "mine");
    // A full disk, as the writes see it: no file cut short is left to pass for the bytes.
    Spawn full;
    // 8192 is half of the 16384 bytes to be written, so the write begins and then fails partway.
    // The partial file has to be gone afterwards.
    full.file_limit = 8192;
    Result cut = run_tool(dir_, {"journal", "extract", journal(), "--out", "cut"}, full);
    EXPECT_EQ(cut.code, 1) << cut.out << cut.err;
    EXPECT_NE(cut.out.find("not written cut/rootfs_data.bin"), std::string::npos) << cut.out;
    EXPECT_FALSE(fs::exists(dir_ / "cut/rootfs_data.bin"));
    // Damaged bytes come out as the journal holds them, and say so.
    damage_moved_data();
    Result damaged = run({"journal", "extract", journal(), "--out", "damaged", "--json"});
    EXPECT_EQ(damaged.code, 3) << damaged.out << damaged.err;
    JsonDoc doc = parse(damaged.out);
    ASSERT_TRUE(doc) << damaged.out;
    const cJSON *file = cJSON_GetArrayItem(item(doc.get(), "files"), 0);
    EXPECT_TRUE(cJSON_IsTrue(item(file, "written")));
    EXPECT_EQ(item(file, "bad_chunks")->valueint, 1);
    Bytes expect = old_rootfs_data();
    // The same byte that damage_moved_data flipped. Everything else has to come out unchanged, so
    // the caller gets all the data the journal still has.
    expect[100] ^= 1;
    EXPECT_EQ(read_bytes(dir_ / "damaged/rootfs_data.bin"), expect);
}

// The marker in the flash is enough to tell that an upgrade is unfinished and which journal it
// needs. Each command says so with exit code 3, also the upgrade itself, which cannot go on
// without that file.
TEST_F(JournalTest, AMarkedFlashWhoseJournalIsMovedOrGoneNamesIt) {
    ASSERT_EQ(stop_after_commit().code, 3);
    fs::create_directory(dir_ / "away");
    fs::rename(journal(), dir_ / "away/j");
    const std::string missing = "its journal '" + journal() + "' is missing";
    const std::vector<std::vector<std::string>> commands = {
        {"status", "--flash", "v1/flash.bin"},
        {"check", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"},
        {"plan", "--flash", "v1/flash.bin", "v2/up.bin"},
        {"inspect", "v1/flash.bin"},
        {"verify", "--flash", "v1/flash.bin", "v2/up.bin"},
        {"ptn", "read", "--flash", "v1/flash.bin", "kernel", "kernel.out"},
        kUpgrade,
    };
    for (const auto &args : commands) {
        Result r = run(args);
        EXPECT_EQ(r.code, 3) << args[0] << ": " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(missing), std::string::npos)
            << args[0] << ": " << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("nothing was written"), std::string::npos) << args[0];
    }
    JsonDoc doc = parse(run({"status", "--flash", "v1/flash.bin", "--json"}).out);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(cJSON_IsTrue(item(doc.get(), "marked")));
    EXPECT_TRUE(cJSON_IsTrue(item(doc.get(), "journal_missing")));
    EXPECT_EQ(str(doc.get(), "marker_journal"), journal());
    // Read from the marker alone, as the journal is not at its place: 32 characters.
    EXPECT_EQ(str(doc.get(), "transaction").size(), 32u);
    // Given where it went, the journal the marker needs is named.
    Result elsewhere = run({"status", "--flash", "v1/flash.bin", "--journal", "away/j"});
    EXPECT_EQ(elsewhere.code, 3);
    EXPECT_NE(elsewhere.out.find("rerun the same upgrade with its journal '" + journal() + "'"),
              std::string::npos)
        << elsewhere.out;
    EXPECT_NE(elsewhere.out.find("move 'away/j' back"), std::string::npos) << elsewhere.out;
    // Put back, the same upgrade finishes it.
    fs::rename(dir_ / "away/j", journal());
    EXPECT_EQ(run(kUpgrade).code, 0);
    EXPECT_EQ(run({"status", "--flash", "v1/flash.bin"}).code, 0);
}

// Abandoning clears the marker and gives up what only the journal held. It is refused with 3 while
// the journal exists, and with 2 when the flag that accepts the loss is not given. In the second
// case the flash is compared to show it was not touched.
TEST_F(JournalTest, AbandonGivesALostJournalUpOnlyWhenToldTo) {
    ASSERT_EQ(stop_after_commit().code, 3);
    const Bytes marked = read_bytes(dir_ / "v1/flash.bin");
    const std::vector<std::string> abandon = {"journal", "abandon", "--flash", "v1/flash.bin",
                                              "--give-up-data"};
    // While the journal is there it finishes the upgrade: nothing is given up.
    Result there = run(abandon);
    EXPECT_EQ(there.code, 3) << there.out << there.err;
    EXPECT_NE(there.out.find("its journal '" + journal() + "' is there"), std::string::npos)
        << there.out;
    fs::remove(journal());
    Result unsaid = run({"journal", "abandon", "--flash", "v1/flash.bin"});
    EXPECT_EQ(unsaid.code, 2);
    EXPECT_NE(unsaid.err.find("--give-up-data is required"), std::string::npos) << unsaid.err;
    EXPECT_NE(unsaid.err.find("lost"), std::string::npos) << unsaid.err;
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), marked);
    std::vector<std::string> said = abandon;
    said.push_back("--json");
    Result r = run(said);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    JsonDoc doc = parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ(str(doc.get(), "result"), "abandoned");
    EXPECT_EQ(str(doc.get(), "marker_journal"), journal());
    // Stopped before its first body write, the upgrade left nothing but the
    // marker: the flash is the v1 one again, which takes v2 afresh.
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), read_bytes(dir_ / "v1.bin"));
    EXPECT_EQ(run({"status", "--flash", "v1/flash.bin"}).code, 0);
    EXPECT_EQ(run(abandon).out, "v1/flash.bin: no upgrade marker: nothing to abandon\n");
    EXPECT_EQ(run(kUpgrade).code, 0);
}

// The plain status command already refuses these paths, before any upgrade is involved. The reason
// code has to appear both in the single line on standard error and in the JSON error object.
TEST_F(JournalTest, AJournalPathThatCannotBeTrustedIsRefusedByItsReason) {
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    write_text(dir_ / "file", "x");
    // The target is an ordinary file, and the path is refused all the same: it is the link that is
    // judged, not what it points to.
    fs::create_symlink("file", dir_ / "link");
    write_text(dir_ / "open-to-all", "x");
    // The mode is set after creation because the umask would strip bits from a new file. All nine
    // permission bits are on, so any user could rewrite the journal.
    fs::permissions(dir_ / "open-to-all", fs::perms::all);
    fs::create_directory(dir_ / "shared");
    fs::permissions(dir_ / "shared", fs::perms::all);
    struct Case {
        std::string journal;
        const char *code;
    } cases[] = {
        {"folder", "journal-not-a-file"},         {"fifo", "journal-not-a-file"},
        {"link", "journal-not-a-file"},           {"open-to-all", "journal-untrusted"},
        {"shared/j", "journal-folder-untrusted"},
    };
    for (const Case &c : cases) {
        Result r = run({"status", "--flash", "v1/flash.bin", "--journal", c.journal, "--json"});
        EXPECT_EQ(r.code, 1) << c.journal << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("'" + c.journal + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string("(") + c.code + ")"), std::string::npos) << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        JsonDoc doc = parse(r.out);
        ASSERT_TRUE(doc) << r.out;
        EXPECT_EQ(str(item(doc.get(), "error"), "code"), c.code);
    }
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), read_bytes(dir_ / "v1.bin"));
}

// A tmpfs is lost at a restart, and a resume needs both the journal and the image afterwards. The
// upgrade is therefore refused when either one lies there, unless --journal-volatile accepts it.
TEST_F(JournalTest, AJournalOrAnImageOnTmpfsIsRefusedUnlessSaidVolatile) {
    struct statfs shm;
    if (statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    std::string pattern = "/dev/shm/dkmgt-volatile-XXXXXX";
    // mkdtemp replaces the X's in the string itself, so pattern holds the real name only after
    // this call. The folder is made with mode 0700, so it is not refused for being open to others.
    if (mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "cannot make a folder in /dev/shm";
    const fs::path volatile_dir = pattern;
    fs::copy_file(dir_ / "v2/up.bin", volatile_dir / "up.bin");
    struct Case {
        const char *what, *code;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"journal",
         "journal-volatile",
         {"upgrade", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin",
          "--journal", (volatile_dir / "j").string()}},
        {"image",
         "image-volatile",
         {"upgrade", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key",
          (volatile_dir / "up.bin").string()}},
    };
    for (const Case &c : cases) {
        // The accepted run of the case before has turned the flash into v2, which would refuse the
        // same image for its FwID. Each case therefore starts from the v1 copy.
        fs::copy_file(dir_ / "v1.bin", dir_ / "v1/flash.bin", fs::copy_options::overwrite_existing);
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        Result refused = run(args);
        // The same arguments with only the flag added. The refused run wrote nothing, so the
        // accepted one still finds the v1 flash and the flag alone makes the difference.
        args.push_back("--journal-volatile");
        Result accepted = run(args);
        EXPECT_EQ(refused.code, 1) << c.what << ": " << refused.out << refused.err;
        JsonDoc doc = parse(refused.out);
        ASSERT_TRUE(doc) << refused.out;
        EXPECT_EQ(str(doc.get(), "result"), "refused") << c.what;
        EXPECT_EQ(str(doc.get(), "code"), c.code) << c.what;
        EXPECT_NE(str(doc.get(), "reason").find("nothing was written"), std::string::npos);
        EXPECT_EQ(accepted.code, 0) << c.what << ": " << accepted.out << accepted.err;
        EXPECT_EQ(str(parse(accepted.out).get(), "result"), "upgraded") << c.what;
    }
    // This folder is outside dir_, so it has to be removed here.
    fs::remove_all(volatile_dir);
}

// dkmgt resume: what a boot script runs, with no image path of its own.
TEST_F(JournalTest, ResumeFinishesWithTheRecordedImageOrSaysWhyNot) {
    fs::copy_file(dir_ / "v1.bin", dir_ / "clean.bin");
    ASSERT_EQ(
        run({"upgrade", "--flash", "clean.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"}).code,
        0);
    Result nothing = run({"resume", "--flash", "v1/flash.bin", "--json"});
    EXPECT_EQ(nothing.code, 0) << nothing.out << nothing.err;
    EXPECT_EQ(str(parse(nothing.out).get(), "result"), "nothing-to-resume");
    ASSERT_EQ(stop_after_commit().code, 3);
    const std::vector<std::string> resume = {"resume", "--flash", "v1/flash.bin", "--vendor-key",
                                             "0=vendor0.key"};
    // Has to be worked out now: fs::canonical fails for a path that does not exist, and the image
    // is renamed away just below.
    const fs::path image = fs::canonical(dir_ / "v2/up.bin");
    // Gone, then another image at its path: the journal stays, and says which.
    fs::rename(image, dir_ / "up.kept");
    Result missing = run(resume);
    EXPECT_EQ(missing.code, 3) << missing.out << missing.err;
    EXPECT_NE(missing.out.find("the image '" + image.string() + "' of the interrupted upgrade"),
              std::string::npos)
        << missing.out;
    // The path is free after the rename, which copy_file needs because it does not overwrite by
    // default. The file is now a valid image of another version, so its presence alone must not be
    // enough to go on.
    fs::copy_file(dir_ / "v1/up.bin", image);
    Result changed = run(resume);
    EXPECT_EQ(changed.code, 3) << changed.out << changed.err;
    EXPECT_NE(changed.out.find(image.string()), std::string::npos) << changed.out;
    EXPECT_TRUE(fs::exists(journal()));
    // The rename replaces the v1 image that was put at this path, so the recorded image is back in
    // its place.
    fs::rename(dir_ / "up.kept", image);
    // Run from another folder: the path it finishes with is the recorded one.
    Result done = run_tool(dir_ / "v1", {"resume", "--flash", "flash.bin", "--vendor-key",
                                         "0=../vendor0.key", "--json"});
    EXPECT_EQ(done.code, 0) << done.out << done.err;
    JsonDoc doc = parse(done.out);
    ASSERT_TRUE(doc) << done.out;
    EXPECT_EQ(str(doc.get(), "result"), "upgraded");
    EXPECT_TRUE(cJSON_IsTrue(item(doc.get(), "resumed")));
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), read_bytes(dir_ / "clean.bin"));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(run(resume).code, 0);
}

// An image the resume could not open again, and raw flash devices: refused
// before anything is opened for writing.
TEST_F(JournalTest, AnUpgradeThatCouldNotBeResumedIsRefusedBeforeItBegins) {
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    struct Case {
        const char *what, *flash, *image, *code;
    };
    std::vector<Case> cases = {
        {"standard input", "v1/flash.bin", "-", "image-not-a-file"},
        {"a FIFO", "v1/flash.bin", "fifo", "image-not-a-file"},
        {"a descriptor's name", "v1/flash.bin", "/proc/self/fd/0", "image-not-a-file"},
    };
    // Nodes with no driver behind them (mtdblock, and character major 0 is
    // never assigned): made here, never opened.
    const bool nodes = geteuid() == 0 &&
                       mknod((dir_ / "mtdblock0").c_str(), S_IFBLK | 0600, makedev(31, 0)) == 0 &&
                       mknod((dir_ / "mtd0").c_str(), S_IFCHR | 0600, makedev(0, 0)) == 0;
    if (nodes) {
        cases.push_back({"a character device", "mtd0", "v2/up.bin", "flash-raw-device"});
        cases.push_back({"an mtdblock device", "mtdblock0", "v2/up.bin", "flash-raw-device"});
    }
    for (const Case &c : cases) {
        Spawn spawn;
        // Standard input is the good v2 image, so "-" and /proc/self/fd/0 would deliver the right
        // bytes. They are refused because the name means nothing to a later process, not because
        // of what they contain.
        spawn.in = (dir_ / "v2/up.bin").string();
        Result r = run_tool(
            dir_,
            {"upgrade", "--flash", c.flash, "--vendor-key", "0=vendor0.key", c.image, "--json"},
            spawn);
        EXPECT_EQ(r.code, 1) << c.what << ": " << r.out << r.err;
        JsonDoc doc = parse(r.out);
        ASSERT_TRUE(doc) << c.what << ": " << r.out;
        EXPECT_EQ(str(doc.get(), "code"), c.code) << c.what;
        EXPECT_NE(str(doc.get(), "reason").find("nothing was written"), std::string::npos);
    }
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), read_bytes(dir_ / "v1.bin"));
    // Comes after the loop, so the cases that do not need root have already run and can fail the
    // test. Only the device part is left out.
    if (!nodes) GTEST_SKIP() << "the device cases need root for mknod";
    Result r = run({"resume", "--flash", "mtd0"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Raw flash"), std::string::npos) << r.out;
}

}  // namespace
