/*
 * Checks the nodes that remove or insert dimensions of size one, in two forms: SQUEEZE and
 * UNSQUEEZE keep their axes in a record, while the dynamic variants read them from a second input
 * tensor and have no record. The helpers build a node with an unknown output, the axes are
 * supplied through the record or the input, and infer_shape turns them into the output shape.
 * Folding through forward comes after inference and copies the input bytes, as the element order
 * does not change. The last tests cover the record's byte layout, cloning and the graph file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/zun_nn_node_graph_file_test_util.h"
#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_bytes.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_squeeze.h"
#include "ir/nodes/zun_nn_node_squeeze_dynamic.h"
#include "ir/nodes/zun_nn_node_unsqueeze.h"
#include "ir/nodes/zun_nn_node_unsqueeze_dynamic.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using ints = std::vector<int32_t>;

// Returns a reference into the record, so tests both set and read the axes through it. It suits
// SQUEEZE and UNSQUEEZE; the dynamic nodes have a null properties pointer, which must not be
// dereferenced here.
std::vector<int32_t>& axes_of(zun_nn_node& node) {
    return dynamic_cast<zun_nn_squeeze_properties&>(*node.properties()).multi_axis();
}

// An op node of `op` on a FLOAT32 input of `shape`, output unknown.
node_ptr node_on(zun_nn_op_type op, const ints& shape) {
    // For the dynamic ops this leaves input 1 without a tensor; a test that needs axes adds them
    // with attach_axes.
    node_ptr node = make_op_node(op);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, shape));
    attach_unknown_output(*node);
    return node;
}

// Builds a one-dimensional INT64 tensor with one element per axis and marks it constant. The
// tensor is returned so that a test can read its values back after inference.
zun_nn_tensor* attach_axes(zun_nn_node& node, const std::vector<int64_t>& axes) {
    return as_constant(
        attach(node, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_INT64, {static_cast<int32_t>(axes.size())}, axes)));
}

const ints& output_shape(zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(); }

// ---- construction ----------------------------------------------------------------

TEST(SqueezeNodes, FactoryBuildsTheFourClasses) {
    struct row {
        zun_nn_op_type op;
        int inputs;
        bool has_record;
    };
    for (const row& r : {row{SQUEEZE, 1, true}, row{UNSQUEEZE, 1, true}, row{SQUEEZE_DYNAMIC, 2, false},
                         row{UNSQUEEZE_DYNAMIC, 2, false}}) {
        // The requested 3 inputs and 3 outputs are ignored: the op alone decides on one or two
        // inputs and one output.
        node_ptr node = make_op_node(r.op, 3, 3);
        ASSERT_NE(node, nullptr) << r.op;
        EXPECT_EQ(node->op_type(), r.op);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), r.inputs) << r.op;
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1) << r.op;
        for (int i = 0; i < r.inputs; ++i) {
            EXPECT_FALSE(node->get_port(ZUN_NN_PORT_INPUT, i)->optional()) << r.op;
            // Both inputs of a dynamic node have the same name and the same id of -1, so the port
            // index is what tells data from axes.
            EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->name(), "Input") << r.op;
            EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->port_id(), -1) << r.op;
        }
        EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty()) << r.op;
        if (r.has_record) {
            EXPECT_TRUE(axes_of(*node).empty()) << r.op;
        } else {
            EXPECT_EQ(node->properties(), nullptr) << r.op;
        }
    }
    EXPECT_NE(dynamic_cast<zun_nn_node_squeeze*>(make_op_node(SQUEEZE).get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_unsqueeze*>(make_op_node(UNSQUEEZE).get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_squeeze_dynamic*>(make_op_node(SQUEEZE_DYNAMIC).get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_unsqueeze_dynamic*>(make_op_node(UNSQUEEZE_DYNAMIC).get()), nullptr);
}

// ---- shape inference --------------------------------------------------------------

struct axes_case {
    // axes is what the record holds before inference, stored what it must hold afterwards,
    // normalised to non-negative values.
    const char* name;
    zun_nn_op_type op;
    ints shape;
    ints axes;
    ints stored;
    ints output;
};

// Lets GoogleTest print the case name when a check fails.
std::ostream& operator<<(std::ostream& os, const axes_case& c) { return os << c.name; }

class AxesShape : public ::testing::TestWithParam<axes_case> {};

TEST_P(AxesShape, StoresTheNormalisedAxesAndSetsTheOutput) {
    const axes_case& c = GetParam();
    node_ptr node = node_on(c.op, c.shape);
    axes_of(*node) = c.axes;
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(axes_of(*node), c.stored);
    EXPECT_TRUE(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape());
    EXPECT_EQ(output_shape(*node), c.output);

    // The stored axes give the same result again.
    node_ptr again = node_on(c.op, c.shape);
    axes_of(*again) = c.stored;
    ASSERT_EQ(again->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(axes_of(*again), c.stored);
    EXPECT_EQ(output_shape(*again), c.output);
}

// Without axes, SQUEEZE picks every dimension of size one but leaves one dimension when all are
// ones: {1, 1, 1} stores {0, 1} and gives {1}. Given axes are made non-negative and then sorted:
// {2, -4} on rank 4 becomes {2, 0}, then {0, 2}. UNSQUEEZE counts axes in the output rank, so -1
// on {2, 3} means -1 + 3 = 2, and it keeps the given order, so {2, 0} is stored unsorted.
INSTANTIATE_TEST_SUITE_P(
    Cases, AxesShape,
    ::testing::Values(axes_case{"squeeze_default_axes", SQUEEZE, {1, 3, 1, 5}, {}, {0, 2}, {3, 5}},
                      axes_case{"squeeze_all_ones_keeps_one", SQUEEZE, {1, 1, 1}, {}, {0, 1}, {1}},
                      axes_case{"squeeze_single_one_stays", SQUEEZE, {1}, {}, {}, {1}},
                      axes_case{"squeeze_nothing_to_remove", SQUEEZE, {2, 3}, {}, {}, {2, 3}},
                      axes_case{"squeeze_scalar", SQUEEZE, {}, {}, {}, {}},
                      axes_case{"squeeze_rectified_then_sorted", SQUEEZE, {1, 3, 1, 5}, {2, -4}, {0, 2}, {3, 5}},
                      axes_case{"squeeze_last_axis", SQUEEZE, {2, 1}, {-1}, {1}, {2}},
                      axes_case{"unsqueeze_front_and_back", UNSQUEEZE, {2, 3}, {0, 3}, {0, 3}, {1, 2, 3, 1}},
                      axes_case{"unsqueeze_negative_axis", UNSQUEEZE, {2, 3}, {-1}, {2}, {2, 3, 1}},
                      axes_case{"unsqueeze_order_kept", UNSQUEEZE, {4}, {2, 0}, {2, 0}, {1, 4, 1}},
                      axes_case{"unsqueeze_scalar", UNSQUEEZE, {}, {0}, {0}, {1}},
                      axes_case{"unsqueeze_nothing", UNSQUEEZE, {2, 3}, {}, {}, {2, 3}}),
    zun_test_row_name());

// Describes one refused axis list; message is text that must appear in the captured log.
struct axes_refusal {
    const char* name;
    zun_nn_op_type op;
    ints shape;
    ints axes;
    const char* message;  // logged text, or empty
};

std::ostream& operator<<(std::ostream& os, const axes_refusal& c) { return os << c.name; }

class AxesRefusal : public ::testing::TestWithParam<axes_refusal> {};

TEST_P(AxesRefusal, ReturnsInvalidAndLeavesTheOutputUnknown) {
    const axes_refusal& c = GetParam();
    node_ptr node = node_on(c.op, c.shape);
    axes_of(*node) = c.axes;
    // Starts true, so the test also proves that a refusal clears it.
    bool changed = true;
    int status = 0;
    // captured_log returns the text, so the status has to leave the lambda through a captured
    // variable.
    const std::string log = captured_log([&] { status = node->infer_shape(changed); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape());
    EXPECT_TRUE(contains(log, c.message)) << log;
}

// Duplicates are found after normalising: on rank 3, {0, -3} names axis 0 twice. For UNSQUEEZE the
// limit is the output rank: {2, 3} with one new axis has rank 3, so axis 3 is out of range, and
// with {0, -4} the rank is 4, so -4 becomes a second 0. An explicit SQUEEZE axis must point at a
// dimension of size one, which axis 1 of {2, 3} does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, AxesRefusal,
    ::testing::Values(
        axes_refusal{"squeeze_dimension_not_one", SQUEEZE, {2, 3}, {1}, ""},
        axes_refusal{"squeeze_axis_past_the_rank", SQUEEZE, {1, 1, 1}, {3}, "rectify_axis : invalid axis (3)!"},
        axes_refusal{"squeeze_axis_below_minus_rank", SQUEEZE, {1, 1}, {-3}, "rectify_axis : invalid axis (-3)!"},
        axes_refusal{"squeeze_axis_named_twice", SQUEEZE, {1, 3, 1}, {0, -3}, ""},
        axes_refusal{"unsqueeze_axis_past_the_new_rank", UNSQUEEZE, {2, 3}, {3}, "rectify_axis : invalid axis (3)!"},
        axes_refusal{"unsqueeze_axis_named_twice", UNSQUEEZE, {2, 3}, {0, -4}, ""},
        axes_refusal{"unsqueeze_same_axis_twice", UNSQUEEZE, {5}, {1, 1}, ""}),
    zun_test_row_name());

// A negative axis cannot be resolved without the input rank, so -1 must stay as it is until the
// shape is known.
TEST(SqueezeNodes, UnknownInputWaitsWithoutTouchingTheAxes) {
    for (zun_nn_op_type op : {SQUEEZE, UNSQUEEZE}) {
        node_ptr node = make_op_node(op);
        zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {}));
        // An empty shape is also that of a valid scalar, so the flag is what marks this input as
        // unknown.
        in->valid_shape() = false;
        attach_unknown_output(*node);
        axes_of(*node) = {-1};
        bool changed = true;
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY) << op;
        EXPECT_FALSE(changed);
        EXPECT_EQ(axes_of(*node), (ints{-1})) << op;
    }
}

// The output keeps {7} although {3} would follow from the input. The record still receives the
// default axis 0 while changed is false, so the flag does not report an update of the axes alone.
TEST(SqueezeNodes, KnownOutputIsKept) {
    node_ptr node = node_on(SQUEEZE, {1, 3});
    zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    out->shape() = {7};
    out->valid_shape() = true;
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (ints{7}));
    EXPECT_EQ(axes_of(*node), (ints{0}));
}

// Unlike an unknown input shape, which is reported as not ready, a missing output tensor or record
// is an invalid node.
TEST(SqueezeNodes, MissingTensorOrRecordIsInvalid) {
    bool changed = false;
    for (zun_nn_op_type op : {SQUEEZE, UNSQUEEZE}) {
        node_ptr no_output = make_op_node(op);
        attach(*no_output, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {1}));
        EXPECT_EQ(no_output->infer_shape(changed), ZUN_NN_ERR_INVALID);
        node_ptr no_record = node_on(op, {1});
        no_record->set_properties(nullptr);
        EXPECT_EQ(no_record->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
}

// Input 1 has no tensor here, and the node falls back to the same default as SQUEEZE, including
// the one dimension kept for {1, 1, 1}. The axes it works out are not stored, so properties()
// stays null.
TEST(SqueezeDynamic, WithoutAxesSqueezesEveryOneAndKeepsNoRecord) {
    struct row {
        ints shape;
        ints output;
    };
    for (const row& r : {row{{1, 3, 1, 5}, {3, 5}}, row{{1, 1, 1}, {1}}, row{{2, 4}, {2, 4}}}) {
        node_ptr node = node_on(SQUEEZE_DYNAMIC, r.shape);
        bool changed = false;
        ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
        EXPECT_TRUE(changed);
        EXPECT_EQ(output_shape(*node), r.output);
        EXPECT_EQ(node->properties(), nullptr);
    }
}

// The axis -1 on rank 3 becomes 2 and removes just the last dimension. The one in the middle
// stays, because given axes replace the default of removing all of them.
TEST(SqueezeDynamic, AxesInputIsReadAsInt64) {
    node_ptr node = node_on(SQUEEZE_DYNAMIC, {3, 1, 1});
    zun_nn_tensor* axes = attach_axes(*node, {-1});
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(output_shape(*node), (ints{3, 1}));
    EXPECT_EQ(read_values<int64_t>(*axes), (std::vector<int64_t>{-1}));  // nothing is written back
}

// The two checks differ: infer_shape accepts a SQUEEZE_DYNAMIC node without axes, but
// ready_for_inference demands a tensor on input 1 and names the node in its log message.
TEST(SqueezeDynamic, ReadinessAsksForTheAxesInputAlthoughInferenceDoesWithout) {
    node_ptr node = make_op_node(SQUEEZE_DYNAMIC);
    node->name() = "sq";
    // Input 0 is attached and constant, which leaves input 1 as the missing one.
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {1, 4})));
    attach_unknown_output(*node);
    bool ready = true;
    int status = 0;
    const std::string log = captured_log([&] { status = node->ready_for_inference(ready); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(contains(log, "ready_for_inference : Missing input tensor 1 on node sq!")) << log;
}

// With no axes there is no default to fall back on, unlike SQUEEZE_DYNAMIC. The refusal leaves the
// node usable: once {0, -1} is attached, the output rank is 2 + 2 = 4, -1 becomes 3, and the
// result is {1, 2, 3, 1}.
TEST(UnsqueezeDynamic, NeedsItsAxesInput) {
    node_ptr node = node_on(UNSQUEEZE_DYNAMIC, {2, 3});
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    attach_axes(*node, {0, -1});
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(output_shape(*node), (ints{1, 2, 3, 1}));
}

// One INT32 axis holds 4 bytes where an INT64 needs 8, which gives a size error and no conversion.
// An axes tensor of the right type without data is not ready instead, since its values may still
// come.
TEST(SqueezeDynamic, AxesOfAnotherWidthOrWithoutDataAreRefused) {
    for (zun_nn_op_type op : {SQUEEZE_DYNAMIC, UNSQUEEZE_DYNAMIC}) {
        node_ptr int32_axes = node_on(op, {1, 3});
        as_constant(attach(*int32_axes, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_INT32, {1}, ints{0})));
        bool changed = false;
        EXPECT_EQ(int32_axes->infer_shape(changed), ZUN_NN_ERR_SIZE) << op;

        node_ptr no_data = node_on(op, {1, 3});
        attach(*no_data, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {1}));
        EXPECT_EQ(no_data->infer_shape(changed), ZUN_NN_ERR_NOT_READY) << op;
        EXPECT_FALSE(no_data->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape());
    }
}

// ---- folding --------------------------------------------------------------------

struct fold_case {
    // For UNSQUEEZE_DYNAMIC the axes are passed as an input tensor; for the record-based ops they
    // go into the record.
    zun_nn_op_type op;
    ints axes;
    ints output;
};

TEST(SqueezeNodes, FoldingCopiesTheBytesUnchanged) {
    const std::vector<float> values{1.5f, -2.0f, 3.25f, 4.0f};
    for (const fold_case& c : {fold_case{SQUEEZE, {}, {4}}, fold_case{UNSQUEEZE, {0}, {1, 1, 4}},
                               fold_case{SQUEEZE_DYNAMIC, {}, {4}}, fold_case{UNSQUEEZE_DYNAMIC, {2}, {1, 4, 1}}}) {
        node_ptr node = make_op_node(c.op);
        zun_nn_tensor* in = as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {1, 4}, values)));
        // Set explicitly because the output's memory kind is compared with it after folding.
        in->storage().memory_kind = zun_nn_tensor_storage::MEMORY_CONSTANT;
        zun_nn_tensor* out = attach_unknown_output(*node);
        // SQUEEZE_DYNAMIC gets neither a record nor an axes input and so removes the leading one
        // by default.
        if (c.op == SQUEEZE || c.op == UNSQUEEZE) {
            axes_of(*node) = c.axes;
        } else if (c.op == UNSQUEEZE_DYNAMIC) {
            attach_axes(*node, std::vector<int64_t>(c.axes.begin(), c.axes.end()));
        }
        bool changed = false;
        ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS) << c.op;
        ASSERT_EQ(out->shape(), c.output) << c.op;
        bool done = false;
        ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS) << c.op;
        EXPECT_TRUE(done);
        EXPECT_TRUE(is_constant(*out));
        EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
        EXPECT_EQ(out->storage().memory_kind, in->storage().memory_kind);
        // The output layout must list its own dimensions in order, 0 up to its rank minus one. The
        // rank can differ from the input's: {1, 4} becomes {1, 1, 4}, so the order grows from two
        // entries to three.
        std::vector<int32_t> identity(c.output.size());
        for (size_t i = 0; i < identity.size(); ++i) {
            identity[i] = static_cast<int32_t>(i);
        }
        EXPECT_EQ(out->storage().layout.order, identity);
        // Four floats of 4 bytes each; adding or removing ones leaves the element count alone.
        ASSERT_EQ(out->storage().byte_size, 16u);
        // Each side is compared from its own byte offset, as the values need not start at the
        // beginning of the buffer.
        EXPECT_EQ(std::memcmp(out->storage().data + out->storage().byte_offset,
                              in->storage().data + in->storage().byte_offset, 16),
                  0)
            << c.op;
    }
}

// The copy is bounded by the bytes the input really holds.
TEST(SqueezeNodes, FoldingNeverReadsPastTheInput) {
    node_ptr node = make_op_node(SQUEEZE);
    zun_nn_tensor* in = as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {1, 4})));
    in->storage().byte_size = 8;  // claims four elements, holds two
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    // Inference looks at the shape and still succeeds; the shortage shows up in forward, where the
    // output {4} needs 16 bytes and the input has 8.
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    // A failed fold must not mark the output constant, or later code would take it for a computed
    // value.
    EXPECT_FALSE(is_constant(*out));

    node_ptr no_data = make_op_node(UNSQUEEZE);
    // This input has a known shape but no data, so again inference passes and folding is refused.
    attach(*no_data, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    attach_unknown_output(*no_data);
    ASSERT_EQ(no_data->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(no_data->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);

    // The copy step is static and can be called without a node; a null input is answered with an
    // error code.
    EXPECT_EQ(zun_nn_node_squeeze::copy_data_to_output(nullptr, out), ZUN_NN_ERR_INVALID);
}

// ---- the record --------------------------------------------------------------------

TEST(SqueezeProperties, ExactRecordRoundTripAndClone) {
    zun_nn_squeeze_properties p;
    // The values go in unnormalised and must come out the same: the record does not know the rank,
    // so -2 has to stay -2.
    p.multi_axis() = {0, -2, 3};
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // A 32-bit count and three 32-bit axes, 16 bytes in all.
    const std::string expected = zun_le().u32(3).i32(0).i32(-2).i32(3).bytes;
    EXPECT_EQ(os.str(), expected);

    zun_nn_squeeze_properties read;
    std::istringstream is(expected);
    ASSERT_EQ(read.deserialize(is, 200), ZUN_NN_SUCCESS);
    EXPECT_EQ(read.multi_axis(), (ints{0, -2, 3}));
    // clone returns a plain pointer that the caller owns, so it is wrapped at once.
    std::unique_ptr<zun_nn_squeeze_properties> copy(read.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->multi_axis(), (ints{0, -2, 3}));

    // The cuts fall before the count, inside it (3 of 4 bytes) and one byte short of the end (15
    // of 16), so both the count and the list are tested for early end of data.
    for (size_t cut : {size_t{0}, size_t{3}, expected.size() - 1}) {
        zun_nn_squeeze_properties truncated;
        std::istringstream short_is(expected.substr(0, cut));
        EXPECT_EQ(truncated.deserialize(short_is, 206), ZUN_NN_ERR_IO) << cut;
    }
}

TEST(SqueezeProperties, GraphFileRoundTrip) {
    for (zun_nn_op_type op : {SQUEEZE, UNSQUEEZE}) {
        zun_test_graph back;
        // The axes are deliberately out of order: the file must return {2, 0} as written, without
        // sorting.
        zun_nn_node* read = record_graph_round_trip(op, 1, 1, [](zun_nn_node& n) { axes_of(n) = {2, 0}; }, back);
        ASSERT_NE(read, nullptr) << op;
        const zun_nn_properties* record = read->properties();
        ASSERT_EQ(typeid(*record), typeid(zun_nn_squeeze_properties));
        EXPECT_EQ(axes_of(*read), (ints{2, 0})) << op;
    }
    // The dynamic nodes have nothing to store, and reading the graph back must not create an empty
    // record for them.
    for (zun_nn_op_type op : {SQUEEZE_DYNAMIC, UNSQUEEZE_DYNAMIC}) {
        zun_test_graph back;
        zun_nn_node* read = record_graph_round_trip(op, 2, 1, [](zun_nn_node&) {}, back);
        ASSERT_NE(read, nullptr) << op;
        EXPECT_EQ(read->properties(), nullptr);
    }
}

// The axes are copied without any inference having run, and neither node has tensors attached.
TEST(SqueezeProperties, NodeCloneCopiesTheAxes) {
    node_ptr node = make_op_node(UNSQUEEZE);
    axes_of(*node) = {1, 3};
    node_ptr copy(node->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(axes_of(*copy), (ints{1, 3}));
}

}  // namespace
