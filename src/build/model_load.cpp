// The firmware model in JSON (docs/model.md), read into the records the
// builders take. Every refusal names the member it is about, and its line and
// column where they can be told; the rules the builders' check holds as well
// come from the builders' internal header.
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "build/build_internal.h"
#include "build/jsonpos.h"
#include "dkmgt.h"
#include "dkmgt_reason.h"

struct dkmgt_loaded_model {
    dkmgt_model model{};
    dkmgt_id_config ids{};
    dkmgt_ptn_firmware_info info{};
    uint32_t fl_count = 0;
    uint32_t bl_count = 0;
    int32_t qv_head = -1;
    std::vector<std::vector<uint8_t>> contents;  // made from options, one per partition
    std::vector<std::string> content_files;      // the file of each content, or ""
    std::vector<std::string> content_from;
    std::vector<std::string> fwid_from;
    std::vector<const char *> content_path_ptrs;  // a path or null
    std::vector<const char *> content_from_ptrs;
    std::vector<const char *> fwid_from_ptrs;
};

namespace dkmgt::model {

namespace {

constexpr uint32_t kMaxOptions = 16;
constexpr uint32_t kMaxOptionValue = 511;
constexpr uint32_t kHwidOption = 4;
constexpr uint32_t kMaxDescription = sizeof(dkmgt_id_config::fw_description) - 1;
constexpr uint32_t kMaxFirmwareId = sizeof(dkmgt_ptn_firmware_info::firmware_id) - 1;
constexpr uint64_t kContentLimit = uint64_t(1) << 31;

// A refusal on its way out of the loader.
struct Refused {
    std::string where;
    std::string message;
    std::optional<TextPosition> at;
};

using Loaded = dkmgt_loaded_model;

// Text from the model or a file name made safe for a one-line message: bytes
// outside printable ASCII, '"' and '\\' escaped, cut after max bytes with the
// full length said.
std::string shown(std::string_view text, size_t max = 64) {
    std::string out;
    const size_t n = std::min(text.size(), max);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    if (text.size() > max) {
        out += "... (";
        out += std::to_string(text.size());
        out += " bytes)";
    }
    return out;
}

std::string shown_quoted(std::string_view text) {
    std::string out(1, '"');
    out += shown(text);
    out += '"';
    return out;
}

std::string quoted(std::string_view text) {
    std::string q(1, '"');
    q.append(text);
    q.push_back('"');
    return q;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// A size as the model writes it: decimal or 0x hex, with K or M after it.
bool parse_size(std::string_view text, uint64_t *value, std::string *why) {
    std::string_view s = text;
    uint64_t multiplier = 1;
    if (!s.empty() && (s.back() == 'K' || s.back() == 'k')) {
        multiplier = 1024;
        s.remove_suffix(1);
    } else if (!s.empty() && (s.back() == 'M' || s.back() == 'm')) {
        multiplier = 1024 * 1024;
        s.remove_suffix(1);
    }
    unsigned base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) {
        *why = quoted(text) + " is not a number";
        return false;
    }
    uint64_t v = 0;
    for (char c : s) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
            digit = unsigned(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        } else {
            *why = quoted(text) + " is not a number (decimal, 0x hex, optionally with K or M)";
            return false;
        }
        v = v * base + digit;
        if (v > (uint64_t(1) << 40)) {
            *why = quoted(text) + " is too large";
            return false;
        }
    }
    *value = v * multiplier;
    return true;
}

bool parse_id(std::string_view text, uint8_t out[16]) {
    if (text.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        unsigned v = 0;
        for (size_t j = 0; j < 2; ++j) {
            const unsigned char c = static_cast<unsigned char>(text[i * 2 + j]);
            if (!std::isxdigit(c)) return false;
            v = v * 16 + unsigned(c <= '9' ? c - '0' : std::tolower(c) - 'a' + 10);
        }
        out[i] = uint8_t(v);
    }
    return true;
}

std::string resolve(const std::string &folder, const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    if (folder.empty() || folder == ".") return path;
    return folder + "/" + path;
}

class Reader {
public:
    explicit Reader(const std::string &text) : positions_(index_positions(text)) {}

