// Matrix-product checks with the version-4 limits: M at least 8 and a
// multiple of 8 (16 for 4-bit weights), K from 16 in steps of 128 / w_bits
// up to 6144 (8-bit data; GEMV: 6144 for 8-bit, 3072 for 16-bit weights),
// N up to 384, M up to 8184, rows aligned to 16 bytes, TCMs of 49152 bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zun_test_graphs.h"
#include "common/zun_test_param_names.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "tests/lowering/offload/vorn_offload_test_util.h"

namespace {

using namespace zun_test;

// ---- gemm_offloadable and the two split tests ----

struct gemm_case {
    // The sizes follow the checker's order: N activation rows of K values times weights of K x M.
    // transposed refers to the output: its row holds N values when set and M values otherwise.
    const char* name;
    int M, K, N, in_bits, w_bits, out_bits;
    bool transposed;
    bool offloadable;
    // The expected lines in the order they are printed. A failed activation split gives two, first
    // the detail from the split test and then the general line.
    std::vector<std::string> lines;
};

void PrintTo(const gemm_case& c, std::ostream* os) { *os << c.name; }

const std::string kSizes = "INFO: gemm offload : cannot offload. M or K dimension check failed.";
const std::string kRow = "INFO: gemm offload : cannot offload. output row bytes not aligned to 16B.";
const std::string kActvSplit = "INFO: gemm offload : cannot offload. activation split check failed.";

// With N = 1 the GEMV limit for 16-bit weights applies, so K = 4096 is above 3072, while N = 2
// takes the limit of 6144. K = 72 is no multiple of 128 / 8 = 16. An output row is M x out_bits,
// or N x out_bits when transposed: 8 values of 8 bits are 8 bytes and miss the alignment of 16, 32
// values pass.
const gemm_case kGemm[] = {
    {"fits_whole", 32, 64, 16, 8, 8, 8, false, true, {}},
    {"gemv_takes_the_gemv_k_limit", 32, 4096, 1, 8, 16, 8, false, false, {kSizes}},
    {"two_rows_take_the_gemm_k_limit", 32, 4096, 2, 8, 16, 8, false, true, {}},
    {"m_not_a_multiple_of_its_factor", 12, 64, 16, 8, 8, 8, false, false, {kSizes}},
    {"k_below_its_minimum", 32, 8, 16, 8, 8, 8, false, false, {kSizes}},
    {"k_not_a_multiple_of_its_factor", 32, 72, 16, 8, 8, 8, false, false, {kSizes}},
    {"row_of_8_bytes", 8, 64, 16, 8, 8, 8, false, false, {kRow}},
    {"row_of_32_bytes", 32, 64, 16, 8, 8, 8, false, true, {}},
    {"transposed_row_of_8_bytes", 32, 64, 8, 8, 8, 8, true, false, {kRow}},
    // Activations stay in the input TCM: the 8176 x 6144 weights are not tested.
    {"weights_of_any_size_with_resident_activations", 8176, 6144, 1, 8, 8, 8, false, true, {}},
    // 4096 x 8 x 32 / 8 = 131072 bytes of activations: slices of 393216 /
    // 32768 = 12 rows, fewer than the 16 a transposed 8-bit row needs.
    {"transposed_activation_slice_too_small",
     32,
     4096,
     32,
     8,
     8,
     8,
     true,
     false,
     {"INFO: gemm split actv: n_max_split 12 should be at least n_factor 16", kActvSplit}},
    // Row-major: one row suffices; the weights split into 12-row slices,
    // lifted to the whole 32 rows as 12 is below the row factor 16.
    {"row_major_activation_split", 32, 4096, 32, 8, 8, 8, false, true, {}},
    {"m_above_its_maximum_splits_the_weights", 8192, 64, 16, 8, 8, 8, false, true, {}},
    // 32-bit weights have no M factor: the size rule fails, nothing divides.
    {"weights_without_factors", 32, 64, 16, 8, 32, 8, false, false, {kSizes}},
    {"data_without_k_limit", 32, 64, 400, 0, 8, 8, false, false, {kSizes}},
};

class VornOffloadGemm : public ::testing::TestWithParam<gemm_case> {};

// Calls the size rule directly with numbers, without a node, so a row can use widths such as 0
// that have no matching limit.
TEST_P(VornOffloadGemm, SizesAndTcms) {
    const gemm_case& c = GetParam();
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        r.offloadable = checker.gemm_offloadable(c.M, c.K, c.N, c.in_bits, c.w_bits, c.out_bits, c.transposed);
        // gemm_offloadable answers with a bool. The 0 just fills the status that answer_of
        // expects, and the test does not look at it.
        return 0;
    });
    EXPECT_EQ(a.offloadable, c.offloadable);
    EXPECT_EQ(a.lines("INFO: "), c.lines);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadGemm, ::testing::ValuesIn(kGemm), zun_test_row_name());

