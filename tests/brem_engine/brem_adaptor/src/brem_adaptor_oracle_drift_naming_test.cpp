// The numeric check of the graph stages names where numbers drift: tensors
// inside the network are compared by logical position and real value, so
// that a layout or a requantization the stages chose does not hide them.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;

host_tensor int8(uint32_t id, const std::string& name, brem_test::dims_t dims, float scale, int32_t offset = 0) {
    host_tensor t(id, name, kInt8, std::move(dims));
    t.per_tensor(scale, offset, 8);
    return t;
}

// The computed tensor of `name` in `graph` (its constant's, for a constant).
zun_nn_tensor* tensor_named(const zun_nn_graph& graph, const std::string& name) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    for (zun_nn_node* node : nodes) {
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            if (t != nullptr && t->name() == name) {
                return t;
            }
        }
    }
    return nullptr;
}

class OracleDriftNamingTest : public brem_test::graph_test {
protected:
    void build(std::vector<host_op> ops) {
        for (host_op& op : ops) {
            ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(mGraph));
    }
    zun_nn_graph& graph() { return *brem_adaptor_to_zun::find_graph(mGraph); }
    // Runs the graph stages on the graph (in place: a copy lacks the host
    // graph's metadata, which some rewrites read); a copy of it as generated.
    std::unique_ptr<zun_nn_graph> stage() {
        std::unique_ptr<zun_nn_graph> generated(graph().clone());
        zun_test_graph_stage_compiler compiler(*brem_zun_to_ixo::get_compiler(&graph()));
        EXPECT_EQ(compiler.run_graph_stages(graph()), 0);
        return generated;
    }
};

