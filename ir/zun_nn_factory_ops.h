#ifndef ZUN_NN_FACTORY_OPS_H
#define ZUN_NN_FACTORY_OPS_H

#include <memory>

#include "ir/zun_nn_enums.h"

class zun_nn_node_base;

// How the factory turns an operator type into a node: one row per operator,
// in zun_nn_factory_ops.cpp. A row names the creator that constructs the
// operator's node class (and attaches the property record the class needs);
// adding a node class is adding its rows there.

// Constructs the node for `op` with the port counts after -1 was replaced by
// 1; null when the counts are unusable or the operator deliberately has no
// node. No target information, no init().
using zun_nn_op_node_creator = std::unique_ptr<zun_nn_node_base> (*)(zun_nn_op_type op, int inputs, int outputs);

// The creator of `op`; null when no node class handles it (any value outside
// 0 .. ZUN_NN_OP_COUNT - 1 included).
zun_nn_op_node_creator zun_nn_find_op_node_creator(zun_nn_op_type op);

#endif
