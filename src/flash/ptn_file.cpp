// Copying one named partition between a flash image file and an ordinary file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "flash/tools_internal.h"
#include "image/heads.h"
#include "ptn/dkmgt_ptn_internal.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt {
namespace {

namespace L = layout;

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
            DKMGT_FAIL_AS(func, DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_FAILED, size);
            return false;
        case WholeFile::no_size:
        case WholeFile::read_failed:
            break;
    }
    DKMGT_FAIL_AS(func, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_READ_FILE, path);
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
        DKMGT_FAIL_AS(func, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_FLASH_TABLE);
        return false;
    }
    return true;
}

// Copies the partition of entry (asked for as name) out of the flash image
// file into out_path.
int32_t copy_out(const char *func, const char *flash_path, const ptn_entry &entry, const char *name,
                 const char *out_path) {
    if (entry.size == 0) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_EMPTY_PARTITION, DKMGT_MSG_PTN_EMPTY, name);
        return -1;
    }
    // A size beyond the 32-bit file interface cannot be read; no need to
    // allocate it first.
    if (entry.size > uint32_t(INT32_MAX)) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_READ_PTN);
        return -1;
    }
    const int32_t size = int32_t(entry.size);
    HeapBytes content = allocate(entry.size, true);
    if (!content) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_FAILED, size);
        return -1;
    }
    // A base past the 32-bit range is negative here and refused by the read.
    // A partition that runs past the end of the file keeps zeros beyond it.
    if (dkmgt_file_read_by_offset(flash_path, int32_t(entry.base), content.get(), size, nullptr) !=
        0) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_READ_PTN);
        return -1;
    }
    uint32_t written = 0;
    int32_t ret = dkmgt_file_write(out_path, content.get(), size, &written);
    DKMGT_TRACE_AS(func, DKMGT_MSG_PTN_FILE_RET, ret);
    if (ret != 0 || written != entry.size) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_UNWRITABLE_FILE, DKMGT_MSG_PTN_WRITE_OUT, entry.name,
                      out_path ? out_path : "(null)");
        return -1;
    }
    DKMGT_TRACE_AS(func, DKMGT_MSG_SUCCESS_WRITE_PTN_FILE, entry.name, out_path);
    return 0;
}

}  // namespace

bool read_flash_file_heads(const char *func, const char *flash_path, uint32_t offset,
                           HeapBytes *heads) {
    const int32_t flash_size = dkmgt_file_get_size(flash_path);
    if (flash_size <= 0) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_NO_FLASH_SIZE, flash_path);
        return false;
    }
    if (offset >= uint32_t(flash_size)) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_OFFSET_BEYOND_FLASH, DKMGT_MSG_OFFSET_BEYOND_FLASH, offset,
                      uint32_t(flash_size));
        return false;
    }
    // The heads are used whole; a file that ends inside them is not a flash image.
    if (!heads::QvHeads::fit(uint32_t(flash_size), offset)) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_OFFSET_BEYOND_FLASH, DKMGT_MSG_HEADS_CUT_SHORT,
                      L::kQvHeadBytes, offset, uint32_t(flash_size));
        return false;
    }
    HeapBytes buf = allocate(L::kQvHeadBytes, false);
    if (!buf) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_FAILED, int(L::kQvHeadBytes));
        return false;
    }
    uint32_t count = 0;
    if (dkmgt_file_read_by_offset(flash_path, int32_t(offset), buf.get(), int32_t(L::kQvHeadBytes),
                                  &count) != 0 ||
        count != L::kQvHeadBytes) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_READ_FILE, flash_path);
        return false;
    }
    *heads = std::move(buf);
    return true;
}

bool read_flash_fd_heads(const char *func, int fd, uint64_t *flash_len, uint32_t offset,
                         uint8_t heads[1536]) {
    char label[32];
    std::snprintf(label, sizeof label, "descriptor %d", fd);
    if (*flash_len == 0) {
        const int64_t len = fd_size(fd);
        *flash_len = len > 0 ? uint64_t(len) : 0;
    }
    if (*flash_len == 0) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_NO_FLASH_SIZE, label);
        return false;
    }
    // The messages keep their 32-bit fields: a length past them shows as 0xffffffff.
    const uint32_t shown = uint32_t(std::min<uint64_t>(*flash_len, UINT32_MAX));
    if (offset >= *flash_len) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_OFFSET_BEYOND_FLASH, DKMGT_MSG_OFFSET_BEYOND_FLASH, offset,
                      shown);
        return false;
    }
    if (!heads::QvHeads::fit(*flash_len, offset)) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_OFFSET_BEYOND_FLASH, DKMGT_MSG_HEADS_CUT_SHORT,
                      L::kQvHeadBytes, offset, shown);
        return false;
    }
    if (!pread_full(fd, heads, L::kQvHeadBytes, offset)) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_READ_FILE, label);
        return false;
    }
    return true;
}

