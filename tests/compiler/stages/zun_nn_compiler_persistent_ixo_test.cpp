/*
 * Tests a compile stage that sets the persistent flag on the output tensors of recurrent and
 * similar stateful operations, and of any operation annotated as incremental. The table runs one
 * operation per row in a short chain and checks that its neighbours stay unmarked; the last test
 * takes away an annotation or an output tensor and expects an error.
 */
#include "compiler/stages/zun_nn_compiler_persistent_ixo.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using zun_test_stages::chain_graph;
using zun_test_stages::info;

// Reads the flag from output 0, which graph inputs have as well, so the helper also works on "in".
bool persistent(const zun_test_graph& g, const char* name) {
    return (g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->flag() & ZUN_NN_TENSOR_FLAG_PERSISTENT) != 0;
}

struct persistent_case {
    zun_nn_op_type op;
    bool incremental;
    bool persistent;
};

// The suffix tells the two CONV2D rows apart, which differ only in the incremental flag.
void PrintTo(const persistent_case& c, std::ostream* os) {
    *os << zun_test_op_name(c.op) << (c.incremental ? "_incremental" : "");
}

class PersistentBuffers : public ::testing::TestWithParam<persistent_case> {
protected:
    zun_test_compiler compiler;
    zun_nn_compiler_persistent_ixo stage{compiler};
};

// in -> p -> r(RELU) -> out: only p's output may become persistent.
TEST_P(PersistentBuffers, MarksStateAndIncrementalOutputs) {
    const persistent_case& c = GetParam();
    zun_test_graph g = chain_graph({{"p", c.op, 1}, {"r", RELU, 1}});
    ASSERT_TRUE(g);
    // The flag is set on the annotation after the chain is built and must be in place before
    // compile() reads it.
    info(g, "p").incremental() = c.incremental;
    EXPECT_EQ(stage.name(), "config_persistent_buffers");
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(persistent(g, "p"), c.persistent);
    EXPECT_FALSE(persistent(g, "r"));
    EXPECT_FALSE(persistent(g, "in"));
}

// The first six operations are marked without the incremental flag. CONV2D shows both sides:
// unmarked without it, marked with it.
INSTANTIATE_TEST_SUITE_P(Stage, PersistentBuffers,
                         ::testing::Values(persistent_case{RNN, false, true}, persistent_case{GRU, false, true},
                                           persistent_case{LSTM, false, true}, persistent_case{FRAMER, false, true},
                                           persistent_case{LSTM_IXO, false, true},
                                           persistent_case{GRU_IXO, false, true},
                                           persistent_case{CONV2D, false, false},
                                           persistent_case{NOP, false, false}, persistent_case{RELU, true, true},
                                           persistent_case{CONV2D, true, true}),
                         zun_test_printed_name());

TEST(PersistentBuffersFaults, AnOpNodeWithoutAnnotationOrOutputFails) {
    zun_test_compiler compiler;
    zun_nn_compiler_persistent_ixo stage(compiler);
    // init() and cleanup() succeed without a graph, and the stage can still compile after
    // cleanup().
    EXPECT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);

    zun_test_graph g = chain_graph({{"l", LSTM, 1}, {"r", RELU, 1}});
    ASSERT_TRUE(g);
    g["r"]->set_target_info(nullptr);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(persistent(g, "l"));  // marked before the walk stopped

    zun_test_graph h = chain_graph({{"r", RELU, 1}});
    ASSERT_TRUE(h);
    ASSERT_EQ(h.graph->remove_edge(*h["r"], 0, *h["out"], 0), ZUN_NN_SUCCESS);
    // The RELU keeps its annotation here, so the missing output tensor alone causes the error.
    h["r"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(stage.compile(*h.graph), ZUN_NN_ERR_INVALID);
}

}  // namespace
