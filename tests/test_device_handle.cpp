// Device handles: their keys, handler and last outcome are their own, apart
// from the process tables and from each other.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "ed25519_signing.h"
#include "signing.h"
#include "verdict_fixture.h"

using namespace dkmgt_test;

namespace {

// Puts the same upgrade question to device handles and to the process-wide calls, side by side,
// over one flash file and one signed image. The fixture builds and signs the image once, writes
// fresh copies of both files for each test, and sends its parameters either to a handle or to the
// process-wide call. Tests set keys on one side, ask the others, and compare verdicts, last
// outcomes and collected trace text. The process table and handler outlive a test, so a test that
// changes them puts them back.
struct Collected {
    std::string text;
};

// Joins the pieces in the order they arrive and adds nothing, so a newline the tests look for
// comes from the library. ctx must be a Collected that is still alive.
void collect(void *ctx, int32_t, const char *text) {
    static_cast<Collected *>(ctx)->text += text;
}

// Frees the handle on every way out of a test, the early return of a failed ASSERT included.
struct DeviceDeleter {
    void operator()(dkmgt_device *d) const { dkmgt_device_free(d); }
};
using Device = std::unique_ptr<dkmgt_device, DeviceDeleter>;

// A null sink makes a handle with no handler. The sink is borrowed: tests declare it before the
// handle, so it is destroyed after it.
Device make_device(Collected *sink) {
    dkmgt_device_params p;
    // Must come before the fields are set: it fills in the record's size, without which
    // dkmgt_device_new returns null.
    dkmgt_device_params_init(&p);
    p.trace = sink != nullptr ? collect : nullptr;
    p.trace_ctx = sink;
    return Device(dkmgt_device_new(&p));
}

// The process-wide handler collects too, and the default comes back at the end.
struct ProcessHandler {
    // Declare the Collected first: destruction runs in reverse, so the handler is taken out before
    // the text it writes to is gone.
    explicit ProcessHandler(Collected *c) { dkmgt_set_trace_handler(collect, c); }
    ~ProcessHandler() { dkmgt_set_trace_handler(nullptr, nullptr); }
};

class DeviceHandle : public testing::Test {
protected:
    // sign_upgrade works on release->up itself, so it has to run before any SetUp writes that
    // image to a file.
    static void SetUpTestSuite() {
        release = new verdict_test::NextRelease;
        key = new TestKey;
        key->sign_upgrade(release->up);
    }
    static void TearDownTestSuite() {
        delete release;
        delete key;
    }
    // The files are written anew for each test because an upgrade run changes the flash file,
    // while release stays as built for comparison.
    void SetUp() override {
        write_file(dir.file("flash.bin"), release->flash);
        write_file(dir.file("up.bin"), release->up);
        dkmgt_upgrade_params_init(&params);
        params.flash_path = flash_path.c_str();
        params.up_path = up_path.c_str();
        params.offset = verdict_test::kQvHead;
    }
    // Returns 1 for an accepted image and 0 for a refused one; a null d picks the process-wide
    // call. The filled record is dropped, so tests read the cause from the last-outcome calls.
    int32_t verdict(dkmgt_device *d) {
        dkmgt_verdict v{};
        return d != nullptr ? dkmgt_device_upgrade_verdict(d, &params, &v)
                            : dkmgt_upgrade_verdict(&params, &v);
    }

