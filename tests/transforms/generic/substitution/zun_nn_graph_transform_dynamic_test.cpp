// The dynamic-to-static rewrites: PAD_DYNAMIC, SLICE_DYNAMIC,
// SQUEEZE_DYNAMIC and UNSQUEEZE_DYNAMIC become PAD, SLICE, SQUEEZE and
// UNSQUEEZE whose records hold what the parameter inputs said; the
// parameter constants go with the dynamic node.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "tests/transforms/generic/zun_test_transform_rows.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_pad.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_slice.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_squeeze.h"

namespace {

using zun_test_movement::graph_builder;
using zun_test_movement::shaped;

using pairs = std::vector<std::pair<int32_t, int32_t>>;
// The parameter constants need an integer type, which this sets on top of the usual description;
// the float fill constant uses shaped directly.
zun_test_tensor_desc typed(const zun_nn_tensor_shape& shape, zun_nn_data_type type) {
    zun_test_tensor_desc desc = shaped(shape);
    desc.type = type;
    return desc;
}

// A parameter constant joined to input `input` of `node`.
template <typename T>
bool add_parameter(zun_test_graph& g, const std::string& name, int32_t id, zun_nn_data_type type,
                   const std::vector<T>& values, const std::string& node, int input) {
    // Parameters are one-dimensional, with the number of values as their only dimension: eight
    // pads give the shape [8].
    const zun_nn_tensor_shape shape = {static_cast<int32_t>(values.size())};
    // The connection is tried only if the constant was added. On false the graph may already hold
    // the constant, so the callers drop the whole graph.
    return zun_test_add_constant<T>(g, name, id, typed(shape, type), values) != nullptr &&
           zun_test_connect(g, name, 0, node, input) == ZUN_NN_SUCCESS;
}

// in(0) -> `name` (`op`, id 5) -> out(9); the data input left unconnected
// when `data` is false.
zun_test_graph single(zun_nn_op_type op, const char* name, const zun_nn_tensor_shape& in,
                      const zun_nn_tensor_shape& out, bool data = true) {
    // Ids 1 to 4 stay free for the parameter constants. The data edge is left out of the chain
    // because some cases need the node without it.
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, shaped(in)}, {name, 5, OP_NODE, op, shaped(out)}, {"out", 9, OUTPUT_NODE}},
        {{name, "out"}});
    if (g && data && zun_test_connect(g, "in", 0, name, 0) != ZUN_NN_SUCCESS) {
        // An empty graph pointer is how the builders report failure; callers test g before they go
        // on.
        g.graph.reset();
    }
    return g;
}

// The static node the rewrite leaves: same name and id, compiler-generated.
zun_test_graph rewritten(zun_nn_op_type op, const char* name, const zun_nn_tensor_shape& in,
                         const zun_nn_tensor_shape& out) {
    // Built with the same name, id and shapes as the dynamic graph but without parameter
    // constants, so a constant left behind by the rewrite would show up as a difference.
    zun_test_graph g = single(op, name, in, out);
    if (g) {
        g[name]->compiler_generated() = true;
    }
    return g;
}

// The rows carry their own transform maker, so pad, slice and squeeze cases share this one
// fixture.
class DynamicRewriteTest : public ::testing::TestWithParam<zun_test_transform_row> {};

TEST_P(DynamicRewriteTest, ReplacesByTheStaticOp) { zun_test_check_row(GetParam()); }

// ---- pad -------------------------------------------------------------------

const zun_nn_tensor_shape kImage = {1, 3, 8, 8};
// Height 8 + 1 + 1 = 10 and width 8 + 2 + 2 = 12; batch and channels are not padded.
const zun_nn_tensor_shape kPadded = {1, 3, 10, 12};

