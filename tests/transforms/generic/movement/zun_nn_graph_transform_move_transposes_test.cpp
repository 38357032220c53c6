// Transpose movement across passable operators: the passes, the pre-checks,
// the stops, the rewrites of pads, squeezes, unsqueezes and reductions on the
// way, and the refusals that leave the graph as it was.

#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_forward.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace {

using namespace zun_test_movement;
using mover = zun_nn_graph_transform_move_transposes;
using pairs = std::vector<std::pair<int32_t, int32_t>>;

const zun_nn_tensor_shape kNchw = {1, 4, 8, 8};
const zun_nn_tensor_shape kNhwc = {1, 8, 8, 4};
const std::vector<int32_t> kToNhwc = {0, 2, 3, 1};

void set_pads(zun_test_graph& g, const std::string& name, const pairs& pads, int32_t mode = 0) {
    auto* record = zun_test_record<zun_nn_pad_properties>(g, name);
    ASSERT_NE(record, nullptr);
    record->padding().type = ZUN_NN_PADDING_CUSTOM;
    record->padding().pads = pads;
    record->padding().mode = mode;
}

// in -> a chain of ops -> out, the transpose `t` permuted by `permutation`.
zun_test_graph chain(const std::vector<zun_test_kit_node>& ops, const zun_nn_tensor_shape& in_shape,
                     const std::vector<int32_t>& permutation, int32_t out_id,
                     const std::vector<zun_test_edge_desc>& edges = {}) {
    std::vector<zun_test_kit_node> nodes = {input(shaped(in_shape))};
    nodes.insert(nodes.end(), ops.begin(), ops.end());
    nodes.push_back(output(out_id));
    zun_test_graph g = line(nodes, edges);
    if (g) {
        set_permutation(g, "t", permutation);
    }
    return g;
}

// A pad of `pads` (mode `mode`) next to a transpose: in -> pad -> t -> out
// (pad first) or in -> t -> pad -> out.
zun_test_graph with_pad(bool pad_first, const pairs& pads, int32_t mode, const zun_nn_tensor_shape& in_shape,
                        const zun_nn_tensor_shape& first, const zun_nn_tensor_shape& second) {
    const char* a = pad_first ? "pad" : "t";
    const char* b = pad_first ? "t" : "pad";
    zun_test_graph g = chain(
        {op(a, 1, pad_first ? PAD : TRANSPOSE, shaped(first)), op(b, 2, pad_first ? TRANSPOSE : PAD, shaped(second))},
        in_shape, kToNhwc, 3);
    if (g) {
        set_pads(g, "pad", pads, mode);
    }
    return g;
}

const pairs kPads = {{0, 0}, {1, 1}, {2, 2}, {0, 0}};

// ---------------------------------------------------------------------------
// One table of whole-pass runs

struct pass_row {
    const char* name;
    int direction;
    std::set<zun_nn_op_type> skip;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
    bool changed;
};
void PrintTo(const pass_row& row, std::ostream* os) { *os << row.name; }

class MoveTransposesPassTest : public ::testing::TestWithParam<pass_row> {};

TEST_P(MoveTransposesPassTest, MovesAsFarAsTheRulesAllow) {
    const pass_row& row = GetParam();
    auto compiler = roi_compiler(0);
    mover transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    ASSERT_EQ(transform.set_direction(row.direction), ZUN_NN_SUCCESS);
    ASSERT_EQ(transform.set_skip_ops(row.skip), ZUN_NN_SUCCESS);
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

// ---- up and down across plain operators ----

zun_test_graph relu_then_transpose() {
    return chain({op("relu", 1, RELU, shaped(kNchw)), op("t", 2, TRANSPOSE, shaped(kNhwc))}, kNchw, kToNhwc, 3);
}
// The transpose takes its new parent's id, the relu the transpose's.
zun_test_graph transpose_then_relu_moved_up() {
    return chain({op("t", 0, TRANSPOSE, shaped(kNhwc)), op("relu", 2, RELU, shaped(kNhwc))}, kNchw, kToNhwc, 3);
}

// k(constant) -> two ops -> out, the transpose permuted to channels-last.
zun_test_graph from_constant(const zun_test_kit_node& first, const zun_test_kit_node& second) {
    zun_test_graph g = line({{"k", 0, CONSTANT_NODE, NOP, shaped(kNchw)}, first, second, output(3)});
    if (g) {
        set_permutation(g, "t", kToNhwc);
    }
    return g;
}
zun_test_graph constant_relu_transpose() {
    return from_constant(op("relu", 1, RELU, shaped(kNchw)), op("t", 2, TRANSPOSE, shaped(kNhwc)));
}
zun_test_graph constant_transpose_relu() {
    return from_constant(op("t", 0, TRANSPOSE, shaped(kNhwc)), op("relu", 2, RELU, shaped(kNhwc)));
}

// Two steps: each crossed node takes the transpose's id of that moment.
zun_test_graph sigmoid_relu_transpose() {
    return chain({op("sig", 1, SIGMOID, shaped(kNchw)), op("relu", 2, RELU, shaped(kNchw)),
                  op("t", 3, TRANSPOSE, shaped(kNhwc))},
                 kNchw, kToNhwc, 4);
}
zun_test_graph transpose_sigmoid_relu() {
    return chain({op("t", 0, TRANSPOSE, shaped(kNhwc)), op("sig", 1, SIGMOID, shaped(kNhwc)),
                  op("relu", 3, RELU, shaped(kNhwc))},
                 kNchw, kToNhwc, 4);
}

zun_test_graph relu_with_two_consumers() { return with_second_output(relu_then_transpose(), "relu", 4); }

zun_test_graph transpose_then_relu() {
    return chain({op("t", 1, TRANSPOSE, shaped(kNhwc)), op("relu", 2, RELU, shaped(kNhwc))}, kNchw, kToNhwc, 3);
}
// Down, the transpose takes the relu's id and the name of its output.
zun_test_graph relu_then_transpose_moved_down() {
    return renamed(chain({op("relu", 2, RELU, shaped(kNchw)), op("t", 2, TRANSPOSE, shaped(kNhwc))}, kNchw, kToNhwc, 3),
                   "t", "relu:0");
}

// Down across a QUANTIZE: the quantized output takes the float input's
// layout order, but its element width stays that of INT8; the transpose's
// output takes the INT8 type, quantization and name.
zun_test_tensor_desc int8(const zun_nn_tensor_shape& shape) {
    zun_test_tensor_desc desc = laid_out(shape, ZUN_NN_INT8, 0);
    desc.quant = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true);
    return desc;
}
zun_test_graph transpose_then_quantize() {
    return chain({op("t", 1, TRANSPOSE, shaped(kNhwc)), op("q", 2, QUANTIZE, int8(kNhwc))}, kNchw, kToNhwc, 3);
}
zun_test_graph quantize_then_transpose_moved_down() {
    return renamed(chain({op("q", 2, QUANTIZE, int8(kNchw)), op("t", 2, TRANSPOSE, int8(kNhwc))}, kNchw, kToNhwc, 3),
                   "t", "q:0");
}

