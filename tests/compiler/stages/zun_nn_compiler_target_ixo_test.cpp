/*
 * Tests the stage that maps IR tensors to ixo_tensor records and gives each graph node a target
 * object. The mapper tests drive the id-keyed map directly; the lowering tests plan an execution
 * order, compile, and then inspect targets, indices, statuses and records; the last test runs both
 * stages inside the compiler's own loop. Ownership matters throughout: a record accepted by add
 * passes to the stage, until replace hands it back or cleanup or delete_ixo_tensor frees it.
 * Targets are made for all nodes before the first one processes, so a refused node leaves the
 * earlier targets created but not run.
 */
#include "compiler/stages/zun_nn_compiler_target_ixo.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compiler/stages/zun_nn_compiler_sort.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_allocator_linux.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target.h"
#include "lowering/targets/zun_nn_target_ixo_conv.h"
#include "lowering/targets/zun_nn_target_ixo_conv1d.h"
#include "lowering/targets/zun_nn_target_ixo_generic.h"
#include "lowering/targets/zun_nn_target_ixo_io.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

using zun_test_stages::plan_order;

// ---------------------------------------------------------------- mapper

class TargetStageMapper : public ::testing::Test {
protected:
    zun_test_compiler compiler;
    // Built from the compiler declared above it, so the order of these two members matters.
    zun_nn_compiler_target_ixo stage{compiler};
    zun_test::tensor_ptr t1 = zun_test_ir_tensor("t1", 1, ZUN_NN_FLOAT32, {1, 4});
    zun_test::tensor_ptr t2 = zun_test_ir_tensor("t2", 2, ZUN_NN_FLOAT32, {1, 4});
    // Another IR tensor with t1's id: the map is keyed by id.
    zun_test::tensor_ptr t1_again = zun_test_ir_tensor("t1_again", 1, ZUN_NN_FLOAT32, {2});
};

TEST_F(TargetStageMapper, AddedRecordsAreFoundByTensorIdAndBack) {
    // A raw pointer on purpose: a successful add passes the record to the stage, and a smart
    // pointer here would free it a second time.
    ixo_tensor* record = ixo_tensor_create();
    EXPECT_EQ(stage.name(), "target optimization");
    EXPECT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_FALSE(stage.exists(t1.get()));
    ASSERT_EQ(stage.add(t1.get(), record), ZUN_NN_SUCCESS);

    EXPECT_TRUE(stage.exists(t1.get()));
    EXPECT_TRUE(stage.exists(t1_again.get()));
    EXPECT_EQ(stage.get_ixo_tensor(t1_again.get()), record);
    // The way back goes by the record's address and yields the tensor that was added, t1, even
    // though t1_again has the same id.
    EXPECT_EQ(stage.get_zun_tensor(record), t1.get());
    EXPECT_FALSE(stage.exists(t2.get()));
    EXPECT_EQ(stage.get_ixo_tensor(t2.get()), nullptr);
}

TEST_F(TargetStageMapper, MappingAnIdTwiceIsRefusedAndTheFirstRecordStays) {
    ixo_tensor* first = ixo_tensor_create();
    // Held by a smart pointer because a refused add leaves the record with the caller.
    ixo_tensor_ptr second(ixo_tensor_create());
    ASSERT_EQ(stage.add(t1.get(), first), ZUN_NN_SUCCESS);
    int status = ZUN_NN_SUCCESS;
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = stage.add(t1_again.get(), second.get()); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "Failed to map tensor as it has already been mapped: t1_again, 1")) << log;
    EXPECT_EQ(stage.get_ixo_tensor(t1.get()), first);
    EXPECT_EQ(stage.get_zun_tensor(first), t1.get());
    // The refused record must not enter the reverse lookup either, or it would name a tensor whose
    // id maps to another record.
    EXPECT_EQ(stage.get_zun_tensor(second.get()), nullptr);
}

