/*
 * Checks the lowering of a transposed convolution into its 104-byte layer record and the
 * accumulator buffer that goes with it. The fixture builds one operator with two-axis window
 * settings; cases replace those settings before process() and then compare bytes, records, status
 * or log text. Window lists of one to three axes end up as triples of depth, height and width,
 * with defaults in unused slots. Refused runs must leave nothing but the input's record
 * registered, and a bias that gets no record must undo the layer as well.
 */
#include "lowering/targets/zun_nn_target_ixo_conv_transpose.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/ixo_conv_window.h"
#include "lowering/zun_nn_target_registry.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/lowering/targets/zun_test_conv_nodes.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

constexpr int kIndex = 6;

// Input (1, 8, 5, 5), weights (16, 8, 4, 4), bias of 16, output (1, 16, 10, 10).
const zun_test_conv_shapes kDeconv = {{1, 8, 5, 5}, {16, 8, 4, 4}, {1, 16, 10, 10}};

using pad_list = std::vector<std::pair<int32_t, int32_t>>;

// Shared by the plain tests and the three parameterized suites. The reverse order of destruction
// releases the target before the graph and the environment.
class DeconvTarget : public ::testing::Test {
protected:
    // Stride (2, 2), dilation (1, 1), pads ((1, 1), (0, 1)), output padding
    // (1, 1), compiled for version 4 and model type `model_type`.
    void build(const zun_test_conv_shapes& shapes = kDeconv, uint32_t model_type = 1) {
        ASSERT_EQ(env.compiler.set_property(IXO_CONFIG_VORN_VERSION, 4), ZUN_NN_SUCCESS);
        // The model type picks the data type of the accumulator, so it is set before the operator
        // is lowered.
        ASSERT_EQ(env.compiler.set_property(IXO_TARGET_MODEL_TYPE, model_type), ZUN_NN_SUCCESS);
        target = env.single_op_target<zun_nn_target_ixo_conv_transpose>(graph, DECONV, zun_test_conv_operands(shapes),
                                                                         {shapes.output, false}, kIndex);
        ASSERT_NE(target, nullptr);
        zun_test_conv_annotate(*graph["op"], shapes, 1, false);
        // These lists have two entries whatever the rank of `shapes`. A case with one or three
        // spatial axes has to replace them before process().
        deconv().stride() = {2, 2};
        deconv().dilation() = {1, 1};
        deconv().padding().type = ZUN_NN_PADDING_CUSTOM;
        deconv().padding().pads = {{1, 1}, {0, 1}};
        deconv().output_padding() = {1, 1};
    }

    // Throws std::bad_cast if the operator carries properties of another type, since the cast is
    // to a reference.
    zun_nn_deconv_properties& deconv() {
        return dynamic_cast<zun_nn_deconv_properties&>(*graph["op"]->properties());
    }
    ixo_tensor* record(const char* producer) { return env.record_of(*graph[producer]); }

    zun_test_lowering env;
    zun_test_graph graph;
    std::unique_ptr<zun_nn_target_ixo_conv_transpose> target;
};

TEST_F(DeconvTarget, LayerBytesAndRecords) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // The size adds up as 16 bytes of header, 12 bytes up to the two 16-bit fields, six triples of
    // 12 bytes and a closing 4-byte zero: 16 + 12 + 72 + 4 = 104.
    zun_le expected = zun_test_layer_header(57, 104, 0, kIndex);
    expected.u32(0).u32(0).u16(2).u16(1);
    // Each triple is depth, height, width. With two spatial axes the depth slot holds its default,
    // 1 for kernel, stride and dilation and 0 for the paddings.
    expected.i32(1).i32(4).i32(4);  // kernel
    expected.i32(1).i32(2).i32(2);  // stride
    expected.i32(1).i32(1).i32(1);  // dilation
    // The pairs are split by side: ((1, 1), (0, 1)) gives 1 and 0 before, then 1 and 1 after.
    expected.i32(0).i32(1).i32(0);  // pad_before
    expected.i32(0).i32(1).i32(1);  // pad_after
    expected.i32(0).i32(1).i32(1);  // output_padding
    expected.u32(0);
    EXPECT_EQ(code.bytes, expected.bytes);

    const zun_test_listing temps = zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP);
    ASSERT_EQ(temps.records.size(), 1u);
    ixo_tensor* accumulator = temps.records[0];
    // The accumulator comes last, behind input, weight and bias, and is the same record that the
    // TEMP listing returned.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{record("p0"), record("p1"), record("p2"), accumulator}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{record("op")});
    // Start away from zero, so the checks below show that both sizes were written.
    uint32_t first = 7;
    uint32_t second = 7;
    EXPECT_EQ(target->get_mem_size(first, second), ZUN_NN_SUCCESS);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
}

