/*
 * Runs the layer-mapping stage over short chains and checks the per-layer entries it leaves in the
 * compiler. The fixture plants a leftover entry before each test, so both outcomes also show that
 * compile replaces the list instead of appending to it. A good graph gives one entry per tensor of
 * the chain, in chain order, while a repeated tensor name gives an error and an empty list.
 */
#include "compiler/stages/zun_nn_compiler_graph_perlayer_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/zun_nn_compiler_ixo.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/compiler/stages/zun_test_stages.h"

namespace {

using zun_test_stages::chain_graph;

// (name, shape) of every entry.
std::vector<std::pair<std::string, std::vector<int32_t>>> entries(zun_nn_compiler_ixo& compiler) {
    std::vector<std::pair<std::string, std::vector<int32_t>>> list;
    for (const auto& entry : compiler.get_perlayers()) {
        list.emplace_back(entry->src_data, entry->src_shape);
    }
    return list;
}

class LayerMapping : public ::testing::Test {
protected:
    LayerMapping() {
        // What an earlier run left.
        compiler.get_perlayers().push_back(std::make_unique<zun_nn_perlayer_info>());
        // The name makes a survivor easy to spot: it would come first in the compared list.
        compiler.get_perlayers().back()->src_data = "stale";
    }

    zun_nn_compiler_ixo compiler;
    zun_nn_compiler_graph_perlayer_map stage{compiler};
};

// in -> a -> b -> out, with a constant k feeding nothing the map looks at.
TEST_F(LayerMapping, OneEntryPerProducedTensor) {
    zun_test_graph g = chain_graph({{"a", RELU, 1, false, {2, 3}}, {"b", RELU, 1}});
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "k", 50, {{1, 4}, ZUN_NN_INT8}, {1, 2, 3, 4}), nullptr);
    EXPECT_EQ(stage.name(), "layer_mapping");
    EXPECT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    // The graph input counts as a producer, so in:0 is listed, while out and the constant k add
    // nothing. Only a was given a shape of its own.
    const std::vector<std::pair<std::string, std::vector<int32_t>>> expected = {
        {"in:0", {1, 32}}, {"a:0", {2, 3}}, {"b:0", {1, 32}}};
    EXPECT_EQ(entries(compiler), expected);
    for (const auto& entry : compiler.get_perlayers()) {
        // The stage fills in just the name and the shape, so the remaining fields must keep their
        // zero or empty values.
        EXPECT_EQ(entry->layer_id, 0);
        EXPECT_EQ(entry->tensor_id, 0);
        EXPECT_TRUE(entry->shape.empty());
        EXPECT_TRUE(entry->ixo_layout.empty());
        EXPECT_EQ(entry->num_per_slice, 0);
    }
    // The entries are copies: the graph may change afterwards.
    g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {6};
    EXPECT_EQ(entries(compiler), expected);
    EXPECT_EQ(compiler.destroy_perlayer(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(compiler.get_perlayers().empty());
}

TEST_F(LayerMapping, TwoTensorsOfOneNameLeaveTheListEmpty) {
    zun_test_graph g = chain_graph({{"a", RELU, 1}, {"b", RELU, 1}});
    ASSERT_TRUE(g);
    // Now a and b both produce "a:0", which makes the name useless as a key.
    g["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "a:0";
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
    // Neither the stale entry nor the entries of in and the first a:0 may remain after the
    // failure.
    EXPECT_TRUE(compiler.get_perlayers().empty());
}

}  // namespace
