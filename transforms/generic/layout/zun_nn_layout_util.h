#ifndef ZUN_NN_LAYOUT_UTIL_H
#define ZUN_NN_LAYOUT_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"

class zun_nn_factory;
class zun_nn_tensor;

// What the layout transforms (shape transposes from annotations, relayout
// insertion) share: making a compiler-generated TRANSPOSE and putting it on
// one port's edge with a new tensor on the operator's side.
class zun_nn_layout_util {
public:
    zun_nn_layout_util() = delete;

    // A compiler-generated TRANSPOSE from `factory` named `name` with the
    // permutation, held by the graph (id: the node default); `transpose` is
    // null on failure. 1 when the factory makes no node, 5 when it lacks its
    // ports or record, the graph's status when it refuses the node (the node
    // is deleted in every failing case).
    static int create_transpose(zun_nn_factory& factory, zun_nn_graph_base& graph, const std::string& name,
                                const std::vector<int32_t>& permutation, zun_nn_node*& transpose);

    // Puts `transpose` on the edge of port `index` (of `type`) of `node`, so
    // that the operator sees `made` and its neighbours keep `former`:
    //  - input: the transpose writes `made` for the node and reads what the
    //    port's producers write;
    //  - output: the node writes `made` into the transpose, which writes
    //    `former` for the former consumers.
    // `made` (fresh, held by nobody) is taken over. 5, `made` deleted, when
    // either port is missing; else the OR of the tensor sets and the
    // injection.
    static int splice_transpose(zun_nn_graph_base& graph, zun_nn_node& node, zun_nn_port_type type, int index,
                                zun_nn_node& transpose, zun_nn_tensor& former, zun_nn_tensor& made);
};

#endif
