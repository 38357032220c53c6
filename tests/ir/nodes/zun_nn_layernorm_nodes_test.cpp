/*
 * Tests a layer-normalisation graph node and the property record it carries: port layout, default
 * values, byte format, copying, shape inference and the refusal to fold constants. Most node tests
 * build a node with make_op_node, reach its record through ln_record, attach tensors and then call
 * infer_shape. The record tests work on bytes or on one shared set of sample values, which
 * fill_sample writes and expect_sample checks after each way of copying or storing the record.
 * In-out flags start at the opposite of the expected result, so a call that leaves them untouched
 * fails the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_layernorm_properties.h"
#include "ir/nodes/zun_nn_node_layernorm.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;

// The cast is to a reference, so a record of another type throws std::bad_cast instead of yielding
// null. The node must already hold a record, because the pointer is dereferenced first.
zun_nn_layernorm_properties& ln_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_layernorm_properties&>(*node.properties());
}

// Copying the bytes with memcpy avoids the undefined behaviour of reading a float through an
// integer pointer, and lets a test compare the exact bit pattern.
uint32_t float_bits(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// The post-processing block with its defaults: fused_bn 0, pooling type NOP
// (1), pooling shape [0, 0], clip range (0, 0), batch-norm shift 0, fused
// activation NONE, the three accumulator scales 1.0, cu_out_r_shift 0.
const std::string kDefaultPostprocessBytes = bytes({
    0,                                   // fused_bn
    1, 0, 0, 0,                          // fused pooling type
    2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // fused pooling shape
    0, 0, 0, 0, 0, 0, 0, 0,              // clip min, max
    0,                                   // batch-norm shift
    0, 0, 0, 0,                          // fused activation
    0, 0, 0x80, 0x3F,                    // post_cu_accum_scale
    0, 0, 0x80, 0x3F,                    // post_bn_accum_scale
    0, 0, 0x80, 0x3F,                    // post_act_accum_scale
    0,                                   // cu_out_r_shift
});

TEST(LayerNormNode, FactoryBuildsFourInputsAndFiveOperatorPorts) {
    node_ptr node = make_op_node(LAYERNORM, 2, 2);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_layernorm*>(node.get()), nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 4);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->name(), "Input");
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->port_id(), -1);
        // Only the fourth input is optional. The index is streamed so that a failure tells which
        // port was wrong.
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->optional(), i == 3) << i;
    }
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output");
    // Operator order differs from input order: the output sits between the third and fourth
    // inputs, so input index 3 is operator index 4.
    const std::vector<zun_nn_op_port> expected = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1},
                                                  {ZUN_NN_PORT_INPUT, 2}, {ZUN_NN_PORT_OUTPUT, 0},
                                                  {ZUN_NN_PORT_INPUT, 3}};
    EXPECT_EQ(dynamic_cast<zun_nn_node_base&>(*node).op_ports(), expected);
    // Op port 4 is the accumulator buffer, op port 3 the output.
    EXPECT_EQ(node->get_op_port(4), node->get_port(ZUN_NN_PORT_INPUT, 3));
    EXPECT_EQ(node->get_op_port(3), node->get_port(ZUN_NN_PORT_OUTPUT, 0));
}

// Axis 0 differs from the default of 2, so reading 2 afterwards shows that init built a new
// record. The input count must stay at 4, meaning that a repeated init does not append a second
// set of ports.
TEST(LayerNormNode, SecondInitReplacesTheRecord) {
    node_ptr node = make_op_node(LAYERNORM);
    ln_record(*node).set_axis(0);
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(ln_record(*node).get_axis(), 2);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 4);
}

TEST(LayerNormRecord, FreshRecordBytes) {
    zun_nn_layernorm_properties p;
    EXPECT_EQ(float_bits(p.get_epsilon()), 0x3727C5ACu);
    EXPECT_EQ(p.get_axis(), 2);
    EXPECT_EQ(p.get_fused_activation(), ZUN_NN_ACT_NONE);
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // Epsilon 0x3727C5AC is stored low byte first as AC C5 27 37, followed by the axis as four
    // bytes, 2 0 0 0, and then the post-processing block.
    EXPECT_EQ(os.str(), bytes({0xAC, 0xC5, 0x27, 0x37, 2, 0, 0, 0}) + kDefaultPostprocessBytes);
}

// Each value differs from the default, for example axis 1 against 2 and shift 3 against 0, so a
// field lost in copying shows up. Keep this in step with expect_sample.
void fill_sample(zun_nn_layernorm_properties& p) {
    p.set_epsilon(1e-3f);
    p.set_axis(1);
    p.set_fused_activation(ZUN_NN_ACT_RELU6);
    p.set_post_cu_accum_scale(0.5f);
    p.set_cu_out_r_shift(3);
}

// Floats are compared exactly, since copying and binary storage must not alter a single bit.
void expect_sample(const zun_nn_layernorm_properties& p) {
    EXPECT_EQ(p.get_epsilon(), 1e-3f);
    EXPECT_EQ(p.get_axis(), 1);
    EXPECT_EQ(p.get_fused_activation(), ZUN_NN_ACT_RELU6);
    EXPECT_EQ(p.get_post_cu_accum_scale(), 0.5f);
    EXPECT_EQ(p.get_cu_out_r_shift(), 3);
}

TEST(LayerNormRecord, ReadsClonesAndRoundTrips) {
    zun_nn_layernorm_properties p;
    fill_sample(p);
    // clone returns a raw pointer that the caller owns, hence the unique_ptr. The cast below
    // checks that the copy keeps its derived type.
    std::unique_ptr<zun_nn_properties> copy(p.clone());
    ASSERT_NE(dynamic_cast<zun_nn_layernorm_properties*>(copy.get()), nullptr);
    expect_sample(dynamic_cast<zun_nn_layernorm_properties&>(*copy));

    zun_nn_layernorm_properties constructed(p);
    expect_sample(constructed);

    node_ptr node = make_op_node(LAYERNORM);
    fill_sample(ln_record(*node));
    node_ptr read = node_record_round_trip(*node);
    ASSERT_NE(read, nullptr);
    expect_sample(ln_record(*read));

    node_ptr cloned(node->clone());
    ASSERT_NE(cloned, nullptr);
    expect_sample(ln_record(*cloned));
}

// The post-processing block follows the version it is handed: a version-203
// record has no cu_out_r_shift byte.
TEST(LayerNormRecord, PostprocessBlockFollowsTheRecordVersion) {
    // The first eight bytes are epsilon 1.0 (0x3F800000) and axis -1 (all bits set). Dropping the
    // last byte of the block removes cu_out_r_shift and leaves 50 bytes.
    std::string record = bytes({0, 0, 0x80, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF}) + kDefaultPostprocessBytes;
    record.pop_back();
    zun_nn_layernorm_properties p;
    // A non-default 9 is set beforehand so the test can tell an untouched field from one reset to
    // 0 while reading.
    p.set_cu_out_r_shift(9);
    std::istringstream is(record);
    ASSERT_EQ(p.deserialize(is, 203), ZUN_NN_SUCCESS);
    // Reaching the end of the stream shows that version 203 consumes the whole shortened record
    // and nothing beyond it.
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
    EXPECT_EQ(p.get_epsilon(), 1.0f);
    // Reading keeps a negative axis as stored; it is turned into a non-negative one only later, in
    // infer_shape.
    EXPECT_EQ(p.get_axis(), -1);
    EXPECT_EQ(p.get_cu_out_r_shift(), 9);

    zun_nn_layernorm_properties q;
    std::istringstream short_stream(record);
    // The same 50 bytes read as version 206 run out at the shift byte, so the read must report an
    // I/O error.
    EXPECT_EQ(q.deserialize(short_stream, 206), ZUN_NN_ERR_IO);
    std::istringstream empty("");
    EXPECT_EQ(q.deserialize(empty, 206), ZUN_NN_ERR_IO);
}

// One row of the shape table: the axis set before infer_shape, the status expected from it, and
// the axis the record must hold afterwards. A rejected axis stays as it was set.
struct ln_shape_case {
    const char* label;
    shape_t input;
    int axis;
    int status;
    int stored_axis;
};

// A negative axis has the rank added: with rank 3, -1 becomes 2 and -3 becomes 0, while -4 would
// still be negative and is refused.
const ln_shape_case kLnShapeCases[] = {
    {"negative_axis_normalised", {1, 8, 64}, -1, ZUN_NN_SUCCESS, 2},
    {"most_negative_axis", {1, 8, 64}, -3, ZUN_NN_SUCCESS, 0},
    {"default_axis", {1, 8, 64}, 2, ZUN_NN_SUCCESS, 2},
    // A non-negative axis is not checked against the rank.
    {"large_axis_unchecked", {1, 8}, 7, ZUN_NN_SUCCESS, 7},
    {"axis_below_minus_rank", {1, 8, 64}, -4, ZUN_NN_ERR_INVALID, -4},
};

class LayerNormShape : public ::testing::TestWithParam<ln_shape_case> {};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct; without it, failures would print the row as raw bytes.
void PrintTo(const ln_shape_case& c, std::ostream* os) { *os << c.label; }

TEST_P(LayerNormShape, CopiesTheInputShape) {
    const ln_shape_case& c = GetParam();
    node_ptr node = make_op_node(LAYERNORM);
    ln_record(*node).set_axis(c.axis);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Starts as false for rows that succeed and true for rows that fail, the reverse of what is
    // expected below.
    bool changed = c.status != ZUN_NN_SUCCESS;
    int status = -1;
    const std::string log = captured_log([&] { status = node->infer_shape(changed); });
    ASSERT_EQ(status, c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(ln_record(*node).get_axis(), c.stored_axis);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_TRUE(out->valid_shape());
        EXPECT_EQ(out->shape(), c.input);
    } else {
        EXPECT_TRUE(contains(log, "rectify_axis : invalid axis (" + std::to_string(c.axis) + ")!")) << log;
        EXPECT_FALSE(out->valid_shape());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LayerNormShape, ::testing::ValuesIn(kLnShapeCases), zun_test_row_name());

// An unknown input shape is waited for, not copied.
TEST(LayerNormNode, WaitsForAValidInputShape) {
    node_ptr node = make_op_node(LAYERNORM);
    ln_record(*node).set_axis(-1);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 8, 64}));
    // The dimensions stay in the tensor and only the validity flag is cleared.
    in->valid_shape() = false;
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(out->valid_shape());
    EXPECT_TRUE(out->shape().empty());
    // The axis is already rewritten from -1 to 2 although the call reported not ready, so
    // rectifying happens before the validity check and uses the rank of the stored shape.
    EXPECT_EQ(ln_record(*node).get_axis(), 2);
}

// The output shape {3} deliberately disagrees with the input {1, 8, 64}: an output that is already
// valid is neither overwritten nor compared, and the call succeeds with changed set to false.
TEST(LayerNormNode, KnownOutputIsKept) {
    node_ptr node = make_op_node(LAYERNORM);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 8, 64}));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {3}));
    bool changed = true;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), shape_t({3}));
}

// The three infer_shape calls fail for different reasons in turn: no tensors, an input without an
// output, then both tensors present but a record of the wrong type.
TEST(LayerNormNode, MissingTensorOrRecordAndNoFolding) {
    node_ptr node = make_op_node(LAYERNORM);
    bool flag = true;
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1, 2}, {1, 2}));
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    zun_nn_tensor* out = attach_unknown_output(*node);
    node->set_properties(new zun_nn_axis_properties());
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(flag);
    EXPECT_FALSE(out->valid_shape());

    // The three required inputs are constant and the output shape is known, so forward has what
    // folding would need and must still decline, clearing done.
    node_ptr folded = make_op_node(LAYERNORM);
    for (int i = 0; i < 3; ++i) {
        as_constant(attach(*folded, ZUN_NN_PORT_INPUT, i, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2})));
    }
    attach(*folded, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool done = true;
    EXPECT_EQ(folded->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
}

TEST(LayerNormRecord, GraphFileRoundTrip) {
    node_ptr node = make_op_node(LAYERNORM);
    fill_sample(ln_record(*node));
    // Declared outside the call so that the graph stays alive while the raw node pointer is used.
    // The original node is moved away and must not be touched afterwards.
    std::unique_ptr<zun_nn_graph> graph;
    zun_nn_node* read = graph_file_round_trip(std::move(node), graph);
    ASSERT_NE(read, nullptr);
    expect_sample(ln_record(*read));
}

}  // namespace
