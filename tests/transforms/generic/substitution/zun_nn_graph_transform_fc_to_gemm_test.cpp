// FULLY_CONNECTED to GEMM or MATMUL on host graphs: the GEMM uses W as
// stored with transB, the MATMUL reads W transposed; inputs of a higher rank
// are flattened first; a fused activation becomes its own node.

#include "transforms/generic/substitution/zun_nn_graph_transform_fc_to_gemm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_float_range.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"

namespace {

using namespace zun_test_rewrite;
using replacer = zun_nn_graph_transform_fc_to_gemm;

// The shapes both sides of a rewrite share: X, W (with its values; empty:
// every element 0.5) and Y.
struct fc_shapes {
    zun_nn_tensor_shape x;
    zun_nn_tensor_shape w;
    zun_nn_tensor_shape y;
    std::vector<float> weights;
};

fc_shapes shapes(const zun_nn_tensor_shape& x, const zun_nn_tensor_shape& w, const zun_nn_tensor_shape& y,
                 std::vector<float> weights) {
    fc_shapes s;
    s.x = x;
    s.w = w;
    s.y = y;
    s.weights = std::move(weights);
    return s;
}

std::vector<float> weights_of(const fc_shapes& s) {
    if (!s.weights.empty()) {
        return s.weights;
    }
    size_t count = 1;
    for (int extent : s.w) {
        count *= static_cast<size_t>(extent);
    }
    return std::vector<float>(count, 0.5f);
}

// A FULLY_CONNECTED "fc" (id 7) reading in (id 0) and the constant "w" (id 1)
// on input 1, writing `y` into out (id 9), in a graph of `source`.
struct fc_desc : fc_shapes {
    zun_nn_fused_activation activation = ZUN_NN_ACT_NONE;
    int source = 2;
};

fc_desc fc(const zun_nn_tensor_shape& x, const zun_nn_tensor_shape& w, const zun_nn_tensor_shape& y,
           std::vector<float> weights = {}, zun_nn_fused_activation activation = ZUN_NN_ACT_NONE, int source = 2) {
    fc_desc d;
    static_cast<fc_shapes&>(d) = shapes(x, w, y, std::move(weights));
    d.activation = activation;
    d.source = source;
    return d;
}

zun_test_graph fc_graph(const fc_desc& d) {
    zun_test_graph g = line({input(shaped(d.x)), op("fc", 7, FULLY_CONNECTED, shaped(d.y)), output(9)});
    add_floats(g, "w", 1, d.w, weights_of(d));
    if (!g || zun_test_connect(g, "w", 0, "fc", 1) != ZUN_NN_SUCCESS) {
        g.graph.reset();
        return g;
    }
    zun_test_record<zun_nn_conv_properties>(g, "fc")->fused_activation() = d.activation;
    return with_source(std::move(g), d.source);
}

// The new node's matrix annotations: the last two dimensions, the bias's 0.
void annotate_matrix(zun_test_graph& g, const std::string& node) {
    annotate(g, node, {0, 1, 3}, {-2, -1});
    annotate(g, node, {2}, {0});
}

// What the rewrite leaves: `data` (in, or the flattening RESHAPE) -> node
// "fc_gemm" / "fc_matmul" (id 7, generated, writing "fc:0") -> out, with "w"
// holding `weights` of shape `w` on input 1; with `relu`, a RELU "fc_relu"
// (id 7) behind it writes "fc:0" into out. With `shared`, "w" keeps the
// values `shared` of shape [2, 4] for a NOP "other" (id 8) and the node reads
// its own constant "fc_1const" (id 7, generated) holding "w:0".
struct result_desc : fc_shapes {
    bool gemm = true;
    bool relu = false;  // an activation node: by default RELU "fc_relu"
    const char* act_name = "fc_relu";
    zun_nn_op_type act_op = RELU;
    zun_nn_float_range clip;  // of a CLIP
    zun_nn_tensor_shape flat;  // empty: no RESHAPE
    int source = 2;
    std::vector<float> shared;  // empty: "w" feeds the node alone
};

result_desc result(const zun_nn_tensor_shape& x, const zun_nn_tensor_shape& w, const zun_nn_tensor_shape& y,
                   std::vector<float> weights = {}) {
    result_desc d;
    static_cast<fc_shapes&>(d) = shapes(x, w, y, std::move(weights));
    return d;
}

// The weight constant of the result, with the NOP that shares the original.
void add_result_weight(zun_test_graph& g, const result_desc& d, const std::string& node) {
    const std::vector<float> values = weights_of(d);
    std::string constant = "w";
    if (!d.shared.empty()) {
        add_floats(g, "w", 1, {2, 4}, d.shared);
        if (!g || zun_test_add_op(g, "other", 8, NOP, shaped({2, 4})) == nullptr ||
            zun_test_connect(g, "w", 0, "other", 0) != ZUN_NN_SUCCESS) {
            g.graph.reset();
            return;
        }
        constant = "fc_1const";
    }
    add_floats(g, constant, d.shared.empty() ? 1 : 7, d.w, values);
    if (!g || zun_test_connect(g, constant, 0, node, 1) != ZUN_NN_SUCCESS) {
        g.graph.reset();
        return;
    }
    if (!d.shared.empty()) {
        g[constant]->compiler_generated() = true;
        g = renamed(std::move(g), constant, "w:0");
    }
}

zun_test_graph result_graph(const result_desc& d) {
    const std::string name = d.gemm ? "fc_gemm" : "fc_matmul";
    std::vector<zun_test_kit_node> nodes = {input(shaped(d.x))};
    if (!d.flat.empty()) {
        nodes.push_back(op("fc_reshape", 0, RESHAPE, shaped(d.flat)));
    }
    nodes.push_back(op(name.c_str(), 7, d.gemm ? GEMM : MATMUL, shaped(d.y)));
    if (d.relu) {
        nodes.push_back(op(d.act_name, 7, d.act_op, shaped(d.y)));
    }
    nodes.push_back(output(9));
    zun_test_graph g = line(nodes);
    add_result_weight(g, d, name);
    if (!g) {
        return g;
    }
    g[name]->compiler_generated() = true;
    annotate_matrix(g, name);
    if (d.gemm) {
        zun_test_record<zun_nn_gemm_properties>(g, name)->transB() = true;
    }
    if (!d.flat.empty()) {
        // The shape constant: the factory's name and id, generated.
        if (zun_test_add_constant<int64_t>(g, "", -1, typed({2}, ZUN_NN_INT64), {d.flat[0], d.flat[1]}) == nullptr ||
            zun_test_connect(g, "", 0, "fc_reshape", 1) != ZUN_NN_SUCCESS) {
            g.graph.reset();
            return g;
        }
        g[""]->compiler_generated() = true;
        g["fc_reshape"]->compiler_generated() = true;
        g = renamed(renamed(std::move(g), "", "reshape_constant"), "fc_reshape", "in:0");
    }
    if (d.relu && g) {
        g[d.act_name]->compiler_generated() = true;
        if (d.act_op == CLIP) {
            zun_test_record<zun_nn_clip_properties>(g, d.act_name)->clip_range() = d.clip;
        }
        g = renamed(std::move(g), d.act_name, "fc:0");
    }
    return with_source(renamed(std::move(g), name, "fc:0"), d.source);
}

struct fc_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
};
void PrintTo(const fc_row& row, std::ostream* os) { *os << row.name; }

