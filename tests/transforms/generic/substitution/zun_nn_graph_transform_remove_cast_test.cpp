// CAST removal: a CAST between equal data types becomes a NOP that keeps the
// CAST's id, mark and output tensor; other CASTs stay.

#include "transforms/generic/substitution/zun_nn_graph_transform_remove_cast.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/nodes/properties/zun_nn_cast_properties.h"
#include "tests/common/zun_test_forward.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"

namespace {

using namespace zun_test_rewrite;
using remover = zun_nn_graph_transform_remove_cast;

// Builds small graphs around one CAST, runs the cast-removing transform over them and compares
// what is left with what is expected. The table-driven cases give a builder for the graph before
// and one for the graph after. The remaining tests look at single points: the transform's name,
// the numbers a kept CAST computes, the tensor its readers see, and two ways the pass can fail.
// Besides the graph, the checks cover the returned status and the `changed` flag.
const zun_nn_quant kHalf(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false);
// Same type as kHalf with half the step: a stored 4 is 2 on kHalf and 1 here. A CAST between the
// two keeps the data type but not the real values.
const zun_nn_quant kQuarter(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false);

// in (INT8 [1, 4], `in_quant`) -> CAST "c" (id 5, output `out`) -> out
zun_test_graph cast_graph(const zun_test_tensor_desc& out, const zun_nn_quant& in_quant = kHalf,
                          bool generated = false) {
    zun_test_graph g = line({input(typed({1, 4}, ZUN_NN_INT8, in_quant)), op("c", 5, CAST, out), output(9)});
    // A graph that could not be built is handed back as it is, so that the caller's check reports
    // it and the lookup below is not made on it.
    if (g) {
        g["c"]->compiler_generated() = generated;
    }
    return g;
}

// in -> NOP "no-op_c" (id 5) -> out, the NOP writing the CAST's tensor "c:0".
zun_test_graph nop_graph(const zun_test_tensor_desc& out, bool generated = false) {
    // The input is fixed to kHalf, so this graph can only be the counterpart of a cast_graph built
    // with its default `in_quant`.
    zun_test_graph g = line({input(typed({1, 4}, ZUN_NN_INT8, kHalf)), op("no-op_c", 5, NOP, out), output(9)});
    if (g) {
        g["no-op_c"]->compiler_generated() = generated;
    }
    return renamed(std::move(g), "no-op_c", "c:0");
}

// Holds builders instead of graphs: a graph is made when the case runs, and a null `after` can
// stand for "no change".
struct cast_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
};
// GoogleTest finds this overload by argument type and prints the row's name in a failure message
// instead of the raw bytes of the struct.
void PrintTo(const cast_row& row, std::ostream* os) { *os << row.name; }

class RemoveCastTest : public ::testing::TestWithParam<cast_row> {};

