/*
 * Checks relayout, broadcast, permute, squeeze, unsqueeze, slice and pad, covering the numbers
 * they produce and the state they leave behind on refusal. A typical test builds an input, calls
 * one operation on an output with a deliberately different shape or type, then compares the output
 * through read_values, which gives logical row-major order, and read_raw, which gives storage
 * order. The first part uses small literal tables. The later part stores inputs in permuted orders
 * and recomputes each expected element from index arithmetic kept apart from the kernels. Tests
 * share no tensors, but one pad test changes the global log level and sets it to LEVEL_ERROR
 * afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using util = zun_nn_tensor_util;
using shape_t = zun_nn_tensor_shape;
using zun_test::make_empty_tensor;
using zun_test::make_tensor;
using zun_test::read_raw;
using zun_test::read_values;

// Each value equals its row-major index plus start, so an expected element can be written as a
// formula of its position, such as 12c + 4h + w for extents [.., 3, 4].
std::vector<float> iota_floats(size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = start + static_cast<float>(i);
    }
    return v;
}

// The order lists dimensions from outermost to innermost in storage. The bits default of 0 matters
// because relayout copies the whole layout, so a result made with this target reports element_bits
// 0.
zun_nn_data_layout layout_of(std::vector<int32_t> order, int32_t channel_block = 0, int32_t bits = 0) {
    zun_nn_data_layout l;
    l.order = std::move(order);
    l.channel_block = channel_block;
    l.element_bits = bits;
    return l;
}

// In the pad tests below a tensor with this encoding represents real 0 as the negated offset:
// offset 3 gives -3 whatever the scale.
zun_nn_quant tf8(float scale, int offset) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, offset, true, false); }

// ---- relayout ----

TEST(zun_nn_tensor_util_relayout, channels_innermost_keeps_the_logical_tensor) {
    // The output starts as INT8 with shape {5}, so the shape and type checks below pass only if
    // relayout overwrites both.
    auto in = make_tensor(ZUN_NN_FLOAT32, {1, 2, 3, 4}, iota_floats(24));
    auto out = zun_test::make_empty_tensor(ZUN_NN_INT8, {5});
    ASSERT_EQ(util::relayout(*in, *out, layout_of({0, 2, 3, 1})), 0);
    EXPECT_EQ(out->shape(), (shape_t{1, 2, 3, 4}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0, 2, 3, 1}));
    // read_values undoes the storage order, so it must return the same sequence as the input even
    // though the bytes have moved. The raw check that follows proves that they did move.
    EXPECT_EQ(read_values<float>(*out), iota_floats(24));
    // Storage (n, h, w, c): element (0, c, h, w) = 12c + 4h + w lies at 8h + 2w + c.
    const std::vector<float> raw = read_raw<float>(*out);
    ASSERT_EQ(raw.size(), 24u);
    for (int c = 0; c < 2; ++c) {
        for (int h = 0; h < 3; ++h) {
            for (int w = 0; w < 4; ++w) {
                // For c = 1, h = 0, w = 0 the logical value is 12 and it lies at raw[1], right
                // after the channel 0 value of the same pixel.
                EXPECT_EQ(raw[8 * h + 2 * w + c], static_cast<float>(12 * c + 4 * h + w));
            }
        }
    }
}

TEST(zun_nn_tensor_util_relayout, copies_shape_type_quantization_and_the_whole_layout) {
    auto in = make_tensor(ZUN_NN_INT8, {2, 3}, std::vector<signed char>{1, 2, 3, 4, 5, 6}, tf8(0.5f, 3));
    auto out = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {});
    zun_nn_data_layout target;
    // The default is taken first and then partly overridden, which leaves element_bits at 0. The
    // check further down therefore shows that the target's 0 is copied, not a width derived from
    // INT8.
    target.set_default(2);  // element_bits 0
    target.order = {1, 0};
    target.channel_block = 4;
    ASSERT_EQ(util::relayout(*in, *out, target), 0);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(out->quantization(), in->quantization());
    EXPECT_EQ(out->storage().layout.element_bits, 0);
    EXPECT_EQ(out->storage().layout.channel_block, 4);
    // Column-major storage of [[1, 2, 3], [4, 5, 6]] walks down each column: 1, 4, then 2, 5, then
    // 3, 6. The channel_block of 4 is carried along but neither pads nor regroups these six bytes.
    EXPECT_EQ(read_raw<signed char>(*out), (std::vector<signed char>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(read_values<signed char>(*out), (std::vector<signed char>{1, 2, 3, 4, 5, 6}));
}

TEST(zun_nn_tensor_util_relayout, equal_orders_copy_bytes_for_any_type) {
    // INT64 is in this list although the element-wise path refuses it: when source and target
    // orders agree, relayout copies bytes and the element type no longer matters.
    for (zun_nn_data_type type : {ZUN_NN_INT64, ZUN_NN_DOUBLE, ZUN_NN_FLOAT16, ZUN_NN_UINT64}) {
        auto in = make_tensor(type, {2, 2});
        std::memset(in->storage().data, 0, in->storage().byte_size);
        for (uint32_t i = 0; i < in->storage().byte_size; ++i) {
            // The largest block is 2 x 2 x 8 = 32 bytes, so i + 1 fits a byte, is distinct, and is
            // nonzero. An output left at zero could not pass.
            in->storage().data[i] = static_cast<uint8_t>(i + 1);
        }
        auto out = make_empty_tensor(type, {});
        EXPECT_EQ(util::relayout(*in, *out, layout_of({0, 1})), 0);
        EXPECT_EQ(read_raw<uint8_t>(*out), read_raw<uint8_t>(*in));
    }
}

TEST(zun_nn_tensor_util_relayout, byte_copy_starts_at_the_byte_offset) {
    std::vector<uint8_t> bytes = {0xEE, 0xEE, 1, 2, 3, 4};
    auto in = make_empty_tensor(ZUN_NN_INT8, {2, 2});
    // Offset 2 and size 4 select the last four of the six bytes. A 0xEE in the result would mean
    // the copy began at the start of the block.
    zun_test::borrow_storage(*in, bytes, 2, 4);
    auto out = make_empty_tensor(ZUN_NN_INT8, {});
    ASSERT_EQ(util::relayout(*in, *out, layout_of({0, 1})), 0);
    EXPECT_EQ(read_raw<uint8_t>(*out), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(zun_nn_tensor_util_relayout, element_path_reads_at_the_byte_offset) {
    std::vector<uint8_t> bytes = {0xEE, 1, 2, 3, 4, 5, 6};
    auto in = make_empty_tensor(ZUN_NN_UINT8, {2, 3});
    // The offset is 1 and the target order differs, so the byte copy cannot serve here and the
    // per-element reader must apply the offset itself. The bytes 1 to 6 are read as a [2, 3]
    // tensor and come out column by column.
    zun_test::borrow_storage(*in, bytes, 1, 6);
    auto out = make_empty_tensor(ZUN_NN_UINT8, {});
    ASSERT_EQ(util::relayout(*in, *out, layout_of({1, 0})), 0);
    EXPECT_EQ(read_raw<uint8_t>(*out), (std::vector<uint8_t>{1, 4, 2, 5, 3, 6}));
}

TEST(zun_nn_tensor_util_relayout, unsupported_types_are_refused_after_out_is_prepared) {
    auto in = make_tensor(ZUN_NN_INT64, {2, 2}, std::vector<long>{1, 2, 3, 4});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    // Reordering INT64 needs the per-element copy, which does not handle that type. The refusal
    // comes after shape, type, order and storage were set, so a caller that gets this status must
    // not treat the output as unchanged.
    EXPECT_EQ(util::relayout(*in, *out, layout_of({1, 0})), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out->shape(), (shape_t{2, 2}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT64);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{1, 0}));
    EXPECT_NE(out->storage().data, nullptr);
    // The allocated block still holds zeros, which shows that no element was copied before the
    // refusal.
    EXPECT_EQ(read_raw<long>(*out), (std::vector<long>{0, 0, 0, 0}));
}

TEST(zun_nn_tensor_util_relayout, refusals) {
    // Rank 5: out untouched.
    auto big = make_tensor(ZUN_NN_INT8, {1, 1, 1, 1, 2});
    // The shape {7} and type FLOAT32 act as markers for an untouched output. The rank check comes
    // first, so they survive, and the same tensor goes into the next call still without storage.
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {7});
    EXPECT_EQ(util::relayout(*big, *out, layout_of({0, 1, 2, 3, 4})), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out->shape(), (shape_t{7}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);

    // No data: out prepared, no storage.
    auto none = make_empty_tensor(ZUN_NN_INT16, {2, 3}, tf8(1.0f, 1));
    // Missing input data is noticed after the metadata is written but before allocation, hence the
    // new shape and order next to a null data pointer.
    EXPECT_EQ(util::relayout(*none, *out, layout_of({1, 0})), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->shape(), (shape_t{2, 3}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT16);
    EXPECT_EQ(out->quantization(), none->quantization());
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(out->storage().data, nullptr);

    // An owned block of another size is kept and not written.
    auto in = make_tensor(ZUN_NN_INT8, {2, 2}, std::vector<signed char>{1, 2, 3, 4});
    auto small = make_tensor(ZUN_NN_INT8, {3}, std::vector<signed char>{9, 9, 9});
    // The result needs four bytes and the output owns three. Relayout neither reallocates an owned
    // block nor writes part of it. Both target orders are tried because the byte copy and the
    // per-element copy must each respect this.
    EXPECT_EQ(util::relayout(*in, *small, layout_of({0, 1})), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(read_raw<signed char>(*small), (std::vector<signed char>{9, 9, 9}));
    EXPECT_EQ(util::relayout(*in, *small, layout_of({1, 0})), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(read_raw<signed char>(*small), (std::vector<signed char>{9, 9, 9}));
    // A target order that does not fit the rank.
    auto fresh = make_empty_tensor(ZUN_NN_INT8, {});
    // Three order entries cannot describe a rank 2 tensor, even though the first two would be a
    // valid order alone.
    EXPECT_EQ(util::relayout(*in, *fresh, layout_of({0, 1, 2})), ZUN_NN_ERR_INVALID);
}

// ---- broadcast ----

struct broadcast_case {
    const char* name;
    shape_t in_shape;
    std::vector<float> in_values;
    shape_t target;
    // Rows use plain numbers for the status: 0 is success and 2 is the value of
    // ZUN_NN_ERR_UNSUPPORTED.
    int status;
    // Logical row-major values. They are compared when status is 0, so refused rows leave the list
    // empty.
    std::vector<float> expected;
};

class broadcast_cases : public ::testing::TestWithParam<broadcast_case> {};
// googletest picks this overload up by argument lookup and prints the row's name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const broadcast_case& c, std::ostream* os) { *os << c.name; }

TEST_P(broadcast_cases, stretches_onto_the_target) {
    const broadcast_case& c = GetParam();
    auto in = make_tensor(ZUN_NN_FLOAT32, c.in_shape, c.in_values);
    ASSERT_TRUE(in);
    // The output has no shape and the wrong type on purpose: broadcast must take the type from the
    // input and the shape from the target.
    auto out = make_empty_tensor(ZUN_NN_INT8, {});
    EXPECT_EQ(util::broadcast(*in, *out, c.target), c.status) << c.name;
    if (c.status == 0) {
        EXPECT_EQ(out->shape(), c.target) << c.name;
        EXPECT_EQ(read_values<float>(*out), c.expected) << c.name;
    }
}

// Shapes are aligned at their last dimensions, and an input extent of 1 is repeated. In the row
// "middle", [2, 1, 2] grows to [2, 3, 2], so the pair 1, 2 appears three times before 3, 4 does.
// The refused rows cover an extent of 2 against 3, a six-dimensional target, and an input with
// more dimensions than the target, which is refused even though the surplus extent is 1.
INSTANTIATE_TEST_SUITE_P(
    layout_kernels, broadcast_cases,
    ::testing::Values(
        broadcast_case{"row", {3}, {1, 2, 3}, {2, 3}, 0, {1, 2, 3, 1, 2, 3}},
        broadcast_case{"column", {2, 1}, {5, 6}, {2, 4}, 0, {5, 5, 5, 5, 6, 6, 6, 6}},
        broadcast_case{"incompatible", {2}, {1, 2}, {3}, 2, {}},
        broadcast_case{"six dimensions", {2}, {1, 2}, {1, 1, 1, 1, 1, 2}, 2, {}},
        broadcast_case{"same shape", {2, 2}, {1, 2, 3, 4}, {2, 2}, 0, {1, 2, 3, 4}},
        broadcast_case{"middle", {2, 1, 2}, {1, 2, 3, 4}, {2, 3, 2}, 0, {1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4}},
        broadcast_case{"longer in", {1, 3}, {1, 2, 3}, {3}, 2, {}}),
    zun_test_row_name());

TEST(zun_nn_tensor_util_broadcast, scalar_fills_every_element_with_default_layout) {
    // A rank 0 input has no dimension order that could fit the rank 2 result, so the output gets
    // the default order {0, 1}.
    auto in = zun_test::make_scalar(ZUN_NN_INT32);
    ASSERT_TRUE(zun_test::write_raw(*in, std::vector<int>{-7}));
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    ASSERT_EQ(util::broadcast(*in, *out, {2, 3}), 0);
    EXPECT_EQ(read_values<int>(*out), (std::vector<int>(6, -7)));
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(out->storage().layout.element_bits, 0);
}

TEST(zun_nn_tensor_util_broadcast, same_rank_keeps_the_input_layout) {
    auto in = make_tensor(ZUN_NN_UINT8, {2, 1}, std::vector<uint8_t>{200, 100});
    // Relabelling the order without moving bytes is valid here: with one extent equal to 1, both
    // orders of a [2, 1] tensor store the elements in the same sequence.
    in->storage().layout.order = {1, 0};
    in->storage().layout.channel_block = 8;
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    ASSERT_EQ(util::broadcast(*in, *out, {2, 3}), 0);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(out->storage().layout.channel_block, 8);
    // The values are logical, so each row repeats its own input value. In the kept {1, 0} order
    // the stored bytes would alternate 200, 100.
    EXPECT_EQ(read_values<uint8_t>(*out), (std::vector<uint8_t>{200, 200, 200, 100, 100, 100}));
}

TEST(zun_nn_tensor_util_broadcast, int64_only_by_byte_copy) {
    auto in = make_tensor(ZUN_NN_INT64, {2}, std::vector<long>{1, -1});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    // Input shape and target are equal, so the bytes can be copied whatever the type. The [3, 2]
    // target below needs elements repeated, and that path refuses INT64.
    EXPECT_EQ(util::broadcast(*in, *out, {2}), 0);
    EXPECT_EQ(read_raw<long>(*out), (std::vector<long>{1, -1}));
    auto larger = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(util::broadcast(*in, *larger, {3, 2}), ZUN_NN_ERR_UNSUPPORTED);
}

TEST(zun_nn_tensor_util_broadcast, byte_copy_starts_at_the_byte_offset) {
    std::vector<uint8_t> bytes = {0xEE, 0xEE, 0xEE, 7, 8};
    auto in = make_empty_tensor(ZUN_NN_INT8, {2});
    // The view starts after three marker bytes and covers the last two. With equal shapes this
    // goes through the byte copy, which has to honour the offset too.
    zun_test::borrow_storage(*in, bytes, 3, 2);
    auto out = make_empty_tensor(ZUN_NN_INT8, {});
    ASSERT_EQ(util::broadcast(*in, *out, {2}), 0);
    EXPECT_EQ(read_raw<uint8_t>(*out), (std::vector<uint8_t>{7, 8}));
}

TEST(zun_nn_tensor_util_broadcast, without_data_out_is_already_prepared) {
    auto in = make_empty_tensor(ZUN_NN_INT16, {3}, tf8(0.25f, -2));
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {9});
    // The rank grows from 1 to 2, so the default order is written along with shape, type and
    // quantization before the missing data is reported.
    EXPECT_EQ(util::broadcast(*in, *out, {2, 3}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->shape(), (shape_t{2, 3}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT16);
    EXPECT_EQ(out->quantization(), in->quantization());
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0, 1}));
}

TEST(zun_nn_tensor_util_broadcast, too_many_dimensions_leave_out_untouched) {
    auto in = make_tensor(ZUN_NN_INT8, {1, 1, 1, 1, 1, 2});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {4});
    // The input's rank of 6 is enough for a refusal, and that check runs before the output is
    // touched: its shape {4} and its FLOAT32 type remain.
    EXPECT_EQ(util::broadcast(*in, *out, {2}), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out->shape(), (shape_t{4}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
}

// ---- permute ----

TEST(zun_nn_tensor_util_permute, moves_axes) {
    auto in = make_tensor(ZUN_NN_FLOAT32, {2, 3, 4}, iota_floats(24));
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {4, 2, 3});
    // Entry d of the permutation names the input dimension that becomes output dimension d. With
    // {2, 0, 1} the extents [2, 3, 4] become [4, 2, 3].
    ASSERT_EQ(util::permute(*in, *out, {2, 0, 1}), 0);
    EXPECT_EQ(out->shape(), (shape_t{4, 2, 3}));
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0, 1, 2}));
    zun_nn_tensor_accessor<float> a;
    // The accessor indexes by logical position, so this reads the output independently of
    // read_values. Input element (i, j, k) must be found at (k, i, j): for (1, 2, 3) the value is
    // 12 + 8 + 3 = 23.
    ASSERT_EQ(a.set_tensor(out.get()), 0);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(*a.ptr(k, i, j), static_cast<float>(12 * i + 4 * j + k));
            }
        }
    }
}

TEST(zun_nn_tensor_util_permute, out_keeps_its_own_layout) {
    // in [2, 3] holding 0..5; the transpose [3, 2] stored column-major.
    auto in = make_tensor(ZUN_NN_INT16, {2, 3}, std::vector<short>{0, 1, 2, 3, 4, 5}, tf8(2.0f, 1));
    auto out = make_empty_tensor(ZUN_NN_INT8, {3, 2});
    // Permute reads the output's existing order and stores the result in it, so this has to be set
    // before the call. Relayout differs, as it takes the order as an argument.
    out->storage().layout.order = {1, 0};
    ASSERT_EQ(util::permute(*in, *out, {1, 0}), 0);
    EXPECT_EQ(out->shape(), (shape_t{3, 2}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT16);
    EXPECT_EQ(out->quantization(), in->quantization());
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{1, 0}));
    // Row r of the logical transpose holds input column r: 0, 3, then 1, 4, then 2, 5.
    EXPECT_EQ(read_values<short>(*out), (std::vector<short>{0, 3, 1, 4, 2, 5}));
    // Column-major storage of the transpose is the input's row-major order.
    EXPECT_EQ(read_raw<short>(*out), (std::vector<short>{0, 1, 2, 3, 4, 5}));
}

// The per-channel encodings follow their dimension: HWIO [1, 2, 1, 3]
// with the encodings on O (axis 3) becomes OIHW [3, 1, 1, 2] with them on
// axis 0; every element keeps its channel's scale.
TEST(zun_nn_tensor_util_permute, per_channel_axis_follows_its_dimension) {
    zun_nn_quant quant = tf8(1.0f, 0);
    quant.per_channel = true;
    // The axis is an index into the tensor's dimensions, and the number of encodings must agree
    // with the extent there: three encodings for extent 3.
    quant.axis = 3;
    for (float scale : {0.5f, 1.0f, 2.0f}) {
        quant.channel_encodings.push_back(tf8(scale, 0).encoding);
    }
    auto in = make_tensor(ZUN_NN_INT8, {1, 2, 1, 3}, std::vector<int8_t>{1, 2, 3, 4, 5, 6}, quant);
    auto out = make_empty_tensor(ZUN_NN_INT8, {3, 1, 1, 2});
    // The new axis is the place where the old one appears in the permutation. Old axis 3 is entry
    // 0 of {3, 2, 0, 1}, so the encodings move to axis 0. Keeping the 3 would attach three
    // encodings to an extent of 2.
    ASSERT_EQ(util::permute(*in, *out, {3, 2, 0, 1}), 0);
    EXPECT_EQ(out->quantization().axis, 0);
    EXPECT_EQ(out->quantization().channel_encodings.size(), 3u);
    // Input element (0, h, 0, o) is 1 + 3h + o and lands at (o, 0, 0, h), giving 1, 4 for the
    // first channel, 2, 5 for the second and 3, 6 for the third.
    EXPECT_EQ(read_values<int8_t>(*out), (std::vector<int8_t>{1, 4, 2, 5, 3, 6}));
    // Rank-2 transpose: axis 1 becomes 0, and a per-tensor record stays as it is.
    zun_nn_quant rows = quant;
    // Axis 1 of the [2, 3] matrix has extent 3, so the same three encodings fit it.
    rows.axis = 1;
    auto matrix = make_tensor(ZUN_NN_INT8, {2, 3}, std::vector<int8_t>{1, 2, 3, 4, 5, 6}, rows);
    auto transposed = make_empty_tensor(ZUN_NN_INT8, {3, 2});
    ASSERT_EQ(util::permute(*matrix, *transposed, {1, 0}), 0);
    EXPECT_EQ(transposed->quantization().axis, 0);
    auto plain = make_tensor(ZUN_NN_INT8, {2, 3}, std::vector<int8_t>{1, 2, 3, 4, 5, 6}, tf8(2.0f, 1));
    auto plain_out = make_empty_tensor(ZUN_NN_INT8, {3, 2});
    ASSERT_EQ(util::permute(*plain, *plain_out, {1, 0}), 0);
    EXPECT_EQ(plain_out->quantization(), plain->quantization());
}

TEST(zun_nn_tensor_util_permute, refusals_before_anything_is_written) {
    auto in = make_tensor(ZUN_NN_FLOAT32, {2, 3}, iota_floats(6));
    // For a rank 2 input these are a repeated entry, an entry equal to the rank, a negative entry,
    // too few entries, too many entries and none at all.
    const std::vector<std::vector<int>> bad_perms = {{0, 0}, {0, 2}, {-1, 0}, {0}, {0, 1, 2}, {}};
    for (const auto& perm : bad_perms) {
        auto out = make_empty_tensor(ZUN_NN_INT8, {5});
        // The order is made valid for a rank 2 result so that the permutation is the one thing at
        // fault. Otherwise the check on the output's order could produce the same status and hide
        // a missing check.
        out->storage().layout.order = {0, 1};
        EXPECT_EQ(util::permute(*in, *out, perm), ZUN_NN_ERR_INVALID) << ::testing::PrintToString(perm);
        EXPECT_EQ(out->shape(), (shape_t{5}));
        EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
        EXPECT_EQ(out->storage().data, nullptr);
    }
    // out's order too short, or with an entry outside the rank.
    for (const std::vector<int32_t>& order : {std::vector<int32_t>{0}, std::vector<int32_t>{0, 5}}) {
        auto out = make_empty_tensor(ZUN_NN_INT8, {3, 2});
        out->storage().layout.order = order;
        EXPECT_EQ(util::permute(*in, *out, {1, 0}), ZUN_NN_ERR_INVALID);
        // INT8 surviving shows that the output's order is validated before the type is overwritten
        // with FLOAT32.
        EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
    }
    // Rank 5: 2, out untouched.
    auto big = make_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 1, 2});
    auto out = make_empty_tensor(ZUN_NN_INT8, {2});
    EXPECT_EQ(util::permute(*big, *out, {0, 1, 2, 3, 4}), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
}

TEST(zun_nn_tensor_util_permute, without_data_sets_type_and_quantization) {
    auto in = make_empty_tensor(ZUN_NN_INT32, {2, 3}, tf8(1.0f, 0));
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {3, 2});
    // The permutation is accepted first, then type and quantization are written, and after that
    // the missing data is reported.
    EXPECT_EQ(util::permute(*in, *out, {1, 0}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(out->quantization(), in->quantization());
}

TEST(zun_nn_tensor_util_permute, a_failed_relayout_still_sets_shape_and_layout) {
    // INT64 passes the checks on the permutation and fails in the element copy, since a transpose
    // cannot be done as one byte copy. By then the output's shape and order have been set and they
    // stay.
    auto in = make_tensor(ZUN_NN_INT64, {2, 3});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {3, 2});
    EXPECT_EQ(util::permute(*in, *out, {1, 0}), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out->shape(), (shape_t{3, 2}));
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0, 1}));
}

// ---- squeeze and unsqueeze ----

struct reshape_case {
    shape_t shape;
    std::vector<int> axes;
    // 0 is success and 5 is the value of ZUN_NN_ERR_INVALID.
    int status;
    // The shape expected after the call. Refused rows repeat the starting shape, because both
    // operations edit the tensor in place and must leave it alone on failure.
    shape_t result;
};

// Squeeze and unsqueeze use the same row type, so the single PrintTo below serves both suites.
class unsqueeze_cases : public ::testing::TestWithParam<reshape_case> {};
void PrintTo(const reshape_case& c, std::ostream* os) {
    *os << zun_test_list(c.shape, "x") << "_axes_" << zun_test_list(c.axes, "_");
}

TEST_P(unsqueeze_cases, inserts_ones) {
    const reshape_case& c = GetParam();
    auto t = make_tensor(ZUN_NN_INT8, c.shape);
    // A nonzero marker: the order is rebuilt for the new rank, but the channel block has to
    // survive.
    t->storage().layout.channel_block = 4;
    EXPECT_EQ(util::unsqueeze(*t, c.axes), c.status);
    EXPECT_EQ(t->shape(), c.result);
    if (c.status == 0) {
        zun_nn_data_layout identity;
        // The identity order for the new rank, for instance {0, 1, 2, 3} after [3, 4] has grown to
        // [1, 3, 4, 1].
        identity.set_default(static_cast<int>(c.result.size()));
        EXPECT_EQ(t->storage().layout.order, identity.order);
        EXPECT_EQ(t->storage().layout.channel_block, 4);
        EXPECT_EQ(t->storage().layout.element_bits, 8);
    }
}

// Axes are positions in the result, not in the input. For [3, 4] with {0, 3} the new rank is 4,
// positions 0 and 3 receive 1, and 3 and 4 fill the gaps. The same axis 3 is refused when it
// stands alone, because the new rank is then 3 and its last position is 2. A scalar with {0}
// becomes [1].
INSTANTIATE_TEST_SUITE_P(layout_kernels, unsqueeze_cases,
                         ::testing::Values(reshape_case{{3, 4}, {0, 3}, 0, {1, 3, 4, 1}},
                                           reshape_case{{1, 3}, {0}, 0, {1, 1, 3}},
                                           reshape_case{{3, 4}, {}, 0, {3, 4}},
                                           reshape_case{{3, 4}, {1}, 0, {3, 1, 4}},
                                           reshape_case{{}, {0}, 0, {1}},
                                           reshape_case{{3, 4}, {3}, 5, {3, 4}},    // beyond the new rank
                                           reshape_case{{3, 4}, {-1}, 5, {3, 4}},   // negative
                                           reshape_case{{3, 4}, {1, 1}, 5, {3, 4}}  // twice
                                           ),
                         zun_test_printed_name());

TEST(zun_nn_tensor_util_unsqueeze, identity_order_only_for_tensors_with_data) {
    auto t = make_empty_tensor(ZUN_NN_INT8, {3, 4});
    t->storage().layout.order = {1, 0};
    // With no axes the shape stays as it is, which isolates the effect on the order: a tensor
    // without data keeps {1, 0}, while the one holding data below is reset to the identity.
    EXPECT_EQ(util::unsqueeze(*t, {}), 0);
    EXPECT_EQ(t->storage().layout.order, (std::vector<int32_t>{1, 0}));
    auto held = make_tensor(ZUN_NN_INT8, {3, 4});
    held->storage().layout.order = {1, 0};
    EXPECT_EQ(util::unsqueeze(*held, {}), 0);
    EXPECT_EQ(held->storage().layout.order, (std::vector<int32_t>{0, 1}));
}

class squeeze_cases : public ::testing::TestWithParam<reshape_case> {};

TEST_P(squeeze_cases, removes_ones) {
    const reshape_case& c = GetParam();
    auto t = make_tensor(ZUN_NN_FLOAT32, c.shape);
    // Saved before the call because squeeze works in place and the failure branch needs the
    // original to compare with.
    const std::vector<int32_t> order_before = t->storage().layout.order;
    EXPECT_EQ(util::squeeze(*t, c.axes), c.status);
    EXPECT_EQ(t->shape(), c.result);
    if (c.status == 0) {
        zun_nn_data_layout identity;
        // The expected order has one entry per remaining dimension, so a squeeze down to a scalar
        // expects an empty-shape default.
        identity.set_default(static_cast<int>(c.result.size()));
        EXPECT_EQ(t->storage().layout.order, identity.order);
    } else {
        EXPECT_EQ(t->storage().layout.order, order_before);
    }
}

// Here axes are positions in the input. [1, 3, 1] with {0, 2} leaves [3], while axis 1 is refused
// because its extent is 3. An empty list removes nothing, so extents of 1 are not dropped on their
// own. Repeated, negative and too large axes are refused.
INSTANTIATE_TEST_SUITE_P(layout_kernels, squeeze_cases,
                         ::testing::Values(reshape_case{{1, 3, 1}, {0, 2}, 0, {3}},
                                           reshape_case{{1, 3, 1}, {1}, 5, {1, 3, 1}},
                                           reshape_case{{1, 3, 1}, {0, 0}, 5, {1, 3, 1}},
                                           reshape_case{{2, 0, 1}, {2}, 0, {2}},  // a size-0 dimension goes too
                                           reshape_case{{1, 3, 1}, {}, 0, {1, 3, 1}},
                                           reshape_case{{1, 3, 1}, {3}, 5, {1, 3, 1}},
                                           reshape_case{{1, 3, 1}, {-1}, 5, {1, 3, 1}},
                                           reshape_case{{1}, {0}, 0, {}}),
                         zun_test_printed_name());

// ---- slice ----

struct slice_case {
    const char* name;
    shape_t in_shape;
    // The caller fixes this before the call. Slice takes no end position, so the output's extents
    // decide how many positions are read along each axis.
    shape_t out_shape;
    std::vector<int> starts;
    // Entry k of starts, axes and steps belong together. A dimension not named here is read from
    // position 0 with step 1.
    std::vector<int> axes;
    std::vector<int> steps;
    int status;
    std::vector<float> expected;  // checked when status is 0
};

class slice_cases : public ::testing::TestWithParam<slice_case> {};
void PrintTo(const slice_case& c, std::ostream* os) { *os << c.name; }

TEST_P(slice_cases, copies_the_strided_box) {
    const slice_case& c = GetParam();
    // The running product gives the element count, so iota_floats makes each input value equal to
    // its own row-major index and the expected lists can be read as positions.
    uint32_t n = 1;
    for (int32_t d : c.in_shape) {
        n *= static_cast<uint32_t>(d);
    }
    auto in = make_tensor(ZUN_NN_FLOAT32, c.in_shape, iota_floats(n));
    auto out = make_empty_tensor(ZUN_NN_INT8, c.out_shape);
    EXPECT_EQ(util::slice(in.get(), out.get(), c.starts, c.axes, c.steps), c.status) << c.name;
    // This is checked for the refused rows as well: the input's type is written to the output
    // before the bounds are tested.
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32) << c.name;
    if (c.status == 0) {
        EXPECT_EQ(read_values<float>(*out), c.expected) << c.name;
    }
}

// Position p along a listed axis reads start + step x p. "two_axes" reads rows 2, 0 and columns 3,
// 0 of [3, 4], hence 11, 8, 3, 0. "past_the_end" would read 1, 3, 5 from five elements, and
// "below_zero" would read 1, 0, -1. "huge_step" has its second position at 2147483647, so the
// bounds check has to cope with steps as large as an int can hold.
INSTANTIATE_TEST_SUITE_P(
    layout_kernels, slice_cases,
    ::testing::Values(
        slice_case{"every_second", {5}, {2}, {1}, {0}, {2}, 0, {1, 3}},
        slice_case{"backwards", {5}, {5}, {4}, {0}, {-1}, 0, {4, 3, 2, 1, 0}},
        slice_case{"past_the_end", {5}, {3}, {1}, {0}, {2}, 5, {}},
        slice_case{"start_beyond", {5}, {1}, {5}, {0}, {1}, 5, {}},
        slice_case{"below_zero", {5}, {3}, {1}, {0}, {-1}, 5, {}},
        slice_case{"unlisted_dimension_copied", {3, 4}, {2, 2}, {1}, {1}, {2}, 0, {1, 3, 5, 7}},
        slice_case{"two_axes", {3, 4}, {2, 2}, {2, 3}, {0, 1}, {-2, -3}, 0, {11, 8, 3, 0}},
        slice_case{"unlisted_dimension_larger", {2, 2}, {3, 1}, {0}, {1}, {1}, 5, {}},
        slice_case{"huge_step", {5}, {2}, {0}, {0}, {2147483647}, 5, {}}),
    zun_test_row_name());

TEST(zun_nn_tensor_util_slice, other_element_types) {
    auto i64 = make_tensor(ZUN_NN_INT64, {4}, std::vector<long>{10, 20, 30, 40});
    auto out64 = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    // Two positions from start 3 with step -2 are 3 and 1, which hold 40 and 20. Unlike relayout
    // and broadcast, slice moves INT64 elements one by one.
    ASSERT_EQ(util::slice(i64.get(), out64.get(), {3}, {0}, {-2}), 0);
    EXPECT_EQ(read_values<long>(*out64), (std::vector<long>{40, 20}));

    auto i16 = make_tensor(ZUN_NN_INT16, {3}, std::vector<short>{-1, -2, -3});
    auto out16 = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    ASSERT_EQ(util::slice(i16.get(), out16.get(), {2}, {0}, {1}), 0);
    EXPECT_EQ(read_values<short>(*out16), (std::vector<short>{-3}));

    // -8 and 7 are the ends of the signed 4-bit range, so a lost sign or a value cut too short
    // would show up here.
    auto i4 = make_tensor(ZUN_NN_INT4, {3}, std::vector<signed char>{-8, 0, 7});
    auto out4 = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    ASSERT_EQ(util::slice(i4.get(), out4.get(), {0}, {0}, {2}), 0);
    EXPECT_EQ(read_values<signed char>(*out4), (std::vector<signed char>{-8, 7}));
}

TEST(zun_nn_tensor_util_slice, unsigned_types_are_refused_after_the_type_is_set) {
    auto in = make_tensor(ZUN_NN_UINT8, {4});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    // The type has been written by this point but nothing is allocated, so a refused output can
    // carry UINT8 with a null data pointer.
    EXPECT_EQ(util::slice(in.get(), out.get(), {0}, {0}, {1}), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_UINT8);
    EXPECT_EQ(out->storage().data, nullptr);
}

TEST(zun_nn_tensor_util_slice, output_storage_is_always_fresh_with_default_layout) {
    auto in = make_tensor(ZUN_NN_INT32, {4}, std::vector<int>{1, 2, 3, 4});
    auto out = make_tensor(ZUN_NN_INT32, {2}, std::vector<int>{9, 9});
    // A marker on the old layout. Slice must replace the layout together with the block, so the 8
    // may not survive.
    out->storage().layout.channel_block = 8;
    const uint8_t* old_block = out->storage().data;
    ASSERT_EQ(util::slice(in.get(), out.get(), {2}, {0}, {1}), 0);
    EXPECT_EQ(read_values<int>(*out), (std::vector<int>{3, 4}));
    EXPECT_EQ(out->storage().layout.channel_block, 0);
    EXPECT_EQ(out->storage().layout.element_bits, 0);
    EXPECT_TRUE(out->data_ownership());
    (void)old_block;

    // A binding failure leaves the fresh zero block.
    auto bad_in = make_tensor(ZUN_NN_INT32, {4}, std::vector<int>{1, 2, 3, 4});
    // Two order entries on a rank 1 tensor make the input impossible to bind, and that is found
    // after the output was reallocated.
    bad_in->storage().layout.order = {0, 1};
    EXPECT_EQ(util::slice(bad_in.get(), out.get(), {0}, {0}, {1}), ZUN_NN_ERR_INVALID);
    // The output held 3, 4 from the previous slice. Zeros prove that its block was replaced before
    // the failure and that nothing was copied into it.
    EXPECT_EQ(read_raw<int>(*out), (std::vector<int>{0, 0}));
}

TEST(zun_nn_tensor_util_slice, malformed_lists_are_refused_before_anything_changes) {
    auto in = make_tensor(ZUN_NN_FLOAT32, {2, 3}, iota_floats(6));
    struct lists {
        std::vector<int> starts, axes, steps;
    };
    // In turn: one start for two axes, one step for two axes, an axis equal to the rank, a
    // negative axis, and the same axis listed twice.
    const std::vector<lists> bad = {
        {{0}, {0, 1}, {1, 1}}, {{0, 0}, {0, 1}, {1}}, {{0}, {2}, {1}}, {{0}, {-1}, {1}}, {{0, 0}, {1, 1}, {1, 1}},
    };
    for (const lists& l : bad) {
        auto out = make_empty_tensor(ZUN_NN_INT8, {2, 3});
        EXPECT_EQ(util::slice(in.get(), out.get(), l.starts, l.axes, l.steps), ZUN_NN_ERR_INVALID);
        // An unchanged type marks these refusals as earlier than the bounds refusals, which do
        // alter it.
        EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
        EXPECT_EQ(out->storage().data, nullptr);
    }
    // Either tensor pointer may be null and is answered with a status. The empty lists are well
    // formed, so the pointer alone causes the refusal.
    EXPECT_EQ(util::slice(nullptr, in.get(), {}, {}, {}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(util::slice(in.get(), nullptr, {}, {}, {}), ZUN_NN_ERR_INVALID);
}

// ---- pad ----

TEST(zun_nn_tensor_util_pad, float_pads_with_zero) {
    auto in = make_tensor(ZUN_NN_FLOAT32, {2}, std::vector<float>{7, 8});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {5});
    // Each pair gives the amounts before and after along one dimension. The output must already
    // have the padded extent, here 1 + 2 + 2 = 5.
    ASSERT_EQ(util::pad(*in, *out, {{1, 2}}), 0);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{0, 7, 8, 0, 0}));
}

TEST(zun_nn_tensor_util_pad, two_dimensions) {
    auto in = make_tensor(ZUN_NN_INT32, {2, 2}, std::vector<int>{1, 2, 3, 4});
    auto out = make_empty_tensor(ZUN_NN_INT32, {3, 4});
    // One row above and two columns to the left: input element (0, 0) lands at (1, 2), which is
    // index 1 x 4 + 2 = 6 of the output.
    ASSERT_EQ(util::pad(*in, *out, {{1, 0}, {2, 0}}), 0);
    EXPECT_EQ(read_values<int>(*out), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4}));
}

TEST(zun_nn_tensor_util_pad, quantized_zero_per_tensor_and_per_channel) {
    auto in = make_tensor(ZUN_NN_INT8, {2}, std::vector<signed char>{5, 6}, tf8(0.5f, 3));
    auto out = make_empty_tensor(ZUN_NN_INT8, {4});
    // Quantized tensors are filled with the stored value that stands for real 0, not with a stored
    // 0. Offset 3 makes that -3, and the scale plays no part.
    ASSERT_EQ(util::pad(*in, *out, {{1, 1}}), 0);
    EXPECT_EQ(read_values<signed char>(*out), (std::vector<signed char>{-3, 5, 6, -3}));

    zun_nn_quant per_channel = tf8(0.5f, 0);
    per_channel.per_channel = true;
    per_channel.axis = 0;
    // The scales differ but both offsets are 4, so real 0 is -4 in either channel and one fill
    // value serves the whole tensor.
    per_channel.channel_encodings = {tf8(0.5f, 4).encoding, tf8(0.25f, 4).encoding};
    in->quantization() = per_channel;
    auto out2 = make_empty_tensor(ZUN_NN_INT8, {3});
    ASSERT_EQ(util::pad(*in, *out2, {{0, 1}}), 0);
    EXPECT_EQ(read_values<signed char>(*out2), (std::vector<signed char>{5, 6, -4}));

    // Offsets 4 and 5 would need -4 for one channel and -5 for the other. Pad works with a single
    // fill value, so it refuses.
    per_channel.channel_encodings[1] = tf8(0.5f, 5).encoding;
    in->quantization() = per_channel;
    auto out3 = make_empty_tensor(ZUN_NN_INT8, {3});
    EXPECT_EQ(util::pad(*in, *out3, {{0, 1}}), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_NE(out3->storage().data, nullptr);  // allocated before the refusal

    // With per_channel set and no encodings there is nothing to derive a zero from, which is
    // reported as invalid, not as unsupported.
    per_channel.channel_encodings.clear();
    in->quantization() = per_channel;
    auto out4 = make_empty_tensor(ZUN_NN_INT8, {3});
    EXPECT_EQ(util::pad(*in, *out4, {{0, 1}}), ZUN_NN_ERR_INVALID);
}

TEST(zun_nn_tensor_util_pad, clamped_zero_warns_and_fills_with_the_clamped_value) {
    // The level has to admit warnings before the call, or the captured text would be empty.
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_WARNING);
    // Offset 200 puts real 0 at -200, below the INT8 range, so the fill value is clamped to -128.
    auto in = make_tensor(ZUN_NN_INT8, {1}, std::vector<signed char>{1}, tf8(1.0f, 200));
    auto out = make_empty_tensor(ZUN_NN_INT8, {3});
    ::testing::internal::CaptureStdout();
    // The call sits between starting and reading the capture, and its status is kept in a variable
    // so that the capture is closed and the log level set back before anything is asserted.
    const int status = util::pad(*in, *out, {{1, 1}});
    const std::string log = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("pad value saturation!"), std::string::npos) << log;
    EXPECT_EQ(read_values<signed char>(*out), (std::vector<signed char>{-128, 1, -128}));
}

TEST(zun_nn_tensor_util_pad, sixteen_bit_zero_is_cut_to_the_element_width) {
    // Offset 7 puts real 0 at -7, so the padded position must read back as -7 in 16 bits.
    zun_nn_quant q(ZUN_NN_QUANT_TF16, 1.0f, 7, true, false);
    auto in = make_tensor(ZUN_NN_INT16, {1}, std::vector<short>{100}, q);
    auto out = make_empty_tensor(ZUN_NN_INT16, {2});
    ASSERT_EQ(util::pad(*in, *out, {{0, 1}}), 0);
    EXPECT_EQ(read_values<short>(*out), (std::vector<short>{100, -7}));
}

// Positions are logical whatever the two layouts: [[1, 2, 3], [4, 5, 6]]
// stored column-major, padded by one row above and one column either side.
TEST(zun_nn_tensor_util_pad, places_by_logical_position_whatever_the_layouts) {
    struct row {
        const char* name;
        std::vector<int32_t> out_order;
        std::vector<float> stored;  // out's bytes in its storage order
    };
    const row rows[] = {
        {"row_major_output", {0, 1}, {0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 0}},
        {"column_major_output", {1, 0}, {0, 0, 0, 0, 1, 4, 0, 2, 5, 0, 3, 6, 0, 0, 0}},
    };
    for (const row& r : rows) {
        // The values are passed in storage order. The order assigned on the next line then
        // declares them column-major, which makes the logical tensor [[1, 2, 3], [4, 5, 6]].
        auto in = make_tensor(ZUN_NN_FLOAT32, {2, 3}, std::vector<float>{1, 4, 2, 5, 3, 6});
        in->storage().layout.order = {1, 0};
        auto out = make_empty_tensor(ZUN_NN_FLOAT32, {3, 5});
        out->storage().layout.order = r.out_order;
        ASSERT_EQ(util::pad(*in, *out, {{1, 0}, {1, 1}}), 0) << r.name;
        // The raw bytes are compared so that the output's own order is tested. In the column-major
        // row every three values are one output column: the second column is 0, 1, 4, with the
        // padded row on top.
        EXPECT_EQ(read_raw<float>(*out), r.stored) << r.name;
    }
}

// A 4-D INT8 weight with padded channels and an extent-1 dimension: the
// quantized zero fills the new positions.
TEST(zun_nn_tensor_util_pad, four_dimensions_with_the_quantized_zero) {
    auto in = make_tensor(ZUN_NN_INT8, {2, 1, 2, 1}, std::vector<signed char>{1, 2, 3, 4}, tf8(0.5f, 3));
    auto out = make_empty_tensor(ZUN_NN_INT8, {2, 1, 3, 2});
    // Dimension 2 gains a position at the end and dimension 3 one at the front. Input 3 sits at
    // (1, 0, 0, 0) and moves to (1, 0, 0, 1), index 6 + 1 = 7 of the output.
    ASSERT_EQ(util::pad(*in, *out, {{0, 0}, {0, 0}, {0, 1}, {1, 0}}), 0);
    EXPECT_EQ(read_values<signed char>(*out), (std::vector<signed char>{-3, 1, -3, 2, -3, -3, -3, 3, -3, 4, -3, -3}));
}

TEST(zun_nn_tensor_util_pad, refusals) {
    auto i8 = make_tensor(ZUN_NN_INT8, {2}, std::vector<signed char>{1, 2});
    auto u8 = make_tensor(ZUN_NN_UINT8, {2}, std::vector<uint8_t>{1, 2});
    auto out_u8 = make_empty_tensor(ZUN_NN_UINT8, {3});
    // Input and output types differ. The UINT8 pair below agrees and is refused as well, so
    // matching types are not enough.
    EXPECT_EQ(util::pad(*i8, *out_u8, {{1, 0}}), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_NE(out_u8->storage().data, nullptr);  // allocated before the lookup
    auto out_u8b = make_empty_tensor(ZUN_NN_UINT8, {3});
    EXPECT_EQ(util::pad(*u8, *out_u8b, {{1, 0}}), ZUN_NN_ERR_UNSUPPORTED);

    auto out = make_empty_tensor(ZUN_NN_INT8, {3});
    EXPECT_EQ(util::pad(*i8, *out, {}), ZUN_NN_ERR_UNSUPPORTED);                  // shorter than the rank
    EXPECT_EQ(util::pad(*i8, *out, {{1, 0}, {0, 0}}), ZUN_NN_ERR_UNSUPPORTED);    // longer
    // The extents add up, 2 - 1 + 2 = 3, so the negative amount itself is what gets refused.
    EXPECT_EQ(util::pad(*i8, *out, {{-1, 2}}), ZUN_NN_ERR_INVALID);                // negative before-amount
    // Two positions moved by 2 would end at index 3, past the output's last index of 2.
    EXPECT_EQ(util::pad(*i8, *out, {{2, 0}}), ZUN_NN_ERR_INVALID);                 // out too small
    auto out2d = make_empty_tensor(ZUN_NN_INT8, {1, 3});
    EXPECT_EQ(util::pad(*i8, *out2d, {{1, 0}}), ZUN_NN_ERR_UNSUPPORTED);          // ranks differ
}

}  // namespace

namespace {

TEST(zun_nn_tensor_util_pad, zero_without_a_grid_fills_zero_and_reports_nan) {
    zun_nn_quant no_scale;
    no_scale.type = ZUN_NN_QUANT_TF8;  // scale left NaN: 0 has no grid value
    auto in = make_tensor(ZUN_NN_INT8, {1}, std::vector<signed char>{9}, no_scale);
    // Ones are stored beforehand so that the zeros checked below must come from the call. The
    // input's 9 is absent as well: this path fills the block and stops without copying.
    auto out = make_tensor(ZUN_NN_INT8, {3}, std::vector<signed char>{1, 1, 1});
    EXPECT_EQ(zun_nn_tensor_util::pad(*in, *out, {{1, 1}}), ZUN_NN_ERR_NAN);
    EXPECT_EQ(read_raw<signed char>(*out), (std::vector<signed char>{0, 0, 0}));
}

TEST(zun_nn_tensor_util_pad, an_owned_output_block_is_used_in_place) {
    auto in = make_tensor(ZUN_NN_FLOAT32, {1}, std::vector<float>{2.5f});
    auto out = make_tensor(ZUN_NN_FLOAT32, {2}, std::vector<float>{9, 9});
    // Pad writes into an owned block of the right size, so the pointer must stay the same. Slice,
    // by contrast, allocates anew on each successful call. Callers that hold on to the pointer
    // depend on this difference.
    const uint8_t* block = out->storage().data;
    ASSERT_EQ(zun_nn_tensor_util::pad(*in, *out, {{0, 1}}), 0);
    EXPECT_EQ(out->storage().data, block);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{2.5f, 0.0f}));
}

}  // namespace

namespace {

TEST(zun_nn_tensor_util_relayout, kernel_on_scalars_and_mismatched_shapes) {
    auto scalar = zun_test::make_scalar(ZUN_NN_FLOAT32);
    ASSERT_TRUE(zun_test::write_raw(*scalar, std::vector<float>{4.5f}));
    auto scalar_out = zun_test::make_scalar(ZUN_NN_FLOAT32);
    // The kernel is called directly with both tensors already shaped and allocated, since it skips
    // the preparation that relayout does. Rank 0 still counts as one element.
    EXPECT_EQ(zun_nn_tensor_util::relayout_impl<float>(*scalar, *scalar_out), 0);
    EXPECT_EQ(read_raw<float>(*scalar_out), (std::vector<float>{4.5f}));

    // out shorter than in: the elements that fit are written, then 5.
    auto in = make_tensor(ZUN_NN_INT32, {3}, std::vector<int>{1, 2, 3});
    auto out = make_tensor(ZUN_NN_INT32, {2});
    // The kernel may leave a partly written output when the shapes disagree. The public relayout
    // avoids this for owned blocks by comparing sizes before it copies.
    EXPECT_EQ(zun_nn_tensor_util::relayout_impl<int>(*in, *out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(read_raw<int>(*out), (std::vector<int>{1, 2}));
}

TEST(zun_nn_tensor_util_relayout, rows_follow_both_orders) {
    // [2, 3, 2] from order (2, 0, 1) storage into (1, 2, 0) storage.
    std::vector<short> values(12);
    for (size_t i = 0; i < values.size(); ++i) {
        // Starting at 100 keeps each value different from the zeros of a fresh block.
        values[i] = static_cast<short>(100 + i);
    }
    auto row_major = make_tensor(ZUN_NN_INT16, {2, 3, 2}, values);
    auto in = make_empty_tensor(ZUN_NN_INT16, {});
    // The first relayout produces a permuted input, so the second one runs between two orders that
    // are both different from row-major.
    ASSERT_EQ(zun_nn_tensor_util::relayout(*row_major, *in, layout_of({2, 0, 1})), 0);
    auto out = make_empty_tensor(ZUN_NN_INT16, {});
    ASSERT_EQ(zun_nn_tensor_util::relayout(*in, *out, layout_of({1, 2, 0})), 0);
    EXPECT_EQ(read_values<short>(*in), values);
    EXPECT_EQ(read_values<short>(*out), values);
    // Storage (d1, d2, d0): element (i, j, k) = 100 + 6i + 2j + k lies at 4j + 2k + i.
    const std::vector<short> raw = read_raw<short>(*out);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 2; ++k) {
                // Element (1, 0, 0) is 106 and lies at raw[1], because dimension 0 is innermost in
                // the output.
                EXPECT_EQ(raw[4 * j + 2 * k + i], 100 + 6 * i + 2 * j + k);
            }
        }
    }
}

}  // namespace

namespace {

// Where the element at logical (a, b, c, d) of `shape` sits in storage of
// dimension order `order`, counted by hand from the order.
size_t stored_at(const shape_t& shape, const std::vector<int32_t>& order, const std::vector<int32_t>& at) {
    // Builds the offset from the outermost stored dimension inwards, multiplying by each extent
    // before adding the position. For shape [2, 3], order {1, 0} and position (1, 2) it gives 2,
    // then 2 x 2 + 1 = 5, the last slot of column-major storage.
    size_t offset = 0;
    for (int32_t d : order) {
        offset = offset * static_cast<size_t>(shape[static_cast<size_t>(d)]) + static_cast<size_t>(at[static_cast<size_t>(d)]);
    }
    return offset;
}

// The ASSERT macros return from this function on failure, which is why it returns void and reports
// through googletest instead of through a result.
template <typename T>
void expect_every_order_places_every_element(zun_nn_data_type type) {
    // Extents past the copy's tile size and not multiples of it, and one
    // dimension of extent 1 that the copy drops.
    const shape_t shape = {2, 1, 37, 45};
    const size_t count = 2 * 37 * 45;
    std::vector<T> values(count);
    for (size_t i = 0; i < count; ++i) {
        // Below 113 the values fit int8_t. As 113 is prime and does not divide the steps 45 and
        // 1665, moving an element along any single dimension changes its value, so a misplacement
        // of that kind is noticed.
        values[i] = static_cast<T>(i % 113);
    }
    // next_permutation stops once it has passed the last arrangement, so it must start from the
    // sorted one to visit all 24 orders.
    std::vector<int32_t> order = {0, 1, 2, 3};
    do {
        auto in = make_tensor(type, shape, values);
        auto out = make_empty_tensor(type, {1});
        ASSERT_EQ(util::relayout(*in, *out, layout_of(order)), 0);
        const std::vector<T> raw = read_raw<T>(*out);
        ASSERT_EQ(raw.size(), count);
        // Mismatches are counted and asserted once per order, which keeps a broken copy from
        // printing thousands of failures.
        size_t wrong = 0;
        for (int32_t a = 0; a < 2; ++a) {
            for (int32_t c = 0; c < 37; ++c) {
                for (int32_t d = 0; d < 45; ++d) {
                    // Dimension 1 has extent 1 and adds nothing to the row-major index, so it is
                    // left out here and passed as 0 to stored_at.
                    const size_t logical = (static_cast<size_t>(a) * 37 + static_cast<size_t>(c)) * 45 + static_cast<size_t>(d);
                    wrong += raw[stored_at(shape, order, {a, 0, c, d})] != values[logical] ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << "order " << order[0] << order[1] << order[2] << order[3];
        // And back from that order to every other one.
        auto back = make_empty_tensor(type, {1});
        // The source now has the order under test, so the loop covers reading from each order as
        // well as writing to it. The fully reversed target turns into a byte copy when the source
        // is reversed too.
        ASSERT_EQ(util::relayout(*out, *back, layout_of({3, 2, 1, 0})), 0);
        EXPECT_EQ(read_values<T>(*back), values);
    } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace

TEST(zun_nn_tensor_util_relayout, every_order_of_four_dimensions_places_every_element) {
    // Three element widths are run, one, two and four bytes, because relayout is typed by element
    // and each width needs its own proof.
    expect_every_order_places_every_element<int8_t>(ZUN_NN_INT8);
    expect_every_order_places_every_element<int16_t>(ZUN_NN_INT16);
    expect_every_order_places_every_element<float>(ZUN_NN_FLOAT32);
}

namespace {

// ---- slice, pad and broadcast over stored orders ----
//
// Each row is checked against positions counted by hand from the row's
// numbers: the element at logical position p of the result comes from the
// input position the operation names (slice: start + step x p along a sliced
// axis; pad: p - before, or the pad value outside the input; broadcast: p
// aligned at the last dimensions, 0 along an input extent of 1). The input is
// stored in the row's dimension order, so the strides of every layout are
// walked; each row runs in INT8, INT16 and FLOAT32.

size_t count_of(const shape_t& shape) {
    // Starting from 1 makes a scalar count as one element, and an extent of 0 makes the whole
    // count 0.
    size_t n = 1;
    for (int32_t d : shape) {
        n *= static_cast<size_t>(d);
    }
    return n;
}

// Logical position of row-major index i.
std::vector<int64_t> position_of(const shape_t& shape, size_t i) {
    std::vector<int64_t> p(shape.size());
    // Peels off the last dimension first, since it varies fastest. For shape [2, 3] and i = 5 the
    // remainder is 2 and the quotient 1, giving (1, 2). A zero extent would divide by zero, so
    // callers loop over count_of elements and do not get here for an empty shape.
    for (size_t d = shape.size(); d-- > 0;) {
        p[d] = static_cast<int64_t>(i % static_cast<size_t>(shape[d]));
        i /= static_cast<size_t>(shape[d]);
    }
    return p;
}

// Row-major index of position p, -1 when p lies outside shape.
int64_t index_of(const shape_t& shape, const std::vector<int64_t>& p) {
    int64_t i = 0;
    for (size_t d = 0; d < shape.size(); ++d) {
        // Each coordinate is tested before it is folded in. Without this, an outside position such
        // as (0, 3) in [2, 3] would alias the valid index 3. Pad relies on the -1 to recognise
        // padding, slice to catch a bad table row.
        if (p[d] < 0 || p[d] >= shape[d]) {
            return -1;
        }
        i = i * shape[d] + p[d];
    }
    return i;
}

// Element i of the input: 1 + i modulo 100, so 0 is left for the padding.
template <typename T>
std::vector<T> numbered(size_t n) {
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The range 1 to 100 fits int8_t, so the same expected numbers serve all three element
        // types. Elements 100 apart share a value.
        v[i] = static_cast<T>(1 + i % 100);
    }
    return v;
}

// The input, row-major values stored in `order`.
template <typename T>
zun_test::tensor_ptr stored_in(zun_nn_data_type type, const shape_t& shape, const std::vector<int32_t>& order) {
    auto row_major = make_tensor(type, shape, numbered<T>(count_of(shape)));
    // A failed construction is returned as null, and so is a failed relayout below. Callers assert
    // on the pointer before using it.
    if (!row_major || order.empty()) {
        return row_major;
    }
    auto t = make_empty_tensor(type, {1});
    if (util::relayout(*row_major, *t, layout_of(order)) != 0) {
        return nullptr;
    }
    return t;
}

// These rows carry no expected values and no status: each must succeed, and the helper below works
// out the result from the numbers in the row.
struct strided_slice_case {
    const char* name;
    shape_t in_shape;
    std::vector<int32_t> in_order;  // empty: row-major
    shape_t out_shape;
    std::vector<int> starts;
    std::vector<int> axes;
    std::vector<int> steps;
};

template <typename T>
void expect_slice_by_hand(const strided_slice_case& c, zun_nn_data_type type) {
    auto in = stored_in<T>(type, c.in_shape, c.in_order);
    ASSERT_TRUE(in);
    // The output starts as INT8 for each element type, so slice must set the type itself when run
    // with INT16 and FLOAT32.
    auto out = make_empty_tensor(ZUN_NN_INT8, c.out_shape);
    ASSERT_EQ(util::slice(in.get(), out.get(), c.starts, c.axes, c.steps), 0);
    const std::vector<T> values = numbered<T>(count_of(c.in_shape));
    std::vector<T> expected(count_of(c.out_shape));
    for (size_t i = 0; i < expected.size(); ++i) {
        std::vector<int64_t> p = position_of(c.out_shape, i);
        for (size_t k = 0; k < c.axes.size(); ++k) {
            const size_t axis = static_cast<size_t>(c.axes[k]);
            // In "rows_and_columns_strided" the output position (1, 2, 1) becomes (1, 1 + 3 x 2, 0
            // + 3 x 1) = (1, 7, 3). That is index (1 x 9 + 7) x 7 + 3 = 115 of the input, which
            // holds 1 + 15 = 16. Axes that are not listed keep their position.
            p[axis] = c.starts[k] + static_cast<int64_t>(c.steps[k]) * p[axis];
        }
        const int64_t from = index_of(c.in_shape, p);
        // Guards against a mistake in the table: a row whose box leaves the input would otherwise
        // index the vector with a huge number.
        ASSERT_GE(from, 0) << c.name;
        expected[i] = values[static_cast<size_t>(from)];
    }
    EXPECT_EQ(read_values<T>(*out), expected) << c.name;
}

class strided_slice_cases : public ::testing::TestWithParam<strided_slice_case> {};
void PrintTo(const strided_slice_case& c, std::ostream* os) { *os << c.name; }

TEST_P(strided_slice_cases, every_element_comes_from_start_plus_step) {
    // A fatal failure inside the helper returns from the helper alone, so the other element types
    // still run.
    expect_slice_by_hand<int8_t>(GetParam(), ZUN_NN_INT8);
    expect_slice_by_hand<int16_t>(GetParam(), ZUN_NN_INT16);
    expect_slice_by_hand<float>(GetParam(), ZUN_NN_FLOAT32);
}

// A step of 0 is legal and repeats the start: "step_zero_repeats_one_row" yields row 1 three
// times. "extent_one_dimensions" reads 6, 3, 0 and ends exactly at the first element.
// "wide_rows_past_a_tile" takes 33 columns from 7 and ends at 39, the last of 40, so both rows
// also test the limits of the bounds check.
INSTANTIATE_TEST_SUITE_P(
    layout_kernels, strided_slice_cases,
    ::testing::Values(
        strided_slice_case{"channels_of_nchw", {1, 8, 5, 6}, {}, {1, 3, 5, 6}, {2}, {1}, {1}},
        strided_slice_case{"channels_of_nhwc_storage", {1, 8, 5, 6}, {0, 2, 3, 1}, {1, 3, 5, 6}, {2}, {1}, {1}},
        strided_slice_case{"rows_and_columns_strided", {2, 9, 7}, {}, {2, 3, 3}, {1, 0}, {1, 2}, {3, 3}},
        strided_slice_case{"negative_steps_in_a_permuted_order", {3, 4, 5}, {2, 0, 1}, {2, 2, 5}, {2, 3}, {0, 1},
                           {-2, -2}},
        strided_slice_case{"whole_tensor_backwards", {4, 6}, {1, 0}, {4, 6}, {3, 5}, {0, 1}, {-1, -1}},
        strided_slice_case{"step_zero_repeats_one_row", {3, 4}, {}, {3, 4}, {1}, {0}, {0}},
        strided_slice_case{"last_element_only", {3, 4, 5}, {}, {1, 1, 1}, {2, 3, 4}, {0, 1, 2}, {1, 1, 1}},
        strided_slice_case{"extent_one_dimensions", {1, 1, 7, 1}, {3, 2, 1, 0}, {1, 1, 3, 1}, {6}, {2}, {-3}},
        strided_slice_case{"unlisted_dimensions_take_the_front", {4, 5, 6}, {1, 2, 0}, {2, 5, 3}, {1}, {2}, {2}},
        strided_slice_case{"wide_rows_past_a_tile", {2, 3, 40}, {0, 2, 1}, {2, 2, 33}, {1, 7}, {1, 2}, {1, 1}}),
    zun_test_row_name());

TEST(zun_nn_tensor_util_slice, an_empty_result_reads_nothing) {
    auto in = stored_in<float>(ZUN_NN_FLOAT32, {3, 4}, {1, 0});
    ASSERT_TRUE(in);
    // No position: a start outside the input is never looked at.
    auto out = make_empty_tensor(ZUN_NN_INT8, {0, 4});
    // Start 7 lies beyond the extent of 3, yet the call succeeds because an extent of 0 leaves no
    // position to check.
    EXPECT_EQ(util::slice(in.get(), out.get(), {7}, {0}, {1}), 0);
    EXPECT_EQ(out->num_elements(), 0u);
    auto out2 = make_empty_tensor(ZUN_NN_INT8, {3, 0});
    EXPECT_EQ(util::slice(in.get(), out2.get(), {0}, {1}, {1}), 0);
}

TEST(zun_nn_tensor_util_slice, a_box_leaving_a_stored_input_is_refused) {
    // The last position of each row leaves the input: 5 as the row-major
    // input gives it (every_second/past_the_end rows above), whatever the order.
    auto in = stored_in<int16_t>(ZUN_NN_INT16, {3, 5}, {1, 0});
    ASSERT_TRUE(in);
    auto out = make_empty_tensor(ZUN_NN_INT8, {3, 3});
    // The three positions are 1, 3 and 5, and the last valid one is 4. The backwards case below
    // reads 1, 0, -1.
    EXPECT_EQ(util::slice(in.get(), out.get(), {1}, {1}, {2}), ZUN_NN_ERR_INVALID);
    auto backwards = make_empty_tensor(ZUN_NN_INT8, {3, 3});
    EXPECT_EQ(util::slice(in.get(), backwards.get(), {1}, {1}, {-1}), ZUN_NN_ERR_INVALID);
    auto wider = make_empty_tensor(ZUN_NN_INT8, {4, 2});
    // The fault is in the unlisted dimension: four rows are asked for and the input has three.
    EXPECT_EQ(util::slice(in.get(), wider.get(), {0}, {1}, {1}), ZUN_NN_ERR_INVALID);
    auto negative_start = make_empty_tensor(ZUN_NN_INT8, {3, 2});
    // The second position, 1, is inside the input, so the check has to look at the first position
    // as well as at the last.
    EXPECT_EQ(util::slice(in.get(), negative_start.get(), {-1}, {1}, {2}), ZUN_NN_ERR_INVALID);
}

struct strided_pad_case {
    const char* name;
    shape_t in_shape;
    std::vector<int32_t> in_order;   // empty: row-major
    std::vector<int32_t> out_order;  // empty: row-major
    // One pair of before and after amounts per logical dimension, whatever the two storage orders
    // are.
    std::vector<std::pair<int, int>> pads;
};

template <typename T>
void expect_pad_by_hand(const strided_pad_case& c, zun_nn_data_type type) {
    auto in = stored_in<T>(type, c.in_shape, c.in_order);
    ASSERT_TRUE(in);
    shape_t out_shape = c.in_shape;
    for (size_t d = 0; d < out_shape.size(); ++d) {
        out_shape[d] += c.pads[d].first + c.pads[d].second;
    }
    // Unlike slice and broadcast, pad does not adopt the input's type and refuses a different one,
    // so the output is created with the type under test.
    auto out = make_empty_tensor(type, out_shape);
    if (!c.out_order.empty()) {
        out->storage().layout = layout_of(c.out_order);
    }
    ASSERT_EQ(util::pad(*in, *out, c.pads), 0) << c.name;
    const std::vector<T> values = numbered<T>(count_of(c.in_shape));
    // Expected values start at 0 because these tensors are built without an encoding. Inputs start
    // at 1, so padding and data cannot be confused.
    std::vector<T> expected(count_of(out_shape), T(0));
    for (size_t i = 0; i < expected.size(); ++i) {
        std::vector<int64_t> p = position_of(out_shape, i);
        for (size_t d = 0; d < p.size(); ++d) {
            // Subtracting the before amount maps an output position back into the input. With the
            // amounts 1, 2 and 0 of "long_rows_past_a_tile", output (1, 2, 0) becomes (0, 0, 0)
            // and must hold 1, while output (0, 2, 0) becomes -1 along the first dimension and
            // stays 0.
            p[d] -= c.pads[d].first;
        }
        const int64_t from = index_of(c.in_shape, p);
        if (from >= 0) {
            expected[i] = values[static_cast<size_t>(from)];
        }
    }
    EXPECT_EQ(read_values<T>(*out), expected) << c.name;
}

class strided_pad_cases : public ::testing::TestWithParam<strided_pad_case> {};
void PrintTo(const strided_pad_case& c, std::ostream* os) { *os << c.name; }

TEST_P(strided_pad_cases, the_input_lands_moved_by_the_before_amounts) {
    expect_pad_by_hand<int8_t>(GetParam(), ZUN_NN_INT8);
    expect_pad_by_hand<int16_t>(GetParam(), ZUN_NN_INT16);
    expect_pad_by_hand<float>(GetParam(), ZUN_NN_FLOAT32);
}

// The rows mix equal and different orders on the two sides, since pad walks each tensor with its
// own strides. In "extent_one_everywhere" a single element lands at (1, 0, 2) of a [3, 3, 3]
// output, index 11 of 27, with the rest padding.
INSTANTIATE_TEST_SUITE_P(
    layout_kernels, strided_pad_cases,
    ::testing::Values(
        strided_pad_case{"spatial_nchw", {1, 3, 4, 5}, {}, {}, {{0, 0}, {0, 0}, {1, 1}, {2, 1}}},
        strided_pad_case{"spatial_nhwc_storage_both", {1, 3, 4, 5}, {0, 2, 3, 1}, {0, 2, 3, 1},
                         {{0, 0}, {0, 0}, {1, 0}, {0, 3}}},
        strided_pad_case{"input_nhwc_output_nchw", {1, 3, 4, 5}, {0, 2, 3, 1}, {}, {{0, 0}, {1, 2}, {1, 1}, {1, 1}}},
        strided_pad_case{"channels_only", {2, 3, 2, 2}, {}, {}, {{0, 0}, {0, 5}, {0, 0}, {0, 0}}},
        strided_pad_case{"no_padding_at_all", {2, 3, 4}, {2, 1, 0}, {}, {{0, 0}, {0, 0}, {0, 0}}},
        strided_pad_case{"after_amounts_only", {3, 4}, {}, {1, 0}, {{0, 2}, {0, 1}}},
        strided_pad_case{"extent_one_everywhere", {1, 1, 1}, {}, {}, {{1, 1}, {0, 2}, {2, 0}}},
        strided_pad_case{"long_rows_past_a_tile", {2, 37, 45}, {0, 2, 1}, {}, {{1, 0}, {2, 3}, {0, 4}}}),
    zun_test_row_name());

TEST(zun_nn_tensor_util_pad, an_empty_input_leaves_only_the_pad_value) {
    auto in = make_tensor(ZUN_NN_INT8, {0, 3}, tf8(1.0f, 2));
    ASSERT_TRUE(in);
    auto out = make_empty_tensor(ZUN_NN_INT8, {2, 4});
    // An input extent of 0 is not an error. The output is 0 + 1 + 1 by 3 + 1, and its eight
    // elements take the stored zero for offset 2, which is -2.
    ASSERT_EQ(util::pad(*in, *out, {{1, 1}, {1, 0}}), 0);
    EXPECT_EQ(read_values<signed char>(*out), std::vector<signed char>(8, -2));
}

TEST(zun_nn_tensor_util_pad, an_input_leaving_a_stored_output_is_refused) {
    auto in = stored_in<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 0});
    ASSERT_TRUE(in);
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {3, 3});
    out->storage().layout = layout_of({1, 0});
    // Two rows moved down by 2 would occupy rows 2 and 3, but the output ends at row 2. Both
    // tensors are column-major, so the check must follow logical extents, not storage positions.
    EXPECT_EQ(util::pad(*in, *out, {{2, 0}, {0, 0}}), ZUN_NN_ERR_INVALID);
    auto out2 = make_empty_tensor(ZUN_NN_FLOAT32, {3, 3});
    EXPECT_EQ(util::pad(*in, *out2, {{0, 0}, {-1, 0}}), ZUN_NN_ERR_INVALID);
}

struct strided_broadcast_case {
    const char* name;
    shape_t in_shape;
    std::vector<int32_t> in_order;  // empty: row-major
    // It must have at least as many dimensions as the input, because the helper subtracts the two
    // ranks as unsigned numbers.
    shape_t target;
};

template <typename T>
void expect_broadcast_by_hand(const strided_broadcast_case& c, zun_nn_data_type type) {
    auto in = stored_in<T>(type, c.in_shape, c.in_order);
    ASSERT_TRUE(in);
    auto out = make_empty_tensor(ZUN_NN_INT8, {});
    ASSERT_EQ(util::broadcast(*in, *out, c.target), 0) << c.name;
    const std::vector<T> values = numbered<T>(count_of(c.in_shape));
    // The number of target dimensions in front of the input's first one. Positions along them do
    // not affect which input element is read.
    const size_t lead = c.target.size() - c.in_shape.size();
    std::vector<T> expected(count_of(c.target));
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::vector<int64_t> p = position_of(c.target, i);
        std::vector<int64_t> q(c.in_shape.size());
        for (size_t d = 0; d < q.size(); ++d) {
            // For input [1, 6, 1] and target [2, 3, 6, 4] the lead is 1. Target position (1, 2, 5,
            // 3) drops its first entry, and the two extents of 1 force 0, giving (0, 5, 0): index
            // 5, value 6.
            q[d] = c.in_shape[d] == 1 ? 0 : p[lead + d];
        }
        expected[i] = values[static_cast<size_t>(index_of(c.in_shape, q))];
    }
    EXPECT_EQ(read_values<T>(*out), expected) << c.name;
}

class strided_broadcast_cases : public ::testing::TestWithParam<strided_broadcast_case> {};
void PrintTo(const strided_broadcast_case& c, std::ostream* os) { *os << c.name; }

TEST_P(strided_broadcast_cases, every_element_comes_from_the_aligned_position) {
    expect_broadcast_by_hand<int8_t>(GetParam(), ZUN_NN_INT8);
    expect_broadcast_by_hand<int16_t>(GetParam(), ZUN_NN_INT16);
    expect_broadcast_by_hand<float>(GetParam(), ZUN_NN_FLOAT32);
}

// Inputs of the same rank as the target and of lower rank are both here, in row-major and permuted
// storage. "one_element" stretches a [1, 1] input over every dimension of the target, one of which
// the input does not have.
INSTANTIATE_TEST_SUITE_P(
    layout_kernels, strided_broadcast_cases,
    ::testing::Values(strided_broadcast_case{"per_channel_vector", {3}, {}, {2, 4, 3}},
                      strided_broadcast_case{"column_in_permuted_order", {4, 1, 3}, {2, 0, 1}, {4, 5, 3}},
                      strided_broadcast_case{"leading_and_inner_ones", {1, 6, 1}, {}, {2, 3, 6, 4}},
                      strided_broadcast_case{"one_element", {1, 1}, {1, 0}, {3, 2, 2}},
                      strided_broadcast_case{"stored_order_same_shape_rank", {2, 1, 5}, {1, 2, 0}, {2, 7, 5}}),
    zun_test_row_name());

TEST(zun_nn_tensor_util_broadcast, a_scalar_whose_block_is_too_short_is_refused) {
    auto scalar = zun_test::make_scalar(ZUN_NN_INT16);
    ASSERT_TRUE(scalar);
    ASSERT_TRUE(zun_test::write_raw(*scalar, std::vector<int16_t>{7}));
    // An INT16 element needs two bytes. The scalar's value must not be read when the recorded size
    // is shorter, even though a pointer to data is present.
    scalar->storage().byte_size = 1;  // half an element
    auto out = make_empty_tensor(ZUN_NN_INT8, {});
    EXPECT_EQ(util::broadcast(*scalar, *out, {2, 3}), ZUN_NN_ERR_INVALID);

    // Restoring the size is the one change to the input, so the success below ties the earlier
    // refusal to the byte count.
    scalar->storage().byte_size = 2;
    auto whole = make_empty_tensor(ZUN_NN_INT8, {});
    ASSERT_EQ(util::broadcast(*scalar, *whole, {2, 3}), 0);
    EXPECT_EQ(read_values<int16_t>(*whole), std::vector<int16_t>(6, 7));
}

TEST(zun_nn_tensor_util_broadcast, an_empty_target_reads_nothing) {
    auto in = stored_in<int16_t>(ZUN_NN_INT16, {1, 3}, {});
    ASSERT_TRUE(in);
    auto out = make_empty_tensor(ZUN_NN_INT8, {});
    // An extent of 1 may stretch to 0 as it would to any other size, which leaves a valid result
    // with no elements.
    EXPECT_EQ(util::broadcast(*in, *out, {0, 3}), 0);
    EXPECT_EQ(out->num_elements(), 0u);
}

}  // namespace