// The same QUANTIZE with one step per channel (0.5, 1, 2, 4 along the NHWC
// channel axis 3): moved across it, the transpose would leave the record on
// an NCHW tensor, its axis 3 then the width of 8, so the value 1 of channel
// 0 at w = 3 would be quantized by 4 (stored 0) instead of 0.5 (stored 2).
zun_test_graph transpose_then_per_channel_quantize() {
    zun_test_tensor_desc desc = int8(kNhwc);
    desc.quant.per_channel = true;
    desc.quant.axis = 3;
    for (float step : {0.5f, 1.0f, 2.0f, 4.0f}) {
        desc.quant.channel_encodings.push_back(zun_nn_quant(ZUN_NN_QUANT_TF8, step, 0, true, true).encoding);
    }
    return chain({op("t", 1, TRANSPOSE, shaped(kNhwc)), op("q", 2, QUANTIZE, desc)}, kNchw, kToNhwc, 3);
}

zun_test_graph transpose_with_two_consumers() { return with_second_output(transpose_then_relu(), "t", 4); }

// Transposes t2 (to channels-last) and t1 (back) along `path`, t1 listed
// first.
zun_test_graph transpose_pair(const std::vector<zun_test_kit_node>& ops, const std::vector<std::string>& path) {
    std::vector<zun_test_kit_node> nodes = {input(shaped(kNchw))};
    nodes.insert(nodes.end(), ops.begin(), ops.end());
    nodes.push_back(output(5));
    zun_test_graph g = zun_test_kit_build(nodes, {path});
    if (g) {
        set_permutation(g, "t2", kToNhwc);
        set_permutation(g, "t1", {0, 3, 1, 2});
    }
    return g;
}
// Sweep 1 brings t1 up to t2 and t2 to the input; sweep 2 takes t1 on
// across the relu that t2 left behind it.
zun_test_graph two_transposes() {
    return transpose_pair({op("t1", 4, TRANSPOSE, shaped(kNchw)), op("r1", 1, RELU, shaped(kNchw)),
                           op("t2", 2, TRANSPOSE, shaped(kNhwc)), op("r2", 3, RELU, shaped(kNhwc))},
                          {"in", "r1", "t2", "r2", "t1", "out"});
}
zun_test_graph two_transposes_moved_up() {
    return transpose_pair({op("t1", 0, TRANSPOSE, shaped(kNchw)), op("r1", 2, RELU, shaped(kNchw)),
                           op("t2", 0, TRANSPOSE, shaped(kNhwc)), op("r2", 4, RELU, shaped(kNchw))},
                          {"in", "t2", "t1", "r1", "r2", "out"});
}

// ---- pads ----

