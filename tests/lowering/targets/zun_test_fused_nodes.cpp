/*
 * Builds a small graph around one fused node and gives its operands fixed ids, types and unit
 * quantization. A table of input ports, chosen by operator, decides where weight, bias and
 * post-processing connect. The work runs in a set order: nodes are added, their tensors shaped,
 * edges connected, buffers put on ports, and only then are annotations and properties set. The
 * result tests true only when everything asked for was made. Two helpers then register records for
 * operands that come from graph inputs and look up records by operand name.
 */
#include "tests/lowering/targets/zun_test_fused_nodes.h"

#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_super_conv_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "lowering/targets/zun_nn_target_ixo_io.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

struct operand {
    uint32_t id;
    zun_nn_data_type type;
    zun_nn_tensor_shape shape;
};

// Integer types get scale 1 and offset 0, so ratios between operands stay 1. Other types, such as
// a float output, get the default quantization.
zun_nn_quant quant_of(zun_nn_data_type type) {
    switch (type) {
        case ZUN_NN_INT8:
            return zun_nn_quant(ZUN_NN_QUANT_TF8, 1.0f, 0, true, false);
        case ZUN_NN_INT16:
            return zun_nn_quant(ZUN_NN_QUANT_TF16, 1.0f, 0, true, false);
        case ZUN_NN_INT32:
            return zun_nn_quant(ZUN_NN_QUANT_TF32, 1.0f, 0, true, false);
        default:
            return zun_nn_quant();
    }
}

// Makes the tensor on the node's output port 0 the operand: id, type, shape,
// quantization, default layout, and data when the node is a constant.
zun_nn_tensor* shape_operand(zun_nn_node* node, const operand& o) {
    // A missing node gives null here, which the caller's final check turns into a failed fixture.
    zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (tensor == nullptr) {
        return nullptr;
    }
    tensor->id() = o.id;
    tensor->set_data_type(o.type);
    tensor->shape() = o.shape;
    tensor->quantization() = quant_of(o.type);
    zun_nn_data_layout& layout = tensor->storage().layout;
    // The element width is saved and put back because set_default is only wanted for the layout of
    // the rank, not for the width.
    const int32_t bits = layout.element_bits;
    layout.set_default(static_cast<int>(o.shape.size()));
    layout.element_bits = bits;
    // Allocation comes last, once type, shape and layout have their final values. Tensors of graph
    // inputs and of the fused node get no data.
    if (node->type() == CONSTANT_NODE && tensor->alloc_storage() != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return tensor;
}

// A buffer tensor put straight on input port `port` of the node.
zun_nn_tensor* put_buffer(zun_nn_node& node, int port, const std::string& name, const operand& o) {
    zun_test::tensor_ptr tensor = zun_test_ir_tensor(name, o.id, o.type, o.shape, quant_of(o.type));
    zun_nn_port* target = node.get_port(ZUN_NN_PORT_INPUT, port);
    if (tensor == nullptr || target == nullptr) {
        return nullptr;
    }
    // Released only after both checks have passed: until then the smart pointer still owns the
    // tensor and frees it on the early return. From here on the port holds it.
    zun_nn_tensor* raw = tensor.release();
    target->set_tensor(raw);
    return raw;
}

// Input ports of the fused node's operands; -1 for none.
struct fused_ports {
    int weight;
    int bias;
    int pp;
    int output32;
};

constexpr fused_ports kOperatorPorts = {1, 2, 3, 4};
// Without a weight, the remaining operands each move down one port.
constexpr fused_ports kPoolPorts = {-1, 1, 2, 3};

// Returns a reference to one of the two constants, so callers may keep it. Operators other than
// the two poolings use the operator ports.
const fused_ports& ports_of(zun_nn_op_type op) {
    return op == FUSED_MAXPOOL || op == FUSED_AVGPOOL ? kPoolPorts : kOperatorPorts;
}

// The window records' fields the fixture sets (the others keep their
// defaults).
void set_window(zun_nn_node& node, const zun_test_fused_desc& desc) {
    // The type of the node's record picks the branch, not desc.op; a record that is neither kind
    // is left unchanged.
    if (auto* conv = dynamic_cast<zun_nn_conv_properties*>(node.properties())) {
        conv->stride() = desc.stride;
        conv->dilation() = {1, 1};
        conv->padding().type = ZUN_NN_PADDING_CUSTOM;
        // One pad on each side keeps the default 6x6 input at 6x6 under a 3x3 weight and stride 1:
        // (6 + 2 - 3) / 1 + 1 = 6.
        conv->padding().pads = {{1, 1}, {1, 1}};
        conv->group() = 1;
    }
    if (auto* pool = dynamic_cast<zun_nn_pool_properties*>(node.properties())) {
        pool->kernel() = desc.kernel;
        pool->stride() = desc.stride;
        pool->dilation() = {1, 1};
        pool->padding().type = ZUN_NN_PADDING_CUSTOM;
        pool->padding().pads = {{0, 0}, {0, 0}};
    }
}

// The default annotation of its rank on every port that holds a tensor.
void annotate_ports(zun_nn_node& node) {
    // Covers ports 0 to 7; the highest port filled here is 6, the update buffer. Empty ports are
    // skipped, so optional operands need no special case.
    constexpr int kMaxInputs = 8;
    for (int i = 0; i < kMaxInputs; ++i) {
        if (const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, i)) {
            zun_nn_shape_annotation annotation;
            annotation.set_default(tensor->rank());
            node.set_shape_annotation(ZUN_NN_PORT_INPUT, i, annotation);
        }
    }
    if (const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)) {
        zun_nn_shape_annotation annotation;
        annotation.set_default(output->rank());
        node.set_shape_annotation(ZUN_NN_PORT_OUTPUT, 0, annotation);
    }
}

}  // namespace

