#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output.h"

namespace tool {

namespace {

// The field must be NUL-terminated, since its length comes from strlen.
std::string text_of(const char *field) {
    return field_text(reinterpret_cast<const uint8_t *>(field), std::strlen(field));
}

// The missing magics are told first, each with the offset where it was expected; after them only
// the first of the recorded problems is reported, because fail does not return.
void require_markers(const QvHeads &h, const std::string &path) {
    if (!h.raw.qv_magic)
        fail(path + ": no qv head magic at offset " + hex32(uint32_t(h.raw.offset)));
    if (!h.raw.cq_magic)
        fail(path + ": no custom qv head magic at offset " + hex32(uint32_t(h.raw.cq_offset)));
    if (h.raw.problem_num > 0) fail(path + ": " + h.raw.problems[0].message);
}

[[noreturn]] void undecodable(const std::string &path, const dkmgt_inspection &in) {
    // The reason comes from dkmgt_last_reason and not from in, so this is called directly after
    // the failed inspection. The hint about --offset is added only when the library had searched
    // for the head itself.
    std::string why = in.message;
    if (dkmgt_last_reason() == DKMGT_REASON_NO_QV_HEAD_IN_FLASH && in.found_by_search)
        why += "; give its offset with --offset";
    fail_as(dkmgt_reason_name(dkmgt_last_reason()), shown_path(path) + ": " + why);
}

}  // namespace

QvHeads qv_heads_of(const dkmgt_qv_heads &raw) {
    QvHeads h;
    h.raw = raw;
    h.sw_version = text_of(raw.sw_version);
    h.fw_description = text_of(raw.fw_description);
    std::memcpy(h.fwid.data(), raw.fwid, 16);
    return h;
}

Problem problem_of(const dkmgt_finding &f) {
    return {dkmgt_reason_name(f.reason), f.message};
}

Inspection inspect_file(const std::string &path, int fd, uint32_t flags,
                        std::optional<uint32_t> offset) {
    if (offset) flags |= DKMGT_INSPECT_OFFSET;
    dkmgt_inspection *got = nullptr;
    const int32_t r = dkmgt_image_inspect_new(path.c_str(), fd, flags, offset.value_or(0), &got);
    Inspection in(got);
    if (!in) fail_as(dkmgt_reason_name(dkmgt_last_reason()), shown_path(path) + ": no memory");
    if (r != 0) undecodable(path, *in);
    return in;
}

QvHeads decode_qv_heads(const uint8_t *p, uint64_t offset) {
    auto in = std::make_unique<dkmgt_inspection>();
    if (dkmgt_image_inspect_buffer(p, kHeadBytes, DKMGT_INSPECT_OFFSET, 0, in.get()) != 0)
        fail(std::string("cannot decode heads: ") + in->message);
    // The library saw only the head bytes, as if they began at 0, so its offsets are moved to the
    // place of p in the image. With offset 0x10000, a cq_offset of 0x400 becomes 0x10400.
    in->flash.offset = offset;
    in->flash.cq_offset += offset;
    return qv_heads_of(in->flash);
}

UpgradeImage decode_upgrade(const Bytes &bytes, const std::string &path) {
    auto in = std::make_unique<dkmgt_inspection>();
    if (dkmgt_image_inspect_buffer(bytes.data(), bytes.size(), 0, 0, in.get()) != 0)
        undecodable(path, *in);
    UpgradeImage u;
    // Problems in an image that could still be decoded are handed back for the caller to judge;
    // only an undecodable one throws.
    for (uint32_t i = 0; i < in->problem_num; ++i)
        u.problems.push_back(problem_of(in->problems[i]));
    return u;
}

QvHeads read_flash_heads(const Bytes &flash, std::optional<uint32_t> offset,
                         const std::string &path) {
    auto in = std::make_unique<dkmgt_inspection>();
    uint32_t flags = DKMGT_INSPECT_FLASH | (offset ? DKMGT_INSPECT_OFFSET : 0);
    if (dkmgt_image_inspect_buffer(flash.data(), flash.size(), flags, offset.value_or(0),
                                   in.get()) != 0)
        undecodable(path, *in);
    QvHeads h = qv_heads_of(in->flash);
    // An inspection can succeed with a marker absent, so success alone is not enough to use these
    // heads.
    require_markers(h, path);
    return h;
}

QvHeads flash_heads(int fd, const std::string &path, std::optional<uint32_t> offset) {
    auto in = inspect_file(path, fd, DKMGT_INSPECT_FLASH, offset);
    QvHeads h = qv_heads_of(in->flash);
    require_markers(h, path);
    return h;
}

Flash::Flash(const std::string &path, bool exclusive, uint32_t wait_seconds,
             const std::string &journal, std::optional<uint32_t> offset)
    : path_(path), journal_(journal), offset_(offset) {
    struct stat st;
    fd_ = open_input(path, Reading::flash, exclusive ? O_RDWR : O_RDONLY, &st);
    if (dkmgt_flash_lock(fd_, exclusive, wait_seconds) != 0) {
        dkmgt_flash_close(fd_);
        fd_ = -1;
        if (dkmgt_last_reason() == DKMGT_REASON_FLASH_BUSY)
            fail_as("flash-busy",
                    path +
                        ": the flash is in use by another dkmgt (flash-busy); try again, or wait "
                        "for it with --wait SECONDS");
        fail_as(dkmgt_reason_name(dkmgt_last_reason()),
                path + ": cannot lock it (" + dkmgt_reason_name(dkmgt_last_reason()) + ")");
    }
}

Flash::~Flash() {
    if (fd_ >= 0) dkmgt_flash_close(fd_);
}

FlashState Flash::query() const {
    FlashState s;
    s.res = std::make_unique<dkmgt_upgrade_result>();
    dkmgt_upgrade_request req;
    dkmgt_upgrade_request_init(&req);
    dkmgt_upgrade_result_init(s.res.get());
    req.params.flash_path = path_.c_str();
    req.params.flash_fd = fd_;
    req.params.up_path = "";  // unused by the state call, which wants one all the same
    req.params.journal_path = journal();
    if (offset_) {
        req.params.offset = *offset_;
        req.offset_known = 1;
    }
    s.r = dkmgt_upgrade_state(&req, s.res.get());
    return s;
}

std::unique_ptr<dkmgt_upgrade_result> Flash::state() const {
    FlashState s = query();
    if (s.r == 1) return std::move(s.res);
    if (s.r == 0) return nullptr;
    const dkmgt_upgrade_result &res = *s.res;
    // A marked flash is being rewritten whatever else cannot be told.
    const int exit_code = res.marked ? kExitInterrupted : kExitFailed;
    const std::string code = dkmgt_reason_name(res.reason);
    if (res.reason == DKMGT_REASON_NO_JOURNAL_PATH)
        throw Error(path_ +
                        ": no journal can stand beside it (a block device, or a folder that "
                        "cannot be written): give --journal PATH, the same on every command",
                    exit_code, code);
    std::string why = journal_refusal(res.status.journal_path, res.reason);
    if (res.marked)
        why += std::string("; the flash is being rewritten by transaction ") + res.transaction_id +
               ", whose journal is '" + res.marker_journal + "'";
    throw Error(path_ + ": " + why, exit_code, code);
}

void Flash::refuse_if_interrupted() const {
    if (auto res = state()) interrupted(*res);
}

namespace {

// "/a/./b//c" and "b/c" from /a as the library writes a journal's path: no
// link resolved, so the name stays the one the user gave.
std::string lexically_absolute(const std::string &path) {
    std::string whole = path;
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) whole = std::string(cwd) + "/" + path;
    }
    std::string out;
    for (size_t i = 0; i < whole.size();) {
        size_t j = whole.find('/', i);
        if (j == std::string::npos) j = whole.size();
        const std::string part = whole.substr(i, j - i);
        if (!part.empty() && part != ".") out += "/" + part;
        i = j + 1;
    }
    return out.empty() ? "/" : out;
}

