#include "transforms/accelerator/requantize/zun_nn_graph_transform_merge_requant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/transforms/accelerator/requantize/zun_test_requant_kit.h"

namespace {

using zun_test_requant::desc;

const zun_nn_quant kIn(ZUN_NN_QUANT_TF8, 0.1f, 0, true, false);
const zun_nn_quant kWide(ZUN_NN_QUANT_TF32, 0.001f, 0, true, false);
const zun_nn_quant kMid(ZUN_NN_QUANT_TF16, 0.01f, 0, true, false);
const zun_nn_quant kLast(ZUN_NN_QUANT_TF8, 0.05f, 3, true, false);

// in -> the named QUANTIZE nodes (ids from 1, records in order) -> out.
zun_test_graph quantize_chain(const std::vector<std::string>& names, const std::vector<zun_nn_quant>& records) {
    std::vector<zun_test_kit_node> nodes = {{"in", 0, INPUT_NODE, NOP, desc(kIn)}};
    std::vector<std::string> path = {"in"};
    for (size_t i = 0; i < names.size(); ++i) {
        nodes.push_back({names[i], static_cast<int32_t>(i + 1), OP_NODE, QUANTIZE, desc(records[i])});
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
    };
    for (const row& r : {row{{"a", "b"}, {kWide, kLast}}, row{{"a", "b", "c"}, {kWide, kMid, kLast}}}) {
        zun_test_graph g = quantize_chain(r.names, r.records);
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

TEST_F(MergeRequantTest, FloatGraphIsLeftAlone) {
    zun_test_graph g = quantize_chain({"a", "b"}, {kWide, kLast});
    ASSERT_TRUE(g);
    g.graph->graph_type() = ZUN_NN_GRAPH_FLOAT;
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

TEST_F(MergeRequantTest, SingleQuantizeIsKept) {
    zun_test_graph g = quantize_chain({"a"}, {kLast});
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

}  // namespace
