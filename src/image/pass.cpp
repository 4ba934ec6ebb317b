// One read of a file for several digests. The reading thread fills a ring of
// chunks; each consumer takes every chunk on its own thread and frees its
// slot, so memory stays at the ring whatever the file's size.
#include "image/pass_internal.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "crypto/dkmgt_crypto_internal.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"

namespace dkmgt::pass {
namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr uint32_t kSlots = 4;  // chunks a fast consumer may run ahead of a slow one

struct Ring {
    struct Slot {
        uint8_t *p;
        size_t n;
        uint64_t at;
        bool ok;
    };
    std::mutex m;
    std::condition_variable cv;
    uint64_t published = 0;  // chunks read so far
    bool finished = false;
    uint64_t done[kMaxConsumers] = {};
    uint32_t consumer_num = 0;
    Slot slots[kSlots] = {};

    uint64_t slowest() const {
        uint64_t low = UINT64_MAX;
        for (uint32_t i = 0; i < consumer_num; ++i) low = std::min(low, done[i]);
        return low;
    }
};

void consume(Ring *ring, uint32_t w, Consumer *c) {
    for (uint64_t k = 0;; ++k) {
        Ring::Slot slot;
        {
            std::unique_lock<std::mutex> lock(ring->m);
            ring->cv.wait(lock, [&] { return ring->published > k || ring->finished; });
            if (ring->published <= k) return;
            slot = ring->slots[k % kSlots];
        }
        c->take(slot.ok ? slot.p : nullptr, slot.n, slot.at);
        {
            std::lock_guard<std::mutex> lock(ring->m);
            ring->done[w] = k + 1;
        }
        ring->cv.notify_all();
    }
}

// Starts the consumers' threads with every signal blocked; how many started.
uint32_t start(std::thread *threads, Ring *ring, Consumer *const *consumers, uint32_t n) {
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    uint32_t started = 0;
    try {
        for (; started < n; ++started)
            threads[started] = std::thread(consume, ring, started, consumers[started]);
    } catch (const std::system_error &) {
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return started;
}

}  // namespace

bool shared_read(ReadFn read, void *ctx, const Span *spans, uint32_t span_num,
                 Consumer *const *consumers, uint32_t consumer_num) {
    if (consumer_num == 0 || consumer_num > kMaxConsumers) return consumer_num == 0;
    const uint32_t slots = consumer_num == 1 ? 1 : kSlots;
    HeapBytes ring_bytes(static_cast<uint8_t *>(std::malloc(slots * kChunk)));
    if (!ring_bytes) return false;
    Ring ring;
    ring.consumer_num = consumer_num;
    for (uint32_t i = 0; i < kSlots; ++i) ring.slots[i].p = ring_bytes.get() + (i % slots) * kChunk;
    std::thread threads[kMaxConsumers];
    const uint32_t started = consumer_num == 1 ? 0 : start(threads, &ring, consumers, consumer_num);
    if (started < consumer_num) {
        // Those that started are let finish at once; the pass runs here.
        {
            std::lock_guard<std::mutex> lock(ring.m);
            ring.finished = true;
        }
        ring.cv.notify_all();
        for (uint32_t i = 0; i < started; ++i) threads[i].join();
        Ring::Slot &s = ring.slots[0];
        for (uint32_t i = 0; i < span_num; ++i)
            for (uint64_t at = spans[i].begin; at < spans[i].end; at += s.n) {
                s.n = size_t(std::min<uint64_t>(spans[i].end - at, kChunk));
                s.ok = read(ctx, s.p, s.n, at);
                for (uint32_t c = 0; c < consumer_num; ++c)
                    consumers[c]->take(s.ok ? s.p : nullptr, s.n, at);
            }
        return true;
    }
    uint64_t k = 0;
    for (uint32_t i = 0; i < span_num; ++i)
        for (uint64_t at = spans[i].begin; at < spans[i].end; ++k) {
            {
                std::unique_lock<std::mutex> lock(ring.m);
                ring.cv.wait(lock, [&] { return ring.slowest() + kSlots > k; });
            }
            Ring::Slot &s = ring.slots[k % kSlots];
            s.at = at;
            s.n = size_t(std::min<uint64_t>(spans[i].end - at, kChunk));
            s.ok = read(ctx, s.p, s.n, at);
            at += s.n;
            {
                std::lock_guard<std::mutex> lock(ring.m);
                ring.published = k + 1;
            }
            ring.cv.notify_all();
        }
    {
        std::lock_guard<std::mutex> lock(ring.m);
        ring.finished = true;
    }
    ring.cv.notify_all();
    for (uint32_t i = 0; i < started; ++i) threads[i].join();
    return true;
}

namespace {

// The ranges one thread digests.
class RangeLane final : public Consumer {
public:
    Md5Range *ranges[32];
    md5_ctx ctx[32];
    uint32_t num = 0;
    uint64_t load = 0;

