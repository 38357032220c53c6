// Host tensor records the library used to take in silence: records of one
// tensor id that disagree between its producer and a consumer (the
// producer's won), quantization records the data type cannot hold (they
// changed the arithmetic), ranks the model binary has no room for, and graph
// tensors stored inline (answered later as a tensor nobody produces). Each
// is refused naming the tensor; the forms that are right still compile.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_tensor_record.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;
using helper = brem_adaptor_helper;

// These are the statuses the tests tell apart. add() answers kNode for an operation refused over
// its quantization or storage and kInvalid for a rank above 5. Generate answers kEdge when a
// tensor's records disagree or nothing produces it, and finalize then answers kNotGenerated.
constexpr int32_t kNode = BREM_ADAPTOR_ERROR_NODE;
constexpr int32_t kEdge = BREM_ADAPTOR_ERROR_EDGE;
constexpr int32_t kInvalid = BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
constexpr int32_t kNotGenerated = BREM_ADAPTOR_ERROR_NOT_GENERATED;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
// The vector's data() is handed to BremAdaptor_set_config with a literal count of 1, so a second
// entry here would go unread unless that count changes too.
const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};

// The last dimension is the channel axis with 8 entries, which is why the per-channel rows below
// build 8 scale records and use axis 3. An edit of this shape has to keep those in step.
const dims_t kData{1, 8, 8, 8};

// A plain substring search, so an expected text may be a fragment of a log line. An empty text is
// found in any log, so a row with an empty expectation would check nothing.
bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// x (id 1, INT8, scale 0.5) -> ReLU -> y (id 2) -> output; ops[1] reads x,
// ops[2] reads y.
std::vector<host_op> relu_network() {
    // x and y are built anew for each operation that uses them, so a row can edit the reader's
    // record, ops[1].inputs[0], while the writer's, ops[0].outputs[0], keeps its values. That is
    // how two records of one id come to disagree.
    return {graph_input(activation(1, "x", kData, kInt8, 0.5f)),
            unary(BREM_ADAPTOR_OP_RELU, "relu", activation(1, "x", kData, kInt8, 0.5f),
                  activation(2, "y", kData, kInt8, 0.5f)),
            graph_output(activation(2, "y", kData, kInt8, 0.5f))};
}

// input (id 1) -> 3 x 3 convolution, 8 filters, padding 1 (weight 2, bias 3)
// -> conv_out (id 4) -> ReLU -> relu_out (id 5) -> output.
std::vector<host_op> conv_network() {
    // The edits in the tables address this operation by position: ops[1].inputs[0] is the data,
    // inputs[1] the weight and inputs[2] the bias. Reordering the calls would silently move an
    // edit to another tensor.
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(activation(1, "input", kData))
        .input(conv_weight(2, "weight", 8, 8, false))
        .input(conv_bias(3, "bias", 8, false))
        .output(activation(4, "conv_out", kData, kInt8, 0.1f))
        .property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {1, 1, 1, 1}))
        .property(int_property(kDilationKey, {1, 1}));
    // Stride 1, padding 1 and a 3 x 3 kernel keep the spatial size, (8 + 1 + 1 - 3) / 1 + 1 = 8,
    // and 8 filters keep the channel count, so kData fits the convolution's input and output
    // alike.
    return {graph_input(activation(1, "input", kData)), conv,
            unary(BREM_ADAPTOR_OP_RELU, "relu", activation(4, "conv_out", kData, kInt8, 0.1f),
                  activation(5, "relu_out", kData, kInt8, 0.1f)),
            graph_output(activation(5, "relu_out", kData, kInt8, 0.1f))};
}

using edit = std::function<void(std::vector<host_op>&)>;

// Runs tables of good and bad networks against the C API. The graph handle and the operation list
// are inherited state, so a table test calls restart() at the top of each row; otherwise nodes of
// the row before would still be in the graph and mix with the new ones.
class BremAdaptorTensorRecords : public refusal_test {
protected:
    // Counts nodes of any type and any operation, graph inputs and outputs included. Taken before
    // and after a refused add(), equal counts show that the refusal left no node behind.
    unsigned node_count() const { return graph()->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP); }
    // A new empty graph for the next row of a table.
    void restart() {
        // The old graph goes first because init overwrites the handle. The ASSERT below leaves
        // just this helper when it fails, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
        // stop the test as well.
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init("g", &mGraph), kOk);
    }
};

// ---------------------------------------------------------------------------
// Records of one tensor id that disagree

struct disagreement_case {
    const char* what;
    // Applied to a fresh relu_network() before anything is added, and before the swap that
    // consumer_first asks for, so its indices refer to the order input, relu, output.
    edit change;
    bool consumer_first;  // the reader is added before the producer
    // Matched with "ERROR: " in front and a line break behind, so it has to be the message up to
    // its very end; refusal is matched as a bare fragment.
    const char* report;   // the generate's line naming id, nodes and field
    const char* refusal;  // the refusal line of the reading node
};

