// The addition of a constant behind a MATMUL of two computed operands,
// through the C API: the ADD folds into the MATMUL's addend only where the
// product's own record (its grid and its range) cannot move the sum, since
// the host rounds and saturates the product onto that record before the ADD
// reads it; elsewhere both nodes stay. Every network compiles, its binary
// reads back cleanly, the graph after the graph stages gives the host's
// values worked below, and the numeric check holds on 20 inputs.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_oracle.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr uint32_t kSeeds = 20;

// The addend the MATMUL itself carries (input 2), of the added constant's
// type and grid 0.01: none, (0, 0) or (0.02, 0.02).
enum class addend { none, zeros, twos };

struct fold_row {
    const char* name;
    int32_t p_type;  // the product p: INT8 or INT16, on p_step
    float p_step;
    int32_t constant_type;  // of the added constant and the addend: INT8 or INT32
    addend own;
    std::vector<double> s;  // the host's sum, row-major
    bool folds;
};
void PrintTo(const fold_row& row, std::ostream* os) { *os << row.name; }

host_tensor on_grid(uint32_t id, const std::string& name, int32_t type, dims_t dims, float step) {
    host_tensor t(id, name, type, std::move(dims));
    t.per_tensor(step, 0, type == kInt32 ? 32 : type == kInt16 ? 16 : 8);
    return t;
}

// A constant [2] of `type` on 0.01 holding `stored`.
host_tensor constant_of(uint32_t id, const std::string& name, int32_t type, const std::vector<int32_t>& stored) {
    host_tensor t = on_grid(id, name, type, {2}, 0.01f);
    if (type == kInt32) {
        t.constant(stored);
    } else {
        t.constant(std::vector<int8_t>(stored.begin(), stored.end()));
    }
    return t;
}

// x1, x2 [1, 2, 2] (INT8 on 0.1) -> MATMUL (with the row's addend) -> p ->
// ADD of the constant c = (0.03, -0.04) (stored 3, -4 on 0.01) -> s [1, 2, 2]
// (INT8 on 0.01).
std::vector<host_op> matmul_add(const fold_row& row) {
    const host_tensor x1 = activation(1, "x1", {1, 2, 2}, kInt8, 0.1f);
    const host_tensor x2 = activation(2, "x2", {1, 2, 2}, kInt8, 0.1f);
    const host_tensor p = on_grid(4, "p", row.p_type, {1, 2, 2}, row.p_step);
    const host_tensor s = activation(6, "s", {1, 2, 2}, kInt8, 0.01f);
    host_op matmul(BREM_ADAPTOR_OP_MATMUL, "matmul");
    matmul.input(x1).input(x2);
    if (row.own != addend::none) {
        const int32_t v = row.own == addend::twos ? 2 : 0;
        matmul.input(constant_of(3, "addend", row.constant_type, {v, v}));
    }
    matmul.output(p);
    host_op add(BREM_ADAPTOR_OP_ADD, "add");
    add.input(p).input(constant_of(5, "c", row.constant_type, {3, -4})).output(s);
    return {graph_input(x1), graph_input(x2), matmul, add, graph_output(s)};
}

// Whether a node of `graph` writes a tensor called `name`.
bool makes(const zun_nn_graph& graph, const std::string& name) {
    zun_nn_node_list nodes;
    EXPECT_EQ(graph.get_all_nodes(nodes), ZUN_NN_SUCCESS);
    for (const zun_nn_node* node : nodes) {
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            if (t != nullptr && t->name() == name) {
                return true;
            }
        }
    }
    return false;
}

class MatmulAddFoldTest : public refusal_test, public ::testing::WithParamInterface<fold_row> {};

