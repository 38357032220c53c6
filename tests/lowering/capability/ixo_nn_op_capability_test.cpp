/*
 * Checks how a tensor's rank, type and channel count turn a dimension form into a layout, and how
 * a node's layouts are put together from that. The tests climb from get_zun_layout for one tensor,
 * through lists of tensors and the table lookup, to require on whole nodes. Results are compared
 * as text: dimension order, channel block, bits per element, with ()/0/0 for a port without a
 * tensor. The output lists are appended to and not cleared, so several tests fill them beforehand
 * to see what a call adds or leaves alone.
 */
#include "lowering/capability/ixo_nn_op_capability.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "common/zun_test_graphs.h"
#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_param_names.h"
#include "ir/zun_nn_status.h"
#include "tests/lowering/capability/ixo_nn_op_capability_test_util.h"

using namespace zun_test;

namespace {

using cap = ixo_nn_op_capability;

// ---- a form at each rank ----

struct form_case {
    const char* name;
    // An int and not a dims_form, so that the table can also hold 16 and -1, which have to be
    // refused.
    int form;
    zun_nn_tensor_shape shape;
    int status;
    std::string layout;  // as described; for a failure, the untouched layout
};

void PrintTo(const form_case& c, std::ostream* os) { *os << c.name; }

// Has to be defined above kFormCases, which copies it while the file's constants are initialized
// in order. No successful row gives this text, so an overwritten layout shows up at once.
const std::string kUntouched = "(9)/9/9";

// At rank 1 the form does not matter: even DIMS_UNMAPPED and the value 16 succeed with (0)/0/0.
// From rank 2 on, an unknown form is unsupported, while a known form of fixed rank on another rank
// is invalid. DIMS_VECTOR accepts rank 4 here and returns a single-entry order; the mismatch is
// only caught by dims_form_2_tensor_layout. DIMS_NWHC_CFULL takes its block from dimension 1, so
// {1, 24, 3, 4} gives 24 and {2, 3} gives 3.
const form_case kFormCases[] = {
    {"vector_rank0", DIMS_VECTOR, {}, ZUN_NN_SUCCESS, "()/0/0"},
    {"vector_rank1", DIMS_VECTOR, {5}, ZUN_NN_SUCCESS, "(0)/0/0"},
    {"vector_rank4_single_entry", DIMS_VECTOR, {1, 2, 3, 4}, ZUN_NN_SUCCESS, "(0)/0/8"},
    {"vector_rank7_single_entry", DIMS_VECTOR, {1, 1, 1, 1, 1, 1, 2}, ZUN_NN_SUCCESS, "(0)/0/8"},
    {"nchw_rank2", DIMS_NCHW, {2, 3}, ZUN_NN_SUCCESS, "(0 1)/0/8"},
    {"nchw_rank6", DIMS_NCHW, {1, 2, 3, 4, 5, 6}, ZUN_NN_SUCCESS, "(0 1 2 3 4 5)/0/8"},
    {"nchw_rank7_unsupported", DIMS_NCHW, {1, 1, 1, 1, 1, 1, 2}, ZUN_NN_ERR_UNSUPPORTED, kUntouched},
    {"ncwh_rank2", DIMS_NCWH, {2, 3}, ZUN_NN_SUCCESS, "(1 0)/0/8"},
    {"ncwh_rank3", DIMS_NCWH, {2, 3, 4}, ZUN_NN_SUCCESS, "(0 2 1)/0/8"},
    {"ncwh_rank5", DIMS_NCWH, {1, 2, 3, 4, 5}, ZUN_NN_SUCCESS, "(0 1 2 4 3)/0/8"},
    {"ncw_rank3", DIMS_NCW, {2, 3, 4}, ZUN_NN_SUCCESS, "(0 1 2)/0/8"},
    {"ncw_rank2_wrong_rank", DIMS_NCW, {2, 3}, ZUN_NN_ERR_INVALID, kUntouched},
    {"ncw_rank4_wrong_rank", DIMS_NCW, {1, 2, 3, 4}, ZUN_NN_ERR_INVALID, kUntouched},
    {"ncw_rank7_wrong_rank", DIMS_NCW, {1, 1, 1, 1, 1, 1, 2}, ZUN_NN_ERR_INVALID, kUntouched},
    {"ncw_rank1_any_form_fits", DIMS_NCW, {4}, ZUN_NN_SUCCESS, "(0)/0/0"},
    {"nwc_rank3", DIMS_NWC, {2, 3, 4}, ZUN_NN_SUCCESS, "(0 2 1)/0/8"},
    {"cwn_rank3", DIMS_CWN, {2, 3, 4}, ZUN_NN_SUCCESS, "(1 2 0)/0/8"},
    {"wcn_rank3", DIMS_WCN, {2, 3, 4}, ZUN_NN_SUCCESS, "(2 1 0)/0/8"},
    {"wcn_rank5_wrong_rank", DIMS_WCN, {1, 2, 3, 4, 5}, ZUN_NN_ERR_INVALID, kUntouched},
    {"nwc_c8_rank3", DIMS_NWC_C8, {2, 16, 4}, ZUN_NN_SUCCESS, "(0 2 1)/8/8"},
    {"nwc_c8_rank4_wrong_rank", DIMS_NWC_C8, {1, 16, 4, 4}, ZUN_NN_ERR_INVALID, kUntouched},
    {"nd_rank4", DIMS_ND, {1, 2, 3, 4}, ZUN_NN_SUCCESS, "(0 1 2 3)/0/8"},
    {"nhwc_rank3", DIMS_NHWC, {1, 2, 3}, ZUN_NN_SUCCESS, "(0 2 1)/0/8"},
    {"nhwc_rank4", DIMS_NHWC, {1, 2, 3, 4}, ZUN_NN_SUCCESS, "(0 2 3 1)/0/8"},
    {"nhwc_rank6", DIMS_NHWC, {1, 2, 3, 4, 5, 6}, ZUN_NN_SUCCESS, "(0 2 3 4 5 1)/0/8"},
    {"nwhc_rank2", DIMS_NWHC, {2, 3}, ZUN_NN_SUCCESS, "(0 1)/0/8"},
    {"nwhc_rank3", DIMS_NWHC, {1, 2, 3}, ZUN_NN_SUCCESS, "(0 2 1)/0/8"},
    {"nwhc_rank4", DIMS_NWHC, {1, 2, 3, 4}, ZUN_NN_SUCCESS, "(0 3 2 1)/0/8"},
    {"nwhc_rank5_keeps_dim1_second", DIMS_NWHC, {1, 2, 3, 4, 5}, ZUN_NN_SUCCESS, "(0 1 4 3 2)/0/8"},
    {"nwhc_rank6", DIMS_NWHC, {1, 2, 3, 4, 5, 6}, ZUN_NN_SUCCESS, "(0 5 4 3 2 1)/0/8"},
    {"unmapped_rank2", DIMS_UNMAPPED, {2, 3}, ZUN_NN_ERR_UNSUPPORTED, kUntouched},
    {"unmapped_rank1", DIMS_UNMAPPED, {3}, ZUN_NN_SUCCESS, "(0)/0/0"},
    {"hwnc_rank2", DIMS_HWNC, {2, 3}, ZUN_NN_SUCCESS, "(0 1)/0/8"},
    {"hwnc_rank3", DIMS_HWNC, {2, 3, 4}, ZUN_NN_SUCCESS, "(2 0 1)/0/8"},
    {"hwnc_rank4", DIMS_HWNC, {1, 2, 3, 4}, ZUN_NN_SUCCESS, "(2 3 0 1)/0/8"},
    {"hwnc_rank6", DIMS_HWNC, {1, 2, 3, 4, 5, 6}, ZUN_NN_SUCCESS, "(2 3 4 5 0 1)/0/8"},
    {"cwhn_rank2", DIMS_CWHN, {2, 3}, ZUN_NN_SUCCESS, "(1 0)/0/8"},
    {"cwhn_rank4", DIMS_CWHN, {1, 2, 3, 4}, ZUN_NN_SUCCESS, "(1 3 2 0)/0/8"},
    {"cwhn_rank5", DIMS_CWHN, {1, 2, 3, 4, 5}, ZUN_NN_SUCCESS, "(1 4 3 2 0)/0/8"},
    {"nwhc_c8_rank4", DIMS_NWHC_C8, {1, 16, 3, 4}, ZUN_NN_SUCCESS, "(0 3 2 1)/8/8"},
    {"nwhc_c8_rank5", DIMS_NWHC_C8, {1, 16, 3, 4, 5}, ZUN_NN_SUCCESS, "(0 1 4 3 2)/8/8"},
    {"nwhc_cfull_24_channels", DIMS_NWHC_CFULL, {1, 24, 3, 4}, ZUN_NN_SUCCESS, "(0 3 2 1)/24/8"},
    {"nwhc_cfull_rank2", DIMS_NWHC_CFULL, {2, 3}, ZUN_NN_SUCCESS, "(0 1)/3/8"},
    {"nwhc_cfull_rank1", DIMS_NWHC_CFULL, {24}, ZUN_NN_SUCCESS, "(0)/0/0"},
    {"value_16_rank2", 16, {2, 3}, ZUN_NN_ERR_UNSUPPORTED, kUntouched},
    {"value_minus_1_rank4", -1, {1, 2, 3, 4}, ZUN_NN_ERR_UNSUPPORTED, kUntouched},
    {"value_16_rank1", 16, {3}, ZUN_NN_SUCCESS, "(0)/0/0"},
};

class IxoCapabilityForms : public ::testing::TestWithParam<form_case> {};

// A failing call must leave the caller's layout as it was, so the layout is compared in both
// outcomes and not only on success.
TEST_P(IxoCapabilityForms, LayoutForTheTensorRank) {
    const form_case& c = GetParam();
    // Every case uses 8-bit elements, which is why the expected strings end in 8 wherever a width
    // is set. Other widths are covered by the blocked cases further down.
    tensor_ptr tensor = make_empty_tensor(ZUN_NN_INT8, c.shape);
    zun_nn_data_layout layout = layout_of({9}, 9, 9);
    EXPECT_EQ(cap::get_zun_layout(static_cast<dims_form>(c.form), layout, *tensor), c.status);
    EXPECT_EQ(describe(layout), c.layout);
}

// The prefix registers this suite as Forms/IxoCapabilityForms. That keeps it apart from the plain
// TEST of the same name below, which does not use the fixture class.
INSTANTIATE_TEST_SUITE_P(Forms, IxoCapabilityForms, ::testing::ValuesIn(kFormCases), zun_test_row_name());

// The bit width follows the data type, not the layout the tensor had.
TEST(IxoCapabilityForms, BitWidthFromTheDataType) {
    for (const auto& [type, bits] : std::vector<std::pair<zun_nn_data_type, int>>{
             {ZUN_NN_INT16, 16}, {ZUN_NN_INT32, 32}, {ZUN_NN_INT4, 4}, {ZUN_NN_DOUBLE, 64}}) {
        tensor_ptr tensor = make_empty_tensor(type, {1, 8, 2, 2});
        // No type in the list is 3 bits wide, so a width copied from the tensor's stored layout
        // would be noticed.
        tensor->storage().layout.element_bits = 3;
        zun_nn_data_layout layout;
        // Double and the 4-bit type have no slice count in the table further down, but a blocked
        // form must still succeed for them. Only the width is checked here, not the block.
        ASSERT_EQ(cap::get_zun_layout(DIMS_NWHC_C8, layout, *tensor), ZUN_NN_SUCCESS);
        EXPECT_EQ(layout.element_bits, bits) << type;
    }
}

// ---- tables by accelerator version and data type ----

TEST(IxoCapabilityAlignment, ByVersion) {
    // Versions 1 and 2 need 256, 3 and 4 need 16, and everything else tried falls back to 8. The
    // values 0 and 5 sit just outside the known range, and the two integer limits show that
    // extreme versions take the same fallback.
    const std::vector<std::pair<int, uint32_t>> expected = {{-1, 8}, {0, 8}, {1, 256},     {2, 256},    {3, 16},
                                                            {4, 16}, {5, 8}, {INT_MIN, 8}, {INT_MAX, 8}};
    for (const auto& [version, alignment] : expected) {
        EXPECT_EQ(cap::get_required_alignment(version), alignment) << version;
    }
}

// For the 8-bit and 16-bit integers the count is what fits in 64 bits: 64 / 8 = 8 and 64 / 16 = 4.
// ZUN_NN_INT32 breaks that pattern with 8 elements. ZUN_NN_FLOAT16 has no count here, although a
// blocked form still gives it a block of 4 in kBlockedCases, so the two answers must not be
// derived from each other.
TEST(IxoCapabilityDataTypes, BitWidthAndSliceCount) {
    struct row {
        zun_nn_data_type type;
        int bits;
        int per_slice;  // 0: no slice form
    };
    const row rows[] = {
        {ZUN_NN_FLOAT32, 32, 0},
        {ZUN_NN_FLOAT16, 16, 0},
        {ZUN_NN_DOUBLE, 64, 0},
        {ZUN_NN_UINT8, 8, 8},
        {ZUN_NN_UINT16, 16, 4},
        {ZUN_NN_UINT32, 32, 0},
        {ZUN_NN_UINT64, 64, 0},
        {ZUN_NN_INT8, 8, 8},
        {ZUN_NN_INT16, 16, 4},
        {ZUN_NN_INT32, 32, 8},
        {ZUN_NN_INT64, 64, 0},
        {ZUN_NN_UINT4, 4, 0},
        {ZUN_NN_INT4, 4, 0},
        {ZUN_NN_DATA_TYPE_NOT_SET, 0, 0},
        {static_cast<zun_nn_data_type>(-1), 0, 0},
        {static_cast<zun_nn_data_type>(99), 0, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cap::get_bitwidth(r.type), r.bits) << r.type;
        // Starts at a value no row expects: an unsupported type must set the count to 0, not just
        // return the error.
        int count = -1;
        EXPECT_EQ(cap::get_num_element_per_slice(r.type, count),
                  r.per_slice != 0 ? ZUN_NN_SUCCESS : ZUN_NN_ERR_UNSUPPORTED)
            << r.type;
        EXPECT_EQ(count, r.per_slice) << r.type;
    }
}

// Block and width have to match as a pair: 8 goes with 8 or 32 bits, and 4 with 16 bits. Swapping
// them, as in 8 with 16 or 4 with 8, does not count, and neither does a full-channel block such as
// 24.
TEST(IxoCapabilityTerms, ChannelBlocked) {
    EXPECT_TRUE(cap::is_channel_blocked(layout_of({0, 3, 2, 1}, 8, 8)));
    EXPECT_TRUE(cap::is_channel_blocked(layout_of({0, 3, 2, 1}, 8, 32)));
    EXPECT_TRUE(cap::is_channel_blocked(layout_of({0, 3, 2, 1}, 4, 16)));
    EXPECT_FALSE(cap::is_channel_blocked(layout_of({0, 3, 2, 1}, 8, 16)));
    EXPECT_FALSE(cap::is_channel_blocked(layout_of({0, 3, 2, 1}, 4, 8)));
    EXPECT_FALSE(cap::is_channel_blocked(layout_of({0, 3, 2, 1}, 8, 4)));
    EXPECT_FALSE(cap::is_channel_blocked(layout_of({0, 3, 2, 1}, 24, 8)));
}

// ---- forms to layouts for a list of tensors ----

class IxoCapabilityFormLists : public ::testing::Test {
protected:
    // The three four-dimensional tensors have different element types, so a width taken from the
    // wrong tensor changes the result. The fixture owns the tensors and the calls get raw
    // pointers.
    tensor_ptr a = make_empty_tensor(ZUN_NN_INT8, {1, 8, 4, 4});
    tensor_ptr b = make_empty_tensor(ZUN_NN_INT16, {1, 8, 2, 2});
    tensor_ptr c = make_empty_tensor(ZUN_NN_INT32, {2, 3, 5, 7});
    tensor_ptr bias = make_empty_tensor(ZUN_NN_INT32, {8});
    // GoogleTest builds a new fixture for each test, so this starts empty unless the test fills it
    // first.
    std::vector<zun_nn_data_layout> layouts;
};

// An empty form list is not an error. Each tensor gets the identity order of its own rank with no
// block and no width, and a null tensor gets an empty layout.
TEST_F(IxoCapabilityFormLists, NoFormsGiveIdentityLayouts) {
    EXPECT_EQ(cap::dims_form_2_tensor_layout({a.get(), nullptr, bias.get()}, {}, layouts), ZUN_NN_SUCCESS);
    EXPECT_EQ(describe(layouts), "[(0 1 2 3)/0/0, ()/0/0, (0)/0/0]");
}

// A single form is spread over the whole list, but the width is still worked out per tensor: 8, 16
// and 32.
TEST_F(IxoCapabilityFormLists, OneFormForEveryTensor) {
    EXPECT_EQ(cap::dims_form_2_tensor_layout({a.get(), b.get(), c.get()}, {DIMS_NWHC}, layouts), ZUN_NN_SUCCESS);
    EXPECT_EQ(describe(layouts), "[(0 3 2 1)/0/8, (0 3 2 1)/0/16, (0 3 2 1)/0/32]");
}

// Two forms for three tensors is neither one for all nor one each. The count is checked before
// anything is appended, so the entry put in beforehand is all that remains.
TEST_F(IxoCapabilityFormLists, CountMismatchAppendsNothing) {
    layouts.push_back(layout_of({0}));
    EXPECT_EQ(cap::dims_form_2_tensor_layout({a.get(), b.get(), c.get()}, {DIMS_NWHC, DIMS_NCHW}, layouts),
              ZUN_NN_ERR_INVALID);
    EXPECT_EQ(describe(layouts), "[(0)/0/0]");
}

// The form in the null tensor's place is skipped along with it. If the null were dropped instead,
// bias would be paired with DIMS_NCHW and layouts would no longer line up with ports.
TEST_F(IxoCapabilityFormLists, NullTensorKeepsThePositionsOfTheOthers) {
    EXPECT_EQ(
        cap::dims_form_2_tensor_layout({a.get(), nullptr, bias.get()}, {DIMS_NWHC_C8, DIMS_NCHW, DIMS_VECTOR}, layouts),
        ZUN_NN_SUCCESS);
    EXPECT_EQ(describe(layouts), "[(0 3 2 1)/8/8, ()/0/0, (0)/0/0]");
}

// DIMS_VECTOR succeeds for rank 4 in get_zun_layout with a one-entry order, so the list function
// has to compare that order with the tensor's rank itself. The message must carry the tensor's
// name and both ranks.
TEST_F(IxoCapabilityFormLists, VectorOnAFourDimensionalTensorNamesTheRanks) {
    a->name() = "weights";
    int status = -1;
    const std::string log = log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        status = cap::dims_form_2_tensor_layout({bias.get(), a.get()}, {DIMS_VECTOR, DIMS_VECTOR}, layouts);
    });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(log, "Invalid layout of rank 1 for tensor weights of rank 4!")) << log;
    // What was appended before the failure stays.
    EXPECT_EQ(describe(layouts), "[(0)/0/0]");
}

