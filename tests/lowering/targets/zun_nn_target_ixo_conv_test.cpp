/*
 * Checks the lowering of convolution, depthwise and fully connected operators into the
 * two-dimensional and one-dimensional layer records. The fixture builds one operator with neutral
 * window settings; a case edits its properties, runs process() and compares the status, the
 * serialized bytes and the records listed by kind. The implementation number given to build()
 * decides which scratch buffers and header flags are expected. Parameterized suites cover the
 * group field and the refusals, and a last suite checks that the registry picks the target from
 * the operator type and the input rank.
 */
#include "lowering/targets/zun_nn_target_ixo_conv.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_conv1d.h"
#include "lowering/zun_nn_target_registry.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/targets/zun_test_conv_nodes.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// Handed to single_op_target and expected back as the fourth value of the layer headers. It is not
// zero, so a header that lost it would differ.
constexpr int kIndex = 4;

// Input (1, 16, 32, 32), weights (8, 16, 3, 3), output (1, 8, 30, 30).
const zun_test_conv_shapes kConv = {{1, 16, 32, 32}, {8, 16, 3, 3}, {1, 8, 30, 30}};

// The body of an 88-byte record after its header, for a NONE activation,
// unit strides and dilations, zero pads and the given group and kernel.
zun_le conv_body(uint16_t group, int32_t c, int32_t kh, int32_t kw) {
    // The first line writes 24 bytes and the next two write twelve 32-bit values, 48 bytes. With
    // the 16-byte header that makes 24 + 48 + 16 = 88. The very first field holds the activation
    // flags, 0 for NONE. The arguments c, kh and kw are dimensions 1 to 3 of the weight, so
    // weights (8, 16, 3, 3) give 16, 3 and 3.
    zun_le le;
    le.u32(0).u32(0).u16(2).u16(group).i32(c).i32(kh).i32(kw);
    le.i32(1).i32(1).i32(1).i32(1).i32(1).i32(1);
    le.i32(0).i32(0).i32(0).i32(0).i32(0).i32(0);
    return le;
}

// Holds one operator and its target. The pointer is to the two-dimensional target, and
// build<zun_nn_target_ixo_conv1d> stores the one-dimensional one in it, so both share the helpers.
// Destruction runs in reverse order of declaration: the target goes first, then the graph, then
// the environment.
class ConvTarget : public ::testing::Test {
protected:
    // The operator of `op` on the shapes, lowered by Target, with unit
    // strides and dilations, zero pads, group 1.
    template <class Target = zun_nn_target_ixo_conv>
    void build(const zun_test_conv_shapes& shapes, uint32_t implementation, bool incremental = false,
               zun_nn_op_type op = CONV2D) {
        ASSERT_EQ(env.compiler.set_property(IXO_CONFIG_VORN_VERSION, 4), ZUN_NN_SUCCESS);
        target = env.single_op_target<Target>(graph, op, zun_test_conv_operands(shapes), {shapes.output, false},
                                              kIndex);
        ASSERT_NE(target, nullptr);
        zun_test_conv_annotate(*graph["op"], shapes, implementation, incremental);
        // An input of rank 3 has one spatial axis, so strides, dilations and pads get one entry
        // instead of two. The targets refuse lists whose length does not match.
        const bool one_d = shapes.input.size() == 3;
        conv().stride() = one_d ? std::vector<int>{1} : std::vector<int>{1, 1};
        conv().dilation() = conv().stride();
        conv().padding().type = ZUN_NN_PADDING_CUSTOM;
        // A braced list has no type of its own, so both arms of the conditional name the type of
        // pads. Each pair is (before, after) for one axis.
        conv().padding().pads = one_d ? decltype(conv().padding().pads){{0, 0}}
                                      : decltype(conv().padding().pads){{0, 0}, {0, 0}};
        // The input's record exists before process() runs. Those of the weight, the bias and the
        // output come from process(), so tests fetch them with record() afterwards.
        input = env.record_of(*graph["p0"]);
    }

    // The cast is to a reference, so an operator whose properties have another type throws
    // std::bad_cast instead of giving a null pointer.
    zun_nn_conv_properties& conv() { return dynamic_cast<zun_nn_conv_properties&>(*graph["op"]->properties()); }
    // Looks the record up on each call. After replace_tensor it therefore returns the replacement,
    // which a pointer saved earlier would not.
    ixo_tensor* record(const char* producer) { return env.record_of(*graph[producer]); }

    zun_test_lowering env;
    zun_test_graph graph;
    ixo_tensor* input = nullptr;
    std::unique_ptr<zun_nn_target_ixo_conv> target;
};

