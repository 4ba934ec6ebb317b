// Verification of a flash or upgrade image as built: the inspection's magics,
// bounds and recomputed digests, each judged, except where the bytes are the
// device's own (named by the caller): those are shown and not judged.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dkmgt_bytes.h"
#include "dkmgt_catalog.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"
#include "image/decode_internal.h"

namespace dkmgt::verify {
namespace {

namespace L = layout;

// Turns the inspection of an image into a list of judged items and a verdict. dkmgt_image_verify
// runs the inspection with digests into out, then judge_flash or judge_upgrade walks its fields,
// and each item goes through Judge::add, which counts it and stores it while there is room. A
// digest over bytes the caller named as the device's own is reported, not judged. Only failed_num
// decides the verdict, so the judges must run after the inspection and before intact is set.
constexpr uint32_t kRoom = sizeof(dkmgt_image_verification::items) / sizeof(dkmgt_verify_item);

// The partitions the caller named as the device's own.
struct DeviceData {
    const char *const *names;
    uint32_t num;
    // The length test keeps out a given name that fills or overruns kNameSize, which the bounded
    // compare alone could match by its first bytes. Null names are skipped.
    bool has(const char *name) const {
        for (uint32_t i = 0; i < num; ++i)
            if (names[i] != nullptr && std::strncmp(names[i], name, L::kNameSize) == 0 &&
                std::strlen(names[i]) < L::kNameSize)
                return true;
        return false;
    }
};

struct Judge {
    dkmgt_image_verification *out;
    DeviceData device;

    // In a member function the attribute counts the hidden this as argument 1, so fmt is the 7th
    // and its values start at the 8th.
    __attribute__((format(printf, 7, 8))) void add(const char *what, int32_t status, int32_t reason,
                                                   uint64_t first, uint64_t len, const char *fmt,
                                                   ...) {
        // Counted before the room test, so a failure that finds the list full still makes the
        // image not intact; failed_num may then exceed the failures listed.
        if (status == DKMGT_VERIFY_FAILS) ++out->failed_num;
        if (status == DKMGT_VERIFY_REPORTED) ++out->reported_num;
        if (out->item_num >= kRoom) return;
        dkmgt_verify_item &it = out->items[out->item_num++];
        std::snprintf(it.what, sizeof it.what, "%s", what);
        it.status = status;
        it.reason = reason;
        it.first = first;
        it.len = len;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(it.message, sizeof it.message, fmt, ap);
        va_end(ap);
    }
    void magic(const char *what, bool holds, int32_t reason, uint64_t at) {
        if (holds)
            add(what, DKMGT_VERIFY_HOLDS, DKMGT_OK, at, 0, "%s", "");
        else
            add(what, DKMGT_VERIFY_FAILS, reason, at, 0, DKMGT_MSG_VERIFY_NO_MAGIC, what,
                static_cast<unsigned long long>(at));
    }
    // The message goes in as an argument, so a percent sign in it is printed and not taken as a
    // conversion. No range is passed on for a finding, so both numbers are 0.
    void finding(const dkmgt_finding &f, int32_t status) {
        add(dkmgt_reason_name(f.reason), status, f.reason, 0, 0, "%s", f.message);
    }
    // The order of the cases matters. The owner comes first, so a mismatched or uncomputed digest
    // over device data is only reported; computed comes next, so actual is compared only when
    // there is a result.
    void digest(const dkmgt_digest_check &c, uint64_t first, uint64_t len, const char *owner) {
        if (owner != nullptr)
            add(c.what, DKMGT_VERIFY_REPORTED, DKMGT_OK, first, len, DKMGT_MSG_VERIFY_DEVICE_DATA,
                owner);
        else if (!c.computed)
            add(c.what, DKMGT_VERIFY_FAILS, DKMGT_REASON_DIGEST_NOT_CHECKED, first, len,
                DKMGT_MSG_CANNOT_RECOMPUTED, c.note);
        else if (std::memcmp(c.stored, c.actual, 16) != 0)
            add(c.what, DKMGT_VERIFY_FAILS, DKMGT_REASON_DIGEST_MISMATCH, first, len,
                DKMGT_MSG_STORED_BYTES_GIVE, hex16(c.stored).text, hex16(c.actual).text);
        else
            add(c.what, DKMGT_VERIFY_HOLDS, DKMGT_OK, first, len, "%s", "");
    }
    void bounds(const char *what, uint64_t first, uint64_t len) {
        const uint64_t file = out->inspection.length;
        if (range_inside(first, len, file))
            add(what, DKMGT_VERIFY_HOLDS, DKMGT_OK, first, len, "%s", "");
        else
            add(what, DKMGT_VERIFY_FAILS, DKMGT_REASON_RANGE_OUTSIDE_IMAGE, first, len,
                DKMGT_MSG_VERIFY_RANGE_PAST_FILE, static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(len), static_cast<unsigned long long>(file));
    }

