/*
 * Exercises three kinds of operator node, arg min/max, batch normalisation and cast, from
 * construction through shape inference and constant folding to saving, loading and cloning. A test
 * usually builds a node with make_op_node, changes fields of its property record, attaches tensors
 * to numbered ports, then calls infer_shape or forward and checks the status, the bool result flag
 * and the output tensor. The record has to be filled in before those calls because they read it.
 * Result flags are often preset to the opposite of the expected value, so a pass shows that the
 * call really wrote them. Table-driven cases feed one test body per behaviour, and the record
 * tests pin exact bytes so that the stored format cannot drift unnoticed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_arg_min_max_properties.h"
#include "ir/nodes/properties/zun_nn_batchnorm_properties.h"
#include "ir/nodes/properties/zun_nn_cast_properties.h"
#include "ir/nodes/zun_nn_node_arg_min_max.h"
#include "ir/nodes/zun_nn_node_batchnorm.h"
#include "ir/nodes/zun_nn_node_cast.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;

// The reference form of dynamic_cast throws std::bad_cast when the node holds another record type,
// so a mismatch ends the test at once. The node must have a record, since the pointer is
// dereferenced first. Callers assign through the returned reference to change the node's record in
// place.
zun_nn_arg_min_max_properties& arg_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_arg_min_max_properties&>(*node.properties());
}
zun_nn_batchnorm_properties& bn_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_batchnorm_properties&>(*node.properties());
}
zun_nn_cast_properties& cast_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_cast_properties&>(*node.properties());
}

// Lets a test compare a float bit for bit, which tells apart neighbouring values that print alike.
// The copy through memcpy is the well-defined way to reinterpret the four bytes; a pointer cast
// would break the aliasing rules.
uint32_t float_bits(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// ---- arg min / max: class, ports, record ------------------------------------

TEST(ArgMinMaxNode, FactoryBuildsItWithDefaultPortsAndRecord) {
    // Both operators map to the same node class and differ here only in op_type(), so every check
    // runs for each of them.
    for (zun_nn_op_type op : {ARGMAX, ARGMIN}) {
        node_ptr node = make_op_node(op, 3, 2);  // counts are not the class's business
        ASSERT_NE(node, nullptr);
        EXPECT_NE(dynamic_cast<zun_nn_node_arg_min_max*>(node.get()), nullptr);
        EXPECT_EQ(node->op_type(), op);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->name(), "Input");
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->port_id(), -1);
        EXPECT_FALSE(node->get_port(ZUN_NN_PORT_INPUT, 0)->optional());
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output");
        // No operator ports are registered for this class, unlike batch normalisation, which lists
        // six. The list is read through zun_nn_node_base, hence the cast.
        EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
        const auto& r = arg_record(*node);
        EXPECT_EQ(r.axis(), 0);
        EXPECT_TRUE(r.keepdims());
        EXPECT_FALSE(r.select_last_index());
    }
}

// One row of the shape table. The axis goes in as the user would write it, possibly negative,
// while stored_axis is what the record must hold after inference has counted it from the front.
struct arg_shape_case {
    const char* label;
    shape_t input;
    int axis;
    bool keepdims;
    shape_t expected;
    int stored_axis;
};

// With keepdims the reduced dimension becomes 1, otherwise it is removed: {2, 3, 4} reduced on
// axis 1 gives {2, 4}. A negative axis has the rank added, so -3 on rank 3 becomes 0 and the
// result is {1, 3, 4}. Dropping the only dimension of {5} leaves an empty shape of rank 0.
const arg_shape_case kArgShapeCases[] = {
    {"last_axis_keepdims", {2, 3}, -1, true, {2, 1}, 1},
    {"last_axis_dropped", {2, 3}, -1, false, {2}, 1},
    {"first_axis_keepdims", {2, 3}, 0, true, {1, 3}, 0},
    {"middle_axis_dropped", {2, 3, 4}, 1, false, {2, 4}, 1},
    {"most_negative_axis", {2, 3, 4}, -3, true, {1, 3, 4}, 0},
    {"rank_one_dropped", {5}, 0, false, {}, 0},
};

class ArgMinMaxShape : public ::testing::TestWithParam<arg_shape_case> {};
// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// row. It has to stay in the same namespace as the struct, or the row would be printed as raw
// bytes.
void PrintTo(const arg_shape_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ArgMinMaxShape, ReducesTheAxis) {
    const arg_shape_case& c = GetParam();
    node_ptr node = make_op_node(ARGMAX);
    arg_record(*node).axis() = c.axis;
    arg_record(*node).keepdims() = c.keepdims;
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_INT32);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // Checked apart from the dimensions because the rank-0 row expects an empty list, which on its
    // own looks the same as a shape that was never inferred.
    EXPECT_TRUE(out->valid_shape());
    EXPECT_EQ(out->shape(), c.expected);
    // Inference writes the normalised axis back into the record, so later readers of the record
    // see a value counted from the front.
    EXPECT_EQ(arg_record(*node).axis(), c.stored_axis);
}

INSTANTIATE_TEST_SUITE_P(Table, ArgMinMaxShape, ::testing::ValuesIn(kArgShapeCases), zun_test_row_name());

TEST(ArgMinMaxNode, AxisOutsideTheRankIsRefused) {
    // For rank 2 the accepted range is -2 to 1, so these are the nearest values outside it on
    // either side.
    for (int axis : {2, -3}) {
        node_ptr node = make_op_node(ARGMAX);
        arg_record(*node).axis() = axis;
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
        zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_INT32);
        bool changed = true;
        int status = 0;
        // captured_log returns the logged text, so the status of the call has to leave the lambda
        // through a captured reference.
        const std::string log = captured_log([&] { status = node->infer_shape(changed); });
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID) << axis;
        EXPECT_FALSE(changed);
        EXPECT_TRUE(contains(log, "rectify_axis : invalid axis (" + std::to_string(axis) + ")!")) << log;
        // A refused axis leaves everything as it was: the output shape stays unknown and the
        // record keeps the axis as given, not a half-adjusted one.
        EXPECT_FALSE(out->valid_shape());
        EXPECT_TRUE(out->shape().empty());
        EXPECT_EQ(arg_record(*node).axis(), axis);
    }
}

// The axis is checked before the readiness test: an input without a shape
// has rank 0, so even axis 0 fails with 5 rather than waiting with 7.
TEST(ArgMinMaxNode, UnknownInputShapeFailsTheAxisCheckFirst) {
    node_ptr node = make_op_node(ARGMIN);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {}));
    // An empty dimension list may also be a valid rank-0 shape, so the flag has to be cleared to
    // make this shape unknown.
    in->valid_shape() = false;
    attach_unknown_output(*node, ZUN_NN_INT32);
    bool changed = true;
    int status = 0;
    const std::string log = captured_log([&] { status = node->infer_shape(changed); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(contains(log, "rectify_axis : invalid axis (0)!")) << log;
}

// The dimensions {2, 3} are still listed, so the rank is 2 and axis -1 can become 1 before the
// cleared flag stops the call. A not-ready result therefore does not mean the record is untouched;
// a retry is fine because 1 is itself a legal axis.
TEST(ArgMinMaxNode, InputShapeListedButNotValidWaitsAfterNormalisingTheAxis) {
    node_ptr node = make_op_node(ARGMIN);
    arg_record(*node).axis() = -1;
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    in->valid_shape() = false;
    attach_unknown_output(*node, ZUN_NN_INT32);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_EQ(arg_record(*node).axis(), 1);
}

TEST(ArgMinMaxNode, KnownOutputShapeIsKept) {
    node_ptr node = make_op_node(ARGMAX);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    // The shape {7} deliberately disagrees with the {1, 3} that the default axis 0 with keepdims
    // would give, so finding it unchanged shows that a known output shape is not recomputed.
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT32, {7}));
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), shape_t({7}));
}

// Takes one node through three refusals in turn: no tensors at all, an input without an output,
// and both tensors with a record of the wrong type.
TEST(ArgMinMaxNode, MissingTensorOrRecordInShapeInference) {
    node_ptr node = make_op_node(ARGMAX);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    attach_unknown_output(*node, ZUN_NN_INT32);
    // With both tensors in place, the foreign record is the only thing left that can cause the
    // refusal.
    node->set_properties(new zun_nn_axis_properties());
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

// ---- arg min / max: folding -------------------------------------------------

struct arg_fold_case {
    const char* label;
    zun_nn_op_type op;
    shape_t input;
    std::vector<float> values;
    int axis;
    bool keepdims;
    // Decides ties. For {1, 3, 3, 2} the maximum 3 sits at 1 and 2; false yields index 1 and true
    // yields index 2.
    bool select_last;
    zun_nn_data_type out_type;
    // Indices along the axis, flattened in row-major order. They are held as int64_t whatever
    // out_type is, so one column serves both output widths.
    std::vector<int64_t> expected;
};

// In argmax_rows the first row has its maximum 5 at index 1, and the second has 7 at 0 and 2,
// where the first wins, giving {1, 0}. In argmin_columns the pairs (1, 7), (5, 0) and (2, 7) have
// their minima in rows 0, 1 and 0.
const arg_fold_case kArgFoldCases[] = {
    {"argmax_first_tie", ARGMAX, {4}, {1, 3, 3, 2}, 0, true, false, ZUN_NN_INT32, {1}},
    {"argmax_last_tie", ARGMAX, {4}, {1, 3, 3, 2}, 0, true, true, ZUN_NN_INT32, {2}},
    {"argmin_first_tie", ARGMIN, {3}, {4, 0, 0}, 0, false, false, ZUN_NN_INT64, {1}},
    {"argmin_last_tie", ARGMIN, {3}, {4, 0, 0}, 0, false, true, ZUN_NN_INT64, {2}},
    // [[1, 5, 2], [7, 0, 7]]
    {"argmax_rows", ARGMAX, {2, 3}, {1, 5, 2, 7, 0, 7}, -1, true, false, ZUN_NN_INT64, {1, 0}},
    {"argmin_columns", ARGMIN, {2, 3}, {1, 5, 2, 7, 0, 7}, 0, false, false, ZUN_NN_INT32, {0, 1, 0}},
};

class ArgMinMaxFold : public ::testing::TestWithParam<arg_fold_case> {};
void PrintTo(const arg_fold_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ArgMinMaxFold, WritesIndicesAndMarksConstant) {
    const arg_fold_case& c = GetParam();
    node_ptr node = make_op_node(c.op);
    auto& r = arg_record(*node);
    r.axis() = c.axis;
    r.keepdims() = c.keepdims;
    r.select_last_index() = c.select_last;
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, c.input, c.values)));
    zun_nn_tensor* out = attach_unknown_output(*node, c.out_type);
    bool changed = false;
    // The output starts without a shape, and the rank used for the layout on the next line is only
    // known once inference has filled it in.
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    out->storage().layout.set_default(out->rank());  // the rectification pass's default-layout step
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    std::vector<int64_t> got;
    // The values must be read with the element type of the output, then widened so that both
    // branches compare against the same expected list.
    if (c.out_type == ZUN_NN_INT32) {
        for (int32_t v : read_values<int32_t>(*out)) {
            got.push_back(v);
        }
    } else {
        // long and int64_t can be distinct types of equal width, which would make their vectors
        // incomparable, so the values are copied one at a time.
        for (long v : read_values<long>(*out)) {
            got.push_back(v);
        }
    }
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ArgMinMaxFold, ::testing::ValuesIn(kArgFoldCases), zun_test_row_name());

// The output shape is already known and the input is constant, so the element type alone accounts
// for the refusal. The output must not be marked constant, because no indices were written to it.
TEST(ArgMinMaxNode, Int8OutputIsNotFolded) {
    node_ptr node = make_op_node(ARGMAX);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, 2, 3})));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT8, {1}));
    bool done = true;
    int status = 0;
    const std::string log = captured_log([&] { status = node->forward(done); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_TRUE(contains(log, "output data type must be int32 or int64!")) << log;
    EXPECT_FALSE(is_constant(*out));
}

TEST(ArgMinMaxNode, FoldWithoutTensorsOrRecord) {
    // One message covers every missing piece, so the test reaches it twice: first with no tensors
    // attached, then with both tensors but a foreign record.
    const std::string message = "forward : Missing input/output tensor or argmin/max properties!";
    node_ptr node = make_op_node(ARGMIN);
    bool done = true;
    int status = 0;
    std::string log = captured_log([&] { status = node->forward(done); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    EXPECT_TRUE(contains(log, message)) << log;

    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2}));
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT32, {1}));
    node->set_properties(new zun_nn_axis_properties());
    log = captured_log([&] { status = node->forward(done); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(contains(log, message)) << log;
}

// ---- arg min / max: record ---------------------------------------------------

const std::string kArgRecordBytes = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01});

// The record is six bytes: the axis as a four-byte little-endian integer, where -1 is FF FF FF FF,
// then one byte for keepdims (00) and one for select_last_index (01). The same bytes serve for
// writing and reading, so the two directions are checked independently of each other.
TEST(ArgMinMaxRecord, WritesReadsAndClones) {
    zun_nn_arg_min_max_properties p;
    p.axis() = -1;
    p.keepdims() = false;
    p.select_last_index() = true;
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), kArgRecordBytes);

    node_ptr node = make_op_node(ARGMAX);
    std::istringstream is(kArgRecordBytes);
    ASSERT_EQ(node->properties()->deserialize(is, 206), ZUN_NN_SUCCESS);
    // A fresh node starts with axis 0, keepdims true and select_last_index false. All three
    // expected values differ from that, so each one must have come from the stream.
    EXPECT_EQ(arg_record(*node).axis(), -1);
    EXPECT_FALSE(arg_record(*node).keepdims());
    EXPECT_TRUE(arg_record(*node).select_last_index());

    std::unique_ptr<zun_nn_properties> copy(p.clone());
    auto* c = dynamic_cast<zun_nn_arg_min_max_properties*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->axis(), -1);
    EXPECT_FALSE(c->keepdims());
    EXPECT_TRUE(c->select_last_index());

    // Tries every incomplete length from 0 to 5 bytes. Lengths 0 to 3 cut the axis, 4 loses both
    // flags and 5 loses only the last, and each must end in an I/O error, not in a default value.
    for (size_t cut = 0; cut < kArgRecordBytes.size(); ++cut) {
        zun_nn_arg_min_max_properties q;
        std::istringstream short_stream(kArgRecordBytes.substr(0, cut));
        EXPECT_EQ(q.deserialize(short_stream, 206), ZUN_NN_ERR_IO) << cut;
    }
}

TEST(ArgMinMaxRecord, NodeRecordRoundTrip) {
    node_ptr node = make_op_node(ARGMIN);
    node->name() = "argmin";
    // Axis 2 and keepdims false differ from the defaults 0 and true, so neither the reloaded node
    // nor the clone can pass with a freshly initialised record.
    arg_record(*node).axis() = 2;
    arg_record(*node).keepdims() = false;
    node_ptr read = node_record_round_trip(*node);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->name(), "argmin");
    EXPECT_EQ(arg_record(*read).axis(), 2);
    EXPECT_FALSE(arg_record(*read).keepdims());
    EXPECT_FALSE(arg_record(*read).select_last_index());

    node_ptr copy(node->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(arg_record(*copy).axis(), 2);
    EXPECT_FALSE(arg_record(*copy).keepdims());
}

// ---- batch normalisation ----------------------------------------------------

TEST(BatchNormNode, FactoryBuildsFiveInputsAndSixOperatorPorts) {
    // One input is requested, yet the node comes with five, because the class sets its own port
    // layout.
    node_ptr node = make_op_node(BATCHNORM, 1, 1);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_batchnorm*>(node.get()), nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 5);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    // All five inputs share the name "Input" and the id -1, so only the index tells them apart.
    // The last two, 3 and 4, may be left unconnected.
    for (int i = 0; i < 5; ++i) {
        const zun_nn_port* port = node->get_port(ZUN_NN_PORT_INPUT, i);
        EXPECT_EQ(port->name(), "Input");
        EXPECT_EQ(port->port_id(), -1);
        EXPECT_EQ(port->optional(), i >= 3) << i;
    }
    // Distinct port objects.
    EXPECT_NE(node->get_port(ZUN_NN_PORT_INPUT, 0), node->get_port(ZUN_NN_PORT_INPUT, 4));
    // This order defines the operator port numbers: 0 to 4 are the inputs and 5 is the output. The
    // shape annotation calls below use the same numbers, so reordering the list would move
    // annotations to other ports.
    const std::vector<zun_nn_op_port> expected = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1},
                                                  {ZUN_NN_PORT_INPUT, 2}, {ZUN_NN_PORT_INPUT, 3},
                                                  {ZUN_NN_PORT_INPUT, 4}, {ZUN_NN_PORT_OUTPUT, 0}};
    EXPECT_EQ(dynamic_cast<zun_nn_node_base&>(*node).op_ports(), expected);
    // 0x3727C5AC is the bit pattern of 1e-5f, the default epsilon.
    EXPECT_EQ(float_bits(bn_record(*node).epsilon()), 0x3727C5ACu);
}

TEST(BatchNormNode, SecondInitReplacesTheRecordAndKeepsThePorts) {
    node_ptr node = make_op_node(BATCHNORM);
    bn_record(*node).epsilon() = 0.5f;
    // Running init() again restores the default epsilon but must not append to the port lists;
    // otherwise there would be ten inputs and twelve operator ports.
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(bn_record(*node).epsilon(), 1e-5f);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 5);
    EXPECT_EQ(dynamic_cast<zun_nn_node_base&>(*node).op_ports().size(), 6u);
}

struct bn_annotation_case {
    const char* label;
    std::vector<int32_t> annotation;  // of operator port 0 before shape inference
    std::vector<int32_t> expected;    // on operator ports 0 and 5 after it
};

// The data has rank 4. An annotation that is empty or an identity prefix such as {0, 1} is
// completed to {0, 1, 2, 3}, while one that already has four entries passes through as it is, even
// with a -1 in it.
const bn_annotation_case kBnAnnotationCases[] = {
    {"empty_becomes_identity", {}, {0, 1, 2, 3}},
    {"short_identity_grows", {0, 1}, {0, 1, 2, 3}},
    {"nhwc_kept", {0, 3, 1, 2}, {0, 3, 1, 2}},
    {"negative_entries_kept", {0, -1, 1, 2}, {0, -1, 1, 2}},
};

class BatchNormAnnotation : public ::testing::TestWithParam<bn_annotation_case> {};
void PrintTo(const bn_annotation_case& c, std::ostream* os) { *os << c.label; }

// Runs on every call, also when the output shape is already known.
TEST_P(BatchNormAnnotation, IsCopiedToTheOutputPort) {
    const bn_annotation_case& c = GetParam();
    node_ptr node = make_op_node(BATCHNORM);
    node->set_shape_annotation(0, zun_nn_shape_annotation{c.annotation});
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 4, 5, 6}));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 4, 5, 6}));
    bool changed = true;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    // The flag reports the output shape only. In the first two rows the annotation is rewritten,
    // and still the flag ends up false.
    EXPECT_FALSE(changed);
    EXPECT_TRUE(out->valid_shape());
    EXPECT_EQ(node->get_shape_annotation(0).order, c.expected);
    EXPECT_EQ(node->get_shape_annotation(5).order, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BatchNormAnnotation, ::testing::ValuesIn(kBnAnnotationCases), zun_test_row_name());

TEST(BatchNormNode, ShapeInferenceCopiesTheDataShape) {
    node_ptr node = make_op_node(BATCHNORM);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 8}));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Clearing the flag leaves the dimensions {2, 8} in place, so the annotation step can still
    // work with rank 2 while the shape counts as unknown.
    in->valid_shape() = false;
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    // The annotation step ran before the readiness test.
    EXPECT_EQ(node->get_shape_annotation(5).order, (std::vector<int32_t>{0, 1}));
    // Retries on the same node: the earlier not-ready result must leave nothing behind that keeps
    // the second call from completing.
    in->valid_shape() = true;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(out->shape(), shape_t({2, 8}));
}

TEST(BatchNormNode, MissingTensorsAndNoFolding) {
    node_ptr node = make_op_node(BATCHNORM);
    bool flag = true;
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1, 2}, {1, 2})));
    // The data input is there now, but inference still refuses because no output tensor is
    // attached.
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(flag);
    // Connects inputs 1 and 2 only; 3 and 4 stay empty for the readiness check below.
    for (int i = 1; i < 3; ++i) {
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, i, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2})));
    }
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 2}));
    // Mean and variance are optional: readiness needs only the first three.
    bool ready = false;
    ASSERT_EQ(node->ready_for_inference(ready), ZUN_NN_SUCCESS);
    EXPECT_TRUE(ready);
    bool done = true;
    // Every attached input is constant and the node reports itself ready, so the refusal is not
    // about missing data: this operator is not folded at all.
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));
}

TEST(BatchNormRecord, EpsilonIsGatedAfterVersion200) {
    zun_nn_batchnorm_properties p;
    p.epsilon() = 0.25f;
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // 0.25f is 0x3E800000, stored with the lowest byte first as 00 00 80 3E.
    EXPECT_EQ(os.str(), bytes({0, 0, 0x80, 0x3E}));

    std::ostringstream default_bytes;
    ASSERT_EQ(zun_nn_batchnorm_properties().serialize(default_bytes), ZUN_NN_SUCCESS);
    // The default 1e-5f has the bits 0x3727C5AC, which reversed into little-endian order give
    // these four bytes.
    EXPECT_EQ(default_bytes.str(), bytes({0xAC, 0xC5, 0x27, 0x37}));

    {  // version 200: nothing is read, the default stays
        zun_nn_batchnorm_properties q;
        std::istringstream is(os.str());
        ASSERT_EQ(q.deserialize(is, 200), ZUN_NN_SUCCESS);
        EXPECT_EQ(float_bits(q.epsilon()), 0x3727C5ACu);
        // The stream holds a complete epsilon, so a position of 0 shows that the version check
        // skipped the field before reading. Consuming it would shift every field that follows in a
        // larger record.
        EXPECT_EQ(is.tellg(), std::streampos(0));
    }
    // 201 is the first version that carries the field, so together with the block above this fixes
    // both sides of the boundary.
    for (unsigned version : {201u, 206u}) {
        zun_nn_batchnorm_properties q;
        std::istringstream is(os.str());
        ASSERT_EQ(q.deserialize(is, version), ZUN_NN_SUCCESS);
        EXPECT_EQ(q.epsilon(), 0.25f);
    }
    zun_nn_batchnorm_properties q;
    // Three of the four bytes are present, so a version that carries epsilon has to report an I/O
    // error.
    std::istringstream short_stream(bytes({0, 0, 0x80}));
    EXPECT_EQ(q.deserialize(short_stream, 206), ZUN_NN_ERR_IO);

    std::unique_ptr<zun_nn_properties> copy(p.clone());
    ASSERT_NE(dynamic_cast<zun_nn_batchnorm_properties*>(copy.get()), nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_batchnorm_properties&>(*copy).epsilon(), 0.25f);
}

TEST(BatchNormRecord, NodeRecordRoundTripAndClone) {
    node_ptr node = make_op_node(BATCHNORM);
    // Not the default, so a reader or clone that merely keeps its initial record would fail the
    // checks below.
    bn_record(*node).epsilon() = 1e-3f;
    node->set_shape_annotation(0, zun_nn_shape_annotation{{0, 3, 1, 2}});
    node_ptr read = node_record_round_trip(*node);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(bn_record(*read).epsilon(), 1e-3f);
    // Annotations are saved with the node itself, apart from the property record, and must survive
    // the same trip.
    EXPECT_EQ(read->get_shape_annotation(0).order, (std::vector<int32_t>{0, 3, 1, 2}));

    node_ptr copy(node->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->port_count(ZUN_NN_PORT_INPUT), 5);
    EXPECT_EQ(bn_record(*copy).epsilon(), 1e-3f);
}

// A version-200 node record carries no epsilon: the fresh node keeps 1e-5
// and the rest of the record still lines up.
TEST(BatchNormRecord, Version200NodeRecordReadsNoEpsilon) {
    node_ptr node = make_op_node(BATCHNORM);
    node->name() = "bn";
    // Numbers are four-byte little-endian. The name length 3 counts the closing zero byte after
    // "bn". Nothing here is spare, so a reader that tried to take an epsilon would use up bytes of
    // other fields or run out.
    std::string record = bytes({200, 0, 0, 0});                 // version
    record += bytes({3, 0, 0, 0, 'b', 'n', 0});                 // name
    record += bytes({7, 0, 0, 0});                              // id
    record += bytes({0});                                       // compiler generated
    record += bytes({0, 0, 0, 0});                              // no annotations
    std::istringstream is(record);
    node_ptr read = make_op_node(BATCHNORM);
    // The version is passed in as well as being stored at the front of the record; here both say
    // 200.
    ASSERT_EQ(read->deserialize(is, 200), ZUN_NN_SUCCESS);
    EXPECT_EQ(read->id(), 7);
    EXPECT_EQ(float_bits(bn_record(*read).epsilon()), 0x3727C5ACu);
    // The record lists no original operator, so the node must answer with its own type.
    EXPECT_EQ(read->get_original_op(), BATCHNORM);
}

// ---- cast -------------------------------------------------------------------

TEST(CastNode, FactoryBuildsItWithAnUnsetDestination) {
    node_ptr node = make_op_node(CAST);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_cast*>(node.get()), nullptr);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->name(), "Input");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->port_id(), -1);
    EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
    // A new cast has no usable target. One has to be chosen before forward, which rejects the
    // unset value, as a later test checks.
    EXPECT_EQ(cast_record(*node).dst_data_type(), ZUN_NN_DATA_TYPE_NOT_SET);
}

// The destination type is left unset here, which shows that inference needs only the input shape
// and not the cast target. The element types of the two tensors differ without affecting the
// result.
TEST(CastNode, ShapeInferenceIsTheBaseCopy) {
    node_ptr node = make_op_node(CAST);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT32, {3, 2}));
    zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_INT64);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(out->shape(), shape_t({3, 2}));
}

// Runs a cast of `in` (shape [n]) to `dst`; the output node's tensor.
zun_nn_tensor* run_cast(zun_nn_node& node, tensor_ptr in, zun_nn_data_type dst, int& status, bool& done) {
    cast_record(node).dst_data_type() = dst;
    // The element count has to be taken before the tensor is moved into the node a few lines down;
    // after that, in is empty.
    const int32_t n = static_cast<int32_t>(in->num_elements());
    in->storage().memory_kind = zun_nn_tensor_storage::MEMORY_CONSTANT;
    as_constant(attach(node, ZUN_NN_PORT_INPUT, 0, std::move(in)));
    // Starts out as FLOAT32 whatever the target is, so a different type afterwards must have been
    // set by forward from the record.
    zun_nn_tensor* out = attach(node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {n}));
    // The entry 5 is not a dimension of a rank-1 tensor, so a later order of {0} can only come
    // from a reset.
    out->storage().layout.order = {5};  // reset to the default by the fold
    // The function returns the output tensor, so the status and the flag go back through the
    // reference parameters.
    status = node.forward(done);
    return out;
}

TEST(CastNode, ConvertsInt32) {
    {
        node_ptr node = make_op_node(CAST);
        int status = -1;
        bool done = false;
        zun_nn_tensor* out = run_cast(*node, make_tensor<int32_t>(ZUN_NN_INT32, {3}, {-3, 0, 7}), ZUN_NN_INT64,
                                      status, done);
        ASSERT_EQ(status, ZUN_NN_SUCCESS);
        EXPECT_TRUE(done);
        EXPECT_TRUE(is_constant(*out));
        EXPECT_EQ(out->get_data_type(), ZUN_NN_INT64);
        // For rank 1 the default order is {0}; it replaces the {5} planted by run_cast.
        EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0}));
        EXPECT_EQ(out->storage().memory_kind, zun_nn_tensor_storage::MEMORY_CONSTANT);
        EXPECT_EQ(read_values<long>(*out), (std::vector<long>{-3, 0, 7}));
    }
    {
        node_ptr node = make_op_node(CAST);
        int status = -1;
        bool done = false;
        zun_nn_tensor* out = run_cast(*node, make_tensor<int32_t>(ZUN_NN_INT32, {3}, {-3, 0, 7}), ZUN_NN_FLOAT32,
                                      status, done);
        ASSERT_EQ(status, ZUN_NN_SUCCESS);
        EXPECT_EQ(read_values<float>(*out), (std::vector<float>{-3.0f, 0.0f, 7.0f}));
    }
}

TEST(CastNode, Int64ToInt32Clamps) {
    node_ptr node = make_op_node(CAST);
    int status = -1;
    bool done = false;
    // 2^40 lies far outside the int32 range, and this needs a 64-bit long. Its low 32 bits are
    // zero, as are those of -2^40, so plain truncation would give 0 twice, whereas clamping gives
    // the two int32 limits.
    const long big = 1L << 40;
    zun_nn_tensor* out =
        run_cast(*node, make_tensor<long>(ZUN_NN_INT64, {3}, {5, big, -big}), ZUN_NN_INT32, status, done);
    ASSERT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out),
              (std::vector<int32_t>{5, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}));
}

// The values include both int8 limits and -1, so a copy that went through an unsigned or narrower
// range would show up.
TEST(CastNode, EqualTypesCopyTheBytes) {
    node_ptr node = make_op_node(CAST);
    int status = -1;
    bool done = false;
    zun_nn_tensor* out =
        run_cast(*node, make_tensor<int8_t>(ZUN_NN_INT8, {4}, {-128, -1, 0, 127}), ZUN_NN_INT8, status, done);
    ASSERT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(read_raw<int8_t>(*out), (std::vector<int8_t>{-128, -1, 0, 127}));
}

// The status and the flag disagree on purpose here. FLOAT32 to INT8 has no conversion, but by the
// time that is reported the output has been retyped to INT8, filled with two zeros and marked
// constant. Only the status tells a caller that the zeros are not converted values.
TEST(CastNode, UnconvertiblePairStillLeavesAZeroConstant) {
    node_ptr node = make_op_node(CAST);
    int status = -1;
    bool done = false;
    zun_nn_tensor* out =
        run_cast(*node, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1.5f, -2.0f}), ZUN_NN_INT8, status, done);
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(read_raw<int8_t>(*out), (std::vector<int8_t>{0, 0}));
}

// The equal-type copy never reads past the input's block.
TEST(CastNode, EqualTypesWithAShortInputAreRefused) {
    // run_cast is not used because it sizes the output from the input. Here the input holds two
    // int32 values, 8 bytes, while the output shape asks for four, 16 bytes, so a copy sized by
    // the output would overrun the source.
    node_ptr node = make_op_node(CAST);
    cast_record(*node).dst_data_type() = ZUN_NN_INT32;
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<int32_t>(ZUN_NN_INT32, {2}, {1, 2})));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT32, {4}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_SIZE);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));
}

TEST(CastNode, RefusesUnknownDestinationsAndForeignRecords) {
    // The unset marker is refused in the same way as 99 and -1, numbers cast into the enum from
    // above and below.
    for (int dst : {static_cast<int>(ZUN_NN_DATA_TYPE_NOT_SET), 99, -1}) {
        node_ptr node = make_op_node(CAST);
        int status = -1;
        bool done = true;
        zun_nn_tensor* out = run_cast(*node, make_tensor<int32_t>(ZUN_NN_INT32, {1}, {1}),
                                      static_cast<zun_nn_data_type>(dst), status, done);
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID) << dst;
        EXPECT_FALSE(done);
        EXPECT_FALSE(is_constant(*out));
        // No block was allocated, so the target is checked before the output is touched. This
        // differs from the unconvertible pair above, which does leave a filled output.
        EXPECT_EQ(out->storage().data, nullptr);
    }
    node_ptr node = make_op_node(CAST);
    // Tensors are complete in this part, so the record alone is at fault: first one of a foreign
    // type, then none at all. Both give the same status.
    node->set_properties(new zun_nn_axis_properties());
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<int32_t>(ZUN_NN_INT32, {1}, {1}));
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT64, {1}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    node->set_properties(nullptr);
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
}

TEST(CastNode, MissingTensors) {
    node_ptr node = make_op_node(CAST);
    // A valid target is set first because an unset one gives the same status and would hide
    // whether the missing tensors were noticed.
    cast_record(*node).dst_data_type() = ZUN_NN_INT64;
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<int32_t>(ZUN_NN_INT32, {1}, {1}));
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
}

TEST(CastRecord, WritesReadsClonesAndRoundTrips) {
    zun_nn_cast_properties p;
    p.dst_data_type() = ZUN_NN_INT64;
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // The destination is stored as a four-byte little-endian number, 10 for INT64 and 9 for INT32
    // below. These enum values are thus part of the stored format, and renumbering them would
    // change the meaning of existing records.
    EXPECT_EQ(os.str(), bytes({10, 0, 0, 0}));

    zun_nn_cast_properties q;
    std::istringstream is(bytes({9, 0, 0, 0}));
    ASSERT_EQ(q.deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(q.dst_data_type(), ZUN_NN_INT32);
    std::istringstream short_stream(bytes({9, 0}));
    // Only two of the four bytes are there. The failed read must leave the destination from the
    // previous successful one in place.
    EXPECT_EQ(q.deserialize(short_stream, 206), ZUN_NN_ERR_IO);
    EXPECT_EQ(q.dst_data_type(), ZUN_NN_INT32);

    std::unique_ptr<zun_nn_properties> copy(p.clone());
    ASSERT_NE(dynamic_cast<zun_nn_cast_properties*>(copy.get()), nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_cast_properties&>(*copy).dst_data_type(), ZUN_NN_INT64);

    node_ptr node = make_op_node(CAST);
    cast_record(*node).dst_data_type() = ZUN_NN_FLOAT32;
    node_ptr read = node_record_round_trip(*node);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(cast_record(*read).dst_data_type(), ZUN_NN_FLOAT32);
}

// ---- graph files ---------------------------------------------------------------

TEST(ArgBatchNormCastRecords, GraphFileRoundTrip) {
    {
        // Each block sends one node through a whole graph file, with record values that differ
        // from the defaults so that a lost record would be noticed.
        node_ptr node = make_op_node(ARGMAX);
        arg_record(*node).axis() = -2;
        arg_record(*node).select_last_index() = true;
        // The graph is handed back through this variable while the result is a plain pointer to
        // the node. Declaring it in the same block keeps it alive until the checks are done. The
        // original node has been moved from and must not be used again.
        std::unique_ptr<zun_nn_graph> graph;
        zun_nn_node* read = graph_file_round_trip(std::move(node), graph);
        ASSERT_NE(read, nullptr);
        // Saving and loading keep the axis negative, since it is normalised only during shape
        // inference, which has not run here.
        EXPECT_EQ(arg_record(*read).axis(), -2);
        EXPECT_TRUE(arg_record(*read).keepdims());
        EXPECT_TRUE(arg_record(*read).select_last_index());
    }
    {
        node_ptr node = make_op_node(BATCHNORM);
        // 0.125 is exact in binary, so the comparison after loading needs no tolerance.
        bn_record(*node).epsilon() = 0.125f;
        std::unique_ptr<zun_nn_graph> graph;
        zun_nn_node* read = graph_file_round_trip(std::move(node), graph);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(bn_record(*read).epsilon(), 0.125f);
        // Loading must end with the five inputs the class defines, neither dropped nor doubled.
        EXPECT_EQ(read->port_count(ZUN_NN_PORT_INPUT), 5);
    }
    {
        node_ptr node = make_op_node(CAST);
        // Differs from the unset value of a new cast, so the type found after loading must come
        // from the file.
        cast_record(*node).dst_data_type() = ZUN_NN_INT32;
        std::unique_ptr<zun_nn_graph> graph;
        zun_nn_node* read = graph_file_round_trip(std::move(node), graph);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(cast_record(*read).dst_data_type(), ZUN_NN_INT32);
    }
}

}  // namespace