// Each row makes two records of one tensor differ in a way that both are valid alone. The adds
// therefore succeed, and the conflict comes to light in generate, the first step that sees writer
// and reader together.
TEST_F(BremAdaptorTensorRecords, DisagreeingRecordsAreRefusedByGenerate) {
    // The reader of x is ops[1] (relu), the reader of y ops[2] (the output
    // node, named after its tensor: its refusal names the host's output
    // operation out_op). x is written by the graph input node, also named
    // after its tensor: the host's input operation in_op is named.
    const disagreement_case cases[] = {
        {"data type", [](std::vector<host_op>& ops) { ops[1].inputs[0].data_type = kInt16;
                                                      // The bitwidth goes to 16 along with the type. Left
                                                      // at 8 it would be narrower than INT16, which an
                                                      // activation may not be, and add() would refuse the
                                                      // node before generate could compare the records.
                                                      ops[1].inputs[0].per_tensor(0.5f, 0, 16); },
         false, "tensor id 1: node in_op (the graph input x) writes data type INT8 but node relu reads data type INT16",
         "node relu (RELU) refused: tensor id 1 is written by node in_op (the graph input x) "
         "with data type INT8 but read here with INT16"},
        {"shape", [](std::vector<host_op>& ops) { ops[1].inputs[0].dims = {1, 8, 8, 16}; }, false,
         "tensor id 1: node in_op (the graph input x) "
         "writes shape [1, 8, 8, 8] but node relu reads shape [1, 8, 8, 16]",
         "tensor id 1 is written by node in_op (the graph input x) "
         "with shape [1, 8, 8, 8] but read here with [1, 8, 8, 16]"},
        {"scale", [](std::vector<host_op>& ops) { ops[1].inputs[0].per_tensor(0.05f, 0, 8); }, false,
         "tensor id 1: node in_op (the graph input x) "
         "writes quantization scale 0.5 but node relu reads quantization scale 0.05",
         "with quantization scale 0.5 but read here with 0.05"},
        {"unsigned offset",
         [](std::vector<host_op>& ops) {
             // Writer and reader both become UINT8, so their types agree and the offset is the
             // first difference. With INT8 the offset -128 would mean a zero point of 128, above
             // 127, and the row would fail in add() instead.
             ops[0].outputs[0].data_type = kUint8;
             ops[1].inputs[0].data_type = kUint8;
             ops[1].inputs[0].per_tensor(0.5f, -128, 8);  // zero point 128: holdable, but not x's
         },
         false, "tensor id 1: node in_op (the graph input x) "
                "writes quantization offset 0 but node relu reads quantization offset -128",
         "with quantization offset 0 but read here with -128"},
        {"no encoding", [](std::vector<host_op>& ops) { ops[1].inputs[0].quant.encoding = -1; }, false,
         "tensor id 1: node in_op (the graph input x) "
         "writes quantization encoding per-tensor but node relu reads quantization encoding none",
         "with quantization encoding per-tensor but read here with none"},
        {"one channel's offset",
         [](std::vector<host_op>& ops) {
             // The offset of channel 5 changes between the two per_channel calls, so the writer
             // has 0 there and the reader 1. Offset 1 is zero point -1, which INT8 holds, so both
             // nodes are accepted and the report can name the one channel that differs.
             std::vector<BremAdaptor_ScaleOffset_t> channels = scales(std::vector<float>(8, 0.5f), 8);
             ops[0].outputs[0].per_channel(3, channels);
             channels[5].offset = 1;
             ops[1].inputs[0].per_channel(3, channels);
         },
         false,
         "tensor id 1: node in_op (the graph input x) "
         "writes quantization channel 5 offset 0 but node relu reads quantization channel 5 "
         "offset 1",
         "with quantization channel 5 offset 0 but read here with 1"},
        {"the output's record", [](std::vector<host_op>& ops) { ops[2].inputs[0].dims = {1, 64, 8}; }, false,
         "tensor id 2: node relu writes shape [1, 8, 8, 8] but node y reads shape [1, 64, 8]",
         "node out_op (OUTPUT) refused: tensor id 2 is written by node relu with shape"},
        {"reader added first", [](std::vector<host_op>& ops) { ops[1].inputs[0].per_tensor(0.05f, 0, 8); }, true,
         "tensor id 1: node in_op (the graph input x) "
         "writes quantization scale 0.5 but node relu reads quantization scale 0.05",
         "node relu (RELU) refused: tensor id 1 is written by node in_op (the graph input x)"},
    };
    // Every row gets a new graph, a new network and a new log capture, so a message from one row
    // cannot satisfy the next row's expectation.
    for (const disagreement_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(restart());
        mOps = relu_network();
        c.change(mOps);
        if (c.consumer_first) {
            // Puts relu in front of the input that writes x. The report expected is the same as in
            // the unswapped scale row: who writes a tensor follows from the node's role, not from
            // the order in which nodes were added.
            std::swap(mOps[0], mOps[1]);
        }
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        for (host_op& op : mOps) {
            // Success here is part of the test: it shows that the record is acceptable by itself
            // and that the later failure comes from the comparison.
            ASSERT_EQ(add(op), kOk) << capture.take();
        }
        EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kEdge);
        const std::string log = capture.take();
        EXPECT_TRUE(has(log, std::string("ERROR: ") + c.report + "\n")) << log;
        // The refusal speaks from the reader's side: the record is "written by" one node but "read
        // here", that is at the node the line begins with.
        EXPECT_TRUE(has(log, c.refusal)) << log;
        // Not generated: nothing is compiled from the producer's record.
        ASSERT_EQ(BremAdaptor_set_config(mGraph, 1, kVersion4.data()), kOk);
        // The configuration was accepted just before, so the status asserted here comes from the
        // failed generate.
        EXPECT_EQ(BremAdaptor_finalize(mGraph), kNotGenerated);
    }
}

