/*
 * Checks how a SLICE node over an INT8 tensor becomes a layer record, and which slices are
 * refused. The fixture lowers one node in a fake environment: build() comes first, then process(),
 * and only then can bytes be generated. The table compares those bytes with a record assembled by
 * hand, while the tests at the end look at the tensor records: what the output takes over from the
 * input, and what is left when the input has no record.
 */
#include "lowering/targets/zun_nn_target_ixo_slice.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

constexpr int16_t kIndex = 6;

// Axes, begins, ends, strides as the layer lists them.
using layer_lists = std::array<std::vector<int32_t>, 4>;

// The record spelled out: header, then four blocks of B = (4 n + 15) & ~7
// bytes, each n, 0, the values, zeros.
std::string slice_layer(const layer_lists& lists) {
    const uint32_t n = static_cast<uint32_t>(lists[0].size());
    // The 8 bytes of n and 0 plus 4 n bytes of values, rounded up to a multiple of 8. n = 1 gives
    // 19 & ~7 = 16, n = 2 gives 23 & ~7 = 16 and n = 3 gives 27 & ~7 = 24, so with the 16-byte
    // header the records take 80, 80 and 112 bytes.
    const uint32_t block = (4 * n + 15) & ~7u;
    zun_le le = zun_test_layer_header(24, 16 + 4 * block, 1, kIndex);
    for (const std::vector<int32_t>& values : lists) {
        const size_t start = le.bytes.size();
        le.u32(n).u32(0);
        for (int32_t v : values) {
            le.i32(v);
        }
        // Only an odd n leaves a gap, of 4 bytes.
        while (le.bytes.size() < start + block) {
            le.u8(0);
        }
    }
    return le.bytes;
}

struct slice_case {
    const char* name;
    zun_nn_tensor_shape input;
    // The layer puts the axes first, so two_axes moves {1, 2} from third place here to first place
    // in listed.
    zun_nn_slice_vectors vectors;  // begins, ends, axes, strides
    // A status other than 0 does not by itself mean that there is no layer:
    // reversed_without_backward_stride expects 2 and still 80 bytes.
    int status;
    layer_lists listed;  // ignored unless the layer is built
    uint32_t bytes;      // 0 when no layer may be built
};

void PrintTo(const slice_case& c, std::ostream* os) { *os << c.name; }

class SliceTarget : public ::testing::TestWithParam<slice_case> {
protected:
    // Input and output get different scales and zero points, so their records can agree only if
    // the target carries the input's values over.
    void build(const zun_nn_tensor_shape& shape, const zun_nn_slice_vectors& vectors) {
        target = env.single_op_target<zun_nn_target_ixo_slice>(
            graph, SLICE, {{shape, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, -3)}},
            {shape, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.125f, 1)}, kIndex);
        ASSERT_NE(target, nullptr);
        // The vectors go in after the target is made, which works because process() takes them
        // from the node.
        zun_test_edit<zun_nn_slice_properties>([&](zun_nn_slice_properties& p) { p.slice_vectors() = vectors; })(
            *graph["op"]);
        input = env.record_of(*graph["p0"]);
    }

    // Members are destroyed from last to first, so the target goes before the graph and the
    // environment it was made from.
    zun_test_lowering env;
    zun_test_graph graph;
    ixo_tensor* input = nullptr;
    std::unique_ptr<zun_nn_target_ixo_slice> target;
};

TEST_P(SliceTarget, ListsTheAxesThatCut) {
    const slice_case& c = GetParam();
    build(c.input, c.vectors);
    EXPECT_EQ(target->process(), c.status);
    if (c.bytes == 0) {
        EXPECT_EQ(target->get_ixo_layer(), nullptr);
        return;
    }
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(code.bytes.size(), c.bytes);
    EXPECT_EQ(code.bytes, slice_layer(c.listed));
}

INSTANTIATE_TEST_SUITE_P(
    Slice, SliceTarget,
    ::testing::Values(
        slice_case{
            "two_axes", {1, 8, 6, 4}, {{2, 1}, {6, 5}, {1, 2}, {1, 2}}, 0, {{{1, 2}, {2, 1}, {6, 5}, {1, 2}}}, 80},
        slice_case{"three_axes",
                   {2, 8, 6, 4},
                   {{1, 0, 1}, {2, 3, 4}, {0, 2, 3}, {1, 1, 1}},
                   0,
                   {{{0, 2, 3}, {1, 0, 1}, {2, 3, 4}, {1, 1, 1}}},
                   112},
        // After shape inference the end of a backward walk through index 0
        // is -(6 + 1); the layer says -1.
        slice_case{"reversed_whole_axis", {6}, {{5}, {-7}, {0}, {-1}}, 0, {{{0}, {5}, {-1}, {-1}}}, 80},
        slice_case{"end_minus_1_kept", {6}, {{5}, {-1}, {0}, {-1}}, 0, {{{0}, {5}, {-1}, {-1}}}, 80},
        // Every axis kept whole: the entries are listed anyway.
        slice_case{"only_whole_axis_rank1", {6}, {{0}, {6}, {0}, {1}}, 0, {{{0}, {0}, {6}, {1}}}, 80},
        slice_case{
            "whole_axis_left_out", {1, 8, 6, 4}, {{0, 1}, {8, 3}, {1, 3}, {1, 1}}, 0, {{{3}, {1}, {3}, {1}}}, 80},
        slice_case{"backward_to_0", {6}, {{5}, {0}, {0}, {-1}}, 0, {{{0}, {5}, {0}, {-1}}}, 80},
        slice_case{"reversed_without_backward_stride", {6}, {{5}, {0}, {0}, {1}}, 2, {{{0}, {5}, {0}, {1}}}, 80},
        slice_case{"axis_m1", {6}, {{0}, {3}, {-1}, {1}}, 5, {}, 0},
        slice_case{"axis_beyond_rank", {1, 8, 6, 4}, {{0}, {1}, {4}, {1}}, 5, {}, 0},
        slice_case{"lists_of_unequal_length", {1, 8, 6, 4}, {{0, 0}, {1}, {1, 2}, {1, 1}}, 5, {}, 0}),
    zun_test_row_name());

// Its tests use TEST_F and have no parameter, so GetParam() must not be called in them.
class SliceRecords : public SliceTarget {};

TEST_F(SliceRecords, OutputCarriesTheInputsQuantization) {
    build({1, 8, 6, 4}, {{2}, {6}, {1}, {1}});
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    ixo_tensor* output = env.record_of(*graph["op"]);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records, std::vector<ixo_tensor*>{input});
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{output});
    EXPECT_EQ(output->desc->zero, input->desc->zero);
    EXPECT_EQ(output->desc->shift, input->desc->shift);
    uint32_t first = 1;
    uint32_t second = 1;
    EXPECT_EQ(target->get_mem_size(first, second), ZUN_NN_SUCCESS);
    EXPECT_EQ(first + second, 0u);
}

TEST_F(SliceRecords, WithoutTheInputsRecordNothingIsRegistered) {
    build({6}, {{0}, {3}, {0}, {1}});
    // A second environment with an empty mapper: the node is the same, but its input has no record
    // there. The size of 0 afterwards shows that the output was not registered either.
    zun_test_lowering other;
    auto unmapped = other.make_target<zun_nn_target_ixo_slice>(*graph["op"]);
    EXPECT_EQ(unmapped->process(), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(other.mapper.size(), 0u);
    EXPECT_EQ(unmapped->get_ixo_layer(), nullptr);
}

}  // namespace
