/*
 * Provides the small building blocks of the cutting helpers: folding zones into a union, finding a
 * tensor's H and W axes by graph source, looking nodes up by name, copying a tensor onto a port
 * and clamping coordinates. The extent getters share spatial_extent, which takes the axis from
 * get_spatial_dim_index and reports anything unusable as -1.
 */
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"

#include <algorithm>

#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"

namespace {

// Spatial axes by graph source, as distances from the end of the shape.
struct spatial_axes_row {
    // Counted from the end so that one row serves every rank.
    int graph_source;
    int h_from_end;
    int w_from_end;
};

constexpr spatial_axes_row kSpatialAxes[] = {
    {1, 2, 1},  // channels before rows
    {2, 3, 2},  // channels last
    {3, 2, 1},
    {4, 3, 2},
};

constexpr int kDimH = 0;
constexpr int kDimW = 1;
// Below this rank a shape has no spatial plane.
constexpr size_t kMinSpatialRank = 3;

// The extent of the tensor along spatial dimension `dimension`, or -1.
int spatial_extent(const zun_nn_tensor* tensor, int dimension, int graph_source) {
    if (tensor == nullptr) {
        return -1;
    }
    const zun_nn_tensor_shape& shape = tensor->shape();
    if (shape.size() < kMinSpatialRank) {
        return -1;
    }
    const int axis = zun_nn_graph_transform_dfcut_utils::get_spatial_dim_index(
        dimension, static_cast<int>(shape.size()), graph_source);
    return axis < 0 || static_cast<size_t>(axis) >= shape.size() ? -1 : shape[static_cast<size_t>(axis)];
}

}  // namespace

dfcut_zone zun_nn_graph_transform_dfcut_utils::find_union_zone(const std::vector<dfcut_zone>& zones) {
    // Starting from a default all-zero zone instead would pull every union to the origin.
    dfcut_zone all = dfcut_zone::empty_zone();
    for (const dfcut_zone& zone : zones) {
        all = all.union_zone(zone);
    }
    return all;
}

int zun_nn_graph_transform_dfcut_utils::get_dimH(const zun_nn_tensor* tensor, int graph_source) {
    return spatial_extent(tensor, kDimH, graph_source);
}

int zun_nn_graph_transform_dfcut_utils::get_dimW(const zun_nn_tensor* tensor, int graph_source) {
    return spatial_extent(tensor, kDimW, graph_source);
}

int zun_nn_graph_transform_dfcut_utils::get_spatial_dim_index(int dimension, int rank, int graph_source) {
    if (dimension != kDimH && dimension != kDimW) {
        return -1;
    }
    for (const spatial_axes_row& row : kSpatialAxes) {
        if (row.graph_source == graph_source) {
            // For rank 4, source 1 gives H = 4 - 2 = 2 and W = 3, while source 2 gives H = 1 and W
            // = 2. For rank 2, source 2 gives H = -1, reported as no axis.
            const int axis = rank - (dimension == kDimH ? row.h_from_end : row.w_from_end);
            return axis < 0 ? -1 : axis;
        }
    }
    return -1;
}

zun_nn_graph_transform_dfcut_utils::name_index zun_nn_graph_transform_dfcut_utils::index_names(
    const zun_nn_graph_base& graph) {
    // One walk over the graph replaces a search per name. The index holds plain pointers and must
    // not outlive the nodes.
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    name_index index;
    index.reserve(nodes.size());
    for (zun_nn_node* node : nodes) {
        index.emplace(node->name(), node);  // keeps the first of a repeated name
    }
    return index;
}

zun_nn_node* zun_nn_graph_transform_dfcut_utils::find_name(const name_index& index, const std::string& name) {
    const auto found = index.find(name);
    return found != index.end() ? found->second : nullptr;
}

zun_nn_tensor* zun_nn_graph_transform_dfcut_utils::put_tensor_copy(zun_nn_port& port, const zun_nn_tensor& tensor) {
    zun_nn_tensor* copy = tensor.clone(false);
    if (copy == nullptr) {
        return nullptr;
    }
    port.set_tensor(copy);
    // Reading the port back shows whether it took the copy; a refused copy would otherwise leak.
    if (port.tensor() != copy) {
        copy->destroy_and_delete();  // the port did not take it
        return nullptr;
    }
    return copy;
}

int32_t zun_nn_graph_transform_dfcut_utils::clamp_to(int64_t x, int64_t limit) {
    // With limit 224, -3 becomes 0 and 230 becomes 224. The narrowing keeps the value only while
    // the limit itself fits int32.
    return static_cast<int32_t>(std::min(std::max<int64_t>(x, 0), limit));
}
