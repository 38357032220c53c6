// Resize node: ports, the support test with each of its messages, shape
// inference by scales and by sizes, and the resize record in graph files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_nn_node_file_test_util.h"
#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_bytes.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_framer_properties.h"
#include "ir/nodes/zun_nn_node_resize.h"
#include "ir/nodes/properties/zun_nn_resize_properties.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;

// Checks a resize node and its record: ports, the support test, shape inference, and the bytes the
// record has in a stream. make_resize gives a bilinear node that passes the support test; a case
// then adds scales or sizes, or spoils one setting, and asks is_supported and infer_shape in turn.
// The two must agree, as a refused node gives ZUN_NN_ERR_UNSUPPORTED and leaves the output
// unknown. Values that pass can still fail in infer_shape when an extent doesn't fit 32 bits. The
// record tests share one example record, its expected bytes and one field check. This accessor
// throws std::bad_cast if the record is of another type.
zun_nn_resize_properties& resize_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_resize_properties&>(*node.properties());
}

// ---- class and ports -------------------------------------------------------

TEST(ResizeNode, FactoryBuildsNamedPortsForBothOperators) {
    for (zun_nn_op_type op : {RESIZE_BILINEAR, RESIZE_NEAREST_NEIGHBOR}) {
        node_ptr node = make_op_node(op, 2, 3);  // counts are ignored
        ASSERT_NE(node, nullptr);
        EXPECT_NE(dynamic_cast<zun_nn_node_resize*>(node.get()), nullptr);
        EXPECT_EQ(node->op_type(), op);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 4);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
        const char* names[] = {"input", "roi", "scales", "sizes"};
        for (int i = 0; i < 4; ++i) {
            zun_nn_port* port = node->get_port(ZUN_NN_PORT_INPUT, i);
            EXPECT_EQ(port->name(), names[i]);
            EXPECT_EQ(port->port_id(), i);
            EXPECT_EQ(port->optional(), i != 0);
            // Operator ports are numbered through inputs and then outputs: inputs are 0 to 3, the
            // output is 4, five in total. Shape annotations are set by this number.
            EXPECT_EQ(node->get_op_port(static_cast<unsigned>(i)), port);
        }
        zun_nn_port* out = node->get_port(ZUN_NN_PORT_OUTPUT, 0);
        EXPECT_EQ(out->name(), "output");
        EXPECT_EQ(out->port_id(), 0);
        EXPECT_FALSE(out->optional());
        EXPECT_EQ(node->get_op_port(4), out);
        EXPECT_EQ(dynamic_cast<zun_nn_node_base&>(*node).op_ports().size(), 5u);
    }
}

TEST(ResizeProperties, Defaults) {
    zun_nn_resize_properties r;
    EXPECT_FALSE(r.get_antialias());
    EXPECT_EQ(r.get_axes(), (shape_t{0, 1, 2, 3}));
    EXPECT_EQ(r.get_cubic_coeff_a(), -0.75f);
    EXPECT_EQ(r.get_exclude_outside(), 0);
    EXPECT_EQ(r.get_extrapolation_value(), 0.0f);
    EXPECT_EQ(r.get_coordinate_transformation_mode(), ZUN_NN_RESIZE_HALF_PIXEL);
    EXPECT_EQ(r.get_keep_aspect_ratio_policy(), ZUN_NN_RESIZE_STRETCH);
    // The default mode is one the support test refuses, so a node with an untouched record can't
    // be inferred; make_resize changes the mode for that reason.
    EXPECT_EQ(r.get_mode(), ZUN_NN_RESIZE_MODE_NEAREST);
    EXPECT_EQ(r.get_nearest_mode(), ZUN_NN_RESIZE_NEAREST_MODE_DEFAULT);
}

// ---- support test and shape inference ---------------------------------------

// A bilinear resize of `input` (FLOAT32, valid) with the default annotation
// on the input's operator port, and an output still to be inferred.
struct resize_setup {
    node_ptr node;
    // Borrowed from the node's output port. Don't read it after that port has been given another
    // tensor or the node is gone.
    zun_nn_tensor* out = nullptr;
};

