// The upgrade transaction: an in-place upgrade that finishes after any
// interruption.
//
// Order of a fresh run: write and sync the journal's data (the moves' old
// bytes) while another thread digests the image, judge the image, plan it,
// commit the journal (the new heads in it), then write the body,
// fdatasync, record it, write the heads, fdatasync, record it, read the
// written ranges back, and remove the journal. A committed journal found at
// the start is resumed when the image is the same one (nothing judged again)
// and refuses every other image. Every write is idempotent: its bytes come
// from the journal or from the unchanged image, never from the flash.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "crypto/dkmgt_strong_internal.h"
#include "crypto/dkmgt_vendor_keys_internal.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"
#include "dkmgt_text.h"
#include "image/pass_internal.h"
#include "update/device_internal.h"
#include "update/exec.h"
#include "update/txn_internal.h"

#define DKMGT_UNIT "update/txn.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt::txn {
namespace {

namespace L = dkmgt::layout;
namespace U = dkmgt::update;
constexpr const char *kRunName = "dkmgt_upgrade_run";
constexpr const char *kStateName = "dkmgt_upgrade_status_get";
constexpr const char *kJournalSuffix = ".dkmgt-journal";

bool fail(int32_t reason) {
    reason_set(reason);
    return false;
}

uid_t owner_of(int fd) {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_uid : 0;
}

// A transaction id: unique, not secret (it binds a journal to its marker).
void new_txn_id(uint8_t id[16]) {
    size_t got = 0;
    while (got < 16) {
        const ssize_t n = ::getrandom(id + got, 16 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    if (got < 16) {  // no entropy source: time and process still tell runs apart
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const uint64_t parts[2] = {uint64_t(now.tv_sec) ^ (uint64_t(::getpid()) << 40),
                                   uint64_t(now.tv_nsec)};
        md5_digest(parts, sizeof parts, id);
    }
}

bool same_path(const std::string &a, const std::string &b) {
    if (a == b) return true;
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

}  // namespace

void to_hex(const uint8_t *in, size_t n, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    out[2 * n] = '\0';
}

// The journal path a call uses: the given one, or the default beside a
// regular flash file in a folder this process may write.
bool journal_path_for(const char *func, const char *flash_path, int flash_fd, const char *given,
                      std::string *out) {
    if (given != nullptr && given[0] != '\0') {
        *out = given;
        return true;
    }
    struct stat st;
    const bool have = flash_fd >= 0 ? ::fstat(flash_fd, &st) == 0
                                    : flash_path != nullptr && ::stat(flash_path, &st) == 0;
    if (have && S_ISREG(st.st_mode) && flash_path != nullptr && flash_path[0] != '\0') {
        const std::string flash = flash_path;
        const size_t slash = flash.rfind('/');
        const std::string dir =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : flash.substr(0, slash));
        if (::access(dir.c_str(), W_OK) == 0) {
            *out = flash + kJournalSuffix;
            return true;
        }
    }
    DKMGT_FAULT_AS(func, DKMGT_MSG_NO_DEFAULT_JOURNAL, flash_path ? flash_path : "");

    return fail(DKMGT_REASON_NO_JOURNAL_PATH);
}

namespace {

// What a flash holds, as every call reads it: its marker, and the journal
// (given, named by the marker, or by the default rule) judged and loaded.
struct State {
    enum Kind { clean, interrupted, damaged, missing, refused } kind = clean;
    Marker marker;
    uint64_t marker_offset = 0;
    std::string journal;  // the journal looked at
    Journal j;
    char line[512] = "";  // the refusal's line, for a caller's message
};

void say(const char *func, State *s, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void say(const char *func, State *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s->line, sizeof s->line, fmt, ap);
    va_end(ap);
    DKMGT_TRACE_AS(func, DKMGT_MSG_LINE, s->line);
}

void marker_id(const Marker &m, char out[33]) {
    to_hex(m.md5, sizeof m.md5, out);
}

// The state of an open flash. offset: where its heads are (null: the first
// qv head at a 64 KiB step, as the tools find it).
State::Kind read_state(const char *func, const char *flash_path, int flash_fd, const char *given,
                       const uint64_t *offset, State *s) {
    if (offset != nullptr) {
        s->marker_offset = *offset;
        (void)read_marker(flash_fd, *offset, &s->marker);
    } else {
        (void)find_marker(flash_fd, &s->marker, &s->marker_offset);
    }
    char id[33];
    marker_id(s->marker, id);
    if (given != nullptr && given[0] != '\0')
        s->journal = given;
    else if (s->marker.present)
        s->journal = s->marker.journal;
    else if (!journal_path_for(func, flash_path, flash_fd, given, &s->journal)) {
        std::snprintf(s->line, sizeof s->line, DKMGT_MSG_NO_DEFAULT_JOURNAL_GIVE_JOURNAL,
                      flash_path ? flash_path : "");
        return s->kind = State::refused;
    }
    Place place;
    if (!open_place(func, s->journal, owner_of(flash_fd), &place)) {
        std::snprintf(s->line, sizeof s->line, DKMGT_MSG_JOURNAL_CANNOT_USED, s->journal.c_str(),
                      dkmgt_reason_name(reason_get()));
        return s->kind = State::refused;
    }
    int fd = -1;
    switch (open_journal(func, place, owner_of(flash_fd), false, &fd)) {
        case Opened::missing:
            if (!s->marker.present) return s->kind = State::clean;
            if (!same_path(s->marker.journal, place.path)) {
                // Looked for in the wrong place: the marker says where it is.
                const std::string marked = s->marker.journal;
                const MutedText muted;
                if (read_state(func, flash_path, flash_fd, marked.c_str(), offset, s) !=
                    State::interrupted)
                    return s->kind;
                char identity[33];
                to_hex(s->j.image.md5, sizeof s->j.image.md5, identity);
                std::snprintf(s->line, sizeof s->line,
                              DKMGT_MSG_INTERRUPTED_UPGRADE_RERUN_WITH_JOURNAL, identity,
                              marked.c_str());
                DKMGT_TRACE_AS(func, DKMGT_MSG_LINE, s->line);
                return s->kind;
            }
            reason_set(DKMGT_REASON_JOURNAL_MISSING);
            say(func, s, DKMGT_MSG_JOURNAL_OF_REWRITE_MISSING, id, s->marker.journal);
            return s->kind = State::missing;
        case Opened::refused:
            std::snprintf(s->line, sizeof s->line, DKMGT_MSG_JOURNAL_CANNOT_USED,
                          place.path.c_str(), dkmgt_reason_name(reason_get()));
            return s->kind = State::refused;
        case Opened::ok:
            break;
    }
    const Load loaded = load_journal_fd(fd, &s->j);
    ::close(fd);
    switch (loaded) {
        case Load::ok:
            break;
        case Load::missing:
        case Load::damaged:
            reason_set(DKMGT_REASON_JOURNAL_DAMAGED);
            say(func, s, DKMGT_MSG_JOURNAL_DAMAGED, s->journal.c_str());
            return s->kind = State::damaged;
        case Load::unreadable:
            reason_set(DKMGT_REASON_UNREADABLE_FILE);
            say(func, s, DKMGT_MSG_JOURNAL_UNREADABLE, s->journal.c_str());
            return s->kind = State::refused;
    }
    char identity[33];
    to_hex(s->j.image.md5, sizeof s->j.image.md5, identity);
    reason_set(DKMGT_REASON_INTERRUPTED_UPGRADE);
    std::snprintf(s->line, sizeof s->line, DKMGT_MSG_INTERRUPTED_UPGRADE_RERUN, identity);
    if (s->marker.present && std::string(s->marker.journal) != place.path &&
        !same_path(s->marker.journal, place.path))
        std::snprintf(s->line, sizeof s->line, DKMGT_MSG_INTERRUPTED_UPGRADE_RERUN_WITH_JOURNAL,
                      identity, s->marker.journal);
    DKMGT_TRACE_AS(func, DKMGT_MSG_LINE, s->line);
    return s->kind = State::interrupted;
}

// An open flash for the length of a call: the caller's descriptor, or the
// path opened read-only.
struct FlashFd {
    int fd;
    bool own;
    FlashFd(int given, const char *path)
        : fd(given >= 0 ? given : (path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1)),
          own(given < 0) {}
    ~FlashFd() {
        if (own && fd >= 0) ::close(fd);
    }
};

}  // namespace

bool refuse_interrupted(const char *func, const char *flash_path, int flash_fd,
                        const char *journal_path, uint32_t offset, char *message,
                        size_t message_size) {
    FlashFd flash(flash_fd, flash_path);
    if (flash.fd < 0) return false;  // the call itself says it cannot read the flash
    State s;
    const uint64_t at = offset;
    const State::Kind kind = read_state(func, flash_path, flash.fd, journal_path, &at, &s);
    if (kind == State::clean) return false;
    std::snprintf(message, message_size, "%s", s.line);
    return true;
}

namespace {

void fill_status(const Journal &j, const std::string &journal, dkmgt_upgrade_status *st) {
    st->interrupted = 1;
    st->steps_done = j.steps_done;
    std::memcpy(st->image.md5, j.image.md5, sizeof st->image.md5);
    std::memcpy(st->image.signature, j.image.signature, sizeof st->image.signature);
    st->image.image_len = j.image.image_len;
    st->image.has_sha512 = j.image.has_sha512 ? 1 : 0;
    std::memcpy(st->image.sha512, j.image.sha512, sizeof st->image.sha512);
    to_hex(j.image.md5, sizeof j.image.md5, st->identity);
    if (j.image.has_sha512) to_hex(j.image.sha512, sizeof j.image.sha512, st->identity_sha512);
    std::snprintf(st->image_path, sizeof st->image_path, "%s", j.up_path);
    std::snprintf(st->journal_path, sizeof st->journal_path, "%s", journal.c_str());
}

// The 1.1 status and the 1.2 result of a state; the call's result.
int32_t report_state(const State &s, dkmgt_upgrade_status *st, dkmgt_upgrade_result *res) {
    if (res) {
        res->marked = s.marker.present ? 1 : 0;
        if (s.marker.present) {
            to_hex(s.marker.txn_id, sizeof s.marker.txn_id, res->transaction_id);
            std::snprintf(res->marker_journal, sizeof res->marker_journal, "%s", s.marker.journal);
        } else if (s.kind == State::interrupted && s.j.has_binding) {
            to_hex(s.j.txn_id, sizeof s.j.txn_id, res->transaction_id);
        }
        res->journal_missing = s.kind == State::missing ? 1 : 0;
        std::snprintf(res->message, sizeof res->message, "%s",
                      s.kind == State::clean ? "" : s.line);
        res->flash_state = s.kind == State::clean ? DKMGT_FLASH_UNCHANGED : DKMGT_FLASH_INTERRUPTED;
    }
    std::snprintf(st->journal_path, sizeof st->journal_path, "%s", s.journal.c_str());
    switch (s.kind) {
        case State::clean:
            reason_clear();
            return 0;
        case State::interrupted:
            fill_status(s.j, s.journal, st);
            reason_clear();
            return 1;
        case State::damaged:
            st->interrupted = st->damaged = 1;
            return 1;
        case State::missing:
            st->interrupted = 1;
            marker_id(s.marker, st->identity);
            std::memcpy(st->image.md5, s.marker.md5, sizeof st->image.md5);
            st->image.image_len = s.marker.image_len;
            return 1;
        case State::refused:
            if (res && s.marker.present) res->flash_state = DKMGT_FLASH_INTERRUPTED;
            return -1;
    }
    return -1;
}

// One job run on a thread of its own while this one goes on, waited for at
// the end of its scope. The thread takes no signals (a host's handlers stay
// on the host's threads); when none can be started the job is not run, and
// what it would have done ahead is done in its turn.
class Ahead {
public:
    // False when no thread could be started (the job did not run).
    template <class Job>
    bool start(Job job) {
        sigset_t all, was;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &was);
        // The job's lines and keys are those of the call that starts it.
        const TraceSink *sink = trace_sink();
        const KeySource *keys = key_source();
        try {
            thread_ = std::thread([sink, keys, job = std::move(job)]() mutable {
                const TraceSinkScope to(sink);
                const KeySourceScope with(keys);
                job();
            });
        } catch (const std::system_error &) {
        }
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
        return thread_.joinable();
    }
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    ~Ahead() { wait(); }

private:
    std::thread thread_;
};

// Everything one run holds; descriptors closed on every way out.
struct Run {
    const dkmgt_upgrade_params &p;
    bool allow_volatile;
    dkmgt_upgrade_status *status;
    int flash_fd = -1;
    bool own_flash = false;
    int up_fd = -1;
    struct stat up_st {};  // the image as it was opened, before it was judged or digested
    struct stat flash_st {};
    std::string image_path;  // a fresh run's: absolute, as the journal records it
    int journal_fd = -1;
    Place place;
    Journal j;
    JournalDraft draft;
    HeapBytes buf;
    uint64_t write_total = 0, write_done = 0;
    // The sum of each chunk as this run wrote it (16 bytes a chunk, in the
    // read-back's order), so the read-back needs not read the image again;
    // written[c] is 0 for a chunk an earlier run wrote.
    std::vector<uint8_t> sums, written;
    Marker marker;           // as the flash carried it at the start
    bool committed = false;  // a committed journal stands: the flash may differ from before
    bool journal_gone = false;
    bool device_is_old = false;  // a resume: the flash's heads are still the device's old ones
    uint8_t flash_heads[L::kQvHeadBytes] = {};
    char warning[512] = "";

    Run(const dkmgt_upgrade_params &params, bool volatile_ok, dkmgt_upgrade_status *st)
        : p(params), allow_volatile(volatile_ok), status(st) {}
    ~Run() {
        drop_draft(place, &draft);
        if (journal_fd >= 0) ::close(journal_fd);
        if (up_fd >= 0) ::close(up_fd);
        if (own_flash && flash_fd >= 0) dkmgt_flash_close(flash_fd);
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    void progress(int32_t phase, uint64_t done, uint64_t total) const {
        if (p.progress) p.progress(p.progress_ctx, phase, done, total);
    }
};

void journal_progress(void *ctx, uint64_t done, uint64_t total) {
    static_cast<Run *>(ctx)->progress(DKMGT_PHASE_JOURNAL, done, total);
}

// The bytes extent e means to leave at e.to + k .. + n: the journaled old
// bytes of a move (checked against their digest), or the image's bytes with
// the new heads laid over them.
bool intended(const Run &r, const U::Extent &e, uint32_t i, uint64_t k, size_t n, uint8_t *out,
              bool *data_bad) {
    if (e.source == U::Extent::old_flash) {
        if (!pread_full(r.journal_fd, out, n, r.j.data_at[i] + k)) return false;
        if (chunk_matches(r.j, i, k, out, n)) return true;
        *data_bad = true;
        return false;
    }
    const uint64_t at = uint64_t(e.from) + k;
    if (!pread_full(r.up_fd, out, n, at)) return false;
    const uint64_t h0 = r.j.heads_at, h1 = h0 + L::kQvHeadBytes;
    const uint64_t lo = at > h0 ? at : h0, hi = at + n < h1 ? at + n : h1;
    if (lo < hi) std::memcpy(out + (lo - at), r.j.new_heads + (lo - h0), size_t(hi - lo));
    return true;
}

bool data_damaged(const Run &r, const char *name) {
    DKMGT_FAULT_AS(kRunName, DKMGT_MSG_JOURNAL_COPY_DIGEST_MISMATCH, name, r.place.path.c_str());
    return fail(DKMGT_REASON_JOURNAL_DATA_MISMATCH);
}

// The image's bytes are judged (or digested) once and copied later from the
// file: a change in between would reach the flash unjudged. Any write to the
// file moves its change time, so the heads (what makes the device boot the
// new firmware) are written only while the image is the one that was judged.
bool image_same(const Run &r) {
    struct stat now {};
    return ::fstat(r.up_fd, &now) == 0 && now.st_ino == r.up_st.st_ino &&
           now.st_size == r.up_st.st_size && now.st_mtim.tv_sec == r.up_st.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == r.up_st.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == r.up_st.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == r.up_st.st_ctim.tv_nsec;
}

bool image_changed(const Run &r) {
    DKMGT_FAULT_AS(kRunName, DKMGT_MSG_UPGRADE_IMAGE_CHANGED_WHILE_WAS, r.p.up_path);
    return fail(DKMGT_REASON_FILE_CHANGED);
}

// The chunks of kChunk bytes at most the extents are written in.
uint32_t written_chunks(const Journal &j) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < j.extent_num; ++i)
        n += uint32_t((j.extents[i].len + kChunk - 1) / kChunk);
    return n;
}

bool image_unchanged(const Run &r) {
    return image_same(r) || image_changed(r);
}

// The transaction's I/O for the executor: the held flash descriptor, the
// intended bytes read from the journal or the image in chunks, each chunk
// summed on another thread while the next is read into the other buffer and
// written, progress after each chunk; at the end an fdatasync and the step's
// record in the journal.
class TxnIo final : public exec::Io {
public:
    enum Code : int32_t { data_bad = 1, unreadable, write_failed, sync_failed, changed, record };

