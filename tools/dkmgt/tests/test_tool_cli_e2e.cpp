// The command line as a CI and a shell see it: exit statuses when an output
// cannot be written, "-" as standard input and output, usage errors, the
// --skip and -o vocabulary, the --json contract (checked against the key
// lists of docs/cli.md) and the words of an upgrade refused before writing.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

// Walks cJSON's linked list of members, so key order is lost and a repeated key counts once. A
// null obj gives an empty set, which makes the caller's comparison fail instead of crashing. It
// must be an object: elements of a JSON array carry no name, and inserting their null string would
// be undefined.
std::set<std::string> keys_of(const cJSON *obj) {
    std::set<std::string> keys;
    for (const cJSON *c = obj ? obj->child : nullptr; c; c = c->next) keys.insert(c->string);
    return keys;
}

// Two nested folders keep the tests honest: the tool works in dir_ while its captured output lands
// one level up in top_. A listing of dir_ taken before and after a command therefore differs only
// by what the command itself left or removed.
class CliTest : public ::testing::Test {
protected:
    // Writes the inputs for two builds that share art.bin and boot.bin but differ in kernel and
    // rootfs, down to their sizes: version 1 has a kernel of 20001 bytes and a rootfs of 90001,
    // version 2 has 20002 and 90002. Nothing is built here; a test that needs images calls
    // build_both() first.
    void SetUp() override {
        top_ = temp_folder("dkmgt-cli");
        // Stops before dir_ is derived: with an empty top_ it would become the relative path
        // "work", and the inputs would be written under whatever folder the test was started in.
        ASSERT_FALSE(top_.empty());
        dir_ = top_ / "work";
        fs::create_directory(dir_);
        write_bytes(dir_ / "art.bin", content("art", 2000));
        write_bytes(dir_ / "boot.bin", content("boot", 12000));
        for (int v : {1, 2}) {
            write_bytes(dir_ / ("kernel" + std::to_string(v) + ".bin"),
                        content("kernel", 20000 + v));
            write_bytes(dir_ / ("rootfs" + std::to_string(v) + ".bin"),
                        content("rootfs", 90000 + v));
            write_text(dir_ / ("v" + std::to_string(v) + ".json"), small_model(v));
        }
    }
    void TearDown() override { fs::remove_all(top_); }

    // The tool in the work folder, its captured output kept out of it.
    Result run(const std::vector<std::string> &args, Spawn how = {}) const {
        // how is a copy, so the caller's Spawn stays as it was and can serve several runs; a
        // capture folder the caller had set is replaced.
        how.capture = top_;
        return run_tool(dir_, args, how);
    }

    // v1 and v2 built, v2 signed, the vendor key exported.
    void build_both() const {
        // The call below needs its e2e:: prefix, because inside the class the plain name finds
        // this member, which takes no arguments, and hides the helper.
        Spawn how;
        how.capture = top_;
        e2e::build_both(dir_, how);
    }
    // A path with the work folder in front, for a Spawn's input and the test's own open().
    // Arguments handed to the tool stay relative, since it runs in the work folder.
    std::string file(const std::string &name) const { return (dir_ / name).string(); }
    // Names in the work folder, hidden ones included.
    std::set<std::string> listing() const {
        // Goes into subfolders and keeps paths relative to dir_, such as "v1/flash.bin". Comparing
        // two listings finds names added or removed, but not a file whose contents changed.
        std::set<std::string> names;
        for (const auto &e : fs::recursive_directory_iterator(dir_))
            names.insert(fs::relative(e.path(), dir_).string());
        return names;
    }

    void expect_refused_before_writing(const std::string &what, const std::string &why,
                                       const Result &r, const std::string &clean,
                                       const fs::path &work);
    Result upgrade_read_only_as_nobody(const fs::path &reachable);

    fs::path top_, dir_;
};

using Args = std::vector<std::string>;

// Judges the v2 upgrade against the v1 flash. It is usable only after build_both(), which makes
// both images and vendor0.key, and it is expected to exit with 0 when nothing else interferes.
const Args kCheck = {"check",        "--flash",       "v1/flash.bin",
                     "--vendor-key", "0=vendor0.key", "v2/up.bin"};

