// The 1.1 and 1.2 calls on different flashes from different threads: each
// thread judges, plans and upgrades its own device (one that accepts the
// image, others that refuse it for reasons of their own) while another thread
// sets keys and the trace handler, and every answer must be the one the same
// work gives when done one call at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"
#include "signing.h"
#include "update_test_images.h"

using namespace dkmgt_test;
namespace L = dkmgt::layout;

namespace {

constexpr uint16_t kVendor = 0x0002;
constexpr int kIterations = 120;
constexpr int kUpgradeEvery = 12;  // iterations between two upgrades of a thread's flash

// Two handlers, each expecting its own context: a handler called with the
// other's context shows a torn (handler, context) pair.
std::atomic<int> g_torn{0};
int g_tag_a, g_tag_b;
void handler_a(void *ctx, int32_t, const char *) {
    if (ctx != &g_tag_a) g_torn.fetch_add(1, std::memory_order_relaxed);
}
void handler_b(void *ctx, int32_t, const char *) {
    if (ctx != &g_tag_b) g_torn.fetch_add(1, std::memory_order_relaxed);
}

std::string text_of(const dkmgt_verdict &v) {
    std::string s = "accepted=" + std::to_string(v.accepted) +
                    " reason=" + dkmgt_reason_name(v.reason) +
                    " sizes=" + std::to_string(v.flash_size) + "/" + std::to_string(v.up_size);
    for (const dkmgt_check_row &r : v.checks)
        s += " [" + std::to_string(r.status) + " " + dkmgt_reason_name(r.reason) + " " + r.message +
             "]";
    return s + " msg=" + v.message;
}

std::string text_of(const dkmgt_plan &p) {
    std::string s = "ok=" + std::to_string(p.ok) + " reason=" + dkmgt_reason_name(p.reason) +
                    " msg=" + p.message + " steps=" + std::to_string(p.step_num);
    for (uint32_t i = 0; i < p.step_num && i < 16; ++i) {
        const dkmgt_plan_step &st = p.steps[i];
        s += " " + std::string(st.name) + ":" + std::to_string(st.action) + ":" +
             std::to_string(st.from) + ">" + std::to_string(st.to) + ":" + std::to_string(st.bytes);
    }
    return s + " moved=" + std::to_string(p.moved_bytes) +
           " written=" + std::to_string(p.written_bytes);
}

// One device: its flash file, the image, and what it should answer.
struct Device {
    const char *what;
    Bytes flash;
    TempDir dir;
    std::string flash_path = dir.file("flash.bin");
    std::string up_path = dir.file("up.bin");

    dkmgt_upgrade_params params() const {
        dkmgt_upgrade_params p;
        dkmgt_upgrade_params_init(&p);
        p.flash_path = flash_path.c_str();
        p.up_path = up_path.c_str();
        p.offset = update_test::kQvHeadBase;
        return p;
    }

