// The upgrade transaction's tests: v1 on the device, v2 signed by the
// vendor's key and moving the "config" partition, the flash file that the
// upgrade must give, and the fault host run as a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "signing.h"
#include "update/txn_internal.h"
#include "update_test_images.h"

namespace txn_test {

// A partition of v2 at another place than the fixture's.
struct Place {
    const char *name;
    uint32_t base, size;
};

using dkmgt_test::Bytes;
using dkmgt_test::FirmwareFixture;
namespace L = dkmgt::layout;

class UpgradeTxnTest : public testing::Test, public update_test::BuiltImages {
protected:
    dkmgt_test::TestKey key;
    dkmgt_test::TempDir dir;
    std::string flash_path = dir.file("flash.bin");
    std::string up_path = dir.file("up.bin");
    std::string journal_path = dir.file("flash.bin.dkmgt-journal");
    Bytes expected;

    void SetUp() override {
        ASSERT_EQ(dkmgt_vendor_key_set(0x0002, key.blob_text().c_str()), 0);
        build_installable();  // v2 may be installed over v1
        key.sign_upgrade(up);
        expected = update_test::expected_after(v1_flash, v2_flash, up);
        dkmgt_test::write_file(flash_path, v1_flash);
        dkmgt_test::write_file(up_path, up);
    }
    void TearDown() override { EXPECT_EQ(dkmgt_vendor_key_set(0x0002, nullptr), 0); }

    // The images again, v2 with these partitions at other places too (and
    // still installable over v1), signed; the flash on disk is v1 again.
    void rebuild(const std::vector<Place> &places) {
        const FirmwareFixture v1 = update_test::device_model();
        FirmwareFixture v2 = update_test::new_firmware();
        v2.set_layout("config", 0x34000, 0x4000);
        for (const Place &p : places) v2.set_layout(p.name, p.base, p.size);
        dkmgt_test::capture_stdout([&] { v1_flash = v1.build_flash(); });
        const auto fwid = v1_flash.begin() + update_test::kQvHeadBase + L::qv::kFwid;
        v2.set_fwid(3, Bytes(fwid, fwid + 16), true, false);
        dkmgt_test::capture_stdout([&] {
            v2_flash = v2.build_flash();
            up = v2.build_upgrade(v2_flash);
        });
        key.sign_upgrade(up);
        expected = update_test::expected_after(v1_flash, v2_flash, up);
        dkmgt_test::write_file(flash_path, v1_flash);
        dkmgt_test::write_file(up_path, up);
    }

    static void quiet(void *, int32_t, const char *) {}

    // One transaction in this process, its text dropped.
    int32_t run(dkmgt_upgrade_params p, dkmgt_upgrade_status *st = nullptr) {
        dkmgt_set_trace_handler(quiet, nullptr);
        const int32_t r = dkmgt_upgrade_run(&p, st);
        dkmgt_set_trace_handler(nullptr, nullptr);
        return r;
    }
    dkmgt_upgrade_params params(const std::string &up_file = "") const {
        dkmgt_upgrade_params p;
        dkmgt_upgrade_params_init(&p);
        p.flash_path = flash_path.c_str();
        p.up_path = up_file.empty() ? up_path.c_str() : up_file.c_str();
        p.offset = update_test::kQvHeadBase;
        return p;
    }
    int32_t status(dkmgt_upgrade_status *st, const char *journal = nullptr) const {
        return dkmgt_upgrade_status_get(flash_path.c_str(), -1, journal, st);
    }

    // j written as the committed journal at path, its moved data read from the
    // flash file source: every digest holds for what it carries.
    static void write_journal_from(dkmgt::txn::Journal j, const std::string &source,
                                   const std::string &path) {
        std::remove(path.c_str());
        const int flash = ::open(source.c_str(), O_RDONLY);
        ASSERT_GE(flash, 0);
        dkmgt::txn::Place place;
        ASSERT_TRUE(dkmgt::txn::open_place("test", path, 0, &place));
        dkmgt::txn::WriteFailure why;
        const int fd = dkmgt::txn::write_journal(place, &j, flash, nullptr, nullptr, nullptr, &why);
        ::close(flash);
        ASSERT_GE(fd, 0);
        ::close(fd);
        dkmgt::txn::Journal back;
        ASSERT_EQ(dkmgt::txn::load_journal(path.c_str(), &back), dkmgt::txn::Load::ok)
            << "a well-formed forgery";
    }

    // The fault host on the fixture's files, stopped at call fault_at (0:
    // never). Its exit status: 0 done, 1 refused, 77 stopped. env: more
    // "NAME=VALUE" settings of the fault wrapper; err_file: where its standard
    // error goes (empty: inherited).
    int host(long fault_at, bool torn = false, const std::string &up_file = "",
             const std::vector<std::string> &env = {}, const std::string &err_file = "") const {
        std::vector<std::string> all = {"DKMGT_FAULT_AT=" + std::to_string(fault_at),
                                        std::string("DKMGT_FAULT_TORN=") + (torn ? "1" : "0")};
        all.insert(all.end(), env.begin(), env.end());
        return launch(DKMGT_FAULT_HOST, all, err_file, up_file);
    }

    // A build of the host (program) on the fixture's files (up_file, when
    // given, as the image) and journal_path, with these "NAME=VALUE"
    // settings, its standard error to err_file (empty: inherited); its exit
    // status, or -1 when it did not exit.
    int launch(const char *program, const std::vector<std::string> &env,
               const std::string &err_file, const std::string &up_file = "") const {
        const std::string offset = std::to_string(update_test::kQvHeadBase);
        const std::string &image = up_file.empty() ? up_path : up_file;
        const pid_t pid = fork();
        if (pid == 0) {
            for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
            if (!err_file.empty() && !freopen(err_file.c_str(), "w", stderr)) _exit(126);
            const char *emulator = DKMGT_FAULT_HOST_EMULATOR;
            const char *argv[] = {emulator,
                                  program,
                                  flash_path.c_str(),
                                  image.c_str(),
                                  journal_path.c_str(),
                                  offset.c_str(),
                                  key.blob_text().c_str(),
                                  nullptr};
            const char *const *args = emulator[0] != '\0' ? argv : argv + 1;
            execvp(args[0], const_cast<char **>(args));
            _exit(126);
        }
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
};

}  // namespace txn_test
