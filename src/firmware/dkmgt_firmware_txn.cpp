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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "crypto/dkmgt_strong_internal.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"
#include "firmware/dkmgt_firmware_txn_internal.h"

#define DKMGT_UNIT "dkmgt_firmware_txn.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt::txn {
namespace {

namespace L = dkmgt::layout;
namespace U = dkmgt::update;
constexpr const char *kRunName = "dkmgt_upgrade_run";
constexpr const char *kJournalSuffix = ".dkmgt-journal";

bool fail(int32_t reason) {
    reason_set(reason);
    return false;
}

void to_hex(const uint8_t *in, size_t n, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    out[2 * n] = '\0';
}

}  // namespace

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
    DKMGT_TRACE_AS(func, "No default journal for '%s': give a journal path\n",
                   flash_path ? flash_path : "");
    return fail(DKMGT_REASON_NO_JOURNAL_PATH);
}

bool refuse_interrupted(const char *func, const char *flash_path, int flash_fd,
                        const char *journal_path, char *message, size_t message_size) {
    std::string journal;
    if (!journal_path_for(func, flash_path, flash_fd, journal_path, &journal)) {
        std::snprintf(message, message_size, "No default journal for '%s': give a journal path",
                      flash_path ? flash_path : "");
        return true;
    }
    Journal j;
    char line[512];
    switch (load_journal(journal.c_str(), &j)) {
        case Load::missing:
            return false;
        case Load::ok: {
            char identity[33];
            to_hex(j.image.md5, sizeof j.image.md5, identity);
            std::snprintf(line, sizeof line,
                          "interrupted upgrade of %s; rerun the same upgrade to finish it",
                          identity);
            reason_set(DKMGT_REASON_INTERRUPTED_UPGRADE);
            break;
        }
        case Load::damaged:
            std::snprintf(line, sizeof line,
                          "The journal '%s' of an interrupted upgrade is damaged; the flash is "
                          "left as it is",
                          journal.c_str());
            reason_set(DKMGT_REASON_JOURNAL_DAMAGED);
            break;
        case Load::unreadable:
            std::snprintf(line, sizeof line, "Failed to read the journal '%s'", journal.c_str());
            reason_set(DKMGT_REASON_UNREADABLE_FILE);
            break;
    }
    DKMGT_TRACE_AS(func, "%s\n", line);
    std::snprintf(message, message_size, "%s", line);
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
        try {
            thread_ = std::thread(std::move(job));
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
    dkmgt_upgrade_status *status;
    int flash_fd = -1;
    bool own_flash = false;
    int up_fd = -1;
    struct stat up_st {};  // the image as it was opened, before it was judged or digested
    int journal_fd = -1;
    std::string journal;
    Journal j;
    JournalDraft draft;
    HeapBytes buf;
    uint64_t write_total = 0, write_done = 0;

    Run(const dkmgt_upgrade_params &params, dkmgt_upgrade_status *st) : p(params), status(st) {}
    ~Run() {
        drop_draft(journal, &draft);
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
// bytes of a move, or the image's bytes with the new heads laid over them.
bool intended(const Run &r, const U::Extent &e, uint32_t i, uint64_t k, size_t n, uint8_t *out) {
    if (e.source == U::Extent::old_flash)
        return pread_full(r.journal_fd, out, n, r.j.data_at[i] + k);
    const uint64_t at = uint64_t(e.from) + k;
    if (!pread_full(r.up_fd, out, n, at)) return false;
    const uint64_t h0 = r.j.heads_at, h1 = h0 + L::kQvHeadBytes;
    const uint64_t lo = at > h0 ? at : h0, hi = at + n < h1 ? at + n : h1;
    if (lo < hi) std::memcpy(out + (lo - at), r.j.new_heads + (lo - h0), size_t(hi - lo));
    return true;
}

// The image's bytes are judged (or digested) once and copied later from the
// file: a change in between would reach the flash unjudged. Any write to the
// file moves its change time, so the heads (what makes the device boot the
// new firmware) are written only while the image is the one that was judged.
bool image_unchanged(const Run &r) {
    struct stat now {};
    if (::fstat(r.up_fd, &now) == 0 && now.st_ino == r.up_st.st_ino &&
        now.st_size == r.up_st.st_size && now.st_mtim.tv_sec == r.up_st.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == r.up_st.st_mtim.tv_nsec &&
        now.st_ctim.tv_sec == r.up_st.st_ctim.tv_sec &&
        now.st_ctim.tv_nsec == r.up_st.st_ctim.tv_nsec)
        return true;
    DKMGT_TRACE_AS(kRunName,
                   "The upgrade image '%s' changed while it was being written; rerun the same "
                   "upgrade with the image it was begun with\n",
                   r.p.up_path);
    return fail(DKMGT_REASON_FILE_CHANGED);
}

bool write_extents(Run &r, bool heads) {
    if (!image_unchanged(r)) return false;
    for (uint32_t i = 0; i < r.j.extent_num; ++i) {
        const U::Extent &e = r.j.extents[i];
        if (e.heads != heads) continue;
        for (uint64_t k = 0; k < e.len;) {
            const size_t n = size_t(e.len - k < kChunk ? e.len - k : kChunk);
            if (!intended(r, e, i, k, n, r.buf.get())) {
                DKMGT_TRACE_AS(kRunName, "Failed to read the bytes of PTN[%s]\n", e.name);
                return fail(DKMGT_REASON_UNREADABLE_FILE);
            }
            if (!pwrite_full(r.flash_fd, r.buf.get(), n, e.to + k)) {
                DKMGT_TRACE_AS(kRunName, "PTN[%s] write at 0x%08llx failed\n", e.name,
                               (unsigned long long)(e.to + k));
                return fail(DKMGT_REASON_WRITE_FAILED);
            }
            start_writeback(r.flash_fd, e.to + k, n);
            k += n;
            r.write_done += n;
            r.progress(DKMGT_PHASE_WRITE, r.write_done, r.write_total);
        }
    }
    if (::fdatasync(r.flash_fd) != 0) {
        DKMGT_TRACE_AS(kRunName, "Failed to sync the flash\n");
        return fail(DKMGT_REASON_FLASH_SYNC_FAILED);
    }
    // Not recorded done if the image changed while this step read it.
    if (!image_unchanged(r)) return false;
    if (!append_step(r.journal_fd, &r.j, heads ? kStepHeads : kStepBody)) {
        DKMGT_TRACE_AS(kRunName, "Failed to record a step in '%s'\n", r.journal.c_str());
        return fail(DKMGT_REASON_JOURNAL_WRITE_FAILED);
    }
    return true;
}

uint64_t extent_bytes(const Journal &j, bool heads) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < j.extent_num; ++i)
        if (j.extents[i].heads == heads) n += j.extents[i].len;
    return n;
}

bool apply(Run &r) {
    r.write_total = extent_bytes(r.j, false) + extent_bytes(r.j, true);
    r.write_done = 0;
    if (r.j.steps_done >= 1) r.write_done += extent_bytes(r.j, false);
    if (r.j.steps_done >= 2) r.write_done += extent_bytes(r.j, true);
    r.progress(DKMGT_PHASE_WRITE, r.write_done, r.write_total);
    if (r.j.steps_done < 1 && !write_extents(r, false)) return false;
    if (r.j.steps_done < 2 && !write_extents(r, true)) return false;
    return true;
}

// A share of the written ranges to read back: its chunks (of kChunk bytes
// at most, in write order) [first, last), and what it found.
struct Share {
    uint32_t first = 0, last = 0;
    HeapBytes want, got;
    int32_t failed = DKMGT_OK;  // unreadable-file or verify-mismatch
    uint32_t extent = 0;
    uint64_t at = 0;  // flash offset of the chunk that failed
    std::atomic<uint64_t> done{0};
};

uint32_t chunk_count(const Journal &j) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < j.extent_num; ++i)
        n += uint32_t((j.extents[i].len + kChunk - 1) / kChunk);
    return n;
}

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
            if (!intended(r, e, i, k, n, s->want.get()) ||
                !pread_full(r.flash_fd, s->got.get(), n, e.to + k)) {
                s->failed = DKMGT_REASON_UNREADABLE_FILE;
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
    const uint32_t chunks = chunk_count(r.j);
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
        if (s.failed == DKMGT_REASON_UNREADABLE_FILE) {
            DKMGT_TRACE_AS(kRunName, "Failed to read PTN[%s] back\n", name);
            return fail(DKMGT_REASON_UNREADABLE_FILE);
        }
        if (s.failed == DKMGT_REASON_VERIFY_MISMATCH) {
            DKMGT_TRACE_AS(kRunName,
                           "Verify failed: PTN[%s] near 0x%08llx differs from what was "
                           "written; rerun the same upgrade to write it again\n",
                           name, (unsigned long long)s.at);
            // The next run writes everything again.
            (void)append_step(r.journal_fd, &r.j, kStepRedo);
            return fail(DKMGT_REASON_VERIFY_MISMATCH);
        }
    }
    return true;
}

