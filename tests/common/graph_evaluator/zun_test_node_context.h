#ifndef ZUN_TEST_NODE_CONTEXT_H
#define ZUN_TEST_NODE_CONTEXT_H

// What a kernel of the graph evaluator sees of one node's evaluation: the
// node, its operands' values, and where its result goes. A kernel computes
// the real result and hands it to store(); what a copy of a name then holds
// (its grid, its layout, the reference's values handed on) is the
// bookkeeping's (zun_test_copy_ledger), not the kernel's.

#include <string>

#include "ir/zun_nn_node.h"
#include "tests/common/graph_evaluator/zun_test_evaluator_tensors.h"

namespace zun_test::evaluation {

class zun_test_node_context {
public:
    explicit zun_test_node_context(const zun_nn_node& evaluated) : node(evaluated) {}
    virtual ~zun_test_node_context() = default;
    zun_test_node_context(const zun_test_node_context&) = delete;
    zun_test_node_context& operator=(const zun_test_node_context&) = delete;

    const zun_nn_node& node;

    const zun_nn_tensor* in(int i) const { return node.get_tensor(ZUN_NN_PORT_INPUT, i); }
    zun_nn_tensor* out(int i) const { return node.get_tensor(ZUN_NN_PORT_OUTPUT, i); }
    // The values of an operand (or of a constant the node reads); null
    // where none are known.
    virtual const values* value_of(const zun_nn_tensor* t) const = 0;
    // The values another evaluation gave `t`, when of t's element count:
    // the side a tie takes (see zun_test_graph_evaluator::evaluate()).
    virtual const values* side_of(const zun_nn_tensor& t) const = 0;
    // Stores `v`, in row-major order of output i's shape, as that output's
    // values, each on the output's grid. Empty, or what failed.
    virtual std::string store(int i, values v) const = 0;
};

// A kernel: evaluates the node of `e`. Empty, or what stopped it.
using zun_test_kernel = std::string (*)(const zun_test_node_context& e);

}  // namespace zun_test::evaluation

#endif