// Every command whose output is standard output fails when it cannot be
// written, even though its work succeeded.
TEST_F(CliTest, AnOutputThatCannotBeWrittenFailsTheRun) {
    build_both();
    // The list mixes plain text, JSON and, through "-o -", raw image bytes, so that each way of
    // printing has to notice a failed write.
    const std::vector<Args> cases = {
        {"version"},
        {"--version"},
        {"help"},
        {"build", "--help"},
        {"key", "export", vendor_private_pem()},
        {"inspect", "v2/up.bin"},
        {"inspect", "--json", "v1/flash.bin"},
        kCheck,
        {"plan", "--flash", "v1/flash.bin", "v2/up.bin", "--json"},
        {"status", "--flash", "v1/flash.bin"},
        {"report", "cloud-info", "--flash", "v1/flash.bin"},
        {"report", "current", "--flash", "v1/flash.bin", "v1/up.bin"},
        {"ptn", "read", "--flash", "v1/flash.bin", "kernel", "-o", "-"},
        {"sign", "--key", vendor_private_pem(), "v2/up.bin", "-o", "-"},
    };
    for (const Args &args : cases) {
        Spawn full;
        // On Linux /dev/full opens normally and fails writes with ENOSPC. The tool therefore
        // learns of the trouble only when its output is written or flushed, after the work is
        // done.
        full.out = "/dev/full";
        Result r = run(args, full);
        EXPECT_EQ(r.code, 1) << args[0] << " " << args.back() << ": " << r.err;
        // With the system's reason, help and version text included.
        EXPECT_NE(r.err.find("dkmgt: cannot write standard output: " +
                             std::string(std::strerror(ENOSPC))),
                  std::string::npos)
            << args[0] << ": " << r.err;
    }
    // 3 wins: a flash with an interrupted upgrade (here a damaged journal) stays 3.
    write_text(dir_ / "v1/flash.bin.dkmgt-journal", "not a journal");
    Spawn full;
    full.out = "/dev/full";
    // The first run shows that the failed output does not turn 3 into 1. The second, with a
    // working output, is the control: it shows that the 3 comes from the journal and not from
    // /dev/full.
    EXPECT_EQ(run({"status", "--flash", "v1/flash.bin"}, full).code, 3);
    EXPECT_EQ(run({"status", "--flash", "v1/flash.bin"}).code, 3);
}

// A file that cannot be written whole (a size limit stands for a full disk)
// leaves nothing under its name and no temporary file.
TEST_F(CliTest, AFileThatCannotBeWrittenWholeIsNotLeftHalfWritten) {
    build_both();
    // Taken once after the build and compared after each case, so a case that leaves something
    // behind also fails the ones after it.
    const std::set<std::string> before = listing();
    struct Case {
        Args args;
        std::string output;
    };
    // Each output has to be larger than the 65536 byte limit set below, or the write would
    // succeed. The rootfs content alone is over 90000 bytes, and the upgrade image and the build's
    // outputs carry it too.
    const std::vector<Case> cases = {
        {{"sign", "--key", vendor_private_pem(), "v2/up.bin", "-o", "signed.bin"}, "signed.bin"},
        {{"ptn", "read", "--flash", "v1/flash.bin", "rootfs", "-o", "rootfs.out"}, "rootfs.out"},
        {{"build", "v1.json", "-o", "again"}, "again"},
    };
    for (const Case &c : cases) {
        Spawn limited;
        limited.file_limit = 64 * 1024;
        Result r = run(c.args, limited);
        // Status 1 with a message means the run ended in an orderly way. On Linux, exceeding a
        // process's file size limit raises SIGXFSZ, which kills by default; a write returns EFBIG
        // only when that signal is ignored or handled.
        EXPECT_EQ(r.code, 1) << c.args[0] << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("dkmgt: "), std::string::npos) << c.args[0];
        EXPECT_FALSE(fs::exists(dir_ / c.output)) << c.args[0];
        // The check on the output's own name would miss a temporary file under another name; the
        // full listing, hidden names included, catches it.
        EXPECT_EQ(listing(), before) << c.args[0];
    }
}