    [[noreturn]] void error(const std::string &where, const std::string &message) const {
        Refused r{where, message, std::nullopt};
        auto it = positions_.find(where);
        if (it != positions_.end()) r.at = it->second;
        throw r;
    }

    // Members must be known and appear once.
    void members(const cJSON *obj, const std::string &where,
                 std::initializer_list<const char *> known) const {
        if (!cJSON_IsObject(obj)) error(where, "must be an object");
        std::set<std::string> seen;
        for (const cJSON *m = obj->child; m != nullptr; m = m->next) {
            std::string key = m->string ? m->string : "";
            std::string at = where.empty() ? shown(key) : where + "." + shown(key);
            if (std::find_if(known.begin(), known.end(), [&](const char *k) { return key == k; }) ==
                known.end()) {
                std::string list;
                for (const char *k : known) list += std::string(list.empty() ? "" : ", ") + k;
                error(at, "unknown member " + shown_quoted(key) + " (known: " + list + ")");
            }
            if (!seen.insert(key).second) error(at, shown_quoted(key) + " given twice");
        }
    }

    uint64_t number(const cJSON *item, const std::string &where, uint64_t max) const {
        uint64_t v = 0;
        if (cJSON_IsNumber(item)) {
            double d = item->valuedouble;
            // From 2^64 on the cast would be undefined: refused before it.
            if (d < 0 || d >= 18446744073709551616.0 || d != double(uint64_t(d)))
                error(where, "must be a whole number of 0 or more");
            v = uint64_t(d);
        } else if (cJSON_IsString(item)) {
            std::string why;
            if (!parse_size(item->valuestring, &v, &why)) error(where, why);
        } else {
            error(where, "must be a number or a text such as \"0x20000\" or \"64K\"");
        }
        if (v > max) error(where, std::to_string(v) + " is more than " + std::to_string(max));
        return v;
    }

    std::string text(const cJSON *item, const std::string &where) const {
        if (!cJSON_IsString(item)) error(where, "must be a text in double quotes");
        return item->valuestring;
    }

    // A name or label: no control byte (they would reach terminals and heads as they are).
    std::string name(const cJSON *item, const std::string &where) const {
        std::string t = text(item, where);
        for (unsigned char c : t)
            if (c < 0x20 || c == 0x7F)
                error(where, shown_quoted(t) + " holds a control byte; names take printable text");
        return t;
    }

    bool flag(const cJSON *item, const std::string &where) const {
        if (!cJSON_IsBool(item)) error(where, "must be true or false");
        return cJSON_IsTrue(item);
    }

private:
    std::map<std::string, TextPosition> positions_;
};

// What a file that cannot hold a content is.
const char *special_kind(mode_t mode) {
    if (S_ISBLK(mode)) return "is a block device";
    if (S_ISDIR(mode)) return "is a folder";
    if (S_ISFIFO(mode)) return "is a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "is a socket";
    if (S_ISCHR(mode)) return "is a character device";
    return "is not a regular file";
}

// What the loader asks of the file system, through the host's hooks or its own.
struct Hooks {
    const dkmgt_model_load_params &p;

    uint64_t content_size(const std::string &path) const {
        char message[2048] = "";
        if (p.content_size != nullptr) {
            uint64_t size = 0;
            if (p.content_size(p.hook_ctx, path.c_str(), &size, message, sizeof message) != 0)
                throw std::string(message);
            return size;
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0) throw shown(path, 256) + ": " + std::strerror(errno);
        if (!S_ISREG(st.st_mode))
            throw shown(path, 256) + ": " + special_kind(st.st_mode) + "; give a regular file";
        if (uint64_t(st.st_size) >= kContentLimit)
            throw shown(path, 256) + ": 2 GiB or larger; image files must be smaller";
        return uint64_t(st.st_size);
    }

