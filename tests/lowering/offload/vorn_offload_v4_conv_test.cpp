// Convolution parameter checks: check_conv, check_conv_common_param,
// check_channel_req and check_fused_bn, with the version-4 limits (slice 8
// bytes, stride 16, dilation 8, kernel extent 64, padding 32, H 4096, W
// 2048, 2048 channels, row strides 0x3FFF, weight row sums of 32 bits).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "tests/lowering/offload/vorn_offload_test_util.h"

namespace {

using namespace zun_test;

// Sets the two quantization fields that the row-sum rows vary: the offset on the weight's encoding
// and the quantization type of the data input. Both tensors are dereferenced directly, so the desc
// must keep a non-empty weight shape; make_window_node attaches nothing to input port 1 otherwise.
void weight_offset(zun_nn_node& node, int32_t offset, zun_nn_quant_type input_quant) {
    node.get_tensor(ZUN_NN_PORT_INPUT, 1)->quantization().encoding.offset = offset;
    node.get_tensor(ZUN_NN_PORT_INPUT, 0)->quantization().type = input_quant;
}

// ---- check_conv_common_param ----

struct common_case {
    const char* name;
    // Applied to a default window_desc before the node is built, so a row states only what differs
    // from a passing convolution.
    desc_edit desc;
    // Applied to the finished node, for settings window_desc has no field for, such as
    // quantization.
    node_edit node;
    int status;
    // The answer's flag starts out false, so an expected false holds both when a check writes
    // false and when it leaves the flag alone. Status and log tell the cases apart.
    bool ok;
    // Compared as a whole: an empty string demands that nothing at info level or above was logged.
    std::string log;  // everything logged, the logger's newline included
};

// gtest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const common_case& c, std::ostream* os) { *os << c.name; }

// Builds the entire captured log for one info line. The messages that end in their own newline
// therefore yield two: "INFO: ", the text, its newline and the logger's newline.
std::string rule(const char* text) { return info_line(text) + "\n"; }

// Rejections and malformed nodes are told apart by status: a node that breaks a hardware limit
// gives ZUN_NN_SUCCESS with ok false, while one whose lists or ranks do not fit together gives
// ZUN_NN_ERR_INVALID. Rows change as little as possible from the default desc, so that the rule
// under test is the one that answers.
const common_case kCommon[] = {
    {"defaults_pass", [](window_desc&) {}, no_node_edit, ZUN_NN_SUCCESS, true, ""},
    {"stride_too_large", [](window_desc& s) { s.stride = {17, 1}; }, no_node_edit, ZUN_NN_SUCCESS, false,
     rule("conv pool offload : cannot offload. stride/dilation too large.\n")},
    {"any_stride_where_output_height_is_1",
     [](window_desc& s) {
         s.stride = {17, 1};
         // With a single output row the window never moves down, so the height stride in position
         // 0 has no effect and 17 is accepted, though the row above rejects it at output height
         // 32.
         s.output = {1, 16, 1, 32};
     },
     no_node_edit, ZUN_NN_SUCCESS, true, ""},
    {"dilation_too_large", [](window_desc& s) { s.dilation = {1, 9}; }, no_node_edit, ZUN_NN_SUCCESS, false,
     rule("conv pool offload : cannot offload. stride/dilation too large.\n")},
    {"sub_slice_dilation_in_position_0",
     [](window_desc& s) {
         // Four INT8 channels take 4 bytes, less than the 8-byte slice, which brings the sub-slice
         // rule into play.
         s.input = {1, 4, 32, 32};
         s.weight = {16, 4, 3, 3};
         // A dilation of 2 is well under the general limit of 8, so only the sub-slice rule can
         // reject it.
         s.dilation = {2, 1};
     },
     no_node_edit, ZUN_NN_SUCCESS, false,
     rule("conv pool offload : cannot offload. sub slice mode, dilation need be 1.\n")},
    {"sub_slice_dilation_in_position_1_passes",
     [](window_desc& s) {
         s.input = {1, 4, 32, 32};
         s.weight = {16, 4, 3, 3};
         // Same narrow input and same factor as the row above, but in position 1: the sub-slice
         // rule looks at position 0 only.
         s.dilation = {1, 2};
     },
     no_node_edit, ZUN_NN_SUCCESS, true, ""},
    {"kernel_extent_too_large", [](window_desc& s) { s.weight = {16, 16, 1, 65}; }, no_node_edit, ZUN_NN_SUCCESS,
     false, rule("conv pool offload : cannot offload. kernel size too large.\n")},
    {"dilated_extent_too_large",
     [](window_desc& s) {
         // 29 alone is under the limit of 64. The row fails because the check counts the gaps that
         // dilation opens between weights.
         s.weight = {16, 16, 3, 29};
         s.dilation = {1, 3};  // 29 + 28 x 2 = 85
     },
     no_node_edit, ZUN_NN_SUCCESS, false, rule("conv pool offload : cannot offload. kernel size too large.\n")},
    {"fused_avgpool_covering_its_input",
     [](window_desc& s) {
         // The kernel of 70 is over the extent limit of 64, yet it passes because it covers the
         // whole 70 x 70 input.
         s.op = FUSED_AVGPOOL;
         // An empty shape makes make_window_node attach no weight, so the window size has to come
         // from the record's kernel list.
         s.weight = {};
         s.input = {1, 16, 70, 70};
         s.kernel = {70, 70};
         s.output = {1, 16, 1, 1};
         s.pads = {};
     },
     no_node_edit, ZUN_NN_SUCCESS, true, ""},
    {"avgpool_with_the_same_kernel",
     [](window_desc& s) {
         // Everything but the operator type equals the previous row, which shows that the
         // exemption for a covering kernel does not extend to AVGPOOL.
         s.op = AVGPOOL;
         s.weight = {};
         s.input = {1, 16, 70, 70};
         s.kernel = {70, 70};
         s.output = {1, 16, 1, 1};
         s.pads = {};
     },
     no_node_edit, ZUN_NN_SUCCESS, false, rule("conv pool offload : cannot offload. kernel size too large.\n")},
    {"global_average_pool_any_kernel",
     [](window_desc& s) {
         // The extent of 100 is past 64 here too, and this operator type is let through.
         s.op = GLOBAL_AVERAGE_POOL;
         s.weight = {};
         s.input = {1, 16, 100, 100};
         s.kernel = {100, 100};
         s.output = {1, 16, 1, 1};
         s.pads = {};
     },
     no_node_edit, ZUN_NN_SUCCESS, true, ""},
    {"kernel_count_not_a_multiple_of_8", [](window_desc& s) { s.weight = {12, 16, 3, 3}; }, no_node_edit,
     ZUN_NN_SUCCESS, false, rule("conv offload : cannot offload. Invalid num_kernels.\n")},
    {"four_bit_kernel_count_not_a_multiple_of_16",
     [](window_desc& s) {
         // Eight kernels would satisfy the 8-bit rule. With 4-bit weights it takes 16 kernels to
         // fill 8 bytes, so the same count fails.
         s.weight = {8, 16, 3, 3};
         s.w_type = ZUN_NN_INT4;
     },
     no_node_edit, ZUN_NN_SUCCESS, false, rule("conv offload : cannot offload. Invalid num_kernels.\n")},
    {"input_too_wide",
     [](window_desc& s) {
         // One past the width limit of 2048, with channels and height kept small so that width
         // alone decides.
         s.input = {1, 16, 8, 2049};
         s.output = {1, 16, 8, 2049};
     },
     no_node_edit, ZUN_NN_SUCCESS, false, rule("conv pool offload : cannot offload. input channels/W/H too large.\n")},
    {"padding_too_large", [](window_desc& s) { s.pads = {{33, 0}, {0, 0}}; }, no_node_edit, ZUN_NN_SUCCESS, false,
     rule("conv pool offload : cannot offload. padding number too large.\n")},
    {"deconv_padding_below_zero_once_converted",
     [](window_desc& s) {
         s.op = DECONV;
         // A padding of 3 would be fine for a plain convolution. A transposed one is judged by its
         // converted padding, (kernel - 1) x dilation - pad, which must not drop below zero.
         s.pads = {{3, 0}, {0, 0}};  // (3 - 1) x 1 - 3 = -1
     },
     no_node_edit, ZUN_NN_SUCCESS, false,
     rule("deconv offload : cannot offload. when convert deconv to conv, the padding is less than 0.\n")},
    {"deconv_padding_too_large_once_converted",
     [](window_desc& s) {
         s.op = DECONV;
         s.weight = {16, 16, 6, 3};
         // The converted padding of 40 is over the limit of 32. The dilated extent is 6 + 5 x 7 =
         // 41, still under 64, so the kernel rule does not reject the node first.
         s.dilation = {8, 1};  // (6 - 1) x 8 - 0 = 40
         s.pads = {{0, 0}, {0, 0}};
     },
     no_node_edit, ZUN_NN_SUCCESS, false, rule("conv pool offload : cannot offload. padding number too large.\n")},
    {"deconv_padding_within_limits_once_converted",
     [](window_desc& s) {
         s.op = DECONV;
         s.weight = {16, 16, 5, 3};
         // Exactly 32 is accepted, so the padding limit is inclusive; so is the dilation limit of
         // 8.
         s.dilation = {8, 1};  // (5 - 1) x 8 - 0 = 32
         s.pads = {{0, 0}, {0, 0}};
     },
     no_node_edit, ZUN_NN_SUCCESS, true, ""},
    {"deconv_empty_padding_skips_the_conversion",
     [](window_desc& s) {
         s.op = DECONV;
         // No pairs at all is a valid description and passes, unlike the single pair in the next
         // row, which is an error.
         s.pads = {};
     },
     no_node_edit, ZUN_NN_SUCCESS, true, ""},
    {"single_pad_pair", [](window_desc& s) { s.pads = {{1, 1}}; }, no_node_edit, ZUN_NN_ERR_INVALID, false, ""},
    {"rank_three_input", [](window_desc& s) { s.input = {16, 32, 32}; }, no_node_edit, ZUN_NN_ERR_INVALID, false, ""},
    {"rank_three_weight", [](window_desc& s) { s.weight = {16, 16, 3}; }, no_node_edit, ZUN_NN_ERR_INVALID, false,
     ""},
    {"pool_kernel_list_too_short",
     [](window_desc& s) {
         s.op = MAXPOOL;
         s.weight = {};
         // Without a weight the kernel list is the source of the window size, and one entry cannot
         // describe two dimensions.
         s.kernel = {2};
     },
     no_node_edit, ZUN_NN_ERR_INVALID, false, ""},
    {"stride_and_dilation_lengths_differ", [](window_desc& s) { s.stride = {1, 1, 1}; }, no_node_edit,
     ZUN_NN_ERR_INVALID, false, "ERROR: stride dimension is not same as dilation dimension. \n\n"},
    {"one_dilation_entry",
     [](window_desc& s) {
         // Both lists are shortened together, so the comparison of their lengths cannot catch
         // this; the error comes from having fewer than two entries, and nothing is logged.
         s.stride = {1};
         s.dilation = {1};
     },
     no_node_edit, ZUN_NN_ERR_INVALID, false, ""},
    // Too few dilations is found before the lengths are compared.
    {"one_dilation_entry_two_strides", [](window_desc& s) { s.dilation = {1}; }, no_node_edit, ZUN_NN_ERR_INVALID,
     false, ""},
    // 2048 channels x 64 rows = 131072 bytes = 16384 units of 8 bytes.
    {"input_row_stride_rejects_without_a_line",
     [](window_desc& s) {
         // 16384 is one more than the row stride limit of 0x3FFF (16383). The 2048 channels are
         // exactly at their own limit, so the channel count does not reject the node first.
         s.input = {1, 2048, 64, 8};
         s.weight = {16, 2048, 1, 1};
         s.output = {1, 16, 64, 8};
     },
     no_node_edit, ZUN_NN_SUCCESS, false, ""},
    {"row_sum_zero_offset_passes", [](window_desc&) {},
     [](zun_nn_node& n) { weight_offset(n, 0, ZUN_NN_QUANT_TF32); }, ZUN_NN_SUCCESS, true, ""},
    // 3 x 3 x 16 x 116508 = 16777152 < 2^24: 32 bits with an 8-bit input.
    {"row_sum_of_32_bits_passes", [](window_desc&) {},
     [](zun_nn_node& n) { weight_offset(n, 116508, ZUN_NN_QUANT_TF8); }, ZUN_NN_SUCCESS, true, ""},
    // 3 x 3 x 16 x 116509 > 2^24: 33 bits.
    {"row_sum_of_33_bits_fails", [](window_desc&) {},
     [](zun_nn_node& n) { weight_offset(n, -116509, ZUN_NN_QUANT_TF8); }, ZUN_NN_SUCCESS, false,
     rule("conv offload : cannot offload. row-sum too large.\n")},
    // 144 x 2^24 leaves 32 bits; counted in 64 bits it needs 40.
    {"row_sum_product_beyond_32_bits", [](window_desc&) {},
     [](zun_nn_node& n) { weight_offset(n, 1 << 24, ZUN_NN_QUANT_TF8); }, ZUN_NN_SUCCESS, false,
     rule("conv offload : cannot offload. row-sum too large.\n")},
};

// Holds no state and only binds the row type. The instantiated suite is registered under the
// "VornOffload/" prefix, so the plain TEST below can reuse the name without mixing two fixture
// classes in one suite.
class VornOffloadCommonParam : public ::testing::TestWithParam<common_case> {};

// The desc edit has to run before the node is built and the node edit after it. Each row gets its
// own node and checker, so no row depends on another.
TEST_P(VornOffloadCommonParam, WindowRules) {
    const common_case& c = GetParam();
    window_desc desc;
    c.desc(desc);
    node_ptr node = make_window_node(desc);
    // Fatal rather than EXPECT, because the next line dereferences the node and make_window_node
    // returns null when the factory has none for the operator.
    ASSERT_NE(node, nullptr);
    c.node(*node);
    offload_v4 checker;
    // The flag starts false, so a row that expects true proves that the check wrote it.
    const offload_answer a = answer_of([&](offload_answer& r) { return checker.check_conv_common_param(*node, r.ok); });
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadCommonParam, ::testing::ValuesIn(kCommon), zun_test_row_name());

// The stride of 17 breaks a rule, the status is still ZUN_NN_SUCCESS, and the flag keeps the true
// it held before. A caller must therefore set the flag to false before the call; the table rows
// get this from offload_answer's initial value.
TEST(VornOffloadCommonParam, LeavesTheFlagWhereNoRuleDecides) {
    window_desc desc;
    desc.stride = {17, 1};
    node_ptr node = make_window_node(desc);
    offload_v4 checker;
    bool ok = true;
    const std::string log = log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(checker.check_conv_common_param(*node, ok), ZUN_NN_SUCCESS);
    });
    EXPECT_TRUE(ok);
}