TEST_F(TargetStageMapper, ReplacingAnUnmappedIdMapsNothing) {
    ixo_tensor_ptr record(ixo_tensor_create());
    // replace does not fall back to add: without a mapping for the id it fails, and the record
    // stays with the test.
    EXPECT_EQ(stage.replace(t1.get(), record.get()), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(stage.exists(t1.get()));
    EXPECT_EQ(stage.get_zun_tensor(record.get()), nullptr);
}

TEST_F(TargetStageMapper, AReplacedRecordGoesBackToTheCaller) {
    // The smart pointer keeps the record while the stage also knows it. Once replace has dropped
    // it from the map, this pointer is the only one left to free it.
    ixo_tensor_ptr old_record(ixo_tensor_create());
    ixo_tensor* new_record = ixo_tensor_create();
    ASSERT_EQ(stage.add(t1.get(), old_record.get()), ZUN_NN_SUCCESS);
    ASSERT_EQ(stage.replace(t1_again.get(), new_record), ZUN_NN_SUCCESS);

    EXPECT_EQ(stage.get_ixo_tensor(t1.get()), new_record);
    // The reverse entry names the tensor given to replace, not the one first added under the id.
    EXPECT_EQ(stage.get_zun_tensor(new_record), t1_again.get());
    // Forgotten, so a new record at the freed address is not taken for t1.
    EXPECT_EQ(stage.get_zun_tensor(old_record.get()), nullptr);
}

TEST_F(TargetStageMapper, ARecordSharedByTwoIdsIsFreedOnce) {
    ixo_tensor* shared = ixo_tensor_create();
    // A data buffer gives cleanup something to release besides the record itself.
    ASSERT_TRUE(ixo_tensor_alloc_data(*shared, 16));
    ASSERT_EQ(stage.add(t1.get(), shared), ZUN_NN_SUCCESS);
    ASSERT_EQ(stage.add(t2.get(), shared), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.get_zun_tensor(shared), t2.get());  // the later registration

    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);  // a second free would be reported by the sanitizer
    // cleanup also empties the map; ids left behind would lead to a freed record.
    EXPECT_FALSE(stage.exists(t1.get()));
    EXPECT_FALSE(stage.exists(t2.get()));
}

TEST_F(TargetStageMapper, ReplacingOneOfTwoIdsKeepsTheSharedRecordKnown) {
    ixo_tensor* shared = ixo_tensor_create();
    ixo_tensor* own = ixo_tensor_create();
    ASSERT_EQ(stage.add(t1.get(), shared), ZUN_NN_SUCCESS);
    ASSERT_EQ(stage.add(t2.get(), shared), ZUN_NN_SUCCESS);
    ASSERT_EQ(stage.replace(t2.get(), own), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.get_ixo_tensor(t1.get()), shared);
    // The reverse entry last pointed to t2, which has just moved to its own record. It must not
    // simply vanish, as id 1 still maps to the shared record; the test leaves open which tensor is
    // returned.
    EXPECT_NE(stage.get_zun_tensor(shared), nullptr);
    EXPECT_EQ(stage.get_zun_tensor(own), t2.get());
}

TEST_F(TargetStageMapper, DeletingARegisteredRecordUnmapsIt) {
    ixo_tensor* record = ixo_tensor_create();
    ASSERT_TRUE(ixo_tensor_alloc_data(*record, 8));
    ASSERT_EQ(stage.add(t1.get(), record), ZUN_NN_SUCCESS);
    ASSERT_EQ(stage.add(t2.get(), record), ZUN_NN_SUCCESS);
    // Deleting goes by record, so both ids that map to it have to go. If one stayed, a later
    // lookup would return a freed pointer.
    EXPECT_EQ(stage.delete_ixo_tensor(record), ZUN_NN_SUCCESS);
    EXPECT_FALSE(stage.exists(t1.get()));
    EXPECT_FALSE(stage.exists(t2.get()));
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);  // nothing left to free twice

    EXPECT_EQ(stage.delete_ixo_tensor(ixo_tensor_create()), ZUN_NN_SUCCESS);  // never registered
    EXPECT_EQ(stage.delete_ixo_tensor(nullptr), ZUN_NN_ERR_INVALID);
}