// The result has neither scales nor sizes, which the support test accepts. A refusal in a later
// test therefore comes from what that test added or changed.
resize_setup make_resize(const shape_t& input, zun_nn_op_type op = RESIZE_BILINEAR) {
    resize_setup s;
    s.node = make_op_node(op);
    resize_record(*s.node).set_mode(ZUN_NN_RESIZE_MODE_BILINEAR);
    attach(*s.node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, input));
    zun_nn_shape_annotation nchw;
    // The annotation is made for rank 4 whatever the input's rank, so the rank_three row is
    // refused for its rank and not for want of an annotation.
    nchw.set_default(4);
    s.node->set_shape_annotation(0, nchw);
    s.out = attach_unknown_output(*s.node);
    return s;
}

// Scales are FLOAT32 values on input port 2, one for each dimension of the input in the same
// order. The list length becomes the tensor's only extent, so a list of three reaches the node as
// a wrong count.
void add_scales(zun_nn_node& node, const std::vector<float>& scales) {
    const shape_t shape{static_cast<int32_t>(scales.size())};
    as_constant(attach(node, ZUN_NN_PORT_INPUT, 2, make_tensor<float>(ZUN_NN_FLOAT32, shape, scales)));
}

// Sizes go on input port 3 as target extents, not factors. In the 64-bit form the list has four
// entries, in the order of the input's dimensions.
void add_sizes64(zun_nn_node& node, const std::vector<int64_t>& sizes) {
    const shape_t shape{static_cast<int32_t>(sizes.size())};
    as_constant(attach(node, ZUN_NN_PORT_INPUT, 3, make_tensor<int64_t>(ZUN_NN_INT64, shape, sizes)));
}

// The 32-bit form shares port 3 but names two extents, which replace dimensions 1 and 2. An input
// {1, 10, 15, 8} with {20, 30} becomes {1, 20, 30, 8}, so channels stand last here, unlike in the
// 64-bit rows.
void add_sizes32(zun_nn_node& node, const std::vector<int32_t>& sizes) {
    const shape_t shape{static_cast<int32_t>(sizes.size())};
    as_constant(attach(node, ZUN_NN_PORT_INPUT, 3, make_tensor<int32_t>(ZUN_NN_INT32, shape, sizes)));
}

// The rule of every refusal of the scales or sizes values.
const char* const kFactorRule =
    "only height and width are resized, each by a whole factor of 2 or more, with batch and channels kept";

// The support test logs its message only (a caller that refuses the network
// writes the refusal line), and answers a refusal with the rule as well.
void expect_rule(const zun_nn_node_resize& resize, const std::string& log, const std::string& rule) {
    EXPECT_FALSE(contains(log, "refused: ")) << log;
    const char* answer = nullptr;
    // The call runs under captured_log so that anything it logs stays out of the test's output.
    captured_log([&] { answer = resize.refusal_rule(); });
    // This assertion leaves only the helper, not the calling test, and it needs a function that
    // returns void. It keeps a null pointer from reaching the std::string constructor below.
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer), rule);
}

// One row of the value tests. At most one of the three value lists is filled, because scales
// together with sizes would be refused before the values are compared.
struct resize_case {
    const char* label;
    shape_t input;
    std::vector<float> scales;    // no scales input when empty
    std::vector<int64_t> sizes64;  // no 64-bit sizes input when empty
    std::vector<int32_t> sizes32;  // no 32-bit sizes input when empty
    // Looked for as a part of the log, so other text around it doesn't matter. A null also means
    // that the log must stay empty.
    const char* message;           // null: supported
    shape_t output;                // when supported
};

