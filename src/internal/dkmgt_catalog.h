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
// A refusal is one value, reason + message + where + errno (Refusal,
// dkmgt_reason.h), whichever form tells it:
//   DKMGT_FAIL*              reason, message and the caller's unit:line:func,
//                            recorded by fail_line (dkmgt_last_message);
//   DKMGT_FAULT*, ERRNO*     the same through fail_line, the reason set apart
//                            by the caller (kNoReason);
//   refusal() / Refusal      the core's value: the key-file, image-decoding,
//                            landed and judge checks fill one and print
//                            nothing; the call records it (refusal_record,
//                            or fail_line to print it too) and copies its
//                            message into its own record. The verdict's
//                            PFAIL/NAY_SEQ and accept::say_refusal are that
//                            value printed through fail_line and kept in the
//                            verdict; SAY_SEQ is the verdict's progress line.
//   REFUSE / BuildRefusal    the builders' checks: reason (a ModelFault),
//                            message and what it concerns come back silently;
//                            the format's builders trace it and record the
//                            reason (not the message, which a refused build
//                            has never set).
// Still apart: the update plan's refuse(), which keeps its reason as an
// update::Refusal in the Plan until the caller prints it at the format's
// refusal line; the transaction's State line (say), told by the status and
// resume calls.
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
#define DKMGT_MSG_OPTION_RUNS_PAST \
    "option type %u len %u at offset %lld runs past the end (%d bytes), it and the rest cut.\n"
#define DKMGT_MSG_OPTION_TOO_LONG \
    "option type %u len %u at offset %lld longer than %u bytes, it and the rest cut.\n"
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
#define DKMGT_MSG_KEY_PRIVATE_GIVE_PUBLIC                                                     \
    "a private key; a public key is wanted here: give its public half (written beside it by " \
    "dkmgt key generate as NAME.pub.pem; or: openssl pkey -in KEY.pem -pubout)"
#define DKMGT_MSG_KEY_PRIVATE_GIVE_PUBLIC_OR_TEXT \
    DKMGT_MSG_KEY_PRIVATE_GIVE_PUBLIC ", or its key text (dkmgt key export KEY.pem)"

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
#define DKMGT_MSG_PTN_TABLE_ROW "%5d %-24.12s 0x%08x 0x%08x %10u\n"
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

// ---- Transactions: the journal, the marker and interrupted upgrades ----
#define DKMGT_MSG_NO_DEFAULT_JOURNAL_GIVE_JOURNAL "No default journal for '%s': give a journal path"
#define DKMGT_MSG_JOURNAL_CANNOT_USED "The journal '%s' cannot be used (%s)"
#define DKMGT_MSG_INTERRUPTED_UPGRADE_RERUN_WITH_JOURNAL \
    "interrupted upgrade of %s; rerun the same upgrade with its journal '%s' to finish it"
#define DKMGT_MSG_JOURNAL_OF_REWRITE_MISSING                                                       \
    "The flash is being rewritten by the upgrade of %s, but its journal '%s' is missing; without " \
    "it the upgrade cannot be finished"
#define DKMGT_MSG_JOURNAL_DAMAGED \
    "The journal '%s' of an interrupted upgrade is damaged; the flash is left as it is"
#define DKMGT_MSG_JOURNAL_UNREADABLE "Failed to read the journal '%s'"
#define DKMGT_MSG_INTERRUPTED_UPGRADE_RERUN \
    "interrupted upgrade of %s; rerun the same upgrade to finish it"
#define DKMGT_MSG_JOURNAL_COPY_DIGEST_MISMATCH                                                  \
    "The journal's copy of PTN[%s] does not match its digest; nothing more is written and the " \
    "journal '%s' is kept\n"
#define DKMGT_MSG_UPGRADE_IMAGE_CHANGED_WHILE_WAS                                                 \
    "The upgrade image '%s' changed while it was being written; rerun the same upgrade with the " \
    "image it was begun with\n"
#define DKMGT_MSG_MARKER_NOT_READ_BACK \
    "The flash's upgrade marker did not read back as %s; rerun the same upgrade\n"
#define DKMGT_MSG_VERIFY_FAILED_PTN_NEAR_0X                                                       \
    "Verify failed: PTN[%s] near 0x%08llx differs from what was written; rerun the same upgrade " \
    "to write it again\n"
#define DKMGT_MSG_FLASH_HOLDS_NEW_FIRMWARE_BUT                                                 \
    "the flash holds the new firmware, but the removal of the journal '%s' could not be made " \
    "durable: after a power loss it may come back, and the same upgrade then finds the flash " \
    "finished"
