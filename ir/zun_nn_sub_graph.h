#ifndef ZUN_NN_SUB_GRAPH_H
#define ZUN_NN_SUB_GRAPH_H

#include <cstddef>
#include <vector>

#include "ir/zun_nn_node.h"

// The nodes of one pattern match, not owned: the producers matched for input
// 0 (recursively, each after its own producers), then those for input 1, and
// so on, and the node matched by the pattern's root last. A transform reads
// the i-th node of a match by this position.
class zun_nn_sub_graph {
public:
    zun_nn_sub_graph();

    size_t size() const { return mNodes.size(); }
    bool empty() const { return mNodes.empty(); }
    // The node at position i; null past the end.
    zun_nn_node* operator[](size_t i) const;
    // The node matched by the root (the last one); null when empty.
    zun_nn_node* root() const;
    void add(zun_nn_node* node);
    void clear() { mNodes.clear(); }
    const zun_nn_node_list& nodes() const { return mNodes; }
    zun_nn_node_list::const_iterator begin() const { return mNodes.begin(); }
    zun_nn_node_list::const_iterator end() const { return mNodes.end(); }

private:
    zun_nn_node_list mNodes;
};

#endif