    struct Hex {
        char text[33];
    };
    static Hex hex16(const uint8_t *b) {
        Hex h;
        // Each round writes two digits and a terminator that the next round overwrites; round 15
        // writes at 30 to 32, the last byte of text.
        for (int i = 0; i < 16; ++i) std::snprintf(h.text + 2 * i, 3, "%02X", b[i]);
        return h;
    }
};

// Ranges are half-open and an empty one overlaps nothing. 0x100 with length 0x100 and 0x200 with
// length 0x10 only touch: 0x200 < 0x200 is false.
bool overlaps(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
    return a_len > 0 && b_len > 0 && a < b + b_len && b < a + a_len;
}

// The device partition a flash digest's bytes include, or null. The heads
// hold the device's factoryInfo digests once an upgrade carried them in, so
// with factoryInfo the device's, a digest over the heads is not judged either.
const char *device_owner(const Judge &j, const dkmgt_qv_heads &h, uint64_t first, uint64_t len) {
    // The first table entry that is both named and overlapping wins. The name returned points into
    // h, so it is good only as long as h is.
    for (uint32_t i = 0; i < h.ptn_shown; ++i) {
        const dkmgt_head_ptn &e = h.ptns[i];
        if (j.device.has(e.name) && overlaps(first, len, e.base, e.size)) return e.name;
    }
    if (j.device.has("factoryInfo") && overlaps(first, len, h.offset, L::kQvHeadBytes))
        return "factoryInfo";
    return nullptr;
}

void judge_flash(Judge &j) {
    const dkmgt_inspection &in = j.out->inspection;
    const dkmgt_qv_heads &h = in.flash;
    j.magic("qv head magic", h.qv_magic, DKMGT_REASON_NO_QV_HEAD_IN_FLASH, h.offset);
    j.magic("custom qv head magic", h.cq_magic, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH,
            h.cq_offset);
    for (uint32_t i = 0; i < h.problem_num && i < 2; ++i)
        j.finding(h.problems[i], DKMGT_VERIFY_FAILS);
    char what[64];
    for (uint32_t i = 0; i < h.slot_count; ++i) {
        // A slot with no name, or with base and size both 0, is skipped; one at base 0 with a size
        // is still judged.
        if (h.slot_name[i][0] == '\0' || (h.slot_base[i] == 0 && h.slot_size[i] == 0)) continue;
        std::snprintf(what, sizeof what, DKMGT_MSG_BOUNDS_SLOT, h.slot_name[i]);
        j.bounds(what, h.slot_base[i], h.slot_size[i]);
    }
    for (uint32_t i = 0; i < h.ptn_shown; ++i) {
        std::snprintf(what, sizeof what, DKMGT_MSG_BOUNDS_PARTITION, h.ptns[i].name);
        j.bounds(what, h.ptns[i].base, h.ptns[i].size);
    }
    for (uint32_t i = 0; i < in.digest_num; ++i) {
        uint64_t first = 0, len = 0;
        (void)inspect::flash_digest_range(h, i, &first, &len);
        j.digest(in.digests[i], first, len, device_owner(j, h, first, len));
    }
}

void judge_upgrade(Judge &j) {
    const dkmgt_inspection &in = j.out->inspection;
    const dkmgt_upgrade_heads &u = in.upgrade;
    j.magic("upgrade head magic", u.up_magic, DKMGT_REASON_NO_UPGRADE_HEAD, L::up::kMagic);
    j.magic("custom upgrade head magic", u.cu_magic, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD,
            L::cu::kMagic);
    for (uint32_t i = 0; i < in.problem_num && i < 48; ++i) {
        // The two missing markers were judged above; taking them again would count each twice in
        // failed_num.
        const int32_t r = in.problems[i].reason;
        if (r != DKMGT_REASON_NO_UPGRADE_HEAD && r != DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD)
            j.finding(in.problems[i], DKMGT_VERIFY_FAILS);
    }
    // total_size is a bound the readers rely on; the order of the entries is not.
    for (uint32_t i = 0; i < in.note_num && i < 4; ++i)
        j.finding(in.notes[i], in.notes[i].reason == DKMGT_REASON_TOTAL_SIZE_DIFFERS
                                   ? DKMGT_VERIFY_FAILS
                                   : DKMGT_VERIFY_REPORTED);
    // Only the presence of a signature is shown. It is not checked here, and an unsigned image can
    // still be intact.
    j.add("signature", DKMGT_VERIFY_REPORTED, DKMGT_OK, L::up::kSignature, L::up::kSignatureSize,
          "%s", u.is_signed ? DKMGT_MSG_VERIFY_SIGNATURE_PRESENT : DKMGT_MSG_VERIFY_SIGNATURE_NONE);
    // Digest i is index entry i's (the inspection takes them in index order).
    for (uint32_t i = 0; i < in.digest_num && i < u.index_shown; ++i) {
        const dkmgt_index_view &x = u.index[i];
        // The name alone decides the owner here, without the overlap test of device_owner, as each
        // digest belongs to one index entry.
        j.digest(in.digests[i], x.base, x.size, j.device.has(x.name) ? x.name : nullptr);
    }
}

// Names the caller gave that the image has no partition of: shown, so that a
// misspelt name is seen.
void unknown_names(Judge &j) {
    const dkmgt_inspection &in = j.out->inspection;
    // An upgrade image is searched by its new firmware's table, not its index. Without that
    // firmware h is null and each name given is reported as not found.
    const dkmgt_qv_heads *h = in.kind == DKMGT_IMAGE_FLASH ? &in.flash
                              : in.upgrade.has_firmware    ? &in.upgrade.firmware
                                                           : nullptr;
    for (uint32_t n = 0; n < j.device.num; ++n) {
        const char *name = j.device.names[n];
        if (name == nullptr) continue;
        bool found = false;
        for (uint32_t i = 0; h != nullptr && i < h->ptn_shown && !found; ++i)
            found = std::strncmp(h->ptns[i].name, name, L::kNameSize) == 0;
        // Reported and not failed, so an unknown name alone does not change the verdict.
        if (!found)
            j.add("device data", DKMGT_VERIFY_REPORTED, DKMGT_REASON_PARTITION_NOT_FOUND, 0, 0,
                  DKMGT_MSG_NO_PARTITION_PARTITION_TABLE, name);
    }
}

}  // namespace
}  // namespace dkmgt::verify

