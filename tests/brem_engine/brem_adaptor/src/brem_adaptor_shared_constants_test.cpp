// A constant that several operations read, as the weights and biases of a
// recurrent cell unrolled over steps are: given once (through an INPUT
// operation, or with its data at its first reader) and named by its id
// without data at every other reader, it compiles, each reader taking its
// bias on its own scale. Given with its data again, or under an id something
// else already produces, the operation is refused with the rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kNode = BREM_ADAPTOR_ERROR_NODE;
const dims_t kRow{1, 16};
const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
const char kRemedy[] =
    "; give a constant's data once (through an INPUT operation, or at its first reader) and name the id without "
    "data at every other reader";

// How the cell's weights and biases reach their readers.
enum class sharing {
    copies,        // every reader a constant of its own, under its own id
    input_op,      // once through an INPUT operation; every reader names the id
    first_reader,  // with its data at the first reader; the others name the id
};

// A [16, 16] INT8 weight at 0.01 whose row o holds ((o + i) % 16) + lo for
// i = 0 .. 15: every row is the numbers lo .. lo + 15 in some order.
host_tensor cell_weight(uint32_t id, const std::string& name, int lo) {
    std::vector<int8_t> values(256);
    for (int o = 0; o < 16; ++o) {
        for (int i = 0; i < 16; ++i) {
            values[static_cast<size_t>(o * 16 + i)] = static_cast<int8_t>((o + i) % 16 + lo);
        }
    }
    host_tensor t(id, name, kInt8, {16, 16});
    t.constant(values).per_tensor(0.01f, 0, 8);
    return t;
}

// 16 INT32 values `value` on `scale`.
host_tensor cell_bias(uint32_t id, const std::string& name, int32_t value, float scale) {
    host_tensor t(id, name, kInt32, {16});
    t.constant(std::vector<int32_t>(16, value)).per_tensor(scale, 0, 32);
    return t;
}

// The same record without data: how a reader names a constant given elsewhere.
host_tensor without_data(host_tensor t) {
    t.storage = BREM_ADAPTOR_STORAGE_TYPE_NONE;
    t.bytes.clear();
    return t;
}

host_op fully_connected(const std::string& name, host_tensor in, host_tensor weight, host_tensor bias,
                        host_tensor out) {
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, name);
    fc.input(std::move(in)).input(std::move(weight)).input(std::move(bias)).output(std::move(out));
    fc.property(int_property(0, {0}));
    return fc;
}

host_tensor x_of(uint32_t t) { return activation(1 + t, "x_" + std::to_string(t), kRow); }
host_tensor h_of(uint32_t t) { return activation(40 + t, "h_" + std::to_string(t), kRow, kInt8, 0.1f); }

// x_0, x_1, x_2 [1, 16] (INT8 at 0.05). h_0 = FC(x_0; Wx, bx); for t = 1, 2
// h_t = FC(x_t; Wx, bx) + FC(h_{t-1}; Wh, bh); the network's output is h_2.
// Every FC output and h on 0.1. Wx rows: -4 .. 11 (each sums to 56); Wh
// rows: -8 .. 7 (each sums to -8). bx = 200 on 0.05 x 0.01 = 0.0005 (0.1
// real), bh = 300 on 0.1 x 0.01 = 0.001 (0.3 real). Wx and bx have three
// readers, Wh and bh two.
std::vector<host_op> unrolled_cell(sharing how) {
    const host_tensor wx = cell_weight(10, "Wx", -4);
    const host_tensor bx = cell_bias(11, "bx", 200, 0.0005f);
    const host_tensor wh = cell_weight(12, "Wh", -8);
    const host_tensor bh = cell_bias(13, "bh", 300, 0.001f);
    std::vector<host_op> ops;
    if (how == sharing::input_op) {
        ops.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "cell_constants").output(wx).output(bx).output(wh).output(bh));
    }
    // The constant as its reader number `n` (0 the first) carries it.
    auto at_reader = [how](const host_tensor& c, uint32_t n) {
        if (how == sharing::copies) {
            host_tensor copy = c;
            copy.id = c.id * 10 + 100 + n;
            copy.name = c.name + "_" + std::to_string(n);
            return copy;
        }
        return how == sharing::first_reader && n == 0 ? c : without_data(c);
    };
    for (uint32_t t = 0; t < 3; ++t) {
        ops.push_back(graph_input(x_of(t)));
    }
    ops.push_back(fully_connected("Wx_x_0", x_of(0), at_reader(wx, 0), at_reader(bx, 0), h_of(0)));
    for (uint32_t t = 1; t < 3; ++t) {
        const std::string step = std::to_string(t);
        const host_tensor a = activation(20 + t, "a_" + step, kRow, kInt8, 0.1f);
        const host_tensor r = activation(30 + t, "r_" + step, kRow, kInt8, 0.1f);
        ops.push_back(fully_connected("Wx_x_" + step, x_of(t), at_reader(wx, t), at_reader(bx, t), a));
        ops.push_back(fully_connected("Wh_h_" + step, h_of(t - 1), at_reader(wh, t - 1), at_reader(bh, t - 1), r));
        ops.push_back(host_op(BREM_ADAPTOR_OP_ADD, "h_" + step + "_add").input(a).input(r).output(h_of(t)));
    }
    ops.push_back(graph_output(h_of(2)));
    return ops;
}