    static verdict_test::NextRelease *release;
    static TestKey *key;
    // Has to stand before the two paths, whose initialisers call it.
    TempDir dir;
    std::string flash_path = dir.file("flash.bin"), up_path = dir.file("up.bin");
    // Holds bare pointers into flash_path and up_path, so those strings must not change while it
    // is in use.
    dkmgt_upgrade_params params;
};
verdict_test::NextRelease *DeviceHandle::release = nullptr;
TestKey *DeviceHandle::key = nullptr;

TEST_F(DeviceHandle, VendorKeysAreTheHandlesOwn) {
    Collected quiet;
    const ProcessHandler process(&quiet);
    Device a = make_device(nullptr), b = make_device(nullptr);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(
        0, dkmgt_device_vendor_key_set(a.get(), verdict_test::kVendor, key->blob_text().c_str()));
    // Shows that the image verifies once its key is there, so the refusals that follow come from a
    // missing key.
    EXPECT_EQ(1, verdict(a.get()));
    EXPECT_EQ(0, verdict(b.get())) << "a key of another handle";
    EXPECT_STREQ(dkmgt_reason_name(dkmgt_device_last_reason(b.get())), "bad-signature");
    EXPECT_EQ(0, verdict(nullptr)) << "the process table is unchanged";
    // The process table's key makes no handle accept.
    ASSERT_EQ(0, dkmgt_vendor_key_set(verdict_test::kVendor, key->blob_text().c_str()));
    // Proves the key did reach the process table; without this, the refusal by b on the next line
    // would show nothing.
    EXPECT_EQ(1, verdict(nullptr));
    EXPECT_EQ(0, verdict(b.get()));
    ASSERT_EQ(0, dkmgt_vendor_key_set(verdict_test::kVendor, nullptr));
    // The handle's key stays until the handle gives it up.
    EXPECT_EQ(1, verdict(a.get()));
    ASSERT_EQ(0, dkmgt_device_vendor_key_set(a.get(), verdict_test::kVendor, nullptr));
    EXPECT_EQ(0, verdict(a.get()));
    // The table's rules: a fifth key of a vendor is refused, on the handle's account.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, dkmgt_device_vendor_key_add(a.get(), 0x0007, key->blob_text().c_str()));
    // The fourth key after the loop's three. All are the same blob, so a repeated key takes a
    // place of its own.
    EXPECT_EQ(0, dkmgt_device_vendor_key_add(a.get(), 0x0007, key->blob_text().c_str()));
    EXPECT_EQ(-1, dkmgt_device_vendor_key_add(a.get(), 0x0007, key->blob_text().c_str()));
    EXPECT_STREQ(dkmgt_reason_name(dkmgt_device_last_reason(a.get())), "vendor-key-table-full");
    EXPECT_EQ(0, dkmgt_vendor_key_add(0x0007, key->blob_text().c_str()));
    ASSERT_EQ(0, dkmgt_vendor_key_set(0x0007, nullptr));
}

TEST_F(DeviceHandle, StrongKeysAreTheHandlesOwn) {
    Collected quiet;
    const ProcessHandler process(&quiet);
    Device a = make_device(nullptr), b = make_device(nullptr);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(
        0, dkmgt_device_vendor_key_set(a.get(), verdict_test::kVendor, key->blob_text().c_str()));
    // Both handles hold the vendor key, so the strong key added to a is the only difference
    // between them.
    ASSERT_EQ(
        0, dkmgt_device_vendor_key_set(b.get(), verdict_test::kVendor, key->blob_text().c_str()));
    const Ed25519Key strong(7);
    ASSERT_EQ(0, dkmgt_device_strong_key_add(a.get(), strong.public_key().data()));
    EXPECT_EQ(0, verdict(a.get())) << "a requires the .sig";
    EXPECT_STREQ(dkmgt_reason_name(dkmgt_device_last_reason(a.get())), "strong-signature-missing");
    EXPECT_EQ(1, verdict(b.get()));
    write_file(up_path + ".sig", strong_sig_file(strong, release->up));
    EXPECT_EQ(1, verdict(a.get()));
    dkmgt_device_strong_key_clear(a.get());
    EXPECT_EQ(1, verdict(a.get()));
}

TEST_F(DeviceHandle, EachHandleKeepsItsLastOutcome) {
    Collected quiet;
    const ProcessHandler process(&quiet);
    Device a = make_device(nullptr), b = make_device(nullptr);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(
        0, dkmgt_device_vendor_key_set(b.get(), verdict_test::kVendor, key->blob_text().c_str()));
    EXPECT_EQ(0, verdict(a.get()));
    // params is pointed at a missing file for one call on b, then put back for the later success.
    const dkmgt_upgrade_params kept = params;
    const std::string missing = dir.file("missing.bin");
    params.flash_path = missing.c_str();
    EXPECT_EQ(0, verdict(b.get()));
    params = kept;
    EXPECT_STREQ(dkmgt_reason_name(dkmgt_device_last_reason(a.get())), "bad-signature");
    EXPECT_STREQ(dkmgt_device_last_message(a.get()), "RSA Check failed");
    // A refused signature is not a failed system call, so there is no errno to keep.
    EXPECT_EQ(dkmgt_device_last_errno(a.get()), 0);
    EXPECT_STREQ(dkmgt_reason_name(dkmgt_device_last_reason(b.get())), "unreadable-file");
    EXPECT_EQ(dkmgt_device_last_message(b.get()),
              "Failed to get file size, file='" + missing + "'");
    // The thread's own outcome is that of its last call, as for any call.
    EXPECT_EQ(dkmgt_last_reason(), dkmgt_device_last_reason(b.get()));
    EXPECT_STREQ(dkmgt_last_message(), dkmgt_device_last_message(b.get()));
    // A success clears the handle's outcome.
    EXPECT_EQ(1, verdict(b.get()));
    EXPECT_EQ(dkmgt_device_last_reason(b.get()), DKMGT_OK);
    EXPECT_STREQ(dkmgt_device_last_message(b.get()), "");
    EXPECT_EQ(dkmgt_device_last_errno(b.get()), 0);
    // The text from the single call on a has outlasted both a failure and a success on b.
    EXPECT_STREQ(dkmgt_device_last_message(a.get()), "RSA Check failed");
}

TEST_F(DeviceHandle, TraceLinesGoToTheHandlesHandlerOnly) {
    Collected in_process, of_a, of_b;
    const ProcessHandler process(&in_process);
    Device a = make_device(&of_a), b = make_device(&of_b), mute = make_device(nullptr);
    ASSERT_TRUE(a && b && mute);
    EXPECT_EQ(0, verdict(a.get()));
    EXPECT_NE(of_a.text.find("RSA Check failed\n"), std::string::npos) << of_a.text;
    EXPECT_EQ(of_b.text, "");
    EXPECT_EQ(in_process.text, "");
    EXPECT_EQ(0, verdict(mute.get()));
    EXPECT_EQ(in_process.text, "") << "a handle without a handler drops its text";
    // The process-wide calls still print through the process handler.
    EXPECT_EQ(0, verdict(nullptr));
    EXPECT_NE(in_process.text.find("RSA Check failed\n"), std::string::npos);
    // A key refused on a handle is told to its handler.
    EXPECT_EQ(-1, dkmgt_device_vendor_key_set(b.get(), 0x0007, "not a key"));
    // of_b was empty until this call, so the line can only come from the refused key.
    EXPECT_NE(of_b.text.find("dkmgt_device_vendor_key_set() | "), std::string::npos) << of_b.text;
    EXPECT_STRNE(dkmgt_device_last_message(b.get()), "");
}

// The lines of a run with the thread each came on; helper threads of the run
// may call the handler while the caller's thread does.
struct Threaded {
    std::mutex m;
    std::vector<std::pair<std::thread::id, std::string>> lines;
};

// The lock covers the append, as two threads may arrive at once; the text is copied into the list.
void collect_threaded(void *ctx, int32_t, const char *text) {
    auto *t = static_cast<Threaded *>(ctx);
    const std::lock_guard<std::mutex> lock(t->m);
    t->lines.emplace_back(std::this_thread::get_id(), text);
}

// A run through a handle whose strong key is in no process table: the key
// and the handler go with the run, on every thread it uses.
TEST_F(DeviceHandle, AnUpgradeRunKeepsTheHandlesKeysAndHandler) {
    Collected in_process;
    const ProcessHandler process(&in_process);
    Threaded of_a;
    dkmgt_device_params dp;
    dkmgt_device_params_init(&dp);
    dp.trace = collect_threaded;
    dp.trace_ctx = &of_a;
    Device a(dkmgt_device_new(&dp));
    ASSERT_TRUE(a);
    ASSERT_EQ(
        0, dkmgt_device_vendor_key_set(a.get(), verdict_test::kVendor, key->blob_text().c_str()));
    const Ed25519Key strong(11);
    ASSERT_EQ(0, dkmgt_device_strong_key_add(a.get(), strong.public_key().data()));
    dkmgt_upgrade_request req;
    dkmgt_upgrade_request_init(&req);
    req.params = params;
    req.journal_volatile = 1;  // the test folder may be on tmpfs
    const Bytes good = strong_sig_file(strong, release->up);
    Bytes bad = good;
    // Flips one bit and keeps the length, so the run gets as far as checking the signature: the
    // reason is strong-signature-bad, not strong-signature-missing.
    bad.back() ^= 0x01;
    write_file(up_path + ".sig", bad);
    dkmgt_upgrade_result res;
    dkmgt_upgrade_result_init(&res);
    EXPECT_EQ(-1, dkmgt_device_upgrade_execute(a.get(), &req, &res));
    EXPECT_STREQ(dkmgt_reason_name(res.reason), "strong-signature-bad");
    EXPECT_EQ(read_file(flash_path), release->flash) << "nothing written";

    write_file(up_path + ".sig", good);
    // Drops the refused run's lines, so the counts below are of the successful run alone.
    of_a.lines.clear();
    dkmgt_upgrade_result_init(&res);
    EXPECT_EQ(0, dkmgt_device_upgrade_execute(a.get(), &req, &res)) << res.message;
    EXPECT_EQ(res.flash_state, DKMGT_FLASH_UPGRADED);
    EXPECT_NE(read_file(flash_path), release->flash);
    EXPECT_EQ(in_process.text, "") << "no line of the run reached the process handler";
    ASSERT_FALSE(of_a.lines.empty());
    // Counts lines that came on other threads. The number is recorded, not asserted.
    size_t foreign = 0;
    for (const auto &line : of_a.lines) foreign += line.first != std::this_thread::get_id();
    RecordProperty("lines", int(of_a.lines.size()));
    RecordProperty("lines_from_helper_threads", int(foreign));
    // The process table never had the key: a process-wide run refuses the image.
    write_file(flash_path, release->flash);
    // Removes the journal beside the flash file, so the last run starts from the old flash alone.
    // The result is ignored, since the file may not exist.
    std::remove((flash_path + ".dkmgt-journal").c_str());
    dkmgt_upgrade_result_init(&res);
    // The good .sig is still in place, so the refusal is about the vendor key.
    EXPECT_EQ(-1, dkmgt_upgrade_execute(&req, &res));
    EXPECT_STREQ(dkmgt_reason_name(res.reason), "bad-signature");
}

// The zeroed record skips dkmgt_device_params_init, so its size is 0. A null record gives no
// handle either, and freeing null does nothing.
TEST(DeviceHandleParams, ARecordWithoutItsSizeMakesNoHandle) {
    dkmgt_device_params p{};
    EXPECT_EQ(dkmgt_device_new(&p), nullptr);
    EXPECT_EQ(dkmgt_device_new(nullptr), nullptr);
    dkmgt_device_free(nullptr);
}

}  // namespace
