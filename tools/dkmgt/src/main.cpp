// dkmgt: build, sign, inspect, check and apply firmware images from the
// command line, on the dkmgt library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <sstream>

#include "cmd_verify.h"
#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "json.h"
#include "output.h"
#include "strong.h"
#include "trace.h"
#include "usage.h"

namespace {

using namespace tool;

// Every subcommand's arguments, filled by the parser.
struct Args {
    // The parser writes straight into these members, which are bound by reference when the
    // commands are registered. The struct must therefore stay in place until the chosen command
    // has run.
    BuildArgs build;
    std::string key_pem, key_output;
    bool key_json = false;
    KeyGenerateArgs key_generate;
    SignArgs sign;
    InspectArgs inspect;
    // Kept as text so that an empty string can mean "not given"; the run function of inspect turns
    // it into a number.
    std::string inspect_offset;
    // These three share one type so that add_vendor_keys serves them all. Resume has no UP
    // argument, so the parser never fills its image.
    CheckArgs check, upgrade, resume;
    PlanArgs plan;
    PtnArgs ptn_read, ptn_write;
    ReportArgs cloud, current;
    StatusArgs status;
    JournalArgs journal_show, journal_extract, journal_abandon;
    std::string ptn_read_output;     // -o of ptn read; FILE is its older spelling
    std::vector<std::string> topic;  // help COMMAND...
    // One slot for each command that calls add_target, numbered 0 to 9: check, plan, upgrade, ptn
    // read, ptn write, cloud-info, current, status, journal abandon, resume. A command must pass
    // the same slot to add_target and on_run, or its --offset is lost. All ten are taken, so
    // another flash command needs a larger array.
    std::string offsets[10];         // --offset texts of the flash commands
    // What runs once the command line is parsed.
    std::vector<std::pair<CLI::App *, std::function<int()>>> runs;
};

// Both options are optional to the parser. The journal default that the help text describes is not
// worked out here: without --journal the member is left as it was.
void add_flash_options(CLI::App *cmd, FlashTarget *t) {
    cmd->add_option("--journal", t->journal,
                    "journal of the upgrade transaction (default: the one a marked flash names, "
                    "else FLASH.dkmgt-journal beside a flash file, needed for a block device)")
        ->type_name("FILE");
    cmd->add_option("--wait", t->wait, "wait up to SECONDS for a flash another dkmgt holds")
        ->type_name("SECONDS");
}

// "--offset N" as the library takes it: the qv head's place in the flash image.
void add_target(CLI::App *cmd, FlashTarget *t, std::string *offset_text) {
    // Being required, a missing --flash is a usage error from the parser, before any command code
    // runs.
    cmd->add_option("--flash", t->flash, "flash image file (the device's flash)")
        ->required()
        ->type_name("FILE");
    // Bound to a string and not to the target's offset, because the conversion waits for
    // resolve_offset; the string must outlive the parse.
    cmd->add_option("--offset", *offset_text,
                    "offset of the \"qvHead\" partition in the flash image "
                    "(default: found by its magic at 64 KiB steps)")
        ->type_name("N");
    add_flash_options(cmd, t);
}

// An empty text leaves the offset unset, which asks for the search by magic. "0" is not empty, so
// it names offset 0 and no search is asked for.
void resolve_offset(FlashTarget *t, const std::string &text) {
    if (!text.empty()) t->offset = parse_u32_option(text, "--offset");
}

// A flash command: its target's offset resolved before it runs.
template <class A, class F>
void on_run(Args *args, CLI::App *cmd, A *a, std::string *offset, F run) {
    // Registration happens before parsing, when the arguments are still empty. The lambda
    // therefore keeps pointers to them and reads the values only when it is called from
    // run_parsed.
    args->runs.push_back({cmd, [a, offset, run] {
                              // Converting here, inside the run, means a bad number is thrown as
                              // an Error within the try block of run_parsed and stops the command
                              // before its own code starts.
                              resolve_offset(&a->target, *offset);
                              return run(*a);
                          }});
}

// The output of a command that names it with -o or, in its older form, as its
// last argument: one of them, or both the same.
std::string one_output(const std::string &option, const std::string &positional,
                       const char *command) {
    // The two are compared as plain text: "-o a.bin a.bin" passes, while "-o a.bin ./a.bin" is
    // refused even though both name one file.
    if (!option.empty() && !positional.empty() && option != positional)
        usage(std::string(command) + ": the output is given twice, as -o " + tool::quoted(option) +
              " and as " + tool::quoted(positional));
    // The parser cannot demand "one of these two", so neither is marked required and the check is
    // made here.
    if (option.empty() && positional.empty())
        usage(std::string(command) + ": the output is required: -o FILE (- for standard output)");
    // By now one of them is empty or both are equal, so either choice loses nothing.
    return option.empty() ? positional : option;
}

// Used by check, upgrade and resume. The texts are only collected here; splitting them at '=' and
// reading the files come later.
void add_vendor_keys(CLI::App *cmd, CheckArgs *a) {
    // Without allow_extra_args(false) a list option would go on taking words, and "--vendor-key
    // 7=K.pem up.bin" would swallow the image name. With it each use takes one value, and the
    // option is repeated for more keys.
    cmd->add_option("--vendor-key", a->vendor_keys,
                    "ID=FILE: use the key in FILE (a PEM public key, or the text of dkmgt key "
                    "export) for vendor ID")
        ->allow_extra_args(false)
        ->type_name("ID=FILE");
}

// Each command is registered in two parts: its options, bound to members of g, and an entry in
// runs that pairs the command with its function. These commands have no --flash target, so they
// push their entries directly and do not go through on_run.
void add_image_commands(CLI::App &app, Args *g) {
    auto *c_build =
        app.add_subcommand("build", "build flash.bin, up.bin and up-ptn-table.json from a model");
    c_build->add_option("MODEL", g->build.model, "firmware model in JSON (docs/model.md)")
        ->required()
        ->type_name("");
    c_build
        ->add_option("-o,--output", g->build.out_dir,
                     "folder for the outputs: missing, empty or an earlier build's")
        ->type_name("DIR");
    add_json_flag(c_build, &g->build.json);
    g->runs.push_back({c_build, [g] { return run_build(g->build); }});

#if DKMGT_TOOL_SIGNING
    // The key and sign commands exist only in a build with DKMGT_TOOL_SIGNING on; otherwise the
    // parser does not know these words at all.
    auto *c_key = app.add_subcommand("key", "key tools");
    // "key" has no entry in runs, so one of its subcommands must be given; the parser refuses the
    // bare word.
    c_key->require_subcommand(1);
    auto *c_key_export = c_key->add_subcommand(
        "export", "print the public-key text of a 1024-bit RSA key, for --vendor-key");
    c_key_export->add_option("KEY", g->key_pem, "RSA key in PEM (private or public)")
        ->required()
        ->type_name("");
    c_key_export
        ->add_option("-o,--output", g->key_output,
                     "write the text to this file instead (- for standard output)")
        ->type_name("FILE");
    add_json_flag(c_key_export, &g->key_json);
    g->runs.push_back(
        {c_key_export, [g] { return run_key_export(g->key_pem, g->key_output, g->key_json); }});
    auto *c_key_generate = c_key->add_subcommand(
        "generate", "write a new key pair: NAME.pem (private, mode 0600) and NAME.pub.pem");
    // The member keeps its initial value when --type is absent. Names are matched exactly, so
    // "RSA" is refused, and the empty description keeps the parser's own list of the set out of
    // the help.
    c_key_generate
        ->add_option(
            "--type", g->key_generate.type,
            "rsa (the default: 1024-bit, e = 65537, for the legacy signature) or ed25519 (the "
            "strong signature)")
        ->check(CLI::IsMember({"rsa", "ed25519"}).description(""))
        ->type_name("TYPE");
    c_key_generate->add_option("--out", g->key_generate.out, "NAME of the two files")
        ->required()
        ->type_name("NAME");
    g->runs.push_back({c_key_generate, [g] { return run_key_generate(g->key_generate); }});

    auto *c_sign = app.add_subcommand(
        "sign", "sign an upgrade image in place, with a key file or in two steps around a signer");
    // Not required, because the two-step forms work with other options. The parser accepts any mix
    // of the signing options, and run_sign is left to judge which ones belong together.
    c_sign->add_option("--key", g->sign.key, "private 1024-bit RSA key in PEM")->type_name("FILE");
    c_sign
        ->add_option("UP", g->sign.image, "upgrade image (up.bin, or - for standard input with -o)")
        ->required()
        ->type_name("");
    c_sign
        ->add_option("-o,--output", g->sign.output,
                     "write the signed image here instead (- for standard output)")
        ->type_name("FILE");
    c_sign
        ->add_option("--strong-key", g->sign.strong_key,
                     "Ed25519 private key in PEM: also write the strong signature OUTPUT.sig "
                     "(with --strong-signature-in: its public key)")
        ->type_name("FILE");
    c_sign->add_option("--sig", g->sign.sig, "write the strong signature here instead")
        ->type_name("FILE");
    // First half of signing outside the tool: these bytes go out, the signer makes the signature,
    // and a second call brings it back with --signature-in.
    c_sign
        ->add_option("--digest-out", g->sign.digest_out,
                     "write the 16 bytes the legacy signature signs here (- for standard "
                     "output), for: openssl dgst -sha1 -sign KEY.pem -out SIG FILE")
        ->type_name("FILE");
    // 128 bytes is the length of a signature by a 1024-bit RSA key: 1024 / 8 = 128.
    c_sign
        ->add_option("--signature-in", g->sign.signature_in,
                     "store this 128-byte signature of those bytes (as OpenSSL writes it), "
                     "checked with --vendor-key first")
        ->type_name("FILE");
    // Declared again because add_vendor_keys takes a CheckArgs and sign has its own type. The
    // one-value rule is repeated for the same reason as there: UP may follow directly.
    c_sign
        ->add_option("--vendor-key", g->sign.vendor_keys,
                     "ID=FILE: the vendor's public key that --signature-in is checked with")
        ->allow_extra_args(false)
        ->type_name("ID=FILE");
    c_sign
        ->add_option("--strong-message-out", g->sign.strong_message_out,
                     "write the 86 bytes the strong signature signs here (- for standard "
                     "output), for: openssl pkeyutl -sign -rawin -inkey ED.pem")
        ->type_name("FILE");
    // Second half of the outside strong signature, after --strong-message-out. In this step
    // --strong-key names the public key that checks the signature, not a private one.
    c_sign
        ->add_option("--strong-signature-in", g->sign.strong_signature_in,
                     "write the .sig of this 64-byte Ed25519 signature of those bytes, checked "
                     "with --strong-key (then the public key) first")
        ->type_name("FILE");
    add_json_flag(c_sign, &g->sign.json);
    g->runs.push_back({c_sign, [g] { return run_sign(g->sign); }});
#endif

    auto *c_inspect = app.add_subcommand(
        "inspect",
        "show the heads of an upgrade or flash image, a viewer: exit 0 when it could decode the "
        "image, 1 when not (dkmgt verify judges it)");
    // The image is positional and may be an upgrade image as well as a flash, so this command does
    // not use add_target and declares --offset, --journal and --wait itself.
    c_inspect
        ->add_option("FILE", g->inspect.file, "upgrade image or flash image (- for standard input)")
        ->required()
        ->type_name("");
    c_inspect->add_option("--offset", g->inspect_offset, "offset of the qv head in a flash image")
        ->type_name("N");
    c_inspect
        ->add_option("--journal", g->inspect.journal,
                     "journal of the upgrade transaction of a flash image")
        ->type_name("FILE");
    c_inspect->add_option("--wait", g->inspect.wait, "wait up to SECONDS for a busy flash")
        ->type_name("SECONDS");
    add_json_flag(c_inspect, &g->inspect.json);
    c_inspect
        ->add_option("--sig", g->inspect.sig,
                     "the upgrade image's strong signature file (default: FILE.sig)")
        ->type_name("FILE");
    // This does by hand what on_run does for the flash commands: the offset text is converted just
    // before the run, and an empty one leaves the offset unset.
    g->runs.push_back({c_inspect, [g] {
                           if (!g->inspect_offset.empty())
                               g->inspect.offset = parse_u32_option(g->inspect_offset, "--offset");
                           return run_inspect(g->inspect);
                       }});
}

void add_upgrade_commands(CLI::App &app, Args *g) {
    auto *c_check = app.add_subcommand("check", "say whether a device accepts an upgrade image");
    // The slot given here must be the one on_run gets below; the pair is what carries the --offset
    // text to the target.
    add_target(c_check, &g->check.target, &g->offsets[0]);
    c_check->add_option("UP", g->check.image, "upgrade image (up.bin, or - for standard input)")
        ->required()
        ->type_name("");
    add_vendor_keys(c_check, &g->check);
    add_strong_options(c_check, &g->check.strong);
    add_json_flag(c_check, &g->check.json);
    on_run(g, c_check, &g->check, &g->offsets[0], run_check);

    auto *c_plan =
        app.add_subcommand("plan", "show what an upgrade would move and write (changes nothing)");
    add_target(c_plan, &g->plan.target, &g->offsets[1]);
    c_plan->add_option("UP", g->plan.image, "upgrade image (up.bin)")->required()->type_name("");
    add_json_flag(c_plan, &g->plan.json);
    on_run(g, c_plan, &g->plan, &g->offsets[1], run_plan);

    // Takes the same argument type as check, plus options that matter only when the flash is
    // written: --skip, --progress and --journal-volatile.
    auto *c_upgrade = app.add_subcommand(
        "upgrade", "check an upgrade image and apply it to the flash image in place");
    c_upgrade->footer(
        "Exit status: 0 upgraded (also when it finished an interrupted upgrade), 1 refused:\n"
        "nothing was written, 2 wrong usage, 3 the upgrade is under way (committed and not\n"
        "finished, or the flash was being rewritten already): rerun the same upgrade.");
    add_target(c_upgrade, &g->upgrade.target, &g->offsets[2]);
    c_upgrade->add_option("UP", g->upgrade.image, "upgrade image (up.bin)")
        ->required()
        ->type_name("");
    add_vendor_keys(c_upgrade, &g->upgrade);
    add_strong_options(c_upgrade, &g->upgrade.strong);
    // skip_name_error serves as the validator: it returns an error text for a name it refuses and
    // an empty one otherwise. A misspelt check is thus a usage error before the flash is opened.
    // One name per use keeps "--skip hwid up.bin" from taking the image as a second name.
    c_upgrade
        ->add_option("--skip", g->upgrade.skips,
                     "leave a check out: signature (or rsa), hwid, fwid, fl-bl or all")
        ->check(CLI::Validator(skip_name_error, ""))
        ->allow_extra_args(false)
        ->type_name("CHECK");
    c_upgrade->add_flag("--progress", g->upgrade.progress,
                        "show the progress on standard error (a bar on a terminal)");
    c_upgrade->add_flag("--journal-volatile", g->upgrade.journal_volatile,
                        "accept a new journal or an image on tmpfs or ramfs, which does not "
                        "survive a power loss (refused without it: journal-volatile, "
                        "image-volatile)");
    add_json_flag(c_upgrade, &g->upgrade.json);
    on_run(g, c_upgrade, &g->upgrade, &g->offsets[2], run_upgrade);

    // There is no UP argument, since the image is the one the journal names. The keys and check
    // options are offered as for upgrade, because a check can still refuse the image here.
    auto *c_resume = app.add_subcommand(
        "resume",
        "finish the interrupted upgrade of a flash with the image its journal names (at boot)");
    c_resume->footer(
        "Exit status: 0 upgraded, or nothing to resume, 1 refused before anything was written\n"
        "(the flash could not be opened), 2 wrong usage, 3 the upgrade is still under way: the\n"
        "image is missing or changed, the journal is damaged or missing, or a check refused it.");
    // Slot 9, out of sequence with its neighbours; what counts is that on_run below uses the same
    // number.
    add_target(c_resume, &g->resume.target, &g->offsets[9]);
    add_vendor_keys(c_resume, &g->resume);
    add_strong_options(c_resume, &g->resume.strong);
    // Shares its validator with upgrade, so both commands accept the same names.
    c_resume
        ->add_option("--skip", g->resume.skips,
                     "leave a check out: signature (or rsa), hwid, fwid, fl-bl or all")
        ->check(CLI::Validator(skip_name_error, ""))
        ->allow_extra_args(false)
        ->type_name("CHECK");
    c_resume->add_flag("--progress", g->resume.progress,
                       "show the progress on standard error (a bar on a terminal)");
    add_json_flag(c_resume, &g->resume.json);
    on_run(g, c_resume, &g->resume, &g->offsets[9], run_resume);

    auto *c_status = app.add_subcommand(
        "status", "say whether a flash holds an interrupted upgrade (exit 3) or not (exit 0)");
    add_target(c_status, &g->status.target, &g->offsets[7]);
    add_strong_options(c_status, &g->status.strong);
    add_json_flag(c_status, &g->status.json);
    on_run(g, c_status, &g->status, &g->offsets[7], run_status);
}

void add_journal_commands(CLI::App &app, Args *g) {
    auto *c_journal = app.add_subcommand(
        "journal", "look into an upgrade's journal, take its data out, or give a lost one up");
    c_journal->require_subcommand(1);
    // Works on the journal file alone, with no flash and no offset to resolve, so its entry goes
    // directly into runs.
    auto *c_show = c_journal->add_subcommand(
        "show",
        "show what a journal holds: exit 0 intact, 3 damaged (shown all the same), 1 unreadable");
    c_show->add_option("JOURNAL", g->journal_show.journal, "the journal file")
        ->required()
        ->type_name("");
    add_json_flag(c_show, &g->journal_show.json);
    g->runs.push_back({c_show, [g] { return run_journal_show(g->journal_show); }});

    auto *c_extract = c_journal->add_subcommand(
        "extract",
        "write each moved partition's old bytes from a journal into DIR as NAME.bin, damaged "
        "bytes too: exit 0, 3 when some failed their digest, 1 when a file was not written");
    c_extract->add_option("JOURNAL", g->journal_extract.journal, "the journal file")
        ->required()
        ->type_name("");
    // Unlike the -o of the other commands this is a folder, and it is required: several files can
    // come out, so standard output is no default.
    c_extract
        ->add_option("--out", g->journal_extract.out,
                     "folder for the files (made when missing), a file there is never replaced")
        ->type_name("DIR")
        ->required();
    add_json_flag(c_extract, &g->journal_extract.json);
    g->runs.push_back({c_extract, [g] { return run_journal_extract(g->journal_extract); }});

    auto *c_abandon = c_journal->add_subcommand(
        "abandon",
        "erase the marker of a flash whose journal is lost, giving up the data the journal held "
        "(the flash keeps what the interrupted upgrade left)");
    // Unlike show and extract this command acts on the flash, whose marker it erases, so it needs
    // a target and goes through on_run.
    add_target(c_abandon, &g->journal_abandon.target, &g->offsets[8]);
    // The parser lets the command through without this flag; insisting on it is left to
    // run_journal_abandon, which gets the value in its arguments.
    c_abandon->add_flag("--give-up-data", g->journal_abandon.give_up_data,
                        "required: say that the moved partitions' old bytes the journal held are "
                        "given up");
    add_json_flag(c_abandon, &g->journal_abandon.json);
    on_run(g, c_abandon, &g->journal_abandon, &g->offsets[8], run_journal_abandon);
}

void add_flash_commands(CLI::App &app, Args *g) {
    auto *c_ptn = app.add_subcommand("ptn", "copy one partition out of or into a flash image");
    c_ptn->require_subcommand(1);
    auto *c_ptn_read =
        c_ptn->add_subcommand("read", "copy partition NAME of the flash image into FILE");
    add_target(c_ptn_read, &g->ptn_read.target, &g->offsets[3]);
    // Positionals are filled in the order they are declared, so NAME must come before FILE.
    c_ptn_read->add_option("NAME", g->ptn_read.name, "partition name")->required()->type_name("");
    // Neither this option nor the positional FILE is marked required, as each can stand in for the
    // other; one_output sorts them out.
    c_ptn_read->add_option("-o,--output", g->ptn_read_output, "output file (- for standard output)")
        ->type_name("FILE");
    c_ptn_read->add_option("FILE", g->ptn_read.file, "output file (the older form of -o)")
        ->type_name("");
    add_json_flag(c_ptn_read, &g->ptn_read.json);
    // The wrapper merges the two spellings into a.file, the only one run_ptn_read gets. It runs
    // after the offset is resolved, so with a bad --offset and no output the offset is what gets
    // reported.
    on_run(g, c_ptn_read, &g->ptn_read, &g->offsets[3], [g](PtnArgs &a) {
        a.file = one_output(g->ptn_read_output, a.file, "ptn read");
        return run_ptn_read(a);
    });
    auto *c_ptn_write = c_ptn->add_subcommand(
        "write", "write FILE into partition NAME of the flash image, in place");
    add_target(c_ptn_write, &g->ptn_write.target, &g->offsets[4]);
    c_ptn_write->add_option("NAME", g->ptn_write.name, "partition name")->required()->type_name("");
    // Here FILE is the input and has no -o spelling, so the parser can require it.
    c_ptn_write->add_option("FILE", g->ptn_write.file, "input file")->required()->type_name("");
    add_json_flag(c_ptn_write, &g->ptn_write.json);
    on_run(g, c_ptn_write, &g->ptn_write, &g->offsets[4], run_ptn_write);

    auto *c_report = app.add_subcommand("report", "write the library's text reports");
    c_report->require_subcommand(1);
    auto *c_cloud =
        c_report->add_subcommand("cloud-info", "identity and factory-data places of a flash image");
    add_target(c_cloud, &g->cloud.target, &g->offsets[5]);
    // Left out, the output stays unset and the report goes to standard output, so unlike ptn read
    // there is nothing to require.
    c_cloud
        ->add_option("-o,--output", g->cloud.output, "report file (default and -: standard output)")
        ->type_name("FILE");
    add_json_flag(c_cloud, &g->cloud.json);
    on_run(g, c_cloud, &g->cloud, &g->offsets[5], run_report_cloud_info);
    auto *c_current = c_report->add_subcommand(
        "current",
        "current firmware, its HwID list, FL and BL, from a flash image and its upgrade image");
    add_target(c_current, &g->current.target, &g->offsets[6]);
    c_current->add_option("UP", g->current.image, "upgrade image built with the flash image")
        ->required()
        ->type_name("");
    c_current
        ->add_option("-o,--output", g->current.output,
                     "report file (default and -: standard output)")
        ->type_name("FILE");
    add_json_flag(c_current, &g->current.json);
    on_run(g, c_current, &g->current, &g->offsets[6], run_report_current);
}

void add_info_commands(CLI::App &app, Args *g) {
    auto *c_help = app.add_subcommand("help", "show the help of dkmgt or of COMMAND");
    c_help->add_option("COMMAND", g->topic, "a command, and a subcommand of it")->type_name("");
    // Holds the root app by reference and reads it only when run, so the help covers commands
    // registered after this one too. The app must outlive the runs, as it does in main.
    g->runs.push_back({c_help, [&app, g] { return run_help(app, g->topic); }});
    auto *c_version = app.add_subcommand("version", "print the version");
    g->runs.push_back({c_version, [] {
                           std::printf("dkmgt %s\n", dkmgt_version());
                           return int(kExitOk);
                       }});
}

// Runs the function of the command that was parsed and turns whatever it throws into a reported
// error and an exit status, so no standard exception leaves main from here.
int run_parsed(Args &args) {
    try {
        // An app tests true when it was named on the command line. Parents such as "ptn" are true
        // as well but have no entry in runs, so the match is the subcommand itself.
        for (auto &[cmd, run] : args.runs)
            if (*cmd) return run();
    } catch (const Error &e) {
        // Caught ahead of the general handler so that the error keeps its own code and exit
        // status; an upgrade under way must still end in 3 and not in the general failure status.
        report_error(e.code(), e.what());
        return e.exit_code();
    } catch (const std::exception &e) {
        report_error("failed", e.what());
        return kExitFailed;
    }
    // A fallback for when no entry matches; the required subcommands normally make the parser
    // refuse such a line first.
    return kExitUsage;
}

// Parses the command line; an exit status when it is no command to run.
// Help and version text through standard output's own buffer, so that a
// failed write is told with its reason like every other output.
int print_exit(CLI::App &app, const CLI::Error &e) {
    std::ostringstream out, err;
    // The exit call writes to the two strings and not to the C++ streams. Its status for help and
    // version requests is 0.
    const int status = app.exit(e, out, err);
    std::fputs(out.str().c_str(), stdout);
    std::fputs(err.str().c_str(), stderr);
    return status;
}

// Returns an exit status when there is nothing left to run, because help was shown or the line was
// refused, and no value when a command should go ahead.
std::optional<int> parse(CLI::App &app, int argc, char **argv) {
    try {
        // Runs before the parser so that its own complaint about the command words comes first;
        // being inside the try, an Error it throws is reported like the rest.
        check_command_words(app, argc, argv);
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // The help and version requests derive from ParseError, so their handlers must stand
        // before that one, or asking for help would be reported as a usage error.
        return print_exit(app, e);
    } catch (const CLI::CallForAllHelp &e) {
        return print_exit(app, e);
    } catch (const CLI::CallForVersion &e) {
        return print_exit(app, e);
    } catch (const CLI::ParseError &e) {
        report_error("usage", std::string(e.what()) + " (see dkmgt help)");
        // The parser's own exit codes start at 100; this puts the tool's documented status in
        // their place.
        return kExitUsage;
    } catch (const Error &e) {
        report_error(e.code(), e.what());
        return e.exit_code();
    }
    return std::nullopt;
}

}  // namespace