// Pads (0, 0, 1, 2 | 0, 0, 1, 2): every before, then every after.
struct pad_setup {
    // Whether a constant is joined to input 2; fill_value is used only then.
    bool fill = false;
    float fill_value = 2.5f;
    // False leaves input 1 unconnected, which makes the pads unreadable.
    bool pads = true;
    std::vector<int32_t> annotation;  // op ports 0 and 4 of the dynamic node
    int32_t mode = 0;                 // the dynamic node's fill mode
};

// Each optional part is added only while ok holds, so one failure skips the remaining steps and
// ends in an empty graph.
zun_test_graph dynamic_pad(const pad_setup& s) {
    zun_test_graph g = single(PAD_DYNAMIC, "pd", kImage, kPadded);
    bool ok = static_cast<bool>(g);
    if (ok && s.pads) {
        // The value for axis i sits at position i and its partner at i + 4: width, axis 3, reads 2
        // and 2.
        ok = add_parameter<int64_t>(g, "pads", 1, ZUN_NN_INT64, {0, 0, 1, 2, 0, 0, 1, 2}, "pd", 1);
    }
    if (ok && s.fill) {
        // The fill value is a scalar, hence the empty shape and not a shape of [1].
        ok = zun_test_add_constant<float>(g, "fill", 2, shaped({}), {s.fill_value}) != nullptr &&
             zun_test_connect(g, "fill", 0, "pd", 2) == ZUN_NN_SUCCESS;
    }
    if (ok) {
        // The mode is no input of the dynamic node; it already sits in its record and has to be
        // carried over to the PAD.
        zun_test_record<zun_nn_pad_properties>(g, "pd")->padding().mode = s.mode;
    }
    if (ok && !s.annotation.empty()) {
        // The same order goes to both ports, and the static node must show it on ports 0 and 2.
        g["pd"]->get_shape_annotation(0).order = s.annotation;
        g["pd"]->get_shape_annotation(4).order = s.annotation;
    }
    if (!ok) {
        g.graph.reset();
    }
    return g;
}

// Builds the expected PAD. The default annotation is the identity order, which the PAD is expected
// to hold even when the dynamic node was given none.
zun_test_graph static_pad(float fill, std::vector<int32_t> annotation = {0, 1, 2, 3}, int32_t mode = 0) {
    zun_test_graph g = rewritten(PAD, "pd", kImage, kPadded);
    auto* record = g ? zun_test_record<zun_nn_pad_properties>(g, "pd") : nullptr;
    // Also covers a graph that was not built at all; resetting an already empty pointer does no
    // harm.
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    record->padding().type = ZUN_NN_PADDING_CUSTOM;
    record->padding().value = fill;
    record->padding().mode = mode;
    // The flat list regrouped as one (before, after) pair per axis: positions 2 and 6 give (1, 1)
    // for height, 3 and 7 give (2, 2) for width.
    record->padding().pads = {{0, 0}, {0, 0}, {1, 1}, {2, 2}};
    g["pd"]->get_shape_annotation(0).order = annotation;
    g["pd"]->get_shape_annotation(2).order = annotation;
    return g;
}

// Pads that cannot be read: the PAD still replaces the node, with no pairs,
// and the reading's 5 comes back at the end.
zun_test_graph static_pad_without_pairs() {
    zun_test_graph g = rewritten(PAD, "pd", kImage, kPadded);
    if (g) {
        // Only the annotations are set, with rank 4; the padding record keeps the values it was
        // created with.
        g["pd"]->get_shape_annotation(0).set_default(4);
        g["pd"]->get_shape_annotation(2).set_default(4);
    }
    return g;
}

pad_setup with_fill() {
    pad_setup s;
    s.fill = true;
    return s;
}
pad_setup annotated() {
    pad_setup s;
    // An order other than the identity, so that an annotation lost on the way cannot pass for the
    // default one.
    s.annotation = {0, 2, 3, 1};
    return s;
}
pad_setup without_pads() {
    pad_setup s;
    s.pads = false;
    return s;
}

// ---- slice -----------------------------------------------------------------