    TxnIo(Run &r, bool heads)
        : r_(r),
          heads_(heads),
          spare_(static_cast<uint8_t *>(std::malloc(kChunk))),
          behind_(pass::written_sum, spare_ != nullptr) {
        for (uint32_t i = 0, c = 0; i < r.j.extent_num; ++i) {
            first_[i] = c;
            c += uint32_t((r.j.extents[i].len + kChunk - 1) / kChunk);
        }
    }
    size_t piece(const exec::Step &) const override { return kChunk; }
    const uint8_t *fetch(const exec::Step &s, uint64_t k, size_t n, exec::Result *res) override {
        const uint64_t t = behind_.handed();
        uint8_t *const buf = spare_ && t % 2 ? spare_.get() : r_.buf.get();
        if (t >= 2) behind_.ready(t - 2);
        bool bad = false;
        if (intended(r_, r_.j.extents[s.pos], s.pos, k, n, buf, &bad)) return buf;
        res->reason = bad ? DKMGT_REASON_JOURNAL_DATA_MISMATCH : DKMGT_REASON_UNREADABLE_FILE;
        res->code = bad ? data_bad : unreadable;
        return nullptr;
    }
    bool put(const exec::Step &s, uint64_t k, const uint8_t *p, size_t n,
             exec::Result *res) override {
        const size_t c = first_[s.pos] + size_t(k / kChunk);
        behind_.hand(p, n, &r_.sums[c * 16]);
        r_.written[c] = 1;
        if (!pwrite_full(r_.flash_fd, p, n, s.to + k)) {
            res->err = errno;
            res->reason = DKMGT_REASON_WRITE_FAILED;
            res->code = write_failed;
            return false;
        }
        start_writeback(r_.flash_fd, s.to + k, n);
        r_.write_done += n;
        r_.progress(DKMGT_PHASE_WRITE, r_.write_done, r_.write_total);
        return true;
    }
    bool finish(exec::Result *res) override {
        if (::fdatasync(r_.flash_fd) != 0) {
            res->err = errno;
            res->reason = DKMGT_REASON_FLASH_SYNC_FAILED;
            res->code = sync_failed;
            return false;
        }
        // Not recorded done if the image changed while this step read it.
        if (!image_same(r_)) {
            res->reason = DKMGT_REASON_FILE_CHANGED;
            res->code = changed;
            return false;
        }
        if (!append_step(r_.journal_fd, &r_.j, heads_ ? kStepHeads : kStepBody)) {
            res->err = errno;
            res->reason = DKMGT_REASON_JOURNAL_WRITE_FAILED;
            res->code = record;
            return false;
        }
        return true;
    }

private:
    Run &r_;
    bool heads_;
    HeapBytes spare_;
    pass::SumBehind behind_;
    uint32_t first_[U::kMaxExtents] = {};
};

// Writes the extents of the body (or the heads) through the executor, and
// tells how a write stopped.
bool write_extents(Run &r, bool heads) {
    if (!image_unchanged(r)) return false;
    const uint32_t chunks = written_chunks(r.j);
    r.sums.resize(size_t(chunks) * 16);
    r.written.resize(chunks);
    exec::Step steps[U::kMaxExtents];
    const uint32_t n = exec::extent_schedule(r.j.extents, r.j.extent_num, heads, steps);
    TxnIo io(r, heads);
    const exec::Result res = exec::run(steps, n, io);
    if (res.ok()) return true;
    const char *name = res.step < n ? steps[res.step].name : "";
    switch (TxnIo::Code(res.code)) {
        case TxnIo::data_bad:
            return data_damaged(r, name);
        case TxnIo::unreadable:
            DKMGT_FAULT_AS(kRunName, DKMGT_MSG_FAILED_READ_BYTES_PTN, name);
            break;
        case TxnIo::write_failed:
            DKMGT_FAULT_AS(kRunName, DKMGT_MSG_PTN_WRITE_0X_FAILED, name,
                           (unsigned long long)(steps[res.step].to + res.done));
            break;
        case TxnIo::sync_failed:
            DKMGT_FAULT_AS(kRunName, DKMGT_MSG_FAILED_SYNC_FLASH);
            break;
        case TxnIo::changed:
            return image_changed(r);
        case TxnIo::record:
            DKMGT_FAULT_AS(kRunName, DKMGT_MSG_FAILED_RECORD_STEP, r.place.path.c_str());
            break;
    }
    return fail(res.reason);
}

uint64_t extent_bytes(const Journal &j, bool heads) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < j.extent_num; ++i)
        if (j.extents[i].heads == heads) n += j.extents[i].len;
    return n;
}

