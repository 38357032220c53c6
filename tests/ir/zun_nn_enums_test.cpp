/*
 * Pins the text tied to the enum values in two ways: through the stream operators and by reading
 * the name tables directly. The printer tests cast an integer to the enum, stream it and compare
 * the text; the table tests check array sizes, end entries and sampled names. The two views can
 * differ at the end of a range, where a table holds an entry that the printer does not show.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "ir/zun_nn_enums.h"
#include "tests/common/zun_test_param_names.h"

namespace {

// E cannot be deduced from an int argument, so the rows name it explicitly. Each instantiation has
// the same signature, which lets printers of different enums share the one function pointer field
// of printer_case.
template <typename E>
std::string printed(int value) {
    E e = static_cast<E>(value);
    std::ostringstream os;
    os << e;
    return os.str();
}

// The enumeration text only labels the row; print decides which enum the value is read as, so the
// two must be kept in step by hand.
struct printer_case {
    const char* enumeration;
    int value;
    std::string (*print)(int);
    const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of printer_case.
void PrintTo(const printer_case& c, std::ostream* os) {
    *os << c.enumeration << "_" << zun_test_number(c.value);
}

class EnumPrinterTest : public ::testing::TestWithParam<printer_case> {};

TEST_P(EnumPrinterTest, PrintsTableNameOrFallback) {
    const printer_case& c = GetParam();
    EXPECT_EQ(c.print(c.value), c.expected) << c.enumeration << " " << c.value;
}

// Two similar results must be kept apart. Plain "INVALID" is a name printed for a value still in
// range, as for node 4 and quant 5; "INVALID" followed by the enum name is the fallback, as for
// node 5 and -1. Op 107, port 2, padding 5 and act 16 print the fallback even though their tables
// hold "INVALID" at those indexes.
INSTANTIATE_TEST_SUITE_P(
    AllPrinters, EnumPrinterTest,
    ::testing::Values(
        printer_case{"node", 0, printed<zun_nn_node_type>, "INPUT_NODE"},
        printer_case{"node", 3, printed<zun_nn_node_type>, "CONSTANT_NODE"},
        printer_case{"node", 4, printed<zun_nn_node_type>, "INVALID"},
        printer_case{"node", 5, printed<zun_nn_node_type>, "INVALID zun_nn_node_type"},
        printer_case{"node", -1, printed<zun_nn_node_type>, "INVALID zun_nn_node_type"},
        printer_case{"op", 0, printed<zun_nn_op_type>, "UNKNOWN"},
        printer_case{"op", 53, printed<zun_nn_op_type>, "GEMM"},
        printer_case{"op", 83, printed<zun_nn_op_type>, "FUSED_CONVOLUTION"},
        printer_case{"op", 102, printed<zun_nn_op_type>, "PAD_DYNAMIC"},
        printer_case{"op", 105, printed<zun_nn_op_type>, "UNSQUEEZE_DYNAMIC"},
        printer_case{"op", 106, printed<zun_nn_op_type>, "INVALID zun_nn_op_type"},
        printer_case{"op", 107, printed<zun_nn_op_type>, "INVALID zun_nn_op_type"},
        printer_case{"op", -3, printed<zun_nn_op_type>, "INVALID zun_nn_op_type"},
        printer_case{"port", 1, printed<zun_nn_port_type>, "OUTPUT"},
        printer_case{"port", 2, printed<zun_nn_port_type>, "INVALID zun_nn_port_type"},
        printer_case{"quant", 4, printed<zun_nn_quant_type>, "TF64"},
        printer_case{"quant", 5, printed<zun_nn_quant_type>, "INVALID"},
        printer_case{"quant", 6, printed<zun_nn_quant_type>, "INVALID zun_nn_quant_type"},
        printer_case{"padding", 4, printed<zun_nn_padding_type>, "ZUN_NN_PADDING_CUSTOM"},
        printer_case{"padding", 5, printed<zun_nn_padding_type>, "INVALID zun_nn_padding_type"},
        printer_case{"act", 7, printed<zun_nn_fused_activation>, "CUSTOM PRELU"},
        printer_case{"act", 15, printed<zun_nn_fused_activation>, "RELU_N1_TO_1"},
        printer_case{"act", 16, printed<zun_nn_fused_activation>,
                     "INVALID zun_nn_fused_activation"},
        printer_case{"act", -1, printed<zun_nn_fused_activation>,
                     "INVALID zun_nn_fused_activation"}),
    zun_test_printed_name());

TEST(EnumTables, SizesAndEndEntries) {
    // 108 entries give indexes 0 to 107, so the "INVALID" read at 107 below is the last one. The
    // sizeof division works only while the table is declared as an array, not a pointer.
    EXPECT_EQ(sizeof(zun_op_type_table) / sizeof(zun_op_type_table[0]), 108u);
    EXPECT_STREQ(zun_op_type_table[ZUN_NN_OP_COUNT], "ZUN_NN_OP_COUNT");
    EXPECT_STREQ(zun_op_type_table[107], "INVALID");
    EXPECT_STREQ(zun_port_type_table[2], "INVALID");
    EXPECT_STREQ(zun_padding_type_table[5], "INVALID");
    EXPECT_STREQ(zun_fused_activation_table[16], "INVALID");
    EXPECT_EQ(sizeof(zun_data_type_table) / sizeof(zun_data_type_table[0]), 13u);
    EXPECT_STREQ(zun_data_type_table[ZUN_NN_INT4], "INT4");
    EXPECT_EQ(sizeof(zun_nn_compiler_properties) / sizeof(zun_nn_compiler_properties[0]), 39u);
}

// Spot checks across the op table catch a dropped or swapped entry: every
// later entry would shift.
TEST(EnumTables, OpNamesMatchTheirValues) {
    // The enumerator itself is the index, so a row fails when the enum or the table moves without
    // the other.
    struct { zun_nn_op_type op; const char* name; } rows[] = {
        {NOP, "NOP"}, {RESIZE_BILINEAR, "RESIZE_BILINEAR"}, {DEQUANTIZE, "DEQUANTIZE"},
        {RESIZE_NEAREST_NEIGHBOR, "RESIZE_NEAREST_NEIGHBOR"}, {ELEMENTWISE_DIV, "ELEMENTWISE_DIV"},
        {SPACE2DEPTH, "SPACE2DEPTH"}, {SHAPE, "SHAPE"}, {GLOBAL_AVERAGE_POOL, "GLOBAL_AVERAGE_POOL"},
        {CUSTOM_PRELU, "CUSTOM_PRELU"}, {FLOW_CONTROL, "FLOW_CONTROL"}, {SPLIT, "SPLIT"},
        {LAYERNORM, "LAYERNORM"}, {SLICE_DYNAMIC, "SLICE_DYNAMIC"},
    };
    for (auto& r : rows) {
        EXPECT_STREQ(zun_op_type_table[r.op], r.name);
    }
}

TEST(EnumTables, CompilerPropertyNames) {
    // Positions are plain numbers here, so inserting a property in the middle breaks the rows
    // after it. Index 38 is the last of the 39 entries.
    struct { int index; const char* name; } rows[] = {
        {0, "ZUN_NN_COMPILE_PROP_DEBUG_LEVEL"}, {7, "IXO_CONFIG_VORN_VERSION"},
        {16, "IXO_CONFIG_ENABLE_IM2COL"}, {19, "IXO_PERSIST_MEM_SIZE"},
        {22, "IXO_ENABLE_LAYER_FUSION"}, {29, "IXO_CONFIG_CODE_GENERATION"},
        {32, "IXO_ENABLE_FORCE_NHWC_LAYOUT"}, {38, "IXO_CONFIG_ENABLE_ROW_ALIGN"},
    };
    for (auto& r : rows) {
        EXPECT_STREQ(zun_nn_compiler_properties[r.index], r.name);
    }
}

}  // namespace
