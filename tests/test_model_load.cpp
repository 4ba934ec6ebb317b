// The model loader: the refusal of each family of rules with its place in the
// text, the records of the example models, and the library's own looks at
// content and flash files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

using dkmgt_test::Bytes;
using dkmgt_test::TempDir;

namespace {

struct LoadedFree {
    void operator()(dkmgt_loaded_model *m) const { dkmgt_model_loaded_free(m); }
};
using Loaded = std::unique_ptr<dkmgt_loaded_model, LoadedFree>;

// Files a test model names, by the path the loader asks for: a content size,
// or a FwID; anything else is missing.
struct FakeFiles {
    std::map<std::string, uint64_t> sizes;
    std::map<std::string, Bytes> fwids;
    std::vector<std::string> asked;
};

int32_t fake_size(void *ctx, const char *path, uint64_t *size, char *message, uint32_t room) {
    auto *files = static_cast<FakeFiles *>(ctx);
    files->asked.push_back(path);
    auto it = files->sizes.find(path);
    if (it == files->sizes.end()) {
        std::snprintf(message, room, "%s: No such file or directory", path);
        return -1;
    }
    *size = it->second;
    return 0;
}

int32_t fake_fwid(void *ctx, const char *path, int32_t offset_given, uint32_t offset,
                  uint8_t fwid[16], char *message, uint32_t room) {
    auto *files = static_cast<FakeFiles *>(ctx);
    files->asked.push_back(std::string(path) + (offset_given ? "@" + std::to_string(offset) : ""));
    auto it = files->fwids.find(path);
    if (it == files->fwids.end()) {
        std::snprintf(message, room, "%s: No such file or directory", path);
        return -1;
    }
    std::memcpy(fwid, it->second.data(), 16);
    return 0;
}

struct Result {
    Loaded loaded;
    dkmgt_model_refusal refusal;
    int32_t reason;
    dkmgt_model_view view;
};

Result load(const std::string &text, FakeFiles *files, const char *folder = nullptr) {
    dkmgt_model_load_params params;
    dkmgt_model_load_params_init(&params);
    params.text = text.data();
    params.text_len = text.size();
    params.folder = folder;
    if (files != nullptr) {
        params.content_size = fake_size;
        params.flash_fwid = fake_fwid;
        params.hook_ctx = files;
    }
    Result r;
    dkmgt_model_refusal_init(&r.refusal);
    r.loaded.reset(dkmgt_model_load(&params, &r.refusal));
    r.reason = dkmgt_last_reason();
    dkmgt_model_view_init(&r.view);
    if (r.loaded) {
        EXPECT_EQ(dkmgt_model_view_get(r.loaded.get(), &r.view), 0);
    }
    return r;
}

// A good model but for the line marked %s (line 5: the third partition).
std::string model_with(const std::string &third, const std::string &top = "") {
    std::string text = "{\"flash_size\": \"1M\", " + top +
                       "\"version\": {\"software\": \"1.0.0\"},\n"
                       " \"partitions\": [\n"
                       "  {\"name\": \"bootloader\", \"size\": \"64K\"},\n"
                       "  {\"name\": \"qvHead\", \"size\": \"64K\"},\n"
                       "  " +
                       third +
                       "\n"
                       "  {\"name\": \"rootfs\", \"size\": \"256K\"}\n"
                       " ]}";
    return text;
}

// text with its first from made to.
std::string swapped(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

const std::string kKernel = R"({"name": "kernel", "size": "256K"},)";

std::string ids(const char *fmt, int first, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + dkmgt_test::format(fmt, first + i);
    return out;
}

struct RefusalCase {
    const char *family;
    std::string text;
    uint32_t line, column;
    const char *where;
    const char *message;
};

// Each family of rules once, with the line, column, member and message the
// tool printed for it before the loader moved into the library.
std::vector<RefusalCase> refusal_cases() {
    const std::string hwids4 = "\"hwids\": [" + ids("\"%032X\"", 0, 4);
    const std::string option = R"({"type": %d, "hex": ")" + std::string(1024, '0') + "\"}";
    return {
        {"JSON", "{\"flash_size\": 1,\n \"version\": }", 2, 13, "", "malformed JSON near '}'"},
        {"JSON cut", "{\"flash_size\": 1,\n", 2, 1, "", "malformed JSON (the text ends too early)"},
        {"NUL escape", "{\"flash_size\": 1,\n  \"description\": \"a\\u0000b\"}", 2, 20, "",
         "a text holds \\u0000 (NUL), which would cut it short; the model's texts cannot hold "
         "one"},
        {"NUL byte", std::string("{\"flash_size\": 1}\0", 18), 0, 0, "",
         "not a JSON text (it holds NUL bytes)"},
        {"members", model_with(kKernel, "\"colour\": 1, "), 1, 22, "colour",
         "unknown member \"colour\" (known: flash_size, vendor_id, zone_code, model_param_0, "
         "model_param_1, description, version, hwids, fwids, partitions)"},
        {"members once", model_with(R"({"name": "kernel", "size": "256K", "size": "1K"},)"), 5, 38,
         "partitions[2].size", "\"size\" given twice"},
        {"types", model_with(R"({"name": "kernel", "size": "256K", "flash": 1},)"), 5, 38,
         "partitions[2].flash", "must be true or false"},
        {"numbers", model_with(R"({"name": "kernel", "size": "12Q"},)"), 5, 22,
         "partitions[2].size", "\"12Q\" is not a number (decimal, 0x hex, optionally with K or M)"},
        {"version", swapped(model_with(kKernel), "\"1.0.0\"", "\"1.2\""), 1, 34, "version.software",
         "\"1.2\" is not three numbers such as \"1.2.0\""},
        {"names", model_with(R"({"name": "ker nel", "size": "256K"},)"), 5, 4, "partitions[2].name",
         "\"ker nel\": only letters, digits, '_', '-' and '.'"},
        {"name length", model_with(R"({"name": "kernel_image", "size": "256K"},)"), 5, 4,
         "partitions[2].name",
         "\"kernel_image\" is 12 characters long; a partition name has at most 11"},
        {"names once", model_with(R"({"name": "qvHead", "size": "256K"},)"), 5, 4,
         "partitions[2].name", "\"qvHead\" is already partitions[1]"},
        {"capacities", model_with(kKernel, hwids4 + ", \"00000000000000000000000000000009\"], "), 1,
         176, "hwids[4]", "more than 4 HwIDs"},
        {"list room",
         model_with(kKernel, hwids4 + "], \"fwids\": [" +
                                 ids(R"({"fwid": "%032X", "fl": true})", 16, 18) + "], "),
         1, 177, "fwids", "4 HwIDs and 18 FL entries: the upgrade head holds 21 together"},
        {"BL room",
         model_with(kKernel,
                    "\"fwids\": [" + ids(R"({"fwid": "%032X", "bl": true})", 64, 20) + "], "),
         1, 22, "fwids", "20 BL entries: the qv head holds 19"},
        {"needed partitions",
         swapped(model_with(R"({"name": "kernel", "size": "512K"},)"), "\"rootfs\"", "\"data\""), 2,
         2, "partitions", "has no \"rootfs\" partition"},
        {"overlap", model_with(R"({"name": "kernel", "base": "0x10000", "size": "256K"},)"), 5, 3,
         "partitions[2]", "\"kernel\" overlaps \"qvHead\""},
        {"flash size", model_with(R"({"name": "kernel", "size": "1M"},)"), 5, 22,
         "partitions[2].size", "kernel {0x00020000:0x00100000} reaches past flash_size 0x00100000"},
        {"rootfs end",
         swapped(model_with(R"({"name": "kernel", "base": "0xC0000", "size": "64K"},)"),
                 R"("rootfs", "size")", R"("rootfs", "base": "0x20000", "size")"),
         5, 3, "partitions[2]", "\"kernel\" must not start after the end of \"rootfs\""},
        {"upgrade size",
         "{\"flash_size\": 1551, \"version\": {\"software\": \"1.0.0\"},\n \"partitions\": [\n"
         "  {\"name\": \"bootloader\", \"size\": 1}, {\"name\": \"qvHead\", \"size\": 1536},\n"
         "  {\"name\": \"kernel\", \"size\": 7, \"upgrade\": true, \"options\": [{\"type\": 1, "
         "\"text\": \"k\"}]},\n"
         "  {\"name\": \"rootfs\", \"size\": 7, \"upgrade\": true, \"options\": [{\"type\": 1, "
         "\"text\": \"r\"}]}\n ]}",
         2, 2, "partitions", "the upgrade image would be 2574 bytes, more than flash_size"},
        {"options",
         model_with(
             R"({"name": "kernel", "size": "256K", "options": [{"type": 0, "text": "x"}]},)"),
         5, 51, "partitions[2].options[0].type",
         "type 0 cannot be read back (0 bytes are skipped as fill)"},
        {"option value",
         model_with(R"({"name": "kernel", "size": "256K", "options": [)" +
                    dkmgt_test::format(option.c_str(), 1) + "]},"),
         5, 50, "partitions[2].options[0]", "a value of more than 511 bytes"},
        {"content fits",
         model_with(
             R"({"name": "kernel", "size": "16", "options": [{"type": 1, "text": "0123456789abcdef"}]},)"),
         5, 36, "partitions[2].options", "22 bytes of content do not fit the partition's 16"},
        {"qvHead content",
         swapped(model_with(kKernel), R"("qvHead", "size": "64K")",
                 R"("qvHead", "size": "64K", "file": "q.bin")"),
         4, 3, "partitions[1]", "the builder writes \"qvHead\" itself: no content"},
        {"content file",
         model_with(R"({"name": "kernel", "size": "256K", "file": "missing.bin"},)"), 5, 38,
         "partitions[2].file", "missing.bin: No such file or directory"},
        {"flash file",
         model_with(kKernel, R"("fwids": [{"flash_file": "missing.bin", "fl": true}], )"), 1, 33,
         "fwids[0].flash_file", "missing.bin: No such file or directory"},
    };
}

TEST(ModelLoad, EachFamilyOfRulesIsRefusedWithItsPlace) {
    for (const RefusalCase &c : refusal_cases()) {
        SCOPED_TRACE(c.family);
        FakeFiles files;
        Result r = load(c.text, &files);
        ASSERT_FALSE(r.loaded);
        EXPECT_EQ(r.reason, DKMGT_REASON_MODEL_REFUSED);
        EXPECT_STREQ(dkmgt_reason_name(r.reason), "model-refused");
        EXPECT_EQ(r.refusal.line, c.line);
        EXPECT_EQ(r.refusal.column, c.column);
        EXPECT_STREQ(r.refusal.where, c.where);
        EXPECT_STREQ(r.refusal.message, c.message);
    }
}

TEST(ModelLoad, BadArgumentsAreRefusedWithoutARecord) {
    dkmgt_model_load_params params;
    dkmgt_model_load_params_init(&params);
    params.size = 0;
    EXPECT_EQ(dkmgt_model_load(&params, nullptr), nullptr);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_INVALID_ARGUMENT);
    EXPECT_EQ(dkmgt_model_load(nullptr, nullptr), nullptr);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_INVALID_ARGUMENT);

    dkmgt_model_load_params_init(&params);
    params.text = "{}";
    params.text_len = 2;
    dkmgt_model_refusal refusal;
    std::memset(&refusal, 0, sizeof refusal);  // no size: not filled
    EXPECT_EQ(dkmgt_model_load(&params, &refusal), nullptr);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_INVALID_ARGUMENT);
    // Without a refusal record the reason alone tells.
    EXPECT_EQ(dkmgt_model_load(&params, nullptr), nullptr);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_MODEL_REFUSED);

    dkmgt_model_view view;
    dkmgt_model_view_init(&view);
    EXPECT_EQ(dkmgt_model_view_get(nullptr, &view), -1);
    dkmgt_model_loaded_free(nullptr);
}

