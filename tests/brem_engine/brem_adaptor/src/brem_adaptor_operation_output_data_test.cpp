// An operation computes its outputs: data given with an output's record was
// dropped, and the model was the one without it. add_node now refuses such
// an operation, naming the node and the tensor, before anything reaches the
// graph. RAW storage of 0 bytes and NONE storage are no data and compile;
// data on a graph input's tensor still makes it a constant.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::corrections::activation;
using brem_test::networks::refusal_test;

const dims_t kMap{1, 8, 8, 16};
constexpr size_t kElements = 8 * 8 * 16;

// A ReLU output [1, 8, 8, 16] INT8 on the step 0.05, stored as `storage`
// with `bytes` bytes of 3 (0.15).
host_tensor relu_out(int32_t storage, size_t bytes) {
    host_tensor t = activation(2, "relu_out", kMap);
    t.storage = storage;
    t.bytes.assign(bytes, 3);
    return t;
}

// input -> ReLU "relu_1" -> relu_out (stored as given) -> output; the graph
// output's record carries no data.
std::vector<host_op> relu_network(int32_t storage, size_t bytes) {
    return {brem_test::graph_input(activation(1, "input", kMap)),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_1", activation(1, "input", kMap), relu_out(storage, bytes)),
            brem_test::graph_output(activation(2, "relu_out", kMap))};
}

struct storage_row {
    const char* name;
    int32_t storage;
    size_t bytes;
};
void PrintTo(const storage_row& row, std::ostream* os) { *os << row.name; }

const storage_row kNoData[] = {
    {"none", BREM_ADAPTOR_STORAGE_TYPE_NONE, 0},
    {"raw_of_0_bytes", BREM_ADAPTOR_STORAGE_TYPE_RAW, 0},
};

class OutputWithoutDataTest : public refusal_test, public ::testing::WithParamInterface<storage_row> {};

TEST_P(OutputWithoutDataTest, Compiles) { expect_compiles(relu_network(GetParam().storage, GetParam().bytes)); }

// relu(-0.5) = 0 and relu(0.75) = 0.75 on every element, whatever the
// output's record held.
TEST_P(OutputWithoutDataTest, ComputesTheRelu) {
    ASSERT_EQ(oracle(relu_network(GetParam().storage, GetParam().bytes), 3), "");
    expect_staged_outputs(-0.5, {{"relu_out", 0.0}}, kElements);
    expect_staged_outputs(0.75, {{"relu_out", 0.75}}, kElements);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputWithoutDataTest, ::testing::ValuesIn(kNoData),
                         [](const auto& info) { return std::string(info.param.name); });

const storage_row kWithData[] = {
    // The whole tensor: 8 x 8 x 16 INT8 elements.
    {"raw_of_1024_bytes", BREM_ADAPTOR_STORAGE_TYPE_RAW, 1024},
    // Bytes that are not the tensor's size are data all the same.
    {"raw_of_1_byte", BREM_ADAPTOR_STORAGE_TYPE_RAW, 1},
};

class OutputWithDataTest : public refusal_test, public ::testing::WithParamInterface<storage_row> {};

TEST_P(OutputWithDataTest, IsRefusedByAddNodeNamingNodeAndTensor) {
    EXPECT_EQ(compile(relu_network(GetParam().storage, GetParam().bytes), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              BREM_ADAPTOR_ERROR_NODE);
    const std::string line = "node relu_1 (RELU) refused: tensor relu_out is an output of the operation but carries "
                             "data (" +
                             std::to_string(GetParam().bytes) + " bytes)";
    EXPECT_NE(mLog.find(line), std::string::npos) << mLog;
    // Nothing of the ReLU reached the graph: only the graph input is there.
    EXPECT_EQ(graph()->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputWithDataTest, ::testing::ValuesIn(kWithData),
                         [](const auto& info) { return std::string(info.param.name); });

// The handler refuses the output with data before it makes a node; the same
// data on a graph input's tensor makes that tensor a constant.
TEST(OperationOutputDataFunctions, HandlerRefusesTheOutputAndAGraphInputStaysAConstant) {
    host_op relu = brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_1", activation(1, "input", kMap),
                                    relu_out(BREM_ADAPTOR_STORAGE_TYPE_RAW, 1024));
    host_op input = brem_test::graph_input(relu_out(BREM_ADAPTOR_STORAGE_TYPE_RAW, 1024));
    zun_nn_graph* graph = brem_adaptor_to_zun::init("g");
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(brem_adaptor_to_zun::handle_common_node(graph, relu.config(), OP_NODE, RELU, 1, 1), nullptr);
    EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
    zun_nn_node* constant = brem_adaptor_to_zun::handle_input(graph, input.config());
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_EQ(brem_adaptor_to_zun::deinit(graph), BREM_ADAPTOR_SUCCESS);
}

}  // namespace
