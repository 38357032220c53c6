// The exported C API as a host drives it: queries that need no graph, handle
// checks, graph building through the dispatch table, edge collection and
// generation, the refusals of bad host records, and a round trip through the
// "_parsed.zun" file.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_graph_files.h"

namespace {

using namespace brem_test;
using core = brem_adaptor_to_zun;

constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;
constexpr int32_t kHandle = BREM_ADAPTOR_ERROR_INVALID_HANDLE;
constexpr int32_t kInvalid = BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
constexpr int32_t kEdge = BREM_ADAPTOR_ERROR_EDGE;
constexpr int32_t kGenerated = BREM_ADAPTOR_ERROR_ALREADY_GENERATED;
// This status alone does not tell whether the graph changed. MoreInputsThanPorts gets it with the
// graph left as it was, while SecondProducerOfAnId gets it with the refused node still in place,
// so tests that care also look at the nodes.
constexpr int32_t kNode = BREM_ADAPTOR_ERROR_NODE;

// Ascending codes from 2 to 49 without 24 and 27, which makes 46 entries. The literal 46 and 45 in
// SupportedOps and the refused codes in ValidateRefusesUnknownCodes follow from this list, so a
// new operator means changing all three.
const std::vector<int32_t> kSupported = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                         18, 19, 20, 21, 22, 23, 25, 26, 28, 29, 30, 31, 32, 33, 34, 35,
                                         36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49};

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Binary mode keeps the bytes as they are on disk, which the graph reader needs. A file that
// cannot be opened gives an empty string rather than an error, so callers check that the file
// exists first.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// Calls that take no graph

TEST(BremAdaptorApi, Versions) {
    // The nines differ from both expected versions (1.1.0 and 3.17.0), so a field the call failed
    // to write would show.
    BremAdaptor_Version_t v{9, 9, 9};
    EXPECT_EQ(BremAdaptor_get_version(1, &v), kOk);
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 1u);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_EQ(BremAdaptor_get_version(2, &v), kOk);
    EXPECT_EQ(v.major, 3u);
    EXPECT_EQ(v.minor, 17u);
    EXPECT_EQ(v.patch, 0u);
    for (int32_t kind : {0, 3, -1}) {
        // Reset for each kind: otherwise the 1.1.0 found after one refused call could be left over
        // from the call before it.
        v = {9, 9, 9};
        EXPECT_EQ(BremAdaptor_get_version(kind, &v), kInvalid);
        EXPECT_EQ(v.major, 1u);  // left holding the adaptor version
        EXPECT_EQ(v.minor, 1u);
        EXPECT_EQ(v.patch, 0u);
    }
    EXPECT_EQ(BremAdaptor_get_version(1, nullptr), kInvalid);
}

TEST(BremAdaptorApi, SupportedOps) {
    // The buffer is larger than the list and filled with a value that is no op code, so the loop
    // below can show that nothing is written past entry 45.
    std::vector<int32_t> buffer(100, -7);
    EXPECT_EQ(BremAdaptor_get_supported_ops(buffer.data(), 100), kOk);
    EXPECT_EQ(std::vector<int32_t>(buffer.begin(), buffer.begin() + 46), kSupported);
    for (size_t i = 46; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], -7);
    }
    std::vector<int32_t> exact(46, 0);
    EXPECT_EQ(BremAdaptor_get_supported_ops(exact.data(), 46), kOk);
    EXPECT_EQ(exact, kSupported);
    // One entry too few. The call refuses as a whole: the buffer keeps its fill, with no partial
    // list in it.
    std::vector<int32_t> small(45, -7);
    EXPECT_EQ(BremAdaptor_get_supported_ops(small.data(), 45), BREM_ADAPTOR_ERROR_RESOURCE);
    EXPECT_EQ(small, std::vector<int32_t>(45, -7));
    EXPECT_EQ(BremAdaptor_get_supported_ops(nullptr, 100), kInvalid);
    EXPECT_EQ(core::get_supported_ops(), kSupported);
}

TEST(BremAdaptorApi, Logger) {
    // The logger call accepts the address of a plain int, so its handle is tested for null but not
    // looked up among the graphs, unlike the calls in UnknownAndReleasedHandles.
    int anything = 0;
    // The level outlives this test, so it is saved here and put back at the end. The checks
    // between are EXPECT rather than ASSERT, so a failing one still reaches the restoring line.
    const unsigned before = zun_nn_logging::level();
    EXPECT_EQ(BremAdaptor_set_logger(nullptr, 0, 1), kHandle);
    EXPECT_EQ(BremAdaptor_set_logger(&anything, 77, 3), kOk);
    EXPECT_EQ(zun_nn_logging::level(), 3u);
    // Level 4 is refused and the previous 3 stays in force; a refused call must not change the
    // level.
    EXPECT_EQ(BremAdaptor_set_logger(&anything, 0, 4), BREM_ADAPTOR_ERROR_UNSUPPORTED);
    EXPECT_EQ(zun_nn_logging::level(), 3u);
    // A negative level is not refused: -1 converted to unsigned is UINT_MAX, the largest level
    // there is.
    EXPECT_EQ(BremAdaptor_set_logger(&anything, 0, -1), kOk);
    EXPECT_EQ(zun_nn_logging::level(), UINT_MAX);
    zun_nn_logging::set_level(before);
}