    void flash_fwid(const std::string &path, std::optional<uint32_t> offset,
                    uint8_t fwid[16]) const {
        char message[2048] = "";
        if (p.flash_fwid != nullptr) {
            if (p.flash_fwid(p.hook_ctx, path.c_str(), offset ? 1 : 0, offset.value_or(0), fwid,
                             message, sizeof message) != 0)
                throw std::string(message);
            return;
        }
        auto in = std::make_unique<dkmgt_inspection>();
        const uint32_t flags = DKMGT_INSPECT_FLASH | (offset ? DKMGT_INSPECT_OFFSET : 0);
        if (dkmgt_image_inspect(path.c_str(), -1, flags, offset.value_or(0), in.get()) != 0)
            throw shown(path, 256) + ": " + in->message;
        if (!in->flash.qv_magic)
            throw shown(path, 256) + ": no qv head magic at offset " +
                hex32(uint32_t(in->flash.offset));
        if (!in->flash.cq_magic)
            throw shown(path, 256) + ": no custom qv head magic at offset " +
                hex32(uint32_t(in->flash.cq_offset));
        if (in->flash.problem_num > 0)
            throw shown(path, 256) + ": " + in->flash.problems[0].message;
        std::memcpy(fwid, in->flash.fwid, 16);
    }
};

const cJSON *member(const cJSON *obj, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(obj, name);
}

std::string at(const std::string &where, const char *name) {
    return where.empty() ? name : where + "." + name;
}

// Offset of the first \u0000 escape inside a JSON string, or npos: cJSON
// keeps texts as C strings and would cut them there silently.
size_t escaped_nul(const std::string &text) {
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
        } else if (c == '"') {
            in_string = false;
        } else if (c == '\\' && i + 1 < text.size()) {
            if (text.compare(i + 1, 5, "u0000") == 0) return i;
            ++i;
        }
    }
    return std::string::npos;
}

void copy_name(char *dst, size_t room, const std::string &name) {
    std::memset(dst, 0, room);
    std::memcpy(dst, name.data(), std::min(name.size(), room - 1));
}

void parse_version(const Reader &r, const cJSON *v, Loaded *m) {
    const std::string where = "version";
    r.members(v, where, {"software", "build", "release", "firmware_id"});
    const cJSON *sw = member(v, "software");
    if (sw == nullptr) r.error(where, "needs \"software\", for example \"1.0.0\"");
    std::string text = r.name(sw, at(where, "software"));
    unsigned a, b, c;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3)
        r.error(at(where, "software"),
                shown_quoted(text) + " is not three numbers such as \"1.2.0\"");
    m->info.software_version[0] = a;
    m->info.software_version[1] = b;
    m->info.software_version[2] = c;
    if (!dkmgt_software_version_validate(m->info.software_version))
        r.error(at(where, "software"), shown_quoted(text) + ": each number must be below 256");
    if (const cJSON *x = member(v, "build"))
        m->info.build_timestamp[0] = uint32_t(r.number(x, at(where, "build"), 0xFFFFFFFFu));
    if (const cJSON *x = member(v, "release"))
        m->info.build_timestamp[1] = uint32_t(r.number(x, at(where, "release"), 0xFFFFFFFFu));
    if (const cJSON *x = member(v, "firmware_id")) {
        std::string id = r.name(x, at(where, "firmware_id"));
        if (id.size() > kMaxFirmwareId)
            r.error(at(where, "firmware_id"), shown_quoted(id) + " is longer than 15 characters");
        copy_name(m->info.firmware_id, sizeof m->info.firmware_id, id);
    }
}

