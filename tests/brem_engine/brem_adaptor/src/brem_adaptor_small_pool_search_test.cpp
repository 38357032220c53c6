// Small networks of many layers whose scratch pools the memory planner's
// search once spent many seconds on: each compiles through the C API within
// a bound far above what it needs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_cpu_timer.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::activation;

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

TEST_F(SmallPoolSearch, ReduceClipsAndConvolutionsCompileQuickly) {
    const zun_test_cpu_timer timer;
    ASSERT_NO_FATAL_FAILURE(expect_compiles(reduce_clips_and_convolutions()));
    const double seconds = timer.seconds();
    EXPECT_LT(seconds, 5.0);
}

}  // namespace
