// The training configuration reader on a large file, beside reading the same
// file alone into one string (as the reader does first), so the cost of the
// character-by-character reading shows as a ratio:
//   ixo_train_config_bench --benchmark_filter=.
// The file is an SGD configuration that embeds a 16 MiB model (32 MiB of
// hex) and 1M state values (1024 entries of 1024 floats, 8 MiB of hex); the
// argument divides both, and the parse rate must stay flat across it (the
// reader is linear in the file size). bytes_per_second counts file bytes.
// The files go to $TMPDIR (or /tmp) and are removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "codegen/ixo_train_config_parser.h"
#include "ir/zun_builder.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"

namespace {

constexpr size_t kModelBytes = size_t{16} << 20;
constexpr int kEntries = 1024;
constexpr int kValuesPerEntry = 1024;

std::string hex_bytes(size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(2 * count, '0');
    for (size_t i = 0; i < count; ++i) {
        const unsigned byte = static_cast<unsigned>((i * 131u + 7u) & 0xFFu);
        hex[2 * i] = kDigits[byte >> 4];
        hex[2 * i + 1] = kDigits[byte & 0xFu];
    }
    return hex;
}

std::string config_text(int divisor) {
    const int values = kValuesPerEntry / divisor;
    // Floats 1.0 (3f800000) and 2.0 (40000000) in turn.
    std::string floats;
    for (int i = 0; i < values; ++i) {
        floats += (i % 2 == 0) ? "3f800000" : "40000000";
    }
    std::string text = R"({"optim_type": "SGD", "optim_options": {"lr": 0.01, "momentum": 0.9}, "state_params": {)";
    for (int e = 0; e < kEntries; ++e) {
        text += "\n  \"w" + std::to_string(e) +
                R"(": {"trainable": true, "initialized": true, "momentum_buffer": {"num_elem": )" +
                std::to_string(values) + R"(, "ixo_data_type": 0, "data_in_hex": ")" + floats + "\"}}" +
                (e + 1 < kEntries ? "," : "");
    }
    text += R"(}, "train2infer_tensor_map": {"w0": "w0"}, "inference_onnx_model": ")";
    text += hex_bytes(kModelBytes / static_cast<size_t>(divisor));
    text += "\"}\n";
    return text;
}

// One file per divisor, written on first use and removed at exit.
class bench_files {
public:
    ~bench_files() {
        for (const auto& file : mFiles) {
            std::remove(file.second.c_str());
        }
    }
    const std::string& path(int divisor) {
        auto it = mFiles.find(divisor);
        if (it != mFiles.end()) {
            return it->second;
        }
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ixo_train_XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd >= 0) {
            close(fd);
            std::ofstream(pattern, std::ios::binary | std::ios::trunc) << config_text(divisor);
        }
        return mFiles.emplace(divisor, fd >= 0 ? pattern : std::string()).first->second;
    }

private:
    std::map<int, std::string> mFiles;
};

bench_files& files() {
    static bench_files f;
    return f;
}

int64_t file_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<int64_t>(in.tellg()) : 0;
}

void BM_read_file(benchmark::State& state) {
    const std::string& path = files().path(static_cast<int>(state.range(0)));
    const int64_t size = file_size(path);
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::string text(static_cast<size_t>(size), '\0');
        in.read(&text[0], size);
        if (in.gcount() != size) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file_size(path));
}

void BM_parse(benchmark::State& state) {
    const int divisor = static_cast<int>(state.range(0));
    const std::string& path = files().path(divisor);
    std::unique_ptr<zun_nn_graph> graph(zun_builder::create_graph("bench"));
    const auto* base = dynamic_cast<const zun_nn_graph_base*>(graph.get());
    if (base == nullptr || path.empty()) {
        state.SkipWithError("no graph or no file");
        return;
    }
    for (auto _ : state) {
        ixo_train_config_parser parser;
        const auto read = parser.parse(path, *base);
        if (read.second != 0 || read.first.inference_model.size() != kModelBytes / static_cast<size_t>(divisor) ||
            read.first.state_params.size() != static_cast<size_t>(kEntries)) {
            state.SkipWithError("the file did not read as written");
            break;
        }
        benchmark::DoNotOptimize(read.first.inference_model.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file_size(path));
}

}  // namespace

BENCHMARK(BM_read_file)->Arg(4)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse)->Arg(4)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