// Starts (1, 2), ends (3, 6), axes (1, 3), steps (1, 2) of `type`, or only
// starts (0, 1) and ends (1, 3) over the default axes and steps.
zun_test_graph dynamic_slice(zun_nn_data_type type, bool full, bool starts = true) {
    // Full box: axis 1 from 1 to 3 keeps 2, axis 3 from 2 to 6 by 2 keeps indices 2 and 4, giving
    // [1,2,8,2]. Default box: axis 0 keeps 1 and axis 1 keeps 2, giving [1,2,8,8].
    const zun_nn_tensor_shape out = full ? zun_nn_tensor_shape{1, 2, 8, 2} : zun_nn_tensor_shape{1, 2, 8, 8};
    zun_test_graph g = single(SLICE_DYNAMIC, "sd", kImage, out);
    // Values are always written as int64_t and narrowed when the constant is 32 bits wide, so both
    // types describe the same box and can share one expected graph.
    const auto add = [&](const char* name, int32_t id, std::vector<int64_t> values, int input) {
        if (type == ZUN_NN_INT64) {
            return add_parameter<int64_t>(g, name, id, type, values, "sd", input);
        }
        return add_parameter<int32_t>(g, name, id, type, std::vector<int32_t>(values.begin(), values.end()), "sd",
                                      input);
    };
    bool ok = static_cast<bool>(g);
    if (full) {
        // Each constant's id equals its input port. Without starts the other inputs are still
        // added, so only input 1 is missing.
        ok = ok && (!starts || add("starts", 1, {1, 2}, 1)) && add("ends", 2, {3, 6}, 2) && add("axes", 3, {1, 3}, 3) &&
             add("steps", 4, {1, 2}, 4);
    } else {
        ok = ok && (!starts || add("starts", 1, {0, 1}, 1)) && add("ends", 2, {1, 3}, 2);
    }
    if (!ok) {
        g.graph.reset();
    }
    return g;
}

zun_test_graph static_slice(bool full) {
    const zun_nn_tensor_shape out = full ? zun_nn_tensor_shape{1, 2, 8, 2} : zun_nn_tensor_shape{1, 2, 8, 8};
    zun_test_graph g = rewritten(SLICE, "sd", kImage, out);
    auto* record = g ? zun_test_record<zun_nn_slice_properties>(g, "sd") : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    // The default case spells out what the missing inputs mean: the axes count up from 0, one for
    // each start, and each step is 1.
    record->slice_vectors() = full ? zun_nn_slice_vectors{{1, 2}, {3, 6}, {1, 3}, {1, 2}}
                                   : zun_nn_slice_vectors{{0, 1}, {1, 3}, {0, 1}, {1, 1}};
    return g;
}

// ---- squeeze and unsqueeze ---------------------------------------------------

const zun_nn_tensor_shape kUnitDims = {1, 3, 1, 5};

// An empty axes list means that no axes input is connected at all, and not that an empty constant
// is.
zun_test_graph dynamic_axes(zun_nn_op_type op, const zun_nn_tensor_shape& in, const zun_nn_tensor_shape& out,
                            const std::vector<int64_t>& axes) {
    const char* name = op == SQUEEZE_DYNAMIC ? "sq" : "unsq";
    zun_test_graph g = single(op, name, in, out);
    if (g && !axes.empty() && !add_parameter<int64_t>(g, "axes", 1, ZUN_NN_INT64, axes, name, 1)) {
        g.graph.reset();
    }
    return g;
}

zun_test_graph static_axes(zun_nn_op_type op, const zun_nn_tensor_shape& in, const zun_nn_tensor_shape& out,
                           const std::vector<int32_t>& axes) {
    // The names must match those in dynamic_axes, since the rewrite keeps the dynamic node's name.
    const char* name = op == SQUEEZE ? "sq" : "unsq";
    zun_test_graph g = rewritten(op, name, in, out);
    auto* record = g ? zun_test_record<zun_nn_squeeze_properties>(g, name) : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    // The record holds 32-bit axes while the parameter constant holds 64-bit ones, so the rewrite
    // has to convert them.
    record->multi_axis() = axes;
    return g;
}

