// Formatting steps beside a plain memcpy of the same bytes, so their cost
// shows as a ratio:
//   ixo_data_format_bench --benchmark_filter=.
// Every case reads 2^20 weight bytes; bytes_per_second counts them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "weight_format/ixo_data_format.h"
#include "weight_format/steps/ixo_data_format_conv_interleave.h"
#include "weight_format/steps/ixo_data_format_packing.h"
#include "weight_format/steps/ixo_data_format_slice_csl.h"

namespace {

// Doubles as byte length and element count, since elements are one byte wide. It must equal the
// product of the shape in weight(): 1024 * 64 * 4 * 4 = 1,048,576, so change both together.
constexpr uint32_t kBytes = 1u << 20;

// A convolution weight of 2^20 one-byte elements: 1024 output channels of
// 64 channels at 4 x 4 positions.
std::vector<uint8_t> weight_bytes() {
    std::vector<uint8_t> bytes(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) {
        // The cast keeps the low byte: 3, 10, 17 and so on. As 7 is odd, each run of 256
        // consecutive elements holds every byte value once.
        bytes[i] = static_cast<uint8_t>(i * 7u + 3u);
    }
    return bytes;
}

// The buffer borrows the vector's storage, so the vector must outlive every process() call made on
// it. A bit_width below 8 leaves the layout at one byte per element.
ixo_data_format_buffer weight(std::vector<uint8_t>& bytes, int bit_width) {
    ixo_data_format_buffer b;
    b.data = bytes.data();
    b.len = kBytes;
    b.elem_size = 1;
    b.bit_width = bit_width;
    b.shape = {1024, 64, 4, 4};
    return b;
}

// One step object serves all iterations, with no reset between them. A nonzero status from
// process() marks the run as failed and leaves the loop.
void run(benchmark::State& state, ixo_data_format& step, const ixo_data_format_buffer& in) {
    for (auto _ : state) {
        if (step.process(in) != 0) {
            state.SkipWithError("process failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void BM_memcpy_1M_bytes(benchmark::State& state) {
    std::vector<uint8_t> src = weight_bytes();
    std::vector<uint8_t> dst(kBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

// 8-bit groups of the version-4 accelerator: 8 rows, 8 columns.
void BM_conv_interleave_8bit(benchmark::State& state) {
    std::vector<uint8_t> bytes = weight_bytes();
    // create() hands back a base pointer, and the unchecked downcast is right only while the type
    // constant matches the class named here; change them together.
    std::unique_ptr<ixo_data_format_conv_interleave> step(
        static_cast<ixo_data_format_conv_interleave*>(ixo_data_format::create(IXO_DATA_FORMAT_CONV_INTERLEAVE)));
    step->set_interleave_rows(8);
    step->set_interleave_cols(8);
    run(state, *step, weight(bytes, 8));
}

void BM_slice_csl(benchmark::State& state) {
    std::vector<uint8_t> bytes = weight_bytes();
    std::unique_ptr<ixo_data_format_slice_csl> step(
        static_cast<ixo_data_format_slice_csl*>(ixo_data_format::create(IXO_DATA_FORMAT_SLICE_CSL)));
    // Takes the Arg value of the registration below: 1 or 4 slices.
    step->set_num_slices(static_cast<unsigned short>(state.range(0)));
    run(state, *step, weight(bytes, 8));
}

// Throughput still counts the one-byte input elements, not the 4-bit widths.
void BM_pack_4bit(benchmark::State& state) {
    std::vector<uint8_t> bytes = weight_bytes();
    std::unique_ptr<ixo_data_format> step(ixo_data_format::create(IXO_DATA_FORMAT_PACKING));
    run(state, *step, weight(bytes, 4));
}

}  // namespace

BENCHMARK(BM_memcpy_1M_bytes);
BENCHMARK(BM_conv_interleave_8bit);
BENCHMARK(BM_slice_csl)->Arg(1)->Arg(4);
BENCHMARK(BM_pack_4bit);
BENCHMARK_MAIN();