// ---- check_channel_req ----

struct channel_case {
    const char* name;
    zun_nn_op_type op;
    // Dimension 1 of the input. The input type stays INT8, so this is also the channel size in
    // bytes.
    int input_channels;
    // Has no effect in the MAXPOOL row, where no weight is attached.
    zun_nn_data_type w_type;
    int output_channels;
    bool ok;
    std::string log;
};

void PrintTo(const channel_case& c, std::ostream* os) { *os << c.name; }

// Inputs of 16 fill two 8-byte slices and pass, 20 fill two and a half and fail, and below one
// slice 3 is accepted but 5 is not. 2056 is 257 x 8, a whole number of slices, so only the limit
// of 2048 can reject it. On the output side the same count gets the "multiple of" line, which thus
// covers both a wrong multiple and a count that is too large.
const channel_case kChannels[] = {
    {"channels_20_not_whole_slices", CONV2D, 20, ZUN_NN_INT8, 16, false,
     rule("conv pool offload : cannot offload. input channels larger than 8B must be multiple of 8B.\n")},
    {"channels_16_whole_slices", CONV2D, 16, ZUN_NN_INT8, 16, true, ""},
    {"channels_3_narrow_mode", CONV2D, 3, ZUN_NN_INT8, 16, true, ""},
    {"channels_5_not_a_narrow_mode", CONV2D, 5, ZUN_NN_INT8, 16, false,
     rule("conv pool offload : cannot offload. num input channels not supported 5\n")},
    {"channels_above_the_limit", CONV2D, 2056, ZUN_NN_INT8, 16, false,
     rule("conv pool offload : cannot offload. input channel cannot be larger than 2048.\n")},
    {"four_bit_weights_need_16_outputs", FUSED_CONVOLUTION, 16, ZUN_NN_INT4, 8, false,
     rule("conv pool offload : cannot offload. output channels must be a multiple of 16.\n")},
    // 32-bit weights have no output channel factor: the rule fails, nothing divides by it.
    {"weights_without_a_factor", CONV2D, 16, ZUN_NN_INT32, 16, false,
     rule("conv pool offload : cannot offload. output channels must be a multiple of 0.\n")},
    {"depthwise_takes_the_pool_factor", DEPTHWISE_CONV2D, 16, ZUN_NN_INT4, 8, true, ""},
    {"too_many_outputs", CONV2D, 16, ZUN_NN_INT8, 2056, false,
     rule("conv pool offload : cannot offload. output channels must be a multiple of 8.\n")},
    // Version 4 has no narrow mode for pools.
    {"pool_narrow_input", MAXPOOL, 4, ZUN_NN_INT8, 8, false,
     rule("conv pool offload : cannot offload. num input channels not supported 4\n")},
};

