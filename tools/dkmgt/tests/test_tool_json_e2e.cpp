// The --json documents as a pipeline reads them: every command's real output
// against its JSON Schema file (tools/dkmgt/schema), one type per key across
// all of them as docs/cli.md lists it, each number beside its hex text,
// --json=compact, the build's digests against OpenSSL's, and one code for one
// refusal in text and JSON.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

const fs::path kSchemas = DKMGT_SCHEMA_DIR;

std::string model(int version) {
    const std::string v = std::to_string(version);
    return std::string(R"({ "flash_size": "256K", "vendor_id": 0, "zone_code": 1,
  "description": "small", "version": { "software": "1.)") +
           v + R"(.0", "build": 7, "release": 2 },
  "hwids": ["00112233445566778899AABBCCDDEEFF"],)" +
           (version == 2
                ? R"( "fwids": [{ "label": "v1", "flash_file": "v1/flash.bin", "fl": true }],)"
                : "") +
           R"(
  "partitions": [
    { "name": "factoryInfo", "base": 0, "size": "4K",
      "options": [{ "type": 4, "text": "00112233445566778899AABBCCDDEEFF" }] },
    { "name": "art", "size": "4K", "file": "art.bin" },
    { "name": "bootloader", "size": "56K", "file": "boot.bin" },
    { "name": "qvHead", "size": "4K" },
    { "name": "kernel", "size": "32K", "file": "kernel)" +
           v + R"(.bin", "upgrade": true },
    { "name": "rootfs", "size": "0x23000", "file": "rootfs)" +
           v + R"(.bin", "upgrade": true },
    { "name": "rootfs_data", "base": "0x3C000", "size": "16K", "file": "data.bin" } ] }
)";
}

std::string printed(const cJSON *v) {
    char *text = cJSON_PrintUnformatted(v);
    const std::string s = text ? text : "";
    cJSON_free(text);
    return s;
}

JsonDoc load(const fs::path &p) {
    JsonDoc doc = parse(slurp(p));
    EXPECT_TRUE(doc) << p << " is not JSON";
    return doc;
}

// The part of JSON Schema (2020-12) the schema files use. A keyword outside
// it is an error, so that a schema never says more than this checks.
class Validator {
public:
    // What value breaks in the schema file's root, one line each.
    std::vector<std::string> errors(const std::string &file, const cJSON *value) {
        std::vector<std::string> out;
        check(file, schema(file), value, "$", &out);
        return out;
    }
    const cJSON *schema(const std::string &file) {
        auto &doc = files_[file];
        if (!doc) doc = load(kSchemas / file);
        return doc.get();
    }

private:
    static bool is_type(const cJSON *v, const std::string &t) {
        if (t == "object") return cJSON_IsObject(v);
        if (t == "array") return cJSON_IsArray(v);
        if (t == "string") return cJSON_IsString(v);
        if (t == "boolean") return cJSON_IsBool(v);
        if (t == "null") return cJSON_IsNull(v);
        if (t == "number") return cJSON_IsNumber(v);
        if (t == "integer")
            return cJSON_IsNumber(v) && std::floor(v->valuedouble) == v->valuedouble;
        return false;
    }

