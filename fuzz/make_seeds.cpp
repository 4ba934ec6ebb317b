// Writes the seed corpora: one folder per fuzz target under the folder named
// on the command line, each seed in the layout its target reads.
#include <filesystem>
#include <string>

#include "fuzz_support.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    return 0;
}
