/*
 * Runs the validation stage over a small add-and-relu graph and checks its status, the lines it
 * logs and the node names it leaves behind. Most tests build the graph with add_relu(), damage one
 * thing, then call the fixture's validate(), which plans an execution order on the shared compiler
 * before compiling, because the stage refuses to run without one. Some call validate_node() or
 * validate_connection() directly, to reach a check without the order check in front of it.
 * Failures come in two kinds: those that fail one node while the walk goes on, and those that end
 * the walk at once. Node names show how far a run got, since validation lower-cases them.
 */
#include "compiler/stages/zun_nn_compiler_validation.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using zun_test_stages::plan_order;

const zun_nn_quant kQuant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true);
// Must stay below kQuant: objects at namespace scope in one file are initialised in order of
// definition, and this one reads it.
const zun_test_tensor_desc kQuantized{{1, 4}, ZUN_NN_INT8, kQuant};

// GoogleTest makes a new fixture for every test, so the properties, the planned order and the
// stage's name counter start afresh each time.
class Validation : public ::testing::Test {
protected:
    // Plans the execution order, runs the stage with the log captured.
    int validate(zun_test_graph& g) {
        // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used
        // in a function that returns int.
        EXPECT_EQ(plan_order(compiler, *g.graph), ZUN_NN_SUCCESS);
        // Opened after planning, so the captured text holds only what the stage itself logs.
        zun_test_log_capture capture;
        const int status = stage.compile(*g.graph);
        // Replaces the text of the previous call, so logged() speaks for the latest validate()
        // only.
        log = capture.take();
        return status;
    }
    // Counts lines that contain the text, which lets a test tell a message logged once from one
    // logged per consumer or per node.
    size_t logged(const std::string& text) const { return zun_test_lines_with(log, text).size(); }
    void fixed_point() {
        compiler.set_property(IXO_ENABLE_LAYER_FUSION, 1);
        compiler.set_property(IXO_TARGET_MODEL_TYPE, 1);
    }

    // Has to be declared before stage: members are initialised in declaration order, and stage is
    // constructed from it.
    zun_test_compiler compiler;
    zun_nn_compiler_validation stage{compiler};
    std::string log;
};

// in -> A(ELEMENTWISE_ADD) -> B(RELU) -> Out, constant K -> A:1; every
// tensor quantized unless told otherwise.
zun_test_graph add_relu(const zun_test_tensor_desc& relu = kQuantized,
                        const zun_test_tensor_desc& constant = kQuantized) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, kQuantized},
                                           {"A", 1, OP_NODE, ELEMENTWISE_ADD, kQuantized},
                                           {"B", 2, OP_NODE, RELU, relu},
                                           {"Out", 3, OUTPUT_NODE}},
                                          {{"in", "A", "B", "Out"}});
    if (!g) {
        return g;
    }
    // The element type of the data must match the descriptor, so a float constant gets float
    // storage and any other gets int8_t. Four values fill the {1, 4} shape.
    const bool real = constant.type == ZUN_NN_FLOAT32;
    zun_nn_node* k = real ? zun_test_add_constant<float>(g, "K", 4, constant, {1, 2, 3, 4})
                          : zun_test_add_constant<int8_t>(g, "K", 4, constant, {1, 2, 3, 4});
    // A half-built graph is dropped for an empty one, so callers need only ASSERT_TRUE(g).
    if (k == nullptr || zun_test_connect(g, "K", 0, "A", 1) != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    return g;
}

// ---------------------------------------------------------------- renaming

struct rename_case {
    const char* name;
    const char* before;
    // Shows in the result only when the node has no name and is not compiler generated.
    int32_t id;
    bool generated;
    const char* after;
};