    void check(const std::string &file, const cJSON *s, const cJSON *v, const std::string &at,
               std::vector<std::string> *out) {
        auto fail = [&](const std::string &why) { out->push_back(at + ": " + why); };
        const cJSON *props = item(s, "properties");
        for (const cJSON *k = s ? s->child : nullptr; k; k = k->next) {
            const std::string key = k->string;
            if (key == "$schema" || key == "title" || key == "description" || key == "$defs") {
                continue;
            } else if (key == "$ref") {
                // "FILE#/$defs/NAME", or "#/$defs/NAME" in the same file.
                const std::string ref = k->valuestring;
                const size_t hash = ref.find("#/$defs/");
                const std::string target = hash == 0 ? file : ref.substr(0, hash);
                const cJSON *def =
                    item(item(schema(target), "$defs"), ref.substr(hash + 8).c_str());
                if (def == nullptr) fail("no " + ref);
                if (def) check(target, def, v, at, out);
            } else if (key == "type") {
                bool any = false;
                if (cJSON_IsString(k)) any = is_type(v, k->valuestring);
                const cJSON *t = nullptr;
                if (cJSON_IsArray(k))
                    cJSON_ArrayForEach(t, k) any = any || is_type(v, t->valuestring);
                if (!any) fail("not of type " + printed(k));
            } else if (key == "enum") {
                bool any = false;
                const cJSON *e = nullptr;
                cJSON_ArrayForEach(e, k) any = any || cJSON_Compare(v, e, true);
                if (!any) fail("none of " + printed(k));
            } else if (key == "const") {
                if (!cJSON_Compare(v, k, true)) fail("is not the constant");
            } else if (key == "minimum") {
                if (cJSON_IsNumber(v) && v->valuedouble < k->valuedouble) fail("below the minimum");
            } else if (key == "properties") {
                for (const cJSON *m = cJSON_IsObject(v) ? v->child : nullptr; m; m = m->next)
                    if (const cJSON *p = item(k, m->string))
                        check(file, p, m, at + "." + m->string, out);
            } else if (key == "required") {
                const cJSON *r = nullptr;
                cJSON_ArrayForEach(r, k) if (cJSON_IsObject(v) && !item(v, r->valuestring))
                    fail(std::string("lacks ") + r->valuestring);
            } else if (key == "additionalProperties") {
                if (!cJSON_IsFalse(k)) fail("additionalProperties other than false");
                for (const cJSON *m = cJSON_IsObject(v) ? v->child : nullptr; m; m = m->next)
                    if (!item(props, m->string)) fail(std::string("has no key ") + m->string);
            } else if (key == "items") {
                int i = 0;
                for (const cJSON *e = cJSON_IsArray(v) ? v->child : nullptr; e; e = e->next, ++i)
                    check(file, k, e, at + "[" + std::to_string(i) + "]", out);
            } else if (key == "anyOf") {
                bool any = false;
                const cJSON *b = nullptr;
                cJSON_ArrayForEach(b, k) {
                    std::vector<std::string> none;
                    check(file, b, v, at, &none);
                    any = any || none.empty();
                }
                if (!any) fail("matches no branch of anyOf");
            } else {
                fail("the validator does not know " + key);
            }
        }
    }

    std::map<std::string, JsonDoc> files_;
};

std::string sha256_of(const fs::path &p) {
    const std::string bytes = slurp(p);
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return hex(md, n, false);
}

std::string hex_text(double v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(v));
    return text;
}

// Every KEY_hex beside its KEY: the same place, or both null.
void expect_hex_agrees(const cJSON *v, const std::string &at) {
    for (const cJSON *m = v ? v->child : nullptr; m; m = m->next) {
        const std::string key = m->string ? m->string : "";
        const std::string here = at + "." + key;
        expect_hex_agrees(m, here);
        if (key.size() < 5 || key.compare(key.size() - 4, 4, "_hex") != 0) continue;
        const cJSON *number = item(v, key.substr(0, key.size() - 4).c_str());
        ASSERT_TRUE(number) << here << " has no number beside it";
        if (cJSON_IsNull(number)) {
            EXPECT_TRUE(cJSON_IsNull(m)) << here;
            continue;
        }
        ASSERT_TRUE(cJSON_IsNumber(number)) << here;
        EXPECT_EQ(str(v, key.c_str()), hex_text(number->valuedouble)) << here;
    }
}

class JsonTool : public SmallModelTest {
protected:
    JsonTool() : SmallModelTest("dkmgt-json", model) {}

