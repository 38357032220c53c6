// Deep networks compiled the way hosts compile them: on a worker thread with
// a small stack, where a walk that recursed along the graph's depth ran out
// of stack, and in time that grows with the layer count, not its square.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_small_stack.h"

namespace {

using brem_test::networks::kOk;

constexpr size_t kWorkerStack = 512 * 1024;

class DeepChains : public brem_test::networks::refusal_test {
protected:
    // Builds the network on the fixture's graph and compiles it at version 4
    // on a thread with a small stack; the first failing status.
    template <typename Network>
    int32_t compile_on_small_stack(Network& network) {
        int32_t status = -1;
        const bool ran = zun_test_run_on_stack(kWorkerStack, [&] {
            zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
            const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
            status = network.build(mGraph);
            if (status == kOk) {
                status = BremAdaptor_set_config(mGraph, 1, &version);
            }
            if (status == kOk) {
                status = BremAdaptor_finalize(mGraph);
            }
            mLog = capture.take();
        });
        EXPECT_TRUE(ran) << "no thread of that stack";
        return status;
    }
};

// input -> 10,000 FLOAT32 ReLUs -> output. Every ReLU but the last may work
// in place on its input: each asks who owns the buffer it reads and how many
// read it, along the run of in-place ReLUs before it, which once cost the
// square of the chain's length: 2,000 ReLUs took 8 seconds of a sanitizer
// build and 10,000 would take minutes, where now they take about 3. The
// in-place runs end every 101 links.
TEST_F(DeepChains, FloatReluChainOfTenThousandCompilesOnASmallStack) {
    constexpr double kSecondsAllowed = 60;
    zun_test_relu_chain_net net;
    net.data_type = BREM_ADAPTOR_DATATYPE_FLOAT_32;
    net.relus = 10000;
    net.height = net.width = 4;
    net.channels = 2;
    zun_test_host_relu_chain chain(net);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(compile_on_small_stack(chain), kOk) << mLog;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), kSecondsAllowed);
    const zun_test_ixo_model read = model();
    EXPECT_EQ(read.faults_text(), "");
    EXPECT_EQ(read.graph_layers, net.relus);
}

}  // namespace
