// Writes the seed corpus of the training configuration harness: the
// hand-written configuration files of the reader's tests, one file each, into
// the directory given.

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/common/zun_test_train_configs.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    for (const zun_test_named_text& seed : zun_test_train_config_files()) {
        const std::string path = std::string(argv[1]) + "/" + seed.name;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << seed.text;
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
