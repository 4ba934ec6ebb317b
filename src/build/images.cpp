// The one-call build: both images of a model, the contents read from their
// files straight into the flash image, the upgrade image in a buffer of its
// own length and its data copied from the flash image once.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "build/build_internal.h"
#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace {

using namespace dkmgt;
namespace L = dkmgt::layout;

constexpr const char *kName = "dkmgt_firmware_build_images";

// The content files of the build, opened before anything is allocated.
struct ContentFiles {
    const char *const *paths;
    int fd[L::kMaxPtns];
    ContentFiles(const char *const *p) : paths(p) { std::fill(fd, fd + L::kMaxPtns, -1); }
    ~ContentFiles() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    ContentFiles(const ContentFiles &) = delete;
    ContentFiles &operator=(const ContentFiles &) = delete;
};

bool open_contents(const dkmgt_model &model, ContentFiles *files) {
    for (uint32_t i = 0; i < model.ptn_num && files->paths; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        const char *path = files->paths[i];
        if (!path || is_qvhead(ptn) || !(ptn.to_flash || ptn.to_upgrade)) continue;
        files->fd[i] = open(path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (files->fd[i] < 0 || fstat(files->fd[i], &st) != 0) {
            DKMGT_ERRNO_AS(kName, DKMGT_MSG_FAILED_OPEN_PTN_FILE, ptn.name, path,
                           std::strerror(errno));
            reason_set(DKMGT_REASON_UNREADABLE_FILE);
            return false;
        }
        if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) != ptn.content_size) {
            DKMGT_FAULT_AS(kName,
                           "Refused model: partition '%s' file '%s' is not a file of content_size "
                           "%u bytes.\n",
                           ptn.name, path, ptn.content_size);
            reason_set(DKMGT_REASON_BUILD_CONTENT_FILE_MISMATCH);
            return false;
        }
    }
    return true;
}

// Bytes this process can hold: physical memory, and its address-space and
// data limits where they are set.
uint64_t memory_limit() {
    uint64_t limit = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit rl;
        if (getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
            limit = std::min<uint64_t>(limit, rl.rlim_cur);
    }
    return limit;
}

bool images_fit(uint64_t flash_size, uint64_t total_size) {
    const uint64_t need = flash_size + total_size, limit = memory_limit();
    if (need <= limit) return true;
    DKMGT_FAULT_AS(kName,
                   "Refused model: the flash image of %" PRIu64
                   " bytes and the upgrade image of %" PRIu64 " bytes need %" PRIu64
                   " bytes; this process can hold %" PRIu64 ".\n",
                   flash_size, total_size, need, limit);
    reason_set(DKMGT_REASON_BUILD_IMAGES_TOO_LARGE);
    return false;
}

bool read_into(const ContentFiles &files, uint32_t i, const dkmgt_model_ptn &ptn, uint8_t *dest) {
    uint32_t done = 0;
    while (done < ptn.content_size) {
        const ssize_t n = pread(files.fd[i], dest + done, ptn.content_size - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            DKMGT_FAULT_AS(kName, DKMGT_MSG_FAILED_READ_PTN_FILE, ptn.name, files.paths[i]);

            reason_set(DKMGT_REASON_UNREADABLE_FILE);
            return false;
        }
        done += uint32_t(n);
    }
    return true;
}

bool fill_flash(uint8_t *flash, const dkmgt_model &model, const ContentFiles &files) {
    fill_outside_contents(flash, model, files.paths);
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        if (is_qvhead(ptn)) continue;
        if (!ptn.to_flash) {
            DKMGT_TRACE_AS(kName, DKMGT_MSG_BUILD_NOT_FOR_FLASH, ptn.name);
        } else if (files.fd[i] >= 0) {
            if (!read_into(files, i, ptn, flash + ptn.base)) return false;
            DKMGT_TRACE_AS(kName, DKMGT_MSG_PTN_FILE_READ_INTO, ptn.name, files.paths[i], ptn.base,
                           ptn.content_size);
        } else if (ptn.content) {
            std::memcpy(flash + ptn.base, ptn.content, ptn.content_size);
            DKMGT_TRACE_AS(kName, DKMGT_MSG_PTN_CONTENT_COPIED_INTO, ptn.name, ptn.base,
                           ptn.content_size);
        } else {
            DKMGT_TRACE_AS(kName, DKMGT_MSG_BUILD_NO_FILE, ptn.name);
        }
    }
    return true;
}

