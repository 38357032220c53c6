/*
 * Turns each GEMM so that its first operand is read untransposed and its second transposed, by
 * inserting TRANSPOSE nodes and rewriting the record's flags to match. The pass lists the nodes,
 * and each one looks up its flag pair in a small table that says which operands need a transpose.
 * The insertion helper moves all readers of a producer's output, so the other readers are noted
 * beforehand and joined back afterwards. The flags are written before the edges are touched, so a
 * node whose insertion fails already carries the new flags.
 */
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_io.h"

#include <cstdint>
#include <vector>

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

constexpr int kInputA = 0;
constexpr int kInputB = 1;

struct orientation_row {
    bool trans_a;
    bool trans_b;
    bool transpose_a;
    bool transpose_b;
};

// The four rows cover all combinations of the two flags. An operand gets a transpose exactly when
// its flag differs from the target (false, true): for (true, false) both differ, so both are
// transposed.
constexpr orientation_row kOrientationRows[] = {
    {false, false, false, true},
    {true, false, true, true},
    {true, true, true, false},
    {false, true, false, false},
};

const orientation_row& orientation_of(bool trans_a, bool trans_b) {
    for (const orientation_row& row : kOrientationRows) {
        if (row.trans_a == trans_a && row.trans_b == trans_b) {
            return row;
        }
    }
    // The loop finds a row for any pair of flags; this return gives the function a value on the
    // path after the loop, and names the row that inserts nothing.
    return kOrientationRows[3];
}

zun_nn_data_layout transposed_layout() {
    zun_nn_data_layout layout;
    layout.order = {0, 1};
    return layout;
}

// A [1, 0] transpose between input `input` of the node and its producer, for
// this input alone: the helper hands every reader of the producer's output
// to the new transpose, so the other readers are joined back to the
// producer. 5 without producer; else the insertion's status or the OR of the
// edge moves.
int transpose_operand(zun_nn_graph_base& graph, zun_nn_node& node, int input) {
    zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, input);
    zun_nn_port* feeding = port != nullptr ? port->pair_port(0) : nullptr;
    if (feeding == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Collected before the insertion, because afterwards these ports are paired with the transpose
    // and can no longer be told from its own reader. When one producer feeds both A and B, the B
    // port is in this list while A is handled, so B does not read A's transpose.
    std::vector<zun_nn_port*> others;
    for (unsigned i = 0; i < feeding->pair_count(); ++i) {
        if (feeding->pair_port(i) != port) {
            others.push_back(feeding->pair_port(i));
        }
    }
    ZUN_RETURN_IF_ERROR(
        zun_nn_transform_helper::insert_transpose_before(graph, node, {1, 0}, input, transposed_layout()));
    // The input port is now paired with the transpose's output, which is the end the other readers
    // have to be taken off.
    zun_nn_port* transposed = port->pair_port(0);
    if (transposed == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_port* other : others) {
        // Each reader leaves the transpose before it rejoins the producer. The statuses are ORed,
        // so a failed move does not keep the remaining readers from being restored.
        status |= graph.remove_edge(*transposed, *other);
        status |= graph.add_edge(*feeding, *other);
    }
    return status;
}

}  // namespace

zun_nn_graph_transform_ixo_gemm_io::zun_nn_graph_transform_ixo_gemm_io(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "gemm_io") {
    mInfo = "gemm io handling";
}

int zun_nn_graph_transform_ixo_gemm_io::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&, bool& changed) {
    zun_nn_node_list gemms;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::get_op_nodes(graph, {GEMM, FUSED_GEMM}, gemms));
    for (zun_nn_node* gemm : gemms) {
        ZUN_RETURN_IF_ERROR(handle_gemm_io(graph, *gemm, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_gemm_io::handle_gemm_io(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed) {
    auto* record = dynamic_cast<zun_nn_gemm_properties*>(node.properties());
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, kInputA);
    zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (record == nullptr || a == nullptr || node.get_tensor(ZUN_NN_PORT_INPUT, kInputB) == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Decided on A as it is now: a transpose in front of it would hide it.
    const bool a_constant = a->is_const();
    const orientation_row& row = orientation_of(record->transA(), record->transB());
    if (row.transpose_a || row.transpose_b) {
        // Both flags are written whichever row was found, since every inserting row ends in the
        // same orientation.
        record->transA() = false;
        record->transB() = true;
        changed = true;
        int status = ZUN_NN_SUCCESS;
        if (row.transpose_a) {
            status |= transpose_operand(graph, node, kInputA);
        }
        if (row.transpose_b) {
            status |= transpose_operand(graph, node, kInputB);
        }
        ZUN_RETURN_IF_ERROR(status);
    }
    if (a_constant) {
        // This runs even when no transpose was needed, and it relies on the constness noted before
        // the insertion, because input 0 may by now come from a TRANSPOSE output.
        out->storage().layout.order = {1, 0};
    }
    return ZUN_NN_SUCCESS;
}