void expect_ptn(const dkmgt_model_ptn &p, const char *name, uint32_t base, uint32_t size,
                uint32_t content_size, bool to_upgrade) {
    SCOPED_TRACE(name);
    EXPECT_STREQ(p.name, name);
    EXPECT_EQ(p.base, base);
    EXPECT_EQ(p.size, size);
    EXPECT_EQ(p.attr, 0u);
    EXPECT_EQ(p.to_flash, 1);
    EXPECT_EQ(p.to_upgrade, to_upgrade ? 1 : 0);
    EXPECT_EQ(p.content_size, content_size);
}

// The sizes examples/make-contents writes, under the folder "ex".
FakeFiles example_contents() {
    FakeFiles f;
    f.sizes = {
        {"ex/content/factoryBoot.bin", 40 * 1024}, {"ex/content/art.bin", 16 * 1024},
        {"ex/content/bootloader.bin", 100 * 1024}, {"ex/content/rootfs_data.bin", 4 * 1024},
        {"ex/content/v1/kernel.bin", 1536 * 1024}, {"ex/content/v1/rootfs.bin", 8 * 1024 * 1024},
        {"ex/content/v2/kernel.bin", 1600 * 1024}, {"ex/content/v2/rootfs.bin", 9 * 1024 * 1024}};
    return f;
}

