/*
 * Holds a transform's name, description, enabled switch and compiler pointer, and gives derived
 * passes a checked way to pick a node out of a pattern match. The switch is only stored here, so
 * whoever runs the pass has to query it first.
 */
#include "transforms/generic/zun_nn_graph_transform_base.h"

#include "ir/zun_nn_status.h"

zun_nn_graph_transform_base::zun_nn_graph_transform_base(zun_nn_factory& factory, const std::string& name)
    : mFactory(factory), mName(name) {}

zun_nn_graph_transform_base::~zun_nn_graph_transform_base() = default;

const std::string& zun_nn_graph_transform_base::name() const { return mName; }

const std::string& zun_nn_graph_transform_base::info() const { return mInfo; }

void zun_nn_graph_transform_base::enable_transform(bool enabled) { mEnabled = enabled; }

bool zun_nn_graph_transform_base::is_enabled() const { return mEnabled; }

int zun_nn_graph_transform_base::set_compiler_internal(zun_nn_compiler_internal* compiler) {
    mCompiler = compiler;
    return ZUN_NN_SUCCESS;
}

zun_nn_node* zun_nn_graph_transform_base::subgraph_op_node(const zun_nn_sub_graph& sub_graph, int index,
                                                          int op_type) const {
    // The sign is tested before the cast, because a negative index would turn into a huge size_t.
    // With two matched nodes, index 2 gives null.
    if (index < 0 || static_cast<size_t>(index) >= sub_graph.size()) {
        return nullptr;
    }
    zun_nn_node* node = sub_graph[static_cast<size_t>(index)];
    if (node == nullptr) {
        return nullptr;
    }
    if (op_type == -1 || node->op_type() == op_type) {
        return node;
    }
    return nullptr;
}
