// Region fields of records for tensors that are regions of a larger tensor.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_base.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// Axis 1, the channels, comes last in this order and is innermost in memory, with axis 2 next to
// it. The strides in the cases below are counted that way.
const std::vector<int32_t> kChannelLast{0, 3, 2, 1};

// A root tensor and a region of it (sub tensor), linked both ways.
struct region_pair {
    zun_test::tensor_ptr root;
    // Declared after the root, so it is destroyed first, while the tensor it links to still
    // exists.
    zun_test::tensor_ptr sub;

    // Builds both tensors so that they agree: the sub tensor's shape follows from its regions and
    // its layout is the root's. kBlockedRegion gives the shape [1, 8, 3, 4]. The offset and
    // alignment are stored as given, which lets a case pass values that the lowering has to
    // refuse.
    region_pair(zun_nn_data_type type, const zun_nn_tensor_shape& root_shape, const std::vector<int32_t>& order,
                int32_t block, const zun_nn_data_roi& regions, uint32_t offset, uint32_t alignment) {
        root = zun_test_ir_tensor("root", 1, type, root_shape);
        root->storage().layout.order = order;
        root->storage().layout.channel_block = block;
        zun_nn_tensor_shape sub_shape;
        for (const zun_nn_data_1d_roi& region : regions) {
            // Nothing is checked here. A region of {3, 1} yields a size of -2, and a list with
            // three entries yields a tensor of rank 3, so malformed regions reach the code under
            // test.
            sub_shape.push_back(static_cast<int32_t>(region.end - region.start));
        }
        sub = zun_test_ir_tensor("sub", 2, type, sub_shape);
        sub->storage().layout = root->storage().layout;
        sub->storage().regions = regions;
        sub->storage().planned_offset = offset;
        sub->storage().alignment = alignment;
        // The links are plain pointers in both directions, which is why one struct holds both
        // tensors for the whole test.
        sub->add_super_tensor(root.get());
        root->add_sub_tensor(sub.get());
    }
};

struct roi_case {
    const char* name;
    zun_nn_data_type type;
    zun_nn_tensor_shape root_shape;
    std::vector<int32_t> order;
    int32_t block;
    zun_nn_data_roi regions;
    uint32_t offset;
    uint32_t alignment;
    // 0 is success, 2 marks a layout or stride the record cannot express, 4 a region list of the
    // wrong length and 5 an invalid value.
    int status;
    // Strides are in units of 8 bytes, while the offset and the pad are in bytes.
    uint32_t slice_stride, row_stride, roi_offset, roi_pad;
    // An empty text means that the log is not checked, not that it has to be empty.
    const char* log;
};

void PrintTo(const roi_case& c, std::ostream* os) { *os << c.name; }

class RegionStrides : public ::testing::TestWithParam<roi_case> {
protected:
    void SetUp() override { ASSERT_TRUE(graph); }

    // The graph only supplies a node to build the target on; the region tensors are made apart
    // from it.
    zun_test_graph graph = zun_test_chain();
    zun_test_lowering env;
};

TEST_P(RegionStrides, FollowTheRootLayout) {
    const roi_case& c = GetParam();
    region_pair pair(c.type, c.root_shape, c.order, c.block, c.regions, c.offset, c.alignment);
    auto target = env.make_target<zun_nn_target_ixo>(*graph["a"]);
    // Starting at 99 shows that all four outputs are written on every path, since the refused rows
    // expect zeros.
    uint32_t slice = 99, row = 99, offset = 99, pad = 99;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(target->compute_roi_config(*pair.sub, slice, row, offset, pad), c.status);
    });
    EXPECT_EQ(slice, c.slice_stride);
    EXPECT_EQ(row, c.row_stride);
    EXPECT_EQ(offset, c.roi_offset);
    EXPECT_EQ(pad, c.roi_pad);
    if (*c.log != '\0') {
        EXPECT_TRUE(zun_test::has_text(log, c.log)) << log;
    }
}

// By hand, for the 8-bit root [1, 16, 4, 4] in blocks of 8 and the region of
// channels 0..8, rows 1..4: E = 1, P = 4, C = 16, B = 8; R = 1 x 3 x 8 = 24;
// slice S = 1 x 4 x 8 = 32 bytes (4 units), row 32 x 2 = 64 bytes (8 units).
// Offset 40 in alignment 16: offset 8, pad 16 - 1 - (16 + 23) mod 16 = 8.
// For the 16-bit root [1, 4, 2, 8] and channels 0..3: E = 2, P = 2, C = B = 4;
// R = 2 x 2 x 3 = 12, pad 7 - (8 + 11) mod 8 = 4; row 2 x 2 x 4 = 16 bytes.
const zun_nn_data_roi kBlockedRegion{{0, 1}, {0, 8}, {1, 4}, {0, 4}};

