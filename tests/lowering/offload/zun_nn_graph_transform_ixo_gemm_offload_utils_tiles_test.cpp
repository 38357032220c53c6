// The tiles of a matrix product (get_splits) and whether offloading a small
// product is worth it (surpasses_offloading_overhead, with the real
// version-4 offload checker).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/gemm/zun_test_gemm_graphs.h"

namespace {

using gemm_utils = zun_nn_graph_transform_ixo_gemm_offload_utils;

// ---- get_splits -------------------------------------------------------------

struct split_row {
    const char* name;
    zun_test_gemm_desc desc;
    split_config_type type;
    int status;
    // The last tiles (only with status 0) as (row pad, column pad) and the
    // tile counts.
    int mxk_tiles = 0, m_row_pad = 0, m_col_pad = 0;
    int nxk_tiles = 0, n_row_pad = 0, n_col_pad = 0;
};

void PrintTo(const split_row& row, std::ostream* os) { *os << row.name; }

// Version-4 limits, 8-bit: K grows to a multiple of 16 (K factor 16 x 8 / 8);
// M to a multiple of 8 that is at least 8 and whose bytes fill 16-byte rows.
// M 100, K 40: K 48 (pad 8), M 104 -> 112 (pad 12); N is never padded.
zun_test_gemm_desc padded(zun_nn_op_type op = FUSED_GEMM) {
    zun_test_gemm_desc s;
    s.op = op;
    s.a = {{4, 40}, ZUN_NN_INT8};
    s.b = {{40, 100}, ZUN_NN_INT8};
    s.output = {{4, 100}, ZUN_NN_INT8};
    return s;
}

zun_test_gemm_desc with_a(zun_test_gemm_desc s, const zun_test_tensor_desc& a) {
    s.a = a;
    return s;
}

zun_test_gemm_desc with_output(zun_test_gemm_desc s, const zun_test_tensor_desc& output) {
    s.output = output;
    return s;
}

// Rank 3, sizes read through the last two dimensions.
zun_test_gemm_desc rank3(zun_nn_op_type op) {
    zun_test_gemm_desc s = padded(op);
    s.a = {{1, 4, 40}, ZUN_NN_INT8};
    s.b = {{1, 40, 100}, ZUN_NN_INT8};
    s.output = {{1, 4, 100}, ZUN_NN_INT8};
    s.annotation = {1, 2};
    return s;
}

// Weight A: the same sizes from the other side.
zun_test_gemm_desc padded_weight_a() {
    zun_test_gemm_desc s = padded(GEMM);
    s.a = {{100, 40}, ZUN_NN_INT8};
    s.a_constant = true;
    s.b = {{40, 4}, ZUN_NN_INT8};
    s.b_constant = false;
    s.output = {{100, 4}, ZUN_NN_INT8};
    return s;
}

constexpr int kRefused = ZUN_NN_ERR_INVALID;

const split_row kSplitRows[] = {
    {"pad_only_fused_gemm", padded(), SPLIT_CONFIG_PAD_ONLY, 0, 1, 12, 8, 1, 0, 8},
    {"pad_only_alias_7", padded(), SPLIT_CONFIG_PAD_ONLY_ALIAS, 0, 1, 12, 8, 1, 0, 8},
    {"pad_only_weight_a", padded_weight_a(), SPLIT_CONFIG_PAD_ONLY, 0, 1, 12, 8, 1, 0, 8},
    {"pad_only_matmul", padded(MATMUL), SPLIT_CONFIG_PAD_ONLY, 0, 1, 12, 8, 1, 0, 8},
    {"matmul_rank_3", rank3(MATMUL), SPLIT_CONFIG_PAD_ONLY, 0, 1, 12, 8, 1, 0, 8},
    {"fused_gemm_rank_3", rank3(FUSED_GEMM), SPLIT_CONFIG_PAD_ONLY, kRefused},
    {"float_input", with_a(padded(), {{4, 40}, ZUN_NN_FLOAT32}), SPLIT_CONFIG_PAD_ONLY, kRefused},
    {"float_output", with_output(padded(), {{4, 100}, ZUN_NN_FLOAT32}), SPLIT_CONFIG_PAD_ONLY, kRefused},
    {"half_output", with_output(padded(), {{4, 100}, ZUN_NN_FLOAT16}), SPLIT_CONFIG_PAD_ONLY, kRefused},
    {"invalid_calculator_type", padded(), static_cast<split_config_type>(2), kRefused},
    // A K that disagrees between A and B: the sizes refuse.
    {"k_mismatch", with_a(padded(), {{4, 41}, ZUN_NN_INT8}), SPLIT_CONFIG_PAD_ONLY, kRefused},
};

class GemmSplits : public ::testing::TestWithParam<split_row> {};

TEST_P(GemmSplits, LastTiles) {
    const split_row& row = GetParam();
    zun_test_graph g = zun_test_gemm_graph(row.desc);
    ASSERT_TRUE(g);
    ixo_split_config_list mxk;
    ixo_split_config_list nxk;
    int status = -1;
    zun_test::log_at(0, [&] { status = gemm_utils::get_splits(*g["mm"], row.type, mxk, nxk); });
    EXPECT_EQ(status, row.status);
    if (row.status != ZUN_NN_SUCCESS) {
        EXPECT_TRUE(mxk.empty());
        EXPECT_TRUE(nxk.empty());
        return;
    }
    ASSERT_EQ(mxk.size(), static_cast<size_t>(row.mxk_tiles));
    ASSERT_EQ(nxk.size(), static_cast<size_t>(row.nxk_tiles));
    EXPECT_EQ(mxk.back().row_pad, row.m_row_pad);
    EXPECT_EQ(mxk.back().col_pad, row.m_col_pad);
    EXPECT_EQ(nxk.back().row_pad, row.n_row_pad);
    EXPECT_EQ(nxk.back().col_pad, row.n_col_pad);
    EXPECT_EQ(mxk.back().row_end, 100);
    EXPECT_EQ(nxk.back().row_end, 4);
}

INSTANTIATE_TEST_SUITE_P(Rows, GemmSplits, ::testing::ValuesIn(kSplitRows), zun_test_row_name());

// Tiles are appended: what the lists held stays in front.
TEST(GemmSplitLists, TilesAreAppended) {
    zun_test_graph g = zun_test_gemm_graph(padded());
    ASSERT_TRUE(g);
    ixo_split_config_list mxk(1);
    ixo_split_config_list nxk(2);
    ASSERT_EQ(gemm_utils::get_splits(*g["mm"], SPLIT_CONFIG_PAD_ONLY, mxk, nxk), ZUN_NN_SUCCESS);
    EXPECT_EQ(mxk.size(), 2u);
    EXPECT_EQ(nxk.size(), 3u);
}

// ---- surpasses_offloading_overhead ------------------------------------------

// What sits before and after the product "mm" (FUSED_GEMM, INT8, weight B).
enum class parent_kind {
    graph_input,
    offloadable_gemm,  // GEMM M 16, K 16, N 2: every version-4 GEMM rule holds
    refused_gemm,      // GEMM with K 8, below the 8-bit K minimum of 16
    failing_gemm,      // GEMM with two constant operands: its check fails (5)
};
enum class child_kind {
    graph_output,
    offloadable_gemm,       // GEMM M 16, K 16
    refused_gemm,           // GEMM M 12: not a multiple of the M factor 8
    refused_fused_gemm,     // the same as FUSED_GEMM: counts for being one
    fused_gemm_and_output,  // two consumers: no single child
};

struct overhead_row {
    const char* name;
    int m, n, k;
    parent_kind parent;
    child_kind child;
    vorn_version version;
    bool worth;
};

void PrintTo(const overhead_row& row, std::ostream* os) { *os << row.name; }

// "x" -> [p (weight "pw")] -> mm (weight "w") -> [c (weight "cw")] -> "out"
zun_test_graph overhead_graph(const overhead_row& row) {
    zun_test_graph g = zun_test_kit_graph("overhead");
    const zun_test_tensor_desc x{{row.n, row.k}, ZUN_NN_INT8};
    bool ok = zun_test_gemm_constant(g, "w", 2, {{row.k, row.m}, ZUN_NN_INT8}) != nullptr &&
              zun_test_add_op(g, "mm", 3, FUSED_GEMM, {{row.n, row.m}, ZUN_NN_INT8}) != nullptr &&
              zun_test_add_output(g, "out", 9) != nullptr && zun_test_connect(g, "w", 0, "mm", 1) == 0;
    // The parent's own input and weight.
    switch (row.parent) {
        case parent_kind::graph_input:
            ok = ok && zun_test_add_input(g, "x", 1, x) != nullptr && zun_test_connect(g, "x", 0, "mm", 0) == 0;
            break;
        case parent_kind::offloadable_gemm:
        case parent_kind::refused_gemm:
        case parent_kind::failing_gemm: {
            const int inner = row.parent == parent_kind::refused_gemm ? 8 : 16;
            const zun_test_tensor_desc px{{row.n, inner}, ZUN_NN_INT8};
            ok = ok &&
                 (row.parent == parent_kind::failing_gemm ? zun_test_gemm_constant(g, "px", 10, px) != nullptr
                                                          : zun_test_add_input(g, "px", 10, px) != nullptr) &&
                 zun_test_gemm_constant(g, "pw", 11, {{inner, row.k}, ZUN_NN_INT8}) != nullptr &&
                 zun_test_add_op(g, "p", 12, GEMM, x) != nullptr && zun_test_connect(g, "px", 0, "p", 0) == 0 &&
                 zun_test_connect(g, "pw", 0, "p", 1) == 0 && zun_test_connect(g, "p", 0, "mm", 0) == 0;
            break;
        }
    }
    if (row.child == child_kind::graph_output) {
        ok = ok && zun_test_connect(g, "mm", 0, "out", 0) == 0;
    } else {
        const int cm = row.child == child_kind::offloadable_gemm ? 16 : 12;
        const zun_nn_op_type op =
            row.child == child_kind::offloadable_gemm || row.child == child_kind::refused_gemm ? GEMM : FUSED_GEMM;
        ok = ok && zun_test_gemm_constant(g, "cw", 20, {{row.m, cm}, ZUN_NN_INT8}) != nullptr &&
             zun_test_add_op(g, "c", 21, op, {{row.n, cm}, ZUN_NN_INT8}) != nullptr &&
             zun_test_connect(g, "mm", 0, "c", 0) == 0 && zun_test_connect(g, "cw", 0, "c", 1) == 0 &&
             zun_test_connect(g, "c", 0, "out", 0) == 0;
        if (row.child == child_kind::fused_gemm_and_output) {
            ok = ok && zun_test_add_output(g, "out2", 22) != nullptr && zun_test_connect(g, "mm", 0, "out2", 0) == 0;
        }
    }
    if (!ok) {
        g.graph.reset();
        return g;
    }
    zun_nn_shape_annotation matrix;
    matrix.set_default(2);
    for (const char* name : {"p", "mm", "c"}) {
        if (g[name] != nullptr) {
            for (int port = 0; port < 4; ++port) {
                g[name]->set_shape_annotation(port, matrix);
            }
        }
    }
    return g;
}

// The version-4 GEMM MAC threshold is 512 (513 = 9 x 3 x 19, 512 = 16 x 2 x 16).
const overhead_row kOverheadRows[] = {
    {"mac_513_alone", 9, 3, 19, parent_kind::graph_input, child_kind::graph_output, 4, true},
    {"mac_512_alone", 16, 2, 16, parent_kind::graph_input, child_kind::graph_output, 4, false},
    {"mac_512_offloadable_parent", 16, 2, 16, parent_kind::offloadable_gemm, child_kind::graph_output, 4, true},
    {"mac_512_refused_parent", 16, 2, 16, parent_kind::refused_gemm, child_kind::graph_output, 4, false},
    {"mac_512_offloadable_child", 16, 2, 16, parent_kind::graph_input, child_kind::offloadable_gemm, 4, true},
    {"mac_512_refused_child", 16, 2, 16, parent_kind::graph_input, child_kind::refused_gemm, 4, false},
    {"mac_512_fused_gemm_child", 16, 2, 16, parent_kind::graph_input, child_kind::refused_fused_gemm, 4, true},
    {"mac_512_two_children", 16, 2, 16, parent_kind::graph_input, child_kind::fused_gemm_and_output, 4, false},
    // A check that fails spoils a neighbour that qualifies.
    {"mac_512_failing_parent", 16, 2, 16, parent_kind::failing_gemm, child_kind::refused_fused_gemm, 4, false},
    // No checker below or above version 4: small products are not worth it;
    // the threshold stays version 4's.
    {"version_3_mac_512_fused_gemm_child", 16, 2, 16, parent_kind::graph_input, child_kind::refused_fused_gemm, 3,
     false},
    {"version_5_mac_512_offloadable_parent", 16, 2, 16, parent_kind::offloadable_gemm, child_kind::graph_output, 5,
     false},
    {"version_3_mac_513", 9, 3, 19, parent_kind::graph_input, child_kind::graph_output, 3, true},
};

class GemmOverhead : public ::testing::TestWithParam<overhead_row> {};

TEST_P(GemmOverhead, Worth) {
    const overhead_row& row = GetParam();
    zun_test_graph g = overhead_graph(row);
    ASSERT_TRUE(g);
    bool worth = !row.worth;
    zun_test::log_at(0, [&] { worth = gemm_utils::surpasses_offloading_overhead(*g["mm"], row.version); });
    EXPECT_EQ(worth, row.worth);
}

INSTANTIATE_TEST_SUITE_P(Rows, GemmOverhead, ::testing::ValuesIn(kOverheadRows), zun_test_row_name());

// M x N x K = 2^48: 0 in 32 bits, far above the threshold in 64. Neither
// operand is constant (no data), so the sizes need no storage.
TEST(GemmOverheadFaults, ProductBeyond32Bits) {
    zun_test_gemm_desc s;
    s.a = {{65536, 65536}, ZUN_NN_INT8};
    s.b = {{65536, 65536}, ZUN_NN_INT8};
    s.b_constant = false;
    s.output = {{65536, 65536}, ZUN_NN_INT8};
    zun_test_graph g = zun_test_gemm_graph(s);
    ASSERT_TRUE(g);
    EXPECT_TRUE(gemm_utils::surpasses_offloading_overhead(*g["mm"], 4));
}

TEST(GemmOverheadFaults, NoSizesNoWorth) {
    zun_test_gemm_desc s = padded();
    s.a = {{4, 41}, ZUN_NN_INT8};
    zun_test_graph g = zun_test_gemm_graph(s);
    ASSERT_TRUE(g);
    bool worth = true;
    zun_test::log_at(0, [&] { worth = gemm_utils::surpasses_offloading_overhead(*g["mm"], 4); });
    EXPECT_FALSE(worth);
}

}  // namespace