// Pads [(0,0), (1,1), (2,2), (0,0)] crossed upwards by [0, 2, 3, 1].
zun_test_graph pad_then_transpose() { return with_pad(true, kPads, 0, {1, 3, 4, 5}, {1, 5, 8, 5}, {1, 8, 5, 5}); }
zun_test_graph transpose_then_pad_moved_up() {
    zun_test_graph g = chain({op("t", 0, TRANSPOSE, shaped({1, 4, 5, 3})), op("pad", 2, PAD, shaped({1, 8, 5, 5}))},
                             {1, 3, 4, 5}, kToNhwc, 3);
    if (g) {
        set_pads(g, "pad", {{0, 0}, {2, 2}, {0, 0}, {1, 1}});
    }
    return g;
}
// The same pads crossed downwards by the same transpose.
zun_test_graph transpose_then_pad() { return with_pad(false, kPads, 0, {1, 3, 4, 5}, {1, 4, 5, 3}, {1, 6, 9, 3}); }
zun_test_graph pad_then_transpose_moved_down() {
    zun_test_graph g = chain({op("pad", 2, PAD, shaped({1, 3, 6, 9})), op("t", 2, TRANSPOSE, shaped({1, 6, 9, 3}))},
                             {1, 3, 4, 5}, kToNhwc, 3);
    if (g) {
        set_pads(g, "pad", {{0, 0}, {0, 0}, {1, 1}, {2, 2}});
        rename_output(g, "t", "pad:0");
    }
    return g;
}
zun_test_graph edge_pad_then_transpose() { return with_pad(true, kPads, 2, {1, 3, 4, 5}, {1, 5, 8, 5}, {1, 8, 5, 5}); }
zun_test_graph transpose_then_edge_pad() { return with_pad(false, kPads, 2, {1, 3, 4, 5}, {1, 4, 5, 3}, {1, 6, 9, 3}); }
// A transpose that has crossed a relu still stops above an edge pad.
zun_test_graph edge_padded(zun_test_graph g) {
    if (g) {
        set_pads(g, "pad", {{0, 0}, {1, 1}, {1, 1}, {0, 0}}, 2);
    }
    return g;
}
zun_test_graph transpose_relu_edge_pad() {
    return edge_padded(chain({op("t", 1, TRANSPOSE, shaped(kNhwc)), op("relu", 2, RELU, shaped(kNhwc)),
                              op("pad", 3, PAD, shaped({1, 10, 10, 4}))},
                             kNchw, kToNhwc, 4));
}
zun_test_graph relu_transpose_edge_pad_moved_down() {
    return edge_padded(renamed(chain({op("relu", 2, RELU, shaped(kNchw)), op("t", 2, TRANSPOSE, shaped(kNhwc)),
                                      op("pad", 3, PAD, shaped({1, 10, 10, 4}))},
                                     kNchw, kToNhwc, 4),
                               "t", "relu:0"));
}
// A pad list shorter than the permutation.
zun_test_graph short_pad_list() {
    return with_pad(true, {{0, 0}, {1, 1}}, 0, {1, 3, 4, 5}, {1, 5, 8, 5}, {1, 8, 5, 5});
}
// A permutation that names dimension 1 twice.
zun_test_graph pad_under_bad_permutation() {
    zun_test_graph g = pad_then_transpose();
    if (g) {
        set_permutation(g, "t", {0, 1, 1, 2});
    }
    return g;
}
// The transpose's output is channel-blocked: the pad stays.
zun_test_graph pad_then_blocked_transpose() {
    zun_test_graph g = pad_then_transpose();
    if (g) {
        zun_nn_tensor* t_out = out0(g, "t");
        t_out->set_data_type(ZUN_NN_INT8);
        t_out->storage().layout.channel_block = 8;
    }
    return g;
}

// A relayout (an identity transpose) next to a pad of `pads` from [1, 3 -
// (channels padded before), 1, 1] to [1, 3, 3, 3], all INT8: in -> pad -> t
// -> out with the relayout's output channels innermost in one block of all
// its channels, or in -> t -> pad -> out with its input so and its output
// plain.
const std::vector<int32_t> kChannelsInnermost = {0, 3, 2, 1};
const std::vector<int32_t> kIdentity = {0, 1, 2, 3};
const pairs kPadsChannelsHeightWidth = {{0, 0}, {2, 0}, {2, 0}, {2, 0}};
const pairs kPadsHeightWidth = {{0, 0}, {0, 0}, {2, 0}, {2, 0}};

zun_test_graph with_relayout(bool pad_first, const pairs& pads) {
    const zun_nn_tensor_shape narrow = {1, 3 - pads[1].first, 1, 1};
    const zun_nn_tensor_shape wide = {1, 3, 3, 3};
    const int32_t in_block = pad_first ? 0 : narrow[1];
    const zun_test_tensor_desc in =
        laid_out(narrow, ZUN_NN_INT8, in_block, pad_first ? kIdentity : kChannelsInnermost);
    const zun_test_tensor_desc t_out = pad_first ? laid_out(wide, ZUN_NN_INT8, 3, kChannelsInnermost)
                                                 : laid_out(narrow, ZUN_NN_INT8, 0);
    const zun_test_kit_node pad = op("pad", pad_first ? 1 : 2, PAD, laid_out(wide, ZUN_NN_INT8, 0));
    const zun_test_kit_node t = op("t", pad_first ? 2 : 1, TRANSPOSE, t_out);
    zun_test_graph g = line({input(in), pad_first ? pad : t, pad_first ? t : pad, output(3)});
    if (g) {
        set_permutation(g, "t", kIdentity);
        set_pads(g, "pad", pads);
    }
    return g;
}
// Moving up, the pad's input would take the block of 3 with 1 channel;
// moving down, the pad's output the block of 1 with 3: the relayout stays.
zun_test_graph pad_of_the_channels_then_relayout() { return with_relayout(true, kPadsChannelsHeightWidth); }
zun_test_graph relayout_then_pad_of_the_channels() { return with_relayout(false, kPadsChannelsHeightWidth); }
// A pad of the height and width alone keeps the 3 channels the block holds.
zun_test_graph pad_of_the_height_and_width_then_relayout() { return with_relayout(true, kPadsHeightWidth); }
zun_test_graph relayout_then_pad_of_the_height_and_width_moved_up() {
    zun_test_graph g = line({input(laid_out({1, 3, 1, 1}, ZUN_NN_INT8, 0)),
                             op("t", 0, TRANSPOSE, laid_out({1, 3, 1, 1}, ZUN_NN_INT8, 3, kChannelsInnermost)),
                             op("pad", 2, PAD, laid_out({1, 3, 3, 3}, ZUN_NN_INT8, 3, kChannelsInnermost)), output(3)});
    if (g) {
        set_permutation(g, "t", kIdentity);
        set_pads(g, "pad", kPadsHeightWidth);
    }
    return g;
}