bool same_journal(const std::string &a, const std::string &b) {
    if (lexically_absolute(a) == lexically_absolute(b)) return true;
    struct stat x, y;
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string Flash::interrupted_line(const dkmgt_upgrade_result &res) const {
    const dkmgt_upgrade_status &st = res.status;
    const std::string marked = res.marker_journal;
    if (st.damaged)
        return std::string("interrupted upgrade with a damaged journal ") + st.journal_path +
               " (journal-damaged); it is never removed automatically";
    if (res.journal_missing)
        return std::string("interrupted upgrade of ") + st.identity +
               ": the flash is being rewritten, but its journal '" + marked +
               "' is missing (journal-missing); put the journal back there and rerun the same "
               "upgrade, or give up the data it held with dkmgt journal abandon --flash " +
               path_ + " --give-up-data";
    if (res.marked && !journal_.empty() && !same_journal(journal_, marked))
        return std::string("interrupted upgrade of ") + st.identity +
               "; rerun the same upgrade with its journal '" + marked + "' to finish it" +
               (exists(marked) ? "" : " (nothing is there now: move '" + journal_ + "' back)");
    return std::string("interrupted upgrade of ") + st.identity +
           "; rerun the same upgrade to finish it";
}

void Flash::interrupted(const dkmgt_upgrade_result &res) const {
    throw Error(path_ + ": " + interrupted_line(res), kExitInterrupted, interrupted_code(res));
}

std::string interrupted_code(const dkmgt_upgrade_result &res) {
    if (res.status.damaged) return "journal-damaged";
    if (res.journal_missing) return "journal-missing";
    return "interrupted-upgrade";
}

std::string journal_refusal(const std::string &journal, int32_t reason) {
    const std::string q = "'" + journal + "'";
    switch (reason) {
        case DKMGT_REASON_JOURNAL_NOT_A_FILE: {
            struct stat st;
            const char *kind = lstat(journal.c_str(), &st) != 0 ? nullptr
                               : S_ISLNK(st.st_mode)            ? "is a symbolic link"
                                                                : kind_of(st.st_mode);
            return "the journal path " + q +
                   (kind ? " " + std::string(kind) + ", not" : " is not") +
                   " a regular file (journal-not-a-file): a link, FIFO, device or folder "
                   "is never taken for a journal; remove it or give another --journal";
        }
        case DKMGT_REASON_JOURNAL_UNTRUSTED:
            return "the journal " + q +
                   " is not trusted (journal-untrusted): it belongs to a user other than root, "
                   "you or the flash's owner, or others may write it; it is left as it is";
        case DKMGT_REASON_JOURNAL_FOLDER_UNTRUSTED:
            return "the folder of the journal " + q +
                   " may be written by users who may not steer this flash "
                   "(journal-folder-untrusted): give a --journal in a folder only trusted users "
                   "may write";
        default:
            return "cannot read its journal " + q + " (" + dkmgt_reason_name(reason) + ")";
    }
}

}  // namespace tool

