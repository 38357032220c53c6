// Pooling nodes (AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL): ports, the record and
// its graph-file layout, the shape rule with its ceil mode, the completion of
// global average pooling, folding, and the typed pooling kernels.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/zun_nn_node_pool.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "tensor_math/zun_nn_pool_kernel.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_nn_node_file_test_util.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using node_ptr = std::unique_ptr<zun_nn_node>;
using shape_t = std::vector<int32_t>;
using pair_list = std::vector<std::pair<int32_t, int32_t>>;
using zun_test::attach_input;
using zun_test::attach_unknown_output;
using zun_test::make_op_node;

// Each entry gives the tensor dimension that holds N, C, H and W in turn. With kNHWC a {1, 5, 5,
// 3} input has its 3 channels at dimension 3, and pooling works on dimensions 1 and 2, as the row
// nhwc_pools_dims_1_and_2 expects.
const std::vector<int32_t> kNCHW{0, 1, 2, 3};
const std::vector<int32_t> kNHWC{0, 3, 1, 2};

// The cast result is dereferenced unchecked, so the node must carry a pooling record; tests that
// install a foreign or null record must not call this afterwards. Fetch the record again after
// init() or a global average pool's infer_shape(), since both can replace the object the reference
// points to.
zun_nn_pool_properties& pool_record(zun_nn_node& node) {
    return *dynamic_cast<zun_nn_pool_properties*>(node.properties());
}

zun_nn_shape_annotation annotation_of(std::vector<int32_t> order) {
    zun_nn_shape_annotation a;
    a.order = std::move(order);
    return a;
}

// The creator's annotation: the same on the input and the output op port.
void annotate(zun_nn_node& node, const std::vector<int32_t>& order) {
    // Op port 0 is the input and 1 the output, the order that op_ports() lists them in. Tests that
    // need the two to differ, or one left unset, call set_shape_annotation themselves.
    node.set_shape_annotation(0, annotation_of(order));
    node.set_shape_annotation(1, annotation_of(order));
}

// Fills in the window fields of a record and leaves include_padding, the activation, and the
// padding's fill and mode as they were. Nothing is validated here, so refusal tests can pass zero,
// negative or wrongly sized lists through it.
void set_window(zun_nn_pool_properties& p, std::vector<int> kernel, std::vector<int> stride,
                std::vector<int> dilation, pair_list pads, bool ceil_mode = false) {
    p.kernel() = std::move(kernel);
    p.stride() = std::move(stride);
    p.dilation() = std::move(dilation);
    // The type is CUSTOM even when the pair list is empty. The row no_pairs_means_no_padding
    // relies on that combination giving the same {1, 3, 2, 2} as two (0, 0) pairs.
    p.padding().type = ZUN_NN_PADDING_CUSTOM;
    p.padding().pads = std::move(pads);
    p.ceil_mode() = ceil_mode;
}

// What the rectification pass does between shape inference and folding:
// the output's storage gets the default layout of its (new) rank.
void set_default_layout(zun_nn_node& node) {
    // Call this once the output's shape is set, by inference or by hand, because the layout is
    // built for the rank the tensor has at that moment. The folding tests do it before forward().
    zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    out->storage().layout.set_default(out->rank());
}

// Hands back what the call printed and stores its return value in the status argument. GoogleTest
// allows one stdout capture at a time, so the callable must not start one of its own.
std::string captured_run(const std::function<int()>& run, int& status) {
    ::testing::internal::CaptureStdout();
    status = run();
    return ::testing::internal::GetCapturedStdout();
}

// ---- factory rows, ports, record --------------------------------------------

TEST(PoolNode, FactoryBuildsThePoolingClassForItsOpTypes) {
    for (zun_nn_op_type op : {AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL}) {
        // Port counts of -1 are passed here, and the class must still come out complete with its
        // record; the next test asks for counts the class does not use.
        node_ptr node = make_op_node(op, -1, -1);
        ASSERT_NE(node, nullptr) << op;
        EXPECT_NE(dynamic_cast<zun_nn_node_pool*>(node.get()), nullptr);
        EXPECT_EQ(node->op_type(), op);
        EXPECT_EQ(node->type(), OP_NODE);
        ASSERT_NE(node->properties(), nullptr);
        const zun_nn_properties& record = *node->properties();
        // typeid on a reference to a polymorphic object gives its exact dynamic type, so a record
        // derived from the pooling one would fail here although a dynamic_cast would accept it.
        EXPECT_EQ(typeid(record), typeid(zun_nn_pool_properties));
    }
}

TEST(PoolNode, OnePlainInputAndOutputAndTwoOpPorts) {
    // The class fixes its own port counts whatever the factory is asked for.
    node_ptr node = make_op_node(MAXPOOL, 3, 2);
    // The request was for 3 inputs and 2 outputs, so the counts of 1 below can't come from the
    // arguments.
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    const zun_nn_port* in = node->get_port(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_port* out = node->get_port(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(in->name(), "Input");
    EXPECT_EQ(out->name(), "Output");
    EXPECT_EQ(in->port_id(), -1);
    EXPECT_EQ(out->port_id(), -1);
    EXPECT_FALSE(in->optional());
    EXPECT_FALSE(out->optional());
    const auto* base = dynamic_cast<zun_nn_node_base*>(node.get());
    // A position in this list is the op port number used for annotations: 0 stands for input port
    // 0 and 1 for output port 0. Swapping the two would attach annotations to the wrong tensor.
    const std::vector<zun_nn_op_port> expected{{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_OUTPUT, 0}};
    EXPECT_EQ(base->op_ports(), expected);
}

TEST(PoolNode, SecondInitReplacesTheRecordWithADefaultOne) {
    node_ptr node = make_op_node(AVGPOOL);
    // Both fields are moved off their defaults first; otherwise a record that survived the second
    // init() would look the same as a fresh one. The record is looked up again after init(),
    // because a reference taken here would belong to the replaced object.
    pool_record(*node).ceil_mode() = true;
    pool_record(*node).kernel() = {3, 3};
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    EXPECT_FALSE(pool_record(*node).ceil_mode());
    EXPECT_TRUE(pool_record(*node).kernel().empty());
    // Still one input: initializing again must not append a second port to the first.
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
}

TEST(PoolNode, CloneKeepsRecordAndAnnotationsButNoTensors) {
    node_ptr node = make_op_node(MAXPOOL);
    // The channels-last order differs from the identity, so a clone that merely reset its
    // annotations to a default order would be noticed.
    annotate(*node, kNHWC);
    set_window(pool_record(*node), {3, 3}, {2, 2}, {1, 1}, {{1, 1}, {1, 1}}, true);
    pool_record(*node).include_padding() = true;
    // An input is attached to the original so that the null tensor expected on the copy shows that
    // clone() leaves tensors out, not that there was none to copy.
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 5, 5, 3}));
    node_ptr copy(node->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_pool*>(copy.get()), nullptr);
    EXPECT_EQ(copy->op_type(), MAXPOOL);
    EXPECT_EQ(copy->get_shape_annotation(0).order, kNHWC);
    EXPECT_EQ(copy->get_shape_annotation(1).order, kNHWC);
    EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
    // The copy needs a record of its own. With a shared one, completing or editing the clone's
    // window would change the original node as well.
    ASSERT_NE(copy->properties(), node->properties());
    const auto& r = pool_record(*copy);
    EXPECT_EQ(r.kernel(), (std::vector<int>{3, 3}));
    EXPECT_EQ(r.stride(), (std::vector<int>{2, 2}));
    EXPECT_EQ(r.padding().pads, (pair_list{{1, 1}, {1, 1}}));
    EXPECT_TRUE(r.ceil_mode());
    EXPECT_TRUE(r.include_padding());
}

TEST(PoolProperties, DefaultsAndMixIns) {
    zun_nn_pool_properties p;
    EXPECT_TRUE(p.stride().empty());
    EXPECT_TRUE(p.kernel().empty());
    EXPECT_TRUE(p.dilation().empty());
    EXPECT_EQ(p.padding().type, ZUN_NN_PADDING_NONE);
    EXPECT_EQ(p.padding().value, 0.0f);
    EXPECT_EQ(p.padding().mode, 0);
    EXPECT_TRUE(p.padding().pads.empty());
    EXPECT_EQ(p.fused_activation(), ZUN_NN_ACT_NONE);
    EXPECT_FALSE(p.include_padding());
    EXPECT_FALSE(p.ceil_mode());

    // Reached from a plain record pointer, as the padding computation does.
    zun_nn_properties* base = &p;
    // These are cross casts from the plain record base to two sibling interfaces. They need the
    // pooling record to inherit both, and code that holds just a base pointer depends on them.
    auto* common = dynamic_cast<zun_nn_common_interface*>(base);
    auto* padding = dynamic_cast<zun_nn_padding_interface*>(base);
    ASSERT_NE(common, nullptr);
    ASSERT_NE(padding, nullptr);
    // Values are pushed through the interfaces and read back through the concrete record below.
    // This proves that both views reach the same storage; a hidden duplicate member would leave
    // p's lists empty.
    common->kernel().push_back(3);
    common->stride().push_back(2);
    common->dilation().push_back(1);
    padding->padding().pads.push_back({1, 0});
    EXPECT_EQ(p.kernel(), std::vector<int>{3});
    EXPECT_EQ(p.stride(), std::vector<int>{2});
    EXPECT_EQ(p.dilation(), std::vector<int>{1});
    EXPECT_EQ(p.padding().pads, (pair_list{{1, 0}}));
}