// key export -o: the same text in a file, said where it went; -o - prints.
TEST_F(CliTest, KeyExportWritesTheTextToAFile) {
    // The printed text is the reference for the other two forms. No build is needed, because the
    // command reads nothing but the PEM file.
    const Result printed = run({"key", "export", vendor_private_pem()});
    ASSERT_EQ(printed.code, 0) << printed.err;
    const Result to_file = run({"key", "export", vendor_private_pem(), "-o", "vendor.key"});
    ASSERT_EQ(to_file.code, 0) << to_file.err;
    EXPECT_EQ(slurp(dir_ / "vendor.key"), printed.out);
    // With a file as destination, standard output carries this one line and no longer the key
    // text, so the whole output can be compared.
    EXPECT_EQ(to_file.out, "wrote the key text of " + vendor_private_pem() + " to vendor.key\n");
    EXPECT_EQ(run({"key", "export", vendor_private_pem(), "-o", "-"}).out, printed.out);
}

TEST_F(CliTest, DashIsStandardInputAndStandardOutput) {
    build_both();
    const std::set<std::string> before = listing();
    Spawn from_up;
    from_up.in = file("v2/up.bin");
    // Image arguments read from standard input, judged as the file is.
    Result piped = run({"inspect", "-"}, from_up), named = run({"inspect", "v2/up.bin"});
    EXPECT_EQ(piped.code, 0) << piped.err;
    // The first line names the input, "-" in one run and "v2/up.bin" in the other, so the
    // comparison starts at the first line break. An output without one makes substr throw, which
    // fails the test as well.
    EXPECT_EQ(piped.out.substr(piped.out.find('\n')), named.out.substr(named.out.find('\n')));
    EXPECT_EQ(piped.out.rfind("-: upgrade image", 0), 0u) << piped.out;
    Spawn from_flash;
    from_flash.in = file("v1/flash.bin");
    EXPECT_EQ(run({"inspect", "-"}, from_flash).code, 0);
    Result check =
        run({"check", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key", "-"}, from_up);
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("accepted"), std::string::npos) << check.out;
    // -o -: the bytes on standard output, the command's own line on standard error.
    ASSERT_EQ(run({"sign", "--key", vendor_private_pem(), "v2/up.bin", "-o", "signed.bin"}).code,
              0);
    // Input and output are both streams here. Comparing with signed.bin relies on signing being
    // repeatable: the same key and the same image must give the same bytes.
    Result signed_out = run({"sign", "--key", vendor_private_pem(), "-", "-o", "-"}, from_up);
    EXPECT_EQ(signed_out.code, 0) << signed_out.err;
    EXPECT_EQ(signed_out.out, slurp(dir_ / "signed.bin"));
    EXPECT_NE(signed_out.err.find("signed standard output"), std::string::npos);
    // signed.bin, and k.bin further down, exist only as references and are removed again, because
    // the listing at the end must equal the one from the start.
    fs::remove(dir_ / "signed.bin");
    ASSERT_EQ(run({"ptn", "read", "--flash", "v1/flash.bin", "kernel", "-o", "k.bin"}).code, 0);
    Result kernel = run({"ptn", "read", "--flash", "v1/flash.bin", "kernel", "-o", "-"});
    EXPECT_EQ(kernel.code, 0) << kernel.err;
    EXPECT_EQ(kernel.out, slurp(dir_ / "k.bin"));
    fs::remove(dir_ / "k.bin");
    Result report = run({"report", "cloud-info", "--flash", "v1/flash.bin", "-o", "-"});
    EXPECT_EQ(report.code, 0);
    // For this command "-o -" and leaving out -o have to give the same bytes.
    EXPECT_EQ(report.out, run({"report", "cloud-info", "--flash", "v1/flash.bin"}).out);
    // No file called "-", nothing left behind.
    EXPECT_EQ(listing(), before);
    // An image from standard input has no place to be signed in.
    EXPECT_EQ(run({"sign", "--key", vendor_private_pem(), "-"}, from_up).code, 2);
}

// Nothing is built for this test: the commands are turned away for their words alone. Even "upgade
// --flash f", naming a file that was never made, is answered with the unknown command and not with
// the file.
TEST_F(CliTest, UsageErrorsNameWhatExists) {
    struct Case {
        Args args;
        int code;
        std::string err;
    };
    // Covers a misspelt single command, a misspelt second word, a group named without its command,
    // an option where a command belongs, and an option without its value. The texts are matched as
    // parts of the message, so it may say more.
    const std::vector<Case> cases = {
        {{"bild"}, 2, "dkmgt: unknown command 'bild'; the nearest is 'build'"},
        {{"upgade", "--flash", "f"}, 2, "unknown command 'upgade'; the nearest is 'upgrade'"},
        {{"ptn", "list"},
         2,
         "unknown command 'ptn list'; the nearest is 'ptn read' (dkmgt ptn has: read, write"},
        {{"ptn"}, 2, "dkmgt ptn needs a command: read, write"},
        {{"key"}, 2, "dkmgt key needs a command: export"},
        {{"journal"}, 2, "dkmgt journal needs a command: show, extract, abandon"},
        {{"-v"}, 2, "dkmgt needs a command: build, key, sign,"},
        {{"help", "bild"}, 2, "unknown command 'bild'"},
        {{"check", "--flash"}, 2, "(see dkmgt help)"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Usage errors keep standard output empty, so a script that pipes it onwards never takes
        // an error for data.
        EXPECT_EQ(r.out, "");
    }
    // help [COMMAND] is the command's --help; version is --version, on every command.
    const std::string version = run({"--version"}).out;
    EXPECT_EQ(run({"version"}).out, version);
    EXPECT_EQ(run({"help"}).out, run({"--help"}).out);
    const std::vector<Args> commands = {{"build"},
                                        {"key", "export"},
                                        {"sign"},
                                        {"inspect"},
                                        {"check"},
                                        {"plan"},
                                        {"upgrade"},
                                        {"status"},
                                        {"journal", "show"},
                                        {"journal", "extract"},
                                        {"journal", "abandon"},
                                        {"ptn", "read"},
                                        {"ptn", "write"},
                                        {"report", "cloud-info"},
                                        {"report", "current"},
                                        {"help"},
                                        {"version"}};
    for (const Args &c : commands) {
        // Builds the two spellings to compare: for {"key", "export"} these are "help key export"
        // and "key export --help".
        Args help = {"help"};
        help.insert(help.end(), c.begin(), c.end());
        Args dash_help = c;
        dash_help.push_back("--help");
        Result h = run(help);
        EXPECT_EQ(h.code, 0) << c[0];
        EXPECT_EQ(h.out, run(dash_help).out) << c[0];
        // The command is given none of its required arguments, so status 0 shows that --version is
        // answered before they are asked for.
        Args dash_version = c;
        dash_version.push_back("--version");
        Result v = run(dash_version);
        EXPECT_EQ(v.code, 0) << c[0];
        EXPECT_EQ(v.out, version) << c[0];
    }
}

TEST_F(CliTest, SkipTakesTheCheckTableNamesAndOutputsAreDashO) {
    build_both();
    // A pristine copy of the v1 flash. Each case starts from it, because an accepted upgrade
    // rewrites v1/flash.bin: without the copy the "rsa" case would run on a flash that the
    // "signature" case had already upgraded.
    fs::copy_file(dir_ / "v1/flash.bin", dir_ / "clean.bin");
    struct Case {
        std::string skip;
        int code;
        std::string err;
    };
    // Two names lead to the same skipped check, two belong to checks that cannot be skipped on
    // their own, and "size" is no accepted name. No vendor key is passed, so the first two succeed
    // only because the signature check is skipped.
    const std::vector<Case> cases = {
        {"signature", 0, "dkmgt: warning: --skip signature: the signature check will not run"},
        {"rsa", 0, "dkmgt: warning: --skip rsa: the signature check will not run"},
        {"vendor", 2,
         "vendor cannot be skipped alone: the vendor and the zone are compared "
         "unless every check is skipped (--skip all)"},
        {"zone", 2, "zone cannot be skipped alone"},
        {"size", 2, "\"size\" is none of signature, hwid, fwid, fl-bl, all"},
    };
    for (const Case &c : cases) {
        fs::copy_file(dir_ / "clean.bin", dir_ / "v1/flash.bin",
                      fs::copy_options::overwrite_existing);
        Result r =
            run({"upgrade", "--flash", "v1/flash.bin", "v2/up.bin", "--skip", c.skip, "--json"});
        EXPECT_EQ(r.code, c.code) << c.skip << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A refused --skip is a usage error and has been judged by its status and message; the
        // JSON below is that of an upgrade that ran.
        if (c.code != 0) continue;
        JsonDoc doc(cJSON_Parse(r.out.c_str()));
        ASSERT_TRUE(doc) << r.out;
        // The entry stays in the list under the name "signature", marked as skipped, even when the
        // option said "rsa".
        const cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "checks"), 0);
        EXPECT_STREQ(cJSON_GetObjectItem(first, "check")->valuestring, "signature");
        EXPECT_STREQ(cJSON_GetObjectItem(first, "status")->valuestring, "skipped");
    }
    // ptn read: -o, with the positional FILE kept as its older form.
    fs::copy_file(dir_ / "clean.bin", dir_ / "v1/flash.bin", fs::copy_options::overwrite_existing);
    ASSERT_EQ(run({"ptn", "read", "--flash", "v1/flash.bin", "kernel", "-o", "a.bin"}).code, 0);
    ASSERT_EQ(run({"ptn", "read", "--flash", "v1/flash.bin", "kernel", "b.bin"}).code, 0);
    EXPECT_EQ(slurp(dir_ / "a.bin"), slurp(dir_ / "b.bin"));
    // Exactly one destination is accepted: naming both the positional file and -o is a usage
    // error, and so is naming neither, as the next check shows.
    EXPECT_EQ(
        run({"ptn", "read", "--flash", "v1/flash.bin", "kernel", "c.bin", "-o", "d.bin"}).code, 2);
    EXPECT_EQ(run({"ptn", "read", "--flash", "v1/flash.bin", "kernel"}).code, 2);
}