// The unedited network that the rows above start from. It has to compile, or their refusals could
// not be put down to the one edited field.
TEST_F(BremAdaptorTensorRecords, AgreeingRecordsCompile) {
    expect_compiles(relu_network());
}

// ---------------------------------------------------------------------------
// Quantization records the data type cannot hold

struct quant_refusal_case {
    const char* what;
    edit change;
    // Index into conv_network(): 0 is the graph input, 1 the convolution, 2 the ReLU. With 1, for
    // example, the input must be accepted and the convolution refused.
    size_t refused_op;  // the operations before it are added
    const char* refusal;
};

// Every row is refused as the node is added, since a single record is enough to see the fault; no
// second record or generate is needed. Offset 300, for instance, gives zero point -300, below the
// -128 that INT8 reaches.
TEST_F(BremAdaptorTensorRecords, UnholdableQuantizationIsRefusedByAddNode) {
    // The zero point is the offset's negation: INT8 holds -128 .. 127,
    // UINT8 0 .. 255.
    const quant_refusal_case cases[] = {
        {"graph input offset 300", [](std::vector<host_op>& ops) { ops[0].outputs[0].per_tensor(0.05f, 300, 8); }, 0,
         "node in_op (INPUT) refused: tensor input offset 300 puts the zero point at -300, outside INT8 (-128 .. 127)"},
        {"activation offset 300", [](std::vector<host_op>& ops) { ops[1].outputs[0].per_tensor(0.1f, 300, 8); }, 1,
         "node conv (CONV2D) refused: tensor conv_out offset 300 puts the zero point at -300, outside INT8 "
         "(-128 .. 127)"},
        {"weight offset 300", [](std::vector<host_op>& ops) { ops[1].inputs[1].per_tensor(0.01f, 300, 8); }, 1,
         "node conv (CONV2D) refused: tensor weight offset 300 puts the zero point at -300"},
        {"weight offset INT32_MIN",
         [](std::vector<host_op>& ops) { ops[1].inputs[1].per_tensor(0.01f, INT32_MIN, 8); }, 1,
         "tensor weight offset -2147483648 puts the zero point at 2147483648, outside INT8 (-128 .. 127)"},
        {"per-channel weight offset 300",
         [](std::vector<host_op>& ops) {
             // One entry per filter, of which just number 3 is out of range. The message must name
             // channel 3, so checking the first entry alone would not pass this row.
             std::vector<BremAdaptor_ScaleOffset_t> channels = scales(std::vector<float>(8, 0.01f), 8);
             channels[3].offset = 300;
             ops[1].inputs[1].per_channel(3, channels);
         },
         1, "tensor weight channel 3 offset 300 puts the zero point at -300, outside INT8 (-128 .. 127)"},
        {"INT8 zero point 128", [](std::vector<host_op>& ops) { ops[0].outputs[0].per_tensor(0.05f, -128, 8); }, 0,
         "tensor input offset -128 puts the zero point at 128, outside INT8 (-128 .. 127)"},
        {"UINT8 zero point -1",
         [](std::vector<host_op>& ops) {
             // The type has to change together with the offset: zero point -1 is a valid INT8
             // value and falls outside the range just for UINT8.
             ops[0].outputs[0].data_type = kUint8;
             ops[0].outputs[0].per_tensor(0.05f, 1, 8);
         },
         0, "tensor input offset 1 puts the zero point at -1, outside UINT8 (0 .. 255)"},
        {"weight bitwidth 32", [](std::vector<host_op>& ops) { ops[1].inputs[1].per_tensor(0.01f, 0, 32); }, 1,
         "node conv (CONV2D) refused: tensor weight bitwidth 32 is wider than INT8 (8 bits)"},
        {"input bitwidth 16", [](std::vector<host_op>& ops) { ops[0].outputs[0].per_tensor(0.05f, 0, 16); }, 0,
         "tensor input bitwidth 16 is wider than INT8 (8 bits)"},
        {"bias bitwidth 8", [](std::vector<host_op>& ops) { ops[1].inputs[2].per_tensor(0.0005f, 0, 8); }, 1,
         "tensor bias bitwidth 8 is narrower than INT32 (32 bits), which only a constant weight may be"},
        {"per-channel bias bitwidth 8",
         [](std::vector<host_op>& ops) { ops[1].inputs[2].per_channel(0, scales(std::vector<float>(8, 0.0005f), 8)); },
         1, "tensor bias channel 0 bitwidth 8 is narrower than INT32 (32 bits)"},
        {"activation bitwidth 4", [](std::vector<host_op>& ops) { ops[2].outputs[0].per_tensor(0.1f, 0, 4); }, 2,
         "node relu (RELU) refused: tensor relu_out bitwidth 4 is narrower than INT8 (8 bits), which only a "
         "constant weight may be"},
    };
    for (const quant_refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(restart());
        mOps = conv_network();
        c.change(mOps);
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        for (size_t i = 0; i < c.refused_op; ++i) {
            ASSERT_EQ(add(mOps[i]), kOk) << capture.take();
        }
        // Taken after the accepted operations and before the refused one, so the comparison at the
        // end of the loop isolates what the refused add() did.
        const unsigned before = node_count();
        EXPECT_EQ(add(mOps[c.refused_op]), kNode);
        const std::string log = capture.take();
        EXPECT_TRUE(has(log, c.refusal)) << log;
        // Refused before anything reached the graph.
        EXPECT_EQ(node_count(), before);
    }
}