std::vector<uint8_t> option_content(const Reader &r, const cJSON *list, const std::string &where) {
    if (!cJSON_IsArray(list)) r.error(where, "must be a list of options");
    fi_option_list options;
    std::memset(&options, 0, sizeof options);
    int count = 0;
    for (const cJSON *o = list->child; o != nullptr; o = o->next, ++count) {
        std::string w = where + "[" + std::to_string(count) + "]";
        if (uint32_t(count) >= kMaxOptions) r.error(w, "more than 16 options");
        r.members(o, w, {"type", "text", "hex"});
        const cJSON *type_item = member(o, "type");
        if (type_item == nullptr) r.error(w, "needs \"type\"");
        uint64_t type = r.number(type_item, at(w, "type"), 0xFFFE);
        if (type == 0)
            r.error(at(w, "type"), "type 0 cannot be read back (0 bytes are skipped as fill)");
        const cJSON *text_item = member(o, "text");
        const cJSON *hex_item = member(o, "hex");
        if ((text_item == nullptr) == (hex_item == nullptr))
            r.error(w, "needs exactly one of \"text\" and \"hex\"");
        std::vector<uint8_t> value;
        if (text_item) {
            std::string t = r.text(text_item, at(w, "text"));
            value.assign(t.begin(), t.end());
            uint8_t id[16];
            if (type == kHwidOption && !parse_id(t, id))
                r.error(at(w, "text"), "option 4 is the HwID: 32 hex digits");
        } else {
            std::string h = r.text(hex_item, at(w, "hex"));
            if (h.size() % 2 != 0) r.error(at(w, "hex"), "an odd number of hex digits");
            for (size_t i = 0; i < h.size(); i += 2) {
                uint64_t byte;
                std::string why;
                if (!std::isxdigit(static_cast<unsigned char>(h[i])) ||
                    !std::isxdigit(static_cast<unsigned char>(h[i + 1])) ||
                    !parse_size("0x" + h.substr(i, 2), &byte, &why))
                    r.error(at(w, "hex"), "not hex digits");
                value.push_back(uint8_t(byte));
            }
        }
        if (value.size() > kMaxOptionValue) r.error(w, "a value of more than 511 bytes");
        if (fi_option_add_string(&options, uint32_t(type), uint32_t(value.size()), value.data()) !=
            0)
            r.error(w, "the option list refused this option");
    }
    std::vector<uint8_t> out(size_t(kMaxOptions) * (4 + kMaxOptionValue) + 2);
    out.resize(size_t(fi_save(&options, out.data())));
    return out;
}

void parse_top(const Reader &r, const cJSON *root, Loaded *m) {
    r.members(root, "",
              {"flash_size", "vendor_id", "zone_code", "model_param_0", "model_param_1",
               "description", "version", "hwids", "fwids", "partitions"});
    const cJSON *flash_size = member(root, "flash_size");
    if (flash_size == nullptr) r.error("", "needs \"flash_size\"");
    m->model.flash_size = uint32_t(r.number(flash_size, "flash_size", 0xFFFFFFFFu));
    if (m->model.flash_size == 0) r.error("flash_size", "must not be 0");
    if (const cJSON *x = member(root, "vendor_id"))
        m->model.vendor_id = uint16_t(r.number(x, "vendor_id", 0xFFFF));
    if (const cJSON *x = member(root, "zone_code"))
        m->model.zone_code = uint16_t(r.number(x, "zone_code", 0xFFFF));
    if (const cJSON *x = member(root, "model_param_0"))
        m->model.model_param_0 = uint32_t(r.number(x, "model_param_0", 0xFFFFFFFFu));
    if (const cJSON *x = member(root, "model_param_1"))
        m->model.model_param_1 = uint32_t(r.number(x, "model_param_1", 0xFFFFFFFFu));
    if (const cJSON *x = member(root, "description")) {
        std::string d = r.name(x, "description");
        if (d.size() > kMaxDescription)
            r.error("description", shown_quoted(d) + " is longer than 11 characters");
        copy_name(m->ids.fw_description, sizeof m->ids.fw_description, d);
    }
    const cJSON *version = member(root, "version");
    if (version == nullptr)
        r.error("", "needs \"version\", for example {\"software\": \"1.0.0\", \"build\": 1}");
    parse_version(r, version, m);
    m->ids.fw_info = &m->info;
}

void parse_hwids(const Reader &r, const cJSON *hwids, Loaded *m) {
    if (!cJSON_IsArray(hwids)) r.error("hwids", "must be a list of HwIDs");
    for (const cJSON *h = hwids->child; h != nullptr; h = h->next) {
        std::string w = "hwids[" + std::to_string(m->ids.hwid_num) + "]";
        if (m->ids.hwid_num >= kHwidCapacity) r.error(w, "more than 4 HwIDs");
        if (!parse_id(r.text(h, w), m->ids.hwids[m->ids.hwid_num]))
            r.error(w, "a HwID is 32 hex digits");
        ++m->ids.hwid_num;
    }
}

