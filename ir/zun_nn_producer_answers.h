#ifndef ZUN_NN_PRODUCER_ANSWERS_H
#define ZUN_NN_PRODUCER_ANSWERS_H

// A yes-or-no question about a node whose answer rests on the answers for
// some of its producers (none, when the node's own checks settle it),
// answered depth first on a work list of its own: a chain of any length
// leaves the call stack flat, and a producer shared by several readers is
// answered once.

#include <unordered_set>
#include <utility>
#include <vector>

#include "ir/zun_nn_node.h"

using zun_nn_const_node_list = std::vector<const zun_nn_node*>;

// The answer for `start`, and every answer it rests on, filed in `known` (a
// map from const zun_nn_node* to bool; answers already there are taken as
// they are). `operands(node, list)` appends the producers the node's answer
// rests on; `decide(node, known)` answers once every one of them is filed.
// A producer met again while it waits for its own producers (a cycle) is
// not filed by then: `decide` should count a missing answer as no.
template <class Known, class Operands, class Decide>
bool zun_nn_answer_from_producers(const zun_nn_node& start, Known& known, Operands operands, Decide decide) {
    // Each entry: a node and whether its producers were put on the list.
    std::vector<std::pair<const zun_nn_node*, bool>> pending{{&start, false}};
    std::unordered_set<const zun_nn_node*> waiting;
    while (!pending.empty()) {
        const zun_nn_node* node = pending.back().first;
        if (known.count(node) != 0) {
            pending.pop_back();
            continue;
        }
        if (!pending.back().second) {
            pending.back().second = true;
            waiting.insert(node);
            zun_nn_const_node_list needed;
            operands(*node, needed);
            for (auto it = needed.rbegin(); it != needed.rend(); ++it) {
                if (*it != nullptr && known.count(*it) == 0 && waiting.count(*it) == 0) {
                    pending.emplace_back(*it, false);
                }
            }
            continue;
        }
        pending.pop_back();
        waiting.erase(node);
        const bool answer = decide(*node, static_cast<const Known&>(known));
        known[node] = answer;
    }
    return known[&start];
}

#endif
