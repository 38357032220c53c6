#ifndef ZUN_NN_INPLACE_BUFFERS_H
#define ZUN_NN_INPLACE_BUFFERS_H

#include <cstddef>
#include <unordered_map>
#include <vector>

class zun_nn_graph;
class zun_nn_node;
class zun_nn_target_info_ixo;

// The buffers that in-place operators share. An op node whose annotation is
// in place writes its output over the buffer it reads on input 0, so a run
// of such nodes shares one buffer: it belongs to the node at the top of the
// run, the first one up that writes a buffer of its own (the owner), and is
// read by every consumer along the run that does not itself work in place on
// it.
//
// The in-place stage asks, for each candidate, who owns the buffer it reads
// and how many nodes read that buffer, and sets flags as it goes. Walking the
// run for every question costs the square of a chain's length; here each run
// is a set of a disjoint-set forest (path compression, union by size) that
// keeps the run's top and its reader count, and a flag that is set merges the
// node's run into its producer's: near-constant time per question. A cleared
// flag splits a run, which the forest cannot do: the next question rebuilds
// the forest from the graph.
//
// The flags must change through set_inplace() while the object is in use.
// The graph's edges must not change. Nodes are not owned.
class zun_nn_inplace_buffers {
public:
    explicit zun_nn_inplace_buffers(const zun_nn_graph& graph);

    // The node that owns the buffer `node` reads on input 0: its producer,
    // or, through in-place producers, the top of their run. Null when a node
    // on the way has no producer on input 0 or is not in the graph.
    const zun_nn_node* owner_of_input(const zun_nn_node& node);
    // How many nodes read the buffer `owner` owns: its consumers, a consumer
    // working in place on it standing for the readers of its own output. 0
    // for a node not in the graph.
    size_t readers(const zun_nn_node& owner);
    // Writes the in-place flag of `node`, whose annotation `info` is.
    void set_inplace(const zun_nn_node& node, zun_nn_target_info_ixo& info, bool inplace);

    // The node feeding input 0, or null.
    static const zun_nn_node* producer_of(const zun_nn_node& node);
    // Whether the op node's output is its input's memory.
    static bool aliases_input(const zun_nn_node& node);

private:
    // A node of the forest; `top` and `readers` hold for the set while the
    // entry is its root.
    struct entry {
        size_t parent;
        size_t size;
        size_t readers;
        const zun_nn_node* top;
    };

    void build();
    // The entry of a node of the graph, or npos.
    size_t index_of(const zun_nn_node* node) const;
    size_t root(size_t at);
    // Puts the run topped by `below` under the run of `above` (its producer).
    void link(size_t below, size_t above);

    const zun_nn_graph& mGraph;
    bool mBuilt = false;
    std::unordered_map<const zun_nn_node*, size_t> mIndex;
    std::vector<entry> mEntries;
};

#endif
