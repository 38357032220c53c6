/*
 * Builds a test graph around one recurrent node from a table: rows() turns the desc into one row
 * per tensor, and add_tensor() turns a row into a tensor, the node that produces or consumes it
 * and the edge to the recurrent node. The recurrent node has to exist before the rows are wired,
 * since the edges attach to its ports. The first step that fails ends the build and leaves the
 * graph's node pointer null, which callers test. The remaining functions register records for
 * graph inputs and render records as short text for comparison.
 */
#include "tests/lowering/targets/zun_test_recurrent_graphs.h"

#include <cstdio>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// Producer and sink nodes take their ids from the row index, counting from 0. The longest list, an
// LSTM_IXO with everything enabled, has 14 rows and so ids 0 to 13, which keeps 20 free for the
// recurrent node.
constexpr int32_t kRnnId = 20;

bool is_lstm(zun_nn_op_type op) { return op == LSTM || op == LSTM_IXO; }
bool is_accelerator_kind(zun_nn_op_type op) { return op == LSTM_IXO || op == GRU_IXO; }

// One tensor of the graph and where it goes.
struct tensor_row {
    // Also the key in the graph's tensor map and the stem of the node name: "x" is produced by
    // "x_node", "y" goes to "y_out".
    const char* role;
    zun_nn_node_type producer;  // INPUT_NODE, CONSTANT_NODE or VARIABLE_NODE; OUTPUT_NODE for node outputs
    int port;                   // input port of the node, or its output port
    // Plain kinds ignore this and the quant below: add_tensor() makes their tensors FLOAT32 with a
    // default quant.
    zun_nn_data_type type;      // in a quantized graph
    zun_nn_tensor_shape shape;
    zun_nn_quant quant;  // in a quantized graph
    uint32_t flags = 0;
};

class builder {
public:
    builder(const zun_test_rnn_desc& desc, zun_test_rnn_graph& out) : mDesc(desc), mOut(out) {}

    bool run() {
        mOut.g = zun_test_empty_graph("rnn");
        zun_nn_node* node = add_node("rnn", kRnnId, OP_NODE, mDesc.op);
        if (node == nullptr || !configure(*node)) {
            return false;
        }
        int32_t id = 0;
        for (const tensor_row& row : rows()) {
            if (!add_tensor(*node, row, id++)) {
                return false;
            }
        }
        // Set last, so a graph that stopped halfway still reads as failed through operator bool.
        mOut.node = node;
        return true;
    }

private:
    zun_nn_node* add_node(const std::string& name, int32_t id, zun_nn_node_type type, zun_nn_op_type op) {
        zun_nn_factory* factory = zun_nn_factory::get();
        if (!mOut.g || factory == nullptr) {
            return nullptr;
        }
        zun_nn_node* node = factory->create_node(name, type, op, -1, -1);
        if (node == nullptr) {
            return nullptr;
        }
        node->id() = id;
        if (mOut.g.graph->add_node(node) != ZUN_NN_SUCCESS) {
            // The graph refused the node, so it is still owned here.
            delete node;
            return nullptr;
        }
        mOut.g.nodes[name] = node;
        return node;
    }

    bool configure(zun_nn_node& node) {
        auto* properties = dynamic_cast<zun_nn_rnn_properties*>(node.properties());
        auto* info = dynamic_cast<zun_nn_target_info_ixo*>(node.target_info());
        if (properties == nullptr || info == nullptr) {
            return false;
        }
        properties->direction() = mDesc.direction;
        properties->linear_before_reset() = mDesc.linear_before_reset;
        info->set_implementation(mDesc.implementation);
        zun_nn_shape_annotation identity;
        identity.set_default(3);
        return node.set_shape_annotation(0, identity) == ZUN_NN_SUCCESS &&
               node.set_shape_annotation(1, identity) == ZUN_NN_SUCCESS;
    }