// ---- graph-format record --------------------------------------------------

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        // Each int becomes one byte, zeros included. Appending byte by byte keeps those zeros,
        // while building the string from a C literal would stop at the first of them.
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// stride [2, 1], kernel [3, 2], dilation [1, 1], padding CUSTOM fill 0.5
// mode 0 pairs (1, 1) (0, 1), activation RELU, include padding, no ceil mode.
void fill_sample(zun_nn_pool_properties& p) {
    // Stride, kernel and pads differ between the two axes and from one another, so entries or
    // lists that get swapped on the way through a stream show up in expect_sample.
    p.stride() = {2, 1};
    p.kernel() = {3, 2};
    p.dilation() = {1, 1};
    p.padding().type = ZUN_NN_PADDING_CUSTOM;
    p.padding().value = 0.5f;
    p.padding().pads = {{1, 1}, {0, 1}};
    p.fused_activation() = ZUN_NN_ACT_RELU;
    // The two flags hold opposite values, so exchanging the two single-byte fields at the end of
    // the record would be caught.
    p.include_padding() = true;
    p.ceil_mode() = false;
}

// The stream form of what fill_sample sets, so the two must change together. The stride list comes
// ahead of the kernel list, each list is led by its count, and the flags take one byte apiece
// where the other numbers take four.
const std::string kSampleBytes = bytes({
    2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0,                 // stride
    2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0,                 // kernel
    2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,                 // dilation
    4, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0, 0, 0, 2, 0, 0, 0,  // padding type, fill, mode, count
    1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,     // pairs
    1, 0, 0, 0,                                         // fused activation
    1,                                                  // include padding
    0,                                                  // ceil mode
});

// The counterpart of fill_sample, which expects ceil_mode to be off. Tests that turn the flag on
// check it first and then clear it before they call this.
void expect_sample(const zun_nn_pool_properties& p) {
    EXPECT_EQ(p.stride(), (std::vector<int>{2, 1}));
    EXPECT_EQ(p.kernel(), (std::vector<int>{3, 2}));
    EXPECT_EQ(p.dilation(), (std::vector<int>{1, 1}));
    EXPECT_EQ(p.padding().type, ZUN_NN_PADDING_CUSTOM);
    EXPECT_EQ(p.padding().value, 0.5f);
    EXPECT_EQ(p.padding().mode, 0);
    EXPECT_EQ(p.padding().pads, (pair_list{{1, 1}, {0, 1}}));
    EXPECT_EQ(p.fused_activation(), ZUN_NN_ACT_RELU);
    EXPECT_TRUE(p.include_padding());
    EXPECT_FALSE(p.ceil_mode());
}

TEST(PoolProperties, WritesTheExactRecord) {
    zun_nn_pool_properties p;
    fill_sample(p);
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // The whole string is compared, so a surplus or missing byte fails just as a wrong value does.
    EXPECT_EQ(os.str(), kSampleBytes);
}

TEST(PoolProperties, EveryVersionReadsTheSameLayout) {
    for (unsigned version : {200u, 203u, 206u}) {
        // A new node per version starts from an empty record, so values read in an earlier pass
        // can't hide a field that this version skips.
        node_ptr node = make_op_node(MAXPOOL);
        std::istringstream is(kSampleBytes);
        ASSERT_EQ(node->properties()->deserialize(is, version), ZUN_NN_SUCCESS) << version;
        expect_sample(pool_record(*node));
        // The reader has to stop exactly at the end of the record. In a graph file more data can
        // follow, and a leftover or overread byte would shift whatever is read next.
        EXPECT_EQ(is.peek(), std::char_traits<char>::eof()) << version;
    }
}

TEST(PoolProperties, CeilModeByteIsTheLast) {
    zun_nn_pool_properties p;
    // With one flag set on a default record, the single nonzero byte marks its place: 12 bytes of
    // empty lists, 16 of padding, 4 of activation and 1 for include_padding come first, so it is
    // the last of 34.
    p.ceil_mode() = true;
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    const std::string expected = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // three empty lists
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // padding
                                        0, 0, 0, 0, 0, 1});
    EXPECT_EQ(os.str(), expected);
}

TEST(PoolProperties, TruncatedRecordGivesIoStatus) {
    // The cuts end the stream at different depths: before anything, one byte into the first stride
    // entry, right after the padding type (36 bytes of lists plus 4), and with just the ceil mode
    // byte gone. The last one shows that even the final flag is required and not defaulted.
    for (size_t cut : {size_t{0}, size_t{5}, size_t{40}, kSampleBytes.size() - 1}) {
        zun_nn_pool_properties p;
        std::istringstream is(kSampleBytes.substr(0, cut));
        EXPECT_EQ(p.deserialize(is, 206), ZUN_NN_ERR_IO) << cut;
    }
}

TEST(PoolProperties, CloneCopiesEveryFieldBothFlagsIncluded) {
    zun_nn_pool_properties p;
    fill_sample(p);
    // The sample leaves ceil_mode at its default of false, so a clone that forgot the flag would
    // go unnoticed. It is set here, checked on the copy, and then cleared so that expect_sample
    // can compare the rest.
    p.ceil_mode() = true;
    std::unique_ptr<zun_nn_properties> copy(p.clone());
    auto* c = dynamic_cast<zun_nn_pool_properties*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->ceil_mode());
    c->ceil_mode() = false;
    expect_sample(*c);
}

TEST(PoolProperties, GraphFileRoundTrip) {
    zun_nn_node* pool = zun_test::make_named_op_node("pool", AVGPOOL, 1, 1, ZUN_NN_FLOAT32, {1, 1, 2, 2});
    ASSERT_NE(pool, nullptr);
    fill_sample(pool_record(*pool));
    // Turned on for the same reason as in the clone test: false is the default, so a file reader
    // that dropped the last byte could otherwise pass.
    pool_record(*pool).ceil_mode() = true;
    std::unique_ptr<zun_nn_graph> back = zun_test::graph_file_round_trip(pool);
    ASSERT_NE(back, nullptr);
    zun_nn_node* read = back->get_node_by_name("pool");
    ASSERT_NE(read, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_pool*>(read), nullptr);
    EXPECT_EQ(read->op_type(), AVGPOOL);
    auto& r = pool_record(*read);
    EXPECT_TRUE(r.ceil_mode());
    r.ceil_mode() = false;
    expect_sample(r);
}

// ---- shape inference ------------------------------------------------------

struct shape_case {
    const char* name;
    shape_t input;
    // Left empty, the order means that the test sets no annotation at all, which the row
    // no_annotation uses.
    std::vector<int32_t> order;
    std::vector<int> kernel;
    std::vector<int> stride;
    std::vector<int> dilation;
    pair_list pads;
    bool ceil_mode;
    // Status numbers as the tests below name them: 0 is success, 2 is ZUN_NN_ERR_UNSUPPORTED for
    // what ceil mode does not take, and 5 is ZUN_NN_ERR_INVALID for windows that can't be
    // computed.
    int status;
    shape_t output;  // when status is 0
};

