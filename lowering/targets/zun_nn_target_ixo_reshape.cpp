/*
 * Lowers a reshape to a layer that is nothing but a header and tracks the records of the data, the
 * target shape and the output. do_process drops the state of an earlier run, builds the layer and
 * then registers the records; get_ixo_tensors looks them up afterwards, so it relies on that
 * registration.
 */
#include "lowering/targets/zun_nn_target_ixo_reshape.h"

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_generic_layers.h"

zun_nn_target_ixo_reshape::zun_nn_target_ixo_reshape(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_unary(node, compiler) {}

zun_nn_target_ixo_reshape::~zun_nn_target_ixo_reshape() { cleanup(); }

int zun_nn_target_ixo_reshape::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_INPUT, input_record()));
    // The shape record is looked up through the mapper, not read from mShape.
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_WEIGHT, map_tensor(input_tensor(1))));
    return append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, output_record());
}

int zun_nn_target_ixo_reshape::get_mem_size(uint32_t& first, uint32_t& second) const {
    first = 0;
    second = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_reshape::populate_reshape() {
    ixo_header_layer* layer = create_layer<ixo_header_layer>();
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return fill_layer_header(layer->header, IXO_OP_RESHAPE);
}

void zun_nn_target_ixo_reshape::cleanup() {
    zun_nn_target_ixo_unary::cleanup();
    // Only the pointer is dropped: the record belongs to the target stage, so deleting it here
    // would free it under its owner.
    mShape = nullptr;
}

int zun_nn_target_ixo_reshape::do_process() {
    const zun_nn_tensor* shape = input_tensor(1);
    if (input_tensor(0) == nullptr || shape == nullptr || output_tensor(0) == nullptr ||
        zun_nn_factory::get() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    cleanup();
    populate_reshape();
    int status = add_new_record(shape, nullptr, mShape);
    // ORing the statuses lets the output be registered even when registering the shape reported an
    // error.
    status |= map_records(true);
    return has_records() && mShape != nullptr ? status : ZUN_NN_ERR_FAILED;
}
