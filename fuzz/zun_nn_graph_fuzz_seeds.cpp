// Writes the seed corpus of the graph reader's fuzz harness: the valid graph
// files of the graph-file tests, one file each, into the directory given.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/zun_test_graph_files.h"
#include "tests/common/zun_test_small_file.h"

// Gathers the seeds in memory as pairs of file name and bytes, then writes them in a single loop.
// The directory must already exist, since opening a stream does not create it. The first failed
// seed ends the run with 1 and leaves the files before it in place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> seeds;
    // A null graph is skipped without an error, so the run can succeed with fewer files.
    if (std::unique_ptr<zun_nn_graph_base> g = zun_test_record_graph()) {
        seeds.emplace_back("record_graph.zun", zun_test_write_graph(*g));
    }
    if (std::unique_ptr<zun_nn_graph_base> g = zun_test_empty_file_graph("empty")) {
        seeds.emplace_back("empty_graph.zun", zun_test_write_graph(*g));
    }
    zun_test_small_file small;
    seeds.emplace_back("small.zun", small.bytes());
    small.x_subs = {1};
    small.x_has_data = true;
    seeds.emplace_back("small_views_data.zun", small.bytes());
    // A new object, so the view and data settings above do not carry over.
    zun_test_small_file old;
    old.version = 204;
    old.out_record_version = 203;
    seeds.emplace_back("version_204.zun", old.bytes());
    // Only this field changes: out_record_version is still 203 here.
    old.version = 202;
    seeds.emplace_back("version_202.zun", old.bytes());

    for (const auto& seed : seeds) {
        const std::string path = std::string(argv[1]) + "/" + seed.first;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(seed.second.data(), static_cast<std::streamsize>(seed.second.size()));
        // Writing zero bytes sets no stream error, so empty bytes need their own test.
        if (seed.second.empty() || !file) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