bool finish(Run &r) {
    ::close(r.journal_fd);
    r.journal_fd = -1;
    if (::unlink(r.journal.c_str()) != 0 || !sync_folder_of(r.journal)) {
        DKMGT_TRACE_AS(kRunName, "Failed to remove the journal '%s'\n", r.journal.c_str());
        return fail(DKMGT_REASON_JOURNAL_WRITE_FAILED);
    }
    return true;
}

// The journal of a fresh run: the plan of the image, its identity and the
// new heads with the device's factory digests.
bool plan_journal(const Run &r, const verdict::ImageIdentity &id, Journal *out) {
    verdict::PlanInputs in;
    if (!verdict::load_plan_inputs(r.flash_fd, r.p.offset, r.up_fd, &in)) return false;
    U::Plan plan;
    const char *flash_path = r.p.flash_path ? r.p.flash_path : "";
    if (!U::make_plan(U::whole_update(in.old_table, in.new_table, in.index, in.up_len, in.flash_len,
                                      flash_path),
                      &plan)) {
        U::print_refusal(kRunName, plan);
        return fail(U::refusal_reason(plan.refusal));
    }
    Journal &j = *out;
    j = Journal{};
    j.offset = r.p.offset;
    if (!find_upgrade_qv_head(in.up_heads, L::kUpgradeDataOffset, &j.heads_at))
        return fail(DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
    j.flash_len = uint64_t(in.flash_len);
    j.image = id;
    j.checks_passed = 1;
    j.options = r.p.options;
    std::snprintf(j.up_path, sizeof j.up_path, "%s", r.p.up_path);
    std::memcpy(j.new_heads, in.new_heads, sizeof j.new_heads);
    U::carry_factory_digests(in.flash_heads, j.new_heads);
    j.extent_num = U::plan_extents(plan, j.extents);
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
    (void)draft_journal(r.journal, r.flash_fd, &r.draft);
}

bool begin(Run &r) {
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
        DKMGT_TRACE_AS(kRunName, DKMGT_MSG_NOT_ALLOWED);
        return false;
    }
    r.progress(DKMGT_PHASE_CHECK, up_len, up_len);
    if (!plan_journal(r, id, &r.j)) return false;
    r.progress(DKMGT_PHASE_JOURNAL, 0, 0);
    errno = 0;
    r.journal_fd = write_journal(r.journal, &r.j, r.flash_fd, journal_progress, &r, &r.draft);
    if (r.journal_fd < 0) {
        const char *why = errno != 0 ? std::strerror(errno) : "cannot write";
        DKMGT_TRACE_AS(kRunName, "Failed to write the journal '%s' (%s), flash file unchanged\n",
                       r.journal.c_str(), why);
        return fail(DKMGT_REASON_JOURNAL_WRITE_FAILED);
    }
    return true;
}