// x [1, 16] (INT8 at 0.05) -> fc_x and y [1, 16] (INT8 at 0.1) -> fc_y, both
// reading the weight W (Wx above) and the bias b, 330 on 0.0005 (0.165
// real), given once through an INPUT operation (`bias_data` false: the INPUT
// operation gives b without data) -> fx, fy on 0.1.
std::vector<host_op> two_input_scales(bool bias_data = true) {
    const host_tensor w = cell_weight(10, "W", -4);
    const host_tensor b = cell_bias(11, "b", 330, 0.0005f);
    const host_tensor x = activation(1, "x", kRow);
    const host_tensor y = activation(2, "y", kRow, kInt8, 0.1f);
    const host_tensor fx = activation(3, "fx", kRow, kInt8, 0.1f);
    const host_tensor fy = activation(4, "fy", kRow, kInt8, 0.1f);
    return {host_op(BREM_ADAPTOR_OP_INPUT, "constants").output(w).output(bias_data ? b : without_data(b)),
            graph_input(x),
            graph_input(y),
            fully_connected("fc_x", x, without_data(w), without_data(b), fx),
            fully_connected("fc_y", y, without_data(w), without_data(b), fy),
            graph_output(fx),
            graph_output(fy)};
}

class SharedConstantsTest : public refusal_test {
protected:
    // A fresh graph for the next network of one test.
    void renew_graph() {
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), BREM_ADAPTOR_SUCCESS);
    }
};

// ---- Given once, a constant compiles with every reader ----

class SharedCellTest : public SharedConstantsTest, public ::testing::WithParamInterface<sharing> {};

TEST_P(SharedCellTest, CompilesToABinaryTheReaderAccepts) { expect_compiles(unrolled_cell(GetParam())); }