#define DKMGT_MSG_JOURNAL_PATH_TOO_LONG_FLASH \
    "The journal path '%s' is too long for the flash's marker (at most %u bytes)\n"
#define DKMGT_MSG_JOURNAL_WAS_COMMITTED_BUT_FOLDER \
    "The journal '%s' was committed but its folder could not be synced; rerun the same upgrade\n"
#define DKMGT_MSG_TEMPORARY_JOURNAL_EXISTS_CANNOT_REPLACED                                   \
    "The temporary journal '%s/%s' exists and cannot be replaced (another user's file in a " \
    "shared folder?); flash file unchanged\n"
#define DKMGT_MSG_JOURNAL_NOT_READ_BACK                                                    \
    "The journal '%s' did not read back as written (the device lost a write); flash file " \
    "unchanged\n"
#define DKMGT_MSG_JOURNAL_HOLDS_OTHER_BYTES_PTN                                             \
    "The journal '%s' holds other bytes of PTN[%s] than the flash; it is not this flash's " \
    "journal and is left as it is\n"
#define DKMGT_MSG_JOURNAL_OF_ANOTHER_FLASH \
    "The journal '%s' (transaction %s) belongs to another flash than '%s'%s%s: %s\n"
#define DKMGT_MSG_ANOTHER_QVHEAD_OFFSET_OR_FLASH "another qvHead offset or flash length"
#define DKMGT_MSG_FLASH_BEING_REWRITTEN_ANOTHER_TRANSACTION \
    "the flash is being rewritten by another transaction"
#define DKMGT_MSG_HEADS_DIFFER_FACTORYINFO_JOURNAL_FLASH \
    "its heads differ (factoryInfo %s in the journal, %s on the flash)"
#define DKMGT_MSG_INTERRUPTED_UPGRADE_OTHER_IMAGE \
    "interrupted upgrade of %s ('%s'); rerun the same upgrade to finish it (this image is %s)\n"
#define DKMGT_MSG_JOURNAL_PLANS_OTHER_WRITES_THAN                                                  \
    "The journal '%s' plans other writes than the image '%s' gives for this flash; it is left as " \
    "it is\n"
#define DKMGT_MSG_INTERRUPTED_UPGRADE_FINISHED_IMAGE_REFUSED                                      \
    "The interrupted upgrade of %s is not finished: the image is refused now (%s); give the key " \
    "or signature it needs and rerun\n"
#define DKMGT_MSG_INTERRUPTED_UPGRADE_FLASH_BEING_REWRITTEN                                     \
    "interrupted upgrade of %s: the flash is being rewritten with the journal '%s', not '%s'; " \
    "rerun the same upgrade with that journal\n"
#define DKMGT_MSG_JOURNAL_OF_REWRITE_MISSING_LINE                                                  \
    "The flash is being rewritten by the upgrade of %s, but its journal '%s' is missing; without " \
    "it the upgrade cannot be finished\n"
#define DKMGT_MSG_JOURNAL_DAMAGED_LINE \
    "The journal '%s' of an interrupted upgrade is damaged; the flash is left as it is\n"
#define DKMGT_MSG_FLASH_BEING_REWRITTEN_INTERRUPTED_UPGRADE                                       \
    "The flash '%s' is being rewritten by an interrupted upgrade (journal '%s'); finish it with " \
    "the same upgrade first, nothing was written\n"
#define DKMGT_MSG_FLASH_HOLDS_INTERRUPTED_UPGRADE_JOURNAL                                          \
    "The flash '%s' holds an interrupted upgrade (journal '%s'); finish it with the same upgrade " \
    "first, nothing was written\n"
#define DKMGT_MSG_UPGRADE_MARKER_FLASH_CLEARED_DATA                                              \
    "The upgrade marker of the flash is cleared; the data its journal held is given up: the "    \
    "partitions it moved hold whatever the interruption left, and a new upgrade moves whatever " \
    "their old places hold now, so write a whole flash image first\n"

// ---- Transactions: where a journal may lie ----
#define DKMGT_MSG_BELONGS_USER_WHO_MAY_STEER "it belongs to user %u, who may not steer this flash"
#define DKMGT_MSG_EVERY_USER_MAY_WRITE_MODE "every user may write it (mode %04o)"
#define DKMGT_MSG_GROUP_MAY_WRITE_MODE "group %u may write it (mode %04o)"
#define DKMGT_MSG_JOURNAL_FOLDER_UNTRUSTED                                                        \
    "The journal's folder '%s' may not hold a journal: %s; give a journal path in a folder only " \
    "trusted users may write\n"
