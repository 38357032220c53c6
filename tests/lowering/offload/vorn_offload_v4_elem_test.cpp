// Element-wise and softmax checks with the version-4 limits: at least 16
// elements, K factor 128 / the narrowest width; softmax rows of 16 to
// 393216 / bits elements, at most 21845 rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zun_test_limits.h"
#include "common/zun_test_param_names.h"
#include "ir/zun_nn_status.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "tests/lowering/offload/vorn_offload_test_util.h"

namespace {

using namespace zun_test;

// ---- check_superelem ----

struct operand {
    zun_nn_tensor_shape shape;
    // With these defaults a row that gives only a shape describes a dynamic int8 operand.
    zun_nn_data_type type = ZUN_NN_INT8;
    bool constant = false;
};

// Attaches a on input port 0 and b on port 1, and gives the output the shape of a. Operand order
// therefore matters: with a scalar as a, the output has a single element.
node_ptr make_elem_node(zun_nn_op_type op, const operand& a, const operand& b,
                        zun_nn_data_type out_type = ZUN_NN_INT8) {
    node_ptr node = make_default_op_node(op);
    // The data type line quotes this name, so it has to agree with kMulTypes.
    node->name() = "em";
    for (int port : {0, 1}) {
        const operand& o = port == 0 ? a : b;
        zun_nn_tensor* t = attach(*node, ZUN_NN_PORT_INPUT, port, make_tensor(o.type, o.shape));
        if (o.constant) {
            // Marks the tensor that already belongs to the node, through the pointer that attach
            // returned. A scalar b without this mark is refused as a dynamic scalar.
            as_constant(t);
        }
    }
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(out_type, a.shape));
    return node;
}

// log is the complete expected output and not just one rule line, so rows also pin the number of
// line ends.
struct elem_case {
    const char* name;
    zun_nn_op_type op;
    operand a;
    operand b;
    zun_nn_data_type out_type;
    bool offloadable;
    std::string log;
};

void PrintTo(const elem_case& c, std::ostream* os) { *os << c.name; }

// The limit itself is allowed: a row with exactly 16 elements in a is accepted, and one with 8
// gets this line.
const std::string kTooFew = "INFO:  Number of elements has to be more than 16 for Elementwise Offloading.\n\n";
const std::string kMulTypes = "INFO: Input datatype to em not supported.\n";

// The multiplication rows show that the order of the types counts: 16 by 8 bits is accepted and 8
// by 16 is not. 16 by 32 bits passes only with a constant scalar as b. The shape row has 32
// elements on both sides, {1, 32} and {2, 16}, so equal counts are not enough.
const elem_case kElem[] = {
    {"add_of_a_constant_scalar", FUSED_ELEM_ADD, {{1, 16, 4, 4}}, {{1}, ZUN_NN_INT8, true}, ZUN_NN_INT8, true, ""},
    {"constant_scalar_needs_only_a_to_be_long", ELEMENTWISE_ADD, {{1, 16}}, {{1}, ZUN_NN_INT8, true}, ZUN_NN_INT8,
     true, ""},
    {"a_too_short", FUSED_ELEM_ADD, {{1, 8}}, {{1, 8}}, ZUN_NN_INT8, false, kTooFew},
    {"b_vector_too_short", FUSED_ELEM_ADD, {{1, 32}}, {{1, 8}}, ZUN_NN_INT8, false, kTooFew},
    {"dynamic_scalar", FUSED_ELEM_ADD, {{1, 32}}, {{1}}, ZUN_NN_INT8, false,
     "INFO: dynamic scalar weight is not supported.\n\n"},
    {"mul_16_by_8_into_32", FUSED_ELEM_MUL, {{1, 32}, ZUN_NN_INT16}, {{1, 32}, ZUN_NN_INT8}, ZUN_NN_INT32, false,
     "INFO: Fused mul with input/weight/output quantization type int16/int8/int32 cannot be offloaded.\n\n"},
    {"mul_16_by_8_into_16", FUSED_ELEM_MUL, {{1, 32}, ZUN_NN_INT16}, {{1, 32}, ZUN_NN_INT8}, ZUN_NN_INT16, true,
     ""},
    {"mul_pair_not_listed", FUSED_ELEM_MUL, {{1, 32}, ZUN_NN_INT8}, {{1, 32}, ZUN_NN_INT16}, ZUN_NN_INT8, false,
     kMulTypes},
    {"mul_16_by_32_vector", FUSED_ELEM_MUL, {{1, 32}, ZUN_NN_INT16}, {{1, 32}, ZUN_NN_INT32}, ZUN_NN_INT16, false,
     kMulTypes},
    {"mul_16_by_32_scalar", FUSED_ELEM_MUL, {{1, 32}, ZUN_NN_INT16}, {{1}, ZUN_NN_INT32, true}, ZUN_NN_INT16, true,
     ""},
    {"same_count_other_shape", FUSED_ELEM_SUB, {{1, 32}}, {{2, 16}}, ZUN_NN_INT8, false,
     "INFO: Input and Weight Tensor both have different dimensions\n\n"},
    // 16 four-bit elements: below the K factor 128 / 4 = 32, without a line.
    {"below_the_k_factor", ELEMENTWISE_SUB, {{1, 16}, ZUN_NN_INT4}, {{1, 16}, ZUN_NN_INT4}, ZUN_NN_INT8, false, ""},
};

class VornOffloadElem : public ::testing::TestWithParam<elem_case> {};