// x_0 = 0.5 (10 steps), x_1 = 1.0 (20), x_2 = 0.25 (5) on every element;
// each FC output element adds a whole row of its weight times one value:
//   h_0 = 10 x 56 + 200 = 760 at 0.0005 = 0.38 -> 0.4 (4 steps of 0.1)
//   a_1 = 20 x 56 + 200 = 1320 -> 0.66 -> 0.7; r_1 = 4 x -8 + 300 = 268 at
//   0.001 = 0.268 -> 0.3; h_1 = 0.7 + 0.3 = 1.0 (10 steps)
//   a_2 = 5 x 56 + 200 = 480 -> 0.24 -> 0.2; r_2 = 10 x -8 + 300 = 220 ->
//   0.22 -> 0.2; h_2 = 0.2 + 0.2 = 0.4
// And on inputs drawn from a seed, the graph stages keep the outputs.
TEST_P(SharedCellTest, ComputesTheCellsValues) {
    ASSERT_EQ(oracle(unrolled_cell(GetParam()), 11), "");
    const evaluator::tensor_values inputs = {
        {"x_0", evaluator::values(16, 0.5)}, {"x_1", evaluator::values(16, 1.0)}, {"x_2", evaluator::values(16, 0.25)}};
    evaluator::result after;
    ASSERT_EQ(evaluator::evaluate(*graph(), inputs, after), "");
    ASSERT_EQ(after.outputs.count("h_2"), 1u);
    ASSERT_EQ(after.outputs["h_2"].size(), 16u);
    for (double v : after.outputs["h_2"]) {
        EXPECT_NEAR(v, 0.4, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Sharing, SharedCellTest,
                         ::testing::Values(sharing::copies, sharing::input_op, sharing::first_reader),
                         [](const ::testing::TestParamInfo<sharing>& info) {
                             return std::string(info.param == sharing::copies     ? "copies"
                                                : info.param == sharing::input_op ? "input_op"
                                                                                  : "first_reader");
                         });

// The cell given once computes what the cell of copies computes, element by
// element, on the same inputs drawn from a seed; its binary holds the same
// layers.
TEST_F(SharedConstantsTest, CellGivenOnceComputesAsTheCellOfCopies) {
    ASSERT_EQ(oracle(unrolled_cell(sharing::copies), 23), "");
    const evaluator::tensor_values inputs = zun_test_numeric_oracle::inputs(*graph(), 23);
    evaluator::result copies;
    ASSERT_EQ(evaluator::evaluate(*graph(), inputs, copies), "");
    for (sharing how : {sharing::input_op, sharing::first_reader}) {
        renew_graph();
        ASSERT_EQ(oracle(unrolled_cell(how), 23), "");
        evaluator::result shared;
        ASSERT_EQ(evaluator::evaluate(*graph(), inputs, shared), "");
        EXPECT_EQ(shared.outputs["h_2"], copies.outputs["h_2"]);
    }
    renew_graph();
    expect_compiles(unrolled_cell(sharing::copies));
    const zun_test_ixo_model of_copies = model();
    renew_graph();
    expect_compiles(unrolled_cell(sharing::input_op));
    const zun_test_ixo_model given_once = model();
    ASSERT_EQ(given_once.layers.size(), of_copies.layers.size());
    for (size_t i = 0; i < of_copies.layers.size(); ++i) {
        EXPECT_EQ(given_once.layers[i].op_code, of_copies.layers[i].op_code) << "layer " << i;
        EXPECT_EQ(given_once.layers[i].bytes, of_copies.layers[i].bytes) << "layer " << i;
    }
}

// The INT32 values of the bias the staged graph's node made of the FC
// `reader` (named after it) reads.
std::vector<int32_t> bias_of(const zun_nn_graph& graph, const std::string& reader) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        if (node->type() != OP_NODE || node->name().rfind(reader + "_", 0) != 0) {
            continue;
        }
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_INPUT); ++i) {
            const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_INPUT, i);
            if (t != nullptr && t->is_const() && t->get_data_type() == ZUN_NN_INT32) {
                const zun_nn_tensor_storage& s = t->storage();
                const int32_t* v = reinterpret_cast<const int32_t*>(s.data + s.byte_offset);
                return std::vector<int32_t>(v, v + t->num_elements());
            }
        }
    }
    return {};
}

// One bias, two readers on different input scales: each adds b = 0.165 on
// its own accumulator grid, bias_int = round(b / (s_in x s_w)):
//   fc_x: round(0.165 / (0.05 x 0.01)) = 330 (the host's integers)
//   fc_y: round(0.165 / (0.1 x 0.01)) = 165 (a private copy)
// x = y = 1.0 (20 and 10 steps): fx = (20 x 56 + 330) x 0.0005 = 0.725 and
// fy = (10 x 56 + 165) x 0.001 = 0.725, both 0.7 on 0.1. fc_y adding 330
// would give 0.89 -> 0.9.
TEST_F(SharedConstantsTest, EachReaderTakesTheBiasOnItsOwnScale) {
    ASSERT_EQ(oracle(two_input_scales(), 5), "");
    EXPECT_EQ(bias_of(*graph(), "fc_x"), std::vector<int32_t>(16, 330));
    EXPECT_EQ(bias_of(*graph(), "fc_y"), std::vector<int32_t>(16, 165));
    expect_staged_outputs(1.0, {{"fx", 0.7}, {"fy", 0.7}}, 16);
    renew_graph();
    expect_compiles(two_input_scales());
}

// An INPUT operation that gives the bias without data makes it a graph
// input: the compile stops naming the reader and the rule, where it used to
// stop on "Missing data" with no node named.
TEST_F(SharedConstantsTest, BiasGivenWithoutDataIsRefusedNamingTheReader) {
    EXPECT_EQ(compile(two_input_scales(false), kVersion4), BREM_ADAPTOR_ERROR_COMPILE) << mLog;
    const std::vector<std::string> lines = naming(mLog, "fc_x");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line ==
               "ERROR: node fc_x (FULLY_CONNECTED) refused: its bias b is a graph input without data; a bias is a "
               "constant: give its data (through an INPUT operation, or at its first reader)";
    })) << mLog;
    EXPECT_NE(mLog.find("ERROR: Failed compiler stage: apply_noxel_quant_json"), std::string::npos) << mLog;
    EXPECT_EQ(mLog.find("Missing data"), std::string::npos) << mLog;
}

