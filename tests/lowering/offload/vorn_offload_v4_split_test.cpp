// The TCM tiling search and its helpers, worked by hand with the version-4
// limits: slice 8 bytes (sb = 64 bits), row alignment 16 bytes (rb = 128
// bits), input, output and weight TCMs of 49152 bytes (393216 bits), weight
// TCM rows of 16 bytes, 8-bit M factor 8, bias FIFO 1024, batch-norm FIFO
// 2048.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_limits.h"
#include "common/zun_test_param_names.h"
#include "ir/zun_nn_status.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "tests/lowering/offload/vorn_offload_test_util.h"

namespace {

using namespace zun_test;

using pads_t = vorn_offload_v4::pad_list;

// ---- the search, worked by hand ----

// A CONV2D of 8-bit tensors of these shapes, stride 1, 3 x 3 kernel list,
// pads (1, 1) in both positions.
window_desc conv_desc(zun_nn_tensor_shape input, zun_nn_tensor_shape weight, zun_nn_tensor_shape output) {
    window_desc s;
    s.input = std::move(input);
    s.weight = std::move(weight);
    s.output = std::move(output);
    return s;
}

// 16 channels (2 slices) of 32 x 32, 16 kernels of 3 x 3, odd first padding
// (64 extra bits a row): A = 2 x align(64 x 32 + 64) = 4352, B = 2 x
// align(64 x 3 + 64) = 512; the streamed window 4 x B = 2048 fits. Output
// row 2 x 2048 = 4096 and 32 input rows of 4352 fit, so the weights stay
// whole.
window_desc small_desc() { return {}; }

// 512 channels (64 slices) over 16 x 16, 16 kernels of 3 x 3: kernel rows of
// 4608 bytes fit the weight TCM 8 at a time, so the even splitter makes two
// slices. A = 64 x align(64 x 16 + 64) = 73728; 16 rows exceed the input
// TCM and the weights (wsize = 16 x 288 x 16 = 73728 bytes) the weight
// TCM. min_ysplit_size 4 x A = 294912 fits; slices x 5 (m = 5), y 7 (y = 4,
// J = 2). Weight traffic (5 - 1) x 73728 = 294912 is not below the input
// traffic 8 x 1 x 16 x 1024 = 131072: split.
window_desc wide_input_desc() { return conv_desc({1, 512, 16, 16}, {16, 512, 3, 3}, {1, 16, 16, 16}); }

// The same over 4 x 4: A = 64 x align(64 x 4 + 64) = 24576; 4 rows (98304)
// and the output row 512 fit (strictly), so the weights stay whole though
// they do not fit the weight TCM.
window_desc small_wide_input_desc() { return conv_desc({1, 512, 4, 4}, {16, 512, 3, 3}, {1, 16, 4, 4}); }

// 1024 channels (128 slices) of 3 x 3: a kernel row of 9216 bytes, 8 of
// which exceed the weight TCM, neither split nor streamed. A = 128 x 640 =
// 81920, B = 128 x 256 = 32768; Y_out = 2 x 512 = 1024, Oreq = 2 gives
// X_out = 2 x 128 = 256.
window_desc no_viable_desc() { return conv_desc({1, 1024, 8, 8}, {16, 1024, 3, 3}, {1, 16, 8, 8}); }

// 512 kernels of 144 bytes do not fit one slice (the only one a grouped
// convolution may have), but 8 at a time stream: A = 4 x 1152 = 4608,
// Y_out = 8 x 1024 = 8192, min_ysplit_size = 4 x A = 18432.
window_desc grouped_desc() {
    window_desc s = conv_desc({1, 32, 16, 16}, {512, 16, 3, 3}, {1, 512, 16, 16});
    s.group = 2;
    return s;
}

window_desc pool_desc() {
    window_desc s;
    s.op = MAXPOOL;
    s.weight = {};
    s.kernel = {2, 2};
    s.stride = {2, 2};
    s.output = {1, 16, 16, 16};
    return s;
}

const std::string kStatic = "INFO: conv offload: offloadable. static weights | stream input | stream output ";
const std::string kStream = "INFO: conv_offload: offloadable. stream weights | split input | split output ";

struct tiling_case {
    const char* name;
    window_desc desc;
    bool offloadable;
    bool needs_split;
    std::vector<std::string> lines;  // the info lines, in order
};

void PrintTo(const tiling_case& c, std::ostream* os) { *os << c.name; }

const tiling_case kTilings[] = {
    {"small_convolution", small_desc(), true, false, {kStatic}},
    {"wide_input_splits_its_weights", wide_input_desc(), true, true, {kStatic}},
    {"small_input_keeps_oversized_weights_whole", small_wide_input_desc(), true, false, {kStatic}},
    {"no_viable_combination",
     no_viable_desc(),
     false,
     false,
     {"INFO: conv_offload: cannot offload. no viable split & stream combination",
      "INFO: INPUT TCM: min_ysplit_size: 327680", "INFO: OUTPUT TCM: y_split_output_size: 1024",
      "INFO: INPUT TCM: min_xsplit_size: 262144", "INFO: INPUT TCM: min_xsplit_size_stream: 131072",
      "INFO: OUTPUT TCM: x_split_output_size: 256"}},
    {"grouped_convolution_streams_its_weights", grouped_desc(), true, false, {kStream}},
    {"pool_never_splits", pool_desc(), true, false, {kStatic}},
};

class VornOffloadTiling : public ::testing::TestWithParam<tiling_case> {};

TEST_P(VornOffloadTiling, Decision) {
    const tiling_case& c = GetParam();
    node_ptr node = make_window_node(c.desc);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        r.offloadable = !c.offloadable;
        r.needs_split = !c.needs_split;
        return checker.check_conv_split(*node, r.offloadable, r.needs_split);
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(a.offloadable, c.offloadable);
    EXPECT_EQ(a.needs_split, c.needs_split);
    EXPECT_EQ(a.lines("INFO: "), c.lines);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadTiling, ::testing::ValuesIn(kTilings), zun_test_row_name());

TEST(VornOffloadTilingLines, KeepTheirTrailingBlanks) {
    offload_v4 checker;
    node_ptr small = make_window_node(small_desc());
    const offload_answer a = answer_of([&](offload_answer& r) {
        return checker.check_conv_split(*small, r.offloadable, r.needs_split);
    });
    EXPECT_EQ(a.log, kStatic + "\n\n");
    node_ptr grouped = make_window_node(grouped_desc());
    const offload_answer b = answer_of([&](offload_answer& r) {
        return checker.check_conv_split(*grouped, r.offloadable, r.needs_split);
    });
    EXPECT_TRUE(b.logged(kStream + "\n \n")) << b.log;
}

TEST(VornOffloadTilingParts, SmallConvolution) {
    node_ptr node = make_window_node(small_desc());
    offload_v4 checker;
    int splits = -1;
    EXPECT_EQ(checker.get_num_Co_splits(*node, splits), ZUN_NN_SUCCESS);
    EXPECT_EQ(splits, 1);
    bool fits = false;
    EXPECT_EQ(checker.check_conv_weight_fits_tcm(*node, false, fits), ZUN_NN_SUCCESS);
    EXPECT_TRUE(fits);  // 8 x align(16 x 9 x 8, 128) = 9216 bits
}

TEST(VornOffloadTilingParts, WideInput) {
    node_ptr node = make_window_node(wide_input_desc());
    offload_v4 checker;
    int count = -1;
    EXPECT_EQ(checker.get_num_Co_splits(*node, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(checker.get_x_split_num_conv(*node, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(checker.get_y_split_num_conv(*node, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 7);

    // The whole convolution check gives the search's answer.
    bool offloadable = false;
    bool needs_split = false;
    log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(checker.check_conv(*node, offloadable, needs_split), ZUN_NN_SUCCESS);
    });
    EXPECT_TRUE(offloadable);
    EXPECT_TRUE(needs_split);
}

TEST(VornOffloadTilingParts, WeightsThatFitNeitherWay) {
    node_ptr node = make_window_node(no_viable_desc());
    offload_v4 checker;
    bool fits = true;
    EXPECT_EQ(checker.check_conv_weight_fits_tcm(*node, true, fits), ZUN_NN_SUCCESS);
    EXPECT_FALSE(fits);
    fits = true;
    EXPECT_EQ(checker.check_conv_weight_fits_tcm(*node, false, fits), ZUN_NN_SUCCESS);
    EXPECT_FALSE(fits);
}

TEST(VornOffloadTilingParts, GroupedConvolutionHasNoSliceThatFits) {
    node_ptr node = make_window_node(grouped_desc());
    offload_v4 checker;
    int splits = -1;
    const std::string log = log_at(zun_nn_logging::LEVEL_WARNING, [&] {
        EXPECT_EQ(checker.get_num_Co_splits(*node, splits), ZUN_NN_SUCCESS);
    });
    EXPECT_EQ(splits, 0);
    EXPECT_TRUE(has_text(log, "num_splits too large")) << log;
}

// ---- window entries that would divide by zero or never advance ----

struct bad_window_case {
    const char* name;
    std::vector<int> stride;
    std::vector<int> dilation;
    std::vector<int> kernel;
    int x_status;  // position 0
    int y_status;  // position 1
};

void PrintTo(const bad_window_case& c, std::ostream* os) { *os << c.name; }

const bad_window_case kBadWindows[] = {
    {"zero_stride", {0, 1}, {1, 1}, {3, 3}, ZUN_NN_ERR_INVALID, ZUN_NN_SUCCESS},
    {"negative_stride", {1, -2}, {1, 1}, {3, 3}, ZUN_NN_SUCCESS, ZUN_NN_ERR_INVALID},
    {"zero_dilation", {1, 1}, {0, 1}, {3, 3}, ZUN_NN_ERR_INVALID, ZUN_NN_SUCCESS},
    {"zero_kernel_entry", {1, 1}, {1, 1}, {0, 3}, ZUN_NN_ERR_INVALID, ZUN_NN_SUCCESS},
    {"kernel_list_too_short", {1, 1}, {1, 1}, {3}, ZUN_NN_SUCCESS, ZUN_NN_ERR_INVALID},
};

class VornOffloadBadWindow : public ::testing::TestWithParam<bad_window_case> {};

// The wide-input convolution reaches both slice counts: a bad entry ends the
// search with 5 where the tools would divide by zero or step for ever.
TEST_P(VornOffloadBadWindow, RefusedBeforeAnyDivision) {
    const bad_window_case& c = GetParam();
    window_desc desc = wide_input_desc();
    desc.stride = c.stride;
    desc.dilation = c.dilation;
    desc.kernel = c.kernel;
    node_ptr node = make_window_node(desc);
    offload_v4 checker;
    int count = -1;
    EXPECT_EQ(checker.get_x_split_num_conv(*node, count), c.x_status);
    EXPECT_EQ(checker.get_y_split_num_conv(*node, count), c.y_status);
    bool offloadable = false;
    bool needs_split = false;
    log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(checker.check_conv_split(*node, offloadable, needs_split), ZUN_NN_ERR_INVALID);
    });
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadBadWindow, ::testing::ValuesIn(kBadWindows), zun_test_row_name());

TEST(VornOffloadTilingWindow, ListsOfDifferentLengths) {
    // The search compares the lengths before it counts the dilations.
    window_desc desc;
    desc.dilation = {1};
    node_ptr node = make_window_node(desc);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        return checker.check_conv_split(*node, r.offloadable, r.needs_split);
    });
    EXPECT_EQ(a.status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(a.log, "ERROR: stride dimension is not same as dilation dimension. \n\n");
}

TEST(VornOffloadTilingWindow, ZeroWeightExtentIsRefused) {
    window_desc desc;
    desc.weight = {16, 16, 0, 3};
    node_ptr node = make_window_node(desc);
    offload_v4 checker;
    bool offloadable = false;
    bool needs_split = false;
    EXPECT_EQ(checker.check_conv_split(*node, offloadable, needs_split), ZUN_NN_ERR_INVALID);
}

// ---- slice counts ----

struct x_case {
    const char* name;
    int height;
    int count;
};

void PrintTo(const x_case& c, std::ostream* os) { *os << c.name; }

// 16 channels, 8 columns, kernel 3 (h = 3, overlap l = 2), stride 1, pads
// (1, 1): every slice fits, so m starts from the height.
const x_case kXSplits[] = {
    // Below 2h = 6 the first slice is height - 1 = 4; one more slice follows.
    {"narrower_than_two_kernels", 5, 2},
    // m = 6 - 3 = 3, stepping by 1: rests 5, 4, 3.
    {"two_kernels", 6, 4},
    {"shorter_than_the_kernel", 2, 0},
};

class VornOffloadXSplit : public ::testing::TestWithParam<x_case> {};

TEST_P(VornOffloadXSplit, SlicesAlongPosition2) {
    const x_case& c = GetParam();
    window_desc desc;
    desc.input = {1, 16, c.height, 8};
    desc.output = {1, 16, c.height, 8};
    node_ptr node = make_window_node(desc);
    offload_v4 checker;
    int count = -1;
    EXPECT_EQ(checker.get_x_split_num_conv(*node, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, c.count);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadXSplit, ::testing::ValuesIn(kXSplits), zun_test_row_name());

// 512 channels, 20 rows (A = 64 x 1280 = 81920 bits): y grows from the
// kernel width 3 to 4 columns; stride 2 over 6 columns leaves a last slice
// of 2 columns.
node_ptr short_last_slice_node(int trailing_pad) {
    window_desc desc = wide_input_desc();
    desc.input = {1, 512, 20, 6};
    desc.output = {1, 16, 20, 3};
    desc.stride = {1, 2};
    desc.pads = {{0, 0}, {0, trailing_pad}};
    return make_window_node(desc);
}

struct last_slice_case {
    const char* name;
    int trailing_pad;
    int count;
    std::string log;
};

void PrintTo(const last_slice_case& c, std::ostream* os) { *os << c.name; }

const last_slice_case kLastSlices[] = {
    {"shorter_than_the_kernel_is_dropped", 0, 2,
     "WARNING: vorn_offload : last y split less than kernel width. discarding last split.\n"},
    {"completed_by_the_trailing_padding", 1, 3, ""},
};

class VornOffloadLastYSlice : public ::testing::TestWithParam<last_slice_case> {};

TEST_P(VornOffloadLastYSlice, Count) {
    const last_slice_case& c = GetParam();
    node_ptr node = short_last_slice_node(c.trailing_pad);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer&) {
        int count = -1;
        const int status = checker.get_y_split_num_conv(*node, count);
        EXPECT_EQ(count, c.count);
        return status;
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(a.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadLastYSlice, ::testing::ValuesIn(kLastSlices), zun_test_row_name());

TEST(VornOffloadXSplit, SliceThatNeverAdvancesAroundAFusedPooling) {
    // 512 channels over 32 columns: slices of 3 rows fit, 4 do not. With a
    // fused pooling the slice drops to 2 rows, which advance by 2 - 2 = 0.
    window_desc desc = wide_input_desc();
    desc.op = FUSED_CONVOLUTION;
    desc.input = {1, 512, 8, 32};
    desc.output = {1, 16, 8, 32};
    desc.pads = {{0, 0}, {0, 0}};
    node_ptr node = make_window_node(desc);
    post_of(*node)->set_fused_pooling_type(MAXPOOL);
    offload_v4 checker;
    int count = -1;
    EXPECT_EQ(checker.get_x_split_num_conv(*node, count), ZUN_NN_ERR_INVALID);

    post_of(*node)->set_fused_pooling_type(NOP);
    EXPECT_EQ(checker.get_x_split_num_conv(*node, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 6);  // m = 3, then 1 row further each: rests 7, 6, 5, 4, 3
}

TEST(VornOffloadYSplit, SliceThatNeverAdvancesAroundAFusedPooling) {
    // A 1 x 1 transposed convolution: y = 2 columns fit, the pooling lowers
    // them to 1, which covers nothing beyond the overlap of 1.
    window_desc desc;
    desc.op = FUSED_DECONV;
    desc.input = {1, 1024, 16, 8};
    desc.weight = {16, 1024, 1, 1};
    desc.kernel = {1, 1};
    desc.output = {1, 16, 16, 8};
    desc.pads = {{0, 0}, {0, 1}};
    node_ptr node = make_window_node(desc);
    post_of(*node)->set_fused_pooling_type(MAXPOOL);
    offload_v4 checker;
    int count = -1;
    EXPECT_EQ(checker.get_y_split_num_conv(*node, count), ZUN_NN_ERR_INVALID);
}

TEST(VornOffloadYSplit, StopsGrowingAtSixteenBits) {
    // Rows of 8 bits in an input TCM of 4 GiB: every width fits, but the
    // 16-bit count stops at 65535 columns instead of wrapping for ever.
    vorn_limits::values values = vorn_limits::common_values();
    values.conv_input_channel_slice = 8;
    values.mem_row_alignment = 1;
    values.tcm_input_size = 0x7FFFFFFF;
    values.tcm_output_size = 0x7FFFFFFF;
    zun_test_limits limits(values);
    window_desc desc;
    desc.input = {1, 1, 1, 70000};
    desc.weight = {16, 1, 1, 1};
    desc.kernel = {1, 1};
    desc.output = {1, 16, 1, 70000};
    desc.pads = {};
    node_ptr node = make_window_node(desc);
    offload_v4 checker(&limits);
    int count = -1;
    EXPECT_EQ(checker.get_y_split_num_conv(*node, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 2);  // 65535 columns, then the remaining 4465
}

// ---- FIFOs ----

struct fifo_case {
    const char* name;
    int channels;
    bool bias_nonzero;
    int input_offset;
    bool batch_norm;
    zun_nn_fused_activation activation;
    bool ok;
};

void PrintTo(const fifo_case& c, std::ostream* os) { *os << c.name; }

const fifo_case kFifos[] = {
    {"nothing_to_stream", 1024, false, 0, false, ZUN_NN_ACT_NONE, true},
    {"bias_257_channels", 257, true, 0, false, ZUN_NN_ACT_NONE, false},
    {"bias_256_channels", 256, true, 0, false, ZUN_NN_ACT_NONE, true},
    {"zero_bias_unused", 1024, false, 0, false, ZUN_NN_ACT_NONE, true},
    {"zero_bias_with_input_offset", 257, false, 3, false, ZUN_NN_ACT_NONE, false},
    {"batch_norm_257_channels", 257, false, 0, true, ZUN_NN_ACT_NONE, false},
    {"batch_norm_256_channels", 256, false, 0, true, ZUN_NN_ACT_NONE, true},
    {"prelu_513_channels", 513, false, 0, false, ZUN_NN_ACT_PRELU, false},
    {"custom_prelu_512_channels", 512, false, 0, false, ZUN_NN_ACT_CUSTOM_PRELU, true},
};

class VornOffloadFifo : public ::testing::TestWithParam<fifo_case> {};

TEST_P(VornOffloadFifo, PerChannelValuesFit) {
    const fifo_case& c = GetParam();
    window_desc desc;
    desc.op = FUSED_CONVOLUTION;
    desc.output = {1, c.channels, 8, 8};
    node_ptr node = make_window_node(desc);
    const std::vector<int32_t> bias(static_cast<size_t>(c.channels), c.bias_nonzero ? 5 : 0);
    attach(*node, ZUN_NN_PORT_INPUT, 2, make_tensor<int32_t>(ZUN_NN_INT32, {c.channels}, bias));
    node->get_tensor(ZUN_NN_PORT_INPUT, 0)->quantization().encoding.offset = c.input_offset;
    post_of(*node)->set_fused_bn(c.batch_norm);
    post_of(*node)->set_fused_activation(c.activation);
    offload_v4 checker;
    bool ok = true;
    EXPECT_EQ(checker.check_actv_streaming_FIFO(*node, ok), ZUN_NN_SUCCESS);
    EXPECT_EQ(ok, c.ok);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadFifo, ::testing::ValuesIn(kFifos), zun_test_row_name());

TEST(VornOffloadFifo, NeverSetsTheFlag) {
    node_ptr node = make_window_node({});
    offload_v4 checker;
    bool ok = false;
    EXPECT_EQ(checker.check_actv_streaming_FIFO(*node, ok), ZUN_NN_SUCCESS);
    EXPECT_FALSE(ok);
}

TEST(VornOffloadFifo, BiasWithoutDataCannotBeTested) {
    node_ptr node = make_window_node({});
    attach(*node, ZUN_NN_PORT_INPUT, 2, make_empty_tensor(ZUN_NN_INT32, {16}));
    offload_v4 checker;
    bool ok = true;
    EXPECT_EQ(checker.check_actv_streaming_FIFO(*node, ok), ZUN_NN_ERR_INVALID);
}

// ---- row sizes ----

struct size_case {
    const char* name;
    int rows, width, channels, bits, slice, extra, ra;
    int status;
    int input_size;
    int output_size;
};

void PrintTo(const size_case& c, std::ostream* os) { *os << c.name; }

const size_case kSizes[] = {
    // 2 slices x align(64 + 64 x 32, 128) = 4352 bits a row, 4 rows.
    {"odd_first_pad_adds_64_bits", 3, 32, 16, 8, 8, 64, 16, ZUN_NN_SUCCESS, 17408, 4096},
    {"even_first_pad", 3, 32, 16, 8, 8, 0, 16, ZUN_NN_SUCCESS, 16384, 4096},
    // Narrow: align(4 x 8 x 32, 128) = 1024; extra plays no part.
    {"narrow_channels", 3, 32, 4, 8, 8, 64, 16, ZUN_NN_SUCCESS, 4096, 1024},
    // 16 output slices count as 8.
    {"output_slices_capped_at_8", 2, 32, 128, 8, 8, 0, 16, ZUN_NN_SUCCESS, 65536, 16384},
    {"zero_slice", 3, 32, 16, 8, 0, 0, 16, ZUN_NN_ERR_INVALID, -1, -1},
    {"zero_alignment", 3, 32, 16, 8, 8, 0, 0, ZUN_NN_ERR_INVALID, -1, -1},
};

class VornOffloadSizes : public ::testing::TestWithParam<size_case> {};

TEST_P(VornOffloadSizes, RowFormulas) {
    const size_case& c = GetParam();
    offload_v4 checker;
    int input = -1;
    int output = -1;
    EXPECT_EQ(checker.compute_input_size_conv(c.rows, c.width, c.channels, c.bits, c.slice, c.extra, c.ra, input),
              c.status);
    EXPECT_EQ(checker.compute_output_size_conv(c.rows, c.width, c.channels, c.bits, c.slice, c.ra, output), c.status);
    EXPECT_EQ(input, c.input_size);
    EXPECT_EQ(output, c.output_size);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadSizes, ::testing::ValuesIn(kSizes), zun_test_row_name());

// ---- equivalent convolution of a transposed one ----

struct padding_case {
    const char* name;
    std::vector<int> kernel;
    std::vector<int> dilation;
    pads_t pads;
    int status;
    pads_t converted;
};

void PrintTo(const padding_case& c, std::ostream* os) { *os << c.name; }

const padding_case kPaddings[] = {
    {"pads_1_1_stay", {16, 16, 3, 3}, {1, 1}, {{1, 1}, {1, 1}}, ZUN_NN_SUCCESS, {{1, 1}, {1, 1}}},
    {"pads_0_0_become_2_2", {16, 16, 3, 3}, {1, 1}, {{0, 0}, {0, 0}}, ZUN_NN_SUCCESS, {{2, 2}, {2, 2}}},
    {"empty_pads_start_at_zero", {16, 16, 3, 3}, {1, 1}, {}, ZUN_NN_SUCCESS, {{2, 2}, {2, 2}}},
    {"dilated", {16, 16, 3, 5}, {2, 1}, {{1, 0}, {0, 3}}, ZUN_NN_SUCCESS, {{3, 4}, {4, 1}}},
    {"missing_pair_starts_at_zero", {16, 16, 3, 3}, {1, 1}, {{1, 1}}, ZUN_NN_SUCCESS, {{1, 1}, {2, 2}}},
    {"kernel_without_positions", {16, 16}, {}, {{1, 1}}, ZUN_NN_SUCCESS, {{1, 1}}},
    {"dilation_list_too_short", {16, 16, 3, 3}, {1}, {{1, 1}, {1, 1}}, ZUN_NN_ERR_INVALID, {{1, 1}, {1, 1}}},
};

class VornOffloadDeconvPadding : public ::testing::TestWithParam<padding_case> {};

TEST_P(VornOffloadDeconvPadding, PadsOfTheEquivalentConvolution) {
    const padding_case& c = GetParam();
    offload_v4 checker;
    pads_t pads = c.pads;
    EXPECT_EQ(checker.get_deconv_updated_padding(c.kernel, c.dilation, pads), c.status);
    EXPECT_EQ(pads, c.converted);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadDeconvPadding, ::testing::ValuesIn(kPaddings),
                         zun_test_row_name());

struct window_case {
    const char* name;
    std::vector<int> input;
    std::vector<int> stride;
    pads_t pads;
    int oreq_size;
    int status;
    std::vector<int> oreq;
};

void PrintTo(const window_case& c, std::ostream* os) { *os << c.name; }

const window_case kWindows[] = {
    // (3 - 1) x 2 + 2 x 1 - min(1, 1) + 1 = 6.
    {"stride_2", {1, 16, 32, 32}, {2, 2}, {{1, 1}, {1, 1}}, 4, ZUN_NN_SUCCESS, {-1, -1, 6, 6}},
    // A kernel as wide as the input takes the sum of the pads: 4 + 2 - 2 + 1.
    {"kernel_covers_the_input", {1, 16, 3, 32}, {2, 2}, {{1, 1}, {0, 3}}, 4, ZUN_NN_SUCCESS, {-1, -1, 5, 7}},
    {"empty_pads", {1, 16, 32, 32}, {2, 2}, {}, 4, ZUN_NN_ERR_INVALID, {-1, -1, -1, -1}},
    {"empty_strides", {1, 16, 32, 32}, {}, {{1, 1}, {1, 1}}, 4, ZUN_NN_ERR_INVALID, {-1, -1, -1, -1}},
    {"empty_window", {1, 16, 32, 32}, {2, 2}, {{1, 1}, {1, 1}}, 0, ZUN_NN_ERR_INVALID, {}},
};

class VornOffloadDeconvWindow : public ::testing::TestWithParam<window_case> {};

TEST_P(VornOffloadDeconvWindow, OutputWindowOfTheEquivalentConvolution) {
    const window_case& c = GetParam();
    offload_v4 checker;
    std::vector<int> oreq(static_cast<size_t>(c.oreq_size), -1);
    EXPECT_EQ(checker.get_internal_deconv_param({16, 16, 3, 3}, {1, 1}, true, c.input, oreq, c.stride, c.pads),
              c.status);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(oreq, c.oreq);
    }
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadDeconvWindow, ::testing::ValuesIn(kWindows), zun_test_row_name());

}  // namespace
