// The subcommands. Each returns the exit status; failures throw Error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "strong.h"

namespace tool {

struct FlashTarget {
    std::string flash;
    std::optional<uint32_t> offset;
    std::string journal;  // empty: the default beside the flash
    uint32_t wait = 0;    // seconds to wait for a busy flash
};

struct BuildArgs {
    std::string model;
    std::string out_dir = ".";
    bool json = false;
};
int run_build(const BuildArgs &a);

int run_key_export(const std::string &pem, const std::string &output, bool json);

struct SignArgs {
    std::string key;
    std::string image;
    std::string output;      // empty: in place
    std::string strong_key;  // Ed25519 private key: also write the .sig
    std::string sig;         // empty: OUTPUT.sig
    // Two steps around a signer that keeps its key: what it signs goes out,
    // what it gives comes back in, checked with the public keys first.
    std::string digest_out, signature_in;                 // the legacy signature
    std::vector<std::string> vendor_keys;                 // ID=FILE, for signature_in
    std::string strong_message_out, strong_signature_in;  // the strong one (strong_key: public)
    bool json = false;
};
int run_sign(const SignArgs &a);

struct InspectArgs {
    std::string file;
    std::optional<uint32_t> offset;
    std::string journal;
    uint32_t wait = 0;
    bool json = false;
    std::string sig;  // empty: FILE.sig
};
int run_inspect(const InspectArgs &a);

struct CheckArgs {
    FlashTarget target;
    std::string image;
    std::vector<std::string> vendor_keys;  // ID=FILE
    std::vector<std::string> skips;        // upgrade only
    bool progress = false;                 // upgrade only
    bool journal_volatile = false;         // upgrade only: a journal on tmpfs or ramfs will do
    bool json = false;
    StrongOptions strong;
};
int run_check(const CheckArgs &a);
int run_upgrade(const CheckArgs &a);
// Finishes the interrupted upgrade the flash's marker and journal name, with
// the image at the path the journal recorded (a.image is not used).
int run_resume(const CheckArgs &a);

struct PlanArgs {
    FlashTarget target;
    std::string image;
    bool json = false;
};
int run_plan(const PlanArgs &a);

struct PtnArgs {
    FlashTarget target;
    std::string name;
    std::string file;
    bool json = false;
};
int run_ptn_read(const PtnArgs &a);
int run_ptn_write(const PtnArgs &a);

struct ReportArgs {
    FlashTarget target;
    std::string image;   // current: the upgrade image
    std::string output;  // empty: standard output
    bool json = false;
};
int run_report_cloud_info(const ReportArgs &a);
int run_report_current(const ReportArgs &a);

struct StatusArgs {
    FlashTarget target;
    bool json = false;
    StrongOptions strong;
};
int run_status(const StatusArgs &a);

// dkmgt journal show, extract and abandon.
struct JournalArgs {
    std::string journal;  // show, extract: the journal file
    std::string out;      // extract: the folder for the files
    FlashTarget target;   // abandon
    bool give_up_data = false;
    bool json = false;
};
int run_journal_show(const JournalArgs &a);
int run_journal_extract(const JournalArgs &a);
int run_journal_abandon(const JournalArgs &a);

}  // namespace tool
