// The line numbers the format gives the lines of its update entry points,
// all under the unit "dkmgt_firmware.cpp". These are the format's numbers,
// not this code's: a host that matches lines by them sees the same lines
// whatever file now holds the code.
#pragma once

namespace dkmgt::legacy::lines {

// dkmgt_firmware_upgrade
constexpr int kUpgradeTooShort = 31;
constexpr int kUpgradeNoCustomUpgradeHead = 37;
constexpr int kUpgradeTotalSizeBeyond = 43;
constexpr int kUpgradeInvalidParams = 60;
constexpr int kUpgradeFlashBuf = 71;
constexpr int kUpgradeFlashSize = 72;
constexpr int kUpgradeNoLocalIdentity = 79;
constexpr int kUpgradeUpBuf = 89;
constexpr int kUpgradeUpSize = 90;
constexpr int kUpgradeNotAllowed = 96;
constexpr int kUpgradeUpFileBuf = 99;
constexpr int kUpgradeFlashFileBuf = 100;
constexpr int kUpgradeTotalTime = 108;
constexpr int kUpgradeFailed = 112;

// dkmgt_firmware_update_ptn: the records and heads it reads
constexpr int kDriverNoTableInFirmware = 343;
constexpr int kDriverNoTableInFlash = 350;
constexpr int kDriverNoIndexInFirmware = 357;
constexpr int kDriverNoQvHeadInFlash = 371;
constexpr int kDriverNoCustomQvHeadInFlash = 375;
constexpr int kDriverNoCustomUpgradeHead = 381;
constexpr int kDriverNoQvHeadInFirmware = 390;
constexpr int kDriverNoCustomQvHeadInFirmware = 395;
// (a refused plan: update::kRefusalLine, 514, shared with the calls since 1.1)

// dkmgt_firmware_update_ptn_table
constexpr int kTableNewPtn = 523;
constexpr int kTableBaseUnchanged = 526;
constexpr int kTableInFirmware = 529;
constexpr int kTableSnapshotNoSize = 543;
constexpr int kTableSnapshotNoMemory = 547;
constexpr int kTableSnapshotReadFailed = 551;
constexpr int kTableSnapshotChanged = 557;
constexpr int kTableMoved = 562;
constexpr int kTableMoveFailed = 569;

// dkmgt_firmware_update_ptn_content
constexpr int kContentName = 580;
constexpr int kContentIndex = 581;
constexpr int kContentFailed = 587;
constexpr int kContentUpdated = 592;

// dkmgt_firmware_update_ptn: the two steps
constexpr int kDriverTableFailed = 608;
constexpr int kDriverContentFailed = 614;
constexpr int kDriverSuccess = 618;
constexpr int kDriverMoveTime = 619;
constexpr int kDriverUpdateTime = 621;

// The entry points' own checks
constexpr int kTableInvalidParam = 661;
constexpr int kContentInvalidParam = 684;
constexpr int kDriverInvalidParam = 707;
constexpr int kDriverNoFlashSize = 714;

}  // namespace dkmgt::legacy::lines