bool marker_written(MarkerWrite w, const char *what) {
    if (w == MarkerWrite::ok) return true;
    if (w == MarkerWrite::mismatch) {
        DKMGT_FAULT_AS(kRunName, DKMGT_MSG_MARKER_NOT_READ_BACK, what);
        return fail(DKMGT_REASON_VERIFY_MISMATCH);
    }
    DKMGT_FAULT_AS(kRunName, DKMGT_MSG_FAILED_WRITE_FLASH_UPGRADE, what);
    return fail(DKMGT_REASON_WRITE_FAILED);
}

bool mark(Run &r) {
    return marker_written(write_marker(r.flash_fd, r.j, r.place.path), "written");
}

bool apply(Run &r) {
    r.write_total = extent_bytes(r.j, false) + extent_bytes(r.j, true);
    r.write_done = 0;
    if (r.j.steps_done >= 1) r.write_done += extent_bytes(r.j, false);
    if (r.j.steps_done >= 2) r.write_done += extent_bytes(r.j, true);
    r.progress(DKMGT_PHASE_WRITE, r.write_done, r.write_total);
    // The marker is durable before the first byte of the body is written.
    if (r.j.steps_done < 2 && !mark(r)) return false;
    if (r.j.steps_done < 1 && !write_extents(r, false)) return false;
    if (r.j.steps_done < 2 && !write_extents(r, true)) return false;
    return true;
}

