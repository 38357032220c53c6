// A pool's window, stride and pads reach the layer whole. The fused pool
// layer keeps one byte per window entry: a window past 255 (a kernel of 300
// would read 44 there, and the device pool windows of 44 rows) goes to the
// software pool layers, whose records hold 32-bit windows (the max pool's
// pads 16-bit), and a window a byte holds stays fused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_ixo_dimensions.h"
#include "tests/common/zun_test_ixo_stage_records.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;

constexpr uint32_t kMaxPool = 5;
constexpr uint32_t kAvgPool = 53;
constexpr uint32_t kFusedMaxPool = 70;
constexpr uint32_t kPadLayer = 58;
// The PAD layer's (before, after) int32 pairs, four of them, from byte 24.
constexpr size_t kPadPairsAt = 24;
constexpr size_t kPadPairs = 4;

// [1, height, 1, channels] INT8 on 0.05.
host_tensor column(uint32_t id, const std::string& name, uint32_t height, uint32_t channels) {
    return brem_test::corrections::activation(id, name, {1, height, 1, channels}, kInt8, 0.05f);
}

// The host's pool of a (kernel x 1) window with (stride x 1) steps and, when
// given, the pads (top, bottom, left, right).
host_op pool(BremAdaptor_OpType_t code, const host_tensor& in, const host_tensor& out, int32_t kernel,
             int32_t stride, const std::vector<int32_t>& pads) {
    host_op op = brem_test::unary(code, "pool", in, out);
    op.property(brem_test::int_property(0, {kernel, 1})).property(brem_test::int_property(1, {stride, 1}));
    if (!pads.empty()) {
        op.property(brem_test::int_property(2, pads));
    }
    return op;
}

// Three entries of `width` bytes (4 unsigned, 2 signed, 1 unsigned) `step`
// bytes apart from byte `at` of the record.
std::vector<int64_t> entries(const zun_test_ixo_layer& layer, size_t at, size_t step, size_t width) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < 3; ++i) {
        const size_t from = at + i * step;
        if (from + width > layer.bytes.size()) {
            return {};
        }
        uint32_t word = 0;
        std::memcpy(&word, layer.bytes.data() + from, width);
        out.push_back(width == 2 ? static_cast<int16_t>(word) : static_cast<int64_t>(word));
    }
    return out;
}

struct window_row {
    const char* name;
    BremAdaptor_OpType_t code;
    uint32_t height;
    uint32_t channels;
    int32_t kernel;
    int32_t stride;
    std::vector<int32_t> pads;
    uint32_t out_height;
    uint32_t layer;
    // (depth, height, width) as the layer must hold them.
    std::vector<int64_t> kernel_held;
    std::vector<int64_t> stride_held;
    std::vector<int64_t> before_held;
    std::vector<int64_t> after_held;
    // Pads the stages move to a PAD layer in front: the (before, after)
    // pair it must hold, int32 each; none, empty.
    std::vector<int32_t> pad_layer_pair;
};
void PrintTo(const window_row& row, std::ostream* os) { *os << row.name; }

// Where each layer keeps its triples: kernel, stride, pads before, pads
// after (offset, step, width).
struct triple_at {
    size_t at;
    size_t step;
    size_t width;
};
struct layer_places {
    uint32_t layer;
    triple_at kernel, stride, before, after;
};
constexpr layer_places kPlaces[] = {
    // (before, after) int16 pairs from byte 56.
    {kMaxPool, {20, 4, 4}, {32, 4, 4}, {56, 4, 2}, {58, 4, 2}},
    {kAvgPool, {32, 4, 4}, {44, 4, 4}, {56, 4, 4}, {68, 4, 4}},
    {kFusedMaxPool, {44, 1, 1}, {47, 1, 1}, {53, 1, 1}, {56, 1, 1}},
};

class WidePoolWindowTest : public refusal_test, public ::testing::WithParamInterface<window_row> {};

