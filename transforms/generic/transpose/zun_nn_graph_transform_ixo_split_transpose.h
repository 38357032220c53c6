#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_TRANSPOSE_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_TRANSPOSE_H

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_tensor_shape.h"
#include "transforms/generic/transpose/zun_nn_transpose_reduction_util.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Gives each consumer of a shared transpose its own copy when enough of the
// consumers are transposes that cancel with it, so that the single-branch
// merge can then remove those pairs.
//
//   X -> T -> T2 -> A            X -> T_split_T2  -> T2 -> A
//        T -> T3 -> B   becomes  X -> T_split_T3  -> T3 -> B
//        T -> C                  X -> T_split_C   -> C
//
// Each copy ("<T>_split_<consumer>", carrying T's id) has T's permutation and
// writes a tensor "<copy>_tensor" of T's output shape and layout; it is put
// between T and the consumer, then T is cut out and leaves the graph. T is split when g > n: n counts its consumers that are not
// transposes, g is 1 plus the transpose consumers whose composition with T
// is removable or moves no data (asked of a dummy transpose).
//
// Every consumer must read T through exactly one input port: this is checked
// for all of them before the first copy is made, so a refused transpose (2)
// stays as it was.
class zun_nn_graph_transform_ixo_split_transpose : public zun_nn_graph_transform_base {
public:
    // Name "split_transpose", info "split transpose to child branches".
    explicit zun_nn_graph_transform_ixo_split_transpose(zun_nn_factory& factory);

    // The listing's failure; 0 with fewer than two transposes; 5 for a null
    // entry among them; else the status of the last split attempted (a
    // failed one does not stop the others), 0 for none. The matcher is not
    // used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // g > n as above; false when a consumer reads the transpose on more
    // than one port, a transpose consumer has more than one consumer itself
    // or no dummy can be made for it.
    bool is_optimizable(const zun_nn_node& transpose) const;
    // A dummy transpose from T's input to C's output: the composed
    // permutation, shallow copies of T's input and C's output on its ports.
    // Null when a tensor or record is missing or the permutations do not
    // compose.
    zun_nn_transpose_reduction_util::detached_node create_dummy_transpose(const zun_nn_node& transpose,
                                                                          const zun_nn_node& child) const;
    // insert_transpose; when it succeeded the transpose is cut out and
    // removed and `changed` set. The OR of the statuses.
    int split_transpose(zun_nn_node& transpose, bool& changed);
    // One copy in front of each consumer. 5 for a node that is not a
    // TRANSPOSE with record and an output tensor read by more than one input
    // port, or whose permutation does not fit its output; 2 when a consumer
    // reads it through no or several ports (nothing inserted in either
    // case); 5 when an insertion fails (the copies made before stay).
    int insert_transpose(zun_nn_node& transpose);
    // A compiler-generated TRANSPOSE `name` with `perm` between the single
    // producer P of input `input` of `child` and the child, carrying P's id,
    // writing a tensor "<name>_tensor" of `shape` and `layout` with the
    // type and quantization of the child's input. 5 when `perm` and `shape`
    // differ in length, the input has no tensor or not exactly one producer
    // (nothing added); add_transpose's failures; else the injection's status.
    int insert_transpose_before(zun_nn_graph& graph, zun_nn_node& child, const std::vector<int32_t>& perm, int input,
                                const std::string& name, const zun_nn_data_layout& layout,
                                const zun_nn_tensor_shape& shape);
    // zun_nn_transpose_reduction_util::compose.
    int compute_perm(const std::vector<int32_t>& first, const std::vector<int32_t>& second,
                     std::vector<int32_t>& out) const;

private:
    zun_nn_graph_base* mGraph = nullptr;
};

#endif