TEST(BremAdaptorApi, ValidateRefusesUnknownCodes) {
    // 0 and 1 lie below the first supported code, 24 and 27 are the gaps inside the list, 50 is
    // one past its end and 1000 is far outside.
    for (BremAdaptor_OpType_t code : {0u, 1u, 24u, 27u, 50u, 1000u}) {
        host_op op = unary(code, "x", act(1, "a"), act(2, "b"));
        EXPECT_EQ(BremAdaptor_validate_node(op.config()), kNode) << code;
    }
    EXPECT_EQ(BremAdaptor_validate_node(nullptr), kInvalid);
}

TEST(BremAdaptorApi, ValidateGraphInputsAndOutputs) {
    struct io_case {
        const char* what;
        host_op op;
        int32_t status;
    };
    std::vector<io_case> cases;
    cases.push_back({"input", graph_input(act(1, "a")), kOk});
    {
        host_op two = graph_input(act(1, "a"));
        two.output(act(2, "b"));
        cases.push_back({"input with two tensors", two, kOk});
    }
    // Validation accepts an input operation without tensors although adding the same operation
    // fails with kNode, as InputAndOutputOperationsWithoutTensors shows. A passed validation is
    // therefore no promise that the add succeeds.
    cases.push_back({"input without tensors", host_op(BREM_ADAPTOR_OP_INPUT, "in"), kOk});
    {
        host_op with_input = graph_input(act(1, "a"));
        with_input.input(act(3, "c"));
        // A tensor on the wrong side is a node error, whereas a property on the same operation, in
        // the next case, is an invalid argument. Hosts can tell the two apart, so the statuses
        // must not be merged.
        cases.push_back({"input with an input tensor", with_input, kNode});
    }
    {
        host_op with_prop = graph_input(act(1, "a"));
        with_prop.property(int_property(0, {1}));
        cases.push_back({"input with a property", with_prop, kInvalid});
    }
    cases.push_back({"output", graph_output(act(1, "a")), kOk});
    {
        host_op with_output = graph_output(act(1, "a"));
        with_output.output(act(2, "b"));
        cases.push_back({"output with an output tensor", with_output, kNode});
    }
    {
        host_op with_prop = graph_output(act(1, "a"));
        with_prop.property(int_property(0, {1}));
        cases.push_back({"output with a property", with_prop, kInvalid});
    }
    for (io_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BremAdaptor_validate_node(c.op.config()), c.status);
    }
}

TEST(BremAdaptorApi, FunctionHandles) {
    using any = core::any_func;
    // The table returns one generic function type, so the expected member is cast to it before the
    // comparison. Whoever calls through such a handle has to cast it back to the real signature
    // first.
    EXPECT_EQ(core::get_func_handle(2, core::VALID), reinterpret_cast<any>(&core::validate_input));
    EXPECT_EQ(core::get_func_handle(2, core::PARSE), reinterpret_cast<any>(&core::handle_input));
    EXPECT_EQ(core::get_func_handle(12, core::VALID), reinterpret_cast<any>(&core::validate_elementwise));
    EXPECT_EQ(core::get_func_handle(49, core::PARSE), reinterpret_cast<any>(&core::handle_convtranspose));
    // Selector 2 is neither VALID nor PARSE, and code 24 is a gap in the supported list; both
    // lookups give null instead of reading outside the table.
    EXPECT_EQ(core::get_func_handle(2, 2), nullptr);
    EXPECT_EQ(core::get_func_handle(24, core::VALID), nullptr);
}

// ---------------------------------------------------------------------------
// Graph creation and handles

class BremAdaptorInit : public sandbox_test {};

