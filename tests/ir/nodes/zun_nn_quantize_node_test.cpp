// QUANTIZE / DEQUANTIZE node: ports, the encoding built from a constant scale
// and zero point, the conversion, and refusals of unusable scale or zero
// point tensors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_quantize.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_nn_node_file_test_util.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using node_ptr = std::unique_ptr<zun_nn_node>;
using shape_t = std::vector<int32_t>;
using zun_test::attach_input;
using zun_test::attach_output;
using zun_test::is_constant;
using zun_test::make_default_op_node;

// Builds a FLOAT32 tensor with a single element, which the tests below expect to give one encoding
// for the whole tensor. Per-axis tests build a longer scale tensor themselves.
zun_test::tensor_ptr scale_tensor(float scale) {
    return zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {scale});
}

// Expected values for an encoding that covers a whole tensor. Callers fill it by position, so the
// field order must stay in step with their braces. The offset is added to the stored integer
// before scaling: real = (q + offset) x scale. The bounds follow from that, fmin = (qmin + offset)
// x scale and fmax = (qmax + offset) x scale.
struct encoding {
    zun_nn_quant_type type;
    bool is_signed;
    int32_t offset;
    float scale;
    int64_t qmin;
    int64_t qmax;
    float fmin;
    float fmax;
};

// Also demands that no per-channel state is left: no flag, an empty channel list and axis -1.
// Floats are compared exactly, which holds because callers use scales of 0.25, 0.5 and 2, whose
// products with the small integer bounds have no rounding error. A per-axis encoding has to be
// checked by hand instead.
void expect_encoding(const zun_nn_quant& q, const encoding& e) {
    EXPECT_EQ(q.type, e.type);
    EXPECT_EQ(q.is_signed, e.is_signed);
    EXPECT_FALSE(q.per_channel);
    EXPECT_TRUE(q.channel_encodings.empty());
    EXPECT_EQ(q.axis, -1);
    EXPECT_EQ(q.encoding.offset, e.offset);
    EXPECT_EQ(q.encoding.scale, e.scale);
    EXPECT_EQ(q.encoding.qmin, e.qmin);
    EXPECT_EQ(q.encoding.qmax, e.qmax);
    EXPECT_EQ(q.encoding.fmin, e.fmin);
    EXPECT_EQ(q.encoding.fmax, e.fmax);
}

// ---------------------------------------------------------------------------
// Construction

class QuantizeConstruction : public ::testing::TestWithParam<zun_nn_op_type> {};

// Runs once for each of the two op types, so both must give the same node class, the same ports
// and the same kind of property record.
TEST_P(QuantizeConstruction, FactoryBuildsPortsAndAxisRecord) {
    node_ptr node = make_default_op_node(GetParam());
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_quantize*>(node.get()), nullptr);
    EXPECT_EQ(node->op_type(), GetParam());
    struct port_row {
        zun_nn_port_type type;
        int index;
        const char* name;
        int id;
        bool optional;
    };
    // Port ids restart at 0 for the output, so an id identifies a port only together with its
    // direction. Scale and zero point are optional because a tensor may already carry its
    // encoding.
    const port_row rows[] = {
        {ZUN_NN_PORT_INPUT, 0, "input", 0, false},
        {ZUN_NN_PORT_INPUT, 1, "scale", 1, true},
        {ZUN_NN_PORT_INPUT, 2, "zero_point", 2, true},
        {ZUN_NN_PORT_OUTPUT, 0, "output", 0, false},
    };
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 3);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    for (const port_row& r : rows) {
        const zun_nn_port* port = node->get_port(r.type, r.index);
        // Stops the test here, since the checks below dereference the port.
        ASSERT_NE(port, nullptr) << r.name;
        EXPECT_EQ(port->name(), r.name);
        EXPECT_EQ(port->port_id(), r.id);
        EXPECT_EQ(port->optional(), r.optional) << r.name;
    }
    EXPECT_EQ(node->get_op_port(0), nullptr);
    // The cast gives null if the node has no record or one of another type, and the assertion then
    // ends the test before axis() is read.
    auto* record = dynamic_cast<zun_nn_axis_properties*>(node->properties());
    ASSERT_NE(record, nullptr);
    // Axis 0 is the starting value. The two_steps_for_one_slice row further down depends on it, as
    // it never sets an axis.
    EXPECT_EQ(record->axis(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ops, QuantizeConstruction, ::testing::Values(QUANTIZE, DEQUANTIZE),
                         [](const auto& info) { return zun_test_op_name(info.param); });

TEST(QuantizeNode, ShapeIsTheInputShape) {
    node_ptr node = make_default_op_node(QUANTIZE);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3, 2}));
    zun_test::tensor_ptr out = zun_test::make_empty_tensor(ZUN_NN_INT8, {});
    // valid_shape() gives a reference, so this clears the flag on the tensor itself. With an empty
    // shape that is also marked invalid, the result {3, 2} and changed being true must both come
    // from infer_shape.
    out->valid_shape() = false;
    // The tensor is moved into the node here, so later checks go through the returned pointer and
    // not through out.
    zun_nn_tensor* y = attach_output(*node, std::move(out));
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(y->shape(), (shape_t{3, 2}));
}

