/*
 * Checks the rewrite of unsigned quantized graphs onto the signed grid, where stored values drop
 * by half the range and the offset rises by the same amount, so the real value (q + offset) x
 * scale does not move. Small graphs are built, run through the whole pass or through one of the
 * handlers for constants, activations and outputs, and then read back as types, records, stored
 * values and edges. The pass reads the model type from a compiler object, so that object has to be
 * attached before a run. The handlers are called directly where one refusal has to be seen without
 * the rest of the pass.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_signed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using zun_test_accel::fill;
using zun_test_accel::out0;
using zun_test_accel::scaled;
using zun_test_accel::stored;

// The scale is fixed at 0.5, so with offset -128 stored 0 stands for (0 - 128) x 0.5 = -64 and
// stored 255 for 63.5.
zun_test_tensor_desc unsigned_desc(zun_nn_data_type type, zun_nn_quant_type quant, int offset,
                                   zun_nn_tensor_shape shape = {1, 3}) {
    return {shape, type, scaled(quant, 0.5f, offset, false)};
}

// c (constant, `desc`) -> add:1, in {in_type} -> add {INT8} -> out
zun_test_graph constant_graph(const zun_test_tensor_desc& desc, zun_nn_data_type in_type = ZUN_NN_INT8) {
    // With the default in_type the input and the sum are already INT8, so a change reported for
    // this graph can only come from the constant.
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 3}, in_type}},
                               {"c", 1, CONSTANT_NODE, NOP, desc},
                               {"add", 2, OP_NODE, ELEMENTWISE_ADD, {{1, 3}, ZUN_NN_INT8}},
                               {"out", 3, OUTPUT_NODE}},
                              {{"in", "add", "out"}}, {{"c", 0, "add", 1}});
}

// Shared by the plain and the parameterized fixtures. It does not derive from the test framework's
// Test class itself: both fixtures already get that base on their other side, and a second copy
// would make its members ambiguous.
class SignedBase {
protected:
    SignedBase() {
        // Model type 1 makes the pass treat the graph as fixed-point. With 0 it leaves the graph
        // alone, as a test below shows.
        compiler_.set_internal_value(IXO_TARGET_MODEL_TYPE, 1);
        transform_.set_compiler_internal(&compiler_);
    }
    // Without a log pointer the messages are not handed back; tests that check the wording pass a
    // string.
    int run(zun_test_graph& g, std::string* log = nullptr) { return zun_test_accel::run(transform_, g, changed_, log); }

    // The transform holds a pointer to this object. Members are destroyed in reverse order, so
    // declaring the compiler first keeps it alive for as long as the transform.
    zun_test_options_compiler compiler_;
    zun_nn_graph_transform_ixo_signed transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// Constants: the stored values move onto the signed grid, the real values
// (q + offset) x scale stay.
struct constant_row {
    std::string name;
    zun_test_tensor_desc desc;
    // Filling and checking are callbacks because the element type differs from row to row:
    // contents runs before the pass with the unsigned type, check_values after it with the signed
    // one.
    std::function<bool(zun_test_graph&)> contents;
    std::function<void(const zun_test_graph&)> check_values;
    zun_nn_data_type type;
    zun_nn_quant_type quant;
    int32_t offset;
};
void PrintTo(const constant_row& row, std::ostream* os) { *os << row.name; }

class SignedConstantTest : public SignedBase, public ::testing::TestWithParam<constant_row> {};

TEST_P(SignedConstantTest, ConstantTurnsSigned) {
    const constant_row& row = GetParam();
    // A row with an extent other than 3 still builds, although the input and the sum stay {1, 3}:
    // the constant is what this test looks at.
    zun_test_graph g = constant_graph(row.desc);
    ASSERT_TRUE(g);
    ASSERT_TRUE(row.contents(g));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_tensor* c = out0(g, "c");
    EXPECT_EQ(c->get_data_type(), row.type);
    EXPECT_EQ(c->quantization().type, row.quant);
    EXPECT_TRUE(c->quantization().is_signed);
    // Exact comparison is right here: the step is carried over and never recomputed, and 0.5 has
    // an exact binary form.
    EXPECT_EQ(c->quantization().encoding.scale, 0.5f);
    EXPECT_EQ(c->quantization().encoding.offset, row.offset);
    row.check_values(g);
}

// Each row takes the bottom and top of its range, the wider ones the middle too. For UINT8, 255 at
// offset -128 becomes 127 at offset 0, and both mean 127 x 0.5 = 63.5. For UINT4 the shift is 8,
// so 15 at offset 0 becomes 7 at offset 8, and both mean 7.5. For UINT16 the shift is 32768.
INSTANTIATE_TEST_SUITE_P(
    Rows, SignedConstantTest,
    ::testing::Values(constant_row{"uint8", unsigned_desc(ZUN_NN_UINT8, ZUN_NN_QUANT_TF8, -128),
                                   [](zun_test_graph& g) {
                                       return fill<uint8_t>(g, "c", {0, 128, 255});
                                   },
                                   [](const zun_test_graph& g) {
                                       EXPECT_EQ(stored<int8_t>(g, "c"), (std::vector<int8_t>{-128, 0, 127}));
                                   },
                                   ZUN_NN_INT8, ZUN_NN_QUANT_TF8, 0},
                      constant_row{"uint4", unsigned_desc(ZUN_NN_UINT4, ZUN_NN_QUANT_TF4, 0, {1, 2}),
                                   [](zun_test_graph& g) {
                                       // Four-bit values take one byte each in storage, so they
                                       // are filled as uint8_t and read back as int8_t. The sign
                                       // has to extend over the whole byte: -8 is stored as a full
                                       // int8_t.
                                       return fill<uint8_t>(g, "c", {0, 15});
                                   },
                                   [](const zun_test_graph& g) {
                                       EXPECT_EQ(stored<int8_t>(g, "c"), (std::vector<int8_t>{-8, 7}));
                                   },
                                   ZUN_NN_INT4, ZUN_NN_QUANT_TF4, 8},
                      constant_row{"uint16", unsigned_desc(ZUN_NN_UINT16, ZUN_NN_QUANT_TF16, -32768),
                                   [](zun_test_graph& g) {
                                       return fill<uint16_t>(g, "c", {0, 32768, 65535});
                                   },
                                   [](const zun_test_graph& g) {
                                       EXPECT_EQ(stored<int16_t>(g, "c"), (std::vector<int16_t>{-32768, 0, 32767}));
                                   },
                                   ZUN_NN_INT16, ZUN_NN_QUANT_TF16, 0}),
    [](const ::testing::TestParamInfo<constant_row>& info) { return info.param.name; });

// Fixture for the tests without rows; it gets the compiler, the transform and run() from
// SignedBase.
class SignedTest : public SignedBase, public ::testing::Test {};

// A host-style model: unsigned in, unsigned out. The graph keeps both ends
// unsigned; everything between turns signed.
//   in -> inrequant_after -> r1 -> r2 -> outrequant_before -> out
TEST_F(SignedTest, UnsignedModelTurnsSignedBetweenItsEnds) {
    // The same descriptor serves the input and both RELUs, so one pair of records below covers
    // every tensor of the graph.
    const zun_test_tensor_desc u8 = unsigned_desc(ZUN_NN_UINT8, ZUN_NN_QUANT_TF8, -128);
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, u8},
                                           {"r1", 1, OP_NODE, RELU, u8},
                                           {"r2", 2, OP_NODE, RELU, u8},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"in", "r1", "r2", "out"}});
    ASSERT_TRUE(g);
    // Both expected records are built before the run, independent of the graph's tensors. The
    // signed one has offset -128 + 128 = 0.
    const zun_nn_quant unsigned_record = u8.quant;
    const zun_nn_quant signed_record = scaled(ZUN_NN_QUANT_TF8, 0.5f, 0);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);

    EXPECT_EQ(out0(g, "in")->quantization(), unsigned_record);
    EXPECT_EQ(out0(g, "in")->get_data_type(), ZUN_NN_UINT8);
    // The lookup goes through the parent of r1 rather than by name, so it proves where the
    // conversion sits as well as what it is called.
    zun_nn_node* after_input = g["r1"]->parents(0).at(0);
    EXPECT_EQ(after_input->name(), "inrequant_after");
    EXPECT_EQ(after_input->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization(), signed_record);
    EXPECT_EQ(after_input->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->get_data_type(), ZUN_NN_INT8);

    // Both RELUs must agree on the signed record, including r2, whose result goes on to the graph
    // output.
    for (const char* name : {"r1", "r2"}) {
        EXPECT_EQ(out0(g, name)->quantization(), signed_record) << name;
        EXPECT_EQ(out0(g, name)->get_data_type(), ZUN_NN_INT8) << name;
    }
    zun_nn_node* before_output = g["out"]->parents(0).at(0);
    EXPECT_EQ(before_output->name(), "outrequant_before");
    // The conversion has to read r2 and nothing else. It takes the signed data and hands the
    // output the record the model had before the run.
    EXPECT_EQ(before_output->parents(0), (zun_nn_node_list{g["r2"]}));
    EXPECT_EQ(before_output->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization(), unsigned_record);
    EXPECT_EQ(before_output->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->get_data_type(), ZUN_NN_UINT8);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A float graph input of a fixed-point model is reported; the rest of the
// graph is still handled.
TEST_F(SignedTest, FloatGraphInputGivesTwo) {
    zun_test_graph g = constant_graph(unsigned_desc(ZUN_NN_UINT8, ZUN_NN_QUANT_TF8, -128), ZUN_NN_FLOAT32);
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<uint8_t>(g, "c", {0, 128, 255}));
    std::string log;
    // The status reports the unsupported input even though the pass carries on.
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: unsupported data type for output tensor on input node: in")) << log;
    // The constant is converted in the same run, so the error is kept for the end and does not
    // stop the remaining nodes. A caller that gets this status has a graph that is partly
    // rewritten.
    EXPECT_EQ(out0(g, "c")->get_data_type(), ZUN_NN_INT8);
}

TEST_F(SignedTest, FloatModelIsLeftAlone) {
    // This overrides the value set by the fixture's constructor, so it has to come before the run.
    compiler_.set_internal_value(IXO_TARGET_MODEL_TYPE, 0);
    zun_test_graph g = constant_graph(unsigned_desc(ZUN_NN_UINT8, ZUN_NN_QUANT_TF8, -128));
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<uint8_t>(g, "c", {0, 128, 255}));
    // The constant is filled and unsigned, so it would be converted under model type 1; the model
    // type alone makes the difference.
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
}

TEST_F(SignedTest, NoCompilerGivesFive) {
    // Detaching the compiler leaves the pass without a model type to read, so it cannot tell
    // fixed-point from float.
    transform_.set_compiler_internal(nullptr);
    zun_test_graph g = constant_graph(unsigned_desc(ZUN_NN_UINT8, ZUN_NN_QUANT_TF8, -128));
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<uint8_t>(g, "c", {0, 128, 255}));
    // The snapshot is taken after the constant is filled, so the comparison starts from the state
    // the pass actually sees.
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A block shorter than the shape's elements: refused, nothing rewritten.
TEST_F(SignedTest, ShortConstantGivesFive) {
    zun_test_graph g = constant_graph(unsigned_desc(ZUN_NN_UINT8, ZUN_NN_QUANT_TF8, -128));
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<uint8_t>(g, "c", {0, 128, 255}));
    zun_nn_tensor* c = out0(g, "c");
    // Three UINT8 elements need 3 bytes. Claiming 2 makes the block too short while the real
    // buffer keeps its size.
    c->storage().byte_size = 2;
    bool changed = false;
    // The handler is called directly, so its own status and changed flag are seen and not those of
    // the whole pass.
    EXPECT_EQ(handle_constant(*g["c"], changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    // The size is put back so that all three values can be read. A handler that shifted the first
    // two before noticing the short block would show here as -128 and 0 in signed form.
    c->storage().byte_size = 3;
    EXPECT_EQ(stored<uint8_t>(g, "c"), (std::vector<uint8_t>{0, 128, 255}));
    EXPECT_EQ(c->get_data_type(), ZUN_NN_UINT8);
}

TEST_F(SignedTest, ShortUint16ConstantGivesFive) {
    zun_test_graph g = constant_graph(unsigned_desc(ZUN_NN_UINT16, ZUN_NN_QUANT_TF16, 0));
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<uint16_t>(g, "c", {1, 2, 3}));
    // Three elements of two bytes need 6. With 5 the block is longer than the element count yet
    // still too short, so a check that compares bytes with elements would let it through.
    out0(g, "c")->storage().byte_size = 5;
    bool changed = false;
    EXPECT_EQ(handle_constant(*g["c"], changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out0(g, "c")->get_data_type(), ZUN_NN_UINT16);
}

TEST_F(SignedTest, DataLessConstantGivesFive) {
    zun_test_graph g = constant_graph(unsigned_desc(ZUN_NN_UINT8, ZUN_NN_QUANT_TF8, -128));
    ASSERT_TRUE(g);
    // The constant was never filled, so the shape promises three elements while there is no block
    // to convert.
    bool changed = false;
    EXPECT_EQ(handle_constant(*g["c"], changed), ZUN_NN_ERR_INVALID);
}

// Types without a signed counterpart are reported with the node's name.
struct unsupported_row {
    // One handler call that must be refused. The callback picks the handler and the node, and the
    // three strings are the parts of the log the test looks for.
    std::string name;
    std::function<int(zun_test_graph&, bool&)> handle;
    std::string message;
    std::string node;  // the node the refusal line names
    std::string type;  // the type it names
};
void PrintTo(const unsupported_row& row, std::ostream* os) { *os << row.name; }

class SignedUnsupportedTest : public SignedBase, public ::testing::TestWithParam<unsupported_row> {};

// c {UINT32} -> add:1, in -> add {UINT4} -> r {UINT4} -> out
TEST_P(SignedUnsupportedTest, UnsupportedTypeGivesTwo) {
    // One graph serves all rows, since each handler looks at a single node: UINT32 on the
    // constant, UINT4 on the results of add and r. The INT8 input plays no part in the refusals.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 3}, ZUN_NN_INT8}},
                                           {"c", 1, CONSTANT_NODE, NOP, {{1, 3}, ZUN_NN_UINT32}},
                                           {"add", 2, OP_NODE, ELEMENTWISE_ADD, {{1, 3}, ZUN_NN_UINT4}},
                                           {"r", 3, OP_NODE, RELU, {{1, 3}, ZUN_NN_UINT4}},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"in", "add", "r", "out"}}, {{"c", 0, "add", 1}});
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<uint32_t>(g, "c", {1, 2, 3}));
    bool changed = false;
    int status = 0;
    // The call runs inside the log capture, so its status has to be carried out through a captured
    // variable.
    const std::string log = zun_test::log_at(1, [&] { status = GetParam().handle(g, changed); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(changed);
    // Two messages are expected from one refusal: a general one for the kind of tensor, and one
    // that names the node with its op and the type.
    EXPECT_TRUE(zun_test::has_text(log, GetParam().message)) << log;
    // And the refusal line, naming the node and the type it cannot take.
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: node " + GetParam().node + " refused: tensor ")) << log;
    EXPECT_TRUE(zun_test::has_text(log, " is " + GetParam().type + ", and a fixed-point model takes ")) << log;
}

// The output row names "out", but the type it complains about belongs to the tensor that r
// produces, because an output node has only an input to look at.
INSTANTIATE_TEST_SUITE_P(
    Rows, SignedUnsupportedTest,
    ::testing::Values(
        unsupported_row{"constant", [](zun_test_graph& g, bool& changed) { return handle_constant(*g["c"], changed); },
                        "unsupported data type for constant tensor on node: c", "c (CONSTANT)", "UINT32"},
        // UINT4 turns signed in constants only.
        unsupported_row{"activation",
                        [](zun_test_graph& g, bool& changed) { return handle_activation(*g["add"], changed); },
                        "unsupported data type for activation tensor on node: add", "add (ELEMENTWISE_ADD)", "UINT4"},
        unsupported_row{"output",
                        [](zun_test_graph& g, bool& changed) { return handle_output(*g.graph, *g["out"], changed); },
                        "unsupported data type for input tensor on output node: out", "out (OUTPUT)", "UINT4"}),
    [](const ::testing::TestParamInfo<unsupported_row>& info) { return info.param.name; });

// Data leaving the graph keeps its unsigned record.
TEST_F(SignedTest, ActivationFeedingTheOutputKeepsItsRecord) {
    const zun_test_tensor_desc u8 = unsigned_desc(ZUN_NN_UINT8, ZUN_NN_QUANT_TF8, -128);
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, u8}, {"r", 1, OP_NODE, RELU, u8}, {"out", 2, OUTPUT_NODE}}, {{"in", "r", "out"}});
    ASSERT_TRUE(g);
    bool changed = false;
    // On its own the activation handler must leave r alone because its consumer is an output node.
    // In a full run that tensor does turn signed, together with a conversion placed in front of
    // the output, so the two changes have to stay paired.
    EXPECT_EQ(handle_activation(*g["r"], changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out0(g, "r")->quantization(), u8.quant);
    EXPECT_EQ(out0(g, "r")->get_data_type(), ZUN_NN_UINT8);
}

// UINT8 data without quantization has no offset to move onto the signed
// grid: it keeps its type and its missing record, and no conversion is put
// in front of the output that reads it, for its readers to refuse.
//   in {UINT8} -> r1 {UINT8} -> out1, r1 -> r2 {UINT8, 0.5, -128} -> out2
TEST_F(SignedTest, UnquantizedUnsignedDataIsLeftAsItIs) {
    // This descriptor has a type but no quantization. r1 has two consumers, a graph output and the
    // quantized r2, so both kinds of reader are covered.
    const zun_test_tensor_desc bare = {{1, 3}, ZUN_NN_UINT8};
    const zun_test_tensor_desc u8 = unsigned_desc(ZUN_NN_UINT8, ZUN_NN_QUANT_TF8, -128);
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, bare},
                                           {"r1", 1, OP_NODE, RELU, bare},
                                           {"r2", 2, OP_NODE, RELU, u8},
                                           {"out1", 3, OUTPUT_NODE},
                                           {"out2", 4, OUTPUT_NODE}},
                                          {{"in", "r1", "out1"}, {"r1", "r2", "out2"}});
    ASSERT_TRUE(g);
    // Unquantized data is no error for the pass: it skips those tensors and still returns success.
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    for (const char* name : {"in", "r1"}) {
        EXPECT_EQ(out0(g, name)->get_data_type(), ZUN_NN_UINT8) << name;
        EXPECT_EQ(out0(g, name)->quantization().type, ZUN_NN_QUANT_NONE) << name;
    }
    // A direct parent shows that no conversion was put between r1 and out1, and the next line
    // shows the same behind the input.
    EXPECT_EQ(g["out1"]->parents(0), (zun_nn_node_list{g["r1"]}));
    EXPECT_EQ(g["r1"]->parents(0), (zun_nn_node_list{g["in"]}));
    // The quantized branch of the same graph is still converted, with offset -128 + 128 = 0, so
    // skipping is decided tensor by tensor.
    EXPECT_EQ(out0(g, "r2")->quantization(), scaled(ZUN_NN_QUANT_TF8, 0.5f, 0));
    EXPECT_EQ(out0(g, "r2")->get_data_type(), ZUN_NN_INT8);
    // The conversion takes its name from the output it stands in front of, which keeps names apart
    // when a graph has several outputs.
    EXPECT_EQ(g["out2"]->parents(0).at(0)->name(), "out2requant_before");
}

TEST_F(SignedTest, ActivationWithoutConsumersGivesFive) {
    zun_test_graph g = constant_graph(unsigned_desc(ZUN_NN_UINT8, ZUN_NN_QUANT_TF8, 0));
    ASSERT_TRUE(g);
    // The edge to "out" is the only one leaving add, so cutting it leaves a result nobody reads.
    ASSERT_EQ(g.graph->remove_edge(*g["add"], 0, *g["out"], 0), ZUN_NN_SUCCESS);
    bool changed = false;
    // The handler decides by looking at the consumers, so with none it has nothing to decide on
    // and refuses.
    EXPECT_EQ(handle_activation(*g["add"], changed), ZUN_NN_ERR_INVALID);
}

TEST_F(SignedTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "uint_to_int");
    EXPECT_EQ(transform_.info(), "converting unsigned quantization to signed quantization");
}

// A UINT8 constant with one encoding per channel (axis 1) and the
// per-tensor field unset, as a host leaves it: steps 0.1, 0.2, 0.3 at offsets
// -128, -120, -100; stored 138, 130, 110 stand for 1, 2, 3. Signed, every
// channel keeps its step and its offset moves by 128: 0, 8, 28 with stored
// 10, 2, -18, still 1, 2, 3.
TEST_F(SignedTest, PerChannelConstantKeepsEveryChannel) {
    zun_nn_quant record;
    record.type = ZUN_NN_QUANT_TF8;
    record.is_signed = false;
    record.per_channel = true;
    record.axis = 1;
    const float steps[] = {0.1f, 0.2f, 0.3f};
    const int offsets[] = {-128, -120, -100};
    for (int c = 0; c < 3; ++c) {
        // Only the encoding of the temporary record is kept. It brings along the unsigned limits,
        // which the pass must move as well.
        record.channel_encodings.push_back(zun_nn_quant(ZUN_NN_QUANT_TF8, steps[c], offsets[c], false, false).encoding);
    }
    zun_test_graph g = constant_graph({{1, 3}, ZUN_NN_UINT8, record});
    ASSERT_TRUE(g);
    // Each value lies ten steps above its channel's zero point: 138 - 128, 130 - 120 and 110 - 100
    // are all 10, which times 0.1, 0.2 and 0.3 gives 1, 2 and 3.
    ASSERT_TRUE(fill<uint8_t>(g, "c", {138, 130, 110}));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    const zun_nn_quant& now = out0(g, "c")->quantization();
    EXPECT_EQ(out0(g, "c")->get_data_type(), ZUN_NN_INT8);
    ASSERT_TRUE(now.per_channel);
    EXPECT_EQ(now.axis, 1);
    // The size is asserted before the loop indexes the list.
    ASSERT_EQ(now.channel_encodings.size(), 3u);
    const std::vector<int8_t> values = stored<int8_t>(g, "c");
    ASSERT_EQ(values, (std::vector<int8_t>{10, 2, -18}));
    const int expected_offsets[] = {0, 8, 28};
    for (size_t c = 0; c < 3; ++c) {
        const zun_nn_quant_tf& e = now.channel_encodings[c];
        EXPECT_EQ(e.offset, expected_offsets[c]) << c;
        // The limits move with the values. Left at 0 to 255 they would not cover the stored -18.
        EXPECT_EQ(e.qmin, -128) << c;
        EXPECT_EQ(e.qmax, 127) << c;
        // The real value is rebuilt from the new record: (-18 + 28) x 0.3 = 3 for the last
        // channel. The tolerant comparison is needed because 0.1, 0.2 and 0.3 have no exact binary
        // form.
        EXPECT_FLOAT_EQ((static_cast<float>(values[c]) + static_cast<float>(e.offset)) * e.scale,
                        static_cast<float>(c + 1))
            << c;
    }
}

}  // namespace
