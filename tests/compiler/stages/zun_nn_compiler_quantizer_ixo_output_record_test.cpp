// The legacy quantizer on ops that hand over their input's integers (a pool,
// a reshape, a transpose, a ReLU) whose output the host put on another
// record or type than their input: the output keeps the host's record, and
// the op reads its input on that record (an average pool writes its input's
// and a requantization after it writes the host's). The defaults gave the
// output its input's record, so a graph output held the input's integers.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_quantizer.h"

using namespace zun_test_dt;

namespace {

const zun_nn_quant kInput = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.05f);

// A QUANTIZE node's output: its type and record.
struct written {
    zun_nn_data_type type;
    zun_nn_quant quant;
};

struct output_record_row {
    const char* name;
    zun_nn_op_type op;
    // The pool's window; empty for other ops.
    std::vector<int> kernel;
    // The op's output as the host declared it.
    written host;
    // The QUANTIZE in front of the op, and after it; none where not given.
    std::optional<written> before;
    std::optional<written> after;
    // The op's own output once the defaults are set.
    written op_output;
};
void PrintTo(const output_record_row& row, std::ostream* os) { *os << row.name; }

class QuantizerOutputRecord : public zun_test_quantizer_fixture,
                              public ::testing::WithParamInterface<output_record_row> {};

void expect_written(const zun_nn_tensor* tensor, const written& expected, const char* what) {
    ASSERT_NE(tensor, nullptr) << what;
    EXPECT_EQ(tensor->get_data_type(), expected.type) << what;
    EXPECT_NEAR(tensor->quantization().encoding.scale, expected.quant.encoding.scale, 1e-9) << what;
    EXPECT_EQ(tensor->quantization().encoding.offset, expected.quant.encoding.offset) << what;
}

// The QUANTIZE node that writes the tensor port `port` of `node` reads or
// the graph output reads; null where another node writes it.
const zun_nn_node* quantize_writing(const zun_nn_node& node, int port) {
    const zun_nn_node_list producers = node.parents(port);
    return producers.size() == 1 && producers.front()->op_type() == QUANTIZE ? producers.front() : nullptr;
}

// in (INT8 on 0.05) -> op -> out, the op's output on the row's record.
TEST_P(QuantizerOutputRecord, OutputKeepsTheHostsRecord) {
    const output_record_row& row = GetParam();
    zun_test_graph g =
        zun_test_build("g", {{"in", 0, INPUT_NODE}, {"op", 1, OP_NODE, -1, row.op}, {"out", 2, OUTPUT_NODE}},
                       {{"in", 0, "op", 0}, {"op", 0, "out", 0}});
    ASSERT_TRUE(g);
    if (!row.kernel.empty()) {
        auto* pool = dynamic_cast<zun_nn_pool_properties*>(g["op"]->properties());
        ASSERT_NE(pool, nullptr);
        pool->kernel() = row.kernel;
        pool->stride() = {1, 1};
    }
    zun_nn_tensor* input = zun_test_output(g, "in");
    zun_test_set_quant(*input, I8, kInput);
    zun_test_set_quant(*zun_test_output(g, "op"), row.host.type, row.host.quant);
    ASSERT_EQ(quantizer->compile(*g.graph), ZUN_NN_SUCCESS);

    // The graph input keeps the host's type and record.
    expect_written(input, {I8, kInput}, "graph input");
    const zun_nn_node* before = quantize_writing(*g["op"], 0);
    ASSERT_EQ(before != nullptr, row.before.has_value());
    if (before != nullptr) {
        EXPECT_EQ(before->get_tensor(ZUN_NN_PORT_INPUT, 0), input);
        expect_written(before->get_tensor(ZUN_NN_PORT_OUTPUT, 0), *row.before, "in front");
    }
    const zun_nn_node* after = quantize_writing(*g["out"], 0);
    ASSERT_EQ(after != nullptr, row.after.has_value());
    if (after != nullptr) {
        EXPECT_EQ(after->get_tensor(ZUN_NN_PORT_INPUT, 0), zun_test_output(g, "op"));
        expect_written(after->get_tensor(ZUN_NN_PORT_OUTPUT, 0), *row.after, "after");
        // The copy after the op keeps the output's name.
        EXPECT_EQ(after->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), zun_test_output(g, "op")->name());
    }
    expect_written(zun_test_output(g, "op"), row.op_output, "op output");
}

