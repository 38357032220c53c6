#ifndef IXO_NN_LAYOUT_SEARCH_H
#define IXO_NN_LAYOUT_SEARCH_H

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ir/zun_nn_data_layout.h"

class zun_nn_node;
class zun_nn_tensor;

// What the minimum-cost layout searches of ixo_nn_op_capability have found
// so far, and which of them are under way.
//
// A search's answer for a node depends on the layouts of the node's own
// tensors and of everything below it. It is kept with the layouts it read of
// tensors produced outside that part (the node's inputs, other inputs of the
// nodes below), and is given again while each of those still holds the
// layout it had: the part below keeps its own layouts, since a search only
// lends a candidate to a tensor while it asks the tensor's consumers. So a
// chain of searches is walked once, not once per question.
//
// Keep one object for questions about one graph whose structure below the
// nodes asked about does not change in between, as in one pass of the layout
// stage over the nodes in execution order (each node's edits lie above the
// nodes it asks about later); a fresh object answers everything afresh.
class ixo_nn_layout_search {
public:
    // A layout a tensor had when an answer was found.
    struct reading {
        const zun_nn_tensor* tensor;
        zun_nn_data_layout layout;
    };
    // The layout required of the tensors of one rank, and what it costs.
    struct rank_choice {
        size_t rank;
        zun_nn_data_layout layout;
        int cost;
    };
    struct answer {
        std::vector<rank_choice> choices;
        std::vector<reading> readings;
    };

    // Order, channel block and element width alike. Costs read the element
    // width too (it decides whether a block is a channel block), so layouts
    // equal as layouts (order and block) may still cost differently.
    static bool same(const zun_nn_data_layout& a, const zun_nn_data_layout& b);

    // The answer kept for the node whose readings all hold now (`same` as
    // the tensors' layouts); null when there is none.
    const answer* find(const zun_nn_node& node) const;
    // Keeps an answer for the node.
    void keep(const zun_nn_node& node, answer found);

    // The nodes whose search is under way: a search that reaches one of
    // them again has walked round a cycle.
    bool running(const zun_nn_node& node) const;
    void start(const zun_nn_node& node);
    void finish(const zun_nn_node& node);

private:
    std::unordered_map<const zun_nn_node*, std::vector<answer>> mAnswers;
    std::unordered_set<const zun_nn_node*> mRunning;
};

#endif
