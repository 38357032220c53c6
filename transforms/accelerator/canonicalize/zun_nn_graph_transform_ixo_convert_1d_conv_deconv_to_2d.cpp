/*
 * Turns rank-3 convolutions, deconvolutions and fused pools into rank-4 ones by placing a
 * dimension of size 1 directly behind the length, while producers and consumers keep their rank-3
 * tensors. For each matching node the pass handles the inputs, then the window lists and padding,
 * and last the output. Dimension positions and annotations are worked out while a port still has
 * rank 3, because the checks accept nothing else; only then is a node inserted, and finish_port
 * settles the layout and annotation of the widened tensor.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d.h"

#include <cstdint>
#include <vector>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/canonicalize/zun_nn_canonicalize_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// An index into the annotation, not into the tensor: with the order {0, 2, 1} the length lies at
// tensor dimension 1.
constexpr int kLengthDim = 2;       // logical dimension of the length
constexpr int kRank = 3;            // rank of a one-dimensional operand
// Op ports number a node's inputs and outputs in one sequence, so output 0 is op port 3 on a
// convolution and 1 on a pool, while an input's op port here equals its index.
constexpr int kConvOutputPort = 3;  // op port of the output
constexpr int kPoolOutputPort = 1;

// The tensor dimension holding the length of op port `op_port`; 5 unless it
// is a dimension of a rank-3 tensor.
int length_dim(const zun_nn_node& node, int op_port, int& d) {
    d = node.get_dim_index(op_port, kLengthDim);
    return d >= 0 && d < kRank ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// The shape with a dimension of size 1 inserted behind dimension d.
zun_nn_tensor_shape widened(zun_nn_tensor_shape shape, int d) {
    // The shape came by value, so the tensor it was read from is untouched. With d = 1, [8, 100,
    // 16] becomes [8, 100, 1, 16]; with d = 2, [8, 16, 100] becomes [8, 16, 100, 1].
    shape.insert(shape.begin() + d + 1, 1);
    return shape;
}

bool is_rank3(const zun_nn_tensor* tensor) { return tensor != nullptr && tensor->rank() == kRank; }

// The widened tensor on the port takes the plain storage order 0 .. rank-1
// without channel block, and the op port its expanded annotation; 5 when
// the port holds no tensor.
int finish_port(zun_nn_node& node, zun_nn_port_type type, int index, int op_port,
                const zun_nn_shape_annotation& annotation) {
    zun_nn_tensor* tensor = node.get_tensor(type, index);
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_data_layout& layout = tensor->storage().layout;
    // The element width belongs to the data, not to the dimension order, so it is saved here and
    // put back after the reset, which is given the rank alone.
    const int32_t bits = layout.element_bits;
    layout.set_default(tensor->rank());
    layout.element_bits = bits;
    return node.set_shape_annotation(op_port, annotation);
}

}  // namespace

zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d::zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "1d_conv_deconv_to_2d") {
    mInfo = "convert conv1d/depthwise_conv1d/deconv1d to conv2d/depthwise_conv2D/deconv2d.";
}

int zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d::transform(zun_nn_graph_base& graph,
                                                                       zun_nn_graph_matcher& /*matcher*/,
                                                                       bool& changed) {
    changed = false;
    return zun_nn_canonicalize_util::for_each_of_rank(
        graph, {CONV2D, DEPTHWISE_CONV2D, DECONV, FUSED_CONVOLUTION, FUSED_DECONV, FUSED_MAXPOOL, FUSED_AVGPOOL}, kRank,
        [this, &graph, &changed](zun_nn_node& node) -> int {
            int status = handle_input_dims(graph, node);
            status |= handle_properties_dims(node);
            ZUN_RETURN_IF_ERROR(status);
            ZUN_RETURN_IF_ERROR(handle_output_dims(graph, node));
            changed = true;
            return ZUN_NN_SUCCESS;
        });
}

int zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d::handle_input_dims(zun_nn_graph& graph,
                                                                               zun_nn_node& node) {
    const int inputs = zun_nn_helper::is_pool_op(node) ? 1 : 2;
    // Both are filled for every input before the second loop inserts anything: afterwards the port
    // holds a rank-4 tensor, which the rank-3 checks would refuse.
    std::vector<int> dims(static_cast<size_t>(inputs));
    std::vector<zun_nn_shape_annotation> annotations(static_cast<size_t>(inputs));
    for (int k = 0; k < inputs; ++k) {
        const size_t i = static_cast<size_t>(k);
        if (!is_rank3(node.get_tensor(ZUN_NN_PORT_INPUT, k))) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(length_dim(node, k, dims[i]));
        ZUN_RETURN_IF_ERROR(get_expand_annotation(node.get_shape_annotation(k), annotations[i]));
    }
    for (int k = 0; k < inputs; ++k) {
        const size_t i = static_cast<size_t>(k);
        const zun_nn_tensor_shape shape = widened(node.get_tensor(ZUN_NN_PORT_INPUT, k)->shape(), dims[i]);
        // The new dimension sits at dims[i] + 1 of the widened shape, so a length at 2 gives axis
        // 3. finish_port must come after, as it works on the tensor the insertion left on the
        // port.
        ZUN_RETURN_IF_ERROR(helper::insert_squeeze_unsqueeze_before(graph, node, k, {dims[i] + 1}, shape, false));
        ZUN_RETURN_IF_ERROR(finish_port(node, ZUN_NN_PORT_INPUT, k, k, annotations[i]));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d::handle_properties_dims(zun_nn_node& node) {
    auto* window = dynamic_cast<zun_nn_common_interface*>(node.properties());
    auto* padding = dynamic_cast<zun_nn_padding_interface*>(node.properties());
    if (window == nullptr || padding == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Resolved before any list changes, so a deconvolution with the wrong kind of record fails
    // with its lists intact.
    zun_nn_deconv_properties* deconv = nullptr;
    if (node.op_type() == DECONV) {
        deconv = dynamic_cast<zun_nn_deconv_properties*>(node.properties());
        if (deconv == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    std::vector<int>* lists[] = {&window->stride(), &window->dilation(), &window->kernel()};
    for (const std::vector<int>* list : lists) {
        // Position 1 would lie past the end.
        if (list->empty()) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    // Position 1 is the width, right behind the length's entry: stride {2} becomes {2, 1} and
    // kernel {3} becomes {3, 1}. With a 1 in each list the window spans a single column, so the
    // result along the length is unchanged.
    for (std::vector<int>* list : lists) {
        list->insert(list->begin() + 1, 1);
    }
    auto& pairs = padding->padding().pads;
    // An empty pad list stays empty; {{1, 2}} becomes {{1, 2}, {0, 0}}, so the width gets no
    // padding and stays 1.
    if (!pairs.empty()) {
        pairs.insert(pairs.begin() + 1, {0, 0});
    }
    if (deconv != nullptr && deconv->output_padding().size() == 1) {
        deconv->output_padding().insert(deconv->output_padding().begin() + 1, 0);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d::handle_output_dims(zun_nn_graph& graph,
                                                                                zun_nn_node& node) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (!is_rank3(output)) {
        return ZUN_NN_ERR_INVALID;
    }
    const int port = zun_nn_helper::is_pool_op(node) ? kPoolOutputPort : kConvOutputPort;
    int d = 0;
    ZUN_RETURN_IF_ERROR(length_dim(node, port, d));
    zun_nn_shape_annotation annotation;
    ZUN_RETURN_IF_ERROR(get_expand_annotation(node.get_shape_annotation(port), annotation));
    // The shape handed over is that of the node's new rank-4 output, and the squeeze drops axis d
    // + 1 again. The position and annotation had to be read above, from the rank-3 state.
    ZUN_RETURN_IF_ERROR(
        helper::insert_squeeze_unsqueeze_after(graph, node, 0, {d + 1}, widened(output->shape(), d), true));
    return finish_port(node, ZUN_NN_PORT_OUTPUT, 0, port, annotation);
}

int zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d::get_expand_annotation(const zun_nn_shape_annotation& in,
                                                                                   zun_nn_shape_annotation& out) {
    if (in.order.size() != kRank) {
        return ZUN_NN_ERR_INVALID;
    }
    // Working on a copy keeps the result right even when both arguments are the same object, since
    // out is cleared below.
    std::vector<int32_t> entries = in.order;
    for (int32_t& e : entries) {
        if (e < 0) {
            e += kRank;
        }
        if (e < 0) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    const int32_t d = entries[kLengthDim];
    if (d >= kRank) {
        return ZUN_NN_ERR_INVALID;
    }
    out.order.clear();
    // For {0, 2, 1}, d is 1: 0 stays 0, 2 moves up to 3 and 1 splits into 1 and 2, giving {0, 3,
    // 1, 2}. The plain {0, 1, 2} gives {0, 1, 2, 3}.
    for (const int32_t e : entries) {
        if (e < d) {
            out.order.push_back(e);
        } else if (e == d) {
            out.order.push_back(d);
            out.order.push_back(d + 1);
        } else {
            out.order.push_back(e + 1);
        }
    }
    return ZUN_NN_SUCCESS;
}
