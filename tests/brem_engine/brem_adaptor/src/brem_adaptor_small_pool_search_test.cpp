// Small networks of many layers whose scratch pools the memory planner's
// search once spent many seconds on: each compiles through the C API within
// a bound far above what it needs.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_cpu_timer.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::activation;
using brem_test::networks::kOk;

class SmallPoolSearch : public brem_test::networks::refusal_test {};

// INT8 input [1, 1, 1, 1] -> minimum over the rows -> 3 clips -> 24 chained
// one-filter 1x1 convolutions -> output.
std::vector<host_op> reduce_clips_and_convolutions() {
    std::vector<host_op> ops{brem_test::graph_input(activation(1, "t1", {1, 1, 1, 1}))};
    host_op reduce = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_2, "min", activation(1, "t1", {1, 1, 1, 1}),
                                      activation(2, "t2", {1, 1, 1, 1}));
    reduce.property(brem_test::int_property(0, {1})).property(brem_test::int_property(1, {1}));
    ops.push_back(reduce);
    uint32_t id = 2;
    for (uint32_t k = 1; k <= 3; ++k, ++id) {
        host_op clip = brem_test::unary(BREM_ADAPTOR_OP_CLIP, "clip" + std::to_string(k),
                                        activation(id, "t" + std::to_string(id), {1, 1, 1, 1}),
                                        activation(id + 1, "t" + std::to_string(id + 1), {1, 1, 1, 1}));
        clip.property(brem_test::float_property(0, {-0.5f})).property(brem_test::float_property(1, {0.5f}));
        ops.push_back(clip);
    }
    for (uint32_t k = 1; k <= 24; ++k, ++id) {
        host_tensor weight(100 + k, "w" + std::to_string(k), brem_test::networks::kInt8, {1, 1, 1, 1});
        weight.constant(std::vector<int8_t>{static_cast<int8_t>(k % 2 == 0 ? 2 : -3)}).per_tensor(0.01f, 0, 8);
        host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv" + std::to_string(k));
        conv.input(activation(id, "t" + std::to_string(id), {1, 1, 1, 1}))
            .input(weight)
            .output(activation(id + 1, "t" + std::to_string(id + 1), {1, 1, 1, 1}));
        conv.property(brem_test::int_property(0, {1, 1}))
            .property(brem_test::int_property(1, {0, 0, 0, 0}))
            .property(brem_test::int_property(3, {1, 1}));
        ops.push_back(conv);
    }
    ops.push_back(brem_test::graph_output(activation(id, "t" + std::to_string(id), {1, 1, 1, 1})));
    return ops;
}

// Processor time of a fixed amount of work of the search's kind (small
// allocations filed in a tree and walked), taken in the same process: the
// yardstick of the bound below, which a fixed number of seconds would make
// hold on a fast machine and fail on a slow or shared one for the same code.
double yardstick_seconds() {
    const zun_test_cpu_timer timer;
    std::map<uint32_t, std::vector<uint32_t>> filed;
    uint32_t x = 1;
    uint64_t walked = 0;
    for (uint32_t round = 0; round < 4; ++round) {
        filed.clear();
        for (uint32_t i = 0; i < 100000; ++i) {
            x = x * 1664525u + 1013904223u;
            filed[x % 4096].push_back(x);
        }
        for (const auto& entry : filed) {
            walked += entry.second.size();
        }
    }
    EXPECT_EQ(walked, 400000u);
    return timer.seconds();
}

TEST_F(SmallPoolSearch, ReduceClipsAndConvolutionsCompileQuickly) {
    const double yardstick = yardstick_seconds();
    const zun_test_cpu_timer timer;
    ASSERT_NO_FATAL_FAILURE(expect_compiles(reduce_clips_and_convolutions()));
    const double seconds = timer.seconds();
    // About 5.5 yardsticks, 6.5 on cores shared with other test programs.
    EXPECT_LT(seconds, 12.0 * yardstick) << "the yardstick took " << yardstick << " s";
}

