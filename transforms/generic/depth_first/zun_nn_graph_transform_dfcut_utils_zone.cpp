// The zones the tiles of a skeleton read, and the slices that cut them out.
//
//   before:  in -> conv_0_0 -> out_0_0         after:  in -> in_slice_0_0_5_8 -> conv_0_0 -> out_0_0
//            in -> conv_1_0 -> out_1_0                 in -> in_slice_3_0_8_8 -> conv_1_0 -> out_1_0
//
// (a 3 x 3 convolution with pads 1 on an 8 x 8 plane, cut into two rows: the
// rows [0, 4) and [4, 8) of the output read the input rows [0, 5) and [3, 8).)

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using utils = zun_nn_graph_transform_dfcut_utils;
using zone_rule = int (*)(const zun_nn_node&, const dfcut_zone&, dfcut_zone&, bool);

// The rule zone_backward applies by op type; any other op type passes the
// zone on unchanged.
struct zone_rule_row {
    zun_nn_op_type op;
    zone_rule rule;
};

// Each op type has one row, so the order of the rows does not matter. An operator that reads a
// neighbourhood of its output needs a row here; without one zone_backward passes the zone on
// unchanged and its tiles are cut too small.
constexpr zone_rule_row kZoneRules[] = {
    {CONV2D, &utils::zone_backward_conv},         {DEPTHWISE_CONV2D, &utils::zone_backward_conv},
    {FUSED_CONVOLUTION, &utils::zone_backward_conv}, {AVGPOOL, &utils::zone_backward_pool},
    {MAXPOOL, &utils::zone_backward_pool},        {FUSED_MAXPOOL, &utils::zone_backward_pool},
    {FUSED_AVGPOOL, &utils::zone_backward_pool},  {PAD, &utils::zone_backward_pad},
};

// Logical dimensions of get_dim and operator ports of the windowed nodes.
constexpr int kDimH = 2;
constexpr int kDimW = 3;
constexpr int kConvInput = 0;
constexpr int kConvWeight = 1;
constexpr int kConvOutput = 3;
constexpr int kPoolInput = 0;
constexpr int kPoolOutput = 1;
constexpr int kWindowRank = 4;
constexpr size_t kConvLists = 2;
constexpr size_t kMaxPoolKernel = 2;

// Entry i of a list, or `fallback` where the list has none.
template <typename T>
T entry_or(const std::vector<T>& list, int64_t i, T fallback) {
    // The index may be negative: H asks for entry n - 2, which is -1 when the stride list has one
    // entry, and then gets the fallback.
    return i >= 0 && static_cast<uint64_t>(i) < list.size() ? list[static_cast<size_t>(i)] : fallback;
}

// Only the leading pad shifts the input against the output; padding behind the data drops out when
// the range is clamped to the input size.
int32_t leading_pad(const zun_nn_padding& padding, int64_t i) {
    return entry_or(padding.pads, i, std::pair<int32_t, int32_t>(0, 0)).first;
}


// One spatial dimension of the window rule: the input range that output range
// [start, end) reads.
struct window_axis {
    int64_t stride;
    int64_t dilation;
    int64_t pad;
    int64_t input;
    int64_t kernel;
    int64_t output;

    // The window of output element start begins at start * stride - pad; that of end - 1 reaches
    // (kernel - 1) * dilation further, and the + 1 makes the end exclusive. With stride 1, pad 1,
    // kernel 3 and input 8, the rows [0, 4) give -1, clamped to 0, and 3 + 2 - 1 + 1 = 5; the rows
    // [4, 8) give 3 and 9, clamped to 8. The 64-bit products keep a large stride from overflowing.
    void apply(int32_t start, int32_t end, int32_t& in_start, int32_t& in_end) const {
        in_start = utils::clamp_to(static_cast<int64_t>(start) * stride - pad, input);
        in_end = utils::clamp_to((static_cast<int64_t>(end) - 1) * stride + (kernel - 1) * dilation - pad + 1, input);
        // The tile at the end of the output takes the input to its end, even where the stride
        // leaves a rest that no window reads. With input 8, kernel 1, stride 2, pad 0 and output 4
        // the formula gives 3 * 2 + 1 = 7, and this makes it 8.
        if (end == output) {
            in_end = static_cast<int32_t>(input);
        }
    }
};

}  // namespace

