// MATMUL and ADD merging: the added constant becomes the MATMUL's addend
// (input 2), summed into an addend it already has; the MATMUL's output takes
// the ADD output's name, quantization and shape.

#include "transforms/generic/folding/zun_nn_graph_transform_merge_matmul_add.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "tests/common/zun_test_forward.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"

namespace {

using namespace zun_test_rewrite;
using merger = zun_nn_graph_transform_merge_matmul_add;

const zun_nn_quant kSum(ZUN_NN_QUANT_TF8, 0.125f, 3, true, false);

// in (id 0, [1, 4]) -> MATMUL "mm" (id 3, [1, 3]) -> ELEMENTWISE_ADD "add"
// (id 5, [1, 3], kSum) -> out (id 9); "w" (id 1, [4, 3] of 0.5) on mm:1; the
// constants "c0" (id 2, on mm:2) and "c" (id 6, on the ADD's input `port`,
// mm on the other) when they hold values (the ADD's input `port` is left
// open without "c").
// Folded (no ADD): mm writes "add:0" of kSum into out and "c", when present,
// feeds mm:2.
struct add_desc {
    int port = 1;
    zun_nn_tensor_shape c_shape = {3};
    std::vector<float> c = {1, 2, 3};
    std::vector<float> c0;
    bool folded = false;
};

add_desc desc(int port, zun_nn_tensor_shape c_shape, std::vector<float> c, std::vector<float> c0 = {},
              bool folded = false) {
    add_desc d;
    d.port = port;
    d.c_shape = std::move(c_shape);
    d.c = std::move(c);
    d.c0 = std::move(c0);
    d.folded = folded;
    return d;
}

int connect(zun_test_graph& g, const char* from, const char* to, int input) {
    return g ? zun_test_connect(g, from, 0, to, input) : ZUN_NN_ERR_INVALID;
}

zun_test_graph add_graph(const add_desc& d) {
    zun_test_graph g = line({input(shaped({1, 4})), op("mm", 3, MATMUL, shaped({1, 3}))});
    if (g && (zun_test_add_output(g, "out", 9) == nullptr ||
              (!d.folded &&
               zun_test_add_op(g, "add", 5, ELEMENTWISE_ADD, typed({1, 3}, ZUN_NN_FLOAT32, kSum)) == nullptr))) {
        g.graph.reset();
    }
    add_floats(g, "w", 1, {4, 3}, std::vector<float>(12, 0.5f));
    if (!d.c0.empty()) {
        add_floats(g, "c0", 2, {3}, d.c0);
    }
    if (!d.c.empty()) {
        add_floats(g, "c", 6, d.c_shape, d.c);
    }
    int status = connect(g, "w", "mm", 1);
    status |= d.c0.empty() ? 0 : connect(g, "c0", "mm", 2);
    if (d.folded) {
        status |= d.c.empty() ? 0 : connect(g, "c", "mm", 2);
        status |= connect(g, "mm", "out", 0);
    } else {
        status |= d.c.empty() ? 0 : connect(g, "c", "add", d.port);
        status |= connect(g, "mm", "add", 1 - d.port);
        status |= connect(g, "add", "out", 0);
    }
    if (status != ZUN_NN_SUCCESS) {
        g.graph.reset();
        return g;
    }
    if (d.folded) {
        out0(g, "mm")->quantization() = kSum;
        g = renamed(std::move(g), "mm", "add:0");
    }
    return g;
}

struct add_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
};
void PrintTo(const add_row& row, std::ostream* os) { *os << row.name; }

class MergeMatmulAddTest : public ::testing::TestWithParam<add_row> {};

TEST_P(MergeMatmulAddTest, FoldsTheAddend) {
    const add_row& row = GetParam();
    merger transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.after != nullptr);
}

const std::vector<float> kBatchedC = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