// True when partition i's content still stands at its base in the finished
// flash image: no later content and not the heads are written over it.
bool intact_in_flash(const dkmgt_model &model, uint32_t i, const char *const *paths) {
    const dkmgt_model_ptn &ptn = model.ptns[i];
    const uint64_t begin = ptn.base, end = begin + ptn.content_size;
    auto overlaps = [&](uint64_t b, uint64_t e) { return b < end && e > begin; };
    const uint32_t qv = qvhead_base(model);
    if (!ptn.to_flash || overlaps(qv, uint64_t(qv) + L::kQvHeadBytes)) return false;
    for (uint32_t j = i + 1; j < model.ptn_num; ++j) {
        const dkmgt_model_ptn &later = model.ptns[j];
        if (is_qvhead(later) || !later.to_flash || !has_content(model, j, paths)) continue;
        if (overlaps(later.base, uint64_t(later.base) + later.content_size)) return false;
    }
    return true;
}

bool fill_upgrade(uint8_t *up, const uint8_t *flash, const dkmgt_model &model,
                  const dkmgt_id_config &ids, uint32_t fl_num, const ContentFiles &files) {
    (void)write_upgrade_heads(up, model, ids, fl_num);
    uint32_t cursor = L::kUpgradeDataOffset;
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        if (!ptn.to_upgrade) continue;
        if (is_qvhead(ptn)) {
            std::memcpy(up + cursor, flash + ptn.base, L::kQvHeadBytes);
            cursor += L::kQvHeadBytes;
            continue;
        }
        if (!has_content(model, i, files.paths)) {
            DKMGT_TRACE_AS(kName, DKMGT_MSG_BUILD_NOT_FOR_UPGRADE, ptn.name);
            continue;
        }
        if (intact_in_flash(model, i, files.paths))
            std::memcpy(up + cursor, flash + ptn.base, ptn.content_size);
        else if (files.fd[i] >= 0) {
            if (!read_into(files, i, ptn, up + cursor)) return false;
        } else
            std::memcpy(up + cursor, ptn.content, ptn.content_size);
        DKMGT_TRACE_AS(kName, DKMGT_MSG_BUILD_APPEND_PTN, ptn.name, cursor, int(ptn.content_size),
                       ptn.content_size);
        cursor += ptn.content_size;
    }
    return true;
}

}  // namespace

namespace dkmgt {

int32_t build_images(const dkmgt_model *model, const dkmgt_id_config *id_config,
                     const char *const *content_files, uint32_t fl_num, uint32_t bl_num,
                     uint8_t **flash_ptr, uint8_t **up_ptr, uint32_t *up_size_ptr,
                     BuildRefusal *refused) {
    *refused = check_build_input(model, id_config, nullptr, BuildKind::both, fl_num, bl_num,
                                 content_files);
    if (*refused) return -1;
    ContentFiles files(content_files);
    const uint64_t total_size = upgrade_total_size(*model);
    if (!open_contents(*model, &files) || !images_fit(model->flash_size, total_size)) return -1;

    HeapBytes flash(alloc_image(model->flash_size));
    HeapBytes up(flash ? alloc_image(size_t(total_size)) : nullptr);
    if (!flash || !up) {
        DKMGT_FAULT_AS(kName, DKMGT_MSG_FAILED_ALLOC_BYTES, model->flash_size, total_size);
        reason_set(DKMGT_REASON_NO_MEMORY);
        return -1;
    }
    if (!fill_flash(flash.get(), *model, files)) return -1;
    write_qv_heads(flash.get(), *model, *id_config, qvhead_base(*model), bl_num);
    if (!fill_upgrade(up.get(), flash.get(), *model, *id_config, fl_num, files)) return -1;
    *flash_ptr = flash.release();
    *up_ptr = up.release();
    *up_size_ptr = uint32_t(total_size);
    return 0;
}

}  // namespace dkmgt