TEST_F(BremAdaptorInit, RefusesBadArguments) {
    BremAdaptor_GraphHandle_t handle = nullptr;
    EXPECT_EQ(BremAdaptor_init(nullptr, &handle), kInvalid);
    EXPECT_EQ(BremAdaptor_init("g", nullptr), kInvalid);
    // The graph name becomes part of file names such as "g_parsed.zun", so separators of either
    // kind and ".." are refused, as are control characters like a newline or escape.
    for (const char* name : {"../escape", "a/b", "a\\b", "..", "bad\nname", "esc\x1b"}) {
        EXPECT_EQ(BremAdaptor_init(name, &handle), kInvalid) << name;
        // The out-parameter started as null and must still be null, so a refused init hands the
        // host nothing it could go on to use.
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(BremAdaptorInit, NewGraphIsUndetermined) {
    BremAdaptor_GraphHandle_t handle = nullptr;
    ASSERT_EQ(BremAdaptor_init("fresh", &handle), kOk);
    zun_nn_graph* graph = core::find_graph(handle);
    ASSERT_NE(graph, nullptr);
    // The handle is the graph's own address. Since a handle may also be any stray pointer, it has
    // to be found among the live graphs before it is dereferenced.
    EXPECT_EQ(static_cast<void*>(graph), handle);
    EXPECT_EQ(graph->name(), "fresh");
    EXPECT_EQ(graph->graph_type(), ZUN_NN_GRAPH_TYPE_UNDETERMINED);
    EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
    BremAdaptor_Config_t none{0, 0};
    EXPECT_EQ(BremAdaptor_set_config(handle, 0, &none), kOk);
    EXPECT_EQ(BremAdaptor_deinit(handle), kOk);
}

// Every call that takes a handle refuses one the library did not hand out, or
// already released, without touching it.
TEST_F(BremAdaptorInit, UnknownAndReleasedHandles) {
    // After the deinit below, this variable still holds the old address. It must be refused by
    // comparing the address with the live graphs, since reading through it would touch a released
    // object.
    BremAdaptor_GraphHandle_t released = nullptr;
    ASSERT_EQ(BremAdaptor_init("gone", &released), kOk);
    BremAdaptor_Config_t none{0, 0};
    ASSERT_EQ(BremAdaptor_set_config(released, 0, &none), kOk);
    ASSERT_EQ(BremAdaptor_deinit(released), kOk);

    int stack_object = 0;
    // Filled with a known pattern and compared again after the loop: a call that wrote through
    // this pointer as if it were a graph would change the bytes.
    std::vector<uint8_t> heap_bytes(256, 0xAB);
    host_op op = graph_input(act(1, "a"));
    uint32_t size = 0;
    uint8_t buffer[16] = {};
    for (BremAdaptor_GraphHandle_t handle :
         {static_cast<void*>(nullptr), static_cast<void*>(&stack_object), static_cast<void*>(heap_bytes.data()),
          released}) {
        EXPECT_EQ(BremAdaptor_add_node(handle, op.config()), kHandle);
        EXPECT_EQ(BremAdaptor_graph_generate(handle), kHandle);
        EXPECT_EQ(BremAdaptor_set_config(handle, 0, &none), kHandle);
        EXPECT_EQ(BremAdaptor_finalize(handle), kHandle);
        EXPECT_EQ(BremAdaptor_serialize_size(handle, &size), kHandle);
        EXPECT_EQ(BremAdaptor_serialize(handle, buffer, sizeof(buffer)), kHandle);
        EXPECT_EQ(BremAdaptor_deinit(handle), kHandle);
    }
    EXPECT_EQ(heap_bytes, std::vector<uint8_t>(256, 0xAB));
}

// ---------------------------------------------------------------------------
// Building

class BremAdaptorBuild : public graph_test {
protected:
    // Looked up from the handle on each use, so the helpers below go through the same registry as
    // the API. It gives null once the graph is released.
    zun_nn_graph* graph() { return core::find_graph(mGraph); }
    unsigned node_count() { return graph()->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP); }
    zun_nn_node* node(const std::string& name) { return graph()->get_node_by_name(name); }
    // The named node must exist, because the lookup result is dereferenced at once. Tests that are
    // unsure check node(name) against null first. A null return therefore means an existing node
    // whose port holds no tensor, as before the edges are connected.
    zun_nn_tensor* input_tensor(const std::string& name, int i = 0) {
        return node(name)->get_tensor(ZUN_NN_PORT_INPUT, i);
    }
    zun_nn_tensor* output_tensor(const std::string& name, int i = 0) {
        return node(name)->get_tensor(ZUN_NN_PORT_OUTPUT, i);
    }
};

TEST_F(BremAdaptorBuild, NullOperation) { EXPECT_EQ(BremAdaptor_add_node(mGraph, nullptr), kInvalid); }

TEST_F(BremAdaptorBuild, UnknownOpType) {
    host_op op = unary(24, "x", act(1, "a"), act(2, "b"));
    EXPECT_EQ(add(op), kNode);
    EXPECT_EQ(node_count(), 0u);
}

TEST_F(BremAdaptorBuild, NodeIdsFollowCreationOrder) {
    host_op in = graph_input(act(1, "a"));
    host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu", act(1, "a"), act(2, "b"));
    host_op out = graph_output(act(2, "b"));
    ASSERT_EQ(add(in), kOk);
    ASSERT_EQ(add(relu), kOk);
    ASSERT_EQ(add(out), kOk);
    ASSERT_EQ(node_count(), 3u);
    // Input and output nodes take the tensor's name; op nodes the operation's.
    EXPECT_EQ(node("a")->id(), 0);
    EXPECT_EQ(node("a")->type(), INPUT_NODE);
    EXPECT_EQ(node("relu")->id(), 1);
    EXPECT_EQ(node("relu")->type(), OP_NODE);
    EXPECT_EQ(node("b")->id(), 2);
    EXPECT_EQ(node("b")->type(), OUTPUT_NODE);
    // Tensor ids are the host's.
    EXPECT_EQ(output_tensor("a")->id(), 1u);
    EXPECT_EQ(output_tensor("relu")->id(), 2u);
    EXPECT_EQ(output_tensor("relu")->name(), "b");
    EXPECT_TRUE(output_tensor("relu")->valid_shape());
    EXPECT_EQ(output_tensor("relu")->shape(), (zun_nn_tensor_shape{1, 4, 4, 2}));
    EXPECT_EQ(output_tensor("relu")->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(output_tensor("relu")->storage().layout.order, (std::vector<int32_t>{0, 1, 2, 3}));
    // The output node's port receives its tensor only when edges connect.
    EXPECT_EQ(input_tensor("b"), nullptr);
    EXPECT_EQ(input_tensor("relu"), nullptr);
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    EXPECT_EQ(input_tensor("b"), output_tensor("relu"));
    EXPECT_EQ(input_tensor("relu"), output_tensor("a"));
}

// One host operation can become several nodes: an input operation yields one input node per output
// tensor, numbered in the order of the tensors. Node ids therefore do not match the count of add
// calls.
TEST_F(BremAdaptorBuild, InputOperationWithTwoTensors) {
    host_op in = graph_input(act(1, "a"));
    in.output(act(2, "b"));
    ASSERT_EQ(add(in), kOk);
    ASSERT_EQ(node_count(), 2u);
    EXPECT_EQ(node("a")->id(), 0);
    EXPECT_EQ(node("b")->id(), 1);
    EXPECT_EQ(node("b")->type(), INPUT_NODE);
}

TEST_F(BremAdaptorBuild, InputAndOutputOperationsWithoutTensors) {
    host_op in(BREM_ADAPTOR_OP_INPUT, "in");
    EXPECT_EQ(add(in), kNode);
    host_op out(BREM_ADAPTOR_OP_OUTPUT, "out");
    EXPECT_EQ(add(out), kNode);
    EXPECT_EQ(node_count(), 0u);
}

// A graph input whose tensor carries constant data becomes a constant node, not an input node.
// This is how weights can reach the graph on their own, without being an operand of another
// operation.
TEST_F(BremAdaptorBuild, ConstantTensorsBecomeConstantNodes) {
    host_tensor weights(7, "w", BREM_ADAPTOR_DATATYPE_INT_8, {2, 3});
    weights.constant(std::vector<int8_t>{1, -2, 3, -4, 5, -6}).per_tensor(0.5f, 0, 8);
    host_op in = graph_input(weights);
    ASSERT_EQ(add(in), kOk);
    zun_nn_node* w = node("w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->type(), CONSTANT_NODE);
    zun_nn_tensor* t = w->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->storage().byte_size, 6u);
    // The tensor's bytes begin at byte_offset within the storage, not necessarily at the data
    // pointer itself, so both are added before reading.
    const auto* data = reinterpret_cast<const int8_t*>(t->storage().data + t->storage().byte_offset);
    EXPECT_EQ(std::vector<int8_t>(data, data + 6), (std::vector<int8_t>{1, -2, 3, -4, 5, -6}));
    EXPECT_EQ(t->quantization(), zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false));
}

TEST_F(BremAdaptorBuild, ConstantInputOfAnOperation) {
    // 1 x 4 x 4 x 2 is 32 elements, matching the 32 floats given; a different count would be
    // refused for its size before the id question below arises.
    host_tensor bias(7, "bias", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 4, 4, 2});
    bias.constant(std::vector<float>(32, 0.5f));
    host_op in = graph_input(act(1, "a"));
    host_op addition = host_op(BREM_ADAPTOR_OP_ADD, "add").input(act(1, "a")).input(bias).output(act(2, "b"));
    ASSERT_EQ(add(in), kOk);
    ASSERT_EQ(add(addition), kOk);
    // The add node first, then the constant made on its behalf.
    EXPECT_EQ(node("add")->id(), 1);
    EXPECT_EQ(node("bias")->id(), 2);
    EXPECT_EQ(node("bias")->type(), CONSTANT_NODE);

    // The same constant given to a second operation is a second producer of id 7.
    host_op again = host_op(BREM_ADAPTOR_OP_ADD, "add2").input(act(2, "b")).input(bias).output(act(3, "c"));
    EXPECT_EQ(add(again), kNode);
    EXPECT_NE(node("add2"), nullptr);  // nothing is rolled back
}