// A share of the written ranges to read back: its chunks (of kChunk bytes
// at most, in write order) [first, last), and what it found.
struct Share {
    uint32_t first = 0, last = 0;
    HeapBytes want, got;
    int32_t failed = DKMGT_OK;  // unreadable-file, journal-data-mismatch or verify-mismatch
    uint32_t extent = 0;
    uint64_t at = 0;  // flash offset of the chunk that failed
    std::atomic<uint64_t> done{0};
};

// Reads a share back and compares it with what was meant; only reads, so it
// may run on a thread of its own. other (may be null) is the share read on
// another thread, counted in the progress this one reports.
void read_back(const Run &r, Share *s, const Share *other) {
    uint32_t c = 0;
    for (uint32_t i = 0; i < r.j.extent_num; ++i) {
        const U::Extent &e = r.j.extents[i];
        for (uint64_t k = 0; k < e.len; k += kChunk, ++c) {
            if (c < s->first || c >= s->last) continue;
            const size_t n = size_t(e.len - k < kChunk ? e.len - k : kChunk);
            s->extent = i;
            s->at = e.to + k;
            // Bytes this run wrote are known by the sum taken as they were
            // written, a move's by its chunk digest: neither the image nor
            // the journal need be read again.
            const bool summed = c < r.written.size() && r.written[c];
            if (summed || (e.source == U::Extent::old_flash && r.j.has_binding)) {
                if (!pread_full(r.flash_fd, s->got.get(), n, e.to + k)) {
                    s->failed = DKMGT_REASON_UNREADABLE_FILE;
                    return;
                }
                uint8_t sum[16];
                if (summed) pass::written_sum(s->got.get(), n, sum);
                if (summed ? std::memcmp(sum, &r.sums[size_t(c) * 16], 16) != 0
                           : !chunk_matches(r.j, i, k, s->got.get(), n)) {
                    s->failed = DKMGT_REASON_VERIFY_MISMATCH;
                    return;
                }
                s->done += n;
                if (other) r.progress(DKMGT_PHASE_VERIFY, s->done + other->done, r.write_total);
                continue;
            }
            bool data_bad = false;
            if (!intended(r, e, i, k, n, s->want.get(), &data_bad) ||
                !pread_full(r.flash_fd, s->got.get(), n, e.to + k)) {
                s->failed =
                    data_bad ? DKMGT_REASON_JOURNAL_DATA_MISMATCH : DKMGT_REASON_UNREADABLE_FILE;
                return;
            }
            if (std::memcmp(s->want.get(), s->got.get(), n) != 0) {
                s->failed = DKMGT_REASON_VERIFY_MISMATCH;
                return;
            }
            s->done += n;
            if (other) r.progress(DKMGT_PHASE_VERIFY, s->done + other->done, r.write_total);
        }
    }
}

// The written ranges, read back from the device (the cached pages dropped
// first: the flash is clean after the fdatasync) and compared, in two halves
// on two threads: the device serves two readers faster than one.
bool verify(Run &r) {
    (void)::posix_fadvise(r.flash_fd, 0, 0, POSIX_FADV_DONTNEED);
    const uint32_t chunks = written_chunks(r.j);
    Share shares[2];
    shares[0].last = shares[1].first = chunks / 2;
    shares[1].last = chunks;
    for (Share &s : shares) {
        s.want.reset(static_cast<uint8_t *>(std::malloc(kChunk)));
        s.got.reset(static_cast<uint8_t *>(std::malloc(kChunk)));
        if (!s.want || !s.got) return fail(DKMGT_REASON_NO_MEMORY);
    }
    r.progress(DKMGT_PHASE_VERIFY, 0, r.write_total);
    {
        Ahead second;
        const bool apart = second.start([&r, &shares] { read_back(r, &shares[1], nullptr); });
        read_back(r, &shares[0], &shares[1]);
        if (!apart) read_back(r, &shares[1], &shares[0]);
    }
    r.progress(DKMGT_PHASE_VERIFY, r.write_total, r.write_total);
    for (const Share &s : shares) {
        const char *name = r.j.extents[s.extent].name;
        if (s.failed == DKMGT_REASON_JOURNAL_DATA_MISMATCH) return data_damaged(r, name);
        if (s.failed == DKMGT_REASON_UNREADABLE_FILE) {
            DKMGT_FAULT_AS(kRunName, DKMGT_MSG_FAILED_READ_PTN_BACK, name);
            return fail(DKMGT_REASON_UNREADABLE_FILE);
        }
        if (s.failed == DKMGT_REASON_VERIFY_MISMATCH) {
            DKMGT_TRACE_AS(kRunName, DKMGT_MSG_VERIFY_FAILED_PTN_NEAR_0X, name,
                           (unsigned long long)s.at);
            // The next run writes everything again, the marker first: the
            // flash is again being rewritten.
            (void)mark(r);
            (void)append_step(r.journal_fd, &r.j, kStepRedo);
            return fail(DKMGT_REASON_VERIFY_MISMATCH);
        }
    }
    return true;
}

// The marker cleared once the new heads are durable and read back, then the
// journal removed. Once the journal's name is gone the flash is finished: a
// folder that cannot be synced only leaves a warning.
bool finish(Run &r) {
    if (!marker_written(clear_marker(r.flash_fd, r.j), "cleared")) return false;
    ::close(r.journal_fd);
    r.journal_fd = -1;
    if (!remove_journal(r.place)) {
        DKMGT_FAULT_AS(kRunName, DKMGT_MSG_FAILED_REMOVE_JOURNAL, r.place.path.c_str());
        return fail(DKMGT_REASON_JOURNAL_WRITE_FAILED);
    }
    r.journal_gone = true;
    if (!sync_place(r.place)) {
        std::snprintf(r.warning, sizeof r.warning, DKMGT_MSG_FLASH_HOLDS_NEW_FIRMWARE_BUT,
                      r.place.path.c_str());
        DKMGT_TRACE_AS(kRunName, DKMGT_MSG_WARNING, r.warning);
    }
    return true;
}

uint32_t qvhead_size(const ptn_table &t) {
    for (uint32_t i = 0; i < t.ptn_num && i < L::kMaxPtns; ++i)
        if (std::strncmp(t.ptns[i].name, "qvHead", sizeof t.ptns[i].name) == 0)
            return t.ptns[i].size;
    return 0;
}