// ---- the accumulator by model type ----

struct model_case {
    uint32_t model_type;
    uint32_t data_type;
};

void PrintTo(const model_case& c, std::ostream* os) { *os << "model type " << c.model_type; }

class DeconvAccumulator : public DeconvTarget, public ::testing::WithParamInterface<model_case> {};

// The bias in kDeconv has 16 elements, so the accumulator is a vector of 16.
TEST_P(DeconvAccumulator, OneValuePerBiasElement) {
    build(kDeconv, GetParam().model_type);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_listing temps = zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP);
    ASSERT_EQ(temps.records.size(), 1u);
    const ixo_tensor& accumulator = *temps.records[0];
    EXPECT_EQ(accumulator.rank, 1u);
    EXPECT_EQ(accumulator.dims[0], 16u);
    EXPECT_EQ(accumulator.descriptor.data_type, GetParam().data_type);
    // 16 elements of 4 bytes. FLOAT32 and INT32 are equally wide, so the size holds for each model
    // type.
    EXPECT_EQ(accumulator.descriptor.size, 64u);
    EXPECT_EQ(accumulator.flags, IXO_TENSOR_FLAG_BUFFER);
    EXPECT_EQ(accumulator.dims_form, IXO_DIMS_FORM_PLAIN);
    EXPECT_EQ(accumulator.descriptor.alignment, 16u);
    EXPECT_EQ(accumulator.data, nullptr);
}

// Only model type 1 is fixed point here.
INSTANTIATE_TEST_SUITE_P(ModelTypes, DeconvAccumulator,
                         ::testing::Values(model_case{0, IXO_DT_FLOAT32}, model_case{1, IXO_DT_INT32},
                                           model_case{2, IXO_DT_FLOAT32}),
                         [](const ::testing::TestParamInfo<model_case>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the text from PrintTo, which has spaces, cannot serve.
                             return "ModelType" + std::to_string(info.param.model_type);
                         });

// ---- window triples ----

struct window_case {
    std::string name;
    zun_test_conv_shapes shapes;
    std::vector<int> stride;
    std::vector<int> dilation;
    pad_list pads;
    // May be empty, which the lowering accepts and writes as three zeros.
    std::vector<int> output_padding;
    zun_le expected;  // bytes 24 to 103
};

void PrintTo(const window_case& c, std::ostream* os) { *os << c.name; }

class DeconvWindow : public DeconvTarget, public ::testing::WithParamInterface<window_case> {};

// The setters replace all the window lists that build() filled in, so each case controls them
// fully, whatever its number of axes.
TEST_P(DeconvWindow, TriplesFromTheEndsOfTheLists) {
    const window_case& c = GetParam();
    build(c.shapes);
    deconv().stride() = c.stride;
    deconv().dilation() = c.dilation;
    deconv().padding().pads = c.pads;
    deconv().output_padding() = c.output_padding;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::string bytes = zun_test_generate(*target).bytes;
    ASSERT_EQ(bytes.size(), 104u);
    // Skips the 16-byte header and the two 4-byte fields behind it. The remaining 80 bytes are the
    // ones that window() composes.
    EXPECT_EQ(bytes.substr(24), c.expected.bytes);
}