// ---- squeezes and unsqueezes (a relu in the skip set ends each walk) ----

// [1, 0] below a squeeze of axis 0 becomes [0, 2, 1] above it.
zun_test_graph squeeze_then_transpose() {
    return with_axes(chain({op("relu", 1, RELU, shaped({1, 4, 5})), op("sq", 2, SQUEEZE, shaped({4, 5})),
                            op("t", 3, TRANSPOSE, shaped({5, 4}))},
                           {1, 4, 5}, {1, 0}, 4),
                     "sq", {0});
}
zun_test_graph transpose_then_squeeze() {
    return with_axes(chain({op("relu", 1, RELU, shaped({1, 4, 5})), op("t", 1, TRANSPOSE, shaped({1, 5, 4})),
                            op("sq", 3, SQUEEZE, shaped({5, 4}))},
                           {1, 4, 5}, {0, 2, 1}, 4),
                     "sq", {0});
}
// [0, 2, 1] below an unsqueeze of axis 0 becomes [1, 0] above it; the axis
// stays 0.
zun_test_graph unsqueeze_then_transpose() {
    return with_axes(chain({op("relu", 1, RELU, shaped({4, 5})), op("unsq", 2, UNSQUEEZE, shaped({1, 4, 5})),
                            op("t", 3, TRANSPOSE, shaped({1, 5, 4}))},
                           {4, 5}, {0, 2, 1}, 4),
                     "unsq", {0});
}
zun_test_graph transpose_then_unsqueeze() {
    return with_axes(chain({op("relu", 1, RELU, shaped({4, 5})), op("t", 1, TRANSPOSE, shaped({5, 4})),
                            op("unsq", 3, UNSQUEEZE, shaped({1, 5, 4}))},
                           {4, 5}, {1, 0}, 4),
                     "unsq", {0});
}
// [0, 2, 1] above a squeeze of axis 0 becomes [1, 0] below it.
zun_test_graph transpose_above_squeeze() {
    return with_axes(chain({op("t", 1, TRANSPOSE, shaped({1, 5, 4})), op("sq", 2, SQUEEZE, shaped({5, 4})),
                            op("relu", 3, RELU, shaped({5, 4}))},
                           {1, 4, 5}, {0, 2, 1}, 4),
                     "sq", {0});
}
zun_test_graph squeeze_above_transpose() {
    return renamed(with_axes(chain({op("sq", 2, SQUEEZE, shaped({4, 5})), op("t", 2, TRANSPOSE, shaped({5, 4})),
                                    op("relu", 3, RELU, shaped({5, 4}))},
                                   {1, 4, 5}, {1, 0}, 4),
                             "sq", {0}),
                   "t", "sq:0");
}
// [1, 0] above an unsqueeze of axis 0 becomes [0, 2, 1] below it.
zun_test_graph transpose_above_unsqueeze() {
    return with_axes(chain({op("t", 1, TRANSPOSE, shaped({5, 4})), op("unsq", 2, UNSQUEEZE, shaped({1, 5, 4})),
                            op("relu", 3, RELU, shaped({1, 5, 4}))},
                           {4, 5}, {1, 0}, 4),
                     "unsq", {0});
}
zun_test_graph unsqueeze_above_transpose() {
    return renamed(with_axes(chain({op("unsq", 2, UNSQUEEZE, shaped({1, 4, 5})),
                                    op("t", 2, TRANSPOSE, shaped({1, 5, 4})), op("relu", 3, RELU, shaped({1, 5, 4}))},
                                   {4, 5}, {0, 2, 1}, 4),
                             "unsq", {0}),
                   "t", "unsq:0");
}
// Squeeze axes the transpose's rank cannot hold.
zun_test_graph squeeze_axis_out_of_range() { return with_axes(squeeze_then_transpose(), "sq", {5}); }
// The transpose's output layout order is no permutation of its rank.
zun_test_graph squeeze_under_bad_layout() {
    zun_test_graph g = squeeze_then_transpose();
    if (g) {
        out0(g, "t")->storage().layout.order = {1, 1};
    }
    return g;
}

// ---- reductions over dimensions of extent 1 ----

const zun_nn_tensor_shape kUnitChannelNchw = {1, 1, 8, 3};
const zun_nn_tensor_shape kUnitChannelNhwc = {1, 8, 3, 1};

// The graph with the REDUCE `node` reducing `axes`, dimensions kept; a null
// graph without that record.
zun_test_graph with_reduced_axes(zun_test_graph g, const std::string& node, std::vector<int32_t> axes) {
    auto* record = g ? zun_test_record<zun_nn_reduce_properties>(g, node) : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    record->multi_axis() = std::move(axes);
    record->keepdims() = true;
    return g;
}