// A NaN compares false with every number, so a range check written as a refusal of small values
// would let it through. The rows with kNaN and kInf hold the support test to refusing both.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Height and width need whole factors of at least 2: 20 / 10 passes, 15 / 10 isn't whole, and 10 /
// 10 is only 1. Batch and channel scales are cut to an integer first, so 1.5 counts as 1 and the
// batch stays 1. The rows with a zero extent matter because that extent would be the divisor: 20 /
// 0 has to be refused before it is computed.
const resize_case kResizeCases[] = {
    {"scales_2x", {1, 8, 10, 10}, {1, 1, 2, 2}, {}, {}, nullptr, {1, 8, 20, 20}},
    {"scales_mixed", {1, 8, 10, 10}, {1, 1, 3, 2}, {}, {}, nullptr, {1, 8, 30, 20}},
    {"batch_factor_truncates_to_one", {1, 8, 10, 10}, {1.5f, 1, 2, 2}, {}, {}, nullptr, {1, 8, 20, 20}},
    {"scales_fractional", {1, 8, 10, 10}, {1, 1, 2.5f, 2}, {}, {},
     "Only support scale being an integer greater than 1, now the scale is : 2.500000", {}},
    {"scales_one_on_width", {1, 8, 10, 10}, {1, 1, 2, 1}, {}, {},
     "Only support scale being an integer greater than 1, now the scale is : 1.000000", {}},
    {"scales_nan", {1, 8, 10, 10}, {1, 1, kNaN, 2}, {}, {},
     "Only support scale being an integer greater than 1, now the scale is : nan", {}},
    {"scales_infinite", {1, 8, 10, 10}, {1, 1, 2, kInf}, {}, {},
     "Only support scale being an integer greater than 1, now the scale is : inf", {}},
    {"scales_channel", {1, 8, 10, 10}, {1, 2, 2, 2}, {}, {},
     "Only support the scale of N and C to be 1, now the scale is : 2.000000", {}},
    {"scales_batch_nan", {1, 8, 10, 10}, {kNaN, 1, 2, 2}, {}, {},
     "Only support the scale of N and C to be 1, now the scale is : nan", {}},
    {"scales_count", {1, 8, 10, 10}, {1, 2, 2}, {}, {},
     "The number of elements of 'scales' should be the same as the rank or the length of 'axes'(default is still "
     "rank)",
     {}},
    {"rank_three", {8, 10, 10}, {1, 1, 2, 2}, {}, {}, "Only support rank is 4, now the rank is : 3", {}},
    {"sizes64", {1, 8, 10, 10}, {}, {1, 8, 20, 20}, {}, nullptr, {1, 8, 20, 20}},
    {"sizes64_not_a_multiple", {1, 8, 10, 10}, {}, {1, 8, 15, 20}, {},
     "Only support scale being an integer greater than 1", {}},
    {"sizes64_equal", {1, 8, 10, 10}, {}, {1, 8, 10, 20}, {}, "Only support scale being an integer greater than 1",
     {}},
    {"sizes64_channel", {1, 8, 10, 10}, {}, {1, 16, 20, 20}, {}, "Input size does not equal output size for N/C", {}},
    {"sizes64_zero_height", {1, 8, 0, 10}, {}, {1, 8, 0, 20}, {}, "Only support scale being an integer greater than 1",
     {}},
    {"sizes32", {1, 10, 15, 8}, {}, {}, {20, 30}, nullptr, {1, 20, 30, 8}},
    {"sizes32_not_a_multiple", {1, 10, 15, 8}, {}, {}, {20, 31}, "Only support scale being an integer greater than 1",
     {}},
    {"sizes32_zero_input", {1, 0, 15, 8}, {}, {}, {20, 30}, "Only support scale being an integer greater than 1", {}},
    {"sizes_count", {1, 8, 10, 10}, {}, {1, 8, 20}, {},
     "Only support sizes number is equal to 2 or 4, now the sizes number is : 3", {}},
};