// The cast is to a reference, so asking for a record the node does not have throws std::bad_cast
// instead of giving null. The node must not be null, so test the fixture first.
zun_nn_conv_properties& zun_test_fused::conv() const {
    return dynamic_cast<zun_nn_conv_properties&>(*node->properties());
}

zun_nn_pool_properties& zun_test_fused::pool() const {
    return dynamic_cast<zun_nn_pool_properties&>(*node->properties());
}

// Looks at the same record object as conv() or pool(), through its post-processing base.
zun_nn_postprocess_properties& zun_test_fused::post() const {
    return dynamic_cast<zun_nn_postprocess_properties&>(*node->properties());
}

zun_nn_target_info_ixo& zun_test_fused::info() const {
    return dynamic_cast<zun_nn_target_info_ixo&>(*node->target_info());
}

zun_test_fused zun_test_make_fused(const zun_test_fused_desc& desc) {
    const fused_ports& ports = ports_of(desc.op);
    // False for poolings, which makes desc.weight and desc.weight_const irrelevant to them.
    const bool weight = ports.weight >= 0;
    std::vector<zun_test_node_desc> nodes = {{"in", 1, desc.input_const ? CONSTANT_NODE : INPUT_NODE, 0},
                                             {"fused", 5, OP_NODE, -1, desc.op},
                                             {"out", 6, OUTPUT_NODE, 1}};
    std::vector<zun_test_edge_desc> edges = {{"in", 0, "fused", 0}, {"fused", 0, "out", 0}};
    if (weight) {
        nodes.push_back({"w", 2, desc.weight_const ? CONSTANT_NODE : INPUT_NODE, 0});
        edges.push_back({"w", 0, "fused", ports.weight});
    }
    if (desc.bias) {
        nodes.push_back({"bias", 3, CONSTANT_NODE, 0});
        edges.push_back({"bias", 0, "fused", ports.bias});
    }
    if (desc.pp) {
        nodes.push_back({"pp", 4, CONSTANT_NODE, 0});
        edges.push_back({"pp", 0, "fused", ports.pp});
    }
    // Returned as it stands on an early failure. Its node is still null then, so it tests false,
    // and callers must check that before using any of its tensors.
    zun_test_fused f;
    // Operands are shaped before the edges hand them to the fused node.
    zun_test_graph g = zun_test_empty_graph("fused");
    for (const zun_test_node_desc& row : nodes) {
        if (zun_test_add_node(g, row.name, row.id, row.type, row.op, row.inputs, 1) == nullptr) {
            return f;
        }
    }
    // Channels are entry 1 of the output shape, and an output of rank below 2 counts as one
    // channel. The default output {1, 8, 6, 6} gives 8, hence a bias of shape {8} and
    // post-processing of shape {16}.
    const int channels = desc.output.size() > 1 ? desc.output[1] : 1;
    f.input = shape_operand(g["in"], {11, ZUN_NN_INT8, desc.input});
    f.output = shape_operand(g["fused"], {15, desc.output_type, desc.output});
    if (weight) {
        f.weight = shape_operand(g["w"], {12, ZUN_NN_INT8, desc.weight});
    }
    if (desc.bias) {
        f.bias = shape_operand(g["bias"], {13, ZUN_NN_INT32, {channels}});
    }
    if (desc.pp) {
        f.pp = shape_operand(g["pp"], {14, ZUN_NN_INT32, {2 * channels}});
    }
    for (const zun_test_edge_desc& edge : edges) {
        if (zun_test_connect(g, edge.from, edge.output_index, edge.to, edge.input_index) != ZUN_NN_SUCCESS) {
            return f;
        }
    }
    // The reference is taken while `g` still owns the graph; buffers, annotations and properties
    // below all go to this node.
    zun_nn_node& node = *g["fused"];
    if (desc.output32) {
        f.output32 = put_buffer(node, ports.output32, "fused:output32", {16, ZUN_NN_INT32, desc.output});
    }
    // The im2col and update buffers have fixed shapes that do not follow `desc`, unlike output32,
    // which takes the output's shape.
    if (desc.im2col) {
        f.im2col = put_buffer(node, 5, "fused:im2col", {17, ZUN_NN_INT8, {1, 36, 36}});
    }
    if (desc.update) {
        f.update = put_buffer(node, 6, "fused:update", {18, ZUN_NN_INT8, {1, 4, 2, 6}});
    }
    // Has to follow the edges and buffers, because only ports that already hold a tensor are
    // annotated.
    annotate_ports(node);
    set_window(node, desc);
    dynamic_cast<zun_nn_target_info_ixo&>(*node.target_info()).set_implementation(desc.implementation);
    node.set_original_op(desc.original_op);
    // An optional operand counts as missing only if it was asked for, so a pooling without weight
    // still passes.
    const bool made = f.input != nullptr && (!weight || f.weight != nullptr) && f.output != nullptr &&
                      (!desc.bias || f.bias != nullptr) && (!desc.pp || f.pp != nullptr) &&
                      (!desc.output32 || f.output32 != nullptr) && (!desc.im2col || f.im2col != nullptr) &&
                      (!desc.update || f.update != nullptr);
    // Node and graph are handed over together, so a partly built fixture never tests true.
    if (made) {
        f.node = &node;
        f.graph = std::move(g);
    }
    return f;
}