// The journal of an image: the plan of the image over the device's heads
// (the flash's own, or device_heads: those the device had before the
// upgrade), its identity, the new heads with the device's factory digests,
// and where the marker goes. saved: also read the bytes the marker replaces.
bool plan_journal(const Run &r, const verdict::ImageIdentity &id, Journal *out,
                  const uint8_t *device_heads = nullptr, bool saved = true) {
    std::unique_ptr<verdict::PlanInputs> in(new (std::nothrow) verdict::PlanInputs);
    if (!in) return fail(DKMGT_REASON_NO_MEMORY);
    if (!verdict::load_plan_inputs(r.flash_fd, r.p.offset, r.up_fd, in.get(), device_heads))
        return false;
    U::Plan plan;
    const char *flash_path = r.p.flash_path ? r.p.flash_path : "";
    if (!U::make_plan(U::whole_update(in->old_table, in->new_table, in->index, in->up_len,
                                      in->flash_len, flash_path),
                      &plan)) {
        U::print_refusal(kRunName, plan);
        return fail(U::refusal_reason(plan.refusal));
    }
    Journal &j = *out;
    j = Journal{};
    j.offset = r.p.offset;
    if (!find_upgrade_qv_head(in->up_heads, L::kUpgradeDataOffset, &j.heads_at))
        return fail(DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
    j.flash_len = uint64_t(in->flash_len);
    j.image = id;
    j.checks_passed = 1;
    j.options = r.p.options;
    std::snprintf(j.up_path, sizeof j.up_path, "%s",
                  r.image_path.empty() ? r.p.up_path : r.image_path.c_str());
    std::memcpy(j.new_heads, in->new_heads, sizeof j.new_heads);
    U::carry_factory_digests(in->flash_heads, j.new_heads);
    j.extent_num = U::plan_extents(plan, j.extents);
    j.has_binding = true;
    std::memcpy(j.old_heads, in->flash_heads, sizeof j.old_heads);
    if (saved) {
        if (!place_marker(r.flash_fd, qvhead_size(in->old_table), &j))
            return fail(DKMGT_REASON_UNREADABLE_FILE);
    } else {
        // The place alone: the flash's bytes there may be the marker by now.
        Journal probe = j;
        if (!place_marker(r.flash_fd, qvhead_size(in->old_table), &probe))
            return fail(DKMGT_REASON_UNREADABLE_FILE);
        j.marker_at = probe.marker_at;
        j.marker_covered = probe.marker_covered;
    }
    return true;
}

// The image is digested on a thread of its own while this one writes the
// journal's data (the moves' old bytes) and syncs it, so the device works
// during the check's CPU time. The moves are planned first, quietly, from the
// image as it stands (a refusal is told in its turn, after the check), and
// their data is used only when the judged image's plan lays it out the same
// way. That thread only reads: every write and sync of the upgrade stays on
// this thread, in one order. A refused image leaves nothing behind (the
// temporary file is removed).
void ahead_of_the_check(Run &r, verdict::ImageDigests *digests) {
    const bool strong = !strong_keys_empty();
    {
        const MutedText muted;
        const ReasonKept kept;
        verdict::ImageIdentity id{};
        id.has_sha512 = strong;
        if (!plan_journal(r, id, &r.draft.j)) return;
    }
    Ahead digester;
    digester.start([&r, strong, digests] { verdict::take_digests(r.up_fd, strong, digests); });
    (void)draft_journal(r.place, r.flash_fd, &r.draft);
}

// A fresh run's image and journal must be there, unchanged, for the resume
// after a power loss: a regular file found again by its absolute path, on
// storage that keeps it and that the upgrade does not rewrite.
bool resumable(Run &r) {
    struct stat folder;
    if (::fstat(r.place.dir, &folder) != 0) return fail(DKMGT_REASON_UNREADABLE_FILE);
    return device::image_findable(kRunName, r.p.up_path, r.up_st, sizeof r.j.up_path,
                                  &r.image_path) &&
           device::image_durable(kRunName, r.up_fd, r.p.up_path, r.allow_volatile) &&
           device::off_the_flash(kRunName, r.flash_st, r.up_st, "image", r.image_path.c_str()) &&
           device::off_the_flash(kRunName, r.flash_st, folder, "journal", r.place.path.c_str());
}

bool begin(Run &r) {
    if (!place_durable(kRunName, r.place, r.allow_volatile)) return false;
    if (!resumable(r)) return false;
    const uint64_t up_len = uint64_t(::lseek(r.up_fd, 0, SEEK_END));
    r.progress(DKMGT_PHASE_CHECK, 0, up_len);
    dkmgt_verdict verdict{};
    verdict::ImageIdentity id{};
    dkmgt_verdict *rows = r.status ? &r.status->verdict : &verdict;
    const std::string sig = verdict::strong_sig_path(r.p.up_path, r.p.sig_path);
    verdict::ImageDigests digests;
    ahead_of_the_check(r, &digests);
    if (!verdict::judge(r.flash_fd, r.p.offset, r.up_fd, sig.c_str(), r.p.options, rows, &id,
                        &digests)) {
        DKMGT_FAULT_AS(kRunName, DKMGT_MSG_NOT_ALLOWED);
        return false;
    }
    r.progress(DKMGT_PHASE_CHECK, up_len, up_len);
    if (!plan_journal(r, id, &r.j)) return false;
    new_txn_id(r.j.txn_id);
    if (r.place.path.size() >= kMarkerPathRoom) {
        DKMGT_FAULT_AS(kRunName, DKMGT_MSG_JOURNAL_PATH_TOO_LONG_FLASH, r.place.path.c_str(),
                       unsigned(kMarkerPathRoom - 1));
        return fail(DKMGT_REASON_INVALID_ARGUMENT);
    }
    r.progress(DKMGT_PHASE_JOURNAL, 0, 0);
    errno = 0;
    WriteFailure why = WriteFailure::none;
    r.journal_fd = write_journal(r.place, &r.j, r.flash_fd, journal_progress, &r, &r.draft, &why);
    if (r.journal_fd >= 0) {
        r.committed = true;
        return true;
    }
    const int err = errno;
    // A commit whose folder could not be synced may stand after all.
    int fd = -1;
    if (open_journal(kRunName, r.place, owner_of(r.flash_fd), false, &fd) == Opened::ok) {
        ::close(fd);
        r.committed = true;
    }
    if (r.committed)
        DKMGT_TRACE_AS(kRunName, DKMGT_MSG_JOURNAL_WAS_COMMITTED_BUT_FOLDER, r.place.path.c_str());
    else if (why == WriteFailure::untrusted_name)
        DKMGT_TRACE_AS(kRunName, DKMGT_MSG_TEMPORARY_JOURNAL_EXISTS_CANNOT_REPLACED,
                       r.place.folder.c_str(), r.place.tmp.c_str());
    else if (why == WriteFailure::data_lost)
        DKMGT_TRACE_AS(kRunName, DKMGT_MSG_JOURNAL_NOT_READ_BACK, r.place.path.c_str());
    else
        DKMGT_ERRNO_AS(kRunName, DKMGT_MSG_FAILED_WRITE_JOURNAL_FLASH, r.place.path.c_str(),
                       err != 0 ? std::strerror(err) : "cannot write");
    return fail(why == WriteFailure::untrusted_name ? DKMGT_REASON_JOURNAL_UNTRUSTED
                                                    : DKMGT_REASON_JOURNAL_WRITE_FAILED);
}

// The journal's identity decides what is compared: its SHA-512 too when it
// was begun under the strong-key policy.
bool same_identity(const verdict::ImageIdentity &a, const verdict::ImageIdentity &b) {
    return a.image_len == b.image_len && std::memcmp(a.md5, b.md5, sizeof a.md5) == 0 &&
           std::memcmp(a.signature, b.signature, sizeof a.signature) == 0 &&
           (!b.has_sha512 ||
            (a.has_sha512 && std::memcmp(a.sha512, b.sha512, sizeof a.sha512) == 0));
}

// The journal's plan against the one the image and the device's old heads
// give: nothing in a journal chooses where bytes go.
bool same_plan(const Journal &a, const Journal &b) {
    if (a.offset != b.offset || a.heads_at != b.heads_at || a.flash_len != b.flash_len ||
        a.extent_num != b.extent_num ||
        std::memcmp(a.new_heads, b.new_heads, sizeof a.new_heads) != 0)
        return false;
    for (uint32_t i = 0; i < a.extent_num; ++i) {
        const U::Extent &x = a.extents[i], &y = b.extents[i];
        if (x.source != y.source || x.heads != y.heads || x.from != y.from || x.to != y.to ||
            x.len != y.len || std::strncmp(x.name, y.name, sizeof x.name) != 0)
            return false;
    }
    return !a.has_binding || !b.has_binding ||
           (a.marker_at == b.marker_at && a.marker_covered == b.marker_covered);
}

bool overwritten(const Journal &j, const U::Extent &move) {
    for (uint32_t i = 0; i < j.extent_num; ++i)
        if (j.extents[i].to < move.from + uint64_t(move.len) &&
            move.from < j.extents[i].to + uint64_t(j.extents[i].len))
            return true;
    return false;
}

// The moved data against the flash wherever its old place still holds it:
// every move when the flash was never touched (no marker, no step), else the
// moves whose old place no write reaches.
bool data_matches_flash(Run &r) {
    if (!r.j.has_binding) return true;
    const bool untouched = r.j.marker_at != 0 && !r.marker.present && r.j.record_num == 0;
    for (uint32_t i = 0; i < r.j.extent_num; ++i) {
        const U::Extent &e = r.j.extents[i];
        if (e.source != U::Extent::old_flash || (!untouched && overwritten(r.j, e))) continue;
        for (uint64_t k = 0; k < e.len; k += kChunk) {
            const size_t n = size_t(e.len - k < kChunk ? e.len - k : kChunk);
            if (!pread_full(r.flash_fd, r.buf.get(), n, e.from + k))
                return fail(DKMGT_REASON_UNREADABLE_FILE);
            if (!chunk_matches(r.j, i, k, r.buf.get(), n)) {
                DKMGT_FAULT_AS(kRunName, DKMGT_MSG_JOURNAL_HOLDS_OTHER_BYTES_PTN,
                               r.place.path.c_str(), e.name);
                return fail(DKMGT_REASON_JOURNAL_DATA_MISMATCH);
            }
        }
    }
    return true;
}

bool another_flash(const Run &r, const char *what) {
    char jid[33] = "", fid[33] = "";
    to_hex(r.j.txn_id, sizeof r.j.txn_id, jid);
    to_hex(r.marker.txn_id, sizeof r.marker.txn_id, fid);
    DKMGT_FAULT_AS(kRunName, DKMGT_MSG_JOURNAL_OF_ANOTHER_FLASH, r.place.path.c_str(),
                   r.j.has_binding ? jid : "of 1.1", r.p.flash_path ? r.p.flash_path : "",
                   r.marker.present ? ", transaction " : "", r.marker.present ? fid : "", what);
    return fail(DKMGT_REASON_JOURNAL_OF_ANOTHER_FLASH);
}

// The device's heads the journal's plan stands on: kept in a journal of
// 1.2, the flash's own in one of 1.1 while its heads step is not done.
bool bound_to_flash(Run &r, const uint8_t **device_heads) {
    *device_heads = nullptr;
    const off_t flash_len = ::lseek(r.flash_fd, 0, SEEK_END);
    if (r.j.offset != r.p.offset || uint64_t(flash_len) != r.j.flash_len)
        return another_flash(r, DKMGT_MSG_ANOTHER_QVHEAD_OFFSET_OR_FLASH);
    if (r.marker.present && r.j.has_binding &&
        std::memcmp(r.marker.txn_id, r.j.txn_id, sizeof r.j.txn_id) != 0)
        return another_flash(r, DKMGT_MSG_FLASH_BEING_REWRITTEN_ANOTHER_TRANSACTION);
    uint8_t heads[L::kQvHeadBytes];
    if (!pread_full(r.flash_fd, heads, sizeof heads, r.j.offset))
        return fail(DKMGT_REASON_UNREADABLE_FILE);
    if (!r.j.has_binding) {
        // A 1.1 journal keeps no old heads: the flash's are the old ones only
        // while no step was ever recorded.
        r.device_is_old = r.j.record_num == 0;
        if (r.device_is_old) std::memcpy(r.flash_heads, heads, sizeof heads);
        *device_heads = r.device_is_old ? r.flash_heads : nullptr;
        return true;
    }
    // The marker of the same transaction binds them; without it, the heads:
    // the old ones until a step is recorded, the new ones once the heads
    // step is, either (or a torn mix) in between.
    const bool old_heads = std::memcmp(heads, r.j.old_heads, sizeof heads) == 0;
    const bool new_heads = std::memcmp(heads, r.j.new_heads, sizeof heads) == 0;
    // After a redo the heads may hold anything the failed write left.
    const bool bound = r.marker.present || (r.j.steps_done == 2 && new_heads) ||
                       (r.j.steps_done == 1) ||
                       (r.j.steps_done == 0 && (old_heads || r.j.record_num > 0));
    if (!bound) {
        char jf[33], ff[33];
        to_hex(r.j.old_heads + L::qv::kFactoryInfoMd5, 16, jf);
        to_hex(heads + L::qv::kFactoryInfoMd5, 16, ff);
        char what[160];
        std::snprintf(what, sizeof what, DKMGT_MSG_HEADS_DIFFER_FACTORYINFO_JOURNAL_FLASH, jf, ff);
        return another_flash(r, what);
    }
    r.device_is_old = old_heads;
    *device_heads = r.j.old_heads;
    return true;
}

// A committed journal: only its own image, on its own flash, finishes it,
// and only with the plan that image gives and a judgement with today's keys.
bool resume(Run &r) {
    char was[33], is[33];
    to_hex(r.j.image.md5, sizeof r.j.image.md5, was);
    const uint64_t up_len = uint64_t(::lseek(r.up_fd, 0, SEEK_END));
    r.progress(DKMGT_PHASE_CHECK, 0, up_len);
    const bool strong = !strong_keys_empty();
    verdict::ImageIdentity id{};
    if (!image_identity(r.up_fd, r.j.image.has_sha512 || strong, &id)) {
        DKMGT_FAULT_AS(kRunName, DKMGT_MSG_READ_FILE, r.p.up_path);
        return fail(DKMGT_REASON_UNREADABLE_FILE);
    }
    if (!same_identity(id, r.j.image)) {
        to_hex(id.md5, sizeof id.md5, is);
        DKMGT_FAULT_AS(kRunName, DKMGT_MSG_INTERRUPTED_UPGRADE_OTHER_IMAGE, was, r.j.up_path, is);
        return fail(DKMGT_REASON_JOURNAL_OF_ANOTHER_IMAGE);
    }
    const uint8_t *device_heads = nullptr;
    if (!bound_to_flash(r, &device_heads)) return false;
    // The plan again, from the image and the device's old heads; a 1.1
    // journal once a step is recorded keeps its own (the flash's old heads
    // may be gone).
    if (device_heads != nullptr) {
        Journal derived;
        bool planned;
        {
            const MutedText muted;
            planned = plan_journal(r, id, &derived, device_heads, false);
        }
        if (!planned || !same_plan(derived, r.j)) {
            reason_clear();
            DKMGT_FAULT_AS(kRunName, DKMGT_MSG_JOURNAL_PLANS_OTHER_WRITES_THAN,
                           r.place.path.c_str(), r.p.up_path);
            return fail(DKMGT_REASON_JOURNAL_PLAN_MISMATCH);
        }
    }
    if (!data_matches_flash(r)) return false;
    // Judged again with the keys and options given now: while the device's
    // old heads are on the flash every check, once they may not be the
    // signatures alone (the device may be the new firmware by then).
    dkmgt_verdict verdict{};
    dkmgt_verdict *rows = r.status ? &r.status->verdict : &verdict;
    const std::string sig = verdict::strong_sig_path(r.p.up_path, r.p.sig_path);
    const bool judged =
        r.device_is_old ? verdict::judge(r.flash_fd, r.p.offset, r.up_fd, sig.c_str(), r.p.options,
                                         rows, nullptr)
                        : verdict::judge_signatures(r.up_fd, sig.c_str(), r.p.options, id, rows);
    if (!judged) {
        DKMGT_FAULT_AS(kRunName, DKMGT_MSG_INTERRUPTED_UPGRADE_FINISHED_IMAGE_REFUSED, was,
                       dkmgt_reason_name(reason_get()));
        return false;
    }
    r.progress(DKMGT_PHASE_CHECK, up_len, up_len);
    DKMGT_TRACE_AS(kRunName, DKMGT_MSG_RESUMING_INTERRUPTED_UPGRADE, was, r.j.up_path);
    if (r.status) r.status->resumed = 1;
    return true;
}

bool open_files(Run &r) {
    if (r.p.flash_fd >= 0) {
        r.flash_fd = r.p.flash_fd;
        if (::fstat(r.flash_fd, &r.flash_st) != 0) return fail(DKMGT_REASON_UNREADABLE_FILE);
        if (!device::flash_kind_usable(kRunName, r.p.flash_path ? r.p.flash_path : "the flash",
                                       r.flash_st))
            return false;
        if (dkmgt_flash_lock(r.flash_fd, 1, 0) != 0) return false;
    } else {
        r.flash_fd = dkmgt_flash_open(r.p.flash_path, 1, r.p.wait_seconds);
        if (r.flash_fd < 0) return false;
        r.own_flash = true;
        if (::fstat(r.flash_fd, &r.flash_st) != 0) return fail(DKMGT_REASON_UNREADABLE_FILE);
    }
    (void)read_marker(r.flash_fd, r.p.offset, &r.marker);
    // From here a marked flash is an interrupted one, whatever else fails.
    r.committed = r.marker.present;
    std::string journal;
    const bool given = r.p.journal_path != nullptr && r.p.journal_path[0] != '\0';
    if (!given && r.marker.present)
        journal = r.marker.journal;
    else if (!journal_path_for(kRunName, r.p.flash_path, r.flash_fd, r.p.journal_path, &journal))
        return false;
    if (!open_place(kRunName, journal, owner_of(r.flash_fd), &r.place)) return false;
    if (r.marker.present && !same_path(r.marker.journal, r.place.path)) {
        char id[33];
        marker_id(r.marker, id);
        DKMGT_FAULT_AS(kRunName, DKMGT_MSG_INTERRUPTED_UPGRADE_FLASH_BEING_REWRITTEN, id,
                       r.marker.journal, r.place.path.c_str());
        return fail(DKMGT_REASON_INTERRUPTED_UPGRADE);
    }
    // Never waits on a FIFO: a fresh run refuses anything but a regular file.
    r.up_fd = ::open(r.p.up_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (r.up_fd < 0 || ::fstat(r.up_fd, &r.up_st) != 0) {
        DKMGT_FAULT_AS(kRunName, DKMGT_MSG_FAILED_OPEN_FILE, r.p.up_path);
        return fail(DKMGT_REASON_UNREADABLE_FILE);
    }
    if (S_ISREG(r.up_st.st_mode))
        ::fcntl(r.up_fd, F_SETFL, ::fcntl(r.up_fd, F_GETFL) & ~O_NONBLOCK);
    r.buf.reset(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (!r.buf) return fail(DKMGT_REASON_NO_MEMORY);
    return true;
}

bool run(Run &r) {
    if (!open_files(r)) return false;
    discard_temporary(r.place);
    switch (open_journal(kRunName, r.place, owner_of(r.flash_fd), true, &r.journal_fd)) {
        case Opened::refused:
            return false;
        case Opened::missing:
            if (r.marker.present) {
                char id[33];
                marker_id(r.marker, id);
                DKMGT_FAULT_AS(kRunName, DKMGT_MSG_JOURNAL_OF_REWRITE_MISSING_LINE, id,
                               r.marker.journal);
                return fail(DKMGT_REASON_JOURNAL_MISSING);
            }
            if (!begin(r)) return false;
            break;
        case Opened::ok:
            // Interrupted from here on, whatever the journal turns out to be.
            r.committed = true;
            switch (load_journal_fd(r.journal_fd, &r.j)) {
                case Load::ok:
                    if (r.status) fill_status(r.j, r.place.path, r.status);
                    if (!resume(r)) return false;
                    break;
                case Load::missing:
                case Load::damaged:
                    if (r.status) {
                        r.status->interrupted = r.status->damaged = 1;
                        std::snprintf(r.status->journal_path, sizeof r.status->journal_path, "%s",
                                      r.place.path.c_str());
                    }
                    DKMGT_FAULT_AS(kRunName, DKMGT_MSG_JOURNAL_DAMAGED_LINE, r.place.path.c_str());
                    return fail(DKMGT_REASON_JOURNAL_DAMAGED);
                case Load::unreadable:
                    DKMGT_FAULT_AS(kRunName, DKMGT_MSG_FAILED_READ_JOURNAL, r.place.path.c_str());

                    return fail(DKMGT_REASON_UNREADABLE_FILE);
            }
            break;
    }
    if (r.status) fill_status(r.j, r.place.path, r.status);
    if (!apply(r) || (r.p.verify && !verify(r)) || !finish(r)) return false;
    if (r.status) {
        r.status->interrupted = 0;
        r.status->steps_done = 2;
    }
    return true;
}

bool params_usable(const dkmgt_upgrade_params *params) {
    return params != nullptr && params->up_path != nullptr &&
           (params->flash_fd >= 0 || params->flash_path != nullptr);
}

// The run behind both entries; res (may be null) gets the 1.2 account.
int32_t execute(const dkmgt_upgrade_params &p, bool allow_volatile, dkmgt_upgrade_status *status,
                dkmgt_upgrade_result *res) {
    Run r(p, allow_volatile, status);
    const bool done = run(r);
    if (res == nullptr) return done ? 0 : -1;
    res->reason = reason_get();
    if (!done) std::snprintf(res->message, sizeof res->message, "%s", message_get());
    res->flash_state = done || r.journal_gone
                           ? DKMGT_FLASH_UPGRADED
                           : (r.committed ? DKMGT_FLASH_INTERRUPTED : DKMGT_FLASH_UNCHANGED);
    std::snprintf(res->warning, sizeof res->warning, "%s", r.warning);
    const Marker &m = r.marker;
    res->marked = m.present && !done ? 1 : 0;
    res->journal_missing = res->reason == DKMGT_REASON_JOURNAL_MISSING ? 1 : 0;
    if (m.present) std::snprintf(res->marker_journal, sizeof res->marker_journal, "%s", m.journal);
    if (r.j.has_binding)
        to_hex(r.j.txn_id, sizeof r.j.txn_id, res->transaction_id);
    else if (m.present)
        to_hex(m.txn_id, sizeof m.txn_id, res->transaction_id);
    if (status) res->status = *status;
    return done ? 0 : -1;
}

// The request's size says which of its fields the host knows.
bool request_usable(const dkmgt_upgrade_request *req, const dkmgt_upgrade_result *res,
                    bool needs_image) {
    if (req == nullptr || req->size < sizeof(dkmgt_upgrade_request) ||
        (res != nullptr && res->size < sizeof(dkmgt_upgrade_result)))
        return false;
    const dkmgt_upgrade_params &p = req->params;
    return (p.flash_fd >= 0 || p.flash_path != nullptr) && (!needs_image || p.up_path != nullptr);
}

void reset_result(dkmgt_upgrade_result *res) {
    if (res == nullptr) return;
    const uint32_t size = res->size;
    std::memset(res, 0, sizeof *res);
    res->size = size;
}

}  // namespace

bool firmware_upgrade_refused(const char *func, const char *flash_path, uint32_t offset) {
    FlashFd flash(-1, flash_path);
    if (flash.fd < 0) return false;  // the entry says it cannot read it, as before
    Marker m;
    std::string journal;
    if (read_marker(flash.fd, offset, &m)) {
        DKMGT_TRACE_AS(func, DKMGT_MSG_FLASH_BEING_REWRITTEN_INTERRUPTED_UPGRADE, flash_path,
                       m.journal);
    } else {
        const MutedText muted;
        const ReasonKept kept;
        Journal j;
        if (!journal_path_for(func, flash_path, flash.fd, nullptr, &journal) ||
            load_journal(journal.c_str(), &j) == Load::missing)
            return false;
    }
    if (!m.present)
        DKMGT_FAULT_AS(func, DKMGT_MSG_FLASH_HOLDS_INTERRUPTED_UPGRADE_JOURNAL, flash_path,
                       journal.c_str());
    reason_set(DKMGT_REASON_INTERRUPTED_UPGRADE);
    return true;
}

}  // namespace dkmgt::txn

using namespace dkmgt;

extern "C" {

DKMGT_API void dkmgt_upgrade_params_init(dkmgt_upgrade_params *params) {
    reason_clear();
    if (params == nullptr) return;
    *params = dkmgt_upgrade_params{};
    params->flash_fd = -1;
    params->verify = 1;
}

DKMGT_API int32_t dkmgt_upgrade_run(const dkmgt_upgrade_params *params,
                                    dkmgt_upgrade_status *status) {
    reason_clear();
    if (status) *status = dkmgt_upgrade_status{};
    if (!txn::params_usable(params)) {
        DKMGT_FAULT(DKMGT_MSG_INVALID_PARAMS);
        reason_set(DKMGT_REASON_BAD_UPGRADE_PARAMS);
        return -1;
    }
    return txn::execute(*params, false, status, nullptr);
}

DKMGT_API int32_t dkmgt_upgrade_status_get(const char *flash_path, int32_t flash_fd,
                                           const char *journal_path, dkmgt_upgrade_status *status) {
    reason_clear();
    if (status == nullptr || (flash_fd < 0 && flash_path == nullptr)) {
        DKMGT_FAULT(DKMGT_MSG_INVALID_PARAMS);
        reason_set(DKMGT_REASON_BAD_UPGRADE_PARAMS);
        return -1;
    }
    *status = dkmgt_upgrade_status{};
    txn::FlashFd flash(flash_fd, flash_path);
    if (flash.fd < 0) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        return -1;
    }
    txn::State s;
    {
        const MutedText muted;  // a state is told by the record, not by lines
        (void)txn::read_state(txn::kStateName, flash_path, flash.fd, journal_path, nullptr, &s);
    }
    return txn::report_state(s, status, nullptr);
}

DKMGT_API void dkmgt_upgrade_request_init(dkmgt_upgrade_request *req) {
    reason_clear();
    if (req == nullptr) return;
    *req = dkmgt_upgrade_request{};
    req->size = sizeof *req;
    dkmgt_upgrade_params_init(&req->params);
}

DKMGT_API void dkmgt_upgrade_result_init(dkmgt_upgrade_result *res) {
    reason_clear();
    if (res == nullptr) return;
    std::memset(res, 0, sizeof *res);
    res->size = sizeof *res;
}

DKMGT_API int32_t dkmgt_upgrade_execute(const dkmgt_upgrade_request *req,
                                        dkmgt_upgrade_result *res) {
    reason_clear();
    txn::reset_result(res);
    if (!txn::request_usable(req, res, true)) {
        DKMGT_FAULT(DKMGT_MSG_INVALID_PARAMS);
        reason_set(DKMGT_REASON_BAD_UPGRADE_PARAMS);
        if (res) res->reason = DKMGT_REASON_BAD_UPGRADE_PARAMS;
        return -1;
    }
    auto status = std::make_unique<dkmgt_upgrade_status>();
    return txn::execute(req->params, req->journal_volatile != 0, status.get(), res);
}

DKMGT_API int32_t dkmgt_upgrade_state(const dkmgt_upgrade_request *req, dkmgt_upgrade_result *res) {
    reason_clear();
    txn::reset_result(res);
    if (!txn::request_usable(req, res, false) || res == nullptr) {
        DKMGT_FAULT(DKMGT_MSG_INVALID_PARAMS);
        reason_set(DKMGT_REASON_BAD_UPGRADE_PARAMS);
        return -1;
    }
    const dkmgt_upgrade_params &p = req->params;
    txn::FlashFd flash(p.flash_fd, p.flash_path);
    if (flash.fd < 0) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        res->reason = DKMGT_REASON_UNREADABLE_FILE;
        return -1;
    }
    auto s = std::make_unique<txn::State>();
    const uint64_t at = p.offset;
    {
        const MutedText muted;
        (void)txn::read_state(txn::kStateName, p.flash_path, flash.fd, p.journal_path,
                              req->offset_known ? &at : nullptr, s.get());
    }
    const int32_t r = txn::report_state(*s, &res->status, res);
    res->reason = reason_get();
    return r;
}

