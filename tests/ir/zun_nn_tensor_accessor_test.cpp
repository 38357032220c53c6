/*
 * Checks how a typed accessor binds to a tensor and turns coordinates into element pointers, and
 * how a multi-dimensional index walks a shape and is mapped onto another one. The accessor tests
 * set up storage, layout order and flags first, then call set_tensor, which derives the strides,
 * and judge the result through ptr lookups. A lookup that cannot be served gives null, so a
 * refused binding shows up both as a status and as null pointers. An index object carries its own
 * shape; it can hold coordinates outside that shape, and validate tells the two states apart.
 */
#include "ir/zun_nn_tensor_accessor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_idx.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using zun_test::make_tensor;

// Offsets are the sum of coordinate times stride, so (1, 2) lands on 1 * 3 + 2 = 5. Coordinates
// are checked per dimension: (0, 3) would be offset 3, inside the data, but is still null because
// dimension 1 ends at 2.
TEST(zun_nn_tensor_accessor, identity_order_gives_row_major_strides) {
    auto t = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    zun_nn_tensor_accessor<float> acc;
    ASSERT_EQ(acc.set_tensor(t.get()), 0);
    float* data = reinterpret_cast<float*>(t->storage().data);
    EXPECT_EQ(acc.strides(), (std::vector<int32_t>{3, 1}));
    EXPECT_EQ(acc.ptr(), data);
    EXPECT_EQ(acc.ptr(1, 2), data + 5);
    EXPECT_EQ(acc.ptr(2, 0), nullptr);
    EXPECT_EQ(acc.ptr(0, 3), nullptr);
    EXPECT_EQ(acc.ptr(-1, 0), nullptr);
    // The number of coordinates must equal the rank; missing ones are not filled with zero. The
    // call without arguments is the exception and returns the start of the data.
    EXPECT_EQ(acc.ptr(1), nullptr);
    EXPECT_EQ(acc.ptr(0, 0, 0), nullptr);
    EXPECT_EQ(acc.ptr(0, 0, 0, 0), nullptr);
    EXPECT_EQ(acc.ptr(std::vector<int>{1, 1}), data + 4);
    EXPECT_EQ(acc.ptr(std::vector<int>{1}), nullptr);
    EXPECT_EQ(acc.ptr(std::vector<int>{0, -1}), nullptr);
}

