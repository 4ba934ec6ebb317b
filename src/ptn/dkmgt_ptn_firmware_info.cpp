// The firmware info record: version numbers and firmware ID text, its dump and
// its JSON form.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dkmgt.h"

// Allocates, frees and prints a record of version numbers and ID text, and turns it into a JSON
// object with two string members. The record is only read by the dump and the JSON form, and both
// bound the ID by its field because it may have no NUL. The JSON tree is independent of the record
// and belongs to the caller.
#define DKMGT_UNIT "dkmgt_ptn_firmware_info.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_json.h"
#include "dkmgt_trace.h"

namespace {

using dkmgt::add_string_member;
using dkmgt::JsonPtr;

}  // namespace

extern "C" {

DKMGT_API dkmgt_ptn_firmware_info *dkmgt_ptn_firmware_info_create(void) {
    DKMGT_API_CALL();
    auto *fwinfo =
        static_cast<dkmgt_ptn_firmware_info *>(std::calloc(1, sizeof(dkmgt_ptn_firmware_info)));
    if (!fwinfo) {
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_MEMORY_DOT,
                   static_cast<int>(sizeof(dkmgt_ptn_firmware_info)));
        return nullptr;
    }
    return fwinfo;
}

DKMGT_API void dkmgt_ptn_firmware_info_destroy(dkmgt_ptn_firmware_info *fwinfo) {
    DKMGT_API_CALL();
    std::free(fwinfo);
}

DKMGT_API void dkmgt_ptn_firmware_info_dump(const dkmgt_ptn_firmware_info *fwinfo) {
    DKMGT_API_CALL();
    DKMGT_ASSERT(fwinfo != nullptr, "fwinfo");
    // The text may lack its NUL when the host filled all 16 bytes.
    const int id_len = static_cast<int>(strnlen(fwinfo->firmware_id, sizeof fwinfo->firmware_id));
    DKMGT_DUMP(DKMGT_MSG_DUMP_RULE);
    DKMGT_DUMP(DKMGT_MSG_SOFTWARE_VERSION, fwinfo->software_version[0], fwinfo->software_version[1],
               fwinfo->software_version[2]);
    DKMGT_DUMP(DKMGT_MSG_BUILD_TIMESTAMP, fwinfo->build_timestamp[0], fwinfo->build_timestamp[1]);

    DKMGT_DUMP(DKMGT_MSG_FIRMWARE_ID, id_len, fwinfo->firmware_id);
    DKMGT_DUMP(DKMGT_MSG_DUMP_RULE);
}

DKMGT_API cJSON *dkmgt_ptn_firmware_info_build_json(const dkmgt_ptn_firmware_info *fwinfo) {
    DKMGT_API_CALL();
    DKMGT_ASSERT(fwinfo != nullptr, "fwinfo");
    JsonPtr root(cJSON_CreateObject());
    if (!root) {
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_JSON_OBJECT);
        return nullptr;
    }
    // Five 32-bit numbers take at most 50 digits and the fixed text 14 characters, so 65 bytes
    // with the NUL would do. Versions 1, 2, 3 with timestamps 7 and 42 give "1.2.3 Build 7
    // Rel.00042", the last number being padded to five digits.
    char version[128];
    std::snprintf(version, sizeof version, "%u.%u.%u Build %u Rel.%05u",
                  fwinfo->software_version[0], fwinfo->software_version[1],
                  fwinfo->software_version[2], fwinfo->build_timestamp[0],
                  fwinfo->build_timestamp[1]);
    // One byte longer than the field and zeroed, so a NUL follows even when all 16 bytes are text;
    // cJSON_CreateString reads up to that NUL.
    char firmware_id[sizeof fwinfo->firmware_id + 1] = {};
    std::memcpy(firmware_id, fwinfo->firmware_id,
                strnlen(fwinfo->firmware_id, sizeof fwinfo->firmware_id));
    // A member that cannot be created fails the whole call: an object without
    // it would pass for a complete one.
    if (!add_string_member(root.get(), "software-version", version) ||
        !add_string_member(root.get(), "firmware-id", firmware_id)) {
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_JSON_OBJECT);
        return nullptr;
    }
    // Hands the tree to the caller, who frees it with cJSON_Delete. On the earlier returns root
    // still owns it and deletes it with the members already added.
    return root.release();
}

}  // extern "C"
