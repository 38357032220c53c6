/*
 * Pins down what ixo_nn_helper answers about operators, nodes and axis orders. Most operator
 * questions are put by tables: a TEST_P body reads one row through GetParam, and
 * INSTANTIATE_TEST_SUITE_P makes a separate test out of each row, named after the operator or the
 * row. The data type table serves twice, for the operators it holds and, by its gaps, for those
 * that must be refused. Node questions go to small nodes built inside the test that asks, so tests
 * share only constant tables. Many output arguments start from a value that cannot be the right
 * answer, which exposes a missing or an unwanted write.
 */
#include "lowering/ixo_nn_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/zun_test_graphs.h"
#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info_ixo.h"

using namespace zun_test;

namespace {

using dt_vector = std::vector<zun_nn_data_type>;

constexpr zun_nn_data_type I4 = ZUN_NN_INT4, I8 = ZUN_NN_INT8, I16 = ZUN_NN_INT16, I32 = ZUN_NN_INT32;
constexpr zun_nn_data_type U8 = ZUN_NN_UINT8, U16 = ZUN_NN_UINT16, F32 = ZUN_NN_FLOAT32;

// ---- operator lists ----

int members(bool (*query)(zun_nn_op_type)) {
    int n = 0;
    for (int value = 0; value < ZUN_NN_OP_COUNT; ++value) {
        n += query(static_cast<zun_nn_op_type>(value)) ? 1 : 0;
    }
    return n;
}

bool is_quant_op(zun_nn_op_type op) {
    return std::find(std::begin(ixo_nn_helper::quant_ops), std::end(ixo_nn_helper::quant_ops), op) !=
           std::end(ixo_nn_helper::quant_ops);
}

TEST(IxoHelperTables, OperatorListsAndTheirOverlaps) {
    // The three totals guard the operators that are not named below: adding one to a list or
    // dropping one changes its count, even if each sample check still holds. A deliberate change
    // to a list needs its total updated here.
    EXPECT_EQ(members(is_quant_op), 13);
    EXPECT_EQ(members(ixo_nn_helper::is_only32), 19);
    EXPECT_EQ(members(ixo_nn_helper::is_passable), 18);
    // CLIP and REDUCE are 32-bit only and pass through; the plain pools
    // compute on quantized data and pass through.
    for (zun_nn_op_type op : {CLIP, REDUCE}) {
        EXPECT_TRUE(ixo_nn_helper::is_only32(op) && ixo_nn_helper::is_passable(op) && !is_quant_op(op)) << op;
    }
    for (zun_nn_op_type op : {AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL}) {
        EXPECT_TRUE(is_quant_op(op) && ixo_nn_helper::is_passable(op) && !ixo_nn_helper::is_only32(op)) << op;
    }
    for (zun_nn_op_type op : {CONV1D, FULLY_CONNECTED, DECONV, RNN}) {
        EXPECT_TRUE(is_quant_op(op)) << op;
    }
    for (zun_nn_op_type op : {MIN, MAX, POW, LOGSOFTMAX, ELEMENTWISE_DIV}) {
        EXPECT_TRUE(ixo_nn_helper::is_only32(op)) << op;
    }
    for (zun_nn_op_type op : {SLICE_DYNAMIC, FRAMER, FLATTEN, GATHER, NOP, PAD}) {
        EXPECT_TRUE(ixo_nn_helper::is_passable(op)) << op;
    }
    // These operators belong to none of the three lists. The three answers are joined with "or",
    // so a single stray membership makes the expectation fail.
    for (zun_nn_op_type op : {CONCAT, QUANTIZE, PRELU, FUSED_CONVOLUTION, LSTM_IXO, SQUEEZE_DYNAMIC}) {
        EXPECT_FALSE(is_quant_op(op) || ixo_nn_helper::is_only32(op) || ixo_nn_helper::is_passable(op)) << op;
    }
}

// ---- supported data types ----

struct dt_case {
    zun_nn_op_type op;
    // False means that the input lookup must report ZUN_NN_ERR_NOT_FOUND. The row's `in` must then
    // be empty, because the test still compares the caller's list with its old content plus `in`.
    bool listed_in;
    dt_vector in;
    dt_vector out;  // every case is listed on the output side
};

// googletest finds this overload by argument-dependent lookup and prints the operator's name for a
// failing row instead of the raw bytes of the struct.
void PrintTo(const dt_case& c, std::ostream* os) { *os << zun_op_type_table[c.op]; }

// These vectors must stay above kDataTypes: the table copies them during dynamic initialization,
// which runs in order of definition within a source file. Below it, they would be copied before
// they were constructed.
const dt_vector k8_16_32 = {I8, I16, I32};
const dt_vector k8_16 = {I8, I16};
const dt_vector k32 = {I32};
const dt_vector kRelu = {I8, I16, I32, U8, U16};

// Input and output lists differ where an operator widens or narrows its data. CONV2D takes INT8,
// INT16 or INT32 but gives INT32 only, while QUANTIZE goes from INT32 to INT8 or INT16. The order
// inside a list matters, since the test compares whole vectors.
const dt_case kDataTypes[] = {
    {NOP, true, k8_16_32, k8_16_32},
    {CONV2D, true, k8_16_32, k32},
    {DEPTHWISE_CONV2D, true, {I8, I32}, k32},
    {DECONV, true, k8_16, k32},
    {AVGPOOL, true, k8_16_32, k8_16_32},
    {MAXPOOL, true, k8_16_32, k8_16_32},
    {CONCAT, true, k32, k32},
    {ELEMENTWISE_ADD, true, k32, k32},
    {ELEMENTWISE_SUB, true, k32, k32},
    {ELEMENTWISE_MUL, true, k32, k32},
    {FULLY_CONNECTED, true, {I8}, k32},
    {RESHAPE, true, k8_16_32, k8_16_32},
    {RELU, true, kRelu, kRelu},
    {PRELU, true, k32, k32},
    {SOFTMAX, true, k8_16_32, k8_16_32},
    {QUANTIZE, true, k32, k8_16},
    {PAD, true, k8_16_32, k8_16_32},
    {MIN, true, k32, k32},
    {MAX, true, k32, k32},
    {BATCHNORM, true, k32, k32},
    {SIGMOID, true, k32, k32},
    {TANH, true, k32, k32},
    {ARGMAX, true, k32, k32},
    {ARGMIN, true, k32, k32},
    {LEAKYRELU, true, kRelu, kRelu},
    {REDUCE, true, k32, k32},
    {LOG, true, k32, k32},
    {POW, true, k32, k32},
    {SQRT, true, k32, k32},
    {EXP, true, k32, k32},
    {SQUEEZE, true, k8_16_32, k8_16_32},
    {SLICE, true, k8_16_32, k8_16_32},
    {UNSQUEEZE, true, k8_16_32, k8_16_32},
    {GRU, true, k8_16, k8_16_32},
    {ELEMENTWISE_DIV, true, k32, k32},
    {TRANSPOSE, true, k8_16_32, k8_16_32},
    {LSTM, true, k8_16, k8_16_32},
    {MATMUL, true, k8_16, k32},
    {GEMM, true, k8_16, k32},
    {LOGSOFTMAX, true, k32, k32},
    {FRAMER, true, k8_16_32, k8_16_32},
    {GATHER, true, k8_16_32, k8_16_32},
    {CLIP, true, k32, k32},
    {GLOBAL_AVERAGE_POOL, true, k8_16_32, k8_16_32},
    {FLATTEN, true, k8_16_32, k8_16_32},
    {FUSED_CONVOLUTION, true, k8_16, k8_16},
    {FUSED_GEMM, true, k8_16, k8_16},
    {FUSED_DECONV, true, k8_16, k8_16},
    {FUSED_MAXPOOL, false, {}, k8_16},
    {FUSED_AVGPOOL, false, {}, k8_16},
    {LSTM_IXO, true, k8_16, k8_16_32},
    {GRU_IXO, true, k8_16, k8_16_32},
};

class IxoSupportedDataTypes : public ::testing::TestWithParam<dt_case> {};

// Both lists are appended after what the caller's list held.
TEST_P(IxoSupportedDataTypes, AppendInTableOrder) {
    const dt_case& c = GetParam();
    // FLOAT32 stands in no row of the table, so finding it still in front afterwards proves that
    // the lookup appends and neither clears nor reorders the list. For FULLY_CONNECTED the result
    // must be {F32, I8}.
    dt_vector in = {F32};
    EXPECT_EQ(ixo_nn_helper::get_supported_dt(c.op, in, true), c.listed_in ? ZUN_NN_SUCCESS : ZUN_NN_ERR_NOT_FOUND);
    dt_vector expected_in = {F32};
    expected_in.insert(expected_in.end(), c.in.begin(), c.in.end());
    EXPECT_EQ(in, expected_in);

    dt_vector out = {F32};
    EXPECT_EQ(ixo_nn_helper::get_supported_dt(c.op, out, false), ZUN_NN_SUCCESS);
    dt_vector expected_out = {F32};
    expected_out.insert(expected_out.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(out, expected_out);

    // Walks all type values up to and including the "not set" marker, so is_supported_output_dt
    // must agree with the output list on refusals too. For QUANTIZE it has to say yes to INT8 and
    // INT16 and no to INT32.
    for (int value = 0; value <= ZUN_NN_DATA_TYPE_NOT_SET; ++value) {
        const auto type = static_cast<zun_nn_data_type>(value);
        const bool produced = std::find(c.out.begin(), c.out.end(), type) != c.out.end();
        EXPECT_EQ(ixo_nn_helper::is_supported_output_dt(c.op, type), produced) << "type " << value;
    }
}

// The operator's name becomes the end of the test name. googletest wants these to be unique and
// made of letters, digits and underscores, so an operator can have only one row in kDataTypes.
INSTANTIATE_TEST_SUITE_P(IxoHelperTables, IxoSupportedDataTypes, ::testing::ValuesIn(kDataTypes),
                         [](const auto& info) { return std::string(zun_op_type_table[info.param.op]); });

// Takes the complement of kDataTypes: an operator without a row, such as CONV1D, must be unknown
// to both directions of the lookup. Giving an operator a row moves it from this test to the
// parameterized one, so no operator escapes both.
TEST(IxoHelperTables, OperatorsOutsideTheMapsAreNotFound) {
    for (int value = 0; value < ZUN_NN_OP_COUNT; ++value) {
        const auto op = static_cast<zun_nn_op_type>(value);
        const bool listed =
            std::any_of(std::begin(kDataTypes), std::end(kDataTypes), [op](const dt_case& c) { return c.op == op; });
        if (listed) {
            continue;
        }
        // One list goes through both failing calls, and must still hold just its INT4 entry after
        // them: a failed lookup may not touch the caller's data.
        dt_vector list = {I4};
        EXPECT_EQ(ixo_nn_helper::get_supported_dt(op, list, true), ZUN_NN_ERR_NOT_FOUND) << "op " << value;
        EXPECT_EQ(ixo_nn_helper::get_supported_dt(op, list, false), ZUN_NN_ERR_NOT_FOUND) << "op " << value;
        EXPECT_EQ(list, dt_vector{I4});
        EXPECT_FALSE(ixo_nn_helper::is_supported_output_dt(op, I32)) << "op " << value;
    }
}

// ---- data-type pairs ----

using dt_pairs = std::vector<dt_vector>;

// Returns the pairs as a vector in the set's own order, which is lexicographic by enum value, and
// passes the helper's status out through `status`. Expected lists must therefore be written in
// that order, not in the order of the helper's table.
dt_pairs combos_of(zun_nn_op_type op, int& status) {
    // The FLOAT32 pair marks the caller's old content. It is missing from the expected lists of
    // the successful lookups, so success replaces what the set held, unlike get_supported_dt,
    // which appends. After a failed lookup the pair must still be there.
    std::set<dt_vector> combos = {{F32, F32}};
    status = ixo_nn_helper::get_supported_dt_combo(op, combos);
    return dt_pairs(combos.begin(), combos.end());
}

TEST(IxoHelperTables, DataTypePairsAreListedInCodeOrder) {
    // INT8 7, INT16 8, INT32 9, INT4 12.
    const dt_pairs weighted = {{I8, I8}, {I8, I16}, {I16, I16}, {I4, I8}, {I4, I16}};
    int status = -1;
    EXPECT_EQ(combos_of(FUSED_CONVOLUTION, status), weighted);
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(combos_of(FUSED_DECONV, status), weighted);
    EXPECT_EQ(combos_of(FUSED_GEMM, status), weighted);
    // Sorted by code this reads (7,7), (8,7), (8,8), (8,9), (9,8). The pairs are ordered: INT16
    // with INT8 is listed, INT8 with INT16 is not.
    EXPECT_EQ(combos_of(FUSED_ELEM_MUL, status), (dt_pairs{{I8, I8}, {I16, I8}, {I16, I16}, {I16, I32}, {I32, I16}}));
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
}

TEST(IxoHelperTables, DataTypePairsOfAnUnlistedOperatorLeaveTheSetAlone) {
    int status = -1;
    // GEMM has rows for its single data types but no pairs; those are kept for FUSED_GEMM. Being
    // known to one lookup does not imply being known to the other.
    EXPECT_EQ(combos_of(GEMM, status), (dt_pairs{{F32, F32}}));
    EXPECT_EQ(status, ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(combos_of(FUSED_ELEM_ADD, status), (dt_pairs{{F32, F32}}));
    EXPECT_EQ(status, ZUN_NN_ERR_NOT_FOUND);
}

// ---- implementation numbers ----

struct offload_case {
    const char* name;
    zun_nn_op_type op;
    uint32_t implementation;
    bool offloaded;
};

void PrintTo(const offload_case& c, std::ostream* os) { *os << c.name; }

// The implementation number has no meaning without the operator: 2 counts as offloaded for
// MAXPOOL, RELU, CONV2D and FUSED_GEMM, but not for LSTM, GRU_IXO or FUSED_CONVOLUTION. For
// FUSED_CONVOLUTION the rows 5, 6 and 7 are accepted, with 2 and 8 as refused values on either
// side.
const offload_case kOffload[] = {
    {"maxpool_2", MAXPOOL, 2, true},
    {"maxpool_3", MAXPOOL, 3, true},
    {"maxpool_1", MAXPOOL, 1, false},
    {"avgpool_3", AVGPOOL, 3, true},
    {"global_average_pool_3", GLOBAL_AVERAGE_POOL, 3, true},
    {"lstm_1", LSTM, 1, true},
    {"lstm_2", LSTM, 2, false},
    {"gru_1", GRU, 1, true},
    {"rnn_1", RNN, 1, true},
    {"lstm_ixo_1", LSTM_IXO, 1, true},
    {"gru_ixo_2", GRU_IXO, 2, false},
    {"fused_convolution_2", FUSED_CONVOLUTION, 2, false},
    {"fused_convolution_5", FUSED_CONVOLUTION, 5, true},
    {"fused_convolution_6", FUSED_CONVOLUTION, 6, true},
    {"fused_convolution_7", FUSED_CONVOLUTION, 7, true},
    {"fused_convolution_8", FUSED_CONVOLUTION, 8, false},
    {"fused_deconv_6", FUSED_DECONV, 6, true},
    {"relu_2", RELU, 2, true},
    {"relu_3", RELU, 3, false},
    {"conv_0", CONV2D, 0, false},
    {"conv_2", CONV2D, 2, true},
    {"conv_34", CONV2D, 34, false},
    {"fused_gemm_2", FUSED_GEMM, 2, true},
};

class IxoOffloaded : public ::testing::TestWithParam<offload_case> {};

TEST_P(IxoOffloaded, ByOperatorAndImplementation) {
    const offload_case& c = GetParam();
    zun_test_graph g = zun_test_empty_graph();
    zun_nn_node* node = zun_test_add_node(g, "n", 1, OP_NODE, c.op);
    ASSERT_NE(node, nullptr);
    // On a pointer, dynamic_cast gives null both for a null annotation and for one of another
    // type, so the single assertion below covers both before the annotation is used.
    auto* info = dynamic_cast<zun_nn_target_info_ixo*>(node->target_info());
    ASSERT_NE(info, nullptr);
    info->set_implementation(c.implementation);
    EXPECT_EQ(ixo_nn_helper::is_offloaded(*node), c.offloaded);
}

// Rows are named by hand because operators repeat here: MAXPOOL alone has three rows, and test
// names taken from the operator would collide.
INSTANTIATE_TEST_SUITE_P(IxoHelper, IxoOffloaded, ::testing::ValuesIn(kOffload),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IxoHelperNodes, NoAnnotationMeansNotOffloadedIncrementalOrInplace) {
    // The node is a NOP on purpose: is_inplace_nop can then be false only for want of an
    // annotation, not because of the operator.
    zun_nn_test_node node(OP_NODE, NOP, 1, 1);
    EXPECT_FALSE(ixo_nn_helper::is_offloaded(node));
    EXPECT_FALSE(ixo_nn_helper::is_incremental(node));
    EXPECT_FALSE(ixo_nn_helper::is_inplace_nop(node));
}

TEST(IxoHelperNodes, IncrementalAndInplaceFlagsOfTheAnnotation) {
    zun_test_graph g = zun_test_empty_graph();
    zun_nn_node* nop = zun_test_add_node(g, "nop", 1, OP_NODE, NOP);
    zun_nn_node* relu = zun_test_add_node(g, "relu", 2, OP_NODE, RELU);
    ASSERT_NE(nop, nullptr);
    ASSERT_NE(relu, nullptr);
    // The reference form of dynamic_cast throws std::bad_cast for an annotation of another type,
    // so a wrong type ends the test here rather than giving a null to check.
    auto& nop_info = dynamic_cast<zun_nn_target_info_ixo&>(*nop->target_info());
    auto& relu_info = dynamic_cast<zun_nn_target_info_ixo&>(*relu->target_info());
    EXPECT_FALSE(ixo_nn_helper::is_incremental(*nop));
    EXPECT_FALSE(ixo_nn_helper::is_inplace_nop(*nop));

    // The accessors return references into the annotation, so these assignments change what the
    // helper reads from the nodes. The RELU gets the in-place flag as well, which leaves the
    // operator as the only difference between the two nodes.
    nop_info.incremental() = true;
    nop_info.inplace() = true;
    relu_info.inplace() = true;
    EXPECT_TRUE(ixo_nn_helper::is_incremental(*nop));
    EXPECT_TRUE(ixo_nn_helper::is_inplace_nop(*nop));
    // In place counts only for a NOP.
    EXPECT_FALSE(ixo_nn_helper::is_inplace_nop(*relu));
}

TEST(IxoHelperNodes, BlockModeAndOutputTransposedAreSingleFlagBits) {
    zun_nn_test_node node(OP_NODE, CONV2D, 1, 1);
    // Starts with other bits already set, so that a setter overwriting the whole word would be
    // noticed. Block mode is bit 0x4 and output transposed is bit 0x8: 0x31 becomes 0x35, then
    // 0x3D, and clearing them in the same order gives 0x39 and again 0x31.
    node.flags() = 0x31;
    EXPECT_EQ(ixo_nn_helper::set_block_mode2(node, true), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.flags(), 0x35u);
    EXPECT_TRUE(ixo_nn_helper::get_block_mode2(node));
    EXPECT_FALSE(ixo_nn_helper::get_output_transposed(node));

    EXPECT_EQ(ixo_nn_helper::set_output_transposed(node, true), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.flags(), 0x3Du);
    EXPECT_TRUE(ixo_nn_helper::get_output_transposed(node));

    EXPECT_EQ(ixo_nn_helper::set_block_mode2(node, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.flags(), 0x39u);
    EXPECT_FALSE(ixo_nn_helper::get_block_mode2(node));
    EXPECT_EQ(ixo_nn_helper::set_output_transposed(node, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.flags(), 0x31u);
}

// ---- convolution tests ----

struct depthwise_case {
    const char* name;
    zun_nn_op_type op;
    int group;
    int multiplier;
    zun_nn_tensor_shape input;   // N, C, H, W
    zun_nn_tensor_shape weight;  // O, I, KH, KW
    // Status and answer are separate results: a row can expect an error status and still a
    // definite answer, as the DEPTHWISE_CONV2D row with multiplier 2 does.
    int status;
    bool depthwise;
};

void PrintTo(const depthwise_case& c, std::ostream* os) { *os << c.name; }

const depthwise_case kDepthwise[] = {
    {"depthwise_multiplier_2", DEPTHWISE_CONV2D, 1, 2, {1, 8, 4, 4}, {16, 1, 3, 3}, ZUN_NN_ERR_UNSUPPORTED, true},
    {"depthwise_multiplier_1", DEPTHWISE_CONV2D, 1, 1, {1, 8, 4, 4}, {8, 1, 3, 3}, ZUN_NN_SUCCESS, true},
    {"conv_group_1", CONV2D, 1, 1, {1, 8, 4, 4}, {8, 8, 3, 3}, ZUN_NN_SUCCESS, false},
    {"conv_group_8", CONV2D, 8, 1, {1, 8, 4, 4}, {8, 1, 3, 3}, ZUN_NN_SUCCESS, true},
    // The multiplier is only read for DEPTHWISE_CONV2D.
    {"conv_group_8_multiplier_2", CONV2D, 8, 2, {1, 8, 4, 4}, {8, 1, 3, 3}, ZUN_NN_SUCCESS, true},
    {"conv_group_8_two_inputs_per_group", CONV2D, 8, 1, {1, 8, 4, 4}, {8, 2, 3, 3}, ZUN_NN_SUCCESS, false},
    {"fused_group_4", FUSED_CONVOLUTION, 4, 1, {1, 4, 4, 4}, {4, 1, 3, 3}, ZUN_NN_SUCCESS, true},
    {"fused_group_4_more_inputs", FUSED_CONVOLUTION, 4, 1, {1, 8, 4, 4}, {4, 1, 3, 3}, ZUN_NN_SUCCESS, false},
    {"deconv_not_asked", DECONV, 8, 1, {1, 8, 4, 4}, {8, 1, 3, 3}, ZUN_NN_SUCCESS, false},
};

// Builds a two-input node with the data shape on input port 0 and the weight shape on input port
// 1. The record is a parameter of the base type so that a test can also attach one of the wrong
// kind. Returns null if the node cannot be made, which callers must check.
test_node_ptr conv_node(zun_nn_op_type op, zun_nn_properties* record, const zun_nn_tensor_shape& input,
                        const zun_nn_tensor_shape& weight) {
    test_node_ptr node =
        make_test_node(op, 2, 1, {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_OUTPUT, 0}});
    if (node == nullptr) {
        return nullptr;
    }
    node->set_properties(record);
    put(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT8, input));
    put(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT8, weight));
    node->set_shape_annotation(0, annotation({0, 1, 2, 3}));
    node->set_shape_annotation(1, annotation({0, 1, 2, 3}));
    return node;
}

class IxoDepthwise : public ::testing::TestWithParam<depthwise_case> {};

TEST_P(IxoDepthwise, StatusAndAnswer) {
    const depthwise_case& c = GetParam();
    auto* record = new zun_nn_conv_properties();
    record->group() = c.group;
    record->channel_multiplier() = c.multiplier;
    test_node_ptr node = conv_node(c.op, record, c.input, c.weight);
    ASSERT_NE(node, nullptr);
    // Starts from the opposite of the expected answer, so the helper must write the flag in each
    // row, including the unsupported one and the DECONV one.
    bool depthwise = !c.depthwise;
    EXPECT_EQ(ixo_nn_helper::is_depthwise_conv(*node, depthwise), c.status);
    EXPECT_EQ(depthwise, c.depthwise);
}

INSTANTIATE_TEST_SUITE_P(IxoHelper, IxoDepthwise, ::testing::ValuesIn(kDepthwise),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IxoHelperNodes, DepthwiseNeedsAConvolutionRecord) {
    for (zun_nn_op_type op : {CONV2D, DEPTHWISE_CONV2D, FUSED_CONVOLUTION}) {
        // The shapes would suit a depthwise convolution, so the refusal comes from the record:
        // first one of another type, further down none at all.
        test_node_ptr node = conv_node(op, new zun_nn_softmax_properties(), {1, 8, 4, 4}, {8, 1, 3, 3});
        ASSERT_NE(node, nullptr);
        bool depthwise = true;
        EXPECT_EQ(ixo_nn_helper::is_depthwise_conv(*node, depthwise), ZUN_NN_ERR_INVALID) << op;
        // The flag went in as true, so an invalid record must reset it to false and not merely
        // return the error.
        EXPECT_FALSE(depthwise);
        node->set_properties(nullptr);
        EXPECT_EQ(ixo_nn_helper::is_depthwise_conv(*node, depthwise), ZUN_NN_ERR_INVALID) << op;
    }
}

struct conv1d_case {
    const char* name;
    zun_nn_op_type op;
    int input_rank;  // 0: no tensor on input port 0
    bool conv1d;
};

void PrintTo(const conv1d_case& c, std::ostream* os) { *os << c.name; }

// Only CONV2D and DEPTHWISE_CONV2D with an input of rank 3 count. The operator CONV1D itself gets
// a no, as does FUSED_CONVOLUTION, even at rank 3. A missing input tensor is a no as well, not an
// error.
const conv1d_case kConv1d[] = {
    {"conv_rank3", CONV2D, 3, true},
    {"depthwise_rank3", DEPTHWISE_CONV2D, 3, true},
    {"conv_rank4", CONV2D, 4, false},
    {"conv_no_tensor", CONV2D, 0, false},
    {"fused_rank3", FUSED_CONVOLUTION, 3, false},
    {"conv1d_op_rank3", CONV1D, 3, false},
};

class IxoConv1d : public ::testing::TestWithParam<conv1d_case> {};

TEST_P(IxoConv1d, ByOperatorAndInputRank) {
    const conv1d_case& c = GetParam();
    test_node_ptr node = make_test_node(c.op, 2, 1);
    ASSERT_NE(node, nullptr);
    if (c.input_rank > 0) {
        // The parentheses matter: they give input_rank entries of value 4, so rank 3 becomes {4,
        // 4, 4}. Braces would make the two-entry shape {3, 4}.
        put(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT8, zun_nn_tensor_shape(c.input_rank, 4)));
    }
    EXPECT_EQ(ixo_nn_helper::is_conv1d(*node), c.conv1d);
}

INSTANTIATE_TEST_SUITE_P(IxoHelper, IxoConv1d, ::testing::ValuesIn(kConv1d),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- layer op codes ----

struct op_code_case {
    zun_nn_op_type op;
    int code;
};

void PrintTo(const op_code_case& c, std::ostream* os) { *os << zun_op_type_table[c.op]; }

// A code of -1 is a regular answer here: SWISH, HSWISH and GELU are found and return success with
// it, so callers cannot take a negative code for a failure. Codes need not be unique either, as
// CONV2D and DEPTHWISE_CONV2D share 0, and the two deconvolutions share 57.
const op_code_case kOpCodes[] = {
    {CONV2D, 0},
    {DEPTHWISE_CONV2D, 0},
    {DECONV, 57},
    {DEPTHWISE_DECONV, 57},
    {AVGPOOL, 53},
    {MAXPOOL, 5},
    {ELEMENTWISE_ADD, 16},
    {ELEMENTWISE_SUB, 36},
    {ELEMENTWISE_MUL, 28},
    {RELU, 2},
    {PRELU, 59},
    {QUANTIZE, 15},
    {BATCHNORM, 14},
    {SIGMOID, 39},
    {TANH, 33},
    {SWISH, -1},
    {HSWISH, -1},
    {GELU, -1},
    {EXP, 47},
    {MATMUL, 17},
    {GEMM, 50},
    {CLIP, 38},
    {GLOBAL_AVERAGE_POOL, 52},
    {FUSED_CONVOLUTION, 61},
    {FUSED_ELEM_ADD, 63},
};

class IxoOpCodes : public ::testing::TestWithParam<op_code_case> {};

TEST_P(IxoOpCodes, OfTheFusedOperations) {
    const op_code_case& c = GetParam();
    // No row expects 1000, so a success that leaves the code unwritten fails the comparison.
    int code = 1000;
    EXPECT_EQ(ixo_nn_helper::get_ixo_op_type(c.op, code), ZUN_NN_SUCCESS);
    EXPECT_EQ(code, c.code);
}

INSTANTIATE_TEST_SUITE_P(IxoHelper, IxoOpCodes, ::testing::ValuesIn(kOpCodes),
                         [](const auto& info) { return std::string(zun_op_type_table[info.param.op]); });

TEST(IxoHelperNodes, OperatorWithoutLayerOpCodeIsRefused) {
    // The refusal must leave the caller's code alone, so 1000 has to survive the call.
    int code = 1000;
    int status = -1;
    const std::string log =
        log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = ixo_nn_helper::get_ixo_op_type(CONCAT, code); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(code, 1000);
    // The message carries the operator's numeric value, so this text depends on CONCAT being 8 in
    // the enum and changes if the enum is renumbered.
    EXPECT_TRUE(has_text(log, "Ixo op type not found from zun op type 8")) << log;
    // FUSED_ELEM_SUB is refused although FUSED_ELEM_ADD has a code. The log text is not examined
    // this time, only the status.
    log_at(zun_nn_logging::LEVEL_USER,
           [&] { EXPECT_EQ(ixo_nn_helper::get_ixo_op_type(FUSED_ELEM_SUB, code), ZUN_NN_ERR_UNSUPPORTED); });
}

// ---- permutations ----

TEST(IxoPermute, PicksValuesByOrder) {
    const int values[4] = {10, 20, 30, 40};
    // Each order entry names the source position for its own output position: out[i] =
    // values[order[i]]. So out[0] is values[3] = 40 and out[1] is values[0] = 10.
    const int order[4] = {3, 0, 2, 1};
    int out[4] = {0, 0, 0, 0};
    ixo_nn_helper::permute(values, order, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{40, 10, 30, 20}));
}

TEST(IxoPermute, OrderEntryOutsideTheFourLeavesItsOutputAlone) {
    const int values[4] = {10, 20, 30, 40};
    // Covers the first index past the end, a negative one and a very large one, with one usable
    // entry among them: out[2] = values[1] = 20. The distinct negative start values show that each
    // skipped output keeps its own content.
    const int order[4] = {4, -1, 1, 1000000};
    int out[4] = {-7, -8, -9, -6};
    ixo_nn_helper::permute(values, order, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{-7, -8, 20, -6}));
}

