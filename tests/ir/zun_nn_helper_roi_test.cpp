#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_tensors.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_base.h"
#include "tests/common/zun_test_param_names.h"

using namespace zun_test;

namespace {

using range_list = std::vector<std::pair<unsigned, unsigned>>;

// A tensor whose link lists are whatever the test sets, without the checks
// zun_nn_tensor_base makes: cycles and one-sided links included.
class linked_tensor : public zun_nn_tensor_base {
public:
    explicit linked_tensor(const std::string& name) : zun_nn_tensor_base(name, ZUN_NN_FLOAT32, {1}, zun_nn_quant()) {}
    int get_super_tensors(zun_nn_tensor_list& list) const override {
        list = supers;
        return ZUN_NN_SUCCESS;
    }
    int get_sub_tensors(zun_nn_tensor_list& list) const override {
        list = subs;
        return ZUN_NN_SUCCESS;
    }
    uint32_t get_super_tensor_count() const override { return static_cast<uint32_t>(supers.size()); }
    uint32_t get_sub_tensor_count() const override { return static_cast<uint32_t>(subs.size()); }

    zun_nn_tensor_list supers;
    zun_nn_tensor_list subs;
};

// Makes `sub` a view into `super` on both sides.
void link(zun_nn_tensor& super, zun_nn_tensor& sub) {
    ASSERT_EQ(sub.add_super_tensor(&super), ZUN_NN_SUCCESS);
    ASSERT_EQ(super.add_sub_tensor(&sub), ZUN_NN_SUCCESS);
}

zun_nn_data_roi regions(std::vector<std::pair<uint32_t, uint32_t>> pairs) {
    zun_nn_data_roi roi;
    for (const auto& p : pairs) {
        roi.push_back({p.first, p.second});
    }
    return roi;
}

// ---- super and sub walks --------------------------------------------------------

TEST(HelperRoiWalks, RootSuperTensor) {
    tensor_ptr a = make_empty_tensor(ZUN_NN_FLOAT32, {8});
    tensor_ptr b = make_empty_tensor(ZUN_NN_FLOAT32, {4});
    tensor_ptr c = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    link(*a, *b);
    link(*b, *c);
    EXPECT_EQ(zun_nn_helper::get_root_super_tensor(*c), a.get());
    EXPECT_EQ(zun_nn_helper::get_root_super_tensor(*b), a.get());
    EXPECT_EQ(zun_nn_helper::get_root_super_tensor(*a), a.get());
}

TEST(HelperRoiWalks, RootOfACycleOrOfSeveralSupersIsNull) {
    linked_tensor a("a"), b("b"), c("c");
    a.supers = {&b};
    b.supers = {&a};
    EXPECT_EQ(zun_nn_helper::get_root_super_tensor(a), nullptr);
    a.supers = {&a};
    EXPECT_EQ(zun_nn_helper::get_root_super_tensor(a), nullptr);
    c.supers = {&a, &b};
    EXPECT_EQ(zun_nn_helper::get_root_super_tensor(c), nullptr);
    a.supers = {nullptr};
    EXPECT_EQ(zun_nn_helper::get_root_super_tensor(a), nullptr);
}

// root -> [a, b]; a -> [a1, a2]; a1 -> [a11]; b -> [b1]
struct sub_tree {
    linked_tensor root{"root"}, a{"a"}, b{"b"}, a1{"a1"}, a2{"a2"}, a11{"a11"}, b1{"b1"};
    sub_tree() {
        root.subs = {&a, &b};
        a.subs = {&a1, &a2};
        a1.subs = {&a11};
        b.subs = {&b1};
    }
};

std::vector<std::string> names_of(const std::vector<zun_nn_tensor*>& list) {
    std::vector<std::string> names;
    for (const zun_nn_tensor* t : list) {
        names.push_back(t->name());
    }
    return names;
}

TEST(HelperRoiWalks, AllSubTensorsBlockByBlock) {
    sub_tree tree;
    zun_nn_tensor_base kept("kept", ZUN_NN_FLOAT32, {1}, zun_nn_quant());
    std::vector<zun_nn_tensor*> list = {&kept};
    EXPECT_EQ(zun_nn_helper::get_all_sub_tensors(tree.root, list), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"kept", "a", "b", "a1", "a2", "a11", "b1"}));
}