// Per spatial axis the size is (in + before + after - dilation x (kernel - 1) - 1) / stride + 1,
// rounding the division down, or up in ceil mode. For k2s2 that is (5 - 1 - 1) / 2 + 1: 3 / 2
// rounds to 1 and gives 2, while k2s2_ceil rounds to 2 and gives 3.
const shape_case kShapeCases[] = {
    {"k2s2", {1, 3, 5, 5}, kNCHW, {2, 2}, {2, 2}, {1, 1}, {{0, 0}, {0, 0}}, false, 0, {1, 3, 2, 2}},
    {"k2s2_ceil", {1, 3, 5, 5}, kNCHW, {2, 2}, {2, 2}, {1, 1}, {{0, 0}, {0, 0}}, true, 0, {1, 3, 3, 3}},
    {"nhwc_pools_dims_1_and_2", {1, 5, 5, 3}, kNHWC, {2, 2}, {2, 2}, {1, 1}, {{0, 0}, {0, 0}}, false, 0,
     {1, 2, 2, 3}},
    {"stride1", {1, 3, 5, 5}, kNCHW, {2, 2}, {1, 1}, {1, 1}, {{0, 0}, {0, 0}}, false, 0, {1, 3, 4, 4}},
    {"stride1_ceil_same_size", {1, 3, 5, 5}, kNCHW, {2, 2}, {1, 1}, {1, 1}, {{0, 0}, {0, 0}}, true, 0,
     {1, 3, 4, 4}},
    // (5 + 1 + 1 - 1 - 1) / 1 + 1; a pad of 1 is not above half of kernel 2.
    {"ceil_pad_half_kernel_passes", {1, 3, 5, 5}, kNCHW, {2, 2}, {1, 1}, {1, 1}, {{1, 1}, {1, 1}}, true, 0,
     {1, 3, 6, 6}},
    {"ceil_pad_above_half_kernel", {1, 3, 5, 5}, kNCHW, {3, 3}, {1, 1}, {1, 1}, {{2, 2}, {2, 2}}, true, 2, {}},
    {"ceil_asymmetric_pads", {1, 3, 5, 5}, kNCHW, {2, 2}, {2, 2}, {1, 1}, {{0, 1}, {0, 1}}, true, 2, {}},
    // ceil(2 / 3) + 1 = 2, and (2 - 1) * 3 = 3 < 4.
    {"ceil_stride3_accepted", {1, 1, 4, 4}, kNCHW, {2, 2}, {3, 3}, {1, 1}, {{0, 0}, {0, 0}}, true, 0,
     {1, 1, 2, 2}},
    {"no_ceil_stride3", {1, 1, 4, 4}, kNCHW, {2, 2}, {3, 3}, {1, 1}, {{0, 0}, {0, 0}}, false, 0, {1, 1, 1, 1}},
    // out = 2 and (2 - 1) * 3 = 3 >= 3 + 0.
    {"ceil_last_window_outside", {1, 1, 3, 3}, kNCHW, {1, 1}, {3, 3}, {1, 1}, {{0, 0}, {0, 0}}, true, 2, {}},
    // H: (5 + 2 + 2 - 2 - 1) / 2 + 1 = 4, W: (6 + 1 + 0 - 2 - 1) / 2 + 1 = 3.
    {"padded", {2, 4, 5, 6}, kNCHW, {3, 3}, {2, 2}, {1, 1}, {{2, 2}, {1, 0}}, false, 0, {2, 4, 4, 3}},
    // (7 - 2 * 2 - 1) / 1 + 1.
    {"dilated", {1, 1, 7, 7}, kNCHW, {3, 3}, {1, 1}, {2, 2}, {{0, 0}, {0, 0}}, false, 0, {1, 1, 3, 3}},
    {"no_pairs_means_no_padding", {1, 3, 5, 5}, kNCHW, {2, 2}, {2, 2}, {1, 1}, {}, false, 0, {1, 3, 2, 2}},
    {"one_spatial_dim", {2, 3, 9}, {0, 1, 2}, {3}, {3}, {1}, {{0, 0}}, false, 0, {2, 3, 3}},
    {"three_spatial_dims", {1, 2, 4, 6, 8}, {0, 1, 2, 3, 4}, {2, 3, 4}, {2, 3, 4}, {1, 1, 1}, {}, false, 0,
     {1, 2, 2, 2, 2}},
    // A window exactly as wide as its padded input has one position.
    {"window_fills_padded_input", {1, 1, 2, 2}, kNCHW, {3, 3}, {1, 1}, {1, 1}, {{1, 0}, {0, 1}}, false, 0,
     {1, 1, 1, 1}},
    // Refused records.
    {"empty_kernel", {1, 3, 5, 5}, kNCHW, {}, {}, {}, {}, false, 5, {}},
    {"stride_count_differs", {1, 3, 5, 5}, kNCHW, {2, 2}, {2}, {1, 1}, {}, false, 5, {}},
    {"kernel_count_not_rank_minus_2", {1, 3, 5, 5}, kNCHW, {2}, {2}, {1}, {}, false, 5, {}},
    {"short_dilation", {1, 3, 5, 5}, kNCHW, {2, 2}, {2, 2}, {1}, {}, false, 5, {}},
    {"short_pairs", {1, 3, 5, 5}, kNCHW, {2, 2}, {2, 2}, {1, 1}, {{0, 0}}, false, 5, {}},
    {"zero_stride", {1, 3, 5, 5}, kNCHW, {2, 2}, {2, 0}, {1, 1}, {}, false, 5, {}},
    {"negative_stride", {1, 3, 5, 5}, kNCHW, {2, 2}, {-1, 2}, {1, 1}, {}, false, 5, {}},
    {"zero_kernel", {1, 3, 5, 5}, kNCHW, {0, 2}, {1, 1}, {1, 1}, {}, false, 5, {}},
    {"negative_kernel", {1, 3, 5, 5}, kNCHW, {2, -3}, {1, 1}, {1, 1}, {}, false, 5, {}},
    // (2 - 4 - 1) / 2 + 1 would give 0: the window does not fit at all.
    {"window_wider_than_input", {1, 1, 2, 2}, kNCHW, {5, 5}, {2, 2}, {1, 1}, {}, false, 5, {}},
    {"dilated_window_wider_than_input", {1, 1, 4, 4}, kNCHW, {3, 3}, {1, 1}, {2, 2}, {}, false, 5, {}},
    {"window_wider_in_ceil_mode", {1, 1, 2, 2}, kNCHW, {3, 3}, {2, 2}, {1, 1}, {}, true, 5, {}},
    // An annotation that does not single out N and C leaves three spatial
    // dimensions for two kernel entries.
    {"annotation_without_channel", {1, 3, 5, 5}, {0, 0, 2, 3}, {2, 2}, {2, 2}, {1, 1}, {}, false, 5, {}},
    {"no_annotation", {1, 3, 5, 5}, {}, {2, 2}, {2, 2}, {1, 1}, {}, false, 5, {}},
};

class PoolShape : public ::testing::TestWithParam<shape_case> {};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const shape_case& c, std::ostream* os) { *os << c.name; }

// Runs each row through both op types, since average and max pooling share one shape rule. Beside
// the status it checks the three things a caller sees: the changed flag, the output's valid flag
// and its shape.
TEST_P(PoolShape, OutputShapeOrStatus) {
    const shape_case& c = GetParam();
    for (zun_nn_op_type op : {AVGPOOL, MAXPOOL}) {
        node_ptr node = make_op_node(op);
        zun_nn_tensor* in = attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, c.input));
        zun_nn_tensor* out = attach_unknown_output(*node);
        if (!c.order.empty()) {
            annotate(*node, c.order);
        }
        set_window(pool_record(*node), c.kernel, c.stride, c.dilation, c.pads, c.ceil_mode);
        // Starts as true so that a refusal has to clear it; a call that returned early without
        // writing the flag would fail the check below.
        bool changed = true;
        ::testing::internal::CaptureStdout();
        // The refusal lines are captured just to keep the test output quiet and are then dropped.
        // Their wording is checked in the PoolShapeRefusal tests.
        const int status = node->infer_shape(changed);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, c.status) << op;
        EXPECT_EQ(changed, c.status == 0);
        // On refusal the shape is filled in but not marked valid, so the flag and not the contents
        // tells whether a shape may be used.
        EXPECT_EQ(out->valid_shape(), c.status == 0);
        if (c.status == 0) {
            EXPECT_EQ(out->shape(), c.output);
        } else {
            // Refusals leave a copy of the input's shape behind.
            EXPECT_EQ(out->shape(), in->shape());
        }
    }
}

// GoogleTest accepts letters, digits and underscores in the names of test instances, and the row
// names in this table keep to that. A new row needs a unique name of the same kind.
INSTANTIATE_TEST_SUITE_P(Cases, PoolShape, ::testing::ValuesIn(kShapeCases), zun_test_row_name());

// A row for a ceil mode refusal whose log line matters. The message is searched for as a
// substring, so it need not include what the log prints around it.
struct refusal_case {
    const char* name;
    std::vector<int> kernel;
    std::vector<int> stride;
    pair_list pads;
    shape_t input;
    std::string message;
};

TEST(PoolShapeRefusal, CeilModeRefusalsAreLoggedWithTheirValues) {
    // The values in brackets come from the first axis refused: (0, 1) is its pad pair and (3, 2)
    // its kernel and pad, where half of 3 rounds down to 1 and 2 is above it. For the last row the
    // output is ceil(2 / 3) + 1 = 2, and (2 - 1) x 3 reaches the input's 3.
    const refusal_case cases[] = {
        {"asymmetric", {2, 2}, {2, 2}, {{0, 1}, {0, 1}}, {1, 1, 5, 5},
         "Ceiling mode with asymmetric padding is not supported: (0, 1)"},
        {"half kernel", {3, 3}, {1, 1}, {{2, 2}, {2, 2}}, {1, 1, 5, 5},
         "Ceiling mode with pad greater than or equal to half of kernel size is not supported: (3, 2)"},
        {"outside", {1, 1}, {3, 3}, {{0, 0}, {0, 0}}, {1, 1, 3, 3},
         "Ceiling mode with (output_dim - 1) * stride >= input_dim + padding is currently not supported. Under "
         "this condition, current ONNX behavior results in kernels pooling in padding regions (operating "
         "completely outside of the original data)"},
    };
    for (const refusal_case& c : cases) {
        node_ptr node = make_op_node(MAXPOOL);
        attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, c.input));
        attach_unknown_output(*node);
        annotate(*node, kNCHW);
        set_window(pool_record(*node), c.kernel, c.stride, {1, 1}, c.pads, true);
        bool changed = true;
        int status = 0;
        const std::string log = captured_run([&] { return node->infer_shape(changed); }, status);
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED) << c.name;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
        EXPECT_FALSE(changed);
    }
}

TEST(PoolShapeRefusal, MissingTensorsAndForeignRecord) {
    node_ptr node = make_op_node(AVGPOOL);
    bool changed = true;
    // The node is built up step by step: first no tensors, then an input without an output, then
    // both with a record of the wrong class, and at last no record. Each stage must give a status
    // rather than dereference what is absent.
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 1, 4, 4}));
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Both tensors are in place by now, so the record's class is what makes this call fail.
    node->set_properties(new zun_nn_axis_properties());
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(out->valid_shape());
    node->set_properties(nullptr);
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
}