#define DKMGT_MSG_JOURNAL_WOULD_FILE_SYSTEM_THAT                                                  \
    "The journal '%s' would be on a file system that keeps nothing over a power loss (%s); give " \
    "a journal path on the device's storage, or say that a volatile journal will do\n"
#define DKMGT_MSG_JOURNAL_NOT_A_JOURNAL \
    "The journal '%s' is %s, not a journal: remove it or give another journal path\n"

// ---- Transactions: flashes and images a transaction can trust ----
#define DKMGT_MSG_FLASH_CHARACTER_DEVICE                                                          \
    "'%s' is a character device: raw NOR or NAND flash (/dev/mtdN) cannot be rewritten in place " \
    "safely; give a block device or a flash image file (see \"Raw flash\" in the device "         \
    "integration guide)\n"
#define DKMGT_MSG_FLASH_MTDBLOCK_DEVICE                                                         \
    "'%s' is an mtdblock device: it erases and rewrites whole eraseblocks behind each write, "  \
    "which a power loss can leave half done; raw flash is not supported (see \"Raw flash\" in " \
    "the device integration guide)\n"
#define DKMGT_MSG_IMAGE_REGULAR_FILE_INTERRUPTED_UPGRADE                                       \
    "The image '%s' is not a regular file: an interrupted upgrade is finished from the image " \
    "file it began with; copy the image to the device's storage first\n"
#define DKMGT_MSG_IMAGE_NAMES_DESCRIPTOR_THIS_PROCESS                                         \
    "The image '%s' names a descriptor of this process, which the resume after a power loss " \
    "cannot open; give the image's own path\n"
#define DKMGT_MSG_IMAGE_CANNOT_FOUND_AGAIN_PATH                                                    \
    "The image '%s' cannot be found again by its path (removed or replaced); give the path of an " \
    "image file that stays there\n"
#define DKMGT_MSG_IMAGE_PATH_TOO_LONG_JOURNAL                                                  \
    "The image path '%s' is too long for the journal (at most %u bytes); move the image to a " \
    "shorter path\n"
#define DKMGT_MSG_IMAGE_FILE_SYSTEM_THAT_KEEPS                                                   \
    "The image '%s' is on a file system that keeps nothing over a power loss (%s), so an "       \
    "interrupted upgrade could not be finished; copy it to the device's storage, or say that a " \
    "volatile journal and image will do\n"
#define DKMGT_MSG_FILE_SYSTEM_THAT_LIVES_FLASH                                                 \
    "The %s '%s' is on a file system that lives on the flash being rewritten (device %u:%u); " \
    "keep it on another partition or disk, which the upgrade does not write\n"

// ---- DKMGT_REASON_NOT_LANDED: what differs ----
#define DKMGT_MSG_CANNOT_READ_FLASH_OR_UPGRADE "cannot read the flash or the upgrade image"
#define DKMGT_MSG_PTN_DIFFERS_FROM_UPGRADE_IMAGE \
    "PTN[%s] differs from the upgrade image at 0x%08llx"

// ---- Journals: why one is not trusted ----
#define DKMGT_MSG_NO_JOURNAL_HEADER_THAT_MAKES "no journal header that makes sense (%llu bytes)"
#define DKMGT_MSG_JOURNAL_HEADER_DIGEST "the header's digest does not hold: its fields may be wrong"
#define DKMGT_MSG_JOURNAL_CHUNKS_DIGEST "%u chunk(s) of moved data do not match their digest"

// ---- The update plan: DKMGT_REASON_MOVE_* .. PLAN_* (refused plans) ----
#define DKMGT_MSG_PARTITION_TABLE_HAS_ENTRIES_MOST \
    "the %s partition table has %u entries, at most %u"
#define DKMGT_MSG_ENTRY_PARTITION_TABLE_HAS_UNTERMINATED \
    "entry %u of the %s partition table has an unterminated name"
#define DKMGT_MSG_PARTITION_INDEX_HAS_ENTRIES_MOST "the partition index has %u entries, at most %u"
#define DKMGT_MSG_ENTRY_PARTITION_INDEX_HAS_UNTERMINATED \
    "entry %u of the partition index has an unterminated name"
#define DKMGT_MSG_PLAN_PAST_4_GIB \
    "ptn[%s] {0x%08x:0x%08x} ends past 4 GiB, beyond the format's 32-bit offsets"