TEST_F(BremAdaptorBuild, SecondProducerOfAnId) {
    host_op in = graph_input(act(1, "a"));
    host_op first = unary(BREM_ADAPTOR_OP_RELU, "first", act(1, "a"), act(2, "b"));
    host_op second = unary(BREM_ADAPTOR_OP_TANH, "second", act(1, "a"), act(2, "b"));
    ASSERT_EQ(add(in), kOk);
    ASSERT_EQ(add(first), kOk);
    EXPECT_EQ(add(second), kNode);
    ASSERT_NE(node("second"), nullptr);
    EXPECT_NE(output_tensor("second"), nullptr);  // its tensor stays on its port
    // The input, the first operation and the refused second one: the clash on id 2 is found after
    // the node was built, and the node stays. A host cannot simply retry with the same graph after
    // this failure.
    EXPECT_EQ(node_count(), 3u);
}

TEST_F(BremAdaptorBuild, MoreInputsThanPorts) {
    host_op in = graph_input(act(1, "a"));
    in.output(act(2, "b"));
    // Both operands have a producer and distinct ids, so the number of inputs is the one thing
    // left to refuse.
    host_op cast = host_op(BREM_ADAPTOR_OP_CAST, "cast").input(act(1, "a")).input(act(2, "b")).output(act(3, "c"));
    ASSERT_EQ(add(in), kOk);
    EXPECT_EQ(add(cast), kNode);
    // Refused on its count before any node is built: the graph holds the
    // two graph inputs a and b alone.
    EXPECT_EQ(node("cast"), nullptr);
    EXPECT_EQ(node_count(), 2u);
}

TEST_F(BremAdaptorBuild, ConstantDataOfTheWrongSize) {
    struct data_case {
        const char* what;
        host_tensor tensor;
    };
    // 2 x 3 INT8 elements need six bytes and five are given. The tensors in this test have ids and
    // names of their own, so no case can fail merely as a second producer of an earlier one's id.
    host_tensor short_data(7, "short", BREM_ADAPTOR_DATATYPE_INT_8, {2, 3});
    short_data.constant(std::vector<int8_t>{1, 2, 3, 4, 5});
    // Four INT32 elements take 16 bytes, while the inline value holds 4.
    host_tensor inline_data(8, "inline", BREM_ADAPTOR_DATATYPE_INT_32, {4});
    inline_data.storage = BREM_ADAPTOR_STORAGE_TYPE_VALUE;
    inline_data.bytes = bytes_of(std::vector<int32_t>{5});
    host_tensor unknown_type(9, "untyped", 0x999, {2});
    unknown_type.constant(std::vector<int8_t>{1, 2});
    host_tensor bad_layout(10, "layout", BREM_ADAPTOR_DATATYPE_FLOAT_32, {2});
    bad_layout.layout = 0;
    host_tensor zero_dim(11, "zero", BREM_ADAPTOR_DATATYPE_FLOAT_32, {2, 0});
    data_case cases[] = {{"five bytes for six", short_data},
                         {"inline value for four elements", inline_data},
                         {"bytes of an unknown type", unknown_type},
                         {"layout code 0", bad_layout},
                         {"zero dimension", zero_dim}};
    for (data_case& c : cases) {
        SCOPED_TRACE(c.what);
        host_op in = graph_input(c.tensor);
        EXPECT_EQ(add(in), kNode);
    }
}

