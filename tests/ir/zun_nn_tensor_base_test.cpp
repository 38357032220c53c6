/*
 * Exercises zun_nn_tensor_base from outside: element sizes and counts, owned and borrowed storage,
 * reference counting, links between whole and view tensors, flags, raw files and storage copies. A
 * typical test builds a tensor, adjusts it through accessors that return references, such as
 * storage(), shape() and flag(), runs an operation, then checks the status together with the
 * fields that had to change or stay. The tests share no tensors, so their order does not matter.
 * Those that write files use a path unique to the process and remove it at the end. Some
 * guarantees about freeing show up only under a leak checker, because no assertion can see them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_base.h"

namespace {

// The result has a type and a shape but no bytes. A test that needs data must call alloc_storage()
// or load_from_file(), or point storage().data at its own buffer, which the tensor then only
// borrows.
zun_nn_tensor_base make_tensor(zun_nn_data_type type, const zun_nn_tensor_shape& shape) {
    return zun_nn_tensor_base("t", type, shape, zun_nn_quant());
}

// The tag keeps tests in one process apart, and the process id keeps test processes running at the
// same time apart.
std::string temp_path(const std::string& tag) {
    return ::testing::TempDir() + "zun_tensor_" + tag + "_" + std::to_string(::getpid()) + ".raw";
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // istreambuf_iterator hands over raw characters without skipping whitespace, so binary content
    // arrives unchanged. A file that cannot be opened gives an empty vector, just as an empty file
    // does.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Truncation makes the file exactly bytes.size() long, which the load tests depend on. The
    // stream flushes and closes on return, before the caller hands the path to a tensor.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(TensorBase, DefaultConstructedHasNoTypeNoShapeNoElements) {
    zun_nn_tensor_base t;
    EXPECT_EQ(t.get_data_type(), ZUN_NN_DATA_TYPE_NOT_SET);
    EXPECT_EQ(t.data_type(), ZUN_NN_DATA_TYPE_NOT_SET);
    // "No shape yet" differs from "scalar": both have rank 0, but without a valid shape there are
    // 0 elements, while a scalar has 1.
    EXPECT_FALSE(t.valid_shape());
    EXPECT_FALSE(t.is_scalar());
    EXPECT_EQ(t.num_elements(), 0u);
    EXPECT_EQ(t.rank(), 0);
    // The width answered from the data type is -1 when there is no type, whereas the width stored
    // in the layout starts at 0. Code that tests for "unknown" must know which of the two it
    // reads.
    EXPECT_EQ(t.element_bitsize(), -1);
    EXPECT_EQ(t.storage().element_bytes, 0u);
    EXPECT_EQ(t.storage().layout.element_bits, 0);
    EXPECT_EQ(t.storage().data, nullptr);
    EXPECT_EQ(t.storage().memory_kind, 0u);
    EXPECT_TRUE(t.storage().layout.order.empty());
    EXPECT_TRUE(t.storage().regions.empty());
    EXPECT_FALSE(t.data_ownership());
    EXPECT_EQ(t.flag(), 0u);
    EXPECT_EQ(t.id(), 0u);
    EXPECT_EQ(t.ref_count(), 0);
    EXPECT_EQ(t.get_super_tensor_count(), 0u);
    EXPECT_EQ(t.get_sub_tensor_count(), 0u);
}

TEST(TensorBase, FullConstructorCopiesAttributesAndEmptyShapeIsAScalar) {
    zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 3, true, false);
    // A shape passed to this constructor is valid even when it is empty, and a product over no
    // dimensions is 1, hence one element. The element size follows from the type at once (INT16
    // gives 2 bytes, 16 bits), but no bytes are allocated.
    zun_nn_tensor_base t("weights", ZUN_NN_INT16, {}, quant);
    EXPECT_EQ(t.name(), "weights");
    EXPECT_EQ(t.get_data_type(), ZUN_NN_INT16);
    EXPECT_TRUE(t.valid_shape());
    EXPECT_TRUE(t.is_scalar());
    EXPECT_EQ(t.num_elements(), 1u);
    EXPECT_TRUE(t.has_one_element());
    EXPECT_EQ(t.storage().element_bytes, 2u);
    EXPECT_EQ(t.storage().layout.element_bits, 16);
    EXPECT_EQ(t.quantization().type, ZUN_NN_QUANT_TF8);
    EXPECT_EQ(t.quantization().encoding.offset, 3);
    EXPECT_EQ(t.storage().data, nullptr);
}

TEST(TensorBase, ElementSizesByDataType) {
    struct row {
        zun_nn_data_type type;
        uint32_t bytes;
        int bits;
    };
    // Bytes and bits are listed separately because the 4-bit types break the factor of 8: an
    // element takes a whole byte although its width is 4.
    const row rows[] = {
        {ZUN_NN_FLOAT32, 4, 32}, {ZUN_NN_FLOAT16, 2, 16}, {ZUN_NN_DOUBLE, 8, 64}, {ZUN_NN_UINT8, 1, 8},
        {ZUN_NN_UINT16, 2, 16},  {ZUN_NN_UINT32, 4, 32},  {ZUN_NN_UINT64, 8, 64}, {ZUN_NN_INT8, 1, 8},
        {ZUN_NN_INT16, 2, 16},   {ZUN_NN_INT32, 4, 32},   {ZUN_NN_INT64, 8, 64},  {ZUN_NN_UINT4, 1, 4},
        {ZUN_NN_INT4, 1, 4},
    };
    for (const row& r : rows) {
        zun_nn_tensor_base t;
        EXPECT_EQ(t.set_data_type(r.type), ZUN_NN_SUCCESS);
        EXPECT_EQ(t.get_data_type(), r.type);
        EXPECT_EQ(t.storage().element_bytes, r.bytes) << r.type;
        EXPECT_EQ(t.storage().layout.element_bits, r.bits) << r.type;
        EXPECT_EQ(t.element_bitsize(), r.bits) << r.type;
    }
}

// The type is stored whatever its value, but the stored sizes change only for a type that has one.
// Starting from INT32, the value 99 leaves 4 bytes and 32 bits behind, while element_bitsize()
// goes by the new type and answers -1.
TEST(TensorBase, UnsetOrUnknownDataTypeKeepsPreviousElementSize) {
    for (int value : {13, 14, 99, -1}) {
        zun_nn_tensor_base t = make_tensor(ZUN_NN_INT32, {2});
        t.set_data_type(static_cast<zun_nn_data_type>(value));
        EXPECT_EQ(t.get_data_type(), static_cast<zun_nn_data_type>(value));
        EXPECT_EQ(t.storage().element_bytes, 4u) << value;
        EXPECT_EQ(t.storage().layout.element_bits, 32) << value;
        EXPECT_EQ(t.element_bitsize(), -1) << value;
        // Allocation must not trust the 4 bytes left over from INT32; with no size for the current
        // type it refuses.
        EXPECT_EQ(t.alloc_storage(), ZUN_NN_ERR_INVALID) << value;
        EXPECT_EQ(t.storage().data, nullptr);
    }
}

TEST(TensorBase, NumElementsIsTheProductOfTheDimensions) {
    EXPECT_EQ(make_tensor(ZUN_NN_FLOAT32, {2, 3, 4}).num_elements(), 24u);
    EXPECT_EQ(make_tensor(ZUN_NN_FLOAT32, {3, 0, 5}).num_elements(), 0u);
    EXPECT_EQ(make_tensor(ZUN_NN_FLOAT32, {7}).num_elements(), 7u);
    zun_nn_tensor_base unknown = make_tensor(ZUN_NN_FLOAT32, {});
    // Clearing the valid mark turns the same empty shape from a scalar with 1 element into an
    // unknown shape with 0.
    unknown.valid_shape() = false;
    EXPECT_EQ(unknown.num_elements(), 0u);
}

TEST(TensorBase, CountsThatDoNotFit32BitsOrNegativeDimensionsGiveNoElements) {
    // 2^32 elements and a negative dimension cannot be addressed; allocation refuses both.
    for (const zun_nn_tensor_shape& shape :
         {zun_nn_tensor_shape{65536, 65536}, zun_nn_tensor_shape{65536, 65536, 2}, zun_nn_tensor_shape{-1, 3}}) {
        // 65536 * 65536 is 2^32, one more than a 32-bit count can hold, so the count is reported
        // as 0 instead of some wrapped value.
        zun_nn_tensor_base t = make_tensor(ZUN_NN_UINT8, shape);
        EXPECT_EQ(t.num_elements(), 0u);
        // A count of 0 alone cannot decide this: a real zero dimension such as {4, 0} also counts
        // 0 elements, yet its allocation succeeds. Allocation has to tell the two cases apart.
        EXPECT_EQ(t.alloc_storage(), ZUN_NN_ERR_INVALID);
        EXPECT_EQ(t.storage().data, nullptr);
        EXPECT_FALSE(t.data_ownership());
    }
    // A zero dimension still gives zero elements after a huge product.
    EXPECT_EQ(make_tensor(ZUN_NN_UINT8, {65536, 65536, 0}).num_elements(), 0u);
    // 2^32 - 1 elements still count.
    EXPECT_EQ(make_tensor(ZUN_NN_UINT8, {65535, 65537}).num_elements(), 4294967295u);
}

TEST(TensorBase, AllocRefusesAByteSizeBeyond32Bits) {
    // The element count fits but the byte size does not: 2^29 * 3 = 1610612736 elements of 4 bytes
    // make 6442450944 bytes, above 4294967295. Computed in 32 bits this would wrap to 2147483648
    // and give a block that is too small.
    zun_nn_tensor_base t = make_tensor(ZUN_NN_FLOAT32, {1 << 29, 3});
    EXPECT_EQ(t.num_elements(), 1610612736u);
    EXPECT_EQ(t.alloc_storage(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(t.storage().data, nullptr);
}

TEST(TensorBase, AllocGivesZeroFilledOwnedStorage) {
    zun_nn_tensor_base t = make_tensor(ZUN_NN_INT16, {2, 3});
    // An offset only has meaning within the bytes it was set for, so a new block resets it to 0.
    // The memory kind and the dimension order describe the tensor's placement and survive.
    t.storage().byte_offset = 5;
    t.storage().memory_kind = 3;
    t.storage().layout.order = {1, 0};
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(t.data_ownership());
    // 2 * 3 elements of 2 bytes each.
    EXPECT_EQ(t.storage().byte_size, 12u);
    EXPECT_EQ(t.storage().byte_offset, 0u);
    EXPECT_EQ(t.storage().memory_kind, 3u);
    EXPECT_EQ(t.storage().layout.order, (std::vector<int32_t>{1, 0}));
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(t.storage().data[i], 0);
    }
    // A second allocation frees the first (the leak checker watches).
    t.storage().data[0] = 9;
    // The 9 written above must not reappear: every allocation starts from zeros, whatever the
    // tensor held before.
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.storage().data[0], 0);
}

// Elements are not packed: 10 elements of 4 bits take 10 bytes, not 5.
TEST(TensorBase, AllocOfFourBitElementsTakesOneBytePerElement) {
    zun_nn_tensor_base t = make_tensor(ZUN_NN_INT4, {10});
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.storage().byte_size, 10u);
}

// An empty tensor is a valid allocation, not an error: it succeeds with size 0 and ownership set.
// The data pointer is left unchecked, so nothing here promises whether it is null.
TEST(TensorBase, AllocOfAZeroDimensionAllocatesZeroBytes) {
    zun_nn_tensor_base t = make_tensor(ZUN_NN_FLOAT32, {4, 0});
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.storage().byte_size, 0u);
    EXPECT_TRUE(t.data_ownership());
    EXPECT_FALSE(t.is_const());
}

TEST(TensorBase, AllocLeavesBorrowedBytesToTheirOwner) {
    uint8_t borrowed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    zun_nn_tensor_base t = make_tensor(ZUN_NN_UINT8, {8});
    // Writing the pointer directly does not make the tensor its owner. Allocation must therefore
    // drop it without freeing; here it points into the stack.
    t.storage().data = borrowed;
    t.storage().byte_size = 8;
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    EXPECT_NE(t.storage().data, borrowed);
    EXPECT_EQ(borrowed[0], 1);
}

TEST(TensorBase, AllocAfterDataTypeWasUnsetLosesOldDataAndFails) {
    zun_nn_tensor_base t = make_tensor(ZUN_NN_INT8, {4});
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    t.set_data_type(ZUN_NN_DATA_TYPE_NOT_SET);
    // A failed allocation does not bring back the earlier block: the old bytes are gone and
    // ownership is cleared, so a caller cannot fall back on them.
    EXPECT_EQ(t.alloc_storage(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(t.storage().data, nullptr);
    EXPECT_FALSE(t.data_ownership());
}

TEST(TensorBase, AllocRefreshesElementSizeAfterFree) {
    zun_nn_tensor_base t = make_tensor(ZUN_NN_INT32, {3});
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    ASSERT_EQ(t.free_storage(), ZUN_NN_SUCCESS);
    // Freeing also zeroes the element size, so the next allocation must derive it from the data
    // type again. With the stale 0, 3 elements would come to 0 bytes instead of 12.
    EXPECT_EQ(t.storage().element_bytes, 0u);
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.storage().element_bytes, 4u);
    EXPECT_EQ(t.storage().byte_size, 12u);
}

// Freeing resets what describes the bytes (pointer, offset, sizes, memory kind) but keeps
// alignment and planned_offset, which remain usable for a later allocation.
TEST(TensorBase, FreeStorageClearsThePlacement) {
    zun_nn_tensor_base t = make_tensor(ZUN_NN_FLOAT32, {2});
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    t.storage().memory_kind = 3;
    t.storage().alignment = 16;
    t.storage().planned_offset = 64;
    EXPECT_EQ(t.free_storage(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.storage().memory_kind, 0u);
    EXPECT_EQ(t.storage().data, nullptr);
    EXPECT_EQ(t.storage().byte_offset, 0u);
    EXPECT_EQ(t.storage().byte_size, 0u);
    EXPECT_EQ(t.storage().element_bytes, 0u);
    EXPECT_FALSE(t.data_ownership());
    EXPECT_EQ(t.storage().alignment, 16u);
    EXPECT_EQ(t.storage().planned_offset, 64u);
    // Nothing is owned any more, so a second free is reported as invalid and not silently
    // accepted.
    EXPECT_EQ(t.free_storage(), ZUN_NN_ERR_INVALID);
}

TEST(TensorBase, FreeStorageRefusesBorrowedBytes) {
    uint8_t borrowed[4] = {};
    zun_nn_tensor_base t = make_tensor(ZUN_NN_UINT8, {4});
    t.storage().data = borrowed;
    t.storage().byte_size = 4;
    t.storage().memory_kind = 2;
    // Only owned bytes can be freed. The refusal must leave every field as it was, so that the
    // tensor can still reach the borrowed buffer.
    EXPECT_EQ(t.free_storage(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(t.storage().data, borrowed);
    EXPECT_EQ(t.storage().byte_size, 4u);
    EXPECT_EQ(t.storage().memory_kind, 2u);
}

TEST(TensorBase, ReferenceCountNeverGoesBelowZero) {
    zun_nn_tensor_base t;
    // A surplus remove is refused without being remembered: the two add_ref() calls below still
    // bring the count to 2, not 1.
    EXPECT_EQ(t.remove_ref(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(t.ref_count(), 0);
    EXPECT_EQ(t.add_ref(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.add_ref(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.ref_count(), 2);
    EXPECT_EQ(t.remove_ref(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.remove_ref(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.remove_ref(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(t.ref_count(), 0);
}

// The three errors mean different things: INVALID for a null argument, UNSUPPORTED for a link that
// is already taken or for removing from an empty list, NOT_FOUND for a tensor other than the
// linked one.
TEST(TensorBase, SuperTensorLinkHoldsAtMostOne) {
    zun_nn_tensor_base view, a, b;
    EXPECT_EQ(view.add_super_tensor(nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(view.remove_super_tensor(&a), ZUN_NN_ERR_UNSUPPORTED);  // empty list
    EXPECT_EQ(view.add_super_tensor(&a), ZUN_NN_SUCCESS);
    EXPECT_EQ(view.add_super_tensor(&b), ZUN_NN_ERR_UNSUPPORTED);
    // Adding the same tensor again fails because the single place is taken, so the error matches
    // that for b. In the sub-tensor list a duplicate is INVALID instead.
    EXPECT_EQ(view.add_super_tensor(&a), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(view.get_super_tensor_count(), 1u);
    EXPECT_EQ(view.remove_super_tensor(nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(view.remove_super_tensor(&b), ZUN_NN_ERR_NOT_FOUND);
    // The list starts with wrong entries to show that the call replaces its content and does not
    // append.
    zun_nn_tensor_list list{&b, &b};
    EXPECT_EQ(view.get_super_tensors(list), ZUN_NN_SUCCESS);
    EXPECT_EQ(list, zun_nn_tensor_list{&a});
    EXPECT_EQ(view.remove_super_tensor(&a), ZUN_NN_SUCCESS);
    EXPECT_EQ(view.get_super_tensor_count(), 0u);
}

TEST(TensorBase, SubTensorListRefusesDuplicatesAndKeepsOrder) {
    zun_nn_tensor_base whole, a, b, c;
    EXPECT_EQ(whole.add_sub_tensor(nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(whole.add_sub_tensor(&a), ZUN_NN_SUCCESS);
    EXPECT_EQ(whole.add_sub_tensor(&b), ZUN_NN_SUCCESS);
    EXPECT_EQ(whole.add_sub_tensor(&c), ZUN_NN_SUCCESS);
    EXPECT_EQ(whole.add_sub_tensor(&b), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(whole.get_sub_tensor_count(), 3u);
    // Removing from the middle must close the gap without reordering: a, b, c becomes a, c.
    EXPECT_EQ(whole.remove_sub_tensor(&b), ZUN_NN_SUCCESS);
    EXPECT_EQ(whole.remove_sub_tensor(&b), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(whole.remove_sub_tensor(nullptr), ZUN_NN_ERR_INVALID);
    zun_nn_tensor_list list{&whole};
    EXPECT_EQ(whole.get_sub_tensors(list), ZUN_NN_SUCCESS);
    EXPECT_EQ(list, (zun_nn_tensor_list{&a, &c}));
}

TEST(TensorBase, LinksThatWouldFormACycleAreRefused) {
    zun_nn_tensor_base root, mid, leaf;
    EXPECT_EQ(root.add_super_tensor(&root), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(root.add_sub_tensor(&root), ZUN_NN_ERR_INVALID);
    // Each call records one side only, so a full link takes two. If add_super_tensor() also filled
    // root's sub list, the next call would be refused as a duplicate.
    ASSERT_EQ(mid.add_super_tensor(&root), ZUN_NN_SUCCESS);
    ASSERT_EQ(root.add_sub_tensor(&mid), ZUN_NN_SUCCESS);
    ASSERT_EQ(leaf.add_super_tensor(&mid), ZUN_NN_SUCCESS);
    ASSERT_EQ(mid.add_sub_tensor(&leaf), ZUN_NN_SUCCESS);
    // root above mid above leaf: root may not become a view of leaf, nor list root as its sub.
    EXPECT_EQ(root.add_super_tensor(&leaf), ZUN_NN_ERR_INVALID);
    // The check has to follow links beyond direct neighbours, as root and leaf are connected only
    // through mid. A refused link leaves both lists untouched, which the counts below confirm.
    EXPECT_EQ(leaf.add_sub_tensor(&root), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(root.get_super_tensor_count(), 0u);
    EXPECT_EQ(leaf.get_sub_tensor_count(), 0u);
}

TEST(TensorBase, DestroyedTensorsLeaveNoLinkBehind) {
    auto* whole = new zun_nn_tensor_base();
    auto* view = new zun_nn_tensor_base();
    zun_nn_tensor_base other_view;
    ASSERT_EQ(view->add_super_tensor(whole), ZUN_NN_SUCCESS);
    ASSERT_EQ(whole->add_sub_tensor(view), ZUN_NN_SUCCESS);
    ASSERT_EQ(other_view.add_super_tensor(whole), ZUN_NN_SUCCESS);
    ASSERT_EQ(whole->add_sub_tensor(&other_view), ZUN_NN_SUCCESS);

    // The dying view must take itself out of the whole's list and leave the other view's entry in
    // place.
    delete view;
    zun_nn_tensor_list subs;
    whole->get_sub_tensors(subs);
    EXPECT_EQ(subs, zun_nn_tensor_list{&other_view});

    // other_view lives on past the whole, so its link has to be cleared now; otherwise it would
    // keep a pointer to freed memory.
    delete whole;
    EXPECT_EQ(other_view.get_super_tensor_count(), 0u);
}

TEST(TensorBase, ALinkMadeOnOneSideDoesNotOutliveEitherTensor) {
    auto whole = std::make_unique<zun_nn_tensor_base>();
    auto view = std::make_unique<zun_nn_tensor_base>();
    // Only the whole lists the link here, and the view's own super list stays empty. Destroying
    // the view must still clear the entry, so cleanup cannot rely on the public list of the tensor
    // being destroyed.
    ASSERT_EQ(whole->add_sub_tensor(view.get()), ZUN_NN_SUCCESS);
    view.reset();
    EXPECT_EQ(whole->get_sub_tensor_count(), 0u);

    view = std::make_unique<zun_nn_tensor_base>();
    // The mirror case: only the view lists the link, and the whole is destroyed first.
    ASSERT_EQ(view->add_super_tensor(whole.get()), ZUN_NN_SUCCESS);
    whole.reset();
    EXPECT_EQ(view->get_super_tensor_count(), 0u);

    whole = std::make_unique<zun_nn_tensor_base>();
    ASSERT_EQ(whole->add_sub_tensor(view.get()), ZUN_NN_SUCCESS);
    // Removing the link must also remove whatever the view keeps about it for cleanup. Otherwise
    // destroying the view, after the whole is gone, would touch freed memory.
    ASSERT_EQ(whole->remove_sub_tensor(view.get()), ZUN_NN_SUCCESS);
    whole.reset();  // the view must not reach back to it later
    view.reset();
}

TEST(TensorBase, OneDimensionalTensors) {
    struct row {
        zun_nn_tensor_shape shape;
        bool expected;
    };
    // A shape counts when it has at least one dimension, none of them zero, and at most one above
    // 1. So {1, 5, 1} and even {1, 1} pass, while {5, 5}, {0} and the scalar {} do not.
    const row rows[] = {
        {{1, 5, 1}, true}, {{5, 5}, false}, {{5}, true},    {{1, 1}, true},
        {{}, false},       {{0}, false},    {{1, 0}, false}, {{1, 1, 7}, true},
    };
    for (const row& r : rows) {
        EXPECT_EQ(make_tensor(ZUN_NN_FLOAT32, r.shape).is_1d_tensor(), r.expected) << ::testing::PrintToString(r.shape);
    }
}

TEST(TensorBase, ConstantNeedsFlagAndData) {
    zun_nn_tensor_base t = make_tensor(ZUN_NN_UINT8, {4});
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    EXPECT_FALSE(t.is_const());
    t.flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    EXPECT_TRUE(t.is_const());
    // This changes only the recorded size; the block is still allocated. A constant needs the
    // flag, a data pointer and a size above zero, all at once.
    t.storage().byte_size = 0;
    EXPECT_FALSE(t.is_const());

    zun_nn_tensor_base no_data = make_tensor(ZUN_NN_UINT8, {4});
    // Here flag and size are present and only the pointer is missing.
    no_data.flag() = ZUN_NN_TENSOR_FLAG_CONSTANT;
    no_data.storage().byte_size = 4;
    EXPECT_FALSE(no_data.is_const());
}

TEST(TensorBase, FlagWordIsStoredWholeAndTestsItsOwnBits) {
    zun_nn_tensor_base t;
    t.flag() = ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER | 0x100 | 0x10;
    EXPECT_TRUE(t.is_variable_buffer());
    // 0x100 and 0x10 account for 0x110, so the variable-buffer flag supplies the remaining 0x20.
    // Bits without a query of their own must be kept as written.
    EXPECT_EQ(t.flag(), 0x130u);
    t.flag() &= ~ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER;
    EXPECT_FALSE(t.is_variable_buffer());
}

TEST(TensorBase, SaveWritesTheBytesFromTheOffset) {
    uint8_t block[32];
    for (int i = 0; i < 32; ++i) {
        // Each byte holds its own index, so the saved content shows directly which part was
        // written: offset 16 and size 8 give 16 to 23.
        block[i] = static_cast<uint8_t>(i);
    }
    zun_nn_tensor_base t = make_tensor(ZUN_NN_UINT8, {8});
    t.storage().data = block;
    t.storage().byte_offset = 16;
    t.storage().byte_size = 8;
    const std::string path = temp_path("save");
    ASSERT_EQ(t.save_to_file(path), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_file(path), (std::vector<uint8_t>{16, 17, 18, 19, 20, 21, 22, 23}));
    std::remove(path.c_str());
}

TEST(TensorBase, SaveWithoutDataWritesNothing) {
    const std::string path = temp_path("save_empty");
    // Content put there beforehand shows that a failed save is not free of side effects: the call
    // reports missing data, yet the earlier bytes are gone.
    write_file(path, {1, 2, 3});
    zun_nn_tensor_base t = make_tensor(ZUN_NN_UINT8, {3});
    EXPECT_EQ(t.save_to_file(path), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(read_file(path).empty());  // the old file is replaced
    std::remove(path.c_str());
}

TEST(TensorBase, SaveToAPathThatCannotBeOpenedIsAFileError) {
    zun_nn_tensor_base t = make_tensor(ZUN_NN_UINT8, {1});
    // With data in place, the missing directory is the only possible reason for failure, so the
    // I/O error is not confused with the one for a tensor without data.
    ASSERT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.save_to_file(::testing::TempDir() + "no_such_dir_zun/x.raw"), ZUN_NN_ERR_IO);
}

TEST(TensorBase, LoadReadsAFileOfExactlyTheTensorsSize) {
    const std::string path = temp_path("load");
    write_file(path, {1, 0, 2, 0, 3, 0});
    // No allocation comes first: loading creates the storage itself, 3 elements of 2 bytes, and
    // the tensor owns it.
    zun_nn_tensor_base t = make_tensor(ZUN_NN_INT16, {3});
    ASSERT_EQ(t.load_from_file(path), ZUN_NN_SUCCESS);
    EXPECT_TRUE(t.data_ownership());
    ASSERT_EQ(t.storage().byte_size, 6u);
    EXPECT_EQ(std::vector<uint8_t>(t.storage().data, t.storage().data + 6), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0}));
    std::remove(path.c_str());
}

TEST(TensorBase, LoadOfAFileOfAnotherLengthGivesZeros) {
    // One file is a byte too short and the other a byte too long for 4 elements. In both cases
    // nothing of the file is kept, not even a matching prefix, and the status is still success, so
    // it does not tell the caller that the length differed.
    for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{9, 9, 9}, std::vector<uint8_t>{9, 9, 9, 9, 9}}) {
        const std::string path = temp_path("load_short");
        write_file(path, bytes);
        zun_nn_tensor_base t = make_tensor(ZUN_NN_UINT8, {4});
        EXPECT_EQ(t.load_from_file(path), ZUN_NN_SUCCESS);
        ASSERT_EQ(t.storage().byte_size, 4u);
        EXPECT_EQ(std::vector<uint8_t>(t.storage().data, t.storage().data + 4), std::vector<uint8_t>(4, 0));
        std::remove(path.c_str());
    }
}

TEST(TensorBase, LoadFailures) {
    zun_nn_tensor_base t = make_tensor(ZUN_NN_UINT8, {4});
    EXPECT_EQ(t.load_from_file(temp_path("missing")), ZUN_NN_ERR_IO);
    EXPECT_EQ(t.storage().data, nullptr);

    const std::string path = temp_path("load_untyped");
    write_file(path, {1});
    zun_nn_tensor_base untyped;
    // A shape without a data type gives no byte size to allocate. The file does exist, so the
    // error is INVALID and not the I/O error above.
    untyped.shape() = {1};
    EXPECT_EQ(untyped.load_from_file(path), ZUN_NN_ERR_INVALID);
    std::remove(path.c_str());
}

TEST(TensorBase, DeepStorageCopyTakesOnlyTheTensorsBytes) {
    uint8_t block[32];
    for (int i = 0; i < 32; ++i) {
        block[i] = static_cast<uint8_t>(100 + i);
    }
    zun_nn_tensor_base source = make_tensor(ZUN_NN_UINT8, {4});
    source.storage().data = block;
    source.storage().byte_offset = 16;
    source.storage().byte_size = 4;
    source.storage().memory_kind = 3;
    source.storage().alignment = 8;
    source.storage().planned_offset = 0xFFFFFFFFu;
    source.storage().layout.order = {0};
    source.storage().layout.channel_block = 4;
    source.storage().regions = {{2, 6}};

    zun_nn_tensor_base copy = make_tensor(ZUN_NN_UINT8, {4});
    // A deep copy gets its own block even though the source only borrows its bytes. It takes the 4
    // bytes from offset 16 (values 116 to 119) and starts them at 0, so the offset is not carried
    // over, while placement, layout and regions are.
    ASSERT_EQ(source.copy_storage_to(copy, false), ZUN_NN_SUCCESS);
    EXPECT_TRUE(copy.data_ownership());
    EXPECT_NE(copy.storage().data, block);
    EXPECT_EQ(copy.storage().byte_offset, 0u);
    EXPECT_EQ(copy.storage().byte_size, 4u);
    EXPECT_EQ(std::vector<uint8_t>(copy.storage().data, copy.storage().data + 4),
              (std::vector<uint8_t>{116, 117, 118, 119}));
    EXPECT_EQ(copy.storage().memory_kind, 3u);
    EXPECT_EQ(copy.storage().alignment, 8u);
    EXPECT_EQ(copy.storage().planned_offset, 0xFFFFFFFFu);
    EXPECT_EQ(copy.storage().layout, source.storage().layout);
    EXPECT_EQ(copy.storage().layout.element_bits, 8);
    EXPECT_EQ(copy.storage().regions, source.storage().regions);
    // Changing the source afterwards proves that the copy does not share its bytes.
    block[16] = 0;
    EXPECT_EQ(copy.storage().data[0], 116);
}

TEST(TensorBase, ShallowStorageCopySharesTheBytes) {
    zun_nn_tensor_base source = make_tensor(ZUN_NN_INT32, {2});
    ASSERT_EQ(source.alloc_storage(), ZUN_NN_SUCCESS);
    source.storage().byte_offset = 4;
    zun_nn_tensor_base copy = make_tensor(ZUN_NN_INT32, {2});
    // A shallow copy takes over the pointer and the offset but not ownership, so the source must
    // outlive any use of the copy's data.
    ASSERT_EQ(source.copy_storage_to(copy, true), ZUN_NN_SUCCESS);
    EXPECT_EQ(copy.storage().data, source.storage().data);
    EXPECT_EQ(copy.storage().byte_offset, 4u);
    EXPECT_FALSE(copy.data_ownership());
    source.storage().byte_offset = 0;
}

TEST(TensorBase, DeepStorageCopyOfATensorWithoutDataHasNoData) {
    zun_nn_tensor_base source = make_tensor(ZUN_NN_INT32, {2});
    source.storage().byte_size = 8;
    zun_nn_tensor_base copy = make_tensor(ZUN_NN_INT32, {2});
    ASSERT_EQ(copy.alloc_storage(), ZUN_NN_SUCCESS);  // replaced without a leak
    // The size is copied although there are no bytes behind it. The copy's earlier block is
    // released, and it must not claim ownership of a null pointer.
    ASSERT_EQ(source.copy_storage_to(copy, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(copy.storage().data, nullptr);
    EXPECT_EQ(copy.storage().byte_size, 8u);
    EXPECT_FALSE(copy.data_ownership());
}

TEST(TensorBase, DestroyAndDeleteRefusesAHeldTensor) {
    auto* t = new zun_nn_tensor_base();
    t->add_ref();
    // While a reference is held the call refuses and the tensor stays alive, which is why it can
    // be used on the next line. After a success the pointer must not be touched again, and since
    // the object deletes itself it has to come from new.
    EXPECT_EQ(t->destroy_and_delete(), ZUN_NN_ERR_INVALID);
    t->remove_ref();
    EXPECT_EQ(t->destroy_and_delete(), ZUN_NN_SUCCESS);  // the leak checker confirms the delete
}

TEST(TensorBase, OwnedDataIsFreedWithTheTensor) {
    auto* t = new zun_nn_tensor_base("t", ZUN_NN_FLOAT32, {16}, zun_nn_quant());
    ASSERT_EQ(t->alloc_storage(), ZUN_NN_SUCCESS);
    // No free_storage() call is needed first; the destructor releases owned bytes.
    delete t;  // the leak checker confirms the data went with it
}

}  // namespace