void PrintTo(const rename_case& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface because Validation already derives from ::testing::Test; TestWithParam
// would bring in a second copy of that base.
class ValidationRenames : public Validation, public ::testing::WithParamInterface<rename_case> {};

TEST_P(ValidationRenames, NameAfterValidation) {
    const rename_case& c = GetParam();
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    zun_nn_node& node = *g["B"];
    node.name() = c.before;
    node.id() = c.id;
    node.compiler_generated() = c.generated;
    // Called directly on the node, so no execution order is needed and nothing else in the graph
    // is renamed.
    EXPECT_EQ(stage.validate_node(node), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.name(), c.after);
}

// Letters are lower-cased and other characters become '_', byte by byte, so the two-byte UTF-8
// letter gives two underscores. A '$' survives only in front. A blank name becomes '_' and the id
// in 32-bit hex: 255 gives "_ff" and -1 gives "_ffffffff". A generated node draws "$" and a
// counter only if it has no name; "Gen" is merely lower-cased.
INSTANTIATE_TEST_SUITE_P(
    Stage, ValidationRenames,
    ::testing::Values(rename_case{"blank_and_slash", "Conv 1/Relu", 2, false, "conv_1_relu"},
                      rename_case{"leading_dollar_kept", "$Pad-2", 2, false, "$pad_2"},
                      rename_case{"inner_dollar", "a$b", 2, false, "a_b"},
                      rename_case{"non_ascii", "x\xc3\xa9", 2, false, "x__"},
                      rename_case{"unnamed_id_255", "", 255, false, "_ff"},
                      rename_case{"unnamed_negative_id", "", -1, false, "_ffffffff"},
                      rename_case{"unnamed_generated", "", 255, true, "$0"},
                      rename_case{"named_generated", "Gen", 255, true, "gen"}),
    zun_test_row_name());

TEST_F(Validation, GeneratedNamesCountAcrossCompiles) {
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    // Only the operations are marked as generated; a generated input or output node would end the
    // walk with an error.
    for (const char* name : {"A", "B"}) {
        g[name]->name().clear();
        g[name]->compiler_generated() = true;
    }
    EXPECT_EQ(validate(g), ZUN_NN_SUCCESS);
    // A comes before B in the order and so draws the first number. The kit still finds nodes under
    // the names they were built with, whatever they are called now.
    EXPECT_EQ(g["A"]->name(), "$0");
    EXPECT_EQ(g["B"]->name(), "$1");
    EXPECT_EQ(g["Out"]->name(), "out");

    // The counter is never reset, cleanup included.
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);
    // Only B is blanked. Had the counter gone back to zero, B would become "$0" and clash with A,
    // which keeps its name.
    g["B"]->name().clear();
    EXPECT_EQ(validate(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(g["B"]->name(), "$2");
    EXPECT_EQ(g["A"]->name(), "$0");  // '$' leads, so it stays
}

// The graph's name map is its owner's: renaming leaves it as it was.
TEST_F(Validation, TheNameMapIsNotTouched) {
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    // Filled before validation, so the map holds "B" while the node is later called "b".
    ASSERT_EQ(g.graph->setup_name_to_node(), ZUN_NN_SUCCESS);
    EXPECT_EQ(validate(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(g.graph->find_node_by_name("B"), g["B"]);
    // The map lookup misses the new name, yet get_node_by_name() still reaches the node by it.
    EXPECT_EQ(g.graph->find_node_by_name("b"), nullptr);
    EXPECT_EQ(g.graph->get_node_by_name("b"), g["B"]);
}

// ---------------------------------------------------------------- quantization

struct quant_case {
    const char* name;
    uint32_t fusion;      // IXO_ENABLE_LAYER_FUSION
    uint32_t model_type;  // IXO_TARGET_MODEL_TYPE
    // Descriptor of B's output, the activation tensor under test; constant is the one for K.
    zun_test_tensor_desc relu;
    zun_test_tensor_desc constant;
    bool activation_message;
    bool constant_message;
};

void PrintTo(const quant_case& c, std::ostream* os) { *os << c.name; }

class ValidationQuant : public Validation, public ::testing::WithParamInterface<quant_case> {};

TEST_P(ValidationQuant, MissingQuantizationInFixedPointModels) {
    const quant_case& c = GetParam();
    zun_test_graph g = add_relu(c.relu, c.constant);
    ASSERT_TRUE(g);
    // Both properties must be in place before validate(), as the stage is compiled there.
    compiler.set_property(IXO_ENABLE_LAYER_FUSION, c.fusion);
    compiler.set_property(IXO_TARGET_MODEL_TYPE, c.model_type);
    const bool fails = c.activation_message || c.constant_message;
    EXPECT_EQ(validate(g), fails ? ZUN_NN_ERR_INVALID : ZUN_NN_SUCCESS);
    // The message carries the upper-case "node: B", so this check runs before the node is renamed.
    // The tensor id is read from the graph, so the test does not depend on how ids are handed out.
    EXPECT_EQ(logged("Quantization info missing for activation tensor: B:0, id: " +
                     std::to_string(g["B"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id()) + ", node: B"),
              c.activation_message ? 1u : 0u);
    EXPECT_EQ(logged("Quantization info missing for constant tensor: K:0, id: " +
                     std::to_string(g["K"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id()) + ", node: K"),
              c.constant_message ? 1u : 0u);
    EXPECT_EQ(g["Out"]->name(), "out");  // every node was visited
}

const zun_test_tensor_desc kPlainInt8{{1, 4}, ZUN_NN_INT8};
const zun_test_tensor_desc kPlainFloat{{1, 4}, ZUN_NN_FLOAT32};

// Only fusion 1 with model type 1 reports anything: the same two plain descriptors give both
// messages there and none with type 0, type 2 or fusion 0. A plain int8 constant passes even then,
// while a plain int8 activation does not; the constant is reported when it is float.
INSTANTIATE_TEST_SUITE_P(
    Stage, ValidationQuant,
    ::testing::Values(quant_case{"fixed_point_all_quantized", 1, 1, kQuantized, kQuantized, false, false},
                      quant_case{"fixed_point_both_missing", 1, 1, kPlainInt8, kPlainFloat, true, true},
                      quant_case{"fixed_point_int8_constant_passes", 1, 1, kQuantized, kPlainInt8, false, false},
                      quant_case{"float_model", 1, 0, kPlainInt8, kPlainFloat, false, false},
                      quant_case{"mixed_model", 1, 2, kPlainInt8, kPlainFloat, false, false},
                      quant_case{"no_layer_fusion", 0, 1, kPlainInt8, kPlainFloat, false, false}),
    zun_test_row_name());

// ---------------------------------------------------------------- failures

TEST_F(Validation, TheOrderMustCoverOpInputAndOutputNodes) {
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    zun_test_log_capture capture;
    // Compiles directly, because validate() would plan a full order and hide the case.
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);  // no order at all
    // Initialises without error but visits operations only, so it covers fewer nodes than the
    // stage requires; that gives a size error, not the invalid status of a missing order.
    auto ops_only = std::make_unique<zun_nn_graph_traverser_dftop>(*g.graph, ZUN_NN_TRAVERSE_OP);
    ASSERT_EQ(ops_only->init(), ZUN_NN_SUCCESS);
    // release() hands ownership to the compiler, so the unique_ptr must not be used afterwards.
    compiler.set_graph_traverser(ops_only.release());
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "Failed to validate traverser").size(), 2u);
    EXPECT_EQ(g["B"]->name(), "B");  // nothing renamed
}

TEST_F(Validation, AnOrderedNodeMissingAnInputFailsTheOrderCheck) {
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    // The edge goes before planning. Planning is still expected to succeed, and it is the stage's
    // own order check that rejects A.
    ASSERT_EQ(g.graph->remove_edge(*g["K"], 0, *g["A"], 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(validate(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(logged("Failed to validate traverser"), 1u);
}

TEST_F(Validation, AConstantFeedingTwoConsumersFails) {
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    // A second addition that shares both sources of A. The input may feed two consumers, so K is
    // the only node at fault.
    ASSERT_NE(zun_test_add_op(g, "C", 5, ELEMENTWISE_ADD, kQuantized), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 6), nullptr);
    ASSERT_EQ(zun_test_connect(g, "in", 0, "C", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "K", 0, "C", 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "C", 0, "out2", 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(validate(g), ZUN_NN_ERR_INVALID);
    // The tensor is still called K:0 while the node is already k, so this check runs after
    // renaming. One line is expected for the constant, not one per consumer.
    EXPECT_EQ(logged("Const node is consumed by multiple consumers: K:0, k"), 1u);
    EXPECT_EQ(logged("Validation failed in node:"), 1u);
    EXPECT_EQ(g["C"]->name(), "c");  // the walk went on
}

TEST_F(Validation, AConstantWithoutDataFails) {
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    // Drops the data but keeps the {1, 4} shape, so the tensor claims four elements it does not
    // have.
    g["K"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->free_storage();
    EXPECT_EQ(validate(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(logged("Const tensor has no data: K:0, k"), 1u);

    // A scalar needs none.
    zun_nn_tensor* tensor = g["K"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    tensor->shape().clear();
    // Marks the empty shape as known, which makes the tensor a scalar and not one of unknown
    // shape.
    tensor->valid_shape() = true;
    EXPECT_EQ(validate(g), ZUN_NN_SUCCESS);
}

TEST_F(Validation, AnInputThatFeedsNothingPasses) {
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_input(g, "Spare", 7, kQuantized), nullptr);
    EXPECT_EQ(validate(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(g["Spare"]->name(), "spare");
}

TEST_F(Validation, WalkStoppers) {
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*spoil)(zun_test_graph& g);
        // Null where the row checks only the status and that no node failure is logged.
        const char* message;
    } rows[] = {
        {"generated_input", [](zun_test_graph& g) { g["in"]->compiler_generated() = true; },
         "IO node is compiler generated: in"},
        {"generated_output", [](zun_test_graph& g) { g["Out"]->compiler_generated() = true; },
         "IO node is compiler generated: Out"},
        {"repeated_tensor_id",
         [](zun_test_graph& g) {
             g["K"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id() = g["B"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id();
         },
         "Duplicate tensor id: "},
        {"constant_without_tensor",
         [](zun_test_graph& g) {
             // The edge is removed first, so that A no longer refers to the tensor when K's port
             // is emptied.
             g.graph->remove_edge(*g["K"], 0, *g["A"], 1);
             g["K"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
         },
         nullptr},
    };
    for (const auto& row : rows) {
        // A new graph for each row keeps one kind of damage from reaching the next; validate()
        // then plans the order anew for it.
        zun_test_graph g = add_relu();
        ASSERT_TRUE(g);
        row.spoil(g);
        EXPECT_EQ(validate(g), ZUN_NN_ERR_INVALID) << row.name;
        if (row.message != nullptr) {
            EXPECT_EQ(logged(row.message), 1u) << row.name;
        }
        // Tells a stopped walk from a failed node: a node that fails while the walk continues logs
        // this line, as the shared constant does.
        EXPECT_EQ(logged("Validation failed in node:"), 0u) << row.name;
    }
}

TEST_F(Validation, AOneSidedEdgeFailsTheNodeAndTheWalkGoesOn) {
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    // B's output also lists A's input 0, which neither holds B's tensor nor
    // lists B back.
    ASSERT_EQ(g["B"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->add_pair_port(g["A"]->get_port(ZUN_NN_PORT_INPUT, 0)),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(validate(g), ZUN_NN_ERR_INVALID);
    // At least one, because the bad link touches both B and A and the test does not fix how many
    // nodes report it.
    EXPECT_GE(logged("Validation failed in node:"), 1u);
    EXPECT_EQ(g["Out"]->name(), "out");
    // Takes the one-sided link out again, so the graph is torn down with only the links it was
    // built with.
    g["B"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->remove_pair_port(g["A"]->get_port(ZUN_NN_PORT_INPUT, 0));
}

TEST_F(Validation, AnEmptyRequiredPortFailsTheNode) {
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["K"], 0, *g["A"], 1), ZUN_NN_SUCCESS);
    zun_test_log_capture capture;
    // Goes straight to the node, since a full compile with this edge missing ends at the order
    // check and never gets to the ports.
    EXPECT_EQ(stage.validate_node(*g["A"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "No tensor connected to port 1 on node: a").size(), 1u);
}

TEST_F(Validation, Connections) {
    zun_test_graph g = add_relu();
    ASSERT_TRUE(g);
    zun_nn_port* out = g["A"]->get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_port* in = g["B"]->get_port(ZUN_NN_PORT_INPUT, 0);
    zun_nn_port* other_in = g["A"]->get_port(ZUN_NN_PORT_INPUT, 1);
    // Both ends of the A to B edge hold this same tensor, which is what makes the connection
    // valid.
    const zun_nn_tensor* tensor = out->tensor();
    EXPECT_EQ(stage.validate_connection(out, in, tensor), ZUN_NN_SUCCESS);
    // The ends may be given in either order.
    EXPECT_EQ(stage.validate_connection(in, out, tensor), ZUN_NN_SUCCESS);
    // The ports are right but the tensor is K's, which neither of them holds.
    EXPECT_EQ(stage.validate_connection(out, in, other_in->tensor()), ZUN_NN_ERR_INVALID);
    // A's input 1 is fed by K, so it is not paired with A's output and does not hold the tensor.
    EXPECT_EQ(stage.validate_connection(out, other_in, tensor), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(stage.validate_connection(nullptr, in, tensor), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(stage.validate_connection(out, nullptr, tensor), ZUN_NN_ERR_INVALID);
}

}  // namespace
