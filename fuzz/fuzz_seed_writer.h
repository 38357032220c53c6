#ifndef FUZZ_SEED_WRITER_H
#define FUZZ_SEED_WRITER_H

// The common end of a seeds program: named byte strings, one file each, into
// the directory given on the command line.

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using fuzz_seed = std::pair<std::string, std::string>;

// 0 when every seed was written; 2 for a wrong command line, 1 for a file
// that cannot be written.
inline int write_fuzz_seeds(int argc, char** argv, const std::vector<fuzz_seed>& seeds) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    for (const fuzz_seed& seed : seeds) {
        const std::string path = std::string(argv[1]) + "/" + seed.first;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(seed.second.data(), static_cast<std::streamsize>(seed.second.size()));
        if (seed.second.empty() || !file) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

#endif
