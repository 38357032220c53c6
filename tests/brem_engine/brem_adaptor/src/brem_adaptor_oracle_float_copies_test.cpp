// The numeric check's reading of a tensor the stages leave in the host's
// shape but read through relabelling NOPs alone (issue 143): the tensor
// takes the host's logical dimensions, not an order of its own; and of a
// conversion the stages move ahead of a TRANSPOSE under the transpose's
// operand's name: it saturates where its reader's host operand does.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/common/graph_evaluator/zun_test_copy_readings.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;

host_tensor float32(uint32_t id, const std::string& name, brem_test::dims_t dims) {
    return host_tensor(id, name, BREM_ADAPTOR_DATATYPE_FLOAT_32, std::move(dims));
}

host_tensor on_grid(uint32_t id, const std::string& name, int32_t type, brem_test::dims_t dims, float scale,
                    int32_t offset) {
    host_tensor t(id, name, type, std::move(dims));
    t.per_tensor(scale, offset, type == BREM_ADAPTOR_DATATYPE_INT_16 ? 16 : 8);
    return t;
}

// x [1, 3, 3, 2] -> reduction `code` over the channels, not kept, onto t2
// [1, 3, 3].
host_op channel_reduction(BremAdaptor_OpType_t code, const host_tensor& x, const host_tensor& t2) {
    host_op op = brem_test::unary(code, "op0", x, t2);
    op.property(brem_test::int_property(0, {3})).property(brem_test::int_property(1, {0}));
    return op;
}

// x FLOAT32 [1, 3, 3, 2] -> channel mean onto t2 [1, 3, 3] -> BATCHNORM over
// t2's last dimension (scales 1.5, -0.5, 2, biases 0.25, 0, -1) onto t5, a
// graph output. The stages read t2 through a NOP that relabels it [N, C,
// L] (storage order 0, 2, 1) for the batch norm, and back; under layer
// fusion through a NOP onto [1, 3, 3, 1] in the order 0, 3, 2, 1 for a
// fused layer that carries the batch norm, and back to t5 [1, 3, 3].
std::vector<host_op> mean_into_batch_norm() {
    const host_tensor x = float32(1, "x", {1, 3, 3, 2});
    const host_tensor t2 = float32(2, "t2", {1, 3, 3});
    host_tensor scale = float32(3, "c3", {3});
    scale.constant(std::vector<float>{1.5f, -0.5f, 2.0f});
    host_tensor bias = float32(4, "c4", {3});
    bias.constant(std::vector<float>{0.25f, 0.0f, -1.0f});
    const host_tensor t5 = float32(5, "t5", {1, 3, 3});
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "op0_reader");
    bn.input(t2).input(scale).input(bias).output(t5);
    return {brem_test::graph_input(x), channel_reduction(BREM_ADAPTOR_OP_REDUCE_0, x, t2), bn,
            brem_test::graph_output(t5)};
}

// x FLOAT32 [1, 3, 3, 2] -> channel mean onto t2 [1, 3, 3] -> transposed
// convolution along t2's length (kernel 3, three input channels, one
// filter, stride 1, pads 2 and 0) onto t4 [1, 3, 1], a graph output. The
// stages read t2 through a relabelling NOP as above.
std::vector<host_op> mean_into_transposed_conv() {
    const host_tensor x = float32(1, "x", {1, 3, 3, 2});
    const host_tensor t2 = float32(2, "t2", {1, 3, 3});
    host_tensor w = float32(3, "c3", {3, 3, 1});
    w.constant(std::vector<float>{0.5f, -1.0f, 0.25f, 1.0f, 0.75f, -0.5f, -0.25f, 0.5f, 1.25f});
    const host_tensor t4 = float32(4, "t4", {1, 3, 1});
    host_op conv(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "op1");
    conv.input(t2).input(w).output(t4);
    conv.property(brem_test::int_property(0, {1})).property(brem_test::int_property(1, {2, 0}));
    return {brem_test::graph_input(x), channel_reduction(BREM_ADAPTOR_OP_REDUCE_0, x, t2), conv,
            brem_test::graph_output(t4)};
}

