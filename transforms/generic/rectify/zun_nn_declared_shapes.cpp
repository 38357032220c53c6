#include "transforms/generic/rectify/zun_nn_declared_shapes.h"

#include <cstdint>
#include <string>
#include <vector>

#include "ir/nodes/zun_nn_node_reshape.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"

namespace {

// A known output set aside while its node is inferred again.
struct declared_output {
    zun_nn_tensor* tensor;
    zun_nn_tensor_shape shape;
};

int64_t element_count(const zun_nn_tensor_shape& shape) {
    int64_t count = 1;
    for (int32_t d : shape) {
        count *= d;
    }
    return count;
}

std::vector<declared_output> known_outputs(zun_nn_node& node) {
    std::vector<declared_output> outputs;
    const int count = node.port_count(ZUN_NN_PORT_OUTPUT);
    for (int i = 0; i < count; ++i) {
        zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, i);
        if (tensor != nullptr && tensor->valid_shape() && !tensor->is_const()) {
            outputs.push_back({tensor, tensor->shape()});
        }
    }
    return outputs;
}

int refuse_shape(const zun_nn_node& node, const zun_nn_tensor& output, const zun_nn_tensor_shape& declared,
                 const std::string& gives) {
    zun_nn_refusal::log(node, "output " + output.name() + " is declared " + zun_nn_refusal::shape_text(declared) +
                                  " but the op gives " + gives);
    return ZUN_NN_ERR_INVALID;
}

// Input [.., K] read as rows of K, weight [N, K], bias N values: output rows
// of N, with as many rows as the input holds.
int check_fully_connected(const zun_nn_node& node, const declared_output& out) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, 2);
    if (input == nullptr || weight == nullptr || !input->valid_shape() || weight->rank() != 2) {
        return ZUN_NN_SUCCESS;
    }
    const int64_t n = weight->shape()[0];
    const int64_t k = weight->shape()[1];
    const int64_t in = element_count(input->shape());
    if (k <= 0 || input->shape().empty() || input->shape().back() != k) {
        zun_nn_refusal::log(node, "input " + zun_nn_refusal::named(input->name()) + " " + zun_nn_refusal::shape_text(input->shape()) +
                                      " does not hold rows of the weight's " + std::to_string(k) +
                                      " input channels (weight " + zun_nn_refusal::named(weight->name()) + " " +
                                      zun_nn_refusal::shape_text(weight->shape()) + ")");
        return ZUN_NN_ERR_INVALID;
    }
    if (bias != nullptr && element_count(bias->shape()) != n) {
        zun_nn_refusal::log(node, "bias " + bias->name() + " holds " + std::to_string(element_count(bias->shape())) +
                                      " values; the weight gives " + std::to_string(n) + " output channels");
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape rows{static_cast<int32_t>(in / k), static_cast<int32_t>(n)};
    if (!out.shape.empty() && out.shape.back() == n && element_count(out.shape) == in / k * n) {
        return ZUN_NN_SUCCESS;
    }
    return refuse_shape(node, *out.tensor, out.shape, zun_nn_refusal::shape_text(rows));
}

// Infers the node again with its known outputs set aside and puts the
// declared shapes back whatever the answer: the inference's status, and for
// each output what it gave and whether it gave anything.
int infer_again(zun_nn_node& node, std::vector<declared_output>& outputs, std::vector<zun_nn_tensor_shape>& inferred,
                std::vector<bool>& known) {
    for (declared_output& out : outputs) {
        out.tensor->valid_shape() = false;
    }
    bool changed = false;
    const int status = node.infer_shape(changed);
    for (declared_output& out : outputs) {
        inferred.push_back(out.tensor->shape());
        known.push_back(out.tensor->valid_shape());
        out.tensor->shape() = out.shape;
        out.tensor->valid_shape() = true;
    }
    return status;
}

// Inputs still to come, or a form the op's inference has no rule for:
// nothing to hold the declaration to.
bool nothing_to_hold_to(int status) { return status == ZUN_NN_ERR_NOT_READY || status == ZUN_NN_ERR_UNSUPPORTED; }

