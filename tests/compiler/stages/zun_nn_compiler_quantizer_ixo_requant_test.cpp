/*
 * Runs a quantizer stage on small hand-built graphs and checks the data types, quantization
 * records, constants and inserted QUANTIZE nodes it leaves behind. Builders give tensors a type
 * and a record, a test calls the whole compile or a single step of the stage through the fixture's
 * quantizer, and the expectations read the tensors back through the ports of the nodes. The steps
 * change the graph in place, so a second call in the same test starts from what the first one
 * left. Requantization tests come first, followed by default output records, per-op handlers,
 * recurrent nodes and convolution biases. Many scales are powers of two, which keeps their
 * products, quotients and quantized constants exact enough to compare with ==.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_quantizer.h"

using namespace zun_test;
using namespace zun_test_dt;

namespace {

using dt_list = zun_nn_compiler_quantizer_ixo::dt_list;


// Serves the expectations below in several roles: the scale of 32-bit outputs with nothing better
// to derive, the floor to which a smaller scale is raised, and the grid of batchnorm scales and
// LSTM cell states. As a power of two it is exact in a float, so records built from it can be
// compared with ==.
constexpr float kQ20 = 1.0f / 1048576.0f;  // 2^-20 = 9.536743e-07

// [-1.27, 1.27] on a symmetric 8-bit grid: scale 0.01, offset 0.
const zun_nn_quant kSymmetric8(ZUN_NN_QUANT_TF8, -1.27f, 1.27f, true, true);

// Base of the other suites here, which inherit its helpers. The quantizer and compiler it works
// with come from the parent fixture.
class QuantizerRequant : public zun_test_quantizer_fixture {
protected:
    // in (INT32) -> add (both inputs) -> fc1, fc2 (weights w1, w2) -> out1, out2;
    // add's output carries kSymmetric8 (as its encoding would give) and two
    // regions.
    zun_test_graph add_into_two_fcs() {
        // An edge lists source, output port, target, input port. Both inputs of add come from the
        // same tensor, and output 0 of add fans out to fc1 and fc2; that fan-out is what lets the
        // tests tell one shared QUANTIZE node from one node per consumer.
        zun_test_graph g = zun_test_build("g",
                                          {{"in", 0, INPUT_NODE},
                                           {"add", 1, OP_NODE, -1, ELEMENTWISE_ADD},
                                           {"w1", 2, CONSTANT_NODE},
                                           {"w2", 3, CONSTANT_NODE},
                                           {"fc1", 4, OP_NODE, -1, FULLY_CONNECTED},
                                           {"fc2", 5, OP_NODE, -1, FULLY_CONNECTED},
                                           {"out1", 6, OUTPUT_NODE},
                                           {"out2", 7, OUTPUT_NODE}},
                                          {{"in", 0, "add", 0},
                                           {"in", 0, "add", 1},
                                           {"add", 0, "fc1", 0},
                                           {"add", 0, "fc2", 0},
                                           {"w1", 0, "fc1", 1},
                                           {"w2", 0, "fc2", 1},
                                           {"fc1", 0, "out1", 0},
                                           {"fc2", 0, "out2", 0}});
        // A failed build is handed back as it is, so the caller's ASSERT_TRUE(g) reports it
        // instead of a null tensor being dereferenced here.
        if (g) {
            zun_test_set_quant(*zun_test_output(g, "in"), I32, zun_test_scaled(ZUN_NN_QUANT_TF32, kQ20));
            zun_test_set_quant(*zun_test_output(g, "add"), I8, kSymmetric8);
            zun_test_output(g, "add")->storage().regions = {{0, 1}, {4, 8}};
            // Stored with its dimensions reversed, as a layout pass may leave
            // it: position k holds dimension rank - 1 - k.
            zun_nn_tensor& add = *zun_test_output(g, "add");
            // The reversed order differs from the natural one only from rank 2 up: rank 4 gives 3,
            // 2, 1, 0, while rank 1 gives just 0. A test that checks that the order was copied
            // therefore asserts the rank first.
            std::vector<int32_t>& order = add.storage().layout.order;
            order.clear();
            for (int32_t k = add.rank() - 1; k >= 0; --k) {
                order.push_back(k);
            }
        }
        return g;
    }
    // Collects the QUANTIZE nodes in the order get_op_nodes yields them. Int8NodeBeforeInt16Node
    // depends on that order, the other tests on the count or on a single entry.
    zun_nn_node_list quantize_nodes(const zun_test_graph& g) {
        zun_nn_node_list nodes;
        g.graph->get_op_nodes(nodes, QUANTIZE);
        return nodes;
    }
    // log_at returns the captured text, so the status of body travels out through the captured
    // local instead. Each call overwrites log, so its text has to be checked before the next run.
    // Streaming << log after an assertion is fine, because the macro evaluates run before it
    // builds the failure message.
    int run(std::string& log, const std::function<int()>& body, unsigned level = zun_nn_logging::LEVEL_WARNING) {
        int status = -1;
        log = log_at(level, [&] { status = body(); });
        return status;
    }
};

// add writes INT32; both convolutions read only INT8: one QUANTIZE node
// serves them both.
TEST_F(QuantizerRequant, ConsumersOfOnePortShareOneNode) {
    zun_test_graph g = add_into_two_fcs();
    ASSERT_TRUE(g);
    zun_nn_tensor* add = zun_test_output(g, "add");
    std::string log;
    ASSERT_EQ(run(log, [&] { return quantizer->compile(*g.graph); }), ZUN_NN_SUCCESS) << log;

    // Looked up only after compile, since the node does not exist before the stage inserts it. A
    // size of 1 with two consumers is the point of the test; two nodes would do the same narrowing
    // twice.
    const zun_nn_node_list quantize = quantize_nodes(g);
    ASSERT_EQ(quantize.size(), 1u);
    const zun_nn_node& node = *quantize[0];
    EXPECT_TRUE(node.compiler_generated());
    EXPECT_EQ(node.name(), "");
    EXPECT_EQ(node.get_tensor(ZUN_NN_PORT_INPUT, 0), add);
    const zun_nn_tensor* narrowed = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(narrowed, nullptr);
    EXPECT_EQ(g["fc1"]->get_tensor(ZUN_NN_PORT_INPUT, 0), narrowed);
    EXPECT_EQ(g["fc2"]->get_tensor(ZUN_NN_PORT_INPUT, 0), narrowed);
    // Pins the source's two regions before the lists are compared below. Without this check, that
    // comparison would also pass if the stage had emptied both lists.
    EXPECT_EQ(add->storage().regions.size(), 2u);
    EXPECT_EQ(narrowed->name(), "add:0_requant");
    EXPECT_EQ(narrowed->get_data_type(), I8);
    EXPECT_EQ(narrowed->shape(), add->shape());
    EXPECT_EQ(narrowed->storage().regions, add->storage().regions);
    // The same elements in the same places: a later pass that permutes the
    // narrowed tensor reads its dimension order.
    ASSERT_GE(add->rank(), 2);
    EXPECT_EQ(narrowed->storage().layout.order, add->storage().layout.order);
    EXPECT_EQ(narrowed->storage().layout.order.front(), add->rank() - 1);
    // The narrowed values are computed when the graph runs, so the new tensor describes a shape
    // and a grid but must not point at data of its own or of the source.
    EXPECT_EQ(narrowed->storage().data, nullptr);
    // The source's range, sign and symmetry on the 8-bit grid.
    EXPECT_EQ(narrowed->quantization().type, ZUN_NN_QUANT_TF8);
    // A symmetric 8-bit grid leaves out -128 so that both ends have the same magnitude. The range
    // 1.27 + 1.27 = 2.54 over 127 + 127 = 254 steps gives the scale 0.01 checked below; with -128
    // included it would be 2.54 / 255, and zero would no longer sit at offset 0.
    EXPECT_EQ(narrowed->quantization().encoding.qmin, -127);
    EXPECT_EQ(narrowed->quantization().encoding.qmax, 127);
    // Compared with a tolerance because 0.01 has no exact binary form and the scale comes out of a
    // division.
    EXPECT_NEAR(narrowed->quantization().encoding.scale, 0.01f, 1e-7f);
    EXPECT_EQ(narrowed->quantization().encoding.offset, 0);

    // The addition itself ends at 32 bits with the default 2^-20, offset 0,
    // keeping its symmetric grid.
    EXPECT_EQ(add->get_data_type(), I32);
    // The 8-bit grid now lives on in the narrowed tensor alone. At 2^-20 an INT32 reaches about
    // 2^31 / 2^20 = 2048 in magnitude, so a narrowed record derived from this one instead of the
    // former range would have steps of about 2048 / 127 = 16 and lose every value within [-1.27,
    // 1.27].
    EXPECT_EQ(add->quantization(), zun_nn_quant(ZUN_NN_QUANT_TF32, kQ20, 0, true, true));
}

// The unnamed QUANTIZE stands for the host's node whose output it narrows: a
// refusal of it names "add_1" (ADD), not the "$0" it is given later.
TEST_F(QuantizerRequant, TheNodeStandsForTheHostsProducer) {
    zun_test_graph g = add_into_two_fcs();
    ASSERT_TRUE(g);
    // Set before compile, because the inserted node takes its host name and operation during that
    // call. Only add gets them, so finding "add_1" on the QUANTIZE node proves that they came from
    // the producer and not from fc1 or fc2.
    g["add"]->host_name() = "add_1";
    g["add"]->host_op() = "ADD";
    std::string log;
    ASSERT_EQ(run(log, [&] { return quantizer->compile(*g.graph); }), ZUN_NN_SUCCESS) << log;
    const zun_nn_node_list quantize = quantize_nodes(g);
    ASSERT_EQ(quantize.size(), 1u);
    EXPECT_EQ(quantize[0]->host_name(), "add_1");
    EXPECT_EQ(quantize[0]->host_op(), "ADD");
}

// Behind a graph input, whose node no host operation gave, the QUANTIZE
// stands for the host's node that reads it.
TEST_F(QuantizerRequant, BehindAGraphInputTheNodeStandsForItsReader) {
    // The graph input gets no host name, which is the case under test. Its tensor is INT32 and a
    // fully connected node reads INT8, so the single edge from in to fc1 is the one that needs
    // narrowing.
    zun_test_graph g = zun_test_build("g",
                                      {{"in", 0, INPUT_NODE},
                                       {"w1", 1, CONSTANT_NODE},
                                       {"fc1", 2, OP_NODE, -1, FULLY_CONNECTED},
                                       {"out1", 3, OUTPUT_NODE}},
                                      {{"in", 0, "fc1", 0}, {"w1", 0, "fc1", 1}, {"fc1", 0, "out1", 0}});
    ASSERT_TRUE(g);
    // An INT32 tensor with an 8-bit range: the type forces a QUANTIZE node, and the range gives
    // that node a grid to narrow to.
    zun_test_set_quant(*zun_test_output(g, "in"), I32, kSymmetric8);
    g["fc1"]->host_name() = "dense_1";
    g["fc1"]->host_op() = "FULLY_CONNECTED";
    std::string log;
    ASSERT_EQ(run(log, [&] { return quantizer->compile(*g.graph); }), ZUN_NN_SUCCESS) << log;
    const zun_nn_node_list quantize = quantize_nodes(g);
    ASSERT_EQ(quantize.size(), 1u);
    EXPECT_EQ(quantize[0]->host_name(), "dense_1");
    EXPECT_EQ(quantize[0]->host_op(), "FULLY_CONNECTED");
}

// Consumers needing INT16 and INT8 from one INT32 output: two nodes, the
// INT8 one first although its consumer comes second.
TEST_F(QuantizerRequant, Int8NodeBeforeInt16Node) {
    zun_test_graph g = add_into_two_fcs();
    ASSERT_TRUE(g);
    std::string log;
    // Calls the two steps separately rather than compile, so that the edge records can be changed
    // in between. This step has to run first: it fills in the records of each edge, and the lines
    // below replace only the consumer side, leaving the producer's type as derived.
    ASSERT_EQ(run(log, [&] { return quantizer->generate_edge_quant_info(*g.graph); }), ZUN_NN_SUCCESS) << log;
    quantizer->edge_dt(zun_test_edge(g, "add", 0, "fc1", 0)).consumer_types = {I16};
    quantizer->edge_dt(zun_test_edge(g, "add", 0, "fc2", 0)).consumer_types = {I8};
    auto traverser = traverse(g);
    ASSERT_EQ(run(log, [&] { return quantizer->insert_requant_nodes(*g.graph, *traverser); }), ZUN_NN_SUCCESS) << log;

    const zun_nn_node_list quantize = quantize_nodes(g);
    // The consumers want different types, so one node cannot serve both. This is the counterpart
    // of ConsumersOfOnePortShareOneNode, where equal wishes are merged.
    ASSERT_EQ(quantize.size(), 2u);
    const zun_nn_tensor* first = quantize[0]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* second = quantize[1]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(first->get_data_type(), I8);
    EXPECT_EQ(g["fc2"]->get_tensor(ZUN_NN_PORT_INPUT, 0), first);
    EXPECT_EQ(second->get_data_type(), I16);
    // As on the 8-bit grid, symmetry drops the lowest code, -32768, which leaves -32767 to 32767.
    EXPECT_EQ(second->quantization().encoding.qmin, -32767);
    EXPECT_EQ(g["fc1"]->get_tensor(ZUN_NN_PORT_INPUT, 0), second);
    EXPECT_EQ(first->name(), "add:0_requant");
    // Both tensors are named after the same source port, so the name does not tell two narrowings
    // of one output apart. Identify them by data type or by the consumer that reads them.
    EXPECT_EQ(second->name(), "add:0_requant");
}

// Each call is wrong in one way and they all share one graph, so every refusal has to leave the
// graph as it was; otherwise a later call would fail for a different reason. The checks at the end
// confirm that no node was added and that fc1 still reads add directly.
TEST_F(QuantizerRequant, InsertRefusesBadArguments) {
    zun_test_graph g = add_into_two_fcs();
    ASSERT_TRUE(g);
    const zun_nn_port_pair to_fc1 = zun_test_edge(g, "add", 0, "fc1", 0);
    const zun_nn_port_pair to_fc2 = zun_test_edge(g, "add", 0, "fc2", 0);
    const zun_nn_port_pair from_in = zun_test_edge(g, "in", 0, "add", 0);
    zun_nn_graph_base& graph = *g.graph;
    // An empty edge list names no source tensor, so there is nothing to narrow.
    EXPECT_EQ(quantizer->insert_requant_node(graph, {}, I8), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(quantizer->insert_requant_node(graph, {{nullptr, to_fc1.second}}, I8), ZUN_NN_ERR_INVALID);
    // The two edges start at different tensors (add and in). One QUANTIZE node has a single input,
    // so the edges handed over together must share their source port.
    EXPECT_EQ(quantizer->insert_requant_node(graph, {to_fc1, from_in}, I8), ZUN_NN_ERR_INVALID);
    // A valid first edge does not excuse a broken later one: each entry needs both of its ports.
    EXPECT_EQ(quantizer->insert_requant_node(graph, {to_fc1, {to_fc1.first, nullptr}}, I8), ZUN_NN_ERR_INVALID);
    // INT32 is the type being narrowed from, not a target. The edge itself is fine, hence a
    // different status from the calls above.
    EXPECT_EQ(quantizer->insert_requant_node(graph, {to_fc1}, I32), ZUN_NN_ERR_UNSUPPORTED);
    zun_test_quantizer without_factory(compiler, "");
    EXPECT_EQ(without_factory.insert_requant_node(graph, {to_fc1}, I8), ZUN_NN_ERR_INVALID);

    // A source without a range.
    zun_test_output(g, "add")->quantization() = zun_nn_quant();
    std::string log;
    // The edges and the target type are valid here, so the missing range is the only cause left.
    // Without a range there is no scale to compute for the narrowed tensor, and the step reports
    // that instead of making one up.
    EXPECT_EQ(run(log, [&] { return quantizer->insert_requant_node(graph, {to_fc1, to_fc2}, I8); }),
              ZUN_NN_ERR_NOT_FOUND);
    EXPECT_TRUE(has_text(log, "ERROR: Quantization parameter not specified!\n")) << log;
    // The refusal must come before any edge is moved: a half-done insertion would leave a consumer
    // reading a tensor that has no grid.
    EXPECT_TRUE(quantize_nodes(g).empty());
    EXPECT_EQ(g["fc1"]->get_tensor(ZUN_NN_PORT_INPUT, 0), zun_test_output(g, "add"));
}

// A graph that refuses QUANTIZE nodes: the refused node is freed (the leak
// check of the sanitizer build would report it) and no edge changes.
class refusing_graph : public zun_nn_graph_base {
public:
    // Refuses QUANTIZE nodes only, so the test can still build its graph through the same method.
    // On refusal the pointer is not stored, which leaves the node with the caller, who then has to
    // free it.
    int add_node(zun_nn_node* node) override {
        if (node != nullptr && node->op_type() == QUANTIZE) {
            return ZUN_NN_ERR_INVALID;
        }
        return zun_nn_graph_base::add_node(node);
    }
};

// insert_requant_node creates the node before it offers it to the graph, so this covers the path
// on which an already built node has to be given up again.
TEST_F(QuantizerRequant, NodeTheGraphRefusesIsFreed) {
    zun_test_graph g;
    // The graph object is put in place by hand because it has to be the refusing subclass. Its
    // init is called before the first node is added.
    g.graph = std::make_unique<refusing_graph>();
    ASSERT_EQ(g.graph->init(), ZUN_NN_SUCCESS);
    zun_test_add_node(g, "in", 0, INPUT_NODE);
    zun_test_add_node(g, "c", 1, OP_NODE, RELU);
    ASSERT_EQ(zun_test_connect(g, "in", 0, "c", 0), ZUN_NN_SUCCESS);
    zun_test_set_quant(*zun_test_output(g, "in"), I32, kSymmetric8);
    EXPECT_EQ(quantizer->insert_requant_node(*g.graph, {zun_test_edge(g, "in", 0, "c", 0)}, I8), ZUN_NN_ERR_INVALID);
    // The consumer must still read its first source. Had the edge been moved before add_node was
    // known to succeed, c would now read a tensor whose producer is gone.
    EXPECT_EQ(g["c"]->get_tensor(ZUN_NN_PORT_INPUT, 0), zun_test_output(g, "in"));
}

// A pass-through node with two outputs writes its input's type on both
// (one entry serves every port).
TEST_F(QuantizerRequant, PassThroughWithTwoOutputs) {
    zun_test_graph g = zun_test_empty_graph();
    zun_test_add_node(g, "in", 0, INPUT_NODE);
    // The last two arguments are the port counts: one input and two outputs.
    zun_test_add_node(g, "nop", 1, OP_NODE, NOP, 1, 2);
    zun_test_add_node(g, "out0", 2, OUTPUT_NODE);
    zun_test_add_node(g, "out1", 3, OUTPUT_NODE);
    // The statuses are combined with | so that one assertion covers all three connections; the
    // result is compared with ZUN_NN_SUCCESS as a single value would be.
    ASSERT_EQ(zun_test_connect(g, "in", 0, "nop", 0) | zun_test_connect(g, "nop", 0, "out0", 0) |
                  zun_test_connect(g, "nop", 1, "out1", 0),
              ZUN_NN_SUCCESS);
    zun_test_set_quant(*zun_test_output(g, "in"), I8, kSymmetric8);
    std::string log;
    ASSERT_EQ(run(log, [&] { return quantizer->compile(*g.graph); }), ZUN_NN_SUCCESS) << log;
    // Both ports are checked because the stage holds one type entry for the whole node. Applying
    // it to port 0 alone would leave output 1 with its default type and no record.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(zun_test_output(g, "nop", i)->get_data_type(), I8) << i;
        EXPECT_EQ(zun_test_output(g, "nop", i)->quantization(), kSymmetric8) << i;
    }
    // The type is INT8 from end to end, so no edge calls for narrowing.
    EXPECT_TRUE(quantize_nodes(g).empty());
}

// insert_requant_nodes refusals, each on a graph (and edge records) set up
// by the row.
struct refusal_row {
    const char* name;
    // Receives the quantizer because edge records are kept there and not in the graph. A row can
    // therefore prepare both sides of its case, and the test must run the step on that same
    // quantizer.
    std::function<zun_test_graph(zun_test_quantizer&)> setup;
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type. Without it, a failing case would print the raw bytes of the struct instead of its
// name.
void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

class QuantizerRequantRefusal : public QuantizerRequant, public ::testing::WithParamInterface<refusal_row> {};

// The setup runs before the traverser is made, so the traversal covers the graph in its final
// form. Besides the status, a refused run must not have inserted any QUANTIZE node.
TEST_P(QuantizerRequantRefusal, Status) {
    zun_test_graph g = GetParam().setup(*quantizer);
    ASSERT_TRUE(g);
    auto traverser = traverse(g);
    std::string log;
    EXPECT_EQ(run(log, [&] { return quantizer->insert_requant_nodes(*g.graph, *traverser); }), GetParam().status)
        << log;
    EXPECT_TRUE(quantize_nodes(g).empty());
}

// in -> op, with the edge's records given.
zun_test_graph input_into(zun_nn_op_type op, zun_nn_data_type in_type, zun_test_quantizer& q,
                          const zun_nn_edge_dt& types) {
    zun_test_graph g =
        zun_test_build("g", {{"in", 0, INPUT_NODE}, {"op", 1, OP_NODE, -1, op}}, {{"in", 0, "op", 0}});
    if (g) {
        // The source gets a complete record of the kind that matches its type, so a refusal comes
        // from the edge's types and not from a missing range.
        zun_test_set_quant(*zun_test_output(g, "in"), in_type,
                           zun_nn_quant(zun_nn_quant::get_quant_type(in_type), 0.5f, 0, true, false));
        // Overwrites whatever the quantizer holds for this edge. In the rows below, the second
        // list of the braces is what the consumer reads; {} leaves both lists empty.
        q.edge_dt(zun_test_edge(g, "in", 0, "op", 0)) = types;
    }
    return g;
}

// The first three rows fail on the edge from in to op: no types at all, types that do not meet,
// and a meeting type that is no narrowing. In the last two the trouble lies in the output of op,
// which has either no tensor to take a type from or an input type that must not be passed on.
// INVALID and UNSUPPORTED keep the two kinds of failure apart, so a change in the order of the
// checks can show up as a changed status.
INSTANTIATE_TEST_SUITE_P(
    Rows, QuantizerRequantRefusal,
    ::testing::Values(
        // The edge was never typed.
        refusal_row{"untyped_edge", [](zun_test_quantizer& q) { return input_into(RELU, I8, q, {}); },
                    ZUN_NN_ERR_INVALID},
        // Nothing the consumer reads: neither INT32 nor a narrowing of it.
        refusal_row{"consumer_reads_nothing_of_it",
                    [](zun_test_quantizer& q) { return input_into(RELU, I8, q, {{I8}, {ZUN_NN_UINT8}}); },
                    ZUN_NN_ERR_INVALID},
        // The consumer would read the source's UINT8: not a narrowing.
        refusal_row{"consumer_reads_another_type",
                    [](zun_test_quantizer& q) {
                        return input_into(RELU, ZUN_NN_UINT8, q, {{I32}, {ZUN_NN_UINT8, I32}});
                    },
                    ZUN_NN_ERR_UNSUPPORTED},
        // A convolution without consumers and without output tensor.
        refusal_row{"no_output_type",
                    [](zun_test_quantizer& q) {
                        // Producer and consumer agree on INT8, so the edge passes and the missing
                        // output tensor is what the step runs into.
                        zun_test_graph g = input_into(CONV2D, I8, q, {{I8}, {I8}});
                        g["op"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
                        return g;
                    },
                    ZUN_NN_ERR_INVALID},
        // A pass-through op reading a UINT8 constant cannot retype its output.
        refusal_row{"output_type_outside_the_accelerators",
                    [](zun_test_quantizer&) {
                        // No edge record is written in this row. It still expects UNSUPPORTED,
                        // whereas untyped_edge expects INVALID, so the refusal rests on the type
                        // of the constant and not on the absent record.
                        zun_test_graph g = zun_test_build(
                            "g", {{"k", 0, CONSTANT_NODE}, {"op", 1, OP_NODE, -1, RELU}}, {{"k", 0, "op", 0}});
                        zun_test_output(g, "k")->set_data_type(ZUN_NN_UINT8);
                        return g;
                    },
                    ZUN_NN_ERR_UNSUPPORTED}),
    zun_test_row_name());

// ---- setup_default_ixo_quant ----

// in -> op -> out; input and output records before, output after.
struct default_row {
    const char* name;
    zun_nn_op_type op;
    zun_nn_data_type in_type;
    zun_nn_quant in_quant;
    zun_nn_data_type out_type;
    zun_nn_quant out_quant;
    zun_nn_data_type expected_type;
    zun_nn_quant expected_quant;
    // Matched as part of the log right after the logger's own "WARNING: " prefix, trailing
    // newlines included. The text of the unhandled row starts with "WARN: " itself, so its logged
    // line carries both words.
    const char* warning;  // "" for none
};

void PrintTo(const default_row& row, std::ostream* os) { *os << row.name; }

class QuantizerDefault : public QuantizerRequant, public ::testing::WithParamInterface<default_row> {};

// Calls the one step directly, without compile, so no edge typing or node insertion can alter the
// output record. The input and output records of the row are therefore the whole state the result
// depends on.
TEST_P(QuantizerDefault, OutputRecord) {
    const default_row& row = GetParam();
    zun_test_graph g =
        zun_test_build("g", {{"in", 0, INPUT_NODE}, {"op", 1, OP_NODE, -1, row.op}, {"out", 2, OUTPUT_NODE}},
                       {{"in", 0, "op", 0}, {"op", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "in"), row.in_type, row.in_quant);
    // Held by reference across the call: the step has to rewrite this tensor in place, not swap
    // another one into the port.
    zun_nn_tensor& output = *zun_test_output(g, "op");
    zun_test_set_quant(output, row.out_type, row.out_quant);
    std::string log;
    EXPECT_EQ(run(log, [&] { return quantizer->setup_default_ixo_quant(*g["op"]); }), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(output.get_data_type(), row.expected_type);
    EXPECT_EQ(output.quantization(), row.expected_quant);
    // The range is compared on its own, whatever == takes into account, because scale and range
    // can part ways: raising a tiny scale changes the scale but keeps fmin and fmax.
    EXPECT_FLOAT_EQ(output.quantization().encoding.fmin, row.expected_quant.encoding.fmin);
    EXPECT_FLOAT_EQ(output.quantization().encoding.fmax, row.expected_quant.encoding.fmax);
    if (*row.warning != '\0') {
        EXPECT_TRUE(has_text(log, std::string("WARNING: ") + row.warning)) << log;
    } else {
        // A row without a warning must be silent altogether. An unexpected override message fails
        // it even if the resulting record is right.
        EXPECT_FALSE(has_text(log, "WARNING")) << log;
    }
}

// These objects are initialised in the order they are written, and kTinyRaised reads the range out
// of kTiny, so kTiny has to stay above it.
const zun_nn_quant kQuarter = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.25f);
const zun_nn_quant kHalf = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.5f);
// Has the scale of kQuarter and differs from it in the offset, so a reshape row can show that a
// different offset alone brings the override warning.
const zun_nn_quant kQuarterOffset = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 3, true, false);
const zun_nn_quant kWide = zun_test_scaled(ZUN_NN_QUANT_TF32, kQ20);
// Lies below the floor: 1e-7 against 2^-20, which is about 9.5e-7.
const zun_nn_quant kTiny = zun_test_scaled(ZUN_NN_QUANT_TF8, 1e-7f);
// 1e-7 raised to 2^-20: the range [-128, 127] x 1e-7 stays, and so does
// offset 0 (the range is centred on the grid already).
const zun_nn_quant kTinyRaised =
    zun_nn_quant(ZUN_NN_QUANT_TF8, kTiny.encoding.fmin, kTiny.encoding.fmax, true, 0, kQ20, false);

// Three outcomes recur. A 32-bit result drops its old record for 2^-20, and concat joins this
// group when its input is INT32 (0.5 is not copied). A pass-through takes type and record from
// input 0: reshape goes from INT16 to INT8 in silence because scale and offset agree, and warns
// once either differs. Maxpool mixes the two, taking the scale 0.5 but staying INT16. Other ops
// keep what they had, with a warning only where nothing handles them.
INSTANTIATE_TEST_SUITE_P(
    Rows, QuantizerDefault,
    ::testing::Values(
        default_row{"add_is_32_bit", ELEMENTWISE_ADD, I8, kQuarter, I8, kHalf, I32, kWide, ""},
        default_row{"softmax_is_32_bit", SOFTMAX, I8, kQuarter, I8, kHalf, I32, kWide, ""},
        default_row{"reshape_copies_silently", RESHAPE, I8, kQuarter, I16, kQuarter, I8, kQuarter, ""},
        default_row{"reshape_other_scale", RESHAPE, I8, kQuarter, I8, kHalf, I8, kQuarter,
                    "Overriding default output quant on node: op\n"},
        default_row{"reshape_other_offset", RESHAPE, I8, kQuarter, I8, kQuarterOffset, I8, kQuarter,
                    "Overriding default output quant on node: op\n"},
        default_row{"concat_after_32_bit", CONCAT, I32, kHalf, I8, kQuarter, I32, kWide, ""},
        default_row{"concat_copies", CONCAT, I8, kHalf, I8, kHalf, I8, kHalf, ""},
        default_row{"maxpool_keeps_its_type", MAXPOOL, I8, kHalf, I16, kQuarter, I16, kHalf, ""},
        default_row{"fused_convolution_untouched", FUSED_CONVOLUTION, I8, kHalf, I16, kQuarter, I16, kQuarter, ""},
        // Pass-through ops without a row of their own copy without a word.
        default_row{"leakyrelu_copies_silently", LEAKYRELU, I8, kHalf, I16, kQuarter, I8, kHalf, ""},
        default_row{"unhandled", SWISH, I8, kHalf, I16, kQuarter, I16, kQuarter,
                    "WARN: quant on node op is not handled, maybe incorrect.\n"},
        default_row{"tiny_scale_raised", RESHAPE, I8, kTiny, I8, kTiny, I8, kTinyRaised,
                    "too small scale, updating quantization on tensor op:0\n\n"}),
    zun_test_row_name());

// The nodes have no edges, so their inputs carry no tensors, while their outputs do until a line
// below removes one. That separates a missing source from a missing destination.
TEST_F(QuantizerRequant, DefaultsNeedTheirTensors) {
    zun_test_graph g = zun_test_build(
        "g", {{"reshape", 0, OP_NODE, -1, RESHAPE}, {"concat", 1, OP_NODE, -1, CONCAT}, {"lstm", 2, OP_NODE, -1, LSTM}},
        {});
    ASSERT_TRUE(g);
    // Nothing on input 0 to copy.
    EXPECT_EQ(quantizer->setup_default_ixo_quant(*g["reshape"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(quantizer->setup_default_ixo_quant(*g["concat"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(quantizer->handle_maxpool(*g["reshape"]), ZUN_NN_ERR_INVALID);
    // A recurrent node may leave outputs without tensors; other ops may not.
    g["lstm"]->get_port(ZUN_NN_PORT_OUTPUT, 2)->set_tensor(nullptr);
    // Output 2 of the LSTM is empty, and its inputs are unconnected as well, yet the call
    // succeeds: for a recurrent node, absent tensors mean there is nothing to set and not that the
    // graph is broken.
    EXPECT_EQ(quantizer->setup_default_ixo_quant(*g["lstm"]), ZUN_NN_SUCCESS);
    g["reshape"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(quantizer->setup_default_ixo_quant(*g["reshape"]), ZUN_NN_ERR_INVALID);
}

// ---- per-op handlers ----

class QuantizerHandlers : public QuantizerRequant {
protected:
    // A node of `op` whose inputs 0..n-1 are constants k0.. holding the given
    // values (FLOAT32; empty: a tensor without data) and whose outputs carry
    // their default tensors.
    zun_test_graph node_with_constants(zun_nn_op_type op, const std::vector<std::vector<float>>& inputs) {
        // Input i is wired to constant k<i>, so the position in the list is the port number. An
        // empty outer list gives a node without any input, and a failure on the way returns an
        // empty graph for the caller's ASSERT_TRUE.
        zun_test_graph g = zun_test_empty_graph();
        // Id 100 stays clear of the constants, which take the ids 0, 1, 2 and so on from their
        // position.
        if (zun_test_add_node(g, "op", 100, OP_NODE, op) == nullptr) {
            return {};
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::string name = "k" + std::to_string(i);
            zun_test_add_node(g, name, static_cast<int32_t>(i), CONSTANT_NODE);
            // An empty value list skips the data but still makes the connection. The port then has
            // a tensor whose values are unknown, which handlers treat differently from a port
            // without a tensor.
            if ((!inputs[i].empty() && !zun_test_give_floats(*zun_test_output(g, name.c_str()), inputs[i])) ||
                zun_test_connect(g, name, 0, "op", static_cast<int>(i)) != ZUN_NN_SUCCESS) {
                return {};
            }
        }
        return g;
    }
    // Dereferences the port's tensor at once, as does output below, so ask only for ports that
    // have one. Tests that empty a port go through get_port instead.
    zun_nn_tensor& input(const zun_test_graph& g, int i) { return *g["op"]->get_tensor(ZUN_NN_PORT_INPUT, i); }
    zun_nn_tensor& output(const zun_test_graph& g, int i = 0) { return *zun_test_output(g, "op", i); }
};

// The product rule applies to 32-bit outputs only. With INT16 the record stays at 0.5; after the
// same output is retyped to INT32, the second call gives 0.25 x 0.5 = 0.125, the scale on which
// sums of input times weight come out.
TEST_F(QuantizerHandlers, ConvOutputAtTheProductOfScales) {
    zun_test_graph g = node_with_constants(CONV2D, {{}, {}});
    ASSERT_TRUE(g);
    zun_test_set_quant(input(g, 0), I8, kQuarter);
    zun_test_set_quant(input(g, 1), I8, kHalf);
    zun_test_set_quant(output(g), I16, kHalf);
    EXPECT_EQ(quantizer->handle_conv(*g["op"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(g).quantization(), kHalf);
    output(g).set_data_type(I32);
    EXPECT_EQ(quantizer->handle_conv(*g["op"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(g).quantization(), zun_test_scaled(ZUN_NN_QUANT_TF32, 0.125f));

    // Without input 1 the product has no second factor, so the handler refuses the node rather
    // than use the input scale alone.
    zun_test_graph no_weight = node_with_constants(CONV2D, {{}});
    ASSERT_TRUE(no_weight);
    EXPECT_EQ(quantizer->handle_conv(*no_weight["op"]), ZUN_NN_ERR_INVALID);
}

// A BATCHNORM on TF8 data: its scale becomes TF8 at 2^-20 (every value
// clips), its bias takes the input's record.
TEST_F(QuantizerHandlers, BatchnormConstants) {
    zun_test_graph g = node_with_constants(BATCHNORM, {{}, {0.5f, 1.0f}, {0.25f, -0.5f}});
    ASSERT_TRUE(g);
    zun_test_set_quant(input(g, 0), I8, kQuarter);
    std::string log;
    EXPECT_EQ(run(log, [&] { return quantizer->handle_batchnorm(*g["op"]); }), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(output(g).quantization(), kQuarter);
    EXPECT_EQ(input(g, 1).quantization(), zun_test_scaled(ZUN_NN_QUANT_TF8, kQ20));
    // On a grid of 2^-20 the value 0.5 would be 524288 and 1.0 would be 1048576. Both lie far
    // beyond INT8 and saturate at 127 instead of wrapping around.
    EXPECT_EQ(read_values<int8_t>(input(g, 1)), (std::vector<int8_t>{127, 127}));
    EXPECT_EQ(input(g, 2).quantization(), kQuarter);
    // On the input's grid of 0.25: 0.25 / 0.25 = 1 and -0.5 / 0.25 = -2.
    EXPECT_EQ(read_values<int8_t>(input(g, 2)), (std::vector<int8_t>{1, -2}));

    zun_test_graph no_bias = node_with_constants(BATCHNORM, {{}, {0.5f}});
    ASSERT_TRUE(no_bias);
    EXPECT_EQ(quantizer->handle_batchnorm(*no_bias["op"]), ZUN_NN_ERR_INVALID);
    // A missing bias is an error, but a node without input 0 is left alone and counts as success.
    // The same holds for the plain constant k0 handed in below.
    zun_test_graph no_input = node_with_constants(BATCHNORM, {});
    ASSERT_TRUE(no_input);
    EXPECT_EQ(quantizer->handle_batchnorm(*no_input["op"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(quantizer->handle_batchnorm(*g["k0"]), ZUN_NN_SUCCESS);
}

// The slope goes to INT16 at 2^-11 even though input 0 has no record in this graph, so its grid
// does not depend on the input: 0.25 x 2048 = 512 and -0.5 x 2048 = -1024. A node without a slope
// is refused.
TEST_F(QuantizerHandlers, PreluSlopeAtQ11) {
    zun_test_graph g = node_with_constants(PRELU, {{}, {0.25f, -0.5f}});
    ASSERT_TRUE(g);
    EXPECT_EQ(quantizer->handle_prelu(*g["op"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(input(g, 1).quantization(), zun_test_scaled(ZUN_NN_QUANT_TF16, 1.0f / 2048));
    EXPECT_EQ(read_values<int16_t>(input(g, 1)), (std::vector<int16_t>{512, -1024}));

    zun_test_graph no_slope = node_with_constants(PRELU, {{}});
    ASSERT_TRUE(no_slope);
    EXPECT_EQ(quantizer->handle_prelu(*no_slope["op"]), ZUN_NN_ERR_INVALID);
}

// ---- handle_rnn ----

// An LSTM (or GRU) whose inputs 0..4 are constants with records (the
// recurrent weight, input 2, at `recurrent_scale`), Y INT32, Y_h INT8.
class QuantizerRecurrent : public QuantizerHandlers {
protected:
    // The states are appended after the five fixed inputs, so the first one lands on input 5
    // (hidden state) and the second on input 6 (cell state).
    zun_test_graph recurrent(zun_nn_op_type op, float recurrent_scale, std::vector<std::vector<float>> states = {}) {
        std::vector<std::vector<float>> inputs = {{}, {}, {}, {}, {}};
        inputs.insert(inputs.end(), states.begin(), states.end());
        zun_test_graph g = node_with_constants(op, inputs);
        if (g) {
            zun_test_set_quant(input(g, 0), I8, kQuarter);
            zun_test_set_quant(input(g, 2), I8, zun_test_scaled(ZUN_NN_QUANT_TF8, recurrent_scale));
            // kHalf on both outputs works as a marker. The handler writes 32-bit records of the
            // TF32 kind, so finding kHalf afterwards shows that an output was not touched.
            zun_test_set_quant(output(g, 0), I32, kHalf);
            zun_test_set_quant(output(g, 1), I8, kHalf);
        }
        return g;
    }
};

TEST_F(QuantizerRecurrent, OutputsWithoutInitialStates) {
    zun_test_graph g = recurrent(LSTM, 0.25f);
    ASSERT_TRUE(g);
    EXPECT_EQ(quantizer->handle_rnn(*g["op"]), ZUN_NN_SUCCESS);
    // 2^-19 / 0.25 = 2^-17
    EXPECT_EQ(output(g, 0).quantization(), zun_test_scaled(ZUN_NN_QUANT_TF32, 1.0f / 131072));
    // Y_h is INT8 and keeps its marker; only 32-bit outputs are given the derived scale. Once it
    // is retyped below, it gets the same scale as Y.
    EXPECT_EQ(output(g, 1).quantization(), kHalf);
    output(g, 1).set_data_type(I32);
    EXPECT_EQ(quantizer->handle_rnn(*g["op"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(g, 1).quantization(), zun_test_scaled(ZUN_NN_QUANT_TF32, 1.0f / 131072));
}

// A recurrent weight scale of exactly 0 is refused before dividing.
TEST_F(QuantizerRecurrent, ZeroRecurrentScale) {
    zun_test_graph g = recurrent(LSTM, 0.0f);
    ASSERT_TRUE(g);
    std::string log;
    EXPECT_EQ(run(log, [&] { return quantizer->handle_rnn(*g["op"]); }, zun_nn_logging::LEVEL_ERROR), ZUN_NN_ERR_NAN);
    EXPECT_TRUE(has_text(log, "ERROR: ")) << log;
    // The refusal comes before Y is written, so the record does not end up with an infinite scale
    // or half an update.
    EXPECT_EQ(output(g, 0).quantization(), kHalf);
    // Without a 32-bit output nothing is divided.
    output(g, 0).set_data_type(I8);
    EXPECT_EQ(quantizer->handle_rnn(*g["op"]), ZUN_NN_SUCCESS);
}

TEST_F(QuantizerRecurrent, InitialStates) {
    // Recurrent scale 0.25 again puts Y on 2^-17. The states have to be quantized after the
    // outputs, because the hidden state copies the record Y has just been given; taken earlier, it
    // would copy kHalf and turn 1.0 into 2.
    zun_test_graph g = recurrent(LSTM, 0.25f, {{0.0f, 1.0f}, {1.0f, 0.0f}});
    ASSERT_TRUE(g);
    EXPECT_EQ(quantizer->handle_rnn(*g["op"]), ZUN_NN_SUCCESS);
    // The hidden state takes Y's new record: 1.0 at 2^-17 is 131072.
    EXPECT_EQ(input(g, 5).quantization(), output(g, 0).quantization());
    EXPECT_EQ(read_values<int32_t>(input(g, 5)), (std::vector<int32_t>{0, 131072}));
    // The cell state does not follow Y but goes to the default 32-bit scale, where 1.0 becomes
    // 2^20 = 1048576.
    EXPECT_EQ(input(g, 6).quantization(), zun_test_scaled(ZUN_NN_QUANT_TF32, kQ20));
    EXPECT_EQ(read_values<int32_t>(input(g, 6)), (std::vector<int32_t>{1048576, 0}));

    // All-zero states keep their data and records.
    zun_test_graph zeros = recurrent(LSTM, 0.25f, {{0.0f}, {0.0f}});
    ASSERT_TRUE(zeros);
    EXPECT_EQ(quantizer->handle_rnn(*zeros["op"]), ZUN_NN_SUCCESS);
    // Zero is the same value on any grid with offset 0, so leaving the state in FLOAT32 loses
    // nothing.
    EXPECT_EQ(input(zeros, 5).get_data_type(), F32);
    EXPECT_EQ(input(zeros, 6).get_data_type(), F32);

    // Y absent: the hidden state follows Y_h (INT8, kHalf): 1.0 is 2.
    zun_test_graph gru = recurrent(GRU, 0.25f, {{1.0f}});
    ASSERT_TRUE(gru);
    // With output 0 gone, output 1 is the one left to supply a record, and its INT8 type decides
    // the width of the stored state: 1.0 / 0.5 = 2.
    gru["op"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(quantizer->handle_rnn(*gru["op"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(input(gru, 5).quantization(), kHalf);
    EXPECT_EQ(read_values<int8_t>(input(gru, 5)), (std::vector<int8_t>{2}));
}

// A hidden state without constant data takes input 0's record and type.
TEST_F(QuantizerRecurrent, ComputedHiddenStateFollowsTheInput) {
    // The braces {{}} mean one state with an empty value list, not an empty list of states. Input
    // 5 therefore exists but holds no data, so there is nothing to convert and the handler sets
    // only its type and record.
    zun_test_graph g = recurrent(GRU, 0.25f, {{}});
    ASSERT_TRUE(g);
    EXPECT_EQ(quantizer->handle_rnn(*g["op"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(input(g, 5).quantization(), kQuarter);
    EXPECT_EQ(input(g, 5).get_data_type(), I8);
}

// Three cases that succeed without doing anything: an input among the first five is missing, no
// output is left, or the op is not recurrent. Y keeping its marker shows that a missing input 4
// stops the handler before it writes.
TEST_F(QuantizerRecurrent, LeftAloneWithoutItsInputsOrOutputs) {
    zun_test_graph g = recurrent(LSTM, 0.25f);
    ASSERT_TRUE(g);
    g["op"]->get_port(ZUN_NN_PORT_INPUT, 4)->set_tensor(nullptr);
    EXPECT_EQ(quantizer->handle_rnn(*g["op"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(g, 0).quantization(), kHalf);

    zun_test_graph no_outputs = recurrent(LSTM, 0.25f);
    ASSERT_TRUE(no_outputs);
    no_outputs["op"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    no_outputs["op"]->get_port(ZUN_NN_PORT_OUTPUT, 1)->set_tensor(nullptr);
    EXPECT_EQ(quantizer->handle_rnn(*no_outputs["op"]), ZUN_NN_SUCCESS);

    zun_test_graph conv = node_with_constants(CONV2D, {});
    ASSERT_TRUE(conv);
    EXPECT_EQ(quantizer->handle_rnn(*conv["op"]), ZUN_NN_SUCCESS);
}

// A recurrent weight (or input weight) with one scale per channel (0.5,
// 0.125, 0.03125): the layer's multipliers and Y's record take one scale
// per weight, so the node is refused, naming it, and no record changes.
TEST_F(QuantizerRecurrent, PerChannelWeightsAreRefused) {
    // The record's own encoding holds 0.5, the same as channel 0. Code that looked only there
    // would find a plausible scale and apply it to the channels at 0.125 and 0.03125 too, which is
    // why the handler has to check the per-channel flag first.
    zun_nn_quant per_channel = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.5f);
    per_channel.per_channel = true;
    per_channel.axis = 0;
    for (float scale : {0.5f, 0.125f, 0.03125f}) {
        per_channel.channel_encodings.push_back(zun_test_scaled(ZUN_NN_QUANT_TF8, scale).encoding);
    }
    for (zun_nn_op_type op : {LSTM, GRU}) {
        for (int weight : {1, 2}) {
            // Names the op and the input in any failure message; without it, the four passes of
            // the loops would look alike.
            SCOPED_TRACE(std::to_string(op) + " input " + std::to_string(weight));
            zun_test_graph g = recurrent(op, 0.5f);
            ASSERT_TRUE(g);
            zun_test_set_quant(input(g, weight), I8, per_channel);
            std::string log;
            EXPECT_EQ(run(log, [&] { return quantizer->handle_rnn(*g["op"]); }, zun_nn_logging::LEVEL_ERROR),
                      ZUN_NN_ERR_UNSUPPORTED);
            EXPECT_TRUE(has_text(log, "has per-channel quantization on a 32-bit output")) << log;
            EXPECT_TRUE(has_text(log, "node op (")) << log;
            // The marker is still there, so the check comes before any output is updated, for both
            // weights and both ops.
            EXPECT_EQ(output(g, 0).quantization(), kHalf);
        }
    }
}

// ---- a convolution bias on another grid ----

// in (INT8 at 0.25) -> conv_1 (weight w INT8 at 0.5, bias b INT32 [2]
// holding (3, -2) on `bias_record`) -> out_1; with `shared`, in_2 (INT8 at
// 0.5) -> conv_2 (weight w, bias b) -> out_2 too. conv_1's accumulator grid
// is 0.25 x 0.5 = 0.125, conv_2's 0.5 x 0.5 = 0.25.
zun_test_graph biased_convs(const zun_nn_quant& bias_record, bool shared) {
    // The first five nodes and four edges form the plain case. The shared case only appends to
    // them, so conv_1 is built the same way in both and its expected bias can be compared across
    // the tests.
    std::vector<zun_test_node_desc> nodes = {{"in", 0, INPUT_NODE},
                                             {"w", 1, CONSTANT_NODE},
                                             {"b", 2, CONSTANT_NODE},
                                             {"conv_1", 3, OP_NODE, -1, CONV2D},
                                             {"out_1", 4, OUTPUT_NODE}};
    std::vector<zun_test_edge_desc> edges = {
        {"in", 0, "conv_1", 0}, {"w", 0, "conv_1", 1}, {"b", 0, "conv_1", 2}, {"conv_1", 0, "out_1", 0}};
    if (shared) {
        nodes.insert(nodes.end(), {{"in_2", 5, INPUT_NODE}, {"conv_2", 6, OP_NODE, -1, CONV2D}, {"out_2", 7, OUTPUT_NODE}});
        edges.insert(edges.end(),
                     {{"in_2", 0, "conv_2", 0}, {"w", 0, "conv_2", 1}, {"b", 0, "conv_2", 2}, {"conv_2", 0, "out_2", 0}});
    }
    zun_test_graph g = zun_test_build("g", nodes, edges);
    if (!g) {
        return g;
    }
    zun_test_set_quant(*zun_test_output(g, "in"), I8, zun_test_scaled(ZUN_NN_QUANT_TF8, 0.25f));
    if (shared) {
        zun_test_set_quant(*zun_test_output(g, "in_2"), I8, zun_test_scaled(ZUN_NN_QUANT_TF8, 0.5f));
    }
    zun_nn_tensor& w = *zun_test_output(g, "w");
    zun_test_set_quant(w, I8, zun_test_scaled(ZUN_NN_QUANT_TF8, 0.5f));
    // The last dimension, 2, matches the two values of the bias.
    w.shape() = {1, 1, 1, 2};
    zun_nn_tensor& b = *zun_test_output(g, "b");
    zun_test_set_quant(b, I32, bias_record);
    b.shape() = {2};
    // The order matters: type and shape are final before the layout is reset, since its dimension
    // order must have one entry per dimension, and storage is allocated after that so that it fits
    // the two elements. Only then can the values be written.
    for (zun_nn_tensor* t : {&w, &b}) {
        t->storage().layout.set_default(t->rank());
        if (t->alloc_storage() != ZUN_NN_SUCCESS) {
            return {};
        }
    }
    // Writes the stored integers as they are, without quantizing them. The bias therefore holds 3
    // and -2 whatever bias_record says, and the record alone decides which real values they stand
    // for.
    if (!write_raw(w, std::vector<int8_t>{1, 2}) || !write_raw(b, std::vector<int32_t>{3, -2})) {
        return {};
    }
    return g;
}

// One bias record before the stage and the expected integers and record after it. Values and
// record have to change together or not at all, since either one alone would change the real bias.
struct bias_grid_row {
    const char* name;
    zun_nn_quant record;
    std::vector<int32_t> values;  // conv_1's bias afterwards
    zun_nn_quant record_after;
};
void PrintTo(const bias_grid_row& row, std::ostream* os) { *os << row.name; }

class QuantizerConvBias : public QuantizerRequant, public ::testing::WithParamInterface<bias_grid_row> {};

// A bias on 0.25 means (0.75, -0.5): (6, -4) on 0.125. One already on 0.125,
// one whose integers have no real value (scale 0), and one at offset 1 (bias
// compensation refuses it) stay as the host gave them.
TEST_P(QuantizerConvBias, ReExpressedOnTheAccumulatorGrid) {
    const bias_grid_row& row = GetParam();
    zun_test_graph g = biased_convs(row.record, false);
    ASSERT_TRUE(g);
    std::string log;
    ASSERT_EQ(run(log, [&] { return quantizer->compile(*g.graph); }), ZUN_NN_SUCCESS) << log;
    // Read through the port of conv_1 and not by the name b, because the stage may give the
    // convolution a tensor of its own, as the shared case below shows.
    const zun_nn_tensor& bias = *g["conv_1"]->get_tensor(ZUN_NN_PORT_INPUT, 2);
    EXPECT_EQ(read_values<int32_t>(bias), row.values);
    EXPECT_EQ(bias.quantization(), row.record_after);
    // Ties the warning to the change in both directions: it has to appear when the record was
    // replaced, and it must not appear when the host's bias was kept.
    EXPECT_EQ(has_text(log, "WARNING: Overriding bias tensor quant: "), row.record != row.record_after) << log;
}

// The accumulator grid of conv_1 as set up in biased_convs, 0.25 x 0.5. The other records differ
// from it in scale or offset, and each stands for one reason to convert the bias or to leave it.
const zun_nn_quant kBiasGrid = zun_test_scaled(ZUN_NN_QUANT_TF32, 0.125f);
const zun_nn_quant kQuarterBias = zun_test_scaled(ZUN_NN_QUANT_TF32, 0.25f);
const zun_nn_quant kZeroScaleBias = zun_test_scaled(ZUN_NN_QUANT_TF32, 0.0f);
const zun_nn_quant kOffsetBias(ZUN_NN_QUANT_TF32, 0.25f, 1, true, false);
INSTANTIATE_TEST_SUITE_P(Rows, QuantizerConvBias,
                         ::testing::Values(bias_grid_row{"other_scale", kQuarterBias, {6, -4}, kBiasGrid},
                                           bias_grid_row{"on_grid", kBiasGrid, {3, -2}, kBiasGrid},
                                           bias_grid_row{"zero_scale", kZeroScaleBias, {3, -2}, kZeroScaleBias},
                                           bias_grid_row{"offset_1", kOffsetBias, {3, -2}, kOffsetBias}),
                         zun_test_row_name());

// conv_2 reads b on its own grid (0.25); conv_1 takes a copy on 0.125, so
// conv_2 keeps the host's integers.
TEST_F(QuantizerRequant, SharedConvBiasIsCopiedForTheReaderOffItsGrid) {
    // Both convolutions read b, but their grids differ: 0.25 x 0.5 = 0.125 for conv_1 and 0.5 x
    // 0.5 = 0.25 for conv_2. Converting b in place to (6, -4) would make conv_2 read (1.5, -1.0)
    // on its own grid instead of (0.75, -0.5).
    zun_test_graph g = biased_convs(kQuarterBias, true);
    ASSERT_TRUE(g);
    std::string log;
    ASSERT_EQ(run(log, [&] { return quantizer->compile(*g.graph); }), ZUN_NN_SUCCESS) << log;
    const zun_nn_tensor* first = g["conv_1"]->get_tensor(ZUN_NN_PORT_INPUT, 2);
    const zun_nn_tensor* second = g["conv_2"]->get_tensor(ZUN_NN_PORT_INPUT, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The two ports must hold separate tensors. The checks below then show that both still mean
    // (0.75, -0.5), as 6 x 0.125 and as 3 x 0.25 for the first value.
    EXPECT_NE(first, second);
    EXPECT_EQ(read_values<int32_t>(*first), (std::vector<int32_t>{6, -4}));
    EXPECT_EQ(first->quantization(), kBiasGrid);
    EXPECT_EQ(read_values<int32_t>(*second), (std::vector<int32_t>{3, -2}));
    EXPECT_EQ(second->quantization(), kQuarterBias);
}

}  // namespace
