#ifndef BREM_ADAPTOR_TEST_NETWORKS_H
#define BREM_ADAPTOR_TEST_NETWORKS_H

// A fixture that compiles whole networks through the C API as a host would:
// it adds, generates, configures and finalizes a list of operations and
// keeps the error lines of all of it.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_correction_networks.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace brem_test {
namespace networks {

constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;
// The network helpers (activations, convolution weights and biases, the
// padded 3 x 3 convolution) are the correction networks' own.
using namespace brem_test::corrections;

// A graph of the fixture compiled from a list of operations.
class refusal_test : public graph_test {
protected:
    // Adds the operations, generates, configures and finalizes; the first
    // failing step's status. mLog holds the error lines of all of it.
    int32_t compile(std::vector<host_op> ops, std::vector<BremAdaptor_Config_t> config) {
        mOps = std::move(ops);
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        const int32_t status = build_and_finalize(config);
        mLog = capture.take();
        return status;
    }

    // add_node of mOps in order up to the first refused; that status (0 when
    // none is). `log` holds the error lines.
    int32_t add_until_refused(std::string& log) {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        int32_t status = kOk;
        for (host_op& op : mOps) {
            status = add(op);
            if (status != kOk) {
                break;
            }
        }
        log = capture.take();
        return status;
    }

    int32_t build_and_finalize(const std::vector<BremAdaptor_Config_t>& config) {
        for (host_op& op : mOps) {
            const int32_t added = add(op);
            if (added != kOk) {
                return added;
            }
        }
        const int32_t generated = BremAdaptor_graph_generate(mGraph);
        if (generated != kOk) {
            return generated;
        }
        BremAdaptor_Config_t none{0, 0};
        const int32_t configured = BremAdaptor_set_config(mGraph, static_cast<uint32_t>(config.size()),
                                                          config.empty() ? &none : config.data());
        return configured != kOk ? configured : BremAdaptor_finalize(mGraph);
    }