    // v1 and v2 built, v2 signed, the key exported; a flash with a committed
    // journal (its first write past 64 KiB fails) and one with a damaged one;
    // OpenSSL's signatures of v2's digest and of the strong message of two.bin,
    // v2 signed from the first.
    void prepare() {
        build_both(dir_);
        ASSERT_EQ(run({"key", "generate", "--type", "ed25519", "--out", "ed"}).code, 0);
        ASSERT_EQ(run({"sign", "--digest-out", "digest.bin", "v2/up.bin"}).code, 0);
        ASSERT_EQ(spawn_in(dir_, {"openssl", "dgst", "-sha1", "-sign", vendor_private_pem(), "-out",
                                  "legacy.sig", "digest.bin"})
                      .code,
                  0);
        ASSERT_EQ(run({"sign", "--signature-in", "legacy.sig", "--vendor-key", "0=vendor0.key",
                       "v2/up.bin", "-o", "two.bin"})
                      .code,
                  0);
        ASSERT_EQ(run({"sign", "--strong-message-out", "message.bin", "two.bin"}).code, 0);
        ASSERT_EQ(spawn_in(dir_, {"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", "ed.pem",
                                  "-in", "message.bin", "-out", "strong.sig64"})
                      .code,
                  0);
        fs::copy_file(dir_ / "v1/flash.bin", dir_ / "clean.bin");
        fs::copy_file(dir_ / "v1/flash.bin", dir_ / "written.bin");
        fs::copy_file(dir_ / "v1/flash.bin", dir_ / "damaged.bin");
        write_text(dir_ / "damaged.bin.dkmgt-journal", "not a journal");
        fs::copy_file(dir_ / "v1/flash.bin", dir_ / "stopped.bin");
        Spawn limited;
        limited.file_limit = 64 * 1024;
        ASSERT_EQ(run_tool(dir_,
                           {"upgrade", "--flash", "stopped.bin", "--vendor-key", "0=vendor0.key",
                            "v2/up.bin"},
                           limited)
                      .code,
                  3);
    }

    Validator validator_;
};