// The FwID of an entry: given, or read from the heads of a flash file.
void parse_fwid_value(const Reader &r, const Hooks &hooks, const cJSON *f, const std::string &w,
                      const std::string &folder, fwid_entry &e, Loaded *m) {
    const cJSON *id = member(f, "fwid");
    const cJSON *file = member(f, "flash_file");
    if ((id == nullptr) == (file == nullptr))
        r.error(w, "needs exactly one of \"fwid\" and \"flash_file\"");
    if (id != nullptr) {
        if (member(f, "flash_offset"))
            r.error(at(w, "flash_offset"), "goes with \"flash_file\" only");
        if (!parse_id(r.text(id, at(w, "fwid")), e.fwid))
            r.error(at(w, "fwid"), "a FwID is 32 hex digits");
        m->fwid_from.push_back("given");
        return;
    }
    std::string p = resolve(folder, r.text(file, at(w, "flash_file")));
    std::optional<uint32_t> offset;
    if (const cJSON *o = member(f, "flash_offset"))
        offset = uint32_t(r.number(o, at(w, "flash_offset"), 0xFFFFFFFFu));
    try {
        hooks.flash_fwid(p, offset, e.fwid);
    } catch (const std::string &why) {
        r.error(at(w, "flash_file"), why);
    }
    m->fwid_from.push_back(shown(p, 256));
}

void parse_fwids(const Reader &r, const Hooks &hooks, const cJSON *fwids, const std::string &folder,
                 Loaded *m) {
    if (!cJSON_IsArray(fwids)) r.error("fwids", "must be a list of FwID entries");
    for (const cJSON *f = fwids->child; f != nullptr; f = f->next) {
        std::string w = "fwids[" + std::to_string(m->ids.fwid_num) + "]";
        if (m->ids.fwid_num >= kFwidCapacity) r.error(w, "more than 51 FwID entries");
        r.members(f, w, {"label", "fwid", "flash_file", "flash_offset", "fl", "bl"});
        fwid_entry &e = m->ids.fwids[m->ids.fwid_num];
        parse_fwid_value(r, hooks, f, w, folder, e, m);
        if (const cJSON *l = member(f, "label")) {
            std::string label = r.name(l, at(w, "label"));
            if (label.size() > kLabelMaxLength)
                r.error(at(w, "label"), "longer than 31 characters");
            copy_name(e.name, sizeof e.name, label);
        }
        if (const cJSON *x = member(f, "fl")) e.in_fl = r.flag(x, at(w, "fl"));
        if (const cJSON *x = member(f, "bl")) e.in_bl = r.flag(x, at(w, "bl"));
        if (!e.in_fl && !e.in_bl)
            r.error(w, "in neither list: set \"fl\" or \"bl\" (or both) to true");
        m->fl_count += e.in_fl ? 1 : 0;
        m->bl_count += e.in_bl ? 1 : 0;
        ++m->ids.fwid_num;
    }
    if (m->ids.hwid_num + m->fl_count > kListCapacity)
        r.error("fwids", std::to_string(m->ids.hwid_num) + " HwIDs and " +
                             std::to_string(m->fl_count) +
                             " FL entries: the upgrade head holds 21 together");
    if (m->bl_count > kBlCapacity)
        r.error("fwids", std::to_string(m->bl_count) + " BL entries: the qv head holds 19");
}

// A partition's content: a file (only its size is taken now) or an option list.
void parse_content(const Reader &r, const Hooks &hooks, const cJSON *p, const std::string &w,
                   const std::string &folder, bool is_qv, uint64_t size, Loaded *m) {
    const cJSON *file = member(p, "file");
    const cJSON *options = member(p, "options");
    if (file && options) r.error(w, "give \"file\" or \"options\", not both");
    if (is_qv && (file || options)) r.error(w, "the builder writes \"qvHead\" itself: no content");
    std::vector<uint8_t> content;
    std::string from = "none", path;
    uint64_t content_size = 0;
    if (file) {
        path = resolve(folder, r.text(file, at(w, "file")));
        try {
            content_size = hooks.content_size(path);
        } catch (const std::string &why) {
            r.error(at(w, "file"), why);
        }
        from = shown(path, 256);
    } else if (options) {
        content = option_content(r, options, at(w, "options"));
        content_size = content.size();
        from = std::to_string(cJSON_GetArraySize(options)) + " options";
    }
    if (content_size > size)
        r.error(file ? at(w, "file") : at(w, "options"),
                std::to_string(content_size) + " bytes of content do not fit the partition's " +
                    std::to_string(size));
    m->contents.push_back(std::move(content));
    m->content_files.push_back(path);
    m->content_from.push_back(from);
    m->model.ptns[m->model.ptn_num].content_size = uint32_t(content_size);
}

