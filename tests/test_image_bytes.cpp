// What the library writes must be the same bytes on hosts of either byte
// order and word size. With DKMGT_IMAGE_DIR set, this suite builds the model
// fixture's images and the outputs read back from them (tables, index
// document, factory data, reports) and writes them into that folder;
// scripts/test-cross runs it here and on the cross target under qemu and
// compares the two folders byte for byte.
// Without the variable there is nothing to compare against, and it skips.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

using namespace dkmgt_test;

namespace {

class ImageBytes : public testing::Test {
protected:
    void SetUp() override {
        const char *dir = std::getenv("DKMGT_IMAGE_DIR");
        if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "DKMGT_IMAGE_DIR is not set";
        dir_ = dir;
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void save(const std::string &name, const Bytes &bytes) const { write_file(path(name), bytes); }
    void save_text(const std::string &name, const std::string &text) const {
        save(name, Bytes(text.begin(), text.end()));
    }

    // The images of one firmware, and what the readers and reports make of them.
    void write_firmware(const std::string &tag, const FirmwareFixture &fx) const {
        const Bytes flash = fx.build_flash();
        const Bytes up = fx.build_upgrade(flash);
        save(tag + "-flash.bin", flash);
        save(tag + "-up.bin", up);
        const uint32_t qv = fx.ptn("qvHead").base;

        ptn_table *flash_table = dkmgt_flash_get_ptn_table(flash.data(), qv);
        ptn_table *new_table = dkmgt_firmware_get_ptn_table(up.data());
        ptn_index *index = dkmgt_firmware_get_ptn_index_table(up.data());
        ASSERT_TRUE(flash_table && new_table && index);
        save_text(tag + "-tables.txt", capture_stdout([&] {
                      dkmgt_ptn_dump(flash_table);
                      dkmgt_ptn_dump(new_table);
                      dkmgt_ptn_index_dump(index);
                  }));

        up_ptn_table carried{};
        carried.ptn_num = index->ptn_num;
        std::memcpy(carried.ptns, index->ptns, sizeof carried.ptns);
        cJSON *doc = dkmgt_firmware_up_ptn_table_build_json(&carried);
        ASSERT_NE(doc, nullptr);
        char *text = cJSON_Print(doc);
        save_text(tag + "-up-ptn-table.json", text);
        cJSON_free(text);
        cJSON_Delete(doc);
        dkmgt_ptn_destroy(flash_table);
        dkmgt_ptn_destroy(new_table);
        dkmgt_ptn_index_destroy(index);

        // Factory data parsed out of the flash image and saved again.
        const dkmgt_model_ptn &fi = fx.ptn("factoryInfo");
        fi_option_list list{};
        ASSERT_EQ(fi_build(&list, flash.data() + fi.base, static_cast<int32_t>(fi.size)), 0);
        ASSERT_EQ(fi_option_add_string(&list, 0x1234, 5, "extra"), 0);
        Bytes saved(16 * (4 + 511) + 2);
        saved.resize(static_cast<size_t>(fi_save(&list, saved.data())));
        save(tag + "-factory-info.bin", saved);

        ASSERT_EQ(dkmgt_firmware_flash_file_read_cloud_info(path(tag + "-flash.bin").c_str(), qv,
                                                            path(tag + "-cloud-info.txt").c_str()),
                  0);
    }

private:
    std::string dir_;
};

TEST_F(ImageBytes, WritesTheFixtureFirmwares) {
    write_firmware("default", FirmwareFixture());

    // A larger flash, "qvHead" listed after the kernel, and other list flags.
    FirmwareFixture other(1024 * 1024);
    other.move_ptn("qvHead", 6);
    other.set_fwid(3, Bytes(16, 0xA5), true, true);
    other.set_fwid(4, Bytes(16, 0x5A), false, true);
    write_firmware("large", other);

    Bytes header(16 + 3, 0);
    ASSERT_EQ(dkmgt_ptn_header_add(header.data(), static_cast<uint32_t>(header.size()), nullptr, 3),
              16);
    save("content-header.bin", header);
}

}  // namespace