TEST_F(BremAdaptorBuild, ScalarInlineConstant) {
    // Empty dimensions describe a scalar, one element of 4 bytes, which the inline value fills
    // exactly. The refusal below is thus due to the storage kind, not to a size mismatch as in the
    // four-element case above.
    host_tensor one(7, "one", BREM_ADAPTOR_DATATYPE_INT_32, {});
    one.storage = BREM_ADAPTOR_STORAGE_TYPE_VALUE;
    one.bytes = bytes_of(std::vector<int32_t>{42});
    host_op in = graph_input(one);
    // Inline storage is no constant, and a graph tensor carrying a value
    // would be taken for a computed one: refused before the graph sees it.
    EXPECT_EQ(add(in), kNode);
    EXPECT_EQ(node("one"), nullptr);
    EXPECT_EQ(node_count(), 0u);
}

// Bad host records are refused before anything reaches the graph.
TEST_F(BremAdaptorBuild, BadRecordsAddNothing) {
    struct bad_case {
        const char* what;
        host_op op;
    };
    // Builds a fresh, valid operation for each case, so that the single defect added afterwards is
    // what gets refused. Sharing one object would pile the defects up.
    auto relu = [] { return unary(BREM_ADAPTOR_OP_RELU, "relu", act(1, "a"), act(2, "b")); };
    std::vector<bad_case> cases;
    {
        host_op o = relu();
        o.null_name = true;
        cases.push_back({"op without name", o});
    }
    {
        host_op o = relu();
        o.outputs[0].null_name = true;
        cases.push_back({"tensor without name", o});
    }
    {
        host_op o = relu();
        // Seventeen dimensions of 1 still make one element, so the rank itself is refused and not
        // the element count.
        o.outputs[0].dims = dims_t(17, 1);
        cases.push_back({"rank 17", o});
    }
    {
        host_op o = relu();
        // 65536 x 65536 x 4 is 2^34 elements. In 32 bits the first product already wraps to 0, so
        // an unchecked count would look tiny; the check has to notice the overflow and not just
        // compare the result.
        o.outputs[0].dims = {1u << 16, 1u << 16, 4};
        cases.push_back({"element count overflow", o});
    }
    {
        host_op o = relu();
        o.outputs[0].null_dims = true;
        cases.push_back({"no dimensions", o});
    }
    {
        host_op o = relu();
        o.outputs[0].per_tensor(NAN, 0, 8);
        cases.push_back({"NaN scale", o});
    }
    {
        host_op o = relu();
        // Axis 3 has size 2 and two encodings are given, so the count is right, and the first
        // scale is fine. The check has to go through the list beyond its first entry to find the
        // infinite one.
        o.outputs[0].per_channel(3, {{1.0f, 0, 8}, {INFINITY, 0, 8}});
        cases.push_back({"infinite channel scale", o});
    }
    {
        host_op o = relu();
        // Three encodings for axis 3, whose size is 2.
        o.outputs[0].per_channel(3, {{1.0f, 0, 8}, {1.0f, 0, 8}, {1.0f, 0, 8}});
        cases.push_back({"channel count differs from dimension", o});
    }
    {
        host_op o = relu();
        // The tensor has rank 4, so its axes run from 0 to 3 and 4 is the first one outside. The
        // axis has to be checked before it is used to look up a dimension.
        o.outputs[0].per_channel(4, {{1.0f, 0, 8}, {1.0f, 0, 8}});
        cases.push_back({"axis outside rank", o});
    }
    {
        host_op o = relu();
        // Type, dimension and byte count agree with each other here; the missing pointer is the
        // sole defect.
        host_tensor w(5, "w", BREM_ADAPTOR_DATATYPE_INT_8, {2});
        w.constant(std::vector<int8_t>{1, 2});
        w.null_data = true;
        o.inputs[0] = w;
        cases.push_back({"constant without data pointer", o});
    }
    {
        host_op o = relu();
        o.inputs.clear();
        o.input_count = 1;
        cases.push_back({"null inputs with a count", o});
    }
    {
        host_op o = relu();
        o.outputs.clear();
        o.output_count = 1;
        cases.push_back({"null outputs with a count", o});
    }
    {
        host_op o = relu();
        o.property_count = 2;
        cases.push_back({"null properties with a count", o});
    }
    {
        host_op o = relu();
        o.property(int_property(0, {1}));
        o.properties[0].value.null_data = true;
        cases.push_back({"property without data pointer", o});
    }
    // The cases share one graph, and the node count is tested after each one, so a case that leaks
    // a node is named by its own trace.
    for (bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BremAdaptor_validate_node(c.op.config()), kInvalid);
        EXPECT_EQ(add(c.op), kInvalid);
        EXPECT_EQ(node_count(), 0u);
    }
    // Nothing was recorded either: the graph has no pending edge.
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kEdge);
}