// The factoryInfo option list of both examples as the flash stores it.
const char *kFactoryInfo =
    "00040020"
    "3041314232433344344535463630373138323933413442354336443745384639"
    "00020006"
    "5231362d4555"
    "00030006"
    "0011223344aa"
    "ffff";

TEST(ModelLoad, TheFirstExampleGivesTheToolsRecords) {
    FakeFiles files = example_contents();
    Result r = load(dkmgt_test::read_text(dkmgt_test::data_path("model_v1.json")), &files, "ex");
    ASSERT_TRUE(r.loaded) << r.refusal.where << ": " << r.refusal.message;
    const dkmgt_model &m = *r.view.model;
    EXPECT_EQ(m.flash_size, 16u << 20);
    EXPECT_EQ(m.vendor_id, 0);
    EXPECT_EQ(m.zone_code, 1);
    EXPECT_EQ(m.model_param_0, 0u);
    EXPECT_EQ(m.model_param_1, 0u);
    ASSERT_EQ(m.ptn_num, 8u);
    expect_ptn(m.ptns[0], "factoryBoot", 0x000000, 0x20000, 40 * 1024, false);
    expect_ptn(m.ptns[1], "factoryInfo", 0x020000, 0x10000, 58, false);
    expect_ptn(m.ptns[2], "art", 0x030000, 0x10000, 16 * 1024, false);
    expect_ptn(m.ptns[3], "bootloader", 0x040000, 0x20000, 100 * 1024, false);
    expect_ptn(m.ptns[4], "qvHead", 0x060000, 0x10000, 0, true);
    expect_ptn(m.ptns[5], "kernel", 0x070000, 0x200000, 1536 * 1024, true);
    expect_ptn(m.ptns[6], "rootfs", 0x270000, 0xC90000, 8 * 1024 * 1024, true);
    expect_ptn(m.ptns[7], "rootfs_data", 0xF00000, 0x100000, 4 * 1024, false);
    EXPECT_EQ(r.view.qv_head, 4);

    // Made contents live in the loaded model; files are named for the builder.
    ASSERT_NE(m.ptns[1].content, nullptr);
    EXPECT_EQ(dkmgt_test::to_hex(m.ptns[1].content, m.ptns[1].content_size), kFactoryInfo);
    const std::vector<const char *> paths = {"ex/content/factoryBoot.bin",
                                             nullptr,
                                             "ex/content/art.bin",
                                             "ex/content/bootloader.bin",
                                             nullptr,
                                             "ex/content/v1/kernel.bin",
                                             "ex/content/v1/rootfs.bin",
                                             "ex/content/rootfs_data.bin"};
    for (uint32_t i = 0; i < m.ptn_num; ++i) {
        SCOPED_TRACE(i);
        if (i != 1) {
            EXPECT_EQ(m.ptns[i].content, nullptr);
        }
        if (paths[i] == nullptr) {
            EXPECT_EQ(r.view.content_paths[i], nullptr);
        } else {
            EXPECT_STREQ(r.view.content_paths[i], paths[i]);
        }
    }
    EXPECT_STREQ(r.view.content_from[0], "ex/content/factoryBoot.bin");
    EXPECT_STREQ(r.view.content_from[1], "3 options");
    EXPECT_STREQ(r.view.content_from[4], "none");

    const dkmgt_id_config &ids = *r.view.ids;
    EXPECT_STREQ(ids.fw_description, "R16 router");
    ASSERT_EQ(ids.hwid_num, 1u);
    EXPECT_EQ(dkmgt_test::to_hex(ids.hwids[0], 16), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
    EXPECT_EQ(ids.fwid_num, 0u);
    EXPECT_EQ(ids.fw_info, r.view.info);
    EXPECT_EQ(r.view.info->software_version[0], 1u);
    EXPECT_EQ(r.view.info->software_version[1], 0u);
    EXPECT_EQ(r.view.info->software_version[2], 0u);
    EXPECT_EQ(r.view.info->build_timestamp[0], 1040u);
    EXPECT_EQ(r.view.info->build_timestamp[1], 1u);
    EXPECT_STREQ(r.view.info->firmware_id, "R16-1.0.0");
    EXPECT_EQ(r.view.fl_num, 0u);
    EXPECT_EQ(r.view.bl_num, 0u);
}

TEST(ModelLoad, TheSecondExampleTakesItsFwidFromTheFlashFile) {
    FakeFiles files = example_contents();
    const Bytes fwid = dkmgt_test::from_hex("00112233445566778899AABBCCDDEEFF");
    files.fwids["ex/v1/flash.bin"] = fwid;
    Result r = load(dkmgt_test::read_text(dkmgt_test::data_path("model_v2.json")), &files, "ex");
    ASSERT_TRUE(r.loaded) << r.refusal.where << ": " << r.refusal.message;
    const dkmgt_model &m = *r.view.model;
    ASSERT_EQ(m.ptn_num, 8u);
    expect_ptn(m.ptns[5], "kernel", 0x070000, 0x200000, 1600 * 1024, true);
    expect_ptn(m.ptns[6], "rootfs", 0x270000, 0xB90000, 9 * 1024 * 1024, true);
    expect_ptn(m.ptns[7], "rootfs_data", 0xE00000, 0x200000, 0, false);
    EXPECT_EQ(r.view.content_paths[7], nullptr);
    EXPECT_STREQ(r.view.content_from[7], "none");
    EXPECT_EQ(dkmgt_test::to_hex(m.ptns[1].content, m.ptns[1].content_size), kFactoryInfo);

    const dkmgt_id_config &ids = *r.view.ids;
    ASSERT_EQ(ids.fwid_num, 1u);
    EXPECT_EQ(Bytes(ids.fwids[0].fwid, ids.fwids[0].fwid + 16), fwid);
    EXPECT_STREQ(ids.fwids[0].name, "R16 1.0.0");
    EXPECT_EQ(ids.fwids[0].in_fl, 1);
    EXPECT_EQ(ids.fwids[0].in_bl, 0);
    EXPECT_STREQ(r.view.fwid_from[0], "ex/v1/flash.bin");
    EXPECT_EQ(r.view.fl_num, 1u);
    EXPECT_EQ(r.view.bl_num, 0u);
    EXPECT_STREQ(r.view.info->firmware_id, "R16-1.1.0");
    EXPECT_EQ(files.asked.front(), "ex/v1/flash.bin");  // no offset given
}

// Without hooks the library looks at the files itself.
TEST(ModelLoad, TheLibrarysOwnLookAtContentFiles) {
    TempDir dir;
    dkmgt_test::write_file(dir.file("k.bin"), Bytes(1000, 0x5A));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const struct {
        const char *file;
        const char *message;  // after the file's path, or null when loaded
    } cases[] = {
        {"k.bin", nullptr},
        {"fifo", ": is a FIFO (named pipe); give a regular file"},
        {"gone.bin", ": No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Result r = load(model_with(dkmgt_test::format(
                            R"({"name": "kernel", "size": "256K", "file": "%s"},)", c.file)),
                        nullptr, dir.path().c_str());
        if (c.message == nullptr) {
            ASSERT_TRUE(r.loaded) << r.refusal.message;
            EXPECT_EQ(r.view.model->ptns[2].content_size, 1000u);
            EXPECT_EQ(r.view.content_paths[2], dir.file(c.file));
        } else {
            ASSERT_FALSE(r.loaded);
            EXPECT_STREQ(r.refusal.where, "partitions[2].file");
            EXPECT_EQ(std::string(r.refusal.message), dir.file(c.file) + c.message);
        }
    }
}

