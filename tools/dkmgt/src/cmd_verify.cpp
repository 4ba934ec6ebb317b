// dkmgt verify: exit 0 only when an image holds as built (every magic, bound
// and stored digest), or when a flash holds exactly what an upgrade image
// makes the upgrade write. Parts that the device owns are shown, not judged.
#include "cmd_verify.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "common.h"
#include "dkmgt.h"
#include "image.h"
#include "json.h"
#include "outcome.h"
#include "output.h"
#include "strong.h"

namespace tool {

namespace {

// The field must end in a NUL, because strlen sets the width. field_text then escapes bytes
// outside printable ASCII, so a damaged name with byte 0x07 shows as \x07 in both the text and the
// JSON output.
std::string text(const char *field) {
    return field_text(reinterpret_cast<const uint8_t *>(field), std::strlen(field));
}

// Any status other than holds or fails comes out as "reported", so a value this switch does not
// list is never shown as a verdict. The JSON uses these words as they are; image_text writes a
// failure in capitals instead.
const char *status_name(int32_t status) {
    switch (status) {
        case DKMGT_VERIFY_HOLDS:
            return "holds";
        case DKMGT_VERIFY_FAILS:
            return "fails";
        default:
            return "reported";
    }
}

// With --strong-key, the upgrade image's .sig against the strong-key table;
// nothing without strong keys (the row is then not judged, as on a device
// without them).
std::optional<dkmgt_check_row> strong_of(const VerifyArgs &a, const std::string &up) {
    // The policy must already be installed: run_verify calls install_strong_keys before either
    // form gets here.
    if (!strong_policy_on()) return std::nullopt;
    const char *sig = sig_for_library(a.strong, up);
    dkmgt_check_row row{};
    // A negative result means the check could not be carried out, and it ends the command with an
    // Error. Otherwise the verdict is in row.status, which strong_fails turns into the exit
    // status.
    const int32_t r = dkmgt_strong_signature_verify(image_path(up).c_str(), sig, &row);
    if (r < 0)
        fail(shown_path(up) + ": cannot be read (" + dkmgt_reason_name(dkmgt_last_reason()) + ")");
    return row;
}

void strong_json(Json *j, const std::optional<dkmgt_check_row> &row) {
    // The key is written as null rather than left out, so a reader of the document finds
    // strong_signature in both cases.
    if (!row) {
        j->set_null("strong_signature");
        return;
    }
    Json e = Json::object();
    e.set("status", row->status == DKMGT_CHECK_PASSED ? "passed" : "failed");
    e.set("code", row->status == DKMGT_CHECK_PASSED ? "ok" : dkmgt_reason_name(row->reason));
    e.set("message", std::string(row->message));
    j->set("strong_signature", std::move(e));
}

void strong_text(const std::optional<dkmgt_check_row> &row) {
    if (!row) return;
    if (row->status == DKMGT_CHECK_PASSED)
        std::printf("  %-9s strong signature: %s\n", "holds", row->message);
    else
        std::printf("  %-9s strong signature: %s (%s)\n", "FAILS", row->message,
                    dkmgt_reason_name(row->reason));
}

// A missing row is not a failure: without strong keys, or for a flash image, the exit status
// depends on the library's result alone.
bool strong_fails(const std::optional<dkmgt_check_row> &row) {
    return row && row->status != DKMGT_CHECK_PASSED;
}

// Builds the whole document before printing it once at the end. The strong signature is kept apart
// from "result": an upgrade image can be "intact" here and the command still exit 1 because
// strong_signature says "failed".
void image_json(const VerifyArgs &a, const dkmgt_image_verification &v,
                const std::optional<dkmgt_check_row> &strong) {
    const dkmgt_inspection &in = v.inspection;
    Json j = Json::object();
    j.set("form", "image").set("file", a.image);
    j.set("kind", in.kind == DKMGT_IMAGE_FLASH ? "flash" : "upgrade");
    j.set("length", uint64_t(in.length));
    // Only a flash image has a qv head offset to show; for an upgrade image the value is null.
    if (in.kind == DKMGT_IMAGE_FLASH)
        j.set_with_hex("offset", in.flash.offset);
    else
        j.set_null_with_hex("offset");
    j.set("result", v.intact ? "intact" : "not-intact");
    j.set("code", v.intact ? "ok" : dkmgt_reason_name(DKMGT_REASON_IMAGE_NOT_INTACT));
    j.set("failed", v.failed_num).set("reported", v.reported_num);
    Json device = Json::array();
    for (const std::string &n : a.device_data) device.push(n);
    j.set("device_data", std::move(device));
    Json items = Json::array();
    for (uint32_t i = 0; i < v.item_num; ++i) {
        const dkmgt_verify_item &it = v.items[i];
        Json e = Json::object();
        e.set("what", text(it.what)).set("status", status_name(it.status));
        // The code follows the item's reason, not its status, so a reported item that carries a
        // reason other than DKMGT_OK shows that reason's name.
        e.set("code", it.reason == DKMGT_OK ? "ok" : dkmgt_reason_name(it.reason));
        e.set("first", uint64_t(it.first)).set("len", uint64_t(it.len));
        e.set("message", std::string(it.message));
        items.push(std::move(e));
    }
    j.set("items", std::move(items));
    strong_json(&j, strong);
    j.print();
}

// The same verdict as image_json, for a reader at a terminal: one heading, one line per item, the
// strong signature if it was judged, then the conclusion.
void image_text(const VerifyArgs &a, const dkmgt_image_verification &v,
                const std::optional<dkmgt_check_row> &strong) {
    const dkmgt_inspection &in = v.inspection;
    if (in.kind == DKMGT_IMAGE_FLASH)
        std::printf("%s: flash image, %llu bytes (%s), qv head at %s%s\n", a.image.c_str(),
                    static_cast<unsigned long long>(in.length), human_size(in.length).c_str(),
                    hex32(uint32_t(in.flash.offset)).c_str(),
                    in.found_by_search ? " (found by its magic)" : "");
    else
        std::printf("%s: upgrade image, %llu bytes\n", a.image.c_str(),
                    static_cast<unsigned long long>(in.length));
    for (uint32_t i = 0; i < v.item_num; ++i) {
        const dkmgt_verify_item &it = v.items[i];
        const char *status = it.status == DKMGT_VERIFY_FAILS ? "FAILS" : status_name(it.status);
        std::printf("  %-9s %s", status, text(it.what).c_str());
        // An item may come with an empty message; the colon is then left out too.
        if (it.message[0] != '\0') std::printf(": %s", it.message);
        if (it.status == DKMGT_VERIFY_FAILS) std::printf(" (%s)", dkmgt_reason_name(it.reason));
        std::printf("\n");
    }
    strong_text(strong);
    // Reported items are left out of the total on failure. With 10 items, 3 of them reported and 2
    // failed, the last line reads "2 of 7 items fail".
    if (v.intact)
        std::printf(
            "intact: every magic, bound and stored digest holds (%u reported, not "
            "judged)\n",
            v.reported_num);
    else
        std::printf("not intact: %u of %u items fail\n", v.failed_num, v.item_num - v.reported_num);
}

// Opens the image, lets the library judge it, then prints. A result of 1 means intact, a negative
// one means there is no verdict and ends in an Error, and anything else prints the failing items
// and exits 1.
int verify_image(const VerifyArgs &a, uint32_t offset_flags, uint32_t offset) {
    // Standard input or a FIFO is a copy no other dkmgt can hold or have begun to upgrade.
    std::optional<Flash> file;
    // The flag, not the value, tells whether an offset was given, so "--offset 0" stays different
    // from no option at all.
    const std::optional<uint32_t> given =
        offset_flags & DKMGT_INSPECT_OFFSET ? std::optional<uint32_t>(offset) : std::nullopt;
    // The Flash object lives until the function returns, so its descriptor stays valid for the
    // library call below. For input that can be read only once it is not created, and the library
    // gets -1 instead.
    if (!read_once(a.image)) file.emplace(a.image, false, a.target.wait, a.target.journal, given);
    // These pointers borrow from the strings in a.device_data, which must not change before the
    // library call returns.
    std::vector<const char *> names;
    for (const std::string &n : a.device_data) names.push_back(n.c_str());
    dkmgt_image_verification *got = nullptr;
    const int32_t r =
        dkmgt_image_verify_new(image_path(a.image).c_str(), file ? file->fd() : -1, offset_flags,
                               offset, names.data(), uint32_t(names.size()), &got);
    // Takes ownership at once, so the result is freed on every way out, including the Errors
    // thrown below.
    const std::unique_ptr<dkmgt_image_verification, decltype(&dkmgt_image_verification_free)> v(
        got, dkmgt_image_verification_free);
    // Taken now: the interruption check below is a library call of its own.
    const int32_t reason = dkmgt_last_reason();
    // Must come first: the checks below read v->inspection, which is filled in even when r is
    // negative.
    if (!v) fail_as(dkmgt_reason_name(reason), shown_path(a.image) + ": no memory");
    // A half-written flash may not decode: its interruption is what to say.
    if (file && v->inspection.kind == DKMGT_IMAGE_FLASH) file->refuse_if_interrupted();
    // The code of the document is the reason the text names, as check says it.
    if (r < 0 && reason != DKMGT_OK)
        fail_as(dkmgt_reason_name(reason), shown_path(a.image) + ": " + v->inspection.message +
                                               " (" + dkmgt_reason_name(reason) + ")");
    // No reason to name here, so the Error carries no code of its own and Error::code() gives
    // "failed".
    if (r < 0) fail(shown_path(a.image) + ": " + v->inspection.message);
    std::optional<dkmgt_check_row> strong;
    // A flash image leaves the row empty even when strong keys are installed, because only an
    // upgrade image has its .sig judged.
    if (v->inspection.kind == DKMGT_IMAGE_UPGRADE) strong = strong_of(a, a.image);
    if (a.json)
        image_json(a, *v, strong);
    else
        image_text(a, *v, strong);
    return r == 1 && !strong_fails(strong) ? kExitOk : kExitFailed;
}

Json range_json(const dkmgt_landed_range &r) {
    Json e = Json::object();
    // "is_heads": "heads" is the object of the heads in the inspect document.
    e.set("name", text(r.name)).set("is_heads", bool(r.heads));
    e.set_with_hex("flash_base", r.flash_base).set_with_hex("image_base", r.image_base);
    e.set("bytes", r.bytes).set("equal", bool(r.equal));
    // An equal range has no first difference, and null keeps it apart from a difference at
    // position 0.
    if (r.equal)
        e.set_null_with_hex("first_difference");
    else
        e.set_with_hex("first_difference", r.first_difference);
    return e;
}

// Here r has three meanings: 1 is landed, 0 is differs, and a negative value is not-compared. For
// the last two, the code and reason come from l, which verify_landed also fills when the qv head
// is not found.
void landed_json(const VerifyArgs &a, uint32_t offset, const dkmgt_landed &l, int32_t r,
                 const std::optional<dkmgt_check_row> &strong) {
    Json j = Json::object();
    j.set("form", "landed").set("flash", a.target.flash);
    j.set_with_hex("offset", offset).set("upgrade", a.image);
    j.set("result", r == 1 ? "landed" : r == 0 ? "differs" : "not-compared");
    j.set("code", r == 1 ? "ok" : dkmgt_reason_name(l.reason));
    j.set("reason", r == 1 ? std::string("the flash holds what the upgrade image says")
                           : std::string(l.message));
    Json ranges = Json::array();
    for (uint32_t i = 0; i < l.range_num; ++i) ranges.push(range_json(l.ranges[i]));
    j.set("ranges", std::move(ranges));
    Json others = Json::array();
    for (uint32_t i = 0; i < l.other_num; ++i) {
        Json e = Json::object();
        e.set("name", text(l.others[i].name)).set_with_hex("base", l.others[i].base);
        e.set_with_hex("size", l.others[i].size);
        others.push(std::move(e));
    }
    // Partitions that the upgrade image does not carry. They are listed for information and have
    // no part in r or the exit status.
    j.set("not_judged", std::move(others));
    j.set("compared_bytes", uint64_t(l.compared_bytes));
    strong_json(&j, strong);
    j.print();
}

void landed_text(const VerifyArgs &a, uint32_t offset, const dkmgt_landed &l, int32_t r,
                 const std::optional<dkmgt_check_row> &strong) {
    std::printf("verify: %s on %s (qv head at %s)\n", a.image.c_str(), a.target.flash.c_str(),
                hex32(offset).c_str());
    // With no ranges, as when the qv head was not located, the table heading is left out and only
    // the conclusion explains the outcome.
    if (l.range_num > 0)
        std::printf("  %-12s %-10s %-10s %s\n", "partition", "flash", "bytes", "result");
    for (uint32_t i = 0; i < l.range_num; ++i) {
        const dkmgt_landed_range &g = l.ranges[i];
        std::string result =
            g.equal ? "equal" : "DIFFERS at " + hex32(uint32_t(g.first_difference));
        if (g.heads) result += " (the new heads, the device's factory digests carried in)";
        std::printf("  %-12s %-10s %-10u %s\n", text(g.name).c_str(), hex32(g.flash_base).c_str(),
                    g.bytes, result.c_str());
    }
    if (l.other_num > 0) {
        std::printf("  not carried by the upgrade image (not judged):");
        for (uint32_t i = 0; i < l.other_num; ++i)
            std::printf(" %s", text(l.others[i].name).c_str());
        std::printf("\n");
    }
    strong_text(strong);
    if (r == 1)
        std::printf("landed: the flash holds what %s says\n", a.image.c_str());
    else
        std::printf("%s (%s): %s\n", r == 0 ? "differs" : "not compared",
                    dkmgt_reason_name(l.reason), l.message);
}

// Compares a flash with the upgrade image. A qv head that cannot be located is not thrown as an
// Error: it goes through the same printers as "not compared", so the user still gets a full report
// and exit status 1.
int verify_landed(const VerifyArgs &a, std::optional<uint32_t> given) {
    Flash flash(a.target.flash, false, a.target.wait, a.target.journal, given);
    // Comes before the image is looked at, so an interrupted upgrade is what the user hears about
    // even if the image cannot be read.
    flash.refuse_if_interrupted();
    const std::string &up = image_path(a.image);
    require_readable(up);
    uint32_t offset = 0;
    // make_unique zeroes the structure, so range_num and other_num are 0 and the printers' loops
    // do not run when no comparison took place.
    auto l = std::make_unique<dkmgt_landed>();
    int32_t r = -1;
    if (auto problem = locate_qv_head(flash.fd(), a.target.flash, given, &offset)) {
        // Saved at once, because strong_of below makes library calls that could replace the last
        // reason.
        l->reason = dkmgt_last_reason();
        std::snprintf(l->message, sizeof l->message, "%s", problem->message.c_str());
    } else {
        // params_for takes the arguments of the check command, so they are filled in here with the
        // target and image alone. c stays in scope until the comparison is done, which keeps valid
        // whatever p borrows from it.
        CheckArgs c;
        c.target = a.target;
        c.image = a.image;
        dkmgt_upgrade_params p = params_for(c, flash, offset);
        r = dkmgt_upgrade_landed(&p, l.get());
    }
    // Judged even when the flash differs, so one run shows both results. It runs before any
    // printing, so an Error from it cannot leave a half-written report behind.
    const std::optional<dkmgt_check_row> strong = strong_of(a, a.image);
    if (a.json)
        landed_json(a, offset, *l, r, strong);
    else
        landed_text(a, offset, *l, r, strong);
    return r == 1 && !strong_fails(strong) ? kExitOk : kExitFailed;
}

}  // namespace

// Checks the combination of options, installs the strong keys and picks the form: an empty --flash
// means the image itself is judged, otherwise the flash is compared with it.
int run_verify(const VerifyArgs &a) {
    // A default signature path is derived from the image's path, and standard input has none.
    if (!a.strong.keys.empty() && is_stdio(a.image) && a.strong.sig.empty())
        usage("an image read from - has no .sig beside it: name it with --sig");
    install_strong_keys(a.strong);
    std::optional<uint32_t> offset;
    // Left empty when the option was not typed, which makes the forms search for the qv head.
    // "--offset 64K" gives 65536.
    if (!a.offset.empty()) offset = parse_u32_option(a.offset, "--offset");
    if (a.target.flash.empty())
        return verify_image(a, offset ? DKMGT_INSPECT_OFFSET : 0, offset.value_or(0));
    // Refused rather than ignored, because verify_landed never passes these names to the library.
    if (!a.device_data.empty())
        usage(
            "--device-data is for 'dkmgt verify IMAGE'; with --flash, the partitions the "
            "upgrade image does not carry are reported and not judged");
    return verify_landed(a, offset);
}

void add_verify_command(CLI::App &app,
                        std::vector<std::pair<CLI::App *, std::function<int()>>> *runs) {
    // Static because CLI11 keeps references to these fields and fills them while parsing, after
    // this function has returned. The callback pushed below reads the same object, so it must run
    // only after parsing.
    static VerifyArgs args;
    auto *c = app.add_subcommand(
        "verify",
        "check an image as built (exit 0 only when every magic, bound and stored digest holds), "
        "or with --flash that an upgrade landed (exit 1 on any difference)");
    c->add_option("IMAGE", args.image,
                  "flash or upgrade image (with --flash, the upgrade image), - for standard input")
        ->required()
        ->type_name("");
    c->add_option("--flash", args.target.flash,
                  "flash image file: verify that the upgrade IMAGE landed on it")
        ->type_name("FILE");
    c->add_option("--offset", args.offset,
                  "offset of the \"qvHead\" partition in the flash image "
                  "(default: found by its magic at 64 KiB steps)")
        ->type_name("N");
    // Without allow_extra_args(false), a repeatable option would also take the words after its
    // value, and "--device-data NAME IMAGE" would swallow the image.
    c->add_option("--device-data", args.device_data,
                  "NAME: a partition whose bytes the device owns (reported, not judged), "
                  "repeatable")
        ->allow_extra_args(false)
        ->type_name("NAME");
    c->add_option("--journal", args.target.journal,
                  "journal of the upgrade transaction (default: the one a marked flash names, "
                  "else FLASH.dkmgt-journal beside a flash file, needed for a block device)")
        ->type_name("FILE");
    c->add_option("--wait", args.target.wait, "wait up to SECONDS for a flash another dkmgt holds")
        ->type_name("SECONDS");
    add_strong_options(c, &args.strong);
    add_json_flag(c, &args.json);
    runs->push_back({c, [] { return run_verify(args); }});
}

}  // namespace tool
