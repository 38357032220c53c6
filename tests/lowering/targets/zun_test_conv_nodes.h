#ifndef ZUN_TEST_CONV_NODES_H
#define ZUN_TEST_CONV_NODES_H

// An unfused convolution-like operator ("op" of zun_test_single_op) as the
// float pipeline leaves it for lowering: INT8 activation input p0, constant
// INT8 weights p1, optionally a constant INT32 bias p2 of one value per
// output channel, INT8 output; identity annotations on op ports 0, 1 and 3
// (the output), as shape inference would give them.

#include <cstdint>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor_shape.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_graphs.h"

struct zun_test_conv_shapes {
    zun_nn_tensor_shape input;
    zun_nn_tensor_shape weight;
    zun_nn_tensor_shape output;
    bool bias = true;
};

// The operands of zun_test_single_op for the shapes.
inline std::vector<zun_test_operand> zun_test_conv_operands(const zun_test_conv_shapes& s) {
    std::vector<zun_test_operand> inputs = {{s.input, false, ZUN_NN_INT8}, {s.weight, true, ZUN_NN_INT8}};
    if (s.bias) {
        inputs.push_back({{s.weight[0]}, true, ZUN_NN_INT32});
    }
    return inputs;
}

// Identity annotations of the operand ranks, and the implementation and
// incremental mode in the node's target annotation.
inline void zun_test_conv_annotate(zun_nn_node& node, const zun_test_conv_shapes& s, uint32_t implementation,
                                   bool incremental) {
    const std::pair<int, const zun_nn_tensor_shape*> ports[] = {{0, &s.input}, {1, &s.weight}, {3, &s.output}};
    for (const auto& port : ports) {
        zun_nn_shape_annotation identity;
        identity.set_default(static_cast<int>(port.second->size()));
        node.set_shape_annotation(port.first, identity);
    }
    auto& info = dynamic_cast<zun_nn_target_info_ixo&>(*node.target_info());
    info.set_implementation(implementation);
    info.incremental() = incremental;
}

#endif
