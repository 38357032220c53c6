// A float layer runs in software: the accelerator computes in fixed point,
// and the reference names no float layer it runs. A FLOAT32 addition at
// version 4 used to pass the offload checker (which looks at element counts
// and shapes) and carried the accelerator flag in the binary, in the float
// pipeline and with layer fusion on alike. The same addition on INT8 data
// stays an accelerator layer.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;

struct add_row {
    const char* name;
    int32_t type;
    uint32_t elements;
    uint32_t layer_fusion;
    bool offloaded;  // the addition's layer
};
void PrintTo(const add_row& row, std::ostream* os) { *os << row.name; }

host_tensor operand(uint32_t id, const std::string& name, const add_row& row) {
    host_tensor t(id, name, row.type, {1, 1, 1, row.elements});
    if (row.type == kInt8) {
        t.per_tensor(0.05f, 0, 8);
    }
    return t;
}

// a, b [1, 1, 1, n] -> ADD -> c.
std::vector<host_op> addition(const add_row& row) {
    const host_tensor a = operand(1, "a", row);
    const host_tensor b = operand(2, "b", row);
    const host_tensor c = operand(3, "c", row);
    host_op add(BREM_ADAPTOR_OP_ADD, "add_1");
    add.input(a).input(b).output(c);
    return {brem_test::graph_input(a), brem_test::graph_input(b), add, brem_test::graph_output(c)};
}

const add_row kRows[] = {
    {"Float40", kFloat, 40, 0, false},
    {"Float128", kFloat, 128, 0, false},
    {"Float128LayerFusion", kFloat, 128, 1, false},
    {"Int8_128", kInt8, 128, 1, true},
};

class FloatLayersSoftware : public refusal_test, public ::testing::WithParamInterface<add_row> {
protected:
    std::vector<BremAdaptor_Config_t> config() const {
        return {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}, {BREM_ADAPTOR_CONFIG_LAYER_FUSION, GetParam().layer_fusion}};
    }
};

// The binary holds one computing layer, the addition; its flag says where
// it runs.
TEST_P(FloatLayersSoftware, AdditionLayerFlag) {
    ASSERT_EQ(compile(addition(GetParam()), config()), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    ASSERT_EQ(read.layer_flags.size(), 1u);
    EXPECT_EQ((read.layer_flags[0] & IXO_LAYER_FLAG_OFFLOADED) != 0, GetParam().offloaded);
}

INSTANTIATE_TEST_SUITE_P(Additions, FloatLayersSoftware, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<add_row>& info) { return std::string(info.param.name); });

}  // namespace