struct quant_accepted_case {
    const char* what;
    edit change;
};

// The accepted side of the same rules: a weight may be narrower than its type, and a zero point
// may lie exactly on the type's limit.
TEST_F(BremAdaptorTensorRecords, HoldableQuantizationCompiles) {
    const quant_accepted_case cases[] = {
        // Values -3 .. 3 on a four-bit grid: the route to four-bit weights.
        {"four-bit INT8 weight", [](std::vector<host_op>& ops) { ops[1].inputs[1].per_tensor(0.01f, 0, 4); }},
        // Zero point -128, the lowest INT8 holds.
        {"INT8 offset 128",
         [](std::vector<host_op>& ops) {
             // The input tensor is written by ops[0] and read by ops[1], so both records change
             // together. Changing one alone would make generate refuse the network for disagreeing
             // offsets.
             ops[0].outputs[0].per_tensor(0.05f, 128, 8);
             ops[1].inputs[0].per_tensor(0.05f, 128, 8);
         }},
    };
    for (const quant_accepted_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(restart());
        std::vector<host_op> ops = conv_network();
        c.change(ops);
        expect_compiles(ops);
    }
}

// ---------------------------------------------------------------------------
// Ranks

TEST_F(BremAdaptorTensorRecords, RankAboveFiveIsRefusedByAddNode) {
    // Six dimensions but just 1 x 1 x 2 x 2 x 2 x 2 = 16 elements, so it is the rank that is
    // refused and not the size. The status is kInvalid here, not the kNode of the quantization
    // refusals.
    host_op six = graph_input(activation(1, "x", {1, 1, 2, 2, 2, 2}));
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(add(six), kInvalid);
    EXPECT_TRUE(has(capture.take(), "tensor rank 6 is above 5, tensor name: x!"));
    EXPECT_EQ(node_count(), 0u);
    host_op five = graph_input(activation(1, "x", {1, 2, 2, 2, 2}));
    // Added to the same graph under the same id and name, which shows that the refusal left the
    // graph usable and that 5 is still inside the limit.
    EXPECT_EQ(add(five), kOk);
}

// ---------------------------------------------------------------------------
// Graph tensors stored inline

// x [1, 8, 8, 8] + k [1] -> y, all INT8 with scale 0.5; k is 2 (1.0).
std::vector<host_op> add_network(int32_t storage, std::vector<int8_t> k_bytes) {
    // Storage and bytes together pick the case under test: VALUE with a byte is refused on add,
    // RAW with a byte is a constant, and RAW without bytes is a tensor that some other operation
    // would have to produce.
    host_tensor k = activation(3, "k", {1}, kInt8, 0.5f);
    k.storage = storage;
    k.bytes = bytes_of(k_bytes);
    return {graph_input(activation(1, "x", kData, kInt8, 0.5f)),
            host_op(BREM_ADAPTOR_OP_ADD, "add")
                .input(activation(1, "x", kData, kInt8, 0.5f))
                .input(k)
                .output(activation(2, "y", kData, kInt8, 0.5f)),
            graph_output(activation(2, "y", kData, kInt8, 0.5f))};
}