// Writes n, the number of spatial axes, then the constant 1, the values and a closing zero. The
// values are 18 numbers: kernel, stride, dilation, pad before, pad after and output padding, each
// as depth, height, width. That is 4 + 72 + 4 = 80 bytes.
zun_le window(uint16_t n, std::vector<int> values) {
    zun_le le;
    le.u16(n).u16(1);
    for (int v : values) {
        le.i32(v);
    }
    return le.u32(0);
}

// With three axes the pads (1, 2), (3, 4), (5, 6) become 1, 3, 5 before and 2, 4, 6 after. With
// one axis the entry goes to the width slot: stride 2 is written as 1, 1, 2 and the pad pair (1,
// 0) as 0, 0, 1 before and zeros after.
INSTANTIATE_TEST_SUITE_P(
    Lists, DeconvWindow,
    ::testing::Values(
        window_case{"ThreeSpatialDimensions",
                    {{1, 8, 3, 5, 5}, {16, 8, 2, 4, 4}, {1, 16, 6, 10, 10}},
                    {2, 3, 4},
                    {1, 2, 3},
                    {{1, 2}, {3, 4}, {5, 6}},
                    {},
                    window(3, {1, 4, 4, 2, 3, 4, 1, 2, 3, 1, 3, 5, 2, 4, 6, 0, 0, 0})},
        // Lists longer than the strides: their first entries pair with the
        // strides, the depth slot keeps its default.
        window_case{"LongerDilationAndPadLists",
                    kDeconv,
                    {2, 2},
                    {3, 2, 9},
                    {{1, 1}, {0, 1}, {7, 7}},
                    {1, 1},
                    window(2, {1, 4, 4, 1, 2, 2, 1, 3, 2, 0, 1, 0, 0, 1, 1, 0, 1, 1})},
        window_case{"OneSpatialDimension",
                    {{1, 8, 5}, {16, 8, 4}, {1, 16, 10}},
                    {2},
                    {1},
                    {{1, 0}},
                    {},
                    window(1, {1, 1, 4, 1, 1, 2, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
        // The one axis's output padding goes to the width slot, as its
        // other entries do.
        window_case{"OneSpatialDimensionWithOutputPadding",
                    {{1, 8, 5}, {16, 8, 4}, {1, 16, 11}},
                    {2},
                    {1},
                    {{1, 0}},
                    {1},
                    window(1, {1, 1, 4, 1, 1, 2, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1})}),
    [](const ::testing::TestParamInfo<window_case>& info) { return info.param.name; });

// ---- refusals ----

struct refusal_case {
    std::string name;
    std::function<void(zun_nn_deconv_properties&)> edit;
    int status;
    // Text that must appear in the error log. Empty means that only the status is checked.
    std::string message;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class DeconvRefusal : public DeconvTarget, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(DeconvRefusal, StatusAndMessage) {
    const refusal_case& c = GetParam();
    build();
    c.edit(deconv());
    // The expectation sits inside the lambda so that process() runs while the log is being
    // captured.
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), c.status); });
    if (!c.message.empty()) {
        EXPECT_TRUE(zun_test::has_text(log, c.message)) << log;
    }
    // Nothing but the input's record is registered.
    EXPECT_EQ(env.mapper.size(), 1u);
}