    void take(const uint8_t *p, size_t n, uint64_t at) override {
        for (uint32_t i = 0; i < num; ++i) {
            Md5Range &r = *ranges[i];
            const uint64_t lo = std::max(at, r.first), hi = std::min(at + n, r.first + r.len);
            if (lo >= hi || !r.computed) continue;
            if (p == nullptr) {
                r.computed = false;
                continue;
            }
            feed(&ctx[i], r, p + (lo - at), lo, hi);
        }
    }

private:
    // [lo, hi) of the file from data, the view's bytes in place of the file's.
    static void feed(md5_ctx *c, const Md5Range &r, const uint8_t *data, uint64_t lo, uint64_t hi) {
        const uint64_t v0 = r.view ? std::clamp(r.view_at, lo, hi) : hi;
        const uint64_t v1 = r.view ? std::clamp(r.view_at + r.view_len, lo, hi) : hi;
        md5_update(c, data, uint32_t(v0 - lo));
        if (v0 < v1) md5_update(c, r.view + (v0 - r.view_at), uint32_t(v1 - v0));
        if (v1 < hi) md5_update(c, data + (v1 - lo), uint32_t(hi - v1));
    }
};

}  // namespace

bool md5_ranges(ReadFn read, void *ctx, uint64_t file_len, Md5Range *ranges, uint32_t n) {
    // The ranges inside the file, by start; the spans are their union.
    Md5Range *inside[32];
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; ++i) {
        Md5Range &r = ranges[i];
        r.computed = range_inside(r.first, r.len, file_len);
        if (r.computed && m < 32)
            inside[m++] = &r;
        else
            r.computed = false;
    }
    std::sort(inside, inside + m,
              [](const Md5Range *a, const Md5Range *b) { return a->first < b->first; });
    Span spans[32];
    uint32_t span_num = 0;
    for (uint32_t i = 0; i < m; ++i) {
        const uint64_t b = inside[i]->first, e = b + inside[i]->len;
        if (span_num > 0 && b <= spans[span_num - 1].end)
            spans[span_num - 1].end = std::max(spans[span_num - 1].end, e);
        else
            spans[span_num++] = Span{b, e};
    }
    // As many threads as ranges cover one byte at most; the longest ranges
    // first, each to the thread with the least so far.
    uint32_t depth = 0;
    for (uint32_t i = 0; i < m; ++i) {
        uint32_t d = 0;
        for (uint32_t j = 0; j < m; ++j)
            d += inside[j]->first <= inside[i]->first &&
                 inside[i]->first < inside[j]->first + inside[j]->len;
        depth = std::max(depth, d);
    }
    const uint32_t lanes = std::max<uint32_t>(1, std::min(depth, kMaxConsumers));
    Md5Range *by_len[32];
    std::copy(inside, inside + m, by_len);
    std::stable_sort(by_len, by_len + m,
                     [](const Md5Range *a, const Md5Range *b) { return a->len > b->len; });
    RangeLane lane[kMaxConsumers];
    for (uint32_t i = 0; i < m; ++i) {
        RangeLane *least = &lane[0];
        for (uint32_t w = 1; w < lanes; ++w)
            if (lane[w].load < least->load) least = &lane[w];
        md5_init(&least->ctx[least->num]);
        least->ranges[least->num++] = by_len[i];
        least->load += by_len[i]->len;
    }
    Consumer *consumers[kMaxConsumers];
    for (uint32_t w = 0; w < lanes; ++w) consumers[w] = &lane[w];
    if (!shared_read(read, ctx, spans, span_num, consumers, lanes)) return false;
    for (uint32_t w = 0; w < lanes; ++w)
        for (uint32_t i = 0; i < lane[w].num; ++i)
            if (lane[w].ranges[i]->computed) md5_final(lane[w].ranges[i]->digest, &lane[w].ctx[i]);
    return true;
}