const zun_nn_quant kCoarse = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.1f);
const zun_nn_quant kFine = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.0125f);
const zun_nn_quant kFineOffset = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.0125f, 3, true, false);
const zun_nn_quant kFine16 = zun_test_scaled(ZUN_NN_QUANT_TF16, 0.0125f);
const zun_nn_quant kNear = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.03f);

INSTANTIATE_TEST_SUITE_P(
    Rows, QuantizerOutputRecord,
    ::testing::Values(
        // q = 7 steps of 0.05 (0.35) is compared on 0.1 as 4 steps (3.5
        // rounded): 0.4, the host's; before, the pool wrote 7 on 0.05,
        // which the host read on 0.1 as 0.7.
        output_record_row{"max_pool_onto_a_coarser_record", MAXPOOL, {}, {I8, kCoarse}, written{I8, kCoarse},
                          std::nullopt, {I8, kCoarse}},
        // -6.4 (-128 steps of 0.05) is -512 steps of 0.0125, clamped to
        // -128: -1.6, the host's; an offset of 3 moves the grid's range,
        // not its step.
        output_record_row{"transpose_onto_a_finer_record", TRANSPOSE, {}, {I8, kFineOffset}, written{I8, kFineOffset},
                          std::nullopt, {I8, kFineOffset}},
        output_record_row{"relu_onto_a_coarser_record", RELU, {}, {I8, kCoarse}, written{I8, kCoarse}, std::nullopt,
                          {I8, kCoarse}},
        // One record on both sides: nothing is added (the binary stays).
        output_record_row{"reshape_on_its_inputs_record", RESHAPE, {}, {I8, kInput}, std::nullopt, std::nullopt,
                          {I8, kInput}},
        // INT16 on 0.0125 after INT8 on 0.05: q widens in front (4 x its
        // steps, exact) and the graph input stays INT8; before, the input
        // was retyped to INT32 and the host's rounding onto 0.05 was lost
        // (0.41 came out 0.4125 for the host's 0.4).
        output_record_row{"max_pool_onto_another_type", MAXPOOL, {}, {I16, kFine16}, written{I16, kFine16},
                          std::nullopt, {I16, kFine16}},
        // A window of one value is its own average: the pool writes q on
        // 0.05 and one requantization takes it onto 0.0125.
        output_record_row{"single_value_average_onto_a_finer_record", AVGPOOL, {1, 1}, {I8, kFine}, std::nullopt,
                          written{I8, kFine}, {I8, kInput}},
        // Four values: their average on 0.05 would lie up to 0.025 (2 steps
        // of 0.0125) from the host's: -17.5 steps of 0.05 is -0.875, -70
        // steps of 0.0125, but -18 or -17 on 0.05. The average is taken on
        // INT16 0.0125 (q exact there) and clamped onto INT8 0.0125 after;
        // clamping first would give (32 - 128 + 127 - 128) / 4 steps for
        // q = 8, -62, 40, -56.
        output_record_row{"window_average_onto_a_finer_record", AVGPOOL, {2, 2}, {I8, kFine}, written{I16, kFine16},
                          written{I8, kFine}, {I16, kFine16}},
        // 0.03 is finer than 0.05 but not by half: an average rounded on
        // 0.05 lies within 0.025 < 0.03 of it, so within a step of the
        // host's value; no wider grid.
        output_record_row{"window_average_onto_a_slightly_finer_record", AVGPOOL, {2, 2}, {I8, kNear}, std::nullopt,
                          written{I8, kNear}, {I8, kInput}},
        output_record_row{"window_average_onto_a_coarser_record", AVGPOOL, {2, 2}, {I8, kCoarse}, std::nullopt,
                          written{I8, kCoarse}, {I8, kInput}}),
    zun_test_row_name());

}  // namespace