TEST_F(BremAdaptorTensorRecords, InlineConstantIsRefusedByAddNode) {
    mOps = add_network(BREM_ADAPTOR_STORAGE_TYPE_VALUE, {2});
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    ASSERT_EQ(add(mOps[0]), kOk);
    const unsigned before = node_count();
    // Two log lines are expected from this one call. The first states the rule for the storage
    // type without naming anything; the second names the node and the tensor, which is what a host
    // needs to find the record.
    EXPECT_EQ(add(mOps[1]), kNode);
    const std::string log = capture.take();
    EXPECT_TRUE(has(log, "ERROR: Storage type is BREM_ADAPTOR_STORAGE_TYPE_VALUE, which only a property value may "
                         "have\n"))
        << log;
    EXPECT_TRUE(has(log, "node add (ADD) refused: tensor k is stored inline (VALUE), which only a "
                         "property value may be"))
        << log;
    EXPECT_EQ(node_count(), before);
}

TEST_F(BremAdaptorTensorRecords, RawConstantOfOneElementCompiles) {
    // Same network and same byte as the refused case above, with just the storage type changed, so
    // the refusal there is due to VALUE and not to a one-element constant.
    expect_compiles(add_network(BREM_ADAPTOR_STORAGE_TYPE_RAW, {2}));
}

// Whether another operation produces tensor 3 is not known while nodes are being added, so the
// adds succeed and generate reports it. The message includes the storage and the 0 bytes, because
// a constant whose data was forgotten looks exactly like this.
TEST_F(BremAdaptorTensorRecords, RawWithoutBytesIsNamedWhenNothingProducesIt) {
    mOps = add_network(BREM_ADAPTOR_STORAGE_TYPE_RAW, {});
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    for (host_op& op : mOps) {
        ASSERT_EQ(add(op), kOk);
    }
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kEdge);
    EXPECT_TRUE(has(capture.take(), "ERROR: tensor id 3 is read by add but no operation produces it; it was given "
                                    "as RAW with 0 bytes"));
}

// A property value is no graph tensor: stored inline it is still read.
TEST_F(BremAdaptorTensorRecords, InlinePropertyValueIsStillTaken) {
    // The inline value is one INT32 holding 1, attached as a property and not as an input. The
    // refusal of VALUE must therefore look at where a tensor is used, and not at the storage type
    // alone.
    const dims_t dims{1, 4};
    host_property axis{0, property_value(BREM_ADAPTOR_DATATYPE_INT_32, bytes_of(std::vector<int32_t>{1}),
                                         BREM_ADAPTOR_STORAGE_TYPE_VALUE)};
    std::vector<host_op> ops = {graph_input(activation(1, "x", dims, kFloat)),
                                unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax", activation(1, "x", dims, kFloat),
                                      activation(2, "y", dims, kFloat))
                                    .property(axis),
                                graph_output(activation(2, "y", dims, kFloat))};
    for (host_op& op : ops) {
        ASSERT_EQ(add(op), kOk);
    }
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
}

// ---------------------------------------------------------------------------
// The functions behind the refusals

struct quant_fault_case {
    const char* what;
    // Passed to quant_fault on its own. The tensors in the table are built as INT8 whatever this
    // says, and their own data type takes no part in the check.
    zun_nn_data_type type;
    host_tensor tensor;
    // Lifts just the lower limit on the bitwidth: 4 bits in INT8 pass when it is set and are a
    // fault otherwise. A bitwidth wider than the type stays a fault either way.
    bool weight;
    const char* fault;  // "" when the record holds
};

host_tensor per_tensor(float scale, int32_t offset, int32_t bitwidth) {
    host_tensor t(1, "t", kInt8, {2});
    t.per_tensor(scale, offset, bitwidth);
    return t;
}

host_tensor per_channel(std::vector<BremAdaptor_ScaleOffset_t> entries) {
    // The shape reads the number of entries before they are moved from on the next statement but
    // one; building the tensor after the move could give it a dimension of 0.
    host_tensor t(1, "t", kInt8, {static_cast<uint32_t>(entries.size())});
    t.per_channel(0, std::move(entries));
    return t;
}