TEST_F(ConvTarget, Im2colImplementationGetsAColumnBuffer) {
    build(kConv, 3);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // Implementation 3 adds no header flag, unlike implementation 2 in the tests below.
    EXPECT_EQ(code.bytes, zun_test_layer_header(0, 88, 0, kIndex).raw(conv_body(1, 16, 3, 3).bytes).bytes);

    const zun_test_listing temps = zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP);
    ASSERT_EQ(temps.records.size(), 1u);
    const ixo_tensor& col = *temps.records[0];
    // K = 16 x 3 x 3, M = 1 x 30 x 30, stored in swapped order.
    EXPECT_EQ(col.rank, 2u);
    EXPECT_EQ(col.dims[0], 144u);
    EXPECT_EQ(col.dims[1], 900u);
    EXPECT_EQ(col.dims_form, IXO_DIMS_FORM_LAST_TWO_SWAPPED);
    EXPECT_EQ(col.flags, 0x2000004u);
    EXPECT_EQ(col.descriptor.data_type, static_cast<uint32_t>(IXO_DT_INT8));
    EXPECT_EQ(col.descriptor.alignment, 16u);
    // The scratch record describes a shape and a type only; it carries no contents.
    EXPECT_EQ(col.data, nullptr);

    ixo_tensor* output = record("op");
    ASSERT_NE(output, nullptr);
    // Masked, because the output record may carry other flags besides this one.
    EXPECT_EQ(output->flags & IXO_TENSOR_FLAG_CONV_BUFFER, IXO_TENSOR_FLAG_CONV_BUFFER);
    // The order is input, weight, bias, column buffer. The buffer is the same record that the TEMP
    // listing returned, so it appears under both queries.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{input, record("p1"), record("p2"), temps.records[0]}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{output});
}

TEST_F(ConvTarget, PlainImplementation2HasNoBuffers) {
    build(kConv, 2);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP).records.empty());
    // Implementation 2 runs on the accelerator: the offloaded header flag.
    EXPECT_EQ(zun_test_generate(*target).bytes,
              zun_test_layer_header(0, 88, 0, kIndex, 0x80).raw(conv_body(1, 16, 3, 3).bytes).bytes);
}

// Incremental mode adds two records that the plain implementation 2 above does not have. Their
// order matters here: the column buffer comes first, the update buffer second.
TEST_F(ConvTarget, IncrementalImplementation2GetsColumnAndUpdateBuffers) {
    build(kConv, 2, true);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_listing temps = zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP);
    ASSERT_EQ(temps.records.size(), 2u);
    EXPECT_EQ(temps.records[0]->dims_form, IXO_DIMS_FORM_LAST_TWO_SWAPPED);
    const ixo_tensor& update = *temps.records[1];
    // Output channels, output height, 1.
    EXPECT_EQ(update.rank, 3u);
    EXPECT_EQ(update.dims[0], 8u);
    EXPECT_EQ(update.dims[1], 30u);
    EXPECT_EQ(update.dims[2], 1u);
    // The update buffer is 32-bit, while the column buffer of the im2col test is INT8 like the
    // operands.
    EXPECT_EQ(update.descriptor.data_type, static_cast<uint32_t>(IXO_DT_INT32));
    EXPECT_EQ(update.dims_form, IXO_DIMS_FORM_CHANNEL_INNERMOST);
    EXPECT_EQ(update.flags, 0x2000004u);
    EXPECT_EQ(update.descriptor.alignment, 16u);
    // 0x81 is the 0x80 of the plain implementation 2 with bit 0x01 added for incremental mode.
    EXPECT_EQ(zun_test_generate(*target).bytes,
              zun_test_layer_header(0, 88, 0, kIndex, 0x81).raw(conv_body(1, 16, 3, 3).bytes).bytes);
}

TEST_F(ConvTarget, WithoutBiasTheWeightsKeepAnEmptyBiasSlot) {
    // kConv is shared and const, so the case works on a copy.
    zun_test_conv_shapes shapes = kConv;
    shapes.bias = false;
    build(shapes, 1);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The missing bias is listed as a null entry, so the list keeps two slots and the bias stays
    // at position 1. Code that walks the weights has to expect the null.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records,
              (std::vector<ixo_tensor*>{record("p1"), nullptr}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).records, std::vector<ixo_tensor*>{input});
}

