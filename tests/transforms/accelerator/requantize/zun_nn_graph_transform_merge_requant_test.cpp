#include "transforms/accelerator/requantize/zun_nn_graph_transform_merge_requant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_forward.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/requantize/zun_test_requant_kit.h"

namespace {

using zun_test_requant::desc;

const zun_nn_quant kIn(ZUN_NN_QUANT_TF8, 0.1f, 0, true, false);
const zun_nn_quant kWide(ZUN_NN_QUANT_TF32, 0.001f, 0, true, false);
const zun_nn_quant kMid(ZUN_NN_QUANT_TF16, 0.01f, 0, true, false);
const zun_nn_quant kLast(ZUN_NN_QUANT_TF8, 0.05f, 3, true, false);

// in -> the named QUANTIZE nodes (ids from 1, records in order) -> out;
// the graph holds the QUANTIZE nodes in chain order, or last first.
zun_test_graph quantize_chain(const std::vector<std::string>& names, const std::vector<zun_nn_quant>& records,
                              bool last_first = false) {
    std::vector<zun_test_kit_node> nodes = {{"in", 0, INPUT_NODE, NOP, desc(kIn)}};
    std::vector<std::string> path = {"in"};
    for (size_t i = 0; i < names.size(); ++i) {
        const size_t k = last_first ? names.size() - 1 - i : i;
        nodes.push_back({names[k], static_cast<int32_t>(k + 1), OP_NODE, QUANTIZE, desc(records[k])});
        path.push_back(names[i]);
    }
    nodes.push_back({"out", 9, OUTPUT_NODE});
    path.push_back("out");
    return zun_test_accel::fixed_point(zun_test_kit_build(nodes, {path}));
}

class MergeRequantTest : public ::testing::Test {
protected:
    zun_test_requant::transform_fixture<zun_nn_graph_transform_merge_requant> f_;
};

TEST_F(MergeRequantTest, NameAndInfo) {
    EXPECT_EQ(f_.transform.name(), "merge_requant");
    EXPECT_EQ(f_.transform.info(), "merge sequencial requants into the last one");
}

// The last QUANTIZE of a chain requantizes straight from the chain's input
// and keeps its own record.
TEST_F(MergeRequantTest, ChainsCollapseOntoTheirLastNode) {
    struct row {
        std::vector<std::string> names;
        std::vector<zun_nn_quant> records;
        bool last_first;
    };
    // Listed last first, the match (b, c) comes before (a, b): merging it
    // first would delete b while (a, b) still holds it.
    for (const row& r : {row{{"a", "b"}, {kWide, kLast}, false}, row{{"a", "b", "c"}, {kWide, kMid, kLast}, false},
                         row{{"a", "b", "c"}, {kWide, kMid, kLast}, true},
                         row{{"a", "b", "c", "d"}, {kWide, kWide, kMid, kLast}, true}}) {
        zun_test_graph g = quantize_chain(r.names, r.records, r.last_first);
        ASSERT_TRUE(g);
        f_.changed = false;
        ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
        EXPECT_TRUE(f_.changed);
        zun_test_graph want = quantize_chain({r.names.back()}, {kLast});
        ASSERT_TRUE(want);
        want[r.names.back()]->id() = static_cast<int32_t>(r.names.size());
        EXPECT_EQ(zun_test_transform_difference(*g.graph, *want.graph), "");
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

// a feeds two QUANTIZE nodes: removing it would leave one of them without
// the record it reads.
TEST_F(MergeRequantTest, QuantizeFeedingTwoIsKept) {
    zun_test_graph g =
        zun_test_accel::fixed_point(zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, desc(kIn)},
                                                        {"a", 1, OP_NODE, QUANTIZE, desc(kWide)},
                                                        {"b", 2, OP_NODE, QUANTIZE, desc(kLast)},
                                                        {"c", 3, OP_NODE, QUANTIZE, desc(kMid)},
                                                        {"out1", 4, OUTPUT_NODE},
                                                        {"out2", 5, OUTPUT_NODE}},
                                                       {{"in", "a", "b", "out1"}, {"c", "out2"}}, {{"a", 0, "c", 0}}));
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

// What the graph computes for the input values (raw INT8 of kIn): every
// QUANTIZE left on the path requantizes with its own forward(); the last
// one's raw INT16 output.
std::vector<int16_t> chain_output(const zun_test_graph& g, const std::vector<std::string>& names,
                                  const std::vector<int8_t>& input) {
    const zun_nn_node* last = zun_test_forward(g, "in", input, names);
    return last != nullptr ? zun_test::read_raw<int16_t>(*last->get_tensor(ZUN_NN_PORT_OUTPUT, 0))
                           : std::vector<int16_t>{};
}

struct numbers_row {
    const char* name;
    zun_nn_quant first;
    zun_nn_quant second;
    bool merged;
    std::vector<int16_t> expected;  // the chain's output, before and after
};
void PrintTo(const numbers_row& row, std::ostream* os) { *os << row.name; }

const zun_nn_quant kNarrowFine(ZUN_NN_QUANT_TF8, 0.01f, 0, true, false);
const zun_nn_quant kWideFiner(ZUN_NN_QUANT_TF16, 0.001f, 0, true, false);
const zun_nn_quant kWideCoarse(ZUN_NN_QUANT_TF16, 0.1f, 0, true, false);
const zun_nn_quant kWideFine(ZUN_NN_QUANT_TF16, 0.01f, 0, true, false);

// x = 0.5, 5.0, -5.0, 0 (raw 5, 50, -50, 0 at scale 0.1).
const numbers_row kNumberRows[] = {
    // a clamps at 1.27 / -1.28 where b holds 32.767: merging would give
    // 500, 5000, -5000.
    {"first_clamps_what_the_second_keeps", kNarrowFine, kWideFiner, false, {500, 1270, -1280, 0}},
    // a rounds to 0.1 where b keeps 0.01 (0.05 would become 0.1): these
    // inputs lie on a's grid, but a coarser first step is not merged.
    {"first_step_coarser", kWideCoarse, kWideFine, false, {50, 500, -500, 0}},
    // a (32 bits at 0.001) holds b's range at a finer step: one
    // requantization does the same.
    {"first_covers_the_second", kWide, kWideFine, true, {50, 500, -500, 0}},
};

class MergeRequantNumbersTest : public ::testing::TestWithParam<numbers_row> {
protected:
    zun_test_requant::transform_fixture<zun_nn_graph_transform_merge_requant> f_;
};

TEST_P(MergeRequantNumbersTest, TheChainComputesTheSame) {
    const numbers_row& row = GetParam();
    const std::vector<int8_t> x = {5, 50, -50, 0};
    zun_test_graph before = quantize_chain({"a", "b"}, {row.first, row.second});
    ASSERT_TRUE(before);
    EXPECT_EQ(chain_output(before, {"a", "b"}, x), row.expected);

    zun_test_graph g = quantize_chain({"a", "b"}, {row.first, row.second});
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(f_.changed, row.merged);
    EXPECT_EQ(g.graph->get_node_by_name("a") == nullptr, row.merged);
    EXPECT_EQ(chain_output(g, {"a", "b"}, x), row.expected);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, MergeRequantNumbersTest, ::testing::ValuesIn(kNumberRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MergeRequantTest, FloatGraphIsLeftAlone) {
    zun_test_graph g = quantize_chain({"a", "b"}, {kWide, kLast});
    ASSERT_TRUE(g);
    g.graph->graph_type() = ZUN_NN_GRAPH_FLOAT;
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

// INT8 input without quantization: neither QUANTIZE has a step to
// requantize from, and the first, which reads it, stays to be refused.
TEST_F(MergeRequantTest, QuantizeReadingUnquantizedIntegersIsKept) {
    for (zun_nn_data_type type : {ZUN_NN_INT8, ZUN_NN_UINT8}) {
        zun_test_graph g = zun_test_accel::fixed_point(
            zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, zun_test_tensor_desc{{1, 4}, type, zun_nn_quant()}},
                                {"a", 1, OP_NODE, QUANTIZE, desc(kWide)},
                                {"b", 2, OP_NODE, QUANTIZE, desc(kLast)},
                                {"out", 3, OUTPUT_NODE}},
                               {{"in", "a", "b", "out"}}));
        ASSERT_TRUE(g);
        EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
    }
}

TEST_F(MergeRequantTest, SingleQuantizeIsKept) {
    zun_test_graph g = quantize_chain({"a"}, {kLast});
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

}  // namespace
