/*
 * Tests how padding types become explicit before/after pairs, first for one dimension and then for
 * whole convolution and pooling nodes, and how the helpers classify paddings and slices and
 * collect padding-related nodes from a graph. Constant tables hold labelled rows, which
 * INSTANTIATE_TEST_SUITE_P feeds to a TEST_P body; single TESTs cover what needs a log message, a
 * changed annotation or an incomplete node. Nodes and graphs are built inside the running test, so
 * the tests share only the constant tables. Where a padding calculation is refused, the tests also
 * check that the caller's value stays as it was.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_graphs.h"
#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

using namespace zun_test;

namespace {

using pair_list = std::vector<std::pair<int32_t, int32_t>>;

// Each pair is (before, after). In the four-pair predicate rows the channel sits at index 1, while
// the lists compute_padding produces hold only the spatial dimensions, H then W.
zun_nn_padding custom(pair_list pads) {
    zun_nn_padding p;
    p.type = ZUN_NN_PADDING_CUSTOM;
    p.pads = std::move(pads);
    return p;
}

// Accepts pairs even for types that do not use them, so a row can show that they are ignored: NONE
// with {1, 1} still counts as no padding.
zun_nn_padding of_type(zun_nn_padding_type type, pair_list pads = {}) {
    zun_nn_padding p;
    p.type = type;
    p.pads = std::move(pads);
    return p;
}

// ---- one dimension ----------------------------------------------------------

struct pair_case {
    const char* label;
    // Input extent, kernel, stride, dilation, in the argument order of calculate_custom_padding.
    // same_case puts dilation before stride, so rows cannot be copied between the two tables.
    int in, k, s, d;
    zun_nn_padding_type type;
    int status;
    std::pair<int, int> pair;  // (77, 77) when left unwritten
};

// SAME rows follow out = ceil(in / s) and total = (out - 1) * s + (k - 1) * d + 1 - in, with a
// negative total raised to 0. For in 6, k 3, s 2, d 1: out is 3 and total is 4 + 2 + 1 - 6 = 1, a
// single unit that UPPER puts after and LOWER before. In total_beyond_int, out is 1 and the total
// is (INT_MAX - 1) * INT_MAX, so the range check needs arithmetic wider than int.
const pair_case kPairs[] = {
    // out = 3, total = 2.
    {"upper_in5", 5, 3, 2, 1, ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_SUCCESS, {1, 1}},
    // out = 3, total = 1: the odd unit after ...
    {"upper_in6", 6, 3, 2, 1, ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_SUCCESS, {0, 1}},
    // ... or before.
    {"lower_in6", 6, 3, 2, 1, ZUN_NN_PADDING_SAME_LOWER, ZUN_NN_SUCCESS, {1, 0}},
    // Dilation 2: total = 9 + 4 + 1 - 10 = 4.
    {"dilated", 10, 3, 1, 2, ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_SUCCESS, {2, 2}},
    // Kernel smaller than the stride: the total is clamped at 0.
    {"no_overlap", 8, 1, 2, 1, ZUN_NN_PADDING_SAME_LOWER, ZUN_NN_SUCCESS, {0, 0}},
    {"none", 5, 3, 2, 1, ZUN_NN_PADDING_NONE, ZUN_NN_SUCCESS, {0, 0}},
    {"valid", 5, 3, 2, 1, ZUN_NN_PADDING_VALID, ZUN_NN_SUCCESS, {0, 0}},
    // A zero stride only matters where the SAME formula runs.
    {"none_zero_stride", 5, 3, 0, 1, ZUN_NN_PADDING_NONE, ZUN_NN_SUCCESS, {0, 0}},
    {"valid_zero_stride", 5, 3, 0, 1, ZUN_NN_PADDING_VALID, ZUN_NN_SUCCESS, {0, 0}},
    {"upper_zero_stride", 5, 3, 0, 1, ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_ERR_INVALID, {77, 77}},
    {"lower_zero_stride", 5, 3, 0, 1, ZUN_NN_PADDING_SAME_LOWER, ZUN_NN_ERR_INVALID, {77, 77}},
    // A total past the int range is refused rather than wrapped.
    {"total_beyond_int", 1, INT_MAX, 1, INT_MAX, ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_ERR_INVALID, {77, 77}},
    {"invalid_type", 5, 3, 2, 1, ZUN_NN_PADDING_INVALID, ZUN_NN_ERR_INVALID, {77, 77}},
    {"negative_type", 5, 3, 2, 1, static_cast<zun_nn_padding_type>(-1), ZUN_NN_ERR_INVALID, {77, 77}},
};

class CustomPadding : public ::testing::TestWithParam<pair_case> {};
// GoogleTest finds this overload through the namespace of the argument type, so it must stay
// beside pair_case. Without it a failing row would be printed as raw bytes instead of its label.
void PrintTo(const pair_case& c, std::ostream* os) { *os << c.label; }

TEST_P(CustomPadding, PairOfOneDimension) {
    const pair_case& c = GetParam();
    // Starts from a value that no row expects as a computed result, so a write on a refused call
    // would show up in the comparison below.
    std::pair<int, int> pair(77, 77);
    int status = -1;
    // The status comes out through the captured variable because log_at itself returns the logged
    // text.
    const std::string log = log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        status = calculate_custom_padding(c.in, c.k, c.s, c.d, c.type, pair);
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(pair, c.pair);
    // Holds for the refused rows too: a zero stride, an oversized total or an unknown type is
    // reported by status alone, without an error line.
    EXPECT_EQ(log, "");
}

INSTANTIATE_TEST_SUITE_P(Helper, CustomPadding, ::testing::ValuesIn(kPairs), zun_test_row_name());

// CUSTOM has no formula to run, so the one-dimension function refuses it and, unlike the other
// refusals, logs why. compute_padding treats the same type as already finished and succeeds; see
// CustomPaddingIsLeftAlone.
TEST(HelperPadding, CustomTypeIsRefusedWithItsMessage) {
    std::pair<int, int> pair(77, 77);
    int status = -1;
    const std::string log = log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        status = calculate_custom_padding(5, 3, 2, 1, ZUN_NN_PADDING_CUSTOM, pair);
    });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(pair, std::make_pair(77, 77));
    EXPECT_TRUE(has_text(log, "Error: attempting to custom padding for custom padding type.")) << log;
}

struct same_case {
    // Same order as the parameters of calculate_same_padding: the output extent is given rather
    // than derived, and dilation precedes stride.
    int out, in, k, d, s;
    int total;
};

// Covers the total before it is split into a pair. The clamped row gives 0 + 2 * 1 + 1 - 10 = -7,
// returned as 0. The last row is far above the int range and comes back as INT_MAX, whereas
// calculate_custom_padding refuses a total that large, so a caller of this function gets no error
// to test for.
TEST(HelperPadding, SamePaddingTotal) {
    const same_case cases[] = {
        {3, 5, 3, 1, 2, 2},
        {3, 6, 3, 1, 2, 1},
        {10, 10, 3, 2, 1, 4},
        {1, 10, 3, 1, 1, 0},                 // clamped at 0
        {INT_MAX, 0, INT_MAX, INT_MAX, INT_MAX, INT_MAX},  // saturated
    };
    for (const same_case& c : cases) {
        EXPECT_EQ(calculate_same_padding(c.out, c.in, c.k, c.d, c.s), c.total) << c.out << " " << c.in;
    }
}

// ---- padding predicates ------------------------------------------------------

struct predicate_case {
    const char* label;
    zun_nn_padding padding;
    bool no_padding;
    // True when the padding could only add channels at the end: exactly four pairs, nothing before
    // the channel, a non-negative amount after it, and zeros elsewhere.
    bool channel_end;
    bool negative;
};

// The type is consulted before the pairs: INVALID with {-1, 0} is not reported as negative. The
// answers are not exclusive, since four zero pairs count both as no padding and as channel-end
// padding, so the order in which a caller asks matters. An empty CUSTOM list is no padding but
// lacks the four pairs that channel_end needs.
const predicate_case kPredicates[] = {
    {"none", of_type(ZUN_NN_PADDING_NONE, {{1, 1}}), true, false, false},
    {"valid", of_type(ZUN_NN_PADDING_VALID), true, false, false},
    {"same_upper", of_type(ZUN_NN_PADDING_SAME_UPPER), false, false, false},
    {"same_lower", of_type(ZUN_NN_PADDING_SAME_LOWER), false, false, false},
    {"invalid", of_type(ZUN_NN_PADDING_INVALID, {{-1, 0}}), false, false, false},
    {"custom_empty", custom({}), true, false, false},
    {"custom_zero4", custom({{0, 0}, {0, 0}, {0, 0}, {0, 0}}), true, true, false},
    {"channel_end", custom({{0, 0}, {0, 3}, {0, 0}, {0, 0}}), false, true, false},
    {"channel_both_ends", custom({{0, 0}, {1, 3}, {0, 0}, {0, 0}}), false, false, false},
    {"channel_negative_end", custom({{0, 0}, {0, -3}, {0, 0}, {0, 0}}), false, false, true},
    {"spatial_too", custom({{0, 0}, {0, 3}, {0, 1}, {0, 0}}), false, false, false},
    {"three_pairs", custom({{0, 0}, {0, 3}, {0, 0}}), false, false, false},
    {"negative_before", custom({{-1, 0}, {0, 0}}), false, false, true},
};

class PaddingPredicates : public ::testing::TestWithParam<predicate_case> {};
void PrintTo(const predicate_case& c, std::ostream* os) { *os << c.label; }

TEST_P(PaddingPredicates, Answer) {
    const predicate_case& c = GetParam();
    EXPECT_EQ(zun_nn_helper::has_no_padding(c.padding), c.no_padding);
    EXPECT_EQ(zun_nn_helper::is_pad_channel_end(c.padding), c.channel_end);
    EXPECT_EQ(zun_nn_helper::has_negative_padding(c.padding), c.negative);
}

INSTANTIATE_TEST_SUITE_P(Helper, PaddingPredicates, ::testing::ValuesIn(kPredicates), zun_test_row_name());

// ---- compute_padding ------------------------------------------------------------

// A convolution-like node: op ports 0 input, 1 weight, 2 bias, 3 output, all
// annotated (0, 1, 2, 3) unless the test changes it.
test_node_ptr conv_node(zun_nn_op_type op, const zun_nn_tensor_shape& input, const zun_nn_tensor_shape& weight,
                        const zun_nn_tensor_shape& output, std::vector<int> stride, std::vector<int> dilation) {
    // The brace list maps operator ports to node ports in order, so operator port 3 is output 0.
    // Annotations are set by operator port, tensors by node port.
    test_node_ptr node = make_test_node(
        op, 3, 1, {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_INPUT, 2}, {ZUN_NN_PORT_OUTPUT, 0}});
    // No kernel is set on this record; the expected 3 x 3 window of the convolution rows comes
    // from the last two extents of the weight tensor.
    auto* record = new zun_nn_conv_properties();
    record->stride() = std::move(stride);
    record->dilation() = std::move(dilation);
    node->set_properties(record);
    put(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, input));
    put(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, weight));
    // The bias input is given no tensor here, so the successful rows also show that padding does
    // not depend on it.
    put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, output));
    for (int k = 0; k < 4; ++k) {
        node->set_shape_annotation(k, annotation({0, 1, 2, 3}));
    }
    return node;
}

// A pooling-like node: op ports 0 input, 1 output.
test_node_ptr pool_node(zun_nn_op_type op, const zun_nn_tensor_shape& input, std::vector<int> kernel,
                        std::vector<int> stride, std::vector<int> dilation) {
    // Only the input receives a tensor below; the output extents play no part in the pooling rows.
    test_node_ptr node = make_test_node(op, 1, 1, {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_OUTPUT, 0}});
    auto* record = new zun_nn_pool_properties();
    // Unlike a convolution, pooling has no weight tensor, so the window size has to come from the
    // record.
    record->kernel() = std::move(kernel);
    record->stride() = std::move(stride);
    record->dilation() = std::move(dilation);
    node->set_properties(record);
    put(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, input));
    node->set_shape_annotation(0, annotation({0, 1, 2, 3}));
    node->set_shape_annotation(1, annotation({0, 1, 2, 3}));
    return node;
}

struct compute_case {
    const char* label;
    // A plain function pointer, which the captureless lambdas convert to. It delays building the
    // node until the test runs and gives each run its own node.
    test_node_ptr (*make)();
    zun_nn_padding_type type;
    int status;
    // Not looked at in rows that expect a failure, which leave it empty.
    pair_list pads;  // expected CUSTOM pairs on success
};

// Pairs are listed H then W. In depthwise_dilated, H has dilation 2 and total 9 + 4 + 1 - 10 = 4,
// giving (2, 2), while W has dilation 1 and total 2, giving (1, 1). In fused_deconv_uses_output,
// the output width 6 with stride 2 gives out 3 and total 1, so (0, 1); the input width 2 would not
// lead there. The average pooling rows give 9 + 2 + 1 - 10 = 2 because their dilation counts as 1.
const compute_case kCompute[] = {
    // H: in 5 -> (1, 1); W: in 6 -> (0, 1).
    {"conv_same_upper",
     [] { return conv_node(CONV2D, {1, 3, 5, 6}, {4, 3, 3, 3}, {1, 4, 3, 3}, {2, 2}, {1, 1}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_SUCCESS, {{1, 1}, {0, 1}}},
    {"conv_same_lower",
     [] { return conv_node(CONV2D, {1, 3, 5, 6}, {4, 3, 3, 3}, {1, 4, 3, 3}, {2, 2}, {1, 1}); },
     ZUN_NN_PADDING_SAME_LOWER, ZUN_NN_SUCCESS, {{1, 1}, {1, 0}}},
    {"depthwise_dilated",
     [] { return conv_node(DEPTHWISE_CONV2D, {1, 3, 10, 10}, {3, 1, 3, 3}, {1, 3, 10, 10}, {1, 1}, {2, 1}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_SUCCESS, {{2, 2}, {1, 1}}},
    {"conv_valid", [] { return conv_node(CONV2D, {1, 3, 5, 6}, {4, 3, 3, 3}, {1, 4, 3, 4}, {1, 1}, {1, 1}); },
     ZUN_NN_PADDING_VALID, ZUN_NN_SUCCESS, {{0, 0}, {0, 0}}},
    // NONE and VALID read no list: empty ones are fine.
    {"conv_none_empty_lists", [] { return conv_node(CONV2D, {1, 3, 5, 6}, {4, 3, 3, 3}, {1, 4, 3, 4}, {}, {}); },
     ZUN_NN_PADDING_NONE, ZUN_NN_SUCCESS, {{0, 0}, {0, 0}}},
    // The transposed convolutions pad their output's extents: 7 with stride 2
    // gives out 4, total 2.
    {"deconv_uses_output",
     [] { return conv_node(DECONV, {1, 3, 2, 2}, {3, 3, 3, 3}, {1, 3, 7, 7}, {2, 2}, {1, 1}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_SUCCESS, {{1, 1}, {1, 1}}},
    {"fused_deconv_uses_output",
     [] { return conv_node(FUSED_DECONV, {1, 3, 2, 2}, {3, 3, 3, 3}, {1, 3, 7, 6}, {2, 2}, {1, 1}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_SUCCESS, {{1, 1}, {0, 1}}},
    // Dilation 2 everywhere: AVGPOOL ignores it (total 2), MAXPOOL uses it (4).
    {"avgpool_ignores_dilation", [] { return pool_node(AVGPOOL, {1, 1, 10, 10}, {3, 3}, {1, 1}, {2, 2}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_SUCCESS, {{1, 1}, {1, 1}}},
    {"fused_avgpool_ignores_dilation",
     [] { return pool_node(FUSED_AVGPOOL, {1, 1, 10, 10}, {3, 3}, {1, 1}, {2, 2}); }, ZUN_NN_PADDING_SAME_UPPER,
     ZUN_NN_SUCCESS, {{1, 1}, {1, 1}}},
    {"maxpool_uses_dilation", [] { return pool_node(MAXPOOL, {1, 1, 10, 10}, {3, 3}, {1, 1}, {2, 2}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_SUCCESS, {{2, 2}, {2, 2}}},
    {"fused_maxpool_uses_dilation",
     [] { return pool_node(FUSED_MAXPOOL, {1, 1, 10, 10}, {3, 3}, {1, 1}, {2, 2}); }, ZUN_NN_PADDING_SAME_UPPER,
     ZUN_NN_SUCCESS, {{2, 2}, {2, 2}}},
    // AVGPOOL needs no dilation list at all.
    {"avgpool_without_dilation", [] { return pool_node(AVGPOOL, {1, 1, 5, 6}, {3, 3}, {2, 2}, {}); },
     ZUN_NN_PADDING_SAME_LOWER, ZUN_NN_SUCCESS, {{1, 1}, {1, 0}}},
    // A rank-2 input has no spatial dimension.
    {"pool_rank2", [] { return pool_node(MAXPOOL, {1, 8}, {}, {}, {}); }, ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_SUCCESS,
     {}},
    // Faults: a zero stride, lists shorter than the spatial dimensions.
    {"conv_zero_stride", [] { return conv_node(CONV2D, {1, 3, 5, 6}, {4, 3, 3, 3}, {1, 4, 3, 3}, {0, 2}, {1, 1}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_ERR_INVALID, {}},
    {"pool_zero_stride_late", [] { return pool_node(MAXPOOL, {1, 1, 5, 6}, {3, 3}, {2, 0}, {1, 1}); },
     ZUN_NN_PADDING_SAME_LOWER, ZUN_NN_ERR_INVALID, {}},
    {"conv_short_stride", [] { return conv_node(CONV2D, {1, 3, 5, 6}, {4, 3, 3, 3}, {1, 4, 3, 3}, {2}, {1, 1}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_ERR_INVALID, {}},
    {"conv_empty_dilation", [] { return conv_node(CONV2D, {1, 3, 5, 6}, {4, 3, 3, 3}, {1, 4, 3, 3}, {2, 2}, {}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_ERR_INVALID, {}},
    {"pool_short_kernel", [] { return pool_node(MAXPOOL, {1, 1, 5, 6}, {3}, {1, 1}, {1, 1}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_ERR_INVALID, {}},
    {"maxpool_short_dilation", [] { return pool_node(MAXPOOL, {1, 1, 5, 6}, {3, 3}, {1, 1}, {1}); },
     ZUN_NN_PADDING_SAME_UPPER, ZUN_NN_ERR_INVALID, {}},
    {"invalid_type", [] { return pool_node(MAXPOOL, {1, 1, 5, 6}, {3, 3}, {1, 1}, {1, 1}); }, ZUN_NN_PADDING_INVALID,
     ZUN_NN_ERR_INVALID, {}},
};

class ComputePadding : public ::testing::TestWithParam<compute_case> {};
void PrintTo(const compute_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ComputePadding, ExplicitPairs) {
    const compute_case& c = GetParam();
    test_node_ptr node = c.make();
    ASSERT_NE(node, nullptr);
    // The leftover pair must be replaced on success, not kept in front of the computed ones, and
    // the pad value set below must survive the change of type.
    zun_nn_padding padding = of_type(c.type, {{9, 9}});
    padding.value = 2.5f;
    const zun_nn_padding before = padding;
    EXPECT_EQ(zun_nn_helper::compute_padding(*node, padding), c.status);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(padding.type, ZUN_NN_PADDING_CUSTOM);
        EXPECT_EQ(padding.pads, c.pads);
        EXPECT_EQ(padding.value, 2.5f);
    } else {
        // Results may be stored only once each dimension has succeeded. In pool_zero_stride_late,
        // H is computable and W has stride 0, so writing pairs as they are found would leave a
        // half-changed padding.
        EXPECT_EQ(padding, before);
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, ComputePadding, ::testing::ValuesIn(kCompute), zun_test_row_name());

TEST(HelperComputePadding, SpatialDimensionsFollowTheAnnotation) {
    // Channels last: (N, H, W, C) with annotation N 0, C 3, H 1, W 2.
    test_node_ptr node = conv_node(CONV2D, {1, 5, 6, 3}, {4, 3, 3, 3}, {1, 3, 3, 4}, {2, 2}, {1, 1});
    // Only the input port changes; the weight keeps (0, 1, 2, 3). Reading the input at fixed
    // positions 2 and 3 would take 6 and 3 as the extents and yield {0, 1}, {1, 1} instead of the
    // pairs expected below.
    node->set_shape_annotation(0, annotation({0, 3, 1, 2}));
    zun_nn_padding padding = of_type(ZUN_NN_PADDING_SAME_UPPER);
    EXPECT_EQ(zun_nn_helper::compute_padding(*node, padding), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding.pads, (pair_list{{1, 1}, {0, 1}}));
}

TEST(HelperComputePadding, CustomPaddingIsLeftAlone) {
    test_node_ptr node = pool_node(MAXPOOL, {1, 1, 5, 6}, {3, 3}, {1, 1}, {1, 1});
    // One pair for two spatial dimensions: an existing CUSTOM list is not checked against the
    // node, so success does not mean that its length fits.
    zun_nn_padding padding = custom({{4, 5}});
    EXPECT_EQ(zun_nn_helper::compute_padding(*node, padding), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding, custom({{4, 5}}));
}

TEST(HelperComputePadding, UnsupportedOperatorIsLogged) {
    // The node is complete, with a pooling record and an input tensor, so the operator type is the
    // only reason left for the refusal.
    test_node_ptr node = pool_node(GLOBAL_AVERAGE_POOL, {1, 1, 5, 6}, {3, 3}, {1, 1}, {1, 1});
    zun_nn_padding padding = of_type(ZUN_NN_PADDING_SAME_UPPER);
    int status = -1;
    const std::string log =
        log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = zun_nn_helper::compute_padding(*node, padding); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    // The message carries the numeric operator type, so renumbering the enum changes the expected
    // text here as well as the node names in InOperatorOrderAppended.
    EXPECT_TRUE(has_text(log, "op_type 76 not supported for padding computation")) << log;
    EXPECT_EQ(padding, of_type(ZUN_NN_PADDING_SAME_UPPER));
}

TEST(HelperComputePadding, NeedsAWindowRecordAndTensors) {
    zun_nn_padding padding = of_type(ZUN_NN_PADDING_SAME_UPPER);

    test_node_ptr no_record = pool_node(MAXPOOL, {1, 1, 5, 6}, {3, 3}, {1, 1}, {1, 1});
    no_record->set_properties(nullptr);
    EXPECT_EQ(zun_nn_helper::compute_padding(*no_record, padding), ZUN_NN_ERR_INVALID);
    // A record of another kind is treated like no record at all, so the helper has to check the
    // kind before reading strides or kernels.
    no_record->set_properties(new zun_nn_softmax_properties());
    EXPECT_EQ(zun_nn_helper::compute_padding(*no_record, padding), ZUN_NN_ERR_INVALID);

    // 0 removes the input, 1 the weight and 2 the output. CONV2D takes its extents from the input,
    // yet a missing output tensor is refused too.
    for (int missing = 0; missing < 3; ++missing) {
        test_node_ptr conv = conv_node(CONV2D, {1, 3, 5, 6}, {4, 3, 3, 3}, {1, 4, 3, 3}, {2, 2}, {1, 1});
        if (missing < 2) {
            conv->get_port(ZUN_NN_PORT_INPUT, missing)->set_tensor(nullptr);
        } else {
            conv->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
        }
        EXPECT_EQ(zun_nn_helper::compute_padding(*conv, padding), ZUN_NN_ERR_INVALID) << missing;
    }

    test_node_ptr pool = pool_node(MAXPOOL, {1, 1, 5, 6}, {3, 3}, {1, 1}, {1, 1});
    pool->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(zun_nn_helper::compute_padding(*pool, padding), ZUN_NN_ERR_INVALID);
    // The same padding object went through all the calls above, so this one comparison covers each
    // of the refusals.
    EXPECT_EQ(padding, of_type(ZUN_NN_PADDING_SAME_UPPER));
}

// ---- pad-related nodes -----------------------------------------------------------

TEST(HelperPadRelatedNodes, InOperatorOrderAppended) {
    zun_test_graph g = zun_test_empty_graph();
    ASSERT_TRUE(g);
    // Added in reverse of the collection order, with nodes that do not count.
    const zun_nn_op_type ops[] = {FUSED_AVGPOOL, FUSED_MAXPOOL, FUSED_DECONV, FUSED_CONVOLUTION, GLOBAL_AVERAGE_POOL,
                                  AVGPOOL,       MAXPOOL,       DEPTHWISE_CONV2D, DECONV,        CONV2D};
    int id = 0;
    for (zun_nn_op_type op : ops) {
        // Names are built from the operator number, which is how the expected list below
        // identifies types. Ids rise in insertion order, opposite to the collection order, so a
        // walk in insertion order would fail the test.
        ASSERT_NE(zun_test_add_node(g, "n" + std::to_string(op), id++, OP_NODE, op), nullptr) << op;
    }
    ASSERT_NE(zun_test_add_node(g, "relu", id++, OP_NODE, RELU), nullptr);
    ASSERT_NE(zun_test_add_node(g, "pad", id++, OP_NODE, PAD), nullptr);
    ASSERT_NE(zun_test_add_node(g, "conv_b", id++, OP_NODE, CONV2D), nullptr);

    zun_nn_node* kept = g["relu"];
    // The list starts non-empty to show that the helper appends. relu heads the result only
    // because it was already there; neither it nor the PAD node is collected.
    std::vector<zun_nn_node*> list = {kept};
    EXPECT_EQ(zun_nn_helper::get_pad_related_nodes(*g.graph, list), ZUN_NN_SUCCESS);
    std::vector<std::string> names;
    for (zun_nn_node* n : list) {
        names.push_back(n->name());
    }
    // Nodes are grouped by operator type, so conv_b, added last, directly follows the other CONV2D
    // node, n2. GLOBAL_AVERAGE_POOL is collected as n76 although compute_padding returns
    // unsupported for it, so a caller that passes this list on must handle that status.
    EXPECT_EQ(names, (std::vector<std::string>{"relu", "n2", "conv_b", "n4", "n3", "n7", "n6", "n76", "n83", "n90",
                                               "n91", "n92"}));
}

// ---- slices ----------------------------------------------------------------------

struct slice_case {
    const char* label;
    zun_nn_slice_vectors slice;
    zun_nn_tensor_shape shape;
    bool no_slice;
    // True when the only real cut keeps the front of axis 1 in a rank-4 shape; other listed axes
    // must be taken whole.
    bool channel_end;
};

zun_nn_slice_vectors slice(std::vector<int32_t> begins, std::vector<int32_t> ends, std::vector<int32_t> axes) {
    zun_nn_slice_vectors s;
    s.begins = std::move(begins);
    s.ends = std::move(ends);
    s.axes = std::move(axes);
    // One stride per axis even when begins or ends are deliberately shorter, so the rows vary only
    // ranges, axes and list lengths.
    s.strides.assign(s.axes.size(), 1);
    return s;
}

// A range is whole when it runs from 0 to the extent of its axis: ends 8 and 4 on axes 1 and 3 of
// {1, 8, 4, 4} cut nothing. Such a slice is not a channel-end slice, unlike zero padding, which
// satisfies both padding predicates. The channel may stand anywhere in the axes list, as in {2,
// 1}. Negative axes are not wrapped: -3 with range 0 to 8 answers false to both questions, just
// like axis 4, which lies outside the shape.
const slice_case kSlices[] = {
    {"empty_axes", slice({}, {}, {}), {1, 8, 4, 4}, true, false},
    {"whole_axes", slice({0, 0}, {8, 4}, {1, 3}), {1, 8, 4, 4}, true, false},
    {"channel_end", slice({0}, {5}, {1}), {1, 8, 4, 4}, false, true},
    {"channel_end_with_whole", slice({0, 0}, {4, 5}, {2, 1}), {1, 8, 4, 4}, false, true},
    {"channel_begin", slice({2}, {8}, {1}), {1, 8, 4, 4}, false, false},
    {"spatial_cut", slice({0, 0}, {5, 3}, {1, 2}), {1, 8, 4, 4}, false, false},
    {"negative_axis", slice({0}, {8}, {-3}), {1, 8, 4, 4}, false, false},
    {"axis_beyond", slice({0}, {8}, {4}), {1, 8, 4, 4}, false, false},
    {"rank3_channel", slice({0}, {5}, {1}), {1, 8, 4}, false, false},
    {"rank3_whole", slice({0}, {8}, {1}), {1, 8, 4}, true, false},
    // Lists shorter than the axes: nothing is read past them.
    {"short_ends", slice({0, 0}, {5}, {1, 2}), {1, 8, 4, 4}, false, false},
    {"short_begins", slice({}, {8}, {1}), {1, 8, 4, 4}, false, false},
};

class SlicePredicates : public ::testing::TestWithParam<slice_case> {};
void PrintTo(const slice_case& c, std::ostream* os) { *os << c.label; }

// Both predicates see the same row, so the short-list rows exercise the length checks of each one.
// False from has_no_slice therefore does not prove a real cut; it is also the answer for lists
// that cannot be evaluated.
TEST_P(SlicePredicates, Answer) {
    const slice_case& c = GetParam();
    EXPECT_EQ(zun_nn_helper::has_no_slice(c.slice, c.shape), c.no_slice);
    EXPECT_EQ(zun_nn_helper::is_slice_channel_end(c.slice, c.shape), c.channel_end);
}

INSTANTIATE_TEST_SUITE_P(Helper, SlicePredicates, ::testing::ValuesIn(kSlices), zun_test_row_name());

}  // namespace