// The journal's identity decides what is compared: its SHA-512 too when it
// was begun under the strong-key policy.
bool same_identity(const verdict::ImageIdentity &a, const verdict::ImageIdentity &b) {
    return a.image_len == b.image_len && std::memcmp(a.md5, b.md5, sizeof a.md5) == 0 &&
           std::memcmp(a.signature, b.signature, sizeof a.signature) == 0 &&
           a.has_sha512 == b.has_sha512 &&
           (!a.has_sha512 || std::memcmp(a.sha512, b.sha512, sizeof a.sha512) == 0);
}

// A committed journal: only its own image, on its own flash, finishes it.
bool resume(Run &r) {
    char was[33], is[33];
    to_hex(r.j.image.md5, sizeof r.j.image.md5, was);
    const uint64_t up_len = uint64_t(::lseek(r.up_fd, 0, SEEK_END));
    r.progress(DKMGT_PHASE_CHECK, 0, up_len);
    verdict::ImageIdentity id{};
    // Judged when it was begun: only the identity is taken again, in one pass,
    // with the SHA-512 when the journal holds one (whatever the table holds now).
    if (!image_identity(r.up_fd, r.j.image.has_sha512, &id)) {
        DKMGT_TRACE_AS(kRunName, DKMGT_MSG_READ_FILE, r.p.up_path);
        return fail(DKMGT_REASON_UNREADABLE_FILE);
    }
    r.progress(DKMGT_PHASE_CHECK, up_len, up_len);
    if (!same_identity(id, r.j.image)) {
        to_hex(id.md5, sizeof id.md5, is);
        DKMGT_TRACE_AS(kRunName,
                       "interrupted upgrade of %s ('%s'); rerun the same upgrade to finish it "
                       "(this image is %s)\n",
                       was, r.j.up_path, is);
        return fail(DKMGT_REASON_JOURNAL_OF_ANOTHER_IMAGE);
    }
    const off_t flash_len = ::lseek(r.flash_fd, 0, SEEK_END);
    if (r.j.offset != r.p.offset || uint64_t(flash_len) != r.j.flash_len) {
        DKMGT_TRACE_AS(kRunName, "The journal '%s' belongs to another flash\n", r.journal.c_str());
        return fail(DKMGT_REASON_JOURNAL_OF_ANOTHER_FLASH);
    }
    r.journal_fd = ::open(r.journal.c_str(), O_RDWR | O_CLOEXEC);
    if (r.journal_fd < 0) return fail(DKMGT_REASON_UNREADABLE_FILE);
    DKMGT_TRACE_AS(kRunName, "Resuming the interrupted upgrade of %s ('%s')\n", was, r.j.up_path);
    if (r.status) r.status->resumed = 1;
    return true;
}