// ---- Given twice, or under an id already produced: refused with the rule ----

struct second_producer_case {
    const char* name;
    std::vector<host_op> (*network)();
    size_t refused;        // the operation add_node refuses (the ones before are added)
    const char* operation;  // its name
    const char* rule;       // the rule up to the remedy
};

void PrintTo(const second_producer_case& c, std::ostream* os) { *os << c.name; }

// The cell of copies, each reader's constants under one id: Wx_x_1 is the
// second reader to carry Wx.
std::vector<host_op> data_at_every_reader() {
    std::vector<host_op> ops = unrolled_cell(sharing::copies);
    for (host_op& op : ops) {
        for (host_tensor& t : op.inputs) {
            if (t.storage == BREM_ADAPTOR_STORAGE_TYPE_RAW) {
                t.id = (t.id - 100) / 10;
                t.name = t.name.substr(0, 2);
            }
        }
    }
    return ops;
}

// x -> fc_1 (W and b with data) -> f1; then a second reader fc_2 of f1 whose
// W differs from the first reader's by `change`.
enum class change { none, shape, data, scale };
std::vector<host_op> second_reader(change how) {
    const host_tensor x = activation(1, "x", kRow);
    const host_tensor f1 = activation(3, "f1", kRow, kInt8, 0.1f);
    const host_tensor f2 = activation(4, "f2", kRow, kInt8, 0.1f);
    const host_tensor w = cell_weight(10, "W", -4);
    host_tensor second = w;
    if (how == change::shape) {
        second.dims = {256, 1};
    } else if (how == change::data) {
        second.bytes[0] = 9;
    } else if (how == change::scale) {
        second.per_tensor(0.02f, 0, 8);
    }
    return {graph_input(x), fully_connected("fc_1", x, w, cell_bias(11, "b", 0, 0.0005f), f1),
            fully_connected("fc_2", f1, second, without_data(cell_bias(11, "b", 0, 0.0005f)), f2), graph_output(f2)};
}

// x -> relu -> x_relu; constant c (id 5, data) read by add(x_relu, c); a
// second relu then lists id 5 as its output.
std::vector<host_op> constant_then_output() {
    const host_tensor x = activation(1, "x", kRow);
    const host_tensor r = activation(2, "x_relu", kRow);
    host_tensor c(5, "c", kInt8, kRow);
    c.constant(std::vector<int8_t>(16, 3)).per_tensor(0.05f, 0, 8);
    const host_tensor sum = activation(6, "sum", kRow, kInt8, 0.1f);
    return {graph_input(x), unary(BREM_ADAPTOR_OP_RELU, "relu_1", x, r),
            host_op(BREM_ADAPTOR_OP_ADD, "add_1").input(r).input(c).output(sum),
            unary(BREM_ADAPTOR_OP_RELU, "relu_2", x, without_data(c))};
}

// A graph input x (id 1), then a fully connected layer whose weight, with
// data, takes id 1 too.
std::vector<host_op> weight_under_input_id() {
    const host_tensor x = activation(1, "x", kRow);
    host_tensor w = cell_weight(1, "W", -4);
    return {graph_input(x), fully_connected("fc_1", x, w, cell_bias(11, "b", 0, 0.0005f),
                                            activation(3, "f1", kRow, kInt8, 0.1f))};
}

// A graph input x (id 1), then a relu that lists id 1 as its output.
std::vector<host_op> output_under_input_id() {
    const host_tensor x = activation(1, "x", kRow);
    return {graph_input(x), unary(BREM_ADAPTOR_OP_RELU, "relu_1", x, activation(1, "x_again", kRow))};
}

// A first reader gave Wx its data; an INPUT operation then gives it again.
std::vector<host_op> input_op_after_first_reader() {
    std::vector<host_op> ops = unrolled_cell(sharing::first_reader);
    ops.insert(ops.begin() + 4, host_op(BREM_ADAPTOR_OP_INPUT, "cell_constants").output(cell_weight(10, "Wx", -4)));
    return ops;
}

class SecondProducerTest : public SharedConstantsTest, public ::testing::WithParamInterface<second_producer_case> {};