TEST(IxoPermute, InPlace) {
    // Input and output are the same array, so the helper must read the old values before it
    // overwrites them. Writing straight through would set the last entry from the already replaced
    // values[0] and end with 20 instead of 10.
    int values[4] = {10, 20, 30, 40};
    const int order[4] = {1, 2, 3, 0};
    ixo_nn_helper::permute(values, order, values);
    EXPECT_EQ(std::vector<int>(values, values + 4), (std::vector<int>{20, 30, 40, 10}));
}

TEST(IxoPermute, GetPermuteInvertsPermute) {
    const int from[4] = {0, 2, 3, 1};
    const int to[4] = {0, 3, 1, 2};
    int out[4] = {-1, -1, -1, -1};
    // For each entry of `to`, get_permute stores the position of that value in `from`: 3 is at
    // position 2, 1 at position 3 and 2 at position 1, giving {0, 2, 3, 1}. That this equals
    // `from` is a coincidence of the numbers. Applying the result to `from` with permute must then
    // yield `to`.
    ixo_nn_helper::get_permute(from, to, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0, 2, 3, 1}));
    int result[4] = {};
    ixo_nn_helper::permute(from, out, result);
    EXPECT_EQ(std::vector<int>(result, result + 4), std::vector<int>(to, to + 4));
}