// Three INT16 inputs (one [1, 12, 3, 7] and two [1, 7], two of them also
// outputs); ReLUs and a fully connected layer branching off the third, then a
// chain of 20 ReLUs: 28 layers, 12 graph outputs, at version 5. Most of the
// scratch pool lives across most of the layers, so each trial of the search
// walks rectangles filed under many crowded layers: about 3 seconds of a
// sanitizer build, where merging those layers' runs on every walk took 9.
std::vector<host_op> relu_chain_with_many_outputs() {
    const auto map = [](uint32_t id, brem_test::dims_t dims) {
        host_tensor t(id, "t" + std::to_string(id), BREM_ADAPTOR_DATATYPE_INT_16, std::move(dims));
        t.per_tensor(0.001f, 0, 16);
        return t;
    };
    const auto relu = [&](const char* name, uint32_t from, uint32_t to, brem_test::dims_t dims) {
        return brem_test::unary(BREM_ADAPTOR_OP_RELU, name, map(from, dims), map(to, dims));
    };
    const brem_test::dims_t row = {1, 7};
    std::vector<host_op> ops{brem_test::graph_input(map(1, {1, 12, 3, 7})), brem_test::graph_input(map(2, row)),
                             brem_test::graph_input(map(3, row))};
    ops.push_back(relu("r4", 3, 4, row));
    ops.push_back(relu("r5", 3, 5, row));
    ops.push_back(relu("r6", 3, 6, row));
    ops.push_back(relu("r7", 4, 7, row));
    ops.push_back(relu("r8", 4, 8, row));
    host_tensor weight(9, "c9", brem_test::networks::kInt8, {2, 7});
    weight.constant(std::vector<int8_t>{1, -2, 3, -4, 5, -6, 7, -7, 6, -5, 4, -3, 2, -1}).per_tensor(0.01f, 0, 8);
    host_tensor bias(10, "b10", BREM_ADAPTOR_DATATYPE_INT_32, {2});
    bias.constant(std::vector<int32_t>{100, -100}).per_tensor(0.00001f, 0, 32);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc");
    fc.input(map(3, row)).input(weight).input(bias).output(map(11, {1, 2}));
    fc.property(brem_test::int_property(0, {0}));
    ops.push_back(fc);
    ops.push_back(relu("r12", 8, 12, row));
    ops.push_back(relu("r13", 11, 13, {1, 2}));
    for (uint32_t id = 14; id <= 33; ++id) {
        const std::string name = "r" + std::to_string(id);
        ops.push_back(relu(name.c_str(), id == 14 ? 12 : id - 1, id, row));
    }
    for (uint32_t id : {1u, 2u, 4u, 5u, 6u, 7u, 8u, 12u, 14u, 33u}) {
        ops.push_back(brem_test::graph_output(map(id, id == 1 ? brem_test::dims_t{1, 12, 3, 7} : row)));
    }
    ops.push_back(brem_test::graph_output(map(11, {1, 2})));
    ops.push_back(brem_test::graph_output(map(13, {1, 2})));
    return ops;
}

// The chain's processor time differs several-fold between machines (and
// with what shares their cores), far more than the search's own cost does:
// it is held to the reduce-and-convolutions network compiled just before it
// in the same process. The chain takes about 2.3 times as long as that
// network; merging the crowded layers' runs on every walk tripled it, to
// about 7. On two cores shared with the other test programs the ratio was
// seen at 3.9 for the same code, so the bound sits between the two.
TEST_F(SmallPoolSearch, ReluChainWithManyOutputsCompilesQuickly) {
    const zun_test_cpu_timer reference_timer;
    ASSERT_NO_FATAL_FAILURE(expect_compiles(reduce_clips_and_convolutions()));
    const double reference = reference_timer.seconds();
    release(mGraph);
    mGraph = nullptr;
    ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), kOk);

    const zun_test_cpu_timer timer;
    ASSERT_EQ(compile(relu_chain_with_many_outputs(),
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5}, {BREM_ADAPTOR_CONFIG_BN_FOLD, 1}}),
              kOk)
        << mLog;
    const double seconds = timer.seconds();
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_EQ(read.graph_layers, 28u);
    EXPECT_LT(seconds, 5.0 * reference) << "the reference network took " << reference << " s";
}

}  // namespace