class VornOffloadChannels : public ::testing::TestWithParam<channel_case> {};

TEST_P(VornOffloadChannels, ChannelCounts) {
    const channel_case& c = GetParam();
    window_desc desc;
    desc.op = c.op;
    desc.input = {1, c.input_channels, 8, 8};
    desc.output = {1, c.output_channels, 8, 8};
    desc.w_type = c.w_type;
    // The kernel count follows the output channels. The second dimension stays 1 even for plain
    // convolutions, and rows still pass, so this check does not compare it with the input
    // channels.
    desc.weight = c.op == MAXPOOL ? zun_nn_tensor_shape{} : zun_nn_tensor_shape{c.output_channels, 1, 3, 3};
    node_ptr node = make_window_node(desc);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) { return checker.check_channel_req(*node, r.ok); });
    // A rejected channel count is an answer, not an error, so the status is success for every row.
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadChannels, ::testing::ValuesIn(kChannels), zun_test_row_name());

// A convolution needs its weight to find the output channel factor, so its absence is an error and
// not a rejection. The pool row above gets a proper answer without one.
TEST(VornOffloadChannels, ConvolutionWithoutWeightIsMissingIt) {
    window_desc desc;
    desc.weight = {};
    node_ptr node = make_window_node(desc);
    offload_v4 checker;
    bool ok = false;
    EXPECT_EQ(checker.check_channel_req(*node, ok), ZUN_NN_ERR_INVALID);
}

