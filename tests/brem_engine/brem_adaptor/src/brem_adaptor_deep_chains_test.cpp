// Deep networks compiled the way hosts compile them: on a worker thread with
// a small stack, where a walk that recursed along the graph's depth ran out
// of stack, and in time that grows with the layer count, not its square.

#include <gtest/gtest.h>

#include <cstdint>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_small_stack.h"
#include "tests/common/zun_test_cpu_timer.h"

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

    // input -> `relus` ReLUs of [1, 4, 4, 2] -> output, compiled on a small
    // stack; the model reads back whole, one layer per ReLU.
    void expect_relu_chain_compiles(int32_t data_type, uint32_t relus) {
        zun_test_relu_chain_net net;
        net.data_type = data_type;
        net.relus = relus;
        net.height = net.width = 4;
        net.channels = 2;
        zun_test_host_relu_chain chain(net);
        ASSERT_EQ(compile_on_small_stack(chain), kOk) << mLog;
        const zun_test_ixo_model read = model();
        EXPECT_EQ(read.faults_text(), "");
        EXPECT_EQ(read.graph_layers, relus);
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
    const zun_test_cpu_timer timer;
    expect_relu_chain_compiles(BREM_ADAPTOR_DATATYPE_FLOAT_32, 10000);
    EXPECT_LT(timer.seconds(), kSecondsAllowed);
}

// input -> 5,000 INT8 ReLUs -> output. Fixed-point ReLUs become element-wise
// additions whose layouts are chosen together: the search, the traversals and
// the memory plan all follow the chain, and none may deepen the stack with it.
TEST_F(DeepChains, Int8ReluChainOfFiveThousandCompilesOnASmallStack) {
    expect_relu_chain_compiles(BREM_ADAPTOR_DATATYPE_INT_8, 5000);
}

// input -> `kChainBeforeConv` INT8 ReLUs -> 3 x 3 convolution -> output.
// The ReLUs become element-wise additions; choosing the convolution's
// implementation asks whether its input is likely in the accelerator's
// channel layout, which looks up through every element-wise producer.
constexpr uint32_t kChainBeforeConv = 1500;

TEST_F(DeepChains, ConvolutionBehindALongReluChainCompilesOnASmallStack) {
    using brem_test::networks::activation;
    const brem_test::dims_t dims = {1, 8, 8, 8};
    std::vector<brem_test::host_op> ops{brem_test::graph_input(activation(1, "t1", dims))};
    for (uint32_t k = 1; k <= kChainBeforeConv; ++k) {
        ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu" + std::to_string(k),
                                       activation(k, "t" + std::to_string(k), dims),
                                       activation(k + 1, "t" + std::to_string(k + 1), dims)));
    }
    const brem_test::host_tensor last = activation(kChainBeforeConv + 1, "t" + std::to_string(kChainBeforeConv + 1), dims);
    const brem_test::host_tensor out = activation(kChainBeforeConv + 2, "conv_out", dims);
    ops.push_back(brem_test::networks::padded_conv(
        "conv", last, brem_test::networks::conv_weight(kChainBeforeConv + 3, "conv_w", 8, 8, false),
        brem_test::networks::conv_bias(kChainBeforeConv + 4, "conv_b", 8, false), out, 1));
    ops.push_back(brem_test::graph_output(out));
    int32_t status = -1;
    ASSERT_TRUE(zun_test_run_on_stack(kWorkerStack, [&] {
        status = compile(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}});
    }));
    ASSERT_EQ(status, kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_EQ(read.faults_text(), "");
    EXPECT_GE(read.graph_layers, kChainBeforeConv + 1);
}

}  // namespace
