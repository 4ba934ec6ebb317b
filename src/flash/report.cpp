// The cloud info report of a flash image file and the current firmware report
// of a built firmware.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "flash/tools_internal.h"
#include "image/heads.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt {
namespace {

namespace L = layout;
constexpr uint32_t kCloudBlockSize = 65536;

// A report file that is created or replaced ("w+"). Every write and the close
// are checked: a report that did not reach the disk whole is removed, so a
// full disk never leaves a truncated report behind a success.
class ReportFile {
public:
    explicit ReportFile(const char *path) : path_(path), file_(std::fopen(path, "w+")) {}
    ~ReportFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
            std::remove(path_);
        }
    }
    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;

    bool opened() const { return file_ != nullptr; }

    __attribute__((format(printf, 2, 3))) void print(const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        if (std::vfprintf(file_, fmt, ap) < 0) ok_ = false;
        va_end(ap);
    }

    // Closes the file; false (and the file removed) when anything failed.
    bool finish() {
        if (std::ferror(file_)) ok_ = false;
        if (std::fclose(file_) != 0) ok_ = false;
        file_ = nullptr;
        if (!ok_) std::remove(path_);
        return ok_;
    }

private:
    const char *path_;
    FILE *file_;
    bool ok_ = true;
};

// A text field of a head, up to its first NUL and never past its width.
template <size_t Width>
struct HeadText {
    explicit HeadText(const uint8_t *field) { std::memcpy(text, field, Width); }
    char text[Width + 1] = {};
};

// An ID as 32 upper-case hexadecimal digits.
struct IdText {
    explicit IdText(const uint8_t *id) {
        [[maybe_unused]] const int32_t converted = dkmgt_hex_to_str(id, L::kDigestSize, text);
    }
    char text[2 * L::kDigestSize + 1] = {};
};

}  // namespace

// Both markers of a flash image's heads, with the reports' lines under func.
bool heads_marked(const char *func, const heads::QvHeads &h) {
    if (!h.qv().has_magic()) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_NO_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_QV_HEAD);
        return false;
    }
    if (!h.custom().has_magic()) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_CUSTOM_QV_HEAD);
        return false;
    }
    return true;
}

// The heads of the flash image that the model describes: its "qvHead"
// partition, inside the model's flash size, marked.
bool model_heads(const char *func, const dkmgt_model *model, const uint8_t *flash_buf,
                 heads::QvHeads *out) {
    // The model's array holds 16 partitions; a larger count names no more.
    const uint32_t model_ptns = model->ptn_num < L::kMaxPtns ? model->ptn_num : L::kMaxPtns;
    const dkmgt_model_ptn *qv_ptn = nullptr;
    for (uint32_t i = 0; i < model_ptns && qv_ptn == nullptr; ++i) {
        if (std::strncmp(model->ptns[i].name, "qvHead", sizeof model->ptns[i].name) == 0)
            qv_ptn = &model->ptns[i];
    }
    if (qv_ptn == nullptr || int32_t(qv_ptn->base) < 0) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_NO_QV_HEAD_IN_MODEL, DKMGT_MSG_NO_QV_IN_MODEL);
        return false;
    }
    // The flash image is as long as the model says; its heads must lie inside.
    *out = heads::QvHeads::at(flash_buf, model->flash_size, qv_ptn->base);
    if (!*out) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_HEAD_OUTSIDE_IMAGE, DKMGT_MSG_MODEL_QV_OUTSIDE,
                      qv_ptn->base, model->flash_size);
        return false;
    }
    return heads_marked(func, *out);
}

// The lists of the current firmware report: the HwID list and the FL share
// the room at the end of the upgrade head, the BL has its own room in the qv
// head; counts beyond them are not heads this report can read.
bool lists_fit(const char *func, const heads::UpgradeHead &up, const heads::QvHead &qv) {
    const uint32_t hwid_num = up.hwid_num();
    const uint32_t fl_num = up.fl_num();
    if (hwid_num + fl_num > L::up::kListCapacity) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_TOO_MANY_ENTRIES, DKMGT_MSG_REPORT_LISTS_TOO_LONG,
                      hwid_num, fl_num, L::up::kListCapacity);
        return false;
    }
    if (qv.bl_num() > L::qv::kBlCapacity) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_TOO_MANY_ENTRIES, DKMGT_MSG_REPORT_BL_TOO_LONG,
                      qv.bl_num(), L::qv::kBlCapacity);
        return false;
    }
    return true;
}

void print_current(ReportFile &report, const heads::QvHeads &h, const heads::UpgradeHead &up) {
    const heads::QvHead qv = h.qv();
    report.print("[current firmware]\n");
    report.print("sw_version: %s\n", HeadText<L::cq::kSwVersionSize>(h.custom().sw_version()).text);
    report.print("firmwareId: %s\n", IdText(qv.fwid()).text);
    report.print("fw_description: %s\n",
                 HeadText<L::qv::kFwDescriptionSize>(qv.field(L::qv::kFwDescription)).text);
    report.print("vendor_id: %hd\n", static_cast<short>(qv.vendor_id()));
    report.print("zone_code: %hd\n\n", static_cast<short>(qv.zone_code()));

    report.print("[Current HwID List]\n");
    for (uint32_t i = 0; i < up.hwid_num(); ++i)
        report.print("%d.HwID: %s\n", int(i + 1), IdText(up.hwid(i)).text);
    // The FL follows the HwIDs directly; every entry is listed, whatever its bit.
    report.print("\n[Current FwID FL]\n");
    for (uint32_t i = 0; i < up.fl_num(); ++i)
        report.print(DKMGT_MSG_REPORT_FWID, int(i + 1), IdText(up.fl_fwid(i)).text);
    report.print("\n[Current FwID BL]\n");
    for (uint32_t i = 0; i < qv.bl_num(); ++i)
        report.print(DKMGT_MSG_REPORT_FWID, int(i + 1), IdText(qv.bl_fwid(i)).text);
}

