// An average pooling that leaves the padding out of its count refuses a
// window that holds no input element, at shape inference, whether its
// output's shape is still to be found or comes ready.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_nn_op_node_test_util.h"

namespace {

using pair_list = std::vector<std::pair<int32_t, int32_t>>;

struct window_case {
    const char* name;
    zun_nn_op_type op;
    std::vector<int32_t> input;  // N, C, H, W
    std::vector<int> kernel;
    std::vector<int> stride;
    std::vector<int> dilation;
    pair_list pads;
    bool include_padding;
    int status;
    std::vector<int32_t> output;  // on success
    const char* refusal;          // the line logged on refusal
};
void PrintTo(const window_case& c, std::ostream* os) { *os << c.name; }

const char kEmptyH0[] =
    "node p (AVGPOOL) refused: average pool window 0 along spatial axis 0 lies wholly in the padding and "
    "include_padding is false: it averages no element";

// A window of k taps d apart starts at o x stride - before; it averages no
// element when none of its taps lies in [0, in).
const window_case kCases[] = {
    // H: 4 + 3 + 2 - 2 + 1 = 8 windows; window 0 covers -3, -2.
    {"first_window_in_leading_padding", AVGPOOL, {1, 1, 4, 4}, {2, 2}, {1, 1}, {1, 1}, {{3, 2}, {0, 0}}, false,
     ZUN_NN_ERR_INVALID, {}, kEmptyH0},
    // W: 4 + 1 + 3 - 2 + 1 = 7 windows at -1 .. 5; 4 covers 3, 4 and 5
    // covers 4, 5.
    {"window_in_trailing_padding", AVGPOOL, {1, 1, 4, 4}, {2, 2}, {1, 1}, {1, 1}, {{0, 0}, {1, 3}}, false,
     ZUN_NN_ERR_INVALID, {},
     "node p (AVGPOOL) refused: average pool window 5 along spatial axis 1 lies wholly in the padding and "
     "include_padding is false: it averages no element"},
    // H of 2, two taps 3 apart from -1: -1 and 2, both outside, though the
    // window spans the input.
    {"dilated_taps_straddle_the_input", AVGPOOL, {1, 1, 2, 4}, {2, 1}, {1, 1}, {3, 1}, {{1, 1}, {0, 0}}, false,
     ZUN_NN_ERR_INVALID, {}, kEmptyH0},
    // H of 3: taps -1 and 2, the second inside.
    {"dilated_tap_inside", AVGPOOL, {1, 1, 3, 4}, {2, 1}, {1, 1}, {3, 1}, {{1, 0}, {0, 0}}, false, ZUN_NN_SUCCESS,
     {1, 1, 1, 4}, ""},
    // Pads below the kernel: every window takes one element at least.
    {"partial_windows", AVGPOOL, {1, 1, 4, 4}, {2, 2}, {1, 1}, {1, 1}, {{1, 1}, {1, 1}}, false, ZUN_NN_SUCCESS,
     {1, 1, 5, 5}, ""},
    {"counting_the_padding", AVGPOOL, {1, 1, 4, 4}, {2, 2}, {1, 1}, {1, 1}, {{3, 2}, {0, 0}}, true, ZUN_NN_SUCCESS,
     {1, 1, 8, 3}, ""},
    {"max_pool", MAXPOOL, {1, 1, 4, 4}, {2, 2}, {1, 1}, {1, 1}, {{3, 2}, {0, 0}}, false, ZUN_NN_SUCCESS,
     {1, 1, 8, 3}, ""},
    {"fused_average_pool", FUSED_AVGPOOL, {1, 1, 4, 4}, {2, 2}, {1, 1}, {1, 1}, {{3, 2}, {0, 0}}, false,
     ZUN_NN_ERR_INVALID, {},
     "node p (FUSED_AVGPOOL) refused: average pool window 0 along spatial axis 0 lies wholly in the padding and "
     "include_padding is false: it averages no element"},
};

class PoolEmptyWindows : public ::testing::TestWithParam<window_case> {
protected:
    // The pool `p` of the case on an NCHW input; the output's shape is
    // `ready` and valid when given, else still to be inferred.
    zun_test::node_ptr make(const std::vector<int32_t>& ready) {
        const window_case& c = GetParam();
        zun_test::node_ptr node = zun_test::make_default_op_node(c.op);
        node->name() = "p";
        zun_test::attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, c.input));
        if (ready.empty()) {
            zun_test::attach_unknown_output(*node);
        } else {
            zun_test::attach_output(*node, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, ready));
        }
        zun_nn_shape_annotation nchw;
        nchw.order = {0, 1, 2, 3};
        node->set_shape_annotation(0, nchw);
        node->set_shape_annotation(1, nchw);
        auto* record = dynamic_cast<zun_nn_pool_properties*>(node->properties());
        record->kernel() = c.kernel;
        record->stride() = c.stride;
        record->dilation() = c.dilation;
        record->padding().type = ZUN_NN_PADDING_CUSTOM;
        record->padding().pads = c.pads;
        record->include_padding() = c.include_padding;
        return node;
    }

    void expect_outcome(zun_nn_node& node) {
        const window_case& c = GetParam();
        bool changed = false;
        ::testing::internal::CaptureStdout();
        const int status = node.infer_shape(changed);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status);
        if (c.status == ZUN_NN_SUCCESS) {
            EXPECT_EQ(node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), zun_nn_tensor_shape(c.output));
            EXPECT_EQ(log.find("refused"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
        }
    }
};

TEST_P(PoolEmptyWindows, OutputShapeToInfer) {
    zun_test::node_ptr node = make({});
    ASSERT_NE(node, nullptr);
    expect_outcome(*node);
}

// The shape the padded extents give, as a host declares it.
TEST_P(PoolEmptyWindows, OutputShapeGiven) {
    const window_case& c = GetParam();
    std::vector<int32_t> ready = c.input;
    for (size_t i = 0; i < 2; ++i) {
        const int32_t span = (c.kernel[i] - 1) * c.dilation[i] + 1;
        ready[2 + i] = (c.input[2 + i] + c.pads[i].first + c.pads[i].second - span) / c.stride[i] + 1;
    }
    zun_test::node_ptr node = make(ready);
    ASSERT_NE(node, nullptr);
    expect_outcome(*node);
}

INSTANTIATE_TEST_SUITE_P(Windows, PoolEmptyWindows, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