TEST_F(JsonTool, EveryDocumentMatchesItsSchemaAndShowsEachNumberAsItsHexText) {
    prepare();
    struct Case {
        const char *schema;
        std::vector<std::string> args;
        int code;
        bool reads_only;  // run again with --json=compact: the same document
    };
    const std::vector<Case> cases = {
        {"build.json", {"build", "v1.json", "-o", "again"}, 0, false},
        {"key-export.json", {"key", "export", vendor_private_pem()}, 0, true},
        {"key-export.json", {"key", "export", vendor_public_pem(), "-o", "k.txt"}, 0, true},
        {"sign.json", {"sign", "--key", vendor_private_pem(), "v2/up.bin", "-o", "s.bin"}, 0, true},
        {"sign.json",
         {"sign", "--key", vendor_private_pem(), "--strong-key", "ed.pem", "v2/up.bin", "-o",
          "strong.bin"},
         0,
         true},
        {"sign.json", {"sign", "--digest-out", "d.bin", "v2/up.bin"}, 0, true},
        {"sign.json",
         {"sign", "--signature-in", "legacy.sig", "--vendor-key", "0=vendor0.key",
          "--strong-message-out", "m.bin", "v2/up.bin", "-o", "two.bin"},
         0,
         true},
        {"sign.json",
         {"sign", "--strong-signature-in", "strong.sig64", "--strong-key", "ed.pub.pem", "two.bin"},
         0,
         true},
        {"sign.json", {"sign", "--strong-message-out", "m.bin", "two.bin"}, 0, true},
        {"inspect-upgrade.json", {"inspect", "strong.bin"}, 0, true},
        {"check.json",
         {"check", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key", "--strong-key",
          "ed.pub.pem", "strong.bin"},
         0,
         true},
        {"verify-image.json", {"verify", "strong.bin", "--strong-key", "ed.pub.pem"}, 0, true},
        {"status.json",
         {"status", "--flash", "stopped.bin", "--strong-key", "ed.pub.pem"},
         3,
         true},
        {"inspect-upgrade.json", {"inspect", "v2/up.bin"}, 0, true},
        {"inspect-flash.json", {"inspect", "v1/flash.bin"}, 0, true},
        {"check.json", {"check", "--flash", "v1/flash.bin", "v2/up.bin"}, 1, true},
        {"check.json",
         {"check", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"},
         0,
         true},
        {"check.json", {"check", "--flash", "art.bin", "v2/up.bin"}, 1, true},
        {"plan.json", {"plan", "--flash", "v1/flash.bin", "v2/up.bin"}, 0, true},
        {"verify-image.json", {"verify", "v1/flash.bin", "--device-data", "rootfs_data"}, 0, true},
        {"verify-image.json", {"verify", "v2/up.bin"}, 0, true},
        {"verify-landed.json", {"verify", "--flash", "v1/flash.bin", "v2/up.bin"}, 1, true},
        {"verify-landed.json", {"verify", "--flash", "v2/flash.bin", "v2/up.bin"}, 0, true},
        {"ptn-read.json",
         {"ptn", "read", "--flash", "v1/flash.bin", "art", "-o", "art.out"},
         0,
         true},
        {"ptn-write.json", {"ptn", "write", "--flash", "written.bin", "art", "art.bin"}, 0, true},
        {"report.json",
         {"report", "cloud-info", "--flash", "v1/flash.bin", "-o", "c.txt"},
         0,
         true},
        {"report.json",
         {"report", "current", "--flash", "v1/flash.bin", "v1/up.bin", "-o", "r.txt"},
         0,
         true},
        {"status.json", {"status", "--flash", "v1/flash.bin"}, 0, true},
        {"status.json", {"status", "--flash", "stopped.bin"}, 3, true},
        {"status.json", {"status", "--flash", "damaged.bin"}, 3, true},
        {"journal-show.json", {"journal", "show", "stopped.bin.dkmgt-journal"}, 0, true},
        {"journal-show.json", {"journal", "show", "art.bin"}, 1, true},
        {"journal-extract.json",
         {"journal", "extract", "stopped.bin.dkmgt-journal", "--out", "x"},
         0,
         false},
        {"journal-abandon.json",
         {"journal", "abandon", "--flash", "v1/flash.bin", "--give-up-data"},
         0,
         true},
        {"resume.json", {"resume", "--flash", "v1/flash.bin"}, 0, true},
        {"upgrade.json",
         {"upgrade", "--flash", "clean.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"},
         0,
         false},
        {"upgrade.json",
         {"upgrade", "--flash", "clean.bin", "--vendor-key", "0=vendor0.key", "v2/up.bin"},
         1,
         true},
        {"error.json", {"inspect", "art.bin"}, 1, true},
        {"error.json", {"check", "--flash", "v1/flash.bin"}, 2, true},
    };
    std::set<std::string> seen;
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        const std::string line = c.schema + std::string(": dkmgt ") + args[0] + " " + args.back();
        args.push_back("--json");
        const Result r = run(args);
        EXPECT_EQ(r.code, c.code) << line << "\n" << r.out << r.err;
        JsonDoc doc = parse(r.out);
        ASSERT_TRUE(doc) << line << "\n" << r.out;
        for (const std::string &e : validator_.errors(c.schema, doc.get()))
            ADD_FAILURE() << line << ": " << e;
        expect_hex_agrees(doc.get(), "$");
        seen.insert(c.schema);
        if (!c.reads_only) continue;
        args.back() = "--json=compact";
        const Result compact = run(args);
        EXPECT_EQ(compact.code, c.code) << line;
        EXPECT_EQ(line_count(compact.out), 1u) << line << "\n" << compact.out;
        JsonDoc same = parse(compact.out);
        // The upgrade's time is its own each run.
        if (item(doc.get(), "seconds")) {
            cJSON_DeleteItemFromObject(doc.get(), "seconds");
            cJSON_DeleteItemFromObject(same.get(), "seconds");
        }
        EXPECT_TRUE(cJSON_Compare(doc.get(), same.get(), true)) << line << "\n" << compact.out;
    }
    // The manifest a build leaves, and every schema file a document of its own.
    JsonDoc manifest = load(dir_ / "again/dkmgt-build.json");
    for (const std::string &e : validator_.errors("build-manifest.json", manifest.get()))
        ADD_FAILURE() << "dkmgt-build.json: " << e;
    seen.insert({"build-manifest.json", "common.json"});
    for (const auto &e : fs::directory_iterator(kSchemas))
        EXPECT_EQ(seen.count(e.path().filename().string()), 1u) << e.path() << " untested";
}