class ResizeSupport : public ::testing::TestWithParam<resize_case> {};
void PrintTo(const resize_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ResizeSupport, AnswersAndInfers) {
    const resize_case& c = GetParam();
    resize_setup s = make_resize(c.input);
    // An empty list attaches nothing, so the port stays empty instead of holding a tensor with no
    // entries.
    if (!c.scales.empty()) {
        add_scales(*s.node, c.scales);
    }
    if (!c.sizes64.empty()) {
        add_sizes64(*s.node, c.sizes64);
    }
    if (!c.sizes32.empty()) {
        add_sizes32(*s.node, c.sizes32);
    }
    auto& resize = dynamic_cast<zun_nn_node_resize&>(*s.node);
    bool supported = false;
    const std::string log = captured_log([&] { supported = resize.is_supported(); });
    EXPECT_EQ(supported, c.message == nullptr);
    if (c.message != nullptr) {
        EXPECT_TRUE(contains(log, c.message)) << log;
        // The log names the exact cause, while the rule is broader. In this table it depends on
        // the rank alone: one text for rank 4, another for the rest.
        expect_rule(resize, log, c.input.size() == 4 ? kFactorRule : "only a 4-D input can be resized");
    } else {
        EXPECT_TRUE(log.empty()) << log;
        EXPECT_EQ(resize.refusal_rule(), nullptr);
    }
    // The flag starts as the opposite of what is expected, so a call that never writes it fails
    // the check below.
    bool changed = !supported;
    int status = ZUN_NN_SUCCESS;
    // On a refusal infer_shape may log as the support test does, so it is captured as well; the
    // status is carried out of the lambda by reference.
    captured_log([&] { status = s.node->infer_shape(changed); });
    EXPECT_EQ(status, supported ? ZUN_NN_SUCCESS : ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(changed, supported);
    EXPECT_EQ(s.out->valid_shape(), supported);
    if (supported) {
        EXPECT_EQ(s.out->shape(), c.output);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResizeSupport, ::testing::ValuesIn(kResizeCases), zun_test_row_name());

// Refusals that come from the ports or the record rather than the values.
struct record_case {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // works only on the node it is handed.
    void (*configure)(zun_nn_node& node);
    const char* message;
    const char* rule;  // refusal_rule()'s answer
};


// Each row changes a node that would pass, so its message can be tied to one cause. Several rows
// add no scales or sizes, since the setting they spoil is enough for a refusal.
const record_case kRecordCases[] = {
    {"roi_present",
     [](zun_nn_node& n) {
         // These scales are accepted in the table above, which leaves the roi tensor as the only
         // reason to refuse.
         add_scales(n, {1, 1, 2, 2});
         attach(n, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_FLOAT32, {8}));
     },
     "Roi tesor should be null, scale tensor and sizes tensor only one exists",
     "a resize takes an input and an output, no region of interest, and scales or sizes but not both"},
    {"scales_and_sizes",
     [](zun_nn_node& n) {
         add_scales(n, {1, 1, 2, 2});
         // The sizes say the same as the scales, 10 x 2 = 20 both ways. The refusal is thus for
         // having both inputs, not for a conflict between them.
         add_sizes64(n, {1, 8, 20, 20});
     },
     "Roi tesor should be null, scale tensor and sizes tensor only one exists",
     "a resize takes an input and an output, no region of interest, and scales or sizes but not both"},
    {"no_output",
     [](zun_nn_node& n) { n.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr); },
     "Roi tesor should be null, scale tensor and sizes tensor only one exists",
     "a resize takes an input and an output, no region of interest, and scales or sizes but not both"},
    {"default_mode", [](zun_nn_node& n) { resize_record(n).set_mode(ZUN_NN_RESIZE_MODE_NEAREST); },
     "Only support bilinear mode",
     "only bilinear interpolation has a layer (nearest and the other modes do not)"},
    {"align_corners",
     [](zun_nn_node& n) { resize_record(n).set_coordinate_transformation_mode(ZUN_NN_RESIZE_ALIGN_CORNERS); },
     "Don't support align corner is true and only support half pixel or pytorch half pixel",
     "only half-pixel coordinates have a layer (aligned corners and the other modes do not)"},
    {"mode_two",
     [](zun_nn_node& n) {
         resize_record(n).set_coordinate_transformation_mode(static_cast<zun_nn_resize_transformation_mode>(2));
     },
     "Don't support align corner is true and only support half pixel or pytorch half pixel",
     "only half-pixel coordinates have a layer (aligned corners and the other modes do not)"},
    {"keep_ratio",
     [](zun_nn_node& n) {
         resize_record(n).set_keep_aspect_ratio_policy(static_cast<zun_nn_resize_keep_aspect_ratio_policy>(1));
     },
     "Only support resize stretch policy", "only the stretch policy has a layer"},
    {"antialias", [](zun_nn_node& n) { resize_record(n).set_antialias(true); },
     "Only support upsampling, antialias should be false", "an antialiased resize has no layer"},
    {"no_annotation", [](zun_nn_node& n) {
         add_scales(n, {1, 1, 2, 2});
         // An annotation without set_default locates no dimension, so the search already fails at
         // dim 0 although the scales themselves are fine.
         n.set_shape_annotation(0, zun_nn_shape_annotation());
     },
     "Could not find index of dim 0 on input tensor", kFactorRule},
    // An annotation entry beyond the rank locates nothing.
    {"annotation_past_rank", [](zun_nn_node& n) {
         add_sizes64(n, {1, 8, 20, 20});
         zun_nn_shape_annotation a;
         // The rank is 4, so valid positions are 0 to 3. Dims 0, 1 and 2 are found, and the 7
         // makes the search fail at dim 3, the one named in the message.
         a.order = {0, 1, 2, 7};
         n.set_shape_annotation(0, a);
     },
     "Could not find index of dim 3 on input tensor", kFactorRule},
    {"foreign_record", [](zun_nn_node& n) { n.set_properties(new zun_nn_framer_properties()); },
     "Resize properties is null", "it carries no resize record"},
};