// x INT16 [1, 3, 3, 2] on 0.0005 -> channel minimum onto t2 [1, 3, 3] ->
// AVG_POOL along t2's length (kernel 2, stride 1, pads 0 and 1, padding
// counted) onto t3 [1, 3, 3], a graph output with x; all on 0.0005. The
// stages requantize t2, view it as [1, 3, 3, 1], transpose it to their
// channel-first layout, pool, transpose back to [1, 3, 1, 3] and squeeze
// that to t3 with a NOP.
std::vector<host_op> minimum_into_pool() {
    const host_tensor x = on_grid(1, "x", BREM_ADAPTOR_DATATYPE_INT_16, {1, 3, 3, 2}, 0.0005f, 0);
    const host_tensor t2 = on_grid(2, "t2", BREM_ADAPTOR_DATATYPE_INT_16, {1, 3, 3}, 0.0005f, 0);
    const host_tensor t3 = on_grid(3, "t3", BREM_ADAPTOR_DATATYPE_INT_16, {1, 3, 3}, 0.0005f, 0);
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_AVG_POOL, "op1", t2, t3);
    pool.property(brem_test::int_property(0, {2}))
        .property(brem_test::int_property(1, {1}))
        .property(brem_test::int_property(2, {0, 1}))
        .property({3, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
    return {brem_test::graph_input(x), channel_reduction(BREM_ADAPTOR_OP_REDUCE_2, x, t2), pool,
            brem_test::graph_output(x), brem_test::graph_output(t3)};
}

// x[0, a, b, k] = (10 (3 a + b) + 5 k - 20) steps of 0.0005, k = 0, 1: the
// channel mean is (30 a + 10 b - 17.5) steps, the minimum (30 a + 10 b -
// 20) steps.
evaluator::values ramp() {
    evaluator::values x;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int k = 0; k < 2; ++k) x.push_back((10.0 * (3 * a + b) + 5.0 * k - 20.0) * 0.0005);
        }
    }
    return x;
}

// A network whose reduction the stages read through relabelling NOPs, with
// the tensor of `name` made by `maker` after the stages, its values in the
// host's logical order (N, C, L: logical element 3 b + a holds the host's
// [0, a, b]) worked by hand on ramp(), in steps of 0.0005.
struct relabelled_row {
    const char* name;
    std::vector<host_op> (*network)();
    bool fused;  // under layer fusion
    const char* tensor;
    const char* maker;
    std::vector<double> steps;
};
void PrintTo(const relabelled_row& row, std::ostream* os) { *os << row.name; }