INSTANTIATE_TEST_SUITE_P(
    Rows, MergeMatmulAddTest,
    ::testing::Values(add_row{"constant_on_second_input",
                              [] {
                                  return add_graph(desc(1, {3}, {1, 2, 3}));
                              },
                              [] {
                                  return add_graph(desc(1, {3}, {1, 2, 3}, {}, true));
                              },
                              ZUN_NN_SUCCESS},
                      add_row{"constant_on_first_input",
                              [] {
                                  return add_graph(desc(0, {3}, {1, 2, 3}));
                              },
                              [] {
                                  return add_graph(desc(0, {3}, {1, 2, 3}, {}, true));
                              },
                              ZUN_NN_SUCCESS},
                      add_row{"matrix_constant_of_one_row",
                              [] {
                                  return add_graph(desc(1, {1, 3}, {1, 2, 3}));
                              },
                              [] {
                                  return add_graph(desc(1, {1, 3}, {1, 2, 3}, {}, true));
                              },
                              ZUN_NN_SUCCESS},
                      // A batch of 4 rows is no plain matrix.
                      add_row{"batched_constant_stays",
                              [] {
                                  return add_graph(desc(1, {4, 1, 3}, kBatchedC));
                              },
                              nullptr, ZUN_NN_SUCCESS},
                      // (1, 4) does not stretch onto the product's (1, 3).
                      add_row{"constant_of_other_columns_stays",
                              [] {
                                  return add_graph(desc(1, {4}, {1, 2, 3, 4}));
                              },
                              nullptr, ZUN_NN_SUCCESS},
                      // The product (1, 3) of in (1, 2, 3, 4) and w is (5, 5, 5);
                      // adding four batches of zeros gives four rows (5, 5, 5),
                      // a MATMUL holding the zeros as addend computes one.
                      add_row{"zero_constant_of_more_batches_stays",
                              [] {
                                  return add_graph(desc(1, {4, 1, 3}, std::vector<float>(12)));
                              },
                              nullptr, ZUN_NN_SUCCESS},
                      add_row{"zero_constant_of_the_product_shape_folds",
                              [] {
                                  return add_graph(desc(1, {1, 3}, std::vector<float>(3)));
                              },
                              [] {
                                  return add_graph(desc(1, {1, 3}, std::vector<float>(3), {}, true));
                              },
                              ZUN_NN_SUCCESS},
                      // (1, 2, 3) + (10, 20, 30); the ADD's constant goes.
                      add_row{"non_zero_addend_takes_the_sum",
                              [] {
                                  return add_graph(desc(1, {3}, {10, 20, 30}, {1, 2, 3}));
                              },
                              [] {
                                  return add_graph(desc(1, {3}, {}, {11, 22, 33}, true));
                              },
                              ZUN_NN_SUCCESS},
                      add_row{"zero_addend_is_replaced",
                              [] {
                                  return add_graph(desc(1, {3}, {10, 20, 30}, {0, 0, 0}));
                              },
                              [] {
                                  return add_graph(desc(1, {3}, {10, 20, 30}, {}, true));
                              },
                              ZUN_NN_SUCCESS},
                      // Summing zeros changes nothing where they widen nothing.
                      add_row{"zero_constant_onto_an_addend",
                              [] {
                                  return add_graph(desc(1, {3}, std::vector<float>(3), {1, 2, 3}));
                              },
                              [] {
                                  return add_graph(desc(1, {3}, {}, {1, 2, 3}, true));
                              },
                              ZUN_NN_SUCCESS},
                      // Two rows of zeros: the sum has two rows (6, 7, 8), the
                      // MATMUL with its addend (1, 2, 3) computes one.
                      add_row{"zero_rows_onto_an_addend_stay",
                              [] {
                                  return add_graph(desc(1, {2, 3}, std::vector<float>(6), {1, 2, 3}));
                              },
                              nullptr, ZUN_NN_SUCCESS},
                      // A constant that would not stretch onto the existing addend.
                      add_row{"constant_larger_than_the_addend_stays",
                              [] {
                                  return add_graph(desc(1, {2, 3}, {1, 2, 3, 4, 5, 6}, {1, 2, 3}));
                              },
                              nullptr, ZUN_NN_SUCCESS},
                      add_row{"product_read_elsewhere_stays",
                              [] {
                                  return with_second_output(add_graph(desc(1, {3}, {1, 2, 3})), "mm", 10);
                              },
                              nullptr, ZUN_NN_SUCCESS},
                      add_row{"add_of_two_products_stays",
                              [] {
                                  zun_test_graph g = add_graph(desc(1, {3}, {}));
                                  if (g && (zun_test_add_op(g, "mm2", 4, MATMUL, shaped({1, 3})) == nullptr ||
                                            zun_test_connect(g, "in", 0, "mm2", 0) != ZUN_NN_SUCCESS ||
                                            zun_test_connect(g, "w", 0, "mm2", 1) != ZUN_NN_SUCCESS ||
                                            zun_test_connect(g, "mm2", 0, "add", 1) != ZUN_NN_SUCCESS)) {
                                      g.graph.reset();
                                  }
                                  return g;
                              },
                              nullptr, ZUN_NN_SUCCESS}),
    zun_test_row_name());