// Checks the limits on both sides. INT8 offset 128 gives -128 and passes, 129 gives -129 and does
// not. The INT32_MIN rows need the negation done in more than 32 bits, since 2147483648 does not
// fit an int32_t.
TEST(BremAdaptorTensorRecordFunctions, QuantFault) {
    // No quantization is set on this one, so there is no offset or bitwidth to judge and the
    // answer must be an empty string.
    host_tensor unquantized(1, "t", kInt8, {2});
    const quant_fault_case cases[] = {
        {"INT8 offset -127 (zero point 127)", ZUN_NN_INT8, per_tensor(1.0f, -127, 8), false, ""},
        {"INT8 offset 128 (zero point -128)", ZUN_NN_INT8, per_tensor(1.0f, 128, 8), false, ""},
        {"INT8 offset 129", ZUN_NN_INT8, per_tensor(1.0f, 129, 8), false,
         "offset 129 puts the zero point at -129, outside INT8 (-128 .. 127)"},
        {"UINT8 offset -255 (zero point 255)", ZUN_NN_UINT8, per_tensor(1.0f, -255, 8), false, ""},
        {"UINT8 offset -256", ZUN_NN_UINT8, per_tensor(1.0f, -256, 8), false,
         "offset -256 puts the zero point at 256, outside UINT8 (0 .. 255)"},
        {"INT16 offset 32769", ZUN_NN_INT16, per_tensor(1.0f, 32769, 16), false,
         "offset 32769 puts the zero point at -32769, outside INT16 (-32768 .. 32767)"},
        // -INT32_MIN = 2^31 is one above INT32's largest value.
        {"INT32 offset INT32_MIN", ZUN_NN_INT32, per_tensor(1.0f, INT32_MIN, 32), false,
         "offset -2147483648 puts the zero point at 2147483648, outside INT32 (-2147483648 .. 2147483647)"},
        {"INT64 offset INT32_MIN", ZUN_NN_INT64, per_tensor(1.0f, INT32_MIN, 64), false, ""},
        {"UINT32 offset INT32_MIN (zero point 2^31)", ZUN_NN_UINT32, per_tensor(1.0f, INT32_MIN, 32), false, ""},
        {"UINT64 offset 1", ZUN_NN_UINT64, per_tensor(1.0f, 1, 64), false,
         "offset 1 puts the zero point at -1, outside UINT64 (0 .. 18446744073709551615)"},
        {"INT8 bitwidth 16", ZUN_NN_INT8, per_tensor(1.0f, 0, 16), true, "bitwidth 16 is wider than INT8 (8 bits)"},
        {"INT8 bitwidth 4 on a weight", ZUN_NN_INT8, per_tensor(1.0f, 0, 4), true, ""},
        {"INT8 bitwidth 4 elsewhere", ZUN_NN_INT8, per_tensor(1.0f, 0, 4), false,
         "bitwidth 4 is narrower than INT8 (8 bits), which only a constant weight may be"},
        {"INT32 bitwidth 8", ZUN_NN_INT32, per_tensor(1.0f, 0, 8), false,
         "bitwidth 8 is narrower than INT32 (32 bits), which only a constant weight may be"},
        {"float tensors are not checked", ZUN_NN_FLOAT32, per_tensor(1.0f, 300, 8), false, ""},
        {"unknown types are not checked", ZUN_NN_DATA_TYPE_NOT_SET, per_tensor(1.0f, 300, 64), false, ""},
        {"not quantized", ZUN_NN_INT8, unquantized, false, ""},
        {"second channel's offset", ZUN_NN_INT8, per_channel({{1.0f, 0, 8}, {1.0f, 300, 8}}), false,
         "channel 1 offset 300 puts the zero point at -300, outside INT8 (-128 .. 127)"},
        {"second channel's bitwidth", ZUN_NN_INT8, per_channel({{1.0f, 0, 8}, {1.0f, 0, 16}}), false,
         "channel 1 bitwidth 16 is wider than INT8 (8 bits)"},
        {"four-bit channels of a weight", ZUN_NN_INT8, per_channel({{1.0f, 0, 4}, {1.0f, 7, 4}}), true, ""},
    };
    for (const quant_fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        host_tensor t = c.tensor;
        // An empty string means the record holds. The text carries no node or tensor name; the
        // refusals seen through add() put those in front.
        EXPECT_EQ(helper::quant_fault(c.type, t.record().quantizeParams, c.weight), c.fault);
    }
}

// The conversion applies the same limits as quant_fault but answers with a status. Its last
// argument marks a weight, and leaving it out gives the strict rule for activations.
TEST(BremAdaptorTensorRecordFunctions, ToZunQuantRefusesWhatTheTypeCannotHold) {
    zun_nn_quant q;
    host_tensor wide = per_tensor(1.0f, 0, 32);
    EXPECT_EQ(helper::to_zun_quant(ZUN_NN_INT8, wide.record().quantizeParams, q), kInvalid);
    host_tensor far = per_channel({{1.0f, 0, 8}, {1.0f, 300, 8}});
    // Marked as a weight and still refused: the weight flag allows a narrow bitwidth but does not
    // widen the range of the zero point.
    EXPECT_EQ(helper::to_zun_quant(ZUN_NN_INT8, far.record().quantizeParams, q, true), kInvalid);
    // Four bits: refused on an activation, a four-bit grid on a weight.
    host_tensor four = per_tensor(0.5f, 0, 4);
    EXPECT_EQ(helper::to_zun_quant(ZUN_NN_INT8, four.record().quantizeParams, q), kInvalid);
    zun_nn_quant weight;
    // The same record as in the call before, now as a weight, and written into a separate object
    // so the values checked next cannot stem from an earlier call. Four signed bits span -2^3 = -8
    // to 2^3 - 1 = 7.
    ASSERT_EQ(helper::to_zun_quant(ZUN_NN_INT8, four.record().quantizeParams, weight, true), kOk);
    EXPECT_EQ(weight.type, ZUN_NN_QUANT_TF4);
    EXPECT_EQ(weight.encoding.qmin, -8);
    EXPECT_EQ(weight.encoding.qmax, 7);
}

