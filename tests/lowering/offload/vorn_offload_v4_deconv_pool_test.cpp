// Transposed-convolution and pooling checks: check_deconv, check_pool and
// its three pool rules, and check_global_avgpool_split, with the version-4
// limits (average-pool window 256, pool elements of at most 2 bytes, W 2048,
// TCMs of 49152 bytes, row alignment 16 bytes, input TCM rows of 8 bytes).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "tests/lowering/offload/vorn_offload_test_util.h"

namespace {

using namespace zun_test;

// ---- check_deconv ----

const std::vector<const char*> kDeconvRules = {"not supported", "deconv", "group conv", "conv pool offload"};

// A row works in two steps: desc changes the window description before the node is built from it,
// and node then changes the finished node, which is how rows reach properties such as the output
// padding.
struct deconv_case {
    const char* name;
    desc_edit desc;
    node_edit node;
    int status;
    std::string line;  // the one rule line, or "" for none
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as
// deconv_case. A failing row is then printed by its name instead of as raw bytes.
void PrintTo(const deconv_case& c, std::ostream* os) { *os << c.name; }

// Replaces the whole list, so a row can also give it an unusual length, such as the single entry
// {5}. The cast result is used without a test, so the node must carry deconvolution properties.
void output_padding(zun_nn_node& node, std::vector<int> list) {
    dynamic_cast<zun_nn_deconv_properties*>(node.properties())->output_padding() = std::move(list);
}

// Apart from the rows that end in an error status, each row breaks at most one rule, so the
// expected line tells which check decided.
const deconv_case kDeconv[] = {
    // 1024 + 1023 x (2 - 1) = 2047 zero-inserted columns: within W 2048.
    {"stride_2_on_1024_columns",
     [](window_desc& s) {
         s.input = {1, 16, 1024, 1024};
         s.output = {1, 16, 2047, 2047};
         s.stride = {2, 2};
     },
     no_node_edit, ZUN_NN_SUCCESS, ""},
    {"stride_2_on_1025_columns",
     [](window_desc& s) {
         // One column more than the row above: 1025 + 1024 x (2 - 1) = 2049 zero-inserted columns,
         // just beyond W 2048.
         s.input = {1, 16, 1025, 1025};
         s.output = {1, 16, 2049, 2049};
         s.stride = {2, 2};
     },
     no_node_edit, ZUN_NN_SUCCESS, "INFO: deconv offload : cannot offload. input W/H too large."},
    {"narrow_input", [](window_desc& s) {
         // The weight's second dimension follows the input down to 4 channels, so that the two
         // shapes still agree and the narrow input is what the check reports.
         s.input = {1, 4, 32, 32};
         s.weight = {16, 4, 3, 3};
     },
     no_node_edit, ZUN_NN_SUCCESS,
     "INFO: deconv does not support sub slice mode, cannot be offloaded if input channel size is less than 8B."},
    {"grouped", [](window_desc& s) { s.group = 2; }, no_node_edit, ZUN_NN_SUCCESS,
     "INFO: group conv cannot be offloaded ."},
    {"output_padding_0_1", [](window_desc&) {}, [](zun_nn_node& n) { output_padding(n, {0, 1}); }, ZUN_NN_SUCCESS,
     "INFO: deconv_offload v4: cannot offload. deconv output padding is not supported in vORN"},
    {"output_padding_1_0", [](window_desc&) {}, [](zun_nn_node& n) { output_padding(n, {1, 0}); }, ZUN_NN_SUCCESS,
     "INFO: deconv_offload v4: cannot offload. deconv output padding is not supported in vORN"},
    {"output_padding_0_0", [](window_desc&) {}, [](zun_nn_node& n) { output_padding(n, {0, 0}); }, ZUN_NN_SUCCESS,
     ""},
    // Entry 1 is missing (counts as 0) and entry 0 is read only from two entries on.
    {"output_padding_of_one_entry", [](window_desc&) {}, [](zun_nn_node& n) { output_padding(n, {5}); },
     ZUN_NN_SUCCESS, ""},
    {"input_type_without_a_pair", [](window_desc& s) { s.in_type = ZUN_NN_INT32; }, no_node_edit, ZUN_NN_SUCCESS,
     "INFO: Input/weight datatype to deconv not supported."},
    {"window_rule", [](window_desc& s) { s.stride = {9, 1}; }, no_node_edit, ZUN_NN_SUCCESS,
     "INFO: conv pool offload : cannot offload. stride/dilation too large."},
    // The equivalent convolution's output window needs the padding pairs.
    {"empty_padding_reaches_the_tiling_search", [](window_desc& s) { s.pads = {}; }, no_node_edit,
     ZUN_NN_ERR_INVALID, ""},
    {"missing_weight", [](window_desc& s) { s.weight = {}; }, no_node_edit, ZUN_NN_ERR_INVALID, ""},
};

class VornOffloadDeconv : public ::testing::TestWithParam<deconv_case> {};

// Builds the node from the edited description, runs check_deconv and compares the status and the
// rule line. A row without a line makes no statement about the offloadable flag, because the flag
// is tested only together with a line.
TEST_P(VornOffloadDeconv, Decision) {
    const deconv_case& c = GetParam();
    window_desc desc;
    // Set before the row's edit runs, so the edit has the last word on each field of the
    // description.
    desc.op = DECONV;
    c.desc(desc);
    node_ptr node = make_window_node(desc);
    // The data type line quotes the node's name ("Input/weight datatype to deconv not
    // supported."), so this name is part of the expected text. Another name would fail the row
    // input_type_without_a_pair.
    node->name() = "deconv";
    c.node(*node);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        // Starts as true so that a refusal has to be written by the check itself. A false left
        // over from the start would otherwise look like a refusal.
        r.offloadable = true;
        return checker.check_deconv(*node, r.offloadable, r.needs_split);
    });
    EXPECT_EQ(a.status, c.status);
    if (!c.line.empty()) {
        EXPECT_FALSE(a.offloadable);
    }
    expect_rule_line(a, kDeconvRules, c.line);
}