// ---------------------------------------------------------------------------
// Encoding from scale and zero point

TEST(QuantizeNode, SignedOutputWithScaleOnly) {
    // x / 0.5 rounded and clamped to [-128, 127]: 1 -> 2, -0.74 -> -1.48 -> -1,
    // 0.3 -> 0.6 -> 1, 100 -> 200 -> 127.
    node_ptr node = make_default_op_node(QUANTIZE);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {4}, {1.0f, -0.74f, 0.3f, 100.0f}));
    attach_input(*node, 1, scale_tensor(0.5f));
    zun_nn_tensor* y = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT8, {4}));
    bool done = false;
    EXPECT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*y));
    EXPECT_EQ(y->get_data_type(), ZUN_NN_INT8);
    // With no zero point attached the offset is 0, so the bounds are -128 x 0.5 = -64 and 127 x
    // 0.5 = 63.5.
    expect_encoding(y->quantization(), {ZUN_NN_QUANT_TF8, true, 0, 0.5f, -128, 127, -64.0f, 63.5f});
    EXPECT_EQ(zun_test::read_values<int8_t>(*y), (std::vector<int8_t>{2, -1, 1, 127}));
}

// A scale of one element per slice along the record's axis (1): steps 1.0
// and 0.1, zero points 0 and 2. 0.3 on channel 0 is 0.3 / 1.0 -> 0; on
// channel 1 0.3 / 0.1 - 2 = 1 (read back (1 + 2) x 0.1 = 0.3); 1.0 -> 1 and
// 10 - 2 = 8. Read with the first step alone channel 1 would hold 0.
TEST(QuantizeNode, PerAxisScaleGivesOneEncodingPerChannel) {
    node_ptr node = make_default_op_node(QUANTIZE);
    // Must be set before forward. Axis 0 also has two slices here, so leaving the default would
    // still be accepted but would split by row: the first row would give 0, 0 and the second 8, 8
    // instead of the expected 0, 1, 1, 8.
    dynamic_cast<zun_nn_axis_properties*>(node->properties())->axis() = 1;
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {0.3f, 0.3f, 1.0f, 1.0f}));
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1.0f, 0.1f}));
    attach_input(*node, 2, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2}, {0, 2}));
    zun_nn_tensor* y = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT8, {2, 2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    const zun_nn_quant& q = y->quantization();
    // An assertion rather than an expectation, as is the size check below, because the following
    // lines index the channel list.
    ASSERT_TRUE(q.per_channel);
    EXPECT_EQ(q.axis, 1);
    ASSERT_EQ(q.channel_encodings.size(), 2u);
    EXPECT_EQ(q.channel_encodings[0].scale, 1.0f);
    // Exact comparison is right even for 0.1f, since the step should be taken over from the scale
    // tensor and not recomputed.
    EXPECT_EQ(q.channel_encodings[1].scale, 0.1f);
    EXPECT_EQ(q.channel_encodings[1].offset, 2);
    EXPECT_EQ(zun_test::read_values<int8_t>(*y), (std::vector<int8_t>{0, 1, 1, 8}));
}

