// The message catalog: every text the library prints when a call refuses or
// fails, each standing here once, grouped by the reasons it serves. A call
// site names the reason and the message together:
//
//     DKMGT_FAIL(DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD, DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD);
//
// prints the message as a trace line of the calling function (DKMGT_FAIL_AS:
// of another function) and records the reason (the first reason of a call
// wins, dkmgt_reason.h) and the message (dkmgt_last_message). A message may serve several reasons,
// and a reason may be told by several messages, as the tables below show.
//
// Every other text the library prints stands here too, under the same
// DKMGT_MSG_ names: the progress and information lines and the dumps. A call
// site writes the name where the text stood, on the same line, so a trace
// line keeps its bytes and its line number.
//
// A refusal is one value, reason + message + where, whichever form tells it:
//   DKMGT_FAIL*              reason, message and the caller's unit:line:func,
//                            recorded by fail_line (dkmgt_last_message);
//   DKMGT_FAULT*, ERRNO*     the same through fail_line, the reason set apart
//                            by the caller (kNoReason);
//   REFUSE / BuildRefusal    the builders' checks: reason (a ModelFault), message
//                            and what it concerns come back silently; the
//                            format's builders trace and record it;
//   refuse / Refusal         the key-file, image-decoding and landed checks:
//                            reason (or key-file problem) and message go into
//                            the caller's record and nothing is printed;
//   PFAIL_AS / SAY_SEQ       the update and verdict steps' own forms, whose
//                            texts still stand in their files.
#pragma once

#include <cerrno>

#include "dkmgt_reason.h"
#include "dkmgt_text.h"

