// The inspection and verification records the library allocates: filled
// byte for byte as the caller's own record, with the same result and reason,
// and freed by the matching call (the valgrind twin of this suite finds a
// leak or a mismatched free).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

using namespace dkmgt_test;

namespace {

// Makes each inspection and verification call twice on the same input, once into a record the test
// owns and once through the `_new` call, then compares the two outcomes. The constructor writes a
// flash, an upgrade image, a damaged copy and noise into a temporary directory, and `inputs` turns
// these into a table of calls with their flags. The last reason is overwritten by the next call,
// so each test saves it before making the second one.
struct Files {
    Files() {
        capture_stdout([&] {
            FirmwareFixture fixture;
            // The flash comes first because the upgrade image is built from it.
            flash = fixture.build_flash();
            up = fixture.build_upgrade(flash);
        });
        write_file(dir.file("flash.bin"), flash);
        write_file(dir.file("up.bin"), up);
        // A copy, so that `up` stays intact for the tests that use the buffer directly.
        Bytes damaged = up;
        damaged[600] ^= 0xFF;  // a stored digest no longer holds
        write_file(dir.file("damaged.bin"), damaged);
        write_file(dir.file("noise.bin"), random_bytes(4096, 5));
    }
    TempDir dir;
    Bytes flash, up;
};

struct Input {
    const char *what;
    std::string file;
    uint32_t flags;
    uint32_t offset;
    // The verification test does not use this value; there the two calls are only held to each
    // other.
    int32_t result;  // of the inspection
};

constexpr uint32_t kQvHead = 0xC000;  // of the fixture's flash

// The paths are valid only while `f` lives. Failing inputs are included on purpose, since the
// record of a failed call must match too; none.bin is never written. The damaged upgrade still
// inspects with 0: a wrong digest does not make the call fail.
std::vector<Input> inputs(const Files &f) {
    return {
        {"flash", f.dir.file("flash.bin"), DKMGT_INSPECT_DIGESTS | DKMGT_INSPECT_OFFSET, kQvHead,
         0},
        {"flash searched", f.dir.file("flash.bin"), DKMGT_INSPECT_FLASH, 0, -1},
        {"upgrade", f.dir.file("up.bin"), DKMGT_INSPECT_DIGESTS, 0, 0},
        {"damaged upgrade", f.dir.file("damaged.bin"), DKMGT_INSPECT_DIGESTS, 0, 0},
        {"undecodable", f.dir.file("noise.bin"), 0, 0, -1},
        {"missing", f.dir.file("none.bin"), 0, 0, -1},
    };
}

// Compares raw memory, padding included, so a byte that one of the two calls leaves unset can show
// up as a difference.
template <typename Record>
bool same_bytes(const Record &a, const Record &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ResultsAlloc, InspectionEqualsTheCallersRecord) {
    const Files f;
    for (const Input &in : inputs(f)) {
        SCOPED_TRACE(in.what);
        // `make_unique` value-initialises the record, so it does not start from old heap contents.
        auto mine = std::make_unique<dkmgt_inspection>();
        int32_t r_stack = 0, r_new = 0, reason_stack = 0, reason_new = 0;
        dkmgt_inspection *got = nullptr;
        const std::string out_stack = capture_stdout([&] {
            // The -1 stands where the verification test passes an open descriptor; here the file
            // is reached by its path.
            r_stack = dkmgt_image_inspect(in.file.c_str(), -1, in.flags, in.offset, mine.get());
            reason_stack = dkmgt_last_reason();
        });
        const std::string out_new = capture_stdout([&] {
            r_new = dkmgt_image_inspect_new(in.file.c_str(), -1, in.flags, in.offset, &got);
            reason_new = dkmgt_last_reason();
        });
        // Holds for the failing inputs as well: a call that returns -1 still hands over a record,
        // and the caller has to free it.
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(in.result, r_stack);
        EXPECT_EQ(r_stack, r_new);
        EXPECT_EQ(reason_stack, reason_new) << dkmgt_reason_name(reason_new);
        // The allocating call must also print exactly what the other one prints.
        EXPECT_EQ(out_stack, out_new);
        EXPECT_TRUE(same_bytes(*mine, *got));
        dkmgt_inspection_free(got);
    }
}

TEST(ResultsAlloc, InspectionOfABufferEqualsTheCallersRecord) {
    const Files f;
    const Bytes noise = random_bytes(700, 6);
    for (const Bytes *image : {&f.flash, &f.up, &noise}) {
        auto mine = std::make_unique<dkmgt_inspection>();
        const int32_t r_stack =
            dkmgt_image_inspect_buffer(image->data(), image->size(), 0, 0, mine.get());
        // Read before the next call, which sets a reason of its own.
        const int32_t reason_stack = dkmgt_last_reason();
        dkmgt_inspection *got = nullptr;
        EXPECT_EQ(r_stack,
                  dkmgt_image_inspect_buffer_new(image->data(), image->size(), 0, 0, &got));
        EXPECT_EQ(reason_stack, dkmgt_last_reason());
        ASSERT_NE(nullptr, got);
        EXPECT_TRUE(same_bytes(*mine, *got));
        dkmgt_inspection_free(got);
    }
}

TEST(ResultsAlloc, VerificationEqualsTheCallersRecord) {
    const Files f;
    const char *const device_data[] = {"factoryInfo"};
    for (const Input &in : inputs(f)) {
        // The number of names taken from `device_data`: with 0 the array is passed but none of it
        // counts, with 1 factoryInfo is named.
        for (uint32_t names : {0u, 1u}) {
            SCOPED_TRACE(std::string(in.what) + (names ? ", factoryInfo the device's" : ""));
            auto mine = std::make_unique<dkmgt_image_verification>();
            // By descriptor, as the tool passes an open flash.
            const int fd = ::open(in.file.c_str(), O_RDONLY | O_CLOEXEC);
            int32_t r_stack = 0, r_new = 0, reason_stack = 0, reason_new = 0;
            dkmgt_image_verification *got = nullptr;
            capture_stdout([&] {
                // Both calls get the same descriptor, so the second must not depend on where the
                // first left it.
                r_stack = dkmgt_image_verify(in.file.c_str(), fd, in.flags, in.offset, device_data,
                                             names, mine.get());
                reason_stack = dkmgt_last_reason();
                r_new = dkmgt_image_verify_new(in.file.c_str(), fd, in.flags, in.offset,
                                               device_data, names, &got);
                reason_new = dkmgt_last_reason();
            });
            // For the missing file the open fails and -1 is what both calls were given, so there
            // is nothing to close.
            if (fd >= 0) ::close(fd);
            ASSERT_NE(nullptr, got);
            EXPECT_EQ(r_stack, r_new);
            EXPECT_EQ(reason_stack, reason_new) << dkmgt_reason_name(reason_new);
            EXPECT_TRUE(same_bytes(*mine, *got));
            dkmgt_image_verification_free(got);
        }
    }
}

TEST(ResultsAlloc, NoPlaceForThePointerIsRefusedAndFreeTakesNull) {
    const Files f;
    const std::string path = f.dir.file("up.bin");
    int32_t r = 0;
    // The path is a good upgrade image, which leaves the null result pointer as the only ground
    // for refusal.
    capture_stdout([&] { r = dkmgt_image_inspect_new(path.c_str(), -1, 0, 0, nullptr); });
    EXPECT_EQ(-1, r);
    EXPECT_EQ(DKMGT_REASON_INVALID_ARGUMENT, dkmgt_last_reason());
    capture_stdout(
        [&] { r = dkmgt_image_inspect_buffer_new(f.up.data(), f.up.size(), 0, 0, nullptr); });
    EXPECT_EQ(-1, r);
    EXPECT_EQ(DKMGT_REASON_INVALID_ARGUMENT, dkmgt_last_reason());
    capture_stdout(
        [&] { r = dkmgt_image_verify_new(path.c_str(), -1, 0, 0, nullptr, 0, nullptr); });
    EXPECT_EQ(-1, r);
    EXPECT_EQ(DKMGT_REASON_INVALID_ARGUMENT, dkmgt_last_reason());
    // Nothing to check afterwards: the test passes if these return.
    dkmgt_inspection_free(nullptr);
    dkmgt_image_verification_free(nullptr);
}

}  // namespace