// The key lists of docs/cli.md's table of JSON documents: "| `name` | `k`, `k` |".
std::map<std::string, std::set<std::string>> documented_keys() {
    // A document that cannot be opened gives an empty table, and the test then fails at its first
    // case, whose name is not found.
    std::ifstream doc(std::string(DKMGT_DOCS_DIR) + "/cli.md");
    std::map<std::string, std::set<std::string>> table;
    std::string line;
    bool in_table = false;
    while (std::getline(doc, line)) {
        // Any second-level heading opens or closes the table, depending on its text. A "### "
        // heading does not match, since its third character is no space, and so stays within the
        // section. The table's header and separator rows are dropped below because they do not
        // start with a backquoted name.
        if (line.rfind("## ", 0) == 0) in_table = line == "## JSON documents";
        if (!in_table || line.rfind("| `", 0) != 0) continue;
        // For a row such as "| `status` | `schema`, `flash` |" the name starts at 3 and its
        // closing backquote is at 9, so substr(3, 6) gives "status".
        const size_t name_end = line.find("` |");
        const std::string name = line.substr(3, name_end - 3);
        std::set<std::string> &keys = table[name];
        // The search resumes at name_end + 3, past the column border. In the row above that is 12;
        // the backquotes at 13 and 20 enclose "schema", and the next search starts at 21. The loop
        // counts on the backquotes of this column coming in pairs.
        for (size_t at = line.find('`', name_end + 3); at != std::string::npos;) {
            const size_t end = line.find('`', at + 1);
            keys.insert(line.substr(at + 1, end - at - 1));
            at = line.find('`', end + 1);
        }
    }
    return table;
}