TEST(zun_nn_tensor_accessor, column_major_order) {
    auto t = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    // The order names dimensions from outermost to innermost, and has to be in place before
    // binding. With {1, 0} dimension 0 is innermost with stride 1, and dimension 1 steps over its
    // 2 entries, so (1, 2) is 1 * 1 + 2 * 2 = 5.
    t->storage().layout.order = {1, 0};
    zun_nn_tensor_accessor<float> acc;
    ASSERT_EQ(acc.set_tensor(t.get()), 0);
    float* data = reinterpret_cast<float*>(t->storage().data);
    EXPECT_EQ(acc.strides(), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(acc.ptr(1, 2), data + 5);
    EXPECT_EQ(acc.ptr(0, 1), data + 2);
}

TEST(zun_nn_tensor_accessor, channels_innermost_order) {
    auto t = make_tensor(ZUN_NN_INT8, {1, 4, 2, 2});
    t->storage().layout.order = {0, 2, 3, 1};
    zun_nn_tensor_accessor<signed char> acc;
    ASSERT_EQ(acc.set_tensor(t.get()), 0);
    // Strides are listed by dimension, not by position in the order. Built from the inside out:
    // dimension 1 gets 1, dimension 3 gets 4, dimension 2 gets 4 * 2 = 8 and dimension 0 gets 8 *
    // 2 = 16.
    EXPECT_EQ(acc.strides(), (std::vector<int32_t>{16, 1, 8, 4}));
    signed char* data = acc.ptr();
    for (int c = 0; c < 4; ++c) {
        for (int h = 0; h < 2; ++h) {
            for (int w = 0; w < 2; ++w) {
                EXPECT_EQ(acc.ptr(0, c, h, w), data + 8 * h + 4 * w + c);
            }
        }
    }
}

TEST(zun_nn_tensor_accessor, byte_offset_moves_every_lookup) {
    // Eight leading bytes that do not belong to the tensor, then its 2 * 3 one-byte elements. The
    // vector must outlive the lookups because they point straight into it.
    std::vector<uint8_t> bytes(8 + 6, 0);
    auto t = zun_test::make_empty_tensor(ZUN_NN_INT8, {2, 3});
    zun_test::borrow_storage(*t, bytes, 8, 6);
    zun_nn_tensor_accessor<signed char> acc;
    ASSERT_EQ(acc.set_tensor(t.get()), 0);
    signed char* base = reinterpret_cast<signed char*>(bytes.data());
    EXPECT_EQ(acc.ptr(), base + 8);
    EXPECT_EQ(acc.ptr(0, 0), base + 8);
    // The offset is added once, ahead of the strides: 8 + 1 * 3 + 2 = 13, the last byte of the
    // vector.
    EXPECT_EQ(acc.ptr(1, 2), base + 13);
    zun_nn_tensor_idx idx(t->shape());
    EXPECT_EQ(acc.ptr(idx), base + 8);
}

// One storage size for a three-float tensor and the status that binding to it must return.
struct size_case {
    uint32_t byte_size;
    int status;
};

class accessor_byte_size : public ::testing::TestWithParam<size_case> {};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// size_case; otherwise failures print the raw bytes of the parameter.
void PrintTo(const size_case& c, std::ostream* os) { *os << c.byte_size << " bytes"; }

// Three floats: 12 and 13 bytes hold them (13 / 4 = 3), 10 bytes do not.
TEST_P(accessor_byte_size, binds_by_whole_element_count) {
    // Sixteen bytes cover the largest size in the cases, so the declared size does not exceed the
    // real memory.
    std::vector<uint8_t> bytes(16, 0);
    auto t = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3});
    zun_test::borrow_storage(*t, bytes, 0, GetParam().byte_size);
    zun_nn_tensor_accessor<float> acc;
    EXPECT_EQ(acc.set_tensor(t.get()), GetParam().status);
    if (GetParam().status == 0) {
        // Index 2 is the last of the three elements, so this shows that the whole shape is
        // reachable.
        EXPECT_NE(acc.ptr(2), nullptr);
    } else {
        EXPECT_EQ(acc.ptr(0), nullptr);
    }
}

// The count must match exactly, not merely suffice: 16 / 4 = 4 elements is refused although three
// would fit. 10 / 4 = 2 and 0 / 4 = 0 fall short.
INSTANTIATE_TEST_SUITE_P(cases, accessor_byte_size,
                         ::testing::Values(size_case{12, 0}, size_case{13, 0}, size_case{10, 4}, size_case{16, 4},
                                           size_case{0, 4}),
                         zun_test_printed_name());