TEST(ModelLoad, TheLibraryReadsAFwidFromAFlashFile) {
    TempDir dir;
    dkmgt_test::FirmwareFixture fx;
    const Bytes flash = fx.build_flash();
    const uint32_t qv_base = fx.ptn("qvHead").base;  // off the search step: given as offset
    dkmgt_test::write_file(dir.file("flash.bin"), flash);
    dkmgt_test::write_file(dir.file("junk.bin"), Bytes(4096, 0));
    auto in = std::make_unique<dkmgt_inspection>();
    ASSERT_EQ(
        dkmgt_image_inspect_buffer(flash.data(), flash.size(),
                                   DKMGT_INSPECT_FLASH | DKMGT_INSPECT_OFFSET, qv_base, in.get()),
        0);

    const std::string entry = dkmgt_test::format(
        R"("fwids": [{"flash_file": "%%s", "flash_offset": %u, "bl": true}], )", qv_base);
    Result r = load(model_with(kKernel, dkmgt_test::format(entry.c_str(), "flash.bin")), nullptr,
                    dir.path().c_str());
    ASSERT_TRUE(r.loaded) << r.refusal.message;
    EXPECT_EQ(Bytes(r.view.ids->fwids[0].fwid, r.view.ids->fwids[0].fwid + 16),
              Bytes(in->flash.fwid, in->flash.fwid + 16));
    EXPECT_EQ(r.view.fwid_from[0], dir.file("flash.bin"));

    r = load(model_with(kKernel, dkmgt_test::format(entry.c_str(), "junk.bin")), nullptr,
             dir.path().c_str());
    ASSERT_FALSE(r.loaded);
    EXPECT_STREQ(r.refusal.where, "fwids[0].flash_file");
    EXPECT_EQ(std::string(r.refusal.message).rfind(dir.file("junk.bin") + ": ", 0), 0u)
        << r.refusal.message;
}

}  // namespace

// The size rule a host's own options share with the model: the same answers
// and the same sentences as a size inside a model.
TEST(ModelLoad, SizesParseAsInAModel) {
    const struct {
        const char *text;
        int32_t result;
        uint64_t value;
        const char *message;
    } cases[] = {
        {"42", 0, 42, ""},
        {"0x10K", 0, 16 * 1024, ""},
        {"16m", 0, 16 * 1024 * 1024, ""},
        {"", -1, 0, "\"\" is not a number"},
        {"K", -1, 0, "\"K\" is not a number"},
        {"12Q", -1, 0, "\"12Q\" is not a number (decimal, 0x hex, optionally with K or M)"},
        {"0x20000000000", -1, 0, "\"0x20000000000\" is too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v = 0;
        EXPECT_EQ(dkmgt_model_parse_size(c.text, &v), c.result);
        EXPECT_STREQ(dkmgt_last_message(), c.message);
        if (c.result == 0)
            EXPECT_EQ(v, c.value);
        else
            EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_INVALID_ARGUMENT);
    }
    uint64_t v = 0;
    EXPECT_EQ(dkmgt_model_parse_size(nullptr, &v), -1);
}