// x [1, 2, 2, 8] (INT8, step 0.05) -> x + k (k [8] per channel, step 0.05)
// = mid [step 0.05] -> ReLU -> out [step 0.05].
std::vector<host_op> add_then_relu() {
    const host_tensor x = int8(1, "x", {1, 2, 2, 8}, 0.05f);
    host_tensor k = int8(2, "k", {8}, 0.05f);
    k.constant(std::vector<int8_t>(8, 0));
    const host_tensor mid = int8(3, "mid_out", {1, 2, 2, 8}, 0.05f);
    const host_tensor out = int8(4, "out", {1, 2, 2, 8}, 0.05f);
    return {brem_test::graph_input(x), host_op(BREM_ADAPTOR_OP_ADD, "mid").input(x).input(k).output(mid),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", mid, out), brem_test::graph_output(out)};
}

// A drift planted inside the network: channel 3 of k moved from 0 to 4
// steps (0.2) in a copy of the graph. With x = 0.5 everywhere, mid and out
// are 0.5 before and 0.7 in channel 3 after: the output differs at element
// 3 (position 0, 0, channel 3, in the host's channel-last order), and the
// report names mid_out, the first tensor that drifts, 4 steps of 0.05, at
// its logical element 12 (channel 3 of N, C, H, W: 3 x 2 x 2 + 0).
// Evaluated alone (each node reading the first graph's operands), only
// mid_out drifts: ReLU of the first graph's 0.5 is 0.5.
TEST_F(OracleDriftNamingTest, APlantedDriftIsNamedAtTheTensorInsideTheNetwork) {
    ASSERT_NO_FATAL_FAILURE(build(add_then_relu()));
    std::unique_ptr<zun_nn_graph> planted(graph().clone());
    zun_nn_tensor* k = tensor_named(*planted, "k");
    ASSERT_NE(k, nullptr);
    ASSERT_TRUE(zun_test::write_raw(*k, std::vector<int8_t>{0, 0, 0, 4, 0, 0, 0, 0}));
    const evaluator::tensor_values inputs{{"x", evaluator::values(32, 0.5)}};
    evaluator::result before, after, alone;
    ASSERT_EQ(evaluator::evaluate(graph(), inputs, before), "");
    ASSERT_EQ(evaluator::evaluate(*planted, inputs, after), "");
    const std::string report = zun_test_numeric_oracle::compare(before, after);
    EXPECT_NE(report.find("output out differs at element 3: 0.5 before the graph stages, 0.7 after"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("first differing shared tensor \"mid_out\" (made by mid) differs at element 12: 0.5 before "
                          "the graph stages, 0.7 after (by up to 4 steps of 0.05)"),
              std::string::npos)
        << report;

    ASSERT_EQ(evaluator::evaluate_alone(*planted, inputs, alone, before), "");
    std::vector<std::pair<std::string, double>> steps;
    for (const zun_test_numeric_oracle::drift& d : zun_test_numeric_oracle::drifts(before, alone)) {
        steps.emplace_back(d.tensor, d.steps);
    }
    EXPECT_EQ(steps, (std::vector<std::pair<std::string, double>>{{"x", 0.0}, {"mid_out", 4.0}, {"out", 0.0}}));
}

// x [1, 4, 4, 8] (step 0.05) -> 3x3 convolution a (0.04) -> ReLU (0.04) =
// skip; -> 3x3 convolution b (0.1); skip + b (0.1) -> out. The stages lay
// the maps out channel-first and requantize the skip onto the grid the
// ADD's operands agree on: the union of -5.12 .. 5.08 and -12.8 .. 12.7 over
// 255 steps, 0.1. It stays 8-bit: under six times 0.04, and out's own grid
// with b already on it, so the sum stored on out is the host's exactly
// (b / 0.1 whole, round(b / 0.1 + skip / 0.1) = b / 0.1 + round(skip /
// 0.1)). Had out a step finer than the skip's move, half of 0.1, the
// operands would meet on 16 bits and no copy would be coarser than the
// skip.
std::vector<host_op> residual() {
    host_tensor wa(5, "a_weight", kInt8, {3, 3, 8, 8});
    host_tensor wb(6, "b_weight", kInt8, {3, 3, 8, 8});
    std::vector<int8_t> q(576);
    for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<int8_t>(static_cast<int>((i * 37) % 15) - 7);
    wa.constant(q).per_tensor(0.01f, 0, 8);
    wb.constant(q).per_tensor(0.01f, 0, 8);
    host_tensor ba(7, "a_bias", kInt32, {8});
    ba.constant(std::vector<int32_t>(8, 100)).per_tensor(0.0005f, 0, 32);
    host_tensor bb(8, "b_bias", kInt32, {8});
    bb.constant(std::vector<int32_t>(8, -50)).per_tensor(0.0004f, 0, 32);
    const host_tensor x = int8(1, "x", {1, 4, 4, 8}, 0.05f);
    const host_tensor a = int8(2, "a_out", {1, 4, 4, 8}, 0.04f);
    const host_tensor skip = int8(3, "skip", {1, 4, 4, 8}, 0.04f);
    const host_tensor b = int8(4, "b_out", {1, 4, 4, 8}, 0.1f);
    const host_tensor out = int8(9, "out", {1, 4, 4, 8}, 0.1f);
    auto conv = [](const std::string& name, host_tensor in, host_tensor w, host_tensor bias, host_tensor y) {
        host_op op(BREM_ADAPTOR_OP_CONV2D, name);
        op.input(std::move(in)).input(std::move(w)).input(std::move(bias)).output(std::move(y));
        op.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {1, 1, 1, 1}));
        return op;
    };
    return {brem_test::graph_input(x),
            conv("a", x, wa, ba, a),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "a_relu", a, skip),
            conv("b", skip, wb, bb, b),
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(skip).input(b).output(out),
            brem_test::graph_output(out)};
}