// The pad counts from the offset rounded up to the alignment. For offset 56 in alignment 64 that
// is 63 - (64 + 23) mod 64 = 40. Unblocked channels have no slice stride, so it stays 0. With one
// row and blocks of 4 the slice is 1 x 1 x 4 = 4 bytes, and with 3 unblocked channels the row is 3
// bytes; neither is a multiple of 8. A region covering the whole root succeeds before the layout
// and alignment are judged, so it passes even with alignment 0.
INSTANTIATE_TEST_SUITE_P(
    TargetIxo, RegionStrides,
    ::testing::Values(
        roi_case{"whole_root_of_any_layout", ZUN_NN_FLOAT32, {2, 3, 4}, {0, 1, 2}, 0, {{0, 2}, {0, 3}, {0, 4}}, 3, 0,
                 0, 0, 0, 0, 0, ""},
        roi_case{"rank3_root", ZUN_NN_FLOAT32, {2, 3, 4}, {0, 1, 2}, 0, {{0, 1}, {0, 3}, {0, 4}}, 0, 8, 2, 0, 0, 0, 0,
                 ""},
        roi_case{"rank4_identity_root", ZUN_NN_UINT8, {1, 16, 4, 4}, {0, 1, 2, 3}, 8, kBlockedRegion, 40, 16, 2, 0, 0,
                 0, 0, ""},
        roi_case{"blocked_channels", ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 8, kBlockedRegion, 40, 16, 0, 4, 8, 8,
                 8, ""},
        roi_case{"wide_alignment_values_above_15", ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 8, kBlockedRegion, 56,
                 64, 0, 4, 8, 56, 40, ""},
        roi_case{"four_channels_unblocked", ZUN_NN_INT16, {1, 4, 2, 8}, kChannelLast, 0,
                 {{0, 1}, {0, 3}, {0, 2}, {0, 4}}, 6, 8, 0, 0, 2, 6, 4, ""},
        roi_case{"few_channels_row_not_8_bytes", ZUN_NN_UINT8, {1, 3, 1, 4}, kChannelLast, 0,
                 {{0, 1}, {0, 3}, {0, 1}, {0, 2}}, 0, 8, 5, 0, 0, 0, 0, ""},
        roi_case{"many_channels_unblocked", ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 0, kBlockedRegion, 40, 16, 2, 0,
                 0, 0, 0, ""},
        roi_case{"twelve_channels", ZUN_NN_UINT8, {1, 12, 4, 4}, kChannelLast, 8, kBlockedRegion, 40, 16, 2, 0, 0, 0,
                 0, ""},
        // The blocked region above in a root of 32767 rows: slice 32767 x 8
        // = 262136 bytes (32767 units), row 2 x 262136 = 524272 bytes (65534
        // units, the record's 16 bits hold them); 32768 rows give 65536 units.
        roi_case{"row_stride_of_16_bits", ZUN_NN_UINT8, {1, 16, 32767, 4}, kChannelLast, 8, kBlockedRegion, 40, 16, 0,
                 32767, 65534, 8, 8, ""},
        roi_case{"row_stride_past_16_bits", ZUN_NN_UINT8, {1, 16, 32768, 4}, kChannelLast, 8, kBlockedRegion, 40, 16,
                 2, 0, 0, 0, 0,
                 "Region strides of tensor sub are 32768 and 65536 units of 8 bytes: the tensor record holds region "
                 "strides up to 65535"},
        roi_case{"blocked_offset_not_8_aligned", ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 8, kBlockedRegion, 36, 16,
                 5, 0, 0, 0, 0, "In CSF mode activation tensor must be 8 byte aligned."},
        roi_case{"slice_stride_not_8_aligned", ZUN_NN_UINT8, {1, 16, 1, 4}, kChannelLast, 4,
                 {{0, 1}, {0, 8}, {0, 1}, {0, 4}}, 0, 8, 5, 0, 0, 0, 0, "slice stride value must be 8 byte aligned"},
        roi_case{"zero_alignment", ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 8, kBlockedRegion, 40, 0, 5, 0, 0, 0, 0,
                 ""},
        roi_case{"zero_channels", ZUN_NN_UINT8, {1, 0, 4, 4}, kChannelLast, 8, {{0, 1}, {0, 0}, {0, 2}, {0, 4}}, 0, 8,
                 5, 0, 0, 0, 0, ""},
        roi_case{"region_list_too_short", ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 8, {{0, 1}, {0, 8}, {0, 4}}, 40,
                 16, 4, 0, 0, 0, 0, ""},
        roi_case{"region_past_the_root", ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 8,
                 {{0, 1}, {0, 8}, {2, 5}, {0, 4}}, 40, 16, 5, 0, 0, 0, 0, ""},
        roi_case{"region_ending_before_it_starts", ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 8,
                 {{0, 1}, {0, 8}, {3, 1}, {0, 4}}, 40, 16, 5, 0, 0, 0, 0, ""}),
    zun_test_row_name());

class RegionRecords : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(graph);
        // The target is used without process(): these tests call its record functions directly.
        target = env.make_target<zun_nn_target_ixo>(*graph["a"]);
    }

    zun_test_graph graph = zun_test_chain();
    zun_test_lowering env;
    std::unique_ptr<zun_nn_target_ixo> target;
};