// Serves both split tests. The arguments a split does not depend on are 0 in the rows: N and
// in_bits for weights, M and w_bits for activations.
struct split_case {
    const char* name;
    bool weights;  // gemm_wgt_split, else gemm_actv_split
    int M, K, N, in_bits, w_bits, out_bits;
    bool transposed;
    bool fits;
    std::string log;
};

void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

// The TCM of 49152 bytes holds 393216 bits, and dividing by the bits of one row gives the rows in
// a slice. With M = 16 the 6 rows are lifted to M and pass, but M = 4 stays below the factor 8.
// The weights with output width 0 fail although their 12 rows meet the factor 8, since the output
// row has no factor then. 16 activation rows of 64 x 8 = 512 bits fit in one slice.
const split_case kSplits[] = {
    // 393216 / (4096 x 16) = 6 rows a slice; M = 4 is below the factor 8.
    {"weight_rows_below_the_factor", true, 4, 4096, 0, 0, 16, 8, true, false,
     "INFO: gemm split wgt: m_max_split 4 should be at least m_factor 8\n"},
    {"weight_rows_lifted_to_m", true, 16, 4096, 0, 0, 16, 8, true, true, ""},
    {"weights_without_factor", true, 32, 64, 0, 0, 32, 8, false, false,
     "INFO: gemm split wgt: m_max_split 0 should be at least m_factor 0\n"},
    {"row_major_weights_without_output_width", true, 32, 4096, 0, 0, 8, 0, false, false,
     "INFO: gemm split wgt: m_max_split 12 should be at least m_factor 8\n"},
    {"activation_slice_too_small", false, 0, 4096, 32, 8, 0, 8, true, false,
     "INFO: gemm split actv: n_max_split 12 should be at least n_factor 16\n"},
    {"activations_in_one_slice", false, 0, 64, 16, 8, 0, 8, true, true, ""},
    {"activations_without_width", false, 0, 64, 16, 0, 0, 8, false, false,
     "INFO: gemm split actv: n_max_split 0 should be at least n_factor 1\n"},
    {"transposed_output_without_width", false, 0, 64, 16, 8, 0, 0, true, false,
     "INFO: gemm split actv: n_max_split 0 should be at least n_factor 0\n"},
};

class VornOffloadGemmSplit : public ::testing::TestWithParam<split_case> {};

// Compares the whole log, so a success must be silent and a failure must print exactly one line.
TEST_P(VornOffloadGemmSplit, OneLineOnFailure) {
    const split_case& c = GetParam();
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        r.ok = c.weights ? checker.gemm_wgt_split(c.M, c.K, c.N, c.in_bits, c.w_bits, c.out_bits, c.transposed)
                         : checker.gemm_actv_split(c.M, c.K, c.N, c.in_bits, c.w_bits, c.out_bits, c.transposed);
        return 0;
    });
    EXPECT_EQ(a.ok, c.fits);
    EXPECT_EQ(a.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadGemmSplit, ::testing::ValuesIn(kSplits), zun_test_row_name());

// ---- check_gemm ----