TEST(PoolShapeRefusal, UnknownInputShapeWaits) {
    node_ptr node = make_op_node(MAXPOOL);
    zun_nn_tensor* in = attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 1, 4, 4}));
    // The dimensions stay at {1, 1, 4, 4} and just the flag is cleared. Inference must go by the
    // flag, as the numbers alone look usable.
    in->valid_shape() = false;
    zun_nn_tensor* out = attach_unknown_output(*node);
    annotate(*node, kNCHW);
    // A zero stride would be refused, but only once the input is known.
    set_window(pool_record(*node), {2, 2}, {0, 0}, {1, 1}, {});
    bool changed = true;
    // A status of its own separates waiting from refusal: the node may succeed later, once its
    // input is known. The output's shape stays empty here, whereas a refused window leaves a copy
    // of the input's shape in it.
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(out->valid_shape());
    EXPECT_TRUE(out->shape().empty());
}

TEST(PoolShapeRefusal, KnownOutputShapeIsNeverRevised) {
    node_ptr node = make_op_node(MAXPOOL);
    zun_nn_tensor* in = attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 1, 4, 4}));
    zun_nn_tensor* out = attach_unknown_output(*node);
    annotate(*node, kNCHW);
    set_window(pool_record(*node), {2, 2}, {2, 2}, {1, 1}, {});
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    ASSERT_TRUE(changed);
    EXPECT_EQ(out->shape(), (shape_t{1, 1, 2, 2}));
    // An 8 x 8 input would give (8 - 1 - 1) / 2 + 1 = 4 per axis. The output is already marked
    // valid, so the second call succeeds, reports no change and keeps 2 x 2. To infer again, the
    // output's valid flag would have to be cleared first.
    in->shape() = {1, 1, 8, 8};
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (shape_t{1, 1, 2, 2}));
}

// ---- global average pooling -----------------------------------------------

TEST(GlobalAveragePool, CompletesTheRecordAndKeepsNAndC) {
    // No annotation and no window are set, so inference has to supply both: the order becomes the
    // identity for rank 4, and the kernel takes the spatial sizes 7 and 9.
    node_ptr node = make_op_node(GLOBAL_AVERAGE_POOL);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 8, 7, 9}));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Kept for comparing addresses and not read through afterwards, because inference replaces the
    // record it points to.
    zun_nn_properties* before = node->properties();
    pool_record(*node).include_padding() = true;
    // These pads have no say in the output's size. Under the ordinary rule a 7 x 9 kernel with
    // them would give (7 + 2 - 6 - 1) / 1 + 1 = 3 by (9 + 4 - 8 - 1) / 1 + 1 = 5 windows, yet the
    // result is 1 x 1 and the pads are just carried over.
    pool_record(*node).padding().pads = {{1, 1}, {2, 2}};
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(out->valid_shape());
    EXPECT_EQ(out->shape(), (shape_t{1, 8, 1, 1}));
    // A new record replaced the old one; what was not completed was copied.
    EXPECT_NE(node->properties(), before);
    const auto& r = pool_record(*node);
    EXPECT_EQ(r.kernel(), (std::vector<int>{7, 9}));
    EXPECT_EQ(r.stride(), (std::vector<int>{1, 1}));
    EXPECT_EQ(r.dilation(), (std::vector<int>{1, 1}));
    EXPECT_TRUE(r.include_padding());
    EXPECT_EQ(r.padding().pads, (pair_list{{1, 1}, {2, 2}}));
    // The unset annotation became the identity on both op ports.
    EXPECT_EQ(node->get_shape_annotation(0).order, kNCHW);
    EXPECT_EQ(node->get_shape_annotation(1).order, kNCHW);
}

TEST(GlobalAveragePool, ChannelsLastInput) {
    node_ptr node = make_op_node(GLOBAL_AVERAGE_POOL);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 7, 9, 8}));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // With this order the spatial sizes come from dimensions 1 and 2 and the 8 channels from the
    // last one. An annotation of full length is kept as given instead of being replaced by the
    // identity.
    annotate(*node, kNHWC);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (shape_t{2, 1, 1, 8}));
    EXPECT_EQ(pool_record(*node).kernel(), (std::vector<int>{7, 9}));
    EXPECT_EQ(node->get_shape_annotation(0).order, kNHWC);
}

TEST(GlobalAveragePool, ThreeDimensionalInput) {
    node_ptr node = make_op_node(GLOBAL_AVERAGE_POOL);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 4, 10}));
    // One spatial dimension gives window lists of one entry each. The rank less two sets their
    // length, so nothing here may assume height and width.
    zun_nn_tensor* out = attach_unknown_output(*node);
    annotate(*node, {0, 1});  // counts 0, 1: completed to the identity
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (shape_t{2, 4, 1}));
    EXPECT_EQ(pool_record(*node).kernel(), (std::vector<int>{10}));
    EXPECT_EQ(pool_record(*node).stride(), (std::vector<int>{1}));
    EXPECT_EQ(node->get_shape_annotation(0).order, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(node->get_shape_annotation(1).order, (std::vector<int32_t>{0, 1, 2}));
}

TEST(GlobalAveragePool, RankTwoInputIsRefusedBeforeTheOutputIsTouched) {
    node_ptr node = make_op_node(GLOBAL_AVERAGE_POOL);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {4, 8}));
    // Unlike the refused windows in PoolShape, this refusal comes before any copy of the input's
    // shape, so the output must still be empty afterwards and the record not yet completed.
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = true;
    int status = 0;
    const std::string log = captured_run([&] { return node->infer_shape(changed); }, status);
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_NE(log.find("Minimum input tensor dimensions for global average pool is 3"), std::string::npos);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(out->shape().empty());
    EXPECT_FALSE(out->valid_shape());
    EXPECT_TRUE(pool_record(*node).kernel().empty());
}

TEST(GlobalAveragePool, ASecondCallKeepsTheCompletedRecord) {
    node_ptr node = make_op_node(GLOBAL_AVERAGE_POOL);
    auto* pool = dynamic_cast<zun_nn_node_pool*>(node.get());
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 8, 7, 9}));
    // The completion step is called directly, with the rank as its argument, to show when it runs
    // again. infer_shape() reaches the same result for a global average pool.
    ASSERT_EQ(pool->set_global_average_pool_properties(4), ZUN_NN_SUCCESS);
    zun_nn_properties* completed = node->properties();
    // A kernel that completion would not produce for a 7 x 9 input serves as a marker: if it is
    // still there after the next call, the record was left alone. The unchanged address confirms
    // that no new record was made.
    pool_record(*node).kernel() = {3, 3};
    ASSERT_EQ(pool->set_global_average_pool_properties(4), ZUN_NN_SUCCESS);
    EXPECT_EQ(node->properties(), completed);
    EXPECT_EQ(pool_record(*node).kernel(), (std::vector<int>{3, 3}));
    // With only one of stride and dilation set the record is completed anew.
    pool_record(*node).dilation().clear();
    // Clearing one list is enough to count as incomplete. The marker kernel {3, 3} is then
    // overwritten with {7, 9}, so a kernel set by hand lasts only while both stride and dilation
    // are filled in.
    ASSERT_EQ(pool->set_global_average_pool_properties(4), ZUN_NN_SUCCESS);
    EXPECT_EQ(pool_record(*node).kernel(), (std::vector<int>{7, 9}));
    EXPECT_EQ(pool_record(*node).dilation(), (std::vector<int>{1, 1}));
}

TEST(GlobalAveragePool, AnnotationOfAnotherLengthThatIsNotACountIsRefused) {
    node_ptr node = make_op_node(GLOBAL_AVERAGE_POOL);
    auto* pool = dynamic_cast<zun_nn_node_pool*>(node.get());
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 8, 7, 9}));
    // Three entries for a rank of 4. An order that just counts up, such as {0, 1}, can be extended
    // to the identity, but {0, 2, 1} swaps dimensions and leaves no clear place for the fourth.
    node->set_shape_annotation(0, annotation_of({0, 2, 1}));
    EXPECT_EQ(pool->set_global_average_pool_properties(4), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(pool_record(*node).kernel().empty());
    node->set_properties(new zun_nn_axis_properties());
    // A good annotation is put back so that the foreign record alone accounts for the second
    // refusal.
    node->set_shape_annotation(0, annotation_of(kNCHW));
    EXPECT_EQ(pool->set_global_average_pool_properties(4), ZUN_NN_ERR_INVALID);
}

TEST(GlobalAveragePool, UnknownInputShapeWaitsWithoutCompletingTheRecord) {
    node_ptr node = make_op_node(GLOBAL_AVERAGE_POOL);
    zun_nn_tensor* in = attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 8, 7, 9}));
    in->valid_shape() = false;
    attach_unknown_output(*node);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    // Completing now would fix the kernel from sizes not yet known, and a completed record is kept
    // by later calls, so a wrong kernel could stay. The lists must therefore still be empty.
    EXPECT_TRUE(pool_record(*node).kernel().empty());
    EXPECT_TRUE(pool_record(*node).stride().empty());
    // The same node succeeds once the flag is set, which shows that the earlier wait left nothing
    // behind to block a retry.
    in->valid_shape() = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(pool_record(*node).kernel(), (std::vector<int>{7, 9}));
}

// ---- folding ----------------------------------------------------------------

// A pooling node with a constant float input of the given shape and values,
// shape inferred.
node_ptr float_pool(zun_nn_op_type op, const shape_t& shape, const std::vector<float>& values,
                    const std::vector<int32_t>& order, std::vector<int> kernel, std::vector<int> stride,
                    std::vector<int> dilation, pair_list pads) {
    node_ptr node = make_op_node(op);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, shape, values));
    attach_unknown_output(*node);
    annotate(*node, order);
    // A global average pool gets its window from inference, so the window arguments are ignored
    // for it and its rows leave them empty.
    if (op != GLOBAL_AVERAGE_POOL) {
        set_window(pool_record(*node), std::move(kernel), std::move(stride), std::move(dilation), std::move(pads));
    }
    bool changed = false;
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so can't stand
    // in a function that returns a node. A failed inference is reported, and the helper carries
    // on.
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    set_default_layout(*node);
    return node;
}

