// NEG to multiplication: the multiplication takes the NEG's name, id and
// output tensor; its input 1 is a scalar constant "neg" holding -1 of the
// type FUSED_ELEM_MUL pairs with the input.

#include "transforms/generic/substitution/zun_nn_graph_transform_neg_to_mul.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"

namespace {

using namespace zun_test_rewrite;
using converter = zun_nn_graph_transform_neg_to_mul;

// Step 0.5 for the INT8 data tensors, deliberately different from the constant's scale of 1, so a
// rewrite that copied the input's record onto the constant would show up as a difference.
const zun_nn_quant kHalf(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false);

// in -> NEG "n" (id 3) -> out, the tensors as `desc`.
zun_test_graph neg_graph(const zun_test_tensor_desc& desc) {
    // Input and output share one description, so the expected multiplication can be built from the
    // same one.
    return line({input(desc), op("n", 3, NEG, desc), output(9)});
}

// in -> ELEMENTWISE_MUL "n" (id 3, generated) -> out; a generated constant
// without name (the factory's id) holding -1 as `T` in a scalar "neg" of
// `type`, quantized with scale 1 and offset 0, on the multiplication's
// input 1.
template <typename T>
zun_test_graph mul_graph(const zun_test_tensor_desc& desc, zun_nn_data_type type) {
    zun_test_graph g = line({input(desc), op("n", 3, ELEMENTWISE_MUL, desc), output(9)});
    // With scale 1 and offset 0 the stored integer is the real value: (-1 + 0) x 1 = -1. The
    // quantization type is derived from the constant's type, which may differ from the data's.
    const zun_nn_quant quant(zun_nn_quant::get_quant_type(type), 1.0f, 0, true, false);
    // The empty shape makes a scalar, which still holds one element. T has to be the C++ type that
    // matches `type`, as in int8_t with ZUN_NN_INT8.
    if (!g || zun_test_add_constant<T>(g, "", -1, typed({}, type, quant), {static_cast<T>(-1)}) == nullptr ||
        zun_test_connect(g, "", 0, "n", 1) != ZUN_NN_SUCCESS) {
        g.graph.reset();
        return g;
    }
    // The mark is expected although neg_graph sets none on the NEG: the multiplication counts as
    // generated in its own right and does not inherit the flag.
    g["n"]->compiler_generated() = true;
    g[""]->compiler_generated() = true;
    // The renaming comes last because g is moved away here and the lookups above use the earlier
    // names.
    return renamed(std::move(g), "", "neg");
}

// Rows hold builders instead of finished graphs, so each run starts from a fresh graph that no
// other test has rewritten.
struct neg_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
};
void PrintTo(const neg_row& row, std::ostream* os) { *os << row.name; }

class NegToMulTest : public ::testing::TestWithParam<neg_row> {};