// ---- check_fused_bn ----

// A FUSED_CONVOLUTION with a fused batch norm over two output channels:
// weights [2, 2, 1, 1], the post-processing tensor's int32 values (scales
// in the second half) and an optional int32 bias.
node_ptr fused_bn_node(const std::vector<int8_t>& weights, const std::vector<int32_t>& pp,
                       const std::vector<int32_t>& bias = {}) {
    window_desc desc;
    desc.op = FUSED_CONVOLUTION;
    node_ptr node = make_window_node(desc);
    // Port 1 already holds the default desc's weight; this attaches the small one to the same
    // port. Shape [2, 2, 1, 1] gives each output channel two consecutive values.
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<int8_t>(ZUN_NN_INT8, {2, 2, 1, 1}, weights)));
    attach(*node, ZUN_NN_PORT_INPUT, 3,
           make_tensor<int32_t>(ZUN_NN_INT32, {static_cast<int32_t>(pp.size())}, pp));
    // An empty list means no tensor on port 2 at all, not a tensor of length zero.
    if (!bias.empty()) {
        attach(*node, ZUN_NN_PORT_INPUT, 2,
               make_tensor<int32_t>(ZUN_NN_INT32, {static_cast<int32_t>(bias.size())}, bias));
    }
    // Needs a record with a post-processing block, since the result of post_of is used unchecked;
    // FUSED_CONVOLUTION provides one.
    post_of(*node)->set_fused_bn(true);
    return node;
}