const zun_test_transform_maker kPad = zun_test_make_transform<zun_nn_graph_transform_dynamic_pad>();
const zun_test_transform_maker kSlice = zun_test_make_transform<zun_nn_graph_transform_dynamic_slice>();
// One transform serves both SQUEEZE_DYNAMIC and UNSQUEEZE_DYNAMIC.
const zun_test_transform_maker kSqueeze = zun_test_make_transform<zun_nn_graph_transform_dynamic_squeeze>();

// Holds no dynamic operator, so it shows what each transform reports when it finds nothing to
// replace.
zun_test_graph no_dynamic_nodes() { return single(RELU, "r", kImage, kImage); }

// Padding mode 2 repeats the edge element.
constexpr int32_t kEdgeMode = 2;

// The graphs of the rows below, before and after.
zun_test_graph pad_plain() { return dynamic_pad(pad_setup()); }
zun_test_graph pad_filled() { return dynamic_pad(with_fill()); }
zun_test_graph pad_annotated() { return dynamic_pad(annotated()); }
zun_test_graph pad_unreadable() { return dynamic_pad(without_pads()); }
// Neither data nor pads are connected. Unlike unreadable pads alone, missing data must leave the
// node in place.
zun_test_graph pad_without_data() { return single(PAD_DYNAMIC, "pd", kImage, kPadded, false); }
// Without a fill input the PAD fills with 0, even though pad_setup carries 2.5.
zun_test_graph static_pad_0() { return static_pad(0.0f); }
zun_test_graph static_pad_2_5() { return static_pad(2.5f); }
zun_test_graph static_pad_annotated() { return static_pad(0.0f, {0, 2, 3, 1}); }
zun_test_graph pad_edge() {
    pad_setup s;
    // No fill input is joined here, so if the mode were lost the padding would silently become
    // zeros.
    s.mode = kEdgeMode;
    return dynamic_pad(s);
}
zun_test_graph static_pad_edge() { return static_pad(0.0f, {0, 1, 2, 3}, kEdgeMode); }

zun_test_graph slice_int64() { return dynamic_slice(ZUN_NN_INT64, true); }
zun_test_graph slice_int32() { return dynamic_slice(ZUN_NN_INT32, true); }
zun_test_graph slice_defaults() { return dynamic_slice(ZUN_NN_INT64, false); }
zun_test_graph slice_without_starts() { return dynamic_slice(ZUN_NN_INT64, false, false); }
// Width 8 walked back from 7 in steps of `step` to an end of -100: -100 + 8
// is still before index 0, so the walk runs to index 0 as a host's strided
// slice clamps it (7, 5, 3, 1 by -2). A step of 0 makes the box unreadable.
zun_test_graph slice_far_end(int64_t step) {
    zun_test_graph g = single(SLICE_DYNAMIC, "sd", kImage, {1, 3, 8, 4});
    // Only the width axis is named; the other three dimensions must pass through whole. The
    // explicit int64_t keeps the braced lists matched to the constant's type.
    const bool ok = g && add_parameter<int64_t>(g, "starts", 1, ZUN_NN_INT64, {7}, "sd", 1) &&
                    add_parameter<int64_t>(g, "ends", 2, ZUN_NN_INT64, {-100}, "sd", 2) &&
                    add_parameter<int64_t>(g, "axes", 3, ZUN_NN_INT64, {3}, "sd", 3) &&
                    add_parameter<int64_t>(g, "steps", 4, ZUN_NN_INT64, {step}, "sd", 4);
    if (!ok) {
        g.graph.reset();
    }
    return g;
}
zun_test_graph slice_far_end_by_2() { return slice_far_end(-2); }
zun_test_graph slice_zero_step() { return slice_far_end(0); }
// Its static form: begin 7, the end before index 0 stored as -(8 + 1).
zun_test_graph static_slice_far_end() {
    zun_test_graph g = rewritten(SLICE, "sd", kImage, {1, 3, 8, 4});
    auto* record = g ? zun_test_record<zun_nn_slice_properties>(g, "sd") : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    // An end of -1 would be read as the last index, 7, and give an empty walk. -9 + 8 = -1 stays
    // before index 0, so index 0 itself is still within reach of the walk.
    record->slice_vectors() = zun_nn_slice_vectors{{7}, {-9}, {3}, {-2}};
    return g;
}
zun_test_graph static_slice_full() { return static_slice(true); }
zun_test_graph static_slice_defaults() { return static_slice(false); }