TEST_F(CliTest, EveryJsonDocumentHasTheDocumentedKeysAndSchemaTwo) {
    build_both();
    fs::copy_file(dir_ / "v1/flash.bin", dir_ / "clean.bin");
    // The text is no journal, but its name ties it to damaged.bin, which is enough for status to
    // report an interrupted upgrade with 3.
    write_text(dir_ / "damaged.bin.dkmgt-journal", "not a journal");
    fs::copy_file(dir_ / "v1/flash.bin", dir_ / "damaged.bin");
    // A committed journal: the flash's first write past 64 KiB fails.
    fs::copy_file(dir_ / "v1/flash.bin", dir_ / "stopped.bin");
    // The size of the limit decides what is tested. At 64 KiB the journal still fits and the
    // upgrade stops inside the flash, hence 3; at the 4096 bytes used in the last test the journal
    // itself cannot be written, and the upgrade is refused with 1.
    Spawn limited;
    limited.file_limit = 64 * 1024;
    ASSERT_EQ(
        run({"upgrade", "--flash", "stopped.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"},
            limited)
            .code,
        3);
    struct Case {
        std::string document;
        Args args;
        int code;
    };
    // Order matters here: "sign" writes the s.bin that the strong step reads, and both journal
    // cases need the journal left by stopped.bin above. The upgrade goes to clean.bin, so
    // v1/flash.bin still holds v1 when "verify (landed)" looks for v2 in it and gets 1. Abandon
    // and resume run on a flash without an interrupted upgrade and succeed.
    const std::vector<Case> cases = {
        {"check", kCheck, 0},
        {"plan", {"plan", "--flash", "v1/flash.bin", "v2/up.bin"}, 0},
        {"inspect (upgrade image)", {"inspect", "v2/up.bin"}, 0},
        {"inspect (flash image)", {"inspect", "v1/flash.bin"}, 0},
        {"status", {"status", "--flash", "v1/flash.bin"}, 0},
        {"status (interrupted)", {"status", "--flash", "damaged.bin"}, 3},
        {"upgrade",
         {"upgrade", "--flash", "clean.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"},
         0},
        {"journal show", {"journal", "show", "stopped.bin.dkmgt-journal"}, 0},
        {"journal show (unreadable)", {"journal", "show", "art.bin"}, 1},
        {"journal extract", {"journal", "extract", "stopped.bin.dkmgt-journal", "--out", "x"}, 0},
        {"journal abandon", {"journal", "abandon", "--flash", "v1/flash.bin", "--give-up-data"}, 0},
        {"resume", {"resume", "--flash", "v1/flash.bin"}, 0},
        {"build", {"build", "v1.json", "-o", "again"}, 0},
        {"sign", {"sign", "--key", vendor_private_pem(), "v2/up.bin", "-o", "s.bin"}, 0},
        {"sign (digest)", {"sign", "--digest-out", "d.bin", "v2/up.bin"}, 0},
        {"sign (strong step)", {"sign", "--strong-message-out", "m.bin", "s.bin"}, 0},
        {"key export", {"key", "export", vendor_private_pem()}, 0},
        {"ptn read", {"ptn", "read", "--flash", "v1/flash.bin", "art", "-o", "art.out"}, 0},
        {"ptn write", {"ptn", "write", "--flash", "clean.bin", "art", "art.bin"}, 0},
        {"report", {"report", "cloud-info", "--flash", "v1/flash.bin", "-o", "cloud.txt"}, 0},
        {"verify (image)", {"verify", "v1/flash.bin"}, 0},
        {"verify (landed)", {"verify", "--flash", "v1/flash.bin", "v2/up.bin"}, 1},
        {"error", {"check", "--flash", "missing.bin", "v2/up.bin"}, 1},
        {"error", {"check", "--flash", "v1/flash.bin"}, 2},
        {"error", {"inspect", "art.bin"}, 1},
    };
    const auto documented = documented_keys();
    std::set<std::string> seen;
    for (const Case &c : cases) {
        Args args = c.args;
        args.push_back("--json");
        Result r = run(args);
        EXPECT_EQ(r.code, c.code) << c.document << ": " << r.out << r.err;
        JsonDoc doc(cJSON_Parse(r.out.c_str()));
        ASSERT_TRUE(doc) << c.document << ": " << r.out;
        // Checked before at() is used below, which would throw on an unknown name and end the test
        // without saying which row is absent from the table.
        ASSERT_EQ(documented.count(c.document), 1u) << c.document << " is not in docs/cli.md";
        // The sets must be equal, so a key the tool prints without documentation fails just as a
        // documented key it does not print.
        EXPECT_EQ(keys_of(doc.get()), documented.at(c.document)) << c.document;
        EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "schema")->valueint, 2) << c.document;
        seen.insert(c.document);
        // An error document has a nested object with keys of its own, listed in the table under
        // "error.error".
        if (c.document != "error") continue;
        const cJSON *error = cJSON_GetObjectItem(doc.get(), "error");
        EXPECT_EQ(keys_of(error), documented.at("error.error"));
        // One plain line on standard error says the same.
        const std::string message = cJSON_GetObjectItem(error, "message")->valuestring;
        EXPECT_EQ(r.err, "dkmgt: " + message + "\n");
        const std::string code = cJSON_GetObjectItem(error, "code")->valuestring;
        // Follows the three error cases: the check without an image exits with 2 and is "usage";
        // of the two that exit with 1, inspecting art.bin finds no "qvHead", and checking against
        // missing.bin fails to read a file.
        EXPECT_EQ(code, c.code == 2              ? "usage"
                        : c.args[0] == "inspect" ? "no-qv-head-in-flash"
                                                 : "unreadable-file")
            << message;
    }
    // No case carries this name, as it stands for the nested object checked above; without this
    // line the loop below would call it untested.
    seen.insert("error.error");
    // The opposite direction of the lookup above: a row added to the table without a case here
    // fails.
    for (const auto &[name, keys] : documented)
        EXPECT_EQ(seen.count(name), 1u) << name << " untested";
}