// Like -128 in int8, this value has no positive counterpart in its own type, so it cannot be
// negated there.
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

struct bn_case {
    const char* name;
    std::vector<int8_t> weights;  // channel 0: first two, channel 1: last two
    // With {0, 0, 1, -1} the second half gives channel 0 the scale 1 and channel 1 the scale -1.
    std::vector<int32_t> pp;
    std::vector<int32_t> bias;
    int status;
    bool ok;
    // True for the rejections over a minimum value; the malformed row fails through its status and
    // stays without the warning.
    bool warns;
};

void PrintTo(const bn_case& c, std::ostream* os) { *os << c.name; }

// The rule pairs each scale with its own channel. Weights {1, 2, -128, 4} fail with scales 1, -1
// because the -128 lies in channel 1, and pass with scales -1, 1 because channel 0 holds only 1
// and 2. A minimum weight under a positive scale does no harm, as the first row shows.
const bn_case kBn[] = {
    {"positive_scales", {-128, 1, -128, 2}, {0, 0, 1, 1}, {}, ZUN_NN_SUCCESS, true, false},
    {"negative_scale_over_minimum_weight", {1, 2, -128, 4}, {0, 0, 1, -1}, {}, ZUN_NN_SUCCESS, false, true},
    {"negative_scale_over_ordinary_weights", {1, 2, -128, 4}, {0, 0, -1, 1}, {}, ZUN_NN_SUCCESS, true, false},
    {"negative_scale_over_minimum_bias", {1, 2, 3, 4}, {0, 0, -1, 1}, {kInt32Min, 0}, ZUN_NN_SUCCESS, false, true},
    // Two scales from the middle of 8 bytes run past the data.
    {"scales_beyond_the_data", {1, 2, 3, 4}, {0, -1}, {}, ZUN_NN_ERR_INVALID, false, false},
};