namespace {

constexpr size_t kCopyChunk = size_t(1) << 20;

// A partition that ends past 4 GiB of a larger flash: its 32-bit fields
// cannot name all of its bytes.
bool past_32_bits(const char *func, const char *name, uint32_t base, uint64_t len) {
    if (uint64_t(base) + len <= (uint64_t(1) << 32)) return false;
    DKMGT_FAIL_AS(func, DKMGT_REASON_OFFSET_PAST_32_BITS,
                  "PTN[%.12s] {0x%08x:0x%08llx} ends past 4 GiB, beyond the format's 32-bit "
                  "offsets\n",
                  name, base, static_cast<unsigned long long>(len));
    return true;
}

// Copies size bytes at base of the flash on fd into out_path, zeros for the
// bytes past its end (as the whole-file call), in pieces.
bool copy_range_out(int fd, uint64_t flash_len, uint32_t base, uint32_t size, int out) {
    HeapBytes buf = allocate(kCopyChunk, false);
    if (!buf) return false;
    for (uint64_t k = 0; k < size;) {
        const size_t n = size_t(std::min<uint64_t>(size - k, kCopyChunk));
        const uint64_t at = uint64_t(base) + k;
        const size_t have = at >= flash_len ? 0 : size_t(std::min<uint64_t>(n, flash_len - at));
        if (have > 0 && !pread_full(fd, buf.get(), have, at)) return false;
        std::memset(buf.get() + have, 0, n - have);
        if (!pwrite_full(out, buf.get(), n, k)) return false;
        k += n;
    }
    return ::fsync(out) == 0;
}

}  // namespace

}  // namespace dkmgt

namespace L = dkmgt::layout;

extern "C" {

DKMGT_API int32_t dkmgt_firmware_flash_file_read_ptn(const char *flash_path, uint32_t offset,
                                                     const char *name, const char *out_path) {
    DKMGT_API_CALL();
    if (flash_path == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS_OFFSET_PATH, offset,
                   static_cast<const void *>(flash_path));
        return -1;
    }
    if (name == nullptr || name[0] == '\0') {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PTN_NAME,
                   static_cast<const void *>(name));
        return -1;
    }
    const int32_t flash_size = dkmgt_file_get_size(flash_path);
    if (flash_size <= 0) {
        DKMGT_FAIL(DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_NO_FLASH_SIZE, flash_path);
        return -1;
    }
    if (offset >= uint32_t(flash_size)) {
        DKMGT_FAIL(DKMGT_REASON_OFFSET_BEYOND_FLASH, DKMGT_MSG_OFFSET_BEYOND_FLASH, offset,
                   uint32_t(flash_size));
        return -1;
    }

    dkmgt::TablePtr table;
    if (!dkmgt::read_flash_table(__func__, flash_path, flash_size, offset, &table)) return -1;
    dkmgt_ptn_dump(table.get());

    const int32_t index = dkmgt_ptn_get_ptn_index(table.get(), name);
    if (index < 0) {
        DKMGT_FAIL(DKMGT_REASON_PARTITION_NOT_FOUND, DKMGT_MSG_PTN_NOT_FOUND, name);
        return -1;
    }
    DKMGT_TRACE(DKMGT_MSG_PTN_INDEX, index);
    return dkmgt::copy_out(__func__, flash_path, table->ptns[index], name, out_path);
}

