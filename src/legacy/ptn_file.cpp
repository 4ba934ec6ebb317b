// The format's partition tools over a flash image file: each prints its lines
// under the format's names at the lines the format gives them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "flash/tools_internal.h"
#include "image/heads.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"
#include "legacy/ptn_file_lines.h"

namespace dkmgt {
namespace {

namespace L = layout;
namespace N = ptn_file_lines;

// The partition tools move whole partitions of flash images in blocks of this size.
constexpr int32_t kFlashBlockSize = 0x40000;

struct TableDeleter {
    void operator()(ptn_table *t) const { dkmgt_ptn_destroy(t); }
};
using TablePtr = std::unique_ptr<ptn_table, TableDeleter>;

HeapBytes allocate(size_t size, bool zeroed) {
    return HeapBytes(static_cast<uint8_t *>(zeroed ? std::calloc(size, 1) : std::malloc(size)));
}

// The whole file of size bytes (taken already), with the tools' messages.
bool read_file(const char *func, const char *path, int32_t size, HeapBytes *out) {
    switch (read_whole_file_of_size(path, size, out)) {
        case WholeFile::ok:
            return true;
        case WholeFile::no_memory:
            DKMGT_FAULT_AT(N::kFileNoMemory, func, DKMGT_REASON_NO_MEMORY, 0,
                           DKMGT_MSG_ALLOC_FAILED, size);
            return false;
        case WholeFile::no_size:
        case WholeFile::read_failed:
            break;
    }
    DKMGT_FAULT_AT(N::kFileUnreadable, func, DKMGT_REASON_UNREADABLE_FILE, 0, DKMGT_MSG_READ_FILE,
                   path);
    return false;
}

// The partition table of a flash image file of flash_size bytes; the image
// is held only until its table is out.
bool read_flash_table(const char *func, const char *flash_path, int32_t flash_size, uint32_t offset,
                      TablePtr *table) {
    HeapBytes flash;
    if (!read_file(func, flash_path, flash_size, &flash)) return false;
    table->reset(read_flash_ptn_table(flash.get(), uint32_t(flash_size), offset));
    if (!*table) {
        DKMGT_FAULT_AT(N::kNoFlashTable, func, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, 0,
                       DKMGT_MSG_NO_FLASH_TABLE);
        return false;
    }
    return true;
}

// Copies the partition of entry (asked for as name) out of the flash image
// file into out_path.
int32_t copy_out(const char *func, const char *flash_path, const ptn_entry &entry, const char *name,
                 const char *out_path) {
    if (entry.size == 0) {
        DKMGT_FAULT_AT(N::kPtnEmpty, func, DKMGT_REASON_EMPTY_PARTITION, 0, DKMGT_MSG_PTN_EMPTY,
                       name);
        return -1;
    }
    // A size beyond the 32-bit file interface cannot be read; no need to
    // allocate it first.
    if (entry.size > uint32_t(INT32_MAX)) {
        DKMGT_FAULT_AT(N::kPtnTooLarge, func, DKMGT_REASON_UNREADABLE_FILE, 0, DKMGT_MSG_READ_PTN);
        return -1;
    }
    const int32_t size = int32_t(entry.size);
    HeapBytes content = allocate(entry.size, true);
    if (!content) {
        DKMGT_FAULT_AT(N::kPtnNoMemory, func, DKMGT_REASON_NO_MEMORY, 0, DKMGT_MSG_ALLOC_FAILED,
                       size);
        return -1;
    }
    // A base past the 32-bit range is negative here and refused by the read.
    // A partition that runs past the end of the file keeps zeros beyond it.
    if (dkmgt_file_read_by_offset(flash_path, int32_t(entry.base), content.get(), size, nullptr) !=
        0) {
        DKMGT_FAULT_AT(N::kPtnUnreadable, func, DKMGT_REASON_UNREADABLE_FILE, 0,
                       DKMGT_MSG_READ_PTN);
        return -1;
    }
    uint32_t written = 0;
    int32_t ret = dkmgt_file_write(out_path, content.get(), size, &written);
    DKMGT_TRACE_AT(N::kPtnFileRet, func, DKMGT_MSG_PTN_FILE_RET, ret);
    if (ret != 0 || written != entry.size) {
        DKMGT_FAULT_AT(N::kPtnWriteOut, func, DKMGT_REASON_UNWRITABLE_FILE, 0,
                       DKMGT_MSG_PTN_WRITE_OUT, entry.name, out_path ? out_path : "(null)");
        return -1;
    }
    DKMGT_TRACE_AT(N::kSuccessWritePtnFile, func, DKMGT_MSG_SUCCESS_WRITE_PTN_FILE, entry.name,
                   out_path);
    return 0;
}

}  // namespace

bool read_flash_file_heads(const char *func, const char *flash_path, uint32_t offset,
                           HeapBytes *heads) {
    const int32_t flash_size = dkmgt_file_get_size(flash_path);
    if (flash_size <= 0) {
        DKMGT_FAULT_AT(N::kHeadsNoSize, func, DKMGT_REASON_UNREADABLE_FILE, 0,
                       DKMGT_MSG_NO_FLASH_SIZE, flash_path);
        return false;
    }
    if (offset >= uint32_t(flash_size)) {
        DKMGT_FAULT_AT(N::kHeadsOffsetBeyond, func, DKMGT_REASON_OFFSET_BEYOND_FLASH, 0,
                       DKMGT_MSG_OFFSET_BEYOND_FLASH, offset, uint32_t(flash_size));
        return false;
    }
    // The heads are used whole; a file that ends inside them is not a flash image.
    if (!heads::QvHeads::fit(uint32_t(flash_size), offset)) {
        DKMGT_FAULT_AT(N::kHeadsCutShort, func, DKMGT_REASON_OFFSET_BEYOND_FLASH, 0,
                       DKMGT_MSG_HEADS_CUT_SHORT, L::kQvHeadBytes, offset, uint32_t(flash_size));
        return false;
    }
    HeapBytes buf = allocate(L::kQvHeadBytes, false);
    if (!buf) {
        DKMGT_FAULT_AT(N::kHeadsNoMemory, func, DKMGT_REASON_NO_MEMORY, 0, DKMGT_MSG_ALLOC_FAILED,
                       int(L::kQvHeadBytes));
        return false;
    }
    uint32_t count = 0;
    if (dkmgt_file_read_by_offset(flash_path, int32_t(offset), buf.get(), int32_t(L::kQvHeadBytes),
                                  &count) != 0 ||
        count != L::kQvHeadBytes) {
        DKMGT_FAULT_AT(N::kHeadsUnreadable, func, DKMGT_REASON_UNREADABLE_FILE, 0,
                       DKMGT_MSG_READ_FILE, flash_path);
        return false;
    }
    *heads = std::move(buf);
    return true;
}

}  // namespace dkmgt