// x1 = [[1.0, 0.5], [0.2, -0.3]], x2 = [[0.4, 0.1], [-0.2, 0.3]]: the
// product x1 x2 = [[0.4 - 0.1, 0.1 + 0.15], [0.08 + 0.06, 0.02 - 0.09]] =
// [[0.3, 0.25], [0.14, -0.07]], exact on 0.01, far inside every record.
TEST_P(MatmulAddFoldTest, GivesTheHostsSum) {
    const fold_row& row = GetParam();
    ASSERT_EQ(run_graph_stages(matmul_add(row)), "");
    evaluator::result after;
    ASSERT_EQ(evaluator::evaluate(*graph(), {{"x1", {1.0, 0.5, 0.2, -0.3}}, {"x2", {0.4, 0.1, -0.2, 0.3}}}, after),
              "")
        << evaluator::listing(*graph());
    ASSERT_EQ(after.outputs.size(), 1u);
    const evaluator::values& s = after.outputs.begin()->second;
    ASSERT_EQ(s.size(), row.s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_NEAR(s[i], row.s[i], 1e-6) << "element " << i << "\n" << evaluator::listing(*graph());
    }
    // Folded, the MATMUL writes s itself: no node makes p any more.
    EXPECT_EQ(makes(*graph(), "p"), !row.folds) << evaluator::listing(*graph());
    // And writes it as the host declared it, INT8, whatever the product's
    // type: folded from an INT16 p it kept p's type and wrote s's 0.35 and
    // 0.23 as 35 and 23 in two bytes each (23 00 17 00), which the host reads
    // as four INT8 elements 0.35, 0, 0.23 and 0.
    zun_nn_node_list outputs;
    ASSERT_EQ(graph()->get_output_nodes(outputs), ZUN_NN_SUCCESS);
    ASSERT_EQ(outputs.size(), 1u);
    const zun_nn_tensor* written = outputs.front()->get_tensor(ZUN_NN_PORT_INPUT, 0);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->data_type(), ZUN_NN_INT8) << evaluator::listing(*graph());
}

TEST_P(MatmulAddFoldTest, CompilesAndReadsBack) {
    expect_compiles(matmul_add(GetParam()));
}

TEST_P(MatmulAddFoldTest, KeepsTheOutputsOnTwentyInputs) {
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
        BremAdaptor_GraphHandle_t handle = nullptr;
        ASSERT_EQ(BremAdaptor_init("oracle", &handle), kOk);
        std::vector<host_op> ops = matmul_add(GetParam());
        for (host_op& op : ops) {
            EXPECT_EQ(BremAdaptor_add_node(handle, op.config()), kOk);
        }
        generate_at_version_4(handle);
        EXPECT_EQ(brem_test::oracle(handle, seed), "") << "seed " << seed;
        release(handle);
    }
}

// The host, row by row (s on 0.01, c = (0.03, -0.04)):
// - p on 0.1, no addend or (0, 0): p = (0.3, 0.3, 0.1, -0.1) (0.25 rounds
//   away from 0), s = p + c = (0.33, 0.26, 0.13, -0.14). The product
//   unrounded gives (0.33, 0.21, 0.17, -0.11): the ADD stays.
// - p on 0.1 with the addend (0.02, 0.02): x1 x2 + it = (0.32, 0.27, 0.16,
//   -0.05), p = (0.3, 0.3, 0.2, -0.1), s = (0.33, 0.26, 0.23, -0.14).
// - p on 0.01 with the addend: p = (0.32, 0.27, 0.16, -0.05) exactly, s =
//   (0.35, 0.23, 0.19, -0.09). An INT8 p saturates at 1.27 (-1.28) where
//   x1 x2 reaches 2 x 12.8 x 12.8 = 327.68: the host's s then stays at 1.27
//   - 0.04 = 1.23 in the second column, a folded one would reach 1.27 (4
//   steps), so the ADD stays. An INT16 p on 0.01 (up to 327.67) saturates
//   only where s saturates anyway: 327.67 - 0.04 lies far beyond 1.27, and
//   the ADD folds into the addend, the sum (0.05, -0.02) exact on 0.01.
const fold_row kRows[] = {
    {"int8_constant_p_on_tenths", kInt8, 0.1f, kInt8, addend::none, {0.33, 0.26, 0.13, -0.14}, false},
    {"int32_constant_p_on_tenths", kInt8, 0.1f, kInt32, addend::none, {0.33, 0.26, 0.13, -0.14}, false},
    {"zero_addend_p_on_tenths", kInt8, 0.1f, kInt32, addend::zeros, {0.33, 0.26, 0.13, -0.14}, false},
    {"addend_p_on_tenths", kInt8, 0.1f, kInt32, addend::twos, {0.33, 0.26, 0.23, -0.14}, false},
    {"int32_addend_int8_p_on_hundredths", kInt8, 0.01f, kInt32, addend::twos, {0.35, 0.23, 0.19, -0.09}, false},
    {"int8_addend_int8_p_on_hundredths", kInt8, 0.01f, kInt8, addend::twos, {0.35, 0.23, 0.19, -0.09}, false},
    {"int32_addend_int16_p_on_hundredths", kInt16, 0.01f, kInt32, addend::twos, {0.35, 0.23, 0.19, -0.09}, true},
    {"int8_addend_int16_p_on_hundredths", kInt16, 0.01f, kInt8, addend::twos, {0.35, 0.23, 0.19, -0.09}, true},
};
INSTANTIATE_TEST_SUITE_P(Rows, MatmulAddFoldTest, ::testing::ValuesIn(kRows), zun_test_row_name());

}  // namespace