// Version 4, with layer fusion where `fused`.
std::vector<BremAdaptor_Config_t> configured(bool fused) {
    std::vector<BremAdaptor_Config_t> config{{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
    if (fused) {
        config.push_back({BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1});
    }
    return config;
}

class OracleFloatCopiesTest : public brem_test::staged_graph_test,
                              public ::testing::WithParamInterface<relabelled_row> {};

// The host's readers (the batch norm, the transposed convolution, the pool)
// state t2's dimensions as (0, 2, 1): N, then the channel t2 holds last,
// then its length. After the stages nothing but a NOP reads t2, and the
// reduction's t2, in the host's shape and order, took its own order (0, 1,
// 2): read transposed, it lay up to 0.59 relative (107 steps on the INT16
// network, seeds 1 to 3) off the host's, though every output held. It now
// takes the host's (see zun_test_copy_readings::logical_dims()), as does
// the NOP that squeezes the pool's [1, 3, 1, 3] back to the host's [1, 3,
// 3] (the pool's t3, 81 steps off with that NOP alone misread), and, under
// layer fusion, the NOP that views the fused batch norm's (a depthwise
// layer's) [1, 3, 3, 1], stored in the order 0, 3, 2, 1, as the host's t5
// [1, 3, 3] (1.23 relative off with that NOP alone misread).
// Worked by hand on ramp(): the mean of t2 is 30 a + 10 b - 17.5 steps: in
// the host's order (b = 0: a = 0, 1, 2; b = 1; b = 2) -17.5, 12.5, 42.5,
// -7.5, 22.5, 52.5, 2.5, 32.5, 62.5. The minimum, 30 a + 10 b - 20, pooled
// over a with the pad after a = 2 counted: (s(a) + s(a + 1)) / 2 = 30 a + 10
// b - 5 for a = 0, 1, and s(2) / 2 = 5 b + 20 for a = 2: -5, 25, 20, 5, 35,
// 25, 15, 45, 30. The batch norm of the mean, 1.5 t2 + 500 steps at b = 0,
// -0.5 t2 at b = 1, 2 t2 - 2000 steps at b = 2: 473.75, 518.75, 563.75,
// 3.75, -11.25, -26.25, -1995, -1935, -1875.
TEST_P(OracleFloatCopiesTest, AReductionReadThroughARelabellingNopIsReadAsTheHosts) {
    ASSERT_NO_FATAL_FAILURE(stage(GetParam().network(), configured(GetParam().fused)));
    evaluator::result host, after;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"x", ramp()}}, host), "");
    ASSERT_EQ(evaluator::evaluate_alone(staged(), {{"x", ramp()}}, after, host), "");
    const std::vector<evaluator::view>& copies = after.views.at(GetParam().tensor);
    const evaluator::view* made = nullptr;
    for (const evaluator::view& v : copies) made = v.producer == GetParam().maker ? &v : made;
    ASSERT_NE(made, nullptr) << GetParam().maker;
    ASSERT_EQ(made->logical.size(), GetParam().steps.size());
    for (size_t k = 0; k < made->logical.size(); ++k) {
        EXPECT_NEAR(made->logical[k], GetParam().steps[k] * 0.0005, 1e-7) << "element " << k;
    }
    expect_passes(3);
}

const std::vector<double> kMeanSteps{-17.5, 12.5, 42.5, -7.5, 22.5, 52.5, 2.5, 32.5, 62.5};

INSTANTIATE_TEST_SUITE_P(
    Networks, OracleFloatCopiesTest,
    ::testing::Values(relabelled_row{"MeanIntoBatchNorm", mean_into_batch_norm, false, "t2", "op0", kMeanSteps},
                      relabelled_row{"MeanIntoTransposedConv", mean_into_transposed_conv, false, "t2", "op0",
                                     kMeanSteps},
                      relabelled_row{"MeanIntoFusedBatchNorm", mean_into_batch_norm, true, "t5",
                                     "op0_reader_depthwise_before_reshape_after_0_nop",
                                     {473.75, 518.75, 563.75, 3.75, -11.25, -26.25, -1995, -1935, -1875}},
                      relabelled_row{"MinimumIntoPool", minimum_into_pool, false, "t3",
                                     "op1_supernode_squeeze_after_nop", {-5, 25, 20, 5, 35, 25, 15, 45, 30}}),
    ::testing::PrintToStringParamName());

