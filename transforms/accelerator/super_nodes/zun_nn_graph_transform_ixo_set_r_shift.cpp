/*
 * Chooses a right shift for each FUSED_ELEM_MUL of a fixed-point graph from a small table and
 * stores it in the node's post-processing record. transform lists the nodes and hands each to
 * set_r_shift, which looks up the data types of inputs 0 and 1 through shift_for. The table
 * depends on operand order, so exchanging a node's operands afterwards can leave it with a stale
 * shift.
 */
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_set_r_shift.h"

#include <cstdint>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

namespace {

struct shift_row {
    zun_nn_data_type a;
    zun_nn_data_type b;
    uint8_t shift;
};

// The shifts that bring the product of two operands back to the scale the
// post-processing expects; every other pair needs none.
constexpr shift_row kShiftRows[] = {
    {ZUN_NN_INT32, ZUN_NN_INT32, 20},
    {ZUN_NN_INT32, ZUN_NN_INT8, 7},
};

// The pair is compared in order: (INT32, INT8) gives 7, while (INT8, INT32) matches no row and
// gives 0.
uint8_t shift_for(zun_nn_data_type a, zun_nn_data_type b) {
    for (const shift_row& row : kShiftRows) {
        if (row.a == a && row.b == b) {
            return row.shift;
        }
    }
    return 0;
}

}  // namespace

zun_nn_graph_transform_ixo_set_r_shift::zun_nn_graph_transform_ixo_set_r_shift(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "set_r_shift") {}

int zun_nn_graph_transform_ixo_set_r_shift::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&, bool& changed) {
    if (graph.graph_type() != ZUN_NN_GRAPH_FIXED_POINT) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list muls;
    int status = graph.get_op_nodes(muls, FUSED_ELEM_MUL);
    for (zun_nn_node* mul : muls) {
        status |= set_r_shift(*mul, changed);
    }
    return status;
}

int zun_nn_graph_transform_ixo_set_r_shift::set_r_shift(zun_nn_node& node, bool& changed) {
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_postprocess_properties* record = zun_nn_accel_transform_util::post_process_record(node);
    if (a == nullptr || b == nullptr || node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint8_t shift = shift_for(a->get_data_type(), b->get_data_type());
    // A shift of 0 is stored too, so the record does not keep one chosen for earlier operand
    // types.
    const int status = record->set_cu_out_r_shift(shift);
    if (shift != 0 && status == ZUN_NN_SUCCESS) {
        changed = true;
    }
    return status;
}
