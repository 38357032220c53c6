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
// tests accepts (every layer's tensor indices in range among its checks).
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

#include "fuzz/brem_adaptor_compile_fuzz_network.h"
#include "fuzz/fuzz_util.h"
#include "include/BremAdaptor.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

constexpr const char* kGraphName = "random_net";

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
            const zun_test_ixo_model model = zun_test_read_ixo(bytes);
            if (!model.faults.empty()) {
                fail("the model binary breaks the format", model.faults_text());
            }
        }
    }
    if (BremAdaptor_deinit(graph) != BREM_ADAPTOR_SUCCESS) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz_util::enter_fresh_working_folder("brem_adaptor_compile_fuzz");
    // Errors are logged (and captured) so that refusals can be checked.
    int logger = 0;
    BremAdaptor_set_logger(&logger, 0, 1);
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
