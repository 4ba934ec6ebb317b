// The single acceptance checks and the device identity reader, for the
// acceptance sequences and the project's tests. localInfoInit and
// checkFirmware are declared in dkmgt_internal.h.
#pragma once

#include <cstdint>

#include "dkmgt.h"

// HwID of the device from its "factoryInfo" partition (found through
// g_local_info.ptns) into g_local_info.hwid; 0 or -1. flash_len bounds the
// partition's extent.
int32_t getHwID(const uint8_t *flash, uint64_t flash_len);

// Signature of the upgrade image under its vendor's keys; 1 or 0. Leaves the
// signature field of the buffer zeroed.
int32_t checkFirmwareRSA(uint8_t *up, uint64_t len);
// 1 when g_local_info.hwid is in the image's HwID list, 0 when not, -1 when the
// list is not inside the len bytes of the image.
int32_t checkFirmwareHwList(const uint8_t *up, uint64_t len);
// 1 when g_local_info.fwid is an enabled FL entry, 0 when not, -1 when the FL
// is not inside the image or longer than its bitmap.
int32_t checkFirmwareFL(const uint8_t *up, uint64_t len);
// 1 when the FwID 176 bytes into qv_head (the image's qv head, whose first 192
// bytes the caller has found inside the image) is in the device's BL, else 0.
int32_t checkFirmwareBL(const uint8_t *qv_head);
