#ifndef ZUN_TEST_MATRIX_TARGETS_H
#define ZUN_TEST_MATRIX_TARGETS_H

// A GEMM or MATMUL node "op" of zun_test_single_op set up for its lowering
// target: p0 (2, 4) times p1 (4, 3) into (2, 3), optionally with a constant
// INT32 bias p2 of 3, for the given model type, the producer of every dynamic
// operand already mapped.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

struct zun_test_matrix_desc {
    bool a_constant = false;
    bool b_constant = true;
    bool bias = true;
    uint32_t model_type = 0;
};

template <class Target>
class zun_test_matrix_target : public ::testing::Test {
protected:
    void build(zun_nn_op_type op, const zun_test_matrix_desc& desc, int index = 0) {
        ASSERT_EQ(env.compiler.set_property(IXO_TARGET_MODEL_TYPE, desc.model_type), ZUN_NN_SUCCESS);
        std::vector<zun_test_operand> inputs = {{{2, 4}, desc.a_constant}, {{4, 3}, desc.b_constant}};
        if (desc.bias) {
            inputs.push_back({{3}, true, ZUN_NN_INT32});
        }
        target = env.single_op_target<Target>(graph, op, inputs, {{2, 3}, false}, index);
        ASSERT_NE(target, nullptr);
        // Not offloaded: no header flag from the implementation.
        dynamic_cast<zun_nn_target_info_ixo&>(*graph["op"]->target_info()).set_implementation(0);
    }

    ixo_tensor* record(const char* producer) { return env.record_of(*graph[producer]); }

    zun_test_lowering env;
    zun_test_graph graph;
    std::unique_ptr<Target> target;
};

#endif
