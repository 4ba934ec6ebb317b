// Helpers shared by the test suites: captured output, temporary folders,
// files, and OpenSSL as the independent oracle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dkmgt_test {

using Bytes = std::vector<uint8_t>;

// Runs fn and returns what it printed on standard output.
std::string capture_stdout(const std::function<void()> &fn);

// Removes the "<unit>:<line>: [TRACE]<func>() | " prefix from every line, so
// tests compare the message tails.
std::string strip_trace(const std::string &text);

// The function names that the trace lines of text show, in order.
std::vector<std::string> trace_functions(const std::string &text);

// A folder that lives as long as the object; removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

Bytes read_file(const std::string &path);
std::string read_text(const std::string &path);
void write_file(const std::string &path, const Bytes &bytes);
bool file_exists(const std::string &path);

// Lowers the file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) for the life of
// the object: a write at or past the limit comes back short and then fails
// (EFBIG), even for root, the way a full or failing disk would.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    uint64_t saved_cur_ = 0;
    void (*old_handler_)(int) = nullptr;
};

// An exact-size heap copy of an image, so the sanitizer sees any read past its end.
struct ExactImage {
    explicit ExactImage(const Bytes &b);
    size_t len;
    std::unique_ptr<uint8_t[]> bytes;
};

// Offset of the partition index entry named name in an upgrade image (a test
// failure and 0 when there is none).
uint32_t index_entry(const Bytes &up, const std::string &name);

// A file of tests/data.
std::string data_path(const std::string &name);

// Deterministic pseudo-random bytes.
Bytes random_bytes(size_t n, uint32_t seed);

// printf into a string (for the trace lines a test expects).
std::string format(const char *fmt, ...);

// Digests through OpenSSL's EVP interface (never its MD5_* names).
Bytes openssl_md5(const uint8_t *data, size_t len);
Bytes openssl_sha1(const uint8_t *data, size_t len);
Bytes openssl_sha512(const uint8_t *data, size_t len);

std::string to_hex(const uint8_t *data, size_t len);
inline std::string to_hex(const Bytes &b) {
    return to_hex(b.data(), b.size());
}
Bytes from_hex(const std::string &hex);

}  // namespace dkmgt_test