// What validating `op` returns, with the error log in `log`.
int32_t validate_logged(host_op& op, std::string& log) {
    // Errors must be switched on for the message to appear, whatever level was set before. The log
    // goes to stdout, so the capture has to begin before the call and end before the text is
    // compared. The old contents of the log string are replaced, so callers may reuse one string.
    const unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_ERROR);
    ::testing::internal::CaptureStdout();
    const int32_t status = BremAdaptor_validate_node(op.config());
    log = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return status;
}

// Validation lets the operator's own checks decide first, in their order; the
// record checks they do not make come after. Adding checks the whole record
// before anything reaches the graph.
TEST_F(BremAdaptorBuild, ValidatorChecksComeBeforeRecordChecks) {
    struct order_case {
        const char* what;
        host_op op;
        int32_t validate;
        const char* message;  // in the validation log
    };
    std::vector<order_case> cases;
    {
        // The record has two defects: no properties, which the pool's own check reports as kNode,
        // and a count without an array, which the record check would report as kInvalid. The
        // status shows which check came first.
        host_op o = unary(BREM_ADAPTOR_OP_AVG_POOL, "pool", act(1, "a"), act(2, "b"));
        o.property_count = 2;  // and no array
        cases.push_back({"pool, null array, count 2", o, kNode, "pool properties are empty! node name: pool!"});
    }
    {
        // One input is too few for the convolution, and its validator says so before the null
        // property array is looked at.
        host_op o = unary(BREM_ADAPTOR_OP_CONV2D, "conv", act(1, "a"), act(2, "b"));
        o.property_count = 2;
        cases.push_back({"conv, one input, null array", o, kNode,
                         "invalid adaptor inputs or outputs number, node name: conv!"});
    }
    {
        host_op o = unary(BREM_ADAPTOR_OP_CONV2D, "conv", act(1, "a"), act(2, "b"));
        o.outputs[0].null_name = true;
        cases.push_back({"conv, one input, tensor without name", o, kNode,
                         "invalid adaptor inputs or outputs number, node name: conv!"});
    }
    {
        // The operator's validator finds nothing wrong, so control reaches the record check, and
        // the status changes from kNode to kInvalid.
        host_op o = unary(BREM_ADAPTOR_OP_RELU, "relu", act(1, "a"), act(2, "b"));
        o.outputs[0].null_name = true;
        cases.push_back({"relu passes its validator, tensor without name", o, kInvalid, "tensor name is empty"});
    }
    {
        // The property exists, so the "properties are empty" check passes; converting its value
        // then fails on the null pointer, inside the pool's own validation but with kInvalid.
        host_op o = unary(BREM_ADAPTOR_OP_AVG_POOL, "pool", act(1, "a"), act(2, "b"));
        o.property(int_property(0, {2, 2}));
        o.properties[0].value.null_data = true;
        cases.push_back({"pool kernel without data pointer fails its conversion", o, kInvalid,
                         "setup properties failed, node name: pool!"});
    }
    for (order_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        EXPECT_EQ(validate_logged(c.op, log), c.validate);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // Adding gives kInvalid for the whole table, even where validating gave kNode, because
        // there the record check runs first. The same bad operation can thus return two different
        // statuses from the two calls.
        EXPECT_EQ(add(c.op), kInvalid);
    }
    EXPECT_EQ(node_count(), 0u);
}

// A property count with the top bit set is no count of properties: the
// validators, comparing it as signed, would read no property at all. Both
// calls refuse it, whatever the operator's own checks say, and nothing
// reaches the graph.
TEST_F(BremAdaptorBuild, PropertyCountWithTheTopBitSetIsRefused) {
    host_op conv = host_op(BREM_ADAPTOR_OP_CONV2D, "conv").input(act(1, "a")).input(act(2, "w")).output(act(3, "c"));
    conv.property(int_property(0, {1, 1, 1}));
    conv.properties[0].value.null_data = true;
    // Read as a signed 32-bit number, 0x80000000 is -2147483648, which is why a range test
    // starting at 0 catches it but a test against an upper limit alone does not.
    conv.property_count = 0x80000000ll;
    std::string log;
    // The operator's own check speaks first: below its "0 to 4".
    EXPECT_EQ(validate_logged(conv, log), kInvalid);
    // The property without data could also lead to kInvalid, so the message is what proves that
    // the count was the reason.
    EXPECT_NE(log.find("invalid property number, node name: conv!"), std::string::npos) << log;
    EXPECT_EQ(add(conv), kInvalid);

    // "At most 5" for the pool takes the count; the record check does not.
    host_op pool = unary(BREM_ADAPTOR_OP_AVG_POOL, "pool", act(3, "c"), act(4, "p"));
    pool.property(int_property(0, {3, 3, 3}));
    pool.property_count = 0x80000000ll;
    // As a signed value the count is far below 5, so the pool's upper limit lets it through. The
    // later record check, which looks at the top bit, is then the one that refuses.
    EXPECT_EQ(validate_logged(pool, log), kInvalid);
    EXPECT_NE(log.find("property count 2147483648 (0x80000000) has the top bit set, node name: pool!"),
              std::string::npos)
        << log;
    EXPECT_EQ(add(pool), kInvalid);

    // No array at all: the validator's own refusal first; add_node refuses
    // the count.
    host_op bare = unary(BREM_ADAPTOR_OP_MAX_POOL, "bare", act(4, "p"), act(5, "q"));
    bare.property_count = 0x80000000ll;
    // Validating stops at the missing properties with kNode and does not get as far as the count.
    EXPECT_EQ(validate_logged(bare, log), kNode);
    EXPECT_NE(log.find("pool properties are empty! node name: bare!"), std::string::npos) << log;
    EXPECT_EQ(add(bare), kInvalid);
    EXPECT_EQ(node_count(), 0u);
}