// Seeds the map at the bottom of the skeleton: the output plane is divided into tiles, and tile i
// goes to the edge into output node i. The order of get_output_nodes must therefore match that of
// divide_zones.
int zun_nn_graph_transform_dfcut_utils::initialize_edge_zone_map(const zun_nn_graph_base& skeleton,
                                                                 const dfcut_segment& segment, edge_zone_map& map) {
    zun_nn_node_list outputs;
    if (skeleton.get_output_nodes(outputs) != ZUN_NN_SUCCESS || outputs.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* plane = outputs.front()->get_tensor(ZUN_NN_PORT_INPUT, 0);
    const int source = skeleton.get_graph_source();
    const int height = get_dimH(plane, source);
    const int width = get_dimW(plane, source);
    int h = 0;
    int w = 0;
    if (plane == nullptr || height < 0 || width < 0 || segment.get_num_cut(DFCUT_SEG_DIM_H, h) != ZUN_NN_SUCCESS ||
        segment.get_num_cut(DFCUT_SEG_DIM_W, w) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    dfcut_zone whole;
    whole.init(0, 0, height, width);
    const std::vector<dfcut_zone> tiles = whole.divide_zones(h, w);
    // Tiles and output nodes are paired by index, so their numbers must agree: the plane cut into
    // two rows needs two output nodes.
    if (outputs.size() != tiles.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        // The map is keyed by producer, then consumer, so an output node needs exactly one
        // producer to name its edge. Entries written before a failing output stay in the map.
        const zun_nn_node_list producers = outputs[i]->parents(-1);
        if (producers.size() != 1 || producers.front() == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        map[producers.front()][outputs[i]] = tiles[i];
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut_utils::zone_backward(const zun_nn_node& node, const dfcut_zone& output,
                                                      dfcut_zone& input, bool force_nhwc) {
    for (const zone_rule_row& row : kZoneRules) {
        if (row.op == node.op_type()) {
            return row.rule(node, output, input, force_nhwc);
        }
    }
    input = output;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut_utils::zone_backward_conv(const zun_nn_node& node, const dfcut_zone& output,
                                                           dfcut_zone& input, bool force_nhwc) {
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(node.properties());
    const zun_nn_tensor* data = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (record == nullptr || data == nullptr || weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (weight->rank() != kWindowRank) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (record->stride().size() != kConvLists && record->dilation().size() != kConvLists) {
        return ZUN_NN_ERR_INVALID;
    }
    // With force_nhwc the zone's w side runs along logical dimension 2 and its h side along 3. The
    // sizes are picked swapped here, while zone_backward_kernel swaps stride, dilation and pad;
    // both must agree, or the size of one axis would meet the stride of the other.
    const int w = force_nhwc ? kDimH : kDimW;
    const int h = force_nhwc ? kDimW : kDimH;
    return zone_backward_kernel(record, output, input, node.get_dim(kConvInput, w), node.get_dim(kConvInput, h),
                                node.get_dim(kConvWeight, w), node.get_dim(kConvWeight, h),
                                node.get_dim(kConvOutput, w), node.get_dim(kConvOutput, h), force_nhwc);
}

int zun_nn_graph_transform_dfcut_utils::zone_backward_pool(const zun_nn_node& node, const dfcut_zone& output,
                                                           dfcut_zone& input, bool force_nhwc) {
    const auto* record = dynamic_cast<const zun_nn_pool_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<int>& kernel = record->kernel();
    if (kernel.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    if (kernel.size() > kMaxPoolKernel) {
        zun_nn_logging::error("3D maxpool is not supported");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // A single entry is the width and the height counts as 1; with two entries the height comes
    // first. The kernel {2, 3} gives kernel_h 2 and kernel_w 3, exchanged under force_nhwc to
    // match the swapped dimensions.
    int kernel_w = kernel.back();
    int kernel_h = kernel.size() == 1 ? 1 : kernel.front();
    const int w = force_nhwc ? kDimH : kDimW;
    const int h = force_nhwc ? kDimW : kDimH;
    if (force_nhwc) {
        std::swap(kernel_w, kernel_h);
    }
    return zone_backward_kernel(record, output, input, node.get_dim(kPoolInput, w), node.get_dim(kPoolInput, h),
                                kernel_w, kernel_h, node.get_dim(kPoolOutput, w), node.get_dim(kPoolOutput, h),
                                force_nhwc);
}

int zun_nn_graph_transform_dfcut_utils::zone_backward_pad(const zun_nn_node& node, const dfcut_zone& output,
                                                          dfcut_zone& input, bool force_nhwc) {
    const auto* record = dynamic_cast<const zun_nn_pad_properties*>(node.properties());
    const zun_nn_tensor* data = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (record == nullptr || data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (data->rank() != kWindowRank) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_padding& padding = record->padding();
    // The pad list is indexed by tensor axis, unlike the spatial lists of conv and pool, so the
    // logical dimension is first turned into an axis index.
    const int w_axis = node.get_dim_index(kPoolInput, kDimW);
    const int h_axis = node.get_dim_index(kPoolInput, kDimH);
    int64_t input_w = node.get_dim(kPoolInput, kDimW);
    int64_t input_h = node.get_dim(kPoolInput, kDimH);
    if (w_axis < 0 || h_axis < 0 || input_w < 0 || input_h < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    int64_t pad_w = leading_pad(padding, w_axis);
    int64_t pad_h = padding.pads.size() < 2 ? 0 : leading_pad(padding, h_axis);
    if (force_nhwc) {
        std::swap(pad_w, pad_h);
        std::swap(input_w, input_h);
    }
    // Both ends shift by the leading pad. With input width 8 and leading pad 2, the output columns
    // [0, 6) read [0, 4), while the columns [0, 2), wholly inside the padding, clamp to the empty
    // range [0, 0).
    input.w_start = utils::clamp_to(int64_t{output.w_start} - pad_w, input_w);
    input.w_end = utils::clamp_to(int64_t{output.w_end} - pad_w, input_w);
    input.h_start = utils::clamp_to(int64_t{output.h_start} - pad_h, input_h);
    input.h_end = utils::clamp_to(int64_t{output.h_end} - pad_h, input_h);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut_utils::zone_backward_kernel(const zun_nn_properties* properties,
                                                             const dfcut_zone& output, dfcut_zone& input, int input_w,
                                                             int input_h, int kernel_w, int kernel_h, int output_w,
                                                             int output_h, bool force_nhwc) {
    const auto* window = dynamic_cast<const zun_nn_common_interface*>(properties);
    const auto* padded = dynamic_cast<const zun_nn_padding_interface*>(properties);
    if (window == nullptr || padded == nullptr || window->stride().empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // The conv and pool rules pass on the sizes from get_dim unchecked, so a negative one is
    // refused here, before the input zone is written.
    if (input_w < 0 || input_h < 0 || kernel_w < 0 || kernel_h < 0 || output_w < 0 || output_h < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // W takes the last entry of each list, H the one before it.
    const int64_t n = static_cast<int64_t>(window->stride().size());
    const std::vector<int>& dilation = window->dilation();
    const zun_nn_padding& padding = padded->padding();
    // Entries are counted from the length of the stride list. With stride {2}, n is 1: W takes
    // entry 0, and H asks for entry -1 and falls back to stride 1, dilation 1 and pad 0.
    window_axis w{entry_or(window->stride(), n - 1, 1), entry_or(dilation, n - 1, 1), leading_pad(padding, n - 1),
                  input_w, kernel_w, output_w};
    window_axis h{entry_or(window->stride(), n - 2, 1), dilation.size() < 2 ? 1 : entry_or(dilation, n - 2, 1),
                  padding.pads.size() < 2 ? 0 : leading_pad(padding, n - 2), input_h, kernel_h, output_h};
    if (force_nhwc) {
        std::swap(w.stride, h.stride);
        std::swap(w.dilation, h.dilation);
        std::swap(w.pad, h.pad);
    }
    w.apply(output.w_start, output.w_end, input.w_start, input.w_end);
    h.apply(output.h_start, output.h_end, input.h_start, input.h_end);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut_utils::insert_slices(zun_nn_graph_base& skeleton, zun_nn_node& node,
                                                      edge_zone_map& map) {
    const zun_nn_node_list children = node.children(-1);
    if (zun_nn_factory::get() == nullptr || children.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // A copy is needed because the loop below adds edges to the map while it still looks up zones
    // here. Asking for a node the map lacks adds an empty entry, which the next test refuses.
    const std::map<const zun_nn_node*, dfcut_zone> zones = map[&node];
    if (zones.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    dfcut_zone all = dfcut_zone::empty_zone();
    for (const auto& consumer : zones) {
        all = all.union_zone(consumer.second);
    }
    if (all.h_start >= all.h_end || all.w_start >= all.w_end) {
        return ZUN_NN_ERR_INVALID;
    }
    for (zun_nn_node* child : children) {
        const auto found = zones.find(child);
        if (found == zones.end()) {
            return ZUN_NN_ERR_INVALID;
        }
        const dfcut_zone& zone = found->second;
        // A child that reads the whole union stays joined to node without a slice. For the rows
        // [0, 5) and [3, 8) the union is [0, 8), so both children get one.
        if (zone == all) {
            continue;
        }
        const std::string name = node.name() + "_slice_" + std::to_string(zone.h_start) + "_" +
                                 std::to_string(zone.w_start) + "_" + std::to_string(zone.h_end) + "_" +
                                 std::to_string(zone.w_end);
        zun_nn_node* slice = add_slice_with_edges(skeleton, node, *child, name);
        if (slice == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The slice now sits between the two: it hands the child its zone and reads the full union
        // from node, so both new edges are recorded.
        map[slice][child] = zone;
        map[&node][slice] = all;
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_node* zun_nn_graph_transform_dfcut_utils::add_slice_with_edges(zun_nn_graph_base& skeleton, zun_nn_node& node,
                                                                     zun_nn_node& child, const std::string& name) {
    zun_nn_node* slice = zun_nn_transform_helper::create_node(skeleton, OP_NODE, SLICE, -1, -1);
    if (slice == nullptr) {
        return nullptr;
    }
    slice->compiler_generated() = true;
    slice->name() = name;
    zun_nn_port_index_pairs pairs;
    const zun_nn_tensor* tensor = nullptr;
    zun_nn_port* port = slice->get_port(ZUN_NN_PORT_OUTPUT, 0);
    // A slice stands in for exactly one edge, so a child joined to node by several port pairs is
    // refused. The first number of the pair is node's output port.
    if (skeleton.connected_ports(node, child, pairs) == ZUN_NN_SUCCESS && pairs.size() == 1) {
        tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, static_cast<int>(pairs.front().first));
    }
    zun_nn_tensor* copy = tensor != nullptr && port != nullptr ? put_tensor_copy(*port, *tensor) : nullptr;
    if (copy == nullptr) {
        skeleton.remove_node(slice);  // not yet spliced in: nothing refers to it
        return nullptr;
    }
    // The copied tensor describes node's whole output while the slice yields only a part of it, so
    // its shape must not count as valid.
    copy->valid_shape() = false;
    if (zun_nn_transform_helper::inject_node_after(skeleton, node, {&child}, *slice, 0, 0) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return slice;
}