namespace {

class Md5Lane final : public Consumer {
public:
    md5_ctx ctx;
    uint64_t zero_at;
    size_t zero_len;
    bool ok = true;

    void take(const uint8_t *p, size_t n, uint64_t at) override {
        if (p == nullptr) {
            ok = false;
            return;
        }
        const uint64_t z0 = std::clamp(zero_at, at, at + n);
        const uint64_t z1 = std::clamp(zero_at + zero_len, at, at + n);
        static const uint8_t kZeros[256] = {};
        md5_update(&ctx, p, uint32_t(z0 - at));
        for (uint64_t k = z0; k < z1;) {
            const uint32_t piece = uint32_t(std::min<uint64_t>(z1 - k, sizeof kZeros));
            md5_update(&ctx, kZeros, piece);
            k += piece;
        }
        md5_update(&ctx, p + (z1 - at), uint32_t(at + n - z1));
    }
};

class Sha512Lane final : public Consumer {
public:
    sha512_ctx ctx;
    bool ok = true;

    void take(const uint8_t *p, size_t n, uint64_t) override {
        if (p == nullptr)
            ok = false;
        else
            sha512_update(&ctx, p, n);
    }
};

bool read_fd(void *ctx, uint8_t *dst, size_t n, uint64_t at) {
    return pread_full(*static_cast<const int *>(ctx), dst, n, at);
}

}  // namespace

bool md5_and_sha512(int fd, uint64_t len, uint64_t zero_at, size_t zero_len, uint8_t md5[16],
                    uint8_t sha512[64]) {
    Md5Lane a;
    a.zero_at = zero_at;
    a.zero_len = zero_len;
    md5_init(&a.ctx);
    Sha512Lane b;
    sha512_init(&b.ctx);
    Consumer *const consumers[] = {&a, &b};
    const Span whole{0, len};
    if (!shared_read(read_fd, &fd, &whole, len > 0 ? 1 : 0, consumers, 2) || !a.ok || !b.ok)
        return false;
    md5_final(md5, &a.ctx);
    sha512_final(&b.ctx, sha512);
    return true;
}

void written_sum(const uint8_t *p, size_t n, uint8_t out[16]) {
    auto mix = [](uint64_t h, uint64_t w) {
        h ^= w * 0x9E3779B97F4A7C15ull;
        h = (h << 31) | (h >> 33);
        return h * 0xC2B2AE3D27D4EB4Full;
    };
    uint64_t h[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto block = [&](const uint8_t *q) {
        for (int i = 0; i < 8; ++i)
            h[i] = mix(h[i], uint64_t(load_le32(q + 8 * i + 4)) << 32 | load_le32(q + 8 * i));
    };
    size_t k = 0;
    for (; k + 64 <= n; k += 64) block(p + k);
    uint8_t last[64] = {};
    std::memcpy(last, p + k, n - k);
    block(last);
    uint64_t a = mix(n, h[0]), b = mix(~uint64_t(n), h[4]);
    for (int i = 1; i < 4; ++i) {
        a = mix(a, h[i]);
        b = mix(b, h[4 + i]);
    }
    for (int i = 0; i < 2; ++i) {
        store_le32(out + 4 * i, uint32_t(a >> (32 * i)));
        store_le32(out + 8 + 4 * i, uint32_t(b >> (32 * i)));
    }
}

SumBehind::SumBehind(Fn fn, bool background) : fn_(fn) {
    if (!background) return;
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    try {
        thread_ = std::thread(&SumBehind::run, this);
    } catch (const std::system_error &) {
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

SumBehind::~SumBehind() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void SumBehind::run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [&] { return done_ < handed_ || stop_; });
        if (done_ == handed_) return;
        const Job job = jobs_[done_ % 2];
        lock.unlock();
        fn_(job.p, job.n, job.out);
        lock.lock();
        ++done_;
        cv_.notify_all();
    }
}

void SumBehind::hand(const uint8_t *p, size_t n, uint8_t out[16]) {
    if (!thread_.joinable()) {
        fn_(p, n, out);
        ++handed_;
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return handed_ - done_ < 2; });
        jobs_[handed_ % 2] = Job{p, n, out};
        ++handed_;
    }
    cv_.notify_all();
}

void SumBehind::ready(uint64_t k) {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return done_ > k || done_ == handed_; });
}

}  // namespace dkmgt::pass