struct compare_case {
    const char* what;
    // The record compare() is called on; theirs is its argument. Swapping the two swaps the
    // expected texts.
    host_tensor mine;
    host_tensor theirs;
    const char* field;  // "" when the records agree
    const char* mine_text;
    const char* theirs_text;
};

// Rows differ from a common base in a chosen field, and compare() must name the first difference
// with both values as text. Where a row changes something that carries no meaning, such as which
// unknown encoding code is used, the field must stay empty.
TEST(BremAdaptorTensorRecordFunctions, CompareNamesTheFirstFieldThatDiffers) {
    const host_tensor base = per_tensor(0.5f, 0, 8);
    // Hands back a changed copy and leaves base as it is, so rows do not influence one another.
    auto with = [&base](const std::function<void(host_tensor&)>& change) {
        host_tensor t = base;
        change(t);
        return t;
    };
    // 0.1f is 0x3DCCCCCD = 0.100000001..., its successor 0x3DCCCCCE =
    // 0.100000008...: both print as 0.1 with six digits.
    const float tenth = 0.1f;
    // The nearest float above 0.1f, about 7.5e-9 away. A message with six digits would show 0.1 on
    // both sides, so the rows expect nine digits there, while 0.5 and 0.05 keep their short form.
    const float next_tenth = std::nextafter(tenth, 1.0f);
    const compare_case cases[] = {
        {"equal", base, base, "", "", ""},
        {"data type", base, with([](host_tensor& t) { t.data_type = kInt16; }), "data type", "INT8", "INT16"},
        {"codes of one type", with([](host_tensor& t) { t.data_type = BREM_ADAPTOR_DATATYPE_BOOL_8; }),
         with([](host_tensor& t) { t.data_type = kUint8; }), "data type", "0x508", "0x108"},
        {"unknown code", base, with([](host_tensor& t) { t.data_type = 0x999; }), "data type", "INT8", "code 0x999"},
        {"shape", base, with([](host_tensor& t) { t.dims = {2, 1}; }), "shape", "[2]", "[2, 1]"},
        {"scalars of any rank below 1", with([](host_tensor& t) { t.dims = {}; }),
         with([](host_tensor& t) {
             // Empty dims on both sides, with the rank of one forced to -3. Ranks below 1 all
             // stand for a scalar, so the two must compare equal.
             t.dims = {};
             t.rank = -3;
         }),
         "", "", ""},
        {"encoding", base, with([](host_tensor& t) { t.quant.encoding = -1; }), "quantization encoding",
         "per-tensor", "none"},
        {"every other code is none", with([](host_tensor& t) { t.quant.encoding = 7; }),
         with([](host_tensor& t) { t.quant.encoding = -1; }), "", "", ""},
        {"scale", base, with([](host_tensor& t) { t.per_tensor(0.05f, 0, 8); }), "quantization scale", "0.5",
         "0.05"},
        {"scales alike in six digits", with([&](host_tensor& t) { t.per_tensor(tenth, 0, 8); }),
         with([&](host_tensor& t) { t.per_tensor(next_tenth, 0, 8); }), "quantization scale", "0.100000001",
         "0.100000009"},
        {"offset", base, with([](host_tensor& t) { t.per_tensor(0.5f, -3, 8); }), "quantization offset", "0", "-3"},
        {"bitwidth", base, with([](host_tensor& t) { t.per_tensor(0.5f, 0, 4); }), "quantization bitwidth", "8",
         "4"},
        {"channel axis", per_channel({{1.0f, 0, 8}, {1.0f, 0, 8}}),
         with([](host_tensor& t) { t.per_channel(1, {{1.0f, 0, 8}, {1.0f, 0, 8}}); }), "quantization axis", "0",
         "1"},
        {"channel count", per_channel({{1.0f, 0, 8}, {1.0f, 0, 8}}),
         with([](host_tensor& t) {
             // The shape stays [2] although three channel entries follow. The shape is compared
             // ahead of the quantization, so a shape of [3] would be reported first and hide the
             // channel count.
             t.dims = {2};
             t.per_channel(0, {{1.0f, 0, 8}, {1.0f, 0, 8}, {1.0f, 0, 8}});
         }),
         "quantization channel count", "2", "3"},
        {"a channel's bitwidth", per_channel({{1.0f, 0, 8}, {1.0f, 0, 8}}),
         per_channel({{1.0f, 0, 8}, {1.0f, 0, 4}}), "quantization channel 1 bitwidth", "8", "4"},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(c.what);
        host_tensor mine = c.mine;
        host_tensor theirs = c.theirs;
        const brem_adaptor_tensor_record a(mine.record());
        const brem_adaptor_tensor_record b(theirs.record());
        const brem_adaptor_tensor_record::difference found = a.compare(b);
        EXPECT_EQ(found.field, c.field);
        EXPECT_EQ(found.mine, c.mine_text);
        EXPECT_EQ(found.theirs, c.theirs_text);
        // same_as must agree with compare in every row: true exactly when no differing field was
        // named.
        EXPECT_EQ(a.same_as(b), std::string(c.field).empty());
    }
}