// The prefix names the generated suite VornOffload/VornOffloadDeconv. The plain TEST below belongs
// to the separate suite VornOffloadDeconv, so the two do not mix fixtures, and a test filter has
// to cover both names.
INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadDeconv, ::testing::ValuesIn(kDeconv), zun_test_row_name());

// Compares the whole log instead of going through expect_rule_line, because the blank between the
// two line ends is the point here. It also runs the output padding rule on the fused operator,
// which the table does not do.
TEST(VornOffloadDeconv, OutputPaddingLineKeepsItsTrailingBlank) {
    window_desc desc;
    desc.op = FUSED_DECONV;
    node_ptr node = make_window_node(desc);
    output_padding(*node, {0, 1});
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        return checker.check_deconv(*node, r.offloadable, r.needs_split);
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(a.log, "INFO: deconv_offload v4: cannot offload. deconv output padding is not supported in vORN\n \n");
}

// ---- check_pool ----

// A 2 x 2 pool of stride 2 over [1, 16, 32, 32] without padding.
window_desc pool_desc(zun_nn_op_type op) {
    // The output follows from the window: (32 - 2) / 2 + 1 = 16 rows and columns. The weight is
    // cleared because a pool has none. Empty pads are accepted here, whereas the deconvolution
    // table expects an error for them. A row that changes the kernel or the input sets the output
    // itself where it matters.
    window_desc s;
    s.op = op;
    s.weight = {};
    s.output = {1, 16, 16, 16};
    s.kernel = {2, 2};
    s.stride = {2, 2};
    s.pads = {};
    return s;
}

// Has the signature of a node edit, so rows pass it by name. Without it an average pool is refused
// by the count_include_pad rule before a row could show anything about its window.
void include_padding(zun_nn_node& node) {
    dynamic_cast<zun_nn_pool_properties*>(node.properties())->include_padding() = true;
}