DKMGT_API int32_t dkmgt_upgrade_marker_clear(const dkmgt_upgrade_request *req, uint32_t confirm,
                                             dkmgt_upgrade_result *res) {
    reason_clear();
    txn::reset_result(res);
    if (!txn::request_usable(req, res, false) || confirm != DKMGT_GIVE_UP_JOURNALED_DATA) {
        DKMGT_FAULT(DKMGT_MSG_MARKER_CLEAR_REFUSED);
        reason_set(DKMGT_REASON_INVALID_ARGUMENT);
        if (res) res->reason = DKMGT_REASON_INVALID_ARGUMENT;
        return -1;
    }
    const dkmgt_upgrade_params &p = req->params;
    const bool own = p.flash_fd < 0;
    const int fd = own ? dkmgt_flash_open(p.flash_path, 1, p.wait_seconds) : p.flash_fd;
    if (fd < 0 || (!own && dkmgt_flash_lock(fd, 1, 0) != 0)) {
        if (res) res->reason = reason_get();
        return -1;
    }
    auto s = std::make_unique<txn::State>();
    const uint64_t at = p.offset;
    const txn::State::Kind kind =
        txn::read_state("dkmgt_upgrade_marker_clear", p.flash_path, fd, p.journal_path,
                        req->offset_known ? &at : nullptr, s.get());
    int32_t result = -1;
    if (!s->marker.present) {
        reason_clear();
        result = 0;  // nothing to clear
    } else if (kind == txn::State::interrupted || kind == txn::State::damaged) {
        // A journal is there: the upgrade can be finished, or a person must
        // look at it first.
        reason_set(DKMGT_REASON_INTERRUPTED_UPGRADE, true);
    } else if (txn::erase_marker(fd, s->marker_offset) != txn::MarkerWrite::ok) {
        DKMGT_FAULT(DKMGT_MSG_FAILED_CLEAR_FLASH_UPGRADE);
        reason_set(DKMGT_REASON_WRITE_FAILED, true);
    } else {
        reason_clear();
        DKMGT_TRACE(DKMGT_MSG_UPGRADE_MARKER_FLASH_CLEARED_DATA);
        result = 0;
    }
    if (res) {
        res->reason = reason_get();
        res->flash_state = result == 0 ? DKMGT_FLASH_UNCHANGED : DKMGT_FLASH_INTERRUPTED;
        std::snprintf(res->message, sizeof res->message, "%s", s->line);
    }
    if (own) (void)dkmgt_flash_close(fd);
    return result;
}

}  // extern "C"
