/*
 * Tests the CONCAT and CONSTANT_OF_SHAPE nodes from construction through shape inference and
 * folding to serialised records, clones and graph files. A typical test builds a node, attaches
 * tensors to its ports, writes the axis or fill value through the node's record, and then calls
 * infer_shape and forward. The order matters for CONCAT: infer_shape sets the output shape and
 * rewrites a negative axis in the record, and forward then relies on both. Tests that call forward
 * alone therefore give the output a shape by hand. Many refusal tests start the changed or done
 * flag at true, so a call that returns an error without clearing it is caught.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_const_of_shape_properties.h"
#include "ir/nodes/zun_nn_node_concat.h"
#include "ir/nodes/zun_nn_node_constant_of_shape.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;

// Returns a reference into the node's own record, so tests both read and write the axis through
// it. The cast is to a reference type, so a record of another kind throws std::bad_cast instead of
// giving a null pointer.
zun_nn_axis_properties& axis_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_axis_properties&>(*node.properties());
}
// Same access for the fill value of a CONSTANT_OF_SHAPE node; it also throws if the record is of
// another kind.
zun_nn_const_of_shape_properties& cos_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_const_of_shape_properties&>(*node.properties());
}

// ---- concatenation: class and ports -------------------------------------------

TEST(ConcatNode, FactoryBuildsTheRequestedInputs) {
    struct row {
        int requested;
        int expected;
    };
    // A request of -1 yields one input, while 0 really yields none, so the two must not be treated
    // alike. Positive counts are taken as given.
    for (const row r : {row{3, 3}, row{2, 2}, row{-1, 1}, row{0, 0}}) {
        node_ptr node = make_op_node(CONCAT, r.requested, 1);
        ASSERT_NE(node, nullptr) << r.requested;
        EXPECT_NE(dynamic_cast<zun_nn_node_concat*>(node.get()), nullptr);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), r.expected);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
        for (int i = 0; i < r.expected; ++i) {
            EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->name(), "Input");
            // The inputs share one name and have the id -1, so only their index tells them apart.
            EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->port_id(), -1);
            EXPECT_FALSE(node->get_port(ZUN_NN_PORT_INPUT, i)->optional());
        }
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output");
        EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
        EXPECT_EQ(axis_record(*node).axis(), 0);
    }
}

// ---- concatenation: shape inference -------------------------------------------

node_ptr concat_of(const std::vector<shape_t>& shapes, int axis, zun_nn_tensor** out = nullptr) {
    // Builds a CONCAT node with one FLOAT32 input per shape and an output whose shape is still
    // unknown. The inputs get shapes but no data, which is enough for infer_shape but not for
    // forward. When out is given it receives the output tensor, so the caller can inspect it after
    // the call.
    node_ptr node = make_op_node(CONCAT, static_cast<int>(shapes.size()), 1);
    axis_record(*node).axis() = axis;
    for (size_t i = 0; i < shapes.size(); ++i) {
        attach(*node, ZUN_NN_PORT_INPUT, static_cast<int>(i), make_empty_tensor(ZUN_NN_FLOAT32, shapes[i]));
    }
    zun_nn_tensor* o = attach_unknown_output(*node);
    if (out != nullptr) {
        *out = o;
    }
    return node;
}

// One row of the inference table. The expected shape is compared only on success. The stored axis
// is what the record must hold after the call: -3 at rank 4 becomes 1, while a refused -5 stays
// -5.
struct concat_shape_case {
    const char* label;
    std::vector<shape_t> inputs;
    int axis;
    int status;
    shape_t expected;  // when status is 0
    int stored_axis;
};

// The last two rows use extents that fit in int32 one by one. 2000000000 + 2000000000 = 4000000000
// exceeds the int32 maximum of 2147483647. Joining {70000, 70000} and {70000, 1} gives {70000,
// 70001}, whose 4900070000 elements exceed 2^32 = 4294967296.
const concat_shape_case kConcatShapeCases[] = {
    {"channels", {{1, 2, 4, 4}, {1, 3, 4, 4}}, 1, ZUN_NN_SUCCESS, {1, 5, 4, 4}, 1},
    {"channels_negative", {{1, 2, 4, 4}, {1, 3, 4, 4}}, -3, ZUN_NN_SUCCESS, {1, 5, 4, 4}, 1},
    {"three_rows", {{2, 3}, {4, 3}, {1, 3}}, 0, ZUN_NN_SUCCESS, {7, 3}, 0},
    {"last_axis", {{2, 3}, {2, 1}}, -1, ZUN_NN_SUCCESS, {2, 4}, 1},
    // Extents off the axis are taken from the last input, not compared.
    {"other_extents_from_last", {{2, 3}, {5, 1}}, 1, ZUN_NN_SUCCESS, {5, 4}, 1},
    {"axis_equal_to_rank", {{1, 2, 4, 4}, {1, 3, 4, 4}}, 4, ZUN_NN_ERR_INVALID, {}, 4},
    {"axis_below_minus_rank", {{1, 2, 4, 4}, {1, 3, 4, 4}}, -5, ZUN_NN_ERR_INVALID, {}, -5},
    {"scalars", {{}, {}}, 0, ZUN_NN_ERR_INVALID, {}, 0},
    // An earlier input without the axis has no extent to add.
    {"input_without_axis", {{1, 2}, {1, 2, 3}}, 2, ZUN_NN_ERR_INVALID, {}, 2},
    {"axis_sum_beyond_int32", {{2000000000}, {2000000000}}, 0, ZUN_NN_ERR_INVALID, {}, 0},
    {"element_count_beyond_32_bits", {{70000, 70000}, {70000, 1}}, 1, ZUN_NN_ERR_INVALID, {}, 1},
};

class ConcatShape : public ::testing::TestWithParam<concat_shape_case> {};
// GoogleTest finds this overload by argument-dependent lookup, so a failing row is printed by its
// label and not as raw bytes. It has to stay in the same namespace as the struct.
void PrintTo(const concat_shape_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ConcatShape, SumsTheAxis) {
    const concat_shape_case& c = GetParam();
    zun_nn_tensor* out = nullptr;
    node_ptr node = concat_of(c.inputs, c.axis, &out);
    bool changed = !c.status;
    ASSERT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out->shape(), c.expected);
    } else {
        // A refused inference must leave no partial shape behind, even when the failure shows up
        // only after some extents were added.
        EXPECT_TRUE(out->shape().empty());
    }
    EXPECT_EQ(axis_record(*node).axis(), c.stored_axis);
}

INSTANTIATE_TEST_SUITE_P(Table, ConcatShape, ::testing::ValuesIn(kConcatShapeCases), zun_test_row_name());

TEST(ConcatNode, KnownOutputIsKeptButTheAxisIsStillNormalised) {
    zun_nn_tensor* out = nullptr;
    node_ptr node = concat_of({{2, 3}, {4, 3}}, -2, &out);
    // {9, 9} deliberately disagrees with the {6, 3} the inputs would give, so any recomputation of
    // the shape would show. The axis is handled apart from that: -2 + 2 = 0 is still stored.
    out->shape() = {9, 9};
    out->valid_shape() = true;
    bool changed = true;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), shape_t({9, 9}));
    EXPECT_EQ(axis_record(*node).axis(), 0);
}

TEST(ConcatNode, ShapeInferenceRefusals) {
    // The flag is shared by the five blocks and not reset between them; it is checked once, after
    // the last call.
    bool changed = true;
    {  // a single input
        zun_nn_tensor* out = nullptr;
        node_ptr node = concat_of({{2, 3}}, 0, &out);
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
    {  // an input shape not known yet
        node_ptr node = concat_of({{2, 3}, {4, 3}}, 0);
        // An unknown shape gives the not-ready status, unlike the other four cases here, which are
        // reported as invalid.
        node->get_tensor(ZUN_NN_PORT_INPUT, 1)->valid_shape() = false;
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    }
    {  // a missing input tensor
        node_ptr node = concat_of({{2, 3}, {4, 3}}, 0);
        node->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr);
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
    {  // a missing output tensor
        node_ptr node = concat_of({{2, 3}, {4, 3}}, 0);
        node->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
    {  // a record of another kind
        node_ptr node = concat_of({{2, 3}, {4, 3}}, 0);
        // The node has a record, but one without an axis. infer_shape answers this with a status,
        // where axis_record would throw.
        node->set_properties(new zun_nn_const_of_shape_properties());
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
    EXPECT_FALSE(changed);
}

// ---- concatenation: folding -------------------------------------------------

struct fold_input {
    shape_t shape;
    std::vector<int> values;
};

// Folds inputs of element type T; the output's values (row-major) or an
// empty list when the fold failed.
template <typename T>
std::vector<T> fold_concat(zun_nn_data_type type, const std::vector<fold_input>& inputs, int axis, int& status) {
    node_ptr node = make_op_node(CONCAT, static_cast<int>(inputs.size()), 1);
    axis_record(*node).axis() = axis;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::vector<T> values(inputs[i].values.begin(), inputs[i].values.end());
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, static_cast<int>(i), make_tensor<T>(type, inputs[i].shape, values)));
    }
    // The output starts as FLOAT32 whatever the inputs are, so the later type check proves that
    // forward takes the type from the inputs.
    zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_FLOAT32);
    bool changed = false;
    // Inference has to come before forward here: it gives the output its shape and turns a
    // negative axis into the index that forward requires.
    status = node->infer_shape(changed);
    if (status != ZUN_NN_SUCCESS) {
        return {};
    }
    bool done = false;
    status = node->forward(done);
    // This function returns a value, so the ASSERT macros, which expand to a plain return, cannot
    // be used. It records failures with EXPECT and returns an empty list instead.
    EXPECT_EQ(done, status == ZUN_NN_SUCCESS);
    if (status != ZUN_NN_SUCCESS) {
        EXPECT_FALSE(is_constant(*out));
        return {};
    }
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), type);
    // Besides the values, the result must be stored in the default dimension order for its rank.
    zun_nn_data_layout identity;
    identity.set_default(out->rank());
    EXPECT_EQ(out->storage().layout.order, identity.order);
    return read_values<T>(*out);
}

// Rows (a, c, d) and (b, e, f) from [2, 1] (a), (b) and [2, 2] (c, d), (e, f).
template <typename T>
void expect_column_join(zun_nn_data_type type) {
    // The function is void so that ASSERT can be used. A failed ASSERT leaves only this helper, so
    // the caller still goes on to the remaining element types, and the streamed type tells which
    // one failed.
    int status = -1;
    const std::vector<T> got = fold_concat<T>(type, {{{2, 1}, {1, 2}}, {{2, 2}, {3, 4, 5, 6}}}, 1, status);
    ASSERT_EQ(status, ZUN_NN_SUCCESS) << type;
    // Joining along the last axis interleaves the inputs row by row. Simply appending one block to
    // the other would give 1, 2, 3, 4, 5, 6 and fail.
    EXPECT_EQ(got, (std::vector<T>{1, 3, 4, 2, 5, 6})) << type;
}

TEST(ConcatNode, FoldsEveryElementType) {
    expect_column_join<float>(ZUN_NN_FLOAT32);
    expect_column_join<unsigned char>(ZUN_NN_UINT8);
    expect_column_join<unsigned short>(ZUN_NN_UINT16);
    expect_column_join<unsigned int>(ZUN_NN_UINT32);
    // The 64-bit types are paired with unsigned long and long, so this test relies on long being
    // 64 bits wide.
    expect_column_join<unsigned long>(ZUN_NN_UINT64);
    expect_column_join<signed char>(ZUN_NN_INT8);
    expect_column_join<short>(ZUN_NN_INT16);
    expect_column_join<int>(ZUN_NN_INT32);
    expect_column_join<long>(ZUN_NN_INT64);
}

TEST(ConcatNode, FoldsInt8AlongTheFirstAxis) {
    int status = -1;
    // The second input starts at offset 2, the extent of the first, so its single 3 lands at index
    // 2.
    const std::vector<signed char> got = fold_concat<signed char>(ZUN_NN_INT8, {{{2}, {1, 2}}, {{1}, {3}}}, 0, status);
    ASSERT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(got, (std::vector<signed char>{1, 2, 3}));
}

TEST(ConcatNode, FoldsThreeInputsAlongTheMiddleAxis) {
    int status = -1;
    // The inputs have extents 1, 2 and 1 on the axis, so they start at offsets 0, 1 and 3 in an
    // output of shape {1, 4, 2}. The third input's 7 goes to {0, 3, 0}, which is row-major index 3
    // * 2 + 0 = 6.
    const std::vector<int> got = fold_concat<int>(
        ZUN_NN_INT32, {{{1, 1, 2}, {1, 2}}, {{1, 2, 2}, {3, 4, 5, 6}}, {{1, 1, 2}, {7, 8}}}, 1, status);
    ASSERT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// forward is called here without infer_shape, so it has to check ranks, types and tensors itself.
// The output shapes are set by hand to let the call get as far as those checks.
TEST(ConcatNode, FoldRefusesRanksTypesAndMissingTensors) {
    {  // ranks 2 and 3
        node_ptr node = make_op_node(CONCAT, 2, 1);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1, 2}, {1, 2}));
        attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 2}, {3, 4}));
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 2}));
        bool done = true;
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(done);
        EXPECT_FALSE(is_constant(*out));
    }
    {  // DOUBLE has no copy routine
        node_ptr node = make_op_node(CONCAT, 2, 1);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<double>(ZUN_NN_DOUBLE, {1}, {1.0}));
        attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<double>(ZUN_NN_DOUBLE, {1}, {2.0}));
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
        bool done = true;
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_FALSE(done);
        // The unsupported type is refused before the output is given any storage.
        EXPECT_EQ(out->storage().data, nullptr);
    }
    {  // no output, then a missing input
        node_ptr node = make_op_node(CONCAT, 2, 1);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
        bool done = true;
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
        // With the output now in place, the tensor absent from input port 1 is the remaining
        // reason to refuse.
        attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(done);
    }
}

// Inputs that would be copied outside the output are refused before any
// element is written.
TEST(ConcatNode, FoldRefusesInputsThatDoNotFitTheOutput) {
    struct row {
        const char* label;
        shape_t a, b, out;
        int axis;
    };
    // In wider_off_axis the inputs have 3 rows and the output 2. In longer_along_axis the extents
    // sum to 1 + 1 = 2 where the output has 1. The negative axis would mean 1 after infer_shape,
    // but forward does not normalise it. In output_rank_differs the element counts agree, 2 + 2 =
    // 4, so only the rank comparison can refuse it.
    const row rows[] = {
        {"wider_off_axis", {3, 1}, {3, 1}, {2, 2}, 1},
        {"longer_along_axis", {2, 1}, {2, 1}, {2, 1}, 1},
        {"axis_outside_rank", {2, 1}, {2, 1}, {2, 2}, 2},
        {"negative_axis", {2, 1}, {2, 1}, {2, 2}, -1},
        {"output_rank_differs", {2, 1}, {2, 1}, {4}, 0},
    };
    for (const row& r : rows) {
        node_ptr node = make_op_node(CONCAT, 2, 1);
        axis_record(*node).axis() = r.axis;
        auto a = make_tensor(ZUN_NN_FLOAT32, r.a);
        auto b = make_tensor(ZUN_NN_FLOAT32, r.b);
        attach(*node, ZUN_NN_PORT_INPUT, 0, std::move(a));
        attach(*node, ZUN_NN_PORT_INPUT, 1, std::move(b));
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, r.out));
        bool done = true;
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID) << r.label;
        EXPECT_FALSE(done);
        EXPECT_FALSE(is_constant(*out)) << r.label;
        // Null data shows that the fit was checked before the output storage was allocated, not
        // part way through the copy.
        EXPECT_EQ(out->storage().data, nullptr) << r.label;
    }
}

TEST(ConcatNode, FoldRefusesAnInputWithoutDataOrUnboundLayout) {
    {
        node_ptr node = make_op_node(CONCAT, 2, 1);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
        // The shape is valid and fits the output, so only the absence of data can cause the
        // refusal.
        attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, {1}));
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
        bool done = true;
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(is_constant(*out));
    }
    {  // a dimension order the accessor cannot use: its binding status, no copy
        node_ptr node = make_op_node(CONCAT, 2, 1);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
        zun_nn_tensor* b = attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {2}));
        // A rank 1 tensor has only dimension 0, so an order that names dimension 3 cannot be
        // mapped. The first input is usable, which means one good input is not enough for the fold
        // to succeed.
        b->storage().layout.order = {3};
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
        bool done = true;
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(done);
        EXPECT_FALSE(is_constant(*out));
    }
}

TEST(ConcatNode, SetupOutputIsCallableDirectly) {
    node_ptr node = make_op_node(CONCAT, 2, 1);
    auto* concat = dynamic_cast<zun_nn_node_concat*>(node.get());
    axis_record(*node).axis() = 0;
    tensor_ptr a = make_tensor<short>(ZUN_NN_INT16, {1}, {-7});
    tensor_ptr b = make_tensor<short>(ZUN_NN_INT16, {2}, {8, 9});
    tensor_ptr out = make_empty_tensor(ZUN_NN_INT16, {3});
    // setup_output takes its tensors as arguments, so nothing is attached to the ports and the
    // test keeps ownership of all three. The inputs have different lengths, 1 and 2, and fill the
    // 3 output elements in list order.
    ASSERT_EQ(concat->setup_output<short>({a.get(), b.get()}, out.get()), ZUN_NN_SUCCESS);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(read_values<short>(*out), (std::vector<short>{-7, 8, 9}));
    // An empty input list and a null output are reported as invalid by setup_output itself,
    // without help from the checks in forward.
    EXPECT_EQ(concat->setup_output<short>({}, out.get()), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(concat->setup_output<short>({a.get()}, nullptr), ZUN_NN_ERR_INVALID);
}

TEST(ConcatRecord, NodeRecordRoundTripAndClone) {
    node_ptr node = make_op_node(CONCAT, 3, 1);
    axis_record(*node).axis() = -2;
    std::ostringstream os;
    ASSERT_EQ(node->properties()->serialize(os), ZUN_NN_SUCCESS);
    // The axis is written as a 32-bit two's complement integer, lowest byte first: -2 is
    // 0xFFFFFFFE. It is stored as set, still negative, because only infer_shape normalises it.
    EXPECT_EQ(os.str(), bytes({0xFE, 0xFF, 0xFF, 0xFF}));
    node_ptr read = node_record_round_trip(*node);
    ASSERT_NE(read, nullptr);
    // The input count must survive along with the record, since a CONCAT node can be built with
    // differing numbers of inputs.
    EXPECT_EQ(read->port_count(ZUN_NN_PORT_INPUT), 3);
    EXPECT_EQ(axis_record(*read).axis(), -2);
    // clone returns a bare pointer, which node_ptr takes over at once.
    node_ptr copy(node->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->port_count(ZUN_NN_PORT_INPUT), 3);
    EXPECT_EQ(axis_record(*copy).axis(), -2);
}

// ---- constant of shape ------------------------------------------------------

TEST(ConstantOfShapeNode, FactoryBuildsItWithAZeroValue) {
    node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_constant_of_shape*>(node.get()), nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->name(), "Input");
    EXPECT_FALSE(node->get_port(ZUN_NN_PORT_INPUT, 0)->optional());
    EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
    EXPECT_EQ(cos_record(*node).value(), 0.0f);
}

TEST(ConstantOfShapeNode, ShapeFromDataThenFilledWithTheValue) {
    node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
    cos_record(*node).value() = 1.5f;
    // The input's values, not its own shape, become the output shape: the data {2, 3} gives a 2 by
    // 3 output.
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<long>(ZUN_NN_INT64, {2}, {2, 3})));
    // INT8 is a wrong guess on purpose; forward must change the output to FLOAT32, the type of the
    // fill value.
    zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_INT8);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(out->valid_shape());
    EXPECT_EQ(out->shape(), shape_t({2, 3}));

    bool ready = false;
    ASSERT_EQ(node->ready_for_inference(ready), ZUN_NN_SUCCESS);
    EXPECT_TRUE(ready);
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0, 1}));
    // The shape {2, 3} holds 2 * 3 = 6 elements, each equal to the record's value.
    EXPECT_EQ(read_values<float>(*out), std::vector<float>(6, 1.5f));
}

TEST(ConstantOfShapeNode, WaitsForAConstantInput) {
    node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<long>(ZUN_NN_INT64, {2}, {2, 3}));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = true;
    // The input has data here but is not marked constant, so its values may not be used yet.
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    as_constant(in);
    // Now the input is constant but its own shape is unknown, which is also a reason to wait. In
    // neither case may the values 2 and 3 reach the output's shape list.
    in->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(out->shape().empty());
}

// The output depends only on its shape and the record, so a node whose
// output shape its creator set folds without a constant input.
TEST(ConstantOfShapeNode, FoldsWithoutAConstantInputOnceTheShapeIsKnown) {
    node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT64, {2}));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 2}));
    bool changed = true;
    // The known output shape settles the call before the input is considered. With an unknown
    // output shape, the same non-constant input would give the not-ready status.
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    bool ready = false;
    ASSERT_EQ(node->ready_for_inference(ready), ZUN_NN_SUCCESS);
    EXPECT_TRUE(ready);
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(read_values<float>(*out), std::vector<float>(4, 0.0f));  // a record never set
}

TEST(ConstantOfShapeNode, ReadinessNeedsOnlyTheTensor) {
    node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
    node->name() = "cos";
    bool ready = true;
    int status = 0;
    // captured_log returns the log text, so the status has to leave the lambda through a captured
    // variable. The node is named first because the expected message contains that name.
    const std::string log = captured_log([&] { status = node->ready_for_inference(ready); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(ready);
    EXPECT_TRUE(contains(log, "ready_for_inference : Missing input tensor 0 on node cos!")) << log;
}

// Values are read as 64-bit integers and cut to their low 32 bits; the
// output's shape list is appended to, not cleared.
TEST(ConstantOfShapeNode, AppendsLow32BitsToTheShapeList) {
    node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<long>(ZUN_NN_INT64, {2}, {(1L << 32) + 3, 2})));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Only the list is filled and the shape is not marked valid; otherwise infer_shape would
    // return early. The value 2^32 + 3 is cut to 3, so appending 3 and 2 to {4} gives {4, 3, 2}.
    out->shape() = {4};
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), shape_t({4, 3, 2}));
}

TEST(ConstantOfShapeNode, RefusesNegativeAndHugeShapes) {
    // The values are judged after the cut to 32 bits. 2^31 becomes -2147483648 and 0xFFFFFFFF
    // becomes -1, so both count as negative. 70000 * 70000 = 4900000000 elements is more than 32
    // bits can count.
    const std::vector<std::vector<long>> bad = {{2, -1}, {1L << 31, 1}, {70000, 70000}, {0xFFFFFFFFL}};
    for (const auto& values : bad) {
        node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0,
                           make_tensor<long>(ZUN_NN_INT64, {static_cast<int32_t>(values.size())}, values)));
        zun_nn_tensor* out = attach_unknown_output(*node);
        bool changed = true;
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID) << values[0];
        EXPECT_FALSE(changed);
        EXPECT_FALSE(out->valid_shape());
        // For {2, -1} the valid leading 2 must not remain in the list after the refusal.
        EXPECT_TRUE(out->shape().empty());
    }
    // A shape a creator set is checked before it sizes anything.
    node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT64, {1}));
    // This shape never passed through infer_shape, so forward has to reject the negative extent
    // itself, before allocating storage.
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {-2, 3}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    EXPECT_EQ(out->storage().data, nullptr);
}

// The shape constant is relabelled INT64 before it is read; a block too
// short for 64-bit elements is refused instead of read past its end.
TEST(ConstantOfShapeNode, RelabelsTheInputAndRefusesAShortBlock) {
    {
        node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
        zun_nn_tensor* in = as_constant(
            attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<unsigned long>(ZUN_NN_UINT64, {2}, {5, 1})));
        zun_nn_tensor* out = attach_unknown_output(*node);
        bool changed = false;
        ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
        EXPECT_EQ(in->get_data_type(), ZUN_NN_INT64);
        // UINT64 and INT64 elements have the same width, so the new label leaves small values such
        // as 5 and 1 unchanged.
        EXPECT_EQ(out->shape(), shape_t({5, 1}));
    }
    {
        node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
        zun_nn_tensor* in =
            as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<int>(ZUN_NN_INT32, {2}, {2, 3})));
        zun_nn_tensor* out = attach_unknown_output(*node);
        bool changed = true;
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
        // Two INT32 values occupy 8 bytes, while two 64-bit reads need 16, hence the refusal. The
        // relabelling comes first and is not undone, so the input stays marked INT64 afterwards.
        EXPECT_EQ(in->get_data_type(), ZUN_NN_INT64);
        EXPECT_FALSE(out->valid_shape());
    }
}

// A constant that another node also reads is relabelled on a copy of this
// node's own; the other consumer keeps the original.
TEST(ConstantOfShapeNode, SharedConstantIsRelabelledOnAPrivateCopy) {
    node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
    node_ptr other = make_op_node(CONSTANT_OF_SHAPE);
    zun_nn_tensor* shared = as_constant(
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<unsigned long>(ZUN_NN_UINT64, {2}, {2, 4})));
    // Putting the same tensor on the other node's port gives it a second consumer, which is what
    // makes infer_shape work on a copy.
    other->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(shared);
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), shape_t({2, 4}));
    EXPECT_EQ(shared->get_data_type(), ZUN_NN_UINT64);
    EXPECT_EQ(other->get_tensor(ZUN_NN_PORT_INPUT, 0), shared);
    // The port has to be read again after inference, because it now holds the copy and no longer
    // the shared tensor.
    zun_nn_tensor* own = node->get_tensor(ZUN_NN_PORT_INPUT, 0);
    ASSERT_NE(own, shared);
    EXPECT_EQ(own->get_data_type(), ZUN_NN_INT64);
    // The copy must stay constant and keep its values, or this node could not read its shape from
    // it later.
    EXPECT_TRUE(own->is_const());
    EXPECT_EQ(read_values<long>(*own), (std::vector<long>{2, 4}));
}

TEST(ConstantOfShapeNode, MissingTensorsOrRecord) {
    node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
    bool flag = true;
    // No port has a tensor yet, so both calls must refuse before touching one.
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(node->forward(flag), ZUN_NN_ERR_INVALID);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT64, {1}));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1}));
    // Tensors are now present, leaving the record of the wrong kind as the reason for forward to
    // fail.
    node->set_properties(new zun_nn_axis_properties());
    EXPECT_EQ(node->forward(flag), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(flag);
    EXPECT_FALSE(is_constant(*out));

    auto* cos = dynamic_cast<zun_nn_node_constant_of_shape*>(node.get());
    EXPECT_EQ(cos->setup_output(nullptr, 1.0f), ZUN_NN_ERR_INVALID);
    // An empty shape is a scalar with one element, the product of no extents being 1, so exactly
    // one value is written. The fill value is passed as an argument, which is why this works
    // although the node still holds an axis record.
    tensor_ptr direct = make_empty_tensor(ZUN_NN_INT8, {});
    ASSERT_EQ(cos->setup_output(direct.get(), -2.5f), ZUN_NN_SUCCESS);
    EXPECT_EQ(direct->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(read_values<float>(*direct), std::vector<float>{-2.5f});
}

TEST(ConstOfShapeRecord, WritesReadsClonesAndRoundTrips) {
    zun_nn_const_of_shape_properties p;
    p.value() = 1.5f;
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // The value is stored as a 32-bit IEEE 754 float, lowest byte first: 1.5 is 0x3FC00000,
    // written as 00 00 C0 3F.
    EXPECT_EQ(os.str(), bytes({0, 0, 0xC0, 0x3F}));
    zun_nn_const_of_shape_properties q;
    std::istringstream is(os.str());
    ASSERT_EQ(q.deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(q.value(), 1.5f);
    // Only 2 of the 4 bytes are there, so the read must end in an I/O error and not in a value
    // built from part of the data.
    std::istringstream short_stream(bytes({0, 0}));
    EXPECT_EQ(q.deserialize(short_stream, 206), ZUN_NN_ERR_IO);

    std::unique_ptr<zun_nn_properties> copy(p.clone());
    // The clone comes back as a base class pointer, so its real type is checked before the
    // reference cast below, which would throw on a mismatch.
    ASSERT_NE(dynamic_cast<zun_nn_const_of_shape_properties*>(copy.get()), nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_const_of_shape_properties&>(*copy).value(), 1.5f);

    node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
    cos_record(*node).value() = -3.0f;
    // The standalone record was checked above; this sends the value through a whole node record,
    // with a negative number so that the sign bit is covered too.
    node_ptr read = node_record_round_trip(*node);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(cos_record(*read).value(), -3.0f);
}

// ---- graph files ---------------------------------------------------------------

TEST(ConcatRecords, GraphFileRoundTrip) {
    {
        node_ptr node = make_op_node(CONCAT, 3, 1);
        axis_record(*node).axis() = 2;
        std::unique_ptr<zun_nn_graph> graph;
        // The node is moved into the helper, so only the node read back can be examined. The graph
        // is declared outside the call and stays in scope while the bare pointer is used.
        zun_nn_node* read = graph_file_round_trip(std::move(node), graph);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->port_count(ZUN_NN_PORT_INPUT), 3);
        EXPECT_EQ(axis_record(*read).axis(), 2);
    }
    {
        node_ptr node = make_op_node(CONSTANT_OF_SHAPE);
        cos_record(*node).value() = 6.5f;
        std::unique_ptr<zun_nn_graph> graph;
        zun_nn_node* read = graph_file_round_trip(std::move(node), graph);
        ASSERT_NE(read, nullptr);
        // 6.5 has an exact binary representation and differs from the default of 0, so exact
        // comparison is fine and a value that was not restored would show.
        EXPECT_EQ(cos_record(*read).value(), 6.5f);
    }
}

}  // namespace