TEST(IxoPermute, GetPermuteWithMissingAndRepeatedValues) {
    const int from[4] = {5, 6, 5, 7};
    const int to[4] = {5, 9, 7, 6};
    // A different start value in each slot shows that the unmatched entry, and no other, is left
    // as it was: only -2 remains.
    int out[4] = {-1, -2, -3, -4};
    ixo_nn_helper::get_permute(from, to, out);
    // 5 occurs twice: the last position wins; 9 occurs nowhere.
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{2, -2, 3, 1}));
}

TEST(IxoPermute, IdentityAnnotationOfOneToFourEntries) {
    EXPECT_EQ(ixo_nn_helper::get_ixo_annotation(1), (std::vector<int>{0}));
    EXPECT_EQ(ixo_nn_helper::get_ixo_annotation(3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ixo_nn_helper::get_ixo_annotation(4), (std::vector<int>{0, 1, 2, 3}));
    // Lengths outside 1 to 4, negative ones included, give an empty vector rather than a shortened
    // or extended order.
    EXPECT_TRUE(ixo_nn_helper::get_ixo_annotation(0).empty());
    EXPECT_TRUE(ixo_nn_helper::get_ixo_annotation(5).empty());
    EXPECT_TRUE(ixo_nn_helper::get_ixo_annotation(-2).empty());
}

}  // namespace