TEST(HelperRoiWalks, LeafSubTensorsDepthFirst) {
    sub_tree tree;
    std::vector<zun_nn_tensor*> list;
    EXPECT_EQ(zun_nn_helper::get_all_leaf_sub_tensors(tree.root, list), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"a11", "a2", "b1"}));

    list.clear();
    EXPECT_EQ(zun_nn_helper::get_all_leaf_sub_tensors(tree.a11, list), ZUN_NN_SUCCESS);
    EXPECT_TRUE(list.empty());
}

TEST(HelperRoiWalks, RealLinksWalkToo) {
    tensor_ptr a = make_empty_tensor(ZUN_NN_FLOAT32, {8});
    tensor_ptr b = make_empty_tensor(ZUN_NN_FLOAT32, {4});
    tensor_ptr c = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    link(*a, *b);
    link(*b, *c);
    std::vector<zun_nn_tensor*> all;
    std::vector<zun_nn_tensor*> leaves;
    EXPECT_EQ(zun_nn_helper::get_all_sub_tensors(*a, all), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_nn_helper::get_all_leaf_sub_tensors(*a, leaves), ZUN_NN_SUCCESS);
    EXPECT_EQ(all, (std::vector<zun_nn_tensor*>{b.get(), c.get()}));
    EXPECT_EQ(leaves, (std::vector<zun_nn_tensor*>{c.get()}));
}

using walk = int (*)(const zun_nn_tensor&, std::vector<zun_nn_tensor*>&);

struct broken_case {
    const char* label;
    void (*wire)(sub_tree&);
};

const broken_case kBroken[] = {
    {"self", [](sub_tree& t) { t.a11.subs = {&t.a11}; }},
    {"back_to_root", [](sub_tree& t) { t.b1.subs = {&t.root}; }},
    {"two_level_cycle", [](sub_tree& t) { t.a11.subs = {&t.a1}; }},
    {"listed_twice", [](sub_tree& t) { t.b.subs = {&t.b1, &t.a2}; }},
    {"null_entry", [](sub_tree& t) { t.a1.subs = {&t.a11, nullptr}; }},
};

class BrokenSubLinks : public ::testing::TestWithParam<broken_case> {};
void PrintTo(const broken_case& c, std::ostream* os) { *os << c.label; }