// One zero point value stored in different integer types. The value is given as raw bytes because
// the type is chosen at run time; the bytes run from low to high, so {10, 0} reads as an int16 of
// 10 on a little-endian machine.
struct zero_point_case {
    const char* label;
    zun_nn_data_type type;
    std::vector<uint8_t> bytes;  // the zero point tensor's one element, raw
};

class QuantizeZeroPoint : public ::testing::TestWithParam<zero_point_case> {};
// Lets the test framework print the label in failure messages instead of a byte dump of the
// struct.
void PrintTo(const zero_point_case& c, std::ostream* os) { *os << c.label; }

// An unsigned output with zero point 10 and scale 0.5: grid 0 .. 255,
// fmin (0 + 10) x 0.5 = 5, fmax (255 + 10) x 0.5 = 132.5. Data: q = x / 0.5 - 10,
// so 20 -> 30, 5 -> 0, 0 -> -10 -> 0, 200 -> 390 -> 255.
TEST_P(QuantizeZeroPoint, UnsignedOutputTakesTheOffset) {
    const zero_point_case& c = GetParam();
    node_ptr node = make_default_op_node(QUANTIZE);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {4}, {20, 5, 0, 200}));
    attach_input(*node, 1, scale_tensor(0.5f));
    zun_test::tensor_ptr zp = zun_test::make_tensor(c.type, {1});
    // Guards the copy below: a row whose byte count differs from the element width would otherwise
    // write past the tensor's storage or leave part of it unset.
    ASSERT_EQ(zp->storage().byte_size, c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), zp->storage().data);
    // The bytes have to be in place before this line, because zp is moved from here.
    attach_input(*node, 2, std::move(zp));
    // The output type picks the grid, not the zero point type: the int8 row also expects an
    // unsigned 0 .. 255 range.
    zun_nn_tensor* y = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_UINT8, {4}));
    bool done = false;
    EXPECT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(y->get_data_type(), ZUN_NN_UINT8);
    // Every row expects offset 10. For the int64 row the full value is 4294967306, so 10 shows
    // that the upper half is dropped rather than refused or clamped.
    expect_encoding(y->quantization(), {ZUN_NN_QUANT_TF8, false, 10, 0.5f, 0, 255, 5.0f, 132.5f});
    EXPECT_EQ(zun_test::read_values<uint8_t>(*y), (std::vector<uint8_t>{30, 0, 0, 255}));
}

INSTANTIATE_TEST_SUITE_P(
    Types, QuantizeZeroPoint,
    ::testing::Values(zero_point_case{"uint8", ZUN_NN_UINT8, {10}},
                      zero_point_case{"int8", ZUN_NN_INT8, {10}},
                      zero_point_case{"int16", ZUN_NN_INT16, {10, 0}},
                      zero_point_case{"int32", ZUN_NN_INT32, {10, 0, 0, 0}},
                      // Low 32 bits of 0x000000010000000A.
                      zero_point_case{"int64_low_bits", ZUN_NN_INT64, {10, 0, 0, 0, 1, 0, 0, 0}}),
    zun_test_row_name());

TEST(QuantizeNode, NegativeZeroPointOnASignedGrid) {
    // INT8 zero point -3, scale 2: fmin (-128 - 3) x 2 = -262, fmax (127 - 3) x 2 = 248;
    // q = x / 2 + 3: 4 -> 5, -10 -> -2.
    node_ptr node = make_default_op_node(QUANTIZE);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {4, -10}));
    attach_input(*node, 1, scale_tensor(2.0f));
    // The sign must survive the read: the same byte taken as unsigned would be 253.
    attach_input(*node, 2, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {1}, {-3}));
    zun_nn_tensor* y = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT8, {2}));
    bool done = false;
    EXPECT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    expect_encoding(y->quantization(), {ZUN_NN_QUANT_TF8, true, -3, 2.0f, -128, 127, -262.0f, 248.0f});
    EXPECT_EQ(zun_test::read_values<int8_t>(*y), (std::vector<int8_t>{5, -2}));
}