TEST_F(RegionRecords, RecordKeepsTheLowFourBitsOfOffsetAndPad) {
    // The region offset is 56 (0x38) and the pad 40 (0x28), as in the wide alignment row above.
    // Neither fits in four bits, so this pair shows what the record's fields keep.
    region_pair pair(ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 8, kBlockedRegion, 56, 64);
    ixo_tensor_ptr record(target->create_ixo_tensor(pair.sub.get(), IXO_TENSOR_FLAG_BUFFER, nullptr));
    ASSERT_NE(record, nullptr);
    // 56 and 40 keep 8 and 8.
    const ixo_tensor_image image = ixo_tensor_file_image(*record);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 12, image.begin() + 24),
              (std::vector<uint8_t>{0x84, 0x08, 0, 0, 4, 0, 8, 0, 0x10, 0x34, 0x82, 0}));
    // The planned offset is also stored whole, so cutting the region field to four bits does not
    // lose the tensor's position.
    EXPECT_EQ(record->offset, 56u);
}

TEST_F(RegionRecords, WholeRootRegionGetsNoRegionValues) {
    // The regions span every axis completely. The planned offset of 12 would leave a nonzero
    // region offset in alignment 8, so the zeros below show that no region was computed.
    region_pair pair(ZUN_NN_FLOAT32, {2, 3, 4}, {0, 1, 2}, 0, {{0, 2}, {0, 3}, {0, 4}}, 12, 8);
    ixo_tensor_ptr record(target->create_ixo_tensor(pair.sub.get(), IXO_TENSOR_FLAG_BUFFER, nullptr));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->roi_offset, 0u);
    EXPECT_EQ(record->roi_pad, 0u);
    EXPECT_EQ(record->slice_stride, 0u);
    EXPECT_EQ(record->row_stride, 0u);
}

TEST_F(RegionRecords, InvalidRegionGivesNoRecord) {
    region_pair pair(ZUN_NN_FLOAT32, {2, 3, 4}, {0, 1, 2}, 0, {{0, 1}, {0, 3}, {0, 4}}, 0, 8);
    // A non-null start value, never dereferenced, so that the null below must come from the call.
    ixo_tensor* record = reinterpret_cast<ixo_tensor*>(1);
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        record = target->create_ixo_tensor(pair.sub.get(), IXO_TENSOR_FLAG_BUFFER, nullptr);
    });
    // The region covers half of axis 0 in a rank 3 root, which has no region form. The failed
    // computation therefore yields no record at all instead of one without region values.
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(zun_test::has_text(log, "Invalid ROI configuration on tensor sub")) << log;
}

// A tensor that claims two super tensors, which the IR's own links never
// allow: no single root can be found for it.
class two_supers_tensor : public zun_nn_tensor_base {
public:
    two_supers_tensor(zun_nn_tensor* a, zun_nn_tensor* b)
        : zun_nn_tensor_base("split", ZUN_NN_UINT8, {1, 8, 3, 4}, zun_nn_quant()), mA(a), mB(b) {}
    // The list and the count below have to agree on two, so a root lookup sees the same ambiguity
    // whichever of them it asks.
    int get_super_tensors(zun_nn_tensor_list& list) const override {
        list = {mA, mB};
        return ZUN_NN_SUCCESS;
    }
    uint32_t get_super_tensor_count() const override { return 2; }

private:
    // Borrowed pointers: the tensors passed in must outlive this object, which the test ensures by
    // declaring their pair first.
    zun_nn_tensor* mA;
    zun_nn_tensor* mB;
};

TEST_F(RegionRecords, RootLookupAndRegionWalkFailures) {
    uint32_t slice = 1, row = 1, offset = 1, pad = 1;
    region_pair pair(ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 8, kBlockedRegion, 40, 16);
    two_supers_tensor split(pair.root.get(), pair.sub.get());
    EXPECT_EQ(target->compute_roi_config(split, slice, row, offset, pad), ZUN_NN_ERR_INVALID);
    // All four start at 1, so a sum of 0 shows that a failed root lookup still resets them.
    EXPECT_EQ(slice + row + offset + pad, 0u);

    // A region of a region that is smaller than it: the walk fails, logged.
    region_pair chain(ZUN_NN_UINT8, {1, 16, 4, 4}, kChannelLast, 8, kBlockedRegion, 40, 16);
    // The leaf claims 0..8 on the last axis, but its super tensor is [1, 8, 3, 4] and has only 4
    // entries there. Its link to the middle tensor and that tensor's link to the root make the
    // walk two steps long.
    auto leaf = zun_test_ir_tensor("leaf", 4, ZUN_NN_UINT8, {1, 8, 3, 8});
    leaf->storage().regions = {{0, 1}, {0, 8}, {0, 3}, {0, 8}};
    leaf->add_super_tensor(chain.sub.get());
    chain.sub->add_sub_tensor(leaf.get());
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(target->compute_roi_config(*leaf, slice, row, offset, pad), ZUN_NN_ERR_INVALID);
    });
    // Both failures return ZUN_NN_ERR_INVALID, so the message is what shows that this one came
    // from the walk and not from the root lookup.
    EXPECT_TRUE(zun_test::has_text(log, "Failed to propogate roi on tensor : leaf")) << log;
}

}  // namespace
