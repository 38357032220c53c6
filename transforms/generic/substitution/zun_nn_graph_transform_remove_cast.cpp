#include "transforms/generic/substitution/zun_nn_graph_transform_remove_cast.h"

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// The NOP standing in for `cast`, added to the graph; null when none could
// be made or the graph refused it.
zun_nn_node* make_nop(zun_nn_graph& graph, const zun_nn_node& cast) {
    zun_nn_node* nop =
        helper::create_node(graph, "no-op_" + cast.name(), static_cast<unsigned>(cast.id()), OP_NODE, NOP, -1, -1);
    if (nop != nullptr) {
        nop->compiler_generated() = cast.compiler_generated();
    }
    return nop;
}

}  // namespace

zun_nn_graph_transform_remove_cast::zun_nn_graph_transform_remove_cast(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "remove_cast") {
    mInfo = "removing redundant casts";
}

int zun_nn_graph_transform_remove_cast::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                  bool& changed) {
    changed = false;
    zun_nn_node_list casts;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(casts, CAST));
    for (zun_nn_node* cast : casts) {
        zun_nn_tensor* in = cast->get_tensor(ZUN_NN_PORT_INPUT, 0);
        zun_nn_tensor* out = cast->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (in == nullptr || out == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // A CAST between two grids reinterprets the stored integers on the
        // other grid; a NOP passes the real values through, so it stands in
        // only where both sides share one record.
        if (in->get_data_type() != out->get_data_type() || in->quantization() != out->quantization()) {
            continue;
        }
        zun_nn_node* nop = make_nop(graph, *cast);
        if (nop == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        int status = helper::replace_output_tensor(*nop, 0, out);
        status |= helper::replace_node(graph, *cast, *nop);
        status |= helper::remove_node_with_edges(graph, *cast);
        ZUN_RETURN_IF_ERROR(status);
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}