// Counts up from the given first value in steps of one: iota(4) is 0 .. 3 and iota(9, 1) is 1 ..
// 9. Whole numbers this small are exact in a float, so sums over them are too.
std::vector<float> iota(size_t n, float first = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = first + static_cast<float>(i);
    }
    return v;
}

struct float_fold_case {
    const char* name;
    zun_nn_op_type op;
    shape_t input;
    std::vector<float> values;
    std::vector<int> kernel;
    std::vector<int> stride;
    std::vector<int> dilation;
    pair_list pads;
    shape_t output;
    std::vector<float> expected;
    // Last and defaulted, so rows that don't mention it leave the padding out of the count. Rows
    // that divide by the full window size say true.
    bool include_padding = false;
};

// The lowest finite float, from which the maximum starts. It is what a window stores when no value
// in it beats the start.
const float kLowest = -3.4028235e38f;

// Expected values follow from the windows: the first one in a 4 x 4 grid of 0 .. 15 holds 0, 1, 4
// and 5, so its maximum is 5 and its average 10 / 4 = 2.5. Quotients are written as divisions,
// such as 4.0f / 9, so that they round as floats do.
const float_fold_case kFloatFolds[] = {
    // 4x4 of 0..15 in 2x2 windows.
    {"max", MAXPOOL, {1, 1, 4, 4}, iota(16), {2, 2}, {2, 2}, {1, 1}, {}, {1, 1, 2, 2}, {5, 7, 13, 15}},
    {"avg", AVGPOOL, {1, 1, 4, 4}, iota(16), {2, 2}, {2, 2}, {1, 1}, {}, {1, 1, 2, 2}, {2.5f, 4.5f, 10.5f, 12.5f}},
    // 3x3 of 1..9 with one pad all round, padding included: each window
    // holds 1, 2, 2 and 4 cells of the input; the average divides by 4 all
    // the same.
    {"avg_padded", AVGPOOL, {1, 1, 3, 3}, iota(9, 1), {2, 2}, {2, 2}, {1, 1}, {{1, 1}, {1, 1}}, {1, 1, 2, 2},
     {0.25f, 1.25f, 2.75f, 7.0f}, true},
    // Ones, 3x3 windows, stride 1, one pad all round, padding included: the
    // corners hold 4 cells, the edges 6, the centre 9.
    {"avg_ones_padding_included", AVGPOOL, {1, 1, 3, 3}, std::vector<float>(9, 1.0f), {3, 3}, {1, 1}, {1, 1},
     {{1, 1}, {1, 1}}, {1, 1, 3, 3},
     {4.0f / 9, 6.0f / 9, 4.0f / 9, 6.0f / 9, 1.0f, 6.0f / 9, 4.0f / 9, 6.0f / 9, 4.0f / 9}, true},
    // An after pad that no window reaches: 4 in 2x2 steps with (0, 1)
    // gives 2 windows, both inside; folded without include_padding.
    {"avg_after_pad_unreached", AVGPOOL, {1, 1, 1, 4}, iota(4), {1, 2}, {1, 2}, {1, 1}, {{0, 0}, {0, 1}},
     {1, 1, 1, 2}, {0.5f, 2.5f}},
    // Without include_padding each window divides by the cells of the input
    // it holds: ones average to 1.0 everywhere, where counting the padding
    // gives 4 / 9 and 6 / 9 at corners and edges (the row above).
    {"avg_ones_padding_left_out", AVGPOOL, {1, 1, 3, 3}, std::vector<float>(9, 1.0f), {3, 3}, {1, 1}, {1, 1},
     {{1, 1}, {1, 1}}, {1, 1, 3, 3}, std::vector<float>(9, 1.0f)},
    // A trailing window only: 0 .. 4 in steps of 2 with an after pad of 1
    // gives windows {0, 1}, {2, 3} and {4}: 0.5, 2.5 and 4 / 1.
    {"avg_trailing_window_padding_left_out", AVGPOOL, {1, 1, 1, 5}, iota(5), {1, 2}, {1, 2}, {1, 1},
     {{0, 0}, {0, 1}}, {1, 1, 1, 3}, {0.5f, 2.5f, 4.0f}},
    // 1 .. 9 in 2 x 2 windows, stride 1, one pad all round: window o covers
    // rows (and columns) o - 1 and o, of which {0}, {0, 1}, {1, 2}, {2} lie
    // inside; e.g. (1 + 2) / 2 = 1.5, (1 + 2 + 4 + 5) / 4 = 3, 1 / 1.
    {"avg_overlapping_padding_left_out", AVGPOOL, {1, 1, 3, 3}, iota(9, 1), {2, 2}, {1, 1}, {1, 1},
     {{1, 1}, {1, 1}}, {1, 1, 4, 4}, {1, 1.5f, 2.5f, 3, 2.5f, 3, 4, 4.5f, 5.5f, 6, 7, 7.5f, 7, 7.5f, 8.5f, 9}},
    // The cells outside are no zeros for the maximum.
    {"max_padded_negative", MAXPOOL, {1, 1, 3, 3}, {-1, -2, -3, -4, -5, -6, -7, -8, -9}, {2, 2}, {2, 2}, {1, 1},
     {{1, 1}, {1, 1}}, {1, 1, 2, 2}, {-1, -2, -4, -5}},
    // Two channels, overlapping windows (stride 1).
    {"max_overlapping", MAXPOOL, {1, 2, 2, 3}, {1, 9, 2, 3, 4, 0, -1, -2, -3, -4, -5, -6}, {2, 2}, {1, 1}, {1, 1},
     {}, {1, 2, 1, 2}, {9, 9, -1, -2}},
    // Dilation 2 along W: windows {0, 2}, {1, 3}, {2, 4}.
    {"max_dilated", MAXPOOL, {1, 1, 1, 5}, {1, 5, 2, 4, 3}, {1, 2}, {1, 1}, {1, 2}, {}, {1, 1, 1, 3}, {2, 5, 3}},
    // The average ignores dilation: windows {0, 1}, {1, 2}, {2, 3} (the shape
    // rule still used it).
    {"avg_ignores_dilation", AVGPOOL, {1, 1, 1, 5}, {1, 5, 2, 4, 3}, {1, 2}, {1, 1}, {1, 2}, {}, {1, 1, 1, 3},
     {3.0f, 3.5f, 3.0f}},
    {"global_average", GLOBAL_AVERAGE_POOL, {1, 2, 2, 3}, {1, 2, 3, 4, 5, 6, -6, 0, 0, 0, 0, 0}, {}, {}, {}, {},
     {1, 2, 1, 1}, {3.5f, -1.0f}},
};

class PoolFloatFold : public ::testing::TestWithParam<float_fold_case> {};
void PrintTo(const float_fold_case& c, std::ostream* os) { *os << c.name; }