    // The model binary serialize hands out, read back.
    zun_test_ixo_model model() {
        uint32_t size = 0;
        EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), kOk);
        std::vector<uint8_t> bytes(size);
        EXPECT_EQ(BremAdaptor_serialize(mGraph, bytes.data(), size), kOk);
        return zun_test_read_ixo(bytes);
    }

    void expect_compiles(std::vector<host_op> ops, uint32_t version = 4) {
        ASSERT_EQ(compile(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, version}}), kOk) << mLog;
        const zun_test_ixo_model read = model();
        EXPECT_TRUE(read.faults.empty()) << read.faults_text();
        EXPECT_GE(read.graph_layers, 1u);
    }

    // Adds the operations, generates and configures at `version` (no
    // finalize), then runs the numeric oracle over the graph stages: empty
    // when they keep the outputs. graph() is left as the stages leave it.
    std::string oracle(std::vector<host_op> ops, uint32_t seed, uint32_t version = 4) {
        return oracle(std::move(ops), seed, std::vector<BremAdaptor_Config_t>{{BREM_ADAPTOR_CONFIG_VORN_VERSION, version}});
    }
    // As above, configured with `config`.
    std::string oracle(std::vector<host_op> ops, uint32_t seed, const std::vector<BremAdaptor_Config_t>& config) {
        const zun_nn_compiler_ixo* compiler = nullptr;
        const std::string failure = configure(std::move(ops), config, compiler);
        return failure.empty() ? zun_test_numeric_oracle::check(*graph(), *compiler, seed) : failure;
    }
    // The numeric check of `ops` on the inputs of seeds 1 to `inputs`, each
    // on the network built afresh (the check runs the graph stages in
    // place): empty, or the first failure and its input.
    std::string check_inputs(const std::vector<host_op>& ops, uint32_t inputs) {
        for (uint32_t seed = 1; seed <= inputs; ++seed) {
            fresh();
            const std::string failure = oracle(ops, seed);
            if (!failure.empty()) {
                return "input " + std::to_string(seed) + ": " + failure;
            }
        }
        return "";
    }
    // Releases the graph and starts an empty one under the same name.
    void fresh() {
        release(mGraph);
        mGraph = nullptr;
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), BREM_ADAPTOR_SUCCESS);
    }
    // The name of the tensor node `name` writes (after the graph stages, when
    // they ran); empty when there is no such node.
    std::string output_of(const std::string& name) const {
        const zun_nn_graph* staged = graph();
        const zun_nn_node* node = staged != nullptr ? staged->get_node_by_name(name) : nullptr;
        const zun_nn_tensor* out = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        return out != nullptr ? out->name() : "";
    }
    // Adds the operations, generates and configures at version 4 like
    // oracle(), then runs the graph stages alone: for a network the
    // evaluator cannot take as generated (a layer of constants only). Empty,
    // or what failed; graph() is left as the stages leave it.
    std::string run_graph_stages(std::vector<host_op> ops) {
        const zun_nn_compiler_ixo* compiler = nullptr;
        const std::string failure =
            configure(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}, compiler);
        if (!failure.empty()) {
            return failure;
        }
        zun_test_graph_stage_compiler stages(*compiler);
        const int status = stages.run_graph_stages(*graph());
        return status == 0 ? "" : "graph stages failed with status " + std::to_string(status);
    }
    // Adds the operations, generates and configures with `config`: empty and
    // the graph's compiler, or what failed.
    std::string configure(std::vector<host_op> ops, const std::vector<BremAdaptor_Config_t>& config,
                          const zun_nn_compiler_ixo*& compiler) {
        mOps = std::move(ops);
        for (host_op& op : mOps) {
            if (add(op) != kOk) {
                return "operation " + std::to_string(&op - mOps.data()) + " not added";
            }
        }
        if (BremAdaptor_graph_generate(mGraph) != kOk ||
            BremAdaptor_set_config(mGraph, static_cast<uint32_t>(config.size()), config.data()) != kOk) {
            return "not generated or configured";
        }
        compiler = graph() != nullptr ? brem_zun_to_ixo::get_compiler(graph()) : nullptr;
        return compiler != nullptr ? "" : "no compiler";
    }
    zun_nn_graph* graph() const { return brem_adaptor_to_zun::find_graph(mGraph); }

    // The graph as the stages left it (after oracle()), evaluated with `x`
    // on every graph input: one value for every element, or one per element.
    std::string evaluate_staged(const zun_test_graph_evaluator::values& x, zun_test_graph_evaluator::result& after) {
        zun_nn_graph* staged = graph();
        return staged != nullptr ? evaluate_on_inputs(*staged, x, after) : "no graph";
    }
    // `staged` evaluated with `x` on every graph input, as evaluate_staged().
    static std::string evaluate_on_inputs(zun_nn_graph& staged, const zun_test_graph_evaluator::values& x,
                                          zun_test_graph_evaluator::result& after) {
        zun_test_graph_evaluator::tensor_values inputs;
        zun_nn_node_list nodes;
        staged.get_input_nodes(nodes);
        for (zun_nn_node* node : nodes) {
            const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            if (t == nullptr) {
                return "graph input without tensor";
            }
            inputs[t->name()] = x.size() == 1 ? zun_test_graph_evaluator::values(t->num_elements(), x[0]) : x;
        }
        return zun_test_graph_evaluator::evaluate(staged, inputs, after);
    }

    // The staged graph evaluated with `x` on every input element: each named
    // output has `elements` values, every one of them the output's value.
    void expect_staged_outputs(double x, const std::map<std::string, double>& expected, size_t elements) {
        zun_test_graph_evaluator::result after;
        ASSERT_EQ(evaluate_staged({x}, after), "");
        for (const auto& [name, value] : expected) {
            ASSERT_EQ(after.outputs.count(name), 1u) << name;
            const zun_test_graph_evaluator::values& got = after.outputs[name];
            ASSERT_EQ(got.size(), elements) << name;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_NEAR(got[i], value, 1e-6) << name << " element " << i;
            }
        }
    }

    // The staged graph evaluated with `x` on its inputs (one value for every
    // element, or one per element): the output `name` gives `expected`,
    // element by element in the row-major order of its shape.
    void expect_staged_outputs(const zun_test_graph_evaluator::values& x, const std::string& name,
                               const std::vector<double>& expected) {
        zun_test_graph_evaluator::result after;
        ASSERT_EQ(evaluate_staged(x, after), "");
        ASSERT_EQ(after.outputs.count(name), 1u) << name;
        const zun_test_graph_evaluator::values& got = after.outputs[name];
        ASSERT_EQ(got.size(), expected.size()) << name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], expected[i], 1e-6) << name << " element " << i;
        }
    }

    std::vector<host_op> mOps;
    std::string mLog;
};

// The error lines of a log that name the node; each refusal adds one.
inline std::vector<std::string> naming(const std::string& log, const std::string& node) {
    return zun_test_lines_with(log, "node " + node + " (");
}

}  // namespace networks
}  // namespace brem_test

#endif