// Follows one tensor through three states: not RAW, RAW with no bytes, and RAW with the two bytes
// its shape needs. Just the middle one counts, which is the state generate mentions when nothing
// produces a tensor.
TEST(BremAdaptorTensorRecordFunctions, RawWithoutBytes) {
    host_tensor t(1, "t", kInt8, {2});
    EXPECT_FALSE(brem_adaptor_tensor_record(t.record()).raw_without_bytes());
    t.storage = BREM_ADAPTOR_STORAGE_TYPE_RAW;
    EXPECT_TRUE(brem_adaptor_tensor_record(t.record()).raw_without_bytes());
    t.constant(std::vector<int8_t>{1, 2});
    EXPECT_FALSE(brem_adaptor_tensor_record(t.record()).raw_without_bytes());
}

// connect_edges compares each consumer's record with the producer's.
TEST(BremAdaptorTensorRecordFunctions, ConnectEdgesComparesRecords) {
    struct connect_case {
        const char* what;
        float consumer_scale;
        int32_t status;
    };
    const connect_case cases[] = {{"equal", 0.5f, BREM_ADAPTOR_SUCCESS}, {"scale differs", 0.25f, kEdge}};
    for (const connect_case& c : cases) {
        SCOPED_TRACE(c.what);
        // These tests work on the graph directly, without the fixture, so each row creates its own
        // graph and has to end it with deinit.
        zun_nn_graph* graph = brem_adaptor_to_zun::init("g");
        ASSERT_NE(graph, nullptr);
        host_tensor produced = per_tensor(0.5f, 0, 8);
        host_tensor read = per_tensor(c.consumer_scale, 0, 8);
        // Both tensors carry id 1, which is what ties them together. The flag true makes the node
        // that writes the tensor and false the one that reads it; connect_edges then compares 0.5
        // with the row's scale.
        ASSERT_NE(brem_adaptor_to_zun::handle_io(graph, produced.record(), true), nullptr);
        ASSERT_NE(brem_adaptor_to_zun::handle_io(graph, read.record(), false), nullptr);
        EXPECT_EQ(brem_adaptor_to_zun::connect_edges(graph), c.status);
        EXPECT_EQ(brem_adaptor_to_zun::deinit(graph), BREM_ADAPTOR_SUCCESS);
    }
}

// The handlers refuse a graph tensor stored inline before they make a node.
TEST(BremAdaptorTensorRecordFunctions, HandlersRefuseInlineGraphTensors) {
    // One tensor serves both checks below: as the tensor of a graph input and as the second input
    // of an ADD.
    host_tensor inline_one(3, "k", kInt8, {1});
    inline_one.storage = BREM_ADAPTOR_STORAGE_TYPE_VALUE;
    inline_one.bytes = {2};
    host_op input = graph_input(inline_one);
    host_op add = host_op(BREM_ADAPTOR_OP_ADD, "add")
                      .input(activation(1, "x", kData))
                      .input(inline_one)
                      .output(activation(2, "y", kData));
    zun_nn_graph* graph = brem_adaptor_to_zun::init("g");
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(brem_adaptor_to_zun::handle_input(graph, input.config()), nullptr);
    // The counts 2 and 1 match the inputs and outputs given to add above, and x is an ordinary
    // activation, so the inline k is what remains to be refused.
    EXPECT_EQ(brem_adaptor_to_zun::handle_common_node(graph, add.config(), OP_NODE, ELEMENTWISE_ADD, 2, 1), nullptr);
    // Zero nodes after both calls: a null result alone would not show that a half-built node had
    // been kept out of the graph.
    EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
    EXPECT_EQ(brem_adaptor_to_zun::deinit(graph), BREM_ADAPTOR_SUCCESS);
}

} // namespace