DKMGT_API int32_t dkmgt_firmware_flash_file_write_ptn(const char *flash_path, uint32_t offset,
                                                      const char *name, const char *in_path) {
    DKMGT_API_CALL();
    if (flash_path == nullptr || name == nullptr || in_path == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS_OFFSET_3PTRS, offset,
                   static_cast<const void *>(flash_path), static_cast<const void *>(name),
                   static_cast<const void *>(in_path));
        return -1;
    }
    dkmgt::HeapBytes heads;
    if (!dkmgt::read_flash_file_heads(__func__, flash_path, offset, &heads)) return -1;

    const dkmgt::heads::CustomQvHead custom = dkmgt::heads::QvHeads::of(heads.get()).custom();
    if (!custom.has_magic()) {
        DKMGT_FAIL(DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_CUSTOM_QV_HEAD);
        return -1;
    }
    // The same partitions as the table readers accept: never more than a
    // partition table holds, so every entry lies inside the head.
    const uint32_t ptn_num = custom.ptn_num();
    if (ptn_num > L::kMaxPtns) {
        DKMGT_FAIL(DKMGT_REASON_TOO_MANY_ENTRIES, DKMGT_MSG_TABLE_TOO_LONG, ptn_num, L::kMaxPtns);
        return -1;
    }
    const char *entry_name = nullptr;
    uint32_t base = 0, ptn_size = 0;
    for (uint32_t i = 0; i < ptn_num && entry_name == nullptr; ++i) {
        const dkmgt::heads::CqEntry e = custom.entry(i);
        if (!dkmgt::ptn_name_equals(e.name(), name)) continue;
        entry_name = e.name();
        base = e.base();
        ptn_size = e.size();
    }
    if (entry_name == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_PARTITION_NOT_FOUND, DKMGT_MSG_PTN_NOT_FOUND_WRITE, name);
        return -1;
    }

    const int32_t in_size = dkmgt_file_get_size(in_path);
    if (in_size <= 0) {
        DKMGT_FAIL(DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_NO_INPUT_SIZE, in_path);
        return -1;
    }
    // More bytes than the partition holds would overwrite the partitions after it.
    if (uint32_t(in_size) > ptn_size) {
        DKMGT_FAIL(DKMGT_REASON_INPUT_LARGER_THAN_PARTITION, DKMGT_MSG_INPUT_TOO_LARGE,
                   uint32_t(in_size), name, ptn_size);
        return -1;
    }
    dkmgt::HeapBytes input;
    if (!dkmgt::read_file(__func__, in_path, in_size, &input)) return -1;
    // A base past the 32-bit range is negative here and refused by the write.
    if (dkmgt_file_write_by_offset_block_mode(flash_path, int32_t(base), input.get(), in_size,
                                              dkmgt::kFlashBlockSize, nullptr) != 0) {
        DKMGT_FAIL(DKMGT_REASON_UNWRITABLE_FILE, DKMGT_MSG_PTN_WRITE_FLASH, entry_name, base,
                   uint32_t(in_size));
        return -1;
    }
    DKMGT_TRACE(DKMGT_MSG_SUCCESS_WRITE_PTN_INTO, name);
    return 0;
}

DKMGT_API int32_t dkmgt_flash_ptn_read(int32_t flash_fd, uint64_t flash_len, uint32_t offset,
                                       const char *name, const char *out_path) {
    DKMGT_API_CALL();
    if (flash_fd < 0 || name == nullptr || name[0] == '\0' || out_path == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PTN_NAME,
                   static_cast<const void *>(name));
        return -1;
    }
    uint8_t heads[L::kQvHeadBytes];
    if (!dkmgt::read_flash_fd_heads(__func__, flash_fd, &flash_len, offset, heads)) return -1;
    dkmgt::TablePtr table(dkmgt::table_of_heads(heads, true));
    if (!table) {
        DKMGT_FAIL(DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_FLASH_TABLE);
        return -1;
    }
    dkmgt_ptn_dump(table.get());
    const int32_t index = dkmgt_ptn_get_ptn_index(table.get(), name);
    if (index < 0) {
        DKMGT_FAIL(DKMGT_REASON_PARTITION_NOT_FOUND, DKMGT_MSG_PTN_NOT_FOUND, name);
        return -1;
    }
    DKMGT_TRACE(DKMGT_MSG_PTN_INDEX, index);
    const ptn_entry &entry = table->ptns[index];
    if (entry.size == 0) {
        DKMGT_FAIL(DKMGT_REASON_EMPTY_PARTITION, DKMGT_MSG_PTN_EMPTY, name);
        return -1;
    }
    if (dkmgt::past_32_bits(__func__, entry.name, entry.base, entry.size)) return -1;
    if (entry.base >= flash_len) {
        DKMGT_FAIL(DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_READ_PTN);
        return -1;
    }
    int out = -1;
    do {
        out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (out < 0 && errno == EINTR);
    const bool copied =
        out >= 0 && dkmgt::copy_range_out(flash_fd, flash_len, entry.base, entry.size, out);
    if (out >= 0 && ::close(out) != 0) out = -1;
    if (!copied || out < 0) {
        DKMGT_FAIL_OS(DKMGT_REASON_UNWRITABLE_FILE, DKMGT_MSG_PTN_WRITE_OUT, entry.name, out_path);
        return -1;
    }
    DKMGT_TRACE(DKMGT_MSG_SUCCESS_WRITE_PTN_FILE, entry.name, out_path);
    return 0;
}

