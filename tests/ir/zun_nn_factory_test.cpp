/*
 * Exercises the path from a request to a finished IR object. Tensor ids come from a counter that
 * skips reserved values; nodes are selected by node type and operator, then given ports, target
 * information and, for some operators, a property record. The create functions return raw
 * pointers, which the tests take into unique_ptr. Tests that create objects use a local factory
 * rather than the process-wide one, so ids start at 0 and reservations do not leak between tests.
 * Failed node creation returns null, sometimes with a logged error, and captured_log lets the
 * tests tell the silent cases from the reported ones.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ir/zun_nn_clamp_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_constfill_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_factory_base.h"
#include "ir/zun_nn_factory_ops.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_incremental_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_node_generic.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_unique_id.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_param_names.h"

namespace {

const char kNotSupported[] = "not supported op code";

// Runs `body` with error logging on and returns what it printed.
template <typename F>
std::string captured_log(F body) {
    // The level is shared by the whole process, so it is saved here and put back after the
    // capture; otherwise later tests would run at the error level.
    unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_ERROR);
    ::testing::internal::CaptureStdout();
    // The body hands its results out through captured references, since the return value here is
    // the log text.
    body();
    std::string text = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- zun_nn_unique_id -------------------------------------------------------

TEST(UniqueId, CountsUpFromFirst) {
    zun_nn_unique_id ids(7);
    EXPECT_EQ(ids.get_next_valid_id(), 7u);
    EXPECT_EQ(ids.get_next_valid_id(), 8u);
    EXPECT_EQ(ids.get_next_valid_id(), 9u);
}

// With 0, 1 and 3 reserved, the first call steps over 0 and 1 to 2, the second steps over 3 to 4,
// and the third finds 5 free.
TEST(UniqueId, SkipsReservedIds) {
    zun_nn_unique_id ids(0);
    EXPECT_EQ(ids.add_reserve_id(0), ZUN_NN_SUCCESS);
    EXPECT_EQ(ids.add_reserve_id(1), ZUN_NN_SUCCESS);
    EXPECT_EQ(ids.add_reserve_id(3), ZUN_NN_SUCCESS);
    EXPECT_EQ(ids.add_reserve_id(3), ZUN_NN_SUCCESS);  // a second insert changes nothing
    EXPECT_EQ(ids.get_next_valid_id(), 2u);
    EXPECT_EQ(ids.get_next_valid_id(), 4u);
    EXPECT_EQ(ids.get_next_valid_id(), 5u);
}

// After 0 and 1 are handed out the counter stands at 2. Reserving 0 now neither moves it back nor
// takes 0 away from its holder.
TEST(UniqueId, ReservingAnIdAlreadyHandedOutChangesNothing) {
    zun_nn_unique_id ids(0);
    EXPECT_EQ(ids.get_next_valid_id(), 0u);
    EXPECT_EQ(ids.get_next_valid_id(), 1u);
    ids.add_reserve_id(0);
    EXPECT_EQ(ids.get_next_valid_id(), 2u);
}

// The reset drops the reservation of 10 and also rewinds the counter, so ids are unique only
// between resets: 11 has been handed out already and would come up again after 10.
TEST(UniqueId, ResetEmptiesTheSetAndRestartsAtFirst) {
    zun_nn_unique_id ids(10);
    ids.add_reserve_id(10);
    EXPECT_EQ(ids.get_next_valid_id(), 11u);
    EXPECT_EQ(ids.reset_reserve_ids(), ZUN_NN_SUCCESS);
    EXPECT_FALSE(ids.is_reserved(10));
    EXPECT_EQ(ids.get_next_valid_id(), 10u);
}

// The search for a free id has to carry on across the wrap. After 0xFFFFFFFE the next candidates
// are 0xFFFFFFFF and 0, both reserved, so the counter continues to 1.
TEST(UniqueId, WrapsAroundInUnsignedArithmetic) {
    zun_nn_unique_id ids(0xFFFFFFFEu);
    ids.add_reserve_id(0xFFFFFFFFu);
    ids.add_reserve_id(0);
    EXPECT_EQ(ids.get_next_valid_id(), 0xFFFFFFFEu);
    EXPECT_EQ(ids.get_next_valid_id(), 1u);
    EXPECT_EQ(ids.get_next_valid_id(), 2u);
}

// ---- singleton ---------------------------------------------------------------

TEST(Factory, GetReturnsOneProcessWideFactoryBase) {
    // The pointer is not put in a unique_ptr, unlike the objects made by the create functions: the
    // factory is shared, and deleting it would leave later calls of get() with a dangling pointer.
    zun_nn_factory* first = zun_nn_factory::get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, zun_nn_factory::get());
    EXPECT_NE(dynamic_cast<zun_nn_factory_base*>(first), nullptr);
}

// ---- tensors -----------------------------------------------------------------

TEST(Factory, TensorIdsSkipReservedIds) {
    zun_nn_factory_base factory;
    EXPECT_EQ(factory.add_reserve_id(0), ZUN_NN_SUCCESS);
    EXPECT_EQ(factory.add_reserve_id(1), ZUN_NN_SUCCESS);
    EXPECT_EQ(factory.add_reserve_id(3), ZUN_NN_SUCCESS);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        // The tensor dies at the end of each pass, yet the ids keep rising: destroying a tensor
        // does not give its id back.
        std::unique_ptr<zun_nn_tensor> tensor(factory.create_tensor());
        ids.push_back(tensor->id());
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 4, 5}));
}

// Tensors a and b are still alive with ids 1 and 2 when the reset happens. The factory does not
// look at them, so tensors created after c would repeat those ids; a caller should reset only when
// ids from before and after cannot meet.
TEST(Factory, ResetRestartsTensorIdsAtZero) {
    zun_nn_factory_base factory;
    factory.add_reserve_id(0);
    std::unique_ptr<zun_nn_tensor> a(factory.create_tensor());
    std::unique_ptr<zun_nn_tensor> b(factory.create_tensor());
    EXPECT_EQ(a->id(), 1u);
    EXPECT_EQ(b->id(), 2u);
    EXPECT_EQ(factory.reset_reserved_id(), ZUN_NN_SUCCESS);
    std::unique_ptr<zun_nn_tensor> c(factory.create_tensor());
    EXPECT_EQ(c->id(), 0u);
}

// Mixing the two overloads must not produce equal ids, so the empty form takes 0 and the full form
// takes 1.
TEST(Factory, BothTensorFormsDrawFromOneSequence) {
    zun_nn_factory_base factory;
    std::unique_ptr<zun_nn_tensor> a(factory.create_tensor());
    std::unique_ptr<zun_nn_tensor> b(factory.create_tensor("b", ZUN_NN_INT8, {1, 2}, zun_nn_quant()));
    EXPECT_EQ(a->id(), 0u);
    EXPECT_EQ(b->id(), 1u);
}

TEST(Factory, FullTensorTakesItsProperties) {
    zun_nn_factory_base factory;
    zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 3, true, false);
    std::unique_ptr<zun_nn_tensor> tensor(factory.create_tensor("weights", ZUN_NN_INT16, {2, 3, 4}, quant));
    EXPECT_EQ(tensor->name(), "weights");
    EXPECT_EQ(tensor->get_data_type(), ZUN_NN_INT16);
    EXPECT_EQ(tensor->shape(), (zun_nn_tensor_shape{2, 3, 4}));
    EXPECT_TRUE(tensor->valid_shape());
    EXPECT_EQ(tensor->quantization().type, ZUN_NN_QUANT_TF8);
    EXPECT_EQ(tensor->quantization().encoding.offset, quant.encoding.offset);
    // The element size follows from the data type, 2 bytes for INT16, and is set although no data
    // has been attached.
    EXPECT_EQ(tensor->storage().element_bytes, 2u);
    EXPECT_EQ(tensor->storage().data, nullptr);
    EXPECT_EQ(tensor->flag(), 0u);
    EXPECT_EQ(tensor->ref_count(), 0);
}

// The element count must be 0 here, not 1 as the product over an empty list of dimensions would
// give.
TEST(Factory, EmptyTensorHasNoTypeAndNoShape) {
    zun_nn_factory_base factory;
    std::unique_ptr<zun_nn_tensor> tensor(factory.create_tensor());
    EXPECT_EQ(tensor->get_data_type(), ZUN_NN_DATA_TYPE_NOT_SET);
    EXPECT_FALSE(tensor->valid_shape());
    EXPECT_EQ(tensor->num_elements(), 0u);
}

// ---- graphs ------------------------------------------------------------------

TEST(Factory, GraphIsNamedAndInitialised) {
    zun_nn_factory_base factory;
    std::unique_ptr<zun_nn_graph> graph(factory.create_graph("net"));
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->name(), "net");
    EXPECT_EQ(graph->graph_type(), 3);  // not yet determined
    EXPECT_EQ(graph->graph_source(), 0);
    EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
}

// ---- nodes -------------------------------------------------------------------

struct node_case {
    const char* label;
    zun_nn_node_type type;
    zun_nn_op_type op;
    int inputs;
    int outputs;
    zun_nn_node_type expected_type;
    zun_nn_op_type expected_op;
    int expected_inputs;
    int expected_outputs;
    // Checks the class of the attached property record (null: none).
    bool (*record_ok)(const zun_nn_properties*);
};

template <class Record>
bool record_is(const zun_nn_properties* record) {
    // The null test has to come first, because typeid on a dereferenced null pointer of a
    // polymorphic type throws std::bad_typeid. Comparing typeid asks for exactly Record, so a
    // class derived from it would not pass as dynamic_cast would let it.
    return record != nullptr && typeid(*record) == typeid(Record);
}
bool no_record(const zun_nn_properties* record) { return record == nullptr; }

// Three count rules meet in this table. A requested -1 becomes 1, as in "nop -1,2" with 1 input
// and 2 outputs; 0 is a real count and stays 0, as for PCEN; and operators with fixed counts
// ignore the request, so PRELU asked for 5 and 5 gets 2 and 1.
const node_case kNodeCases[] = {
    // Core node kinds ignore the operator and the counts.
    {"input", INPUT_NODE, CONV2D, 4, 4, INPUT_NODE, NOP, 0, 1, no_record},
    {"output", OUTPUT_NODE, CONV2D, 4, 4, OUTPUT_NODE, NOP, 1, 0, no_record},
    {"constant", CONSTANT_NODE, SOFTMAX, 4, 4, CONSTANT_NODE, NOP, 0, 1, no_record},
    {"variable", VARIABLE_NODE, SOFTMAX, 4, 4, VARIABLE_NODE, NOP, 0, 1, no_record},
    // Generic nodes with the requested counts, -1 meaning 1 (each on its own).
    {"nop -1,2", OP_NODE, NOP, -1, 2, OP_NODE, NOP, 1, 2, no_record},
    {"unknown -1,-1", OP_NODE, UNKNOWN, -1, -1, OP_NODE, UNKNOWN, 1, 1, no_record},
    {"neg 3,-1", OP_NODE, NEG, 3, -1, OP_NODE, NEG, 3, 1, no_record},
    {"pcen 0,0", OP_NODE, PCEN, 0, 0, OP_NODE, PCEN, 0, 0, no_record},
    {"clamp 3,2", OP_NODE, CLAMP, 3, 2, OP_NODE, CLAMP, 3, 2, record_is<zun_nn_clamp_properties>},
    // Generic nodes with fixed counts, whatever was asked.
    {"prelu 5,5", OP_NODE, PRELU, 5, 5, OP_NODE, PRELU, 2, 1, no_record},
    {"bias_add", OP_NODE, BIAS_ADD, -1, -1, OP_NODE, BIAS_ADD, 2, 1, no_record},
    {"custom_prelu", OP_NODE, CUSTOM_PRELU, 1, 1, OP_NODE, CUSTOM_PRELU, 3, 1, no_record},
    {"logsoftmax 4,4", OP_NODE, LOGSOFTMAX, 4, 4, OP_NODE, LOGSOFTMAX, 1, 1,
     record_is<zun_nn_softmax_properties>},
    {"clip", OP_NODE, CLIP, 2, 3, OP_NODE, CLIP, 1, 1, record_is<zun_nn_clip_properties>},
    {"constant_fill", OP_NODE, CONSTANT_FILL, -1, -1, OP_NODE, CONSTANT_FILL, 1, 1,
     record_is<zun_nn_constfill_properties>},
    {"flow_control", OP_NODE, FLOW_CONTROL, 7, 7, OP_NODE, FLOW_CONTROL, 1, 1,
     record_is<zun_nn_incremental_properties>},
};

class FactoryNodes : public ::testing::TestWithParam<node_case> {};
void PrintTo(const node_case& c, std::ostream* os) { *os << c.label; }

TEST_P(FactoryNodes, BuildsTheRightNode) {
    const node_case& c = GetParam();
    zun_nn_factory_base factory;
    std::string log;
    std::unique_ptr<zun_nn_node> node;
    // The node is stored from inside the lambda so that log and node come from the same call.
    log = captured_log([&] { node.reset(factory.create_node(c.type, c.op, c.inputs, c.outputs)); });
    ASSERT_NE(node, nullptr);
    // Success must be silent, including when the requested counts were overridden.
    EXPECT_EQ(log, "");
    EXPECT_EQ(node->type(), c.expected_type);
    EXPECT_EQ(node->op_type(), c.expected_op);
    // On a fresh node the original operator equals the current one. For core nodes both are NOP,
    // not the operator that was passed in.
    EXPECT_EQ(node->get_original_op(), c.expected_op);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), c.expected_inputs);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), c.expected_outputs);
    // The check also runs for nodes without a record; no_record then requires the pointer to be
    // null.
    EXPECT_TRUE(c.record_ok(node->properties()));
    // A fresh node: no name, default id, nothing connected.
    EXPECT_EQ(node->name(), "");
    EXPECT_EQ(node->id(), -1);
    EXPECT_TRUE(node->children(-1).empty());
    EXPECT_TRUE(node->parents(-1).empty());
    // Every port belongs to the node.
    for (int i = 0; i < c.expected_inputs; ++i) {
        // The owner is compared with the pointer that create_node returned, so a port left
        // pointing at another node would show up here.
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->owner(), node.get());
    }
    for (int i = 0; i < c.expected_outputs; ++i) {
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, i)->owner(), node.get());
    }
}

// Core nodes and operator nodes alike must leave create_node with target information attached, and
// in its neutral state: no engine chosen, implementation 0, neither incremental nor in place.
TEST_P(FactoryNodes, AttachesDefaultTargetInformation) {
    const node_case& c = GetParam();
    zun_nn_factory_base factory;
    std::unique_ptr<zun_nn_node> node(factory.create_node(c.type, c.op, c.inputs, c.outputs));
    ASSERT_NE(node, nullptr);
    const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node->target_info());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->get_target_engine(), ZUN_NN_TARGET_ENGINE_NONE);
    EXPECT_EQ(info->get_implementation(), 0u);
    EXPECT_FALSE(info->incremental());
    EXPECT_FALSE(info->inplace());
}

INSTANTIATE_TEST_SUITE_P(Rows, FactoryNodes, ::testing::ValuesIn(kNodeCases), zun_test_row_name());

TEST(Factory, GenericNodesAreGenericNodes) {
    zun_nn_factory_base factory;
    std::unique_ptr<zun_nn_node> node(factory.create_node(OP_NODE, NOP, 3, 2));
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_generic*>(node.get()), nullptr);
    // Port indexes count from 0 separately for each direction, so index 2 is the third input and
    // is named "Input2", while the second output has port id 1.
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 2)->name(), "Input2");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 1)->port_id(), 1);
}

// A request that must give null. The message tells apart the silent failures from the logged ones,
// and an unsupported operator from bad port counts.
struct null_case {
    const char* label;
    zun_nn_node_type type;
    zun_nn_op_type op;
    int inputs;
    int outputs;
    const char* message;  // "" when nothing must be logged
};

// Unknown node types and PERMUTE fail without a log line; operators out of range or without a node
// class are reported. The last two rows use operators that can be built, so only the counts can be
// the reason for the failure.
const null_case kNullCases[] = {
    {"node type 5", static_cast<zun_nn_node_type>(5), NOP, 1, 1, ""},
    {"node type -1", static_cast<zun_nn_node_type>(-1), NOP, 1, 1, ""},
    {"permute", OP_NODE, PERMUTE, 1, 1, ""},
    {"op 106", OP_NODE, static_cast<zun_nn_op_type>(106), 1, 1, kNotSupported},
    {"op -1", OP_NODE, static_cast<zun_nn_op_type>(-1), 1, 1, kNotSupported},
    {"depthwise_deconv", OP_NODE, DEPTHWISE_DECONV, 1, 1, kNotSupported},
    {"requantize", OP_NODE, REQUANTIZE, 1, 1, kNotSupported},
    {"layout_convert", OP_NODE, LAYOUT_CONVERT, 1, 1, kNotSupported},
    // A negative count other than -1 would become a huge unsigned port count.
    {"nop -2 inputs", OP_NODE, NOP, -2, 1, "invalid port counts"},
    {"clamp -5 outputs", OP_NODE, CLAMP, 1, -5, "invalid port counts"},
};

class FactoryNullNodes : public ::testing::TestWithParam<null_case> {};
void PrintTo(const null_case& c, std::ostream* os) { *os << c.label; }

TEST_P(FactoryNullNodes, GivesNullWithTheDocumentedMessage) {
    const null_case& c = GetParam();
    zun_nn_factory_base factory;
    // A non-null start value that is never dereferenced: if the call did not assign its result,
    // the null check below would fail instead of passing by accident.
    zun_nn_node* node = reinterpret_cast<zun_nn_node*>(1);
    std::string log = captured_log([&] { node = factory.create_node(c.type, c.op, c.inputs, c.outputs); });
    EXPECT_EQ(node, nullptr);
    if (c.message[0] == '\0') {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_TRUE(contains(log, c.message)) << log;
    }
    // Rows expecting silence or a port count error must not blame the operator as well. For NOP
    // with -2 inputs the log has to name the counts and must not claim that NOP is unsupported.
    if (!contains(c.message, kNotSupported)) {
        EXPECT_FALSE(contains(log, kNotSupported)) << log;
    }
}

// The overload that takes a name has no node to name in these cases and must still return null.
// The log is captured but not compared, as the test above covers the messages.
TEST_P(FactoryNullNodes, NamedFormGivesNullToo) {
    const null_case& c = GetParam();
    zun_nn_factory_base factory;
    zun_nn_node* node = reinterpret_cast<zun_nn_node*>(1);
    captured_log([&] { node = factory.create_node("n", c.type, c.op, c.inputs, c.outputs); });
    EXPECT_EQ(node, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, FactoryNullNodes, ::testing::ValuesIn(kNullCases), zun_test_row_name());

// Whatever the operator library has added so far: an operator either has a
// row and gives an op node of that operator, or logs "not supported op code"
// and gives null; PERMUTE alone is silent.
TEST(Factory, EveryOperatorEitherBuildsOrIsReported) {
    // The lookup function serves as the reference for which operators can be built, so adding a
    // row needs no change here. What this cannot notice is a row that goes missing: the operator
    // would then simply be expected to be reported.
    zun_nn_factory_base factory;
    for (int op = 0; op < ZUN_NN_OP_COUNT; ++op) {
        // Adds the operator number to failure messages, which would otherwise not show which pass
        // of the loop failed.
        SCOPED_TRACE(op);
        std::unique_ptr<zun_nn_node> node;
        std::string log = captured_log(
            [&] { node.reset(factory.create_node(OP_NODE, static_cast<zun_nn_op_type>(op), -1, -1)); });
        const bool has_row = zun_nn_find_op_node_creator(static_cast<zun_nn_op_type>(op)) != nullptr;
        // PERMUTE is tested before has_row, so it must stay null and silent whether or not the
        // lookup finds a row for it.
        if (op == PERMUTE) {
            EXPECT_EQ(node, nullptr);
            EXPECT_EQ(log, "");
        } else if (has_row) {
            // A null node here ends the whole test, so the operators after it are not checked in
            // that run.
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->type(), OP_NODE);
            EXPECT_EQ(node->op_type(), op);
            EXPECT_NE(node->target_info(), nullptr);
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(node, nullptr);
            EXPECT_TRUE(contains(log, kNotSupported)) << log;
        }
    }
}

TEST(Factory, OperatorsWithoutNodeClassHaveNoRow) {
    for (zun_nn_op_type op : {DEPTHWISE_DECONV, REQUANTIZE, LAYOUT_CONVERT}) {
        EXPECT_EQ(zun_nn_find_op_node_creator(op), nullptr) << op;
    }
    // The lookup must bound its argument on both sides: ZUN_NN_OP_COUNT is the first value past
    // the operators, and -7 lies below them.
    EXPECT_EQ(zun_nn_find_op_node_creator(static_cast<zun_nn_op_type>(ZUN_NN_OP_COUNT)), nullptr);
    EXPECT_EQ(zun_nn_find_op_node_creator(static_cast<zun_nn_op_type>(-7)), nullptr);
}

TEST(Factory, NamedFormNamesTheNode) {
    zun_nn_factory_base factory;
    std::unique_ptr<zun_nn_node> node(factory.create_node("conv_in", INPUT_NODE, NOP, -1, -1));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name(), "conv_in");
    EXPECT_EQ(node->type(), INPUT_NODE);
}

// create_op_node does only the first part of what create_node does. It picks the class, attaches
// the property record and keeps the requested counts; the ports appear when init() runs, with -1
// inputs resolved to 1 and the 3 outputs kept. A direct caller must therefore call init() and
// create_target_info itself before using the node like one from create_node.
TEST(Factory, CreateOpNodeLeavesTargetInformationAndInitToTheCaller) {
    zun_nn_factory_base factory;
    std::unique_ptr<zun_nn_node_base> node(factory.create_op_node(CLAMP, -1, 3));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->target_info(), nullptr);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 0);  // init() has not run
    EXPECT_NE(dynamic_cast<zun_nn_clamp_properties*>(node->properties()), nullptr);
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 3);
}

TEST(Factory, CreateTargetInfoRefusesANodeThatHasOne) {
    zun_nn_factory_base factory;
    std::unique_ptr<zun_nn_node_base> node(factory.create_op_node(NOP, 1, 1));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(factory.create_target_info(*node), ZUN_NN_SUCCESS);
    auto* first = dynamic_cast<zun_nn_target_info_ixo*>(node->target_info());
    ASSERT_NE(first, nullptr);
    // The 9 marks this object. After the refused second call the same pointer must still carry it,
    // which shows that the existing information was neither replaced nor reset to the default of
    // 0.
    first->set_implementation(9);
    EXPECT_EQ(factory.create_target_info(*node), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(node->target_info(), first);
    EXPECT_EQ(first->get_implementation(), 9u);
}

// Two requests for the same operator must not share a record or target information, or changing
// one node would change the other.
TEST(Factory, NodesAreIndependentObjects) {
    zun_nn_factory_base factory;
    std::unique_ptr<zun_nn_node> a(factory.create_node(OP_NODE, CLIP, 1, 1));
    std::unique_ptr<zun_nn_node> b(factory.create_node(OP_NODE, CLIP, 1, 1));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->properties(), b->properties());
    EXPECT_NE(a->target_info(), b->target_info());
    EXPECT_EQ(a->id(), b->id());  // node ids are left to the creator
}

}  // namespace
