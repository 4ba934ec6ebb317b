// dkmgt key export and dkmgt sign: the signing step outside the library.
#include <sys/stat.h>

#include <cstdio>

#include "commands.h"
#include "common.h"
#include "crypto.h"
#include "files.h"
#include "image.h"

namespace tool {

int run_key_export(const std::string &pem) {
    std::string text = export_key_text(pem);
    std::printf("%s\n", text.c_str());
    return kExitOk;
}

int run_sign(const SignArgs &a) {
    Bytes image = read_file(a.image);
    if (!is_upgrade_image(image))
        fail(a.image + ": not an upgrade image (no upgrade head magic at offset 4)");
    UpgradeImage u = decode_upgrade(image, a.image);
    if (!u.cu_magic)
        fail(a.image + ": not an upgrade image (no custom upgrade head magic at offset 516)");
    if (u.total_size != image.size())
        fail(a.image + ": its head says " + std::to_string(u.total_size) +
             " bytes but the file has " + std::to_string(image.size()) +
             "; a cut or padded image is not signed");
    bool was_signed = !u.signature_zero;
    sign_upgrade_image(&image, a.key);
    const std::string out = a.output.empty() ? a.image : a.output;
    unsigned mode = 0644;
    struct stat st;
    if (stat(a.image.c_str(), &st) == 0) mode = st.st_mode & 07777;
    write_file_whole(out, image.data(), image.size(), mode);
    std::printf("signed %s%s: vendor %u, %zu bytes, key %s\n", out.c_str(),
                was_signed ? " (its former signature replaced)" : "", u.vendor_id, image.size(),
                a.key.c_str());
    return kExitOk;
}

}  // namespace tool
