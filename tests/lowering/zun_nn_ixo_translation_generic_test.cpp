/*
 * Checks, byte for byte, the layer record that each generic operator is converted to, and that
 * refused input gives the right status and message. Small setters return edits that fill in a
 * node's properties, and a second group of helpers spells out the expected records. Each test
 * makes a graph of one operator, applies the edit, converts the node into a target and then
 * generates the target's code to read the record back. The edit has to run before the conversion,
 * and the index has to be set before it as well, since it ends up in the record's header. Separate
 * tests cover clamped fill values, error texts and what a failed conversion leaves in the target.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_arg_min_max_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "lowering/targets/zun_nn_target_ixo_generic.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

using pad_list = std::vector<std::pair<int32_t, int32_t>>;
using node_setup = zun_test_node_edit;

// Differs from the -1 that appears in the header when set_index() was not called, so a lost index
// shows up in the comparison.
constexpr int16_t kIndex = 3;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- operands ----

zun_test_operand float_tensor(zun_nn_tensor_shape shape) { return {std::move(shape), false, ZUN_NN_FLOAT32}; }

zun_test_operand int8_tensor(zun_nn_tensor_shape shape, float scale, int offset = 0) {
    return {std::move(shape), false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, scale, offset)};
}

// ---- property setters ----

node_setup pool(std::vector<int> kernel, std::vector<int> stride, std::vector<int> dilation,
                zun_nn_padding_type type = ZUN_NN_PADDING_VALID, pad_list pads = {}, float value = 0.0f,
                bool include_padding = false) {
    // Captures by copy, because the edit runs only when a test applies it, long after the
    // arguments of this call are gone. The same holds for the setters below.
    return zun_test_edit<zun_nn_pool_properties>([=](zun_nn_pool_properties& p) {
        p.kernel() = kernel;
        p.stride() = stride;
        p.dilation() = dilation;
        p.padding().type = type;
        p.padding().pads = pads;
        p.padding().value = value;
        p.include_padding() = include_padding;
    });
}

node_setup softmax_axis(int32_t axis) {
    return zun_test_edit<zun_nn_softmax_properties>([=](zun_nn_softmax_properties& p) { p.axis() = axis; });
}

node_setup arg(int32_t axis, bool keepdims) {
    return zun_test_edit<zun_nn_arg_min_max_properties>([=](zun_nn_arg_min_max_properties& p) {
        p.axis() = axis;
        p.keepdims() = keepdims;
    });
}

// Serves the squeeze and the unsqueeze rows alike, as both operators take their axes from
// zun_nn_squeeze_properties.
node_setup axes(std::vector<int32_t> list) {
    return zun_test_edit<zun_nn_squeeze_properties>([=](zun_nn_squeeze_properties& p) { p.multi_axis() = list; });
}

node_setup clip(float min, float max) {
    return zun_test_edit<zun_nn_clip_properties>([=](zun_nn_clip_properties& p) { p.clip_range() = {min, max}; });
}

node_setup reduce(int32_t type, std::vector<int32_t> list, bool keepdims) {
    return zun_test_edit<zun_nn_reduce_properties>([=](zun_nn_reduce_properties& p) {
        p.reduce_type() = type;
        p.multi_axis() = list;
        p.keepdims() = keepdims;
    });
}

node_setup pad(int32_t mode, float value, pad_list pads) {
    // The pairs are (before, after), one for each dimension from the outermost in. The rows expect
    // mode 0 to be written as 0 and mode 2 as 1, while mode 1 is refused.
    return zun_test_edit<zun_nn_pad_properties>([=](zun_nn_pad_properties& p) {
        p.padding().type = ZUN_NN_PADDING_CUSTOM;
        p.padding().mode = mode;
        p.padding().value = value;
        p.padding().pads = pads;
    });
}

// pad() on a node whose ports 0 and 2 carry the channel-last annotation a
// host gives: batch at 0, channels at 3, height and width at 1 and 2.
node_setup channel_last_pad(int32_t mode, pad_list pads) {
    const node_setup base = pad(mode, 0.0f, std::move(pads));
    return [base](zun_nn_node& node) {
        base(node);
        zun_nn_shape_annotation annotation;
        // The entries stand for batch, channels, height and width, and each holds a raw dimension.
        // Mode 2 may pad only height and width, so the annotation decides what is allowed: the
        // pair (1, 0) at raw dimension 1 is refused as channels in pad_mode2_outer_pad, but
        // accepted as height in pad_mode2_channel_last_height.
        annotation.order = {0, 3, 1, 2};
        node.set_shape_annotation(0, annotation);
        node.set_shape_annotation(2, annotation);
    };
}

// ---- expected records ----

zun_le header(uint32_t code, uint32_t size, uint8_t variant) {
    // `size` is the size of the whole record, the 16 bytes of the header included: a layer without
    // a body passes 16, and one with two 32-bit words passes 24.
    return zun_test_layer_header(code, size, variant, kIndex);
}

// Appends to the caller's object and returns it, so a last call can end in `.bytes`.
zun_le& triple(zun_le& le, uint32_t a, uint32_t b, uint32_t c) { return le.u32(a).u32(b).u32(c); }

// A count of 0 or less writes nothing, which byte_body() needs for a body that already fills its 8
// bytes.
zun_le& zeros(zun_le& le, int count) {
    for (int i = 0; i < count; ++i) {
        le.u8(0);
    }
    return le;
}

// The first words are the number of dimensions, 2, and include_padding, 1. Kernel, stride, pads
// before and pads after follow as triples for three dimensions, where a missing leading one is 1
// for sizes and 0 for pads. The pairs (1, 0) and (1, 2) are thus stored regrouped: before (0, 1,
// 1), after (0, 0, 2). The total is 16 + 16 + 4 x 12 = 80 bytes.
std::string avgpool_2d() {
    zun_le le = header(53, 80, 0);
    le.u32(2).u32(1).u32(0).u32(0);
    triple(le, 1, 3, 3);
    triple(le, 1, 2, 2);
    triple(le, 0, 1, 1);
    return triple(le, 0, 0, 2).bytes;
}

// A single dimension goes into the last place of each triple. The row passes the pair (5, 5) with
// VALID padding, and the two zero triples at the end show that it is dropped.
std::string avgpool_1d() {
    zun_le le = header(53, 80, 0);
    le.u32(1).u32(0).u32(0).u32(0);
    triple(le, 1, 1, 3);
    triple(le, 1, 1, 2);
    triple(le, 0, 0, 0);
    return triple(le, 0, 0, 0).bytes;
}

// kernel (2, 2), stride (2, 2), dilation (1, 1), pairs (0, 1), (1, 0).
std::string maxpool_quantized() {
    // Unlike average pooling, the pads stay in (before, after) pairs of 16 bits, led by (0, 0) for
    // the missing dimension. The fill value is on the input's grid: -1 / 0.5 + 128 = 126, stored
    // in 16 bits and followed by two zero bytes.
    zun_le le = header(5, 72, 0);
    le.u32(2);
    triple(le, 1, 2, 2);
    triple(le, 1, 2, 2);
    triple(le, 1, 1, 1);
    le.i16(0).i16(0).i16(0).i16(1).i16(1).i16(0);
    return le.i16(126).u16(0).bytes;
}

// kernel (3), no stride, dilation (2), one pair (before, 3), fill -3.5.
std::string maxpool_float(int16_t before = 2) {
    // The missing stride becomes 1 in each dimension. For a float input the fill value takes the
    // full 32 bits, here the bit pattern of -3.5. `before` lets one row test the largest pad with
    // the rest of the record unchanged.
    zun_le le = header(5, 72, 0);
    le.u32(1);
    triple(le, 1, 1, 3);
    triple(le, 1, 1, 1);
    triple(le, 1, 1, 2);
    le.i16(0).i16(0).i16(0).i16(0).i16(before).i16(3);
    return le.f32(0xC0600000).bytes;
}

// The body is always filled up with zeros to 8 bytes, so it must not be longer. For the quantized
// rows it holds Q factors, n for a scale of 1 / 2^n: 0.0625 gives 4 and 1 / 1024 gives 10. Float
// operands leave them at 0.
std::string byte_body(uint32_t code, uint8_t variant, std::vector<uint8_t> body) {
    zun_le le = header(code, 24, variant);
    for (uint8_t b : body) {
        le.u8(b);
    }
    return zeros(le, 8 - static_cast<int>(body.size())).bytes;
}

// For squeeze and unsqueeze the first word is a mask with one bit per axis: axes 0 and 2 give 1 +
// 4 = 5. Bits 0 to 31 are all there is, so axis 32 is refused. The arg layers store the axis
// itself, and -1 stays 0xFFFFFFFF.
std::string two_words(uint32_t code, uint32_t first, uint32_t second) {
    return header(code, 24, 0).u32(first).u32(second).bytes;
}

// The sub kind is not the reduce type: the rows expect type 5 to give 1, 6 to give 2, 3 to give 3
// and 7 to give 4. Types 6 and 7 carry Q factors when quantized; type 5 leaves them 0 even then.
// The body is 4 + 5 + 7 = 16 bytes.
std::string reduce_b(uint32_t mask, uint8_t sub_kind, uint8_t keepdims, uint8_t in_q, uint8_t out_q, uint8_t square_q) {
    zun_le le = header(34, 32, 1);
    le.u32(mask).u8(sub_kind).u8(keepdims).u8(in_q).u8(out_q).u8(square_q);
    return zeros(le, 7).bytes;
}

// The value is a grid number for a quantized input and the float's bits otherwise: 1.5 at scale
// 0.5 gives 3, while 0.25 as float gives 0x3E800000. The size grows with the pads, so rank 2 makes
// 40 bytes and rank 4 makes 56.
std::string pad_layer(uint32_t mode, uint32_t value_bits, const std::vector<int32_t>& pads) {
    zun_le le = header(58, static_cast<uint32_t>(24 + 4 * pads.size()), 0);
    le.u32(mode).u32(value_bits);
    for (int32_t p : pads) {
        le.i32(p);
    }
    return le.bytes;
}

// ---- the table ----

struct body_case {
    const char* name;
    zun_nn_op_type op;
    zun_test_operand input;
    zun_test_operand output;
    node_setup setup;
    // The table writes plain numbers: 0 is success, 2 is ZUN_NN_ERR_UNSUPPORTED and 5 is
    // ZUN_NN_ERR_INVALID.
    int status;
    std::string bytes;  // the whole record; empty when no layer may be built
};

void PrintTo(const body_case& c, std::ostream* os) { *os << c.name; }

class GenericLayers : public ::testing::TestWithParam<body_case> {};

TEST_P(GenericLayers, ConvertBuildsTheDocumentedRecord) {
    const body_case& c = GetParam();
    zun_test_graph g = zun_test_single_op(c.op, {c.input}, c.output);
    ASSERT_TRUE(g);
    zun_nn_node& node = *g["op"];
    // Operators without properties have a null setup, and calling an empty std::function would
    // throw.
    if (c.setup) {
        c.setup(node);
    }
    zun_test_lowering env;
    // As the target stage does: index first, the layer before any mapper.
    zun_nn_target_ixo_generic target(node, env.compiler);
    target.set_index(kIndex);

    // Expected and not asserted, so that the record is still compared after a wrong status. The
    // two are independent: the EXP row with scale 0.3 expects status 5 together with a complete
    // record whose first Q factor is 0.
    EXPECT_EQ(zun_nn_ixo_translation::convert(target, node), c.status);

    // An empty string means that no layer may exist, and generating code for such a target has to
    // fail. HARDTANH takes this path with a status of 0: its conversion succeeds and only the
    // generation reports the lack of a layer.
    if (c.bytes.empty()) {
        EXPECT_EQ(target.get_ixo_layer(), nullptr);
        EXPECT_EQ(zun_test_generate(target).status, ZUN_NN_ERR_INVALID);
        return;
    }
    const zun_test_code code = zun_test_generate(target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(code.bytes, c.bytes);
}

// Many rows use this for the output as well, even where pooling or a reduction would change the
// shape. Those rows show that the record comes from the properties and the input, not from the
// output's shape.
const zun_test_operand kFloat4d = float_tensor({1, 2, 3, 4});
// Real 0 lies at grid value 128, so the 8-bit grid from 0 to 255 covers -64 to 63.5. Fill values
// beyond that are clamped in the saturation tests.
const zun_nn_quant kUint8Quant = zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, -128, false);
const zun_test_operand kUint8Map = {{1, 2, 4, 4}, false, ZUN_NN_UINT8, kUint8Quant};

// Many rows come in pairs on either side of a limit. Log-softmax counts a negative axis from the
// end, so at rank 4 axis -1 is stored as 3 and -5 is refused; 256 is refused because the record
// keeps the axis in one byte. In clip, infinite or huge bounds saturate to the ends of int32, but
// NaN is refused. Reduce types 1 and 8 lie outside the handled ones. An edge pad needs rank 4 and
// zero pads on batch and channels.
INSTANTIATE_TEST_SUITE_P(
    Bodies, GenericLayers,
    ::testing::Values(
        // Header-only layers.
        body_case{"nop", NOP, kFloat4d, kFloat4d, nullptr, 0, header(20, 16, 0).bytes},
        body_case{"relu", RELU, kFloat4d, kFloat4d, nullptr, 0, header(2, 16, 0).bytes},
        body_case{"sigmoid", SIGMOID, kFloat4d, kFloat4d, nullptr, 0, header(39, 16, 0).bytes},
        body_case{"tanh", TANH, kFloat4d, kFloat4d, nullptr, 0, header(33, 16, 0).bytes},
        body_case{"global_average_pool", GLOBAL_AVERAGE_POOL, kFloat4d, kFloat4d, nullptr, 0, header(52, 16, 0).bytes},
        // HARDTANH keeps a target without layer.
        body_case{"hardtanh_builds_nothing", HARDTANH, kFloat4d, kFloat4d, nullptr, 0, ""},
        // Average pooling.
        body_case{"avgpool_2d_custom_pads", AVGPOOL, kFloat4d, kFloat4d,
                  pool({3, 3}, {2, 2}, {1, 1}, ZUN_NN_PADDING_CUSTOM, {{1, 0}, {1, 2}}, 0.0f, true), 0, avgpool_2d()},
        body_case{"avgpool_1d_valid_ignores_pairs", AVGPOOL, kFloat4d, kFloat4d,
                  pool({3}, {2}, {1}, ZUN_NN_PADDING_VALID, {{5, 5}}, 0.0f, false), 0, avgpool_1d()},
        body_case{"avgpool_3d", AVGPOOL, kFloat4d, kFloat4d, pool({2, 2, 2}, {1, 1, 1}, {1, 1, 1}), 2, ""},
        body_case{"avgpool_no_kernel", AVGPOOL, kFloat4d, kFloat4d, pool({}, {1}, {1}), 5, ""},
        body_case{"avgpool_same_padding", AVGPOOL, kFloat4d, kFloat4d,
                  pool({2, 2}, {1, 1}, {1, 1}, ZUN_NN_PADDING_SAME_UPPER), 2, ""},
        // Max pooling: pairs whatever the padding type, fill value by the input's quantization.
        body_case{"maxpool_quantized_fill", MAXPOOL, kUint8Map, kUint8Map,
                  pool({2, 2}, {2, 2}, {1, 1}, ZUN_NN_PADDING_VALID, {{0, 1}, {1, 0}}, -1.0f), 0, maxpool_quantized()},
        body_case{"maxpool_float_fill_missing_stride", MAXPOOL, kFloat4d, kFloat4d,
                  pool({3}, {}, {2}, ZUN_NN_PADDING_CUSTOM, {{2, 3}}, -3.5f), 0, maxpool_float()},
        // 32767: the widest pad the record's int16 pairs hold.
        body_case{"maxpool_widest_pad", MAXPOOL, kFloat4d, kFloat4d,
                  pool({3}, {}, {2}, ZUN_NN_PADDING_CUSTOM, {{32767, 3}}, -3.5f), 0, maxpool_float(32767)},
        body_case{"maxpool_3d", MAXPOOL, kFloat4d, kFloat4d, pool({2, 2, 2}, {1, 1, 1}, {1, 1, 1}), 2, ""},
        body_case{"maxpool_no_kernel", MAXPOOL, kFloat4d, kFloat4d, pool({}, {1}, {1}), 5, ""},
        // Log-softmax: axis from the end, Q factors 4 (scale 1/16) and 7 (1/128).
        body_case{"logsoftmax_quantized", LOGSOFTMAX, int8_tensor({1, 2, 3, 4}, 0.0625f),
                  int8_tensor({1, 2, 3, 4}, 0.0078125f), softmax_axis(-1), 0, byte_body(3, 1, {3, 4, 7})},
        body_case{"logsoftmax_float", LOGSOFTMAX, kFloat4d, kFloat4d, softmax_axis(1), 0, byte_body(3, 1, {1})},
        body_case{"logsoftmax_axis_before_first", LOGSOFTMAX, kFloat4d, kFloat4d, softmax_axis(-5), 5, ""},
        body_case{"logsoftmax_axis_above_255", LOGSOFTMAX, kFloat4d, kFloat4d, softmax_axis(256), 5, ""},
        // Q-factor layers.
        body_case{"exp_quantized",
                  EXP,
                  {{1, 8}, false, ZUN_NN_INT16, zun_test_quant(ZUN_NN_QUANT_TF16, 1.0f / 1024, 0)},
                  {{1, 8}, false, ZUN_NN_INT16, zun_test_quant(ZUN_NN_QUANT_TF16, 1.0f / 4096, 0)},
                  nullptr,
                  0,
                  byte_body(47, 1, {10, 12})},
        body_case{"log_float", LOG, kFloat4d, kFloat4d, nullptr, 0, byte_body(42, 1, {})},
        body_case{"sqrt_float", SQRT, kFloat4d, kFloat4d, nullptr, 0, byte_body(43, 1, {})},
        body_case{"exp_scale_not_a_power_of_two", EXP, int8_tensor({1, 8}, 0.3f), int8_tensor({1, 8}, 0.25f), nullptr,
                  5, byte_body(47, 1, {0, 2})},
        // Arg layers.
        body_case{"argmax", ARGMAX, kFloat4d, kFloat4d, arg(2, false), 0, two_words(54, 2, 0)},
        body_case{"argmin_negative_axis", ARGMIN, kFloat4d, kFloat4d, arg(-1, true), 0, two_words(55, 0xFFFFFFFF, 1)},
        // Axis masks: -1 sets bit 31.
        body_case{"squeeze_axes_0_2", SQUEEZE, kFloat4d, float_tensor({2, 4}), axes({0, 2}), 0, two_words(26, 5, 0)},
        body_case{"unsqueeze_axis_m1", UNSQUEEZE, kFloat4d, float_tensor({1, 2, 3, 4, 1}), axes({-1}), 0,
                  two_words(27, 0x80000000u, 0)},
        body_case{"squeeze_axis_32", SQUEEZE, kFloat4d, kFloat4d, axes({1, 32}), 5, ""},
        // Clip: on the grid (x / 0.5 + 10) for a quantized input, else as float.
        body_case{"clip_quantized", CLIP, int8_tensor({1, 8}, 0.5f, -10), int8_tensor({1, 8}, 0.5f, -10),
                  clip(-2.0f, 3.0f), 0, two_words(38, 6, 16)},
        body_case{"clip_float", CLIP, kFloat4d, kFloat4d, clip(-1.5f, 2.25f), 0, two_words(38, 0xBFC00000, 0x40100000)},
        body_case{"clip_unbounded_saturates", CLIP, int8_tensor({1, 8}, 0.5f), int8_tensor({1, 8}, 0.5f),
                  clip(-kInf, 1e30f), 0, two_words(38, 0x80000000u, 0x7FFFFFFF)},
        body_case{"clip_nan_bound", CLIP, int8_tensor({1, 8}, 0.5f), int8_tensor({1, 8}, 0.5f), clip(kNaN, 1.0f), 5,
                  ""},
        // Reduce A (type 0) and B (types 2 to 7).
        body_case{"reduce_a_quantized", REDUCE, int8_tensor({1, 2, 3, 4}, 0.125f), int8_tensor({1, 2, 1, 1}, 0.03125f),
                  reduce(0, {1, 3}, true), 0, header(21, 24, 1).u32(0xA).u8(1).u8(3).u8(5).u8(0).bytes},
        body_case{"reduce_b_sum_float", REDUCE, kFloat4d, float_tensor({1, 2, 3}), reduce(3, {-1}, false), 0,
                  reduce_b(0x80000000u, 3, 0, 0, 0, 0)},
        body_case{"reduce_b_type6_squared_range",
                  REDUCE,
                  int8_tensor({4, 2}, 0.0625f),
                  {{1, 2}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.00390625f, 0, true, true)},
                  reduce(6, {0}, true),
                  0,
                  reduce_b(1, 2, 1, 4, 8, 9)},
        body_case{"reduce_b_type7_quantized", REDUCE, int8_tensor({4, 2, 3}, 0.0625f),
                  int8_tensor({4, 2, 1}, 0.00390625f), reduce(7, {2}, true), 0, reduce_b(4, 4, 1, 4, 8, 8)},
        body_case{"reduce_b_type5_no_q_factors", REDUCE, int8_tensor({4, 2}, 0.0625f), int8_tensor({4}, 0.0625f),
                  reduce(5, {1}, false), 0, reduce_b(2, 1, 0, 0, 0, 0)},
        body_case{"reduce_type1", REDUCE, kFloat4d, kFloat4d, reduce(1, {1}, false), 2, ""},
        body_case{"reduce_type8", REDUCE, kFloat4d, kFloat4d, reduce(8, {1}, false), 2, ""},
        body_case{"reduce_axis_32", REDUCE, kFloat4d, kFloat4d, reduce(0, {32}, false), 5, ""},
        // Pad: 8 x rank + 24 bytes.
        body_case{"pad_rank4_quantized", PAD, int8_tensor({1, 2, 3, 4}, 0.5f), int8_tensor({1, 5, 10, 5}, 0.5f),
                  pad(0, 1.5f, {{0, 0}, {1, 2}, {3, 4}, {0, 1}}), 0, pad_layer(0, 3, {0, 0, 1, 2, 3, 4, 0, 1})},
        body_case{"pad_rank2_float", PAD, float_tensor({2, 3}), float_tensor({4, 5}), pad(0, 0.25f, {{1, 1}, {0, 2}}),
                  0, pad_layer(0, 0x3E800000, {1, 1, 0, 2})},
        body_case{"pad_rank4_mode2", PAD, kFloat4d, float_tensor({1, 2, 5, 8}),
                  pad(2, 0.0f, {{0, 0}, {0, 0}, {1, 1}, {2, 2}}), 0, pad_layer(1, 0, {0, 0, 0, 0, 1, 1, 2, 2})},
        body_case{"pad_rank5", PAD, float_tensor({1, 1, 2, 3, 4}), float_tensor({1, 1, 2, 3, 4}),
                  pad(0, 0.0f, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}), 2, ""},
        body_case{"pad_pairs_short", PAD, kFloat4d, kFloat4d, pad(0, 0.0f, {{0, 0}, {0, 0}, {0, 0}}), 2, ""},
        body_case{"pad_mode1", PAD, kFloat4d, kFloat4d, pad(1, 0.0f, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}), 2, ""},
        body_case{"pad_mode2_outer_pad", PAD, kFloat4d, kFloat4d, pad(2, 0.0f, {{0, 0}, {1, 0}, {0, 0}, {0, 0}}), 2,
                  ""},
        body_case{"pad_mode2_rank3", PAD, float_tensor({2, 3, 4}), float_tensor({2, 3, 4}),
                  pad(2, 0.0f, {{0, 0}, {0, 0}, {0, 0}}), 2, ""},
        // Channels last: raw pair 1 is the height, which an edge pad may
        // repeat; the pairs are written in the tensor's own order.
        body_case{"pad_mode2_channel_last_height", PAD, kFloat4d, float_tensor({1, 3, 3, 4}),
                  channel_last_pad(2, {{0, 0}, {1, 0}, {0, 0}, {0, 0}}), 0,
                  pad_layer(1, 0, {0, 0, 1, 0, 0, 0, 0, 0})},
        // Raw pair 3 holds the channels there.
        body_case{"pad_mode2_channel_last_channels", PAD, kFloat4d, float_tensor({1, 2, 3, 5}),
                  channel_last_pad(2, {{0, 0}, {0, 0}, {0, 0}, {0, 1}}), 2, ""}),
    zun_test_row_name());

// ---- fill-value saturation ----

struct saturation_case {
    const char* name;
    zun_nn_op_type op;
    // Must not be empty, as the test calls it without a check, unlike the setup of body_case.
    node_setup setup;
    std::string bytes;
};

void PrintTo(const saturation_case& c, std::ostream* os) { *os << c.name; }

class FillSaturation : public ::testing::TestWithParam<saturation_case> {};

TEST_P(FillSaturation, WarnsAndKeepsTheClampedValue) {
    const saturation_case& c = GetParam();
    zun_test_graph g = zun_test_single_op(c.op, {kUint8Map}, kUint8Map);
    ASSERT_TRUE(g);
    c.setup(*g["op"]);
    zun_test_lowering env;
    zun_nn_target_ixo_generic target(*g["op"], env.compiler);
    target.set_index(kIndex);
    // Starts at -1, so the success check below also fails if the lambda was not run.
    int status = -1;
    // The conversion has to run inside the callback for its messages to land in `log`; its status
    // comes out through the captured variable.
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_WARNING,
                                             [&] { status = zun_nn_ixo_translation::convert(target, *g["op"]); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::has_text(log, "pad value saturation!")) << log;
    EXPECT_EQ(zun_test_generate(target).bytes, c.bytes);
}

std::string maxpool_clamped() {
    std::string bytes = maxpool_quantized();
    // Byte 68 is where the fill value starts: 16 of header, 4 for the dimension count, 36 for
    // three triples and 12 for the pads. Clearing the low byte is enough, because 126 fits in it
    // and the high byte is 0 already. Unclamped, the value would be -1000 / 0.5 + 128 = -1872.
    bytes[68] = 0;  // -1000 clamps to the grid's 0
    return bytes;
}

// The two rows leave the grid at opposite ends: the pad value of 1000 would be 1000 / 0.5 + 128 =
// 2128 and is clamped to 255, the max pool value to 0.
INSTANTIATE_TEST_SUITE_P(
    Generic, FillSaturation,
    ::testing::Values(saturation_case{"maxpool", MAXPOOL,
                                      pool({2, 2}, {2, 2}, {1, 1}, ZUN_NN_PADDING_VALID, {{0, 1}, {1, 0}}, -1000.0f),
                                      maxpool_clamped()},
                      saturation_case{"pad", PAD, pad(0, 1000.0f, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}),
                                      pad_layer(0, 255, {0, 0, 0, 0, 0, 0, 0, 0})}),
    zun_test_row_name());

// ---- messages and the layer's owner ----

TEST(GenericLayerMessages, ThreeDimensionalPoolsNameTheirKind) {
    // Both operators are refused with the same status, so only the text tells which conversion
    // spoke. Each pass makes its own graph and target, and nothing carries over from the first.
    for (zun_nn_op_type op : {AVGPOOL, MAXPOOL}) {
        zun_test_graph g = zun_test_single_op(op, {kFloat4d}, kFloat4d);
        ASSERT_TRUE(g);
        pool({2, 2, 2}, {1, 1, 1}, {1, 1, 1})(*g["op"]);
        zun_test_lowering env;
        zun_nn_target_ixo_generic target(*g["op"], env.compiler);
        const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
            EXPECT_EQ(zun_nn_ixo_translation::convert(target, *g["op"]), ZUN_NN_ERR_UNSUPPORTED);
        });
        EXPECT_TRUE(
            zun_test::has_text(log, op == AVGPOOL ? "3D avgpool is not supported" : "3D maxpool is not supported"))
            << log;
    }
}

// A pad past the record's 16 bits would be stored cut (32768 as -32768).
TEST(GenericLayerMessages, AMaxPoolPadPastSixteenBitsIsRefusedByName) {
    zun_test_graph g = zun_test_single_op(MAXPOOL, {kFloat4d}, kFloat4d);
    ASSERT_TRUE(g);
    // One more than the widest pad accepted in the table, and placed in the second half of the
    // pair, where the table tests the first. Together they show that both halves are handled.
    pool({3}, {}, {2}, ZUN_NN_PADDING_CUSTOM, {{0, 32768}}, -3.5f)(*g["op"]);
    zun_test_lowering env;
    zun_nn_target_ixo_generic target(*g["op"], env.compiler);
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(zun_nn_ixo_translation::convert(target, *g["op"]), ZUN_NN_ERR_UNSUPPORTED);
    });
    EXPECT_TRUE(zun_test::has_text(log, "refused: its max pool record holds pads up to 32767 (pad 32768)")) << log;
    EXPECT_EQ(target.get_ixo_layer(), nullptr);
}

TEST(GenericLayerMessages, ARefusedBuildKeepsTheEarlierLayer) {
    zun_test_graph g = zun_test_single_op(SQUEEZE, {kFloat4d}, kFloat4d);
    ASSERT_TRUE(g);
    axes({1})(*g["op"]);
    zun_test_lowering env;
    zun_nn_target_ixo_generic target(*g["op"], env.compiler);
    // Calls the squeeze builder directly and without set_index(), which is why the header expected
    // at the end carries -1.
    ASSERT_EQ(zun_nn_ixo_translation::convert_to_squeeze(target, *g["op"]), ZUN_NN_SUCCESS);
    // Axis 40 has no bit in the 32-bit mask, so the second build fails on a target that already
    // owns a layer.
    axes({40})(*g["op"]);
    EXPECT_EQ(zun_nn_ixo_translation::convert_to_squeeze(target, *g["op"]), ZUN_NN_ERR_INVALID);
    ASSERT_NE(target.get_ixo_layer(), nullptr);
    // The mask is still 2, bit 1 of the first build: a refused build neither removes the earlier
    // layer nor writes into it.
    EXPECT_EQ(zun_test_generate(target).bytes, zun_test_layer_header(26, 24, 0, -1).u32(2).u32(0).bytes);
}

TEST(GenericLayerMessages, AQuantizedMaxPoolReportsAHeaderFailure) {
    zun_test_graph g = zun_test_single_op(MAXPOOL, {kUint8Map}, kUint8Map);
    ASSERT_TRUE(g);
    pool({2, 2}, {2, 2}, {1, 1})(*g["op"]);
    // Without accelerator annotation the header cannot be filled.
    g["op"]->set_target_info(nullptr);
    zun_test_lowering env;
    zun_nn_target_ixo_generic target(*g["op"], env.compiler);
    // The properties and pads are valid here, so the error can only come from filling the header,
    // and the quantized path has to pass it on.
    EXPECT_EQ(zun_nn_ixo_translation::convert(target, *g["op"]), ZUN_NN_ERR_INVALID);
}

TEST(GenericLayerMessages, QFactorBuilderRefusesOtherOperators) {
    zun_test_graph g = zun_test_single_op(RELU, {kFloat4d}, kFloat4d);
    ASSERT_TRUE(g);
    zun_test_lowering env;
    zun_nn_target_ixo_generic target(*g["op"], env.compiler);
    // Calls the builder directly, since convert() sends RELU to a layer of its own and would
    // succeed. The builder has to check the operator itself and leave the target without a layer.
    EXPECT_EQ(zun_nn_ixo_translation::convert_to_qmn(target, *g["op"]), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(target.get_ixo_layer(), nullptr);
}

}  // namespace