void parse_partition(const Reader &r, const Hooks &hooks, const cJSON *p, const std::string &folder,
                     uint64_t *next_base, std::map<std::string, std::string> *seen, Loaded *m) {
    uint32_t i = m->model.ptn_num;
    std::string w = "partitions[" + std::to_string(i) + "]";
    if (i >= kModelCapacity) r.error(w, "more than 16 partitions");
    r.members(p, w, {"name", "base", "size", "attr", "file", "options", "flash", "upgrade"});
    dkmgt_model_ptn &mp = m->model.ptns[i];
    const cJSON *name_item = member(p, "name");
    if (name_item == nullptr) r.error(w, "needs \"name\"");
    std::string name = r.name(name_item, at(w, "name"));
    if (name.empty()) r.error(at(w, "name"), "must not be empty");
    if (name.size() > kNameMaxLength)
        r.error(at(w, "name"), shown_quoted(name) + " is " + std::to_string(name.size()) +
                                   " characters long; a partition name has at most 11");
    if (!dkgmt_ptn_name_validate(name.c_str()))
        r.error(at(w, "name"), shown_quoted(name) + ": only letters, digits, '_', '-' and '.'");
    if (seen->count(name))
        r.error(at(w, "name"), shown_quoted(name) + " is already " + (*seen)[name]);
    (*seen)[name] = w;
    copy_name(mp.name, sizeof mp.name, name);
    const bool is_qv = is_qvhead(mp);
    if (is_qv) m->qv_head = int32_t(i);

    const cJSON *size_item = member(p, "size");
    if (size_item == nullptr) r.error(w, "needs \"size\"");
    uint64_t size = r.number(size_item, at(w, "size"), 0xFFFFFFFFu);
    if (size == 0) r.error(at(w, "size"), "must not be 0");
    uint64_t base = *next_base;
    if (const cJSON *b = member(p, "base")) base = r.number(b, at(w, "base"), 0xFFFFFFFFu);
    if (base + size > m->model.flash_size)
        r.error(member(p, "base") ? at(w, "base") : at(w, "size"),
                name + " {" + hex32(uint32_t(base)) + ":" + hex32(uint32_t(size)) +
                    "} reaches past flash_size " + hex32(m->model.flash_size));
    mp.base = uint32_t(base);
    mp.size = uint32_t(size);
    *next_base = base + size;
    if (const cJSON *a = member(p, "attr"))
        mp.attr = uint32_t(r.number(a, at(w, "attr"), 0xFFFFFFFFu));
    mp.to_flash = 1;
    mp.to_upgrade = is_qv ? 1 : 0;
    if (const cJSON *x = member(p, "flash")) mp.to_flash = r.flag(x, at(w, "flash"));
    if (const cJSON *x = member(p, "upgrade")) mp.to_upgrade = r.flag(x, at(w, "upgrade"));
    if (is_qv && !mp.to_upgrade)
        r.error(at(w, "upgrade"), "the upgrade image always carries \"qvHead\"");
    if (is_qv && size < kQvHeadBytes)
        r.error(at(w, "size"), "\"qvHead\" needs at least 1536 bytes");
    parse_content(r, hooks, p, w, folder, is_qv, size, m);
    ++m->model.ptn_num;
}