namespace tool {

std::optional<Problem> locate_qv_head(int fd, const std::string &path,
                                      std::optional<uint32_t> offset, uint32_t *at) {
    auto in = std::make_unique<dkmgt_inspection>();
    *at = offset.value_or(0);
    uint32_t flags = DKMGT_INSPECT_FLASH | (offset ? DKMGT_INSPECT_OFFSET : 0);
    if (dkmgt_image_inspect(path.c_str(), fd, flags, *at, in.get()) != 0) {
        std::string why = in->message;
        if (dkmgt_last_reason() == DKMGT_REASON_NO_QV_HEAD_IN_FLASH && in->found_by_search)
            why += "; give its offset with --offset";
        return Problem{dkmgt_reason_name(dkmgt_last_reason()), path + ": " + why};
    }
    // A given offset decodes whatever lies there: without the head's marker it is
    // no qv head, and the library's search says where one is.
    if (offset && !in->flash.qv_magic) {
        std::string where = "none was found at 64 KiB steps either";
        if (dkmgt_image_inspect(path.c_str(), fd, DKMGT_INSPECT_FLASH, 0, in.get()) == 0)
            where = "there is one at " + hex32(uint32_t(in->flash.offset)) +
                    ": give that --offset, or leave --offset out";
        return Problem{
            dkmgt_reason_name(DKMGT_REASON_NO_QV_HEAD_IN_FLASH),
            path + ": no qv head at offset " + hex32(*offset) + " (no-qv-head-in-flash); " + where};
    }
    *at = uint32_t(in->flash.offset);
    return std::nullopt;
}

}  // namespace tool
