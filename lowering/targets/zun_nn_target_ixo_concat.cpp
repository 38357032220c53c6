/*
 * Lowers a concat node to a layer holding the axis and the input count, with one record per input
 * port and a new record for the output. do_process validates the inputs, gathers their records in
 * port order, builds the layer and registers the output; generate_code and get_ixo_tensors then
 * read that state. The base class holds the layer, while mInputs and mOutput are plain references
 * that cleanup forgets.
 */
#include "lowering/targets/zun_nn_target_ixo_concat.h"

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"

zun_nn_target_ixo_concat::zun_nn_target_ixo_concat(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo(node, compiler) {}

zun_nn_target_ixo_concat::~zun_nn_target_ixo_concat() { cleanup(); }

int zun_nn_target_ixo_concat::generate_code(std::ostream& stream) { return write_layer(stream); }

int zun_nn_target_ixo_concat::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(append_operand_records(list, kinds, mInputs));
    return append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutput);
}

int zun_nn_target_ixo_concat::get_mem_size(uint32_t& first, uint32_t& second) const {
    first = 0;
    second = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_concat::populate_concat() {
    // The cast gives null both for a node without properties and for properties of another class.
    const auto* axis = dynamic_cast<const zun_nn_axis_properties*>(get_node().properties());
    if (axis == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_concat_layer* layer = create_layer<ixo_concat_layer>();
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Joining three inputs along axis 1 stores axis 1 and inputs 3.
    layer->axis = axis->axis();
    layer->inputs = get_node().port_count(ZUN_NN_PORT_INPUT);
    return fill_layer_header(layer->header, IXO_OP_CONCAT);
}

void zun_nn_target_ixo_concat::cleanup() {
    zun_nn_target_ixo::cleanup();
    mInputs.clear();
    mOutput = nullptr;
}

int zun_nn_target_ixo_concat::do_process() {
    const zun_nn_node& node = get_node();
    if (node.port_count(ZUN_NN_PORT_INPUT) < 2) {
        zun_nn_logging::error("ERROR: op %s has less than 2 inputs.", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    // gather_inputs appends to mInputs, so without this a second run would list each input twice.
    cleanup();
    // A port without its one producer is a malformed concat (5) before it is
    // a mix of data types (2).
    ZUN_RETURN_IF_ERROR(check_inputs());
    if (ixo_nn_helper::check_same_input_datatype(node) == ZUN_NN_DATA_TYPE_NOT_SET) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ZUN_RETURN_IF_ERROR(gather_inputs());
    // Tested here because the status of populate_concat is dropped below, and a missing axis
    // record would otherwise go unnoticed.
    if (dynamic_cast<const zun_nn_axis_properties*>(node.properties()) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The header's status is not part of the result.
    populate_concat();
    if (output_tensor(0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int added = add_new_record(output_tensor(0), nullptr, mOutput);
    return mOutput == nullptr ? ZUN_NN_ERR_FAILED : added;
}

int zun_nn_target_ixo_concat::check_inputs() const {
    const zun_nn_node& node = get_node();
    // May be null: the loop tests it before reading its rank, so a missing first tensor gives 5.
    // Inputs of rank 4 and rank 3 together are refused the same way.
    const zun_nn_tensor* first = input_tensor(0);
    for (int port = 0; port < node.port_count(ZUN_NN_PORT_INPUT); ++port) {
        const zun_nn_tensor* tensor = input_tensor(port);
        if (node.parents(port).size() != 1 || tensor == nullptr || first == nullptr ||
            tensor->rank() != first->rank()) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_concat::gather_inputs() {
    for (int port = 0; port < get_node().port_count(ZUN_NN_PORT_INPUT); ++port) {
        ixo_tensor* record = create_hw_tensor(input_tensor(port));
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        mInputs.push_back(record);
    }
    return ZUN_NN_SUCCESS;
}
