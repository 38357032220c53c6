#ifndef ZUN_TEST_ROI_H
#define ZUN_TEST_ROI_H

// Shared pieces of the region-of-interest and alignment transform tests: a
// compiler carrying chosen options, the accelerator annotations of kit nodes
// (implementation number, in-place flag), shape annotations, and regions with
// their sub/super links written by hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_data_roi.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

namespace zun_test_roi {

// A compiler whose listed options have the listed values.
inline std::unique_ptr<zun_test_compiler> compiler_with(
    std::initializer_list<std::pair<uint32_t, uint32_t>> options) {
    auto compiler = std::make_unique<zun_test_compiler>();
    for (const auto& option : options) {
        EXPECT_EQ(compiler->set_property(option.first, option.second), ZUN_NN_SUCCESS) << option.first;
    }
    return compiler;
}

inline zun_nn_target_info_ixo* accelerator_info(const zun_test_graph& g, const std::string& name) {
    zun_nn_node* node = g[name];
    return node != nullptr ? dynamic_cast<zun_nn_target_info_ixo*>(node->target_info()) : nullptr;
}

// The implementation number the offload test reads (CONV2D and plain pools:
// 2 is offloaded; fused convolutions: 5 to 7).
inline void set_implementation(const zun_test_graph& g, const std::string& name, uint32_t implementation) {
    zun_nn_target_info_ixo* info = accelerator_info(g, name);
    ASSERT_NE(info, nullptr) << name;
    info->set_implementation(implementation);
}

inline void set_inplace(const zun_test_graph& g, const std::string& name, bool inplace) {
    zun_nn_target_info_ixo* info = accelerator_info(g, name);
    ASSERT_NE(info, nullptr) << name;
    info->inplace() = inplace;
}

// Operator port 0 (the data input of windowed operators) read as (N, C, H, W)
// in tensor order.
inline void annotate_input(const zun_test_graph& g, const std::string& name) {
    zun_nn_shape_annotation annotation;
    annotation.set_default(4);
    ASSERT_NE(g[name], nullptr) << name;
    ASSERT_EQ(g[name]->set_shape_annotation(0, annotation), ZUN_NN_SUCCESS) << name;
}

// Output 0 of `part` becomes a region of output 0 of `whole`, as the
// transforms record it: the regions, then the sub tensor on the whole's list
// and the super tensor on the part.
inline void as_region(const zun_test_graph& g, const std::string& whole, const std::string& part,
                      const zun_nn_data_roi& regions) {
    ASSERT_NE(g[whole], nullptr) << whole;
    ASSERT_NE(g[part], nullptr) << part;
    zun_nn_tensor* w = g[whole]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* p = g[part]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(w, nullptr) << whole;
    ASSERT_NE(p, nullptr) << part;
    p->storage().regions = regions;
    ASSERT_EQ(w->add_sub_tensor(p), ZUN_NN_SUCCESS);
    ASSERT_EQ(p->add_super_tensor(w), ZUN_NN_SUCCESS);
}

// `logged` null: no line of `log` holds `topic`; otherwise exactly one does,
// and it holds "ERROR: " followed by `logged`.
inline void expect_error_line(const std::string& log, const std::string& topic, const char* logged) {
    const std::vector<std::string> lines = zun_test_lines_with(log, topic);
    if (logged == nullptr) {
        EXPECT_TRUE(lines.empty()) << log;
        return;
    }
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines.front().find(std::string("ERROR: ") + logged), std::string::npos) << lines.front();
}

// A transform that needs compiler state, run without a compiler on the graph
// `build` makes: 5, one error line saying so, the graph untouched.
inline void expect_refused_without_compiler(zun_nn_graph_transform_base& transform,
                                            const zun_test_movement::graph_builder& build) {
    zun_test_log_capture capture;
    zun_test_movement::expect_transformed(transform, build, nullptr, ZUN_NN_ERR_INVALID, false);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "no compiler").size(), 1u);
}

}  // namespace zun_test_roi

#endif