#define DKMGT_MSG_PLAN_OLD_PLACE_OUTSIDE \
    "ptn[%s] old place {0x%08x:0x%08x} is outside the flash file of 0x%08llx bytes"
#define DKMGT_MSG_PLAN_MOVE_DOES_NOT_FIT \
    "ptn[%s] of 0x%08x bytes does not fit its new place {0x%08x:0x%08x}"
#define DKMGT_MSG_PLAN_MOVE_PASSES_FLASH \
    "ptn[%s] write of 0x%08x bytes at 0x%08x passes the end of the flash file of 0x%08llx bytes"
#define DKMGT_MSG_PTN_NOT_FOUND_ON_DISK "PTN[%s] not found at device's disk."
#define DKMGT_MSG_PLAN_CONTENT_OUTSIDE_IMAGE \
    "PTN[%s] content {0x%08x:0x%08x} is outside the upgrade image of 0x%08llx bytes"
#define DKMGT_MSG_PLAN_CONTENT_TOO_LARGE \
    "PTN[%s] content of 0x%08x bytes is larger than its partition {0x%08x:0x%08x}"
#define DKMGT_MSG_PLAN_CONTENT_PASSES_FLASH \
    "PTN[%s] write of 0x%08x bytes at 0x%08x passes the end of the flash file of 0x%08llx bytes"
#define DKMGT_MSG_PLAN_OVERLAP \
    "PTN[%s] {0x%08x:0x%08x} overlaps PTN[%s] {0x%08x:0x%08x} in the new partition table"
#define DKMGT_MSG_PLAN_OVERWRITES_STAYING \
    "PTN[%s] {0x%08x:0x%08x} would overwrite PTN[%s] {0x%08x:0x%08x}, which stays in place"
#define DKMGT_MSG_PLAN_QVHEAD_TOO_SHORT \
    "PTN[qvHead] content of 0x%08x bytes is shorter than its 0x%08x head bytes"
#define DKMGT_MSG_NO_FLASH_SIZE_PLAN "Failed to get flash size, path='%s'"

// ---- The verdict: the strong signature and the flash read ----
#define DKMGT_MSG_FLASH_SIZE_LL "flash.bin size = %lld (0x%llx)\n"
#define DKMGT_MSG_STRONG_SIGNATURE_KEY_VERIFIED "Strong signature of key %s verified\n"
#define DKMGT_MSG_FAILED_READ_STRONG_SIGNATURE "Failed to read the strong signature '%s'\n"
#define DKMGT_MSG_NO_STRONG_SIGNATURE_THIS_DEVICE \
    "No strong signature '%s': this device requires one\n"
#define DKMGT_MSG_STRONG_SIGNATURE_SIGNATURE_FILE_BYTES \
    "The strong signature '%s' is not a signature file (%zu bytes)\n"
#define DKMGT_MSG_STRONG_SIGNATURE_KEY_WHICH_THIS \
    "The strong signature '%s' is of key %s, which this device does not know\n"
#define DKMGT_MSG_STRONG_SIGNATURE_KEY_DOES_VERIFY \
    "The strong signature '%s' of key %s does not verify for this image\n"

// ---- Image decoding: findings of an inspection ----
#define DKMGT_MSG_QV_HEAD_BL_COUNT "the qv head's BL count %u is more than its room of %u entries"
#define DKMGT_MSG_CUSTOM_QV_HEAD_LISTS_PARTITIONS \
    "the custom qv head lists %u partitions, more than the %u a table holds"
#define DKMGT_MSG_PARTITION "partition %s"
#define DKMGT_MSG_NO_MEMORY_DIGESTING "no memory for digesting it"
#define DKMGT_MSG_RANGE_OUTSIDE_FILE "its range {0x%08x:0x%08x} is not inside the file"
#define DKMGT_MSG_NEW_PARTITION_TABLE "not in the new partition table"
#define DKMGT_MSG_DATA_DO_FIT_IMAGE_OR "its data do not fit the image or the partition"
#define DKMGT_MSG_HWID_LIST_FL_HOLD_ENTRIES \
    "the HwID list and the FL hold %u entries, more than the head's room of %u"
#define DKMGT_MSG_INDEX_LISTS_PARTITIONS_MORE_THAN \
    "the index lists %u partitions, more than the %u an index holds"
#define DKMGT_MSG_INDEX_ENTRY_PAST_IMAGE \
    "index entry %s {0x%08x:0x%08x} reaches past the end of the image (%llu bytes)"
