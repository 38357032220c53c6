#ifndef ZUN_NN_SUBSTITUTION_UTIL_H
#define ZUN_NN_SUBSTITUTION_UTIL_H

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"

// What the operator substitutions (depthwise rewrites, dynamic-to-static
// rewrites) share: a twin node that takes an old node's name and id, the
// copy of operator-port annotations, and the hand-over that puts the twin in
// the old node's place.
//
// Removal rule: the old node leaves the graph with whatever edges it still
// has, and a twin that could not be put in place is taken out again, so no
// half-made node stays behind.
class zun_nn_substitution_util {
public:
    zun_nn_substitution_util() = delete;

    // A compiler-generated op node of `op` (default ports) that the graph
    // holds, named and numbered like `like`; null when it cannot be made or
    // the graph refuses it.
    static zun_nn_node* create_twin(zun_nn_graph_base& graph, const zun_nn_node& like, zun_nn_op_type op);

    // create_twin, also requiring a property record of class R, handed out
    // through `record`; a twin without one is discarded again (null).
    template <class R>
    static zun_nn_node* create_twin_with_record(zun_nn_graph_base& graph, const zun_nn_node& like, zun_nn_op_type op,
                                                R*& record) {
        zun_nn_node* twin = create_twin(graph, like, op);
        record = twin != nullptr ? dynamic_cast<R*>(twin->properties()) : nullptr;
        if (twin != nullptr && record == nullptr) {
            discard(graph, *twin);
            twin = nullptr;
        }
        return twin;
    }

    // Takes a twin that never got an edge out of the graph again; the
    // removal's status.
    static int discard(zun_nn_graph_base& graph, zun_nn_node& twin);

    // Copies the annotations of operator ports 0 .. count-1 from one node to
    // the other.
    static void copy_annotations(zun_nn_node& from, zun_nn_node& to, int count);

    // `twin` takes over: its output 0 gets old's output-0 tensor, it takes
    // old's id and every edge on the same port pairs, and old leaves the
    // graph with any edge still left on it. A twin of a node the host gave
    // (or one standing for such a node) stands for that host node in refusal
    // lines. The OR of the three statuses.
    static int take_place(zun_nn_graph_base& graph, zun_nn_node& old_node, zun_nn_node& twin);
};

#endif
