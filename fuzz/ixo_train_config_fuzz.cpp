// libFuzzer harness for the training configuration reader. Every input is
// written to one temporary file and read with parse(path, graph) against a
// builder graph with an LSTM, a GRU and an RNN whose biases the seeds name.
// The graph is sound, so every read must succeed or refuse the text with 5
// (a refusal hands back nothing); and nothing the reader returns may be
// larger than the text could describe (no size taken from a count in the
// file). Built only with ZUN_BUILD_FUZZERS=ON (clang).
//
//   ixo_train_config_fuzz_seeds corpus/   # the hand-written test files
//   ixo_train_config_fuzz corpus/ -max_total_time=60
//
// Most of the time of a run goes to the sanitizer's allocator; for more
// executions per second: ASAN_OPTIONS=max_malloc_fill_size=0:quarantine_size_mb=16

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "codegen/ixo_train_config_parser.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_train_configs.h"

namespace {

std::string& file_path() {
    static std::string path;
    return path;
}

std::unique_ptr<zun_nn_graph_base>& graph() {
    static std::unique_ptr<zun_nn_graph_base> g;
    return g;
}

// $TMPDIR, else memory-backed /dev/shm, else /tmp. Rewriting one file on a
// disk file system for every input costs far more than the read itself.
std::string temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

void remove_file() { std::remove(file_path().c_str()); }

bool write_input(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(file_path().c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

// Every float of a state list needs 8 hex digits of its own in the text
// (the bias split only moves floats between entries), every model byte 2.
void check_sizes(const ixo_train_config& config, size_t size) {
    size_t floats = 0;
    for (const auto& entry : config.state_params) {
        floats += entry.second.momentum_buffer.size() + entry.second.exp_avg.size() + entry.second.exp_avg_sq.size();
    }
    if (floats * 8 > size || config.inference_model.size() * 2 > size) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The reader prints its complaints on standard output; libFuzzer reports
    // on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_USER);
    std::string pattern = temp_dir() + "/ixo_train_config_XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        std::abort();
    }
    close(fd);
    file_path() = pattern;
    std::atexit(remove_file);
    graph() = zun_test_recurrent_graph();
    if (graph() == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_input(data, size)) {
        std::abort();
    }
    ixo_train_config_parser parser;
    const std::pair<ixo_train_config, int> read = parser.parse(file_path(), *graph());
    if (read.second != ZUN_NN_SUCCESS && read.second != ZUN_NN_ERR_INVALID) {
        std::abort();
    }
    if (read.second != ZUN_NN_SUCCESS &&
        (!read.first.state_params.empty() || !read.first.inference_model.empty())) {
        std::abort();
    }
    check_sizes(read.first, size);
    return 0;
}
