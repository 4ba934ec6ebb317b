// dkmgt journal: an upgrade's journal for a person. show and extract read it
// through the library alone (the tool keeps no copy of its format), damaged
// ones too, since a journal may hold the only copy of a device's settings;
// abandon is the way out when a marked flash's journal is lost.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "files.h"
#include "image.h"
#include "json.h"

namespace tool {

namespace {

std::string text(const char *field) {
    return field_text(reinterpret_cast<const uint8_t *>(field), std::strlen(field));
}

const char *state_name(int32_t state) {
    switch (state) {
        case DKMGT_JOURNAL_INTACT:
            return "intact";
        case DKMGT_JOURNAL_DAMAGED:
            return "damaged";
        default:
            return "unreadable";
    }
}

const char *kind_name(const dkmgt_journal_range &r) {
    return r.moved ? "moved" : r.heads ? "heads" : "written";
}

const char *step_name(uint32_t kind) {
    switch (kind) {
        case 1:
            return "body";
        case 2:
            return "heads";
        case 3:
            return "redo";
        default:
            return "unknown";
    }
}

const char *steps_done_text(uint8_t done) {
    return done >= 2 ? "body and heads" : done == 1 ? "body" : "none";
}

// 0 intact, 3 damaged, 1 unreadable: the journal commands' statuses.
int exit_of(int32_t state) {
    return state == DKMGT_JOURNAL_INTACT    ? kExitOk
           : state == DKMGT_JOURNAL_DAMAGED ? kExitInterrupted
                                            : kExitFailed;
}

void set_text_or_null(Json *j, const char *key, const char *value) {
    if (value[0] == '\0')
        j->set_null(key);
    else
        j->set(key, std::string(value));
}

std::unique_ptr<dkmgt_journal_info> new_info() {
    auto info = std::make_unique<dkmgt_journal_info>();
    dkmgt_journal_info_init(info.get());
    return info;
}

std::string chunks_text(const dkmgt_journal_range &r) {
    if (!r.moved) return "-";
    if (r.chunk_num == 0) return "no digests (a journal of 1.1)";
    if (r.bad_chunk_num == 0) return std::to_string(r.chunk_num) + ", all hold";
    return std::to_string(r.bad_chunk_num) + " of " + std::to_string(r.chunk_num) + " FAIL";
}

void show_text(const std::string &path, const dkmgt_journal_info &in) {
    if (in.state == DKMGT_JOURNAL_UNREADABLE) {
        std::printf("%s: unreadable: %s\n", path.c_str(), in.message);
        return;
    }
    std::printf("%s: journal version %u, %llu bytes: %s%s%s\n", path.c_str(), in.version,
                static_cast<unsigned long long>(in.file_size),
                in.state == DKMGT_JOURNAL_INTACT ? "intact" : "DAMAGED", in.message[0] ? ": " : "",
                in.message);
    std::printf("  header digest  %s\n", in.header_intact ? "holds" : "FAILS");
    std::printf("  transaction    %s\n",
                in.transaction_id[0] ? in.transaction_id : "none (a journal of 1.1)");
    std::printf("  image          %s, identity %s, %llu bytes\n", text(in.image_path).c_str(),
                in.identity, static_cast<unsigned long long>(in.image.image_len));
    if (in.image.has_sha512) std::printf("  image sha512   %s\n", hex(in.image.sha512, 64).c_str());
    std::printf("  flash          qv head at %s, %llu bytes\n", hex32(in.offset).c_str(),
                static_cast<unsigned long long>(in.flash_len));
    if (in.old_heads_md5[0]) std::printf("  old heads      MD5 %s\n", in.old_heads_md5);
    std::printf("  new heads      MD5 %s\n", in.new_heads_md5);
    if (in.factory_info_md5[0]) std::printf("  factoryInfo    MD5 %s\n", in.factory_info_md5);
    if (in.marker_at != 0)
        std::printf("  marker         at %s of the flash\n", hex32(uint32_t(in.marker_at)).c_str());
    std::string steps;
    for (uint32_t i = 0; i < in.step_num && i < 16; ++i)
        steps += std::string(i ? ", " : "") + step_name(in.steps[i]);
    if (in.step_num > 16) steps += ", ...";
    std::printf("  steps          %s (%u recorded); done: %s\n",
                steps.empty() ? "none" : steps.c_str(), in.step_num,
                steps_done_text(in.steps_done));
    std::printf("  moved data     %llu bytes\n", static_cast<unsigned long long>(in.data_len));
    std::printf(
        "  writes, in their order (from: a move's old flash offset, else the upgrade "
        "image's)\n");
    std::printf("    %-12s %-8s %-10s %-10s %-9s %-10s %s\n", "partition", "kind", "from", "to",
                "bytes", "journal", "digests");
    for (uint32_t i = 0; i < in.range_num; ++i) {
        const dkmgt_journal_range &r = in.ranges[i];
        const std::string at = r.moved ? hex32(uint32_t(r.journal_offset)) : "-";
        std::printf("    %-12s %-8s %-10s %-10s %-9u %-10s %s\n", text(r.name).c_str(),
                    kind_name(r), hex32(r.from).c_str(), hex32(r.to).c_str(), r.bytes, at.c_str(),
                    chunks_text(r).c_str());
    }
}

void show_json(const std::string &path, const dkmgt_journal_info &in) {
    Json j = Json::object();
    j.set("journal", path).set("state", state_name(in.state)).set("message", in.message);
    if (in.state == DKMGT_JOURNAL_UNREADABLE) {
        j.print();
        return;
    }
    j.set("version", in.version).set("file_size", uint64_t(in.file_size));
    j.set("header_intact", bool(in.header_intact));
    set_text_or_null(&j, "transaction", in.transaction_id);
    j.set("image", text(in.image_path)).set("identity", in.identity);
    j.set("image_length", uint64_t(in.image.image_len));
    if (in.image.has_sha512)
        j.set("sha512", hex(in.image.sha512, 64));
    else
        j.set_null("sha512");
    j.set_with_hex("offset", in.offset).set("flash_length", uint64_t(in.flash_len));
    set_text_or_null(&j, "old_heads_md5", in.old_heads_md5);
    j.set("new_heads_md5", in.new_heads_md5);
    set_text_or_null(&j, "factory_info_md5", in.factory_info_md5);
    if (in.marker_at != 0)
        j.set_with_hex("marker_at", in.marker_at);
    else
        j.set_null_with_hex("marker_at");
    Json steps = Json::array();
    for (uint32_t i = 0; i < in.step_num && i < 16; ++i) steps.push(step_name(in.steps[i]));
    j.set("steps", std::move(steps)).set("step_num", in.step_num);
    j.set("steps_done", uint32_t(in.steps_done)).set("data_bytes", uint64_t(in.data_len));
    Json ranges = Json::array();
    for (uint32_t i = 0; i < in.range_num; ++i) {
        const dkmgt_journal_range &r = in.ranges[i];
        Json e = Json::object();
        e.set("name", text(r.name)).set("kind", kind_name(r));
        e.set_with_hex("from", r.from).set_with_hex("to", r.to).set("bytes", r.bytes);
        if (r.moved)
            e.set_with_hex("journal_offset", r.journal_offset);
        else
            e.set_null_with_hex("journal_offset");
        e.set("chunks", r.chunk_num).set("bad_chunks", r.bad_chunk_num);
        ranges.push(std::move(e));
    }
    j.set("ranges", std::move(ranges));
    j.print();
}

bool exists(const std::string &path, uint64_t *size = nullptr) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (size) *size = uint64_t(st.st_size);
    return true;
}

// A moved partition's file, and what became of it.
struct Extracted {
    std::string name, file;
    const dkmgt_journal_range *range = nullptr;
    bool there_before = false;  // never replaced
    bool written = false;
    uint64_t size = 0;  // of the file left, when one is
};

std::string extracted_line(const Extracted &e) {
    const dkmgt_journal_range &r = *e.range;
    if (e.there_before)
        return "not written " + e.file + ": a file is there already (never replaced)";
    if (!e.written) return "not written " + e.file;
    std::string line = "wrote " + e.file + ": " + std::to_string(r.bytes) + " bytes, the old " +
                       e.name + " from " + hex32(r.from) + " of the flash";
    if (r.bad_chunk_num > 0)
        line += "; " + std::to_string(r.bad_chunk_num) + " of " + std::to_string(r.chunk_num) +
                " chunks FAIL their digest: damaged bytes, as the journal holds them";
    return line;
}

// A new folder for the files is the user's alone: they may be a device's secrets.
void make_out_folder(const std::string &out) {
    if (exists(out)) return;
    const std::string parent = folder_of(out);
    if (parent != "." && parent != "/") make_folders(parent);
    if (mkdir(out.c_str(), 0700) != 0 && errno != EEXIST)
        fail_as("unwritable-file", out + ": cannot create folder: " + std::strerror(errno));
}

// A journal is a regular file: anything else is named for what it is, and never
// opened (a link is the library's to refuse).
void refuse_special_journal(const std::string &journal) {
    struct stat st;
    if (lstat(journal.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return;
    fail_as("journal-not-a-file",
            journal + ": " + kind_of(st.st_mode) + "; a journal is a regular file");
}

}  // namespace

int run_journal_show(const JournalArgs &a) {
    refuse_special_journal(a.journal);
    auto info = new_info();
    // Its state says all: intact, damaged (shown all the same) or unreadable.
    if (dkmgt_journal_read(a.journal.c_str(), info.get()) < 0)
        info->state = DKMGT_JOURNAL_UNREADABLE;
    if (a.json)
        show_json(a.journal, *info);
    else
        show_text(a.journal, *info);
    return exit_of(info->state);
}

int run_journal_extract(const JournalArgs &a) {
    refuse_special_journal(a.journal);
    auto info = new_info();
    if (dkmgt_journal_read(a.journal.c_str(), info.get()) < 0)
        fail_as(dkmgt_reason_name(dkmgt_last_reason()),
                a.journal + ": cannot be read as a journal: " + info->message);
    make_out_folder(a.out);
    std::vector<Extracted> files;
    for (uint32_t i = 0; i < info->range_num; ++i) {
        if (!info->ranges[i].moved) continue;
        Extracted e;
        e.name = text(info->ranges[i].name);
        e.file = a.out + "/" + info->ranges[i].name + ".bin";
        e.there_before = exists(e.file);
        files.push_back(e);
    }
    const bool all = dkmgt_journal_extract(a.journal.c_str(), a.out.c_str(), info.get()) == 0;
    bool damaged = info->state != DKMGT_JOURNAL_INTACT;
    for (uint32_t i = 0, k = 0; i < info->range_num; ++i) {
        if (!info->ranges[i].moved) continue;
        Extracted &e = files[k++];
        e.range = &info->ranges[i];
        const bool file = !e.there_before && exists(e.file, &e.size);
        e.written = file && e.size == e.range->bytes;
        if (!file) e.size = 0;
    }
    if (a.json) {
        Json j = Json::object();
        j.set("journal", a.journal).set("out", a.out).set("state", state_name(info->state));
        j.set("message", info->message);
        Json list = Json::array();
        for (const Extracted &e : files) {
            Json f = Json::object();
            f.set("name", e.name).set("file", e.file).set("bytes", e.range->bytes);
            f.set("written", e.written).set("chunks", e.range->chunk_num);
            f.set("bad_chunks", e.range->bad_chunk_num);
            list.push(std::move(f));
        }
        j.set("files", std::move(list));
        j.print();
    } else {
        std::printf("extract: %s into %s (journal %s%s%s)\n", a.journal.c_str(), a.out.c_str(),
                    state_name(info->state), info->message[0] ? ": " : "", info->message);
        for (const Extracted &e : files) std::printf("  %s\n", extracted_line(e).c_str());
        if (files.empty())
            std::printf("  the journal holds no moved partition: nothing to write\n");
        if (!info->header_intact)
            std::printf("  the header's digest fails: the names and places above may be wrong\n");
    }
    if (!all) {
        std::fprintf(stderr, "dkmgt: %s: not every file was written (%s)\n", a.journal.c_str(),
                     dkmgt_reason_name(dkmgt_last_reason()));
        return kExitFailed;
    }
    return damaged ? kExitInterrupted : kExitOk;
}

int run_journal_abandon(const JournalArgs &a) {
    if (!a.give_up_data)
        usage(
            "journal abandon: --give-up-data is required: abandoning erases the flash's upgrade "
            "marker and gives up the data its journal held (the moved partitions' old bytes, such "
            "as the device's settings), which are then lost; if the journal can be found, put it "
            "back where the marker says and rerun the same upgrade instead");
    const FlashTarget &t = a.target;
    Flash flash(t.flash, true, t.wait, t.journal, t.offset);
    uint32_t offset = 0;
    if (auto problem = locate_qv_head(flash.fd(), t.flash, t.offset, &offset))
        fail_as(problem->code, problem->message);
    const FlashState before = flash.query();
    dkmgt_upgrade_request req;
    dkmgt_upgrade_request_init(&req);
    req.params.flash_path = t.flash.c_str();
    req.params.flash_fd = flash.fd();
    req.params.up_path = "";  // unused here, wanted all the same
    req.params.journal_path = flash.journal();
    req.params.offset = offset;
    auto res = std::make_unique<dkmgt_upgrade_result>();
    dkmgt_upgrade_result_init(res.get());
    const int32_t r = dkmgt_upgrade_marker_clear(&req, DKMGT_GIVE_UP_JOURNALED_DATA, res.get());
    const dkmgt_upgrade_result &was = *before.res;
    std::string result, code, message;
    int exit_code = kExitOk;
    if (r == 0 && was.marked) {
        result = "abandoned";
        code = "ok";
        message = std::string("erased the marker of transaction ") + was.transaction_id +
                  "; the data its journal '" + was.marker_journal +
                  "' held is given up. The flash keeps what the interrupted upgrade left: verify "
                  "it before the device boots it";
    } else if (r == 0 && before.under_way()) {
        result = "refused";
        code = interrupted_code(was);
        message = "no marker to erase, but " + flash.interrupted_line(was);
        exit_code = kExitInterrupted;
    } else if (r == 0) {
        result = "nothing-to-abandon";
        code = "ok";
        message = "no upgrade marker: nothing to abandon";
    } else if (res->reason == DKMGT_REASON_INTERRUPTED_UPGRADE) {
        // The journal is there: finishing it keeps the data.
        result = "refused";
        code = "interrupted-upgrade";
        const char *journal =
            was.status.journal_path[0] ? was.status.journal_path : was.marker_journal;
        message = std::string("not abandoned: its journal '") + journal + "' is there; " +
                  (before.under_way() && before.damaged()
                       ? "it is damaged: take its data out with dkmgt journal extract and move it "
                         "away before abandoning"
                       : "rerun the same upgrade to finish it");
        exit_code = kExitInterrupted;
    } else {
        result = "failed";
        code = dkmgt_reason_name(res->reason);
        message = std::string("the marker could not be erased (") + code + ")";
        exit_code = was.marked ? kExitInterrupted : kExitFailed;
    }
    if (a.json) {
        Json j = Json::object();
        j.set("flash", t.flash).set("result", result).set("code", code).set("message", message);
        set_text_or_null(&j, "transaction", was.transaction_id);
        set_text_or_null(&j, "marker_journal", was.marker_journal);
        j.print();
    } else {
        std::printf("%s: %s\n", t.flash.c_str(), message.c_str());
    }
    return exit_code;
}

}  // namespace tool