// add_node refuses with 1013; the message the edge map gives stays, and
// the operation's line states the rule.
TEST_P(SecondProducerTest, IsRefusedWithTheRule) {
    const second_producer_case& c = GetParam();
    mOps = c.network();
    ASSERT_LT(c.refused, mOps.size());
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    for (size_t i = 0; i < c.refused; ++i) {
        ASSERT_EQ(add(mOps[i]), kOk) << i << "\n" << capture.take();
    }
    EXPECT_EQ(add(mOps[c.refused]), kNode);
    mLog = capture.take();
    EXPECT_NE(mLog.find("ERROR: the edge from port is empty\n"), std::string::npos) << mLog;
    const std::vector<std::string> lines = naming(mLog, c.operation);
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_NE(lines[0].find(std::string(") refused: ") + c.rule + kRemedy), std::string::npos) << lines[0];
    EXPECT_EQ(mLog.find("cannot be taken"), std::string::npos) << mLog;
}

INSTANTIATE_TEST_SUITE_P(
    Networks, SecondProducerTest,
    ::testing::Values(
        second_producer_case{"data_at_every_reader", data_at_every_reader, 4, "Wx_x_1",
                             "tensor Wx (id 10) is already produced by node Wx_x_0"},
        second_producer_case{"second_reader_of_the_same_record", [] { return second_reader(change::none); }, 2,
                             "fc_2", "tensor W (id 10) is already produced by node fc_1"},
        second_producer_case{"second_reader_of_another_shape", [] { return second_reader(change::shape); }, 2,
                             "fc_2", "tensor W (id 10) is already produced by node fc_1"},
        second_producer_case{"second_reader_of_other_data", [] { return second_reader(change::data); }, 2, "fc_2",
                             "tensor W (id 10) is already produced by node fc_1"},
        second_producer_case{"second_reader_of_another_scale", [] { return second_reader(change::scale); }, 2,
                             "fc_2", "tensor W (id 10) is already produced by node fc_1"},
        second_producer_case{"constant_then_an_operations_output", constant_then_output, 3, "relu_2",
                             "tensor c (id 5) is already produced by node add_1"},
        second_producer_case{"weight_under_a_graph_inputs_id", weight_under_input_id, 1, "fc_1",
                             "tensor W (id 1) is already produced by node in_op"},
        second_producer_case{"output_under_a_graph_inputs_id", output_under_input_id, 1, "relu_1",
                             "tensor x_again (id 1) is already produced by node in_op"},
        second_producer_case{"input_operation_after_the_first_reader", input_op_after_first_reader, 4,
                             "cell_constants", "tensor Wx (id 10) is already produced by node Wx_x_0"}),
    [](const ::testing::TestParamInfo<second_producer_case>& info) { return std::string(info.param.name); });

// Host names of a few dozen characters: the line is longer than the 255
// characters the logger keeps of formatted text, is handed over whole, and
// ends with the whole remedy.
TEST_F(SharedConstantsTest, LongNamesKeepTheWholeRule) {
    const std::string first(40, 'p');
    const std::string reader(40, 'r');
    const std::string weight(30, 'w');
    const host_tensor x = activation(1, "x", kRow);
    const host_tensor f1 = activation(3, "f1", kRow, kInt8, 0.1f);
    const host_tensor b = cell_bias(11, "b", 0, 0.0005f);
    std::vector<host_op> ops = {graph_input(x), fully_connected(first, x, cell_weight(10, weight, -4), b, f1),
                                fully_connected(reader, f1, cell_weight(10, weight, -4), without_data(b),
                                                activation(4, "f2", kRow, kInt8, 0.1f))};
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    ASSERT_EQ(add(ops[0]), kOk);
    ASSERT_EQ(add(ops[1]), kOk);
    EXPECT_EQ(add(ops[2]), kNode);
    const std::vector<std::string> lines = zun_test_lines_with(capture.take(), ") refused: ");
    ASSERT_EQ(lines.size(), 1u);
    const std::string line = lines[0].substr(std::string("ERROR: ").size());
    EXPECT_GT(line.size(), 255u) << line;
    const std::string tail = std::string("(id 10) is already produced by node ");
    EXPECT_NE(line.find(tail), std::string::npos) << line;
    ASSERT_GE(line.size(), sizeof(kRemedy) - 1);
    EXPECT_EQ(line.substr(line.size() - (sizeof(kRemedy) - 1)), kRemedy) << line;
}

}  // namespace