// in [1, 1, 8, 3] -> t (to channels-last) -> reduce of the channels,
// `axes` naming NHWC axis 3 -> out. Moved down, the reduction reads the NCHW
// tensor, whose channels are axis 1 = P[3]; left at 3 it would reduce the
// width of 3.
zun_test_graph transpose_then_reduce(std::vector<int32_t> axes) {
    return with_reduced_axes(chain({op("t", 1, TRANSPOSE, shaped(kUnitChannelNhwc)),
                                    op("reduce", 2, REDUCE, shaped(kUnitChannelNhwc))},
                                   kUnitChannelNchw, kToNhwc, 3),
                             "reduce", std::move(axes));
}
zun_test_graph transpose_then_reduce_axis_3() { return transpose_then_reduce({3}); }
zun_test_graph transpose_then_reduce_axis_minus_1() { return transpose_then_reduce({-1}); }
zun_test_graph reduce_then_transpose_moved_down() {
    return renamed(with_reduced_axes(chain({op("reduce", 2, REDUCE, shaped(kUnitChannelNchw)),
                                            op("t", 2, TRANSPOSE, shaped(kUnitChannelNhwc))},
                                           kUnitChannelNchw, kToNhwc, 3),
                                     "reduce", {1}),
                   "t", "reduce:0");
}
// An axis the transpose's rank cannot hold.
zun_test_graph transpose_then_reduce_axis_4() { return transpose_then_reduce({4}); }
// in [1, 1, 8, 3] -> reduce of NCHW axis 1 -> t -> out; moved up, the
// reduction reads the NHWC tensor, whose channels are axis 3 (P[3] = 1).
zun_test_graph reduce_then_transpose() {
    return with_reduced_axes(chain({op("reduce", 1, REDUCE, shaped(kUnitChannelNchw)),
                                    op("t", 2, TRANSPOSE, shaped(kUnitChannelNhwc))},
                                   kUnitChannelNchw, kToNhwc, 3),
                             "reduce", {1});
}
zun_test_graph transpose_then_reduce_moved_up() {
    return with_reduced_axes(chain({op("t", 0, TRANSPOSE, shaped(kUnitChannelNhwc)),
                                    op("reduce", 2, REDUCE, shaped(kUnitChannelNhwc))},
                                   kUnitChannelNchw, kToNhwc, 3),
                             "reduce", {3});
}

// Channel blocks across a squeeze: refused where dimension 2 of the
// transpose's output is not 1 (a rank-2 output has none), taken where it is.
zun_test_graph squeeze_with_blocks(const zun_nn_tensor_shape& t_shape, int32_t block, int32_t t_id = 3) {
    zun_test_graph g = chain({op("relu", 1, RELU, laid_out({1, 4, 1, 5}, ZUN_NN_INT8, 0)),
                              op("sq", 2, SQUEEZE, laid_out({4, 1, 5}, ZUN_NN_INT8, 0)),
                              op("t", t_id, TRANSPOSE, laid_out(t_shape, ZUN_NN_INT8, block))},
                             {1, 4, 1, 5}, {2, 0, 1}, 4);
    g = with_axes(std::move(g), "sq", {0});
    if (g) {
        out0(g, "in")->set_data_type(ZUN_NN_INT8);
    }
    return g;
}
zun_test_graph squeeze_blocked_unit_dim2() { return squeeze_with_blocks({5, 4, 1}, 8); }
zun_test_graph squeeze_blocked_unit_dim2_moved() {
    zun_test_graph g = chain({op("relu", 1, RELU, laid_out({1, 4, 1, 5}, ZUN_NN_INT8, 0)),
                              op("t", 1, TRANSPOSE, laid_out({1, 5, 4, 1}, ZUN_NN_INT8, 8)),
                              op("sq", 3, SQUEEZE, laid_out({5, 4, 1}, ZUN_NN_INT8, 8))},
                             {1, 4, 1, 5}, {0, 3, 1, 2}, 4);
    g = with_axes(std::move(g), "sq", {0});
    if (g) {
        out0(g, "in")->set_data_type(ZUN_NN_INT8);
    }
    return g;
}
zun_test_graph squeeze_blocked_dim2_not_unit() {
    zun_test_graph g = squeeze_with_blocks({5, 4, 1}, 8);
    if (g) {
        set_permutation(g, "t", {2, 1, 0});
        out0(g, "t")->shape() = {5, 1, 4};
    }
    return g;
}
// A partial block of 8-bit elements on a rank-2 output.
zun_test_graph squeeze_partial_block_rank2() {
    return with_axes(chain({op("relu", 1, RELU, laid_out({1, 4, 5}, ZUN_NN_INT8, 0)),
                            op("sq", 2, SQUEEZE, laid_out({4, 5}, ZUN_NN_INT8, 0)),
                            op("t", 3, TRANSPOSE, laid_out({5, 4}, ZUN_NN_INT8, 2))},
                           {1, 4, 5}, {1, 0}, 4),
                     "sq", {0});
}

// ---- FUSED_ELEM_ADD standing in for a passable operator ----

