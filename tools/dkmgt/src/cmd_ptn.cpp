// dkmgt ptn read|write and dkmgt report cloud-info|current, over the
// library's partition tools and reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "files.h"
#include "image.h"
#include "json.h"
#include "output.h"
#include "sha256.h"
#include "trace.h"

namespace tool {

namespace {

// The result refers into h, so h must outlive it. Names must match exactly, and if a name occurs
// twice the first entry is taken. Only the ptn_shown entries are searched, and the same ones are
// listed in the message when none matches.
const dkmgt_head_ptn &find_partition(const QvHeads &h, const std::string &name,
                                     const std::string &flash) {
    for (uint32_t i = 0; i < h.raw.ptn_shown; ++i)
        if (name == h.raw.ptns[i].name) return h.raw.ptns[i];
    std::string names;
    for (uint32_t i = 0; i < h.raw.ptn_shown; ++i) {
        const char *n = h.raw.ptns[i].name;
        names += (names.empty() ? "" : ", ") +
                 field_text(reinterpret_cast<const uint8_t *>(n), std::strlen(n));
    }
    fail(flash + ": no partition \"" + name + "\" (its table lists: " + names + ")");
}

// The flash of a partition command: locked, not interrupted, its heads read.
struct OpenedFlash {
    Flash flash;
    QvHeads heads;
    uint64_t length;
    OpenedFlash(const FlashTarget &t, bool exclusive)
        : flash(t.flash, exclusive, t.wait, t.journal, t.offset) {
        flash.refuse_if_interrupted();
        heads = flash_heads(flash.fd(), t.flash, t.offset);
        length = uint64_t(lseek(flash.fd(), 0, SEEK_END));
    }
};

// A private folder beside a target renamed into place (else in the
// temporary folder), removed with what is left in it.
class ScratchFolder {
public:
    explicit ScratchFolder(const OutputTarget &target) {
        std::string base = !target.renamed() ? std::filesystem::temp_directory_path().string()
                                             : folder_of(target.file());
        std::string pattern = base + "/.dkmgt-report.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr)
            fail(base + ": cannot create a folder there: " + std::strerror(errno));
        path_ = name.data();
    }
    ~ScratchFolder() {
        unlink((path_ + "/current_firmware").c_str());
        unlink((path_ + "/report").c_str());
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The document of a partition command: where the partition stands.
Json partition_json(const PtnArgs &a, const QvHeads &h, const dkmgt_head_ptn &e) {
    Json j = Json::object();
    j.set("flash", a.target.flash).set_with_hex("offset", h.raw.offset);
    j.set("partition", a.name).set_with_hex("base", e.base).set_with_hex("size", e.size);
    return j;
}

// The document of a report, taken before it is moved onto its file.
Json report_json(const ReportArgs &a, const char *report, const QvHeads &h,
                 const std::string &written) {
    const Bytes text = read_file(written);
    Json j = Json::object();
    j.set("report", report).set("flash", a.target.flash).set_with_hex("offset", h.raw.offset);
    if (a.image.empty())
        j.set_null("upgrade");
    else
        j.set("upgrade", a.image);
    j.set("output", a.output).set("size", uint64_t(text.size()));
    j.set("sha256", sha256_hex(text.data(), text.size()));
    return j;
}

// --json takes standard output: the other output needs a file of its own.
void require_file_output(bool json, const std::string &output, const char *command) {
    if (json && (output.empty() || is_stdio(output)))
        usage(std::string(command) +
              " --json: the document takes standard output; give the output file with -o FILE");
}

// Prints a finished report on standard output or through a device or FIFO,
// or moves it onto its target.
void deliver(const std::string &written, const std::string &target, OutputTarget &out) {
    if (!out.renamed()) {
        Bytes text = read_file(written);
        out.write(text.data(), text.size());
        return;
    }
    mode_t mask = umask(0);
    umask(mask);
    chmod(written.c_str(), 0644 & ~mask);
    if (rename(written.c_str(), out.file().c_str()) != 0)
        fail(target + ": cannot write: " + std::strerror(errno));
}

}  // namespace

int run_ptn_read(const PtnArgs &a) {
    require_file_output(a.json, a.file, "ptn read");
    OpenedFlash f(a.target, false);
    const QvHeads &h = f.heads;
    const dkmgt_head_ptn &e = find_partition(h, a.name, a.target.flash);
    if (e.size == 0)
        fail(a.target.flash + ": partition \"" + a.name + "\" has size 0: nothing to copy");
    if (e.base >= f.length)
        fail(a.target.flash + ": partition \"" + a.name + "\" starts at " + hex32(e.base) +
             ", past the end of the file");
    PendingFile out(a.file);
    int32_t r = library_call([&] {
        return dkmgt_flash_ptn_read(f.flash.fd(), f.length, uint32_t(h.raw.offset), a.name.c_str(),
                                    out.path().c_str());
    });
    if (r != 0)
        fail(a.target.flash + ": cannot copy \"" + a.name + "\" out: " + dkmgt_last_message());
    out.commit();
    const bool past_end = uint64_t(e.base) + e.size > f.length;
    if (a.json) {
        Json j = partition_json(a, h, e);
        j.set("output", a.file).set("past_end", past_end);
        j.print();
        return kExitOk;
    }
    std::fprintf(message_stream(a.file), "read %s {%s:%s} of %s into %s\n", a.name.c_str(),
                 hex32(e.base).c_str(), hex32(e.size).c_str(), a.target.flash.c_str(),
                 is_stdio(a.file) ? "standard output" : a.file.c_str());
    if (past_end)
        std::fprintf(
            stderr, "dkmgt: warning: %s reaches past the end of %s; the bytes beyond it are zero\n",
            a.name.c_str(), a.target.flash.c_str());
    return kExitOk;
}

int run_ptn_write(const PtnArgs &a) {
    OpenedFlash f(a.target, true);
    const QvHeads &h = f.heads;
    const dkmgt_head_ptn &e = find_partition(h, a.name, a.target.flash);
    const std::string &file = input_path(a.file);
    Bytes input = read_file(file);
    if (input.empty()) fail(a.file + ": empty; nothing to write");
    if (input.size() > e.size)
        fail(a.file + ": " + std::to_string(input.size()) + " bytes, more than partition \"" +
             a.name + "\"'s " + std::to_string(e.size) +
             "; the next partition would be overwritten");
    if (uint64_t(e.base) + input.size() > f.length)
        fail(a.target.flash + ": partition \"" + a.name +
             "\" would reach past the end of the file");
    int32_t r = library_call([&] {
        return dkmgt_flash_ptn_write(f.flash.fd(), f.length, uint32_t(h.raw.offset), a.name.c_str(),
                                     file.c_str());
    });
    if (r != 0) fail(a.target.flash + ": cannot write \"" + a.name + "\": " + dkmgt_last_message());
    if (a.json) {
        Json j = partition_json(a, h, e);
        j.set("file", a.file).set("bytes", uint64_t(input.size()));
        j.print();
        return kExitOk;
    }
    std::printf("wrote %zu bytes of %s into %s at %s of %s, in place\n", input.size(),
                a.file.c_str(), a.name.c_str(), hex32(e.base).c_str(), a.target.flash.c_str());
    std::printf("  the heads keep %s's former digest (dkmgt inspect shows it differs)\n",
                a.name.c_str());
    return kExitOk;
}

int run_report_cloud_info(const ReportArgs &a) {
    require_file_output(a.json, a.output, "report cloud-info");
    OpenedFlash f(a.target, false);
    const QvHeads &h = f.heads;
    OutputTarget out(a.output);
    ScratchFolder scratch(out);
    const std::string written = scratch.path() + "/report";
    int32_t r = library_call([&] {
        return dkmgt_flash_report_cloud_info(f.flash.fd(), f.length, uint32_t(h.raw.offset),
                                             written.c_str());
    });
    if (r != 0) fail(a.target.flash + ": no cloud info report: " + dkmgt_last_message());
    if (a.json) {
        Json j = report_json(a, "cloud-info", h, written);
        deliver(written, a.output, out);
        j.print();
        return kExitOk;
    }
    deliver(written, a.output, out);
    if (!a.output.empty() && !is_stdio(a.output))
        std::printf("wrote the cloud info report of %s to %s\n", a.target.flash.c_str(),
                    a.output.c_str());
    return kExitOk;
}

int run_report_current(const ReportArgs &a) {
    require_file_output(a.json, a.output, "report current");
    OpenedFlash f(a.target, false);
    const QvHeads &h = f.heads;
    // The report stands on the table's "qvHead" entry.
    (void)find_partition(h, "qvHead", a.target.flash);
    const std::string &path = image_path(a.image);
    auto image = inspect_file(path, -1, 0, std::nullopt);
    if (image->kind != DKMGT_IMAGE_UPGRADE || image->problem_num > 0)
        fail(a.image + ": " +
             (image->problem_num > 0 ? std::string(image->problems[0].message)
                                     : std::string("not an upgrade image")));
    struct stat st;
    const int up = open_input(path, Reading::whole, O_RDONLY, &st);
    OutputTarget out(a.output);
    ScratchFolder scratch(out);
    const std::string written = scratch.path() + "/current_firmware";
    int32_t r = library_call([&] {
        return dkmgt_flash_report_current(f.flash.fd(), f.length, uint32_t(h.raw.offset), up,
                                          written.c_str());
    });
    close(up);
    if (r != 0) fail(a.target.flash + ": no current firmware report: " + dkmgt_last_message());
    if (a.json) {
        Json j = report_json(a, "current", h, written);
        deliver(written, a.output, out);
        j.print();
        return kExitOk;
    }
    deliver(scratch.path() + "/current_firmware", a.output, out);
    if (!a.output.empty() && !is_stdio(a.output))
        std::printf("wrote the current firmware report of %s and %s to %s\n",
                    a.target.flash.c_str(), a.image.c_str(), a.output.c_str());
    return kExitOk;
}

}  // namespace tool