class VornOffloadFusedBn : public ::testing::TestWithParam<bn_case> {};

TEST_P(VornOffloadFusedBn, NegativeScales) {
    const bn_case& c = GetParam();
    node_ptr node = fused_bn_node(c.weights, c.pp, c.bias);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) { return checker.check_fused_bn(*node, r.ok); });
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.ok, c.ok);
    // Searched for as a part of the log, so other lines may appear beside it.
    EXPECT_EQ(a.logged("WARNING: Can't offload superconv/superdeconv when fused bn scale is negative and conv "
                       "weight/bias has minimum value of integer"),
              c.warns)
        << a.log;
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadFusedBn, ::testing::ValuesIn(kBn), zun_test_row_name());

// The flag is preset to true in the first half and to false in the second, so a write in either
// direction would show.
TEST(VornOffloadFusedBn, UntouchedWithoutFusedBatchNorm) {
    offload_v4 checker;
    bool ok = true;
    node_ptr plain = make_window_node({});
    EXPECT_EQ(checker.check_fused_bn(*plain, ok), ZUN_NN_SUCCESS);
    EXPECT_TRUE(ok);

    // The same data as the negative_scale_over_minimum_weight row; once the flag is cleared, it is
    // no longer judged.
    node_ptr fused = fused_bn_node({1, 2, -128, 4}, {0, 0, 1, -1});
    post_of(*fused)->set_fused_bn(false);
    ok = false;
    EXPECT_EQ(checker.check_fused_bn(*fused, ok), ZUN_NN_SUCCESS);
    EXPECT_FALSE(ok);
}