// in -> add (k on input 1) -> t -> out; the add's output type differs from
// its input's, and the transpose's output is channel-blocked.
zun_test_graph type_changing_add_then_blocked_transpose() {
    zun_test_graph g = zun_test_kit_build({input(shaped(kNchw)),
                                           {"k", 1, CONSTANT_NODE, NOP, shaped({1})},
                                           op("add", 2, FUSED_ELEM_ADD, laid_out(kNchw, ZUN_NN_INT8, 0)),
                                           op("t", 3, TRANSPOSE, laid_out(kNhwc, ZUN_NN_INT8, 8)),
                                           output(4)},
                                          {{"in", "add", "t", "out"}}, {{"k", 0, "add", 1}});
    if (g) {
        g["add"]->set_original_op(QUANTIZE);
        set_permutation(g, "t", kToNhwc);
    }
    return g;
}

// in -> t -> add (orig. RELU, addend k of t's NHWC shape) -> out. Moved
// down, the add would take its addend, laid out NHWC, against the NCHW
// input: x[c = 1, h = 0, w = 0] would meet k[h = 0, w = 0, c = 1] before and
// the addend of position (0, 0, 0, 1) of the NCHW order, k[0, 0, 1, 0],
// after.
zun_test_graph transpose_then_add_of_a_full_addend() {
    zun_test_graph g = zun_test_kit_build({input(shaped(kNchw)), op("t", 1, TRANSPOSE, shaped(kNhwc)),
                                           {"k", 2, CONSTANT_NODE, NOP, shaped(kNhwc)},
                                           op("add", 3, FUSED_ELEM_ADD, shaped(kNhwc)), output(4)},
                                          {{"in", "t", "add", "out"}}, {{"k", 0, "add", 1}});
    if (g) {
        g["add"]->set_original_op(RELU);
        set_permutation(g, "t", kToNhwc);
    }
    return g;
}

constexpr int kUp = mover::MOVE_UP;
constexpr int kDown = mover::MOVE_DOWN;
const std::set<zun_nn_op_type> kNone;
const std::set<zun_nn_op_type> kSkipRelu = {RELU};
const std::set<zun_nn_op_type> kSkipPad = {PAD};

