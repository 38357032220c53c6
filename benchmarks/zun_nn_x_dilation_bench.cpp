// Offline x dilation of an 8-bit [256, 3, 7, 7] weight with d = 4 (to
// [256, 3, 25, 7]) beside a memcpy of the dilated weight's bytes, so the
// cost of writing it element by element through the accessors shows as a
// ratio:
//   zun_nn_x_dilation_bench --benchmark_filter=.
// bytes_per_second counts the dilated weight's bytes in both cases.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor_base.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_x_dilation.h"

namespace {

const zun_nn_tensor_shape kWeight = {256, 3, 7, 7};
const zun_nn_tensor_shape kDilated = {256, 3, 25, 7};  // 4 x (7 - 1) + 1 taps
constexpr int64_t kDilatedBytes = 256 * 3 * 25 * 7;

std::unique_ptr<zun_nn_tensor_base> make(const zun_nn_tensor_shape& shape) {
    const zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 3, true, false);
    auto t = std::make_unique<zun_nn_tensor_base>("weight", ZUN_NN_INT8, shape, quant);
    t->storage().layout.set_default(static_cast<int>(shape.size()));
    t->alloc_storage();
    for (uint32_t i = 0; i < t->storage().byte_size; ++i) {
        t->storage().data[i] = static_cast<uint8_t>(i * 7u + 3u);
    }
    return t;
}

void set_rate(benchmark::State& state) { state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDilatedBytes); }

void BM_memcpy_dilated_bytes(benchmark::State& state) {
    std::vector<uint8_t> src(kDilatedBytes, 1);
    std::vector<uint8_t> dst(kDilatedBytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

void BM_x_dilation_int8_d4(benchmark::State& state) {
    const std::unique_ptr<zun_nn_tensor_base> source = make(kWeight);
    const std::unique_ptr<zun_nn_tensor_base> destination = make(kDilated);
    const zun_nn_graph_transform_ixo_x_dilation transform(*zun_nn_factory::get());
    for (auto _ : state) {
        const int status = transform.expand_weight<int8_t>(*source, *destination);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

BENCHMARK(BM_memcpy_dilated_bytes);
BENCHMARK(BM_x_dilation_int8_d4);

}  // namespace

BENCHMARK_MAIN();