#define DKMGT_MSG_TOTAL_SIZE_DIFFERS_FROM_FILE "total_size %u differs from the file's %llu bytes"
#define DKMGT_MSG_INDEX_ENTRIES_DO_FOLLOW_EACH "the index entries do not follow each other from %u"
#define DKMGT_MSG_INDEX_HAS_NO_QVHEAD_ENTRY "the index has no \"qvHead\" entry"
#define DKMGT_MSG_QVHEAD_ENTRY_PAST_IMAGE \
    "the \"qvHead\" entry's %u head bytes at 0x%08x reach past the end of the image"
#define DKMGT_MSG_NO_QV_HEAD_MAGIC_QVHEAD "no qv head magic at the \"qvHead\" entry"
#define DKMGT_MSG_NO_CUSTOM_QV_HEAD_MAGIC "no custom qv head magic at the \"qvHead\" entry"
#define DKMGT_MSG_NO_UPGRADE_HEAD_MAGIC_OFFSET "no upgrade head magic at offset %u"
#define DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD_MAGIC "no custom upgrade head magic at offset %u"

// ---- Image verification: the rows of a verify ----
#define DKMGT_MSG_VERIFY_NO_MAGIC "no %s at 0x%08llx"
#define DKMGT_MSG_VERIFY_DEVICE_DATA "covers the device's own data (%s); not judged"
#define DKMGT_MSG_CANNOT_RECOMPUTED "cannot be recomputed: %s"
#define DKMGT_MSG_STORED_BYTES_GIVE "stored %s, the bytes give %s"
#define DKMGT_MSG_VERIFY_RANGE_PAST_FILE \
    "{0x%08llx:0x%08llx} reaches past the end of the file (%llu bytes)"
#define DKMGT_MSG_BOUNDS_SLOT "bounds of slot %s"
#define DKMGT_MSG_BOUNDS_PARTITION "bounds of partition %.12s"
#define DKMGT_MSG_NO_PARTITION_PARTITION_TABLE "no partition \"%.12s\" in the partition table"
#define DKMGT_MSG_VERIFY_SIGNATURE_PRESENT "present; dkmgt check verifies it with the vendor's key"
#define DKMGT_MSG_VERIFY_SIGNATURE_NONE "none (128 zero bytes)"

// ---- Signature checks: what a verify found (dkmgt_rsa_verify_status) ----
#define DKMGT_MSG_RSA_VALID "valid"
#define DKMGT_MSG_RSA_KEY_TEXT_ABSENT "key text absent"
#define DKMGT_MSG_RSA_KEY_TEXT_LONGER_THAN_256_CHARACTERS "key text longer than 256 characters"
#define DKMGT_MSG_RSA_KEY_TEXT_EMPTY "key text empty"
#define DKMGT_MSG_RSA_KEY_TEXT_IS_NOT_BASE64 "key text is not Base64"
#define DKMGT_MSG_RSA_KEY_TEXT_DECODES_TO_NOTHING "key text decodes to nothing"
#define DKMGT_MSG_RSA_KEY_BLOB_SHORTER_THAN_ITS_HEADER "key blob shorter than its header"
#define DKMGT_MSG_RSA_KEY_BLOB_MAGIC_IS_NOT_RSA1 "key blob magic is not RSA1"
#define DKMGT_MSG_RSA_KEY_BIT_LENGTH_BELOW_8 "key bit length below 8"
#define DKMGT_MSG_RSA_MODULUS_REACHES_PAST_THE_KEY_BLOB "modulus reaches past the key blob"
#define DKMGT_MSG_RSA_MODULUS_IS_ZERO "modulus is zero"
#define DKMGT_MSG_RSA_MODULUS_TOO_SHORT_FOR_THE_ENCODING "modulus too short for the encoding"
#define DKMGT_MSG_RSA_SIGNATURE_ABSENT "signature absent"
#define DKMGT_MSG_RSA_SIGNATURE_LONGER_THAN_256_BYTES "signature longer than 256 bytes"
#define DKMGT_MSG_RSA_SIGNATURE_VALUE_LONGER_THAN_THE_MODULUS \
    "signature value longer than the modulus"
#define DKMGT_MSG_RSA_SIGNATURE_VALUE_NOT_BELOW_THE_MODULUS "signature value not below the modulus"
#define DKMGT_MSG_RSA_DATA_ABSENT "data absent"
#define DKMGT_MSG_RSA_NO_WORKING_STORAGE "no working storage"
#define DKMGT_MSG_RSA_SIGNATURE_DOES_NOT_MATCH "signature does not match"
#define DKMGT_MSG_RSA_UNKNOWN "unknown"