// Binding compares the size of the template type with the element width of the tensor, not the
// data type itself. Four-byte floats therefore refuse both a one-byte and an eight-byte instance.
TEST(zun_nn_tensor_accessor, element_width_must_match_the_instance) {
    auto t = make_tensor(ZUN_NN_FLOAT32, {2, 2});
    zun_nn_tensor_accessor<signed char> narrow;
    EXPECT_EQ(narrow.set_tensor(t.get()), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(narrow.ptr(0, 0), nullptr);
    zun_nn_tensor_accessor<double> wide;
    EXPECT_EQ(wide.set_tensor(t.get()), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(wide.ptr(1, 1), nullptr);
    // Same width, other signedness or kind: allowed.
    zun_nn_tensor_accessor<int> same_width;
    EXPECT_EQ(same_width.set_tensor(t.get()), 0);
    auto u8 = make_tensor(ZUN_NN_UINT8, {4});
    zun_nn_tensor_accessor<signed char> s8;
    EXPECT_EQ(s8.set_tensor(u8.get()), 0);
    auto i4 = make_tensor(ZUN_NN_INT4, {4});
    // An INT4 tensor of shape {4} offers four separately addressable one-byte elements here. The
    // call also moves s8 from u8 to i4.
    EXPECT_EQ(s8.set_tensor(i4.get()), 0);
    EXPECT_NE(s8.ptr(3), nullptr);
    // A scalar of another width is refused as well.
    auto scalar = zun_test::make_scalar(ZUN_NN_INT16);
    zun_nn_tensor_accessor<int> i32;
    EXPECT_EQ(i32.set_tensor(scalar.get()), ZUN_NN_ERR_SIZE);
    // An empty coordinate list is the correct lookup for a scalar, so null can only come from the
    // refused binding.
    EXPECT_EQ(i32.ptr(std::vector<int>{}), nullptr);
}

// With rank zero the three forms that carry no coordinates reach the single element. Even one
// coordinate of 0 is one too many and gives null.
TEST(zun_nn_tensor_accessor, scalar_binds_with_rank_zero) {
    auto t = zun_test::make_scalar(ZUN_NN_FLOAT32);
    zun_nn_tensor_accessor<float> acc;
    ASSERT_EQ(acc.set_tensor(t.get()), 0);
    float* data = reinterpret_cast<float*>(t->storage().data);
    EXPECT_EQ(acc.rank(), 0);
    EXPECT_EQ(acc.ptr(), data);
    EXPECT_EQ(acc.ptr(std::vector<int>{}), data);
    zun_nn_tensor_idx idx(t->shape());
    EXPECT_EQ(acc.ptr(idx), data);
    EXPECT_EQ(acc.ptr(0), nullptr);
    EXPECT_EQ(acc.ptr(0, 0), nullptr);
    EXPECT_EQ(acc.ptr(0, 0, 0), nullptr);
    EXPECT_EQ(acc.ptr(0, 0, 0, 0), nullptr);
}

// Status 0 does not prove that an accessor is usable: a null tensor or one without data is
// accepted and simply not bound. Callers have to look at tensor() or at the pointer as well.
TEST(zun_nn_tensor_accessor, tensor_without_data_leaves_accessor_unbound) {
    auto t = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    zun_nn_tensor_accessor<float> acc;
    EXPECT_EQ(acc.set_tensor(t.get()), 0);
    EXPECT_EQ(acc.set_tensor(nullptr), 0);
    EXPECT_EQ(acc.tensor(), nullptr);
    EXPECT_EQ(acc.ptr(), nullptr);
    EXPECT_EQ(acc.ptr(0, 0), nullptr);
    EXPECT_EQ(acc.ptr(std::vector<int>{0, 0}), nullptr);
    zun_nn_tensor_idx idx(t->shape());
    EXPECT_EQ(acc.ptr(idx), nullptr);
}

TEST(zun_nn_tensor_accessor, null_or_dataless_rebinding_keeps_the_old_binding) {
    auto t = make_tensor(ZUN_NN_FLOAT32, {2});
    auto none = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2});
    zun_nn_tensor_accessor<float> acc;
    ASSERT_EQ(acc.set_tensor(t.get()), 0);
    // The call reports success yet changes nothing, so later lookups still point into the storage
    // of t, which must therefore stay alive.
    EXPECT_EQ(acc.set_tensor(none.get()), 0);
    EXPECT_EQ(acc.tensor(), t.get());
    EXPECT_EQ(acc.ptr(1), reinterpret_cast<float*>(t->storage().data) + 1);
}

// One layout that must be refused. The order and the shape flag are written into an otherwise
// well-formed tensor, and the name labels the row in messages.
struct bad_layout_case {
    const char* name;
    zun_nn_tensor_shape shape;
    std::vector<int32_t> order;
    bool valid_shape;
    int status;
};

class accessor_bad_layout : public ::testing::TestWithParam<bad_layout_case> {};
void PrintTo(const bad_layout_case& c, std::ostream* os) { *os << c.name; }

TEST_P(accessor_bad_layout, is_refused_and_lookups_are_null) {
    const bad_layout_case& c = GetParam();
    auto t = make_tensor(ZUN_NN_INT32, c.shape);
    // Stops here on a null tensor, because the following lines dereference it.
    ASSERT_TRUE(t);
    t->storage().layout.order = c.order;
    t->valid_shape() = c.valid_shape;
    zun_nn_tensor_accessor<int> acc;
    EXPECT_EQ(acc.set_tensor(t.get()), c.status) << c.name;
    // A refused layout thus differs from a tensor without data: tensor() is set here although no
    // lookup works, so it cannot serve as a success check.
    EXPECT_EQ(acc.tensor(), t.get()) << c.name;  // the tensor is taken over before the checks
    EXPECT_EQ(acc.ptr(), nullptr) << c.name;
    // One zero per dimension is the right count and within range, so null stems from the refusal
    // and not from the bounds check.
    EXPECT_EQ(acc.ptr(std::vector<int>(c.shape.size(), 0)), nullptr) << c.name;
}