TEST_F(TargetStageMapper, NullTensorsAndRecords) {
    ixo_tensor_ptr record(ixo_tensor_create());
    EXPECT_EQ(stage.get_ixo_tensor(nullptr), nullptr);
    EXPECT_FALSE(stage.exists(nullptr));
    EXPECT_EQ(stage.add(nullptr, record.get()), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(stage.replace(nullptr, record.get()), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(stage.get_zun_tensor(nullptr), nullptr);

    // A null record is a mapping of its own: the id exists without record.
    ASSERT_EQ(stage.add(t1.get(), nullptr), ZUN_NN_SUCCESS);
    EXPECT_TRUE(stage.exists(t1.get()));
    // A null result alone does not mean that the id is unmapped; exists tells the two cases apart.
    EXPECT_EQ(stage.get_ixo_tensor(t1.get()), nullptr);
    ixo_tensor* later = ixo_tensor_create();
    // Accepted because the id is mapped, although its record is null. The same call on an unmapped
    // id fails.
    EXPECT_EQ(stage.replace(t1.get(), later), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.get_ixo_tensor(t1.get()), later);
}

// ---------------------------------------------------------------- lowering

// in(0) -> a(1) -> b(2) -> out(3), FLOAT32 [1, 4] tensors, a and b of the
// given operators.
zun_test_graph op_chain(zun_nn_op_type a = RELU, zun_nn_op_type b = NOP,
                        zun_test_tensor_desc input = zun_test_tensor_desc()) {
    // The one path links each node to the next, so each node's output tensor 0 is also the input
    // of its successor.
    return zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, input}, {"a", 1, OP_NODE, a}, {"b", 2, OP_NODE, b}, {"out", 3, OUTPUT_NODE}},
        {{"in", "a", "b", "out"}});
}

class TargetStageLowering : public ::testing::Test {
protected:
    // Plans the execution order, then runs the target stage; its status and
    // what it logged at error level.
    int lower(zun_test_graph& g) {
        // The order has to be in the compiler before the target stage runs, since that stage fails
        // without one.
        EXPECT_EQ(plan_order(compiler, *g.graph), ZUN_NN_SUCCESS);
        // Starts at a value other than ZUN_NN_SUCCESS, so a compile that was never reached cannot
        // pass for a success.
        int status = -1;
        log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = stage.compile(*g.graph); });
        return status;
    }
    // Null when the stage holds no target for the node, which the refusal and cleanup tests rely
    // on.
    zun_nn_target_ixo* target(const zun_test_graph& g, const std::string& name) { return stage.get_target(g[name]); }
    ixo_tensor* record_of(const zun_test_graph& g, const std::string& name) {
        // Looks up the record by the node's first output tensor, so for a node in the chain it is
        // also the record its consumer reads.
        return stage.get_ixo_tensor(g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    }

    zun_test_compiler compiler;
    // Not registered with the compiler, so compiler.get_target finds nothing until a test calls
    // set_target_stage.
    zun_nn_compiler_target_ixo stage{compiler};
    std::string log;
};

TEST_F(TargetStageLowering, WithoutExecutionOrderNothingIsMade) {
    zun_test_graph g = op_chain();
    ASSERT_TRUE(g);
    // Calls compile directly, because lower() would plan an order first.
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target(g, "a"), nullptr);
    EXPECT_EQ(target(g, "in"), nullptr);
}

