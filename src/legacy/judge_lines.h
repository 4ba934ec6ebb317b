// The line numbers of the format's acceptance entry points. These are the
// format's numbers and belong to its printed text: the trace lines of
// checkFirmware2 and its checks show them under "dkmgt_firmware.cpp", those of
// dkmgt_firmwareInfo_check under "dkmgt_firmware_check.cpp", whatever file
// holds the code now. One constant per printed line.
#pragma once

namespace dkmgt::legacy::lines {

// ---- "dkmgt_firmware.cpp": localInfoInit ----
constexpr int kQvNotInFlash = 59;
constexpr int kLocalPtnNum = 66;
constexpr int kLocalBlNum = 72;
constexpr int kFactoryInfoOutside = 82;
constexpr int kFactoryInfoOutsideLl = 85;
constexpr int kLocalTooShort = 392;
constexpr int kInitIds = 413;

// ---- getHwID ----
constexpr int kHwidNoMemory = 145;
constexpr int kNoHwidOption = 157;
constexpr int kHwidText = 167;
constexpr int kNoFactoryInfo = 179;
constexpr int kFactoryInfoUnread = 405;  // as localInfoInit reads it
constexpr int kHwidFlashOutside = 432;   // getHwID's own bound of the flash

// ---- checkFirmwareRSA ----
constexpr int kRsaVendor = 209;
constexpr int kRsaOk = 228;
constexpr int kRsaSign = 236;
constexpr int kRsaTooShort = 448;

// ---- checkFirmwareHwList, checkFirmwareFL, checkFirmwareBL ----
constexpr int kHwidOutside = 459;
constexpr int kHwidOk = 465;
constexpr int kHwidNotListed = 470;
constexpr int kFlOutsideShort = 478;
constexpr int kFlTooLong = 485;
constexpr int kFlOutside = 490;
constexpr int kFlOk = 495;
constexpr int kFlNo = 499;
constexpr int kBlOk = 508;
constexpr int kBlNo = 512;

// ---- the sequence, under checkFirmware or checkFirmware2 ----
constexpr int kRsaCheck = 248;
constexpr int kHwidCheck = 257;
constexpr int kVendor = 271;
constexpr int kVendorOk = 275;
constexpr int kZone = 280;
constexpr int kZoneOk = 284;
constexpr int kSameFwid = 297;
constexpr int kNoUpgradePath = 312;
constexpr int kNoQvHeadInImage = 379;
constexpr int kCheckFinished = 381;

// ---- read_image_file, under its caller's name ----
constexpr int kNoFileSize = 328;
constexpr int kReadNoMemory = 331;
constexpr int kReadFile = 334;

// ---- checkFirmware ----
constexpr int kNoUpgradeHead = 520;
constexpr int kUpgradeTooShort = 525;

// ---- checkFirmware2 ----
constexpr int kInvalidParams = 540;
constexpr int kFlashBuf = 547;
constexpr int kFlashSize = 548;
constexpr int kNoLocalIdentity = 553;
constexpr int kUpBuf = 561;
constexpr int kUpSize = 562;
constexpr int kUpTooShort = 564;

}  // namespace dkmgt::legacy::lines

// ---- "dkmgt_firmware_check.cpp": dkmgt_firmwareInfo_check ----
namespace dkmgt::legacy::info_lines {

constexpr int kInvalidParams = 33;
constexpr int kTooSmall = 38;
constexpr int kNoUpgradeHead = 44;
constexpr int kNoCustomUpgradeHead = 48;
constexpr int kNoQvHeadInImage = 60;
constexpr int kNoQvHead = 64;
constexpr int kNoCustomQvHead = 68;
constexpr int kListsTooLong = 77;
constexpr int kFinished = 88;

}  // namespace dkmgt::legacy::info_lines