#define DKMGT_FAIL(reason, fmt, ...) \
    ::dkmgt::fail_line((reason), 0, DKMGT_UNIT, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DKMGT_FAIL_AS(func, reason, fmt, ...) \
    ::dkmgt::fail_line((reason), 0, DKMGT_UNIT, __LINE__, (func), fmt __VA_OPT__(, ) __VA_ARGS__)
// The same right after a failed system call: DKMGT_FAIL_OS takes its errno,
// DKMGT_FAIL_ERRNO one kept earlier.
#define DKMGT_FAIL_OS(reason, fmt, ...)                                 \
    ::dkmgt::fail_line((reason), errno, DKMGT_UNIT, __LINE__, __func__, \
                       fmt __VA_OPT__(, ) __VA_ARGS__)
#define DKMGT_FAIL_ERRNO(reason, err, fmt, ...)                         \
    ::dkmgt::fail_line((reason), (err), DKMGT_UNIT, __LINE__, __func__, \
                       fmt __VA_OPT__(, ) __VA_ARGS__)
// The same for messages printed without the trace prefix: fragments, whose
// message is the traced line that completes them.
#define DKMGT_FAIL_PLAIN(reason, fmt, ...) \
    (::dkmgt::reason_set(reason), DKMGT_MESSAGE(fmt __VA_OPT__(, ) __VA_ARGS__))

// ---- DKMGT_REASON_INVALID_ARGUMENT ----
#define DKMGT_MSG_INVALID_PARAM "Invalid param\n"
#define DKMGT_MSG_INVALID_PARAMS "Invalid params\n"
#define DKMGT_MSG_INVALID_PARAMS_OFFSET_PATH "Invalid params, %u,%p.\n"
#define DKMGT_MSG_INVALID_PARAMS_OFFSET_2PATHS "Invalid params, %u,%p,%p.\n"
#define DKMGT_MSG_INVALID_PARAMS_OFFSET_3PTRS "Invalid params, %u,%p,%p,%p.\n"
#define DKMGT_MSG_INVALID_PTN_NAME "Invalid ptn_name %p\n"
#define DKMGT_MSG_INVALID_REPORT_PATH "Invalid report path %p.\n"
#define DKMGT_MSG_INVALID_MODEL_PARAM "invaild param!\n"
#define DKMGT_MSG_INVALID_BLOCK_SIZE "Invalid block size(%d).\n"
#define DKMGT_MSG_INVALID_INPUT_BUF "Invalid input(buf=0x%p,len=%d).\n"
#define DKMGT_MSG_INVALID_OPTION "Invalid opt(type=%u,length=%u, value=%p)\n"
#define DKMGT_MSG_INVALID_OPTION_OUT "Invalid params(length=%p,value=%p).\n"
#define DKMGT_MSG_INVALID_HEADER_BUF "Invlaid buf(0x%p) or bufsize(%d)\n"
#define DKMGT_MSG_INVALID_CONTENT_SIZE "Invlaid contenct_size(%d)\n"

// ---- DKMGT_REASON_NO_MEMORY ----
#define DKMGT_MSG_ALLOC_MEMORY "Failed to alloc %d bytes memory\n"
#define DKMGT_MSG_ALLOC_MEMORY_DOT "Failed to alloc %d bytes memory.\n"
#define DKMGT_MSG_ALLOC_PTN_TABLE "Failed to alloc %u bytes memory for ptn table\n"
#define DKMGT_MSG_ALLOC_FAILED "alloc %d bytes failed.\n"
#define DKMGT_MSG_ALLOC_BYTES "failed to alloc %d bytes.\n\n"
#define DKMGT_MSG_STRDUP_FAILED "strdup() failed, errno=%d\n"
#define DKMGT_MSG_JSON_OBJECT "Failed create json obj.\n"

// ---- DKMGT_REASON_UNREADABLE_FILE (and FILE_CHANGED) ----
#define DKMGT_MSG_NO_FILE_SIZE_OF "Failed to get file size, file='%s'\n"
#define DKMGT_MSG_NO_FILE_SIZE "Failed to get file size\n"
#define DKMGT_MSG_NO_FLASH_SIZE "Failed to get flash size, path='%s'\n"
#define DKMGT_MSG_NO_INPUT_SIZE "Failed to get input file size, path='%s'\n"
#define DKMGT_MSG_READ_FILE "Failed to read file '%s'\n"
#define DKMGT_MSG_READ_FLASH "Failed to read flash content.\n"
#define DKMGT_MSG_READ_PTN "failed to read ptn_table content.\n"

// ---- DKMGT_REASON_OFFSET_OUTSIDE_FILE, WRITE_BEYOND_FILE, UNWRITABLE_FILE ----
#define DKMGT_MSG_INVALID_OFFSET "Invlaid offset(%d).\n"
#define DKMGT_MSG_WRITE_OVERFLOW "write overflow offset=%d buf_size=%u file=%d\n"
#define DKMGT_MSG_OPEN_FAILED "Failed to open '%s'\n"
#define DKMGT_MSG_WRITE_ERROR "ERROR write(%d) return %d."

// ---- DKMGT_REASON_MKDIR_FAILED ----
#define DKMGT_MSG_MKDIR_FAILED "mkdir() failed, pdir='%s', errno=%d\n"

// ---- DKMGT_REASON_BAD_JSON ----
#define DKMGT_MSG_JSON_READ "Faield to read json file(%s).\n"
#define DKMGT_MSG_JSON_ALLOC "Faield to alloc json file(%s) memory.\n"
#define DKMGT_MSG_JSON_CONTENT "Faield to read json file(%s) content.\n"
#define DKMGT_MSG_JSON_PARSE_FILE "Failed to parse '%s'\n"
#define DKMGT_MSG_JSON_PARSE_DATA "Failed to parse <%p,%d>'\n"
#define DKMGT_MSG_JSON_ALLOC_DATA "Faield to alloc %lld bytes memory.\n"
#define DKMGT_MSG_JSON_PRINT "Failed to print json.\n"
#define DKMGT_MSG_JSON_SAVE "Failed to save json file '%s'.\n"
#define DKMGT_MSG_JSON_PARSE "Failed to parse json.\n"
#define DKMGT_MSG_JSON_TO_RECORD "Failed to parse json -> ptn table struct.\n"
#define DKMGT_MSG_JSON_NAME_MISSING "ptn json 'name' not found.\n\n"
#define DKMGT_MSG_JSON_NAME_TYPE "ptn json 'name' must be String type.\n\n"
#define DKMGT_MSG_JSON_NAME_LONG "ptn json 'name' string len too long, '%s', %d/%d\n"

// ---- DKMGT_REASON_BAD_OPTION, OPTION_NOT_FOUND, BUFFER_TOO_SMALL ----
#define DKMGT_MSG_OPTION_LIST_FULL "list full at %d options, option at offset %lld and after cut.\n"
#define DKMGT_MSG_OPTION_VALUE_SMALL "value buffer size too small(%d/%d).\n"

// ---- DKMGT_REASON_BAD_CONTENT_HEADER ----
#define DKMGT_MSG_HEADER_MAGIC "Magic unmatch.\n"
#define DKMGT_MSG_HEADER_CONTENT_SIZE "content[%u]+header[%u] > bufsize[%u]\n"

// ---- Acceptance: DKMGT_REASON_NO_VENDOR_KEY .. FL_OUTSIDE_IMAGE ----
#define DKMGT_MSG_RSA_VENDOR "RSA Vendor ID check failed[%u][%u][%u]\n"
#define DKMGT_MSG_RSA_SIGN "RSA sign check failed\n"
#define DKMGT_MSG_RSA_CHECK "RSA Check failed\n"
#define DKMGT_MSG_RSA_OK "firmware RSA signiture check OK\n"
#define DKMGT_MSG_HWID_OK "firmware support my HwID\n"
#define DKMGT_MSG_HWID_NOT_LISTED "firmware not support my HwID\n"
#define DKMGT_MSG_HWID_CHECK "Hw ID not support\n"
#define DKMGT_MSG_HWID_OUTSIDE "HwID list(hwid_num=%u) is not inside the image(len=%llu)\n"
#define DKMGT_MSG_FL_OUTSIDE_SHORT "FL is not inside the image(len=%llu)\n"
#define DKMGT_MSG_FL_TOO_LONG "Invalid fl_num %u(at most %u)\n"
#define DKMGT_MSG_FL_OUTSIDE "FL(hwid_num=%u,fl_num=%u) is not inside the image(len=%llu)\n"
#define DKMGT_MSG_FL_OK "My FwID is in firmware's FL\n"
#define DKMGT_MSG_FL_NO "My FwID is not in firmware's FL\n"
#define DKMGT_MSG_BL_OK "FwID of firmware is in my BL\n"
#define DKMGT_MSG_BL_NO "FwID of firmware is not in my BL\n"
#define DKMGT_MSG_VENDOR "firmware vendorId is 0x%08x and our vendorId is 0x%08x\n"
#define DKMGT_MSG_VENDOR_OK "firmware vendorId check OK\n"
#define DKMGT_MSG_ZONE "firmware zoneCode is 0x%08x and our zoneCode is 0x%08x\n"
#define DKMGT_MSG_ZONE_OK "firmware zoneCode check OK\n"
#define DKMGT_MSG_SAME_FWID "Check FwID Failed\n"
#define DKMGT_MSG_NO_UPGRADE_PATH "this firmware do not support forward or backward upgrade\n"
#define DKMGT_MSG_CHECK_FINISHED "firmware check finished, ok to upgrade\n"
#define DKMGT_MSG_NO_LOCAL_IDENTITY \
    "Failed to read the local identity from '%s', firmware not checked\n"
// localInfoInit and getHwID, all DKMGT_REASON_NO_LOCAL_IDENTITY.
#define DKMGT_MSG_QV_NOT_IN_FLASH "qv head at 0x%08x is not inside the flash image(len=%d)\n"
#define DKMGT_MSG_LOCAL_PTN_NUM "Invalid ptn_num %u in custom qv head(at most %u)\n"
#define DKMGT_MSG_LOCAL_BL_NUM "Invalid bl_num %d in qv head(at most %u)\n"
#define DKMGT_MSG_FACTORY_INFO_OUTSIDE \
    "factoryInfo(base=0x%08x,size=0x%08x) is not inside the flash image(len=%d)\n"
#define DKMGT_MSG_FACTORY_INFO_OUTSIDE_LL \
    "factoryInfo(base=0x%08x,size=0x%08x) is not inside the flash image(len=%llu)\n"
#define DKMGT_MSG_NO_FACTORY_INFO "Failed to find FactoryInfo.\n"
#define DKMGT_MSG_NO_HWID_OPTION "Failed to get option %d(ret=%d)\n\n"
#define DKMGT_MSG_HWID_TEXT "Failed to convert HwID from string to uint8_t\n"
#define DKMGT_MSG_INIT_IDS "Failed to init IDs\n"

// ---- Image heads: DKMGT_REASON_NO_UPGRADE_HEAD .. TOO_MANY_ENTRIES ----
#define DKMGT_MSG_NO_UPGRADE_HEAD "can't find UPGRADE HEAD\n"
#define DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD "can't find CUSTOM UPGRADE HEAD\n"
#define DKMGT_MSG_UPGRADE_TOO_SHORT "Invalid up.bin bcos len[%d].\n"
#define DKMGT_MSG_UPGRADE_TOO_SMALL "up_file_size is too small\n"
#define DKMGT_MSG_NO_QV_HEAD_IN_IMAGE "Can not find qv head in firmware\n"
#define DKMGT_MSG_NO_QV_HEAD_IN_FIRMWARE "can't find QV HEAD in firmware\n"
#define DKMGT_MSG_NO_CUSTOM_QV_HEAD_IN_FIRMWARE "can't find CUSTOM QV HEAD in firmware\n"
#define DKMGT_MSG_NO_QV_HEAD_IN_FLASH "can't find QV HEAD in flash\n"
#define DKMGT_MSG_NO_CUSTOM_QV_HEAD_IN_FLASH "can't find CUSTOM QV HEAD in flash\n"
#define DKMGT_MSG_NO_QV_HEAD "can't find QV HEAD\n"
#define DKMGT_MSG_NO_CUSTOM_QV_HEAD "can't find CUSTOM QV HEAD\n"
#define DKMGT_MSG_CU_OUTSIDE "CUSTOM UPGRADE HEAD outside the image\n"
#define DKMGT_MSG_CQ_OUTSIDE "CUSTOM QV HEAD outside the image\n"
#define DKMGT_MSG_INDEX_OUTSIDE "partition index outside the image\n"
#define DKMGT_MSG_INDEX_TOO_LONG "index_num %u of CUSTOM UPGRADE HEAD exceeds %u\n"
#define DKMGT_MSG_TABLE_TOO_LONG "ptn_num %u of CUSTOM QV HEAD exceeds %u\n"
#define DKMGT_MSG_LISTS_TOO_LONG \
    "Too many HwIDs or FL entries(hwid_num=%u,fl_num=%u, at most %u and %u)\n"
#define DKMGT_MSG_TOTAL_SIZE_BEYOND "Invalid up.bin bcos total size[%u] is beyond len[%d].\n"

// ---- The update: DKMGT_REASON_MOVE_SOURCE_OUTSIDE_FLASH .. WRITE_FAILED ----
#define DKMGT_MSG_NO_TABLE_IN_FIRMWARE "No '%s' in firmware.\n"
#define DKMGT_MSG_NO_TABLE_IN_FLASH "No '%s' in flash.\n"
#define DKMGT_MSG_UPDATE_TABLE_FAILED "Faield to update ptn-table.\n"
#define DKMGT_MSG_UPDATE_CONTENT_FAILED "Faield to update ptn-content.\n"
#define DKMGT_MSG_NOT_ALLOWED "Firmware is not allowed to upgrade into this device.\n"
#define DKMGT_MSG_UPGRADE_FAILED "Failed to upgrade firmware into this device.\n"

// ---- Partition tools and reports: DKMGT_REASON_PARTITION_NOT_FOUND .. ----
#define DKMGT_MSG_OFFSET_BEYOND_FLASH \
    "ptn_table_offset(0x%08x) is bigger than flash size(0x%08x).\n"
#define DKMGT_MSG_HEADS_CUT_SHORT                                            \
    "flash file ends before the %u head bytes at ptn_table_offset(0x%08x), " \
    "flash size(0x%08x).\n"
#define DKMGT_MSG_NO_FLASH_TABLE "Failed to build ptn_table of flash\n"
#define DKMGT_MSG_PTN_NOT_FOUND "ptn '%s' not found.\n"
#define DKMGT_MSG_PTN_NOT_FOUND_WRITE "can't find PTN[%s]\n"
#define DKMGT_MSG_PTN_EMPTY "ptn '%s' has size 0, nothing to read.\n"
#define DKMGT_MSG_PTN_WRITE_OUT "failed to write PTN[%.12s] content to file[%s].\n"
#define DKMGT_MSG_INPUT_TOO_LARGE "input file size(0x%08x) is bigger than PTN[%s] size(0x%08x).\n"
#define DKMGT_MSG_PTN_WRITE_FLASH "PTN[%.12s] write into flash failed, pos={0x%08x:0x%08x}.\n"
#define DKMGT_MSG_REPORT_CREATE "failed to create cloud info file[%s]\n"
#define DKMGT_MSG_CLOUD_NOT_WRITTEN "failed to write cloud info file[%s], removed it\n"
#define DKMGT_MSG_CURRENT_NOT_WRITTEN "failed to write current firmware info file[%s], removed it\n"
#define DKMGT_MSG_NO_QV_IN_MODEL "can not find qv head in model!\n"
#define DKMGT_MSG_MODEL_QV_OUTSIDE \
    "QV HEAD at 0x%08x passes the end of the flash image, flash_size(0x%08x).\n"
#define DKMGT_MSG_REPORT_LISTS_TOO_LONG \
    "hwid_num(%u) + fl_num(%u) of UPGRADE HEAD pass its room of %u IDs.\n"
#define DKMGT_MSG_REPORT_BL_TOO_LONG "bl_num(%u) of QV HEAD is more than %u.\n"

// ---- Keys and signatures: DKMGT_REASON_SIGNATURE_MISMATCH .. ----
#define DKMGT_MSG_VENDOR_KEY_UNUSABLE "Vendor key refused: %s\n"
#define DKMGT_MSG_VENDOR_KEY_NONE "Vendor key refused: no key text\n"
#define DKMGT_MSG_VENDOR_KEY_EVEN "Vendor key refused: exponent[%u] is even\n"
#define DKMGT_MSG_VENDOR_KEY_SMALL "Vendor key refused: exponent[%u] is below 3\n"
#define DKMGT_MSG_VENDOR_KEY_BITS "Vendor key refused: modulus of %d bits, not 1024\n"
#define DKMGT_MSG_VENDOR_KEY_NO_ROOM "Vendor key refused: no room for vendor ID[%u]\n"
#define DKMGT_MSG_VENDOR_KEY_FULL "Vendor key refused: vendor ID[%u] has %zu keys already\n"
#define DKMGT_MSG_STRONG_KEY_NONE "Strong key refused: no key\n"
#define DKMGT_MSG_STRONG_KEY_NOT_A_POINT "Strong key refused: not the encoding of a curve point\n"
#define DKMGT_MSG_STRONG_KEY_SMALL_ORDER "Strong key refused: a point of small order\n"
#define DKMGT_MSG_STRONG_KEY_FULL "Strong key refused: the table holds %zu keys already\n"

// Lines that say how far a check got; shared by the sequences that print them.
#define DKMGT_MSG_FLASH_BUF "flash.bin buf  = %p\n"
#define DKMGT_MSG_FLASH_SIZE "flash.bin size = %d (0x%08x)\n"
#define DKMGT_MSG_UP_BUF "up.bin buf  = %p\n"
#define DKMGT_MSG_UP_SIZE "up.bin size = %d (0x%08x)\n"

// The builders' lines, shared by the exported builders and the one-call build.
#define DKMGT_MSG_BUILD_BUF_PTN "buf = %p, ptn = %p\n"
#define DKMGT_MSG_BUILD_APPEND_PTN "append ptn '%s' base 0x%08x size %d (0x%08x)\n"
#define DKMGT_MSG_BUILD_NO_FILE "PTN[%s]'s file not exist, do nothing.\n"
#define DKMGT_MSG_BUILD_NOT_FOR_FLASH "PTN[%s] no need to write flash.bin.\n"
#define DKMGT_MSG_BUILD_NOT_FOR_UPGRADE "PTN[%s] file not exist, no need to write up.bin.\n"
#define DKMGT_MSG_BUILD_WRITE_PTN "Failed to write ptn[%s] into flash buffer.\n"
#define DKMGT_MSG_BUILD_ALLOC "Failed to alloc %d bytes.\n"

// Pieces of the option list's cut message, and of dumps and reports printed twice.
#define DKMGT_MSG_OPTION_REST_CUT "it and the rest cut.\n"
#define DKMGT_MSG_DUMP_PARTITIONS "partitions:\n"
#define DKMGT_MSG_DUMP_PTN_NUMBER "partition number : %u\n"
#define DKMGT_MSG_DUMP_RULE "-------------------------------\n"
#define DKMGT_MSG_REPORT_FWID "%d.FwID: %s\n"

// ---- DKMGT_REASON_BAD_OPTION: option walks (traced before the reason is set) ----
#define DKMGT_MSG_OPTION_TYPE_LEN "type %d len %d\n"

// ---- Key files: DKMGT_KEY_FILE_* problems (refuse: a Refusal) ----
#define DKMGT_MSG_KEY_BYTES_AFTER_DER "%llu bytes after the DER key"
#define DKMGT_MSG_KEY_DER_NOT_SEQUENCE "the DER value is not a SEQUENCE"
#define DKMGT_MSG_KEY_DER_SEQUENCE_MALFORMED "the DER key's SEQUENCE is malformed"
#define DKMGT_MSG_KEY_EMPTY_INTEGER "the %s is an empty INTEGER"
#define DKMGT_MSG_KEY_INTEGER_NOT_MINIMAL "the %s is not minimally encoded"
#define DKMGT_MSG_KEY_INTEGER_NEGATIVE "the %s is negative"
#define DKMGT_MSG_KEY_EXPONENT_TOO_WIDE "the public exponent has %u bits; the key text holds 32"
#define DKMGT_MSG_KEY_EXPONENT_EVEN "the public exponent %u is even"
#define DKMGT_MSG_KEY_EXPONENT_BELOW_3 "the public exponent %u is below 3"
#define DKMGT_MSG_KEY_ALGORITHM_MALFORMED "the key's AlgorithmIdentifier is malformed"
#define DKMGT_MSG_KEY_BIT_STRING_UNUSED_BITS "the key's BIT STRING has unused bits"
#define DKMGT_MSG_KEY_WRONG_ALGORITHM "not an %s key but %s%s%s%s"
#define DKMGT_MSG_TEXT "%s"
#define DKMGT_MSG_KEY_DER_UNKNOWN_SHAPE "neither a SubjectPublicKeyInfo nor a key"
#define DKMGT_MSG_KEY_RSA_IN_BIT_STRING_MALFORMED "the RSA key in the BIT STRING is malformed"
#define DKMGT_MSG_KEY_ED25519_WITH_PARAMETERS "Ed25519 with parameters"
#define DKMGT_MSG_KEY_ED25519_NOT_32_BYTES "an Ed25519 key of %llu bytes, not 32"
#define DKMGT_MSG_KEY_PEM_BASE64_AFTER_PADDING "Base64 after its \"=\" padding in the PEM block"
#define DKMGT_MSG_KEY_PEM_TOO_LONG "the PEM block is too long for a key"
#define DKMGT_MSG_KEY_PEM_WITHOUT_END "a PEM block without its END line"
#define DKMGT_MSG_KEY_MORE_THAN_ONE "more than one public key in the file"
#define DKMGT_MSG_KEY_NEITHER_PEM_NOR_DER "neither a PEM public key nor a DER key"
#define DKMGT_MSG_KEY_PEM_EMPTY_LINE "an empty line inside the PEM block"
#define DKMGT_MSG_KEY_NO_BYTES "no key bytes"
#define DKMGT_MSG_KEY_NOT_DER "not DER: a length that is indefinite, not minimal or past the end"
#define DKMGT_MSG_KEY_MODULUS_NOT_1024 "a %u-bit RSA key; upgrade images carry 1024-bit signatures"
#define DKMGT_MSG_KEY_PKCS1_BLOCK_NOT_RSA \
    "an RSA PUBLIC KEY block whose contents are not an RSAPublicKey"
#define DKMGT_MSG_KEY_RSA_NOT_ED25519_DER "not an Ed25519 key but an RSA key (RSAPublicKey)"
#define DKMGT_MSG_KEY_RSA_PARAMETERS_NOT_NULL "rsaEncryption with parameters other than NULL"
#define DKMGT_MSG_KEY_PEM_NOT_BASE64 "a character that is not Base64 in the PEM block"
#define DKMGT_MSG_KEY_PEM_BASE64_CUT "the PEM block's Base64 is cut short or padded wrongly"
#define DKMGT_MSG_KEY_PEM_STRAY_BITS "stray bits before the PEM block's padding"
#define DKMGT_MSG_KEY_PEM_END_MISMATCH "a PEM block whose END line does not match its BEGIN line"
#define DKMGT_MSG_KEY_PEM_NO_PUBLIC_KEY "no public key in the file, only a \"%.*s\" PEM block"
#define DKMGT_MSG_KEY_RSA_NOT_ED25519_PEM "not an Ed25519 key but an RSA key (RSA PUBLIC KEY)"

// ---- Image decoding: UPGRADE_TOO_SHORT, NOT_A_FLASH_IMAGE, NO_QV_HEAD_IN_FLASH, UNREADABLE_FILE,
// NO_MEMORY (refuse: a Refusal) ----
#define DKMGT_MSG_IMAGE_SHORTER_THAN_HEADS \
    "%llu bytes, shorter than the %u bytes of an upgrade image's heads"
#define DKMGT_MSG_IMAGE_CANNOT_BE_READ "cannot be read"
#define DKMGT_MSG_QV_HEAD_PAST_FILE                                      \
    "the qv head at offset 0x%08x would reach past the end of the file " \
    "(%llu bytes)"
#define DKMGT_MSG_QV_HEAD_PAST_4_GIB                                   \
    "the qv head at offset 0x%08x would reach past 4 GiB, beyond the " \
    "format's 32-bit offsets"
#define DKMGT_MSG_UPGRADE_IMAGE_NOT_FLASH "an upgrade image, not a flash image"
#define DKMGT_MSG_NO_QV_HEAD_IN_4_GIB                                          \
    "no qv head at any 64 KiB step of the file's first 4 GiB (its offset has " \
    "32 bits)"
#define DKMGT_MSG_NO_QV_HEAD_IN_FILE "no qv head at any 64 KiB step of the file"
#define DKMGT_MSG_IMAGE_NO_MEMORY "no memory for reading"

// ---- Builders: DKMGT_REASON_BUILD_*, MODEL_REFUSED (REFUSE: a BuildRefusal) ----
#define DKMGT_MSG_INVALID_PTN_NUM_MOST "Invalid ptn_num %u, at most %u.\n"
#define DKMGT_MSG_FAILED_CREATE_JSON_PTN "Failed create json_ptn.\n"
#define DKMGT_MSG_REFUSED_ID_CONFIG_NONE "Refused id config: none given.\n"
#define DKMGT_MSG_REFUSED_MODEL_NO_FLASH \
    "Refused model: no flash image to take the 'qvHead' bytes from.\n"
#define DKMGT_MSG_REFUSED_MODEL_PARTITIONS_MOST "Refused model: %u partitions, at most %u.\n"
#define DKMGT_MSG_REFUSED_MODEL_NO_QVHEAD "Refused model: no 'qvHead' partition.\n"
#define DKMGT_MSG_REFUSED_MODEL_QVHEAD_SIZE \
    "Refused model: 'qvHead' size %u is below its %u head bytes.\n"
#define DKMGT_MSG_REFUSED_MODEL_NO_BOOTLOADER "Refused model: no 'bootloader' partition.\n"
#define DKMGT_MSG_REFUSED_MODEL_NO_KERNEL "Refused model: no 'kernel' partition.\n"
#define DKMGT_MSG_REFUSED_MODEL_NO_ROOTFS "Refused model: no 'rootfs' partition.\n"
#define DKMGT_MSG_FAILED_OPEN_PTN_FILE "Failed to open ptn[%s]'s file '%s': %s.\n"
#define DKMGT_MSG_FAILED_ALLOC_BYTES "Failed to alloc %u + %" PRIu64 " bytes.\n"
#define DKMGT_MSG_REFUSED_ID_CONFIG_NO_FW_INFO \
    "Refused id config: no firmware info record for the version text.\n"
#define DKMGT_MSG_REFUSED_ID_CONFIG_FWID "Refused id config: fwid_num %u is above %u.\n"
#define DKMGT_MSG_REFUSED_ID_CONFIG_HWID "Refused id config: hwid_num %u is above %u.\n"
#define DKMGT_MSG_REFUSED_ID_CONFIG_BL "Refused id config: %u BL entries, at most %u.\n"
#define DKMGT_MSG_REFUSED_ID_CONFIG_LISTS \
    "Refused id config: %u HwIDs and %u FL entries, at most %u together.\n"
#define DKMGT_MSG_FAILED_READ_PTN_FILE "Failed to read ptn[%s]'s file '%s'.\n"

// ---- Partition writes: DKMGT_REASON_OFFSET_PAST_32_BITS, WRITE_BEYOND_FILE ----
#define DKMGT_MSG_WRITE_OVERFLOW_OFFSET_0X "write overflow offset=0x%08x buf_size=%u file=%llu\n"

// ---- DKMGT_REASON_FLASH_BUSY ----
#define DKMGT_MSG_FLASH_IN_USE "The flash is in use by another process\n"

// ---- DKMGT_REASON_NOT_LANDED and its causes (refuse: a Refusal) ----
#define DKMGT_MSG_FAILED_READ_PTN_FLASH "Failed to read PTN[%s] of the flash or the upgrade image\n"
#define DKMGT_MSG_LANDED_NO_QVHEAD "no \"qvHead\" in the index"
#define DKMGT_MSG_LANDED_CANNOT_OPEN_FLASH "cannot open the flash"
#define DKMGT_MSG_LANDED_CANNOT_OPEN_IMAGE "cannot open the upgrade image"
#define DKMGT_MSG_LANDED_NO_MEMORY "no memory for the comparison"

// ---- Transactions: DKMGT_REASON_JOURNAL_*, INTERRUPTED_UPGRADE, NO_JOURNAL_PATH, WRITE_FAILED,
// FLASH_SYNC_FAILED, VERIFY_MISMATCH, FILE_CHANGED ----
#define DKMGT_MSG_FAILED_READ_BYTES_PTN "Failed to read the bytes of PTN[%s]\n"
#define DKMGT_MSG_PTN_WRITE_0X_FAILED "PTN[%s] write at 0x%08llx failed\n"
#define DKMGT_MSG_FAILED_SYNC_FLASH "Failed to sync the flash\n"
#define DKMGT_MSG_FAILED_RECORD_STEP "Failed to record a step in '%s'\n"
#define DKMGT_MSG_FAILED_WRITE_FLASH_UPGRADE "Failed to write the flash's upgrade marker (%s)\n"
#define DKMGT_MSG_FAILED_READ_PTN_BACK "Failed to read PTN[%s] back\n"
#define DKMGT_MSG_FAILED_REMOVE_JOURNAL "Failed to remove the journal '%s'\n"
#define DKMGT_MSG_FAILED_WRITE_JOURNAL_FLASH \
    "Failed to write the journal '%s' (%s), flash file unchanged\n"
#define DKMGT_MSG_FAILED_OPEN_FILE "Failed to open file '%s'\n"
#define DKMGT_MSG_MARKER_CLEAR_REFUSED \
    "The marker is cleared only when its journal's data is given up\n"
#define DKMGT_MSG_FAILED_CLEAR_FLASH_UPGRADE "Failed to clear the flash's upgrade marker\n"
#define DKMGT_MSG_FAILED_OPEN_JOURNAL_FOLDER "Failed to open the journal's folder '%s' (%s)\n"
#define DKMGT_MSG_FAILED_OPEN_JOURNAL "Failed to open the journal '%s' (%s)\n"
#define DKMGT_MSG_NO_DEFAULT_JOURNAL "No default journal for '%s': give a journal path\n"
#define DKMGT_MSG_FAILED_READ_JOURNAL "Failed to read the journal '%s'\n"
#define DKMGT_MSG_JOURNAL_NOT_TRUSTED "The journal '%s' is not trusted: %s; it is left as it is\n"

// ---- Dumps: partition tables, heads, options and numbers (DKMGT_DUMP) ----
#define DKMGT_MSG_DUMP_OPTION "opt %2d : %5u %5u | %.*s\n"
#define DKMGT_MSG_DUMP_TEXT_LINE "%.*s\n"
#define DKMGT_MSG_NEWLINE "\n"
#define DKMGT_MSG_PTN_TABLE_HEAD_MD5 "%5s %-24s %10s %10s %10s %20s\n"
#define DKMGT_MSG_PTN_TABLE_ROW_MD5 "%5d %-24.12s 0x%08x 0x%08x %10u %20s\n"
#define DKMGT_MSG_PARTITION_INDEX_FIRMWARE "partition index in firmware\n"
#define DKMGT_MSG_PTN_TABLE_HEAD "%5s %-24s %10s %10s %10s\n"
#define DKMGT_MSG_DUMP_RULE_LONG "-------------------------------------------\n"
#define DKMGT_MSG_DUMP_FIELD "%-32s = '%.*s'\n"
#define DKMGT_MSG_SOFTWARE_VERSION "software_version : %u %u %u\n"
#define DKMGT_MSG_FIRMWARE_ID "firmware_id : '%.*s'\n"
#define DKMGT_MSG_MAGIC_0_0X "magic_0     0x%08x\n"
#define DKMGT_MSG_MAGIC_1_0X "magic_1     0x%08x\n"
#define DKMGT_MSG_LENGTH_0X "length      0x%08x (%d)\n"
#define DKMGT_MSG_CHECKSUM_0X "checksum    0x%08x\n"
#define DKMGT_MSG_BIGNUM_LEN "bigNum len %d"
#define DKMGT_MSG_BIGNUM_WORD "%04X  "
#define DKMGT_MSG_BLANK_LINE "\n\n"
#define DKMGT_MSG_BUILD_TIMESTAMP "build_timestamp  : %u %u\n"

// ---- Progress and information lines ----
#define DKMGT_MSG_DEVINFO "devinfo %p\n"
#define DKMGT_MSG_OPEN_NO_O_SYNC "open no O_SYNC\n"
#define DKMGT_MSG_FILE_WRITE_BLOCKS_START \
    "%s write 0x%08x(%u) bytes at offset 0x%08x : start ...\n\n"
#define DKMGT_MSG_FILE_WRITE_BLOCKS_DONE "%s write 0x%08x(%u) bytes at offset 0x%08x : finish.\n\n"
#define DKMGT_MSG_PDIR_LEN "pdir '%s', len %d\n"
#define DKMGT_MSG_TRY_ACCESS "try access '%s'\n"
#define DKMGT_MSG_MKDIR_RETURN_PDIR_ERRNO "mkdir() return %d, pdir='%s', errno=%d\n"
#define DKMGT_MSG_PTN_NO_NEED_WRITE "PTN[%s] no need to write up.bin.\n"
#define DKMGT_MSG_PTN_FILE_READ_INTO "PTN[%s]'s file '%s' read into flash.bin at 0x%08x size %u\n"
#define DKMGT_MSG_PTN_CONTENT_COPIED_INTO \
    "PTN[%s]'s content copied into flash.bin at 0x%08x size %u\n"
#define DKMGT_MSG_LINE "%s\n"
#define DKMGT_MSG_PTN_FILE_RET "ret %d\n"
#define DKMGT_MSG_SUCCESS_WRITE_PTN_FILE "Success write PTN[%.12s] to FILE[%s]\n"
#define DKMGT_MSG_PTN_INDEX "ptn_index %d\n"
#define DKMGT_MSG_SUCCESS_WRITE_PTN_INTO "Success write PTN[%s] into flash\n"
#define DKMGT_MSG_SUCCESS_WRITE_CLOUD_INFO "Success write cloud info to FILE[%s]\n"
#define DKMGT_MSG_SUCCESS_WRITE_CURRENT_FIRMWARE "Success write current firmware info to FILE[%s]\n"
#define DKMGT_MSG_WARNING "Warning: %s\n"
#define DKMGT_MSG_RESUMING_INTERRUPTED_UPGRADE "Resuming the interrupted upgrade of %s ('%s')\n"
#define DKMGT_MSG_UP_FILE_BUF "up_file_buf\t\t %p \n"
#define DKMGT_MSG_FLASH_FILE_BUF "flash_file_buf \t %p \n"
#define DKMGT_MSG_TOTAL_TIME_USE_SECOND "total time use:%f second\n\n"
#define DKMGT_MSG_PTN_FILE_WRITE_CONTENT "PTN[%s]'s file %p write content buf %p size %d\n"

// ---- The format's update steps: their progress lines and the failures of a write ----
#define DKMGT_MSG_PTN_IS_NEW "ptn[%s] is new ptn.\n"
#define DKMGT_MSG_PTN_BASE_UNCHANGED "ptn[%s] base do not change.\n"
#define DKMGT_MSG_PTN_IN_FIRMWARE_NO_MOVE "ptn[%s] is in firmware, do not move\n"
#define DKMGT_MSG_PTN_MOVED "ptn[%s] moved from {0x%08x:0x%08x} to {0x%08x:0x%08x}.\n"
#define DKMGT_MSG_PTN_MOVE_FAILED "PTN[%s] move to {0x%08x:0x%08x} failed.\n"
#define DKMGT_MSG_PTN_NAME "PTN[%s]\n"
#define DKMGT_MSG_FLASH_PTN_INDEX "flash_ptn_index:%d\n"
#define DKMGT_MSG_PTN_CONTENT_FAILED "PTN[%s] update content failed, pos={0x%08x:0x%08x}.\n"
#define DKMGT_MSG_PTN_CONTENT_UPDATED \
    "PTN[%s] updated content, flash_base=0x%08x, flash_size=0x%08x, content_size=0x%08x(%d).\n"
#define DKMGT_MSG_UPDATE_TABLE_SUCCESS "Success to update ptn-table.\n"
#define DKMGT_MSG_MOVE_TIME_USE_SECOND "move time use:%f second\n\n"
#define DKMGT_MSG_UPDATE_TIME_USE_SECOND "update time use:%f second\n\n"