TEST(VornOffloadFusedBn, FusedRecordWithoutPostProcessingOrTensor) {
    offload_v4 checker;
    bool ok = true;
    node_ptr foreign = fused_bn_node({1, 2, 3, 4}, {0, 0, 1, 1});
    // The node was built as a FUSED_CONVOLUTION, but its record is now a plain convolution one
    // without a post-processing block, which the check reports as an error.
    foreign->set_properties(new zun_nn_conv_properties());
    EXPECT_EQ(checker.check_fused_bn(*foreign, ok), ZUN_NN_ERR_INVALID);

    window_desc desc;
    desc.op = FUSED_CONVOLUTION;
    node_ptr no_pp = make_window_node(desc);
    // Fused batch norm is switched on while port 3 has no tensor to read the scales from.
    post_of(*no_pp)->set_fused_bn(true);
    EXPECT_EQ(checker.check_fused_bn(*no_pp, ok), ZUN_NN_ERR_INVALID);
    // The flag starts true and is not reset between the two calls, so this shows that at least one
    // of the failing calls cleared it.
    EXPECT_FALSE(ok);
}

// ---- check_conv ----

struct conv_case {
    const char* name;
    desc_edit desc;
    node_edit node;
    int status;
    bool offloadable;
    std::string line;  // the rule's line, or "" for none of the rules below
};

void PrintTo(const conv_case& c, std::ostream* os) { *os << c.name; }

// Picks the rule lines out of the log. A line that matches several needles counts once, and a line
// that matches none is ignored, so a new rule whose message fits none of these would go unnoticed
// by expect_rule_line.
const std::vector<const char*> kConvRules = {"not supported", "GELU", "dw conv", "group conv", "conv pool offload",
                                             "conv offload :"};

// Breaks the GELU range and nothing else. The node has 16 output channels, so the 32 ones hold 16
// positive scales in their second half and the batch norm check has nothing to reject.
void gelu_over_range_with_positive_bn(zun_nn_node& node) {
    post_of(node)->set_fused_activation(ZUN_NN_ACT_GELU);
    post_of(node)->set_fused_bn(true);
    // Just above the bound of 28 named in the expected line.
    node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization().encoding.fmax = 28.5f;
    attach(node, ZUN_NN_PORT_INPUT, 3, make_tensor<int32_t>(ZUN_NN_INT32, {32}, std::vector<int32_t>(32, 1)));
}