TEST_P(PoolFloatFold, ComputesTheWindows) {
    const float_fold_case& c = GetParam();
    node_ptr node = float_pool(c.op, c.input, c.values, kNCHW, c.kernel, c.stride, c.dilation, c.pads);
    // Set after float_pool has inferred the shape, with the flag still false at that point. The
    // size does not depend on it, but inference refuses a window without input cells when it is
    // false, so each row needs windows that touch the input.
    pool_record(*node).include_padding() = c.include_padding;
    zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_EQ(out->shape(), c.output);
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    // Folding marks the output as constant, and that flag is how later stages can tell a folded
    // result; the refusal tests check that it stays clear.
    EXPECT_NE(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    // The comparison is exact, with no tolerance, so a kernel that sums or divides in another
    // order may fail here by one rounding step.
    EXPECT_EQ(zun_test::read_values<float>(*out), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolFloatFold, ::testing::ValuesIn(kFloatFolds), zun_test_row_name());

TEST(PoolFold, ChannelsLastFoldVisitsEveryOutputElement) {
    // input[0, h, w, c] = 100 c + 10 h + w, stored N, H, W, C.
    std::vector<float> values;
    // The channel loop is the innermost, which matches the order the values are stored in. The
    // hundreds digit then names the channel, the tens digit the row and the units digit the
    // column, so a misread index shows in the expected numbers.
    for (int h = 0; h < 5; ++h) {
        for (int w = 0; w < 5; ++w) {
            for (int c = 0; c < 3; ++c) {
                values.push_back(static_cast<float>(100 * c + 10 * h + w));
            }
        }
    }
    // A 5 x 5 plane in 2 x 2 steps gives two windows per axis, and the last row and column are not
    // reached. Window (1, 1) covers rows and columns 2 and 3, hence 33 as its largest cell in
    // channel 0.
    node_ptr node = float_pool(MAXPOOL, {1, 5, 5, 3}, values, kNHWC, {2, 2}, {2, 2}, {1, 1}, {});
    zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_EQ(out->shape(), (shape_t{1, 2, 2, 3}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    // The largest cell of window (oy, ox) is (2 oy + 1, 2 ox + 1).
    const std::vector<float> expected{11, 111, 211, 13, 113, 213, 31, 131, 231, 33, 133, 233};
    EXPECT_EQ(zun_test::read_values<float>(*out), expected);
}

TEST(PoolFold, NegativeAnnotationEntriesCountFromTheRank) {
    // The entry -1 stands for -1 + 4 = 3, so the order equals kNHWC. Both shape inference and
    // folding must resolve it; using it directly as an index would read outside the shape.
    node_ptr node = float_pool(MAXPOOL, {1, 2, 2, 1}, {4, 1, 2, 3}, {0, -1, 1, 2}, {2, 2}, {2, 2}, {1, 1}, {});
    zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_EQ(out->shape(), (shape_t{1, 1, 1, 1}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_values<float>(*out), std::vector<float>{4});
}

TEST(PoolFold, NanNeverWinsTheMaximum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first window holds NaN, 1, 3 and 2, and the second nothing but NaN. Comparing with NaN
    // is false, so it can't displace the running maximum: the first gives 3 and the second keeps
    // the starting value, even though its first cell is a NaN.
    node_ptr node = float_pool(MAXPOOL, {1, 1, 2, 4}, {nan, 1, nan, nan, 3, 2, nan, nan}, kNCHW, {2, 2}, {2, 2},
                               {1, 1}, {});
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    const std::vector<float> got = zun_test::read_values<float>(*node->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], 3.0f);
    EXPECT_EQ(got[1], kLowest);
}

TEST(PoolFold, EmptyKernelBecomesOneByOne) {
    node_ptr node = make_op_node(AVGPOOL);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 2, 2}, {1, 2, 3, 4}));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Shape inference refuses an empty kernel, so the output's shape is set by hand to reach
    // forward(). A 1 x 1 window at stride 1 keeps the 2 x 2 size.
    out->shape() = {1, 1, 2, 2};
    out->valid_shape() = true;
    set_default_layout(*node);
    annotate(*node, kNCHW);
    // Kernel, dilation and pads stay empty. Averaging does not use the dilation, and missing pads
    // count as zero, so a stride is enough here.
    pool_record(*node).stride() = {1, 1};
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    // Folding writes the substituted kernel back into the record, so forward() changes the node's
    // properties as well as its output.
    EXPECT_EQ(pool_record(*node).kernel(), (std::vector<int>{1, 1}));
    EXPECT_EQ(zun_test::read_values<float>(*out), (std::vector<float>{1, 2, 3, 4}));
}

// A setup that forward() must turn down. The output's shape and both element types are given here
// directly, as inference would stop several of these rows before folding was tried.
struct fold_refusal {
    const char* name;
    shape_t input;
    shape_t output;
    std::vector<int32_t> order;
    std::vector<int> kernel;
    std::vector<int> stride;
    std::vector<int> dilation;
    pair_list pads;
    zun_nn_data_type input_type;
    zun_nn_data_type output_type;
    // As in the shape table, 5 is for a malformed window, rank or annotation and 2 for element
    // types that the pooling kernels don't take.
    int status;
};

// Apart from its own defect each row keeps to a plain 2 x 2 window in steps of 2, so the status
// points to that one thing. Max pooling is used throughout because, unlike averaging, it also
// needs the dilation list.
const fold_refusal kFoldRefusals[] = {
    {"three_dims", {1, 4, 4}, {1, 2, 2}, {0, 1, 2}, {2, 2}, {2, 2}, {1, 1}, {}, ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, 5},
    {"rank_mismatch", {1, 1, 4, 4}, {1, 2, 2}, kNCHW, {2, 2}, {2, 2}, {1, 1}, {}, ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, 5},
    {"three_kernel_entries", {1, 1, 4, 4}, {1, 1, 2, 2}, kNCHW, {2, 2, 1}, {2, 2}, {1, 1}, {}, ZUN_NN_FLOAT32,
     ZUN_NN_FLOAT32, 5},
    {"one_pad_pair", {1, 1, 4, 4}, {1, 1, 2, 2}, kNCHW, {2, 2}, {2, 2}, {1, 1}, {{0, 0}}, ZUN_NN_FLOAT32,
     ZUN_NN_FLOAT32, 5},
    {"three_entry_annotation", {1, 1, 4, 4}, {1, 1, 2, 2}, {0, 1, 2}, {2, 2}, {2, 2}, {1, 1}, {}, ZUN_NN_FLOAT32,
     ZUN_NN_FLOAT32, 5},
    {"annotation_not_a_permutation", {1, 1, 4, 4}, {1, 1, 2, 2}, {0, 1, 2, 2}, {2, 2}, {2, 2}, {1, 1}, {},
     ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, 5},
    {"one_stride_entry", {1, 1, 4, 4}, {1, 1, 2, 2}, kNCHW, {2, 2}, {2}, {1, 1}, {}, ZUN_NN_FLOAT32, ZUN_NN_FLOAT32,
     5},
    {"no_dilation_for_max", {1, 1, 4, 4}, {1, 1, 2, 2}, kNCHW, {2, 2}, {2, 2}, {}, {}, ZUN_NN_FLOAT32,
     ZUN_NN_FLOAT32, 5},
    {"zero_kernel_entry", {1, 1, 4, 4}, {1, 1, 2, 2}, kNCHW, {0, 2}, {2, 2}, {1, 1}, {}, ZUN_NN_FLOAT32,
     ZUN_NN_FLOAT32, 5},
    {"uint8", {1, 1, 4, 4}, {1, 1, 2, 2}, kNCHW, {2, 2}, {2, 2}, {1, 1}, {}, ZUN_NN_UINT8, ZUN_NN_UINT8, 2},
    {"int8_to_int16", {1, 1, 4, 4}, {1, 1, 2, 2}, kNCHW, {2, 2}, {2, 2}, {1, 1}, {}, ZUN_NN_INT8, ZUN_NN_INT16, 2},
    {"float_to_int8", {1, 1, 4, 4}, {1, 1, 2, 2}, kNCHW, {2, 2}, {2, 2}, {1, 1}, {}, ZUN_NN_FLOAT32, ZUN_NN_INT8, 2},
};

class PoolFoldRefusal : public ::testing::TestWithParam<fold_refusal> {};
void PrintTo(const fold_refusal& c, std::ostream* os) { *os << c.name; }

TEST_P(PoolFoldRefusal, NotFolded) {
    const fold_refusal& c = GetParam();
    // Both tensors get the same encoding with scale 1 and offset 0, so that a bad scale, which has
    // a status of its own, is not what stops the rows with mismatched types.
    const zun_nn_quant q(ZUN_NN_QUANT_TF8, 1.0f, 0, true, false);
    node_ptr node = make_op_node(MAXPOOL);
    attach_input(*node, 0, zun_test::make_tensor(c.input_type, c.input, q));
    zun_nn_tensor* out = attach_unknown_output(*node, c.output_type, 0, q);
    out->shape() = c.output;
    out->valid_shape() = true;
    set_default_layout(*node);
    // Folding takes its order from the input's op port, so setting that one is enough for the
    // annotation rows to be refused.
    node->set_shape_annotation(0, annotation_of(c.order));
    set_window(pool_record(*node), c.kernel, c.stride, c.dilation, c.pads);
    // Starts as true so that the refusal must clear it. The constant flag is checked too, because
    // an output marked constant without computed values would be taken for a result.
    bool done = true;
    EXPECT_EQ(node->forward(done), c.status);
    EXPECT_FALSE(done);
    EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolFoldRefusal, ::testing::ValuesIn(kFoldRefusals), zun_test_row_name());

TEST(PoolFold, MissingTensorOrRecord) {
    node_ptr node = make_op_node(AVGPOOL);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    attach_input(*node, 0, zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 1, 2, 2}));
    attach_unknown_output(*node);
    // Both tensors are attached by now, so the missing record is what this second call reports.
    node->set_properties(nullptr);
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
}

// ---- integer folding, worked out by hand ------------------------------------

zun_nn_quant tf8(float scale, int offset) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, offset, true, false); }

// A 4-D integer pooling node with given encodings, shape inferred.
template <typename T>
node_ptr int_pool(zun_nn_op_type op, zun_nn_data_type type, const shape_t& shape, const std::vector<T>& values,
                  const zun_nn_quant& in_q, const zun_nn_quant& out_q, std::vector<int> kernel,
                  std::vector<int> stride, pair_list pads = {}) {
    // The element type T must be the one that the data type argument names, since the values are
    // stored as T. The same encoding type is expected on both sides, and the dilation is fixed at
    // 1.
    node_ptr node = make_op_node(op);
    attach_input(*node, 0, zun_test::make_tensor<T>(type, shape, values, in_q));
    attach_unknown_output(*node, type, 0, out_q);
    annotate(*node, kNCHW);
    if (op != GLOBAL_AVERAGE_POOL) {
        set_window(pool_record(*node), std::move(kernel), std::move(stride), {1, 1}, std::move(pads));
    }
    bool changed = false;
    // Reported with EXPECT because this function returns a node. The default layout that follows
    // needs the rank this call gives the output.
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    set_default_layout(*node);
    return node;
}

