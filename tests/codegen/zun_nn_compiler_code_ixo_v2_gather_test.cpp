/*
 * Checks how the code writer sorts a model's tensor records into constants, scratch, persistent
 * tensors, graph inputs and graph outputs, and how it numbers them. Two ways of gathering are
 * covered: one walks the graph and finds records through the mapper, sorting by each tensor's
 * memory kind; the legacy one reads the record lists of each node's target and sorts by record
 * flags. Both follow the compiler's traverser, so a test builds a graph, attaches records and sets
 * the order before it gathers. Each group ends with a table of spoiled models that must be
 * refused.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codegen/zun_nn_compiler_code_ixo_v2.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/codegen/zun_test_codegen_fakes.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using storage = zun_nn_tensor_storage;
using tensor_list = std::vector<ixo_tensor*>;

// The id is what links a tensor to its record in the mapper. The node must exist and have a tensor
// on output port 0, since nothing is checked on the way.
uint32_t tensor_id(zun_test_codegen_model& model, const char* node) {
    return model.graph[node]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id();
}

// ---- gathering from the node lists -------------------------------------------

// in(0) -> a(2) input 0, constant k(1) -> a input 1, variable v(4) -> a
// input 2; a -> b(5); b -> out(3). Each node's output gets a record of the
// memory kind its row gives (no record for the node named `unmapped`).
struct graph_setup {
    // The empty default equals no node name, so every output gets its record unless a test names
    // one.
    const char* unmapped = "";
    uint32_t in_kind = storage::MEMORY_GRAPH_INPUT;
    uint32_t variable_kind = storage::MEMORY_PERSISTENT;
    uint32_t a_kind = storage::MEMORY_SCRATCH;
};

// Builds the graph drawn above and gives each row's output its record. The result is null when the
// graph or a record could not be made, so callers assert on it before use.
std::unique_ptr<zun_test_codegen_model> gather_model(const graph_setup& setup) {
    zun_test_graph graph =
        zun_test_build("gather",
                       {{"in", 0, INPUT_NODE, 0},
                        {"k", 1, CONSTANT_NODE, 0},
                        {"v", 4, VARIABLE_NODE, 0},
                        {"a", 2, OP_NODE, 3},
                        {"b", 5, OP_NODE, 1},
                        {"out", 3, OUTPUT_NODE, 1}},
                       {{"in", 0, "a", 0}, {"k", 0, "a", 1}, {"v", 0, "a", 2}, {"a", 0, "b", 0}, {"b", 0, "out", 0}});
    if (!graph) {
        return nullptr;
    }
    auto model = std::make_unique<zun_test_codegen_model>(std::move(graph));
    const struct {
        const char* node;
        uint32_t kind;
        uint32_t flags;
    } rows[] = {{"in", setup.in_kind, IXO_TENSOR_FLAG_BUFFER},
                {"k", storage::MEMORY_CONSTANT, IXO_TENSOR_FLAG_CONSTANT},
                {"v", setup.variable_kind, IXO_TENSOR_FLAG_BUFFER},
                {"a", setup.a_kind, IXO_TENSOR_FLAG_BUFFER},
                {"b", storage::MEMORY_GRAPH_OUTPUT, IXO_TENSOR_FLAG_BUFFER}};
    for (const auto& row : rows) {
        if (std::string(row.node) == setup.unmapped) {
            // The kind is set here as well, so that the missing record is the only difference from
            // a complete model. A refusal then comes from the failed lookup and not from a wrong
            // storage kind.
            model->graph[row.node]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().memory_kind = row.kind;
        } else if (model->map_output(row.node, 0, row.kind, row.flags, 0, 4) == nullptr) {
            return nullptr;
        }
    }
    // The constant k and the variable v are left out of the order on purpose to the test:
    // gathering still has to find them, as the expected lists below show.
    model->order({"in", "a", "b", "out"});
    return model;
}

// Looks the record up anew through the tensor's current id, so the answer changes when a test
// rewrites that id.
ixo_tensor* record_of(zun_test_codegen_model& model, const char* node) {
    return model.mapper.get_ixo_tensor(model.graph[node]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
}

TEST(GatherNodeLists, SortsByMemoryKind) {
    auto model = gather_model({});
    ASSERT_TRUE(model);
    // The second argument is false for gathering from the graph and true for the legacy gathering;
    // the tests keep it in step with the method they call.
    zun_test_open_writer writer(model->compiler, false);
    ASSERT_EQ(writer.gather_ixo_tensors(*model->graph.graph), ZUN_NN_SUCCESS);
    ixo_tensor* in = record_of(*model, "in");
    ixo_tensor* k = record_of(*model, "k");
    ixo_tensor* v = record_of(*model, "v");
    ixo_tensor* a = record_of(*model, "a");
    ixo_tensor* b = record_of(*model, "b");
    EXPECT_EQ(writer.mConstants, (tensor_list{k}));
    // The graph output (kind 5) is also a scratch tensor, through its producer.
    EXPECT_EQ(writer.mScratch, (tensor_list{in, a, b}));
    EXPECT_EQ(writer.mPersistent, (tensor_list{v}));
    // The index is the constants, then scratch, then persistent tensors, joined in that order.
    // With one constant and three scratch records, v comes at 1 + 3 = 4, which is what find_pos
    // gives below. A record that is not in the index gives 0xFFFFFFFF.
    EXPECT_EQ(writer.mTensorIndex, (tensor_list{k, in, a, b, v}));
    EXPECT_EQ(writer.mGraphInputs, (tensor_list{in}));
    EXPECT_EQ(writer.mGraphOutputs, (tensor_list{b}));
    EXPECT_EQ(writer.find_pos(v), 4u);
    EXPECT_EQ(writer.find_pos(nullptr), 0xFFFFFFFFu);
}

// The variable's record has the same flags as before and only its memory kind differs, yet it
// moves from the persistent to the scratch list. There it precedes even the graph input, because
// variables are gathered ahead of the outputs of the ordered nodes.
TEST(GatherNodeLists, ScratchVariablesComeBeforeActivations) {
    graph_setup setup;
    setup.variable_kind = storage::MEMORY_SCRATCH;
    auto model = gather_model(setup);
    ASSERT_TRUE(model);
    zun_test_open_writer writer(model->compiler, false);
    ASSERT_EQ(writer.gather_ixo_tensors(*model->graph.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(writer.mScratch, (tensor_list{record_of(*model, "v"), record_of(*model, "in"), record_of(*model, "a"),
                                            record_of(*model, "b")}));
    EXPECT_TRUE(writer.mPersistent.empty());
}

// No list is de-duplicated: a record reached as a variable buffer and again
// as an op's output is listed twice (the first place is its index).
TEST(GatherNodeLists, ARecordReachedTwiceIsListedTwice) {
    auto model = gather_model({});
    ASSERT_TRUE(model);
    ixo_tensor* v = record_of(*model, "v");
    model->graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id() = tensor_id(*model, "v");  // a's output maps to v's
    // The kind must change along with the id, since the list is chosen by the tensor's kind and
    // not by its record. Left as scratch, a's output would put v's record into the scratch list,
    // and the persistent list would hold it only once.
    model->graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().memory_kind = storage::MEMORY_PERSISTENT;
    zun_test_open_writer writer(model->compiler, false);
    ASSERT_EQ(writer.gather_ixo_tensors(*model->graph.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(writer.mPersistent, (tensor_list{v, v}));
    EXPECT_EQ(writer.find_pos(v), 3u);  // k, in, b, then v
}

// The order visits in7 before in3, so a result that followed the traversal would be {in7, in3}.
// Both ways of gathering must give {in3, in7} instead, as the generated interface numbers inputs
// by node id.
TEST(GatherNodeLists, InputsByAscendingNodeId) {
    zun_test_graph graph = zun_test_build(
        "two_inputs",
        {{"in7", 7, INPUT_NODE, 0}, {"in3", 3, INPUT_NODE, 0}, {"add", 4, OP_NODE, 2}, {"out", 9, OUTPUT_NODE, 1}},
        {{"in7", 0, "add", 0}, {"in3", 0, "add", 1}, {"add", 0, "out", 0}});
    ASSERT_TRUE(graph);
    zun_test_codegen_model model(std::move(graph));
    ixo_tensor* in7 = model.map_output("in7", 0, storage::MEMORY_GRAPH_INPUT, IXO_TENSOR_FLAG_BUFFER, 0, 4);
    ixo_tensor* in3 = model.map_output("in3", 0, storage::MEMORY_GRAPH_INPUT, IXO_TENSOR_FLAG_BUFFER, 4, 4);
    ixo_tensor* add = model.map_output("add", 0, storage::MEMORY_GRAPH_OUTPUT, IXO_TENSOR_FLAG_BUFFER, 8, 4);
    ASSERT_TRUE(in7 && in3 && add);
    model.order({"in7", "in3", "add", "out"});
    // Only the legacy gathering needs these lists: it takes a graph input from the input node's
    // output list and a graph output from the output node's input list. The other way gets the
    // same records from the mapper.
    model.target("in7").list(IXO_TENSOR_KIND_OUTPUT) = {in7};
    model.target("in3").list(IXO_TENSOR_KIND_OUTPUT) = {in3};
    model.target("out").list(IXO_TENSOR_KIND_INPUT) = {add};

    for (bool legacy : {false, true}) {
        // Each pass uses a new writer, so the lists filled by the first gathering cannot leak into
        // the second.
        zun_test_open_writer writer(model.compiler, legacy);
        const int status = legacy ? writer.gather_ixo_tensors_legacy() : writer.gather_ixo_tensors(*model.graph.graph);
        ASSERT_EQ(status, ZUN_NN_SUCCESS) << legacy;
        EXPECT_EQ(writer.mGraphInputs, (tensor_list{in3, in7})) << legacy;
        EXPECT_EQ(writer.mGraphOutputs, (tensor_list{add})) << legacy;
    }
}

// The node has two outputs, of which only the first is connected and mapped. The same missing
// tensor on the second port is then gathered twice, and only the port's optional flag decides
// between skipping it and refusing the model.
TEST(GatherNodeLists, OptionalOutputWithoutTensorIsSkipped) {
    zun_test_graph graph = zun_test_empty_graph("two_outputs");
    ASSERT_TRUE(zun_test_add_node(graph, "in", 0, INPUT_NODE));
    ASSERT_TRUE(zun_test_add_node(graph, "split", 1, OP_NODE, NOP, 1, 2));
    ASSERT_TRUE(zun_test_add_node(graph, "out", 2, OUTPUT_NODE));
    ASSERT_EQ(zun_test_connect(graph, "in", 0, "split", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(graph, "split", 0, "out", 0), ZUN_NN_SUCCESS);
    zun_nn_port* unused = graph["split"]->get_port(ZUN_NN_PORT_OUTPUT, 1);
    ASSERT_NE(unused, nullptr);
    unused->set_tensor(nullptr);
    zun_test_codegen_model model(std::move(graph));
    ASSERT_TRUE(model.map_output("in", 0, storage::MEMORY_GRAPH_INPUT, IXO_TENSOR_FLAG_BUFFER, 0, 4));
    ASSERT_TRUE(model.map_output("split", 0, storage::MEMORY_GRAPH_OUTPUT, IXO_TENSOR_FLAG_BUFFER, 4, 4));
    model.order({"in", "split", "out"});

    unused->optional() = true;
    zun_test_open_writer skips(model.compiler, false);
    EXPECT_EQ(skips.gather_ixo_tensors(*model.graph.graph), ZUN_NN_SUCCESS);
    // The two are the output of in and the first output of split; the skipped port adds no entry,
    // not even a null one.
    EXPECT_EQ(skips.mScratch.size(), 2u);

    unused->optional() = false;
    zun_test_open_writer refuses(model.compiler, false);
    EXPECT_EQ(refuses.gather_ixo_tensors(*model.graph.graph), ZUN_NN_ERR_INVALID);
}

// One model that must be refused, with the error it logs. The message serves as a printf format
// with one int, filled with the tensor id of the node in `about`.
struct gather_failure_row {
    const char* name;
    graph_setup setup;
    const char* message;  // with the tensor id of `about`'s output; "" for none
    const char* about;
};
// GoogleTest finds this overload through the row's namespace and prints the name in failure output
// instead of the raw bytes of the struct.
void PrintTo(const gather_failure_row& row, std::ostream* os) { *os << row.name; }

class GatherNodeListsFailure : public ::testing::TestWithParam<gather_failure_row> {};

TEST_P(GatherNodeListsFailure, FiveAfterItsMessage) {
    const gather_failure_row& row = GetParam();
    auto model = gather_model(row.setup);
    ASSERT_TRUE(model);
    zun_nn_compiler_code_ixo_v2 writer(model->compiler, false);
    // The capture starts after the model is built, so it holds only what the gathering prints.
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(writer.gather_ixo_tensors(*model->graph.graph), ZUN_NN_ERR_INVALID);
    char expected[256];
    std::snprintf(expected, sizeof(expected), row.message, static_cast<int>(tensor_id(*model, row.about)));
    // The whole list is compared, so exactly one error line is allowed: gathering must stop at the
    // first tensor it refuses and not report later ones.
    EXPECT_EQ(zun_test_lines_with(capture.take(), "ERROR:"),
              (std::vector<std::string>{"ERROR: " + std::string(expected)}));
}

// The setup keeps the pointer and not a copy of the name, so the name must outlive it; the rows
// pass string literals.
graph_setup unmapped(const char* node) {
    graph_setup setup;
    setup.unmapped = node;
    return setup;
}
// The default setup with one memory kind changed.
graph_setup with_kind(uint32_t graph_setup::*field, uint32_t kind) {
    graph_setup setup;
    // The member pointer picks which kind to overwrite, so one helper serves both the variable and
    // the activation rows.
    setup.*field = kind;
    return setup;
}
graph_setup variable_kind(uint32_t kind) { return with_kind(&graph_setup::variable_kind, kind); }
graph_setup activation_kind(uint32_t kind) { return with_kind(&graph_setup::a_kind, kind); }

// The rows also fix the order of the checks. The outputs of in and b are activations too, yet a
// missing record there gives the input or output message, so graph inputs and outputs are looked
// up before activations. Allowed kinds depend on the role: the graph-input kind is refused for a
// variable but accepted for the output of an input node. The closing lambda turns the row's name
// into the test's suffix, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, GatherNodeListsFailure,
    ::testing::Values(gather_failure_row{"input_unmapped", unmapped("in"), "Failed to map input tensor. %d", "in"},
                      gather_failure_row{"output_unmapped", unmapped("b"), "Failed to map output tensor. %d", "b"},
                      gather_failure_row{"constant_unmapped", unmapped("k"),
                                         "Const Tensor - id: %d could not map to ixo tensor.", "k"},
                      gather_failure_row{"variable_unmapped", unmapped("v"),
                                         "Intermediate Tensor - id: %d could not map to ixo tensor.", "v"},
                      gather_failure_row{"variable_of_constant_kind", variable_kind(storage::MEMORY_CONSTANT),
                                         "Intermediate Tensor - id: %d invalid storage.", "v"},
                      gather_failure_row{"variable_of_graph_input_kind", variable_kind(storage::MEMORY_GRAPH_INPUT),
                                         "Intermediate Tensor - id: %d invalid storage.", "v"},
                      gather_failure_row{"activation_unmapped", unmapped("a"),
                                         "Activation Tensor - id: %d could not map to ixo tensor.", "a"},
                      gather_failure_row{"activation_not_placed", activation_kind(storage::MEMORY_NOT_PLACED),
                                         "Activation Tensor - id: %d invalid storage.", "a"},
                      gather_failure_row{"activation_of_constant_kind", activation_kind(storage::MEMORY_CONSTANT),
                                         "Activation Tensor - id: %d invalid storage.", "a"},
                      gather_failure_row{"activation_of_unknown_kind", activation_kind(9),
                                         "Activation Tensor - id: %d invalid storage.", "a"}),
    [](const ::testing::TestParamInfo<gather_failure_row>& info) { return info.param.name; });

TEST(GatherNodeLists, NeedsATraverserAndAnInputNode) {
    auto model = gather_model({});
    ASSERT_TRUE(model);
    zun_nn_compiler_code_ixo_v2 writer(model->compiler, false);
    // The writer already exists when the traverser goes away, so this checks that gathering looks
    // at the compiler's current state and not at something kept from construction.
    model->compiler.traverser.reset();
    EXPECT_EQ(writer.gather_ixo_tensors(*model->graph.graph), ZUN_NN_ERR_INVALID);

    zun_test_graph empty = zun_test_empty_graph("empty");
    ASSERT_TRUE(empty);
    // The second refusal is for a graph to which no node was added. It returns the same status but
    // must log no error line.
    model->order({});
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(writer.gather_ixo_tensors(*empty.graph), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_lines_with(capture.take(), "ERROR:").empty());
}

// An unknown id does not end the walk. For ids 2, 5, 1 the output gets second, nothing for 5, then
// first, so the known records keep the requested order while the status still reports the miss. An
// empty id list is a success.
TEST(GatherNodeLists, AdjustTensorOrderSkipsUnknownIds) {
    auto model = gather_model({});
    ASSERT_TRUE(model);
    zun_nn_compiler_code_ixo_v2 writer(model->compiler, false);
    ixo_tensor* first = model->loose_record(IXO_TENSOR_FLAG_BUFFER);
    ixo_tensor* second = model->loose_record(IXO_TENSOR_FLAG_BUFFER);
    tensor_list out;
    EXPECT_EQ(writer.adjust_tensor_order({2, 5, 1}, {{1, first}, {2, second}}, out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out, (tensor_list{second, first}));
    // Cleared so that the emptiness check below speaks only of the next call.
    out.clear();
    EXPECT_EQ(writer.adjust_tensor_order({1}, {}, out), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(writer.adjust_tensor_order({}, {}, out), ZUN_NN_SUCCESS);
}

// ---- gathering from the targets' lists ----------------------------------------

// The one-layer model with a second layer "b" (between conv and out) that
// reads conv's output and the same constant.
class GatherLegacy : public ::testing::Test {
protected:
    void SetUp() override {
        zun_test_graph graph = zun_test_build(
            "two_layers",
            {{"in", 0, INPUT_NODE, 0},
             {"w", 1, CONSTANT_NODE, 0},
             {"conv", 2, OP_NODE, 2},
             {"b", 4, OP_NODE, 2},
             {"out", 3, OUTPUT_NODE, 1}},
            {{"in", 0, "conv", 0}, {"w", 0, "conv", 1}, {"conv", 0, "b", 0}, {"w", 0, "b", 1}, {"b", 0, "out", 0}});
        ASSERT_TRUE(graph);
        model = std::make_unique<zun_test_codegen_model>(std::move(graph));
        in = model->loose_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_INPUT);
        // These records are sorted by their flags alone in this way of gathering: constant,
        // persistent, or otherwise scratch.
        w = model->loose_record(IXO_TENSOR_FLAG_CONSTANT);
        work = model->loose_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_TEMPORARY);
        state = model->loose_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_PERSISTENT);
        mid = model->loose_record(IXO_TENSOR_FLAG_BUFFER);
        result = model->loose_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_OUTPUT);
        model->order({"in", "conv", "b", "out"});
        model->target("in").list(IXO_TENSOR_KIND_OUTPUT) = {in};
        zun_test_codegen_target& conv = model->target("conv");
        conv.list(IXO_TENSOR_KIND_INPUT) = {in};
        // The null entry stands among real ones to show that gathering passes over it.
        conv.list(IXO_TENSOR_KIND_WEIGHT) = {w, nullptr};
        conv.list(IXO_TENSOR_KIND_TEMP) = {work};
        conv.list(IXO_TENSOR_KIND_OUTPUT) = {mid};
        // Layer b repeats w and work from conv, one a constant and one a buffer, which is what
        // tells the two duplicate rules apart.
        zun_test_codegen_target& b = model->target("b");
        b.list(IXO_TENSOR_KIND_INPUT) = {mid};
        b.list(IXO_TENSOR_KIND_WEIGHT) = {w};
        b.list(IXO_TENSOR_KIND_TEMP) = {work, state};
        b.list(IXO_TENSOR_KIND_OUTPUT) = {result};
        model->target("out").list(IXO_TENSOR_KIND_INPUT) = {result};
    }

    std::unique_ptr<zun_test_codegen_model> model;
    ixo_tensor* in = nullptr;
    ixo_tensor* w = nullptr;
    ixo_tensor* work = nullptr;
    ixo_tensor* state = nullptr;
    ixo_tensor* mid = nullptr;
    ixo_tensor* result = nullptr;
};

// Constants are taken once, buffers as often as they are listed: outputs
// first, then weights and temporaries, node by node.
TEST_F(GatherLegacy, ConstantsOnceBuffersAsListed) {
    zun_test_open_writer writer(model->compiler, true);
    ASSERT_EQ(writer.gather_ixo_tensors_legacy(), ZUN_NN_SUCCESS);
    EXPECT_EQ(writer.mConstants, (tensor_list{w}));
    // Node in gives in; conv gives mid and work; b gives result and work again, while its state
    // goes to the persistent list. The layers' input lists add nothing, or in and mid would appear
    // twice. In the joined index work therefore stands at both 3 and 5.
    EXPECT_EQ(writer.mScratch, (tensor_list{in, mid, work, result, work}));
    EXPECT_EQ(writer.mPersistent, (tensor_list{state}));
    EXPECT_EQ(writer.mTensorIndex, (tensor_list{w, in, mid, work, result, work, state}));
    EXPECT_EQ(writer.mGraphInputs, (tensor_list{in}));
    EXPECT_EQ(writer.mGraphOutputs, (tensor_list{result}));
}

// A layer whose query fails still has its records taken; the gathering ends
// with the query's status after that layer.
TEST_F(GatherLegacy, FailingLayerQueryEndsAfterThatLayer) {
    // The status must come back unchanged, unlike a failed query on an input or output node, which
    // ends as ZUN_NN_ERR_INVALID in the rows below. The persistent list stays empty because state
    // is listed only by b, which is never reached.
    model->target("conv").query_status = ZUN_NN_ERR_UNSUPPORTED;
    zun_test_open_writer writer(model->compiler, true);
    EXPECT_EQ(writer.gather_ixo_tensors_legacy(), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(writer.mConstants, (tensor_list{w}));
    EXPECT_EQ(writer.mScratch, (tensor_list{in, mid, work}));
    EXPECT_TRUE(writer.mPersistent.empty());
}

// One way to break the two-layer model. The function gets a spare record that is on no target's
// list, for rows that need one too many; a plain function pointer suffices because the lambdas
// capture nothing.
struct legacy_failure_row {
    const char* name;
    void (*spoil)(zun_test_codegen_model&, ixo_tensor* spare);
};
void PrintTo(const legacy_failure_row& row, std::ostream* os) { *os << row.name; }

// The fixture already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class GatherLegacyFailure : public GatherLegacy, public ::testing::WithParamInterface<legacy_failure_row> {};

TEST_P(GatherLegacyFailure, Five) {
    // SetUp has completed by now, so each row damages a model that would otherwise gather
    // successfully.
    GetParam().spoil(*model, model->loose_record(IXO_TENSOR_FLAG_BUFFER));
    zun_test_open_writer writer(model->compiler, true);
    EXPECT_EQ(writer.gather_ixo_tensors_legacy(), ZUN_NN_ERR_INVALID);
}

// The rows cover a missing traverser, an ordered node with no target, and input and output nodes
// whose lists or queries do not fit. An input node must offer a single record: with in on its
// output list, the spare on its temporary list makes two, and the model is refused. An output node
// with an empty input list is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Rows, GatherLegacyFailure,
    ::testing::Values(
        legacy_failure_row{"no_traverser",
                           [](zun_test_codegen_model& m, ixo_tensor*) { m.compiler.traverser.reset(); }},
        legacy_failure_row{"node_without_target",
                           [](zun_test_codegen_model& m, ixo_tensor*) { m.compiler.targets.erase(m.graph["b"]); }},
        legacy_failure_row{
            "input_with_two_records",
            [](zun_test_codegen_model& m, ixo_tensor* spare) { m.target("in").list(IXO_TENSOR_KIND_TEMP) = {spare}; }},
        legacy_failure_row{"input_query_fails",
                           [](zun_test_codegen_model& m, ixo_tensor*) { m.target("in").query_status = 2; }},
        legacy_failure_row{
            "output_without_record",
            [](zun_test_codegen_model& m, ixo_tensor*) { m.target("out").list(IXO_TENSOR_KIND_INPUT).clear(); }},
        legacy_failure_row{"output_query_fails",
                           [](zun_test_codegen_model& m, ixo_tensor*) { m.target("out").query_status = 2; }}),
    [](const ::testing::TestParamInfo<legacy_failure_row>& info) { return info.param.name; });

}  // namespace