// The skip after the stages: laid out channel-first, and a copy of it on
// the 0.1 grid. Read by logical position the copy on its own grid equals
// the skip before the stages (0 steps), and the requantized copy lies
// within half of its step; element positions alone would have mixed up
// channels and pixels.
TEST_F(OracleDriftNamingTest, ALayoutAndARequantizationAreUndoneBeforeComparing) {
    ASSERT_NO_FATAL_FAILURE(build(residual()));
    const std::unique_ptr<zun_nn_graph> generated = stage();
    evaluator::result before, after;
    ASSERT_EQ(zun_test_numeric_oracle::evaluate(*generated, graph(), 1, before, after), "");
    ASSERT_EQ(before.views.at("skip").size(), 1u);
    const evaluator::view& host = before.views.at("skip").front();
    EXPECT_EQ(host.dims, (std::vector<int32_t>{0, 3, 1, 2}));
    EXPECT_EQ(host.extent, (std::vector<int32_t>{1, 8, 4, 4}));

    std::vector<zun_test_numeric_oracle::drift> skips;
    for (const zun_test_numeric_oracle::drift& d : zun_test_numeric_oracle::drifts(before, after)) {
        if (d.tensor == "skip") skips.push_back(d);
    }
    ASSERT_GE(skips.size(), 2u);
    bool own_grid = false, agreed_grid = false;
    for (const zun_test_numeric_oracle::drift& d : skips) {
        if (std::fabs(d.step - 0.04) < 1e-6) {
            own_grid = true;
            EXPECT_EQ(d.steps, 0.0) << d.producer;
        } else if (std::fabs(d.step - 0.1) < 1e-6) {
            agreed_grid = true;
            EXPECT_LE(d.steps, 0.5 + 1e-6) << d.producer;
        }
    }
    EXPECT_TRUE(own_grid);
    EXPECT_TRUE(agreed_grid);
    bool relaid = false;
    for (const evaluator::view& copy : after.views.at("skip")) {
        relaid = relaid || copy.dims != host.dims;
    }
    EXPECT_TRUE(relaid);
}

// The values of a [1, 2, 3, 2] map held channel-last, (h, w, c) = 6 h + 2 w
// + c, read channel-first: channel 0 is 0, 2, .., 10 and channel 1 is 1, 3,
// .., 11; and back.
TEST(OracleLogicalOrderTest, ChannelLastValuesReadChannelFirstAndBack) {
    evaluator::values held(12);
    for (size_t i = 0; i < held.size(); ++i) held[i] = static_cast<double>(i);
    const std::vector<int32_t> shape{1, 2, 3, 2};
    const std::vector<int32_t> dims{0, 3, 1, 2};
    const evaluator::values logical = evaluator::to_logical(held, shape, dims);
    EXPECT_EQ(logical, (evaluator::values{0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}));
    EXPECT_EQ(evaluator::from_logical(logical, shape, dims), held);
}

