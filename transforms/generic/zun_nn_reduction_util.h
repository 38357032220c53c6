#ifndef ZUN_NN_REDUCTION_UTIL_H
#define ZUN_NN_REDUCTION_UTIL_H

#include <functional>
#include <memory>
#include <vector>

#include "ir/zun_nn_node.h"

class zun_nn_graph;
class zun_nn_graph_base;
class zun_nn_graph_matcher;
class zun_nn_graph_transform_base;
class zun_nn_tensor;

// What the transpose and squeeze reduction families share: the pass of a
// reduction driver (a fixed table of smaller transforms run again and again
// while one of them still finds work) and the removal of a node cut out of
// the data path. Static operations only; never instantiated.
class zun_nn_reduction_util {
public:
    zun_nn_reduction_util() = delete;

    // One row of a pass table. `run` performs the step on the pass's graph
    // and sets its flag when it changed the graph; `message` is logged at
    // error level when it fails. Only counted steps keep a pass going: the
    // movement steps shift nodes about without removing any, and the
    // reduction step after each clears the flag anyway.
    struct step {
        const char* message;
        bool counted;
        std::function<int(bool& changed)> run;
    };

    // Runs the steps in order, all with one flag, until an iteration in
    // which no counted step reported a change; `changed` (cleared first)
    // tells whether any counted step of any iteration did. The first failing
    // step logs its message and ends the pass with its status.
    static int run_pass(const std::vector<step>& steps, bool& changed);
    // A counted step that runs the transform on the graph with the matcher;
    // all three must outlive the step.
    static step transform_step(const char* message, zun_nn_graph_transform_base& transform, zun_nn_graph_base& graph,
                               zun_nn_graph_matcher& matcher);

    // Cuts the node out of the data path (zun_nn_transform_helper::bypass_node)
    // and takes it out of the graph with whatever edges remain. A refused
    // bypass keeps the node where it is, with its status: removing it anyway
    // would leave its consumers without producer.
    static int bypass_and_remove(zun_nn_graph& graph, zun_nn_node& node);

    // Every multi-input node (zun_nn_transform_helper::get_multi_io_ops
    // order) that `eligible` accepts gets `rewrite`, whose flag is ORed into
    // `changed` (cleared first): the listing's failure, 5 for a null entry,
    // or the first failing rewrite.
    using node_test = std::function<bool(const zun_nn_node& node)>;
    using node_rewrite = std::function<int(zun_nn_node& node, bool& changed)>;
    static int rewrite_multi_input_nodes(const zun_nn_graph& graph, bool& changed, const node_test& eligible,
                                         const node_rewrite& rewrite);

    // Appends the nodes with at least two children, in depth-first
    // topological order over op, input and constant nodes: the traverser's
    // failure, or 5 for a null node in its order.
    static int branching_nodes(const zun_nn_graph& graph, zun_nn_node_list& out);

    // Deletes a tensor unless a port has taken it by then.
    struct unheld_deleter {
        void operator()(zun_nn_tensor* tensor) const;
    };
    using unheld_tensor = std::unique_ptr<zun_nn_tensor, unheld_deleter>;
    // A deep copy of the tensor (same name, its own bytes); null for a null
    // tensor or when none can be made.
    static unheld_tensor deep_copy(const zun_nn_tensor* tensor);
};

#endif
