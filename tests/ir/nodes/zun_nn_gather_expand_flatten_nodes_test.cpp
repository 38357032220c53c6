/*
 * Checks three graph nodes that change tensor shapes, gather, expand and flatten: their ports and
 * records, shape inference, constant folding, and survival through clone and files. A typical test
 * makes a node, attaches input tensors and an output, calls infer_shape and, where folding is
 * tested, calls forward on the same node. For gather that order matters, because infer_shape
 * rewrites a negative axis and negative constant indices into the non-negative forms that forward
 * accepts. Many tests preset the changed or done flag to the opposite of the expected result, so a
 * call that leaves the flag untouched is noticed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_nn_test_node.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_const_of_shape_properties.h"
#include "ir/nodes/zun_nn_node_expand.h"
#include "ir/nodes/zun_nn_node_flatten.h"
#include "ir/nodes/zun_nn_node_gather.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;

// Returns a reference into the node's own record, so assigning through it changes the node. The
// node must have a record, which rules out EXPAND, whose properties() is null. A record of another
// type makes the reference cast throw std::bad_cast.
zun_nn_axis_properties& axis_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_axis_properties&>(*node.properties());
}

// Covers nodes whose ports are generic ones: every input is required, all inputs share one name,
// and no operator ports are registered. A failed ASSERT leaves only this helper, not the test that
// called it.
void expect_default_ports(zun_nn_node& node, int inputs) {
    // The counts are asserted first because the loop below dereferences get_port for each index.
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_INPUT), inputs);
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), 1);
    for (int i = 0; i < inputs; ++i) {
        EXPECT_EQ(node.get_port(ZUN_NN_PORT_INPUT, i)->name(), "Input");
        EXPECT_EQ(node.get_port(ZUN_NN_PORT_INPUT, i)->port_id(), -1);
        EXPECT_FALSE(node.get_port(ZUN_NN_PORT_INPUT, i)->optional());
    }
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output");
    // The operator port list is reached through zun_nn_node_base, hence the cast; the reference
    // form throws if the node does not derive from it.
    EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(node).op_ports().empty());
}

TEST(ShapeChangingNodes, FactoryBuildsEachClass) {
    // The two fives passed here must not show in the result: the gather node still ends up with
    // two inputs and one output.
    node_ptr gather = make_op_node(GATHER, 5, 5);
    ASSERT_NE(dynamic_cast<zun_nn_node_gather*>(gather.get()), nullptr);
    expect_default_ports(*gather, 2);
    EXPECT_EQ(axis_record(*gather).axis(), 0);

    node_ptr expand = make_op_node(EXPAND);
    ASSERT_NE(dynamic_cast<zun_nn_node_expand*>(expand.get()), nullptr);
    expect_default_ports(*expand, 2);
    // Expand takes its target shape from its second input, so it carries no property record at
    // all.
    EXPECT_EQ(expand->properties(), nullptr);

    node_ptr flatten = make_op_node(FLATTEN);
    ASSERT_NE(dynamic_cast<zun_nn_node_flatten*>(flatten.get()), nullptr);
    expect_default_ports(*flatten, 1);
    EXPECT_EQ(axis_record(*flatten).axis(), 0);
}

// Uses -2 because it differs from the default axis 0, so a value lost on the way would show up. It
// also proves that neither the record reader nor clone normalises a negative axis; that is left to
// infer_shape.
TEST(ShapeChangingNodes, AxisRecordsRoundTripAndClone) {
    for (zun_nn_op_type op : {GATHER, FLATTEN}) {
        node_ptr node = make_op_node(op);
        axis_record(*node).axis() = -2;
        node_ptr read = node_record_round_trip(*node);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(axis_record(*read).axis(), -2);
        node_ptr copy(node->clone());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(axis_record(*copy).axis(), -2);
    }
    node_ptr expand = make_op_node(EXPAND);
    // With no record to compare, the name is what shows that the expand node's data was really
    // read back.
    expand->name() = "ex";
    node_ptr read = node_record_round_trip(*expand);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->name(), "ex");
    EXPECT_EQ(read->properties(), nullptr);
}

// ---- gather: shape inference ----------------------------------------------------

struct gather_shape_case {
    const char* label;
    shape_t data;
    // Shape of the indices tensor, not index values; an empty list means a scalar index.
    shape_t indices;
    int axis;
    int status;
    shape_t expected;
    // Axis expected in the record after the call: a negative axis is replaced on success, while a
    // refused one stays as given.
    int stored_axis;
};

// The indices shape replaces the gathered extent: {5, 4, 3} with indices {2, 6} on axis 1 drops
// the 4 and gives {5, 2, 6, 3}, and a scalar index drops it without replacement, giving {5, 3}.
// Axis -1 of rank 3 is stored as 2. Valid axes run from -rank to rank - 1, so scalar data has
// none. In the last row the axis is fine, but 70000 * 70000 is 4,900,000,000 elements, beyond a
// 32-bit signed count.
const gather_shape_case kGatherShapeCases[] = {
    {"matrix_indices", {5, 4, 3}, {2, 6}, 1, ZUN_NN_SUCCESS, {5, 2, 6, 3}, 1},
    {"scalar_index", {5, 4, 3}, {}, 1, ZUN_NN_SUCCESS, {5, 3}, 1},
    {"last_axis_negative", {5, 4, 3}, {2}, -1, ZUN_NN_SUCCESS, {5, 4, 2}, 2},
    {"first_axis", {5, 4}, {7}, 0, ZUN_NN_SUCCESS, {7, 4}, 0},
    {"axis_equal_to_rank", {5, 4, 3}, {2}, 3, ZUN_NN_ERR_INVALID, {}, 3},
    {"axis_below_minus_rank", {5, 4, 3}, {2}, -4, ZUN_NN_ERR_INVALID, {}, -4},
    {"scalar_data", {}, {2}, 0, ZUN_NN_ERR_INVALID, {}, 0},
    {"too_many_elements", {70000, 70000}, {70000}, 1, ZUN_NN_ERR_INVALID, {}, 1},
};

class GatherShape : public ::testing::TestWithParam<gather_shape_case> {};
// gtest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the case
// struct. Without it a failing row would be printed as raw bytes instead of its label.
void PrintTo(const gather_shape_case& c, std::ostream* os) { *os << c.label; }

// Both inputs have shapes but no contents and are not marked constant, so only the shape rule is
// exercised and no index value is looked at.
TEST_P(GatherShape, SplicesTheIndicesShape) {
    const gather_shape_case& c = GetParam();
    node_ptr node = make_op_node(GATHER);
    axis_record(*node).axis() = c.axis;
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.data));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, c.indices));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Starts as the opposite of the expected flag, so infer_shape has to write it on success and
    // on refusal alike.
    bool changed = c.status != ZUN_NN_SUCCESS;
    ASSERT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out->shape(), c.expected);
    }
    // Checked for refused rows too: a bad axis must stay in the record unchanged.
    EXPECT_EQ(axis_record(*node).axis(), c.stored_axis);
}

INSTANTIATE_TEST_SUITE_P(Table, GatherShape, ::testing::ValuesIn(kGatherShapeCases), zun_test_row_name());

// Negative constant indices get the extent of the gathered axis added and are written back into
// the constant. Here the extent is 4, so {-1, 0} becomes {3, 0}.
TEST(GatherNode, ConstantIndicesAreNormalisedInPlace) {
    {
        node_ptr node = make_op_node(GATHER);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {4, 2}));
        zun_nn_tensor* idx =
            as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<long>(ZUN_NN_INT64, {2}, {-1, 0})));
        attach_unknown_output(*node);
        bool changed = false;
        ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
        EXPECT_EQ(read_values<long>(*idx), (std::vector<long>{3, 0}));
        // The port still holds the same tensor: with a single consumer no private copy is made.
        EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_INPUT, 1), idx);
    }
    {  // INT32, axis 1, also when the output is already known
        // The gathered extent is 3, so -3 becomes 0, -1 becomes 2, and 2 stays. The output shape
        // is already valid, so changed must come back false, yet the indices are rewritten all the
        // same.
        node_ptr node = make_op_node(GATHER);
        axis_record(*node).axis() = 1;
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {4, 3}));
        zun_nn_tensor* idx =
            as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<int>(ZUN_NN_INT32, {3}, {-3, -1, 2})));
        attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {4, 3}));
        bool changed = true;
        ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
        EXPECT_FALSE(changed);
        EXPECT_EQ(read_values<int>(*idx), (std::vector<int>{0, 2, 2}));
    }
    {  // INT16, widened to INT32 later by the fixed-point quantization
        // Lowest valid index: -4 + 4 is 0. Two indices replace the extent 4, which gives the
        // output {2, 2}.
        node_ptr node = make_op_node(GATHER);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {4, 2}));
        zun_nn_tensor* idx =
            as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<short>(ZUN_NN_INT16, {2}, {-4, 1})));
        zun_nn_tensor* out = attach_unknown_output(*node);
        bool changed = false;
        ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
        EXPECT_EQ(read_values<short>(*idx), (std::vector<short>{0, 1}));
        EXPECT_EQ(out->shape(), (std::vector<int32_t>{2, 2}));
    }
    {  // indices that are not constant are left alone
        // The tensor does hold data, but it never went through as_constant. That mark, not the
        // presence of values, decides whether indices are rewritten, so -1 remains.
        node_ptr node = make_op_node(GATHER);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {4}));
        zun_nn_tensor* idx = attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<long>(ZUN_NN_INT64, {1}, {-1}));
        attach_unknown_output(*node);
        bool changed = false;
        ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
        EXPECT_EQ(read_values<long>(*idx), std::vector<long>{-1});
    }
}

// Constant indices outside -extent .. extent - 1 would be stored in the
// model and read past the data: refused with a line naming the index, known
// output or not; the indices stay as they were.
TEST(GatherNode, ConstantIndicesOutsideTheAxisAreRefused) {
    struct row {
        std::vector<long> indices;
        // Text expected right after the refusal prefix in the log; it is searched for as a
        // substring, so a row may give only its beginning.
        std::string message;
    };
    // The gathered axis has extent 4. The rows try an index far above it, one below -4 that sits
    // at the second position, and 4 itself, the first value past the end.
    const row rows[] = {
        {{1000000, 1}, "index 1000000 at position 0 of idx given; the gathered axis holds 4 (indices -4 .. 3)"},
        {{0, -7}, "index -7 at position 1 of idx given; the gathered axis holds 4 (indices -4 .. 3)"},
        {{4}, "index 4 at position 0 of idx given"},
    };
    for (const row& r : rows) {
        node_ptr node = make_op_node(GATHER);
        node->name() = "g";
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {4, 2}));
        zun_nn_tensor* idx = as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1,
                                                make_tensor<long>(ZUN_NN_INT64, {static_cast<int32_t>(r.indices.size())},
                                                                  r.indices)));
        idx->name() = "idx";
        // The output shape is already known, which shows that the range check is not skipped when
        // there is no shape left to infer.
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 2}));
        bool changed = true;
        // Set from inside the lambda, because log_at hands back the captured text and not the
        // status.
        int status = ZUN_NN_SUCCESS;
        const std::string log =
            zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = node->infer_shape(changed); });
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID) << r.message;
        EXPECT_NE(log.find("node g (GATHER) refused: " + r.message), std::string::npos) << log;
        EXPECT_EQ(read_values<long>(*idx), r.indices);
        EXPECT_EQ(out->shape(), (std::vector<int32_t>{2, 2}));
    }
}

// Index 1 is valid for an extent of 4, so only the INT8 type can cause the refusal. Constant
// indices of type INT64, INT32 and INT16 are accepted by the tests above.
TEST(GatherNode, ConstantIndicesOfOtherTypesAreUnsupported) {
    node_ptr node = make_op_node(GATHER);
    node->name() = "g";
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {4}));
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<int8_t>(ZUN_NN_INT8, {1}, {1})));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = true;
    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = node->infer_shape(changed); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_NE(log.find("node g (GATHER) refused: indices "), std::string::npos) << log;
    EXPECT_FALSE(changed);
    EXPECT_FALSE(out->valid_shape());
}

// A negative 16-bit index of an axis longer than 32,768 has no non-negative
// INT16 form: refused rather than wrapped to another row.
TEST(GatherNode, SixteenBitIndexWithoutANonNegativeFormIsRefused) {
    node_ptr node = make_op_node(GATHER);
    // With 40,000 elements, -1 is a legal index meaning 39,999, but the largest INT16 value is
    // 32,767, so the result cannot be written back into the same tensor.
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {40000}));
    zun_nn_tensor* idx =
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<short>(ZUN_NN_INT16, {1}, {-1})));
    attach_unknown_output(*node);
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(read_values<short>(*idx), std::vector<short>{-1});
}

// The size recorded for the block is compared with what shape and type require before any index is
// read; otherwise the second element would be read past the recorded end.
TEST(GatherNode, ShortIndicesBlockIsRefused) {
    node_ptr node = make_op_node(GATHER);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {4}));
    zun_nn_tensor* idx =
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<long>(ZUN_NN_INT64, {2}, {-1, -1})));
    idx->storage().byte_size = 8;  // one element's bytes for two elements
    attach_unknown_output(*node);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    // Two INT64 elements take 16 bytes, so the record agrees with the real block again before the
    // tensor is destroyed.
    idx->storage().byte_size = 16;
}

// Indices another node also reads are normalised on this node's own copy.
TEST(GatherNode, SharedIndicesAreNormalisedOnAPrivateCopy) {
    node_ptr node = make_op_node(GATHER);
    node_ptr other = make_op_node(GATHER);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {3}, {7, 8, 9})));
    zun_nn_tensor* shared =
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<long>(ZUN_NN_INT64, {2}, {-1, 1})));
    // The same tensor now feeds two nodes. Rewriting it in place would also change what the other
    // node reads, and the same -1 stands for a different position on an axis of another length.
    other->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(shared);
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<long>(*shared), (std::vector<long>{-1, 1}));
    // The port has to be asked again after infer_shape, since the node now reads its copy and the
    // earlier pointer still refers to the shared tensor.
    zun_nn_tensor* own = node->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(own, shared);
    EXPECT_TRUE(own->is_const());
    EXPECT_EQ(read_values<long>(*own), (std::vector<long>{2, 1}));
    out->storage().layout.set_default(out->rank());
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    // The copy holds {2, 1}, so folding picks elements 2 and 1 of {7, 8, 9}. This proves that
    // forward reads the private copy and not the shared tensor.
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{9, 8}));
}

// A constant with a producer port: the producer's own reference does not
// make it shared, a second consumer does.
TEST(GatherNode, PrivateCopyCountsConsumersNotTheProducer) {
    // The constant sits on a producer's output port and is connected to the gather input, so two
    // ports refer to it although only one of them consumes it.
    node_ptr producer = make_op_node(NOP, 1, 1);
    node_ptr node = make_op_node(GATHER);
    zun_nn_tensor* constant = attach(*producer, ZUN_NN_PORT_OUTPUT, 0, make_tensor<long>(ZUN_NN_INT64, {1}, {-1}));
    as_constant(constant);
    zun_nn_test_connect(*producer->get_port(ZUN_NN_PORT_OUTPUT, 0), *node->get_port(ZUN_NN_PORT_INPUT, 1));
    zun_nn_tensor* own = nullptr;
    // With one consumer the helper returns the original tensor, and the caller may write to it
    // directly.
    ASSERT_EQ(zun_nn_node_op_util::private_input_tensor(*node, 1, own), ZUN_NN_SUCCESS);
    EXPECT_EQ(own, constant);

    // A second consumer makes the tensor shared. The next call gives the first node a copy, while
    // the second node and the producer must keep the original.
    node_ptr second = make_op_node(GATHER);
    zun_nn_test_connect(*producer->get_port(ZUN_NN_PORT_OUTPUT, 0), *second->get_port(ZUN_NN_PORT_INPUT, 1));
    ASSERT_EQ(zun_nn_node_op_util::private_input_tensor(*node, 1, own), ZUN_NN_SUCCESS);
    EXPECT_NE(own, constant);
    EXPECT_EQ(second->get_tensor(ZUN_NN_PORT_INPUT, 1), constant);
    EXPECT_EQ(producer->get_tensor(ZUN_NN_PORT_OUTPUT, 0), constant);
    // Input 5 does not exist. The output pointer is cleared on this failure, so a caller cannot go
    // on with the tensor from an earlier call.
    EXPECT_EQ(zun_nn_node_op_util::private_input_tensor(*node, 5, own), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(own, nullptr);
}

// Separates the two kinds of failure: a missing tensor or a wrong record is an error, while an
// input whose shape is not known yet only means that the call can be repeated later.
TEST(GatherNode, ShapeInferenceWaitsAndRefuses) {
    node_ptr node = make_op_node(GATHER);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    zun_nn_tensor* data = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {4}));
    zun_nn_tensor* idx = attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {2}));
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // no output
    attach_unknown_output(*node);
    idx->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    idx->valid_shape() = true;
    data->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    // The data shape is still marked unknown here, yet the answer changes from not ready to
    // invalid, so the record type is checked before that shape.
    node->set_properties(new zun_nn_const_of_shape_properties());
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

// ---- gather: folding ------------------------------------------------------------

TEST(GatherNode, FoldsFloatRows) {
    // Index 1 on axis 0 of [[1, 2], [3, 4]] picks the second row. The index tensor has shape {1},
    // so the output keeps a leading dimension: {1, 2}.
    node_ptr node = make_op_node(GATHER);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {1, 2, 3, 4})));
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<long>(ZUN_NN_INT64, {1}, {1})));
    // Deliberately declared as INT8; after folding the output must carry the type of the data,
    // FLOAT32.
    zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_INT8);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    ASSERT_EQ(out->shape(), shape_t({1, 2}));
    out->storage().layout.order = {1, 0};  // the fold gives the default back
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{3, 4}));
}

struct gather_fold_case {
    const char* label;
    shape_t data_shape;
    std::vector<long> data;  // INT64 data
    shape_t index_shape;
    std::vector<int> indices;  // INT32 indices
    int axis;
    // Output elements in row-major order.
    std::vector<long> expected;
};

// In negative_index_normalised_first, infer_shape turns -3 into 0 before forward runs, which gives
// 7. In middle_axis the data is two blocks, [[1, 2], [3, 4]] and [[5, 6], [7, 8]]; index 1 on axis
// 1 takes the second row of each, giving 3, 4, 7, 8.
const gather_fold_case kGatherFoldCases[] = {
    // [[10, 11, 12], [20, 21, 22]] by columns 2, 0.
    {"columns", {2, 3}, {10, 11, 12, 20, 21, 22}, {2}, {2, 0}, 1, {12, 10, 22, 20}},
    {"scalar_index", {3}, {7, 8, 9}, {}, {2}, 0, {9}},
    {"matrix_of_indices", {3}, {7, 8, 9}, {2, 2}, {0, 1, 2, 2}, 0, {7, 8, 9, 9}},
    {"negative_index_normalised_first", {3}, {7, 8, 9}, {1}, {-3}, 0, {7}},
    {"middle_axis", {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, {1}, {1}, 1, {3, 4, 7, 8}},
};

class GatherFold : public ::testing::TestWithParam<gather_fold_case> {};
void PrintTo(const gather_fold_case& c, std::ostream* os) { *os << c.label; }

// Runs both steps a fold needs: infer_shape settles the output shape, the axis and the indices,
// then forward copies the slices. Data is INT64 and indices INT32, so the two types vary
// independently.
TEST_P(GatherFold, PicksTheSlices) {
    const gather_fold_case& c = GetParam();
    node_ptr node = make_op_node(GATHER);
    axis_record(*node).axis() = c.axis;
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<long>(ZUN_NN_INT64, c.data_shape, c.data)));
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<int>(ZUN_NN_INT32, c.index_shape, c.indices)));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    out->storage().layout.set_default(out->rank());
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT64);
    EXPECT_EQ(read_values<long>(*out), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, GatherFold, ::testing::ValuesIn(kGatherFoldCases), zun_test_row_name());

// An index outside its dimension is refused, never read from.
TEST(GatherNode, FoldRefusesIndicesOutsideTheDimension) {
    // infer_shape is skipped, so forward meets the raw index and has to check it itself. 4 is the
    // first index past the end and -1 has not been normalised. The low 32 bits of 1L << 33 are
    // zero, so a check made after narrowing would take it for index 0; the constant needs a 64-bit
    // long.
    for (long index : {4L, -1L, 1L << 33}) {
        node_ptr node = make_op_node(GATHER);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {4}, {1, 2, 3, 4}));
        attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<long>(ZUN_NN_INT64, {1}, {index}));
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1}));
        bool done = true;
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID) << index;
        EXPECT_FALSE(done);
        EXPECT_FALSE(is_constant(*out));
    }
}

// Calls forward without infer_shape, so each precondition of the fold can be broken on its own.
TEST(GatherNode, FoldRefusals) {
    struct row {
        const char* label;
        zun_nn_data_type data_type;
        zun_nn_data_type index_type;
        shape_t out_shape;
        int axis;
        int status;
    };
    // The output should have rank 1 - 1 + 1 = 1, so {1, 1} is refused. Axis -1 is refused because
    // only infer_shape turns it into a non-negative one.
    const row rows[] = {
        {"int32_data", ZUN_NN_INT32, ZUN_NN_INT64, {1}, 0, ZUN_NN_ERR_UNSUPPORTED},
        {"float_indices", ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, {1}, 0, ZUN_NN_ERR_UNSUPPORTED},
        {"output_rank_differs", ZUN_NN_FLOAT32, ZUN_NN_INT64, {1, 1}, 0, ZUN_NN_ERR_INVALID},
        {"axis_not_normalised", ZUN_NN_FLOAT32, ZUN_NN_INT64, {1}, -1, ZUN_NN_ERR_INVALID},
    };
    for (const row& r : rows) {
        node_ptr node = make_op_node(GATHER);
        axis_record(*node).axis() = r.axis;
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(r.data_type, {4}));
        attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor(r.index_type, {1}));
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, r.out_shape));
        bool done = true;
        EXPECT_EQ(node->forward(done), r.status) << r.label;
        EXPECT_FALSE(done);
        EXPECT_FALSE(is_constant(*out)) << r.label;
    }
    // A node with no tensors attached must report an error instead of dereferencing empty ports.
    node_ptr node = make_op_node(GATHER);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    // Shape and type are right, but there is no storage to read the indices from.
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {1}));  // no data
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1}));
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    node->set_properties(nullptr);
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
}

// ---- expand ----------------------------------------------------------------------

struct expand_case {
    const char* label;
    shape_t data;
    // Values held by the second input, not its shape.
    std::vector<long> requested;
    int status;
    shape_t expected;
};

// Shapes are aligned at their last dimension and a 1 gives way to the other extent: {3, 1} against
// {2, 1, 4} is {2, 3, 4}, while 3 against 2 conflicts. A requested 1 never shrinks the data, and 1
// against 0 gives 0. Requested values are cut to 32 bits, so 2^32 + 4 counts as 4. A request of -1
// is refused and has no special meaning here.
const expand_case kExpandCases[] = {
    {"grows_rank", {3, 1}, {2, 1, 4}, ZUN_NN_SUCCESS, {2, 3, 4}},
    {"conflict", {3, 1}, {2, 4}, ZUN_NN_ERR_INVALID, {}},
    {"same_shape", {3}, {3}, ZUN_NN_SUCCESS, {3}},
    {"shorter_request", {2, 1}, {3}, ZUN_NN_SUCCESS, {2, 3}},
    {"ones_keep_the_data", {2, 5}, {1, 1}, ZUN_NN_SUCCESS, {2, 5}},
    {"one_against_zero_gives_zero", {1}, {0}, ZUN_NN_SUCCESS, {0}},
    {"empty_request", {2, 3}, {}, ZUN_NN_SUCCESS, {2, 3}},
    {"low_32_bits", {1}, {(1L << 32) + 4}, ZUN_NN_SUCCESS, {4}},
    {"negative_request", {1}, {-1}, ZUN_NN_ERR_INVALID, {}},
    {"too_many_elements", {1, 1}, {70000, 70000}, ZUN_NN_ERR_INVALID, {}},
};

class ExpandShape : public ::testing::TestWithParam<expand_case> {};
void PrintTo(const expand_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ExpandShape, BroadcastsTheShapes) {
    const expand_case& c = GetParam();
    node_ptr node = make_op_node(EXPAND);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.data));
    // The request is a 1-D tensor whose length is the requested rank, so an empty request becomes
    // a tensor of length 0.
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1,
                       make_tensor<long>(ZUN_NN_INT64, {static_cast<int32_t>(c.requested.size())}, c.requested)));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = c.status != ZUN_NN_SUCCESS;
    ASSERT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out->shape(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExpandShape, ::testing::ValuesIn(kExpandCases), zun_test_row_name());

// Removes one obstacle at a time. Unlike gather, expand needs the contents of its second input and
// not just the shape, because the contents are the target shape.
TEST(ExpandNode, WaitsForShapesAndData) {
    node_ptr node = make_op_node(EXPAND);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    zun_nn_tensor* data = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {3}));
    zun_nn_tensor* shape = attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {1}));
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // no output
    zun_nn_tensor* out = attach_unknown_output(*node);
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);  // shape without data
    // Gives the shape tensor storage, so the not-ready answers that follow can come only from the
    // shape flags.
    ASSERT_EQ(shape->alloc_storage(), ZUN_NN_SUCCESS);
    shape->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    shape->valid_shape() = true;
    data->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    // The data shape is still unknown at this point, so success shows that a known output ends the
    // call before the inputs are examined, and {8} is kept.
    out->shape() = {8};
    out->valid_shape() = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), shape_t({8}));
}

// Two INT32 values occupy 8 bytes where two INT64 values need 16. Data {3} would broadcast to {2,
// 3}, so the refusal is due to the block and not to the requested shape.
TEST(ExpandNode, ShortShapeBlockIsRefused) {
    node_ptr node = make_op_node(EXPAND);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {3}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<int>(ZUN_NN_INT32, {2}, {2, 3}));
    attach_unknown_output(*node);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
}

// The request {1, 2} against data {3, 1} gives {3, 2}, so each of the three rows repeats its
// single value twice.
TEST(ExpandNode, FoldsThroughTheBroadcastKernel) {
    node_ptr node = make_op_node(EXPAND);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {3, 1}, {1, 2, 3})));
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<long>(ZUN_NN_INT64, {2}, {1, 2})));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    ASSERT_EQ(out->shape(), shape_t({3, 2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1, 1, 2, 2, 3, 3}));
}

// Data of length 3 cannot be broadcast to 2. Calling forward directly lets the mismatch reach the
// kernel, whose status must be passed on without marking the output constant.
TEST(ExpandNode, KernelFailureLeavesTheOutputNotConstant) {
    node_ptr node = make_op_node(EXPAND);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, 2, 3}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<long>(ZUN_NN_INT64, {1}, {2}));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));

    node_ptr empty = make_op_node(EXPAND);
    EXPECT_EQ(empty->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
}

// ---- flatten ----------------------------------------------------------------------

struct flatten_case {
    const char* label;
    shape_t input;
    int axis;
    int status;
    shape_t expected;
    // A negative axis is stored with the rank added; a refused axis is kept as it was.
    int stored_axis;
};

// The output is the product of the extents before the axis by the product of those from the axis
// on: axis 2 of {2, 3, 4, 5} gives 2 * 3 = 6 and 4 * 5 = 20. An empty product is 1, which explains
// {1, 120}, {120, 1} and the scalar's {1, 1}. Unlike gather, flatten accepts an axis equal to the
// rank. In the last row the axis is valid, but 70000 * 70000 does not fit in 32 bits.
const flatten_case kFlattenCases[] = {
    {"axis_2", {2, 3, 4, 5}, 2, ZUN_NN_SUCCESS, {6, 20}, 2},
    {"axis_0", {2, 3, 4, 5}, 0, ZUN_NN_SUCCESS, {1, 120}, 0},
    {"axis_equal_to_rank", {2, 3, 4, 5}, 4, ZUN_NN_SUCCESS, {120, 1}, 4},
    {"axis_minus_1", {2, 3, 4, 5}, -1, ZUN_NN_SUCCESS, {24, 5}, 3},
    {"axis_minus_rank", {2, 3, 4, 5}, -4, ZUN_NN_SUCCESS, {1, 120}, 0},
    {"scalar", {}, 0, ZUN_NN_SUCCESS, {1, 1}, 0},
    {"axis_above_rank", {2, 3, 4, 5}, 5, ZUN_NN_ERR_INVALID, {}, 5},
    {"axis_below_minus_rank", {2, 3, 4, 5}, -5, ZUN_NN_ERR_INVALID, {}, -5},
    {"product_beyond_int32", {70000, 70000}, 2, ZUN_NN_ERR_INVALID, {}, 2},
};

class FlattenShape : public ::testing::TestWithParam<flatten_case> {};
void PrintTo(const flatten_case& c, std::ostream* os) { *os << c.label; }

TEST_P(FlattenShape, SplitsAtTheAxis) {
    const flatten_case& c = GetParam();
    node_ptr node = make_op_node(FLATTEN);
    axis_record(*node).axis() = c.axis;
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = c.status != ZUN_NN_SUCCESS;
    // Starts at -1, a value no row expects, so the assertion fails if the lambda never stores a
    // status.
    int status = -1;
    const std::string log = captured_log([&] { status = node->infer_shape(changed); });
    ASSERT_EQ(status, c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(axis_record(*node).axis(), c.stored_axis);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out->shape(), c.expected);
        // A successful inference must print nothing at all.
        EXPECT_TRUE(log.empty()) << log;
    } else {
        EXPECT_FALSE(out->valid_shape());
    }
    // 5 and -5 occur only in the two rows with an axis out of range. The overflow row is refused
    // as well, but its message is not checked here.
    if (c.axis == 5 || c.axis == -5) {
        EXPECT_TRUE(contains(log, "invalid flatten axis: " + std::to_string(c.axis))) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FlattenShape, ::testing::ValuesIn(kFlattenCases), zun_test_row_name());

// Axis -1 of rank 3 becomes 2, so {2, 3, 4} flattens to {6, 4}. The axis is normalised even though
// the output shape is known and changed stays false.
TEST(FlattenNode, KnownOutputMustBeTwoDimensional) {
    node_ptr node = make_op_node(FLATTEN);
    axis_record(*node).axis() = -1;
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3, 4}));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {6, 4}));
    bool changed = true;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(axis_record(*node).axis(), 2);
    // Holds the same 24 elements, but has three dimensions, so a matching element count does not
    // make a known output acceptable.
    out->shape() = {2, 3, 4};
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
}

// Walks through the failures of infer_shape, then shows that flatten has no fold of its own.
TEST(FlattenNode, WaitsRefusesAndNeverFolds) {
    node_ptr node = make_op_node(FLATTEN);
    bool flag = true;
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {1, 2, 3, 4}));
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    zun_nn_tensor* out = attach_unknown_output(*node);
    in->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_NOT_READY);
    in->valid_shape() = true;
    // With a constant input that has data, nothing is missing for a fold, so the unsupported
    // status below belongs to the node type itself.
    as_constant(in);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));
    node->set_properties(new zun_nn_const_of_shape_properties());
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(flag);
}

// Goes through a whole graph file instead of a single node record. Axis 1 is used because it
// differs from the default 0, so a lost record would be seen.
TEST(ShapeChangingNodes, GraphFileRoundTrip) {
    for (zun_nn_op_type op : {GATHER, FLATTEN, EXPAND}) {
        node_ptr node = make_op_node(op);
        node->name() = "n";
        if (op != EXPAND) {
            axis_record(*node).axis() = 1;
        }
        // Declared outside the call so that the loaded graph lives as long as the checks made
        // through the raw pointer read. The original node is moved away and must not be used
        // afterwards.
        std::unique_ptr<zun_nn_graph> graph;
        zun_nn_node* read = graph_file_round_trip(std::move(node), graph);
        ASSERT_NE(read, nullptr) << op;
        EXPECT_EQ(read->name(), "n");
        if (op != EXPAND) {
            EXPECT_EQ(axis_record(*read).axis(), 1);
        } else {
            EXPECT_EQ(read->properties(), nullptr);
        }
    }
}

}  // namespace
