/*
 * Pins down how the CONV2D family of nodes and the DECONV node behave, from construction through
 * to constant folding. Most tests build a node with the factory helper, attach tensors to its
 * ports, set shape annotations, edit the property record and then call infer_shape() or forward().
 * Inference derives the kernel from the weight and writes defaulted stride and dilation lists back
 * into the record, and folding then reads those same lists, so the order of the two calls matters.
 * Larger groups of cases are tables of inputs, expected status and expected shape or values, run
 * through parameterized tests. The remaining tests cover the byte layout of the record, cloning,
 * the refusal messages, and direct calls to the convolution functions and static helpers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/zun_test_graphs.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "tensor_math/zun_nn_conv2d_kernel.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/zun_nn_node_conv2d.h"
#include "ir/nodes/zun_nn_node_deconv.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_node_graph_file_test_util.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using zun_test::make_empty_tensor;
using zun_test::make_tensor;
using zun_test::read_values;
using zun_test::attach;
using zun_test::attach_unknown_output;
using zun_test::bytes;
using zun_test::make_op_node;
using zun_test::record_graph_round_trip;
using pair_list = std::vector<std::pair<int32_t, int32_t>>;

// Identity annotation. Entry i of an order names the stored dimension that holds logical axis i,
// so {0, 3, 1, 2} finds the channels of an N, H, W, C tensor at dimension 3. For a weight the
// logical axes are O, I, KH, KW, which is why the same constant serves both kinds of tensor.
const std::vector<int32_t> kNCHW{0, 1, 2, 3};

// Dereferences the cast without a check, so the node must hold a record that is a convolution
// record. A transposed-convolution record passes too, because it casts to the same type. After
// set_properties(nullptr) this must not be called.
zun_nn_conv_properties& conv_record(zun_nn_node& node) {
    return *dynamic_cast<zun_nn_conv_properties*>(node.properties());
}

// Annotation slots follow op_ports(): 0 is the input, 1 the weight, 2 the bias and 3 the output.
// The data order goes to both 0 and 3, so input and output share one layout. Slot 2 is left alone.
void annotate(zun_nn_node& node, const std::vector<int32_t>& data, const std::vector<int32_t>& weight) {
    zun_nn_shape_annotation a;
    a.order = data;
    node.set_shape_annotation(0, a);
    node.set_shape_annotation(3, a);
    a.order = weight;
    node.set_shape_annotation(1, a);
}

// ---- ports, record and factory rows -----------------------------------------

TEST(ConvNode, FactoryBuildsTheConvolutionClassForItsOpTypes) {
    // Four op types share one node class and one record type, so code that must tell them apart
    // has to ask op_type() and not the class.
    for (zun_nn_op_type op : {CONV2D, DEPTHWISE_CONV2D, FULLY_CONNECTED, CONV1D}) {
        auto node = make_op_node(op, 3, 1);
        ASSERT_NE(node, nullptr) << op;
        EXPECT_NE(dynamic_cast<zun_nn_node_conv2d*>(node.get()), nullptr);
        EXPECT_EQ(dynamic_cast<zun_nn_node_deconv*>(node.get()), nullptr);
        EXPECT_EQ(node->op_type(), op);
        EXPECT_EQ(node->type(), OP_NODE);
        const zun_nn_properties* record = node->properties();
        // typeid on the dereferenced pointer compares the exact dynamic type. A dynamic_cast would
        // not be enough here, since a transposed-convolution record also casts to
        // zun_nn_conv_properties and would slip through.
        EXPECT_EQ(typeid(*record), typeid(zun_nn_conv_properties));
    }
    auto deconv = make_op_node(DECONV, 3, 1);
    ASSERT_NE(deconv, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_deconv*>(deconv.get()), nullptr);
    EXPECT_EQ(deconv->op_type(), DECONV);
    const zun_nn_properties* deconv_record = deconv->properties();
    EXPECT_EQ(typeid(*deconv_record), typeid(zun_nn_deconv_properties));
}

// Both node classes must expose the same ports, because the helpers and the shape inference tests
// address them by these indexes. Only index 2, the bias, is optional among the inputs.
TEST(ConvNode, PortsNamesIdsAndOptionalBias) {
    for (zun_nn_op_type op : {CONV2D, DECONV}) {
        auto node = make_op_node(op, 3, 1);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 3);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
        const char* names[] = {"input", "weight", "bias"};
        for (int i = 0; i < 3; ++i) {
            zun_nn_port* port = node->get_port(ZUN_NN_PORT_INPUT, i);
            EXPECT_EQ(port->name(), names[i]);
            EXPECT_EQ(port->port_id(), i);
            EXPECT_EQ(port->optional(), i == 2);
            EXPECT_EQ(port->owner(), node.get());
        }
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "output");
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->port_id(), 0);
        EXPECT_FALSE(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->optional());
        const auto* base = dynamic_cast<zun_nn_node_base*>(node.get());
        // The position in this list is the annotation slot number. With three inputs first, the
        // output lands at slot 3, which is the number annotate() hard-codes; adding an input port
        // would shift it.
        const std::vector<zun_nn_op_port> expected{
            {ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_INPUT, 2}, {ZUN_NN_PORT_OUTPUT, 0}};
        EXPECT_EQ(base->op_ports(), expected);
    }
}

// A group of 4 set before the second init() reads back as the default 1, so init() discards
// earlier edits. The input count stays at 3 instead of growing to 6, so ports are not appended
// twice. The record is fetched anew after the call, since a reference taken earlier could point at
// the replaced one.
TEST(ConvNode, SecondInitReplacesTheRecordWithADefaultOne) {
    auto node = make_op_node(CONV2D, 3, 1);
    conv_record(*node).group() = 4;
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(conv_record(*node).group(), 1);
    EXPECT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 3);
}

TEST(ConvProperties, DefaultsAndMixIns) {
    zun_nn_conv_properties p;
    EXPECT_TRUE(p.stride().empty());
    EXPECT_TRUE(p.dilation().empty());
    EXPECT_TRUE(p.kernel().empty());
    EXPECT_EQ(p.padding().type, ZUN_NN_PADDING_NONE);
    EXPECT_EQ(p.padding().mode, 0);
    EXPECT_TRUE(p.padding().pads.empty());
    EXPECT_EQ(p.fused_activation(), ZUN_NN_ACT_NONE);
    EXPECT_EQ(p.group(), 1);
    EXPECT_EQ(p.channel_multiplier(), 1);

    // Reached from a plain record pointer, as the padding computation does.
    zun_nn_properties* base = &p;
    auto* common = dynamic_cast<zun_nn_common_interface*>(base);
    auto* padding = dynamic_cast<zun_nn_padding_interface*>(base);
    ASSERT_NE(common, nullptr);
    ASSERT_NE(padding, nullptr);
    // Writes through the two interface pointers must show up in p itself. This proves that the
    // side casts reach the record's own lists and not separate copies.
    common->stride().push_back(3);
    padding->padding().pads.push_back({1, 2});
    EXPECT_EQ(p.stride(), std::vector<int>{3});
    EXPECT_EQ(p.padding().pads, (pair_list{{1, 2}}));

    zun_nn_deconv_properties d;
    EXPECT_TRUE(d.output_padding().empty());
    EXPECT_NE(dynamic_cast<zun_nn_common_interface*>(static_cast<zun_nn_properties*>(&d)), nullptr);
}

// ---- graph-format record ------------------------------------------------------

// stride [1, 2], dilation [1, 1], kernel [3, 3], padding CUSTOM fill 0.5
// mode 0 pairs (1, 1) (0, 2), activation RELU6 (3), group 2, multiplier -1.
void fill_sample(zun_nn_conv_properties& p) {
    // Takes the convolution record by reference, so it fills a transposed one as well and leaves
    // its output padding to the caller. The lists, padding type, activation, group and multiplier
    // differ from the defaults checked above, so a reader or clone that skips one of them fails in
    // expect_sample(). The padding mode equals its default.
    p.stride() = {1, 2};
    p.dilation() = {1, 1};
    p.kernel() = {3, 3};
    p.padding().type = ZUN_NN_PADDING_CUSTOM;
    p.padding().value = 0.5f;
    p.padding().pads = {{1, 1}, {0, 2}};
    p.fused_activation() = ZUN_NN_ACT_RELU6;
    p.group() = 2;
    p.channel_multiplier() = -1;
}

// Expected serialized form of what fill_sample() sets, 80 bytes in total. The write tests compare
// the whole string, so a change in field order or width shows at once. Keep it in step with
// fill_sample() and expect_sample(), since the read tests start from these bytes.
const std::string kSampleBytes = bytes({
    2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,                  // stride
    2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,                  // dilation
    2, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0,                  // kernel
    4, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0, 0, 0, 2, 0, 0, 0,   // padding type, fill, mode, count
    1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,      // pairs
    3, 0, 0, 0,                                          // fused activation
    2, 0, 0, 0,                                          // group
    0xFF, 0xFF, 0xFF, 0xFF,                              // channel multiplier
});

// Uses EXPECT and not ASSERT so that one run reports each field that differs. Comparing the fill
// value with == is exact because 0.5 has an exact binary representation.
void expect_sample(const zun_nn_conv_properties& p) {
    EXPECT_EQ(p.stride(), (std::vector<int>{1, 2}));
    EXPECT_EQ(p.dilation(), (std::vector<int>{1, 1}));
    EXPECT_EQ(p.kernel(), (std::vector<int>{3, 3}));
    EXPECT_EQ(p.padding().type, ZUN_NN_PADDING_CUSTOM);
    EXPECT_EQ(p.padding().value, 0.5f);
    EXPECT_EQ(p.padding().mode, 0);
    EXPECT_EQ(p.padding().pads, (pair_list{{1, 1}, {0, 2}}));
    EXPECT_EQ(p.fused_activation(), ZUN_NN_ACT_RELU6);
    EXPECT_EQ(p.group(), 2);
    EXPECT_EQ(p.channel_multiplier(), -1);
}

TEST(ConvProperties, WritesTheExactRecord) {
    zun_nn_conv_properties p;
    fill_sample(p);
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), kSampleBytes);
}

TEST(ConvProperties, DeconvWritesTheConvolutionLayoutWithoutOutputPadding) {
    zun_nn_deconv_properties p;
    fill_sample(p);
    // Set to a non-empty list on purpose: if the output padding were written, the stream would
    // differ from kSampleBytes and the comparison would fail.
    p.output_padding() = {1, 1};
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), kSampleBytes);
}

// The reader builds the node from the factory and reads the record into the
// default one init() attached.
TEST(ConvProperties, RecordReadBackIntoAFreshNode) {
    auto node = make_op_node(CONV2D, 3, 1);
    std::istringstream is(kSampleBytes);
    ASSERT_EQ(node->properties()->deserialize(is, 206), ZUN_NN_SUCCESS);
    expect_sample(conv_record(*node));
    // The record must consume exactly its own bytes. One byte left over or read too far would
    // shift whatever follows the record in a stream.
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
}

TEST(ConvProperties, DeconvOutputPaddingComesBackEmptyAndShapeInferenceRefillsIt) {
    auto written = make_op_node(DECONV, 3, 1);
    auto& w = dynamic_cast<zun_nn_deconv_properties&>(*written->properties());
    fill_sample(w);
    w.output_padding() = {1, 1};
    std::ostringstream os;
    ASSERT_EQ(w.serialize(os), ZUN_NN_SUCCESS);

    auto read = make_op_node(DECONV, 3, 1);
    std::istringstream is(os.str());
    ASSERT_EQ(read->properties()->deserialize(is, 206), ZUN_NN_SUCCESS);
    auto& r = dynamic_cast<zun_nn_deconv_properties&>(*read->properties());
    expect_sample(r);
    EXPECT_TRUE(r.output_padding().empty());

    // Inference needs both tensors, an output whose shape is still unknown, and annotations before
    // it gets as far as filling the lists. The weight's 2 and 4 agree with the sample's group of 2
    // and the input's 4 channels.
    attach(*read, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {1, 4, 3, 3}));
    attach(*read, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_FLOAT32, {4, 2, 3, 3}));
    attach_unknown_output(*read);
    annotate(*read, kNCHW, kNCHW);
    bool changed = false;
    ASSERT_EQ(read->infer_shape(changed), ZUN_NN_SUCCESS);
    // r was bound before infer_shape() and is read after it, so this also relies on inference
    // editing the record in place and not replacing it.
    EXPECT_EQ(r.output_padding(), (std::vector<int>{0, 0}));
}

// Same sample as the direct stream tests, but passed through a complete graph file. The callback
// fills the node before it is written, and the record found in the graph that was read back must
// have the exact convolution type.
TEST(ConvProperties, GraphFileRoundTripOfTheConvolutionRecord) {
    zun_test_graph back;
    zun_nn_node* read =
        record_graph_round_trip(CONV2D, 3, 1, [](zun_nn_node& n) { fill_sample(conv_record(n)); }, back);
    ASSERT_NE(read, nullptr);
    const zun_nn_properties* record = read->properties();
    EXPECT_EQ(typeid(*record), typeid(zun_nn_conv_properties));
    expect_sample(conv_record(*read));
}

// The output padding is not part of the file: it comes back empty.
TEST(ConvProperties, GraphFileRoundTripOfTheTransposedConvolutionRecord) {
    zun_test_graph back;
    zun_nn_node* read = record_graph_round_trip(
        DECONV, 3, 1,
        [](zun_nn_node& n) {
            auto& r = dynamic_cast<zun_nn_deconv_properties&>(*n.properties());
            fill_sample(r);
            r.output_padding() = {1, 1};
        },
        back);
    ASSERT_NE(read, nullptr);
    auto* r = dynamic_cast<zun_nn_deconv_properties*>(read->properties());
    ASSERT_NE(r, nullptr);
    expect_sample(*r);
    EXPECT_TRUE(r->output_padding().empty());
}

TEST(ConvProperties, TruncatedRecordGivesIoStatus) {
    // The cuts fall at different depths: nothing at all, inside the first list (6 of its 12
    // bytes), just after the padding type (36 + 4 = 40), and one byte before the end (79). Each
    // must end in an I/O status and not in a partly read record reported as success.
    for (size_t cut : {size_t{0}, size_t{6}, size_t{40}, kSampleBytes.size() - 1}) {
        zun_nn_conv_properties p;
        std::istringstream is(kSampleBytes.substr(0, cut));
        EXPECT_EQ(p.deserialize(is, 206), ZUN_NN_ERR_IO) << cut;
    }
}

TEST(ConvProperties, CloneCopiesEveryField) {
    zun_nn_deconv_properties p;
    fill_sample(p);
    p.output_padding() = {1, 0};
    // clone() returns a raw pointer that the caller owns, hence the unique_ptr. The copy has to
    // keep the derived type: a clone made as a plain convolution record would lose the output
    // padding, and the cast below would give null.
    std::unique_ptr<zun_nn_properties> copy(p.clone());
    auto* d = dynamic_cast<zun_nn_deconv_properties*>(copy.get());
    ASSERT_NE(d, nullptr);
    expect_sample(*d);
    EXPECT_EQ(d->output_padding(), (std::vector<int>{1, 0}));

    zun_nn_conv_properties c;
    fill_sample(c);
    std::unique_ptr<zun_nn_properties> conv_copy(c.clone());
    const zun_nn_properties* copied = conv_copy.get();
    EXPECT_EQ(typeid(*copied), typeid(zun_nn_conv_properties));
    expect_sample(dynamic_cast<zun_nn_conv_properties&>(*conv_copy));
}

// A cloned node carries its configuration over, meaning ports, record and annotations, but comes
// without tensors. The input attached to the original is null in the copy, so tensors have to be
// attached again before inference or folding.
TEST(ConvNode, CloneKeepsPortsRecordAndAnnotationsButNoTensors) {
    auto node = make_op_node(DECONV, 3, 1);
    auto& r = dynamic_cast<zun_nn_deconv_properties&>(*node->properties());
    fill_sample(r);
    r.output_padding() = {0, 1};
    annotate(*node, {0, 3, 1, 2}, kNCHW);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 1}));
    std::unique_ptr<zun_nn_node> copy(node->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_deconv*>(copy.get()), nullptr);
    auto& cr = dynamic_cast<zun_nn_deconv_properties&>(*copy->properties());
    expect_sample(cr);
    EXPECT_EQ(cr.output_padding(), (std::vector<int>{0, 1}));
    EXPECT_EQ(copy->get_shape_annotation(0).order, (std::vector<int32_t>{0, 3, 1, 2}));
    EXPECT_EQ(copy->get_port(ZUN_NN_PORT_INPUT, 1)->name(), "weight");
    EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
}

// ---- kernel derivation --------------------------------------------------------

TEST(ConvNode, UpdateKernelPropReadsTheWeightThroughItsAnnotation) {
    auto node = make_op_node(CONV2D, 3, 1);
    auto* conv = dynamic_cast<zun_nn_node_conv2d*>(node.get());
    // Without a weight tensor there is nothing to derive the extents from, so the call is refused
    // and is not treated as an empty kernel.
    EXPECT_EQ(conv->update_kernel_prop(), ZUN_NN_ERR_INVALID);  // no weight yet

    attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_FLOAT32, {8, 5, 3, 2}));
    annotate(*node, kNCHW, kNCHW);
    // Starts from a stale list of the wrong length. The result {3, 2} shows that the list is
    // replaced as a whole, not patched entry by entry.
    conv_record(*node).kernel() = {9, 9, 9};
    ASSERT_EQ(conv->update_kernel_prop(), ZUN_NN_SUCCESS);
    EXPECT_EQ(conv_record(*node).kernel(), (std::vector<int>{3, 2}));

    // Weight stored O, KH, KW, I.
    zun_nn_shape_annotation w;
    w.order = {0, 3, 1, 2};
    node->set_shape_annotation(1, w);
    // The weight is still {8, 5, 3, 2}. With order {0, 3, 1, 2}, KH is dimension 1 and KW is
    // dimension 2, which gives 5 and 3. The kernel is recomputed on each call, so a changed
    // annotation takes effect right away.
    ASSERT_EQ(conv->update_kernel_prop(), ZUN_NN_SUCCESS);
    EXPECT_EQ(conv_record(*node).kernel(), (std::vector<int>{5, 3}));

    // Unresolvable extents give -1.
    w.order = {0, 1, 2};
    node->set_shape_annotation(1, w);
    // The order has just three entries, so KH still resolves to dimension 2 (extent 3) while KW
    // has no entry and becomes -1. The call itself succeeds; a caller must look at the values and
    // not just at the status.
    ASSERT_EQ(conv->update_kernel_prop(), ZUN_NN_SUCCESS);
    EXPECT_EQ(conv_record(*node).kernel(), (std::vector<int>{3, -1}));

    node->set_properties(nullptr);
    EXPECT_EQ(conv->update_kernel_prop(), ZUN_NN_ERR_INVALID);
}

// Entry 2 of the order, the first kernel axis, points at dimension 0, the single dimension of the
// weight, so its extent 7 becomes the one kernel entry.
TEST(ConvNode, UpdateKernelPropOfARankOneWeight) {
    auto node = make_op_node(CONV1D, 3, 1);
    auto* conv = dynamic_cast<zun_nn_node_conv2d*>(node.get());
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_FLOAT32, {7}));
    zun_nn_shape_annotation w;
    w.order = {0, 0, 0};
    node->set_shape_annotation(1, w);
    ASSERT_EQ(conv->update_kernel_prop(), ZUN_NN_SUCCESS);
    EXPECT_EQ(conv_record(*node).kernel(), (std::vector<int>{7}));
}

// ---- convolution shape inference --------------------------------------------

struct conv_shape_case {
    // Printed by PrintTo() when a row fails, so it should describe the case.
    const char* label;
    zun_nn_op_type op;
    std::vector<int32_t> input;
    std::vector<int32_t> weight;
    // Applied to the input and the output alike. An empty list leaves the batch axis unresolvable,
    // which one row uses as its error.
    std::vector<int32_t> data_annotation;
    std::vector<int32_t> weight_annotation;
    // An empty stride or dilation stands for the default. Inference is then expected to write ones
    // into the record, one per spatial axis.
    std::vector<int> stride;
    std::vector<int> dilation;
    // One (before, after) pair per spatial axis, height first. When the list is not empty, the
    // test also switches the padding type to CUSTOM.
    pair_list pads;
    int status;
    std::vector<int32_t> output;  // expected when status is 0
};

// Expected extents follow (in + before + after - (dilation x (kernel - 1) + 1)) / stride + 1. The
// asymmetric row gives (9 + 2 - 2) / 3 + 1 = 4 for height and (6 + 2 - 5) / 1 + 1 = 4 for width.
// Division truncates toward zero: a 5 wide kernel on 2 at stride 2 gives -3 / 2 + 1 = 0, which is
// accepted, while stride 1 gives -3 + 1 = -2, which is refused. The huge rows check that large
// values end in a refusal and not in a wrapped extent.
const conv_shape_case kConvShapeCases[] = {
    {"pads 1 1 keep 5x5", CONV2D, {1, 3, 5, 5}, {8, 3, 3, 3}, kNCHW, kNCHW, {}, {}, {{1, 1}, {1, 1}}, 0,
     {1, 8, 5, 5}},
    {"stride 2 no pads", CONV2D, {1, 3, 5, 5}, {8, 3, 3, 3}, kNCHW, kNCHW, {2, 2}, {}, {{0, 0}, {0, 0}}, 0,
     {1, 8, 2, 2}},
    {"dilation 2 on 7 wide", CONV2D, {1, 1, 7, 7}, {2, 1, 3, 3}, kNCHW, kNCHW, {}, {2, 2}, {}, 0, {1, 2, 3, 3}},
    // The pairs the SAME padding computation gives, 3x3 kernel, stride 2.
    {"same upper 5 wide", CONV2D, {1, 1, 5, 5}, {1, 1, 3, 3}, kNCHW, kNCHW, {2, 2}, {}, {{1, 1}, {1, 1}}, 0,
     {1, 1, 3, 3}},
    {"same upper 4 wide", CONV2D, {1, 1, 4, 4}, {1, 1, 3, 3}, kNCHW, kNCHW, {2, 2}, {}, {{0, 1}, {0, 1}}, 0,
     {1, 1, 2, 2}},
    {"same lower 4 wide", CONV2D, {1, 1, 4, 4}, {1, 1, 3, 3}, kNCHW, kNCHW, {2, 2}, {}, {{1, 0}, {1, 0}}, 0,
     {1, 1, 2, 2}},
    {"negative numerator truncates to 0", CONV2D, {1, 1, 2, 2}, {1, 1, 5, 5}, kNCHW, kNCHW, {2, 2}, {}, {}, 0,
     {1, 1, 0, 0}},
    {"asymmetric pads and strides", CONV2D, {2, 3, 9, 6}, {4, 3, 2, 3}, kNCHW, kNCHW, {3, 1}, {1, 2},
     {{2, 0}, {1, 1}}, 0, {2, 4, 4, 4}},
    {"channels last", CONV2D, {1, 5, 5, 3}, {8, 3, 3, 3}, {0, 3, 1, 2}, kNCHW, {}, {}, {{1, 1}, {1, 1}}, 0,
     {1, 5, 5, 8}},
    {"depthwise", DEPTHWISE_CONV2D, {1, 4, 6, 6}, {4, 1, 3, 3}, kNCHW, kNCHW, {}, {}, {}, 0, {1, 4, 4, 4}},
    {"conv1d", CONV1D, {1, 2, 10}, {4, 2, 3}, {0, 1, 2}, {0, 1, 2}, {}, {}, {}, 0, {1, 4, 8}},
    {"rank 2 fully connected", FULLY_CONNECTED, {2, 16}, {10, 16}, {0, 1}, {0, 1}, {}, {}, {}, ZUN_NN_ERR_INVALID,
     {}},
    {"extent below 0", CONV2D, {1, 1, 2, 2}, {1, 1, 5, 5}, kNCHW, kNCHW, {1, 1}, {}, {}, ZUN_NN_ERR_INVALID, {}},
    {"stride 0", CONV2D, {1, 1, 5, 5}, {1, 1, 3, 3}, kNCHW, kNCHW, {0, 1}, {}, {}, ZUN_NN_ERR_INVALID, {}},
    {"stride negative", CONV2D, {1, 1, 5, 5}, {1, 1, 3, 3}, kNCHW, kNCHW, {1, -2}, {}, {}, ZUN_NN_ERR_INVALID, {}},
    {"kernel extent 0", CONV2D, {1, 1, 5, 5}, {1, 1, 0, 3}, kNCHW, kNCHW, {}, {}, {}, ZUN_NN_ERR_INVALID, {}},
    {"stride list too short", CONV2D, {1, 1, 5, 5}, {1, 1, 3, 3}, kNCHW, kNCHW, {1}, {}, {}, ZUN_NN_ERR_INVALID, {}},
    {"one pair for two dims", CONV2D, {1, 1, 5, 5}, {1, 1, 3, 3}, kNCHW, kNCHW, {}, {}, {{1, 1}},
     ZUN_NN_ERR_INVALID, {}},
    {"three spatial dims", CONV2D, {1, 1, 5, 5, 5}, {1, 1, 3, 3, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {}, {}, {},
     ZUN_NN_ERR_INVALID, {}},
    {"batch unresolved", CONV2D, {1, 1, 5, 5}, {1, 1, 3, 3}, {}, kNCHW, {}, {}, {}, ZUN_NN_ERR_INVALID, {}},
    {"output channels unresolved", CONV2D, {1, 1, 5, 5}, {1, 1, 3, 3}, kNCHW, {}, {}, {}, {}, ZUN_NN_ERR_INVALID,
     {}},
    {"huge dilation does not overflow", CONV2D, {1, 1, 5, 5}, {1, 1, 3, 3}, kNCHW, kNCHW, {}, {1 << 30, 1}, {},
     ZUN_NN_ERR_INVALID, {}},
    {"huge pads do not overflow", CONV2D, {1, 1, 5, 5}, {1, 1, 1, 1}, kNCHW, kNCHW, {}, {},
     {{0x7FFFFFFF, 0x7FFFFFFF}, {0, 0}}, ZUN_NN_ERR_INVALID, {}},
};

class ConvShape : public ::testing::TestWithParam<conv_shape_case> {};
// GoogleTest finds this overload through argument-dependent lookup, so it has to stay in the same
// namespace as the struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const conv_shape_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ConvShape, Infers) {
    const conv_shape_case& c = GetParam();
    auto node = make_op_node(c.op, 3, 1);
    ASSERT_NE(node, nullptr);
    // Shape inference works from shapes alone, so the tensors carry no values. That keeps rows
    // with very large extents cheap to run.
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, c.weight));
    zun_nn_tensor* out = attach_unknown_output(*node);
    zun_nn_shape_annotation a;
    a.order = c.data_annotation;
    node->set_shape_annotation(0, a);
    node->set_shape_annotation(3, a);
    a.order = c.weight_annotation;
    node->set_shape_annotation(1, a);
    // r stays bound across infer_shape() so that the lists written back by inference can be
    // checked at the end.
    auto& r = conv_record(*node);
    r.stride() = c.stride;
    r.dilation() = c.dilation;
    r.padding().pads = c.pads;
    if (!c.pads.empty()) {
        r.padding().type = ZUN_NN_PADDING_CUSTOM;
    }

    // Starts as true so that the refused rows prove infer_shape() clears the flag itself. On
    // success the same variable can only show that it ends up true.
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), c.status);
    if (c.status != ZUN_NN_SUCCESS) {
        EXPECT_FALSE(changed);
        EXPECT_FALSE(out->valid_shape());
        return;
    }
    EXPECT_TRUE(changed);
    EXPECT_TRUE(out->valid_shape());
    EXPECT_EQ(out->shape(), c.output);
    // The spatial rank is the input rank minus batch and channels, so a conv1d row expects one
    // default entry and a 2-D row two.
    const size_t n = c.input.size() - 2;
    EXPECT_EQ(r.stride(), c.stride.empty() ? std::vector<int>(n, 1) : c.stride);
    EXPECT_EQ(r.dilation(), c.dilation.empty() ? std::vector<int>(n, 1) : c.dilation);
}

INSTANTIATE_TEST_SUITE_P(Table, ConvShape, ::testing::ValuesIn(kConvShapeCases), zun_test_row_name());

// The record is left with empty lists, and inference has to store what it derived. Folding needs
// this: forward() reads kernel and stride from the record and refuses lists of the wrong length.
TEST(ConvNode, FilledListsAndRederivedKernelStayInTheRecord) {
    auto node = make_op_node(CONV2D, 3, 1);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 3, 5, 5}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, {8, 3, 3, 3}));
    attach_unknown_output(*node);
    annotate(*node, kNCHW, kNCHW);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    auto& r = conv_record(*node);
    EXPECT_EQ(r.kernel(), (std::vector<int>{3, 3}));
    EXPECT_EQ(r.stride(), (std::vector<int>{1, 1}));
    EXPECT_EQ(r.dilation(), (std::vector<int>{1, 1}));
}

// The output already claims shape {9, 9}, which this convolution could not produce, so finding it
// untouched proves that it was not recomputed. The kernel is still refreshed from the weight,
// while the stride stays empty, so the defaults are filled in only on the path that computes an
// output.
TEST(ConvNode, ValidOutputIsNotRecomputedButTheKernelIs) {
    auto node = make_op_node(CONV2D, 3, 1);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 3, 5, 5}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, {8, 3, 2, 4}));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {9, 9}));
    annotate(*node, kNCHW, kNCHW);
    bool changed = true;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{9, 9}));
    EXPECT_EQ(conv_record(*node).kernel(), (std::vector<int>{2, 4}));
    EXPECT_TRUE(conv_record(*node).stride().empty());
}

// The weight's kernel height is 0, which would be refused as invalid once the input shape is
// known. The answer must still be NOT_READY, so the check for unknown shapes has to come before
// the check of kernel values.
TEST(ConvNode, UnknownInputShapeWaitsEvenWithABadKernel) {
    auto node = make_op_node(CONV2D, 3, 1);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 3, 5, 5}));
    in->valid_shape() = false;
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, {8, 3, 0, 3}));
    attach_unknown_output(*node);
    annotate(*node, kNCHW, kNCHW);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
}

// Adds one ingredient at a time: first no tensors at all, then input and output without a weight,
// then everything except a record. The last step shows that a plain convolution node accepts a
// transposed-convolution record, since that one casts to the convolution type.
TEST(ConvNode, MissingTensorsOrRecord) {
    auto node = make_op_node(CONV2D, 3, 1);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 3, 5, 5}));
    attach_unknown_output(*node);
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // no weight
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, {8, 3, 3, 3}));
    annotate(*node, kNCHW, kNCHW);
    node->set_properties(nullptr);
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    node->set_properties(new zun_nn_deconv_properties());  // a conv record too
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
}

// ---- transposed-convolution shape inference -----------------------------------

struct deconv_shape_case {
    const char* label;
    std::vector<int32_t> input;
    // Logical order O, I, KH, KW, as for the convolution: dimension 0 gives the output channels,
    // so {2, 4, 3, 3} turns 4 input channels into 2.
    std::vector<int32_t> weight;
    std::vector<int> stride;
    // Extra extent added to each spatial axis of the output. Empty means zeros, which inference
    // writes back into the record.
    std::vector<int> output_padding;
    pair_list pads;
    int status;
    std::vector<int32_t> output;
};

// Expected extents follow stride x (in - 1) + dilation x (kernel - 1) - before - after + output
// padding + 1. An extent of 0 is kept (0 + 0 - 1 + 0 + 1), while 0 + 0 - 2 + 0 + 1 = -1 is
// refused. In the last row the product of stride and input extent is far beyond 32 bits, so it has
// to be refused and must not wrap to something plausible.
const deconv_shape_case kDeconvShapeCases[] = {
    // 2 x (3 - 1) + 1 x (3 - 1) - 1 - 1 + 0 + 1 = 5
    {"stride 2 pads 1", {1, 4, 3, 3}, {2, 4, 3, 3}, {2, 2}, {}, {{1, 1}, {1, 1}}, 0, {1, 2, 5, 5}},
    {"defaults", {1, 4, 3, 3}, {6, 4, 3, 3}, {}, {}, {}, 0, {1, 6, 5, 5}},
    // 3 x 1 + 1 x 1 - 0 - 1 + 1 + 1 = 5 ; 1 x 1 + 1 x 2 - 0 - 0 + 0 + 1 = 4
    {"output padding", {1, 1, 2, 2}, {1, 1, 2, 3}, {3, 1}, {1, 0}, {{0, 1}, {0, 0}}, 0, {1, 1, 5, 4}},
    {"extent below 0", {1, 1, 1, 1}, {1, 1, 1, 1}, {}, {}, {{1, 1}, {0, 0}}, ZUN_NN_ERR_INVALID, {}},
    {"extent 0 stays", {1, 1, 1, 1}, {1, 1, 1, 1}, {}, {}, {{1, 0}, {0, 0}}, 0, {1, 1, 0, 1}},
    {"weight of lower rank", {1, 1, 3, 3}, {1, 1, 3}, {}, {}, {}, ZUN_NN_ERR_INVALID, {}},
    {"output padding list too short", {1, 1, 3, 3}, {1, 1, 3, 3}, {}, {0}, {}, ZUN_NN_ERR_INVALID, {}},
    {"huge stride does not overflow", {1, 1, 0x7FFFFFF, 3}, {1, 1, 3, 3}, {0x7FFFFFFF, 1}, {}, {},
     ZUN_NN_ERR_INVALID, {}},
};

class DeconvShape : public ::testing::TestWithParam<deconv_shape_case> {};
void PrintTo(const deconv_shape_case& c, std::ostream* os) { *os << c.label; }

// Same scheme as the convolution table, with one fixed annotation. The dilation is not part of the
// rows, so {1, 1} is expected on each success, and the output padding must either survive as given
// or become two zeros.
TEST_P(DeconvShape, Infers) {
    const deconv_shape_case& c = GetParam();
    auto node = make_op_node(DECONV, 3, 1);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, c.weight));
    zun_nn_tensor* out = attach_unknown_output(*node);
    annotate(*node, kNCHW, kNCHW);
    auto& r = dynamic_cast<zun_nn_deconv_properties&>(*node->properties());
    r.stride() = c.stride;
    r.output_padding() = c.output_padding;
    r.padding().pads = c.pads;
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), c.status);
    if (c.status != ZUN_NN_SUCCESS) {
        EXPECT_FALSE(changed);
        EXPECT_FALSE(out->valid_shape());
        return;
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(out->shape(), c.output);
    EXPECT_EQ(r.stride(), (c.stride.empty() ? std::vector<int>{1, 1} : c.stride));
    EXPECT_EQ(r.dilation(), (std::vector<int>{1, 1}));
    EXPECT_EQ(r.output_padding(), (c.output_padding.empty() ? std::vector<int>{0, 0} : c.output_padding));
}

INSTANTIATE_TEST_SUITE_P(Table, DeconvShape, ::testing::ValuesIn(kDeconvShapeCases), zun_test_row_name());

// The reverse of the convolution case above: a plain convolution record does not cast to the
// transposed type, so the node refuses it even though tensors and annotations are in order.
TEST(DeconvNode, NeedsATransposedConvolutionRecord) {
    auto node = make_op_node(DECONV, 3, 1);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 4, 3, 3}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, {2, 4, 3, 3}));
    attach_unknown_output(*node);
    annotate(*node, kNCHW, kNCHW);
    node->set_properties(new zun_nn_conv_properties());
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

TEST(DeconvNode, UnknownInputShapeWaits) {
    auto node = make_op_node(DECONV, 3, 1);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 4, 3, 3}));
    in->valid_shape() = false;
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, {2, 4, 3, 3}));
    attach_unknown_output(*node);
    annotate(*node, kNCHW, kNCHW);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    // The kernel is already {3, 3} although inference stopped at the unknown input shape. Deriving
    // the kernel therefore happens before the readiness check, and a node that is waiting can
    // still have its record changed.
    EXPECT_EQ(dynamic_cast<zun_nn_conv_properties&>(*node->properties()).kernel(), (std::vector<int>{3, 3}));
}

// ---- folding ----------------------------------------------------------------

// A CONV2D node over NCHW tensors ready to fold; values in logical order.
struct conv_fixture {
    // Each fixture owns a fresh node, so edits to the record in one table row cannot leak into the
    // next.
    std::unique_ptr<zun_nn_node> node = make_op_node(CONV2D, 3, 1);
    zun_nn_tensor* output = nullptr;

    // TI, TW and TB are the C++ element types of the value lists and must match the data types
    // passed beside them. Call it before run(); the record can be edited in between, since nothing
    // is derived from it until then.
    template <typename TI, typename TW, typename TB>
    void setup(zun_nn_data_type ti, std::vector<int32_t> in_shape, const std::vector<TI>& in,
               zun_nn_data_type tw, std::vector<int32_t> w_shape, const std::vector<TW>& w, zun_nn_data_type tb,
               const std::vector<TB>& b, zun_nn_data_type to, const zun_nn_quant& qin = zun_nn_quant(),
               const zun_nn_quant& qw = zun_nn_quant(), const zun_nn_quant& qout = zun_nn_quant()) {
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ti, in_shape, in, qin));
        attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor(tw, w_shape, w, qw));
        // An empty list means no bias tensor is attached at all, which is a different case from a
        // bias of zeros. A bias that is present has rank 1, with as many entries as b.
        if (!b.empty()) {
            attach(*node, ZUN_NN_PORT_INPUT, 2, make_tensor(tb, {static_cast<int32_t>(b.size())}, b));
        }
        output = attach_unknown_output(*node, to, 0, qout);
        annotate(*node, kNCHW, kNCHW);
    }

    // Shape inference, then folding, as the rectification pass runs them.
    int run(bool& done) {
        // Resets the caller's flag first, so a value of false after run() also covers the case
        // where shape inference fails and forward() is not called.
        done = false;
        bool changed = false;
        const int status = node->infer_shape(changed);
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
        // The rectification pass sets the default layout between the two.
        output->storage().layout.set_default(output->rank());
        return node->forward(done);
    }
    zun_nn_conv_properties& record() { return conv_record(*node); }
};

// A 2x2 window of ones sums its four pixels. The first is 1 + 2 + 4 + 5 = 12, and the bias makes
// it 12.5. A successful fold reports done and also marks the output tensor as constant.
TEST(ConvFold, FloatValidWindowWithBias) {
    conv_fixture f;
    std::vector<float> in{1, 2, 3, 4, 5, 6, 7, 8, 9};
    f.setup<float, float, float>(ZUN_NN_FLOAT32, {1, 1, 3, 3}, in, ZUN_NN_FLOAT32, {1, 1, 2, 2}, {1, 1, 1, 1},
                                 ZUN_NN_FLOAT32, {0.5f}, ZUN_NN_FLOAT32);
    bool done = false;
    ASSERT_EQ(f.run(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_NE(f.output->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    EXPECT_EQ(f.output->shape(), (std::vector<int32_t>{1, 1, 2, 2}));
    EXPECT_EQ(read_values<float>(*f.output), (std::vector<float>{12.5f, 16.5f, 24.5f, 28.5f}));
}

TEST(ConvFold, FloatPaddingStrideAndDilation) {
    struct row {
        const char* label;
        std::vector<int> stride;
        std::vector<int> dilation;
        pair_list pads;
        std::vector<int32_t> w_shape;
        std::vector<float> w;
        std::vector<float> expected;
    };
    // Input 1..9 as 3x3.
    const row rows[] = {
        // 2x2 ones, stride 2, pads (1, 0) (1, 0): windows at (-1,-1), (-1,1), (1,-1), (1,1).
        {"stride 2 top-left pads", {2, 2}, {}, {{1, 0}, {1, 0}}, {1, 1, 2, 2}, {1, 1, 1, 1}, {1, 5, 11, 28}},
        // 2x2 ones with dilation 2: corners 1 + 3 + 7 + 9.
        {"dilation 2", {}, {2, 2}, {}, {1, 1, 2, 2}, {1, 1, 1, 1}, {20}},
        // 1x1 weight 2, stride 2: picks the corners.
        {"1x1 stride 2", {2, 2}, {}, {}, {1, 1, 1, 1}, {2}, {2, 6, 14, 18}},
        // 3x3 centre tap with pads 1: identity.
        {"centre tap pads 1", {}, {}, {{1, 1}, {1, 1}}, {1, 1, 3, 3}, {0, 0, 0, 0, 1, 0, 0, 0, 0},
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const row& r : rows) {
        conv_fixture f;
        f.setup<float, float, float>(ZUN_NN_FLOAT32, {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, ZUN_NN_FLOAT32,
                                     r.w_shape, r.w, ZUN_NN_FLOAT32, {0.0f}, ZUN_NN_FLOAT32);
        // Only stride, dilation and pads are set. The kernel is left out because shape inference
        // in run() derives it from the weight's shape. The first row yields 1, 2 + 3 = 5, 4 + 7 =
        // 11 and 5 + 6 + 8 + 9 = 28: taps that fall in the padding add nothing.
        f.record().stride() = r.stride;
        f.record().dilation() = r.dilation;
        f.record().padding().pads = r.pads;
        bool done = false;
        ASSERT_EQ(f.run(done), ZUN_NN_SUCCESS) << r.label;
        EXPECT_EQ(read_values<float>(*f.output), r.expected) << r.label;
    }
}

TEST(ConvFold, ChannelsLastFollowsTheAnnotation) {
    auto node = make_op_node(CONV2D, 3, 1);
    // Two input channels stored N, H, W, C: channel 0 = 1..4, channel 1 = 10..40.
    attach(*node, ZUN_NN_PORT_INPUT, 0,
           make_tensor<float>(ZUN_NN_FLOAT32, {1, 2, 2, 2}, {1, 10, 2, 20, 3, 30, 4, 40}));
    // Weight O, I, KH, KW = 2, 2, 1, 1: out 0 = ch0 + ch1, out 1 = ch1 - ch0.
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<float>(ZUN_NN_FLOAT32, {2, 2, 1, 1}, {1, 1, -1, 1}));
    // One bias per output channel, with clearly different values, so that swapping the output
    // channels would show. The first pixel gives 1 + 10 = 11 and 10 - 1 + 100 = 109.
    attach(*node, ZUN_NN_PORT_INPUT, 2, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {0, 100}));
    zun_nn_tensor* out = attach_unknown_output(*node);
    annotate(*node, {0, 3, 1, 2}, kNCHW);
    bool changed = false;
    bool done = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, 2, 2, 2}));
    // The layout has to be in place between inference and forward(), because the rank is known
    // only after inference. conv_fixture::run() takes the same step; here it is done by hand
    // because the node is built without the fixture.
    out->storage().layout.set_default(4);
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    // Stored N, H, W, C: (11, 109), (22, 118), (33, 127), (44, 136).
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{11, 109, 22, 118, 33, 127, 44, 136}));
}

TEST(ConvFold, GroupedConvolutionUsesItsOwnChannels) {
    conv_fixture f;
    // 4 input channels of one pixel; weight rows (1, 0), (0, 1), (1, 1), (2, -1).
    f.setup<float, float, float>(ZUN_NN_FLOAT32, {1, 4, 1, 1}, {1, 2, 3, 4}, ZUN_NN_FLOAT32, {4, 2, 1, 1},
                                 {1, 0, 0, 1, 1, 1, 2, -1}, ZUN_NN_FLOAT32, {0, 0, 10, 20}, ZUN_NN_FLOAT32);
    f.record().group() = 2;
    bool done = false;
    ASSERT_EQ(f.run(done), ZUN_NN_SUCCESS);
    // Group 0: 1, 2. Group 1 (inputs 3, 4): 3 + 4 + 10, 6 - 4 + 20.
    EXPECT_EQ(read_values<float>(*f.output), (std::vector<float>{1, 2, 17, 22}));
}

TEST(ConvFold, BadGroupGivesInvalidAndLeavesTheOutputNotConstant) {
    // These values are stopped by shape inference: 0 and -1 are below 1, and group 3 with 2
    // channels per filter would read 6 channels where the input has 4. run() returns before
    // forward(), so the output is left without the constant flag.
    for (int group : {0, -1, 3}) {
        conv_fixture f;
        f.setup<float, float, float>(ZUN_NN_FLOAT32, {1, 4, 1, 1}, {1, 2, 3, 4}, ZUN_NN_FLOAT32, {4, 2, 1, 1},
                                     {1, 0, 0, 1, 1, 1, 2, -1}, ZUN_NN_FLOAT32, {0, 0, 0, 0}, ZUN_NN_FLOAT32);
        f.record().group() = group;
        bool done = true;
        EXPECT_EQ(f.run(done), ZUN_NN_ERR_INVALID) << group;
        EXPECT_FALSE(done);
        EXPECT_EQ(f.output->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    }
}

// The empty bias list leaves port 2 without a tensor. The single window then sums to 1 + 2 + 3 + 4
// = 10, with nothing added.
TEST(ConvFold, WithoutBiasTheAccumulatorStartsAtZero) {
    conv_fixture f;
    f.setup<float, float, float>(ZUN_NN_FLOAT32, {1, 1, 2, 2}, {1, 2, 3, 4}, ZUN_NN_FLOAT32, {1, 1, 2, 2},
                                 {1, 1, 1, 1}, ZUN_NN_FLOAT32, {}, ZUN_NN_FLOAT32);
    bool done = false;
    ASSERT_EQ(f.run(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*f.output), (std::vector<float>{10}));
}

// Scale and offset for one tensor. In these tests the offset is added to a stored value to get its
// real value, (x + offset) x scale, so on the output side it is subtracted after scaling.
zun_nn_quant grid(zun_nn_quant_type type, float scale, int offset) {
    return zun_nn_quant(type, scale, offset, true, false);
}

TEST(ConvFold, Int8WithZeroOffsetsRequantizes) {
    // acc = 5 + 10 x 1 - 20 x 2 + 30 x 3 + 40 x 4 = 225 ; S = 0.5 x 0.25 / s_out.
    struct row {
        float out_scale;
        zun_nn_quant_type out_type;
        // The tensor is INT32 in each row, yet the TF8 row expects 127. The clamp range comes from
        // the quantization type and not from the width of the storage. The value 112.5 would
        // become 112 under round-half-to-even, so the third row tells the two rounding rules
        // apart.
        int32_t expected;
    };
    const row rows[] = {
        {0.1f, ZUN_NN_QUANT_TF32, 281},   // roundf(281.25)
        {0.1f, ZUN_NN_QUANT_TF8, 127},    // clamped to qmax
        {0.25f, ZUN_NN_QUANT_TF32, 113},  // roundf(112.5): halves away from zero
    };
    for (const row& r : rows) {
        conv_fixture f;
        f.setup<int8_t, int8_t, int32_t>(ZUN_NN_INT8, {1, 1, 2, 2}, {10, -20, 30, 40}, ZUN_NN_INT8, {1, 1, 2, 2},
                                         {1, 2, 3, 4}, ZUN_NN_INT32, {5}, ZUN_NN_INT32,
                                         grid(ZUN_NN_QUANT_TF8, 0.5f, 0), grid(ZUN_NN_QUANT_TF8, 0.25f, 0),
                                         grid(r.out_type, r.out_scale, 0));
        bool done = false;
        ASSERT_EQ(f.run(done), ZUN_NN_SUCCESS);
        EXPECT_EQ(read_values<int32_t>(*f.output), (std::vector<int32_t>{r.expected})) << r.out_scale;
    }
}

TEST(ConvFold, Int16NegativeHalfRoundsAwayFromZeroAndClampsAtQmin) {
    // acc = -100 x 1 - 125 x 1 = -225 ; S = 0.5 -> roundf(-112.5) = -113.
    conv_fixture f;
    // -112.5 separates the candidate roundings: half away from zero gives -113, while half-to-even
    // or floor(x + 0.5) would give -112. It also runs the 16-bit input and weight combination.
    f.setup<int16_t, int16_t, int32_t>(ZUN_NN_INT16, {1, 1, 1, 2}, {-100, -125}, ZUN_NN_INT16, {1, 1, 1, 2}, {1, 1},
                                       ZUN_NN_INT32, {0}, ZUN_NN_INT32, grid(ZUN_NN_QUANT_TF16, 1.0f, 0),
                                       grid(ZUN_NN_QUANT_TF16, 0.5f, 0), grid(ZUN_NN_QUANT_TF32, 1.0f, 0));
    bool done = false;
    ASSERT_EQ(f.run(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*f.output), (std::vector<int32_t>{-113}));

    // acc = -425 -> roundf(-212.5) = -213, below the 8-bit grid.
    conv_fixture g;
    g.setup<int16_t, int16_t, int32_t>(ZUN_NN_INT16, {1, 1, 1, 2}, {-300, -125}, ZUN_NN_INT16, {1, 1, 1, 2}, {1, 1},
                                       ZUN_NN_INT32, {0}, ZUN_NN_INT32, grid(ZUN_NN_QUANT_TF16, 1.0f, 0),
                                       grid(ZUN_NN_QUANT_TF16, 0.5f, 0), grid(ZUN_NN_QUANT_TF8, 1.0f, 0));
    // Rounding comes first and clamping second: -213 is brought up to -128, the lower end of the
    // TF8 range, although the INT32 output could hold it.
    ASSERT_EQ(g.run(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*g.output), (std::vector<int32_t>{-128}));
}

// INT8 input and weight over padding, scales 1, an INT32 output on a TF32 grid
// with its own offset: a tap in the padding reads a real zero and adds nothing
// whatever the offsets; every other tap adds (x + o_in) x (w + o_w).
struct padded_fold_case {
    const char* name;
    std::vector<int32_t> in_shape;
    std::vector<int8_t> in;
    // Added to each stored input value that is really read. A stored 0 therefore stands for the
    // real value in_offset, which is why padding cannot be treated as a stored 0.
    int32_t in_offset;
    std::vector<int32_t> w_shape;
    std::vector<int8_t> w;
    int32_t w_offset;
    pair_list pads;
    // Subtracted from the scaled sum before storing, the opposite direction from the input and
    // weight offsets.
    int32_t out_offset;
    std::vector<int32_t> expected;
};

// The expected values were chosen so that a kernel that reads padding as a stored 0 gives a
// different result wherever the input offset is not 0. The last row has zero offsets, where both
// ways agree, and guards the plain case.
const padded_fold_case kPaddedFolds[] = {
    // 3x3 window over one pixel, eight taps in the padding: only the centre
    // counts, (3 + 2) x (0 + 1) = 5 (eight padding products 2 x 1 would make 21).
    {"one_pixel_eight_padding_taps", {1, 1, 1, 1}, {3}, 2, {1, 1, 3, 3}, {1, 2, 3, 4, 0, 6, 7, 8, 9}, 1,
     {{1, 1}, {1, 1}}, 0, {5}},
    // 2x1 window, top tap in the padding: (3 + 1) x (5 + 2) = 28, minus the
    // output offset 4.
    {"padding_tap_above", {1, 1, 1, 1}, {3}, 1, {1, 1, 2, 1}, {4, 5}, 2, {{1, 0}, {0, 0}}, 4, {24}},
    // Row (0, 4) with offset -2 is (-2, 2); weight (1, 2, 4) with offset 1 is
    // (2, 3, 5); one pad each side: (-2 x 3 + 2 x 5, -2 x 2 + 2 x 3).
    {"padding_both_sides", {1, 1, 1, 2}, {0, 4}, -2, {1, 1, 1, 3}, {1, 2, 4}, 1, {{0, 0}, {1, 1}}, 0, {4, 2}},
    // All offsets 0: every 3x3 window covers the whole 2x2 input, 1+2+3+4.
    {"zero_offsets", {1, 1, 2, 2}, {1, 2, 3, 4}, 0, {1, 1, 3, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, {{1, 1}, {1, 1}},
     0, {10, 10, 10, 10}},
};

class ConvPaddedFold : public ::testing::TestWithParam<padded_fold_case> {};
void PrintTo(const padded_fold_case& c, std::ostream* os) { *os << c.name; }

TEST_P(ConvPaddedFold, PaddingTapsAddNothing) {
    const padded_fold_case& c = GetParam();
    conv_fixture f;
    // Scales of 1 and a bias of 0 leave requantization with nothing to do but subtract the output
    // offset, so the stored result can be compared directly with sums worked out by hand.
    f.setup<int8_t, int8_t, int32_t>(ZUN_NN_INT8, c.in_shape, c.in, ZUN_NN_INT8, c.w_shape, c.w, ZUN_NN_INT32, {0},
                                     ZUN_NN_INT32, grid(ZUN_NN_QUANT_TF8, 1.0f, c.in_offset),
                                     grid(ZUN_NN_QUANT_TF8, 1.0f, c.w_offset),
                                     grid(ZUN_NN_QUANT_TF32, 1.0f, c.out_offset));
    f.record().padding().pads = c.pads;
    bool done = false;
    ASSERT_EQ(f.run(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(read_values<int32_t>(*f.output), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvPaddedFold, ::testing::ValuesIn(kPaddedFolds), zun_test_row_name());

TEST(ConvFold, FourBitWeightsAreHeldOnePerByte) {
    conv_fixture f;
    // The weights -8 and 7 are the two ends of the signed 4-bit range, passed as int8_t with one
    // value per element. The sum is 1 + 3 x (-8) + (-4) x 7 = -51.
    f.setup<int8_t, int8_t, int32_t>(ZUN_NN_INT8, {1, 1, 1, 2}, {3, -4}, ZUN_NN_INT4, {1, 1, 1, 2}, {-8, 7},
                                     ZUN_NN_INT32, {1}, ZUN_NN_INT32, grid(ZUN_NN_QUANT_TF8, 1.0f, 0),
                                     grid(ZUN_NN_QUANT_TF4, 1.0f, 0), grid(ZUN_NN_QUANT_TF32, 1.0f, 0));
    bool done = false;
    ASSERT_EQ(f.run(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*f.output), (std::vector<int32_t>{1 - 24 - 28}));
}

TEST(ConvFold, NanScaleStoresZero) {
    conv_fixture f;
    // Default records carry NaN scales.
    f.setup<int8_t, int8_t, int32_t>(ZUN_NN_INT8, {1, 1, 1, 1}, {3}, ZUN_NN_INT8, {1, 1, 1, 1}, {4}, ZUN_NN_INT32,
                                     {0}, ZUN_NN_INT32);
    // Without quantization records the scales are NaN and so is the scaled result. Converting a
    // NaN to an integer is undefined in C++, so the fold has to catch it and store 0, even though
    // the raw sum here is 3 x 4 = 12.
    bool done = false;
    ASSERT_EQ(f.run(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*f.output), (std::vector<int32_t>{0}));
}

TEST(ConvFold, TypeCombinationOutsideTheTableIsUnsupported) {
    conv_fixture f;
    // Same tensors as the NaN case above, except that the output is INT16 and not INT32. Shape
    // inference does not object, so the refusal comes from forward().
    f.setup<int8_t, int8_t, int32_t>(ZUN_NN_INT8, {1, 1, 1, 1}, {3}, ZUN_NN_INT8, {1, 1, 1, 1}, {4}, ZUN_NN_INT32,
                                     {0}, ZUN_NN_INT16);
    bool done = true;
    EXPECT_EQ(f.run(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_EQ(f.output->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
}

TEST(ConvFold, OnlyConv2dFoldsButDilationIsFilledFirst) {
    for (zun_nn_op_type op : {DEPTHWISE_CONV2D, FULLY_CONNECTED, CONV1D, DECONV}) {
        auto node = make_op_node(op, 3, 1);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 1, 1}, {1}));
        attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 1, 1}, {1}));
        attach(*node, ZUN_NN_PORT_INPUT, 2, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {0}));
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 1}));
        annotate(*node, kNCHW, kNCHW);
        auto& r = conv_record(*node);
        // forward() is called without infer_shape(), so the kernel and stride have to be written
        // by hand. The dilation is left empty on purpose: it is filled with ones before the op
        // type is turned down, so a refused fold can still change the record.
        r.kernel() = {1, 1};
        r.stride() = {1, 1};
        bool done = true;
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED) << op;
        EXPECT_FALSE(done);
        EXPECT_EQ(r.dilation(), (std::vector<int>{1, 1}));
        // The output has a shape but no storage; a refused fold must not allocate any.
        EXPECT_EQ(out->storage().data, nullptr);
    }
}

TEST(ConvFold, ConditionsThatRefuseFolding) {
    struct row {
        const char* label;
        // Damages one aspect of a node that has just folded correctly, so the resulting status can
        // be traced to that single change.
        std::function<void(zun_nn_node&)> spoil;
        int status;
    };
    // The statuses fall into two kinds. Ranks and list lengths that the fold does not handle give
    // UNSUPPORTED, while an order that repeats an axis, a dilation of the wrong length, or an
    // absent record or weight gives INVALID. A short order is thus UNSUPPORTED, but {0, 1, 2, 2},
    // which has the right length, is INVALID.
    const row rows[] = {
        {"rank 3 output", [](zun_nn_node& n) { n.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {1, 1, 1}; },
         ZUN_NN_ERR_UNSUPPORTED},
        {"rank 2 bias",
         [](zun_nn_node& n) {
             n.get_port(ZUN_NN_PORT_INPUT, 2)->set_tensor(make_tensor(ZUN_NN_FLOAT32, {1, 1}).release());
         },
         ZUN_NN_ERR_UNSUPPORTED},
        {"one kernel entry", [](zun_nn_node& n) { conv_record(n).kernel() = {1}; }, ZUN_NN_ERR_UNSUPPORTED},
        {"three strides", [](zun_nn_node& n) { conv_record(n).stride() = {1, 1, 1}; }, ZUN_NN_ERR_UNSUPPORTED},
        {"three pairs",
         [](zun_nn_node& n) { conv_record(n).padding().pads = {{0, 0}, {0, 0}, {0, 0}}; }, ZUN_NN_ERR_UNSUPPORTED},
        {"short annotation",
         [](zun_nn_node& n) {
             zun_nn_shape_annotation a;
             a.order = {0, 1, 2};
             n.set_shape_annotation(1, a);
         },
         ZUN_NN_ERR_UNSUPPORTED},
        {"annotation not a permutation",
         [](zun_nn_node& n) {
             zun_nn_shape_annotation a;
             a.order = {0, 1, 2, 2};
             n.set_shape_annotation(0, a);
         },
         ZUN_NN_ERR_INVALID},
        {"one dilation entry", [](zun_nn_node& n) { conv_record(n).dilation() = {1}; }, ZUN_NN_ERR_INVALID},
        {"no record", [](zun_nn_node& n) { n.set_properties(nullptr); }, ZUN_NN_ERR_INVALID},
        {"no weight", [](zun_nn_node& n) { n.get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr); },
         ZUN_NN_ERR_INVALID},
    };
    for (const row& r : rows) {
        auto node = make_op_node(CONV2D, 3, 1);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 1, 1}, {2}));
        attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 1, 1}, {3}));
        attach(*node, ZUN_NN_PORT_INPUT, 2, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {0}));
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 1}));
        annotate(*node, kNCHW, kNCHW);
        conv_record(*node).kernel() = {1, 1};
        conv_record(*node).stride() = {1, 1};
        bool done = false;
        ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS) << r.label;  // the unspoilt node folds
        EXPECT_EQ(read_values<float>(*out), (std::vector<float>{6}));
        // The first fold set the constant flag. It has to be cleared here, or the last check of
        // the loop would see the old flag and not the result of the refused fold.
        out->flag() = 0;
        r.spoil(*node);
        done = true;
        EXPECT_EQ(node->forward(done), r.status) << r.label;
        EXPECT_FALSE(done) << r.label;
        EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u) << r.label;
    }
}

// ---- the free functions -------------------------------------------------------

TEST(Conv2dKernel, OutputWithoutDataTypeIsNotAllocated) {
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 1, 1}, {1});
    auto w = make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 1, 1}, {1});
    // Default constructed, so it has a shape but no data type. The element size is then unknown
    // and no storage can be allocated, which conv2d() must report as invalid.
    zun_nn_tensor_base out;
    out.shape() = {1, 1, 1, 1};
    zun_nn_shape_annotation a;
    a.order = kNCHW;
    EXPECT_EQ(conv2d(*in, *w, nullptr, out, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, a, a), ZUN_NN_ERR_INVALID);
}

TEST(Conv2dKernel, ImplRefusesAShortOutputBlock) {
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 2, 2}, {1, 2, 3, 4});
    auto w = make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 1, 1}, {1});
    auto out = make_tensor(ZUN_NN_FLOAT32, {1, 1, 2, 2});
    // The shape asks for 4 floats, 16 bytes, but the block now claims 8. The check must use the
    // recorded byte size, because the shape alone looks correct.
    out->storage().byte_size = 8;  // two of the four elements
    zun_nn_shape_annotation a;
    a.order = kNCHW;
    // The extra parentheses around the call are needed: the commas in the template argument list
    // would otherwise split it into several macro arguments.
    EXPECT_EQ((conv2d_impl<float, float, float, float, float>(*in, *w, nullptr, *out, {1, 1}, {1, 1}, {1, 1},
                                                              {0, 0, 0, 0}, 1, a, a)),
              ZUN_NN_ERR_SIZE);
    // Puts the true size of 4 x 4 bytes back before the tensor goes out of scope.
    out->storage().byte_size = 16;
}

TEST(Conv2dKernel, NegativeAnnotationEntriesCountFromTheRank) {
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 1, 2}, {1, 2});
    auto w = make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 1, 2}, {3, 4});
    auto out = make_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 1});
    zun_nn_shape_annotation a;
    // A negative entry has the rank added to it: with rank 4, -4 becomes 0 and -1 becomes 3, so
    // this is the identity order. The single window gives 1 x 3 + 2 x 4 = 11.
    a.order = {-4, -3, -2, -1};
    ASSERT_EQ(conv2d(*in, *w, nullptr, *out, {1, 2}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, a, a), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{11}));
}

// ---- depthwise query ----------------------------------------------------------

TEST(ConvNode, GetDepthwise) {
    // For the depthwise op type the answer is true with no tensors attached; the shapes matter
    // only for CONV2D.
    auto dw = make_op_node(DEPTHWISE_CONV2D, 3, 1);
    EXPECT_TRUE(dynamic_cast<zun_nn_node_conv2d&>(*dw).get_depthwise());

    struct row {
        int group;
        std::vector<int32_t> input;
        std::vector<int32_t> weight;
        bool expected;
    };
    // A CONV2D counts as depthwise when the group equals the input channels, the filter count
    // equals the group, and each filter reads one channel. The other rows break this in different
    // ways: a group of 1, twice as many filters, two channels per filter, and a group of 2 over 4
    // channels.
    const row rows[] = {
        {4, {1, 4, 5, 5}, {4, 1, 3, 3}, true},
        {1, {1, 1, 5, 5}, {1, 1, 3, 3}, false},
        {4, {1, 4, 5, 5}, {8, 1, 3, 3}, false},
        {4, {1, 4, 5, 5}, {4, 2, 3, 3}, false},
        {2, {1, 4, 5, 5}, {2, 1, 3, 3}, false},
    };
    for (const row& r : rows) {
        auto node = make_op_node(CONV2D, 3, 1);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, r.input));
        attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, r.weight));
        annotate(*node, kNCHW, kNCHW);
        conv_record(*node).group() = r.group;
        EXPECT_EQ(dynamic_cast<zun_nn_node_conv2d&>(*node).get_depthwise(), r.expected) << r.group;
    }
}

// ---- values no convolution computes with ------------------------------------------

struct conv_refusal_case {
    const char* label;
    zun_nn_op_type op;
    std::vector<int32_t> input;   // N, C, H, W
    std::vector<int32_t> weight;  // O, I, KH, KW
    // A length and not a list of values, since shape inference looks only at the shape of the
    // bias.
    int bias_values;              // -1: no bias
    std::vector<int> stride;
    std::vector<int> dilation;
    pair_list pads;
    int group;
    // Matched as a substring of the log, so it can leave out the node prefix and any text around
    // it.
    const char* rule;  // what the refusal line says
};

// The numbers in the rule strings come from the row and have to change with it. The first channel
// row reads group 1 x 8 = 8 channels where the input has 16. The kernel row has dilation 1, so its
// dilated size is 1 x (9 - 1) + 1 = 9, against a padded input of 5 + 1 + 1 = 7. The padding sum
// past 32 bits has to be printed in full, which needs 64-bit arithmetic.
const conv_refusal_case kConvRefusalCases[] = {
    {"dilation_0", CONV2D, {1, 3, 5, 5}, {8, 3, 3, 3}, -1, {}, {0, 1}, {}, 1,
     "dilation 0 given; a dilation is at least 1"},
    {"group_0", CONV2D, {1, 4, 5, 5}, {8, 4, 3, 3}, -1, {}, {}, {}, 0, "group 0 given; a group is at least 1"},
    {"group_minus_1", CONV2D, {1, 4, 5, 5}, {8, 4, 3, 3}, -1, {}, {}, {}, -1, "group -1 given; a group is at least 1"},
    {"negative_pad", CONV2D, {1, 3, 5, 5}, {8, 3, 3, 3}, -1, {}, {}, {{0, 0}, {-1, 0}}, 1,
     "padding (-1, 0) given on spatial axis 1; a pad is at least 0"},
    // 5 + 2 x 2147483647 = 4294967299.
    {"pads_past_32_bits", CONV2D, {1, 3, 5, 5}, {8, 3, 3, 3}, -1, {2, 2}, {}, {{0x7FFFFFFF, 0x7FFFFFFF}, {0, 0}}, 1,
     "the padded input of 4294967299 is past 32 bits"},
    // (5 + 2 - 9) / 1 + 1 = -1.
    {"kernel_past_the_padded_input", CONV2D, {1, 1, 5, 5}, {1, 1, 9, 3}, -1, {}, {}, {{1, 1}, {1, 1}}, 1,
     "kernel of 9 (9 dilated) given on spatial axis 0; it must fit the padded input of 7"},
    {"weight_reads_other_channels", CONV2D, {1, 16, 5, 5}, {32, 8, 1, 1}, -1, {}, {}, {}, 1,
     "at group 1 reads 8 input channels (32 filters); the input has 16"},
    // Group 2: 2 x 4 = 8 channels read, the input has 6.
    {"grouped_weight_reads_other_channels", CONV2D, {1, 6, 5, 5}, {8, 4, 3, 3}, -1, {}, {}, {}, 2,
     "at group 2 reads 8 input channels (8 filters); the input has 6"},
    {"bias_of_the_wrong_length", CONV2D, {1, 3, 5, 5}, {8, 3, 3, 3}, 4, {}, {}, {}, 1,
     "[4] given; it holds one value per output channel (8)"},
    {"depthwise_filters_not_a_multiple", DEPTHWISE_CONV2D, {1, 4, 6, 6}, {6, 1, 3, 3}, -1, {}, {}, {}, 1,
     "a depthwise weight has 1 input channel and C x multiplier filters (a multiple of 4)"},
};

class ConvRefusal : public ::testing::TestWithParam<conv_refusal_case> {};
void PrintTo(const conv_refusal_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ConvRefusal, IsInvalidWithALineNamingTheRule) {
    const conv_refusal_case& c = GetParam();
    auto node = make_op_node(c.op, 3, 1);
    ASSERT_NE(node, nullptr);
    // The refusal line names the node, so a fixed short name makes the expected prefix
    // predictable.
    node->name() = "c";
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, c.weight));
    // Tests for >= 0 because -1 is the marker for no bias; with a plain truth test, -1 would
    // attach a tensor with a negative extent.
    if (c.bias_values >= 0) {
        attach(*node, ZUN_NN_PORT_INPUT, 2, make_empty_tensor(ZUN_NN_FLOAT32, {c.bias_values}));
    }
    zun_nn_tensor* out = attach_unknown_output(*node);
    annotate(*node, kNCHW, kNCHW);
    auto& r = conv_record(*node);
    r.stride() = c.stride;
    r.dilation() = c.dilation;
    r.padding().pads = c.pads;
    r.padding().type = ZUN_NN_PADDING_CUSTOM;
    r.group() = c.group;
    bool changed = true;
    int status = ZUN_NN_SUCCESS;
    // The status is assigned inside the lambda and checked outside, because log_at() returns the
    // captured text and not the result of the call.
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = node->infer_shape(changed); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(out->valid_shape());
    // Knows just the two op types used in the table. A row with a third one would need its name
    // added here, or the prefix check below would look for the wrong text.
    const std::string op = c.op == CONV2D ? "CONV2D" : "DEPTHWISE_CONV2D";
    EXPECT_TRUE(zun_test::has_text(log, "node c (" + op + ") refused: ")) << log;
    EXPECT_TRUE(zun_test::has_text(log, c.rule)) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, ConvRefusal, ::testing::ValuesIn(kConvRefusalCases), zun_test_row_name());

// Sound neighbours: a group of 2 over 8 channels of 4 per filter, a depthwise
// multiplier of 2, a bias of one value per filter.
TEST(ConvRefusal, SoundChannelsAndBiasInfer) {
    struct row {
        zun_nn_op_type op;
        std::vector<int32_t> input;
        std::vector<int32_t> weight;
        int group;
        std::vector<int32_t> output;
    };
    // With a 3x3 kernel on 5x5, both rows give 5 - 3 + 1 = 3 per axis. The grouped row is accepted
    // because 2 x 4 matches the 8 input channels, the depthwise one because 8 filters are 2 x 4
    // channels.
    const row rows[] = {{CONV2D, {1, 8, 5, 5}, {6, 4, 3, 3}, 2, {1, 6, 3, 3}},
                        {DEPTHWISE_CONV2D, {1, 4, 5, 5}, {8, 1, 3, 3}, 1, {1, 8, 3, 3}}};
    for (const row& w : rows) {
        auto node = make_op_node(w.op, 3, 1);
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, w.input));
        attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, w.weight));
        // Dimension 0 of the weight is the filter count, so the bias has one value per output
        // channel, as the refusal rule demands.
        attach(*node, ZUN_NN_PORT_INPUT, 2, make_empty_tensor(ZUN_NN_FLOAT32, {w.weight[0]}));
        zun_nn_tensor* out = attach_unknown_output(*node);
        annotate(*node, kNCHW, kNCHW);
        conv_record(*node).group() = w.group;
        bool changed = false;
        ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS) << w.op;
        EXPECT_EQ(out->shape(), w.output);
    }
}

// A transposed convolution with its channels last reads its kernel through
// the weight's annotation: 2 x 2 at stride 2 on 4 x 4 gives 8 x 8, whatever
// the weight's third dimension holds.
TEST(DeconvNode, ChannelsLastKernelComesFromTheWeightsAnnotation) {
    auto node = make_op_node(DECONV, 3, 1);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 4, 4, 3}));
    // Under the order {3, 2, 0, 1} this shape reads as O = 5, I = 3 and a 2 x 2 kernel. Code that
    // took the last two dimensions as the kernel would see 3 x 5 and infer a different output
    // size.
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, {2, 2, 3, 5}));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Data N, C, H, W at 0, 3, 1, 2; weight O, I, KH, KW at 3, 2, 0, 1.
    annotate(*node, {0, 3, 1, 2}, {3, 2, 0, 1});
    conv_record(*node).stride() = {2, 2};
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    // 2 x (4 - 1) + (2 - 1) + 1 = 8.
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, 8, 8, 5}));
}

// ---- The transpose that gives a depthwise weight its shape

struct depthwise_order_case {
    const char* name;
    std::vector<int32_t> weight;
    // Number of output channels, which the last dimension of the weight has to match.
    int outputs;
    // Empty both when the weight already fits and when no transpose could make it fit, so an empty
    // result alone does not mean that the shape is right.
    std::string expected;
};

void PrintTo(const depthwise_order_case& c, std::ostream* os) { *os << c.name; }

class DepthwiseOrder : public ::testing::TestWithParam<depthwise_order_case> {};

TEST_P(DepthwiseOrder, NamesTheTransposeToKernelHeightWidthOneOutputs) {
    const depthwise_order_case& c = GetParam();
    // A static helper that needs no node. The target shape is [KH, KW, 1, outputs], and in the
    // suggested transpose entry i names the old dimension that moves to position i: (2, 3, 1, 0)
    // on [16, 1, 3, 5] picks 3, 5, 1, 16.
    EXPECT_EQ(zun_nn_node_conv2d::depthwise_order(c.weight, c.outputs), c.expected);
}

// The lambda turns the row's name into part of the test name. GoogleTest accepts just letters,
// digits and underscores there and requires the names to be unique, hence the spelling used in
// these rows.
INSTANTIATE_TEST_SUITE_P(
    Weights, DepthwiseOrder,
    ::testing::Values(
        depthwise_order_case{"fits", {3, 3, 1, 16}, 16, ""},
        // A model file's [1, 3, 5, 16] through a convolution's (1, 2, 3, 0):
        // [3, 5, 16, 1]; the 1 and the 16 swap places.
        depthwise_order_case{"after_a_convolutions_transpose", {3, 5, 16, 1}, 16,
                             "transpose it by (0, 1, 3, 2) to [3, 5, 1, 16]"},
        // The model file's [1, H, W, C] as it is.
        depthwise_order_case{"model_file_order", {1, 3, 5, 16}, 16, "transpose it by (1, 2, 0, 3) to [3, 5, 1, 16]"},
        // [1, 1, 5, 16] through (1, 2, 3, 0) is [1, 5, 16, 1]: of the two 1s,
        // the last is the one the transpose moved, and the kernel is 1 x 5.
        depthwise_order_case{"one_high_kernel", {1, 5, 16, 1}, 16, "transpose it by (0, 1, 3, 2) to [1, 5, 1, 16]"},
        // A channels-first [C, 1, H, W].
        depthwise_order_case{"channels_first", {16, 1, 3, 5}, 16, "transpose it by (2, 3, 1, 0) to [3, 5, 1, 16]"},
        // No dimension of 1, or none of the output channels: no transpose.
        depthwise_order_case{"no_dimension_of_one", {3, 3, 2, 16}, 16, ""},
        depthwise_order_case{"no_output_channels", {3, 3, 1, 8}, 16, ""}),
    [](const ::testing::TestParamInfo<depthwise_order_case>& info) { return std::string(info.param.name); });

}  // namespace