// An order needs one entry per dimension, each from 0 to rank - 1. For rank 2 that rules out 2 as
// well as -1 and 1000000, which would pick a dimension outside the shape.
INSTANTIATE_TEST_SUITE_P(
    cases, accessor_bad_layout,
    ::testing::Values(bad_layout_case{"order too short", {2, 3}, {0}, true, 5},
                      bad_layout_case{"order too long", {2, 3}, {0, 1, 2}, true, 5},
                      bad_layout_case{"entry beyond the rank", {2, 3}, {0, 2}, true, 5},
                      bad_layout_case{"negative entry", {2, 3}, {-1, 1}, true, 5},
                      bad_layout_case{"huge entry", {2, 3}, {1, 1000000}, true, 5}),
    zun_test_row_name());

TEST(zun_nn_tensor_accessor, empty_shape_that_is_not_a_scalar_is_refused) {
    auto t = zun_test::make_scalar(ZUN_NN_INT32);
    // An empty shape alone does not make a scalar; this flag is what separates the two.
    t->valid_shape() = false;
    zun_nn_tensor_accessor<int> acc;
    EXPECT_EQ(acc.set_tensor(t.get()), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(acc.ptr(std::vector<int>{}), nullptr);
}

// The element count is the byte size divided by the element width, so a width of zero has to be
// caught before the division. The 8 bytes otherwise fit two ints.
TEST(zun_nn_tensor_accessor, element_size_zero_is_refused) {
    std::vector<uint8_t> bytes(8, 0);
    auto t = zun_test::make_empty_tensor(ZUN_NN_INT32, {2});
    zun_test::borrow_storage(*t, bytes, 0, 8);
    t->storage().element_bytes = 0;
    zun_nn_tensor_accessor<int> acc;
    EXPECT_EQ(acc.set_tensor(t.get()), ZUN_NN_ERR_INVALID);
}

TEST(zun_nn_tensor_accessor, index_of_another_rank_gives_null) {
    auto t = make_tensor(ZUN_NN_INT32, {2, 3});
    zun_nn_tensor_accessor<int> acc;
    ASSERT_EQ(acc.set_tensor(t.get()), 0);
    // Position 1 of a flat shape {6} would be a sensible linear offset, but an index is not
    // reinterpreted across ranks. The leading 1 of the deeper shape below is not dropped either.
    zun_nn_tensor_idx flat(zun_nn_tensor_shape{6});
    flat.index()[0] = 1;
    EXPECT_EQ(acc.ptr(flat), nullptr);
    zun_nn_tensor_idx deeper(zun_nn_tensor_shape{1, 2, 3});
    EXPECT_EQ(acc.ptr(deeper), nullptr);
    zun_nn_tensor_idx rank0;
    EXPECT_EQ(acc.ptr(rank0), nullptr);
    zun_nn_tensor_idx same(t->shape());
    same.index() = {1, 3};  // invalid over its own shape
    EXPECT_EQ(acc.ptr(same), nullptr);
    same.index() = {1, 2};
    EXPECT_EQ(acc.ptr(same), reinterpret_cast<int*>(t->storage().data) + 5);
}

TEST(zun_nn_tensor_accessor, copies_look_at_the_same_data) {
    auto t = make_tensor(ZUN_NN_INT16, {2, 2});
    zun_nn_tensor_accessor<short> acc;
    ASSERT_EQ(acc.set_tensor(t.get()), 0);
    // Copies share the tensor's memory and do not duplicate elements, so a write through one is
    // seen through the others.
    std::vector<zun_nn_tensor_accessor<short>> list(2, acc);
    EXPECT_EQ(list[1].ptr(1, 1), acc.ptr(1, 1));
    *list[0].ptr(0, 1) = 42;
    EXPECT_EQ(*acc.ptr(0, 1), 42);
}

TEST(zun_nn_tensor_accessor, rebinding_takes_the_new_rank) {
    auto a = make_tensor(ZUN_NN_INT32, {2, 3, 4});
    auto b = make_tensor(ZUN_NN_INT32, {5});
    zun_nn_tensor_accessor<int> acc;
    ASSERT_EQ(acc.set_tensor(a.get()), 0);
    ASSERT_EQ(acc.set_tensor(b.get()), 0);
    // The three strides of the first tensor, {12, 4, 1}, are replaced as a whole. If any were left
    // over, the three-coordinate lookup below could still succeed.
    EXPECT_EQ(acc.strides(), (std::vector<int32_t>{1}));
    EXPECT_EQ(acc.ptr(4), reinterpret_cast<int*>(b->storage().data) + 4);
    EXPECT_EQ(acc.ptr(0, 0, 0), nullptr);
}

// Each binding uses a fresh accessor, so no earlier one can influence the status. The long cases
// need a platform where long has 8 bytes, such as 64-bit Linux; with a 4-byte long they would
// fail.
TEST(zun_nn_tensor_accessor, every_instance_binds_its_width) {
    auto i8 = make_tensor(ZUN_NN_INT8, {2});
    auto i16 = make_tensor(ZUN_NN_INT16, {2});
    auto i32 = make_tensor(ZUN_NN_INT32, {2});
    auto i64 = make_tensor(ZUN_NN_INT64, {2});
    auto f64 = make_tensor(ZUN_NN_DOUBLE, {2});
    EXPECT_EQ(zun_nn_tensor_accessor<unsigned char>().set_tensor(i8.get()), 0);
    EXPECT_EQ(zun_nn_tensor_accessor<signed char>().set_tensor(i8.get()), 0);
    EXPECT_EQ(zun_nn_tensor_accessor<unsigned short>().set_tensor(i16.get()), 0);
    EXPECT_EQ(zun_nn_tensor_accessor<short>().set_tensor(i16.get()), 0);
    EXPECT_EQ(zun_nn_tensor_accessor<unsigned int>().set_tensor(i32.get()), 0);
    EXPECT_EQ(zun_nn_tensor_accessor<int>().set_tensor(i32.get()), 0);
    EXPECT_EQ(zun_nn_tensor_accessor<float>().set_tensor(i32.get()), 0);
    EXPECT_EQ(zun_nn_tensor_accessor<unsigned long>().set_tensor(i64.get()), 0);
    EXPECT_EQ(zun_nn_tensor_accessor<long>().set_tensor(i64.get()), 0);
    EXPECT_EQ(zun_nn_tensor_accessor<double>().set_tensor(f64.get()), 0);
    EXPECT_EQ(zun_nn_tensor_accessor<long>().set_tensor(i32.get()), ZUN_NN_ERR_SIZE);
}

// ---- zun_nn_tensor_idx ----

std::vector<uint32_t> pos(std::initializer_list<uint32_t> p) { return std::vector<uint32_t>(p); }

TEST(zun_nn_tensor_idx, walks_row_major_and_stays_on_the_last_position) {
    zun_nn_tensor_idx idx(zun_nn_tensor_shape{2, 3});
    // Six positions, then the last one again: the sixth increment has nowhere to go and leaves {1,
    // 2}. There is no end position, so a loop must count elements instead of waiting for one.
    const std::vector<std::vector<uint32_t>> expected = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 2}};
    for (const auto& e : expected) {
        EXPECT_EQ(idx.index(), e);
        ++idx;
    }
    EXPECT_EQ(idx.index(), pos({1, 2}));
}