// A temporary journal never committed: the flash was never touched.
void discard_temporary(const std::string &journal) {
    const std::string tmp = journal + ".tmp";
    if (::unlink(tmp.c_str()) == 0) (void)sync_folder_of(journal);
}

bool open_files(Run &r) {
    if (r.p.flash_fd >= 0) {
        r.flash_fd = r.p.flash_fd;
        if (dkmgt_flash_lock(r.flash_fd, 1, 0) != 0) return false;
    } else {
        r.flash_fd = dkmgt_flash_open(r.p.flash_path, 1, r.p.wait_seconds);
        if (r.flash_fd < 0) return false;
        r.own_flash = true;
    }
    if (!journal_path_for(kRunName, r.p.flash_path, r.flash_fd, r.p.journal_path, &r.journal))
        return false;
    r.up_fd = ::open(r.p.up_path, O_RDONLY | O_CLOEXEC);
    if (r.up_fd < 0 || ::fstat(r.up_fd, &r.up_st) != 0) {
        DKMGT_TRACE_AS(kRunName, "Failed to open file '%s'\n", r.p.up_path);
        return fail(DKMGT_REASON_UNREADABLE_FILE);
    }
    r.buf.reset(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (!r.buf) return fail(DKMGT_REASON_NO_MEMORY);
    return true;
}

bool run(Run &r) {
    if (!open_files(r)) return false;
    discard_temporary(r.journal);
    switch (load_journal(r.journal.c_str(), &r.j)) {
        case Load::missing:
            if (!begin(r)) return false;
            break;
        case Load::ok:
            if (r.status) fill_status(r.j, r.journal, r.status);
            if (!resume(r)) return false;
            break;
        case Load::damaged:
            if (r.status) {
                r.status->interrupted = r.status->damaged = 1;
                std::snprintf(r.status->journal_path, sizeof r.status->journal_path, "%s",
                              r.journal.c_str());
            }
            DKMGT_TRACE_AS(kRunName,
                           "The journal '%s' of an interrupted upgrade is damaged; the flash is "
                           "left as it is\n",
                           r.journal.c_str());
            return fail(DKMGT_REASON_JOURNAL_DAMAGED);
        case Load::unreadable:
            DKMGT_TRACE_AS(kRunName, "Failed to read the journal '%s'\n", r.journal.c_str());
            return fail(DKMGT_REASON_UNREADABLE_FILE);
    }
    if (r.status) fill_status(r.j, r.journal, r.status);
    if (!apply(r) || (r.p.verify && !verify(r)) || !finish(r)) return false;
    if (r.status) {
        r.status->interrupted = 0;
        r.status->steps_done = 2;
    }
    return true;
}

}  // namespace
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
    if (params == nullptr || params->up_path == nullptr ||
        (params->flash_fd < 0 && params->flash_path == nullptr)) {
        DKMGT_TRACE(DKMGT_MSG_INVALID_PARAMS);
        reason_set(DKMGT_REASON_BAD_UPGRADE_PARAMS);
        return -1;
    }
    txn::Run r(*params, status);
    return txn::run(r) ? 0 : -1;
}

DKMGT_API int32_t dkmgt_upgrade_status_get(const char *flash_path, int32_t flash_fd,
                                           const char *journal_path, dkmgt_upgrade_status *status) {
    reason_clear();
    if (status == nullptr || (flash_fd < 0 && flash_path == nullptr)) {
        DKMGT_TRACE(DKMGT_MSG_INVALID_PARAMS);
        reason_set(DKMGT_REASON_BAD_UPGRADE_PARAMS);
        return -1;
    }
    *status = dkmgt_upgrade_status{};
    std::string journal;
    if (!txn::journal_path_for("dkmgt_upgrade_status_get", flash_path, flash_fd, journal_path,
                               &journal))
        return -1;
    std::snprintf(status->journal_path, sizeof status->journal_path, "%s", journal.c_str());
    txn::Journal j;
    switch (txn::load_journal(journal.c_str(), &j)) {
        case txn::Load::missing:
            return 0;
        case txn::Load::ok:
            txn::fill_status(j, journal, status);
            return 1;
        case txn::Load::damaged:
            status->interrupted = status->damaged = 1;
            reason_set(DKMGT_REASON_JOURNAL_DAMAGED);
            return 1;
        case txn::Load::unreadable:
            reason_set(DKMGT_REASON_UNREADABLE_FILE);
            return -1;
    }
    return -1;
}

}  // extern "C"
