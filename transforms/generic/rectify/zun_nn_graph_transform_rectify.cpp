/*
 * Works out padding, output shapes, layouts and constant values for the op nodes of a graph, then
 * simplifies the graph with the results. Inference has to come first, because folding looks for
 * the outputs it made constant. Within a pass, what one node learns reaches the others through the
 * tensors, while the pass flags only say whether another pass is worth making. A failing node ends
 * inference at once, whereas simplification carries on after a failed removal of redundant nodes.
 */
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"

#include <algorithm>

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/memops/zun_nn_graph_transform_ixo_merge_memops_into_nop.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_fold_constant.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_remove_redundant.h"

namespace {

// The operators whose record carries a padding to make explicit.
constexpr zun_nn_op_type kPaddedOps[] = {CONV2D,  DEPTHWISE_CONV2D,  DECONV,       AVGPOOL,       MAXPOOL,
                                         CONV1D,  FUSED_CONVOLUTION, FUSED_DECONV, FUSED_MAXPOOL, FUSED_AVGPOOL};

// What one inference pass learnt.
struct pass_flags {
    // Either flag asks for another pass: a new shape can unblock a consumer, and a new value can
    // settle a shape, as for a reshape that reads its shape from an input.
    bool shapes = false;
    bool values = false;
};

// A pass changes something only when an output becomes valid or constant,
// each of which happens once per output of a node that behaves: more passes
// than twice the outputs (plus the closing quiet pass and one to spare) mean
// a node reports progress it does not make.
int pass_limit(zun_nn_graph_traverser_dftop& order) {
    int outputs = 0;
    for (zun_nn_node* node : order) {
        // A negative port count counts as 0, so it cannot lower the limit for the other nodes.
        outputs += std::max(node->port_count(ZUN_NN_PORT_OUTPUT), 0);
    }
    // Three nodes with one output each give 2 * 3 + 2 = 8: three passes for shapes, three for
    // values, the quiet one and the spare. Without op nodes the limit is 2 and the first pass is
    // already quiet.
    return 2 * outputs + 2;
}

// Logs `message` with the node's name when `status` is a failure; `status`.
int logged(int status, const char* message, const zun_nn_node& node) {
    // The message is the format string, so it needs exactly one %s, which takes the node's name.
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error(message, node.name());
    }
    return status;
}

// Evaluates the node on its constant inputs when it still has outputs to
// compute and every input is constant.
int evaluate(zun_nn_node& node, bool& value_changed) {
    bool needed = false;
    ZUN_RETURN_IF_ERROR(
        logged(node.inference_needed(needed), "Failed to check for inference on node : %s", node));
    if (!needed) {
        return ZUN_NN_SUCCESS;
    }
    bool ready = false;
    ZUN_RETURN_IF_ERROR(logged(node.ready_for_inference(ready), "Node not ready for shape inference : %s", node));
    // Not being ready is no failure: a later pass asks again, once other nodes may have turned
    // more inputs constant.
    if (!ready) {
        return ZUN_NN_SUCCESS;
    }
    const int status = logged(node.forward(value_changed), "Failed to constant fold on node : %s", node);
    // A node whose inputs are all constants has to be folded here, as no
    // layer would compute it; when its fold does not take the data, the user
    // learns which node that is.
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    // Only this status earns the extra line, and it needs input 0 for the name and data type. The
    // status is still returned, so inference stops here.
    if (status == ZUN_NN_ERR_UNSUPPORTED && input != nullptr) {
        const char* op = zun_nn_refusal::op_name(node.op_type());
        zun_nn_refusal::log(node, "its input " + input->name() + " is a constant, and a " + op + " of " +
                                      zun_nn_refusal::data_type_name(input->get_data_type()) +
                                      " constants is not folded");
    }
    return status;
}

