// One read of a file for several digests: the bytes are read once, in
// chunks, and every consumer digests each chunk on a thread of its own, so
// the pass costs about the slowest consumer instead of the sum of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace dkmgt::pass {

// Reads n bytes at offset at into dst; false when they cannot be read.
using ReadFn = bool (*)(void *ctx, uint8_t *dst, size_t n, uint64_t at);

// Takes the chunks of a pass in file order. p is null for a chunk that could
// not be read. Each consumer runs on one thread; the chunk stays valid only
// during the call.
class Consumer {
public:
    virtual void take(const uint8_t *p, size_t n, uint64_t at) = 0;

protected:
    ~Consumer() = default;
};

// [begin, end) of the file.
struct Span {
    uint64_t begin, end;
};

constexpr uint32_t kMaxConsumers = 4;

// Reads the spans (sorted, not overlapping) once in chunks of at most 1 MiB
// and gives every chunk to every consumer, in order. The consumers run on
// threads of their own (signals blocked there) while this thread reads; on
// this thread, chunk by chunk, when no thread can be started. False when no
// memory could be had for the chunks (nothing was given).
bool shared_read(ReadFn read, void *ctx, const Span *spans, uint32_t span_num,
                 Consumer *const *consumers, uint32_t consumer_num);

// A range to digest with MD5: [first, first + len), where the view_len bytes
// at view_at read as view instead (view may be null).
struct Md5Range {
    uint64_t first, len;
    uint64_t view_at;
    const uint8_t *view;
    size_t view_len;
    bool computed;  // out: the range lies in the file and every byte was read
    uint8_t digest[16];
};

// The MD5 of every range in one pass over the file of file_len bytes, the
// ranges shared among up to kMaxConsumers threads. False when no memory
// could be had.
bool md5_ranges(ReadFn read, void *ctx, uint64_t file_len, Md5Range *ranges, uint32_t n);

// MD5 and SHA-512 of the first len bytes of fd in one pass, each on its own
// thread; the MD5 sees the zero_len bytes at zero_at as zeros. False when a
// read fails or no memory could be had.
bool md5_and_sha512(int fd, uint64_t len, uint64_t zero_at, size_t zero_len, uint8_t md5[16],
                    uint8_t sha512[64]);

// A 128-bit sum of n bytes that finds damage (a lost, torn or misplaced
// write, a bit gone wrong) for a comparison within one process: eight lanes
// of the journal's multiply-rotate mix over little-endian words, about twice
// its speed. Never stored: a stored sum keeps its own function.
void written_sum(const uint8_t *p, size_t n, uint8_t out[16]);

// A digest of each chunk a caller hands over, taken on a thread of its own
// while the caller goes on (on the caller's thread when none can be
// started). Up to two chunks may be waiting: a caller that fills two buffers
// in turn calls ready(k) before it fills again the buffer of chunk k.
class SumBehind {
public:
    using Fn = void (*)(const uint8_t *p, size_t n, uint8_t out[16]);
    // background false: every sum is taken in hand().
    SumBehind(Fn fn, bool background);
    ~SumBehind();  // takes what was handed over
    SumBehind(const SumBehind &) = delete;
    SumBehind &operator=(const SumBehind &) = delete;

    // Chunk number handed() (counting from 0): fn(p, n, out) to be run.
    void hand(const uint8_t *p, size_t n, uint8_t out[16]);
    uint64_t handed() const { return handed_; }
    // Returns once chunk k's sum is taken (its buffer free again).
    void ready(uint64_t k);

private:
    struct Job {
        const uint8_t *p;
        size_t n;
        uint8_t *out;
    };
    void run();
    Fn fn_;
    std::mutex m_;
    std::condition_variable cv_;
    Job jobs_[2] = {};
    uint64_t handed_ = 0, done_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace dkmgt::pass