// Each row that is rejected expects exactly one rule line, so the table also pins which rule
// answers first when a node breaks more than one.
const conv_case kConv[] = {
    {"plain_convolution", [](window_desc&) {}, no_node_edit, ZUN_NN_SUCCESS, true, ""},
    {"input_type_without_a_pair", [](window_desc& s) { s.in_type = ZUN_NN_INT32; }, no_node_edit, ZUN_NN_SUCCESS,
     false, "INFO: Input/weight datatype to conv not supported."},
    {"gelu_over_range_with_positive_batch_norm", [](window_desc& s) { s.op = FUSED_CONVOLUTION; },
     gelu_over_range_with_positive_bn, ZUN_NN_SUCCESS, false,
     "INFO:  GELU fused Activations with fmax greater than 28 cannot be offloaded."},
    {"four_bit_depthwise_fused_convolution",
     [](window_desc& s) {
         s.op = FUSED_CONVOLUTION;
         s.w_type = ZUN_NN_INT4;
         s.weight = {16, 1, 3, 3};
         // Sixteen groups over 16 input channels, with one channel per kernel, make this a
         // depthwise convolution although the operator type does not say so. The 16 kernels
         // satisfy the 4-bit count rule, leaving the weight type as the reason.
         s.group = 16;
     },
     no_node_edit, ZUN_NN_SUCCESS, false, "INFO: dw conv cannot be offloaded with 4-bit weights."},
    {"depthwise_narrow_input",
     [](window_desc& s) {
         s.op = DEPTHWISE_CONV2D;
         // Four INT8 channels are 4 bytes, half a slice. Eight kernels keep the kernel count
         // valid.
         s.input = {1, 4, 32, 32};
         s.weight = {8, 1, 3, 3};
         s.output = {1, 8, 32, 32};
     },
     no_node_edit, ZUN_NN_SUCCESS, false, "INFO: dw conv cannot be offloaded if input channel size is less than 8B."},
    {"group_input_channels_not_whole",
     [](window_desc& s) {
         // 16 / 4 = 4 input channels per group, not a whole slice. The kernels per group are also
         // 4, but only the input line is expected, so that rule comes first.
         s.group = 4;
         s.weight = {16, 4, 3, 3};
     },
     no_node_edit, ZUN_NN_SUCCESS, false, "INFO: group conv cannot be offloaded with invalid num_in_chans_grp."},
    {"group_kernels_not_whole",
     [](window_desc& s) {
         s.group = 2;
         s.input = {1, 32, 32, 32};
         // 24 is a multiple of 8, but 24 / 2 = 12 kernels per group is not. The inputs are fine at
         // 32 / 2 = 16 per group.
         s.weight = {24, 16, 3, 3};
         s.output = {1, 24, 32, 32};
     },
     no_node_edit, ZUN_NN_SUCCESS, false, "INFO: group conv cannot be offloaded with invalid num_kernels_grp."},
    {"group_of_whole_slices",
     [](window_desc& s) {
         // Per group this leaves 32 / 2 = 16 input channels and 16 / 2 = 8 kernels, both multiples
         // of 8.
         s.group = 2;
         s.input = {1, 32, 32, 32};
         s.weight = {16, 16, 3, 3};
     },
     no_node_edit, ZUN_NN_SUCCESS, true, ""},
    {"window_rule_fails", [](window_desc& s) { s.stride = {17, 17}; }, no_node_edit, ZUN_NN_SUCCESS, false,
     "INFO: conv pool offload : cannot offload. stride/dilation too large."},
    {"channel_rule_fails",
     [](window_desc& s) {
         // Five channels are neither a whole slice nor an accepted narrow width, so the channel
         // check's own line must come through check_conv.
         s.input = {1, 5, 32, 32};
         s.weight = {16, 5, 3, 3};
     },
     no_node_edit, ZUN_NN_SUCCESS, false, "INFO: conv pool offload : cannot offload. num input channels not supported 5"},
    {"fused_batch_norm_without_its_tensor",
     [](window_desc& s) { s.op = FUSED_CONVOLUTION; }, [](zun_nn_node& n) { post_of(n)->set_fused_bn(true); },
     ZUN_NN_ERR_INVALID, false, ""},
    {"missing_weight", [](window_desc& s) { s.weight = {}; }, no_node_edit, ZUN_NN_ERR_INVALID, false, ""},
};

class VornOffloadConv : public ::testing::TestWithParam<conv_case> {};

TEST_P(VornOffloadConv, Decision) {
    const conv_case& c = GetParam();
    window_desc desc;
    c.desc(desc);
    node_ptr node = make_window_node(desc);
    node->name() = "conv";
    c.node(*node);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        // Starts as the opposite of the expected answer, so check_conv has to write the flag in
        // every row, including those that end in an error.
        r.offloadable = !c.offloadable;
        // Preset to true for the same reason: the check must clear it, and no row here expects a
        // split.
        r.needs_split = true;
        return checker.check_conv(*node, r.offloadable, r.needs_split);
    });
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.offloadable, c.offloadable);
    EXPECT_FALSE(a.needs_split);
    // The tiling search's own lines aside.
    expect_rule_line(a, kConvRules, c.line);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadConv, ::testing::ValuesIn(kConv), zun_test_row_name());

}  // namespace