class ResizeRecordSupport : public ::testing::TestWithParam<record_case> {};
void PrintTo(const record_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ResizeRecordSupport, RefusesWithItsMessage) {
    const record_case& c = GetParam();
    resize_setup s = make_resize({1, 8, 10, 10});
    c.configure(*s.node);
    auto& resize = dynamic_cast<zun_nn_node_resize&>(*s.node);
    bool supported = true;
    const std::string log = captured_log([&] { supported = resize.is_supported(); });
    EXPECT_FALSE(supported);
    EXPECT_TRUE(contains(log, c.message)) << log;
    expect_rule(resize, log, c.rule);
    // The no_output row has emptied the port, so s.out must not be read there; the remaining rows
    // go on to show that inference refuses too.
    if (s.node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) != nullptr) {
        bool changed = true;
        int status = ZUN_NN_SUCCESS;
        captured_log([&] { status = s.node->infer_shape(changed); });
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_FALSE(changed);
        EXPECT_FALSE(s.out->valid_shape());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResizeRecordSupport, ::testing::ValuesIn(kRecordCases), zun_test_row_name());

// The record's mode decides, not the operator type: a node of the nearest operator passes while
// its mode is bilinear and is refused once the mode is nearest.
TEST(ResizeNode, NearestOperatorPassesOnlyInBilinearMode) {
    resize_setup s = make_resize({1, 8, 10, 10}, RESIZE_NEAREST_NEIGHBOR);
    add_scales(*s.node, {1, 1, 2, 2});
    auto& resize = dynamic_cast<zun_nn_node_resize&>(*s.node);
    EXPECT_TRUE(resize.is_supported());
    resize_record(*s.node).set_mode(ZUN_NN_RESIZE_MODE_NEAREST);
    // Two checks in one: the inner one wants a refusal, the outer one wants that refusal to have
    // logged something.
    EXPECT_FALSE(captured_log([&] { EXPECT_FALSE(resize.is_supported()); }).empty());
}