// x INT8 [1, 11, 1, 3] on 0.05 -> LOG_SOFTMAX over dimension 1 onto t2
// (0.0625, offset -127: -15.9375 to 0) -> TRANSPOSE (0, 1, 3, 2) onto t5
// [1, 11, 3, 1] (0.05: -6.4 to 6.35) -> CONVERT onto t8, UINT8 on 0.05,
// offset -128 (-6.4 to 6.35) -> 1 x 1 convolution by 0.72 (200 - 128 steps
// of 0.01) onto t10 (the same record); t2 and t10 graph outputs. The stages
// move the conversion ahead of the transpose under the name t2 and fold it
// into an addition of zero.
std::vector<host_op> log_softmax_transposed_and_converted() {
    const host_tensor x = on_grid(1, "x", BREM_ADAPTOR_DATATYPE_INT_8, {1, 11, 1, 3}, 0.05f, 0);
    const host_tensor t2 = on_grid(2, "t2", BREM_ADAPTOR_DATATYPE_INT_8, {1, 11, 1, 3}, 0.0625f, -127);
    host_op log_softmax = brem_test::unary(BREM_ADAPTOR_OP_LOG_SOFTMAX, "op0", x, t2);
    log_softmax.property(brem_test::int_property(0, {1})).property(brem_test::float_property(1, {1.0f}));
    const host_tensor t5 = on_grid(5, "t5", BREM_ADAPTOR_DATATYPE_INT_8, {1, 11, 3, 1}, 0.05f, 0);
    host_op transpose = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "op3", t2, t5);
    transpose.property(brem_test::int_property(0, {0, 1, 3, 2}));
    const host_tensor t8 = on_grid(8, "t8", BREM_ADAPTOR_DATATYPE_UINT_8, {1, 11, 3, 1}, 0.05f, -128);
    host_tensor w = on_grid(9, "c9", BREM_ADAPTOR_DATATYPE_UINT_8, {1, 1, 1, 1}, 0.01f, -128);
    w.constant(std::vector<uint8_t>{200});
    const host_tensor t10 = on_grid(10, "t10", BREM_ADAPTOR_DATATYPE_UINT_8, {1, 11, 3, 1}, 0.05f, -128);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "op6");
    conv.input(t8).input(w).output(t10);
    conv.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return {brem_test::graph_input(x),
            log_softmax,
            transpose,
            brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "op5", t5, t8),
            conv,
            brem_test::graph_output(t2),
            brem_test::graph_output(t10)};
}

class OracleConvertedCopyTest : public brem_test::staged_graph_test {};

// The conversion the stages move ahead of the transpose holds t2 on t8's
// record, saturated at -6.4, under t2's name; the convolution reads it
// where the host's reads t8. Compared with the host's t2 unsaturated, it
// lay up to 117 steps of 0.0625 off (seed 1), though t10 held. Its reader's
// host operand, t8, holds no more than its range: it saturates as read
// (see zun_test_copy_readings::saturates_as_read()).
// Worked by hand: x 6.35 at index 0 of dimension 1 and -6.4 at the ten
// others: the log-softmax there is -12.75 - ln(1 + 10 e^-12.75) = -12.75003,
// 204.0005 steps of 0.0625 below 0, held as -12.75 (offset -127: q -77); at
// index 0 -ln(1 + 10 e^-12.75) = -0.00003, held as 0. On t8's record the
// copy holds -6.4 (q 0) and 0 (q 128). Both sides read on t2's grid within
// the copy's range: -6.4 is -102.4 steps of 0.0625, -6.375 (102 steps from
// the host's -12.75 before); 0 stays 0.
TEST_F(OracleConvertedCopyTest, ACopyMovedAheadOfATransposeSaturatesAsItsReadersOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(log_softmax_transposed_and_converted()));
    evaluator::values x(33, -6.4);
    for (size_t c = 0; c < 3; ++c) x[c] = 6.35;
    evaluator::result host, after;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"x", x}}, host), "");
    ASSERT_EQ(evaluator::evaluate_alone(staged(), {{"x", x}}, after, host), "");
    const evaluator::view* copy = nullptr;
    for (const evaluator::view& v : after.views.at("t2")) copy = v.producer == "super_add_op5" ? &v : copy;
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->saturates_as_read);
    const evaluator::view& was = host.views.at("t2").front();
    evaluator::values held, read;
    zun_test_copy_readings::compared_values(was, *copy, held, read);
    ASSERT_EQ(held.size(), 33u);
    ASSERT_EQ(read.size(), 33u);
    size_t saturated = 0;
    for (size_t k = 0; k < held.size(); ++k) {
        const bool low = was.logical[k] < -12.0;
        saturated += low ? 1 : 0;
        EXPECT_NEAR(was.logical[k], low ? -12.75 : 0.0, 1e-6) << "element " << k;
        EXPECT_NEAR(held[k], low ? -6.375 : 0.0, 1e-6) << "element " << k;
        EXPECT_NEAR(read[k], low ? -6.375 : 0.0, 1e-6) << "element " << k;
    }
    EXPECT_EQ(saturated, 30u);
    expect_passes(3);
}

