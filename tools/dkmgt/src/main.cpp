// dkmgt: build, sign, inspect, check and apply firmware images from the
// command line, on the dkmgt library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "trace.h"

namespace {

using namespace tool;

// "--offset N" as the library takes it: the qv head's place in the flash image.
void add_target(CLI::App *cmd, FlashTarget *t, std::string *offset_text) {
    cmd->add_option("--flash", t->flash, "flash image file (the device's flash)")->required();
    cmd->add_option("--offset", *offset_text,
                    "offset of the \"qvHead\" partition in the flash image "
                    "(default: found by its magic at 64 KiB steps)");
}

void resolve_offset(FlashTarget *t, const std::string &text) {
    if (!text.empty()) t->offset = parse_u32_option(text, "--offset");
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "dkmgt: build, sign, inspect, check and apply firmware images.\n"
        "Exit status: 0 success, 1 refused or failed, 2 wrong usage.",
        "dkmgt"};
    app.require_subcommand(1);
    app.fallthrough();
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "show the library's trace lines (on standard error)");
    app.set_version_flag("--version", std::string("dkmgt ") + dkmgt_version(),
                         "print the version and exit");

    BuildArgs build;
    auto *c_build =
        app.add_subcommand("build", "build flash.bin, up.bin and up-ptn-table.json from a model");
    c_build->add_option("MODEL", build.model, "firmware model in JSON (docs/model.md)")->required();
    c_build->add_option("-o,--output", build.out_dir, "folder for the three files (default: .)");

    std::string key_pem;
    auto *c_key = app.add_subcommand("key", "key tools");
    c_key->require_subcommand(1);
    auto *c_key_export = c_key->add_subcommand(
        "export", "print the public-key text of a 1024-bit RSA key, for --vendor-key");
    c_key_export->add_option("KEY", key_pem, "RSA key in PEM (private or public)")->required();

    SignArgs sign;
    auto *c_sign = app.add_subcommand("sign", "sign an upgrade image in place");
    c_sign->add_option("--key", sign.key, "private 1024-bit RSA key in PEM")->required();
    c_sign->add_option("UP", sign.image, "upgrade image (up.bin)")->required();
    c_sign->add_option("-o,--output", sign.output, "write the signed image here instead");

    InspectArgs inspect;
    std::string inspect_offset;
    auto *c_inspect = app.add_subcommand("inspect", "show the heads of an upgrade or flash image");
    c_inspect->add_option("FILE", inspect.file, "upgrade image or flash image")->required();
    c_inspect->add_option("--offset", inspect_offset, "offset of the qv head in a flash image");
    c_inspect->add_flag("--json", inspect.json, "print a JSON document");

    CheckArgs check;
    std::string check_offset;
    auto *c_check = app.add_subcommand("check", "say whether a device accepts an upgrade image");
    add_target(c_check, &check.target, &check_offset);
    c_check->add_option("UP", check.image, "upgrade image (up.bin)")->required();
    c_check
        ->add_option("--vendor-key", check.vendor_keys,
                     "ID=FILE: use the key text in FILE (from dkmgt key export) for vendor ID")
        ->allow_extra_args(false);
    c_check->add_flag("--json", check.json, "print a JSON document");

    PlanArgs plan;
    std::string plan_offset;
    auto *c_plan =
        app.add_subcommand("plan", "show what an upgrade would move and write (changes nothing)");
    add_target(c_plan, &plan.target, &plan_offset);
    c_plan->add_option("UP", plan.image, "upgrade image (up.bin)")->required();
    c_plan->add_flag("--json", plan.json, "print a JSON document");

    CheckArgs upgrade;
    std::string upgrade_offset;
    auto *c_upgrade = app.add_subcommand(
        "upgrade", "check an upgrade image and apply it to the flash image in place");
    add_target(c_upgrade, &upgrade.target, &upgrade_offset);
    c_upgrade->add_option("UP", upgrade.image, "upgrade image (up.bin)")->required();
    c_upgrade
        ->add_option("--vendor-key", upgrade.vendor_keys,
                     "ID=FILE: use the key text in FILE (from dkmgt key export) for vendor ID")
        ->allow_extra_args(false);
    c_upgrade
        ->add_option("--skip", upgrade.skips, "leave a check out: rsa, hwid, fwid, fl-bl or all")
        ->check(CLI::IsMember({"rsa", "hwid", "fwid", "fl-bl", "all"}))
        ->allow_extra_args(false);
    c_upgrade->add_flag("--json", upgrade.json, "print a JSON document");

    PtnArgs ptn_read, ptn_write;
    std::string ptn_read_offset, ptn_write_offset;
    auto *c_ptn = app.add_subcommand("ptn", "copy one partition out of or into a flash image");
    c_ptn->require_subcommand(1);
    auto *c_ptn_read =
        c_ptn->add_subcommand("read", "copy partition NAME of the flash image into FILE");
    add_target(c_ptn_read, &ptn_read.target, &ptn_read_offset);
    c_ptn_read->add_option("NAME", ptn_read.name, "partition name")->required();
    c_ptn_read->add_option("FILE", ptn_read.file, "output file")->required();
    auto *c_ptn_write = c_ptn->add_subcommand(
        "write", "write FILE into partition NAME of the flash image, in place");
    add_target(c_ptn_write, &ptn_write.target, &ptn_write_offset);
    c_ptn_write->add_option("NAME", ptn_write.name, "partition name")->required();
    c_ptn_write->add_option("FILE", ptn_write.file, "input file")->required();

    ReportArgs cloud, current;
    std::string cloud_offset, current_offset;
    auto *c_report = app.add_subcommand("report", "write the library's text reports");
    c_report->require_subcommand(1);
    auto *c_cloud =
        c_report->add_subcommand("cloud-info", "identity and factory-data places of a flash image");
    add_target(c_cloud, &cloud.target, &cloud_offset);
    c_cloud->add_option("-o,--output", cloud.output, "report file (default: standard output)");
    auto *c_current = c_report->add_subcommand(
        "current",
        "current firmware, its HwID list, FL and BL, from a flash image and its upgrade image");
    add_target(c_current, &current.target, &current_offset);
    c_current->add_option("UP", current.image, "upgrade image built with the flash image")
        ->required();
    c_current->add_option("-o,--output", current.output, "report file (default: standard output)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "dkmgt: %s (see dkmgt --help)\n", e.what());
        return kExitUsage;
    }
    set_verbose(verbose);

    try {
        if (*c_build) return run_build(build);
        if (*c_key_export) return run_key_export(key_pem);
        if (*c_sign) return run_sign(sign);
        if (*c_inspect) {
            if (!inspect_offset.empty())
                inspect.offset = parse_u32_option(inspect_offset, "--offset");
            return run_inspect(inspect);
        }
        if (*c_check) {
            resolve_offset(&check.target, check_offset);
            return run_check(check);
        }
        if (*c_plan) {
            resolve_offset(&plan.target, plan_offset);
            return run_plan(plan);
        }
        if (*c_upgrade) {
            resolve_offset(&upgrade.target, upgrade_offset);
            return run_upgrade(upgrade);
        }
        if (*c_ptn_read) {
            resolve_offset(&ptn_read.target, ptn_read_offset);
            return run_ptn_read(ptn_read);
        }
        if (*c_ptn_write) {
            resolve_offset(&ptn_write.target, ptn_write_offset);
            return run_ptn_write(ptn_write);
        }
        if (*c_cloud) {
            resolve_offset(&cloud.target, cloud_offset);
            return run_report_cloud_info(cloud);
        }
        if (*c_current) {
            resolve_offset(&current.target, current_offset);
            return run_report_current(current);
        }
    } catch (const Error &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "dkmgt: %s\n", e.what());
        return e.exit_code();
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "dkmgt: %s\n", e.what());
        return kExitFailed;
    }
    return kExitUsage;
}
