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
#include "image/tables_internal.h"
#include "ptn/dkmgt_ptn_internal.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt {
namespace {

namespace L = layout;

HeapBytes allocate(size_t size) {
    return HeapBytes(static_cast<uint8_t *>(std::malloc(size)));
}

}  // namespace

EntryLookup find_flash_entry(const uint8_t *heads, const char *name, FlashEntry *out) {
    const heads::CustomQvHead custom = heads::QvHeads::of(heads).custom();
    if (!custom.has_magic()) return EntryLookup::no_marker;
    // The same partitions as the table readers accept: never more than a
    // partition table holds, so every entry lies inside the head.
    out->ptn_num = custom.ptn_num();
    if (out->ptn_num > L::kMaxPtns) return EntryLookup::too_many;
    for (uint32_t i = 0; i < out->ptn_num; ++i) {
        const heads::CqEntry e = custom.entry(i);
        if (!ptn_name_equals(e.name(), name)) continue;
        out->name = e.name();
        out->base = e.base();
        out->size = e.size();
        return EntryLookup::found;
    }
    return EntryLookup::not_found;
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
    HeapBytes buf = allocate(kCopyChunk);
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
    // The table read silently: this call words its own refusal.
    ptn_table table;
    if (!dkmgt::tables::read_table(heads, L::kQvHeadBytes, L::cq::kOffset, dkmgt::tables::Of::flash,
                                   &table)) {
        DKMGT_FAIL(DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_FLASH_TABLE);
        return -1;
    }
    dkmgt_ptn_dump(&table);
    const int32_t index = dkmgt_ptn_get_ptn_index(&table, name);
    if (index < 0) {
        DKMGT_FAIL(DKMGT_REASON_PARTITION_NOT_FOUND, DKMGT_MSG_PTN_NOT_FOUND, name);
        return -1;
    }
    DKMGT_TRACE(DKMGT_MSG_PTN_INDEX, index);
    const ptn_entry &entry = table.ptns[index];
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
    dkmgt::FlashEntry e;
    switch (dkmgt::find_flash_entry(heads, name, &e)) {
        case dkmgt::EntryLookup::found:
            break;
        case dkmgt::EntryLookup::no_marker:
            DKMGT_FAIL(DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_CUSTOM_QV_HEAD);
            return -1;
        case dkmgt::EntryLookup::too_many:
            DKMGT_FAIL(DKMGT_REASON_TOO_MANY_ENTRIES, DKMGT_MSG_TABLE_TOO_LONG, e.ptn_num,
                       L::kMaxPtns);
            return -1;
        case dkmgt::EntryLookup::not_found:
            DKMGT_FAIL(DKMGT_REASON_PARTITION_NOT_FOUND, DKMGT_MSG_PTN_NOT_FOUND_WRITE, name);
            return -1;
    }
    const char *entry_name = e.name;
    const uint32_t base = e.base, ptn_size = e.size;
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
    dkmgt::HeapBytes buf = dkmgt::allocate(dkmgt::kCopyChunk);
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