class FcToGemmTest : public ::testing::TestWithParam<fc_row> {};

TEST_P(FcToGemmTest, ReplacesFullyConnected) {
    const fc_row& row = GetParam();
    replacer transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.after != nullptr);
}

// W [2, 4] = 0 .. 7 by rows; its transpose [4, 2] by rows.
const std::vector<float> kW = {0, 1, 2, 3, 4, 5, 6, 7};
const std::vector<float> kWt = {0, 4, 1, 5, 2, 6, 3, 7};

INSTANTIATE_TEST_SUITE_P(
    Rows, FcToGemmTest,
    ::testing::Values(fc_row{"matrix_becomes_gemm_with_trans_b",
                             [] {
                                 return fc_graph(fc({1, 512}, {10, 512}, {1, 10}));
                             },
                             [] {
                                 return result_graph(result({1, 512}, {10, 512}, {1, 10}));
                             },
                             ZUN_NN_SUCCESS},
                      fc_row{"host_source_6_too",
                             [] {
                                 return fc_graph(fc({1, 512}, {10, 512}, {1, 10}, {}, ZUN_NN_ACT_NONE, 6));
                             },
                             [] {
                                 result_desc d = result({1, 512}, {10, 512}, {1, 10});
                                 d.source = 6;
                                 return result_graph(d);
                             },
                             ZUN_NN_SUCCESS},
                      // 7 x 7 x 64 = 3136 in-features: [1, 3136], held as INT64 1 and 3136.
                      fc_row{"image_is_flattened_first",
                             [] {
                                 return fc_graph(fc({1, 7, 7, 64}, {10, 3136}, {1, 10}));
                             },
                             [] {
                                 result_desc d = result({1, 7, 7, 64}, {10, 3136}, {1, 10});
                                 d.flat = {1, 3136};
                                 return result_graph(d);
                             },
                             ZUN_NN_SUCCESS},
                      fc_row{"rank_3_becomes_matmul_of_transposed_weight",
                             [] {
                                 return fc_graph(fc({2, 3, 4}, {2, 4}, {2, 3, 2}, kW));
                             },
                             [] {
                                 result_desc d = result({2, 3, 4}, {4, 2}, {2, 3, 2}, kWt);
                                 d.gemm = false;
                                 return result_graph(d);
                             },
                             ZUN_NN_SUCCESS},
                      fc_row{"fused_relu_becomes_its_own_node",
                             [] {
                                 return fc_graph(fc({1, 512}, {10, 512}, {1, 10}, {}, ZUN_NN_ACT_RELU));
                             },
                             [] {
                                 result_desc d = result({1, 512}, {10, 512}, {1, 10});
                                 d.relu = true;
                                 return result_graph(d);
                             },
                             ZUN_NN_SUCCESS},
                      fc_row{"fused_relu6_becomes_a_clip",
                             [] {
                                 return fc_graph(fc({1, 512}, {10, 512}, {1, 10}, {}, ZUN_NN_ACT_RELU6));
                             },
                             [] {
                                 result_desc d = result({1, 512}, {10, 512}, {1, 10});
                                 d.relu = true;
                                 d.act_name = "fc_relu6";
                                 d.act_op = CLIP;
                                 d.clip = {0.0f, 6.0f};
                                 return result_graph(d);
                             },
                             ZUN_NN_SUCCESS},
                      fc_row{"fused_tanh_becomes_its_own_node",
                             [] {
                                 return fc_graph(fc({1, 512}, {10, 512}, {1, 10}, {}, ZUN_NN_ACT_TANH));
                             },
                             [] {
                                 result_desc d = result({1, 512}, {10, 512}, {1, 10});
                                 d.relu = true;
                                 d.act_name = "fc_tanh";
                                 d.act_op = TANH;
                                 return result_graph(d);
                             },
                             ZUN_NN_SUCCESS},
                      // A leaky slope has no node of its own here: the FC stays.
                      fc_row{"fused_leaky_relu_leaves_the_fc",
                             [] {
                                 return fc_graph(fc({1, 512}, {10, 512}, {1, 10}, {}, ZUN_NN_ACT_LEAKYRELU));
                             },
                             nullptr, ZUN_NN_SUCCESS},
                      fc_row{"channels_first_source_1_stays",
                             [] {
                                 return fc_graph(fc({1, 512}, {10, 512}, {1, 10}, {}, ZUN_NN_ACT_NONE, 1));
                             },
                             nullptr, ZUN_NN_SUCCESS},
                      fc_row{"builder_source_5_stays",
                             [] {
                                 return fc_graph(fc({1, 512}, {10, 512}, {1, 10}, {}, ZUN_NN_ACT_NONE, 5));
                             },
                             nullptr, ZUN_NN_SUCCESS},
                      fc_row{"rank_3_into_rank_4_is_refused",
                             [] {
                                 return fc_graph(fc({2, 3, 4}, {2, 4}, {1, 2, 3, 2}, kW));
                             },
                             nullptr, ZUN_NN_ERR_UNSUPPORTED},
                      fc_row{"weight_of_rank_1_is_refused",
                             [] {
                                 return fc_graph(fc({1, 4}, {4}, {1, 1}, {1, 2, 3, 4}));
                             },
                             nullptr, ZUN_NN_ERR_UNSUPPORTED},
                      // Flattening would divide by the in-features.
                      fc_row{"zero_in_features_are_refused",
                             [] {
                                 return fc_graph(fc({1, 2, 0}, {10, 0}, {1, 10}, {}));
                             },
                             nullptr, ZUN_NN_ERR_UNSUPPORTED}),
    zun_test_row_name());