// (1, 3, 1, 5) squeezed without axes: (0, 2); with axes (2); [3, 5]
// unsqueezed at 0.
zun_test_graph squeeze_unit_dims() { return dynamic_axes(SQUEEZE_DYNAMIC, kUnitDims, {3, 5}, {}); }
// Dimensions 0 and 2 of [1,3,1,5] are the ones of size 1, so these are the axes the rewrite has to
// find by itself.
zun_test_graph squeezed_0_2() { return static_axes(SQUEEZE, kUnitDims, {3, 5}, {0, 2}); }
// Dimension 0 also has size 1 but is not listed, so it must survive: the result is [1,3,5] and not
// [3,5].
zun_test_graph squeeze_axis_2() { return dynamic_axes(SQUEEZE_DYNAMIC, kUnitDims, {1, 3, 5}, {2}); }
zun_test_graph squeezed_2() { return static_axes(SQUEEZE, kUnitDims, {1, 3, 5}, {2}); }
zun_test_graph unsqueeze_axis_0() { return dynamic_axes(UNSQUEEZE_DYNAMIC, {3, 5}, {1, 3, 5}, {0}); }
zun_test_graph unsqueezed_0() { return static_axes(UNSQUEEZE, {3, 5}, {1, 3, 5}, {0}); }
// A squeeze can take its axes from the dimensions of size 1, but the input [3,5] does not say
// where to insert one, so this is an error.
zun_test_graph unsqueeze_without_axes() { return dynamic_axes(UNSQUEEZE_DYNAMIC, {3, 5}, {1, 3, 5}, {}); }
zun_test_graph squeeze_without_data() { return single(SQUEEZE_DYNAMIC, "sq", kUnitDims, {3, 5}, false); }

using row = zun_test_transform_row;