// ---------------------------------------------------------------------------
// Generation

TEST_F(BremAdaptorBuild, EmptyGraphGeneratesWithoutEdges) {
    // With no edge recorded, the call reports kEdge yet still sets the source and saves the file,
    // and the graph stays open for more operations. UnconsumedIdStopsTheConnection gets the same
    // status but ends up generated, so kEdge alone does not tell a host which state it is in.
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kEdge);
    EXPECT_EQ(graph()->graph_type(), ZUN_NN_GRAPH_TYPE_UNDETERMINED);
    EXPECT_EQ(graph()->graph_source(), ZUN_NN_GRAPH_SOURCE_HOST);
    EXPECT_TRUE(file_exists("g_parsed.zun"));
    EXPECT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_ERROR_NOT_GENERATED);
    // Still not generated: nodes may be added.
    host_op in = graph_input(act(1, "a"));
    EXPECT_EQ(add(in), kOk);
}

TEST_F(BremAdaptorBuild, UnconsumedIdStopsTheConnection) {
    host_op in = graph_input(act(1, "a"));
    // Tensor 2 has a producer but no consumer. Its id lies between 1 and 3, so the test can see
    // which edges were connected before the walk stopped and which were not.
    host_op dangling = graph_input(act(2, "dangling"));
    host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu", act(1, "a"), act(3, "c"));
    host_op out = graph_output(act(3, "c"));
    for (host_op* op : {&in, &dangling, &relu, &out}) {
        ASSERT_EQ(add(*op), kOk);
    }
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kEdge);
    // Id 1 was connected before id 2 stopped the walk; id 3 was not.
    EXPECT_EQ(input_tensor("relu"), output_tensor("a"));
    EXPECT_EQ(input_tensor("c"), nullptr);
    // Typed and saved all the same.
    EXPECT_EQ(graph()->graph_type(), ZUN_NN_GRAPH_FLOAT);
    EXPECT_EQ(graph()->graph_source(), ZUN_NN_GRAPH_SOURCE_HOST);
    EXPECT_TRUE(file_exists("g_parsed.zun"));
    // Generated now: further operations are refused and change nothing.
    host_op late = unary(BREM_ADAPTOR_OP_RELU, "late", act(3, "c"), act(4, "d"));
    EXPECT_EQ(add(late), kGenerated);
    EXPECT_EQ(node_count(), 4u);
}

TEST_F(BremAdaptorBuild, ConsumedButNeverProduced) {
    // Tensor 1 is read here but no input operation produces it, the reverse of the dangling case
    // above. Adding does not mind, because operations may arrive before their producers are known;
    // the gap shows up when edges are connected.
    host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu", act(1, "a"), act(2, "b"));
    host_op out = graph_output(act(2, "b"));
    ASSERT_EQ(add(relu), kOk);
    ASSERT_EQ(add(out), kOk);
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kEdge);
}

TEST_F(BremAdaptorBuild, GraphTypeFromTheOutputs) {
    host_op in = graph_input(act(1, "a", {1, 4}, BREM_ADAPTOR_DATATYPE_INT_8));
    host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu", act(1, "a", {1, 4}, BREM_ADAPTOR_DATATYPE_INT_8),
                         act(2, "b", {1, 4}, BREM_ADAPTOR_DATATYPE_INT_8));
    host_op out = graph_output(act(2, "b", {1, 4}, BREM_ADAPTOR_DATATYPE_INT_8));
    for (host_op* op : {&in, &relu, &out}) {
        ASSERT_EQ(add(*op), kOk);
    }
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    EXPECT_EQ(graph()->graph_type(), ZUN_NN_GRAPH_FIXED_POINT);
    // A repeated generate is not refused: it connects the recorded edges again,
    // which the graph declines for edges it already has, and saves again.
    std::filesystem::remove("g_parsed.zun");
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kEdge);
    EXPECT_TRUE(file_exists("g_parsed.zun"));
    EXPECT_EQ(graph()->graph_type(), ZUN_NN_GRAPH_FIXED_POINT);
    // The second generate must not add the edge again: a duplicate would give the node two parents
    // on one port.
    EXPECT_EQ(node("relu")->parents(0).size(), 1u);
    // Adding this operation again would also be a second producer of id 1, which is kNode in an
    // open graph. The generated state is checked before that.
    EXPECT_EQ(add(in), kGenerated);
}

TEST_F(BremAdaptorBuild, MixedGraph) {
    // The input is FLOAT32 and the output INT16. An integer output by itself does not make a graph
    // fixed point; compare GraphTypeFromTheOutputs, where both ends are INT8.
    host_op in = graph_input(act(1, "a"));
    host_op cast = unary(BREM_ADAPTOR_OP_CAST, "cast", act(1, "a"), act(2, "b", {1, 4, 4, 2}, BREM_ADAPTOR_DATATYPE_INT_16));
    host_op out = graph_output(act(2, "b", {1, 4, 4, 2}, BREM_ADAPTOR_DATATYPE_INT_16));
    for (host_op* op : {&in, &cast, &out}) {
        ASSERT_EQ(add(*op), kOk);
    }
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    EXPECT_EQ(graph()->graph_type(), ZUN_NN_GRAPH_MIXED);
}

// ---------------------------------------------------------------------------
// Round trip: build through the API, generate, read "_parsed.zun" back.

