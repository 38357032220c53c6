// The name and description every generic rewrite is built with: the stage
// names snapshot files after the one and logs the other.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_transform_rows.h"
#include "transforms/generic/canonicalize/zun_nn_graph_transform_clone_shared_tensors.h"
#include "transforms/generic/folding/zun_nn_graph_transform_activation_gelu.h"
#include "transforms/generic/folding/zun_nn_graph_transform_activation_hardsigmoid.h"
#include "transforms/generic/folding/zun_nn_graph_transform_activation_hswish.h"
#include "transforms/generic/layout/zun_nn_graph_transform_ixo_shape_transpose.h"
#include "transforms/generic/layout/zun_nn_graph_transform_layout_transpose_insertion.h"
#include "transforms/generic/layout/zun_nn_graph_transform_reinterpret_dim.h"
#include "transforms/generic/padding/zun_nn_graph_transform_ceil_mode.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_channel_multiplier.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dwconv.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_pad.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_slice.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_squeeze.h"

namespace {

// One rewrite with the two texts it must carry. The row holds a maker instead of an object, so the
// test case builds its own instance when it runs.
struct name_row {
    const char* name;
    zun_test_transform_maker transform;
    const char* info;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// name_row. Without it a failing row would be printed as raw bytes.
void PrintTo(const name_row& row, std::ostream* os) { *os << row.name; }

// The fixture adds no state of its own; it exists because TEST_P needs a class that supplies
// GetParam().
class GenericRewriteNameTest : public ::testing::TestWithParam<name_row> {};

TEST_P(GenericRewriteNameTest, IsBuiltEnabledWithItsNameAndInfo) {
    const name_row& row = GetParam();
    // Held through the base class, so the checks use just the common interface and the rewrite is
    // also destroyed through it.
    std::unique_ptr<zun_nn_graph_transform_base> transform = row.transform();
    // Has to stop the test, since the lines below dereference the pointer.
    ASSERT_NE(transform, nullptr);
    EXPECT_EQ(transform->name(), row.name);
    EXPECT_EQ(transform->info(), row.info);
    // Nothing has called enable_transform yet, so this sees the state the constructor left. A
    // rewrite that starts disabled does not belong in this table.
    EXPECT_TRUE(transform->is_enabled());
}

// Shortens the rows below. There are no arguments to deduce T from, so each row names its rewrite
// class explicitly.
template <class T>
zun_test_transform_maker of() {
    return zun_test_make_transform<T>();
}

// The texts are compared exactly as they stand, spelling and spaces included, so rewording one in
// a rewrite means changing its row as well. Row names also become test names, where googletest
// accepts only letters, digits and underscores and wants each name once. "dynamic pad" contains a
// space, which is why the generator at the end passes the name through zun_test_name instead of
// returning it unchanged. A new rewrite needs its include above and one row here; the test body
// stays the same.
INSTANTIATE_TEST_SUITE_P(
    Rows, GenericRewriteNameTest,
    ::testing::Values(name_row{"fold_gelu", of<zun_nn_graph_transform_activation_gelu>(),
                               "fold gelu subgraph to single gelu op node"},
                      name_row{"fold_hardsigmoid", of<zun_nn_graph_transform_activation_hardsigmoid>(),
                               "fold hardsigmoid subgraph to single hardsigmoid op node"},
                      name_row{"fold_hswish", of<zun_nn_graph_transform_activation_hswish>(),
                               "fold hswish subgraph to single hswish op node"},
                      name_row{"ceil_mode", of<zun_nn_graph_transform_ceil_mode>(),
                               "adjust padding so that output shape is equal to taking the ceiling"},
                      name_row{"depthwise_channel_mutlipler_2_conv", of<zun_nn_graph_transform_channel_multiplier>(),
                               "turn depthconv with channel multipler (for 1 input channel) into normal conv"},
                      name_row{"conv_2_depthwise_conv", of<zun_nn_graph_transform_dwconv>(),
                               "convert conv with group = input channel to depthwise conv"},
                      name_row{"clone_shared_tensors", of<zun_nn_graph_transform_clone_shared_tensors>(),
                               "clone shared constant tensors"},
                      name_row{"dynamic pad", of<zun_nn_graph_transform_dynamic_pad>(),
                               "transform padding with dynamic axis to normal zun padding"},
                      name_row{"slice_v2_to_v1", of<zun_nn_graph_transform_dynamic_slice>(),
                               "replaces slice v2 op def with slice v1 op def"},
                      name_row{"dynamic_to_static_squeeze_unsqueeze", of<zun_nn_graph_transform_dynamic_squeeze>(),
                               "replaces dynamic squeeze/unsqueeze op defs with static squeeze/unsqueeze op defs"},
                      name_row{"shape_transpose", of<zun_nn_graph_transform_ixo_shape_transpose>(),
                               "insert shape transpose with permutation for tflite/ostrale model"},
                      name_row{"layout_transposed", of<zun_nn_graph_transform_layout_transpose_insertion>(),
                               "insert layout transpose to align with runtime op behavior"},
                      name_row{"reinterpret_dim", of<zun_nn_graph_transform_reinterpret_dim>(),
                               "swapping H and W dimensions"}),
    [](const ::testing::TestParamInfo<name_row>& info) { return zun_test_name(info.param.name); });

}  // namespace
