#ifndef ZUN_NN_TARGET_REGISTRY_H
#define ZUN_NN_TARGET_REGISTRY_H

#include <memory>

#include "ir/zun_nn_enums.h"

class zun_nn_compiler_internal;
class zun_nn_node;
class zun_nn_target_ixo;

// Which lowering target an operator node gets: one row per operator, in
// zun_nn_target_registry.cpp. A row names the creator that constructs the
// operator's target class; adding a target class is adding its rows there.
// Graph input and output nodes are not operators: the target stage gives
// them their target itself.

// Constructs the target of an operator node (mapper and index not set yet);
// the caller owns it.
using zun_nn_target_creator = std::unique_ptr<zun_nn_target_ixo> (*)(zun_nn_node& node,
                                                                     zun_nn_compiler_internal& compiler);

// The creator for `op`; null when the operator gets no target (any value
// outside 0 .. ZUN_NN_OP_COUNT - 1 included), and the node is then refused.
zun_nn_target_creator zun_nn_find_target_creator(zun_nn_op_type op);

#endif