TEST_F(TargetStageLowering, EveryNodeGetsItsTargetAndOpNodesTheirIndex) {
    zun_test_graph g = op_chain();
    ASSERT_TRUE(g);
    ASSERT_EQ(lower(g), ZUN_NN_SUCCESS) << log;

    // The index counts op nodes only: a gets 0 and b gets 1, while the input and output nodes stay
    // at -1.
    const struct {
        const char* node;
        int index;
        bool io;
    } expected[] = {{"in", -1, true}, {"a", 0, false}, {"b", 1, false}, {"out", -1, true}};
    for (const auto& e : expected) {
        zun_nn_target_ixo* t = target(g, e.node);
        ASSERT_NE(t, nullptr) << e.node;
        EXPECT_EQ(t->get_index(), e.index) << e.node;
        EXPECT_EQ(dynamic_cast<zun_nn_target_ixo_io*>(t) != nullptr, e.io) << e.node;
        EXPECT_EQ(dynamic_cast<zun_nn_target_ixo_generic*>(t) != nullptr, !e.io) << e.node;
        EXPECT_EQ(t->status(), zun_nn_target::STATUS_DONE) << e.node;
        // Compares addresses: the target refers to the graph's own node, so the graph must outlive
        // any use of get_node.
        EXPECT_EQ(&t->get_node(), g[e.node]) << e.node;
    }
    // The generic targets built their layers with their own index.
    ASSERT_NE(target(g, "b")->get_ixo_layer(), nullptr);

    // Producers registered the records their consumers share.
    ixo_tensor* input = record_of(g, "in");
    ixo_tensor* output = record_of(g, "b");
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    EXPECT_NE(record_of(g, "a"), nullptr);
    EXPECT_NE(input->flags & IXO_TENSOR_FLAG_GRAPH_INPUT, 0u);
    // The output flag sits on b's record, as b produces the tensor that the output node reads.
    EXPECT_NE(output->flags & IXO_TENSOR_FLAG_GRAPH_OUTPUT, 0u);
    EXPECT_EQ(stage.get_zun_tensor(output), g["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
}

TEST_F(TargetStageLowering, TheCompilerFindsTargetsOnceTheStageIsRegistered) {
    zun_test_graph g = op_chain();
    ASSERT_TRUE(g);
    ASSERT_EQ(lower(g), ZUN_NN_SUCCESS) << log;
    // Lowering alone does not make the targets visible through the compiler.
    EXPECT_EQ(compiler.get_target(g["a"]), nullptr);
    compiler.set_target_stage(&stage);
    EXPECT_EQ(compiler.get_target(g["a"]), target(g, "a"));
    EXPECT_EQ(compiler.get_target(nullptr), nullptr);
    // The stage is declared after the compiler and destroyed before it, so the compiler must not
    // keep this pointer.
    compiler.set_target_stage(nullptr);
}

TEST_F(TargetStageLowering, CleanupDeletesTargetsAndRecords) {
    zun_test_graph g = op_chain();
    ASSERT_TRUE(g);
    ASSERT_EQ(lower(g), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target(g, "a"), nullptr);
    EXPECT_EQ(record_of(g, "a"), nullptr);
    // Lowering again registers every record anew without complaint.
    EXPECT_EQ(lower(g), ZUN_NN_SUCCESS) << log;
    // An id still mapped from the first run would be refused by add with an error line, so the
    // empty log shows that cleanup had cleared the map.
    EXPECT_EQ(log, "");
}

TEST_F(TargetStageLowering, AConvolutionOnARank3InputIsOneDimensional) {
    // The first shape has rank 3 and must give the one-dimensional target, the second has rank 4
    // and must give the plain convolution.
    for (const zun_nn_tensor_shape& shape : {zun_nn_tensor_shape{1, 4, 6}, zun_nn_tensor_shape{1, 4, 6, 6}}) {
        // A DOUBLE graph input cannot be lowered, so processing stops at the
        // input node: the convolution's target is made but never runs.
        zun_test_graph g = op_chain(CONV2D, NOP, {shape, ZUN_NN_DOUBLE});
        ASSERT_TRUE(g);
        EXPECT_EQ(lower(g), ZUN_NN_ERR_FAILED) << log;
        zun_nn_target_ixo* conv = target(g, "a");
        ASSERT_NE(conv, nullptr);
        EXPECT_EQ(dynamic_cast<zun_nn_target_ixo_conv1d*>(conv) != nullptr, shape.size() == 3) << shape.size();
        // Holds for both shapes, which means that the conv1d target is itself a conv target; only
        // the check above separates them.
        EXPECT_NE(dynamic_cast<zun_nn_target_ixo_conv*>(conv), nullptr);
        EXPECT_EQ(conv->status(), zun_nn_target::STATUS_CREATED);
        // The targets refer to nodes of this round's graph, which is destroyed at the end of the
        // loop body, so they are dropped first.
        stage.cleanup();
    }
}

TEST_F(TargetStageLowering, AFailingTargetStopsProcessingWithItsStatus) {
    zun_test_graph g = op_chain(RELU, NOP, {{1, 4}, ZUN_NN_DOUBLE});
    ASSERT_TRUE(g);
    EXPECT_EQ(lower(g), ZUN_NN_ERR_FAILED);
    EXPECT_TRUE(zun_test::has_text(log, "Process Target Error: node in, id: 0")) << log;
    EXPECT_EQ(target(g, "in")->status(), zun_nn_target::STATUS_FAILED);
    // Processing follows the execution order and ends at the first failure: the input node comes
    // first, so a is made but never processed.
    EXPECT_EQ(target(g, "a")->status(), zun_nn_target::STATUS_CREATED);
}

// A node the stage refuses: its operator has no target, or its simple-op
// layer cannot be built.
struct refused_case {
    const char* name;
    zun_nn_op_type op;
    // Changes the built graph before lowering. Rows whose operator is refused as it stands pass
    // keep, which changes nothing.
    void (*edit)(zun_test_graph& g);
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

void keep(zun_test_graph&) {}

// Takes the helpers from the lowering fixture and adds only the parameter, so the same lower() and
// target() serve these rows.
class TargetStageRefusal : public TargetStageLowering, public ::testing::WithParamInterface<refused_case> {};

// The refused operator sits on b, the third of four nodes. That shows how creation proceeds: in
// and a already have targets, b gets none, and out is never reached.
TEST_P(TargetStageRefusal, FailsWith2BeforeAnyTargetProcesses) {
    const refused_case& c = GetParam();
    zun_test_graph g = op_chain(RELU, c.op);
    ASSERT_TRUE(g);
    c.edit(g);
    EXPECT_EQ(lower(g), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "Could not process target: b\n")) << log;
    EXPECT_TRUE(zun_test::has_text(log, "handling Target Error: b\n")) << log;
    // One refusal line, naming the node.
    EXPECT_EQ(zun_test_lines_with(log, " refused: ").size(), 1u) << log;
    EXPECT_EQ(zun_test_lines_with(log, "node b (").size(), 1u) << log;
    EXPECT_EQ(target(g, "b"), nullptr);
    EXPECT_EQ(target(g, "out"), nullptr);
    // Targets made before stay until cleanup, unprocessed.
    ASSERT_NE(target(g, "a"), nullptr);
    // Still only created: processing starts once every node has its target, so a refusal costs no
    // half-lowered graph.
    EXPECT_EQ(target(g, "in")->status(), zun_nn_target::STATUS_CREATED);
    EXPECT_EQ(target(g, "a")->status(), zun_nn_target::STATUS_CREATED);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TargetStageRefusal,
    ::testing::Values(refused_case{"fused_division", FUSED_ELEM_DIV, keep},
                      refused_case{"unknown_operator", UNKNOWN, keep},
                      refused_case{"split", SPLIT, keep},
                      // Left to the base target, a resize writes no layer
                      // for its consumers to read.
                      refused_case{"bilinear_resize", RESIZE_BILINEAR, keep},
                      refused_case{"nearest_resize", RESIZE_NEAREST_NEIGHBOR, keep},
                      refused_case{"three_dimensional_avgpool", AVGPOOL,
                                   [](zun_test_graph& g) {
                                       // Set on the finished node, since op_chain takes only an
                                       // operator and has no way to pass pool properties.
                                       auto* pool = zun_test_record<zun_nn_pool_properties>(g, "b");
                                       pool->kernel() = {2, 2, 2};
                                       pool->stride() = {1, 1, 1};
                                   }}),
    zun_test_row_name());

// ---------------------------------------------------------------- in the compile loop

TEST(TargetStageInPipeline, EveryCompileLowersTheGraphAfresh) {
    // A borrowed pointer for the comparisons below; the stage itself belongs to the compiler after
    // append_stage and lives as long as it does.
    zun_nn_compiler_target_ixo* registered = nullptr;
    zun_test_compiler compiler([&registered](zun_test_compiler& c) {
        // The sort stage goes in first, because lowering fails without an execution order.
        c.append_stage(std::make_unique<zun_nn_compiler_sort>(c));
        auto lowering = std::make_unique<zun_nn_compiler_target_ixo>(c);
        // Taken before the move below, which leaves the unique_ptr empty.
        registered = lowering.get();
        c.set_target_stage(registered);
        c.append_stage(std::move(lowering));
        return ZUN_NN_SUCCESS;
    });
    zun_nn_allocator_linux allocator;
    ASSERT_EQ(compiler.init(allocator), ZUN_NN_SUCCESS);
    zun_test_graph g = op_chain();
    ASSERT_TRUE(g);

    // Both runs use one graph and the test makes no cleanup call in between. Tensors still mapped
    // from run 0 would be refused in run 1 and show up as error lines.
    for (int run = 0; run < 2; ++run) {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        EXPECT_EQ(compiler.compile(*g.graph), ZUN_NN_SUCCESS) << run;
        EXPECT_TRUE(zun_test_lines_with(capture.take(), "ERROR").empty()) << run;
        zun_nn_target_ixo* a = compiler.get_target(g["a"]);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, registered->get_target(g["a"]));
        // Numbering restarts with each compile: a is 0 and b is 1 both times, where a counter
        // carried over would give a the index 2 in the second run.
        EXPECT_EQ(a->get_index(), 0);
        EXPECT_EQ(a->status(), zun_nn_target::STATUS_DONE);
    }
}

}  // namespace