// An upgrade refused before its first write says so, and why; "partly
// rewritten" belongs to an upgrade that began writing.
void CliTest::expect_refused_before_writing(const std::string &what, const std::string &why,
                                            const Result &r, const std::string &clean,
                                            const fs::path &work) {
    // clean is the flash's content from before the attempt, and work the folder the upgrade ran
    // in, which is not dir_ in the read-only case.
    EXPECT_EQ(r.code, 1) << what << ": " << r.out << r.err;
    // The leading line break requires "refused: " to start a line, after at least one other line
    // of output.
    EXPECT_NE(r.out.find("\nrefused: "), std::string::npos) << what << ": " << r.out;
    EXPECT_NE(r.out.find(why), std::string::npos) << what << ": " << r.out;
    EXPECT_NE(r.out.find("nothing was written"), std::string::npos) << what << ": " << r.out;
    EXPECT_EQ(r.out.find("partly"), std::string::npos) << what << ": " << r.out;
    EXPECT_EQ(slurp(work / "v1/flash.bin"), clean) << what;
    Spawn how;
    how.capture = top_;
    // Status 0 shows that no journal stayed behind, since a flash with an interrupted upgrade
    // gives 3. run_tool is called directly because run() would look in dir_ and not in work.
    EXPECT_EQ(run_tool(work, {"status", "--flash", "v1/flash.bin"}, how).code, 0) << what;
}

