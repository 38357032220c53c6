#ifndef ZUN_NN_DECLARED_SHAPES_H
#define ZUN_NN_DECLARED_SHAPES_H

#include "ir/zun_nn_node.h"

class zun_nn_graph_base;
class zun_nn_graph_transform_rectify;

// Holds the output shapes a graph arrives with to what its ops give. A graph
// handed over with every output shape known would otherwise pass shape
// inference untouched, and a shape that disagrees with the op's inputs or
// properties ends up in the model as buffers the layers read past.
//
// Each op node, in depth-first topological order, is inferred again with its
// known outputs set aside: an output whose inferred shape differs from the
// one it carries, or a node whose inference fails, is refused with one line
// naming node, op and both shapes (or the rule). Outputs still unknown,
// nodes whose inputs are not known yet and forms the op's inference has no
// rule for (2) are left as they are. A reshape with a shape input is held to
// the shape its values give, which must hold as many elements as its input;
// one without keeps the shape it is given when the element counts agree. A
// fully connected op has no spatial inference and is held to [inputs / K, N]
// for a weight [N, K].
//
// Explicit padding is made first through the rectification (as inference
// would make it; a node whose padding cannot be made is left to the
// rectification, which reports it); otherwise nothing changes but the
// properties inference itself normalises. Statuses: 0; 5 for a refused node
// (or the node inference's own failure status); the traverser's status.
class zun_nn_declared_shapes {
public:
    static int check(zun_nn_graph_base& graph, zun_nn_graph_transform_rectify& rectify);
    // One node; 0 for a node with nothing declared.
    static int check_node(zun_nn_node& node);
};

#endif
