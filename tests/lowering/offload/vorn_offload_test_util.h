#ifndef VORN_OFFLOAD_TEST_UTIL_H
#define VORN_OFFLOAD_TEST_UTIL_H

// Checkers and factory nodes for the offload check tests: windowed operators
// (convolutions, transposed convolutions, pools) with tensors of chosen
// shapes and types, identity shape annotations and property records, and
// the answer of a check together with what it logged.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_shape_annotation.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace zun_test {

// A version-4 checker, or one that reads limits a test made.
class offload_v4 : public vorn_offload_v4 {
public:
    offload_v4() { init(4); }
    explicit offload_v4(const vorn_limits* limits) { mLimits = limits; }
};

// What a check answered and logged (everything down to info level).
struct offload_answer {
    int status = -1;
    bool offloadable = false;
    bool needs_split = false;
    bool ok = false;
    std::string log;

    // The logged lines that contain `needle`, in order.
    std::vector<std::string> lines(const std::string& needle = "") const { return zun_test_lines_with(log, needle); }
    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
};

// Runs `body` (which fills the answer's flags and returns a status) with
// the log captured.
inline offload_answer answer_of(const std::function<int(offload_answer&)>& body) {
    offload_answer a;
    a.log = log_at(zun_nn_logging::LEVEL_INFO, [&] { a.status = body(a); });
    return a;
}

// The info lines of a log that contain any of the needles, each once, in
// order.
inline std::vector<std::string> lines_with_any(const std::string& log, const std::vector<const char*>& needles) {
    std::vector<std::string> found;
    for (const std::string& line : zun_test_lines_with(log, "INFO: ")) {
        for (const char* needle : needles) {
            if (line.find(needle) != std::string::npos) {
                found.push_back(line);
                break;
            }
        }
    }
    return found;
}

// Exactly `line` among the info lines naming any of the needles, or none of
// them when `line` is empty.
inline void expect_rule_line(const offload_answer& a, const std::vector<const char*>& needles,
                             const std::string& line) {
    const std::vector<std::string> expected = line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line};
    EXPECT_EQ(lines_with_any(a.log, needles), expected) << a.log;
}

// The line a rule logs at info level, as the captured log holds it.
inline std::string info_line(const std::string& text) { return "INFO: " + text; }

// A windowed operator node from the factory: data on input port 0, a
// constant zero-filled weight on input port 1 (none for an empty shape),
// the output on output port 0; stride, dilation, kernel and padding pairs
// in its record (group too for convolution records); identity annotations
// of rank 4 on op ports 0 to 3.
struct window_desc {
    zun_nn_op_type op = CONV2D;
    zun_nn_tensor_shape input{1, 16, 32, 32};
    zun_nn_tensor_shape weight{16, 16, 3, 3};
    zun_nn_tensor_shape output{1, 16, 32, 32};
    zun_nn_data_type in_type = ZUN_NN_INT8;
    zun_nn_data_type w_type = ZUN_NN_INT8;
    zun_nn_data_type out_type = ZUN_NN_INT8;
    std::vector<int> stride{1, 1};
    std::vector<int> dilation{1, 1};
    std::vector<int> kernel{3, 3};
    std::vector<std::pair<int32_t, int32_t>> pads{{1, 1}, {1, 1}};
    int group = 1;
};

// Changes a table row makes to the default desc, and to the node built.
using desc_edit = std::function<void(window_desc&)>;
using node_edit = std::function<void(zun_nn_node&)>;
inline void no_node_edit(zun_nn_node&) {}

inline node_ptr make_window_node(const window_desc& s) {
    node_ptr node = make_default_op_node(s.op);
    if (node == nullptr) {
        return nullptr;
    }
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(s.in_type, s.input));
    if (!s.weight.empty()) {
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor(s.w_type, s.weight)));
    }
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(s.out_type, s.output));
    auto* window = dynamic_cast<zun_nn_common_interface*>(node->properties());
    auto* padding = dynamic_cast<zun_nn_padding_interface*>(node->properties());
    if (window != nullptr) {
        window->stride() = s.stride;
        window->dilation() = s.dilation;
        window->kernel() = s.kernel;
    }
    if (padding != nullptr) {
        padding->padding().type = ZUN_NN_PADDING_CUSTOM;
        padding->padding().pads = s.pads;
    }
    if (auto* conv = dynamic_cast<zun_nn_conv_properties*>(node->properties())) {
        conv->group() = s.group;
    }
    for (int port = 0; port < 4; ++port) {
        node->set_shape_annotation(port, annotation({0, 1, 2, 3}));
    }
    return node;
}

// The post-processing block of a fused node's record.
inline zun_nn_postprocess_properties* post_of(zun_nn_node& node) {
    return dynamic_cast<zun_nn_postprocess_properties*>(node.properties());
}

}  // namespace zun_test

#endif