// The order matters: commands are registered before parsing, the error format is set before
// anything can fail, and trace output is switched on only once the flag has been read. Every path
// leaves through finish.
int main(int argc, char **argv) {
    CLI::App app{
        "dkmgt: build, sign, inspect, check and apply firmware images.\n"
        "Exit status: 0 success, 1 refused or failed, 2 wrong usage, 3 the flash holds an\n"
        "upgrade under way (rerun the same upgrade to finish it), or for journal show and\n"
        "journal extract: the journal is damaged.",
        "dkmgt"};
    app.require_subcommand(1);
    // Lets a subcommand hand options it does not know to its parent, so -v also works after the
    // command name. Subcommands copy this setting when they are created, so it must come before
    // the add_ calls.
    app.fallthrough();
    // Every command shares the root's formatter: metavariables, not type words.
    app.get_formatter()->label("REQUIRED", "(required)");
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "show the library's trace lines (on standard error)");
    app.set_version_flag("--version", std::string("dkmgt ") + dkmgt_version(),
                         "print the version and exit");

    Args args;
    add_image_commands(app, &args);
    add_upgrade_commands(app, &args);
    // Gets only the list of runs, not the Args: the verify command keeps its arguments elsewhere.
    add_verify_command(app, &args.runs);
    add_journal_commands(app, &args);
    add_flash_commands(app, &args);
    add_info_commands(app, &args);

    // With no arguments at all run_alone answers, before the parser could complain about a missing
    // subcommand.
    if (argc == 1) return finish(run_alone(app));
    // Looks at the raw words, because a parse error must already be reported in the right form and
    // the --json flag may not have been processed by then.
    set_json_errors(wants_json(argc, argv));
    // Tests whether a status is present, not its value: help returns 0 and still ends the program
    // here.
    if (auto status = parse(app, argc, argv)) return finish(*status);
    set_verbose(verbose);
    return finish(run_parsed(args));
}