// The type of every key of every schema, "null" aside; an object for a $ref
// and the types of each branch of an anyOf.
void collect_types(const cJSON *s, Validator *v,
                   std::map<std::string, std::set<std::string>> *types) {
    for (const cJSON *k = s ? s->child : nullptr; k; k = k->next) {
        if (std::string(k->string ? k->string : "") != "properties") {
            if (cJSON_IsObject(k) || cJSON_IsArray(k)) collect_types(k, v, types);
            continue;
        }
        for (const cJSON *p = k->child; p; p = p->next) {
            std::set<std::string> &seen = (*types)[p->string];
            std::vector<const cJSON *> branches = {p};
            const cJSON *b = nullptr;
            cJSON_ArrayForEach(b, item(p, "anyOf")) branches.push_back(b);
            for (const cJSON *one : branches) {
                if (item(one, "$ref")) seen.insert("object");
                const cJSON *t = item(one, "type");
                if (cJSON_IsString(t)) seen.insert(t->valuestring);
                for (const cJSON *e = cJSON_IsArray(t) ? t->child : nullptr; e; e = e->next)
                    seen.insert(e->valuestring);
            }
            seen.erase("null");
            collect_types(p, v, types);
        }
    }
}

// The table of docs/cli.md's "JSON keys and their types": | `key` | type | ... |.
std::map<std::string, std::set<std::string>> documented_types() {
    std::ifstream doc(std::string(DKMGT_DOCS_DIR) + "/cli.md");
    std::map<std::string, std::set<std::string>> table;
    std::string line;
    bool in_table = false;
    while (std::getline(doc, line)) {
        if (line.rfind("## ", 0) == 0) in_table = line == "## JSON keys and their types";
        if (!in_table || line.rfind("| `", 0) != 0) continue;
        const size_t key_end = line.find("` |");
        const size_t type_end = line.find(" |", key_end + 3);
        table[line.substr(3, key_end - 3)].insert(line.substr(key_end + 4, type_end - key_end - 4));
    }
    return table;
}

TEST_F(JsonTool, EveryKeyHasOneTypeInEveryDocumentAsDocumented) {
    std::map<std::string, std::set<std::string>> types;
    for (const auto &e : fs::directory_iterator(kSchemas)) {
        const std::string name = e.path().filename().string();
        collect_types(validator_.schema(name), &validator_, &types);
    }
    // Not vacuous: the walk reaches nested objects and the branches of anyOf.
    ASSERT_EQ(types["first_difference_hex"], std::set<std::string>{"string"});
    ASSERT_EQ(types["key_id"], std::set<std::string>{"string"});
    for (const auto &[key, set] : types)
        EXPECT_EQ(set.size(), 1u) << key << " has " << set.size() << " types";
    EXPECT_EQ(types, documented_types());
}

