#ifndef ZUN_TEST_REQUANT_KIT_H
#define ZUN_TEST_REQUANT_KIT_H

// What the requantization transform tests share: a fixture that runs one
// transform with an options compiler, the check of one inserted requantize
// node, and the producer or consumer on one port.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace zun_test_requant {

// The one node of the list; null for none or several.
inline zun_nn_node* sole(const zun_nn_node_list& nodes) { return nodes.size() == 1 ? nodes.front() : nullptr; }

// The sole producer of input `input` of the named node; null otherwise.
inline zun_nn_node* producer(const zun_test_graph& g, const std::string& name, int input) {
    zun_nn_node* node = g[name];
    return node != nullptr ? sole(node->parents(input)) : nullptr;
}

// The sole consumer of output `output` of the named node; null otherwise.
inline zun_nn_node* consumer(const zun_test_graph& g, const std::string& name, int output) {
    zun_nn_node* node = g[name];
    return node != nullptr ? sole(node->children(output)) : nullptr;
}

// The node is a compiler-made QUANTIZE called `name` with id `id` whose
// output carries `quant` and the data type it implies.
inline ::testing::AssertionResult is_requant(const zun_nn_node* node, const std::string& name, int32_t id,
                                             const zun_nn_quant& quant) {
    if (node == nullptr) {
        return ::testing::AssertionFailure() << "no node where " << name << " was expected";
    }
    const zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (node->op_type() != QUANTIZE || node->name() != name || node->id() != id || out == nullptr) {
        return ::testing::AssertionFailure() << "found " << node->name() << " (id " << node->id() << ", op "
                                             << node->op_type() << ")";
    }
    if (out->quantization() != quant || out->get_data_type() != quant.get_data_type()) {
        return ::testing::AssertionFailure()
               << name << " carries type " << out->quantization().type << " scale "
               << out->quantization().encoding.scale << " offset " << out->quantization().encoding.offset
               << " data type " << out->get_data_type();
    }
    return ::testing::AssertionSuccess();
}

// A {1, 4} tensor carrying the record and the data type it implies.
inline zun_test_tensor_desc desc(const zun_nn_quant& quant) { return {{1, 4}, quant.get_data_type(), quant}; }

// a -> op:0, b -> op:1, op -> out (ids 0 to 3), op's output carrying
// `output`. CONCAT, MIN and MAX get two inputs, other operators their own.
inline zun_test_graph two_input_graph(zun_nn_op_type op, const zun_nn_quant& a, const zun_nn_quant& b,
                                      const zun_nn_quant& output, int graph_type = 0) {
    const int inputs = op == CONCAT || op == MIN || op == MAX ? 2 : -1;
    zun_test_graph g = zun_test_kit_build({{"a", 0, INPUT_NODE, NOP, desc(a)},
                                           {"b", 1, INPUT_NODE, NOP, desc(b)},
                                           {"op", 2, OP_NODE, op, desc(output), inputs},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"a", "op", "out"}}, {{"b", 0, "op", 1}});
    if (g) {
        g.graph->graph_type() = graph_type;
    }
    return g;
}

// Number of QUANTIZE nodes in the graph.
inline size_t quantize_count(const zun_nn_graph_base& graph) {
    zun_nn_node_list found;
    graph.get_op_nodes(found, QUANTIZE);
    return found.size();
}

// Runs transform T as a stage does, with an options compiler whose options
// a test sets before the run.
template <class T>
class transform_fixture {
public:
    transform_fixture() { transform.set_compiler_internal(&compiler); }

    // The status; `log` keeps what was printed at info level and above.
    int run(zun_test_graph& g) {
        int status = 0;
        log = zun_test::log_at(3, [&] { status = zun_test_run_transform(transform, *g.graph, changed); });
        return status;
    }

    T transform{*zun_nn_factory::get()};
    zun_test_options_compiler compiler;
    bool changed = false;
    std::string log;
};

}  // namespace zun_test_requant

#endif
