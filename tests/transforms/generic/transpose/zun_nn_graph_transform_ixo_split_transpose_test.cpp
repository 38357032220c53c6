// Splitting a shared transpose into one copy per consumer when enough of
// the consumers would cancel with it.

#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_split_transpose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_reduction.h"

namespace {

using namespace zun_test_reduction;
using split = zun_nn_graph_transform_ixo_split_transpose;

const zun_nn_tensor_shape kNchw = {1, 4, 8, 8};
const zun_nn_tensor_shape kNhwc = {1, 8, 8, 4};
const std::vector<int32_t> kToNhwc = {0, 2, 3, 1};
const std::vector<int32_t> kToNchw = {0, 3, 1, 2};

zun_test_kit_node back(const char* name, int32_t id) { return op(name, id, TRANSPOSE, shaped(kNchw)); }

// in -> t (channels-last) -> tb -> out, t -> tc -> out2, t -> relu -> out3:
// tb and tc undo t, so g = 3 > n = 1.
zun_test_graph two_cancelling_one_other() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw)), op("t", 1, TRANSPOSE, shaped(kNhwc)), back("tb", 2), back("tc", 3),
         op("relu", 4, RELU, shaped(kNhwc)), output(5), output(6, "out2"), output(7, "out3")},
        {{"in", "t", "tb", "out"}, {"tc", "out2"}, {"relu", "out3"}}, {{"t", 0, "tc", 0}, {"t", 0, "relu", 0}});
    return permuted(permuted(permuted(std::move(g), "t", kToNhwc), "tb", kToNchw), "tc", kToNchw);
}
// Each consumer reads its own copy "t_split_<consumer>" (t's id) writing
// "<copy>_tensor" of t's output shape and layout; t is gone.
zun_test_graph split_three_ways() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw)), back("tb", 2), back("tc", 3), op("t_split_tb", 1, TRANSPOSE, shaped(kNhwc)),
         op("t_split_tc", 1, TRANSPOSE, shaped(kNhwc)), op("t_split_relu", 1, TRANSPOSE, shaped(kNhwc)),
         op("relu", 4, RELU, shaped(kNhwc)), output(5), output(6, "out2"), output(7, "out3")},
        {{"in", "t_split_tb", "tb", "out"}, {"in", "t_split_tc", "tc", "out2"}, {"in", "t_split_relu", "relu", "out3"}});
    for (const char* copy : {"t_split_tb", "t_split_tc", "t_split_relu"}) {
        g = renamed(permuted(std::move(g), copy, kToNhwc), copy, std::string(copy) + "_tensor");
    }
    g = permuted(permuted(std::move(g), "tb", kToNchw), "tc", kToNchw);
    return generated(std::move(g), {"t_split_tb", "t_split_tc", "t_split_relu"});
}

// in -> t -> tb -> out, t -> relu -> out2, t -> sig -> out3: g = 2 is not
// greater than n = 2.
zun_test_graph one_cancelling_two_others() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw)), op("t", 1, TRANSPOSE, shaped(kNhwc)), back("tb", 2),
         op("relu", 4, RELU, shaped(kNhwc)), op("sig", 3, SIGMOID, shaped(kNhwc)), output(5), output(6, "out2"),
         output(7, "out3")},
        {{"in", "t", "tb", "out"}, {"relu", "out2"}, {"sig", "out3"}}, {{"t", 0, "relu", 0}, {"t", 0, "sig", 0}});
    return permuted(permuted(std::move(g), "t", kToNhwc), "tb", kToNchw);
}

// t -> tb (cancelling) and t -> add reading t on both inputs: g = 2 > n = 1,
// but add cannot get one copy for two ports; not eligible, nothing
// inserted.
zun_test_graph consumer_reading_twice() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw)), op("t", 1, TRANSPOSE, shaped(kNhwc)), back("tb", 2),
         op("add", 4, ELEMENTWISE_ADD, shaped(kNhwc)), output(5), output(6, "out2")},
        {{"in", "t", "tb", "out"}, {"add", "out2"}}, {{"t", 0, "add", 0}, {"t", 0, "add", 1}});
    return permuted(permuted(std::move(g), "t", kToNhwc), "tb", kToNchw);
}

