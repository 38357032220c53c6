// A reshape given its shape as a second input takes the shape those values
// give. The host's declared output must be that shape: a declaration that
// differs, values that give no shape or a shape of another element count
// are refused at finalize, and a shape input the compile cannot read as
// constant integers is refused at add_node, each with a line naming the
// node. A declaration that agrees compiles into a model whose output has
// the shape the values give.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;

const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
const dims_t kInput{1, 4, 4, 8};  // 128 elements

// A constant INT32 shape list, as a host hands one over.
host_tensor shape_list(const std::vector<int32_t>& values) {
    host_tensor t(3, "shape", kInt32, {static_cast<uint32_t>(values.size())});
    t.constant(values);
    return t;
}

// INT8 input [1, 4, 4, 8] -> "reshape_1" (data, `shape`) declared `out`
// -> output.
std::vector<host_op> reshape_network(host_tensor shape, dims_t out) {
    host_op op(BREM_ADAPTOR_OP_RESHAPE, "reshape_1");
    op.input(activation(1, "input", kInput)).input(std::move(shape)).output(activation(2, "out", out));
    return {graph_input(activation(1, "input", kInput)), op, graph_output(activation(2, "out", out))};
}

struct refused_case {
    const char* name;
    std::function<std::vector<host_op>()> network;
    int32_t status;
    const char* rule;  // what the line naming reshape_1 says
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class ReshapeShapeInputRefused : public refusal_test, public ::testing::WithParamInterface<refused_case> {};

TEST_P(ReshapeShapeInputRefused, IsRefusedNamingTheNodeAndTheRule) {
    const refused_case& c = GetParam();
    EXPECT_EQ(compile(c.network(), kVersion4), c.status) << mLog;
    const std::vector<std::string> lines = naming(mLog, "reshape_1");
    ASSERT_FALSE(lines.empty()) << mLog;
    EXPECT_NE(lines.front().find("node reshape_1 (RESHAPE) refused: " + std::string(c.rule)), std::string::npos)
        << mLog;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReshapeShapeInputRefused,
    ::testing::Values(
        // 128 / (1 x 2 x 64) = 1: the values give [1, 1, 2, 64].
        refused_case{"declared_other_than_the_values_give",
                     [] { return reshape_network(shape_list({1, -1, 2, 64}), {1, 2, 2, 32}); },
                     BREM_ADAPTOR_ERROR_COMPILE,
                     "output out is declared [1, 2, 2, 32] but the op gives [1, 1, 2, 64]"},
        refused_case{"two_placeholders", [] { return reshape_network(shape_list({-1, -1}), {1, 128}); },
                     BREM_ADAPTOR_ERROR_COMPILE,
                     "shape input shape [-1, -1] gives no shape for the input [1, 4, 4, 8]: at most one -1"},
        // 2 x 2 x 2 x 2 = 16 of the input's 128.
        refused_case{"values_of_another_element_count",
                     [] { return reshape_network(shape_list({2, 2, 2, 2}), {2, 2, 2, 2}); },
                     BREM_ADAPTOR_ERROR_COMPILE,
                     "shape input shape [2, 2, 2, 2] gives [2, 2, 2, 2] of 16 elements; the input [1, 4, 4, 8] "
                     "holds 128"},
        refused_case{"float_values",
                     [] {
                         host_tensor shape(3, "shape", kFloat, {2});
                         shape.constant(std::vector<float>{1.0f, 128.0f});
                         return reshape_network(shape, {1, 128});
                     },
                     BREM_ADAPTOR_ERROR_NODE,
                     "shape input shape is FLOAT32; a reshape reads its shape from a constant INT32 or INT64 list"},
        // The shape is a second graph input: known only when the model runs.
        refused_case{"computed_values",
                     [] {
                         std::vector<host_op> ops = reshape_network(host_tensor(3, "shape", kInt32, {2}), {1, 128});
                         ops.insert(ops.begin(), host_op(BREM_ADAPTOR_OP_INPUT, "shape_op")
                                                     .output(host_tensor(3, "shape", kInt32, {2})));
                         return ops;
                     },
                     BREM_ADAPTOR_ERROR_NODE,
                     "shape input shape is not constant data given by pointer; a reshape reads its shape from a "
                     "constant INT32 or INT64 list"}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

// The graph output's record in the model binary.
const zun_test_ixo_tensor_shape* graph_output_record(const zun_test_ixo_model& model) {
    if (model.io.empty() || model.io[0].outputs.size() != 1 || model.io[0].outputs[0] >= model.tensors.size()) {
        return nullptr;
    }
    return &model.tensors[model.io[0].outputs[0]];
}

struct agreeing_case {
    const char* name;
    std::function<host_tensor()> shape;
};

void PrintTo(const agreeing_case& c, std::ostream* os) { *os << c.name; }

class ReshapeShapeInputAgrees : public refusal_test, public ::testing::WithParamInterface<agreeing_case> {};

// 128 / (1 x 2 x 32) = 2: the values give [1, 2, 2, 32], as declared.
TEST_P(ReshapeShapeInputAgrees, CompilesToTheShapeTheValuesGive) {
    ASSERT_EQ(compile(reshape_network(GetParam().shape(), {1, 2, 2, 32}), kVersion4), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    const zun_test_ixo_tensor_shape* out = graph_output_record(read);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->rank, 4u);
    EXPECT_EQ(std::vector<uint32_t>(out->dims, out->dims + 4), (std::vector<uint32_t>{1, 2, 2, 32}));
    bool moves_data = false;
    for (const zun_test_ixo_layer& layer : read.layers) {
        moves_data = moves_data || (layer.op_code != IXO_OP_RESHAPE && layer.op_code != IXO_OP_NOP);
    }
    EXPECT_FALSE(moves_data) << "a reshape of a graph input is a view";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReshapeShapeInputAgrees,
    ::testing::Values(agreeing_case{"int32_placeholder", [] { return shape_list({1, -1, 2, 32}); }},
                      agreeing_case{"int32_zero_keeps_the_batch", [] { return shape_list({0, 2, 2, -1}); }},
                      agreeing_case{"int64_values",
                                    [] {
                                        host_tensor t(3, "shape", BREM_ADAPTOR_DATATYPE_INT_64, {4});
                                        t.constant(std::vector<int64_t>{1, 2, 2, 32});
                                        return t;
                                    }}),
    [](const ::testing::TestParamInfo<agreeing_case>& info) { return std::string(info.param.name); });

// ---- One shape list read by two reshapes

// x INT8 [1, 4, 4, 8] on 0.05 -> reshape_1 (x, flat_shape INT32 [3] =
// (1, 16, 8)) -> y and reshape_2 (x, flat_shape named by its id) -> z, both
// outputs. 4 x 4 x 8 = 128 = 16 x 8: each reshape gives [1, 16, 8].
// `again`: reshape_2 gives the data again instead of naming the id.
std::vector<host_op> shared_shape_network(bool again) {
    host_tensor flat(2, "flat_shape", kInt32, {3});
    flat.constant(std::vector<int32_t>{1, 16, 8});
    host_tensor named = flat;
    if (!again) {
        named.storage = BREM_ADAPTOR_STORAGE_TYPE_NONE;
        named.bytes.clear();
    }
    const dims_t out{1, 16, 8};
    host_op first(BREM_ADAPTOR_OP_RESHAPE, "reshape_1");
    first.input(activation(1, "x", kInput)).input(flat).output(activation(3, "y", out));
    host_op second(BREM_ADAPTOR_OP_RESHAPE, "reshape_2");
    second.input(activation(1, "x", kInput)).input(named).output(activation(4, "z", out));
    return {graph_input(activation(1, "x", kInput)), first, second, graph_output(activation(3, "y", out)),
            graph_output(activation(4, "z", out))};
}

class SharedShapeList : public refusal_test {};

TEST_F(SharedShapeList, GivenOnceCompilesForBothReshapes) {
    ASSERT_EQ(compile(shared_shape_network(false), kVersion4), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    // The graph's own entry comes first: its outputs y and z.
    ASSERT_FALSE(read.io.empty());
    ASSERT_EQ(read.io[0].outputs.size(), 2u);
    for (uint32_t output : read.io[0].outputs) {
        ASSERT_LT(output, read.tensors.size());
        const zun_test_ixo_tensor_shape& shape = read.tensors[output];
        ASSERT_EQ(shape.rank, 3u);
        EXPECT_EQ(std::vector<uint32_t>(shape.dims, shape.dims + 3), (std::vector<uint32_t>{1, 16, 8}));
    }
}

// Given again, as for any shared constant, the second reshape would be a
// second producer of the id.
TEST_F(SharedShapeList, GivenTwiceIsRefusedAtTheSecondReshape) {
    EXPECT_EQ(compile(shared_shape_network(true), kVersion4), BREM_ADAPTOR_ERROR_NODE);
    const std::vector<std::string> lines = naming(mLog, "reshape_2");
    ASSERT_FALSE(lines.empty()) << mLog;
    EXPECT_NE(lines.front().find("node reshape_2 (RESHAPE) refused: tensor flat_shape (id 2) is already produced by "
                                 "node reshape_1; give a constant's data once"),
              std::string::npos)
        << lines.front();
}

}  // namespace
