// A NOP moves no data: wherever the memory plan places its input, a graph
// input or output among them, its output lies on the same bytes. A network
// with a FLOAT32 graph input whose converted tensor is itself a graph output
// and also feeds a pool (tests/data/float-data/, README there) once had its
// pool's NOP read the float input's bytes as its INT8 operand.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_host_records_file.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

zun_test_host_records_file float_data_file(const std::string& name) {
    return zun_test_host_records_file::read(std::string(ZUN_TEST_DATA_DIR) + "/float-data/" + name + ".json");
}

class NopSharedMemoryCompile : public brem_test::networks::refusal_test {};

// FLOAT32 x [1,2,1,2] -> CONVERT (INT8, 0.05, offset -5) -> t2, a graph
// output; the sum of t2 over its last axis -> t3; MAX_POOL 1x1 of t2 onto
// 0.025 -> t5; version 0. The binary reads back whole, and no NOP of it
// reads other bytes than it writes.
TEST_F(NopSharedMemoryCompile, FloatInputNetworkKeepsEveryNopOnItsInput) {
    const zun_test_host_records_file file = float_data_file("nop_off_input_159915");
    ASSERT_EQ(file.error(), "");
    ASSERT_EQ(compile(file.host_ops(), file.config()), brem_test::networks::kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_EQ(read.faults_text(), "");
    EXPECT_EQ(read.nop_faults, std::vector<std::string>{});
    EXPECT_GE(read.graph_layers, 1u);
}

class NopSharedMemoryValues : public brem_test::staged_graph_test {};

// The pool's output as the host means it, on the graph as generated and
// after the graph stages. x = (0.3, -0.47, 1.26, -2.0): on 0.05, offset -5,
// x1 = -0.47 is -9.4 steps, rounded to -9 (stored -4): -0.45; the 1x1 max
// keeps it, and on 0.025, offset -5, it is -18 steps (stored -13): -0.45.
// The others: 0.3 is 6 steps of 0.05 and 12 of 0.025; 1.26 is 25.2 -> 25
// steps (1.25), 50 of 0.025 (stored 55); -2.0 is -40 steps (-2.0), -80 of
// 0.025 (stored -75). Nothing saturates.
TEST_F(NopSharedMemoryValues, PoolOutputIsTheHostValue) {
    const zun_test_host_records_file file = float_data_file("nop_off_input_159915");
    ASSERT_EQ(file.error(), "");
    ASSERT_NO_FATAL_FAILURE(stage(file.host_ops(), file.config()));
    expect_both_give({{"t1", {0.3, -0.47, 1.26, -2.0}}}, "t5", {{0, 0.3}, {1, -0.45}, {2, 1.25}, {3, -2.0}});
}

}  // namespace