TEST(FcToGemmCallTest, NamesItself) {
    replacer transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "fc_replaced_with_gemm");
    EXPECT_EQ(transform.info(), "Use gemm when fully connected node is 2D, otherwise use matmul");
}

// The GEMM writes the FULLY_CONNECTED's own output tensor.
TEST(FcToGemmCallTest, GemmWritesTheSameTensor) {
    zun_test_graph g = fc_graph(fc({1, 4}, {2, 4}, {1, 2}, kW));
    ASSERT_TRUE(g);
    const zun_nn_tensor* written = out0(g, "fc");
    replacer transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(output_of(g, "fc_gemm"), written);
    EXPECT_EQ(g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0), written);
}

// The GEMM or MATMUL stands for the host's fully connected layer: its
// refusals (and those of the super node made from it) name that layer.
TEST(FcToGemmCallTest, NodeNamesTheHostsLayer) {
    const std::pair<fc_desc, const char*> rows[] = {{fc({1, 4}, {2, 4}, {1, 2}, kW), "fc_gemm"},
                                                    {fc({2, 3, 4}, {2, 4}, {2, 3, 2}, kW), "fc_matmul"}};
    for (const auto& row : rows) {
        zun_test_graph g = fc_graph(row.first);
        ASSERT_TRUE(g);
        g["fc"]->host_name() = "dense/fc";
        g["fc"]->host_op() = "FULLY_CONNECTED";
        replacer transform(*zun_nn_factory::get());
        bool changed = false;
        ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
        const zun_nn_node* made = g.graph->get_node_by_name(row.second);
        ASSERT_NE(made, nullptr) << row.second;
        EXPECT_EQ(made->host_name(), "dense/fc");
        EXPECT_EQ(made->host_op(), "FULLY_CONNECTED");
    }
}

