#ifndef ZUN_NN_GRAPH_MATCHER_H
#define ZUN_NN_GRAPH_MATCHER_H

#include <string>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_pattern.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_sub_graph.h"

// Finds every place in a graph where a pattern tree occurs.
//
// Bound to one graph; it reads the graph's lists at each call, so a match run
// after the graph changed sees the graph as it is then. Owns nothing.
//
// A pattern node matches a node when one of its alternatives accepts the
// node's type and op type and, for each input pattern i, the node's input
// port i has exactly one producer whose output port feeds nothing else, and
// that producer matches input pattern i. Matches may overlap.
// Single-threaded, like the graph.
class zun_nn_graph_matcher {
public:
    explicit zun_nn_graph_matcher(const zun_nn_graph_base& graph);
    virtual ~zun_nn_graph_matcher();

    // For each root alternative (t, o) in order: the candidates are the op
    // nodes of kind o when t is an op node, else the nodes of type t; each
    // match appends one sub graph to `out`. 0, or 5 as soon as an alternative
    // has a node type outside 0..4 or an op type outside 0..105 (-1 included);
    // sub graphs of earlier alternatives stay in `out`. A node accepted by two
    // alternatives that select the same list is reported twice.
    int match(const zun_nn_graph_pattern& pattern, std::vector<zun_nn_sub_graph>& out);
    // Tries the pattern on each candidate in list order and appends the sub
    // graph of each success; 0.
    int match_nodes(const zun_nn_graph_pattern& pattern, std::vector<zun_nn_sub_graph>& out,
                    const zun_nn_node_list& candidates);
    // Matches the pattern with `node` as its root, appending the matched nodes
    // to `sub` (a failed match may leave some appended).
    bool match_node(const zun_nn_graph_pattern& pattern, zun_nn_node* node, zun_nn_sub_graph& sub);
    // Whether an alternative of the pattern accepts the node's type and op type.
    bool match_node_type(const zun_nn_graph_pattern& pattern, const zun_nn_node* node) const;
    // The input patterns alone (true for a pattern without inputs).
    bool match_node_inputs(const zun_nn_graph_pattern& pattern, zun_nn_node* node, zun_nn_sub_graph& sub);

    // The node a pass works on, for the line the stage logs when the pass
    // fails: a pass names each node (or match) before it works on it; the
    // match loops of the shared transform helpers name each match's root.
    // Name and op are copied, since a failing pass may have removed the node.
    // The stage clears it before every pass.
    void focus(const zun_nn_node& node);
    // The match's root (its last node); a match without nodes clears it.
    void focus(const zun_nn_sub_graph& match);
    void clear_focus();
    bool has_focus() const { return mHasFocus; }
    const std::string& focus_name() const { return mFocusName; }
    zun_nn_op_type focus_op() const { return mFocusOp; }

private:
    // The sole producer feeding input port i of `node` through an output
    // port that feeds nothing else; null otherwise.
    static zun_nn_node* sole_producer(const zun_nn_node& node, int input_index);
    // The graph's node list of type t (op nodes of kind o for t = OP_NODE).
    void candidates(int32_t node_type, int32_t op_type, zun_nn_node_list& out) const;

    const zun_nn_graph_base& mGraph;
    bool mHasFocus = false;
    std::string mFocusName;
    zun_nn_op_type mFocusOp = UNKNOWN;
};

#endif