DKMGT_API int32_t dkmgt_flash_ptn_write(int32_t flash_fd, uint64_t flash_len, uint32_t offset,
                                        const char *name, const char *in_path) {
    DKMGT_API_CALL();
    if (flash_fd < 0 || name == nullptr || in_path == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PTN_NAME,
                   static_cast<const void *>(name));
        return -1;
    }
    uint8_t heads[L::kQvHeadBytes];
    if (!dkmgt::read_flash_fd_heads(__func__, flash_fd, &flash_len, offset, heads)) return -1;
    const dkmgt::heads::CustomQvHead custom = dkmgt::heads::QvHeads::of(heads).custom();
    if (!custom.has_magic()) {
        DKMGT_FAIL(DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_CUSTOM_QV_HEAD);
        return -1;
    }
    const uint32_t ptn_num = custom.ptn_num();
    if (ptn_num > L::kMaxPtns) {
        DKMGT_FAIL(DKMGT_REASON_TOO_MANY_ENTRIES, DKMGT_MSG_TABLE_TOO_LONG, ptn_num, L::kMaxPtns);
        return -1;
    }
    const char *entry_name = nullptr;
    uint32_t base = 0, ptn_size = 0;
    for (uint32_t i = 0; i < ptn_num && entry_name == nullptr; ++i) {
        const dkmgt::heads::CqEntry e = custom.entry(i);
        if (!dkmgt::ptn_name_equals(e.name(), name)) continue;
        entry_name = e.name();
        base = e.base();
        ptn_size = e.size();
    }
    if (entry_name == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_PARTITION_NOT_FOUND, DKMGT_MSG_PTN_NOT_FOUND_WRITE, name);
        return -1;
    }
    dkmgt::Opened input(-1, in_path);
    const int64_t in_size = input.fd() >= 0 ? dkmgt::fd_size(input.fd()) : -1;
    if (in_size <= 0) {
        DKMGT_FAIL(DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_NO_INPUT_SIZE, in_path);
        return -1;
    }
    if (uint64_t(in_size) > ptn_size) {
        DKMGT_FAIL(DKMGT_REASON_INPUT_LARGER_THAN_PARTITION, DKMGT_MSG_INPUT_TOO_LARGE,
                   uint32_t(std::min<int64_t>(in_size, UINT32_MAX)), name, ptn_size);
        return -1;
    }
    const uint32_t len = uint32_t(in_size);
    if (dkmgt::past_32_bits(__func__, entry_name, base, len)) return -1;
    if (base >= flash_len) {
        DKMGT_FAIL(DKMGT_REASON_OFFSET_OUTSIDE_FILE, DKMGT_MSG_INVALID_OFFSET, int32_t(base));
        return -1;
    }
    if (uint64_t(base) + len > flash_len) {
        DKMGT_FAIL(DKMGT_REASON_WRITE_BEYOND_FILE, DKMGT_MSG_WRITE_OVERFLOW_OFFSET_0X, base, len,
                   static_cast<unsigned long long>(flash_len));

        return -1;
    }
    dkmgt::HeapBytes buf = dkmgt::allocate(dkmgt::kCopyChunk, false);
    if (!buf) {
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_FAILED, int(dkmgt::kCopyChunk));
        return -1;
    }
    // Only the partition's bytes are written, then made durable.
    bool ok = true;
    for (uint32_t k = 0; ok && k < len;) {
        const size_t n = size_t(std::min<uint32_t>(len - k, uint32_t(dkmgt::kCopyChunk)));
        if (!dkmgt::pread_full(input.fd(), buf.get(), n, k)) {
            DKMGT_FAIL(DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_READ_FILE, in_path);
            return -1;
        }
        ok = dkmgt::pwrite_full(flash_fd, buf.get(), n, uint64_t(base) + k);
        k += uint32_t(n);
    }
    if (!ok || ::fdatasync(flash_fd) != 0) {
        DKMGT_FAIL(DKMGT_REASON_UNWRITABLE_FILE, DKMGT_MSG_PTN_WRITE_FLASH, entry_name, base, len);
        return -1;
    }
    DKMGT_TRACE(DKMGT_MSG_SUCCESS_WRITE_PTN_INTO, name);
    return 0;
}

}  // extern "C"
