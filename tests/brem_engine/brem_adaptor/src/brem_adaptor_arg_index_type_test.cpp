// Arg max and arg min write INT32 indices whatever their output record says.
// An output declared INT64 or INT8 used to compile with status 0 into the
// same binary as INT32, so a host sized its buffer for 8 or 1 byte per index
// and got 4: add_node now refuses such an output, naming node and tensor.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

struct index_type_row {
    const char* name;
    BremAdaptor_OpType_t code;
    const char* op;
    int32_t type;
    // The type's name in the refusal; null where the network compiles.
    const char* refused_as;
};
void PrintTo(const index_type_row& row, std::ostream* os) { *os << row.name; }

// input [1, 8, 8, 8] (INT8 at 0.05) -> arg max / min over the channels,
// keepdims -> indices [1, 8, 8, 1] of the row's type.
std::vector<host_op> arg_network(const index_type_row& row) {
    const dims_t data{1, 8, 8, 8};
    const dims_t indices{1, 8, 8, 1};
    host_tensor out(2, "indices", row.type, indices);
    if (row.type == BREM_ADAPTOR_DATATYPE_INT_8) {
        out.per_tensor(1.0f, 0, 8);
    }
    host_op arg(row.code, "arg_1");
    arg.input(activation(1, "input", data)).output(out).property(int_property(0, {3})).property(int_property(1, {1}));
    return {graph_input(activation(1, "input", data)), arg, graph_output(out)};
}

class ArgIndexTypeTest : public refusal_test, public ::testing::WithParamInterface<index_type_row> {};

TEST_P(ArgIndexTypeTest, WritesTheIndicesTheHostReads) {
    const index_type_row& row = GetParam();
    if (row.refused_as == nullptr) {
        expect_compiles(arg_network(row));
        return;
    }
    EXPECT_EQ(compile(arg_network(row), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), BREM_ADAPTOR_ERROR_NODE) << mLog;
    const std::string line = std::string("node arg_1 (") + row.op + ") refused: output indices is " + row.refused_as +
                             "; the layer writes INT32 indices: declare the output INT32";
    EXPECT_NE(mLog.find(line), std::string::npos) << mLog;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ArgIndexTypeTest,
    ::testing::Values(
        index_type_row{"argmax_int32_compiles", BREM_ADAPTOR_OP_ARGMAX, "ARGMAX", BREM_ADAPTOR_DATATYPE_INT_32, nullptr},
        index_type_row{"argmin_int32_compiles", BREM_ADAPTOR_OP_ARGMIN, "ARGMIN", BREM_ADAPTOR_DATATYPE_INT_32, nullptr},
        index_type_row{"argmax_int64_refused", BREM_ADAPTOR_OP_ARGMAX, "ARGMAX", BREM_ADAPTOR_DATATYPE_INT_64, "INT64"},
        index_type_row{"argmin_int64_refused", BREM_ADAPTOR_OP_ARGMIN, "ARGMIN", BREM_ADAPTOR_DATATYPE_INT_64, "INT64"},
        index_type_row{"argmax_int8_refused", BREM_ADAPTOR_OP_ARGMAX, "ARGMAX", BREM_ADAPTOR_DATATYPE_INT_8, "INT8"}),
    [](const ::testing::TestParamInfo<index_type_row>& info) { return std::string(info.param.name); });

}  // namespace