// The changed column follows each transform's own reporting: pad rows expect false even after a
// replacement, slice rows expect true only after one, and the squeeze transform reports true on
// success even with nothing to do. A caller cannot read changed as proof that the graph differs.
INSTANTIATE_TEST_SUITE_P(
    Rows, DynamicRewriteTest,
    ::testing::Values(
        row{"pad_without_fill_input_fills_0", kPad, pad_plain, static_pad_0, ZUN_NN_SUCCESS, false},
        row{"pad_fill_value_2_5", kPad, pad_filled, static_pad_2_5, ZUN_NN_SUCCESS, false},
        row{"pad_takes_ports_0_and_4_as_0_and_2", kPad, pad_annotated, static_pad_annotated, ZUN_NN_SUCCESS, false},
        row{"pad_keeps_the_edge_mode", kPad, pad_edge, static_pad_edge, ZUN_NN_SUCCESS, false},
        row{"pad_with_unreadable_pads_swaps_and_reports", kPad, pad_unreadable, static_pad_without_pairs,
            ZUN_NN_ERR_INVALID, false},
        row{"pad_without_data_fails_untouched", kPad, pad_without_data, nullptr, ZUN_NN_ERR_INVALID, false},
        row{"pad_nothing_to_do", kPad, no_dynamic_nodes, nullptr, ZUN_NN_SUCCESS, false},
        row{"slice_int64_box", kSlice, slice_int64, static_slice_full, ZUN_NN_SUCCESS, true},
        row{"slice_int32_box", kSlice, slice_int32, static_slice_full, ZUN_NN_SUCCESS, true},
        row{"slice_default_axes_and_steps", kSlice, slice_defaults, static_slice_defaults, ZUN_NN_SUCCESS, true},
        row{"slice_without_starts_fails_untouched", kSlice, slice_without_starts, nullptr, ZUN_NN_ERR_INVALID, false},
        row{"slice_end_far_before_the_start_walks_to_index_0", kSlice, slice_far_end_by_2, static_slice_far_end,
            ZUN_NN_SUCCESS, true},
        row{"slice_unreadable_box_fails_untouched", kSlice, slice_zero_step, nullptr, ZUN_NN_ERR_INVALID, false},
        row{"slice_nothing_to_do", kSlice, no_dynamic_nodes, nullptr, ZUN_NN_SUCCESS, false},
        row{"squeeze_without_axes_takes_unit_dims", kSqueeze, squeeze_unit_dims, squeezed_0_2, ZUN_NN_SUCCESS, true},
        row{"squeeze_axes_input", kSqueeze, squeeze_axis_2, squeezed_2, ZUN_NN_SUCCESS, true},
        row{"unsqueeze_axes_input", kSqueeze, unsqueeze_axis_0, unsqueezed_0, ZUN_NN_SUCCESS, true},
        row{"unsqueeze_without_axes_fails_untouched", kSqueeze, unsqueeze_without_axes, nullptr, ZUN_NN_ERR_INVALID,
            false},
        row{"squeeze_without_data_fails_untouched", kSqueeze, squeeze_without_data, nullptr, ZUN_NN_ERR_INVALID, false},
        row{"squeeze_nothing_to_do_reports_change", kSqueeze, no_dynamic_nodes, nullptr, ZUN_NN_SUCCESS, true}),
    zun_test_row_name());

// The first element a column padding of 1 puts in front of the row
// 1 .. 8, worked from the node's record: the edge element in mode 2, the
// fill value in mode 0.
float first_padded(const zun_test_graph& g) {
    // The PAD that replaces the dynamic node is looked up anew.
    const zun_nn_node* pad = g.graph->get_node_by_name("pd");
    // The cast gives null when the record is of another kind. The -1 returned then matches neither
    // the edge element nor a fill value used here, so the comparison fails visibly.
    const auto* record = pad != nullptr ? dynamic_cast<const zun_nn_pad_properties*>(pad->properties()) : nullptr;
    if (record == nullptr) {
        return -1.0f;
    }
    const zun_nn_padding& padding = record->padding();
    return padding.mode == kEdgeMode ? 1.0f : padding.value;
}

TEST(DynamicRewriteCallTest, PadInEdgeModeStillRepeatsTheEdge) {
    zun_test_graph g = pad_edge();
    ASSERT_TRUE(g);
    // Taken before the rewrite as well, to show that the dynamic node already means edge padding
    // and that the rewrite preserves it.
    EXPECT_EQ(first_padded(g), 1.0f);
    zun_nn_graph_transform_dynamic_pad transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    ASSERT_EQ(g.graph->get_node_by_name("pd")->op_type(), PAD);
    EXPECT_EQ(first_padded(g), 1.0f);
}

// A second node `name` (id 6) of `op` reading output 0 of `from` and feeding
// out2(19).
bool add_second(zun_test_graph& g, const std::string& name, zun_nn_op_type op, const zun_nn_tensor_shape& out,
                const std::string& from) {
    // For a second reader of in or of sq; the new operator reads its data on input 0 through the
    // chain, and its parameters are left to the caller.
    return zun_test_add_op(g, name, 6, op, shaped(out)) != nullptr && zun_test_add_output(g, "out2", 19) != nullptr &&
           zun_test_link(g, {from, name, "out2"}) == ZUN_NN_SUCCESS;
}