// A fault planted in the staged graph of `network` at node `node`; the
// report names `named` first.
struct planted_fault {
    const char* name;
    std::vector<host_op> (*network)();
    bool fused;  // under layer fusion
    const char* node;
    void (*plant)(zun_nn_node& node);
    const char* named;
};
void PrintTo(const planted_fault& row, std::ostream* os) { *os << row.name; }

class OracleFloatCopiesFaultTest : public brem_test::staged_graph_test,
                                   public ::testing::WithParamInterface<planted_fault> {};

// The twins: the reduction the stages keep planted as a maximum (kind 1),
// where the host takes a mean or a minimum, is named at t2 in the host's
// order; the first term of the fused batch norm's post-process planted
// 0.5 higher moves the output t5 by 0.5, named there; the pool planted not
// to count its padding divides the last window (a = 2, one tap) by 1 where
// the host divides by 2, and is named at the output t3, which the
// squeezing NOP makes; the moved conversion's addend of zero planted as 20
// of its steps is named at its copy, saturated as read.
TEST_P(OracleFloatCopiesFaultTest, IsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(GetParam().network(), configured(GetParam().fused)));
    zun_nn_node* node = staged_node(GetParam().node);
    ASSERT_NE(node, nullptr);
    GetParam().plant(*node);
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind(std::string("the graph stages move ") + GetParam().named, 0), 0u) << report;
}

void reduce_to_maximum(zun_nn_node& node) {
    dynamic_cast<zun_nn_reduce_properties&>(*node.properties()).reduce_type() = 1;
}

void padding_not_counted(zun_nn_node& node) {
    auto* record = dynamic_cast<zun_nn_pool_properties*>(node.properties());
    ASSERT_NE(record, nullptr);
    record->include_padding() = false;
}

void first_term_moved(zun_nn_node& node) {
    for (int k = 0; k < node.port_count(ZUN_NN_PORT_INPUT); ++k) {
        zun_nn_tensor* t = node.get_tensor(ZUN_NN_PORT_INPUT, k);
        if (t != nullptr && t->name() == "c3_c4_cat") {
            std::vector<float> terms = zun_test::read_values<float>(*t);
            ASSERT_FALSE(terms.empty());
            terms[0] += 0.5f;
            ASSERT_TRUE(zun_test::write_raw(*t, terms));
        }
    }
}

void addend_of_twenty(zun_nn_node& node) {
    for (int k = 0; k < node.port_count(ZUN_NN_PORT_INPUT); ++k) {
        zun_nn_tensor* t = node.get_tensor(ZUN_NN_PORT_INPUT, k);
        if (t != nullptr && t->is_const() && t->data_type() == ZUN_NN_INT8) {
            ASSERT_TRUE(zun_test::write_raw(*t, std::vector<int8_t>(t->num_elements(), 20)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Planted, OracleFloatCopiesFaultTest,
    ::testing::Values(planted_fault{"MaximumForAMean", mean_into_batch_norm, false, "op0", reduce_to_maximum,
                                    "shared tensor \"t2\" (made by op0)"},
                      planted_fault{"MaximumForAMeanIntoAConvolution", mean_into_transposed_conv, false, "op0",
                                    reduce_to_maximum, "shared tensor \"t2\" (made by op0)"},
                      planted_fault{"MaximumForAMinimum", minimum_into_pool, false, "op0", reduce_to_maximum,
                                    "shared tensor \"t2\" (made by op0)"},
                      planted_fault{"FusedBatchNormTermMoved", mean_into_batch_norm, true,
                                    "op0_reader_depthwise_before", first_term_moved, "output t5"},
                      planted_fault{"PoolPaddingNotCounted", minimum_into_pool, false, "op1_supernode",
                                    padding_not_counted, "output t3"},
                      planted_fault{"AddendOfTwenty", log_softmax_transposed_and_converted, false, "super_add_op5",
                                    addend_of_twenty, "shared tensor \"t2\" (made by super_add_op5)"}),
    ::testing::PrintToStringParamName());

}  // namespace
