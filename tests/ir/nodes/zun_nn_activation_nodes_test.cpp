/*
 * Tests the activation node: how the factory builds it for each operator, how it infers its output
 * shape, and how forward folds a constant input into a constant output. The folding tests attach
 * tensors to a node, call forward, then check its status, the done flag and the output's constant
 * flag, which have to agree. LEAKYRELU and HARDTANH take their parameters from a properties record
 * attached by the factory, so the remaining tests cover that record: its bytes, its copies, its
 * trip through a graph file, and what forward does when it is absent or of the wrong class.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/zun_test_graphs.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_hard_tanh_properties.h"
#include "ir/nodes/properties/zun_nn_leakyrelu_properties.h"
#include "ir/nodes/zun_nn_node_activation.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_node_graph_file_test_util.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using zun_test::make_empty_tensor;
using zun_test::make_tensor;
using zun_test::read_values;
using zun_test::attach_input;
using zun_test::attach_output;
using zun_test::bytes;
using zun_test::captured_log;
using zun_test::contains;
using zun_test::make_op_node;
using zun_test::record_graph_round_trip;

// Twelve operators share one node class. Nine of them have a row in kFoldCases; GELU, ERF and
// HARDSIGMOID are expected to refuse folding. A new operator belongs here and in one of those two
// groups.
const zun_nn_op_type kActivationOps[] = {RELU,      RELUX, SIGMOID, TANH, SWISH,       HSWISH,
                                         LEAKYRELU, HARDTANH, GELU, ERF,  HARDSIGMOID, RELU_N1_TO_1};

// ---- class, ports, records from the factory ---------------------------------

TEST(ActivationNode, FactoryBuildsItForEveryActivation) {
    for (zun_nn_op_type op : kActivationOps) {
        auto node = make_op_node(op);
        // Asserted because the lines below dereference the node; the operator is streamed so that
        // a failure tells which pass of the loop it came from.
        ASSERT_NE(node, nullptr) << op;
        EXPECT_NE(dynamic_cast<zun_nn_node_activation*>(node.get()), nullptr) << op;
        EXPECT_EQ(node->op_type(), op);
        EXPECT_EQ(node->type(), OP_NODE);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->name(), "Input");
        // Nothing is attached to the node yet, and both ports read -1 in that state.
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->port_id(), -1);
        EXPECT_FALSE(node->get_port(ZUN_NN_PORT_INPUT, 0)->optional());
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output");
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->port_id(), -1);
        EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
        if (op == LEAKYRELU) {
            ASSERT_NE(node->properties(), nullptr);
            const zun_nn_properties& record = *node->properties();
            // typeid on a reference to a polymorphic object gives its exact class, so a class
            // derived from the expected one would fail here, where a dynamic_cast would accept it.
            EXPECT_EQ(typeid(record), typeid(zun_nn_leakyrelu_properties));
        } else if (op == HARDTANH) {
            ASSERT_NE(node->properties(), nullptr);
            const zun_nn_properties& record = *node->properties();
            EXPECT_EQ(typeid(record), typeid(zun_nn_hard_tanh_properties));
        } else {
            // The other ten operators have no parameters to keep, so code handling activation
            // nodes in general must expect a null record.
            EXPECT_EQ(node->properties(), nullptr) << op;
        }
    }
}

TEST(ActivationNode, InitKeepsTheRecordTheFactoryAttached) {
    auto node = make_op_node(LEAKYRELU);
    // A fresh record holds 0, so 0.3 can still be there after init only if init neither replaces
    // nor resets the record.
    dynamic_cast<zun_nn_leakyrelu_properties&>(*node->properties()).leakyrelu_alpha() = 0.3f;
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(dynamic_cast<zun_nn_leakyrelu_properties&>(*node->properties()).leakyrelu_alpha(), 0.3f);
    // Ports exist before init runs; a count of 2 would mean that init had added them a second
    // time.
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
}

TEST(ActivationNode, ShapeInferenceCopiesTheInputShape) {
    auto node = make_op_node(SIGMOID);
    attach_input(*node, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3, 4}));
    zun_nn_tensor* out = attach_output(*node, make_empty_tensor(ZUN_NN_FLOAT32, {}));
    // Marks the shape as not yet known, so the inference has something to fill in and must report
    // a change.
    out->valid_shape() = false;
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{2, 3, 4}));
}

// ---- folding ------------------------------------------------------------------

struct fold_case {
    // Printed by PrintTo below when a row fails.
    const char* label;
    zun_nn_op_type op;
    std::vector<float> in;
    std::vector<float> expected;
    // Fields that an operator does not use are 0 in the table and are never copied into a record.
    float alpha;        // LEAKYRELU
    float range_min;    // HARDTANH
    float range_max;
};

// The inputs lie on both sides of the bends where there are any: RELUX turns 7 into 6, LEAKYRELU
// turns -10 into -10 * 0.1 = -1, and HARDTANH with the range -2 to 2 turns -3 into -2. TANH of 100
// rounds to exactly 1 in float. For HSWISH, 4 gives 4 * 6 / 6 = 4, because 4 + 3 = 7 is clamped to
// 6, while -4 gives 0, because -1 is clamped to 0.
const fold_case kFoldCases[] = {
    {"relu", RELU, {-2, -0.5f, 0, 3}, {0, 0, 0, 3}, 0, 0, 0},
    {"relux", RELUX, {-1, 2, 7}, {0, 2, 6}, 0, 0, 0},
    {"relu_n1_to_1", RELU_N1_TO_1, {-3, 0.5f, 2}, {-1, 0.5f, 1}, 0, 0, 0},
    {"leakyrelu", LEAKYRELU, {-10, 5}, {-1, 5}, 0.1f, 0, 0},
    {"hardtanh", HARDTANH, {-3, 1, 4}, {-2, 1, 2}, 0, -2, 2},
    {"sigmoid", SIGMOID, {0}, {0.5f}, 0, 0, 0},
    {"tanh", TANH, {0, 100}, {0, 1}, 0, 0, 0},
    {"swish", SWISH, {0}, {0}, 0, 0, 0},
    // x * clamp(x + 3, 0, 6) / 6
    {"hswish", HSWISH, {-4, -3, 0, 3, 4}, {0, 0, 0, 3, 4}, 0, 0, 0},
};

class ActivationFold : public ::testing::TestWithParam<fold_case> {};
// Must stay in the namespace of fold_case for GoogleTest to find it.
void PrintTo(const fold_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ActivationFold, ComputesAndMarksConstant) {
    const fold_case& c = GetParam();
    auto node = make_op_node(c.op);
    // The parameters go into the record that the factory attached. The casts are to references, so
    // a record of another class would throw instead of being written to.
    if (c.op == LEAKYRELU) {
        dynamic_cast<zun_nn_leakyrelu_properties&>(*node->properties()).leakyrelu_alpha() = c.alpha;
    }
    if (c.op == HARDTANH) {
        auto& range = dynamic_cast<zun_nn_hard_tanh_properties&>(*node->properties()).hardtanh_range();
        range.min = c.range_min;
        range.max = c.range_max;
    }
    const int32_t n = static_cast<int32_t>(c.in.size());
    zun_nn_tensor* in = attach_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1, n}, c.in));
    // Any order other than {0, 1} would do: it has to differ from the plain one for the copy to be
    // visible in the output.
    in->storage().layout.order = {1, 0};  // copied to the output
    // Declared as INT8 on purpose, so that the FLOAT32 checked below must have been set by
    // forward.
    zun_nn_tensor* out = attach_output(*node, make_empty_tensor(ZUN_NN_INT8, {1, n}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_NE(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{1, 0}));
    // Both tensors go back to the plain order before reading, so that the values are compared by
    // plain index. The copied order has been checked by then.
    in->storage().layout.order = {0, 1};
    out->storage().layout.order = {0, 1};
    const std::vector<float> got = read_values<float>(*out);
    // The loop indexes both vectors by the size of the first, so unequal sizes have to stop the
    // test here.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Allows a few units in the last place, which products such as -10 * 0.1f may need, and
        // treats -0 and 0 as equal, which matters for negative inputs multiplied by 0.
        EXPECT_FLOAT_EQ(got[i], c.expected[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ActivationFold, ::testing::ValuesIn(kFoldCases), zun_test_row_name());

TEST(ActivationNode, OpsWithoutKernelAreNotFolded) {
    for (zun_nn_op_type op : {GELU, ERF, HARDSIGMOID}) {
        auto node = make_op_node(op);
        attach_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2}));
        zun_nn_tensor* out = attach_output(*node, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
        // Starts as true so that the false checked below must have been written by forward. The
        // other refusal tests do the same.
        bool done = true;
        int status = 0;
        const std::string log = captured_log([&] { status = node->forward(done); });
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_FALSE(done);
        // The message carries the numeric value of the operator, not its name.
        EXPECT_TRUE(contains(log, "Unsupported op (" + std::to_string(op) + ")")) << log;
        EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    }
}

TEST(ActivationNode, NonFloatInputIsNotFolded) {
    auto node = make_op_node(RELU);
    attach_input(*node, 0, make_tensor<int8_t>(ZUN_NN_INT8, {2}, {-1, 1}));
    // The output has the input's type, so the refusal is about INT8 itself and not about a
    // difference between the two.
    zun_nn_tensor* out = attach_output(*node, make_empty_tensor(ZUN_NN_INT8, {2}));
    bool done = true;
    int status = 0;
    const std::string log = captured_log([&] { status = node->forward(done); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_TRUE(contains(log, "forward : Unsupported data type (" + std::to_string(ZUN_NN_INT8) + ")!")) << log;
    // No block was allocated: the type is refused before the output is prepared, unlike a bad
    // record, which is noticed later.
    EXPECT_EQ(out->storage().data, nullptr);
}

TEST(ActivationNode, ShapeMismatchIsNotFolded) {
    auto node = make_op_node(RELU);
    // Four elements on both sides, but {1, 4} against {4}. Equal element counts are not enough for
    // folding; the shapes themselves must match.
    zun_nn_tensor* in = attach_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1, 4}, {1, 2, 3, 4}));
    // The tensor names appear in the expected message, input first.
    in->name() = "x";
    zun_nn_tensor* out = attach_output(*node, make_empty_tensor(ZUN_NN_FLOAT32, {4}));
    out->name() = "y";
    bool done = true;
    int status = 0;
    const std::string log = captured_log([&] { status = node->forward(done); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_TRUE(contains(log, "forward : Shape mismatch between tensors x and y!")) << log;
    EXPECT_EQ(out->storage().data, nullptr);
}

TEST(ActivationNode, MissingTensor) {
    auto node = make_op_node(RELU);
    bool done = true;
    int status = 0;
    // Neither tensor is attached yet; the second call below has the input but still no output.
    // Both must end in the same status and message.
    std::string log = captured_log([&] { status = node->forward(done); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    EXPECT_TRUE(contains(log, "forward : Missing input or output tensor!")) << log;

    attach_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    // `done` still holds false from the first call, so this round relies on the status and the
    // log.
    log = captured_log([&] { status = node->forward(done); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(contains(log, "forward : Missing input or output tensor!")) << log;
}

TEST(ActivationNode, WrongOrMissingRecord) {
    // One operator with a record that does not fit it.
    struct row {
        zun_nn_op_type op;
        zun_nn_properties* replacement;  // null: no record at all
        const char* message;
    };
    // Each operator is tried with the other one's record and with none. The message is the same
    // for both, so a record of the wrong class counts as missing.
    const row rows[] = {
        {LEAKYRELU, new zun_nn_hard_tanh_properties(), "Missing leakyrelu properties!"},
        {LEAKYRELU, nullptr, "Missing leakyrelu properties!"},
        {HARDTANH, new zun_nn_leakyrelu_properties(), "Missing hardtanh properties!"},
        {HARDTANH, nullptr, "Missing hardtanh properties!"},
    };
    for (const row& r : rows) {
        auto node = make_op_node(r.op);
        // Takes the place of the record that make_op_node's node came with; null leaves the node
        // without one. Each object made above goes to one node.
        node->set_properties(r.replacement);
        attach_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {-1, 1}));
        zun_nn_tensor* out = attach_output(*node, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
        bool done = true;
        int status = 0;
        const std::string log = captured_log([&] { status = node->forward(done); });
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(done);
        EXPECT_TRUE(contains(log, r.message)) << log;
        // Prepared before the record is looked at, but not constant.
        EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
        // The output already has a block here although folding failed, so a non-null data pointer
        // does not prove that the values are valid. The constant flag does.
        EXPECT_NE(out->storage().data, nullptr);
        EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    }
}

TEST(ActivationNode, KernelFailureLeavesTheOutputNotConstant) {
    auto node = make_op_node(RELU);
    zun_nn_tensor* in = attach_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2}));
    // Two floats need 8 bytes, so claiming 4 makes the kernel fail after the checks on type and
    // shape have passed.
    in->storage().byte_size = 4;  // a block shorter than its two elements
    zun_nn_tensor* out = attach_output(*node, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool done = true;
    // The exact status comes from the kernel and is left open; what matters is that the failure is
    // passed on.
    EXPECT_NE(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_FALSE(done);
    EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    // Restores the true size, 2 * 4 bytes, before the tensor is released.
    in->storage().byte_size = 8;
}

// ---- records ------------------------------------------------------------------

TEST(ActivationRecords, LeakyReluRecord) {
    zun_nn_leakyrelu_properties p;
    EXPECT_EQ(p.leakyrelu_alpha(), 0.0f);
    p.leakyrelu_alpha() = 0.25f;
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // 0.25f is 0x3E800000, written with the lowest byte first as 00 00 80 3E. The record is these
    // four bytes and nothing else, so adding a field changes the file format.
    EXPECT_EQ(os.str(), bytes({0, 0, 0x80, 0x3E}));

    auto node = make_op_node(LEAKYRELU);
    std::istringstream is(os.str());
    // Reads into the record of a fresh node, whose alpha starts at 0, so 0.25 must come from the
    // stream.
    ASSERT_EQ(node->properties()->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(dynamic_cast<zun_nn_leakyrelu_properties&>(*node->properties()).leakyrelu_alpha(), 0.25f);

    // The caller owns what clone returns, hence the unique_ptr.
    std::unique_ptr<zun_nn_properties> copy(p.clone());
    ASSERT_NE(dynamic_cast<zun_nn_leakyrelu_properties*>(copy.get()), nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_leakyrelu_properties&>(*copy).leakyrelu_alpha(), 0.25f);

    // Three bytes of the four that a float needs: a short stream must be reported as an I/O error.
    std::istringstream short_stream(bytes({0, 0, 0x80}));
    EXPECT_EQ(p.deserialize(short_stream, 206), ZUN_NN_ERR_IO);
}

TEST(ActivationRecords, HardTanhRecord) {
    zun_nn_hard_tanh_properties p;
    EXPECT_EQ(p.hardtanh_range().min, 0.0f);
    EXPECT_EQ(p.hardtanh_range().max, 0.0f);
    p.hardtanh_range() = {-2.0f, 2.0f};
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // The minimum comes first: -2.0f is 0xC0000000 and 2.0f is 0x40000000, both with the lowest
    // byte first. Swapping the two fields would still give eight bytes, but the range would be
    // read back reversed.
    EXPECT_EQ(os.str(), bytes({0, 0, 0, 0xC0, 0, 0, 0, 0x40}));

    auto node = make_op_node(HARDTANH);
    std::istringstream is(os.str());
    ASSERT_EQ(node->properties()->deserialize(is, 206), ZUN_NN_SUCCESS);
    const auto& read = dynamic_cast<zun_nn_hard_tanh_properties&>(*node->properties()).hardtanh_range();
    EXPECT_EQ(read.min, -2.0f);
    EXPECT_EQ(read.max, 2.0f);

    std::unique_ptr<zun_nn_properties> copy(p.clone());
    ASSERT_NE(dynamic_cast<zun_nn_hard_tanh_properties*>(copy.get()), nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_hard_tanh_properties&>(*copy).hardtanh_range(), p.hardtanh_range());

    // Six of eight bytes: the minimum is complete and the maximum is cut in half. Having read one
    // field successfully must not hide the error.
    std::istringstream short_stream(bytes({0, 0, 0, 0xC0, 0, 0}));
    EXPECT_EQ(p.deserialize(short_stream, 206), ZUN_NN_ERR_IO);
}

TEST(ActivationRecords, GraphFileRoundTrip) {
    zun_test_graph back;
    // The lambda sets the value on the node before it is written, and the returned node is the one
    // read back. `back` is declared first, so it outlives the pointer.
    zun_nn_node* leaky = record_graph_round_trip(
        LEAKYRELU, 1, 1,
        [](zun_nn_node& n) { dynamic_cast<zun_nn_leakyrelu_properties&>(*n.properties()).leakyrelu_alpha() = 0.2f; },
        back);
    ASSERT_NE(leaky, nullptr);
    // An exact comparison is right here, since the float's bytes are stored unchanged and no
    // arithmetic is done on it.
    EXPECT_EQ(dynamic_cast<zun_nn_leakyrelu_properties&>(*leaky->properties()).leakyrelu_alpha(), 0.2f);

    zun_test_graph back2;
    zun_nn_node* hard = record_graph_round_trip(
        HARDTANH, 1, 1,
        [](zun_nn_node& n) {
            // The two bounds differ in size as well as sign, so a swap or a mix-up between them
            // would show.
            dynamic_cast<zun_nn_hard_tanh_properties&>(*n.properties()).hardtanh_range() = {-0.5f, 6.0f};
        },
        back2);
    ASSERT_NE(hard, nullptr);
    const auto& range = dynamic_cast<zun_nn_hard_tanh_properties&>(*hard->properties()).hardtanh_range();
    EXPECT_EQ(range.min, -0.5f);
    EXPECT_EQ(range.max, 6.0f);

    zun_test_graph back3;
    zun_nn_node* relu = record_graph_round_trip(RELU, 1, 1, [](zun_nn_node&) {}, back3);
    ASSERT_NE(relu, nullptr);
    // An operator without a record must come back without one; an empty record made while reading
    // would fail here.
    EXPECT_EQ(relu->properties(), nullptr);
}

TEST(ActivationNode, CloneCarriesTheRecord) {
    auto node = make_op_node(HARDTANH);
    // Differs from the 0 to 0 of a fresh record, so a clone that merely built a new default record
    // would be caught.
    dynamic_cast<zun_nn_hard_tanh_properties&>(*node->properties()).hardtanh_range() = {-1.0f, 3.0f};
    node->name() = "ht";
    std::unique_ptr<zun_nn_node> copy(node->clone());
    ASSERT_NE(copy, nullptr);
    // The copy must be of the same class, not just a node with the same operator, or it would lose
    // the folding tested above.
    EXPECT_NE(dynamic_cast<zun_nn_node_activation*>(copy.get()), nullptr);
    EXPECT_EQ(copy->op_type(), HARDTANH);
    EXPECT_EQ(copy->name(), "ht");
    const auto& range = dynamic_cast<zun_nn_hard_tanh_properties&>(*copy->properties()).hardtanh_range();
    EXPECT_EQ(range.min, -1.0f);
    EXPECT_EQ(range.max, 3.0f);
}

}  // namespace