TEST_P(WidePoolWindowTest, LayerHoldsTheHostsWindow) {
    const window_row& row = GetParam();
    const host_tensor in = column(1, "input", row.height, row.channels);
    const host_tensor out = column(2, "pooled", row.out_height, row.channels);
    ASSERT_EQ(compile({brem_test::graph_input(in), pool(row.code, in, out, row.kernel, row.stride, row.pads),
                       brem_test::graph_output(out)},
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              brem_test::networks::kOk)
        << mLog;
    const zun_test_ixo_model read = model();
    ASSERT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_TRUE(zun_test_ixo_dimension_faults(read).empty());
    const zun_test_ixo_layer* layer = nullptr;
    for (const zun_test_ixo_layer& l : read.layers) {
        layer = l.op_code == row.layer ? &l : layer;
    }
    ASSERT_NE(layer, nullptr) << "no layer of op code " << row.layer;
    if (!row.pad_layer_pair.empty()) {
        std::vector<std::vector<int32_t>> pairs;
        for (const zun_test_ixo_layer& l : read.layers) {
            for (size_t i = 0; l.op_code == kPadLayer && i < kPadPairs && l.bytes.size() >= kPadPairsAt + 32; ++i) {
                int32_t pair[2] = {0, 0};
                std::memcpy(pair, l.bytes.data() + kPadPairsAt + 8 * i, sizeof(pair));
                pairs.push_back({pair[0], pair[1]});
            }
        }
        EXPECT_NE(std::find(pairs.begin(), pairs.end(), row.pad_layer_pair), pairs.end()) << "no PAD layer holds it";
    }
    for (const layer_places& p : kPlaces) {
        if (p.layer != row.layer) {
            continue;
        }
        EXPECT_EQ(entries(*layer, p.kernel.at, p.kernel.step, p.kernel.width), row.kernel_held);
        EXPECT_EQ(entries(*layer, p.stride.at, p.stride.step, p.stride.width), row.stride_held);
        EXPECT_EQ(entries(*layer, p.before.at, p.before.step, p.before.width), row.before_held);
        EXPECT_EQ(entries(*layer, p.after.at, p.after.step, p.after.width), row.after_held);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WidePoolWindowTest,
    ::testing::Values(
        // 300 rows in one window: (300 - 300) / 300 + 1 = 1 row out.
        window_row{"max_300_stride_300", BREM_ADAPTOR_OP_MAX_POOL, 300, 8, 300, 300, {}, 1, kMaxPool,
                   {1, 300, 1}, {1, 300, 1}, {0, 0, 0}, {0, 0, 0}, {}},
        // (840 + 360 + 350 - 840) / 840 + 1 = 1: the stages move the pads to
        // a PAD layer in front, the pool walks the padded 1550 rows.
        window_row{"max_840_pads_360_350", BREM_ADAPTOR_OP_MAX_POOL, 840, 4, 840, 840, {360, 350, 0, 0}, 1,
                   kMaxPool, {1, 840, 1}, {1, 840, 1}, {0, 0, 0}, {0, 0, 0}, {360, 350}},
        // (302 - 300) / 1 + 1 = 3 rows.
        window_row{"avg_300_stride_1", BREM_ADAPTOR_OP_AVG_POOL, 302, 4, 300, 1, {}, 3, kAvgPool, {1, 300, 1},
                   {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {}},
        // A window a byte holds stays on the fused layer: (64 - 64) / 64 + 1.
        window_row{"max_64_stays_fused", BREM_ADAPTOR_OP_MAX_POOL, 64, 8, 64, 64, {0, 0, 0, 0}, 1, kFusedMaxPool,
                   {1, 64, 1}, {1, 64, 1}, {0, 0, 0}, {0, 0, 0}, {}}),
    zun_test_row_name());

// The reader's comparison with the stages on a binary with planted faults:
// the kernel-64 pool's window byte read as 44 (a 300 cut to a byte) and its
// output's height as 2 (layer IO entry k + 1 is layer k's), each named against the staged node's value.
TEST_F(WidePoolWindowTest, StagedComparisonNamesAPlantedRecord) {
    const host_tensor in = column(1, "input", 64, 8);
    const host_tensor out = column(2, "pooled", 1, 8);
    ASSERT_EQ(compile({brem_test::graph_input(in), pool(BREM_ADAPTOR_OP_MAX_POOL, in, out, 64, 64, {0, 0, 0, 0}),
                       brem_test::graph_output(out)},
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              brem_test::networks::kOk)
        << mLog;
    zun_nn_compiler_ixo* compiler = brem_zun_to_ixo::get_compiler(graph());
    ASSERT_NE(compiler, nullptr);
    zun_test_ixo_model read = model();
    ASSERT_TRUE(zun_test_ixo_stage_faults(read, *compiler).empty());
    size_t k = 0;
    while (k < read.layers.size() && read.layers[k].op_code != kFusedMaxPool) {
        ++k;
    }
    ASSERT_LT(k, read.layers.size());
    ASSERT_FALSE(read.io[k + 1].outputs.empty());
    read.layers[k].bytes[45] = 44;
    // Tensor records hold a map as [N, C, H, W]: [1, 8, 1, 1] here.
    read.tensors[read.io[k + 1].outputs[0]].dims[2] = 2;
    const std::string lead = "layer " + std::to_string(k) + " (op code 70) of node pool_supernode: ";
    // A layer reading the planted tensor names it as its input as well.
    std::vector<std::string> of_pool;
    for (const std::string& fault : zun_test_ixo_stage_faults(read, *compiler)) {
        if (fault.rfind(lead, 0) == 0) {
            of_pool.push_back(fault);
        } else {
            EXPECT_NE(fault.find("input dimensions (1,8,2,1), staged (1,8,1,1)"), std::string::npos) << fault;
        }
    }
    EXPECT_EQ(of_pool, (std::vector<std::string>{lead + "output dimensions (1,8,2,1), staged (1,8,1,1)",
                                                 lead + "kernel (1,44,1), staged (1,64,1)"}));
}

}  // namespace