// A weight or bias record replaced by an equal one (the merge of duplicate
// constants) leaves the layer's lists: they name the survivor, never the
// freed record.
TEST_F(ConvTarget, AReplacedWeightOrBiasRecordLeavesTheLayerLists) {
    build(kConv, 1);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // p1 produces the weight and p2 the bias. The trace names the producer in a failure message,
    // since both rounds run the same assertions.
    for (const char* producer : {"p1", "p2"}) {
        SCOPED_TRACE(producer);
        // The survivor is a second record of the same form. replace_tensor then ties the
        // producer's output tensor to it, which the lookup at the end of the round confirms.
        ixo_tensor* survivor = target->create_ixo_tensor_empty_like(record(producer), IXO_TENSOR_FLAG_CONSTANT);
        ASSERT_NE(survivor, nullptr);
        ASSERT_EQ(target->replace_tensor(graph[producer]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), survivor),
                  ZUN_NN_SUCCESS);
        EXPECT_EQ(record(producer), survivor);
    }
    // record() returns the survivors by now, so a list that still held a replaced record would not
    // match. The input list must come through both replacements unchanged.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records,
              (std::vector<ixo_tensor*>{record("p1"), record("p2")}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).records, std::vector<ixo_tensor*>{input});
}

TEST_F(ConvTarget, ReluSetsTheActivationFlag) {
    build(kConv, 1);
    conv().fused_activation() = ZUN_NN_ACT_RELU;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::string bytes = zun_test_generate(*target).bytes;
    ASSERT_EQ(bytes.size(), 88u);
    // Bytes 16 to 19 are the first field after the 16-byte header. In little-endian order 00 01 00
    // 00 is 0x100, the same value the one-dimensional record stores in its last field.
    EXPECT_EQ(bytes.substr(16, 4), zun_hex("00 01 00 00"));
}

// Here the layer is kept although process() reports an error, so callers must go by the status and
// not by the presence of a layer. The transposed convolution behaves differently and drops its
// layer in the same situation.
TEST_F(ConvTarget, ABiasWithoutRecordStillBuildsTheLayer) {
    build(kConv, 1);
    graph["p2"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->set_data_type(ZUN_NN_UINT64);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    EXPECT_NE(target->get_ixo_layer(), nullptr);
}

// Before process() the input and weight listings and the code generation report an error. The TEMP
// listing succeeds, so its status alone does not tell whether the target was processed.
TEST_F(ConvTarget, TargetWithoutProcessingListsNothing) {
    build(kConv, 1);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP).status, ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_generate(*target).status, ZUN_NN_ERR_INVALID);
}

// ---- the group field ----

struct group_case {
    std::string name;
    zun_nn_op_type op;
    zun_test_conv_shapes shapes;
    // Written to the operator's group property. The expected body shows whether the lowering takes
    // it or derives the group from the operator type.
    int record_group;
    zun_le expected_body;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failure would not show the case by its name.
void PrintTo(const group_case& c, std::ostream* os) { *os << c.name; }

// ConvTarget is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ConvGroup : public ConvTarget, public ::testing::WithParamInterface<group_case> {};

TEST_P(ConvGroup, GroupFollowsTheOperator) {
    const group_case& c = GetParam();
    build(c.shapes, 1, false, c.op);
    // Set after build() and before process(), so it is the value the lowering sees.
    conv().group() = c.record_group;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_generate(*target).bytes, zun_test_layer_header(0, 88, 0, kIndex).raw(c.expected_body.bytes).bytes);
}

// Only CONV2D takes the group from its properties: with group 2, 16 input channels leave 8 per
// group, which matches dimension 1 of the weights. Fully connected ignores the stored 4 and writes
// 1. Depthwise ignores the stored 1 and writes the 32 channels of the input.
INSTANTIATE_TEST_SUITE_P(
    Operators, ConvGroup,
    ::testing::Values(group_case{"FullyConnectedIs1", FULLY_CONNECTED, {{1, 16, 1, 1}, {8, 16, 1, 1}, {1, 8, 1, 1}}, 4,
                                 conv_body(1, 16, 1, 1)},
                      group_case{"DepthwiseIsTheInputsChannels", DEPTHWISE_CONV2D,
                                 {{1, 32, 8, 8}, {32, 1, 3, 3}, {1, 32, 6, 6}}, 1, conv_body(32, 1, 3, 3)},
                      // Multiplier 2: 64 filters over 32 channels are 32 groups of one
                      // input channel and two filters.
                      group_case{"DepthwiseWithAMultiplierIsTheInputsChannels", DEPTHWISE_CONV2D,
                                 {{1, 32, 8, 8}, {64, 1, 3, 3}, {1, 64, 6, 6}}, 1, conv_body(32, 1, 3, 3)},
                      group_case{"ConvolutionIsTheRecords", CONV2D, {{1, 16, 8, 8}, {8, 8, 3, 3}, {1, 8, 6, 6}}, 2,
                                 conv_body(2, 8, 3, 3)}),
    [](const ::testing::TestParamInfo<group_case>& info) { return info.param.name; });