int zun_test_map_fused_input(const zun_test_fused& fused, zun_test_lowering& env) {
    if (fused.graph["in"] == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Constant producers are skipped, and so is "w" when the node is a pooling and has none. A
    // default fixture therefore registers just the record of "in".
    for (const char* name : {"in", "w"}) {
        zun_nn_node* producer = fused.graph[name];
        if (producer != nullptr && producer->type() == INPUT_NODE) {
            // The target is a temporary; what remains of it is the record in env's mapper, where
            // the fused target later finds it.
            ZUN_RETURN_IF_ERROR(env.make_target<zun_nn_target_ixo_io>(*producer, -1)->process());
        }
    }
    return ZUN_NN_SUCCESS;
}

std::vector<ixo_tensor*> zun_test_fused_records(const zun_test_fused& fused, const zun_test_lowering& env,
                                                const std::vector<std::string>& names) {
    const std::pair<const char*, zun_nn_tensor*> tensors[] = {
        {"input", fused.input},   {"weight", fused.weight},     {"bias", fused.bias},     {"pp", fused.pp},
        {"output", fused.output}, {"output32", fused.output32}, {"im2col", fused.im2col}, {"update", fused.update},
    };
    std::vector<ixo_tensor*> records;
    for (const std::string& name : names) {
        // Stays null for "", an unknown name or an operand without tensor, and is still appended.
        // The result thus lines up with `names`: {"input", "", "bias"} gives three entries with
        // null in the middle, ready to compare with a target's list of slots.
        ixo_tensor* record = nullptr;
        for (const auto& entry : tensors) {
            if (name == entry.first && entry.second != nullptr) {
                record = env.mapper.get_ixo_tensor(entry.second);
            }
        }
        records.push_back(record);
    }
    return records;
}