zun_test_graph gemm_graph(zun_nn_op_type op, zun_nn_data_type data_type, int rows) {
    // rows becomes N, K is 64, and the constant 64 x 32 weights give M = 32. Untransposed output
    // rows are thus 32 bytes and aligned whatever rows is, so tests can vary rows without touching
    // that rule.
    return zun_test_matrix_product(op, {{rows, 64}, false, data_type}, {{64, 32}, true, ZUN_NN_INT8},
                                   {{rows, 32}, false, ZUN_NN_INT8});
}

// Both operators must reach the same answer. The operator's name is added to the failure message
// because the loop would otherwise not show which one failed.
TEST(VornOffloadCheckGemm, GemmAndFusedGemm) {
    for (zun_nn_op_type op : {GEMM, FUSED_GEMM}) {
        zun_test_graph g = gemm_graph(op, ZUN_NN_INT8, 16);
        ASSERT_TRUE(g);
        offload_v4 checker;
        const offload_answer a = answer_of([&](offload_answer& r) { return checker.check_gemm(*g["mm"], r.offloadable); });
        EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
        EXPECT_TRUE(a.offloadable) << zun_test_op_name(op);
        EXPECT_EQ(a.log, "");
    }
}

// The int32 data has no listed pair with int8 weights. The flag starts as true so that the check
// has to clear it, and the line quotes the node's name mm.
TEST(VornOffloadCheckGemm, DataTypePairOfFusedGemm) {
    zun_test_graph g = gemm_graph(GEMM, ZUN_NN_INT32, 16);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        r.offloadable = true;
        return checker.check_gemm(*g["mm"], r.offloadable);
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_FALSE(a.offloadable);
    EXPECT_EQ(a.log, "INFO: Input/weight datatype to mm not supported.\n");
}

// Checks one node twice, and only the output order changes in between. This shows that the refusal
// comes from the transposed row and not from the 8 activation rows as such.
TEST(VornOffloadCheckGemm, TransposedOutputRowsAreTheActivations) {
    // 8 activation rows of 8 bits: a transposed output row of 8 bytes.
    zun_test_graph g = gemm_graph(GEMM, ZUN_NN_INT8, 8);
    offload_v4 checker;
    bool offloadable = false;
    EXPECT_EQ(checker.check_gemm(*g["mm"], offloadable), ZUN_NN_SUCCESS);
    EXPECT_TRUE(offloadable);
    // The output row now holds N = 8 values instead of M = 32, so it shrinks from 32 bytes to 8
    // and misses the alignment of 16.
    ixo_nn_helper::set_output_transposed(*g["mm"], true);
    const offload_answer a = answer_of([&](offload_answer& r) { return checker.check_gemm(*g["mm"], r.offloadable); });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_FALSE(a.offloadable);
    EXPECT_EQ(a.lines("INFO: "), std::vector<std::string>{kRow});
}

// The sizes are those of the accepted graph above, so the activation range alone decides. 24.5 is
// just above the Swish limit of 24.
TEST(VornOffloadCheckGemm, FusedActivationOutOfRange) {
    zun_test_graph g = gemm_graph(FUSED_GEMM, ZUN_NN_INT8, 16);
    post_of(*g["mm"])->set_fused_activation(ZUN_NN_ACT_SWISH);
    g["mm"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization().encoding.fmax = 24.5f;
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) { return checker.check_gemm(*g["mm"], r.offloadable); });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_FALSE(a.offloadable);
    EXPECT_EQ(a.log, "INFO:  Swish fused Activations with fmax greater than 24 cannot be offloaded.\n\n");
}

// The data has K = 64 and the weights have K = 48. Such a node is malformed, so the check returns
// an error instead of a refusal.
TEST(VornOffloadCheckGemm, OperandsThatDisagreeInK) {
    zun_test_graph g = zun_test_matrix_product(GEMM, {{16, 64}, false, ZUN_NN_INT8}, {{48, 32}, true, ZUN_NN_INT8},
                                               {{16, 32}, false, ZUN_NN_INT8});
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) { return checker.check_gemm(*g["mm"], r.offloadable); });
    EXPECT_EQ(a.status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(a.offloadable);
}

