// Property values add_node once took and the compile then ignored or misread:
// a grouped transposed convolution written as group 1, a NaN clip bound
// written as INT32_MIN, MATMUL transpose flags and slice masks never read,
// padding lists of any length, keys given twice, properties of the wrong
// data type. Each is refused by add_node before anything is built, with the
// line that names the node, its op, the key and the value (or the type or
// count given against the one taken). The forms the compile reads as given
// still compile.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_property_check.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;

// Two refusal statuses split the rules. kForm goes with a property that cannot be read as its key
// asks: wrong data type, wrong count, a memory handle, a null pointer. kValue goes with a property
// that is well formed but carries a value, key, order or repeat the operation does not take.
// Moving a rule from one kind to the other changes the status a host sees.
constexpr int32_t kForm = BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
constexpr int32_t kValue = BREM_ADAPTOR_ERROR_NODE;
constexpr int32_t kBool = BREM_ADAPTOR_DATATYPE_BOOL_8;
constexpr int32_t kInt64 = BREM_ADAPTOR_DATATYPE_INT_64;
constexpr int32_t kFloat16 = BREM_ADAPTOR_DATATYPE_FLOAT_16;
// Infinity is not refused as such; its side decides. As the minimum, +inf lies above every finite
// maximum and is refused, while +inf as the maximum and -inf as the minimum simply leave that side
// open.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Expected texts below depend on this shape. Rank 4 gives 4 x 3 = 12 slice range values, 4
// permutation entries, 1 .. 4 reduce axes and mask bits 0 .. 3; the last dimension, 8, is the
// group count the depthwise rule names. A change here must be carried into those texts.
const dims_t kMap{1, 8, 8, 8};

// A one-byte BOOL_8 value. Some cases give the same kind of switch through int_property() instead
// (MATMUL key 0 as BOOL_8, key 1 as INT32), so that both types reach the value rule rather than a
// type refusal.
host_property flag(uint32_t key, uint8_t value) { return {key, property_value(kBool, {value})}; }
// Each value takes 8 bytes, so an axis can exceed the INT32 range: 5000000000 cut to its low 32
// bits would read as 705032704, which is why the rule has to see the full value.
host_property int64_property(uint32_t key, std::vector<int64_t> values) {
    return {key, property_value(kInt64, bytes_of(values))};
}

// A float operation on [1, 8, 8, 8] (or the given shapes) named `name`.
host_op op_on(BremAdaptor_OpType_t code, const std::string& name, dims_t in = kMap, dims_t out = kMap) {
    // One input and one output are given whatever the operation, even for MATMUL, which
    // float_matmul() builds with two. That is enough here because these ops are either refused
    // before anything is built or handed to the property check alone; they are not meant to be
    // compiled.
    return unary(code, name, activation(1, "x", std::move(in), kFloat), activation(2, "y", std::move(out), kFloat));
}