// ---- refusals ----

struct refusal_case {
    std::string name;
    // Applied to the finished operator between build() and process(). It gets the node as well as
    // the properties, because one case removes the node's target information.
    std::function<void(zun_nn_node&, zun_nn_conv_properties&)> edit;
    int status;
    bool layer;  // whether a layer record results
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class ConvRefusal : public ConvTarget, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(ConvRefusal, StatusAndLayer) {
    const refusal_case& c = GetParam();
    build(kConv, 3);
    c.edit(*graph["op"], conv());
    EXPECT_EQ(target->process(), c.status);
    EXPECT_EQ(target->get_ixo_layer() != nullptr, c.layer);
}

// Relu6 is the one case that leaves a layer behind: the activation is refused with the record
// already made. The others, with a wrong number of list entries or no target information, end
// without a layer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvRefusal,
    ::testing::Values(
        refusal_case{"Relu6", [](zun_nn_node&, zun_nn_conv_properties& p) { p.fused_activation() = ZUN_NN_ACT_RELU6; },
                     ZUN_NN_ERR_UNSUPPORTED, true},
        refusal_case{"OnePadPair", [](zun_nn_node&, zun_nn_conv_properties& p) { p.padding().pads.resize(1); },
                     ZUN_NN_ERR_INVALID, false},
        refusal_case{"NoPads", [](zun_nn_node&, zun_nn_conv_properties& p) { p.padding().pads.clear(); },
                     ZUN_NN_ERR_INVALID, false},
        refusal_case{"ThreeStrides", [](zun_nn_node&, zun_nn_conv_properties& p) { p.stride() = {1, 1, 1}; },
                     ZUN_NN_ERR_INVALID, false},
        refusal_case{"OneDilation", [](zun_nn_node&, zun_nn_conv_properties& p) { p.dilation() = {1}; },
                     ZUN_NN_ERR_INVALID, false},
        refusal_case{"NoTargetInformation", [](zun_nn_node& n, zun_nn_conv_properties&) { n.set_target_info(nullptr); },
                     ZUN_NN_ERR_INVALID, false}),
    [](const ::testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

// Implementation 1 has no column buffer, so the incremental flag cannot be honoured. The refusal
// happens before any further record is registered.
TEST_F(ConvTarget, IncrementalModeNeedsAnIm2colImplementation) {
    build(kConv, 1, true);
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(zun_test::has_text(log, "only im2col convolution supports incremental mode!")) << log;
    EXPECT_EQ(env.mapper.size(), 1u);  // the input's record alone
}

TEST_F(ConvTarget, AWeightOfRank3IsUnsupported) {
    // The input keeps rank 4, so build() still supplies two strides, dilations and pad pairs, and
    // the weight's rank is what gets refused.
    build({{1, 16, 8, 8}, {8, 16, 9}, {1, 8, 6, 6}}, 1);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

// ---- one-dimensional convolutions ----

const zun_test_conv_shapes kConv1d = {{1, 4, 10}, {8, 4, 3}, {1, 8, 4}};

// Stride, pads and activation get distinct values so that each field of the 40-byte record can be
// told apart.
TEST_F(ConvTarget, OneDimensionalLayerAndImplementation5Flag) {
    build<zun_nn_target_ixo_conv1d>(kConv1d, 5);
    conv().stride() = {2};
    conv().padding().pads = {{1, 0}};
    conv().fused_activation() = ZUN_NN_ACT_RELU;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // After the 16-byte header come six 4-byte fields: kernel 3, stride 2, dilation 1, pad before
    // 1, pad after 0 and the activation flags 0x100. Implementation 5 shows as 0x4 in the header.
    EXPECT_EQ(code.bytes,
              zun_test_layer_header(35, 40, 0, kIndex, 0x4).i32(3).i32(2).i32(1).i32(1).i32(0).u32(0x100).bytes);
    // Implementation 5 has the column buffer: K = 4 x 3, M = 1 x 4.
    const zun_test_listing temps = zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP);
    ASSERT_EQ(temps.records.size(), 1u);
    EXPECT_EQ(temps.records[0]->dims[0], 12u);
    // The 4 is the length in the output shape of kConv1d; the stride and pads changed after
    // build() do not alter it.
    EXPECT_EQ(temps.records[0]->dims[1], 4u);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{record("op")});
}

TEST_F(ConvTarget, OneDimensionalLayerWithoutFlagOtherwise) {
    build<zun_nn_target_ixo_conv1d>(kConv1d, 1);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_generate(*target).bytes,
              zun_test_layer_header(35, 40, 0, kIndex).i32(3).i32(1).i32(1).i32(0).i32(0).u32(0).bytes);
}