TEST_P(BrokenSubLinks, StopWithFive) {
    for (walk w : {zun_nn_helper::get_all_sub_tensors, zun_nn_helper::get_all_leaf_sub_tensors}) {
        sub_tree tree;
        GetParam().wire(tree);
        std::vector<zun_nn_tensor*> list;
        EXPECT_EQ(w(tree.root, list), ZUN_NN_ERR_INVALID);
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, BrokenSubLinks, ::testing::ValuesIn(kBroken), zun_test_row_name());

// ---- propagate_roi ---------------------------------------------------------------

// S [1, 8, 10, 10] <- V1 rows 2..8 <- V2 rows 1..3 of V1
struct view_chain {
    tensor_ptr s = make_tensor(ZUN_NN_INT8, {1, 8, 10, 10});
    tensor_ptr v1 = make_empty_tensor(ZUN_NN_INT8, {1, 8, 6, 10});
    tensor_ptr v2 = make_empty_tensor(ZUN_NN_INT8, {1, 8, 2, 10});
    view_chain() {
        s->name() = "S";
        v1->name() = "V1";
        v2->name() = "V2";
        v1->storage().byte_size = 480;
        v2->storage().byte_size = 160;
        v1->storage().regions = regions({{0, 1}, {0, 8}, {2, 8}, {0, 10}});
        v2->storage().regions = regions({{0, 1}, {0, 8}, {1, 3}, {0, 10}});
        link(*s, *v1);
        link(*v1, *v2);
    }
};

TEST(HelperPropagateRoi, DirectSuperGivesTheOwnRegions) {
    view_chain c;
    zun_nn_data_roi roi;
    EXPECT_EQ(zun_nn_helper::propagate_roi(*c.s, *c.v1, roi), ZUN_NN_SUCCESS);
    EXPECT_EQ(roi, c.v1->storage().regions);
    EXPECT_EQ(zun_nn_helper::propagate_roi(*c.v1, *c.v2, roi), ZUN_NN_SUCCESS);
    EXPECT_EQ(roi, c.v2->storage().regions);
}

TEST(HelperPropagateRoi, OffsetsAddUpAlongTheChain) {
    view_chain c;
    zun_nn_data_roi roi;
    EXPECT_EQ(zun_nn_helper::propagate_roi(*c.s, *c.v2, roi), ZUN_NN_SUCCESS);
    EXPECT_EQ(roi, regions({{0, 1}, {0, 8}, {3, 5}, {0, 10}}));
}

TEST(HelperPropagateRoi, ParentOfTheSameSizeLendsItsRegions) {
    view_chain c;
    // V1 becomes a reshape of its own view: same element count as V2.
    c.v2->shape() = {1, 8, 6, 10};
    c.v2->storage().byte_size = 480;
    c.v2->storage().regions = regions({{0, 480}});
    zun_nn_data_roi roi;
    EXPECT_EQ(zun_nn_helper::propagate_roi(*c.s, *c.v2, roi), ZUN_NN_SUCCESS);
    EXPECT_EQ(roi, c.v1->storage().regions);
}

TEST(HelperPropagateRoi, RegionListsOfAnotherLengthTakeTheParents) {
    view_chain c;
    c.v2->storage().regions = regions({{0, 160}});
    zun_nn_data_roi roi;
    EXPECT_EQ(zun_nn_helper::propagate_roi(*c.s, *c.v2, roi), ZUN_NN_SUCCESS);
    EXPECT_EQ(roi, c.v1->storage().regions);
}

struct propagate_fault {
    const char* label;
    void (*damage)(view_chain&);
};

const propagate_fault kPropagateFaults[] = {
    // Rows 1..7 do not fit V1's 6 rows.
    {"region_past_parent", [](view_chain& c) { c.v2->storage().regions[2] = {1, 7}; }},
    {"start_past_parent", [](view_chain& c) { c.v2->storage().regions[2] = {7, 7}; }},
    // A parent whose own region runs backwards.
    {"reversed_parent_region", [](view_chain& c) { c.v1->storage().regions[2] = {8, 2}; }},
    {"parent_smaller", [](view_chain& c) { c.v1->storage().byte_size = 100; }},
};

class PropagateFaults : public ::testing::TestWithParam<propagate_fault> {};
void PrintTo(const propagate_fault& c, std::ostream* os) { *os << c.label; }

TEST_P(PropagateFaults, GiveFive) {
    view_chain c;
    GetParam().damage(c);
    zun_nn_data_roi roi;
    int status = -1;
    log_at(zun_nn_logging::LEVEL_USER, [&] { status = zun_nn_helper::propagate_roi(*c.s, *c.v2, roi); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Helper, PropagateFaults, ::testing::ValuesIn(kPropagateFaults), zun_test_row_name());

TEST(HelperPropagateRoi, SmallerParentIsLogged) {
    view_chain c;
    c.s->id() = 4;
    c.v1->id() = 5;
    c.v2->id() = 6;
    c.v1->storage().byte_size = 100;
    zun_nn_data_roi roi;
    const std::string log =
        log_at(zun_nn_logging::LEVEL_ERROR, [&] { zun_nn_helper::propagate_roi(*c.s, *c.v2, roi); });
    EXPECT_TRUE(has_text(log, "Subtensor V2 id : 6 is a greater size than Supertensor V1 id : 5")) << log;
}

TEST(HelperPropagateRoi, BrokenChainsGiveFive) {
    view_chain c;
    tensor_ptr stranger = make_tensor(ZUN_NN_INT8, {1, 8, 10, 10});
    zun_nn_data_roi roi;
    // Not an ancestor: the walk runs out of super tensors.
    EXPECT_EQ(zun_nn_helper::propagate_roi(*stranger, *c.v2, roi), ZUN_NN_ERR_INVALID);
    // No super tensor at all.
    EXPECT_EQ(zun_nn_helper::propagate_roi(*c.s, *c.s, roi), ZUN_NN_ERR_INVALID);

    // A cycle above the view never reaches the target.
    linked_tensor a("a"), b("b"), v("v"), target("target");
    v.supers = {&a};
    a.supers = {&b};
    b.supers = {&a};
    EXPECT_EQ(zun_nn_helper::propagate_roi(target, v, roi), ZUN_NN_ERR_INVALID);
    // Several super tensors.
    v.supers = {&a, &b};
    EXPECT_EQ(zun_nn_helper::propagate_roi(a, v, roi), ZUN_NN_ERR_INVALID);
}

// ---- byte ranges -------------------------------------------------------------------

// S [N 1, C 16, H 4, W 2] INT8 stored (0, 3, 2, 1) with channel blocks of 8:
// row 8 bytes, block plane 32, column 64, batch 128.
struct blocked_pair {
    tensor_ptr s = make_tensor(ZUN_NN_INT8, {1, 16, 4, 2});
    tensor_ptr v = make_empty_tensor(ZUN_NN_INT8, {1, 16, 4, 2});
    blocked_pair() {
        for (zun_nn_tensor* t : {s.get(), v.get()}) {
            t->storage().layout.order = {0, 3, 2, 1};
            t->storage().layout.channel_block = 8;
        }
        link(*s, *v);
    }
    int convert(std::vector<std::pair<uint32_t, uint32_t>> roi, range_list& ranges) {
        v->storage().regions = regions(std::move(roi));
        return zun_nn_helper::convert_roi_to_mem_1d_buffers(*s, *v, ranges);
    }
};

struct range_case {
    const char* label;
    std::vector<std::pair<uint32_t, uint32_t>> roi;
    int status;
    range_list ranges;
};

const range_case kRanges[] = {
    {"whole", {{0, 1}, {0, 16}, {0, 4}, {0, 2}}, ZUN_NN_SUCCESS, {{0, 128}}},
    // w = 1, both blocks, rows 1..3: base 64 + 32 b, rows at 8..24.
    {"rows_of_one_column", {{0, 1}, {0, 16}, {1, 3}, {1, 2}}, ZUN_NN_SUCCESS, {{72, 88}, {104, 120}}},
    // Whole rows of both blocks of a column are one merged range.
    {"whole_column_merges", {{0, 1}, {0, 16}, {0, 4}, {1, 2}}, ZUN_NN_SUCCESS, {{64, 128}}},
    // The second block of each column.
    {"second_block", {{0, 1}, {8, 16}, {0, 4}, {0, 2}}, ZUN_NN_SUCCESS, {{32, 64}, {96, 128}}},
    {"empty_columns", {{0, 1}, {0, 16}, {0, 4}, {1, 1}}, ZUN_NN_SUCCESS, {}},
    {"empty_blocks", {{0, 1}, {8, 8}, {0, 4}, {0, 2}}, ZUN_NN_SUCCESS, {}},
    // Faults: outside the super tensor's extents, half a block, wrong length.
    {"rows_past_super", {{0, 1}, {0, 16}, {2, 6}, {0, 2}}, ZUN_NN_ERR_INVALID, {}},
    {"columns_past_super", {{0, 1}, {0, 16}, {0, 4}, {1, 3}}, ZUN_NN_ERR_INVALID, {}},
    {"batch_past_super", {{1, 2}, {0, 16}, {0, 4}, {0, 2}}, ZUN_NN_ERR_INVALID, {}},
    {"reversed", {{0, 1}, {0, 16}, {3, 1}, {0, 2}}, ZUN_NN_ERR_INVALID, {}},
    {"half_block_end", {{0, 1}, {0, 12}, {0, 4}, {0, 2}}, ZUN_NN_ERR_UNSUPPORTED, {}},
    {"half_block_start", {{0, 1}, {4, 16}, {0, 4}, {0, 2}}, ZUN_NN_ERR_UNSUPPORTED, {}},
    {"short_list", {{0, 1}, {0, 16}, {0, 4}}, ZUN_NN_ERR_SIZE, {}},
};

class RoiRanges : public ::testing::TestWithParam<range_case> {};
void PrintTo(const range_case& c, std::ostream* os) { *os << c.label; }

TEST_P(RoiRanges, OfABlockedLayout) {
    const range_case& c = GetParam();
    blocked_pair p;
    range_list ranges;
    EXPECT_EQ(p.convert(c.roi, ranges), c.status);
    EXPECT_EQ(ranges, c.ranges);
}

INSTANTIATE_TEST_SUITE_P(Helper, RoiRanges, ::testing::ValuesIn(kRanges), zun_test_row_name());

TEST(HelperRoiRanges, AppendsAndContinuesTheCallersList) {
    blocked_pair p;
    range_list ranges = {{10, 64}};
    EXPECT_EQ(p.convert({{0, 1}, {0, 8}, {0, 4}, {1, 2}}, ranges), ZUN_NN_SUCCESS);
    // (64, 96) continues (10, 64).
    EXPECT_EQ(ranges, (range_list{{10, 96}}));
    EXPECT_EQ(p.convert({{0, 1}, {0, 16}, {0, 4}, {0, 2}}, ranges), ZUN_NN_SUCCESS);
    EXPECT_EQ(ranges, (range_list{{10, 96}, {0, 128}}));
}

TEST(HelperRoiRanges, ThroughAChainOfViews) {
    blocked_pair p;
    tensor_ptr inner = make_empty_tensor(ZUN_NN_INT8, {1, 8, 2, 1});
    inner->storage().layout.order = {0, 3, 2, 1};
    inner->storage().layout.channel_block = 8;
    p.v->shape() = {1, 8, 4, 2};
    p.v->storage().regions = regions({{0, 1}, {8, 16}, {0, 4}, {0, 2}});
    p.v->storage().byte_size = 64;
    inner->storage().regions = regions({{0, 1}, {0, 8}, {1, 3}, {1, 2}});
    link(*p.v, *inner);
    range_list ranges;
    // In S: block 1, rows 1..3, column 1 -> 64 + 32 + 8 .. 64 + 32 + 24.
    EXPECT_EQ(zun_nn_helper::convert_roi_to_mem_1d_buffers(*p.s, *inner, ranges), ZUN_NN_SUCCESS);
    EXPECT_EQ(ranges, (range_list{{104, 120}}));
}

// S [1, 16, 4, 2] holds M [1, 3, 4, 2] as a NOP's output (regions the whole
// of S), and M holds P [1, 1, 4, 2], the output of a NOP that reads only the
// start of M (regions the whole of M). P lies where M lies: all of S, one
// range, though P has fewer elements than M.
TEST(HelperRoiRanges, ViewsOfAWholeParentTakeItsPlace) {
    blocked_pair p;
    tensor_ptr prefix = make_empty_tensor(ZUN_NN_INT8, {1, 1, 4, 2});
    prefix->storage().layout = p.v->storage().layout;
    p.v->shape() = {1, 3, 4, 2};
    p.v->storage().regions = regions({{0, 1}, {0, 16}, {0, 4}, {0, 2}});
    p.v->storage().byte_size = 24;
    prefix->storage().regions = regions({{0, 1}, {0, 3}, {0, 4}, {0, 2}});
    link(*p.v, *prefix);
    zun_nn_data_roi roi;
    ASSERT_EQ(zun_nn_helper::propagate_roi(*p.s, *prefix, roi), ZUN_NN_SUCCESS);
    EXPECT_EQ(roi, regions({{0, 1}, {0, 16}, {0, 4}, {0, 2}}));
    range_list ranges;
    EXPECT_EQ(zun_nn_helper::convert_roi_to_mem_1d_buffers(*p.s, *prefix, ranges), ZUN_NN_SUCCESS);
    EXPECT_EQ(ranges, (range_list{{0, 128}}));
}

TEST(HelperRoiRanges, LayoutsThatCannotBeDescribed) {
    struct layout_fault {
        const char* label;
        void (*damage)(blocked_pair&);
        int status;
    };
    const layout_fault faults[] = {
        {"orders_differ", [](blocked_pair& p) { p.v->storage().layout.order = {0, 1, 2, 3}; }, ZUN_NN_ERR_UNSUPPORTED},
        {"not_channel_blocked", [](blocked_pair& p) {
             p.s->storage().layout.order = {0, 1, 2, 3};
             p.v->storage().layout.order = {0, 1, 2, 3};
         },
         ZUN_NN_ERR_UNSUPPORTED},
        {"zero_block", [](blocked_pair& p) { p.s->storage().layout.channel_block = 0; }, ZUN_NN_ERR_UNSUPPORTED},
        {"block_not_dividing", [](blocked_pair& p) { p.s->storage().layout.channel_block = 3; },
         ZUN_NN_ERR_UNSUPPORTED},
        {"four_bit", [](blocked_pair& p) { p.s->set_data_type(ZUN_NN_INT4); }, ZUN_NN_ERR_UNSUPPORTED},
        {"type_not_set", [](blocked_pair& p) { p.s->set_data_type(ZUN_NN_DATA_TYPE_NOT_SET); },
         ZUN_NN_ERR_UNSUPPORTED},
        // 12 channels: not a multiple of 8.
        {"channels_not_multiple_of_8", [](blocked_pair& p) {
             p.s->shape() = {1, 12, 4, 2};
             p.s->storage().layout.channel_block = 4;
         },
         ZUN_NN_ERR_UNSUPPORTED},
    };
    for (const layout_fault& f : faults) {
        blocked_pair p;
        f.damage(p);
        range_list ranges;
        EXPECT_EQ(p.convert({{0, 1}, {0, 8}, {0, 4}, {0, 2}}, ranges), f.status) << f.label;
        EXPECT_TRUE(ranges.empty()) << f.label;
    }
}

TEST(HelperRoiRanges, FewChannelsAreOneBlock) {
    // C = 4, H = 2, INT8: block 4, row 4, plane 8, column 8, batch 16.
    tensor_ptr s = make_tensor(ZUN_NN_INT8, {2, 4, 2, 2});
    tensor_ptr v = make_empty_tensor(ZUN_NN_INT8, {1, 4, 2, 1});
    for (zun_nn_tensor* t : {s.get(), v.get()}) {
        t->storage().layout.order = {0, 3, 2, 1};
    }
    link(*s, *v);
    v->storage().regions = regions({{1, 2}, {0, 4}, {0, 2}, {1, 2}});
    range_list ranges;
    EXPECT_EQ(zun_nn_helper::convert_roi_to_mem_1d_buffers(*s, *v, ranges), ZUN_NN_SUCCESS);
    EXPECT_EQ(ranges, (range_list{{24, 32}}));

    // C = 3, H = 2: 6 bytes per column is not a multiple of 8.
    s->shape() = {2, 3, 2, 2};
    v->storage().regions = regions({{1, 2}, {0, 3}, {0, 2}, {1, 2}});
    ranges.clear();
    EXPECT_EQ(zun_nn_helper::convert_roi_to_mem_1d_buffers(*s, *v, ranges), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(ranges.empty());
}

TEST(HelperRoiRanges, TensorsPastFourGigabytesAreRefused) {
    blocked_pair p;
    p.s->shape() = {65536, 16, 4096, 2};
    range_list ranges;
    EXPECT_EQ(p.convert({{0, 1}, {0, 8}, {0, 4}, {0, 2}}, ranges), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(ranges.empty());
}

TEST(HelperRoiRanges, PropagationFailureIsPassedOn) {
    blocked_pair p;
    tensor_ptr stranger = make_tensor(ZUN_NN_INT8, {1, 16, 4, 2});
    range_list ranges;
    EXPECT_EQ(zun_nn_helper::convert_roi_to_mem_1d_buffers(*stranger, *p.v, ranges), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(ranges.empty());
}

// ---- is_roied --------------------------------------------------------------------

TEST(HelperIsRoied, TensorPairs) {
    linked_tensor a("a"), b("b"), other("other");
    bool flag = true;
    // Neither side has links.
    EXPECT_EQ(zun_nn_helper::is_roied(a, b, flag), ZUN_NN_SUCCESS);
    EXPECT_FALSE(flag);

    a.subs = {&b};
    b.supers = {&a};
    EXPECT_EQ(zun_nn_helper::is_roied(a, b, flag), ZUN_NN_SUCCESS);
    EXPECT_TRUE(flag);
    // The other way round: a has no super tensor.
    EXPECT_EQ(zun_nn_helper::is_roied(b, a, flag), ZUN_NN_SUCCESS);
    EXPECT_FALSE(flag);

    // Links that exist but point elsewhere.
    b.supers = {&other};
    a.subs = {&other};
    EXPECT_EQ(zun_nn_helper::is_roied(a, b, flag), ZUN_NN_SUCCESS);
    EXPECT_FALSE(flag);

    // Recorded on one side only.
    a.subs = {&b};
    EXPECT_EQ(zun_nn_helper::is_roied(a, b, flag), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(flag);
    a.subs = {&other};
    b.supers = {&a};
    EXPECT_EQ(zun_nn_helper::is_roied(a, b, flag), ZUN_NN_ERR_INVALID);
}

TEST(HelperIsRoied, NodeWhoseOutputIsAViewOfItsInputs) {
    test_node_ptr node = make_test_node(CONCAT, 3, 1);
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_tensor(ZUN_NN_FLOAT32, {4}));
    zun_nn_tensor* in0 = put(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {2}));
    zun_nn_tensor* in1 = put(*node, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_FLOAT32, {2}));
    // Input 2 is a constant: not asked.
    zun_nn_tensor* k = put(*node, ZUN_NN_PORT_INPUT, 2, make_tensor(ZUN_NN_FLOAT32, {2}));
    k->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    link(*out, *in0);
    bool flag = true;
    EXPECT_EQ(zun_nn_helper::is_roied(*node, flag), ZUN_NN_SUCCESS);
    EXPECT_FALSE(flag);  // input 1 is not a view
    link(*out, *in1);
    EXPECT_EQ(zun_nn_helper::is_roied(*node, flag), ZUN_NN_SUCCESS);
    EXPECT_TRUE(flag);
}

TEST(HelperIsRoied, OutputAsAViewOfTheInput) {
    test_node_ptr node = make_test_node(RESHAPE, 1, 1);
    zun_nn_tensor* in = put(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {4}));
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_tensor(ZUN_NN_FLOAT32, {4}));
    link(*in, *out);
    bool flag = false;
    EXPECT_EQ(zun_nn_helper::is_roied(*node, flag), ZUN_NN_SUCCESS);
    EXPECT_TRUE(flag);
}

TEST(HelperIsRoied, NodeShapes) {
    bool flag = true;
    test_node_ptr two_outputs = make_test_node(SPLIT, 1, 2);
    EXPECT_EQ(zun_nn_helper::is_roied(*two_outputs, flag), ZUN_NN_SUCCESS);
    EXPECT_FALSE(flag);

    test_node_ptr no_output_tensor = make_test_node(RESHAPE, 1, 1);
    EXPECT_EQ(zun_nn_helper::is_roied(*no_output_tensor, flag), ZUN_NN_ERR_INVALID);

    test_node_ptr no_inputs = make_test_node(CONSTANT_FILL, 0, 1);
    put(*no_inputs, ZUN_NN_PORT_OUTPUT, 0, make_tensor(ZUN_NN_FLOAT32, {4}));
    flag = true;
    EXPECT_EQ(zun_nn_helper::is_roied(*no_inputs, flag), ZUN_NN_SUCCESS);
    EXPECT_FALSE(flag);

    // Only inputs without tensors or constants: nothing refutes it.
    test_node_ptr unconnected = make_test_node(RESHAPE, 1, 1);
    put(*unconnected, ZUN_NN_PORT_OUTPUT, 0, make_tensor(ZUN_NN_FLOAT32, {4}));
    flag = false;
    EXPECT_EQ(zun_nn_helper::is_roied(*unconnected, flag), ZUN_NN_SUCCESS);
    EXPECT_TRUE(flag);
}

TEST(HelperIsRoied, BrokenLinkOfAnInputIsReported) {
    test_node_ptr node = make_test_node(RESHAPE, 1, 1);
    auto* in = new linked_tensor("in");
    auto* out = new linked_tensor("out");
    node->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(in);
    node->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(out);
    linked_tensor elsewhere("elsewhere");
    in->subs = {out};
    out->supers = {&elsewhere};
    bool flag = false;
    EXPECT_EQ(zun_nn_helper::is_roied(*node, flag), ZUN_NN_ERR_INVALID);
    // Drop the links before the tensors go.
    in->subs.clear();
    out->supers.clear();
}

}  // namespace