// tb feeds two consumers itself: not a candidate.
zun_test_graph cancelling_consumer_shared() {
    return with_second_output(two_cancelling_one_other(), "tb", 8);
}

// tb and tc rotate further instead of back: their dummies neither vanish
// nor keep the data in place (g = 1).
zun_test_graph consumers_rotating_further() {
    return permuted(permuted(two_cancelling_one_other(), "tb", kToNhwc), "tc", kToNhwc);
}

// t's permutation repeats an entry: the dummies cannot be built.
zun_test_graph shared_transpose_without_permutation() { return permuted(two_cancelling_one_other(), "t", {0, 2, 2, 1}); }

class SplitTransposeTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(SplitTransposeTest, SplitsWhenMostConsumersCancel) {
    const transform_row& row = GetParam();
    split transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SplitTransposeTest,
    ::testing::Values(
        transform_row{"g3_greater_than_n1", two_cancelling_one_other, split_three_ways, ZUN_NN_SUCCESS, true},
        transform_row{"g2_not_greater_than_n2", one_cancelling_two_others, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"consumer_reading_twice_left_alone", consumer_reading_twice, nullptr, ZUN_NN_SUCCESS,
                      false},
        transform_row{"cancelling_consumer_shared", cancelling_consumer_shared, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"consumers_rotating_further", consumers_rotating_further, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"no_permutation", shared_transpose_without_permutation, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

TEST(SplitTransposeCallTest, NamesItself) {
    split transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "split_transpose");
    EXPECT_EQ(transform.info(), "split transpose to child branches");
}

// The dummy stands for t followed by tb: from t's input to tb's output with
// the composed permutation, on copies that share the tensors' data.
TEST(SplitTransposeCallTest, DummyTransposeComposes) {
    zun_test_graph g = two_cancelling_one_other();
    ASSERT_TRUE(g);
    split transform(*zun_nn_factory::get());
    const auto dummy = transform.create_dummy_transpose(*g["t"], *g["tb"]);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->name(), "t_dummy");
    const zun_nn_tensor* in = dummy->get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* out = dummy->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(in, out0(g, "in"));
    EXPECT_EQ(in->shape(), kNchw);
    EXPECT_EQ(out->shape(), kNchw);
    EXPECT_EQ(zun_test_record<zun_nn_transpose_properties>(g, "t")->permute_order(), kToNhwc);
    EXPECT_EQ(dynamic_cast<zun_nn_transpose_properties*>(dummy->properties())->permute_order(),
              (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(transform.create_dummy_transpose(*g["t"], *g["relu"]), nullptr);
    EXPECT_TRUE(transform.is_optimizable(*g["t"]));
}

struct compose_row {
    const char* name;
    std::vector<int32_t> first;
    std::vector<int32_t> second;
    int status;
    std::vector<int32_t> composed;
};
void PrintTo(const compose_row& row, std::ostream* os) { *os << row.name; }

class SplitTransposeComputePermTest : public ::testing::TestWithParam<compose_row> {};

TEST_P(SplitTransposeComputePermTest, FirstThenSecond) {
    const compose_row& row = GetParam();
    split transform(*zun_nn_factory::get());
    std::vector<int32_t> out = {7};
    EXPECT_EQ(transform.compute_perm(row.first, row.second, out), row.status);
    EXPECT_EQ(out, row.status == ZUN_NN_SUCCESS ? row.composed : std::vector<int32_t>{7});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SplitTransposeComputePermTest,
    ::testing::Values(compose_row{"there_and_back", {0, 2, 3, 1}, {0, 3, 1, 2}, ZUN_NN_SUCCESS, {0, 1, 2, 3}},
                      compose_row{"cycle_twice", {1, 2, 0}, {1, 2, 0}, ZUN_NN_SUCCESS, {2, 0, 1}},
                      compose_row{"empty", {}, {}, ZUN_NN_ERR_INVALID, {}},
                      compose_row{"lengths_differ", {0, 1}, {1, 0, 2}, ZUN_NN_ERR_INVALID, {}},
                      compose_row{"negative_entry", {0, -1}, {1, 0}, ZUN_NN_ERR_INVALID, {}},
                      compose_row{"entry_past_the_end", {0, 1}, {2, 0}, ZUN_NN_ERR_INVALID, {}}),
    zun_test_row_name());

}  // namespace
