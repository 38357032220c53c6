/*
 * Walks the source graph once and fills the compiler's per-layer list with one name-and-shape
 * entry per output tensor, in traversal order. The list is cleared before the walk and again on a
 * null node or a repeated name, so these failures leave no partial mapping behind.
 */
#include "compiler/stages/zun_nn_compiler_graph_perlayer_map.h"

#include <memory>
#include <set>
#include <string>

#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

zun_nn_compiler_graph_perlayer_map::zun_nn_compiler_graph_perlayer_map(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "layer_mapping") {}

zun_nn_compiler_graph_perlayer_map::~zun_nn_compiler_graph_perlayer_map() = default;

int zun_nn_compiler_graph_perlayer_map::init() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_graph_perlayer_map::cleanup() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_graph_perlayer_map::compile(zun_nn_graph_base& graph) {
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT);
    ZUN_RETURN_IF_ERROR(order.init());
    zun_nn_perlayer_list& perlayers = compiler().get_perlayers();
    perlayers.clear();
    std::set<std::string> names;
    for (const zun_nn_node* node : order) {
        // Entries from earlier nodes are already in the list here, so it is emptied before the
        // error goes out.
        if (node == nullptr) {
            perlayers.clear();
            return ZUN_NN_ERR_INVALID;
        }
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            if (tensor == nullptr) {
                continue;
            }
            // insert() reports false for a name already seen, on this node or an earlier one. With
            // outputs a, b, a the third insert fails and both stored entries are dropped.
            if (!names.insert(tensor->name()).second) {
                perlayers.clear();
                return ZUN_NN_ERR_INVALID;
            }
            auto entry = std::make_unique<zun_nn_perlayer_info>();
            entry->src_data = tensor->name();
            entry->src_shape = tensor->shape();
            perlayers.push_back(std::move(entry));
        }
    }
    return ZUN_NN_SUCCESS;
}
