// A host's max pool takes the maximum of the input elements its window holds:
// a padded tap never wins. The layers pad with a fill value, so the pool's
// padding must fill with the lowest value, not the zero that used to beat
// every negative element at the borders. A PAD of zeros in front of a max
// pool still means zeros, and the two must not be confused when the PAD
// folds into the pool.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
// The accelerator's fused pool and the software max pool, and where each
// keeps its fill value.
constexpr uint32_t kFusedMaxPool = 70;
constexpr size_t kFusedFillOffset = 42;
constexpr uint32_t kSoftwareMaxPool = 5;
constexpr size_t kSoftwareFillOffset = 68;
constexpr uint32_t kPadLayer = 58;

host_tensor map(uint32_t id, const std::string& name, uint32_t extent, int32_t type) {
    return brem_test::corrections::activation(id, name, {1, extent, extent, 8}, type);
}

// MAX_POOL "pool" 3 x 3, stride 1, with `pads` on every side.
host_op max_pool(const host_tensor& in, const host_tensor& out, int32_t pads) {
    host_op op = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "pool", in, out);
    op.property(brem_test::int_property(0, {3, 3}))
        .property(brem_test::int_property(1, {1, 1}))
        .property(brem_test::int_property(2, {pads, pads, pads, pads}));
    return op;
}

// input [1, 4, 4, 8] -> (PAD of zeros, one on each side of H and W) ->
// max pool with `pool_pads` -> output of the input's extent plus what the
// PAD adds.
std::vector<host_op> network(int32_t type, bool pad_in_front, int32_t pool_pads) {
    const host_tensor in = map(1, "input", 4, type);
    if (!pad_in_front) {
        const host_tensor out = map(2, "pooled", 4 + 2 * pool_pads - 2, type);
        return {brem_test::graph_input(in), max_pool(in, out, pool_pads), brem_test::graph_output(out)};
    }
    const host_tensor padded = map(2, "padded", 6, type);
    const host_tensor out = map(3, "pooled", 6 + 2 * pool_pads - 2, type);
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "pad", in, padded);
    pad.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0, 0, 1, 1, 1, 1, 0, 0}));
    return {brem_test::graph_input(in), pad, max_pool(padded, out, pool_pads), brem_test::graph_output(out)};
}

struct fill_row {
    const char* name;
    int32_t type;
    bool pad_in_front;
    int32_t pool_pads;
    uint32_t pool_layer;
    // The fill the pool's layer holds: the stored INT8 value, or the float's bits.
    uint32_t fill_bits;
    bool pad_layer_stays;
};
void PrintTo(const fill_row& row, std::ostream* os) { *os << row.name; }

uint32_t float_bits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

class MaxPoolFillTest : public refusal_test, public ::testing::WithParamInterface<fill_row> {};

TEST_P(MaxPoolFillTest, PaddedTapsHoldWhatTheHostMeans) {
    const fill_row& row = GetParam();
    ASSERT_EQ(compile(network(row.type, row.pad_in_front, row.pool_pads), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              brem_test::networks::kOk)
        << mLog;
    const zun_test_ixo_model read = model();
    ASSERT_TRUE(read.faults.empty()) << read.faults_text();
    const zun_test_ixo_layer* pool = nullptr;
    bool pad_layer = false;
    for (const zun_test_ixo_layer& layer : read.layers) {
        pool = layer.op_code == row.pool_layer ? &layer : pool;
        pad_layer = pad_layer || layer.op_code == kPadLayer;
    }
    ASSERT_NE(pool, nullptr) << "no max pool layer";
    if (row.type == kInt8) {
        ASSERT_GE(pool->bytes.size(), kFusedFillOffset + 2);
        int16_t fill = 0;
        std::memcpy(&fill, pool->bytes.data() + kFusedFillOffset, sizeof(fill));
        EXPECT_EQ(fill, static_cast<int16_t>(row.fill_bits));
    } else {
        ASSERT_GE(pool->bytes.size(), kSoftwareFillOffset + 4);
        uint32_t fill = 0;
        std::memcpy(&fill, pool->bytes.data() + kSoftwareFillOffset, sizeof(fill));
        EXPECT_EQ(fill, row.fill_bits);
    }
    EXPECT_EQ(pad_layer, row.pad_layer_stays);
}

// The graph stages keep what every padded tap holds: the evaluator reads a
// max pool's padding as its fill value, so a PAD of zeros folded into a pool
// that still filled with the lowest value would show at the borders.
TEST_P(MaxPoolFillTest, GraphStagesKeepTheNumbers) {
    const fill_row& row = GetParam();
    for (uint32_t seed : {3u, 4u}) {
        EXPECT_EQ(oracle(network(row.type, row.pad_in_front, row.pool_pads), seed), "") << seed;
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), brem_test::networks::kOk);
    }
}

// Worked for an INT8 input on the step 0.05 with offset 0 holding -1.0
// (stored -20) everywhere: a corner window of the host's pool holds four
// elements, all -1.0, so the pool gives -1.0. Filling with the lowest
// stored value -128 keeps max(-20, -128) = -20; the zero it used to fill
// with gave 0. After a PAD of zeros the corner window holds those zeros too,
// and the pool gives 0: the folded pool fills with the stored zero, 0.
// A float pool fills with the lowest float, 0xff7fffff.
INSTANTIATE_TEST_SUITE_P(
    Rows, MaxPoolFillTest,
    ::testing::Values(
        fill_row{"int8_pool_padding_fills_the_lowest_value", kInt8, false, 1, kFusedMaxPool, 0xff80u, false},
        fill_row{"int8_zero_pad_folds_into_an_unpadded_pool_as_zeros", kInt8, true, 0, kFusedMaxPool, 0u, false},
        fill_row{"int8_zero_pad_in_front_of_a_padded_pool_stays", kInt8, true, 1, kFusedMaxPool, 0xff80u, true},
        fill_row{"float_pool_padding_fills_the_lowest_float", kFloat, false, 1, kSoftwareMaxPool,
                 float_bits(std::numeric_limits<float>::lowest()), false}),
    [](const ::testing::TestParamInfo<fill_row>& info) { return std::string(info.param.name); });

}  // namespace