// Post-processing values of a fused pool: count values of type `type`, the
// scales in the second half, attached on input port 2; fused batch norm on.
void fused_bn_values(zun_nn_node& node, zun_nn_data_type type, const std::vector<float>& values) {
    // The count becomes the channel dimension of the tensor. The values {0, 0, 2, -3} give count
    // 4, with 2 and -3 as the scales, while three values cannot be halved and lead to an error
    // status.
    const int32_t count = static_cast<int32_t>(values.size());
    tensor_ptr tensor;
    if (type == ZUN_NN_FLOAT32) {
        tensor = make_tensor<float>(type, {1, count, 1, 1}, values);
    } else if (type == ZUN_NN_INT32) {
        // Each float is converted to int32_t here. A NaN has no integer value, so a row that uses
        // kNaN must ask for ZUN_NN_FLOAT32.
        tensor = make_tensor<int32_t>(type, {1, count, 1, 1}, std::vector<int32_t>(values.begin(), values.end()));
    } else {
        // The given values serve only as a count on this path. The row that comes here expects an
        // error because of the type, whatever the contents are.
        tensor = make_tensor(type, {1, count, 1, 1});  // zero-filled
    }
    // Has to come before the move below, which empties the pointer. A failed ASSERT leaves only
    // this helper, so the calling test would still run on with a node that lacks the tensor.
    ASSERT_NE(tensor, nullptr);
    attach(node, ZUN_NN_PORT_INPUT, 2, std::move(tensor));
    post_of(node)->set_fused_bn(true);
}

const std::vector<const char*> kPoolRules = {"pool", "conv pool offload", "GELU", "Swish"};

// status and offloadable are separate expectations: a refusal is still ZUN_NN_SUCCESS with
// offloadable false, and an error status means that no decision was reached. The flag of an error
// row is therefore not compared.
struct pool_case {
    const char* name;
    zun_nn_op_type op;
    desc_edit desc;
    node_edit node;
    int status;
    bool offloadable;
    std::string line;  // the one rule line, or "" for none
};

void PrintTo(const pool_case& c, std::ostream* os) { *os << c.name; }

