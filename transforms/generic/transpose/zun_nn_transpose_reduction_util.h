#ifndef ZUN_NN_TRANSPOSE_REDUCTION_UTIL_H
#define ZUN_NN_TRANSPOSE_REDUCTION_UTIL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor_shape.h"

class zun_nn_factory;
class zun_nn_graph;
class zun_nn_tensor;

// What the transpose reduction transforms share: permutations read from
// records, the layout rule of element-wise nodes, the dummy transposes that
// ask whether two transposes cancel, and the generated transposes they splice
// in. Static operations only; never instantiated.
//
// Permutation p: output dimension k of a TRANSPOSE takes input dimension
// p[k]. A transpose p followed by a transpose q acts as one transpose c with
// c[k] = p[q[k]].
class zun_nn_transpose_reduction_util {
public:
    zun_nn_transpose_reduction_util() = delete;

    // A node that belongs to no graph (a dummy transpose); deleting it
    // releases the tensors its ports hold.
    using detached_node = std::unique_ptr<zun_nn_node>;

    // The permutation of a TRANSPOSE's record; null without that record.
    static const std::vector<int32_t>* permutation(const zun_nn_node& node);

    // out = c with c[k] = first[second[k]]. 5, out unchanged, when either
    // list is empty, the two differ in length, or either is not a
    // permutation of 0 .. n-1 (a record's entries are used as indices).
    static int compose(const std::vector<int32_t>& first, const std::vector<int32_t>& second,
                       std::vector<int32_t>& out);

    // Element-wise layout rule for the inputs a, b and the output o: holds
    // when none of them is channel-blocked; otherwise a's data type must be
    // o's, and a and b must hold as many elements unless one of them holds
    // exactly one.
    static bool elementwise_layout_holds(const zun_nn_tensor& a, const zun_nn_tensor& b, const zun_nn_tensor& o);

    // ELEMENTWISE_ADD, _SUB, _MUL, _DIV or CONCAT, or a fused element-wise
    // kind: the nodes transposes are pushed through and pulled across.
    static bool is_multi_input_kind(zun_nn_op_type op);

    // The eligibility test of an optimisation level: level 1 or 2 asks its
    // test, level 3 logs the warning "advanced transpose reduce not supported
    // yet!\n" and refuses, any other level refuses.
    static bool test_at_level(unsigned level, const std::function<bool()>& level1,
                              const std::function<bool()>& level2);

    // The number of input ports that must be fed: all of them but the
    // optional ones that hold no tensor.
    static int required_inputs(const zun_nn_node& node);

    // Whether `consumer` reads `producer` on exactly one input port. A node
    // that reads one tensor twice (x + x, concat(x, x)) counts its producer
    // once among its parents, but a transpose moved across it must feed both
    // ports.
    static bool reads_once(const zun_nn_node& producer, const zun_nn_node& consumer);

    // A TRANSPOSE from `factory`, added to no graph, with `perm` in its
    // record; null when the node, its two ports or its record are missing.
    static detached_node dummy_transpose(zun_nn_factory& factory, const std::string& name,
                                         const std::vector<int32_t>& perm);

    // A compiler-generated TRANSPOSE with `perm`, named `name`, added to the
    // graph without edges: its output port holds a new tensor named
    // name + "_tensor" with `like`'s data type and quantization, `shape` and
    // `layout` (order and channel block). Its id is `id`, or the factory's
    // without one. The helper's statuses for a node the factory or the graph
    // does not give, 1 for a node that is not a zun_nn_node_base or no
    // tensor, 5 without ports or record; on any failure nothing is left in
    // the graph. The caller splices it in under a
    // zun_nn_generated_node_guard.
    static int add_transpose(zun_nn_graph& graph, const std::string& name, std::optional<int32_t> id,
                             const std::vector<int32_t>& perm, const zun_nn_tensor& like,
                             const zun_nn_tensor_shape& shape, const zun_nn_data_layout& layout, zun_nn_node*& made);
};

#endif