// zeros [2, 3] + the product (5, 5, 5) of in (1, 2, 3, 4) and w (all 0.5)
// is two rows of 5, by the nodes' own forward(); a MATMUL that took the
// zeros as addend would compute one row for a tensor of two.
TEST(MergeMatmulAddNumbersTest, ZeroRowsThatWidenTheSumStay) {
    zun_test_graph g = add_graph(desc(0, {2, 3}, std::vector<float>(6)));
    ASSERT_TRUE(g);
    out0(g, "add")->shape() = {2, 3};
    out0(g, "add")->quantization() = zun_nn_quant();
    merger transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    const zun_nn_node* last = zun_test_forward<float>(g, "in", {1, 2, 3, 4}, {"mm", "add"});
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(floats_of(last->get_tensor(ZUN_NN_PORT_OUTPUT, 0)), std::vector<float>(6, 5.0f));
}

TEST(MergeMatmulAddCallTest, NamesItself) {
    merger transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "matmul_add_folded");
    EXPECT_EQ(transform.info(), "fold matmul + add");
}

TEST(MergeMatmulAddCallTest, SkipSaysWhy) {
    zun_test_graph g = add_graph(desc(1, {4, 1, 3}, kBatchedC));
    ASSERT_TRUE(g);
    merger transform(*zun_nn_factory::get());
    bool changed = false;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "Cannot offload matmul if add is folded. Skipping fold.").size(), 1u);
}

// The ADD graph with C of `type` holding (1, 2, 3) on the ADD's input 1, and
// the addend `c0` (none when empty).
template <typename T>
zun_test_graph with_typed_constant(zun_nn_data_type type, std::vector<float> c0) {
    zun_test_graph g = add_graph(desc(1, {3}, {}, std::move(c0)));
    if (g && (zun_test_add_constant<T>(g, "c", 6, typed({3}, type), {1, 2, 3}) == nullptr ||
              zun_test_connect(g, "c", 0, "add", 1) != ZUN_NN_SUCCESS)) {
        g.graph.reset();
    }
    return g;
}

// The zero test knows no INT64 data: the pass ends.
TEST(MergeMatmulAddCallTest, ConstantOfUnknownTypeEndsThePass) {
    merger transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [] { return with_typed_constant<int64_t>(ZUN_NN_INT64, {}); }, nullptr, ZUN_NN_ERR_INVALID,
        false);
}

// An addend of another data type than C (INT32 stored values against
// FLOAT32 ones) sums to no value of either: the ADD stays, the pass goes on.
TEST(MergeMatmulAddCallTest, ConstantOfAnotherTypeThanTheAddendStays) {
    merger transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [] { return with_typed_constant<int32_t>(ZUN_NN_INT32, {1, 2, 3}); }, nullptr, ZUN_NN_SUCCESS,
        false);
}

// An addend constant that another node also reads keeps its values for it.
TEST(MergeMatmulAddCallTest, SharedAddendStaysForTheOtherReader) {
    auto reader = [](zun_test_graph g) {
        if (g && (zun_test_add_op(g, "other", 7, NOP, shaped({3})) == nullptr ||
                  zun_test_connect(g, "c0", 0, "other", 0) != ZUN_NN_SUCCESS)) {
            g.graph.reset();
        }
        return with_second_output(std::move(g), "other", 10);
    };
    zun_test_graph g = reader(add_graph(desc(1, {3}, {10, 20, 30}, {1, 2, 3})));
    ASSERT_TRUE(g);
    merger transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(floats_of(g["other"]->get_tensor(ZUN_NN_PORT_INPUT, 0)), (std::vector<float>{1, 2, 3}));
    const zun_nn_node* own = g.graph->get_node_by_name("mm_2const");
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->compiler_generated());
    EXPECT_EQ(own->id(), 3);
    EXPECT_EQ(floats_of(g["mm"]->get_tensor(ZUN_NN_PORT_INPUT, 2)), (std::vector<float>{11, 22, 33}));
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"in:0->mm:0", "w:0->mm:1", "c0:0->other:0", "mm_2const:0->mm:2",
                                        "other:0->out2:0", "mm:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---- A fixed-point product: its own record rounds and saturates it before
