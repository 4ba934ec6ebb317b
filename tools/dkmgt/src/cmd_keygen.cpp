// dkmgt key generate: a new key pair as two PEM files. Neither file is ever
// replaced: a key overwritten by mistake cannot be had back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "crypto_sign.h"
#include "strong.h"

namespace tool {

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Writes text to path, which must not exist: a temporary file beside it,
// then link(), which never replaces a file that appeared meanwhile.
void write_new(const std::string &path, const std::string &text, unsigned mode) {
    std::string temp = folder_of(path) + "/.dkmgt-key.XXXXXX";
    int fd = mkstemp(temp.data());  // mode 0600 from the start
    if (fd < 0) fail(path + ": cannot create a file beside it: " + std::strerror(errno));
    mode_t mask = umask(0);
    umask(mask);
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
              fchmod(fd, mode & ~mask) == 0 && fsync(fd) == 0;
    std::string why = std::strerror(errno);
    if (close(fd) != 0 && ok) ok = false, why = std::strerror(errno);
    if (ok && link(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        why = errno == EEXIST ? "exists; not replaced" : std::strerror(errno);
    }
    unlink(temp.c_str());
    if (!ok) fail(path + ": " + why);
}

}  // namespace

int run_key_generate(const KeyGenerateArgs &a) {
    const std::string priv = a.out + ".pem", pub = a.out + ".pub.pem";
    for (const std::string &p : {priv, pub})
        if (exists(p)) fail(p + ": exists; not replaced (choose another --out)");
    const PemPair pair = generate_pem_pair(a.type);
    write_new(priv, pair.private_pem, 0600);
    try {
        write_new(pub, pair.public_pem, 0644);
    } catch (const Error &) {
        unlink(priv.c_str());  // ours, written a moment ago: no half pair is left
        throw;
    }
    std::string what = a.type == "ed25519" ? "Ed25519" : "1024-bit RSA (e = 65537)";
    if (a.type == "ed25519")
        what += ", key id " + key_id_hex(strong_key_id(ed25519_public_key(pub)));
    std::printf("wrote %s (private, mode 0600) and %s: %s\n", priv.c_str(), pub.c_str(),
                what.c_str());
    return kExitOk;
}

}  // namespace tool
