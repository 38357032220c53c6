#ifndef ZUN_NN_GENERATED_NODE_GUARD_H
#define ZUN_NN_GENERATED_NODE_GUARD_H

class zun_nn_graph;
class zun_nn_node;

// A node a transform has just added to a graph and not yet wired in for
// good. Unless kept, the guard takes the node out of the graph again, with
// whatever edges it got (zun_nn_transform_helper::remove_node_with_edges),
// when it goes out of scope: a step that fails half-way leaves no unconnected
// generated node behind. The guard owns nothing once kept; a null node is
// allowed and ignored.
class zun_nn_generated_node_guard {
public:
    zun_nn_generated_node_guard(zun_nn_graph& graph, zun_nn_node* node) : mGraph(graph), mNode(node) {}
    ~zun_nn_generated_node_guard();
    zun_nn_generated_node_guard(const zun_nn_generated_node_guard&) = delete;
    zun_nn_generated_node_guard& operator=(const zun_nn_generated_node_guard&) = delete;

    // The node stays in the graph whatever happens afterwards.
    void keep() { mNode = nullptr; }

private:
    zun_nn_graph& mGraph;
    zun_nn_node* mNode;
};

#endif