INSTANTIATE_TEST_SUITE_P(
    Rows, MoveTransposesPassTest,
    ::testing::Values(
        pass_row{"up_across_a_relu_stops_under_the_input", kUp, kNone, relu_then_transpose,
                 transpose_then_relu_moved_up, ZUN_NN_SUCCESS, true},
        pass_row{"up_stops_under_a_constant", kUp, kNone, constant_relu_transpose, constant_transpose_relu,
                 ZUN_NN_SUCCESS, true},
        pass_row{"up_across_two_operators", kUp, kNone, sigmoid_relu_transpose, transpose_sigmoid_relu, ZUN_NN_SUCCESS,
                 true},
        pass_row{"up_under_a_relu_with_two_consumers_stays", kUp, kNone, relu_with_two_consumers, nullptr,
                 ZUN_NN_SUCCESS, false},
        pass_row{"up_skipped_operator_stays", kUp, kSkipRelu, relu_then_transpose, nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"up_second_sweep_moves_on", kUp, kNone, two_transposes, two_transposes_moved_up, ZUN_NN_SUCCESS, true},
        pass_row{"down_across_a_relu_stops_above_the_output", kDown, kNone, transpose_then_relu,
                 relu_then_transpose_moved_down, ZUN_NN_SUCCESS, true},
        pass_row{"down_across_a_quantize_keeps_element_widths", kDown, kNone, transpose_then_quantize,
                 quantize_then_transpose_moved_down, ZUN_NN_SUCCESS, true},
        pass_row{"down_across_a_per_channel_quantize_stays", kDown, kNone, transpose_then_per_channel_quantize,
                 nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"down_across_an_add_of_a_full_addend_stays", kDown, kNone, transpose_then_add_of_a_full_addend,
                 nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"down_with_two_consumers_stays", kDown, kNone, transpose_with_two_consumers, nullptr, ZUN_NN_SUCCESS,
                 false},
        pass_row{"pads_up", kUp, kNone, pad_then_transpose, transpose_then_pad_moved_up, ZUN_NN_SUCCESS, true},
        pass_row{"pads_down", kDown, kNone, transpose_then_pad, pad_then_transpose_moved_down, ZUN_NN_SUCCESS, true},
        pass_row{"skipped_pad_up", kUp, kSkipPad, pad_then_transpose, nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"skipped_pad_down", kDown, kSkipPad, transpose_then_pad, nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"edge_pad_up", kUp, kNone, edge_pad_then_transpose, nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"edge_pad_down", kDown, kNone, transpose_then_edge_pad, nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"edge_pad_down_after_a_relu", kDown, kNone, transpose_relu_edge_pad,
                 relu_transpose_edge_pad_moved_down, ZUN_NN_SUCCESS, true},
        pass_row{"pad_next_to_a_channel_blocked_transpose", kUp, kNone, pad_then_blocked_transpose, nullptr,
                 ZUN_NN_SUCCESS, false},
        pass_row{"pad_of_the_channels_under_a_block_of_all_channels_up", kUp, kNone,
                 pad_of_the_channels_then_relayout, nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"pad_of_the_channels_under_a_block_of_all_channels_down", kDown, kNone,
                 relayout_then_pad_of_the_channels, nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"pad_of_the_height_and_width_under_a_block_of_all_channels_up", kUp, kNone,
                 pad_of_the_height_and_width_then_relayout, relayout_then_pad_of_the_height_and_width_moved_up,
                 ZUN_NN_SUCCESS, true},
        pass_row{"squeeze_up", kUp, kSkipRelu, squeeze_then_transpose, transpose_then_squeeze, ZUN_NN_SUCCESS, true},
        pass_row{"unsqueeze_up", kUp, kSkipRelu, unsqueeze_then_transpose, transpose_then_unsqueeze, ZUN_NN_SUCCESS,
                 true},
        pass_row{"squeeze_down", kDown, kSkipRelu, transpose_above_squeeze, squeeze_above_transpose, ZUN_NN_SUCCESS,
                 true},
        pass_row{"unsqueeze_down", kDown, kSkipRelu, transpose_above_unsqueeze, unsqueeze_above_transpose,
                 ZUN_NN_SUCCESS, true},
        pass_row{"squeeze_blocked_with_unit_dimension_2_moves", kUp, kSkipRelu, squeeze_blocked_unit_dim2,
                 squeeze_blocked_unit_dim2_moved, ZUN_NN_SUCCESS, true},
        pass_row{"squeeze_blocked_stays", kUp, kSkipRelu, squeeze_blocked_dim2_not_unit, nullptr, ZUN_NN_SUCCESS,
                 false},
        pass_row{"squeeze_partial_block_without_dimension_2_stays", kUp, kSkipRelu, squeeze_partial_block_rank2,
                 nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"unit_reduce_down", kDown, kNone, transpose_then_reduce_axis_3, reduce_then_transpose_moved_down,
                 ZUN_NN_SUCCESS, true},
        pass_row{"unit_reduce_down_negative_axis", kDown, kNone, transpose_then_reduce_axis_minus_1,
                 reduce_then_transpose_moved_down, ZUN_NN_SUCCESS, true},
        pass_row{"unit_reduce_up", kUp, kNone, reduce_then_transpose, transpose_then_reduce_moved_up, ZUN_NN_SUCCESS,
                 true},
        pass_row{"type_changing_add_stays", kUp, kNone, type_changing_add_then_blocked_transpose, nullptr,
                 ZUN_NN_SUCCESS, false},
        // Records that do not fit the permutation: the transpose stays where
        // it is, the graph as it was, and the pass goes on.
        pass_row{"pad_list_shorter_than_the_permutation", kUp, kNone, short_pad_list, nullptr, ZUN_NN_SUCCESS, false},
        pass_row{"pad_under_a_permutation_with_a_repeat", kUp, kNone, pad_under_bad_permutation, nullptr,
                 ZUN_NN_SUCCESS, false},
        pass_row{"squeeze_axis_outside_the_rank", kUp, kSkipRelu, squeeze_axis_out_of_range, nullptr, ZUN_NN_SUCCESS,
                 false},
        pass_row{"reduce_axis_outside_the_rank", kDown, kNone, transpose_then_reduce_axis_4, nullptr, ZUN_NN_SUCCESS,
                 false},
        pass_row{"squeeze_under_a_layout_order_with_a_repeat", kUp, kSkipRelu, squeeze_under_bad_layout, nullptr,
                 ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// Direction, compiler, repetition, cycles

class MoveTransposesTest : public ::testing::Test {
protected:
    mover transform{*zun_nn_factory::get()};
};

TEST_F(MoveTransposesTest, NamesItself) {
    EXPECT_EQ(transform.name(), "move_transpose");
    EXPECT_EQ(transform.info(), "move transpose ops");
}

TEST_F(MoveTransposesTest, WithoutAValidDirectionChangesNothing) {
    for (int direction : {static_cast<int>(mover::MOVE_UNSET), 7, -1}) {
        ASSERT_EQ(transform.set_direction(direction), ZUN_NN_SUCCESS);
        zun_test_graph g = relu_then_transpose();
        const std::string before = zun_test_snapshot(*g.graph);
        zun_test_log_capture capture;
        bool changed = true;
        EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
        const std::string log = capture.take();
        EXPECT_FALSE(changed);
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        EXPECT_EQ(zun_test_lines_with(log, "ERROR: Invalid direction to move transpose!").size(), 1u) << log;
    }
}

TEST_F(MoveTransposesTest, FreshObjectHasNoDirection) {
    zun_test_graph g = relu_then_transpose();
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = true;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(MoveTransposesTest, SecondRunFindsNothingToMove) {
    for (int direction : {kUp, kDown}) {
        transform.set_direction(direction);
        expect_settles(transform, direction == kUp ? two_transposes : transpose_then_relu);
    }
}

// The passes need no compiler where no slice could ask for option 36.
TEST_F(MoveTransposesTest, WithoutCompilerASliceFreeGraphStillMoves) {
    transform.set_direction(mover::MOVE_DOWN);
    expect_transformed(transform, transpose_then_relu, relu_then_transpose_moved_down, ZUN_NN_SUCCESS, true);
}

TEST_F(MoveTransposesTest, WithoutCompilerAGraphWithASliceIsRefused) {
    auto with_slice = [] {
        zun_test_graph g = transpose_then_relu();
        if (g && zun_test_add_op(g, "s", 9, SLICE, shaped(kNhwc)) != nullptr) {
            zun_test_connect(g, "relu", 0, "s", 0);
        }
        return g;
    };
    for (int direction : {kUp, kDown}) {
        transform.set_direction(direction);
        zun_test_log_capture capture;
        expect_transformed(transform, with_slice, nullptr, ZUN_NN_ERR_INVALID, false);
        EXPECT_EQ(zun_test_lines_with(capture.take(), "ERROR: move_transpose: no compiler").size(), 1u);
    }
}

// A transpose whose neighbours lead back to it would walk the loop for ever.
TEST_F(MoveTransposesTest, CycleEndsThePass) {
    auto loop = [] {
        zun_test_graph g = zun_test_kit_build({op("t", 1, TRANSPOSE, shaped({4, 4})), op("r", 2, RELU, shaped({4, 4}))},
                                              {{"t", "r", "t"}});
        if (g) {
            set_permutation(g, "t", {1, 0});
        }
        return g;
    };
    for (int direction : {kUp, kDown}) {
        transform.set_direction(direction);
        expect_cycle_refused(transform, loop);
    }
}

// A transpose with no neighbour on the side it moves to ends the pass.
TEST_F(MoveTransposesTest, TransposeWithoutNeighbourEndsThePass) {
    auto dangling = [] {
        zun_test_graph g = line({input(shaped(kNchw)), op("t", 1, TRANSPOSE, shaped(kNhwc))});
        if (g) {
            set_permutation(g, "t", kToNhwc);
        }
        return g;
    };
    transform.set_direction(mover::MOVE_DOWN);
    expect_transformed(transform, dangling, nullptr, ZUN_NN_ERR_INVALID, false);
}

TEST_F(MoveTransposesTest, StepsRefuseNullTransposes) {
    zun_test_graph g = relu_then_transpose();
    bool moved = true;
    EXPECT_EQ(transform.move_up(*g.graph, nullptr, moved), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(moved);
    EXPECT_EQ(transform.move_down(*g.graph, nullptr, moved), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform.move_transpose_above_slice(*g.graph, nullptr, moved), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform.move_transpose_below_slice(*g.graph, nullptr, moved), ZUN_NN_ERR_INVALID);
}

// move_up called on its own, from the transpose: the same walk as the pass.
TEST_F(MoveTransposesTest, MoveUpReportsTheMove) {
    zun_test_graph g = sigmoid_relu_transpose();
    bool moved = false;
    EXPECT_EQ(transform.move_up(*g.graph, g["t"], moved), ZUN_NN_SUCCESS);
    EXPECT_TRUE(moved);
    zun_test_graph expected = transpose_sigmoid_relu();
    EXPECT_EQ(difference(g, expected), "");
}

// in [1, 2, 2] -> t (0, 2, 1) -> POW (exponent e) -> out.
zun_test_graph transpose_then_pow(const zun_nn_tensor_shape& e_shape, const std::vector<float>& e) {
    zun_test_graph g = chain({op("t", 1, TRANSPOSE, shaped({1, 2, 2})), op("pow", 2, POW, shaped({1, 2, 2}))},
                             {1, 2, 2}, {0, 2, 1}, 3);
    if (g && (zun_test_add_constant<float>(g, "e", 4, shaped(e_shape), e) == nullptr ||
              zun_test_connect(g, "e", 0, "pow", 1) != ZUN_NN_SUCCESS)) {
        g.graph.reset();
    }
    return g;
}

// What reaches out for in = (1, 2, 3, 4), each node by its forward(), in
// the order the graph holds them.
std::vector<float> pow_output(const zun_test_graph& g) {
    const zun_nn_node_list above = g["t"]->parents(0);
    const bool moved = above.empty() || above.front() != g["in"];
    const zun_nn_node* last = zun_test_forward<float>(
        g, "in", {1, 2, 3, 4}, moved ? std::vector<std::string>{"pow", "t"} : std::vector<std::string>{"t", "pow"});
    return last != nullptr ? zun_test::read_raw<float>(*last->get_tensor(ZUN_NN_PORT_OUTPUT, 0)) : std::vector<float>{};
}

// The transpose gives (1, 3, 2, 4). Exponents (1, 2, 0, 1) by position: (1,
// 9, 1, 4); below the POW they would meet (1, 2, 3, 4) instead and give (1,
// 4, 1, 4), transposed (1, 1, 4, 4). One exponent 2 meets every element
// alike: (1, 9, 4, 16) on either side.
TEST_F(MoveTransposesTest, ExponentsByPositionKeepTheTransposeAbove) {
    struct {
        zun_nn_tensor_shape shape;
        std::vector<float> exponents;
        std::vector<float> expected;
        bool moves;
    } const rows[] = {{{1, 2, 2}, {1, 2, 0, 1}, {1, 9, 1, 4}, false}, {{1}, {2}, {1, 9, 4, 16}, true}};
    transform.set_direction(mover::MOVE_DOWN);
    for (const auto& row : rows) {
        zun_test_graph g = transpose_then_pow(row.shape, row.exponents);
        ASSERT_TRUE(g);
        EXPECT_EQ(pow_output(g), row.expected) << "before";
        zun_test_graph h = transpose_then_pow(row.shape, row.exponents);
        ASSERT_TRUE(h);
        bool changed = false;
        ASSERT_EQ(zun_test_run_transform(transform, *h.graph, changed), ZUN_NN_SUCCESS);
        EXPECT_EQ(changed, row.moves);
        EXPECT_EQ(pow_output(h), row.expected) << "after";
    }
}

}  // namespace
