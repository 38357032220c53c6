/*
 * Runs the target for graph input and output nodes, which emits no layer and just handles tensor
 * records. An input node creates the record of its output tensor, registers it with the mapper and
 * marks it as graph input. An output node looks up the record its producer registered and adds the
 * graph output mark, so producers must be processed first. The mapper in the lowering environment
 * is the state they share, and it keeps the records when a target is cleaned up.
 */
#include "lowering/targets/zun_nn_target_ixo_io.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// Uses EXPECT because gtest's fatal assertions need a function that returns void. Some callers
// drop the returned list and want the status check alone.
std::vector<ixo_tensor*> listed(const zun_nn_target_ixo& target, uint32_t kinds, int expected_status = 0) {
    std::vector<ixo_tensor*> list;
    EXPECT_EQ(target.get_ixo_tensors(list, kinds), expected_status);
    return list;
}

// The default layout on every output tensor, as the graph builder leaves
// none and a record needs one.
void give_layouts(zun_test_graph& g) {
    for (const auto& entry : g.nodes) {
        zun_nn_tensor* tensor = entry.second->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        // Nodes without an output tensor on port 0 are passed over.
        if (tensor != nullptr) {
            // The default layout is set for the tensor's rank, which is 2 for a [1, 4] tensor.
            tensor->storage().layout.set_default(static_cast<int>(tensor->shape().size()));
        }
    }
}

// in -> a -> b -> out, FLOAT32 [1, 4] tensors (ids drawn by the factory).
class TargetIo : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a graph that
        // failed to build.
        ASSERT_TRUE(graph);
        give_layouts(graph);
    }

    // Makes a new target on every call. The target works on a node of the fixture's graph, so it
    // must not outlive the fixture; the tests hold it in a local.
    std::unique_ptr<zun_nn_target_ixo_io> io_on(const std::string& node) {
        return env.make_target<zun_nn_target_ixo_io>(*graph[node], -1);
    }
    zun_nn_tensor* output_of(const std::string& node) { return graph[node]->get_tensor(ZUN_NN_PORT_OUTPUT, 0); }

    // Declared before env so that it is destroyed after it: the mapper in env is keyed by tensors
    // of this graph.
    zun_test_graph graph = zun_test_chain();
    zun_test_lowering env;
};

TEST_F(TargetIo, ProducesNoLayer) {
    auto target = io_on("in");
    EXPECT_FALSE(target->can_generate_code());
    std::ostringstream code;
    // Generating still answers success, with nothing written, so a caller that skips the
    // can_generate_code test gets no error.
    EXPECT_EQ(target->generate_code(code), ZUN_NN_SUCCESS);
    EXPECT_TRUE(code.str().empty());
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // Preset to 7 so that the zeros checked below must have been written by get_mem_size.
    uint32_t first = 7;
    uint32_t second = 7;
    EXPECT_EQ(target->get_mem_size(first, second), ZUN_NN_SUCCESS);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
}

TEST_F(TargetIo, InputNodeRegistersItsMarkedRecord) {
    auto target = io_on("in");
    EXPECT_EQ(target->process(), ZUN_NN_SUCCESS);
    ixo_tensor* record = env.mapper.get_ixo_tensor(output_of("in"));
    ASSERT_NE(record, nullptr);
    // A non-constant tensor: buffer (bit 2) and graph input (bit 30).
    EXPECT_EQ(record->flags, IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_INPUT);
    // Compares pointers: the target reports the very record that the mapper holds, not a copy.
    EXPECT_EQ(listed(*target, IXO_TENSOR_KIND_OUTPUT), (std::vector<ixo_tensor*>{record}));
    EXPECT_TRUE(listed(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).empty());
    EXPECT_TRUE(listed(*target, IXO_TENSOR_KIND_INPUT).empty());
}