// Folds the node and reads its output as T, which must match the tensor's element type. The result
// is written into the node, so a test that needs another setup builds a new one first.
template <typename T>
std::vector<T> fold(zun_nn_node& node) {
    bool done = false;
    EXPECT_EQ(node.forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    return zun_test::read_values<T>(*node.get_tensor(ZUN_NN_PORT_OUTPUT, 0));
}

// Windows of a 2x6 int8 input in 2x2 steps: {10, -128, 3, -7}, {127, 50,
// 101, 99} and {-120, -128, -110, -101}.
const std::vector<int8_t> kInt8Rows{10, -128, 127, 50, -120, -128, 3, -7, 101, 99, -110, -101};

TEST(PoolIntegerFold, Int8MaxWithEqualEncodingsReturnsTheLargestStoredValueClamped) {
    const zun_nn_quant q = tf8(0.5f, 4);
    node_ptr node = int_pool<int8_t>(MAXPOOL, ZUN_NN_INT8, {1, 1, 2, 6}, kInt8Rows, q, q, {2, 2}, {2, 2});
    // Within the whole grid: roundf((m + 4) * 1) - 4 = m.
    EXPECT_EQ(fold<int8_t>(*node), (std::vector<int8_t>{10, 127, -101}));

    // Built anew because the first node's output already holds a folded result.
    node = int_pool<int8_t>(MAXPOOL, ZUN_NN_INT8, {1, 1, 2, 6}, kInt8Rows, q, q, {2, 2}, {2, 2});
    zun_nn_quant_tf& out_enc = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization().encoding;
    // The output range is narrowed by hand to -100 .. 100, inside what int8 can hold. The clamp
    // must follow the encoding and not the type: 127 becomes 100 and -101 becomes -100, while 10
    // passes through.
    out_enc.qmin = -100;
    out_enc.qmax = 100;
    EXPECT_EQ(fold<int8_t>(*node), (std::vector<int8_t>{10, 100, -100}));
}

TEST(PoolIntegerFold, Int8MaxRequantizesOntoTheOutputGrid) {
    // s_in / s_out = 2: (10 + 2) * 2 + 1 = 25; (127 + 2) * 2 + 1 = 259 -> 127;
    // (-101 + 2) * 2 + 1 = -197 -> -128.
    node_ptr node =
        int_pool<int8_t>(MAXPOOL, ZUN_NN_INT8, {1, 1, 2, 6}, kInt8Rows, tf8(0.5f, 2), tf8(0.25f, -1), {2, 2}, {2, 2});
    EXPECT_EQ(fold<int8_t>(*node), (std::vector<int8_t>{25, 127, -128}));
}

TEST(PoolIntegerFold, Int8AverageAddsTheOffsetOncePerCellInside) {
    // Equal values average to themselves whatever the offset:
    // (4 * 7 + 4 * 3) * 1 / 4 = 10, 10 - 3 = 7.
    node_ptr node = int_pool<int8_t>(AVGPOOL, ZUN_NN_INT8, {1, 1, 2, 2}, {7, 7, 7, 7}, tf8(0.5f, 3), tf8(0.5f, 3),
                                     {2, 2}, {2, 2});
    EXPECT_EQ(fold<int8_t>(*node), std::vector<int8_t>{7});

    // {1, 2, 3, 5}: (11 + 12) * 2 / 4 = 11.5, rounded away from zero to 12,
    // 12 + 2 = 14.
    node = int_pool<int8_t>(AVGPOOL, ZUN_NN_INT8, {1, 1, 2, 2}, {1, 2, 3, 5}, tf8(0.5f, 3), tf8(0.25f, -2), {2, 2},
                            {2, 2});
    EXPECT_EQ(fold<int8_t>(*node), std::vector<int8_t>{14});
}

// Offset 7 on every one of the 9 taps: {1 .. 9} sums to 45, plus 9 x 7 =
// 108, x 0.5 / 0.25 / 9 = 24, + 3 = 27: (27 - 3) x 0.25 = 6, the mean of
// (q + 7) x 0.5. Once per window it would be (45 + 7) x 2 / 9 = 11.6 -> 15.
TEST(PoolIntegerFold, Int8AverageOfANineTapWindowTakesTheOffsetPerTap) {
    node_ptr node = int_pool<int8_t>(AVGPOOL, ZUN_NN_INT8, {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, tf8(0.5f, 7),
                                     tf8(0.25f, -3), {3, 3}, {1, 1});
    EXPECT_EQ(fold<int8_t>(*node), std::vector<int8_t>{27});
}

TEST(PoolIntegerFold, Int8AverageCountsCellsOutsideAsRealZeros) {
    // One pad all round: every window holds one cell of the input.
    // (7 + 3) * 2 / 4 = 5, 5 + 2 = 7 (real 5 / 4 = 1.25 = (7 - 2) * 0.25).
    node_ptr node = int_pool<int8_t>(AVGPOOL, ZUN_NN_INT8, {1, 1, 2, 2}, {7, 7, 7, 7}, tf8(0.5f, 3),
                                     tf8(0.25f, -2), {2, 2}, {2, 2}, {{1, 1}, {1, 1}});
    // Set after inference, which ran with the flag false and accepted the pads because each window
    // holds one cell. With it true the divisor is the full 4 taps, and the offset is still added
    // for the single cell inside.
    pool_record(*node).include_padding() = true;
    EXPECT_EQ(fold<int8_t>(*node), (std::vector<int8_t>{7, 7, 7, 7}));

    // Windows of 1, 2, 2 and 4 cells of 1..9 (as the float case):
    // cells {1}: (1 + 3) * 2 / 4 = 2 -> 4; {2, 3}: (5 + 6) * 2 / 4 = 5.5 -> 6
    // -> 8; {4, 7}: (11 + 6) * 2 / 4 = 8.5 -> 9 -> 11; {5, 6, 8, 9}:
    // (28 + 12) * 2 / 4 = 20 -> 22.
    node = int_pool<int8_t>(AVGPOOL, ZUN_NN_INT8, {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, tf8(0.5f, 3),
                            tf8(0.25f, -2), {2, 2}, {2, 2}, {{1, 1}, {1, 1}});
    // The node was replaced, so its record is back at the default and the flag has to be set
    // again.
    pool_record(*node).include_padding() = true;
    EXPECT_EQ(fold<int8_t>(*node), (std::vector<int8_t>{4, 8, 11, 22}));
}

TEST(PoolIntegerFold, Int8AverageWithoutPaddingDividesByTheCellsInside) {
    // Windows of 1, 2, 2 and 4 cells of 1..9, each with its offset 3, by
    // those counts: {1}: (1 + 3) * 2 / 1 = 8 -> 10 (real 2 = (1 + 3) * 0.5);
    // {2, 3}: (5 + 6) * 2 / 2 = 11 -> 13 (real 2.75); {4, 7}: (11 + 6) * 2 / 2
    // = 17 -> 19 (real 4.25); {5, 6, 8, 9}: (28 + 12) * 2 / 4 = 20 -> 22.
    node_ptr node = int_pool<int8_t>(AVGPOOL, ZUN_NN_INT8, {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, tf8(0.5f, 3),
                                     tf8(0.25f, -2), {2, 2}, {2, 2}, {{1, 1}, {1, 1}});
    // The expected values hold for the default only. Were it to change, this would point to the
    // cause instead of four wrong numbers: the first window would divide by 4 and give 4 in place
    // of 10.
    ASSERT_FALSE(pool_record(*node).include_padding());
    EXPECT_EQ(fold<int8_t>(*node), (std::vector<int8_t>{10, 13, 19, 22}));
}

TEST(PoolIntegerFold, Int16AverageRoundsHalvesAwayFromZero) {
    const zun_nn_quant q(ZUN_NN_QUANT_TF16, 1.0f, 0, true, false);
    // {30000, 30000, 30000, 30002} / 4 = 30000.5 -> 30001; {-1, -2, 0, 0} / 4
    // = -0.75 -> -1; {-2, 0, 0, 0} / 4 = -0.5 -> -1.
    node_ptr node = int_pool<int16_t>(AVGPOOL, ZUN_NN_INT16, {1, 1, 2, 6},
                                      {30000, 30000, -1, -2, -2, 0, 30000, 30002, 0, 0, 0, 0}, q, q, {2, 2}, {2, 2});
    // Adding 0.5 and truncating would turn -0.5 into 0 and not -1, so the third window tells
    // rounding away from zero apart from that shortcut.
    EXPECT_EQ(fold<int16_t>(*node), (std::vector<int16_t>{30001, -1, -1}));
}

TEST(PoolIntegerFold, Int16GlobalAverageOfALargeWindowDoesNotOverflow) {
    // 90000 cells of 32767 sum to 2949030000, beyond 32 bits; as a float
    // 2949029888, / 90000 = 32766.9987 -> 32767.
    const zun_nn_quant q(ZUN_NN_QUANT_TF16, 1.0f, 0, true, false);
    const std::vector<int16_t> values(90000, 32767);
    // The empty kernel and stride are not used for this op type; inference makes the window 300 x
    // 300, the full spatial size.
    node_ptr node = int_pool<int16_t>(GLOBAL_AVERAGE_POOL, ZUN_NN_INT16, {1, 1, 300, 300}, values, q, q, {}, {});
    EXPECT_EQ(fold<int16_t>(*node), std::vector<int16_t>{32767});
}

TEST(PoolIntegerFold, Int32ResultsSaturateAtTheTypeRange) {
    const zun_nn_quant q(ZUN_NN_QUANT_TF32, 1.0f, 0, true, false);
    const int32_t lo = std::numeric_limits<int32_t>::min();
    const int32_t hi = std::numeric_limits<int32_t>::max();
    // (float)2147483647 is 2^31, which the clamp to qmax lets through: it
    // stores the type's maximum. Four times -2^31 averages to -2^31.
    node_ptr node = int_pool<int32_t>(MAXPOOL, ZUN_NN_INT32, {1, 1, 2, 4}, {-5, hi, lo, lo, 7, 0, lo, lo}, q, q,
                                      {2, 2}, {2, 2});
    EXPECT_EQ(fold<int32_t>(*node), (std::vector<int32_t>{hi, lo}));
    // The second window adds up to 4 x -2147483648 = -8589934592, which needs an accumulator wider
    // than 32 bits even for this small a window. Its average is back in range.
    node = int_pool<int32_t>(AVGPOOL, ZUN_NN_INT32, {1, 1, 2, 4}, {-5, hi, lo, lo, 7, 1, lo, lo}, q, q, {2, 2},
                             {2, 2});
    // (-5 + 2147483647 + 7 + 1) = 2147483650 -> float 2147483648 / 4 = 536870912.
    EXPECT_EQ(fold<int32_t>(*node), (std::vector<int32_t>{536870912, lo}));
}

TEST(PoolIntegerFold, MissingEncodingIsRefused) {
    // An unquantized record carries a NaN scale; a zero output scale gives no
    // ratio either.
    for (const zun_nn_quant& out_q : {zun_nn_quant(), tf8(0.0f, 0)}) {
        node_ptr node = make_op_node(AVGPOOL);
        attach_input(*node, 0, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {1, 1, 2, 2}, {1, 2, 3, 4}, tf8(1.0f, 0)));
        zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_INT8, 0, out_q);
        annotate(*node, kNCHW);
        set_window(pool_record(*node), {2, 2}, {2, 2}, {1, 1}, {});
        bool done = true;
        // The flag is borrowed for the changed argument. Inference succeeds, since the encodings
        // play no part in the shape, and leaves it true, so forward() must clear it when it
        // refuses.
        ASSERT_EQ(node->infer_shape(done), ZUN_NN_SUCCESS);
        set_default_layout(*node);
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_NAN);
        EXPECT_FALSE(done);
        EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    }
}

// ---- the kernels called directly ----------------------------------------------

TEST(PoolKernel, WindowEntirelyInThePaddingStartsFromTheLowestValue) {
    const zun_nn_shape_annotation nchw = annotation_of(kNCHW);
    auto in = zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 2, 2}, {1, 2, 3, 4});
    auto out = zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 1});
    // With a pad of 3 in front, the two taps of window 0 fall on -3 and -2, both ahead of the
    // input. Calling the kernel directly bypasses the shape rule, and the number of windows comes
    // from the 1 x 1 output handed in.
    ASSERT_EQ(maxpool2d(*in, *out, {2, 2}, {1, 1}, {1, 1}, {3, 0, 3, 0}, nchw), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_values<float>(*out), std::vector<float>{kLowest});
    ASSERT_EQ(avgpool2d(*in, *out, {2, 2}, {1, 1}, {3, 0, 3, 0}, nchw, true), ZUN_NN_SUCCESS);
    // With the padding counted, the sum of no cells is divided by the 4 taps and gives 0, so there
    // is no division by zero. Leaving it out would make the divisor 0, which is why the next call
    // is refused.
    EXPECT_EQ(zun_test::read_values<float>(*out), std::vector<float>{0.0f});
    // Leaving the padding out, such a window has nothing to average.
    EXPECT_EQ(avgpool2d(*in, *out, {2, 2}, {1, 1}, {3, 0, 3, 0}, nchw, false), ZUN_NN_ERR_INVALID);

    // Integer: the lowest accumulator value clamps to qmin, also with a
    // negative input offset added to it.
    auto qin = zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {1, 1, 2, 2}, {1, 2, 3, 4}, tf8(1.0f, -5));
    auto qout = zun_test::make_tensor(ZUN_NN_INT8, {1, 1, 1, 1}, tf8(1.0f, 0));
    ASSERT_EQ(maxpool2d(*qin, *qout, {2, 2}, {1, 1}, {1, 1}, {3, 0, 3, 0}, nchw), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_values<int8_t>(*qout), std::vector<int8_t>{-128});
    const zun_nn_quant q32(ZUN_NN_QUANT_TF32, 1.0f, -5, true, false);
    auto in32 = zun_test::make_tensor<int32_t>(ZUN_NN_INT32, {1, 1, 2, 2}, {1, 2, 3, 4}, q32);
    auto out32 = zun_test::make_tensor(ZUN_NN_INT32, {1, 1, 1, 1}, zun_nn_quant(ZUN_NN_QUANT_TF32, 1.0f, 0, true, false));
    // The lowest int32 plus the offset -5 does not fit in 32 bits. If the sum wrapped it would
    // turn into a large positive number, so the expected minimum shows that the addition is made
    // without wrapping.
    ASSERT_EQ(maxpool2d(*in32, *out32, {2, 2}, {1, 1}, {1, 1}, {3, 0, 3, 0}, nchw), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_values<int32_t>(*out32), std::vector<int32_t>{std::numeric_limits<int32_t>::min()});
}