// FLOAT32 [1, 4, 4, 8] -> transposed convolution of `group` groups, weight
// [2, 2, 4, 6] (the input channels of a group of 2), stride 2 -> [1, 8, 8, 6].
host_op deconv_of_group(int32_t group) {
    // The weight keeps 4 input channels whatever `group` is. With group 2 that is 8 / 2; with
    // group 1 the op serves only the property table, and float_deconv() has its own weight of 8
    // input channels for the compiled network.
    host_tensor weight(2, "deconv_w", kFloat, {2, 2, 4, 6});
    weight.constant(std::vector<float>(2 * 2 * 4 * 6, 1.0f));
    host_op deconv(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv_1");
    deconv.input(activation(1, "x", {1, 4, 4, 8}, kFloat)).input(weight);
    deconv.output(activation(3, "y", {1, 8, 8, 6}, kFloat));
    // The group (key 2) is added last, and the order matters: the output padding case drops it
    // with pop_back() to keep only stride and padding.
    return deconv.property(int_property(0, {2, 2}))
        .property(int_property(1, {0, 0, 0, 0}))
        .property(int_property(2, {group}));
}

// Takes no argument so that it fits rule_case::make, a plain function pointer that could not carry
// the group count.
host_op grouped_deconv() { return deconv_of_group(2); }

// Properties are added in list order, which the cases that repeat a key depend on: for group 2 and
// then 1, the refusal names the second value, 1.
host_op conv_with(std::vector<host_property> properties) {
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(activation(1, "x", kMap)).input(conv_weight(2, "w", 8, 8, false)).output(activation(3, "y", kMap));
    for (host_property& p : properties) {
        conv.property(std::move(p));
    }
    return conv;
}

// Takes the op by value and returns it with the properties added in the order given. The PAD cases
// rely on that order, since the same fill value is refused ahead of the pads and taken after them.
host_op with(host_op op, std::vector<host_property> properties) {
    for (host_property& p : properties) {
        op.property(std::move(p));
    }
    return op;
}

// One refused property set with the refusal it must get. `make` is a function pointer, so the
// lambdas in the table must capture nothing; the op is built afresh when the test runs.
struct rule_case {
    const char* name;
    host_op (*make)();
    int32_t status;
    const char* node;                // "node <node> (" begins the line
    std::vector<std::string> texts;  // each in the refusal line
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure;
// without it the parameter would be shown as raw bytes.
void PrintTo(const rule_case& c, std::ostream* os) { *os << c.name; }

// The test allows one refusal line per case, so a row should break a single rule and keep its
// other properties valid. Add new rows under the heading that matches their status, and give texts
// that pin both the key and the value, not just the operation.
std::vector<rule_case> rule_cases() {
    return {
        // ---- values the compile would ignore or misread ----
        {"deconv_group_2", grouped_deconv, kValue, "deconv_1 (TRANSPOSE_CONV2D)", {"property key 2 (group) is 2", "group 1"}},
        {"clip_nan_minimum", [] { return with(op_on(BREM_ADAPTOR_OP_CLIP, "clip_1"), {float_property(0, {kNan})}); },
         kValue, "clip_1 (CLIP)", {"property key 0 (minimum) is nan"}},
        {"clip_nan_maximum",
         [] {
             // The minimum of 0 is valid, so the refusal has to be about key 1. A test of minimum
             // against maximum cannot find this one: 0 > NaN is false, as is any ordered
             // comparison with NaN, so NaN needs its own check.
             return with(op_on(BREM_ADAPTOR_OP_CLIP, "clip_1"), {float_property(0, {0}), float_property(1, {kNan})});
         },
         kValue, "clip_1 (CLIP)", {"property key 1 (maximum) is nan"}},
        {"clip_minimum_above_maximum",
         [] { return with(op_on(BREM_ADAPTOR_OP_CLIP, "clip_1"), {float_property(0, {6}), float_property(1, {0})}); },
         kValue, "clip_1 (CLIP)", {"property key 0 (minimum) 6 is above property key 1 (maximum) 0"}},
        // No key 1: the largest float is the maximum, which +inf passes.
        {"clip_infinite_minimum_alone",
         [] { return with(op_on(BREM_ADAPTOR_OP_CLIP, "clip_1"), {float_property(0, {kInf})}); }, kValue,
         "clip_1 (CLIP)", {"property key 0 (minimum) inf is above the default maximum 3.40282e+38"}},
        {"matmul_transpose_a",
         [] { return with(op_on(BREM_ADAPTOR_OP_MATMUL, "mm_1"), {flag(0, 1), flag(1, 0)}); }, kValue,
         "mm_1 (MATMUL)", {"property key 0 (transpose a) is 1", "as with 0 (false)"}},
        {"matmul_transpose_b", [] { return with(op_on(BREM_ADAPTOR_OP_MATMUL, "mm_1"), {int_property(1, {1})}); },
         kValue, "mm_1 (MATMUL)", {"property key 1 (transpose b) is 1"}},
        {"slice_shrink_axes",
         [] {
             // The ranges are complete and cover the whole map, one triple per axis: (0, 1, 1) for
             // the axis of 1 and (0, 8, 1) for the axes of 8. Only key 3 is left to refuse.
             return with(op_on(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_1"),
                         {int_property(0, {0, 1, 1, 0, 8, 1, 0, 8, 1, 0, 8, 1}), int_property(3, {1})});
         },
         kValue, "slice_1 (STRIDED_SLICE)", {"property key 3 (shrink axes) is 1"}},
        {"slice_new_axes", [] { return with(op_on(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_1"), {flag(4, 1)}); }, kValue,
         "slice_1 (STRIDED_SLICE)", {"property key 4 (new axes) is 1"}},
        // Bit 4 of a rank-4 input's mask names no dimension.
        {"slice_begin_mask_past_rank",
         [] { return with(op_on(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_1"), {int_property(1, {0x10})}); }, kValue,
         "slice_1 (STRIDED_SLICE)", {"property key 1 (begin mask) is 16", "rank 4"}},
        {"convert_dynamic_input",
         [] { return with(op_on(BREM_ADAPTOR_OP_CONVERT, "cvt_1"), {flag(0, 1), flag(1, 0)}); }, kValue,
         "cvt_1 (CONVERT)", {"property key 0 (dynamic input) is 1"}},
        {"convert_dynamic_output",
         [] { return with(op_on(BREM_ADAPTOR_OP_CONVERT, "cvt_1"), {flag(0, 0), flag(1, 1)}); }, kValue,
         "cvt_1 (CONVERT)", {"property key 1 (dynamic output) is 1"}},
        {"fully_connected_option",
         [] { return with(op_on(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc_1"), {int_property(0, {1})}); }, kValue,
         "fc_1 (FULLY_CONNECTED)", {"property key 0 (option) is 1"}},
        {"argmax_keepdims_2",
         [] { return with(op_on(BREM_ADAPTOR_OP_ARGMAX, "arg_1"), {int_property(0, {3}), int_property(1, {2})}); },
         kValue, "arg_1 (ARGMAX)", {"property key 1 (keepdims) is 2", "0 (drop the axes) or 1"}},
        {"reduce_keepdims_2",
         [] { return with(op_on(BREM_ADAPTOR_OP_REDUCE_SUM, "sum_1"), {int_property(0, {3}), int_property(1, {2})}); },
         kValue, "sum_1 (REDUCE_SUM)", {"property key 1 (keepdims) is 2"}},
        {"pad_scheme_1", [] { return with(op_on(BREM_ADAPTOR_OP_PAD, "pad_1"), {int_property(0, {1})}); }, kValue,
         "pad_1 (PAD)", {"property key 0 (scheme) is 1", "0 (constant) or 3 (edge)"}},
        {"pad_fill_before_pads",
         [] {
             // The fill is nonzero and the pads follow it. With the scheme first, then pads, then
             // the same fill of 5, the operation is taken, as pad_pads_then_fill shows, so the
             // order is what is refused here.
             return with(op_on(BREM_ADAPTOR_OP_PAD, "pad_1"),
                         {float_property(2, {5}), int_property(1, {0, 0, 1, 1, 1, 1, 0, 0})});
         },
         kValue, "pad_1 (PAD)", {"property key 2 (fill value) 5 comes before property key 1 (pads)"}},
        {"pad_fill_with_edge_scheme",
         [] {
             // The fill comes after the pads, so the order rule does not apply; the reason is that
             // scheme 3 repeats the edge and has no use for a 5. A fill of 0 with the same scheme
             // is taken.
             return with(op_on(BREM_ADAPTOR_OP_PAD, "pad_1"),
                         {int_property(0, {3}), int_property(1, {0, 0, 1, 1, 1, 1, 0, 0}), float_property(2, {5})});
         },
         kValue, "pad_1 (PAD)", {"property key 2 (fill value) 5 is not read by edge padding"}},
        // [1, 8, 8, 8]: the depthwise form is 8 groups.
        {"depthwise_group_4",
         [] { return with(op_on(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw_1"), {int_property(2, {4})}); }, kValue,
         "dw_1 (DEPTHWISE_CONV2D)", {"property key 2 (group) is 4", "one group per input channel (8)"}},
        {"resize_transformation_mode_7",
         [] { return with(op_on(BREM_ADAPTOR_OP_RESIZE, "rs_1"), {int_property(1, {7}), int_property(2, {1})}); },
         kValue, "rs_1 (RESIZE)", {"property key 1 (transformation mode) is 7"}},
        {"resize_interpolation_mode_2",
         [] { return with(op_on(BREM_ADAPTOR_OP_RESIZE, "rs_1"), {int_property(2, {2})}); }, kValue,
         "rs_1 (RESIZE)", {"property key 2 (interpolation mode) is 2"}},
        // The layer computes half-pixel centres; 0 asks for the asymmetric ones.
        {"resize_bilinear_half_pixel_centres_0",
         [] { return with(op_on(BREM_ADAPTOR_OP_RESIZE_BILINEAR, "rs_1"), {flag(0, 0), flag(1, 0)}); }, kValue,
         "rs_1 (RESIZE_BILINEAR)", {"property key 1 (half-pixel centres) is 0", "the layer computes half-pixel centres"}},
        {"max_pool_key_4",
         [] {
             // Kernel 2 and stride 2 take 8 x 8 to 4 x 4, so the rest of the pool is consistent
             // and key 4 alone is at issue. The key set belongs to the operation: AVG_POOL takes a
             // key 4 in pool_with_ceil_mode.
             return with(op_on(BREM_ADAPTOR_OP_MAX_POOL, "pool_1", kMap, {1, 4, 4, 8}),
                         {int_property(0, {2, 2}), int_property(1, {2, 2}), flag(4, 1)});
         },
         kValue, "pool_1 (MAX_POOL)", {"property key 4 (value 1) is not a key this operation reads"}},
        // A RELU takes no property: the one given (a count the host got
        // right) is named with its value, and that a RELU reads none.
        {"relu_with_a_property", [] { return with(op_on(BREM_ADAPTOR_OP_RELU, "relu_1"), {int_property(0, {6})}); },
         kValue, "relu_1 (RELU)",
         {"property key 0 (value 6) is not a key this operation reads; a RELU reads none: give no property"}},
        {"conv_group_given_twice",
         [] { return conv_with({int_property(0, {1, 1}), int_property(2, {2}), int_property(2, {1})}); }, kValue,
         "conv_1 (CONV2D)", {"property key 2 (group) is given twice; the second (1)"}},
        {"axis_beyond_32_bits",
         [] { return with(op_on(BREM_ADAPTOR_OP_CONCAT, "cat_1"), {int64_property(0, {5000000000LL})}); }, kValue,
         "cat_1 (CONCAT)", {"property key 0 (axis) holds 5000000000"}},

        // ---- data types and counts ----
        {"float16_stride",
         [] { return conv_with({{0, property_value(kFloat16, bytes_of(std::vector<uint16_t>{0x3c00, 0x3c00}))}}); },
         kForm, "conv_1 (CONV2D)", {"property key 0 (stride) is FLOAT_16; it takes an integer type"}},
        {"int32_softmax_beta",
         [] { return with(op_on(BREM_ADAPTOR_OP_SOFTMAX, "sm_1"), {int_property(1, {1})}); }, kForm,
         "sm_1 (SOFTMAX)", {"property key 1 (beta) is INT_32; it takes FLOAT_32"}},
        {"float32_softmax_axis",
         [] { return with(op_on(BREM_ADAPTOR_OP_LOG_SOFTMAX, "lsm_1"), {float_property(0, {3})}); }, kForm,
         "lsm_1 (LOG_SOFTMAX)", {"property key 0 (axis) is FLOAT_32; it takes an integer type"}},
        {"int32_clip_bound", [] { return with(op_on(BREM_ADAPTOR_OP_CLIP, "clip_1"), {int_property(1, {6})}); },
         kForm, "clip_1 (CLIP)", {"property key 1 (maximum) is INT_32; it takes FLOAT_32"}},
        {"float32_max_pool_kernel",
         [] { return with(op_on(BREM_ADAPTOR_OP_MAX_POOL, "pool_1"), {float_property(0, {2, 2})}); }, kForm,
         "pool_1 (MAX_POOL)", {"property key 0 (kernel) is FLOAT_32"}},
        {"empty_reduce_axes",
         [] { return with(op_on(BREM_ADAPTOR_OP_REDUCE_0, "mean_1"), {int_property(0, {})}); }, kForm,
         "mean_1 (REDUCE_0)", {"property key 0 (axes) holds 0 values ([]); it takes 1 .. 4"}},
        {"padding_of_1000_values",
         [] { return conv_with({int_property(0, {1, 1}), int_property(1, std::vector<int32_t>(1000, 0))}); }, kForm,
         "conv_1 (CONV2D)",
         {"property key 1 (padding) holds 1000 values", "it takes 4 (a (before, after) pair per spatial axis"}},
        {"padding_given_twice",
         [] {
             // Values under the padding key are joined before they are counted: 4 + 4 = 8 where 4
             // are taken. That makes it a matter of count, hence kForm, whereas a second group is
             // a repeated key and gets kValue. Two parts of 2 values each would add up to 4 and
             // pass.
             return conv_with({int_property(0, {1, 1}), int_property(1, {1, 1, 1, 1}), int_property(1, {0, 0, 0, 0})});
         },
         kForm, "conv_1 (CONV2D)", {"property key 1 (padding) holds 8 values (in 2 properties", "it takes 4"}},
        {"padding_of_odd_length",
         [] { return conv_with({int_property(0, {1, 1}), int_property(1, {1, 1, 1})}); }, kForm, "conv_1 (CONV2D)",
         {"property key 1 (padding) holds 3 values", "not whole (before, after) pairs"}},
        {"stride_of_1000_values", [] { return conv_with({int_property(0, std::vector<int32_t>(1000, 1))}); }, kForm,
         "conv_1 (CONV2D)", {"property key 0 (stride) holds 1000 values", "it takes 2 (one per spatial axis"}},
        {"slice_ranges_short",
         [] {
             // Three triples for a rank-4 input: 9 values where 3 x 4 = 12 are needed, so the last
             // axis would have no range.
             return with(op_on(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_1"),
                         {int_property(0, {0, 1, 1, 0, 8, 1, 0, 8, 1})});
         },
         kForm, "slice_1 (STRIDED_SLICE)", {"property key 0 (ranges) holds 9 values", "it takes 12"}},
        {"permutation_short",
         [] { return with(op_on(BREM_ADAPTOR_OP_TRANSPOSE, "tr_1"), {int_property(0, {0, 2, 1})}); }, kForm,
         "tr_1 (TRANSPOSE)", {"property key 0 (permutation) holds 3 values ([0, 2, 1]); it takes 4"}},
        {"deconv_output_padding_of_one",
         [] {
             host_op deconv = grouped_deconv();
             // Takes off the group of 2, which would itself be refused as a value. What remains is
             // valid until the single output padding value is added, where the two spatial axes
             // need one each.
             deconv.properties.pop_back();
             return deconv.property(int_property(3, {1}));
         },
         kForm, "deconv_1 (TRANSPOSE_CONV2D)", {"property key 3 (output padding) holds 1 value (1); it takes 2"}},
        {"unknown_data_type",
         [] { return with(op_on(BREM_ADAPTOR_OP_GATHER, "g_1"), {{0, property_value(0x999, {1, 0, 0, 0})}}); },
         kForm, "g_1 (GATHER)", {"property key 0 (axis) has type code 0x999"}},
        {"memhandle_value",
         [] {
             // Type and bytes spell a plain INT32 0, so the storage type is the only thing left to
             // refuse.
             return with(op_on(BREM_ADAPTOR_OP_GATHER, "g_1"),
                         {{0, property_value(kInt32, {0, 0, 0, 0}, BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE)}});
         },
         kForm, "g_1 (GATHER)", {"property key 0 (axis) is held by a memory handle"}},
    };
}

// refusal_test is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second ::testing::Test base.
class BremAdaptorPropertyRule : public refusal_test, public ::testing::WithParamInterface<rule_case> {};

// Checks four things for each case: the status, a single refusal line opening with this node's
// name and op, the texts within that line, and a graph that still holds no node. Together they
// show that the rule acts before the operation leaves any trace in the graph.
TEST_P(BremAdaptorPropertyRule, IsRefusedByAddNodeBeforeAnythingIsBuilt) {
    const rule_case& c = GetParam();
    host_op op = c.make();
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(add(op), c.status);
    const std::string log = capture.take();
    const std::vector<std::string> lines = zun_test_lines_with(log, std::string("node ") + c.node + " refused: ");
    // Must stop the test on failure, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << log;
    for (const std::string& text : c.texts) {
        EXPECT_NE(lines[0].find(text), std::string::npos) << text << "\n" << log;
    }
    // Counts refusals for any node, so a second refusal worded with another name or op would also
    // fail the case.
    EXPECT_EQ(zun_test_lines_with(log, " refused: ").size(), 1u) << log;
    // Any node type and any operation are counted, so a helper node left behind by a half-built
    // operation would show here too.
    EXPECT_EQ(graph()->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Rules, BremAdaptorPropertyRule, ::testing::ValuesIn(rule_cases()),
                         [](const ::testing::TestParamInfo<rule_case>& info) { return std::string(info.param.name); });

using BremAdaptorPropertyRules = refusal_test;

// A stride that is not one value per spatial axis still logs the
// convolution's own message besides the refusal line.
TEST_F(BremAdaptorPropertyRules, ThreeStridesKeepTheConvolutionMessage) {
    // Three strides against two spatial axes. Both messages must appear, but only the refusal line
    // carries the node name, so naming() is expected to give one entry.
    host_op conv = conv_with({int_property(0, {1, 1, 1})});
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(add(conv), kForm);
    const std::string log = capture.take();
    EXPECT_NE(log.find("ERROR: invalid filter size, not 2D spatial axes!\n"), std::string::npos) << log;
    EXPECT_EQ(naming(log, "conv_1").size(), 1u) << log;
}

// A property whose data pointer is null is named by node and key.
TEST_F(BremAdaptorPropertyRules, NullValuePointerNamesNodeAndKey) {
    host_op conv = conv_with({int_property(0, {1, 1}), int_property(1, {0, 0, 0, 0})});
    // Index 1 is the padding: 4 INT32 values, 16 bytes, the size the message quotes. Only the
    // pointer is taken away, so the property still claims data that cannot be read; the check on
    // the pointer must come before any look at the values.
    conv.properties[1].value.null_data = true;
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(add(conv), kForm);
    const std::string log = capture.take();
    EXPECT_NE(log.find("property key 1 holds 16 bytes behind a null pointer, node name: conv_1"), std::string::npos)
        << log;
}

// Float A [1, 16, 32] x constant B [32, 16] -> [1, 16, 16].
std::vector<host_op> float_matmul(std::vector<host_property> flags) {
    // B's first dimension, 32, matches A's last, so the product is valid without transposing
    // either input. The flags are the only thing that differs between two calls.
    host_tensor b(2, "mm_b", kFloat, {32, 16});
    b.constant(std::vector<float>(32 * 16, 0.5f));
    host_op mm(BREM_ADAPTOR_OP_MATMUL, "mm_1");
    mm.input(activation(1, "a", {1, 16, 32}, kFloat)).input(b).output(activation(3, "mm_out", {1, 16, 16}, kFloat));
    for (host_property& p : flags) {
        mm.property(std::move(p));
    }
    return {graph_input(activation(1, "a", {1, 16, 32}, kFloat)), mm,
            graph_output(activation(3, "mm_out", {1, 16, 16}, kFloat))};
}

// Flags given as false are read as given: the model is the one without them.
TEST_F(BremAdaptorPropertyRules, MatmulFlagsFalseCompileAsWithout) {
    // Compiles the network twice and compares the serialized models byte for byte, so even an
    // attribute that had no effect on the numbers would fail the test. One false flag is BOOL_8
    // and the other INT32, which covers both ways of writing it.
    expect_compiles(float_matmul({}));
    const std::vector<uint8_t> without = serialized();
    // The second compile needs an empty graph. The first one is released before init writes a new
    // handle into mGraph, as the old handle would otherwise be lost.
    release(mGraph);
    ASSERT_EQ(BremAdaptor_init("g", &mGraph), kOk);
    expect_compiles(float_matmul({flag(0, 0), int_property(1, {0})}));
    EXPECT_EQ(serialized(), without);
}

// x [1, 4, 4, 8] -> clip(0, +inf) -> y: the infinite maximum is no bound.
std::vector<host_op> float_clip() {
    const dims_t d{1, 4, 4, 8};
    host_op clip = unary(BREM_ADAPTOR_OP_CLIP, "clip_1", activation(1, "x", d, kFloat), activation(2, "y", d, kFloat));
    // The minimum stays finite, so the clip still has one real bound, and the test can tell a
    // dropped maximum from a clip that was dropped altogether.
    clip.property(float_property(0, {0.0f})).property(float_property(1, {kInf}));
    return {graph_input(activation(1, "x", d, kFloat)), clip, graph_output(activation(2, "y", d, kFloat))};
}

TEST_F(BremAdaptorPropertyRules, ClipWithAnInfiniteBoundCompiles) {
    expect_compiles(float_clip());
}

// clip(-2, 0, inf) = 0 and clip(5e30, 0, inf) = 5e30 on all 128 elements.
TEST_F(BremAdaptorPropertyRules, ClipWithAnInfiniteBoundKeepsTheNumbers) {
    ASSERT_EQ(oracle(float_clip(), 5), "");
    expect_staged_outputs(-2.0, {{"y", 0.0}}, 128);
    zun_test_graph_evaluator::result after;
    // 5e30 fits in a FLOAT32 but is far beyond any integer limit: had the infinite maximum been
    // turned into a bound such as 2147483647, the output would be cut down to it.
    ASSERT_EQ(evaluate_staged({5e30}, after), "");
    // Stops here if the output is missing or of another size, because a loop over no values would
    // pass without checking anything.
    ASSERT_EQ(after.outputs["y"].size(), 128u);
    for (const double v : after.outputs["y"]) {
        // The tolerance is one millionth of the value. It has to be relative in this way:
        // neighbouring FLOAT32 values near 5e30 are about 3e23 apart, so the number is not held
        // exactly.
        EXPECT_NEAR(v, 5e30, 5e24);
    }
}

// x [1, 4, 4, 8] -> transposed convolution, group 1, stride 2, weight
// [2, 2, 8, 6] of ones, zero bias -> y [1, 8, 8, 6].
std::vector<host_op> float_deconv() {
    // For group 1 the weight spans all 8 input channels: 2 x 2 x 8 x 6 = 192 ones. The ones and
    // the zero bias make each output a plain sum over the input channels.
    host_tensor weight(2, "deconv_w", kFloat, {2, 2, 8, 6});
    weight.constant(std::vector<float>(2 * 2 * 8 * 6, 1.0f));
    host_tensor bias(3, "deconv_b", kFloat, {6});
    bias.constant(std::vector<float>(6, 0.0f));
    host_op deconv(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv_1");
    deconv.input(activation(1, "x", {1, 4, 4, 8}, kFloat)).input(weight).input(bias);
    deconv.output(activation(4, "y", {1, 8, 8, 6}, kFloat));
    // Stride 2 with no padding and kernel 2 gives (4 - 1) x 2 + 2 = 8 on each spatial axis, which
    // is the 8 x 8 of the output.
    deconv.property(int_property(0, {2, 2})).property(int_property(1, {0, 0, 0, 0})).property(int_property(2, {1}));
    return {graph_input(activation(1, "x", {1, 4, 4, 8}, kFloat)), deconv,
            graph_output(activation(4, "y", {1, 8, 8, 6}, kFloat))};
}

TEST_F(BremAdaptorPropertyRules, DeconvOfGroupOneCompiles) {
    expect_compiles(float_deconv());
}

// Kernel 2 at stride 2 does not overlap: each output element takes one
// input pixel's 8 channels x weight 1 = 8 x 1.0 = 8, on all 384 elements.
TEST_F(BremAdaptorPropertyRules, DeconvOfGroupOneKeepsTheNumbers) {
    ASSERT_EQ(oracle(float_deconv(), 5), "");
    expect_staged_outputs(1.0, {{"y", 8.0}}, 8 * 8 * 6);
}

// ---- The table itself, for forms the compile reads as given ----

struct valid_case {
    const char* name;
    // No status or texts as in rule_case: every form here must succeed and log no error.
    host_op (*make)();
};

void PrintTo(const valid_case& c, std::ostream* os) { *os << c.name; }

// Many rows are the accepted neighbour of a refused one, such as equal clip bounds (2 and 2)
// beside a minimum of 6 above a maximum of 0. When a rule is tightened, these rows show what it
// must still let through. They pass through the check only, so output shapes need not follow from
// the properties.
std::vector<valid_case> valid_cases() {
    return {
        {"conv_with_every_key",
         [] {
             return conv_with({int_property(0, {1, 1}), int_property(1, {1, 1, 1, 1}), int_property(2, {1}),
                               int_property(3, {1, 1})});
         }},
        // Padding pairs may come in parts under one key: (1, 1), then (0, 0).
        {"conv_padding_in_two_parts",
         [] { return conv_with({int_property(0, {1, 1}), int_property(1, {1, 1}), int_property(1, {0, 0})}); }},
        {"depthwise_group_of_the_channels",
         [] { return with(op_on(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw_1"), {int_property(2, {8})}); }},
        {"deconv_group_1", [] { return deconv_of_group(1); }},
        {"clip_equal_bounds",
         [] { return with(op_on(BREM_ADAPTOR_OP_CLIP, "clip_1"), {float_property(0, {2}), float_property(1, {2})}); }},
        {"clip_negative_infinite_minimum",
         [] { return with(op_on(BREM_ADAPTOR_OP_CLIP, "clip_1"), {float_property(0, {-kInf})}); }},
        {"pad_pads_then_fill",
         [] {
             return with(op_on(BREM_ADAPTOR_OP_PAD, "pad_1"),
                         {int_property(0, {0}), int_property(1, {0, 0, 1, 1, 1, 1, 0, 0}), float_property(2, {5})});
         }},
        {"pad_edge_with_zero_fill",
         [] {
             // The fill comes before the pads and goes with edge padding, two things refused for a
             // fill of 5. With 0 neither counts.
             return with(op_on(BREM_ADAPTOR_OP_PAD, "pad_1"),
                         {float_property(2, {0}), int_property(0, {3}), int_property(1, {0, 0, 1, 1, 1, 1, 0, 0})});
         }},
        {"slice_with_masks_in_rank",
         [] {
             // 0xf sets bits 0 .. 3, one for each axis of the rank-4 input, and is the largest
             // mask in range; the refused 0x10 is the next bit up. The shrink and new axes flags
             // may be present as long as they are 0.
             return with(op_on(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_1"),
                         {int_property(0, {0, 1, 1, 0, 8, 1, 0, 8, 1, 0, 8, 1}), int_property(1, {0xf}),
                          int_property(2, {0xf}), flag(3, 0), flag(4, 0)});
         }},
        {"reduce_axes_and_keepdims",
         [] { return with(op_on(BREM_ADAPTOR_OP_REDUCE_SUM, "sum_1"), {int_property(0, {1, 2}), flag(1, 1)}); }},
        {"resize_modes_read_as_given",
         [] {
             return with(op_on(BREM_ADAPTOR_OP_RESIZE, "rs_1"),
                         {int_property(0, {1}), int_property(1, {3}), int_property(2, {0}), int_property(3, {2})});
         }},
        {"pool_with_ceil_mode",
         [] {
             return with(op_on(BREM_ADAPTOR_OP_AVG_POOL, "pool_1"),
                         {int_property(0, {2, 2}), int_property(1, {2, 2}), int_property(2, {0, 0, 0, 0}), flag(3, 1),
                          flag(4, 1)});
         }},
        {"softmax_axis_and_beta",
         [] { return with(op_on(BREM_ADAPTOR_OP_SOFTMAX, "sm_1"), {int_property(0, {-1}), float_property(1, {1})}); }},
        {"uint8_axis_inline",
         [] {
             // An axis may come in an integer type other than INT32 and be stored in the property
             // itself instead of behind a pointer. Axis 3 is the last of rank 4.
             return with(op_on(BREM_ADAPTOR_OP_CONCAT, "cat_1"),
                         {{0, property_value(BREM_ADAPTOR_DATATYPE_UINT_8, {3}, BREM_ADAPTOR_STORAGE_TYPE_VALUE)}});
         }},
    };
}

// Needs no graph or refusal_test helpers, because the check is called directly on the operation's
// config.
class BremAdaptorPropertyTable : public ::testing::TestWithParam<valid_case> {};

// Success alone is not enough: the captured log must be empty as well, so a rule that lets a form
// through but still logs an error about it fails here.
TEST_P(BremAdaptorPropertyTable, TakesTheForm) {
    host_op op = GetParam().make();
    // config() gives a pointer, so the op is kept in a local that outlives the check instead of
    // being built inside the call.
    const BremAdaptor_OpConfig_t* config = op.config();
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(brem_adaptor_property_check::check(*config, NOP), BREM_ADAPTOR_SUCCESS);
    EXPECT_EQ(capture.take(), "");
}

INSTANTIATE_TEST_SUITE_P(Forms, BremAdaptorPropertyTable, ::testing::ValuesIn(valid_cases()),
                         [](const ::testing::TestParamInfo<valid_case>& info) { return std::string(info.param.name); });

}  // namespace