// With nothing on the scale port, forward converts with the encoding already on the output: 1.0 /
// 0.25 = 4 and -2.0 / 0.25 = -8.
TEST(QuantizeNode, WithoutScaleTheExistingEncodingIsUsed) {
    const zun_nn_quant preset(ZUN_NN_QUANT_TF16, 0.25f, 0, true, false);
    node_ptr node = make_default_op_node(QUANTIZE);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1.0f, -2.0f}));
    zun_nn_tensor* y = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT16, {2}, preset));
    bool done = false;
    EXPECT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(y->get_data_type(), ZUN_NN_INT16);
    // Compares the whole record, so forward must not rebuild or adjust an encoding it was not
    // asked to change.
    EXPECT_EQ(y->quantization(), preset);
    EXPECT_EQ(zun_test::read_values<int16_t>(*y), (std::vector<int16_t>{4, -8}));
}

TEST(DequantizeNode, RewritesTheInputEncodingBeforeConverting) {
    // INT8 data [4, -2] with zero point 2 and scale 0.25: (4 + 2) x 0.25 = 1.5,
    // (-2 + 2) x 0.25 = 0.
    node_ptr node = make_default_op_node(DEQUANTIZE);
    // The tensor is created without an encoding, so what is found on x at the end was put there by
    // forward from the scale and zero point ports.
    zun_nn_tensor* x = attach_input(*node, 0, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2}, {4, -2}));
    attach_input(*node, 1, scale_tensor(0.25f));
    attach_input(*node, 2, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {1}, {2}));
    zun_nn_tensor* y = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool done = false;
    EXPECT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*y));
    EXPECT_EQ(y->get_data_type(), ZUN_NN_FLOAT32);
    // A float output holds real values, so no encoding may be attached to it.
    EXPECT_EQ(y->quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(zun_test::read_values<float>(*y), (std::vector<float>{1.5f, 0.0f}));
    // The input keeps the encoding it was given.
    expect_encoding(x->quantization(), {ZUN_NN_QUANT_TF8, true, 2, 0.25f, -128, 127, -31.5f, 32.25f});
}

// A DEQUANTIZE input that another node also reads keeps its encoding there:
// the new encoding goes on this node's own copy, made only once the scale
// and zero point give one.
struct dequantize_input_case {
    const char* label;
    // When true, a second node's input port is pointed at the same tensor before forward runs.
    bool read_elsewhere;
    float scale;
    // Expected status of forward. Anything but success switches the test to checking that nothing
    // was changed.
    int status;
};

class DequantizeSharedInput : public ::testing::TestWithParam<dequantize_input_case> {};
void PrintTo(const dequantize_input_case& c, std::ostream* os) { *os << c.label; }