    // With the default desc an LSTM has 4 x 4 = 16 gate rows, so w is {1, 16, 8} and r is {1, 16,
    // 4}; a GRU has 3 x 4 = 12. Ports are fixed per role within a kind, so leaving out an optional
    // tensor leaves its port empty and moves no other.
    std::vector<tensor_row> rows() const {
        const bool lstm = is_lstm(mDesc.op);
        const int gates = lstm ? 4 : 3;
        const int t = mDesc.steps;
        const int b = mDesc.batch;
        const int h = mDesc.hidden;
        const int rows_of_gates = gates * h;
        const zun_nn_quant acc(ZUN_NN_QUANT_TF32, 1.0f, 0, true, true);
        zun_nn_quant out;
        if (mDesc.quantized_outputs) {
            out = zun_nn_quant(ZUN_NN_QUANT_TF8, mDesc.output_scale, mDesc.output_offset, true, false);
        }
        const zun_nn_node_type states = mDesc.constant_states ? CONSTANT_NODE : INPUT_NODE;
        std::vector<tensor_row> list = {
            {"x", INPUT_NODE, 0, ZUN_NN_INT8, {t, b, mDesc.input_size},
             zun_nn_quant(ZUN_NN_QUANT_TF8, mDesc.input_scale, 0, true, false)},
            {"w", CONSTANT_NODE, 1, ZUN_NN_INT8, {1, rows_of_gates, mDesc.input_size},
             zun_nn_quant(ZUN_NN_QUANT_TF8, mDesc.weight_scale, 0, true, true)},
            {"r", CONSTANT_NODE, 2, ZUN_NN_INT8, {1, rows_of_gates, h},
             zun_nn_quant(ZUN_NN_QUANT_TF8, mDesc.recurrent_scale, 0, true, true)},
        };
        if (mDesc.biases) {
            list.push_back({"b", CONSTANT_NODE, 3, ZUN_NN_INT32, {1, rows_of_gates}, acc});
            list.push_back({"rb", CONSTANT_NODE, 4, ZUN_NN_INT32, {1, rows_of_gates}, acc});
        }
        if (mDesc.initial_h) {
            // A grid of its own, which the fixed-point targets replace.
            list.push_back(
                {"h0", states, 5, ZUN_NN_INT8, {1, b, h}, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 7, true, false)});
        }
        if (lstm && mDesc.initial_c) {
            list.push_back(
                {"c0", states, 6, ZUN_NN_INT16, {1, b, h}, zun_nn_quant(ZUN_NN_QUANT_TF16, 0.25f, 0, true, true)});
        }
        if (mDesc.output) {
            list.push_back({"y", OUTPUT_NODE, 0, ZUN_NN_INT8, {t, 1, b, h}, out});
        }
        if (mDesc.output_h) {
            list.push_back({"yh", OUTPUT_NODE, 1, ZUN_NN_INT8, {1, b, h}, out});
        }
        if (lstm && mDesc.output_c) {
            list.push_back({"yc", OUTPUT_NODE, 2, ZUN_NN_INT8, {1, b, h}, out});
        }
        // The plain kinds end here; work_buffers and output32 have no effect on them, though both
        // default to true.
        if (!is_accelerator_kind(mDesc.op)) {
            return list;
        }
        // An LSTM takes ports 8 and 9 for the two gate buffers, 10 for cell and 11 for out32; a
        // GRU, which has no c0 on port 6, takes 6, 7 and 8.
        const int buffers = lstm ? 8 : 6;  // input port of the first work buffer
        if (mDesc.work_buffers) {
            list.push_back({lstm ? "out_w" : "gx", VARIABLE_NODE, buffers, ZUN_NN_INT32, {b, rows_of_gates}, acc});
            list.push_back({lstm ? "out_r" : "gh", VARIABLE_NODE, buffers + 1, ZUN_NN_INT32, {b, rows_of_gates}, acc});
            if (lstm) {
                list.push_back(
                    {"cell", VARIABLE_NODE, 10, ZUN_NN_INT32, {b, 1, h}, acc, ZUN_NN_TENSOR_FLAG_PERSISTENT});
            }
        }
        if (mDesc.output32) {
            list.push_back({"out32", VARIABLE_NODE, lstm ? 11 : 8, ZUN_NN_INT32, {t, 1, b, h}, acc});
        }
        return list;
    }

    // row.port is an output port of the recurrent node for OUTPUT_NODE rows and an input port for
    // the rest, which decides the direction of the edge.
    bool add_tensor(zun_nn_node& node, const tensor_row& row, int32_t id) {
        const bool quantized = is_accelerator_kind(mDesc.op);
        zun_nn_tensor* tensor = zun_nn_factory::get()->create_tensor(
            row.role, quantized ? row.type : ZUN_NN_FLOAT32, row.shape, quantized ? row.quant : zun_nn_quant());
        if (tensor == nullptr) {
            return false;
        }
        mOut.tensors[row.role] = tensor;
        tensor->flag() |= row.flags;
        // The identity layout of the rank, keeping the type's element width.
        const int32_t bits = tensor->storage().layout.element_bits;
        tensor->storage().layout.set_default(static_cast<int>(row.shape.size()));
        tensor->storage().layout.element_bits = bits;
        if (row.producer == OUTPUT_NODE) {
            // The node's port takes the tensor; the output node then shares it.
            node.get_port(ZUN_NN_PORT_OUTPUT, row.port)->set_tensor(tensor);
            zun_nn_node* sink = add_node(std::string(row.role) + "_out", id, OUTPUT_NODE, NOP);
            return sink != nullptr && mOut.g.graph->add_edge(node, row.port, *sink, 0) == ZUN_NN_SUCCESS;
        }
        zun_nn_node* producer = add_node(std::string(row.role) + "_node", id, row.producer, NOP);
        if (producer == nullptr) {
            tensor->destroy_and_delete();
            return false;
        }
        producer->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(tensor);
        // Constants get storage here, but no values are written into it.
        if (row.producer == CONSTANT_NODE) {
            tensor->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
            if (tensor->alloc_storage() != ZUN_NN_SUCCESS) {
                return false;
            }
        }
        return mOut.g.graph->add_edge(*producer, 0, node, row.port) == ZUN_NN_SUCCESS;
    }

    const zun_test_rnn_desc& mDesc;
    zun_test_rnn_graph& mOut;
};

}  // namespace