TEST(PoolKernel, AllocatesAnOutputWithoutStorage) {
    auto in = zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 2, 2}, {1, 2, 3, 4});
    // This tensor has a shape and a type but no storage. The kernel must allocate it, and the
    // output then owns its data, as checked below; the average of 1 .. 4 is 10 / 4 = 2.5.
    auto out = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 1});
    ASSERT_EQ(avgpool2d(*in, *out, {2, 2}, {2, 2}, {0, 0, 0, 0}, annotation_of(kNCHW), true), ZUN_NN_SUCCESS);
    EXPECT_TRUE(out->data_ownership());
    EXPECT_EQ(zun_test::read_values<float>(*out), std::vector<float>{2.5f});
    // No data type, no storage.
    auto untyped = zun_test::make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {1, 1, 1, 1});
    EXPECT_EQ(avgpool2d(*in, *untyped, {2, 2}, {2, 2}, {0, 0, 0, 0}, annotation_of(kNCHW), true),
              ZUN_NN_ERR_INVALID);
}

TEST(PoolKernel, ShortBlockFailsTheBinding) {
    auto in = zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 2, 2}, {1, 2, 3, 4});
    // The tensor borrows this block and does not copy it, so the vector must stay alive through
    // the kernel call. Four floats need 16 bytes and 8 are given, which must be reported before
    // any cell is read.
    std::vector<uint8_t> bytes(8, 0);
    zun_test::borrow_storage(*in, bytes, 0, 8);  // two floats for four elements
    auto out = zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 1});
    EXPECT_EQ(maxpool2d(*in, *out, {2, 2}, {2, 2}, {1, 1}, {0, 0, 0, 0}, annotation_of(kNCHW)), ZUN_NN_ERR_SIZE);
}

// Windows no pooling computes with: a line naming the node, its op, the value
// and what was needed, besides the status.
TEST(PoolShapeRefusal, UncomputableWindowsNameTheValue) {
    // One unusable window and the text that explains it. The names appear just in failure messages
    // and not as test instances, so they may hold spaces.
    struct row {
        const char* name;
        std::vector<int> kernel;
        std::vector<int> stride;
        std::vector<int> dilation;
        pair_list pads;
        std::string message;
    };
    // Each row spoils one axis and leaves the other valid, so the axis number in the message can
    // be checked as well as the value. The sum past 32 bits has to be computed in a wider type, or
    // the figure 2147483653 could not be printed.
    const row rows[] = {
        {"kernel 0", {2, 0}, {1, 1}, {1, 1}, {}, "kernel 0 given on spatial axis 1; a kernel is at least 1"},
        {"stride 0", {2, 2}, {0, 1}, {1, 1}, {}, "stride 0 given on spatial axis 0; a stride is at least 1"},
        {"dilation 0", {2, 2}, {1, 1}, {1, 0}, {}, "dilation 0 given on spatial axis 1; a dilation is at least 1"},
        {"pad -5", {2, 2}, {2, 2}, {1, 1}, {{-5, -5}, {0, 0}},
         "padding (-5, -5) given on spatial axis 0; a pad is at least 0"},
        // 5 + 2147483647 + 1 = 2147483653.
        {"pads past 32 bits", {2, 2}, {2, 2}, {1, 1}, {{0, 0}, {0x7FFFFFFF, 1}},
         "padding (2147483647, 1) given on spatial axis 1; the padded input of 2147483653 is past 32 bits"},
        // 5 + 1 + 1 = 7 < 8.
        {"kernel past the padded input", {8, 2}, {1, 1}, {1, 1}, {{1, 1}, {0, 0}},
         "kernel of 8 (8 dilated) given on spatial axis 0; it must fit the padded input of 7"},
    };
    for (const row& c : rows) {
        node_ptr node = make_op_node(AVGPOOL);
        // Named so that the log line can be matched from its start: the message names the node and
        // its op before the value.
        node->name() = "p";
        attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 1, 5, 5}));
        zun_nn_tensor* out = attach_unknown_output(*node);
        annotate(*node, kNCHW);
        set_window(pool_record(*node), c.kernel, c.stride, c.dilation, c.pads);
        bool changed = true;
        int status = 0;
        const std::string log = captured_run([&] { return node->infer_shape(changed); }, status);
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID) << c.name;
        // Whatever the refusal leaves in the output's dimensions, they must not be marked valid,
        // or later nodes could size their tensors from them.
        EXPECT_FALSE(out->valid_shape()) << c.name;
        EXPECT_NE(log.find("node p (AVGPOOL) refused: " + c.message), std::string::npos) << c.name << ": " << log;
    }
}

}  // namespace
