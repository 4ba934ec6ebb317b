// A loop device over a test's file, and nodes of it and of its first
// partition made in the test's own folder (root and losetup needed).
#pragma once

#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace dkmgt_test {

inline std::string in_quotes(const std::string &s) {
    return "'" + s + "'";
}

// The first line a command prints, without its line end.
inline std::string first_line(const std::string &cmd) {
    FILE *p = popen(cmd.c_str(), "r");
    char line[256] = "";
    const bool got = p && std::fgets(line, sizeof line, p) != nullptr;
    if (p) pclose(p);
    if (!got) return "";
    line[std::strcspn(line, "\n")] = '\0';
    return line;
}

// A block device node at path for the device sysfs numbers "MAJ:MIN"; false
// when it cannot be made or opened (a file system mounted nodev).
inline bool make_node(const std::string &path, const std::string &maj_min) {
    unsigned maj = 0, min = 0;
    if (std::sscanf(maj_min.c_str(), "%u:%u", &maj, &min) != 2) return false;
    if (mknod(path.c_str(), S_IFBLK | 0600, makedev(maj, min)) != 0) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A loop device over a file for the life of the object, and a node of it in
// the test's folder; error says why there is none.
class Loop {
public:
    Loop(const std::string &file, const std::string &node, bool partitions) {
        dev_ = first_line("losetup --find --show " + std::string(partitions ? "-P " : "") +
                          in_quotes(file) + " 2>/dev/null");
        if (dev_.rfind("/dev/", 0) != 0) {
            dev_.clear();
            error = "losetup could not attach a loop device";
            return;
        }
        name_ = dev_.substr(5);
        if (!make_node(node, first_line("cat /sys/block/" + name_ + "/dev")))
            error = "cannot make a usable device node in the test folder";
        else
            node_ = node;
    }
    ~Loop() {
        if (!dev_.empty()) (void)std::system(("losetup -d " + dev_ + " 2>/dev/null").c_str());
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    const std::string &node() const { return node_; }

    // A node of the device's first partition: the one the kernel read from
    // the file's table, or else one added at 1 MiB; "" when there is none.
    std::string partition(const std::string &node) const {
        const std::string sys = "/sys/block/" + name_ + "/" + name_ + "p1/dev";
        if (access(sys.c_str(), F_OK) != 0) {
            const int fd = open(node_.c_str(), O_RDONLY | O_CLOEXEC);
            blkpg_partition part{};
            part.start = 1 << 20;
            part.length = 2 << 20;
            part.pno = 1;
            blkpg_ioctl_arg arg{BLKPG_ADD_PARTITION, 0, sizeof part, &part};
            const bool added = fd >= 0 && ioctl(fd, BLKPG, &arg) == 0;
            if (fd >= 0) close(fd);
            if (!added) return "";
        }
        return make_node(node, first_line("cat " + sys)) ? node : "";
    }

    std::string error;

private:
    std::string dev_, name_, node_;
};

}  // namespace dkmgt_test