// A NaN compares false with 0, so it does not count as a negative scale. The row with {-1, -1, 2,
// NaN} pins this, and also that negative values in the first half do no harm.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Several rows expect false with an empty line. These pin refusals that print no rule line, so a
// new message in one of those paths would fail the row although the decision stays the same.
const pool_case kPools[] = {
    {"maxpool", MAXPOOL, [](window_desc&) {}, no_node_edit, ZUN_NN_SUCCESS, true, ""},
    {"tf32_input_refused_silently", MAXPOOL, [](window_desc&) {},
     [](zun_nn_node& n) { n.get_tensor(ZUN_NN_PORT_INPUT, 0)->quantization().type = ZUN_NN_QUANT_TF32; },
     ZUN_NN_SUCCESS, false, ""},
    {"avgpool_excluding_padding", AVGPOOL, [](window_desc&) {}, no_node_edit, ZUN_NN_SUCCESS, false,
     "INFO: pool_offload v4: average pool with count_include_pad = 0 is not supported in vORN."},
    {"avgpool_including_padding", AVGPOOL, [](window_desc&) {}, include_padding, ZUN_NN_SUCCESS, true, ""},
    {"avgpool_window_above_256", AVGPOOL,
     [](window_desc& s) {
         // 17 x 16 = 272 elements, above the limit of 256. Padding is included so that the window
         // rule is the one that answers.
         s.kernel = {17, 16};
         s.output = {1, 16, 1, 1};
     },
     include_padding, ZUN_NN_SUCCESS, false,
     "INFO:  pool cannot be offloaded if kernel window size is larger than 256."},
    {"fused_avgpool_over_its_whole_input_beyond_the_window", FUSED_AVGPOOL,
     [](window_desc& s) {
         // 32 x 32 = 1024 elements is beyond 256, yet no line is expected. The special-parameter
         // check lets a fused average pool over its whole input pass, as a test below shows, so
         // the refusal comes from a check that prints nothing.
         s.kernel = {32, 32};
         s.output = {1, 16, 1, 1};
     },
     include_padding, ZUN_NN_SUCCESS, false, ""},
    {"fused_avgpool_over_its_whole_input_within_the_window", FUSED_AVGPOOL,
     [](window_desc& s) {
         // The input shrinks together with the kernel, so the window still covers all of it. 16 x
         // 16 = 256 elements is exactly the limit, which is still allowed.
         s.input = {1, 16, 16, 16};
         s.kernel = {16, 16};
         s.output = {1, 16, 1, 1};
     },
     include_padding, ZUN_NN_SUCCESS, true, ""},
    {"wide_elements", MAXPOOL, [](window_desc& s) { s.in_type = ZUN_NN_INT32; }, no_node_edit, ZUN_NN_SUCCESS, false,
     "INFO: pool offload: only support 8/16 bit."},
    {"bias_of_another_length", FUSED_MAXPOOL, [](window_desc&) {},
     [](zun_nn_node& n) { attach(n, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_INT32, {8})); }, ZUN_NN_SUCCESS, false,
     ""},
    {"fused_bn_scales_not_negative", FUSED_MAXPOOL, [](window_desc&) {},
     [](zun_nn_node& n) { fused_bn_values(n, ZUN_NN_FLOAT32, {-1, -1, 2, kNaN}); }, ZUN_NN_SUCCESS, true, ""},
    {"fused_bn_negative_scale", FUSED_MAXPOOL, [](window_desc&) {},
     [](zun_nn_node& n) { fused_bn_values(n, ZUN_NN_INT32, {0, 0, 2, -3}); }, ZUN_NN_SUCCESS, false, ""},
    {"fused_bn_odd_count", FUSED_MAXPOOL, [](window_desc&) {},
     [](zun_nn_node& n) { fused_bn_values(n, ZUN_NN_FLOAT32, {1, 1, 1}); }, ZUN_NN_ERR_INVALID, false, ""},
    {"fused_bn_of_another_type", FUSED_MAXPOOL, [](window_desc&) {},
     [](zun_nn_node& n) { fused_bn_values(n, ZUN_NN_INT16, {1, 1, 1, 1}); }, ZUN_NN_ERR_INVALID, false, ""},
    {"fused_bn_data_shorter_than_its_count", FUSED_MAXPOOL, [](window_desc&) {},
     [](zun_nn_node& n) {
         fused_bn_values(n, ZUN_NN_FLOAT32, {1, 1, 1, 1});
         // Four floats need 16 bytes. With 12 the shape promises one value more than the storage
         // holds, and the check must report an error before it reads the scales.
         n.get_tensor(ZUN_NN_PORT_INPUT, 2)->storage().byte_size = 12;
     },
     ZUN_NN_ERR_INVALID, false, ""},
    {"window_rule", MAXPOOL, [](window_desc& s) { s.dilation = {1, 9}; }, no_node_edit, ZUN_NN_SUCCESS, false,
     "INFO: conv pool offload : cannot offload. stride/dilation too large."},
    {"gelu_over_range", FUSED_MAXPOOL, [](window_desc&) {},
     [](zun_nn_node& n) {
         // The rule needs both the activation and the output's fmax. 30 lies above the GELU limit
         // of 28.
         post_of(n)->set_fused_activation(ZUN_NN_ACT_GELU);
         n.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization().encoding.fmax = 30.0f;
     },
     ZUN_NN_SUCCESS, false, "INFO:  GELU fused Activations with fmax greater than 28 cannot be offloaded."},
};

class VornOffloadPool : public ::testing::TestWithParam<pool_case> {};

// Same path as the deconvolution test, with pool_desc as the starting point and a flag that is
// compared for each row whose status is success.
TEST_P(VornOffloadPool, Decision) {
    const pool_case& c = GetParam();
    window_desc desc = pool_desc(c.op);
    c.desc(desc);
    node_ptr node = make_window_node(desc);
    c.node(*node);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        // Starts as the opposite of the expected answer, so a check that forgets to write the flag
        // fails in both directions.
        r.offloadable = !c.offloadable;
        return checker.check_pool(*node, r.offloadable);
    });
    EXPECT_EQ(a.status, c.status);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(a.offloadable, c.offloadable);
    }
    expect_rule_line(a, kPoolRules, c.line);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadPool, ::testing::ValuesIn(kPools), zun_test_row_name());

// Calls the rule alone, because check_pool refuses this window for another reason. The 32 x 32
// kernel equals the input and has 1024 elements, yet the rule must accept it and print nothing.
TEST(VornOffloadPool, SpecialParamSkipsTheWindowOfAWholeInputFusedPool) {
    window_desc desc = pool_desc(FUSED_AVGPOOL);
    desc.kernel = {32, 32};
    node_ptr node = make_window_node(desc);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) { return checker.check_pool_special_param(*node, r.ok); });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.log, "");
}