    // The answers of one round: a verdict, a plan, the state and, when
    // upgrade is set, an upgrade of the flash as it was first (through the
    // 1.1 call or the 1.2 one) and the flash it leaves.
    std::string round(int i) const {
        const bool upgrade = i % kUpgradeEvery == 0;
        std::string out;
        const dkmgt_upgrade_params p = params();
        dkmgt_verdict v;
        const int32_t judged = dkmgt_upgrade_verdict(&p, &v);
        out += "verdict " + std::to_string(judged) + " " + dkmgt_reason_name(dkmgt_last_reason()) +
               " [" + dkmgt_last_message() + "] " + text_of(v) + "\n";
        dkmgt_plan plan;
        const int32_t planned = dkmgt_upgrade_plan(&p, &plan);
        out += "plan " + std::to_string(planned) + " " + dkmgt_reason_name(dkmgt_last_reason()) +
               " [" + dkmgt_last_message() + "] " + text_of(plan) + "\n";
        dkmgt_upgrade_request req;
        dkmgt_upgrade_request_init(&req);
        req.params = p;
        req.offset_known = 1;
        dkmgt_upgrade_result res;
        dkmgt_upgrade_result_init(&res);
        const int32_t state = dkmgt_upgrade_state(&req, &res);
        out += "state " + std::to_string(state) + " " + std::to_string(res.flash_state) + " " +
               std::to_string(res.marked) + "\n";
        if (!upgrade) return out;
        write_file(flash_path, flash);
        if ((i / kUpgradeEvery) % 2 == 0) {
            dkmgt_upgrade_status st{};
            const int32_t r = dkmgt_upgrade_run(&p, &st);
            out += "run " + std::to_string(r) + " " + dkmgt_reason_name(dkmgt_last_reason()) +
                   " resumed=" + std::to_string(st.resumed) + " " + text_of(st.verdict) + "\n";
        } else {
            dkmgt_upgrade_result_init(&res);
            const int32_t r = dkmgt_upgrade_execute(&req, &res);
            out += "execute " + std::to_string(r) + " " + dkmgt_reason_name(dkmgt_last_reason()) +
                   " state=" + std::to_string(res.flash_state) +
                   " reason=" + dkmgt_reason_name(res.reason) + " msg=" + res.message +
                   " warning=" + res.warning + " " + text_of(res.status.verdict) + "\n";
        }
        const Bytes after = read_file(flash_path);
        out += "flash " + std::string(after == flash ? "unchanged" : "changed") + " " +
               std::to_string(std::hash<std::string>{}(std::string(after.begin(), after.end()))) +
               "\n";
        write_file(flash_path, flash);
        return out;
    }
};

void put16(Bytes &b, size_t at, uint16_t v) {
    dkmgt::store_be16(b.data() + at, v);
}

class Threads : public testing::Test, public update_test::BuiltImages {
protected:
    TestKey key;
    std::vector<std::unique_ptr<Device>> devices;

    void SetUp() override {
        ASSERT_EQ(dkmgt_vendor_key_set(kVendor, key.blob_text().c_str()), 0);
        build_installable();
        key.sign_upgrade(up);

        // A device of another HwID: v1 with other factory data.
        FirmwareFixture other = update_test::device_model();
        other.set_content("factoryInfo", FirmwareFixture::factory_info_content(
                                             "00112233445566778899AABBCCDDEEFF"));
        Bytes other_hwid;
        capture_stdout([&] { other_hwid = other.build_flash(); });
        Bytes other_zone = v1_flash;
        put16(other_zone, update_test::kQvHeadBase + L::qv::kZoneCode, 0x0077);
        Bytes no_path = v1_flash;
        std::fill_n(no_path.begin() + update_test::kQvHeadBase + L::qv::kFwid, 16, 0x3C);

        add("accepts", v1_flash);
        add("same FwID", v2_flash);
        add("other HwID", other_hwid);
        add("other zone", other_zone);
        add("no upgrade path", no_path);
        dkmgt_set_trace_handler(handler_a, &g_tag_a);
    }
    void TearDown() override {
        dkmgt_set_trace_handler(nullptr, nullptr);
        EXPECT_EQ(dkmgt_vendor_key_set(kVendor, nullptr), 0);
    }