// The layout rules the builders rely on.
void check_layout(const Reader &r, std::map<std::string, std::string> &seen, Loaded *m) {
    for (const char *needed : {"qvHead", "bootloader", "kernel", "rootfs"})
        if (!seen.count(needed))
            r.error("partitions", std::string("has no \"") + needed + "\" partition");
    auto find = [&](const char *n) -> const dkmgt_model_ptn & {
        for (uint32_t i = 0; i < m->model.ptn_num; ++i)
            if (std::strcmp(m->model.ptns[i].name, n) == 0) return m->model.ptns[i];
        return m->model.ptns[0];
    };
    uint64_t rootfs_end = uint64_t(find("rootfs").base) + find("rootfs").size;
    for (const char *n : {"bootloader", "kernel"})
        if (find(n).base > rootfs_end)
            r.error(seen[n],
                    std::string("\"") + n + "\" must not start after the end of \"rootfs\"");
    std::vector<uint32_t> order(m->model.ptn_num);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return m->model.ptns[a].base < m->model.ptns[b].base;
    });
    for (size_t k = 1; k < order.size(); ++k) {
        const dkmgt_model_ptn &a = m->model.ptns[order[k - 1]];
        const dkmgt_model_ptn &b = m->model.ptns[order[k]];
        if (uint64_t(a.base) + a.size > b.base)
            r.error(seen[b.name], std::string("\"") + b.name + "\" overlaps \"" + a.name + "\"");
    }
    const uint64_t up_size = upgrade_total_size(m->model);
    if (up_size > m->model.flash_size)
        r.error("partitions", "the upgrade image would be " + std::to_string(up_size) +
                                  " bytes, more than flash_size");
}

struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};

std::unique_ptr<cJSON, JsonFree> parse_json(const std::string &text) {
    const char *end = nullptr;
    cJSON *root = cJSON_ParseWithOpts(text.c_str(), &end, 1);
    if (root == nullptr) {
        // cJSON leaves the failing place in end too: its global copy is shared by all threads.
        const char *err = end;
        size_t offset = (err != nullptr && err >= text.c_str() && err <= text.c_str() + text.size())
                            ? size_t(err - text.c_str())
                            : text.size();
        std::string near = text.substr(offset, 16);
        near = shown(near.substr(0, near.find('\n')));
        throw Refused{"",
                      std::string("malformed JSON") + (offset >= text.size() || blank(near)
                                                           ? " (the text ends too early)"
                                                           : " near '" + near + "'"),
                      position_of(text, offset)};
    }
    return std::unique_ptr<cJSON, JsonFree>(root);
}

std::unique_ptr<Loaded> load(const dkmgt_model_load_params &params) {
    std::string text(params.text, size_t(params.text_len));
    if (text.find('\0') != std::string::npos)
        throw Refused{"", "not a JSON text (it holds NUL bytes)", std::nullopt};
    const size_t nul = escaped_nul(text);
    if (nul != std::string::npos)
        throw Refused{"",
                      "a text holds \\u0000 (NUL), which would cut it short; the model's texts "
                      "cannot hold one",
                      position_of(text, nul)};
    auto root_owner = parse_json(text);
    const cJSON *root = root_owner.get();
    const Reader r(text);
    const Hooks hooks{params};
    const std::string folder = params.folder ? params.folder : ".";
    auto m = std::make_unique<Loaded>();

    parse_top(r, root, m.get());
    if (const cJSON *hwids = member(root, "hwids")) parse_hwids(r, hwids, m.get());
    if (const cJSON *fwids = member(root, "fwids")) parse_fwids(r, hooks, fwids, folder, m.get());

    const cJSON *ptns = member(root, "partitions");
    if (ptns == nullptr || !cJSON_IsArray(ptns)) r.error("", "needs \"partitions\", a list");
    uint64_t next_base = 0;
    std::map<std::string, std::string> seen;  // name -> where
    for (const cJSON *p = ptns->child; p != nullptr; p = p->next)
        parse_partition(r, hooks, p, folder, &next_base, &seen, m.get());
    if (m->model.ptn_num == 0) r.error("partitions", "lists no partition");
    for (uint32_t i = 0; i < m->model.ptn_num; ++i) {
        const bool made = m->content_from[i] != "none" && m->content_files[i].empty();
        m->model.ptns[i].content = made ? m->contents[i].data() : nullptr;
        m->content_path_ptrs.push_back(m->content_files[i].empty() ? nullptr
                                                                   : m->content_files[i].c_str());
        m->content_from_ptrs.push_back(m->content_from[i].c_str());
    }
    for (const std::string &from : m->fwid_from) m->fwid_from_ptrs.push_back(from.c_str());
    check_layout(r, seen, m.get());
    return m;
}