int check_inferred(zun_nn_node& node, std::vector<declared_output>& outputs) {
    std::vector<zun_nn_tensor_shape> inferred;
    std::vector<bool> known;
    const int status = infer_again(node, outputs, inferred, known);
    if (nothing_to_hold_to(status)) {
        return ZUN_NN_SUCCESS;
    }
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_refusal::log(node, "its output shape cannot be worked out from its inputs and properties");
        return status;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (known[i] && inferred[i] != outputs[i].shape) {
            return refuse_shape(node, *outputs[i].tensor, outputs[i].shape, zun_nn_refusal::shape_text(inferred[i]));
        }
    }
    return ZUN_NN_SUCCESS;
}

// "shape input <name> [values]", the values left out where they cannot be
// read.
std::string shape_input_text(const zun_nn_tensor& shape) {
    std::vector<int32_t> values;
    const bool read = zun_nn_node_reshape::read_shape_values(shape, values) == ZUN_NN_SUCCESS;
    return "shape input " + shape.name() + (read ? " " + zun_nn_refusal::shape_text(values) : "");
}

// A reshape given a shape input takes the shape its values give, which must
// hold as many elements as the input and be the one declared. Without one it
// is a view: the shape it is given stands when it holds as many elements as
// its input.
int check_reshape(zun_nn_node& node, std::vector<declared_output>& outputs) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr || !input->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    const declared_output& out = outputs[0];
    const int64_t have = element_count(input->shape());
    const std::string input_text = "input " + zun_nn_refusal::shape_text(input->shape());
    const zun_nn_tensor* shape = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (shape != nullptr) {
        std::vector<zun_nn_tensor_shape> inferred;
        std::vector<bool> known;
        const int status = infer_again(node, outputs, inferred, known);
        if (status != ZUN_NN_SUCCESS && !nothing_to_hold_to(status)) {
            return zun_nn_refusal::invalid(node, shape_input_text(*shape) + " gives no shape for the " + input_text +
                                                     ": at most one -1, every other value 0 (the input's dimension "
                                                     "at that place) or above, and a product within 32 bits");
        }
        if (status == ZUN_NN_SUCCESS && known[0]) {
            const int64_t gives = element_count(inferred[0]);
            if (gives != have) {
                return zun_nn_refusal::invalid(node, shape_input_text(*shape) + " gives " +
                                                         zun_nn_refusal::shape_text(inferred[0]) + " of " +
                                                         std::to_string(gives) + " elements; the " + input_text +
                                                         " holds " + std::to_string(have));
            }
            if (inferred[0] != out.shape) {
                return refuse_shape(node, *out.tensor, out.shape, zun_nn_refusal::shape_text(inferred[0]));
            }
        }
    }
    if (element_count(out.shape) == have) {
        return ZUN_NN_SUCCESS;
    }
    return refuse_shape(node, *out.tensor, out.shape, std::to_string(have) + " elements (" + input_text + ")");
}

}  // namespace

int zun_nn_declared_shapes::check(zun_nn_graph_base& graph, zun_nn_graph_transform_rectify& rectify) {
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP);
    ZUN_RETURN_IF_ERROR(order.init());
    for (zun_nn_node* node : order) {
        // Padding that cannot be made explicit leaves nothing to infer with:
        // the rectification that follows reports it.
        if (zun_nn_graph_transform_rectify::has_pad_property(node->op_type()) &&
            rectify.rectify_padding(*node) != ZUN_NN_SUCCESS) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(check_node(*node));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_declared_shapes::check_node(zun_nn_node& node) {
    std::vector<declared_output> outputs = known_outputs(node);
    if (outputs.empty()) {
        return ZUN_NN_SUCCESS;
    }
    switch (node.op_type()) {
    case RESHAPE:
        return check_reshape(node, outputs);
    case FULLY_CONNECTED:
        return check_fully_connected(node, outputs[0]);
    default:
        return check_inferred(node, outputs);
    }
}
