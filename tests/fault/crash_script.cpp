// A fixed run of the calls the power-cut model follows, for the model's own
// test (tests/test_crash_model.cpp): linked with tests/fault/crash_wrap.cpp
// and the same --wrap flags as the crash host. The calls, in a folder through
// its descriptor, each one stop point (the exit is the last):
//
//    1 openat "j.tmp" O_CREAT|O_EXCL|O_NOFOLLOW   7 ftruncate j to 2 KiB
//    2 pwrite 8 KiB of 'A'                        8 fsync j
//    3 fdatasync j.tmp                            9 linkat j to k
//    4 renameat j.tmp to j                       10 unlinkat j
//    5 fsync the folder                          11 openat O_TMPFILE
//    6 pwrite 8 KiB of 'B' over the 'A's         12 pwrite 100 'T', 13 fsync
//                                                14 linkat it to t, 15 exit
//
//   dkmgt_crash_script FOLDER
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int fail(const char *what) {
    std::perror(what);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail("open folder");
    const int fd = ::openat(dir, "j.tmp", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("openat");
    const std::string a(8192, 'A'), b(8192, 'B'), t(100, 'T');
    if (::pwrite(fd, a.data(), a.size(), 0) != ssize_t(a.size())) return fail("pwrite");
    if (::fdatasync(fd) != 0) return fail("fdatasync");
    if (::renameat(dir, "j.tmp", dir, "j") != 0) return fail("renameat");
    if (::fsync(dir) != 0) return fail("fsync folder");
    if (::pwrite(fd, b.data(), b.size(), 0) != ssize_t(b.size())) return fail("pwrite");
    if (::ftruncate(fd, 2048) != 0) return fail("ftruncate");
    if (::fsync(fd) != 0) return fail("fsync");
    if (::linkat(dir, "j", dir, "k", 0) != 0) return fail("linkat");
    if (::unlinkat(dir, "j", 0) != 0) return fail("unlinkat");
    const int anon = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (anon < 0) return fail("O_TMPFILE");
    if (::pwrite(anon, t.data(), t.size(), 0) != ssize_t(t.size())) return fail("pwrite");
    if (::fsync(anon) != 0) return fail("fsync");
    const std::string proc = "/proc/self/fd/" + std::to_string(anon);
    if (::linkat(AT_FDCWD, proc.c_str(), dir, "t", AT_SYMLINK_FOLLOW) != 0) return fail("linkat");
    return 0;
}
