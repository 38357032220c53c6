#ifndef ZUN_NN_PRODUCER_WALK_H
#define ZUN_NN_PRODUCER_WALK_H

// A walk up a graph through producers, depth first and in port order, on a
// work list of its own: a chain of any length leaves the call stack flat.

#include <cstddef>
#include <vector>

#include "ir/zun_nn_node.h"

// What the walk does with a producer it meets.
enum class zun_nn_walk_step {
    next,   // go on with the reader's next producer
    enter,  // look at this producer's own producers first, then go on
    leave,  // the reader's further producers are not looked at
    stop,   // the walk ends here
};

// Walks up from `start`'s producers; `decide(producer)` says what to do with
// each producer met (a null entry of a producer list included; `enter` only
// for a producer that is not null). True when a decision stopped the walk.
template <class Decide>
bool zun_nn_walk_producers(const zun_nn_node& start, Decide decide) {
    struct visit {
        zun_nn_node_list producers;
        size_t next;
    };
    std::vector<visit> path;
    path.push_back({start.parents(-1), 0});
    while (!path.empty()) {
        visit& top = path.back();
        if (top.next == top.producers.size()) {
            path.pop_back();
            continue;
        }
        zun_nn_node* producer = top.producers[top.next++];
        switch (decide(producer)) {
            case zun_nn_walk_step::next:
                break;
            case zun_nn_walk_step::enter:
                path.push_back({producer->parents(-1), 0});
                break;
            case zun_nn_walk_step::leave:
                path.pop_back();
                break;
            case zun_nn_walk_step::stop:
                return true;
        }
    }
    return false;
}

#endif