// Once a node's pads could not be read, the next node with a fill input ends
// the pass with 5 and stays as it was, without a half-made PAD beside it.
TEST(DynamicRewriteCallTest, PadFailureStopsAtTheNextFillInput) {
    // The first node has no pads, so its reading fails while the pass goes on; pd2 is complete and
    // would be replaced if it stood alone.
    zun_test_graph g = dynamic_pad(without_pads());
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_second(g, "pd2", PAD_DYNAMIC, kPadded, "in"));
    ASSERT_TRUE(add_parameter<int64_t>(g, "pads2", 11, ZUN_NN_INT64, {0, 0, 1, 2, 0, 0, 1, 2}, "pd2", 1));
    ASSERT_NE(zun_test_add_constant<float>(g, "fill2", 12, shaped({}), {2.5f}), nullptr);
    // This fill input is what makes the pass stop at pd2 with the earlier error.
    ASSERT_EQ(zun_test_connect(g, "fill2", 0, "pd2", 2), ZUN_NN_SUCCESS);

    zun_nn_graph_transform_dynamic_pad transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    // The one PAD is the replacement of pd; the one PAD_DYNAMIC left is pd2.
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, PAD), 1u);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, PAD_DYNAMIC), 1u);
    // Compares node pointers: pd2 must be the very node the test built, not a new one under the
    // same name.
    EXPECT_EQ(g.graph->get_node_by_name("pd2"), g["pd2"]);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The squeezes are replaced before the unsqueeze without axes fails.
TEST(DynamicRewriteCallTest, SqueezesAreReplacedBeforeTheUnsqueezeFails) {
    // The squeeze has no axes input and takes (0, 2), so it can be replaced; the unsqueeze reading
    // its [3,5] has no axes either and cannot.
    zun_test_graph g = dynamic_axes(SQUEEZE_DYNAMIC, kUnitDims, {3, 5}, {});
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_second(g, "unsq", UNSQUEEZE_DYNAMIC, {1, 3, 5}, "sq"));

    zun_nn_graph_transform_dynamic_squeeze transform(*zun_nn_factory::get());
    // Starts as true so that the check for false below proves the run wrote it.
    bool changed = true;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    // The pass is not rolled back: the finished SQUEEZE stays although the run as a whole returns
    // an error and reports no change.
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, SQUEEZE), 1u);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, SQUEEZE_DYNAMIC), 0u);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, UNSQUEEZE_DYNAMIC), 1u);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, UNSQUEEZE), 0u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Axes that another node computes are refused with 2 and the message.
TEST(DynamicRewriteCallTest, ComputedAxesAreUnsupported) {
    zun_test_graph g = single(SQUEEZE_DYNAMIC, "sq", kUnitDims, {3, 5});
    ASSERT_TRUE(g);
    // The axes come from a graph input, so their values are unknown while the graph is
    // transformed, although their shape and type are valid.
    ASSERT_NE(zun_test_add_input(g, "axes", 1, typed({2}, ZUN_NN_INT64)), nullptr);
    ASSERT_EQ(zun_test_connect(g, "axes", 0, "sq", 1), ZUN_NN_SUCCESS);
    // Taken after the axes input is connected, so that it describes exactly the graph the
    // transform receives.
    const std::string before = zun_test_snapshot(*g.graph);

    zun_nn_graph_transform_dynamic_squeeze transform(*zun_nn_factory::get());
    bool changed = true;
    // Capturing starts right before the run, so that messages from building the graph are not
    // counted.
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_UNSUPPORTED);
    // Exactly one line is expected, so a message repeated for the same node would fail as well as
    // a missing one.
    EXPECT_EQ(zun_test_lines_with(capture.take(), "ERROR: Dynamic attribute inputs for slice is unsupported").size(),
              1u);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

}  // namespace