// Covers three outcomes: the encoding is written in place when this node is the sole reader,
// written to a copy when another node reads the tensor too, and not written at all when the scale
// is unusable.
TEST_P(DequantizeSharedInput, OnlyThisNodesInputTakesTheEncoding) {
    const dequantize_input_case& c = GetParam();
    // Differs from the new encoding in both scale and offset. Decoding with this one would give 4
    // x 0.5 = 2 and -2 x 0.5 = -1, so the expected 1.5 and 0 prove that the new encoding was used.
    const zun_nn_quant former = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false);
    node_ptr node = make_default_op_node(DEQUANTIZE);
    // Never run; it serves as the second reader of x.
    node_ptr other = make_default_op_node(DEQUANTIZE);
    zun_nn_tensor* x = zun_test::as_constant(
        attach_input(*node, 0, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2}, {4, -2}, former)));
    if (c.read_elsewhere) {
        // Has to happen before forward, which is where the choice between writing in place and
        // copying is made.
        other->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(x);
    }
    attach_input(*node, 1, scale_tensor(c.scale));
    attach_input(*node, 2, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {1}, {2}));
    zun_nn_tensor* y = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), c.status);
    if (c.status != ZUN_NN_SUCCESS) {
        EXPECT_FALSE(done);
        // The port must still hold the original tensor. A copy made before the scale was checked
        // would show up here as a different pointer.
        EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_INPUT, 0), x);
        EXPECT_EQ(x->quantization(), former);
        return;
    }
    EXPECT_TRUE(done);
    // (4 + 2) x 0.25 = 1.5 and (-2 + 2) x 0.25 = 0 either way.
    EXPECT_EQ(zun_test::read_values<float>(*y), (std::vector<float>{1.5f, 0.0f}));

    // Fetched again from the port, because forward may have replaced the tensor that was attached.
    const zun_nn_tensor* own = node->get_tensor(ZUN_NN_PORT_INPUT, 0);
    ASSERT_NE(own, nullptr);
    expect_encoding(own->quantization(), {ZUN_NN_QUANT_TF8, true, 2, 0.25f, -128, 127, -31.5f, 32.25f});
    // The stored integers stay as they were; what changes is how they are read, not the data.
    EXPECT_EQ(zun_test::read_values<int8_t>(*own), (std::vector<int8_t>{4, -2}));
    if (c.read_elsewhere) {
        EXPECT_NE(own, x);
        // The copy must stay constant like its source, which was marked so above.
        EXPECT_TRUE(is_constant(*own));
        EXPECT_EQ(other->get_tensor(ZUN_NN_PORT_INPUT, 0), x);
        EXPECT_EQ(x->quantization(), former);
    } else {
        // With no other reader there is nothing to protect, so the same tensor is kept and no copy
        // is made.
        EXPECT_EQ(own, x);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DequantizeSharedInput,
                         ::testing::Values(dequantize_input_case{"input_read_only_here", false, 0.25f, ZUN_NN_SUCCESS},
                                           dequantize_input_case{"input_read_elsewhere", true, 0.25f, ZUN_NN_SUCCESS},
                                           dequantize_input_case{"unusable_scale_makes_no_copy", true, 0.0f,
                                                                 ZUN_NN_ERR_NAN}),
                         zun_test_row_name());

// ---------------------------------------------------------------------------
// Failures

TEST(QuantizeNode, RequantizerFailureStillMarksTheOutputFolded) {
    // An input without data: the requantizer refuses, the node still marks.
    node_ptr node = make_default_op_node(QUANTIZE);
    // The scale attached next is valid, so the encoding step succeeds and the error comes from the
    // conversion after it.
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    attach_input(*node, 1, scale_tensor(0.5f));
    zun_nn_tensor* y = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT8, {2}));
    bool done = false;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    // Here done is true although the status is an error. Code that calls forward must look at the
    // status and cannot take done as a sign of success.
    EXPECT_TRUE(done);
    EXPECT_TRUE(y->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT);
}

TEST(QuantizeNode, MissingInputOrOutput) {
    node_ptr node = make_default_op_node(QUANTIZE);
    // Starts as true so that the check below shows forward clearing it, not merely leaving it
    // alone.
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    // With the input present and scale and zero point optional, the missing output is what makes
    // the second call fail.
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
}

// The tensors are given as functions because the test moves each one into the node while the
// parameter itself is const; calling the function gives a fresh tensor for every run.
struct refusal_case {
    const char* label;
    std::function<zun_test::tensor_ptr()> scale;
    // A null result leaves the zero point port empty.
    std::function<zun_test::tensor_ptr()> zero_point;  // may give null
    int status;
};

class QuantizeRefusal : public ::testing::TestWithParam<refusal_case> {};
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.label; }

