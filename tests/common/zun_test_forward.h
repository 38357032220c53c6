#ifndef ZUN_TEST_FORWARD_H
#define ZUN_TEST_FORWARD_H

// Evaluating a small test graph with the nodes' own reference kernels, so a
// rewrite's test can compare what the graph computes before and after it.

#include <string>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_tensors.h"

// Gives output 0 of the node `source` fresh storage holding `input` (raw
// elements of T), then runs forward() of every node of `order` that the
// graph still holds (a rewrite may have removed some), in that order. The
// last node that ran; null when the input does not fit or a forward() fails.
template <typename T>
const zun_nn_node* zun_test_forward(const zun_test_graph& g, const std::string& source, const std::vector<T>& input,
                                    const std::vector<std::string>& order) {
    zun_nn_node* from = g.graph->get_node_by_name(source);
    zun_nn_tensor* in = from != nullptr ? from->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (in == nullptr || in->alloc_storage() != ZUN_NN_SUCCESS || !zun_test::write_raw(*in, input)) {
        return nullptr;
    }
    const zun_nn_node* last = nullptr;
    for (const std::string& name : order) {
        zun_nn_node* node = g.graph->get_node_by_name(name);
        if (node == nullptr) {
            continue;
        }
        bool done = false;
        if (node->forward(done) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
        last = node;
    }
    return last;
}

#endif
