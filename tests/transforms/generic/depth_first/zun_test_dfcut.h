#ifndef ZUN_TEST_DFCUT_H
#define ZUN_TEST_DFCUT_H

// Shared pieces of the depth-first cutting tests: zones written H first (as
// init takes them) and printed readably, and the small network the cutting
// tests cut.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "tests/common/zun_test_graph_kit.h"
#include "transforms/generic/depth_first/dfcut_zone.h"

// For gtest's messages; in the zone's own (global) namespace so that gtest
// finds it.
inline void PrintTo(const dfcut_zone& zone, std::ostream* os) {
    *os << "h [" << zone.h_start << ", " << zone.h_end << ") w [" << zone.w_start << ", " << zone.w_end << ")";
}

namespace zun_test_dfcut {

inline dfcut_zone zone(int h_start, int w_start, int h_end, int w_end) {
    dfcut_zone z;
    z.init(h_start, w_start, h_end, w_end);
    return z;
}

inline zun_test_tensor_desc shaped(const zun_nn_tensor_shape& shape) {
    zun_test_tensor_desc desc;
    desc.shape = shape;
    return desc;
}

// The weight and bias values of net().
inline const std::vector<float>& net_weights() {
    static const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
    return values;
}
inline const std::vector<float>& net_bias() {
    static const std::vector<float> values = {0.5f, -0.5f};
    return values;
}

// Graph "net" of `graph_source`, shapes as source 1 reads them (N, C, H, W):
//   in(0) [1,4,8,8] -> conv(3) [1,2,8,8] -> relu(4) [1,2,8,8] -> out(5)
//   w(1) [2,4,1,1] -> conv input 1, b(2) [2] -> conv input 2
// The constants hold net_weights() and net_bias(). A null graph when
// anything cannot be made.
inline zun_test_graph net(int graph_source) {
    zun_test_graph g = zun_test_kit_graph("net", graph_source);
    const bool built = zun_test_add_input(g, "in", 0, shaped({1, 4, 8, 8})) != nullptr &&
                       zun_test_add_constant<float>(g, "w", 1, shaped({2, 4, 1, 1}), net_weights()) != nullptr &&
                       zun_test_add_constant<float>(g, "b", 2, shaped({2}), net_bias()) != nullptr &&
                       zun_test_add_op(g, "conv", 3, CONV2D, shaped({1, 2, 8, 8})) != nullptr &&
                       zun_test_add_op(g, "relu", 4, RELU, shaped({1, 2, 8, 8})) != nullptr &&
                       zun_test_add_output(g, "out", 5) != nullptr &&
                       zun_test_link(g, {"in", "conv", "relu", "out"}) == ZUN_NN_SUCCESS &&
                       zun_test_connect(g, "w", 0, "conv", 1) == ZUN_NN_SUCCESS &&
                       zun_test_connect(g, "b", 0, "conv", 2) == ZUN_NN_SUCCESS;
    if (!built) {
        g.graph.reset();
    }
    return g;
}

}  // namespace zun_test_dfcut

#endif
