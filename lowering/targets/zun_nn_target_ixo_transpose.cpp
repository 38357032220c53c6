/*
 * Writes a node's permutation into a single transpose layer and maps the records of its input and
 * output. do_process clears the old state, builds the layer through populate_transpose, then lets
 * the unary base map the records, with the output taking over the input's quantization.
 */
#include "lowering/targets/zun_nn_target_ixo_transpose.h"

#include <algorithm>

#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

zun_nn_target_ixo_transpose::zun_nn_target_ixo_transpose(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_unary(node, compiler) {}

zun_nn_target_ixo_transpose::~zun_nn_target_ixo_transpose() { cleanup(); }

int zun_nn_target_ixo_transpose::populate_transpose() {
    const auto* transpose = dynamic_cast<const zun_nn_transpose_properties*>(get_node().properties());
    const zun_nn_tensor* input = input_tensor(0);
    if (transpose == nullptr || input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int rank = input->rank();
    // This bound, together with the length check below, keeps the copy into the fixed-size order
    // array within its end.
    if (rank > IXO_TENSOR_MAX_RANK) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const std::vector<int32_t>& order = transpose->permute_order();
    if (order.size() != static_cast<size_t>(rank)) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_transpose_layer* layer = create_layer<ixo_transpose_layer>();
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    layer->one = 1;
    layer->rank = static_cast<uint32_t>(rank);
    std::copy(order.begin(), order.end(), layer->order);
    return fill_layer_header(layer->header, IXO_OP_TRANSPOSE, static_cast<uint32_t>(rank));
}

int zun_nn_target_ixo_transpose::do_process() {
    if (input_tensor(0) == nullptr || output_tensor(0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    cleanup();
    const int built = populate_transpose();
    const int added = map_records(true);
    // Records are mapped even if building failed; a missing record then replaces the builder's
    // status with ZUN_NN_ERR_FAILED.
    return has_records() ? built | added : ZUN_NN_ERR_FAILED;
}