// The upgrade of a read-only flash run by a user of no privilege. The build
// tree and the test's folder may sit where only root may go (a clone in a
// mode-0700 folder, or the build tree when the temporary folder is a tmpfs):
// the user runs a copy of the tool and its library on a copy of the inputs,
// all in reachable, a new folder every user may enter. Its code is 126 or 127
// when the user cannot reach that folder.
Result CliTest::upgrade_read_only_as_nobody(const fs::path &reachable) {
    const fs::path bin = reachable / "bin", work = reachable / "work";
    for (const fs::path &p : {bin, work, work / "v1", work / "v2"}) fs::create_directory(p);
    fs::copy_file(DKMGT_TOOL_PATH, bin / "dkmgt");
    // The library keeps its file name, because the loader looks for it by that name in the folder
    // given by LD_LIBRARY_PATH below.
    fs::copy_file(DKMGT_LIBRARY_PATH, bin / fs::path(DKMGT_LIBRARY_PATH).filename());
    for (const char *name : {"v1/flash.bin", "v2/up.bin", "vendor0.key"})
        fs::copy_file(dir_ / name, work / name);
    // Mode 0444 stops an ordinary user but not root, which is why the run below has to give up its
    // privileges.
    fs::permissions(work / "v1/flash.bin",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Set explicitly, because mkdtemp creates its folder with 0700 and the umask may have narrowed
    // the others. With 0755 the user can enter and read but create nothing.
    for (const fs::path &p : {reachable, bin, work, work / "v1", work / "v2"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    Spawn how;
    how.capture = top_;
    how.unprivileged = true;
    how.env = {"LD_LIBRARY_PATH=" + bin.string()};
    // A trial run that needs none of the inputs: if it fails, the tool could not be started at
    // all, and its code goes back to the caller before the upgrade is tried.
    Result r = spawn_in(work, {(bin / "dkmgt").string(), "--version"}, how);
    if (r.code != 0) return r;
    r = spawn_in(work,
                 {(bin / "dkmgt").string(), "upgrade", "--flash", "v1/flash.bin", "--vendor-key",
                  "0=vendor0.key", "v2/up.bin"},
                 how);
    // Lifts the read-only mode once the upgrade has run, before the caller reads the flash and
    // runs status on it as the test's own user.
    fs::permissions(work / "v1/flash.bin", fs::perms::owner_read | fs::perms::owner_write);
    return r;
}

TEST_F(CliTest, AnUpgradeRefusedBeforeWritingSaysWhy) {
    build_both();
    // One reference serves all three cases, since each of them must leave v1/flash.bin exactly as
    // it was.
    const std::string clean = slurp(dir_ / "v1/flash.bin");
    struct Case {
        std::string what;
        std::string why;
    };
    // read-only last: where it cannot be run, the test skips it by name.
    const std::vector<Case> cases = {
        {"busy", "flash-busy"},
        {"full", "File too large"},
        {"read-only", "Permission denied"},
    };
    for (const Case &c : cases) {
        Spawn how;
        int held = -1;
        if (c.what == "busy") {
            // A shared lock is enough to stand in the way of a tool that wants the flash to
            // itself. The lock belongs to the open file description, so O_CLOEXEC keeps a started
            // program from inheriting it and holding it beyond the close() below.
            held = open(file("v1/flash.bin").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(held, LOCK_SH), 0);
        } else if (c.what == "read-only") {
            // Created directly in the system's temporary folder and not under top_, which the
            // unprivileged user may be unable to enter. mkdtemp replaces the X characters in
            // place, so pattern holds the real name afterwards.
            std::string pattern = (fs::temp_directory_path() / "dkmgt-open-XXXXXX").string();
            ASSERT_NE(mkdtemp(pattern.data()), nullptr);
            const fs::path reachable = pattern;
            const Result r = upgrade_read_only_as_nobody(reachable);
            if (r.code == 126 || r.code == 127) {
                // Removed by hand here and after the checks, because TearDown deletes top_ only.
                // GTEST_SKIP leaves the test function, so the removal has to come first.
                fs::remove_all(reachable);
                GTEST_SKIP() << "read-only case: the user of no privilege cannot run the tool in "
                             << reachable << " (exit " << r.code
                             << "); its temporary folder is one only root may enter";
            }
            expect_refused_before_writing(c.what, c.why, r, clean, reachable / "work");
            fs::remove_all(reachable);
            continue;
        } else {
            how.file_limit = 4096;  // the journal holds more than this, the output less
        }
        Result r = run(
            {"upgrade", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"},
            how);
        // Releases the lock before the checks, so that the status run among them judges the flash
        // and not the lock.
        if (held >= 0) close(held);
        expect_refused_before_writing(c.what, c.why, r, clean, dir_);
    }
}

}  // namespace