// One node of an inference pass: padding, shape, layout, value.
int infer_node(zun_nn_graph_transform_rectify& rectify, zun_nn_node& node, bool& changed, pass_flags& pass) {
    // Comes before shape inference, so that the output shape is worked out from explicit padding.
    if (zun_nn_graph_transform_rectify::has_pad_property(node.op_type())) {
        ZUN_RETURN_IF_ERROR(logged(rectify.rectify_padding(node), "Failed to compute padding on node : %s", node));
    }
    bool shape_changed = false;
    const int status = node.infer_shape(shape_changed);
    // Leaves both flags alone, so a waiting node does not ask for another pass by itself; it is
    // tried again only if some other node made progress. Layout and evaluation are skipped too, as
    // they build on the shape.
    if (status == ZUN_NN_ERR_NOT_READY) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(logged(status, "Failed to shape inference on node %s", node));
    ZUN_RETURN_IF_ERROR(logged(rectify.setup_default_layout(node, changed), "Failed to setup layout on node : %s", node));
    bool value_changed = false;
    ZUN_RETURN_IF_ERROR(evaluate(node, value_changed));
    // The flags gather over all nodes of the pass, so one node that changed something is enough to
    // repeat it.
    pass.shapes = pass.shapes || shape_changed;
    pass.values = pass.values || value_changed;
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_rectify::zun_nn_graph_transform_rectify(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "rectify_graph") {
    mInfo = "rectify graph";
}

int zun_nn_graph_transform_rectify::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                              bool& changed) {
    // Inference resets the caller's flag, while simplification only adds to it; swapping the two
    // would lose what simplification reported.
    int status = inference(graph, changed);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to shape inference.");
        return status;
    }
    status = simplify(graph, changed);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to constant fold.");
        return status;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_rectify::inference(zun_nn_graph_base& graph, bool& changed) {
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP);
    ZUN_RETURN_IF_ERROR(order.init());
    changed = false;
    const int limit = pass_limit(order);
    for (int passes = 0; passes < limit; ++passes) {
        pass_flags pass;
        // Producers come before their consumers, so a shape can travel down a whole chain in one
        // pass.
        for (zun_nn_node* node : order) {
            ZUN_RETURN_IF_ERROR(infer_node(*this, *node, changed, pass));
        }
        changed = changed || pass.shapes || pass.values;
        // Success needs a pass that learnt nothing. If pass 1 settles every shape and value, pass
        // 2 finds nothing new and returns here.
        if (!pass.shapes && !pass.values) {
            return ZUN_NN_SUCCESS;
        }
    }
    zun_nn_logging::error("Shape inference does not settle after %d passes", limit);
    return ZUN_NN_ERR_FAILED;
}

int zun_nn_graph_transform_rectify::simplify(zun_nn_graph_base& graph, bool& changed) {
    zun_nn_graph_transform_fold_constant fold(factory());
    zun_nn_graph_transform_remove_redundant redundant(factory());
    zun_nn_graph_transform_ixo_merge_memops_into_nop nops(factory());
    zun_nn_graph_matcher matcher(graph);

    // Folding takes the caller's flag directly because it sets it and never clears it.
    int status = fold.transform(graph, matcher, changed);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Fail to perform constant folding");
        return status;
    }
    // A flag of its own, ORed in afterwards, keeps an earlier true whatever the removal does to
    // the flag it is given. It is merged even after a failure, since some nodes may already be
    // gone.
    bool removed = false;
    if (redundant.transform(graph, matcher, removed) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Fail to remove redundant nodes");
    }
    changed = changed || removed;
    bool dropped = false;
    // Unlike the redundant removal, a failure here is returned, though only after its flag has
    // been merged.
    status = nops.remove_nop(graph, dropped);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Fail to remove nop nodes with same input and output shape & layout");
    }
    changed = changed || dropped;
    return status;
}

int zun_nn_graph_transform_rectify::setup_default_layout(zun_nn_node& node, bool& changed) {
    const int count = node.port_count(ZUN_NN_PORT_OUTPUT);
    if (count < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int i = 0; i < count; ++i) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, i);
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_tensor* tensor = port->tensor();
        // An optional output may go without a tensor and is passed over; on any other port this is
        // an error.
        if (tensor == nullptr) {
            if (!port->optional()) {
                return ZUN_NN_ERR_INVALID;
            }
            continue;
        }
        // An empty shape can mean a scalar or a shape not known yet, and the valid flag tells them
        // apart: empty and valid passes as rank 0, empty and not valid is refused.
        if (tensor->shape().empty() && !tensor->valid_shape()) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_data_layout& layout = tensor->storage().layout;
        // An order that is already present is kept, so a layout chosen earlier survives repeated
        // inference.
        if (layout.order.empty()) {
            layout.set_default(tensor->rank());
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

// An operator missing from the list gets no explicit padding during inference, nor in the check of
// declared shapes, which asks here too.
bool zun_nn_graph_transform_rectify::has_pad_property(zun_nn_op_type op) {
    return std::find(std::begin(kPaddedOps), std::end(kPaddedOps), op) != std::end(kPaddedOps);
}

int zun_nn_graph_transform_rectify::rectify_padding(zun_nn_node& node) {
    // The cast gives null both for a node without a record and for a record of another kind, so
    // the two share one status. Inference fails on it, while the check of declared shapes skips
    // the node.
    auto* record = dynamic_cast<zun_nn_padding_interface*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return zun_nn_helper::compute_padding(node, record->padding());
}
