#ifndef ZUN_NN_COMPILER_STAGE_UTIL_H
#define ZUN_NN_COMPILER_STAGE_UTIL_H

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "ir/zun_nn_enums.h"

class zun_nn_node;
class zun_nn_tensor;
class zun_nn_target_info_ixo;

// Small questions the bookkeeping stages ask of every node they visit, kept
// in one place so that each stage states the same rule the same way.
// Stateless.
class zun_nn_compiler_stage_util {
public:
    zun_nn_compiler_stage_util() = delete;

    // The node's accelerator annotation; null when it has none.
    static zun_nn_target_info_ixo* target_info(zun_nn_node& node);
    static const zun_nn_target_info_ixo* target_info(const zun_nn_node& node);

    // The tensor of the node's port `index` of that direction. 5 for a
    // missing port and for a port without tensor that is not optional; an
    // optional port without tensor gives 0 with `tensor` null.
    static int port_tensor(const zun_nn_node& node, zun_nn_port_type direction, int index, zun_nn_tensor*& tensor);

    // Calls fn(node) for every node of the order, first to last: 5 at a null
    // entry, else the first non-zero status fn returns.
    template <class Order, class Fn>
    static int for_each_node(Order& order, Fn&& fn) {
        for (int i = 0; i < order.count(); ++i) {
            zun_nn_node* node = order[i];
            const int status = node != nullptr ? fn(*node) : 5;
            if (status != 0) {
                return status;
            }
        }
        return 0;
    }

    // Whether `op` is one of `ops`.
    template <size_t N>
    static bool is_one_of(zun_nn_op_type op, const zun_nn_op_type (&ops)[N]) {
        return std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
    }
};

#endif