// A weight constant that another node also reads keeps its values for it;
// the MATMUL reads a transposed copy from a constant of its own.
TEST(FcToGemmCallTest, SharedWeightStaysForTheOtherReader) {
    auto shared = [] {
        zun_test_graph g = fc_graph(fc({2, 3, 4}, {2, 4}, {2, 3, 2}, kW));
        if (g && (zun_test_add_op(g, "other", 8, NOP, shaped({2, 4})) == nullptr ||
                  zun_test_connect(g, "w", 0, "other", 0) != ZUN_NN_SUCCESS)) {
            g.graph.reset();
        }
        return g;
    };
    auto expected = [] {
        result_desc d = result({2, 3, 4}, {4, 2}, {2, 3, 2}, kWt);
        d.gemm = false;
        d.shared = kW;
        return result_graph(d);
    };
    replacer transform(*zun_nn_factory::get());
    expect_transformed(transform, shared, expected, ZUN_NN_SUCCESS, true);
}

// Y of X [1, 5] -> FC (W [4, 5]) worked from the records: the product, then
// the FC's fused activation where the FC is still there, else every RELU or
// CLIP between the new node and out.
std::vector<float> fc_values(const zun_test_graph& g, const std::vector<float>& x, const std::vector<float>& w) {
    std::vector<float> y(w.size() / x.size(), 0.0f);
    for (size_t o = 0; o < y.size(); ++o) {
        for (size_t i = 0; i < x.size(); ++i) {
            y[o] += x[i] * w[o * x.size() + i];
        }
    }
    auto clamp = [&y](float low, float high) {
        for (float& v : y) {
            v = std::min(std::max(v, low), high);
        }
    };
    const zun_nn_node* fc = g.graph->get_node_by_name("fc");
    if (fc != nullptr) {
        const zun_nn_fused_activation activation = zun_test_record<zun_nn_conv_properties>(g, "fc")->fused_activation();
        if (activation == ZUN_NN_ACT_RELU6) {
            clamp(0.0f, 6.0f);
        }
        return y;
    }
    const zun_nn_node* node = g.graph->get_node_by_name("fc_gemm");
    for (;;) {
        const zun_nn_node_list next = node->children(0);
        if (next.size() != 1) {
            return y;
        }
        node = next.front();
        if (node->op_type() == RELU) {
            clamp(0.0f, std::numeric_limits<float>::max());
        } else if (node->op_type() == CLIP) {
            const auto* record = dynamic_cast<const zun_nn_clip_properties*>(node->properties());
            if (record == nullptr) {
                return {};
            }
            clamp(record->clip_range().min, record->clip_range().max);
        } else {
            return y;
        }
    }
}

// X = [1, 2, 0, -1, 3]; W rows all 1, all 2, [-1, 0, 0, 0, 0] and
// [0, 0, 0, 0, 0.5]: products 5, 10, -1, 1.5; RELU6 gives 5, 6, 0, 1.5.
TEST(FcToGemmNumbersTest, AFusedRelu6StillClamps) {
    const std::vector<float> x = {1, 2, 0, -1, 3};
    const std::vector<float> w = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f};
    zun_test_graph g = fc_graph(fc({1, 5}, {4, 5}, {1, 4}, w, ZUN_NN_ACT_RELU6));
    ASSERT_TRUE(g);
    const std::vector<float> clamped = {5, 6, 0, 1.5f};
    EXPECT_EQ(fc_values(g, x, w), clamped);
    replacer transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    ASSERT_TRUE(changed);
    EXPECT_EQ(fc_values(g, x, w), clamped);
}

}  // namespace