using namespace dkmgt;

extern "C" {

// Returns 1 for an intact image, 0 for one with a failed item, and -1 when the inspection fails.
DKMGT_API int32_t dkmgt_image_verify(const char *path, int32_t fd, uint32_t flags, uint32_t offset,
                                     const char *const *device_data, uint32_t device_data_num,
                                     dkmgt_image_verification *out) {
    DKMGT_API_CALL();
    if (out == nullptr || (fd < 0 && path == nullptr) ||
        (device_data == nullptr && device_data_num > 0))
        return fail_silently(DKMGT_REASON_INVALID_ARGUMENT);
    std::memset(out, 0, sizeof *out);
    // Digests are asked for whatever the caller's flags say, since the judges take them from the
    // inspection.
    if (dkmgt_image_inspect(path, fd, flags | DKMGT_INSPECT_DIGESTS, offset, &out->inspection) !=
        0) {
        reason_set(reason_get(), true);  // the inner call's reason is this call's
        return -1;
    }
    verify::Judge j{out, {device_data, device_data_num}};
    if (out->inspection.kind == DKMGT_IMAGE_FLASH)
        verify::judge_flash(j);
    else
        verify::judge_upgrade(j);
    verify::unknown_names(j);
    out->intact = out->failed_num == 0;
    if (out->intact) return 1;
    reason_set(DKMGT_REASON_IMAGE_NOT_INTACT);
    return 0;
}

}  // extern "C"