// From {1, 0} dimension 1 has nothing left to give, so it is set to its last coordinate 2 and
// dimension 0 drops to 0. At the origin the step back changes nothing.
TEST(zun_nn_tensor_idx, steps_back_with_borrow) {
    zun_nn_tensor_idx idx(zun_nn_tensor_shape{2, 3});
    idx.index() = {1, 0};
    --idx;
    EXPECT_EQ(idx.index(), pos({0, 2}));
    idx.index() = {0, 0};
    --idx;
    EXPECT_EQ(idx.index(), pos({0, 0}));
}

TEST(zun_nn_tensor_idx, post_forms_return_the_position_before) {
    zun_nn_tensor_idx idx(zun_nn_tensor_shape{2, 3});
    zun_nn_tensor_idx before = idx++;
    EXPECT_EQ(before.index(), pos({0, 0}));
    EXPECT_EQ(idx.index(), pos({0, 1}));
    before = idx--;
    EXPECT_EQ(before.index(), pos({0, 1}));
    EXPECT_EQ(idx.index(), pos({0, 0}));
}

// With no coordinates there is none that could be out of range, hence valid. This is the state in
// which an index addresses a scalar.
TEST(zun_nn_tensor_idx, rank_zero_never_moves_and_is_valid) {
    zun_nn_tensor_idx idx;
    EXPECT_TRUE(idx.validate());
    ++idx;
    --idx;
    EXPECT_TRUE(idx.index().empty());
}