// An output padding must be smaller than its stride, so 2 against stride 2 is refused while the
// fixture's 1 passes. Dilation, pads and a non-empty output padding need at least one entry per
// stride. The case without strides also clears the output padding, so that leftover entries cannot
// be the reason for its refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeconvRefusal,
    ::testing::Values(
        refusal_case{"OutputPaddingAtItsStride", [](zun_nn_deconv_properties& p) { p.output_padding() = {2, 0}; },
                     ZUN_NN_ERR_INVALID, "invalid outputpadding parameter: 2."},
        // A third output padding has no stride: it must stay below 1.
        refusal_case{"OutputPaddingPastTheStrides",
                     [](zun_nn_deconv_properties& p) { p.output_padding() = {1, 1, 1}; }, ZUN_NN_ERR_INVALID,
                     "invalid outputpadding parameter: 1."},
        refusal_case{"OneOutputPadding", [](zun_nn_deconv_properties& p) { p.output_padding() = {1}; },
                     ZUN_NN_ERR_INVALID,
                     "refused: its output padding has fewer entries than its strides (1 against 2): give one per "
                     "spatial axis"},
        refusal_case{"NoStrides", [](zun_nn_deconv_properties& p) { p.stride().clear(); p.output_padding().clear(); },
                     ZUN_NN_ERR_INVALID, ""},
        refusal_case{"ShortDilation", [](zun_nn_deconv_properties& p) { p.dilation() = {1}; }, ZUN_NN_ERR_INVALID,
                     "refused: its dilation has fewer entries than its strides (1 against 2): give one per spatial axis"},
        refusal_case{"OnePadPair", [](zun_nn_deconv_properties& p) { p.padding().pads.resize(1); },
                     ZUN_NN_ERR_INVALID,
                     "refused: its padding has fewer pairs than its strides (1 against 2): give one pair (before, "
                     "after) per spatial axis"},
        refusal_case{"ThreeStridesOnARank4Weight",
                     [](zun_nn_deconv_properties& p) {
                         // Three strides need a weight of 3 + 2 = 5 dimensions, and the one in
                         // kDeconv has 4. Dilation and pads grow to three entries and the output
                         // padding is emptied, so none of them is refused for being too short and
                         // the weight check is the one that reports.
                         p.stride() = {1, 2, 2};
                         p.dilation() = {1, 1, 1};
                         p.padding().pads = {{0, 0}, {0, 0}, {0, 0}};
                         p.output_padding().clear();
                     },
                     ZUN_NN_ERR_INVALID, "refused: its weight has fewer dimensions than its strides need (4 against 5): give it two "
                     "more than the spatial axes"}),
    [](const ::testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

// Another fused activation is the layer's own refusal: the target stage
// logs its rule.
TEST_F(DeconvTarget, AnotherActivationIsRefusedWithItsRule) {
    build();
    deconv().fused_activation() = ZUN_NN_ACT_RELU6;
    EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(target->refusal_rule(), IXO_CONV_ACTIVATION_RULE);
}

TEST_F(DeconvTarget, ReluSetsTheActivationFlag) {
    build();
    deconv().fused_activation() = ZUN_NN_ACT_RELU;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The activation flags are the first field after the 16-byte header; 00 01 00 00 is 0x100 in
    // little-endian order.
    EXPECT_EQ(zun_test_generate(*target).bytes.substr(16, 4), zun_hex("00 01 00 00"));
}

// The plain convolution accepts a missing bias and lists a null in its place. Here the run is
// refused before a layer or any further record exists.
TEST_F(DeconvTarget, ABiasIsRequired) {
    zun_test_conv_shapes shapes = kDeconv;
    shapes.bias = false;
    build(shapes);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    EXPECT_EQ(env.mapper.size(), 1u);
}

TEST_F(DeconvTarget, ABiasWithoutRecordUndoesTheRun) {
    build();
    // Changed after build(), so the bias is present as an operand but gets no record during
    // process().
    graph["p2"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->set_data_type(ZUN_NN_UINT64);
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(zun_test::has_text(log, "Failed to create ixo bias tensor: op")) << log;
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // After the undone run even the TEMP listing reports an error, so the accumulator cannot be
    // reached through the target any more.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP).status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).status, ZUN_NN_ERR_INVALID);
}

// The registry creates a second target on the fixture's operator. It is local to the test and so
// is destroyed before the graph and the compiler it was given.
TEST_F(DeconvTarget, RegistryRow) {
    build();
    const zun_nn_target_creator create = zun_nn_find_target_creator(DECONV);
    ASSERT_NE(create, nullptr);
    std::unique_ptr<zun_nn_target_ixo> made = create(*graph["op"], env.compiler);
    ASSERT_NE(made, nullptr);
    // The reference makes typeid report the dynamic type of the created object rather than the
    // declared base type.
    const zun_nn_target_ixo& routed = *made;
    EXPECT_EQ(typeid(routed), typeid(zun_nn_target_ixo_conv_transpose));
}

}  // namespace
