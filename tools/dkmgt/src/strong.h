// The strong signature in the tool: --strong-key and --sig of the commands
// that judge an image, the ".sig" file beside an upgrade image (80 bytes:
// "DKMGTSG1", key id, Ed25519 signature of the strong message), and
// key generate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dkmgt.h"

namespace CLI {
class App;
}

namespace tool {

struct StrongOptions {
    std::vector<std::string> keys;  // --strong-key PUB.pem, repeatable
    std::string sig;                // --sig FILE; empty: IMAGE.sig
};

// Registers --strong-key and --sig on a command that judges an image.
void add_strong_options(CLI::App *cmd, StrongOptions *o);

// Reads every --strong-key (an Error naming a file that is no Ed25519 key)
// and installs them in the library's strong-key table, which turns the
// strong-signature requirement on. No keys: the table is left empty.
void install_strong_keys(const StrongOptions &o);
// True once install_strong_keys installed at least one key.
bool strong_policy_on();

// The ".sig" a command reads or writes for image.
std::string sig_path_of(const StrongOptions &o, const std::string &image);
// The .sig path the library is given for the image argument: the --sig file,
// null for the library's default beside the image, or that default spelled
// out for an image read from a FIFO or when it is no regular file; a FIFO
// .sig is read into a private copy, and what is no file is refused.
const char *sig_for_library(const StrongOptions &o, const std::string &image);
// Points the call's sig_path at it.
void set_sig_path(const StrongOptions &o, const std::string &image, dkmgt_upgrade_params *p);

// The key id of an Ed25519 public key, as 16 lower-case hex digits.
using KeyId = std::array<uint8_t, 8>;
KeyId strong_key_id(const std::array<uint8_t, 32> &public_key);
std::string key_id_hex(const KeyId &id);

// What a ".sig" file beside an image says, for inspect: nothing when there
// is no such file.
struct SigFile {
    std::string path;
    bool well_formed = false;  // 80 bytes and the magic
    uint64_t length = 0;
    std::string key_id;  // hex, when well formed
};
std::optional<SigFile> read_sig_file(const std::string &path);
// inspect's view of it: a line (none without a file), and the JSON key
// "strong_signature" (null without a file).
void print_sig_file(const std::string &path);
class Json;
void set_sig_file_json(Json *j, const std::string &path);

// Writes the ".sig" of the image file at image (as it is now, signed) to
// sig_path, whole or not at all, signed with the Ed25519 private key in
// key_pem. Gives the key id.
std::string write_strong_signature(const std::string &image, const std::string &key_pem,
                                   const std::string &sig_path);

// Whether sig_path holds a valid strong signature of an image whose SHA-512
// is image_sha512, by one of the --strong-key keys: "verified by key ID", or
// the reason name of the refusal (as the library names it) and a sentence.
struct StrongJudgement {
    bool ok = false;
    std::string code;  // accepted, strong-signature-missing, -bad, strong-key-unknown
    std::string message;
};
StrongJudgement judge_strong(const StrongOptions &o, const std::string &sig_path,
                             const uint8_t image_sha512[64]);

// status --strong-key: the interrupted upgrade's image judged by its .sig
// against the SHA-512 its journal holds (a judgement saying so when the
// journal holds none: the upgrade was begun without the strong-key policy).
StrongJudgement judge_interrupted(const StrongOptions &o, const dkmgt_upgrade_status &st);

// key generate: writes NAME.pem (private, mode 0600) and NAME.pub.pem,
// refusing to replace either.
struct KeyGenerateArgs {
    std::string type = "rsa";
    std::string out;
};
int run_key_generate(const KeyGenerateArgs &a);

}  // namespace tool