// Here get_zun_layout itself refuses the tensor, so the rank message of the previous test is not
// reached. Nothing is logged even at info level, and no layout is appended.
TEST_F(IxoCapabilityFormLists, RankThreeFormOnRankFourFailsQuietly) {
    int status = -1;
    const std::string log = log_at(zun_nn_logging::LEVEL_INFO,
                                   [&] { status = cap::dims_form_2_tensor_layout({a.get()}, {DIMS_NCW}, layouts); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(log, "");
    EXPECT_TRUE(layouts.empty());
}

// ---- tensors of a node ----

TEST(IxoCapabilityTensors, OptionalPortWithoutTensorGivesNull) {
    node_ptr conv = make_op_node(CONV2D);
    zun_nn_tensor* in = put_tensor(*conv, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {1, 8, 4, 4});
    zun_nn_tensor* weight = put_tensor(*conv, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, {8, 8, 3, 3});
    // The null already in the list shows that tensors are added behind what is there. The null at
    // the end of the expected list is the third input port, which is optional and has no tensor.
    std::vector<zun_nn_tensor*> tensors = {nullptr};
    EXPECT_EQ(cap::get_tensors(*conv, ZUN_NN_PORT_INPUT, tensors), ZUN_NN_SUCCESS);
    EXPECT_EQ(tensors, (std::vector<zun_nn_tensor*>{nullptr, in, weight, nullptr}));

    std::vector<zun_nn_tensor*> outputs;
    // The convolution's output is a required port, so its missing tensor is an error where the
    // missing third input was not.
    EXPECT_EQ(cap::get_tensors(*conv, ZUN_NN_PORT_OUTPUT, outputs), ZUN_NN_ERR_INVALID);
}

// Only the weight is missing on the input side compared with the test above, which makes port 1 a
// required one.
TEST(IxoCapabilityTensors, RequiredPortWithoutTensorFails) {
    node_ptr conv = make_op_node(CONV2D);
    put_tensor(*conv, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {1, 8, 4, 4});
    std::vector<zun_nn_tensor*> tensors;
    EXPECT_EQ(cap::get_tensors(*conv, ZUN_NN_PORT_INPUT, tensors), ZUN_NN_ERR_INVALID);
}

// ---- capability table lookup ----

TEST(IxoCapabilityLookup, OperatorWithoutRowsWarnsAndKeepsTheForms) {
    // Transpose has no rows at all, which is reported with a warning but still counts as success.
    // The forms are filled beforehand with two different values, so clearing, replacing or
    // swapping them would be seen.
    node_ptr transpose = make_impl_node(TRANSPOSE, 1);
    ixo_dims_form_requirment forms{{DIMS_NCW}, {DIMS_CWN}};
    int status = -1;
    const std::string log =
        log_at(zun_nn_logging::LEVEL_WARNING, [&] { status = cap::get_require_dims_form(*transpose, forms); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(has_text(log, "cannot find special impl requirements, use default.")) << log;
    EXPECT_EQ(forms.inputs, std::vector<dims_form>{DIMS_NCW});
    EXPECT_EQ(forms.outputs, std::vector<dims_form>{DIMS_CWN});
}

// Softmax has rows, so the lookup needs the implementation number from the annotation. Without one
// it fails, where an operator without rows merely warns.
TEST(IxoCapabilityLookup, ListedOperatorWithoutAnnotationFails) {
    node_ptr softmax = make_op_node(SOFTMAX);
    softmax->set_target_info(nullptr);
    ixo_dims_form_requirment forms;
    EXPECT_EQ(cap::get_require_dims_form(*softmax, forms), ZUN_NN_ERR_INVALID);
}

// The operator is listed and only the number is unknown. That case is silent, unlike transpose
// above, and also leaves the caller's forms alone.
TEST(IxoCapabilityLookup, ImplementationWithoutRowLeavesTheFormsQuietly) {
    node_ptr softmax = make_impl_node(SOFTMAX, 2);
    ixo_dims_form_requirment forms{{DIMS_NCW}, {}};
    int status = -1;
    const std::string log =
        log_at(zun_nn_logging::LEVEL_INFO, [&] { status = cap::get_require_dims_form(*softmax, forms); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(log, "");
    EXPECT_EQ(forms.inputs, std::vector<dims_form>{DIMS_NCW});
    EXPECT_TRUE(forms.outputs.empty());
}

// ---- the default rule and the dispatch ----

TEST(IxoCapabilityDefaultRule, PresetFormsNeedBothSides) {
    // Rank 3 is needed because DIMS_NWC and DIMS_CWN accept no other rank above 1. The forms
    // differ per side, so mixing up inputs and outputs would change the orders.
    node_ptr softmax = make_impl_node(SOFTMAX, 1);
    put_tensor(*softmax, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT16, {2, 3, 4});
    put_tensor(*softmax, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT16, {2, 3, 4});

    zun_nn_layout_requirement both;
    EXPECT_EQ(cap::get_op_node_layout(*softmax, both, {{DIMS_NWC}, {DIMS_CWN}}), ZUN_NN_SUCCESS);
    // A softmax node also has two optional inputs, here without tensors.
    EXPECT_EQ(describe(both.inputs), "[(0 2 1)/0/16, ()/0/0, ()/0/0]");
    EXPECT_EQ(describe(both.outputs), "[(1 2 0)/0/16]");

    // With one side missing the table decides (DIMS_ND, with the bit width).
    zun_nn_layout_requirement one_side;
    EXPECT_EQ(cap::get_op_node_layout(*softmax, one_side, {{DIMS_NWC}, {}}), ZUN_NN_SUCCESS);
    EXPECT_EQ(describe(one_side.inputs), "[(0 1 2)/0/16, ()/0/0, ()/0/0]");
    EXPECT_EQ(describe(one_side.outputs), "[(0 1 2)/0/16]");
}

// Calls the default rule directly. Tensor collection fails on both sides, so no layout is made;
// this differs from a failing form, which leaves the layouts made before it in the list.
TEST(IxoCapabilityDefaultRule, MissingTensorsOnBothSides) {
    node_ptr conv = make_impl_node(CONV2D, 1);
    zun_nn_layout_requirement requirement;
    EXPECT_EQ(cap::get_superconv_like_op_layout(*conv, requirement), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(requirement.inputs.empty() && requirement.outputs.empty());
}

// With no forms found, the answer is the identity order without block or width. The blocked layout
// already on both tensors must not be carried over, since transpose is not a pass-through
// operator.
TEST(IxoCapabilityDispatch, TransposeGetsIdentityAfterTheWarning) {
    node_ptr transpose = make_impl_node(TRANSPOSE, 1);
    put_tensor(*transpose, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {1, 2, 3, 4}, layout_of({0, 3, 2, 1}, 8, 8));
    put_tensor(*transpose, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, {1, 4, 3, 2}, layout_of({0, 3, 2, 1}, 8, 8));
    const required r = require_logged(*transpose, zun_nn_logging::LEVEL_WARNING);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(has_text(r.log, "cannot find special impl requirements, use default.")) << r.log;
    EXPECT_EQ(r.inputs(), "[(0 1 2 3)/0/0]");
    EXPECT_EQ(r.outputs(), "[(0 1 2 3)/0/0]");
}

// Gives the same identity result as transpose but without any log, because softmax is listed and
// only implementation 2 has no row. The swapped order on the tensors makes a copied layout
// visible.
TEST(IxoCapabilityDispatch, SoftmaxWithoutRowGetsIdentityQuietly) {
    node_ptr softmax = make_impl_node(SOFTMAX, 2);
    put_tensor(*softmax, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {2, 3}, layout_of({1, 0}, 0, 8));
    put_tensor(*softmax, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, {2, 3}, layout_of({1, 0}, 0, 8));
    const required r = require_logged(*softmax, zun_nn_logging::LEVEL_INFO);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(r.inputs(), "[(0 1)/0/0, ()/0/0, ()/0/0]");
    EXPECT_EQ(r.outputs(), "[(0 1)/0/0]");
}

// Every pass-through operator hands input 0's layout to both sides, however
// unusual it is, and asks nothing of further ports.
class IxoCapabilityPassThrough : public ::testing::TestWithParam<zun_nn_op_type> {};

// Only input 0 gets a tensor. The output layout therefore has to come from that input, and a
// missing output tensor must not be an error.
TEST_P(IxoCapabilityPassThrough, InputLayoutOnBothSides) {
    node_ptr node = make_impl_node(GetParam(), 1);
    ASSERT_NE(node, nullptr);
    put_tensor(*node, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT16, {1, 8, 3, 3}, layout_of({0, 3, 2, 1}, 4, 16));
    const required r = require(*node);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 3 2 1)/4/16]");
    EXPECT_EQ(r.outputs(), "[(0 3 2 1)/4/16]");
}

// There is no layout to hand on without input 0, so the call must fail instead of inventing an
// identity one.
TEST_P(IxoCapabilityPassThrough, NeedsInputZero) {
    node_ptr node = make_impl_node(GetParam(), 1);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(require(*node).status, ZUN_NN_ERR_INVALID);
}

// An operator that becomes a pass-through belongs in this list, which runs both tests above for
// it. The lambda names each case after the operator instead of its index.
INSTANTIATE_TEST_SUITE_P(Ops, IxoCapabilityPassThrough,
                         ::testing::Values(NOP, RELU, QUANTIZE, DEQUANTIZE, SIGMOID, TANH, LOG, SQRT, CLIP),
                         [](const ::testing::TestParamInfo<zun_nn_op_type>& info) {
                             return zun_test_op_name(info.param);
                         });

TEST(IxoCapabilityDispatch, NopByNodeType) {
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    // The output of a is what b reads, and the output of b is what the output node reads. Giving
    // the two tensors different ranks, orders and widths shows which one each answer was taken
    // from.
    shape_tensor(g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), ZUN_NN_INT16, {2, 2}, layout_of({1, 0}, 0, 16));
    shape_tensor(g["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), ZUN_NN_INT8, {1, 2, 3}, layout_of({0, 2, 1}, 0, 8));

    // An output node asks for the identity of its input's rank, nothing else.
    const required out = require(*g["out"]);
    EXPECT_EQ(out.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(out.inputs(), "[(0 1 2)/0/0]");
    EXPECT_EQ(out.outputs(), "[]");

    // An input node succeeds with nothing asked on either side, so callers must cope with two
    // empty lists.
    const required in = require(*g["in"]);
    EXPECT_EQ(in.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(in.inputs(), "[]");
    EXPECT_EQ(in.outputs(), "[]");

    // As an ordinary operator node, b passes on the layout of its input tensor. Its own output
    // tensor has rank 3 and order (0 2 1), but the output side still gets (1 0)/0/16.
    const required op = require(*g["b"]);
    EXPECT_EQ(op.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(op.inputs(), "[(1 0)/0/16]");
    EXPECT_EQ(op.outputs(), "[(1 0)/0/16]");
}

// The identity layout needs the rank of the input tensor. This node is added without a producer,
// so there is no rank to read and the call fails.
TEST(IxoCapabilityDispatch, OutputNodeWithoutInputTensorFails) {
    zun_test_graph g = zun_test_empty_graph();
    zun_nn_node* out = zun_test_add_node(g, "out", 1, OUTPUT_NODE, NOP, 1, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(require(*out).status, ZUN_NN_ERR_INVALID);
}

}  // namespace

// ---- blocked forms by element width ----

// A blocked form holds one 64-bit slice of channels: 8 elements of 8 or
// 32 bits, 4 of 16 bits. A 16-bit block of 8 is a layout no tensor record
// can be written in, and every 16-bit convolution was refused for it.
struct blocked_case {
    const char* name;
    int form;
    zun_nn_data_type type;
    // Decides the block together with the channel count: for the same shape of 16 channels, 16-bit
    // types get a block of 4 and the others listed get 8.
    zun_nn_tensor_shape shape;
    std::string layout;
};
// This type sits outside the unnamed namespace, so its printer has to be at global scope too for
// GoogleTest to find it.
void PrintTo(const blocked_case& c, std::ostream* os) { *os << c.name; }

// Being divisible by the block is not enough. Twelve 16-bit channels would split into three blocks
// of 4 but stay unblocked, while 4 and 16 channels are blocked. In the unblocked rows only the
// block drops to 0; order, width and the success status stay the same, so a caller has to look at
// the block to tell.
const blocked_case kBlockedCases[] = {
    {"nwhc_c8_int8", DIMS_NWHC_C8, ZUN_NN_INT8, {1, 16, 3, 4}, "(0 3 2 1)/8/8"},
    {"nwhc_c8_uint8", DIMS_NWHC_C8, ZUN_NN_UINT8, {1, 16, 3, 4}, "(0 3 2 1)/8/8"},
    {"nwhc_c8_int16", DIMS_NWHC_C8, ZUN_NN_INT16, {1, 16, 3, 4}, "(0 3 2 1)/4/16"},
    {"nwhc_c8_uint16", DIMS_NWHC_C8, ZUN_NN_UINT16, {1, 16, 3, 4}, "(0 3 2 1)/4/16"},
    {"nwhc_c8_float16", DIMS_NWHC_C8, ZUN_NN_FLOAT16, {1, 16, 3, 4}, "(0 3 2 1)/4/16"},
    {"nwhc_c8_int32", DIMS_NWHC_C8, ZUN_NN_INT32, {1, 16, 3, 4}, "(0 3 2 1)/8/32"},
    {"nwhc_c8_float32", DIMS_NWHC_C8, ZUN_NN_FLOAT32, {1, 16, 3, 4}, "(0 3 2 1)/8/32"},
    {"nwc_c8_int16", DIMS_NWC_C8, ZUN_NN_INT16, {2, 16, 4}, "(0 2 1)/4/16"},
    {"nwc_c8_int8", DIMS_NWC_C8, ZUN_NN_INT8, {2, 16, 4}, "(0 2 1)/8/8"},
    // Channels the block cannot hold in a tensor record stay unblocked in
    // the same order; 4 channels of 16 bits fill their block.
    {"nwhc_c8_int16_12_channels", DIMS_NWHC_C8, ZUN_NN_INT16, {1, 12, 3, 4}, "(0 3 2 1)/0/16"},
    {"nwhc_c8_int16_4_channels", DIMS_NWHC_C8, ZUN_NN_INT16, {1, 4, 3, 4}, "(0 3 2 1)/4/16"},
    {"nwhc_c8_int8_12_channels", DIMS_NWHC_C8, ZUN_NN_INT8, {1, 12, 3, 4}, "(0 3 2 1)/0/8"},
    {"nwhc_c8_int32_4_channels", DIMS_NWHC_C8, ZUN_NN_INT32, {1, 4, 3, 4}, "(0 3 2 1)/0/32"},
    {"nwc_c8_int8_65_channels", DIMS_NWC_C8, ZUN_NN_INT8, {2, 65, 4}, "(0 2 1)/0/8"},
    // All channels in one block: the channel count, at any width.
    {"nwhc_cfull_int16_3_channels", DIMS_NWHC_CFULL, ZUN_NN_INT16, {1, 3, 4, 4}, "(0 3 2 1)/3/16"},
};

class IxoCapabilityBlockedForms : public ::testing::TestWithParam<blocked_case> {};

// Falling back to an unblocked layout is still a success, so the status is the same for every row
// and only the described layout tells the cases apart.
TEST_P(IxoCapabilityBlockedForms, OneSliceOfChannels) {
    const blocked_case& c = GetParam();
    tensor_ptr tensor = make_empty_tensor(c.type, c.shape);
    zun_nn_data_layout layout;
    ASSERT_EQ(cap::get_zun_layout(static_cast<dims_form>(c.form), layout, *tensor), ZUN_NN_SUCCESS);
    EXPECT_EQ(describe(layout), c.layout);
}

INSTANTIATE_TEST_SUITE_P(Widths, IxoCapabilityBlockedForms, ::testing::ValuesIn(kBlockedCases), zun_test_row_name());

// The blocked layout of every width that has one counts as channel-blocked,
// so the cost search and the rules see the 16-bit one as the 8-bit one.
TEST(IxoCapabilityBlockedForms, BlockedLayoutsAreChannelBlocked) {
    // These are the types for which get_num_element_per_slice succeeds. A floating-point type
    // would stop the test at that call, even though its layout can be blocked. Sixteen channels
    // are enough for each of them to get its block.
    for (zun_nn_data_type type : {ZUN_NN_INT8, ZUN_NN_UINT8, ZUN_NN_INT16, ZUN_NN_UINT16, ZUN_NN_INT32}) {
        tensor_ptr tensor = make_empty_tensor(type, {1, 16, 4, 4});
        zun_nn_data_layout layout;
        ASSERT_EQ(cap::get_zun_layout(DIMS_NWHC_C8, layout, *tensor), ZUN_NN_SUCCESS);
        EXPECT_TRUE(cap::is_channel_blocked(layout)) << type;
        int per_slice = 0;
        ASSERT_EQ(cap::get_num_element_per_slice(type, per_slice), ZUN_NN_SUCCESS);
        // Ties the two functions together: the block in the layout and the slice count must change
        // at the same time, or is_channel_blocked and the layouts would disagree.
        EXPECT_EQ(layout.channel_block, per_slice) << type;
    }
}