// the ADD reads it.

// The ADD graph with C = (1, 2, 3) (or `c`) and the product on `product`
// (the sum on kSum: 0.125 from -15.625 to 16.25); `in` and w are float, so
// the product can take any value.
zun_test_graph with_product_record(const zun_nn_quant& product, std::vector<float> c = {1, 2, 3}) {
    zun_test_graph g = add_graph(desc(1, {3}, std::move(c)));
    if (g) {
        out0(g, "mm")->quantization() = product;
    }
    return g;
}

// On 0.5 the host's product 0.3 reads 0.5 and the sum with C's 1 is 1.5; a
// folded MATMUL's 1.3 reads 1.25 on the sum's 0.125, two steps off: the ADD
// stays.
TEST(MergeMatmulAddRecordTest, AProductCoarserThanTheSumStays) {
    merger transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [] { return with_product_record(zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false)); },
        nullptr, ZUN_NN_SUCCESS, false);
}

// The product on the sum's own record saturates at -15.625: the host's sum
// of a product -20 and 3 is -12.625, a folded MATMUL's -17 saturates to
// -15.625 (24 steps off): the ADD stays. Adding zeros meets the saturation
// at the same ends and folds.
TEST(MergeMatmulAddRecordTest, ASaturationTheSumDoesNotRepeatStays) {
    merger transform(*zun_nn_factory::get());
    expect_transformed(transform, [] { return with_product_record(kSum); }, nullptr, ZUN_NN_SUCCESS, false);
    expect_transformed(
        transform, [] { return with_product_record(kSum, std::vector<float>(3)); },
        [] { return add_graph(desc(1, {3}, std::vector<float>(3), {}, true)); },
        ZUN_NN_SUCCESS, true);
}

// ---- Integer addends: stored values on one grid through 0.

const zun_nn_quant kHundredths(ZUN_NN_QUANT_TF8, 0.01f, 0, true, false);

// The ADD graph with the INT8 addend `c0` on mm:2 and the INT8 C `c` on the
// ADD's input 1, both on 0.01.
zun_test_graph with_int8_addends(const std::vector<int8_t>& c0, const std::vector<int8_t>& c) {
    zun_test_graph g = add_graph(desc(1, {3}, {}));
    if (g && (zun_test_add_constant<int8_t>(g, "c0", 2, typed({3}, ZUN_NN_INT8, kHundredths), c0) == nullptr ||
              zun_test_add_constant<int8_t>(g, "c", 6, typed({3}, ZUN_NN_INT8, kHundredths), c) == nullptr ||
              zun_test_connect(g, "c0", 0, "mm", 2) != ZUN_NN_SUCCESS ||
              zun_test_connect(g, "c", 0, "add", 1) != ZUN_NN_SUCCESS)) {
        g.graph.reset();
    }
    return g;
}

// (1.00, 0.01, -0.02) + (0.27, 0.02, -1.26) = (1.27, 0.03, -1.28): stored
// 127, 3, -128, every one on the grid.
TEST(MergeMatmulAddIntegerTest, StoredValuesOnOneGridAreSummed) {
    zun_test_graph g = with_int8_addends({100, 1, -2}, {27, 2, -126});
    ASSERT_TRUE(g);
    merger transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    std::vector<int> stored;
    ASSERT_EQ(zun_nn_tensor_util::get_vector_from_tensor(*g["mm"]->get_tensor(ZUN_NN_PORT_INPUT, 2), stored),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(stored, (std::vector<int>{127, 3, -128}));
    EXPECT_EQ(g.graph->get_node_by_name("add"), nullptr);
}

// 1.00 + 0.28 = 1.28 lies beyond the INT8 grid's 1.27: the ADD stays.
TEST(MergeMatmulAddIntegerTest, ASumBeyondTheGridStays) {
    merger transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [] { return with_int8_addends({100, 1, -2}, {28, 2, -3}); }, nullptr, ZUN_NN_SUCCESS, false);
}

}  // namespace