// The cloud info report of marked heads, written to report_path under func.
int32_t write_cloud_info(const char *func, const heads::QvHeads &h, const char *report_path) {
    ReportFile report(report_path);
    if (!report.opened()) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_REPORT_NOT_WRITTEN, DKMGT_MSG_REPORT_CREATE, report_path);
        return -1;
    }
    const heads::QvHead qv = h.qv();
    report.print("sw_version:%s\n", HeadText<L::cq::kSwVersionSize>(h.custom().sw_version()).text);
    report.print("firmwareId:%s\n", IdText(qv.fwid()).text);
    report.print("fw_description:%s\n",
                 HeadText<L::qv::kFwDescriptionSize>(qv.field(L::qv::kFwDescription)).text);
    report.print("vendor_id:%hd\n", static_cast<short>(qv.vendor_id()));
    report.print("zone_code:%hd\n", static_cast<short>(qv.zone_code()));
    report.print("PTN_ART_OFFSET:%x\n", qv.slot_base(L::qv::kSlotArt));
    report.print("PTN_ART_SIZE:%x\n", qv.slot_size(L::qv::kSlotArt));
    report.print("PTN_FACTORYINFO_OFFSET:%x\n", qv.slot_base(L::qv::kSlotFactoryInfo));
    report.print("PTN_FACTORYINFO_SIZE:%x\n", qv.slot_size(L::qv::kSlotFactoryInfo));
    report.print("BLOCK_SIZE:%x\n", kCloudBlockSize);
    report.print("PTN_QVHEAD_OFFSET:%x\n", qv.slot_base(L::qv::kSlotQvHead));
    if (!report.finish()) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_REPORT_NOT_WRITTEN, DKMGT_MSG_CLOUD_NOT_WRITTEN,
                      report_path);
        return -1;
    }
    DKMGT_TRACE_AS(func, DKMGT_MSG_SUCCESS_WRITE_CLOUD_INFO, report_path);
    return 0;
}

// The current firmware report of marked heads and an upgrade head, written
// to path under func.
int32_t write_current(const char *func, const heads::QvHeads &h, const heads::UpgradeHead &up,
                      const char *path) {
    if (!up.has_magic()) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_NO_UPGRADE_HEAD, DKMGT_MSG_NO_UPGRADE_HEAD);
        return -1;
    }
    if (!lists_fit(func, up, h.qv())) return -1;
    ReportFile report(path);
    if (!report.opened()) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_REPORT_NOT_WRITTEN, DKMGT_MSG_REPORT_CREATE, path);
        return -1;
    }
    print_current(report, h, up);
    if (!report.finish()) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_REPORT_NOT_WRITTEN, DKMGT_MSG_CURRENT_NOT_WRITTEN, path);
        return -1;
    }
    DKMGT_TRACE_AS(func, DKMGT_MSG_SUCCESS_WRITE_CURRENT_FIRMWARE, path);
    return 0;
}

}  // namespace dkmgt

namespace L = dkmgt::layout;

extern "C" {

DKMGT_API int32_t dkmgt_flash_report_cloud_info(int32_t flash_fd, uint64_t flash_len,
                                                uint32_t offset, const char *report_path) {
    DKMGT_API_CALL();
    if (flash_fd < 0 || report_path == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_REPORT_PATH,
                   static_cast<const void *>(report_path));
        return -1;
    }
    uint8_t heads[L::kQvHeadBytes];
    if (!dkmgt::read_flash_fd_heads(__func__, flash_fd, &flash_len, offset, heads)) return -1;
    const dkmgt::heads::QvHeads h = dkmgt::heads::QvHeads::of(heads);
    if (!dkmgt::heads_marked(__func__, h)) return -1;
    return dkmgt::write_cloud_info(__func__, h, report_path);
}

DKMGT_API int32_t dkmgt_flash_report_current(int32_t flash_fd, uint64_t flash_len, uint32_t offset,
                                             int32_t up_fd, const char *report_path) {
    DKMGT_API_CALL();
    if (flash_fd < 0 || up_fd < 0 || report_path == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_MODEL_PARAM);
        return -1;
    }
    uint8_t heads[L::kQvHeadBytes];
    if (!dkmgt::read_flash_fd_heads(__func__, flash_fd, &flash_len, offset, heads)) return -1;
    const dkmgt::heads::QvHeads h = dkmgt::heads::QvHeads::of(heads);
    if (!dkmgt::heads_marked(__func__, h)) return -1;
    // The upgrade head alone; an image shorter than it has none.
    uint8_t up_head[L::up::kSize] = {};
    const int64_t up_len = dkmgt::fd_size(up_fd);
    if (up_len < int64_t(sizeof up_head) || !dkmgt::pread_full(up_fd, up_head, sizeof up_head, 0)) {
        DKMGT_FAIL(DKMGT_REASON_NO_UPGRADE_HEAD, DKMGT_MSG_NO_UPGRADE_HEAD);
        return -1;
    }
    const dkmgt::heads::UpgradeHead up = dkmgt::heads::UpgradeHead::of(up_head, sizeof up_head);
    return dkmgt::write_current(__func__, h, up, report_path);
}

}  // extern "C"