void put(char *dst, size_t room, const std::string &text) {
    const size_t n = std::min(text.size(), room - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

}  // namespace

}  // namespace dkmgt::model

extern "C" DKMGT_API void dkmgt_model_load_params_init(dkmgt_model_load_params *params) {
    if (params == nullptr) return;
    std::memset(params, 0, sizeof *params);
    params->size = sizeof *params;
}

extern "C" DKMGT_API void dkmgt_model_refusal_init(dkmgt_model_refusal *refusal) {
    if (refusal == nullptr) return;
    std::memset(refusal, 0, sizeof *refusal);
    refusal->size = sizeof *refusal;
}

extern "C" DKMGT_API void dkmgt_model_view_init(dkmgt_model_view *view) {
    if (view == nullptr) return;
    std::memset(view, 0, sizeof *view);
    view->size = sizeof *view;
}

extern "C" DKMGT_API dkmgt_loaded_model *dkmgt_model_load(const dkmgt_model_load_params *params,
                                                          dkmgt_model_refusal *refusal) {
    DKMGT_API_CALL();
    using namespace dkmgt::model;
    if (params == nullptr || params->size != sizeof *params ||
        (params->text == nullptr && params->text_len != 0) ||
        (refusal != nullptr && refusal->size != sizeof *refusal)) {
        dkmgt::reason_set(DKMGT_REASON_INVALID_ARGUMENT);
        return nullptr;
    }
    if (refusal != nullptr) dkmgt_model_refusal_init(refusal);
    const char *empty = "";
    dkmgt_model_load_params p = *params;
    if (p.text == nullptr) p.text = empty;
    try {
        return load(p).release();
    } catch (const Refused &why) {
        if (refusal != nullptr) {
            if (why.at) {
                refusal->line = uint32_t(why.at->line);
                refusal->column = uint32_t(why.at->column);
            }
            put(refusal->where, sizeof refusal->where, why.where);
            put(refusal->message, sizeof refusal->message, why.message);
        }
        dkmgt::reason_set(DKMGT_REASON_MODEL_REFUSED, true);
    } catch (const std::bad_alloc &) {
        dkmgt::reason_set(DKMGT_REASON_NO_MEMORY, true);
    }
    return nullptr;
}

extern "C" DKMGT_API int32_t dkmgt_model_view_get(const dkmgt_loaded_model *loaded,
                                                  dkmgt_model_view *view) {
    DKMGT_API_CALL();
    if (loaded == nullptr || view == nullptr || view->size != sizeof *view) {
        dkmgt::reason_set(DKMGT_REASON_INVALID_ARGUMENT);
        return -1;
    }
    view->model = &loaded->model;
    view->ids = &loaded->ids;
    view->info = &loaded->info;
    view->fl_num = loaded->fl_count;
    view->bl_num = loaded->bl_count;
    view->qv_head = loaded->qv_head;
    view->content_paths = loaded->content_path_ptrs.data();
    view->content_from = loaded->content_from_ptrs.data();
    view->fwid_from = loaded->fwid_from_ptrs.data();
    return 0;
}

extern "C" DKMGT_API void dkmgt_model_loaded_free(dkmgt_loaded_model *loaded) {
    delete loaded;
}

extern "C" DKMGT_API int32_t dkmgt_model_parse_size(const char *text, uint64_t *value) {
    DKMGT_API_CALL();
    if (text == nullptr || value == nullptr) {
        dkmgt::reason_set(DKMGT_REASON_INVALID_ARGUMENT);
        return -1;
    }
    try {
        std::string why;
        if (dkmgt::model::parse_size(text, value, &why)) return 0;
        dkmgt::failure_set(DKMGT_REASON_INVALID_ARGUMENT, why.c_str());
    } catch (const std::bad_alloc &) {
        dkmgt::reason_set(DKMGT_REASON_NO_MEMORY, true);
    }
    return -1;
}
