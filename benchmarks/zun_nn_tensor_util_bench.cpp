// The reference kernels beside a plain memcpy of the same bytes, so the cost
// of element-by-element access through the accessor shows as a ratio:
//   zun_nn_tensor_util_bench --benchmark_filter=.
// Every case moves 2^20 elements; bytes_per_second counts the input bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor_base.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

constexpr int32_t kElements = 1 << 20;
// NCHW with 2^20 elements: 1 x 64 x 128 x 128.
const zun_nn_tensor_shape kNchw = {1, 64, 128, 128};

std::unique_ptr<zun_nn_tensor_base> make(zun_nn_data_type type, const zun_nn_tensor_shape& shape) {
    auto t = std::make_unique<zun_nn_tensor_base>("bench", type, shape, zun_nn_quant());
    t->storage().layout.set_default(static_cast<int>(shape.size()));
    t->alloc_storage();
    for (uint32_t i = 0; i < t->storage().byte_size; ++i) {
        t->storage().data[i] = static_cast<uint8_t>(i * 7u + 3u);
    }
    return t;
}

void set_rate(benchmark::State& state, int64_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_memcpy_1M_bytes(benchmark::State& state) {
    std::vector<uint8_t> src(kElements, 1);
    std::vector<uint8_t> dst(kElements, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, kElements);
}

void BM_memcpy_4M_bytes(benchmark::State& state) {
    std::vector<uint8_t> src(4u * kElements, 1);
    std::vector<uint8_t> dst(4u * kElements, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, 4 * kElements);
}

void BM_relayout_nchw_to_nhwc_int8(benchmark::State& state) {
    auto in = make(ZUN_NN_INT8, kNchw);
    auto out = make(ZUN_NN_INT8, kNchw);
    zun_nn_data_layout nhwc;
    nhwc.set_default(4);
    nhwc.order = {0, 2, 3, 1};
    for (auto _ : state) {
        if (zun_nn_tensor_util::relayout(*in, *out, nhwc) != 0) {
            state.SkipWithError("relayout failed");
            break;
        }
        benchmark::DoNotOptimize(out->storage().data);
    }
    set_rate(state, kElements);
}

// The same-order relayout is the byte-copy fast path: it should match memcpy.
void BM_relayout_same_order_int8(benchmark::State& state) {
    auto in = make(ZUN_NN_INT8, kNchw);
    auto out = make(ZUN_NN_INT8, kNchw);
    zun_nn_data_layout nchw;
    nchw.set_default(4);
    for (auto _ : state) {
        if (zun_nn_tensor_util::relayout(*in, *out, nchw) != 0) {
            state.SkipWithError("relayout failed");
            break;
        }
        benchmark::DoNotOptimize(out->storage().data);
    }
    set_rate(state, kElements);
}

// Elementwise arithmetic on INT8 is carried by multiply (add, subtract and
// divide take FLOAT32 and INT64 only); the loop is the same binary kernel.
void BM_multiply_int8(benchmark::State& state) {
    auto a = make(ZUN_NN_INT8, kNchw);
    auto b = make(ZUN_NN_INT8, kNchw);
    auto out = make(ZUN_NN_INT8, kNchw);
    for (auto _ : state) {
        if (zun_nn_tensor_util::multiply(*a, *b, *out) != 0) {
            state.SkipWithError("multiply failed");
            break;
        }
        benchmark::DoNotOptimize(out->storage().data);
    }
    set_rate(state, kElements);
}

void BM_add_float32(benchmark::State& state) {
    auto a = make(ZUN_NN_FLOAT32, kNchw);
    auto b = make(ZUN_NN_FLOAT32, kNchw);
    auto out = make(ZUN_NN_FLOAT32, kNchw);
    // Finite values: the byte pattern above may spell NaNs.
    for (auto* t : {a.get(), b.get()}) {
        float* f = reinterpret_cast<float*>(t->storage().data);
        for (int32_t i = 0; i < kElements; ++i) {
            f[i] = static_cast<float>(i % 251);
        }
    }
    for (auto _ : state) {
        if (zun_nn_tensor_util::add(*a, *b, *out) != 0) {
            state.SkipWithError("add failed");
            break;
        }
        benchmark::DoNotOptimize(out->storage().data);
    }
    set_rate(state, 4 * kElements);
}

// Padding H and W of the NCHW tensor by one on each side (a 3x3 convolution's
// input); the rate counts the input bytes.
void BM_pad_spatial_int8(benchmark::State& state) {
    auto in = make(ZUN_NN_INT8, kNchw);
    auto out = make(ZUN_NN_INT8, {1, 64, 130, 130});
    const std::vector<std::pair<int, int>> pads = {{0, 0}, {0, 0}, {1, 1}, {1, 1}};
    for (auto _ : state) {
        if (zun_nn_tensor_util::pad(*in, *out, pads) != 0) {
            state.SkipWithError("pad failed");
            break;
        }
        benchmark::DoNotOptimize(out->storage().data);
    }
    set_rate(state, kElements);
}

// Every second channel of the NCHW tensor (half its bytes, counted as read).
void BM_slice_every_second_channel_int8(benchmark::State& state) {
    auto in = make(ZUN_NN_INT8, kNchw);
    auto out = make(ZUN_NN_INT8, {1, 32, 128, 128});
    for (auto _ : state) {
        if (zun_nn_tensor_util::slice(in.get(), out.get(), {0}, {1}, {2}) != 0) {
            state.SkipWithError("slice failed");
            break;
        }
        benchmark::DoNotOptimize(out->storage().data);
    }
    set_rate(state, kElements / 2);
}

// Sums over C, H and W of a [64, 16, 32, 32] weight (one per output channel).
void BM_reduce_sum_per_channel_int8(benchmark::State& state) {
    auto in = make(ZUN_NN_INT8, {64, 16, 32, 32});
    auto out = make(ZUN_NN_INT32, {64, 1, 1, 1});
    for (auto _ : state) {
        if (zun_nn_tensor_util::reduce_sum(*in, *out, {1, 2, 3}) != 0) {
            state.SkipWithError("reduce_sum failed");
            break;
        }
        benchmark::DoNotOptimize(out->storage().data);
    }
    set_rate(state, kElements);
}

}  // namespace

BENCHMARK(BM_memcpy_1M_bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_relayout_same_order_int8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_relayout_nchw_to_nhwc_int8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_multiply_int8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pad_spatial_int8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_slice_every_second_channel_int8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_reduce_sum_per_channel_int8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy_4M_bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_add_float32)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