TEST(zun_nn_tensor_idx, coordinates_beyond_the_shape_are_passed_over) {
    // Dimension 1 is empty: its coordinate 0 lies beyond it, so the step goes
    // to dimension 0.
    zun_nn_tensor_idx idx(zun_nn_tensor_shape{3, 0});
    ++idx;
    EXPECT_EQ(idx.index(), pos({1, 0}));
    EXPECT_FALSE(idx.validate());
    // Dimension 0 beyond its size: the carry runs off and the reset stays.
    zun_nn_tensor_idx off(zun_nn_tensor_shape{2, 3});
    // Dimension 1 is at its end and is reset to 0, but 5 is not a coordinate that can be stepped.
    // The result differs from the regular last position, which is kept whole.
    off.index() = {5, 2};
    ++off;
    EXPECT_EQ(off.index(), pos({5, 0}));
    // Backwards: a negative coordinate is skipped.
    zun_nn_tensor_idx neg(zun_nn_tensor_shape{2, 3});
    // Read as signed this is -1. It is neither decremented nor reset to 2; the borrow goes
    // straight to dimension 0, which falls from 1 to 0.
    neg.index() = {1, 0xFFFFFFFFu};
    --neg;
    EXPECT_EQ(neg.index(), pos({0, 0xFFFFFFFFu}));
}

TEST(zun_nn_tensor_idx, validate_compares_unsigned) {
    zun_nn_tensor_idx idx(zun_nn_tensor_shape{2, 3});
    EXPECT_TRUE(idx.validate());
    idx.index() = {1, 3};
    EXPECT_FALSE(idx.validate());
    // A signed comparison would see -1 < 2 and accept this. Since index() hands out the
    // coordinates for free writing, validate also has to catch a wrong number of them, as with {1}
    // below.
    idx.index() = {0xFFFFFFFFu, 0};
    EXPECT_FALSE(idx.validate());
    idx.index() = {1};
    EXPECT_FALSE(idx.validate());
}