// The node is built by hand because it must lack its second operand. The flag starts as true and
// has to be cleared although the check stops at its first step.
TEST(VornOffloadCheckGemm, OperandQueryStatusComesFirst) {
    // No operand on input port 1: the operand query's 5, before any type.
    node_ptr node = make_default_op_node(GEMM);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT8, {16, 64}));
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT8, {16, 32}));
    offload_v4 checker;
    bool offloadable = true;
    EXPECT_EQ(checker.check_gemm(*node, offloadable), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(offloadable);
}

// ---- check_matmul ----

struct matmul_case {
    const char* name;
    zun_test_operand a;
    zun_test_operand b;
    zun_nn_tensor_shape output;
    bool offloadable;
    std::string line;
};

void PrintTo(const matmul_case& c, std::ostream* os) { *os << c.name; }

// Both lines are kept apart so that a row shows which rule answered: this one covers unequal ranks
// and constant operands, the next one batch dimensions that differ.
const char* const kRankLine =
    "INFO: matmul_offload v4: cannot offload. inputs with rank 3 or more must both be dynamic, and not require "
    "broadcasting";
const char* const kBroadcastLine = "INFO: matmul_offload v4: cannot offload. no broadcasting support for 3+d tensors";

// Plain matrices may have a constant operand, but from rank 3 on a constant is refused. Batches
// must match exactly: {2, 3} against {2, 4} is refused as broadcasting.
const matmul_case kMatmul[] = {
    {"batched_operands_reach_the_gemm_check", {{2, 3, 64, 32}}, {{2, 3, 32, 16}}, {2, 3, 64, 16}, true, ""},
    {"plain_matrices", {{64, 32}}, {{32, 16}, true}, {64, 16}, true, ""},
    {"unequal_ranks", {{2, 3, 64, 32}}, {{3, 32, 16}}, {2, 3, 64, 16}, false, kRankLine},
    {"constant_batched_operand", {{2, 64, 32}}, {{2, 32, 16}, true}, {2, 64, 16}, false, kRankLine},
    {"batches_that_would_broadcast", {{2, 3, 64, 32}}, {{2, 4, 32, 16}}, {2, 3, 64, 16}, false, kBroadcastLine},
};

class VornOffloadMatmul : public ::testing::TestWithParam<matmul_case> {};

// An accepted row has to pass the matmul rules and the matrix-product check behind them without
// printing a line.
TEST_P(VornOffloadMatmul, BatchedOperands) {
    const matmul_case& c = GetParam();
    zun_test_graph g = zun_test_matrix_product(MATMUL, c.a, c.b, {c.output, false, ZUN_NN_INT8});
    ASSERT_TRUE(g);
    // The matrices are the last two dimensions of every operand.
    for (int port = 0; port < 4; ++port) {
        // Negative indices count from the end, so one annotation fits the ranks 2, 3 and 4 used in
        // the table.
        g["mm"]->set_shape_annotation(port, annotation({-2, -1}));
    }
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        // Starts as the opposite of the expected answer, so the check must write the flag.
        r.offloadable = !c.offloadable;
        return checker.check_matmul(*g["mm"], r.offloadable);
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(a.offloadable, c.offloadable);
    // An empty line stands for no lines at all. It has to become an empty vector, since a vector
    // with one empty string would not compare equal to it.
    EXPECT_EQ(a.lines("INFO: "), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadMatmul, ::testing::ValuesIn(kMatmul), zun_test_row_name());

// Only the first operand is attached. The error must come with a cleared flag, as in the other
// tests with missing tensors.
TEST(VornOffloadMatmul, MissingOperand) {
    node_ptr node = make_default_op_node(MATMUL);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT8, {2, 3, 64, 32}));
    offload_v4 checker;
    bool offloadable = true;
    EXPECT_EQ(checker.check_matmul(*node, offloadable), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(offloadable);
}

}  // namespace