// One flag goes through both calls: it starts false and must become true for the plain pool, then
// must be cleared for the fused convolution. Each call thus has to write it. The convolution is a
// fused node without a pool record, which is an error and not a refusal.
TEST(VornOffloadPool, PpTensorOfANodeWithoutFusedPoolRecord) {
    offload_v4 checker;
    bool ok = false;
    node_ptr plain = make_window_node(pool_desc(MAXPOOL));
    EXPECT_EQ(checker.check_pool_pp_tensor(*plain, ok), ZUN_NN_SUCCESS);
    EXPECT_TRUE(ok);
    window_desc desc;
    desc.op = FUSED_CONVOLUTION;
    node_ptr conv = make_window_node(desc);
    EXPECT_EQ(checker.check_pool_pp_tensor(*conv, ok), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(ok);
}

// ---- check_global_avgpool_split ----

struct global_case {
    const char* name;
    zun_nn_tensor_shape input;
    int status;
    bool ok;
    // Compared with the complete log, so both line ends belong to the expected text.
    std::string log;
};

void PrintTo(const global_case& c, std::ostream* os) { *os << c.name; }

// A block holds whole columns and its elements must fit the average-pool window. 7 x 49 = 343 is
// above 256 and has to be split, while 300 rows exceed 256 even with one column, so no split
// exists. In the eight-channel row, 392 = 24 x 16 + 8 misses the alignment of 16. The last refused
// row needs 32768 bytes x 16 rows = 524288 bytes, far more than 49152.
const global_case kGlobal[] = {
    // l = 7 columns of 7 rows, m = 7 blocks; rows of 2 x 512 bits; block
    // offsets 7 x 112 = 784 and 16 bytes, both multiples of 16.
    {"sixteen_channels_7_by_49", {1, 16, 7, 49}, ZUN_NN_SUCCESS, true, ""},
    // One slice of 8 channels: block offset 7 x 56 = 392 bytes.
    {"eight_channels_offsets_unaligned", {1, 8, 7, 49}, ZUN_NN_SUCCESS, false,
     "INFO:  global avgpool cannot be offloaded as split offsets not aligned.\n\n"},
    // Narrow input: a column of 4 bytes aligns to 8.
    {"narrow_input_column_unaligned", {1, 4, 8, 32}, ZUN_NN_SUCCESS, false,
     "INFO:  global avgpool cannot be offloaded as split offsets not aligned.\n\n"},
    {"height_above_the_window", {1, 16, 300, 4}, ZUN_NN_SUCCESS, false, ""},
    // 257 is prime: one column per block, 257 blocks.
    {"more_than_256_blocks", {1, 16, 1, 257}, ZUN_NN_SUCCESS, false,
     "INFO:  global avgpool cannot be offloaded as Y split not possible.\n\n"},
    // 256 slices x 1024 bits a row, 16 rows: beyond the input TCM.
    {"block_beyond_the_input_tcm", {1, 2048, 16, 16}, ZUN_NN_SUCCESS, false,
     "INFO:  global avgpool cannot be offloaded as Y split not possible.\n\n"},
    {"no_columns", {1, 16, 7, 0}, ZUN_NN_ERR_INVALID, false, ""},
    {"rank_three", {16, 7, 49}, ZUN_NN_ERR_INVALID, false, ""},
};

class VornOffloadGlobalSplit : public ::testing::TestWithParam<global_case> {};

// The flag starts as true and is compared for error rows too, so the check must clear it even when
// it returns ZUN_NN_ERR_INVALID.
TEST_P(VornOffloadGlobalSplit, ColumnBlocks) {
    const global_case& c = GetParam();
    window_desc desc = pool_desc(GLOBAL_AVERAGE_POOL);
    desc.input = c.input;
    // One output shape serves all rows; what varies between them is the input shape.
    desc.output = {1, 16, 1, 1};
    node_ptr node = make_window_node(desc);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        r.ok = true;
        return checker.check_global_avgpool_split(*node, r.ok);
    });
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadGlobalSplit, ::testing::ValuesIn(kGlobal), zun_test_row_name());

}  // namespace
