#include "image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output.h"

namespace tool {

namespace {

std::string text_of(const char *field) {
    return field_text(reinterpret_cast<const uint8_t *>(field), std::strlen(field));
}

void require_markers(const QvHeads &h, const std::string &path) {
    if (!h.raw.qv_magic)
        fail(path + ": no qv head magic at offset " + hex32(uint32_t(h.raw.offset)));
    if (!h.raw.cq_magic)
        fail(path + ": no custom qv head magic at offset " + hex32(uint32_t(h.raw.cq_offset)));
    if (h.raw.problem_num > 0) fail(path + ": " + h.raw.problems[0].message);
}

[[noreturn]] void undecodable(const std::string &path, const dkmgt_inspection &in) {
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

std::unique_ptr<dkmgt_inspection> inspect_file(const std::string &path, int fd, uint32_t flags,
                                               std::optional<uint32_t> offset) {
    auto in = std::make_unique<dkmgt_inspection>();
    if (offset) flags |= DKMGT_INSPECT_OFFSET;
    if (dkmgt_image_inspect(path.c_str(), fd, flags, offset.value_or(0), in.get()) != 0)
        undecodable(path, *in);
    return in;
}

QvHeads decode_qv_heads(const uint8_t *p, uint64_t offset) {
    auto in = std::make_unique<dkmgt_inspection>();
    if (dkmgt_image_inspect_buffer(p, kHeadBytes, DKMGT_INSPECT_OFFSET, 0, in.get()) != 0)
        fail(std::string("cannot decode heads: ") + in->message);
    in->flash.offset = offset;
    in->flash.cq_offset += offset;
    return qv_heads_of(in->flash);
}

UpgradeImage decode_upgrade(const Bytes &bytes, const std::string &path) {
    auto in = std::make_unique<dkmgt_inspection>();
    if (dkmgt_image_inspect_buffer(bytes.data(), bytes.size(), 0, 0, in.get()) != 0)
        undecodable(path, *in);
    UpgradeImage u;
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
             const std::string &journal)
    : path_(path), journal_(journal) {
    fd_ = open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd_ < 0)
        fail_as(
            exclusive ? "unwritable-file" : "unreadable-file",
            path + (exclusive ? ": cannot open it for writing: " : ": ") + std::strerror(errno));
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

std::optional<dkmgt_upgrade_status> Flash::interrupted() const {
    auto st = std::make_unique<dkmgt_upgrade_status>();
    int32_t r = dkmgt_upgrade_status_get(path_.c_str(), fd_, journal(), st.get());
    if (r == 1) return *st;
    if (r == 0) return std::nullopt;
    if (dkmgt_last_reason() == DKMGT_REASON_NO_JOURNAL_PATH)
        fail_as("no-journal-path",
                path_ +
                    ": no journal can stand beside it (a block device, or a folder that cannot "
                    "be written): give --journal PATH, the same on every command");
    fail_as(dkmgt_reason_name(dkmgt_last_reason()),
            path_ + ": cannot read its journal (" +
                std::string(dkmgt_reason_name(dkmgt_last_reason())) + ")");
}

void Flash::refuse_if_interrupted() const {
    if (auto st = interrupted()) tool::interrupted(path_, *st);
}

std::string interrupted_line(const dkmgt_upgrade_status &st) {
    if (st.damaged)
        return std::string("interrupted upgrade with a damaged journal ") + st.journal_path +
               " (journal-damaged); it is never removed automatically";
    return std::string("interrupted upgrade of ") + st.identity +
           "; rerun the same upgrade to finish it";
}

void interrupted(const std::string &flash, const dkmgt_upgrade_status &st) {
    throw Error(flash + ": " + interrupted_line(st), kExitInterrupted,
                st.damaged ? "journal-damaged" : "interrupted-upgrade");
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
    *at = uint32_t(in->flash.offset);
    return std::nullopt;
}

}  // namespace tool