// A scale or zero point that cannot be read, or a scale that makes no
// encoding, leaves the output as it was: no record, no data, not folded.
TEST_P(QuantizeRefusal, LeavesTheOutputUntouched) {
    const refusal_case& c = GetParam();
    node_ptr node = make_default_op_node(QUANTIZE);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    attach_input(*node, 1, c.scale());
    if (zun_test::tensor_ptr zp = c.zero_point()) {
        attach_input(*node, 2, std::move(zp));
    }
    // Created with no encoding and no data, so the checks below can tell whether forward wrote
    // either before refusing. Its single slice along axis 0 is also what makes a scale of two
    // steps a mismatch.
    zun_nn_tensor* y = attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_INT8, {1}));
    // Set to true beforehand, so a refusal has to reset it.
    bool done = true;
    EXPECT_EQ(node->forward(done), c.status);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*y));
    EXPECT_EQ(y->quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(y->storage().data, nullptr);
}

// For rows that test the scale alone: without a zero point, the expected status can come from the
// scale only.
zun_test::tensor_ptr no_tensor() { return nullptr; }

// The status depends on the kind of fault. A scale that is zero, negative, NaN or infinite gives
// the NAN error, a wrong element type gives UNSUPPORTED, and absent data, an empty tensor or a
// wrong element count gives INVALID. The zero point rows use a good scale of 0.5, so their refusal
// comes from the zero point.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantizeRefusal,
    ::testing::Values(
        refusal_case{"zero_scale", [] { return scale_tensor(0.0f); }, no_tensor, ZUN_NN_ERR_NAN},
        refusal_case{"negative_scale", [] { return scale_tensor(-0.5f); }, no_tensor, ZUN_NN_ERR_NAN},
        refusal_case{"nan_scale", [] { return scale_tensor(std::numeric_limits<float>::quiet_NaN()); }, no_tensor,
                     ZUN_NN_ERR_NAN},
        refusal_case{"infinite_scale", [] { return scale_tensor(std::numeric_limits<float>::infinity()); },
                     no_tensor, ZUN_NN_ERR_NAN},
        refusal_case{"integer_scale", [] { return zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {1}, {1}); }, no_tensor,
                     ZUN_NN_ERR_UNSUPPORTED},
        refusal_case{"scale_without_data", [] { return zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1}); },
                     no_tensor, ZUN_NN_ERR_INVALID},
        refusal_case{"empty_scale", [] { return zun_test::make_tensor(ZUN_NN_FLOAT32, {0}); }, no_tensor,
                     ZUN_NN_ERR_INVALID},
        refusal_case{"float_zero_point", [] { return scale_tensor(0.5f); },
                     [] { return zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}); }, ZUN_NN_ERR_UNSUPPORTED},
        refusal_case{"zero_point_without_data", [] { return scale_tensor(0.5f); },
                     [] { return zun_test::make_empty_tensor(ZUN_NN_INT32, {1}); }, ZUN_NN_ERR_INVALID},
        // Two steps, but axis 0 of the output has one slice.
        refusal_case{"two_steps_for_one_slice",
                     [] { return zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {0.5f, 0.25f}); }, no_tensor,
                     ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// Graph file

TEST(QuantizeNode, GraphFileRoundTripKeepsTheAxisRecord) {
    zun_nn_node* node = zun_test::make_named_op_node("dq", DEQUANTIZE, -1, -1, ZUN_NN_FLOAT32, {2});
    ASSERT_NE(node, nullptr);
    // Differs from the default of 0, so a reader that dropped the record and built a new one would
    // be caught. The shape has one dimension, so 3 is not a usable axis here; the round trip is
    // expected to carry the number unchanged all the same.
    dynamic_cast<zun_nn_axis_properties*>(node->properties())->axis() = 3;
    std::unique_ptr<zun_nn_graph> back = zun_test::graph_file_round_trip(node);
    ASSERT_NE(back, nullptr);
    zun_nn_node* dq = back->get_node_by_name("dq");
    ASSERT_NE(dq, nullptr);
    EXPECT_EQ(dq->op_type(), DEQUANTIZE);
    // Port 2 is the last input, so finding its name there shows that the optional ports are
    // rebuilt in order even though this test attaches no scale or zero point itself.
    EXPECT_EQ(dq->get_port(ZUN_NN_PORT_INPUT, 2)->name(), "zero_point");
    auto* record = dynamic_cast<zun_nn_axis_properties*>(dq->properties());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->axis(), 3);
}

}  // namespace
