#ifndef ZUN_NN_NODE_GROUP_H
#define ZUN_NN_NODE_GROUP_H

#include <algorithm>

#include "ir/zun_nn_node.h"

// A named set of nodes a graph may know about. Neither the group nor the graph
// owns the other: whoever makes a group keeps it alive while the graph lists it
// and takes it out of the graph's list before deleting it.
class zun_nn_node_group {
public:
    zun_nn_node_list& nodes() { return mNodes; }
    const zun_nn_node_list& nodes() const { return mNodes; }
    bool contains(const zun_nn_node* node) const {
        return std::find(mNodes.begin(), mNodes.end(), node) != mNodes.end();
    }

private:
    zun_nn_node_list mNodes;
};

#endif