// A fused GEMM's bias is one value per output feature, whatever its shape:
// the stages give the fully connected layer's bias the accelerator's column
// shape [16, 1]. x [1, 32] all zero -> fully connected to 16 (bias c x 200
// on 0.05 x 0.01 = 0.0005, that is 0.1 c) -> out on 0.1: out = 0, 0.1, ..,
// 1.5 before and after the stages.
TEST_F(OracleDriftNamingTest, AFusedMatrixProductAddsItsBiasPerOutputFeature) {
    const host_tensor map = int8(5, "map", {1, 8, 8, 32}, 0.05f);
    const host_tensor pooled = int8(6, "pooled", {1, 1, 1, 32}, 0.05f);
    const host_tensor x = int8(1, "x", {1, 32}, 0.05f);
    host_op pool(BREM_ADAPTOR_OP_AVG_POOL, "pool");
    pool.input(map).output(pooled);
    pool.property(brem_test::int_property(0, {8, 8}))
        .property(brem_test::int_property(1, {1, 1}))
        .property(brem_test::int_property(2, {0, 0, 0, 0}));
    host_tensor w(2, "w", kInt8, {16, 32});
    std::vector<int8_t> q(512);
    for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
    w.constant(q).per_tensor(0.01f, 0, 8);
    host_tensor bias(3, "bias", kInt32, {16});
    std::vector<int32_t> qb(16);
    evaluator::values expected(16);
    for (int32_t c = 0; c < 16; ++c) {
        qb[static_cast<size_t>(c)] = 200 * c;
        expected[static_cast<size_t>(c)] = 0.1 * c;
    }
    bias.constant(qb).per_tensor(0.0005f, 0, 32);
    const host_tensor out = int8(4, "out", {1, 16}, 0.1f);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc");
    fc.input(x).input(w).input(bias).output(out).property(brem_test::int_property(0, {0}));
    ASSERT_NO_FATAL_FAILURE(build({brem_test::graph_input(map), pool, brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "flatten", pooled, x), fc, brem_test::graph_output(out)}));
    const std::unique_ptr<zun_nn_graph> generated = stage();
    ASSERT_EQ(tensor_named(graph(), "bias")->shape(), (zun_nn_tensor_shape{16, 1}));
    const evaluator::tensor_values zeros{{"map", evaluator::values(2048, 0.0)}};
    for (const zun_nn_graph* g : {static_cast<const zun_nn_graph*>(generated.get()), static_cast<const zun_nn_graph*>(&graph())}) {
        evaluator::result r;
        ASSERT_EQ(evaluator::evaluate(*g, zeros, r), "");
        ASSERT_EQ(r.outputs.size(), 1u);
        const evaluator::values& y = r.outputs.begin()->second;
        ASSERT_EQ(y.size(), expected.size());
        for (size_t c = 0; c < y.size(); ++c) EXPECT_NEAR(y[c], expected[c], 1e-6) << c;
    }
}

// The inputs are drawn within 128 steps of the middle of their grid: 0 for
// INT8 of offset 0 and UINT8 of offset -128, 128 steps for an image held as
// INT8 of offset 128 or UINT8 of offset 0 (not half of them at its lowest).
struct middle_row {
    const char* name;
    int32_t type;
    int32_t offset;
    double middle_steps;
};

class OracleInputMiddleTest : public OracleDriftNamingTest, public ::testing::WithParamInterface<middle_row> {};

TEST_P(OracleInputMiddleTest, InputsSpreadAroundTheMiddleOfTheirGrid) {
    const middle_row& row = GetParam();
    const float step = 1.0f / 64.0f;
    host_tensor x(1, "x", row.type, {1, 32, 32, 1});
    x.per_tensor(step, row.offset, 8);
    host_tensor y = x;
    y.id = 2;
    y.name = "y";
    ASSERT_NO_FATAL_FAILURE(
        build({brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", x, y),
               brem_test::graph_output(y)}));
    const evaluator::values drawn = zun_test_numeric_oracle::inputs(graph(), 3).at("x");
    ASSERT_EQ(drawn.size(), 1024u);
    double sum = 0.0;
    for (double v : drawn) {
        const double steps = v / step - row.middle_steps;
        EXPECT_LE(std::fabs(steps), 128.0) << v;
        sum += steps;
    }
    // 1024 draws uniform over +-128 steps: their mean lies within 3 sigma
    // (3 x 128 / sqrt(3 x 1024) = 6.9 steps) of the middle.
    EXPECT_LE(std::fabs(sum / 1024.0), 7.0);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, OracleInputMiddleTest,
    ::testing::Values(middle_row{"Int8Offset0", kInt8, 0, 0.0}, middle_row{"Int8Offset128", kInt8, 128, 128.0},
                      middle_row{"Uint8Offset0", BREM_ADAPTOR_DATATYPE_UINT_8, 0, 128.0},
                      middle_row{"Uint8OffsetMinus128", BREM_ADAPTOR_DATATYPE_UINT_8, -128, 0.0}),
    [](const ::testing::TestParamInfo<middle_row>& info) { return std::string(info.param.name); });

}  // namespace