TEST_F(JsonTool, TheBuildNamesEveryOutputWithTheSizeAndDigestOpenSSLComputes) {
    const Result r = run({"build", "v1.json", "-o", "out", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    JsonDoc doc = parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    JsonDoc manifest = load(dir_ / "out/dkmgt-build.json");
    ASSERT_TRUE(manifest);
    std::map<std::string, std::pair<double, std::string>> listed;
    const cJSON *o = nullptr;
    cJSON_ArrayForEach(o, item(manifest.get(), "outputs"))
        listed[str(o, "name")] = {item(o, "size")->valuedouble, str(o, "sha256")};
    std::set<std::string> names;
    cJSON_ArrayForEach(o, item(doc.get(), "outputs")) {
        const std::string name = str(o, "name");
        names.insert(name);
        EXPECT_EQ(str(o, "path"), "out/" + name);
        EXPECT_EQ(item(o, "size")->valuedouble, double(fs::file_size(dir_ / "out" / name))) << name;
        EXPECT_EQ(str(o, "sha256"), sha256_of(dir_ / "out" / name)) << name;
        if (name == "dkmgt-build.json") continue;  // it cannot hold its own digest
        EXPECT_EQ(listed[name], std::make_pair(item(o, "size")->valuedouble, str(o, "sha256")));
    }
    EXPECT_EQ(names, (std::set<std::string>{"dkmgt-build.json", "flash.bin", "up-ptn-table.json",
                                            "up.bin"}));
    EXPECT_EQ(listed.size(), 3u);
    // The FwID is the one the heads carry.
    JsonDoc seen = parse(run({"inspect", "out/flash.bin", "--json"}).out);
    const std::string fwid = str(item(seen.get(), "heads"), "fwid");
    EXPECT_EQ(fwid.size(), 32u);
    EXPECT_EQ(str(doc.get(), "fwid"), fwid);
    EXPECT_EQ(str(manifest.get(), "fwid"), fwid);
    // A manifest of schema 2 is still an earlier build's to the next build.
    EXPECT_EQ(run({"build", "v2.json", "-o", "out"}).code, 1);  // v2 reads v1/flash.bin
    ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
    EXPECT_EQ(run({"build", "v2.json", "-o", "out"}).code, 0);
}

// A file that is no image has one code: the one the text names, and the one
// check gives.
TEST_F(JsonTool, AnUndecodableFlashHasOneCodeInTextAndJson) {
    ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
    write_bytes(dir_ / "zeros.bin", Bytes(1 << 20, 0));
    write_bytes(dir_ / "junk.bin", content("junk", 100000));
    write_bytes(dir_ / "empty.bin", {});
    for (const char *file : {"zeros.bin", "junk.bin", "empty.bin"}) {
        const Result text = run({"verify", file});
        EXPECT_EQ(text.code, 1) << file;
        EXPECT_NE(text.err.find(" (no-qv-head-in-flash)\n"), std::string::npos) << text.err;
        const Result json = run({"verify", file, "--json"});
        EXPECT_EQ(json.code, 1) << file;
        JsonDoc doc = parse(json.out);
        ASSERT_TRUE(doc) << json.out;
        const cJSON *error = item(doc.get(), "error");
        EXPECT_EQ(str(error, "code"), "no-qv-head-in-flash") << file;
        EXPECT_EQ(text.err, "dkmgt: " + str(error, "message") + "\n");
        JsonDoc check = parse(run({"check", "--flash", file, "v1/up.bin", "--json"}).out);
        EXPECT_EQ(str(check.get(), "code"), str(error, "code")) << file;
    }
}

// --json takes standard output: a command whose other output would go there
// too is told to write it to a file, before anything is read or written.
TEST_F(JsonTool, JsonBesideAnOutputOnStandardOutputIsWrongUsage) {
    ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
    const std::string up = slurp(dir_ / "v1/up.bin");
    const std::vector<std::vector<std::string>> cases = {
        {"key", "export", vendor_private_pem(), "-o", "-", "--json"},
        {"sign", "--key", vendor_private_pem(), "v1/up.bin", "-o", "-", "--json"},
        {"sign", "--digest-out", "-", "v1/up.bin", "--json"},
        {"sign", "--key", vendor_private_pem(), "--strong-message-out", "-", "v1/up.bin", "-o",
         "s.bin", "--json"},
        {"ptn", "read", "--flash", "v1/flash.bin", "art", "-o", "-", "--json"},
        {"report", "cloud-info", "--flash", "v1/flash.bin", "--json"},
        {"report", "current", "--flash", "v1/flash.bin", "v1/up.bin", "-o", "-", "--json=compact"},
        {"inspect", "v1/up.bin", "--json=pretty"},
    };
    for (const auto &args : cases) {
        const Result r = run(args);
        EXPECT_EQ(r.code, 2) << args[0] << " " << args.back() << ": " << r.out << r.err;
        JsonDoc doc = parse(r.out);
        ASSERT_TRUE(doc) << args[0] << ": " << r.out;
        EXPECT_EQ(str(item(doc.get(), "error"), "code"), "usage") << args[0];
    }
    EXPECT_EQ(slurp(dir_ / "v1/up.bin"), up);
    // An error document is compact too.
    const Result r = run({"inspect", "missing.bin", "--json=compact"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(line_count(r.out), 1u) << r.out;
}

}  // namespace
