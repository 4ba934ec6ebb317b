// A "factoryInfo" content, as a device's flash holds it, through the option
// walkers and the parser, then back out through fi_save.
//
// Properties: the walkers never step outside the content; the parsed list is
// the walkers' options in order, up to where the parse stops; fi_save of the
// list parses back to the same list; lookups find the first option of a type.
#include <cstring>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "fuzz_support.h"

namespace {

constexpr int32_t kSaveRoom = 16 * (4 + 511) + 2;

bool same_entry(const fi_option &a, const fi_option &b) {
    return a.type == b.type && a.length == b.length &&
           std::memcmp(a.value, b.value, a.length + 1u) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x10000) return 0;
    const auto len = static_cast<int32_t>(size);
    const uint8_t *end = data + size;

    // The walkers, as a host would use them.
    std::vector<const uint8_t *> walked;
    for (const uint8_t *p = fi_option_get_first(data, len); p != nullptr;
         p = fi_option_get_next(p, static_cast<int32_t>(end - p))) {
        FUZZ_CHECK(p >= data && p + 2 <= end);
        FUZZ_CHECK(walked.empty() || p > walked.back());
        walked.push_back(p);
    }

    static fi_option_list list, again;
    const int32_t built = fi_build(&list, data, len);
    FUZZ_CHECK(built == (size >= 3 ? 0 : -1));
    if (built != 0) return 0;
    FUZZ_CHECK(list.option_num >= 0 && list.option_num <= 16);
    FUZZ_CHECK(static_cast<size_t>(list.option_num) <= walked.size());
    for (int32_t i = 0; i < list.option_num; ++i) {
        const fi_option &opt = list.options[i];
        const uint8_t *at = walked[i];
        FUZZ_CHECK(opt.length <= 511 && opt.value[opt.length] == 0);
        FUZZ_CHECK(opt.type == dkmgt::load_be16(at) && opt.length == dkmgt::load_be16(at + 2));
        FUZZ_CHECK(at + 4 + opt.length <= end && std::memcmp(opt.value, at + 4, opt.length) == 0);
    }
    fi_dump_print(&list);

    // Lookups: the first entry of each type, and the size rule of the value area.
    for (int32_t i = 0; i < list.option_num; ++i) {
        const fi_option &opt = list.options[i];
        int32_t first = 0;
        while (list.options[first].type != opt.type) ++first;
        uint8_t value[512];
        uint32_t room = list.options[first].length;
        FUZZ_CHECK(fi_option_get(&list, opt.type, &room, value) == -1);
        room = list.options[first].length + 1u;
        FUZZ_CHECK(fi_option_get(&list, opt.type, &room, value) == 0);
        FUZZ_CHECK(room == list.options[first].length);
        FUZZ_CHECK(std::memcmp(value, list.options[first].value, room + 1) == 0);
    }

    // Saved and parsed again, the list is the same.
    std::vector<uint8_t> saved(kSaveRoom);
    const int32_t written = fi_save(&list, saved.data());
    int32_t expected = 2;
    for (int32_t i = 0; i < list.option_num; ++i) expected += 4 + list.options[i].length;
    FUZZ_CHECK(written == expected && written <= kSaveRoom);
    saved.resize(static_cast<size_t>(written));
    if (written >= 3) {
        FUZZ_CHECK(fi_build(&again, saved.data(), written) == 0);
        FUZZ_CHECK(again.option_num == list.option_num);
        for (int32_t i = 0; i < list.option_num; ++i) {
            FUZZ_CHECK(same_entry(list.options[i], again.options[i]));
        }
    } else {
        FUZZ_CHECK(list.option_num == 0);
    }

    // Edits with lengths taken from the content never leave the list.
    const uint32_t type = dkmgt::load_be16(data);
    const uint32_t length = static_cast<uint32_t>(size - 2);
    const bool room = list.option_num < 16;
    const int32_t added = fi_option_add_string(&list, type, length, data + 2);
    FUZZ_CHECK(added == ((type < 0xFFFF && length <= 511 && room) ? 0 : -1));
    bool present = false;
    for (int32_t i = 0; i < list.option_num; ++i) present = present || list.options[i].type == type;
    const int32_t modified = fi_option_modify_string(&list, type, length, data + 2);
    FUZZ_CHECK(modified == ((length <= 511 && present) ? 0 : -1));
    return 0;
}
