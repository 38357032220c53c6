// libFuzzer harness for compiling random networks through the C API. The
// input bytes build a network as a host would: an input of 1-12 x 1-12 x 1-8
// (NHWC), then 1-30 operations, each reading an earlier tensor (chains and
// branches): convolutions of varied kernel, stride, padding, dilation and
// channel count, depthwise convolutions, pooling, element-wise add and
// multiply (with a second activation or a constant, constants used again by
// later operations), concat, reshape, transpose, softmax, fully connected,
// resize, pad, strided slice and activations; INT8 with per-tensor or
// per-channel weights, or FLOAT32. Every tensor nobody reads becomes a graph
// output. The graph is compiled for version 4. Invariants: no crash; a
// refused operation's log names it, a refused compile logs an error; a
// successful compile's model binary is one the model-binary reader of the
// tests accepts (among its checks: every layer's tensor indices in range,
// and no layer writing a scratch tensor on bytes another live tensor
// holds), with every convolution layer's input, weight and output channel
// counts in agreement; and the numeric oracle of the tests finds the
// outputs of the graph as generated and after the graph stages equal
// (networks with a node kind the oracle cannot evaluate are not compared).
// Built only with ZUN_BUILD_FUZZERS=ON (clang).
//
//   brem_adaptor_compile_fuzz_seeds corpus/
//   brem_adaptor_compile_fuzz corpus/ -max_total_time=600

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "fuzz/brem_adaptor_compile_fuzz_network.h"
#include "fuzz/fuzz_util.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

constexpr const char* kGraphName = "random_net";
constexpr const char* kOracleGraphName = "random_net_oracle";
constexpr uint32_t kOracleSeed = 81;

// The library logs to standard output: captured per call, so that the
// harness can read it and the fuzzer's own output stays readable.
std::string captured(int32_t& status, int32_t (*call)(BremAdaptor_GraphHandle_t), BremAdaptor_GraphHandle_t graph) {
    ::testing::internal::CaptureStdout();
    status = call(graph);
    return ::testing::internal::GetCapturedStdout();
}

void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// Errors are logged (and captured) so that refusals can be checked.
void set_log_level() {
    int logger = 0;
    BremAdaptor_set_logger(&logger, 0, 1);
}

// Adds every operation and generates; false when the library refuses one.
bool build(BremAdaptor_GraphHandle_t graph, brem_fuzz_network& net) {
    for (brem_test::host_op& op : net.ops()) {
        if (BremAdaptor_add_node(graph, op.config()) != BREM_ADAPTOR_SUCCESS) {
            return false;
        }
    }
    return BremAdaptor_graph_generate(graph) == BREM_ADAPTOR_SUCCESS;
}

// A NOP whose output has another shape than its input: a view of part of it
// (the channels kept after a convolution's output channels were padded) or
// of its bytes under another shape, which the evaluator copies value by
// value in logical order instead.
bool has_viewing_nop(const zun_nn_graph& graph) {
    zun_nn_node_list nops;
    if (graph.get_op_nodes(nops, NOP) != 0) {
        return false;
    }
    for (const zun_nn_node* node : nops) {
        const zun_nn_tensor* in = node->get_tensor(ZUN_NN_PORT_INPUT, 0);
        const zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (in != nullptr && out != nullptr && in->shape() != out->shape()) {
            return true;
        }
    }
    return false;
}

// The oracle's answer is a finding unless it met a node the evaluator cannot
// evaluate (of the graph as generated, or one the graph stages made).
bool oracle_cannot_evaluate(const std::string& answer, const zun_nn_graph& after) {
    return answer.rfind("graph as generated: ", 0) == 0 || zun_test_numeric_oracle::unevaluable(answer) ||
           has_viewing_nop(after);
}