// `changed` starts set: the transform clears it itself.
TEST_P(RemoveCastTest, ReplacesCastsThatKeepTheType) {
    const cast_row& row = GetParam();
    remover transform(*zun_nn_factory::get());
    // The expected `changed` flag follows from the row: a row with an `after` graph must report a
    // change, a row without one must not.
    expect_transformed(transform, row.before, row.after, ZUN_NN_SUCCESS, row.after != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RemoveCastTest,
    ::testing::Values(cast_row{"int8_to_int8_becomes_no_op",
                               [] {
                                   return cast_graph(typed({1, 4}, ZUN_NN_INT8, kHalf));
                               },
                               [] {
                                   return nop_graph(typed({1, 4}, ZUN_NN_INT8, kHalf));
                               }},
                      // Another grid of the same type: see CastBetweenGrids.
                      cast_row{"int8_to_int8_of_another_scale_stays",
                               [] {
                                   return cast_graph(typed({1, 4}, ZUN_NN_INT8, kQuarter));
                               },
                               nullptr},
                      cast_row{"generated_cast_gives_generated_no_op",
                               [] {
                                   return cast_graph(typed({1, 4}, ZUN_NN_INT8, kHalf), kHalf, true);
                               },
                               [] {
                                   return nop_graph(typed({1, 4}, ZUN_NN_INT8, kHalf), true);
                               }},
                      cast_row{"int8_to_float_stays",
                               [] {
                                   return cast_graph(typed({1, 4}, ZUN_NN_FLOAT32));
                               },
                               nullptr},
                      cast_row{"no_cast",
                               [] {
                                   return line({input(shaped({1, 4})), op("r", 1, RELU, shaped({1, 4})), output(2)});
                               },
                               nullptr}),
    zun_test_row_name());

// Stored (4, -2, 6, 8) on the grid 0.5 are the reals (2, -1, 3, 4). The CAST
// copies the integers onto the grid 0.25: (1, -0.5, 1.5, 2). A NOP in its
// place passes the reals (2, -1, 3, 4) on, so the CAST stays and still gives
// (1, -0.5, 1.5, 2).
TEST(RemoveCastNumbersTest, CastBetweenGridsKeepsItsNumbers) {
    zun_test_graph g = cast_graph(typed({1, 4}, ZUN_NN_INT8, kQuarter));
    ASSERT_TRUE(g);
    // cast_graph sets the tensors alone, so the record's target type is filled in here to agree
    // with the INT8 output tensor before the CAST is run.
    auto* record = zun_test_record<zun_nn_cast_properties>(g, "c");
    ASSERT_NE(record, nullptr);
    record->dst_data_type() = ZUN_NN_INT8;
    remover transform(*zun_nn_factory::get());
    // Starts true so that the false below proves the transform wrote the flag.
    bool changed = true;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    ASSERT_NE(g.graph->get_node_by_name("c"), nullptr);
    const zun_nn_node* last = zun_test_forward<int8_t>(g, "in", {4, -2, 6, 8}, {"c"});
    ASSERT_NE(last, nullptr);
    const zun_nn_tensor* out = last->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(out, nullptr);
    const std::vector<int8_t> stored = zun_test::read_raw<int8_t>(*out);
    std::vector<float> reals;
    for (int8_t q : stored) {
        // The offset is 0, so the real value is stored integer times scale: 6 x 0.25 = 1.5.
        reals.push_back(static_cast<float>(q) * out->quantization().encoding.scale);
    }
    // Exact comparison works here because multiples of a quarter this small have an exact float
    // value.
    EXPECT_EQ(reals, (std::vector<float>{1, -0.5f, 1.5f, 2}));
}

TEST(RemoveCastCallTest, NamesItself) {
    remover transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "remove_cast");
    EXPECT_EQ(transform.info(), "removing redundant casts");
    EXPECT_TRUE(transform.is_enabled());
}

TEST(RemoveCastCallTest, ConsumersKeepTheirTensor) {
    remover transform(*zun_nn_factory::get());
    expect_readers_keep_tensor(
        transform,
        [] {
            return cast_graph(typed({1, 4}, ZUN_NN_INT8, kHalf));
        },
        "c");
}

// A CAST that lost its output tensor stops the pass before anything is made.
TEST(RemoveCastCallTest, CastWithoutOutputTensorStopsThePass) {
    // The line ends at the CAST, so taking its output tensor away in the next step leaves no
    // reader behind without a tensor.
    zun_test_graph g = line({input(typed({1, 4}, ZUN_NN_INT8, kHalf)), op("c", 5, CAST, typed({1, 4}, ZUN_NN_INT8))});
    ASSERT_TRUE(g);
    g["c"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    remover transform(*zun_nn_factory::get());
    bool changed = true;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    // The same two names as before the run: no NOP was added and the CAST was not taken out.
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"in", "c"}));
}

// The graph refuses the NOP: 1, and the CAST stays wired as it was.
TEST(RemoveCastCallTest, RefusedNopStopsThePass) {
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    ASSERT_NE(zun_test_add_input(g, "in", 0, typed({1, 4}, ZUN_NN_INT8)), nullptr);
    ASSERT_NE(zun_test_add_op(g, "c", 5, CAST, typed({1, 4}, ZUN_NN_INT8)), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 9), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in", "c", "out"}), ZUN_NN_SUCCESS);
    // Switched on after the graph is complete, because the set-up above adds its own nodes to the
    // same graph and would be refused too.
    graph->refuse = true;
    remover transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_FAILED);
    EXPECT_FALSE(changed);
    // Both edges still run through the CAST, so the failure came before any rewiring or was fully
    // undone.
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->c:0", "c:0->out:0"}));
}

}  // namespace
