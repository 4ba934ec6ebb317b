// The line numbers the format gives the lines of its table readers (unit
// "dkmgt_firmware.cpp"). They are the format's numbers, not positions in any
// file of ours: keep them as they are wherever the readers' code moves.
#pragma once

namespace dkmgt::table_lines {

// The custom upgrade head and its index.
constexpr int kUpgradeHeadOutside = 61;
constexpr int kNoUpgradeMarker = 64;
constexpr int kIndexTooLong = 68;
constexpr int kIndexOutside = 72;
// The custom qv head and its table.
constexpr int kTableOutside = 97;
constexpr int kNoTableMarker = 101;
constexpr int kTableTooLong = 106;
constexpr int kTableNoMemory = 112;
// The upgrade image's table: no "qvHead" entry in its index.
constexpr int kNoQvEntry = 165;
// The index record.
constexpr int kIndexNoMemory = 185;

}  // namespace dkmgt::table_lines