// A second build of the network, configured as the compiled one, on which
// the numeric oracle runs the graph stages (in place).
void check_numbers(brem_fuzz_network& net, const BremAdaptor_Config_t& version) {
    BremAdaptor_GraphHandle_t graph = nullptr;
    if (BremAdaptor_init(kOracleGraphName, &graph) != BREM_ADAPTOR_SUCCESS) {
        std::abort();
    }
    ::testing::internal::CaptureStdout();
    std::string answer;
    bool skip = false;
    if (build(graph, net) && BremAdaptor_set_config(graph, 1, &version) == BREM_ADAPTOR_SUCCESS) {
        zun_nn_graph* built = brem_adaptor_to_zun::find_graph(graph);
        const zun_nn_compiler_ixo* compiler = built != nullptr ? brem_zun_to_ixo::get_compiler(built) : nullptr;
        answer = compiler != nullptr ? zun_test_numeric_oracle::check(*built, *compiler, kOracleSeed)
                                     : "no graph or no compiler behind the handle";
        skip = built != nullptr && oracle_cannot_evaluate(answer, *built);
    } else {
        answer = "a second build of the network was refused";
    }
    ::testing::internal::GetCapturedStdout();
    // The oracle's compiler takes over the configured compiler's properties,
    // the log level among them, which is process-wide.
    set_log_level();
    if (!answer.empty() && !skip) {
        fail("the graph stages change the numbers", answer);
    }
    if (BremAdaptor_deinit(graph) != BREM_ADAPTOR_SUCCESS) {
        std::abort();
    }
}

void compile(brem_fuzz_network& net) {
    BremAdaptor_GraphHandle_t graph = nullptr;
    if (BremAdaptor_init(kGraphName, &graph) != BREM_ADAPTOR_SUCCESS) {
        std::abort();
    }
    bool built = true;
    for (brem_test::host_op& op : net.ops()) {
        ::testing::internal::CaptureStdout();
        const int32_t status = BremAdaptor_add_node(graph, op.config());
        const std::string log = ::testing::internal::GetCapturedStdout();
        if (!fuzz_util::documented_status(status)) {
            fail("undocumented add_node status", std::to_string(status));
        }
        if (status != BREM_ADAPTOR_SUCCESS) {
            if (log.find(op.config()->name) == std::string::npos) {
                fail("a refused operation's log does not name it", op.config()->name + std::string("\n") + log);
            }
            built = false;
            break;
        }
    }
    int32_t status = BREM_ADAPTOR_SUCCESS;
    std::string log;
    if (built) {
        log = captured(status, BremAdaptor_graph_generate, graph);
        built = status == BREM_ADAPTOR_SUCCESS;
    }
    BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
    if (BremAdaptor_set_config(graph, 1, &version) != BREM_ADAPTOR_SUCCESS) {
        std::abort();
    }
    if (built) {
        log = captured(status, BremAdaptor_finalize, graph);
        if (!fuzz_util::documented_status(status)) {
            fail("undocumented finalize status", std::to_string(status));
        }
        if (status != BREM_ADAPTOR_SUCCESS && log.find("ERROR") == std::string::npos) {
            fail("a refused compile logs no error", log);
        }
        if (status == BREM_ADAPTOR_SUCCESS) {
            uint32_t size = 0;
            if (BremAdaptor_serialize_size(graph, &size) != BREM_ADAPTOR_SUCCESS) {
                std::abort();
            }
            std::vector<uint8_t> bytes(size);
            if (BremAdaptor_serialize(graph, bytes.data(), size) != BREM_ADAPTOR_SUCCESS) {
                std::abort();
            }
            // The reader's faults include layers whose dimensions disagree.
            const zun_test_ixo_model model = zun_test_read_ixo(bytes);
            if (!model.faults.empty()) {
                fail("the model binary breaks the format or its layers' dimensions disagree", model.faults_text());
            }
        }
    }
    if (BremAdaptor_deinit(graph) != BREM_ADAPTOR_SUCCESS) {
        std::abort();
    }
    if (built && status == BREM_ADAPTOR_SUCCESS) {
        check_numbers(net, version);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz_util::enter_fresh_working_folder("brem_adaptor_compile_fuzz");
    set_log_level();
    fuzz_util::silence_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_util::byte_source in(data, size);
    brem_fuzz_network net(in);
    compile(net);
    fuzz_util::check_and_clear_working_folder();
    return 0;
}