TEST_F(TargetIo, OutputNodeMarksTheProducersRecord) {
    auto target = io_on("out");
    // The producer's target has not registered anything yet.
    EXPECT_EQ(target->process(), ZUN_NN_ERR_FAILED);
    // The failure is not final. The same target is processed again below and succeeds once the
    // record exists.
    EXPECT_EQ(target->status(), zun_nn_target::STATUS_FAILED);
    listed(*target, IXO_TENSOR_KIND_INPUT, ZUN_NN_ERR_INVALID);

    // As b's target would register it.
    ixo_tensor* record = ixo_tensor_create();
    ASSERT_NE(record, nullptr);
    record->flags = IXO_TENSOR_FLAG_BUFFER;
    // The mapper holds the record from here on; the test does not free it.
    ASSERT_EQ(env.mapper.add(output_of("b"), record), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The output mark is added to the flags already there. Overwriting them would lose the
    // producer's buffer bit.
    EXPECT_EQ(record->flags, IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_OUTPUT);
    EXPECT_EQ(listed(*target, IXO_TENSOR_KIND_INPUT), (std::vector<ixo_tensor*>{record}));
    EXPECT_EQ(listed(*target, IXO_TENSOR_KINDS_LAYER_INPUTS), (std::vector<ixo_tensor*>{record}));
    EXPECT_TRUE(listed(*target, IXO_TENSOR_KIND_OUTPUT).empty());
}

// Needs a graph of its own in which the input feeds the output directly, so one tensor is both
// ends of the graph.
TEST(TargetIoDirect, GraphInputFeedingAGraphOutputGetsBothBits) {
    zun_test_graph g =
        zun_test_build("io", {{"in", 0, INPUT_NODE, 0}, {"out", 1, OUTPUT_NODE, 1}}, {{"in", 0, "out", 0}});
    ASSERT_TRUE(g);
    give_layouts(g);
    zun_test_lowering env;
    auto in = env.make_target<zun_nn_target_ixo_io>(*g["in"], -1);
    auto out = env.make_target<zun_nn_target_ixo_io>(*g["out"], -1);
    // The input has to run first, because the output node marks an existing record and fails
    // without one.
    ASSERT_EQ(in->process(), ZUN_NN_SUCCESS);
    ASSERT_EQ(out->process(), ZUN_NN_SUCCESS);
    ixo_tensor* record = env.mapper.get_ixo_tensor(g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->flags, IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_INPUT | IXO_TENSOR_FLAG_GRAPH_OUTPUT);
    // One tensor means one record: the output node must not register a second.
    EXPECT_EQ(env.mapper.size(), 1u);
}

TEST_F(TargetIo, MissingTensorsAreRefused) {
    graph["in"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    // A missing tensor is ERR_INVALID, unlike the ERR_FAILED for a tensor that is there but has no
    // record yet.
    EXPECT_EQ(io_on("in")->process(), ZUN_NN_ERR_INVALID);
    graph["out"]->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(io_on("out")->process(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(env.mapper.add_calls(), 0);
}

TEST_F(TargetIo, OpNodesAreLeftAlone) {
    auto target = io_on("a");
    EXPECT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(env.mapper.add_calls(), 0);
    // The mask 15 asks for inputs, weights, temporaries and outputs together. The empty list comes
    // with success here, while a failed target answers ERR_INVALID.
    EXPECT_TRUE(listed(*target, 15).empty());
}

TEST_F(TargetIo, InputWithoutAcceleratorTypeIsRegisteredEmpty) {
    output_of("in")->set_data_type(ZUN_NN_DOUBLE);
    auto target = io_on("in");
    EXPECT_EQ(target->process(), ZUN_NN_ERR_FAILED);
    // Consumers then find the tensor mapped to no record.
    EXPECT_TRUE(env.mapper.exists(output_of("in")));
    EXPECT_EQ(env.mapper.get_ixo_tensor(output_of("in")), nullptr);
    listed(*target, IXO_TENSOR_KIND_OUTPUT, ZUN_NN_ERR_INVALID);
}

TEST_F(TargetIo, RefusedRegistrationLeavesNothingBehind) {
    auto first = io_on("in");
    ASSERT_EQ(first->process(), ZUN_NN_SUCCESS);
    ixo_tensor* mapped = env.mapper.get_ixo_tensor(output_of("in"));
    // A second run makes a record the mapper refuses: it is freed, not
    // reported (the sanitizer checks the leak).
    EXPECT_EQ(first->process(), ZUN_NN_ERR_INVALID);
    // After the refusal the target no longer reports the record of its first run either, although
    // the mapper still holds it.
    listed(*first, IXO_TENSOR_KIND_OUTPUT, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(env.mapper.get_ixo_tensor(output_of("in")), mapped);
}

TEST_F(TargetIo, CleanupForgetsTheRecordsWithoutFreeingThem) {
    auto in = io_on("in");
    ASSERT_EQ(in->process(), ZUN_NN_SUCCESS);
    ixo_tensor* mapped = env.mapper.get_ixo_tensor(output_of("in"));
    EXPECT_EQ(in->cleanup(), ZUN_NN_SUCCESS);
    listed(*in, IXO_TENSOR_KIND_OUTPUT, ZUN_NN_ERR_INVALID);
    ASSERT_EQ(env.mapper.get_ixo_tensor(output_of("in")), mapped);
    // The graph input mark has to survive as well, because later users read it from the record and
    // not from the target.
    EXPECT_EQ(mapped->flags & IXO_TENSOR_FLAG_GRAPH_INPUT, IXO_TENSOR_FLAG_GRAPH_INPUT);
}

}  // namespace