    void add(const char *what, const Bytes &flash) {
        auto d = std::make_unique<Device>();
        d->what = what;
        d->flash = flash;
        write_file(d->flash_path, flash);
        write_file(d->up_path, up);
        devices.push_back(std::move(d));
    }
};

TEST_F(Threads, EachFlashGetsTheAnswersItGetsAlone) {
    // One at a time first: what every round of every device answers.
    std::vector<std::vector<std::string>> alone(devices.size());
    for (size_t d = 0; d < devices.size(); ++d)
        for (int i = 0; i < kIterations; ++i) alone[d].push_back(devices[d]->round(i));

    // The devices refuse for their own reasons, and the first one upgrades.
    const char *const reasons[] = {"ok", "same-fwid", "hwid-not-listed", "zone-mismatch",
                                   "no-upgrade-path"};
    for (size_t d = 0; d < devices.size(); ++d)
        EXPECT_NE(alone[d][0].find(std::string("verdict ") + (d == 0 ? "1 " : "0 ") + reasons[d]),
                  std::string::npos)
            << devices[d]->what << ": " << alone[d][0];
    // A refusal carries its message; an acceptance none.
    for (size_t d = 1; d < devices.size(); ++d)
        EXPECT_EQ(alone[d][0].find(std::string("verdict 0 ") + reasons[d] + " [] "),
                  std::string::npos)
            << alone[d][0];
    EXPECT_NE(alone[0][0].find("verdict 1 ok [] "), std::string::npos) << alone[0][0];
    EXPECT_NE(alone[0][0].find("run 0 ok"), std::string::npos) << alone[0][0];
    EXPECT_NE(alone[0][0].find("flash changed"), std::string::npos) << alone[0][0];
    EXPECT_NE(alone[0][kUpgradeEvery].find("execute 0 ok"), std::string::npos)
        << alone[0][kUpgradeEvery];
    EXPECT_NE(alone[1][0].find("flash unchanged"), std::string::npos) << alone[1][0];

    // Then all at once, with keys and the trace handler set meanwhile.
    std::vector<std::vector<std::string>> together(devices.size());
    std::atomic<size_t> running{devices.size()};
    std::vector<std::thread> threads;
    for (size_t d = 0; d < devices.size(); ++d)
        threads.emplace_back([&, d] {
            for (int i = 0; i < kIterations; ++i) together[d].push_back(devices[d]->round(i));
            running.fetch_sub(1);
        });
    // Each setter on a thread of its own: no lock of another table orders its
    // writes before a device's reads, so a table read without its lock shows.
    std::vector<std::thread> setters;
    setters.emplace_back([&] {
        const std::string &text = key.blob_text();
        for (unsigned n = 0; running.load() > 0; ++n) {
            // The same key again, and another vendor's coming and going: no
            // device's answer may change. The fifth key of a vendor is refused.
            EXPECT_EQ(dkmgt_vendor_key_set(kVendor, text.c_str()), 0);
            EXPECT_EQ(dkmgt_vendor_key_add(0x0007, text.c_str()), n % 5 == 4 ? -1 : 0);
            if (n % 5 == 4) {
                EXPECT_EQ(dkmgt_vendor_key_set(0x0007, nullptr), 0);
            }
            std::this_thread::yield();
        }
    });
    setters.emplace_back([&] {
        while (running.load() > 0) {
            dkmgt_strong_key_clear();
            std::this_thread::yield();
        }
    });
    setters.emplace_back([&] {
        for (unsigned n = 0; running.load() > 0; ++n) {
            if (n % 2)
                dkmgt_set_trace_handler(handler_a, &g_tag_a);
            else
                dkmgt_set_trace_handler(handler_b, &g_tag_b);
            std::this_thread::yield();
        }
    });
    for (std::thread &t : threads) t.join();
    for (std::thread &t : setters) t.join();

    size_t wrong = 0;
    for (size_t d = 0; d < devices.size(); ++d) {
        for (int i = 0; i < kIterations; ++i) {
            if (together[d][size_t(i)] == alone[d][size_t(i)]) continue;
            if (++wrong <= 3)
                ADD_FAILURE() << devices[d]->what << ", round " << i << ":\nalone:\n"
                              << alone[d][size_t(i)] << "together:\n"
                              << together[d][size_t(i)];
        }
    }
    EXPECT_EQ(wrong, 0u) << "rounds answered otherwise than alone, of "
                         << devices.size() * kIterations;
    EXPECT_EQ(g_torn.load(), 0) << "a trace handler called with the other's context";
}

// Two handles, one with the vendor key and one without, each on a thread of
// its own at once: each answers round by round as it did alone, its lines
// reach its own handler only, and the process tables decide nothing.
struct HandleLines {
    std::atomic<int> lines{0};
    std::atomic<int> foreign{0};  // lines of a call made for the other handle
};
thread_local const HandleLines *t_working_for = nullptr;
void count_handle_line(void *ctx, int32_t, const char *text) {
    auto *h = static_cast<HandleLines *>(ctx);
    if (t_working_for != h) h->foreign.fetch_add(1, std::memory_order_relaxed);
    if (std::strchr(text, '\n') != nullptr) h->lines.fetch_add(1, std::memory_order_relaxed);
}

std::string handle_round(dkmgt_device *dev, const Device &d) {
    const dkmgt_upgrade_params p = d.params();
    dkmgt_verdict v;
    const int32_t judged = dkmgt_device_upgrade_verdict(dev, &p, &v);
    std::string out = "verdict " + std::to_string(judged) + " " +
                      dkmgt_reason_name(dkmgt_device_last_reason(dev)) + " [" +
                      dkmgt_device_last_message(dev) + "] " + text_of(v) + "\n";
    dkmgt_plan plan;
    const int32_t planned = dkmgt_device_upgrade_plan(dev, &p, &plan);
    out += "plan " + std::to_string(planned) + " " +
           dkmgt_reason_name(dkmgt_device_last_reason(dev)) + " " + text_of(plan) + "\n";
    dkmgt_upgrade_request req;
    dkmgt_upgrade_request_init(&req);
    req.params = p;
    req.offset_known = 1;
    dkmgt_upgrade_result res;
    dkmgt_upgrade_result_init(&res);
    const int32_t state = dkmgt_device_upgrade_state(dev, &req, &res);
    return out + "state " + std::to_string(state) + " " + std::to_string(res.flash_state) + "\n";
}

TEST_F(Threads, TwoHandlesAtOnceAnswerAsEachAlone) {
    ASSERT_EQ(dkmgt_vendor_key_set(kVendor, nullptr), 0);  // the process table does not accept
    HandleLines lines[2];
    dkmgt_device *dev[2];
    for (int h = 0; h < 2; ++h) {
        dkmgt_device_params dp;
        dkmgt_device_params_init(&dp);
        dp.trace = count_handle_line;
        dp.trace_ctx = &lines[h];
        dev[h] = dkmgt_device_new(&dp);
        ASSERT_NE(dev[h], nullptr);
    }
    ASSERT_EQ(dkmgt_device_vendor_key_set(dev[0], kVendor, key.blob_text().c_str()), 0);
    const Device &flash = *devices[0];

    std::vector<std::string> alone[2];
    int alone_lines[2];
    for (int h = 0; h < 2; ++h) {
        const int before = lines[h].lines.load();
        t_working_for = &lines[h];
        for (int i = 0; i < kIterations; ++i) alone[h].push_back(handle_round(dev[h], flash));
        t_working_for = nullptr;
        alone_lines[h] = lines[h].lines.load() - before;
    }
    EXPECT_EQ(alone[0][0].find("verdict 1 ok [] "), 0u) << alone[0][0];
    EXPECT_EQ(alone[1][0].find("verdict 0 bad-signature [RSA Check failed] "), 0u) << alone[1][0];
    EXPECT_GT(alone_lines[0], 0);

    std::vector<std::string> together[2];
    int together_lines[2];
    for (int h = 0; h < 2; ++h) together_lines[h] = lines[h].lines.load();
    std::vector<std::thread> threads;
    for (int h = 0; h < 2; ++h)
        threads.emplace_back([&, h] {
            t_working_for = &lines[h];
            for (int i = 0; i < kIterations; ++i)
                together[h].push_back(handle_round(dev[h], flash));
        });
    for (std::thread &t : threads) t.join();
    for (int h = 0; h < 2; ++h) {
        together_lines[h] = lines[h].lines.load() - together_lines[h];
        size_t wrong = 0;
        for (int i = 0; i < kIterations; ++i)
            if (together[h][size_t(i)] != alone[h][size_t(i)] && ++wrong <= 2)
                ADD_FAILURE() << "handle " << h << ", round " << i << ":\nalone:\n"
                              << alone[h][size_t(i)] << "together:\n"
                              << together[h][size_t(i)];
        EXPECT_EQ(wrong, 0u) << "handle " << h;
        EXPECT_EQ(together_lines[h], alone_lines[h]) << "handle " << h;
        EXPECT_EQ(lines[h].foreign.load(), 0) << "handle " << h;
    }
    for (dkmgt_device *d : dev) dkmgt_device_free(d);
}

}  // namespace