// Takes a dimension and a signed step, and does not carry: 2 + 1 = 3 reaches the size of dimension
// 1, so the call is refused and the index stays as it was. A dimension outside 0 to 1 is refused
// too.
TEST(zun_nn_tensor_idx, increment_steps_one_dimension) {
    zun_nn_tensor_idx idx(zun_nn_tensor_shape{2, 3});
    EXPECT_EQ(idx.increment(1, 2), 0);
    EXPECT_EQ(idx.index(), pos({0, 2}));
    EXPECT_EQ(idx.increment(1, 1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(idx.index(), pos({0, 2}));
    EXPECT_EQ(idx.increment(2, 1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(idx.increment(-1, 1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(idx.increment(1, -2), 0);
    EXPECT_EQ(idx.index(), pos({0, 0}));
    // Below zero is not checked; it leaves the index invalid.
    EXPECT_EQ(idx.increment(1, -1), 0);
    EXPECT_FALSE(idx.validate());
    EXPECT_EQ(idx.increment(0, 2147483647), ZUN_NN_ERR_INVALID);
}

TEST(zun_nn_tensor_idx, broadcast_map_aligns_trailing_dimensions) {
    zun_nn_tensor_idx dst(zun_nn_tensor_shape{2, 3, 4});
    dst.index() = {1, 2, 3};
    zun_nn_tensor_idx src(zun_nn_tensor_shape{3, 1});
    EXPECT_EQ(src.map_to_src_idx(dst), 0);
    // Shape {3, 1} lines up with the last two destination dimensions, whose coordinates are 2 and
    // 3. The dimension of size 1 is repeated, so its coordinate becomes 0.
    EXPECT_EQ(src.index(), pos({2, 0}));
    EXPECT_TRUE(src.validate());
    zun_nn_tensor_idx smaller(zun_nn_tensor_shape{2, 4});
    EXPECT_EQ(smaller.map_to_src_idx(dst), 0);
    EXPECT_EQ(smaller.index(), pos({2, 3}));
    // Sizes that do not broadcast are not reported by the status: coordinate 2 is copied into a
    // dimension of size 2. Only validate reveals it.
    EXPECT_FALSE(smaller.validate());

    zun_nn_tensor_idx rank3(zun_nn_tensor_shape{1, 2, 3});
    zun_nn_tensor_idx rank2(zun_nn_tensor_shape{2, 3});
    rank2.index() = {1, 1};
    // A destination of lower rank than the source cannot be aligned; the source index is left
    // untouched.
    EXPECT_EQ(rank3.map_to_src_idx(rank2), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(rank3.index(), pos({0, 0, 0}));
}

TEST(zun_nn_tensor_idx, padding_maps) {
    // One pair per dimension, amount before and amount after. Source shape {2, 3} grows to {2 + 1
    // + 1, 3 + 2 + 0} = {4, 5}.
    const zun_nn_tensor_idx::pad_list pads = {{1, 1}, {2, 0}};
    zun_nn_tensor_idx src(zun_nn_tensor_shape{2, 3});
    zun_nn_tensor_idx dst(zun_nn_tensor_shape{4, 5});
    EXPECT_EQ(dst.map_to_dst_idx_with_padding(src, pads), 0);
    EXPECT_EQ(dst.index(), pos({1, 2}));

    zun_nn_tensor_idx small_dst(zun_nn_tensor_shape{3, 4});
    src.index() = {1, 2};
    // {1 + 1, 2 + 2} = {2, 4}: 2 fits below 3, but 4 does not fit below 4. After an error the
    // index must not be used.
    EXPECT_EQ(small_dst.map_to_dst_idx_with_padding(src, pads), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(small_dst.index(), pos({2, 4}));  // written up to the failing dimension

    zun_nn_tensor_idx walk(zun_nn_tensor_shape{4, 5});
    walk.index() = {0, 3};
    EXPECT_EQ(src.map_to_src_idx_with_padding(walk, pads), 0);
    // A position in the padding has no source element, so the whole index is set to the source
    // shape, which validate rejects. Dimension 1 alone would have given 3 - 2 = 1. The status
    // stays 0, so callers must validate before reading.
    EXPECT_EQ(src.index(), pos({2, 3}));
    EXPECT_FALSE(src.validate());
    walk.index() = {1, 2};
    EXPECT_EQ(src.map_to_src_idx_with_padding(walk, pads), 0);
    EXPECT_EQ(src.index(), pos({0, 0}));
    walk.index() = {3, 1};  // after-padding of dimension 0
    EXPECT_EQ(src.map_to_src_idx_with_padding(walk, pads), 0);
    EXPECT_EQ(src.index(), pos({2, 3}));
    walk.index() = {2, 4};
    // Back inside the data: {2 - 1, 4 - 2} = {1, 2}, the last source element.
    EXPECT_EQ(src.map_to_src_idx_with_padding(walk, pads), 0);
    EXPECT_EQ(src.index(), pos({1, 2}));
}

TEST(zun_nn_tensor_idx, padding_maps_refuse_lists_that_do_not_cover_the_rank) {
    zun_nn_tensor_idx src(zun_nn_tensor_shape{2, 3});
    zun_nn_tensor_idx dst(zun_nn_tensor_shape{4, 5});
    const zun_nn_tensor_idx::pad_list short_pads = {{1, 1}};
    EXPECT_EQ(dst.map_to_dst_idx_with_padding(src, short_pads), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(src.map_to_src_idx_with_padding(dst, short_pads), ZUN_NN_ERR_INVALID);
    zun_nn_tensor_idx rank0;
    // An empty list is enough for a rank-zero argument, even though the index being written has
    // rank 2. Its coordinates are not needed for the call to succeed.
    EXPECT_EQ(dst.map_to_dst_idx_with_padding(rank0, {}), 0);
    EXPECT_EQ(src.map_to_src_idx_with_padding(rank0, {}), 0);
    EXPECT_EQ(src.index(), pos({0, 0}));
    // A negative before-amount lands outside the destination.
    src.index() = {0, 0};
    EXPECT_EQ(dst.map_to_dst_idx_with_padding(src, {{-1, 0}, {0, 0}}), ZUN_NN_ERR_INVALID);
}

}  // namespace