class BremAdaptorRoundTrip : public BremAdaptorBuild {
protected:
    // Gives the saved file a name of its own, "round_trip_parsed.zun", in place of the
    // "g_parsed.zun" of the other build tests.
    std::string graph_name() const override { return "round_trip"; }
};

TEST_F(BremAdaptorRoundTrip, ParsedFileReadsBackAsBuilt) {
    host_tensor input(1, "input", BREM_ADAPTOR_DATATYPE_INT_8, {1, 4, 4, 3});
    input.per_tensor(0.05f, -2, 8);
    host_tensor weight(2, "weight", BREM_ADAPTOR_DATATYPE_INT_8, {3, 3, 3, 2});
    // 3 x 3 x 3 x 2 is 54 elements of one byte. The loop fills them with -27 to 26, all different
    // and within INT8, so a lost, shifted or reordered byte would show in the comparison at the
    // end.
    std::vector<int8_t> weight_values(54);
    for (size_t i = 0; i < weight_values.size(); ++i) {
        weight_values[i] = static_cast<int8_t>(static_cast<int>(i) - 27);
    }
    // Axis 3 has size 2, hence two encodings. Their scales differ so that the check on the second
    // one after reading cannot pass with a copy of the first.
    weight.constant(weight_values).per_channel(3, {{0.01f, 0, 8}, {0.02f, 0, 8}});
    host_tensor bias(3, "bias", BREM_ADAPTOR_DATATYPE_INT_32, {2});
    bias.constant(std::vector<int32_t>{100, -100}).per_tensor(0.0005f, 0, 32);
    host_tensor conv_out(4, "conv_out", BREM_ADAPTOR_DATATYPE_INT_8, {1, 4, 4, 2});
    conv_out.per_tensor(0.1f, 3, 8);
    host_tensor relu_out(5, "relu_out", BREM_ADAPTOR_DATATYPE_INT_8, {1, 4, 4, 2});
    relu_out.per_tensor(0.1f, 3, 8);

    host_op in = graph_input(input);
    host_op conv = host_op(BREM_ADAPTOR_OP_CONV2D, "conv")
                       .input(input)
                       .input(weight)
                       .input(bias)
                       .output(conv_out)
                       .property(int_property(0, {1, 1}))
                       .property(int_property(1, {1, 1, 1, 1}));
    host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu", conv_out, relu_out);
    host_op out = graph_output(relu_out);
    for (host_op* op : {&in, &conv, &relu, &out}) {
        ASSERT_EQ(BremAdaptor_validate_node(op->config()), kOk);
        ASSERT_EQ(add(*op), kOk);
    }
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    ASSERT_TRUE(file_exists("round_trip_parsed.zun"));

    std::unique_ptr<zun_nn_graph_base> read;
    ASSERT_EQ(zun_test_read_graph(read_file("round_trip_parsed.zun"), read), ZUN_NN_SUCCESS);
    // The comparison works on the base type, which is what the reader returns, so the built graph
    // is viewed as its base as well. An empty result text means no difference was found.
    auto* built = dynamic_cast<zun_nn_graph_base*>(graph());
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(zun_test_graph_difference(*built, *read), "");

    // And what was built is what the host described.
    EXPECT_EQ(read->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 6u);
    EXPECT_EQ(read->graph_source(), ZUN_NN_GRAPH_SOURCE_HOST);
    EXPECT_EQ(read->graph_type(), ZUN_NN_GRAPH_FIXED_POINT);
    zun_nn_node* w = read->get_node_by_name("weight");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->type(), CONSTANT_NODE);
    zun_nn_tensor* wt = w->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(wt, nullptr);
    EXPECT_EQ(wt->id(), 2u);
    EXPECT_TRUE(wt->quantization().per_channel);
    EXPECT_EQ(wt->quantization().axis, 3);
    ASSERT_EQ(wt->quantization().channel_encodings.size(), 2u);
    EXPECT_FLOAT_EQ(wt->quantization().channel_encodings[1].scale, 0.02f);
    ASSERT_EQ(wt->storage().byte_size, 54u);
    const auto* bytes = reinterpret_cast<const int8_t*>(wt->storage().data + wt->storage().byte_offset);
    EXPECT_EQ(std::vector<int8_t>(bytes, bytes + 54), weight_values);
    zun_nn_node* c = read->get_node_by_name("conv");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->op_type(), CONV2D);
    // Port -1 asks for the parents across the input ports together, whereas 0, 1 and 2 below ask
    // for one port. The order matters: input, weight and bias must come back on the ports the host
    // gave them.
    ASSERT_EQ(c->parents(-1).size(), 3u);
    EXPECT_EQ(c->parents(0)[0]->name(), "input");
    EXPECT_EQ(c->parents(1)[0]->name(), "weight");
    EXPECT_EQ(c->parents(2)[0]->name(), "bias");
    zun_nn_tensor* ct = c->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(ct, nullptr);
    EXPECT_EQ(ct->id(), 4u);
    EXPECT_EQ(ct->quantization(), zun_nn_quant(ZUN_NN_QUANT_TF8, 0.1f, 3, true, false));
    zun_nn_node* o = read->get_node_by_name("relu_out");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->type(), OUTPUT_NODE);
    ASSERT_EQ(o->parents(0).size(), 1u);
    // The output node is named after the tensor, relu_out, while its parent carries the
    // operation's name, relu. Looking up "relu_out" therefore finds the graph output and not the
    // operation that produces it.
    EXPECT_EQ(o->parents(0)[0]->name(), "relu");
}

} // namespace