TEST(ResizeNode, WithNeitherScalesNorSizesTheOutputKeepsItsEntries) {
    resize_setup s = make_resize({1, 8, 10, 10});
    // Inference fits the output's own entries to the input's rank of 4. Two entries are filled up
    // with zeros, and in the second half six are cut to the first four. The input's extents aren't
    // used.
    s.out->shape() = {5, 6};
    bool changed = false;
    EXPECT_EQ(s.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(s.out->valid_shape());
    EXPECT_EQ(s.out->shape(), (shape_t{5, 6, 0, 0}));

    resize_setup cut = make_resize({1, 8, 10, 10});
    cut.out->shape() = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(cut.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(cut.out->shape(), (shape_t{1, 2, 3, 4}));
}

TEST(ResizeNode, StatusesBeforeTheSupportTest) {
    node_ptr node = make_op_node(RESIZE_BILINEAR);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    // The flag went in as true, so even the early error for missing tensors has to clear it.
    EXPECT_FALSE(changed);
    resize_setup s = make_resize({1, 8, 10, 10});
    zun_nn_tensor* in = s.node->get_tensor(ZUN_NN_PORT_INPUT, 0);
    in->valid_shape() = false;
    EXPECT_EQ(s.node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    in->valid_shape() = true;
    // A known output is left as it is, whatever the rest.
    s.out->shape() = {3};
    s.out->valid_shape() = true;
    // This mode would be refused by the support test. Success below shows that a known output ends
    // the call before that test is reached.
    resize_record(*s.node).set_mode(ZUN_NN_RESIZE_MODE_NEAREST);
    EXPECT_EQ(s.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(s.out->shape(), (shape_t{3}));
}

TEST(ResizeNode, WaitsForScalesAndSizesValues) {
    resize_setup s = make_resize({1, 8, 10, 10});
    // The shape is known but there are no values, which must give a wait and not a refusal,
    // because the values may still come.
    zun_nn_tensor* scales = attach(*s.node, ZUN_NN_PORT_INPUT, 2, make_empty_tensor(ZUN_NN_FLOAT32, {4}));
    bool changed = true;
    EXPECT_EQ(s.node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(s.out->valid_shape());
    // Once the values are there, the node infers.
    s.node->get_port(ZUN_NN_PORT_INPUT, 2)->set_tensor(nullptr);
    (void)scales;
    add_scales(*s.node, {1, 1, 2, 2});
    EXPECT_EQ(s.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(s.out->shape(), (shape_t{1, 8, 20, 20}));

    resize_setup t = make_resize({1, 8, 10, 10});
    attach(*t.node, ZUN_NN_PORT_INPUT, 3, make_empty_tensor(ZUN_NN_INT64, {4}));
    EXPECT_EQ(t.node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
}

TEST(ResizeNode, ValuesShorterThanAnnouncedAreRefusedWithoutReading) {
    // A constant whose block holds fewer bytes than its shape announces (a
    // 32-bit sizes list of four entries read as 64-bit values).
    resize_setup s = make_resize({1, 8, 10, 10});
    // Four INT32 entries hold 16 bytes, while a list of four is read as INT64 and needs 32. The
    // entry count chooses how the list is read, so the byte count has to be checked against that
    // choice.
    as_constant(attach(*s.node, ZUN_NN_PORT_INPUT, 3,
                       make_tensor<int32_t>(ZUN_NN_INT32, {4}, std::vector<int32_t>{1, 8, 20, 20})));
    auto& resize = dynamic_cast<zun_nn_node_resize&>(*s.node);
    const std::string log = captured_log([&] { EXPECT_FALSE(resize.is_supported()); });
    EXPECT_TRUE(contains(log, "Resize sizes tensor holds no data")) << log;

    resize_setup t = make_resize({1, 8, 10, 10});
    zun_nn_tensor* scales = as_constant(attach(*t.node, ZUN_NN_PORT_INPUT, 2,
                                               make_tensor<float>(ZUN_NN_FLOAT32, {2}, std::vector<float>{1, 1})));
    // Four floats need 16 bytes and the block has 8. The count now matches the rank, so the check
    // on the number of scales can't be what refuses it.
    scales->shape() = {4};  // announces more than the block holds
    auto& resize2 = dynamic_cast<zun_nn_node_resize&>(*t.node);
    EXPECT_TRUE(contains(captured_log([&] { EXPECT_FALSE(resize2.is_supported()); }),
                         "Resize scales tensor holds no data"));
    bool changed = true;
    captured_log([&] { EXPECT_EQ(t.node->infer_shape(changed), ZUN_NN_ERR_UNSUPPORTED); });
}

TEST(ResizeNode, ExtentsPast32BitsAreRefused) {
    resize_setup s = make_resize({1, 8, 10, 10});
    // 1e9 is exact as a float and passes as a whole factor, so the failure comes later, when 10 x
    // 10^9 doesn't fit an int32. That is why the status is INVALID and not UNSUPPORTED.
    add_scales(*s.node, {1, 1, 1e9f, 2});  // a whole factor, but 10^10 rows
    bool changed = true;
    EXPECT_EQ(s.node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(s.out->valid_shape());
}

TEST(ResizeNode, SizesUseTheLow32Bits) {
    // 2^32 + 24 passes the support test (a multiple of 10); its low 32 bits
    // are the extent.
    resize_setup s = make_resize({1, 8, 10, 10});
    // The factor is tested on the full value: 4294967320 / 10 is 429496732, a whole number. The
    // cut to 24 comes afterwards, and 24 isn't tested against 10 again.
    add_sizes64(*s.node, {1, 8, (int64_t{1} << 32) + 24, 20});
    bool changed = false;
    EXPECT_EQ(s.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(s.out->shape(), (shape_t{1, 8, 24, 20}));

    // 2^31 + 2 passes too, but its low 32 bits are negative as an extent.
    resize_setup t = make_resize({1, 8, 10, 10});
    // 2147483650 is a multiple of 10, but its low 32 bits read as an int32 are -2147483646. The
    // output must stay unknown rather than take a negative extent.
    add_sizes64(*t.node, {1, 8, (int64_t{1} << 31) + 2, 20});
    EXPECT_EQ(t.node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(t.out->valid_shape());
}

TEST(ResizeNode, NeverFolds) {
    resize_setup s = make_resize({1, 8, 10, 10});
    // Starting from true shows that forward clears the flag although it refuses the work.
    bool done = true;
    EXPECT_EQ(s.node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
}

// ---- record ----------------------------------------------------------------

// antialias, axes, cubic_coeff_a, exclude_outside, extrapolation_value,
// coordinate mode, aspect policy, mode, nearest mode.
const std::string kDefaultBytes =
    zun_le().u32(0).u32(4).i32(0).i32(1).i32(2).i32(3).f32(0xBF400000).i32(0).f32(0).u32(0).u32(0).u32(0).u32(0).bytes;

// Every field differs from its default, so a field that is skipped when writing, reading or
// cloning can't pass unnoticed.
zun_nn_resize_properties example_record() {
    zun_nn_resize_properties r;
    r.set_antialias(true);
    r.set_axes({2, 3});
    r.set_cubic_coeff_a(-2);
    r.set_exclude_outside(1);
    r.set_extrapolation_value(5);
    r.set_coordinate_transformation_mode(ZUN_NN_RESIZE_PYTORCH_HALF_PIXEL);
    // The policy and the nearest mode are set by number through casts; expect_example compares
    // them as numbers for the same reason.
    r.set_keep_aspect_ratio_policy(static_cast<zun_nn_resize_keep_aspect_ratio_policy>(2));
    r.set_mode(ZUN_NN_RESIZE_MODE_BILINEAR);
    r.set_nearest_mode(static_cast<zun_nn_resize_nearest_mode>(3));
    return r;
}

// The fields follow in the same order as in the default bytes. The second word counts the axes,
// and only that many follow, so this record takes 44 bytes where the default one with four axes
// takes 52.
const std::string kExampleBytes =
    zun_le().u32(1).u32(2).i32(2).i32(3).f32(0xC0000000).i32(1).f32(0x40A00000).u32(1).u32(2).u32(1).u32(3).bytes;

void expect_example(const zun_nn_resize_properties& r) {
    EXPECT_TRUE(r.get_antialias());
    EXPECT_EQ(r.get_axes(), (shape_t{2, 3}));
    EXPECT_EQ(r.get_cubic_coeff_a(), -2.0f);
    EXPECT_EQ(r.get_exclude_outside(), 1);
    EXPECT_EQ(r.get_extrapolation_value(), 5.0f);
    EXPECT_EQ(r.get_coordinate_transformation_mode(), ZUN_NN_RESIZE_PYTORCH_HALF_PIXEL);
    EXPECT_EQ(static_cast<uint32_t>(r.get_keep_aspect_ratio_policy()), 2u);
    EXPECT_EQ(r.get_mode(), ZUN_NN_RESIZE_MODE_BILINEAR);
    EXPECT_EQ(static_cast<uint32_t>(r.get_nearest_mode()), 3u);
}

TEST(ResizeProperties, WritesTheExactLayout) {
    zun_nn_resize_properties d;
    std::ostringstream out;
    ASSERT_EQ(d.serialize(out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out.str(), kDefaultBytes);
    zun_nn_resize_properties e = example_record();
    std::ostringstream out2;
    ASSERT_EQ(e.serialize(out2), ZUN_NN_SUCCESS);
    EXPECT_EQ(out2.str(), kExampleBytes);
}

TEST(ResizeProperties, ReadsTheSameLayoutInEveryVersion) {
    // The version is passed to deserialize but must not change what is read: the same bytes give
    // the same record for each of the three.
    for (unsigned version : {200u, 205u, 206u}) {
        std::istringstream in(kExampleBytes);
        zun_nn_resize_properties r;
        ASSERT_EQ(r.deserialize(in, version), ZUN_NN_SUCCESS) << version;
        expect_example(r);
        // Reading has to stop exactly at the record's end. In a longer stream a byte too few or
        // too many would shift whatever comes next.
        EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
    }
}

TEST(ResizeProperties, AnyNonZeroAntialiasReadsAsTrue) {
    std::string bytes = kDefaultBytes;
    // This is one of the four bytes of the antialias word, so the word is neither 0 nor 1 any
    // more.
    bytes[0] = 5;
    std::istringstream in(bytes);
    zun_nn_resize_properties r;
    ASSERT_EQ(r.deserialize(in, 206), ZUN_NN_SUCCESS);
    EXPECT_TRUE(r.get_antialias());
    // A field behind the axes still reads correctly, which shows that the odd flag value didn't
    // shift the rest.
    EXPECT_EQ(r.get_cubic_coeff_a(), -0.75f);
}

TEST(ResizeProperties, BadStreamsAreStreamFailures) {
    // The first stream ends after the 4 antialias bytes and 2 of the 4 count bytes, the second
    // lacks one byte of 44. The third announces 2^31 - 1 axes, about 8 GiB, with 4 bytes behind
    // the count; that has to come back as an error status, not as an exception from a huge
    // allocation.
    const std::vector<std::string> streams = {
        kExampleBytes.substr(0, 6),                        // inside the axes count
        kExampleBytes.substr(0, kExampleBytes.size() - 1),  // inside the last field
        zun_le().u32(0).u32(0x7FFFFFFF).i32(1).bytes,      // an axes count far past the end
    };
    for (const std::string& bytes : streams) {
        std::istringstream in(bytes);
        zun_nn_resize_properties r;
        EXPECT_EQ(r.deserialize(in, 206), ZUN_NN_ERR_IO);
    }
}

TEST(ResizeProperties, CloneCopiesEveryField) {
    zun_nn_resize_properties r = example_record();
    // clone returns a raw pointer that the caller must delete, so it goes straight into a
    // unique_ptr. The cast below checks that the copy kept its concrete type.
    std::unique_ptr<zun_nn_properties> copy(r.clone());
    auto* c = dynamic_cast<zun_nn_resize_properties*>(copy.get());
    ASSERT_NE(c, nullptr);
    expect_example(*c);
}

TEST(ResizeProperties, GraphFileRoundTrip) {
    zun_nn_node* node = make_named_op_node("resize", RESIZE_NEAREST_NEIGHBOR);
    ASSERT_NE(node, nullptr);
    // This assigns through the reference, so the node keeps its own record object and only the
    // fields are overwritten.
    resize_record(*node) = example_record();
    std::unique_ptr<zun_nn_graph> back = graph_file_round_trip(node);
    ASSERT_NE(back, nullptr);
    zun_nn_node* read = back->get_node_by_name("resize");
    ASSERT_NE(read, nullptr);
    // The operator is nearest while the example's mode is bilinear. Both must come back as
    // written, with neither derived from the other.
    EXPECT_EQ(read->op_type(), RESIZE_NEAREST_NEIGHBOR);
    expect_example(resize_record(*read));
    EXPECT_EQ(read->get_port(ZUN_NN_PORT_INPUT, 3)->name(), "sizes");
}

}  // namespace
