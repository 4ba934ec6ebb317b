// The line numbers the format gives the lines of its partition tools
// (unit "dkmgt_firmware.cpp"). They are the format's numbers, not positions in
// any file of ours: keep them as they are wherever the tools' code moves.
#pragma once

namespace dkmgt::ptn_file_lines {

// Reading a whole file.
constexpr int kFileNoMemory = 47;
constexpr int kFileUnreadable = 53;
// The flash image's partition table.
constexpr int kNoFlashTable = 65;
// Copying a partition out.
constexpr int kPtnEmpty = 76;
constexpr int kPtnTooLarge = 82;
constexpr int kPtnNoMemory = 88;
constexpr int kPtnUnreadable = 95;
constexpr int kPtnFileRet = 100;
constexpr int kPtnWriteOut = 102;
constexpr int kSuccessWritePtnFile = 106;
// The heads of a flash image file (the writer and the cloud info report).
constexpr int kHeadsNoSize = 116;
constexpr int kHeadsOffsetBeyond = 120;
constexpr int kHeadsCutShort = 126;
constexpr int kHeadsNoMemory = 132;
constexpr int kHeadsUnreadable = 139;
// dkmgt_firmware_flash_file_read_ptn.
constexpr int kReadInvalidPath = 221;
constexpr int kReadInvalidName = 226;
constexpr int kReadNoSize = 232;
constexpr int kReadOffsetBeyond = 236;
constexpr int kPtnNotFound = 247;
constexpr int kPtnIndex = 250;
// dkmgt_firmware_flash_file_write_ptn.
constexpr int kWriteInvalidParams = 258;
constexpr int kNoCustomQvHead = 268;
constexpr int kTableTooLong = 275;
constexpr int kPtnNotFoundWrite = 288;
constexpr int kNoInputSize = 294;
constexpr int kInputTooLarge = 299;
constexpr int kPtnWriteFlash = 308;
constexpr int kSuccessWritePtnInto = 312;

}  // namespace dkmgt::ptn_file_lines