// Uses find because the map's own operator[] would insert a null entry for an unknown role and
// cannot be called on a const map.
zun_nn_tensor* zun_test_rnn_graph::operator[](const std::string& role) const {
    auto it = tensors.find(role);
    return it != tensors.end() ? it->second : nullptr;
}

// Constants and variables get no record here. With constant_states the only tensor registered is
// x; with the states as inputs, h0 and, for an LSTM, c0 join it when the desc has them.
void zun_test_rnn_graph::map_graph_inputs(zun_test_lowering& env, const zun_nn_target_ixo& target) const {
    for (const auto& entry : g.nodes) {
        if (entry.second->type() != INPUT_NODE) {
            continue;
        }
        const zun_nn_tensor* tensor = entry.second->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        env.mapper.add(tensor, target.create_ixo_tensor(tensor, target.get_ixo_tensor_flag(*tensor), nullptr));
    }
}

// Flags 0x12, data type 3 and dims 1, 2, 4 give "buf:12:3:1x2x4". record.desc must be set, as the
// data type is read from it.
std::string zun_test_record_text(const ixo_tensor& record) {
    char head[32];
    std::snprintf(head, sizeof(head), "buf:%x:%u:", record.flags, static_cast<unsigned>(record.desc->data_type));
    std::string text = head;
    for (uint32_t i = 0; i < record.rank && i < IXO_TENSOR_MAX_RANK; ++i) {
        text += (i == 0 ? "" : "x") + std::to_string(record.dims[i]);
    }
    return text;
}

std::string zun_test_rnn_graph::describe(const std::vector<ixo_tensor*>& list,
                                         const zun_test_tensor_mapper& mapper) const {
    std::string text;
    for (const ixo_tensor* entry : list) {
        std::string item = "-";
        if (entry != nullptr) {
            item = zun_test_record_text(*entry);
            for (const auto& role : tensors) {
                // entry is not null here, so a tensor without a record, for which the mapper
                // returns null, cannot match. The loop goes on after a match, so if two tensors
                // share a record the last role in name order is shown.
                if (mapper.get_ixo_tensor(role.second) == entry) {
                    item = role.first;
                }
            }
        }
        text += (text.empty() ? "" : " ") + item;
    }
    return text;
}

zun_test_rnn_graph zun_test_recurrent_graph(const zun_test_rnn_desc& desc) {
    zun_test_rnn_graph out;
    builder make(desc, out);
    if (!make.run()) {
        out.node = nullptr;
    }
    return out;
}

// edit runs last and so overrides what was set here. Changing op inside edit leaves implementation
// as chosen for the op passed in.
zun_test_rnn_desc zun_test_rnn_of(zun_nn_op_type op, void (*edit)(zun_test_rnn_desc&)) {
    zun_test_rnn_desc desc;
    desc.op = op;
    desc.implementation = is_accelerator_kind(op) ? 1 : 0;
    if (edit != nullptr) {
        edit(desc);
    }
    return desc;
}

uint32_t zun_test_rnn_model_type(zun_nn_op_type op) { return is_accelerator_kind(op) ? 1 : 0; }
