/*
 * Gives the suites their captured text, scratch files, image lookups and OpenSSL digests. Text
 * flows one way: capture_stdout returns the raw output, and next_prefix then walks its trace
 * prefixes for strip_trace, which keeps what lies between them, and for trace_functions, which
 * keeps the names in them. TempDir and FileSizeLimit change the file system or the process while
 * they live and undo it in their destructors. A file that cannot be opened or a digest that fails
 * throws, while index_entry records a test failure and returns 0.
 */
#include "dkmgt_test_support.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace dkmgt_test {

std::string capture_stdout(const std::function<void()> &fn) {
    // Output still buffered from before fn would otherwise land in the capture; the second flush
    // pushes out fn's own output before the capture ends. Captures cannot nest, as GoogleTest
    // allows one at a time.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

namespace {

struct TracePrefix {
    size_t begin, end;  // [begin, end) is the prefix
    std::string function;
};

bool is_unit_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// Finds the next "<unit>:<line>: [TRACE]<func>() | " at or after from.
bool next_prefix(const std::string &text, size_t from, TracePrefix *out) {
    // The search anchors on the marker and works outwards, since a unit name has no fixed start.
    // In "qv.c:12: [TRACE]run() | ok" the marker is at 7, the digits take b back to 5, the colon
    // to 4 and the unit characters to 0.
    static const std::string marker = ": [TRACE]";
    for (size_t at = text.find(marker, from); at != std::string::npos;
         at = text.find(marker, at + 1)) {
        size_t b = at;
        while (b > 0 && std::isdigit(static_cast<unsigned char>(text[b - 1]))) --b;
        if (b == at || b == 0 || text[b - 1] != ':') continue;
        --b;
        while (b > 0 && is_unit_char(text[b - 1])) --b;
        // A unit name starts with a letter; digits and dots before it belong to the text.
        while (b < at && !std::isalpha(static_cast<unsigned char>(text[b]))) ++b;
        size_t f = at + marker.size();
        size_t close = text.find("() | ", f);
        // A missing close, or one on a later line, means this marker is ordinary text, so the
        // search moves on to the next one.
        if (close == std::string::npos || text.find('\n', f) < close) continue;
        out->begin = b;
        out->end = close + 5;
        out->function = text.substr(f, close - f);
        return true;
    }
    return false;
}

}  // namespace

std::string strip_trace(const std::string &text) {
    std::string out;
    size_t pos = 0;
    TracePrefix p;
    while (next_prefix(text, pos, &p)) {
        out.append(text, pos, p.begin - pos);
        pos = p.end;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::vector<std::string> trace_functions(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    TracePrefix p;
    while (next_prefix(text, pos, &p)) {
        out.push_back(p.function);
        pos = p.end;
    }
    return out;
}

// Under the temporary folder, unless that is a tmpfs (which the library
// refuses for journals): then in the build tree, on the disk it is built on.
TempDir::TempDir() {
    std::filesystem::path top = std::filesystem::temp_directory_path();
    struct statfs fs {};
    if (::statfs(top.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
        top = DKMGT_TEST_SCRATCH;
        std::filesystem::create_directories(top);
    }
    std::string tmpl = (top / "dkmgt-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path) {
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

bool file_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    // Only the soft limit is lowered, so the destructor can raise it again without privilege. The
    // limit and the signal action belong to the whole process, so objects that overlap must end in
    // reverse order.
    saved_cur_ = lim.rlim_cur;
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    lim.rlim_cur = rlim_t(bytes);
    setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = rlim_t(saved_cur_);
    setrlimit(RLIMIT_FSIZE, &lim);
    signal(SIGXFSZ, old_handler_);
}

std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The first vsnprintf uses up ap, so the second pass needs its own copy. The first only
    // measures: a result of zero or less gives an empty string.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

ExactImage::ExactImage(const Bytes &b) : len(b.size()), bytes(new uint8_t[b.size()]) {
    std::memcpy(bytes.get(), b.data(), len);
}

uint32_t index_entry(const Bytes &up, const std::string &name) {
    // The entry count is a big-endian 16-bit number at 542, and the 20-byte entries follow from
    // 544, so entry 1 starts at 564. The image must hold the whole index, and each name compared
    // must end in a zero byte.
    const uint32_t n = uint32_t(up[542]) << 8 | up[543];
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t e = 544 + 20 * i;
        if (name == reinterpret_cast<const char *>(up.data() + e)) return e;
    }
    ADD_FAILURE() << "no index entry " << name;
    return 0;
}

std::string data_path(const std::string &name) {
    return std::string(DKMGT_TEST_DATA_DIR) + "/" + name;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    // The standard fixes the mt19937 sequence, so a seed gives the same bytes on each host; each
    // draw supplies its low 8 bits.
    for (auto &b : out) b = static_cast<uint8_t>(gen());
    return out;
}

static Bytes evp_digest(const EVP_MD *md, const uint8_t *data, size_t len) {
    Bytes out(EVP_MD_get_size(md));
    unsigned int out_len = 0;
    if (EVP_Digest(data, len, out.data(), &out_len, md, nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    out.resize(out_len);
    return out;
}

Bytes openssl_md5(const uint8_t *data, size_t len) {
    return evp_digest(EVP_md5(), data, len);
}
Bytes openssl_sha1(const uint8_t *data, size_t len) {
    return evp_digest(EVP_sha1(), data, len);
}
Bytes openssl_sha512(const uint8_t *data, size_t len) {
    return evp_digest(EVP_sha512(), data, len);
}

std::string to_hex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

Bytes from_hex(const std::string &hex) {
    if (hex.size() % 2) throw std::invalid_argument("odd hex length");
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

}  // namespace dkmgt_test
