#ifndef ZUN_TEST_OP_TARGET_H
#define ZUN_TEST_OP_TARGET_H

// A fixture for the targets of one operator node: the node "op" of a
// zun_test_single_op graph (graph inputs and constants "p0", "p1", ... on its
// input ports), its Target set up as the target stage would, and what the
// tests read back: the node's tensors, the records the mapper holds for them,
// and the log of a run.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

template <class Target>
class zun_test_op_target : public ::testing::Test {
protected:
    // The graph of `op` and its Target at `index`, every graph input's record
    // mapped first unless `mapped` is false (producers not lowered yet).
    void build_op(zun_nn_op_type op, const std::vector<zun_test_operand>& inputs, const zun_test_operand& output,
                  int index, bool mapped = true) {
        target = env.single_op_target<Target>(graph, op, inputs, output, index, mapped);
        ASSERT_NE(target, nullptr);
    }

    zun_nn_node& node() const { return *graph["op"]; }
    zun_nn_tensor* input(int port) const { return node().get_tensor(ZUN_NN_PORT_INPUT, port); }
    zun_nn_tensor* output() const { return node().get_tensor(ZUN_NN_PORT_OUTPUT, 0); }
    // The record the mapper holds for the tensor; null without.
    ixo_tensor* mapped(const zun_nn_tensor* tensor) const { return env.mapper.get_ixo_tensor(tensor); }
    ixo_tensor* mapped_input(int port) const { return mapped(input(port)); }
    ixo_tensor* mapped_output() const { return mapped(output()); }

    // Runs process; `log` gets what it logs at `level` or above.
    int process_logged(unsigned level, std::string& log) {
        int status = -1;
        log = zun_test::log_at(level, [&] { status = target->process(); });
        return status;
    }

    zun_test_lowering env;
    zun_test_graph graph;
    std::unique_ptr<Target> target;
};

#endif