TEST_P(NegToMulTest, MultipliesByMinusOne) {
    const neg_row& row = GetParam();
    converter transform(*zun_nn_factory::get());
    // The expected `changed` follows from the row: a null `after` means no change, both for the
    // refused UINT8 input and for the graph without a NEG.
    expect_transformed(transform, row.before, row.after, row.status, row.after != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NegToMulTest,
    ::testing::Values(neg_row{"float32_gets_float_minus_one",
                              [] {
                                  return neg_graph(shaped({1, 4}));
                              },
                              [] {
                                  return mul_graph<float>(shaped({1, 4}), ZUN_NN_FLOAT32);
                              },
                              ZUN_NN_SUCCESS},
                      // FUSED_ELEM_MUL pairs INT8 with INT8.
                      neg_row{"int8_gets_int8_minus_one",
                              [] {
                                  return neg_graph(typed({1, 4}, ZUN_NN_INT8, kHalf));
                              },
                              [] {
                                  return mul_graph<int8_t>(typed({1, 4}, ZUN_NN_INT8, kHalf), ZUN_NN_INT8);
                              },
                              ZUN_NN_SUCCESS},
                      // ... and INT16 with INT8 first.
                      neg_row{"int16_gets_int8_minus_one",
                              [] {
                                  return neg_graph(typed({1, 4}, ZUN_NN_INT16));
                              },
                              [] {
                                  // The constant is narrower than the data: INT16 also pairs with
                                  // INT16 and INT32, but the first pairing wins.
                                  return mul_graph<int8_t>(typed({1, 4}, ZUN_NN_INT16), ZUN_NN_INT8);
                              },
                              ZUN_NN_SUCCESS},
                      // No pairing at all: the NEG stays and nothing is made.
                      neg_row{"uint8_has_no_pairing",
                              [] {
                                  return neg_graph(typed({1, 4}, ZUN_NN_UINT8));
                              },
                              nullptr, ZUN_NN_ERR_UNSUPPORTED},
                      neg_row{"no_neg",
                              [] {
                                  // Finding nothing to convert counts as success, unlike the UINT8
                                  // row, where a NEG is found but cannot be converted.
                                  return line({input(shaped({1, 4})), op("r", 1, RELU, shaped({1, 4})), output(2)});
                              },
                              nullptr, ZUN_NN_SUCCESS}),
    zun_test_row_name());

struct type_row {
    zun_nn_data_type input;
    zun_nn_data_type constant;
};
// The name table has no entry for "not set".
std::string type_name(zun_nn_data_type type) {
    return type == ZUN_NN_DATA_TYPE_NOT_SET ? "not_set" : zun_data_type_table[type];
}
// The text has the form "INPUT_gives_CONSTANT" and is built from letters, digits and underscores,
// which is what GoogleTest accepts in a parameterized test name.
void PrintTo(const type_row& row, std::ostream* os) {
    *os << type_name(row.input) << "_gives_" << type_name(row.constant);
}

class NegConstantTypeTest : public ::testing::TestWithParam<type_row> {};

TEST_P(NegConstantTypeTest, FirstSupportedPairing) {
    converter transform(*zun_nn_factory::get());
    // ZUN_NN_DOUBLE is not the answer in any row, so a lookup that returned success without
    // writing its result would fail the second check.
    zun_nn_data_type constant = ZUN_NN_DOUBLE;
    // The lookup succeeds even for UINT8 and INT64, which have no pairing, and reports that
    // through ZUN_NN_DATA_TYPE_NOT_SET. A caller must therefore test the type as well as the
    // status; the whole pass answers such an input with ZUN_NN_ERR_UNSUPPORTED.
    EXPECT_EQ(transform.get_input_data_type(GetParam().input, constant), ZUN_NN_SUCCESS);
    EXPECT_EQ(constant, GetParam().constant);
}

// FUSED_ELEM_MUL pairs (INT8, INT8), (INT16, INT8), (INT16, INT16),
// (INT16, INT32), (INT32, INT16).
INSTANTIATE_TEST_SUITE_P(Rows, NegConstantTypeTest,
                         ::testing::Values(type_row{ZUN_NN_FLOAT32, ZUN_NN_FLOAT32}, type_row{ZUN_NN_INT8, ZUN_NN_INT8},
                                           type_row{ZUN_NN_INT16, ZUN_NN_INT8}, type_row{ZUN_NN_INT32, ZUN_NN_INT16},
                                           type_row{ZUN_NN_UINT8, ZUN_NN_DATA_TYPE_NOT_SET},
                                           type_row{ZUN_NN_INT64, ZUN_NN_DATA_TYPE_NOT_SET}),
                         zun_test_printed_name());

TEST(NegToMulCallTest, NamesItself) {
    converter transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "neg_2_mul");
    EXPECT_EQ(transform.info(), "converting neg to elementwise mul");
}

TEST(NegToMulCallTest, ConsumersKeepTheirTensor) {
    converter transform(*zun_nn_factory::get());
    // The NEG node is replaced, so its output tensor has to move to the multiplication; readers of
    // "n" would otherwise be left with a different tensor.
    expect_readers_keep_tensor(
        transform,
        [] {
            return neg_graph(shaped({1, 4}));
        },
        "n");
}

TEST(NegToMulCallTest, LeavesChangedAsItWasWithoutNeg) {
    converter transform(*zun_nn_factory::get());
    // The flag goes in already set and has to come out set: an idle pass must not wipe out a
    // change reported before it ran.
    expect_set_flag_kept_when_idle(transform);
}

TEST(NegToMulCallTest, NegWithoutInputTensorIsRefused) {
    // The chain starts at the NEG, so nothing feeds its input 0 and there is no tensor to take a
    // data type from.
    zun_test_graph g = line({op("n", 3, NEG, shaped({1, 4})), output(9)});
    ASSERT_TRUE(g);
    converter transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.convert_neg_to_mul(*g["n"], *g.graph), ZUN_NN_ERR_INVALID);
    // The refusal comes before anything is added: no "neg" constant is left in the graph, and the
    // node "n" is still there.
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"out", "n"}));
}

}  // namespace