// The flag starts as the opposite of the expected answer, so the check must write it. A refusal is
// not an error, hence one status for all rows.
TEST_P(VornOffloadElem, Decision) {
    const elem_case& c = GetParam();
    node_ptr node = make_elem_node(c.op, c.a, c.b, c.out_type);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        r.offloadable = !c.offloadable;
        return checker.check_superelem(*node, r.offloadable);
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(a.offloadable, c.offloadable);
    EXPECT_EQ(a.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadElem, ::testing::ValuesIn(kElem), zun_test_row_name());

// Runs the same scalar and vector through a subtraction and an addition, to show that the line
// belongs to the subtraction while the addition is refused later and for another reason.
TEST(VornOffloadElem, ConstantMinusVector) {
    // Only reachable where a single element meets the minimum count.
    vorn_limits::values values = vorn_limits::common_values();
    // With the usual minimum of 16 the single element of a would already be refused as too short,
    // and the rule under test would not be reached.
    values.elementwise_min_element_size = 1;
    // The checker is given the address of this object, so it is declared first and is destroyed
    // after the checker.
    zun_test_limits limits(values);
    offload_v4 checker(&limits);
    node_ptr sub = make_elem_node(FUSED_ELEM_SUB, {{1}, ZUN_NN_INT8, true}, {{1, 32}});
    const offload_answer a = answer_of([&](offload_answer& r) { return checker.check_superelem(*sub, r.offloadable); });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_FALSE(a.offloadable);
    EXPECT_EQ(a.log, "INFO: Fused sub with constant - vector cannot be offloaded for v4.\n\n");

    node_ptr add = make_elem_node(FUSED_ELEM_ADD, {{1}, ZUN_NN_INT8, true}, {{1, 32}});
    // Starts as true so that the refusal has to come from the check: 128 / 8 = 16 elements are
    // needed and a has one.
    bool offloadable = true;
    EXPECT_EQ(checker.check_superelem(*add, offloadable), ZUN_NN_SUCCESS);
    EXPECT_FALSE(offloadable);  // one element is below the K factor 16
}

// Both operands are long enough and only the output is missing. The check must return an error and
// also clear the flag, so a caller that looks at the flag alone does not offload the node.
TEST(VornOffloadElem, MissingOperandOrOutput) {
    node_ptr node = make_default_op_node(FUSED_ELEM_ADD);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_INT8, {1, 32}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_INT8, {1, 32}));
    offload_v4 checker;
    bool offloadable = true;
    EXPECT_EQ(checker.check_superelem(*node, offloadable), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(offloadable);
}

// The first argument is the element count and the others are widths in bits. The narrowest width
// sets the factor: 8 bits give 128 / 8 = 16, so 16 passes and 15 fails whatever the wider types
// are. With 16 bits as the narrowest, 128 / 16 = 8 elements are enough.
TEST(VornOffloadElem, KFactorOfTheNarrowestWidth) {
    offload_v4 checker;
    EXPECT_TRUE(checker.elementwise_offloadable(16, 8, 8, 8));
    EXPECT_FALSE(checker.elementwise_offloadable(15, 8, 16, 32));
    EXPECT_TRUE(checker.elementwise_offloadable(8, 16, 32, 16));
}

// ---- check_softmax ----

struct softmax_case {
    const char* name;
    zun_nn_tensor_shape shape;
    zun_nn_data_type type;
    bool offloadable;
};

void PrintTo(const softmax_case& c, std::ostream* os) { *os << c.name; }

// A row must fill whole units of 16 bytes and its length must be a multiple of 8. 24 int8 values
// are 24 bytes and fail, 24 int16 values are 48 bytes and pass. 20 int32 values are 80 bytes,
// which is 5 x 16, but 20 is no multiple of 8. 49160 lies above the int8 maximum of 393216 / 8 =
// 49152.
const softmax_case kSoftmax[] = {
    {"row_of_24_bytes", {1, 24}, ZUN_NN_INT8, false},
    {"row_of_32_bytes", {1, 32}, ZUN_NN_INT8, true},
    {"row_of_24_int16", {1, 24}, ZUN_NN_INT16, true},
    {"row_below_the_minimum", {1, 8}, ZUN_NN_INT8, false},
    {"row_above_the_maximum", {1, 49160}, ZUN_NN_INT8, false},
    {"row_multiple_of_16_bytes_not_of_8", {1, 20}, ZUN_NN_INT32, false},
    {"most_rows", {21845, 32}, ZUN_NN_INT8, true},
    {"too_many_rows", {21846, 32}, ZUN_NN_INT8, false},
};

class VornOffloadSoftmax : public ::testing::TestWithParam<softmax_case> {};

// The last dimension is the row and the one before it gives the number of rows, so {21845, 32} is
// the largest accepted count. Refusals print nothing here, hence the empty log for each row.
TEST_P(VornOffloadSoftmax, RowsOfTheLastAxis) {
    const softmax_case& c = GetParam();
    node_ptr node = make_default_op_node(SOFTMAX);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(c.type, c.shape));
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(c.type, c.shape));
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        r.offloadable = !c.offloadable;
        return checker.check_softmax(*node, r.offloadable);
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(a.offloadable, c.offloadable);
    EXPECT_EQ(a.log, "");
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadSoftmax, ::testing::ValuesIn(kSoftmax), zun_test_row_name());

// The node has no tensors at all. As with the element-wise check, the error must come with a
// cleared flag.
TEST(VornOffloadSoftmax, MissingInput) {
    node_ptr node = make_default_op_node(SOFTMAX);
    offload_v4 checker;
    bool offloadable = true;
    EXPECT_EQ(checker.check_softmax(*node, offloadable), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(offloadable);
}

}  // namespace