// A suite of its own, because an instantiation runs for each TEST_P of its suite and these cases
// need the one-dimensional build.
class Conv1dRefusal : public ConvTarget, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(Conv1dRefusal, StatusAndLayer) {
    const refusal_case& c = GetParam();
    build<zun_nn_target_ixo_conv1d>(kConv1d, 5);
    c.edit(*graph["op"], conv());
    EXPECT_EQ(target->process(), c.status);
    EXPECT_EQ(target->get_ixo_layer() != nullptr, c.layer);
}

// The one-dimensional target wants exactly one stride and one dilation, so the two-entry lists
// that suit the two-dimensional target are refused here.
INSTANTIATE_TEST_SUITE_P(
    Cases, Conv1dRefusal,
    ::testing::Values(
        refusal_case{"TwoStrides", [](zun_nn_node&, zun_nn_conv_properties& p) { p.stride() = {1, 1}; },
                     ZUN_NN_ERR_INVALID, false},
        refusal_case{"TwoDilations", [](zun_nn_node&, zun_nn_conv_properties& p) { p.dilation() = {1, 1}; },
                     ZUN_NN_ERR_INVALID, false},
        refusal_case{"NoPads", [](zun_nn_node&, zun_nn_conv_properties& p) { p.padding().pads.clear(); },
                     ZUN_NN_ERR_INVALID, false},
        // The record is complete; only the status tells.
        refusal_case{"Tanh", [](zun_nn_node&, zun_nn_conv_properties& p) { p.fused_activation() = ZUN_NN_ACT_TANH; },
                     ZUN_NN_ERR_UNSUPPORTED, true}),
    [](const ::testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

// ---- registry ----

struct route_case {
    std::string name;
    zun_nn_op_type op;
    zun_nn_tensor_shape input;
    // A pointer, because std::type_info cannot be copied. The objects that typeid yields live
    // until the program ends.
    const std::type_info* type;
};

void PrintTo(const route_case& c, std::ostream* os) { *os << c.name; }

class ConvRoute : public ::testing::TestWithParam<route_case> {};

TEST_P(ConvRoute, InputRankPicksTheTarget) {
    const route_case& c = GetParam();
    // Only the type and the input rank matter here, since the target is created but not processed.
    // The output simply repeats the input's shape.
    zun_test_graph g = zun_test_single_op(c.op, {{c.input, false}}, {c.input, false});
    ASSERT_TRUE(g);
    zun_test_compiler compiler;
    const zun_nn_target_creator create = zun_nn_find_target_creator(c.op);
    ASSERT_NE(create, nullptr);
    std::unique_ptr<zun_nn_target_ixo> made = create(*g["op"], compiler);
    ASSERT_NE(made, nullptr);
    // typeid on a reference to a polymorphic object gives its dynamic type, which is what the
    // route decides; the pointer itself would only give its static type.
    const zun_nn_target_ixo& target = *made;
    EXPECT_EQ(typeid(target), *c.type);
}

// Both convolution types switch to the one-dimensional target when the input has rank 3. Fully
// connected stays on the two-dimensional target at that rank.
INSTANTIATE_TEST_SUITE_P(
    Registry, ConvRoute,
    ::testing::Values(route_case{"Conv2d", CONV2D, {1, 4, 8, 8}, &typeid(zun_nn_target_ixo_conv)},
                      route_case{"Conv2dOnRank3", CONV2D, {1, 4, 8}, &typeid(zun_nn_target_ixo_conv1d)},
                      route_case{"DepthwiseOnRank3", DEPTHWISE_CONV2D, {1, 4, 8}, &typeid(zun_nn_target_ixo_conv1d)},
                      route_case{"Depthwise", DEPTHWISE_CONV2D, {1, 4, 8, 8}, &typeid(zun_nn_target_ixo_conv)},
                      route_case{"FullyConnectedOnRank3", FULLY_CONNECTED, {1, 4, 8}, &typeid(zun_nn_target_ixo_conv)}),
    [](const ::testing::TestParamInfo<route_case>& info) { return info.param.name; });

}  // namespace