namespace L = dkmgt::layout;
namespace N = dkmgt::ptn_file_lines;

extern "C" {

DKMGT_API int32_t dkmgt_firmware_flash_file_read_ptn(const char *flash_path, uint32_t offset,
                                                     const char *name, const char *out_path) {
    DKMGT_API_CALL();
    if (flash_path == nullptr) {
        DKMGT_FAULT_AT(N::kReadInvalidPath, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_PARAMS_OFFSET_PATH, offset,
                       static_cast<const void *>(flash_path));
        return -1;
    }
    if (name == nullptr || name[0] == '\0') {
        DKMGT_FAULT_AT(N::kReadInvalidName, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_PTN_NAME, static_cast<const void *>(name));
        return -1;
    }
    const int32_t flash_size = dkmgt_file_get_size(flash_path);
    if (flash_size <= 0) {
        DKMGT_FAULT_AT(N::kReadNoSize, __func__, DKMGT_REASON_UNREADABLE_FILE, 0,
                       DKMGT_MSG_NO_FLASH_SIZE, flash_path);
        return -1;
    }
    if (offset >= uint32_t(flash_size)) {
        DKMGT_FAULT_AT(N::kReadOffsetBeyond, __func__, DKMGT_REASON_OFFSET_BEYOND_FLASH, 0,
                       DKMGT_MSG_OFFSET_BEYOND_FLASH, offset, uint32_t(flash_size));
        return -1;
    }

    dkmgt::TablePtr table;
    if (!dkmgt::read_flash_table(__func__, flash_path, flash_size, offset, &table)) return -1;
    dkmgt_ptn_dump(table.get());

    const int32_t index = dkmgt_ptn_get_ptn_index(table.get(), name);
    if (index < 0) {
        DKMGT_FAULT_AT(N::kPtnNotFound, __func__, DKMGT_REASON_PARTITION_NOT_FOUND, 0,
                       DKMGT_MSG_PTN_NOT_FOUND, name);
        return -1;
    }
    DKMGT_TRACE_AT(N::kPtnIndex, __func__, DKMGT_MSG_PTN_INDEX, index);
    return dkmgt::copy_out(__func__, flash_path, table->ptns[index], name, out_path);
}

DKMGT_API int32_t dkmgt_firmware_flash_file_write_ptn(const char *flash_path, uint32_t offset,
                                                      const char *name, const char *in_path) {
    DKMGT_API_CALL();
    if (flash_path == nullptr || name == nullptr || in_path == nullptr) {
        DKMGT_FAULT_AT(N::kWriteInvalidParams, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_PARAMS_OFFSET_3PTRS, offset,
                       static_cast<const void *>(flash_path), static_cast<const void *>(name),
                       static_cast<const void *>(in_path));
        return -1;
    }
    dkmgt::HeapBytes heads;
    if (!dkmgt::read_flash_file_heads(__func__, flash_path, offset, &heads)) return -1;

    dkmgt::FlashEntry e;
    switch (dkmgt::find_flash_entry(heads.get(), name, &e)) {
        case dkmgt::EntryLookup::found:
            break;
        case dkmgt::EntryLookup::no_marker:
            DKMGT_FAULT_AT(N::kNoCustomQvHead, __func__, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, 0,
                           DKMGT_MSG_NO_CUSTOM_QV_HEAD);
            return -1;
        case dkmgt::EntryLookup::too_many:
            DKMGT_FAULT_AT(N::kTableTooLong, __func__, DKMGT_REASON_TOO_MANY_ENTRIES, 0,
                           DKMGT_MSG_TABLE_TOO_LONG, e.ptn_num, L::kMaxPtns);
            return -1;
        case dkmgt::EntryLookup::not_found:
            DKMGT_FAULT_AT(N::kPtnNotFoundWrite, __func__, DKMGT_REASON_PARTITION_NOT_FOUND, 0,
                           DKMGT_MSG_PTN_NOT_FOUND_WRITE, name);
            return -1;
    }
    const char *entry_name = e.name;
    const uint32_t base = e.base, ptn_size = e.size;

    const int32_t in_size = dkmgt_file_get_size(in_path);
    if (in_size <= 0) {
        DKMGT_FAULT_AT(N::kNoInputSize, __func__, DKMGT_REASON_UNREADABLE_FILE, 0,
                       DKMGT_MSG_NO_INPUT_SIZE, in_path);
        return -1;
    }
    // More bytes than the partition holds would overwrite the partitions after it.
    if (uint32_t(in_size) > ptn_size) {
        DKMGT_FAULT_AT(N::kInputTooLarge, __func__, DKMGT_REASON_INPUT_LARGER_THAN_PARTITION, 0,
                       DKMGT_MSG_INPUT_TOO_LARGE, uint32_t(in_size), name, ptn_size);
        return -1;
    }
    dkmgt::HeapBytes input;
    if (!dkmgt::read_file(__func__, in_path, in_size, &input)) return -1;
    // A base past the 32-bit range is negative here and refused by the write.
    if (dkmgt_file_write_by_offset_block_mode(flash_path, int32_t(base), input.get(), in_size,
                                              dkmgt::kFlashBlockSize, nullptr) != 0) {
        DKMGT_FAULT_AT(N::kPtnWriteFlash, __func__, DKMGT_REASON_UNWRITABLE_FILE, 0,
                       DKMGT_MSG_PTN_WRITE_FLASH, entry_name, base, uint32_t(in_size));
        return -1;
    }
    DKMGT_TRACE_AT(N::kSuccessWritePtnInto, __func__, DKMGT_MSG_SUCCESS_WRITE_PTN_INTO, name);
    return 0;
}

}  // extern "C"
