/*
 * Runs the training stage over small hand-built models and checks what it makes for each tensor
 * record: gradients, optimizer state, the trainable flag, the Adam step and the train-to-inference
 * records. Most tests build a model from a JSON configuration, change names, records or targets
 * where a case needs it, run the stage, and then ask its getters by record pointer. Such changes
 * come before the run, because the stage reads them while it makes its records. The port test
 * calls the parse and mapping steps one by one, and the copy_data tests work on a record of their
 * own without any graph.
 */
#include "codegen/zun_nn_compiler_training_ixo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "tests/codegen/ixo_train_config_test_util.h"
#include "tests/codegen/zun_test_training_fixture.h"
#include "tests/common/zun_test_helper_nodes.h"

namespace {

using ixo_train_test::five_keys;


// Holds the optimizer type and learning rate fixed, so that cases built with it differ only in
// their per-weight state text.
std::string sgd_config(const std::string& state) { return five_keys("SGD", R"("lr": 0.5)", state); }

// The float values in a record's data block.
std::vector<float> values_of(const ixo_tensor* tensor) {
    std::vector<float> values;
    uint64_t count = 0;
    // A null record, one without data, a failed count and a zero count give the same empty result,
    // so tests that care about the difference check the pointer first.
    if (tensor == nullptr || tensor->data == nullptr || !ixo_tensor_element_count(*tensor, count) || count == 0) {
        return values;
    }
    values.resize(count);
    // The count is in elements and four bytes are copied for each, so the record must hold 32-bit
    // floats.
    std::memcpy(values.data(), tensor->data, count * sizeof(float));
    return values;
}

// ---- the weight of a one-layer model under each configuration ------------------------

struct weight_case {
    const char* name;
    std::string config;
    std::string ir_name;  // the weight's IR tensor name
    bool gradient;
    // Empty means the weight ends up with a single null entry, not with an empty list.
    std::vector<std::vector<float>> states;  // the non-null states' values, in getter order
    int64_t step;
    bool trainable_flag;
    // Two gradients, of in and conv, are made in every case. A trainable weight adds its own
    // gradient and one record per state: 2 + 1 + 1 = 4 for SGD, 2 + 1 + 2 = 5 for Adam.
    size_t made;  // gradient and state records the stage made
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const weight_case& c, std::ostream* os) { *os << c.name; }

// A second "optim_type" after the state is read: refused as a key given twice.
const std::string kTwoTypesConfig =
    std::string(R"({"optim_type": "SGD", "optim_options": {"lr": 0.5}, "state_params": {)") + kZunTestSgdW +
    R"(}, "optim_type": "none", "train2infer_tensor_map": {}, "inference_onnx_model": ""})";

const weight_case kWeightCases[] = {
    // Gradients of in and conv only; the weight's record stays empty.
    {"untrainable", sgd_config(R"("w": {"trainable": false})"), "w", false, {}, 0, false, 2},
    {"sgd", sgd_config(kZunTestSgdW), "w", true, {{5, 6}}, 0, true, 4},
    {"adam", five_keys("ADAM", R"("lr": 0.5)", kZunTestAdamW), "w", true, {{1, 2}, {3, 4}}, 7, true, 5},
    // A trailing "_transposed" names w's entry; a [1, 2] transposition keeps the order.
    {"trailing_transposed", sgd_config(kZunTestSgdW), "w_transposed", true, {{5, 6}}, 0, true, 4},
    // The suffix inside the name is part of the name: no entry.
    {"inner_transposed", sgd_config(kZunTestSgdW), "w_transposed_x", false, {}, 0, false, 2},
};

// Holds no state: each case builds its own model, so nothing carries over from one case to the
// next.
class TrainingWeight : public ::testing::TestWithParam<weight_case> {};

// A configuration the reader refuses stops the stage with its status; no
// record is made.
TEST(TrainingStage, RefusedConfigurationStopsTheStage) {
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training(kTwoTypesConfig, r);
    ASSERT_NE(t, nullptr);
    // The run happens inside the capture because two messages are expected from it: one naming the
    // repeated key and one saying that the parse step failed.
    const std::string printed =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(t->run_training(), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(zun_test::has_text(printed, "a key given twice at key \"optim_type\"")) << printed;
    EXPECT_TRUE(zun_test::has_text(printed, "Parsing training config failed")) << printed;
    EXPECT_TRUE(t->training->mMade.empty());
    EXPECT_EQ(t->training->get_gradient(r.w), nullptr);
}

// Optimizer type none (the reader no longer hands it over, the stage still
// knows it): a trainable weight gets its gradient and the trainable bit,
// but no optimizer state.
TEST(TrainingStage, TypeNoneGivesGradientAndFlagButNoState) {
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training(sgd_config(kZunTestSgdW), r);
    ASSERT_NE(t, nullptr);
    // Parsing and record making are called separately here, to leave room for changing the
    // optimizer type in between.
    ASSERT_EQ(t->training->parse_training_config(*t->model.graph.graph), ZUN_NN_SUCCESS);
    // Has to follow the parse, which stores SGD from the configuration, and precede the loop,
    // which decides by this value whether state is made.
    t->training->mOptimType = IXO_OPTIMIZER_NONE;
    // The same nodes, in the same order, as the model's execution order.
    for (const char* node : {"in", "conv", "out"}) {
        ASSERT_EQ(t->training->construct_training_tensors(t->model.target(node)), ZUN_NN_SUCCESS) << node;
    }
    const zun_nn_compiler_training_ixo& stage = *t->training;
    EXPECT_NE(stage.get_gradient(r.w), nullptr);
    EXPECT_NE(r.w->flags & IXO_TENSOR_FLAG_TRAINABLE, 0u);
    // One null entry tells that the weight was handled but has no state; a record the stage never
    // met gives an empty list instead.
    EXPECT_EQ(stage.get_optim_state_tensors(r.w), (std::vector<ixo_tensor*>{nullptr}));
    // Gradients of in, w and conv, with no momentum beside them.
    EXPECT_EQ(t->training->mMade.size(), 3u);
}

TEST_P(TrainingWeight, GetsGradientAndStateAsConfigured) {
    const weight_case& c = GetParam();
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training(c.config, r);
    ASSERT_NE(t, nullptr);
    // Only the IR name changes; the record pointer r.w stays valid as the key for the getters. The
    // stage finds the weight's configuration entry by this name, so the renaming must come before
    // the run.
    t->model.graph["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = c.ir_name;
    zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(t->run_training(), ZUN_NN_SUCCESS); });
    const zun_nn_compiler_training_ixo& stage = *t->training;

    EXPECT_EQ(stage.get_gradient(r.w) != nullptr, c.gradient);
    EXPECT_EQ((r.w->flags & IXO_TENSOR_FLAG_TRAINABLE) != 0, c.trainable_flag);
    EXPECT_EQ(stage.get_optim_adam_step(r.w), c.step);
    const auto states = stage.get_optim_state_tensors(r.w);
    std::vector<std::vector<float>> values;
    // Nulls are left out of the values but still count in the size check below. Passing both
    // checks means that a weight with states has no null among them.
    for (const ixo_tensor* state : states) {
        if (state != nullptr) {
            values.push_back(values_of(state));
        }
    }
    EXPECT_EQ(values, c.states);
    // A weight without state still has its record: one null entry.
    EXPECT_EQ(states.size(), c.states.empty() ? 1u : c.states.size());
    EXPECT_EQ(t->training->mMade.size(), c.made);
    // Activations always get a gradient.
    EXPECT_NE(stage.get_gradient(r.in), nullptr);
    EXPECT_NE(stage.get_gradient(r.conv), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Configurations, TrainingWeight, ::testing::ValuesIn(kWeightCases),
                         ixo_train_test::by_name());

TEST(TrainingStage, GradientIsABufferAndStateAConstantLikeTheTensor) {
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training(sgd_config(kZunTestSgdW), r);
    ASSERT_NE(t, nullptr);
    // Both flags are set on the source records before the run, so that the checks can tell which
    // bits pass on to the records made from them.
    r.w->flags |= IXO_TENSOR_FLAG_INTERLEAVED;
    r.conv->flags |= IXO_TENSOR_FLAG_PERSISTENT;
    ASSERT_EQ(t->run_training(), ZUN_NN_SUCCESS);
    const zun_nn_compiler_training_ixo& stage = *t->training;

    const ixo_tensor* weight_gradient = stage.get_gradient(r.w);
    ASSERT_NE(weight_gradient, nullptr);
    // Comparing the whole flag word also shows that the constant and trainable bits of w do not
    // reach its gradient.
    EXPECT_EQ(weight_gradient->flags, IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_INTERLEAVED);
    EXPECT_EQ(weight_gradient->rank, 2u);
    EXPECT_EQ(weight_gradient->dims[1], 2u);
    EXPECT_EQ(weight_gradient->desc->data_type, static_cast<uint32_t>(IXO_DT_FLOAT32));
    // A gradient has a shape and a type but no data block, unlike optimizer state, whose values
    // come from the configuration.
    EXPECT_EQ(weight_gradient->data, nullptr);
    // The gradients of the graph's input and output are no graph input or
    // output themselves: only the tensors the host binds carry those bits.
    const ixo_tensor* output_gradient = stage.get_gradient(r.conv);
    ASSERT_NE(output_gradient, nullptr);
    // Confirms that the source really carries the output bit; without it, the missing bit on the
    // gradient would prove nothing. The input is checked the same way below.
    EXPECT_NE(r.conv->flags & IXO_TENSOR_FLAG_GRAPH_OUTPUT, 0u);
    EXPECT_EQ(output_gradient->flags, IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_PERSISTENT);
    const ixo_tensor* input_gradient = stage.get_gradient(r.in);
    ASSERT_NE(input_gradient, nullptr);
    EXPECT_NE(r.in->flags & IXO_TENSOR_FLAG_GRAPH_INPUT, 0u);
    EXPECT_EQ(input_gradient->flags & (IXO_TENSOR_FLAG_GRAPH_INPUT | IXO_TENSOR_FLAG_GRAPH_OUTPUT), 0u);

    const auto states = stage.get_optim_state_tensors(r.w);
    ASSERT_EQ(states.size(), 1u);
    ASSERT_NE(states[0], nullptr);
    EXPECT_EQ(states[0]->flags, IXO_TENSOR_FLAG_CONSTANT | IXO_TENSOR_FLAG_INTERLEAVED);
    // The run adds the trainable bit to the weight's own record and leaves the other bits as they
    // were.
    EXPECT_EQ(r.w->flags, IXO_TENSOR_FLAG_CONSTANT | IXO_TENSOR_FLAG_INTERLEAVED | IXO_TENSOR_FLAG_TRAINABLE);
}

TEST(TrainingStage, TransposedWeightTakesTheMomentsOfItsUntransposedName) {
    // w_transposed is [2, 3]; the saved moments belong to the [3, 2] w:
    // destination[i * 3 + j] = source[j * 2 + i].
    const std::string state =
        R"("w": {"trainable": true, "initialized": true, "step": 4,
           "exp_avg": {"num_elem": 6, "data_in_hex": "3f800000400000004040000040800000 40a0000040c00000"},
           "exp_avg_sq": {"num_elem": 6, "data_in_hex": "40c0000040a00000408000004040000040000000 3f800000"}})";
    zun_test_one_layer_records r;
    // The type is in lower case here and upper case elsewhere; the two moment records expected
    // below show that both spellings select Adam.
    auto t = zun_test_one_layer_training(five_keys("adam", R"("lr": 0.5)", state), r);
    ASSERT_NE(t, nullptr);
    t->model.graph["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "w_transposed";
    // The record gets the transposed shape before the run, as the copy takes its dimensions from
    // the record. The element count stays 6 and so still matches num_elem.
    r.w->dims[0] = 2;
    r.w->dims[1] = 3;
    ASSERT_EQ(t->run_training(), ZUN_NN_SUCCESS);

    const auto states = t->training->get_optim_state_tensors(r.w);
    ASSERT_EQ(states.size(), 2u);
    // With i = 0 and j = 1, destination[1] takes source[2], the third saved value; with i = 1 and
    // j = 0, destination[3] takes source[1], the second. All six arrive although the hex text has
    // a space in it.
    EXPECT_EQ(values_of(states[0]), (std::vector<float>{1, 3, 5, 2, 4, 6}));
    EXPECT_EQ(values_of(states[1]), (std::vector<float>{6, 4, 2, 5, 3, 1}));
    EXPECT_EQ(t->training->get_optim_adam_step(r.w), 4);
}

// Both nodes list the same record for w, so the stage meets it twice and must make its records
// only the first time. Making them again would add a gradient and two moments, giving 9 records
// instead of 6.
TEST(TrainingStage, WeightSharedByTwoNodesGetsOneGradientAndOneStateSet) {
    zun_test_shared_weight s = zun_test_shared_weight_training(five_keys("ADAM", R"("lr": 0.5)", kZunTestAdamW));
    ASSERT_NE(s.t, nullptr);
    ASSERT_EQ(s.t->run_training(), ZUN_NN_SUCCESS);
    // Gradients of in, c1, c2 and w; exp_avg and exp_avg_sq of w.
    EXPECT_EQ(s.t->training->mMade.size(), 6u);
    EXPECT_EQ(s.t->training->get_optim_state_tensors(s.w).size(), 2u);
}

TEST(TrainingStage, ConstantInputsNamedInTheMapGiveTrainToInferenceRecords) {
    zun_test_shared_weight s = zun_test_shared_weight_training(
        five_keys("SGD", R"("lr": 0.5)", kZunTestSgdW, "", R"("w": "W_inf", "c1:0": "activation")"));
    ASSERT_NE(s.t, nullptr);
    // Cut at the first "_transposed", wherever it stands.
    s.t->model.graph["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "w_transposed_0";
    // The one IR name is looked up in two ways. For the map it is cut at the first "_transposed"
    // and finds w; for the optimizer state only a trailing suffix is dropped, so no entry is
    // found.
    ASSERT_EQ(s.t->run_training(), ZUN_NN_SUCCESS);

    // c1's output is no constant: no record for it.
    const auto& infos = s.t->training->get_train2infer_tensor_infos();
    // There is one record per use of the constant, not one per weight: w feeds two layers and is
    // listed for each, in execution order.
    ASSERT_EQ(infos.size(), 2u);
    for (uint16_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        EXPECT_EQ(infos[layer].layer_index, layer);
        EXPECT_EQ(infos[layer].port, 1u);
        EXPECT_EQ(infos[layer].sub_index, 0);
        EXPECT_EQ(infos[layer].name, "W_inf");
        // The length counts a terminator: five characters of "W_inf" plus one.
        EXPECT_EQ(infos[layer].name_length, 6);
    }
    // The weight's configuration name keeps the inner suffix: not trainable.
    EXPECT_EQ(s.t->training->get_gradient(s.w), nullptr);
}

struct port_case {
    const char* name;
    zun_nn_op_type op;
    // Runs parallel to sub_indices: entry k of both belongs to operator input k + 1. In the GRU
    // case input 2 goes to port 3, and input 3 to port 2 with sub-index 2.
    std::vector<uint8_t> ports;  // of inputs 1 to 4
    std::vector<int32_t> sub_indices;
};
void PrintTo(const port_case& c, std::ostream* os) { *os << c.name; }

class TrainingPorts : public ::testing::TestWithParam<port_case> {};

TEST_P(TrainingPorts, FollowTheRecurrentPortTable) {
    const port_case& c = GetParam();
    const zun_test_operand variable{{1, 4}, false, ZUN_NN_FLOAT32};
    const zun_test_operand constant{{1, 4}, true, ZUN_NN_FLOAT32};
    zun_test_graph graph =
        zun_test_single_op(c.op, {variable, constant, constant, constant, constant}, variable);
    ASSERT_TRUE(graph);
    zun_test_training_model t(std::move(graph));
    // Marks the IR tensors of p1 to p4 as constants. p0 stays variable, so its map entry "X" gives
    // no record and four are left.
    for (int i = 1; i <= 4; ++i) {
        t.model.graph["p" + std::to_string(i)]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->flag() |=
            ZUN_NN_TENSOR_FLAG_CONSTANT;
    }
    ASSERT_TRUE(t.configure(five_keys("SGD", R"("lr": 0.5)", "", "",
                                      R"("p0:0": "X", "p1:0": "W", "p2:0": "R", "p3:0": "B", "p4:0": "L")")));
    // Also makes the targets. Only op is an operator node, so it gets layer index 0, while p0 and
    // out get -1.
    t.model.order({"p0", "op", "out"});
    zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                     [&] { ASSERT_EQ(t.training->parse_training_config(*t.model.graph.graph), ZUN_NN_SUCCESS); });
    // Needs the name map that the parse has just stored. Calling this step alone keeps gradients
    // and optimizer state out of the test.
    ASSERT_EQ(t.training->create_train2infer_tensor_infos(), ZUN_NN_SUCCESS);

    const auto& infos = t.training->get_train2infer_tensor_infos();
    ASSERT_EQ(infos.size(), 4u);
    const char* names[] = {"W", "R", "B", "L"};
    for (size_t k = 0; k < infos.size(); ++k) {
        SCOPED_TRACE(names[k]);
        EXPECT_EQ(infos[k].layer_index, 0u);
        EXPECT_EQ(infos[k].port, c.ports[k]);
        EXPECT_EQ(infos[k].sub_index, c.sub_indices[k]);
        EXPECT_EQ(infos[k].name, names[k]);
        EXPECT_EQ(infos[k].name_length, 2);
    }
}

const port_case kPortCases[] = {
    {"gru", GRU, {1, 3, 2, 4}, {0, 0, 2, 4}},
    {"lstm", LSTM, {1, 2, 3, 4}, {0, 0, 0, 0}},
};
INSTANTIATE_TEST_SUITE_P(Operators, TrainingPorts, ::testing::ValuesIn(kPortCases), ixo_train_test::by_name());

TEST(TrainingStage, GettersAnswerForActivationsUnseenAndNullRecords) {
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training(sgd_config(kZunTestSgdW), r);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->run_training(), ZUN_NN_SUCCESS);
    const zun_nn_compiler_training_ixo& stage = *t->training;
    // A valid record that no target lists, so the stage never comes across it.
    ixo_tensor* unseen = t->model.loose_record(IXO_TENSOR_FLAG_BUFFER);

    // An activation the stage has seen answers with one null entry, while unseen and null records
    // below answer with an empty list.
    EXPECT_EQ(stage.get_optim_state_tensors(r.conv), (std::vector<ixo_tensor*>{nullptr}));
    EXPECT_TRUE(stage.get_optim_state_tensors(unseen).empty());
    EXPECT_TRUE(stage.get_optim_state_tensors(nullptr).empty());
    EXPECT_EQ(stage.get_gradient(unseen), nullptr);
    // get_gradient also takes a list, so the cast states that the single-record form is meant.
    EXPECT_EQ(stage.get_gradient(static_cast<const ixo_tensor*>(nullptr)), nullptr);
    EXPECT_EQ(stage.get_optim_adam_step(unseen), 0);
    const std::vector<ixo_tensor*> listed = {r.conv, unseen, nullptr, r.in};
    // The list form keeps length and order: unseen and null records leave a null in their place,
    // so results can be matched by position.
    EXPECT_EQ(stage.get_gradient(listed),
              (std::vector<ixo_tensor*>{stage.get_gradient(r.conv), nullptr, nullptr, stage.get_gradient(r.in)}));
}

TEST(TrainingStage, CleanupForgetsEverythingAndASecondCompileGivesTheSameResult) {
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training(five_keys("SGD", R"("lr": 0.5)", kZunTestSgdW, "", R"("w": "W")"), r);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->run_training(), ZUN_NN_SUCCESS);
    ASSERT_EQ(t->training->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t->training->get_gradient(r.in), nullptr);
    EXPECT_TRUE(t->training->get_optim_state_tensors(r.w).empty());
    EXPECT_TRUE(t->training->get_train2infer_tensor_infos().empty());
    EXPECT_TRUE(t->training->mMade.empty());

    // The graph and its records belong to the model and outlive the cleanup, so the same stage can
    // compile them again.
    ASSERT_EQ(t->training->compile(*t->model.graph.graph), ZUN_NN_SUCCESS);
    // Three gradients and one momentum, as after a first run; records left over from before would
    // raise the count.
    EXPECT_EQ(t->training->mMade.size(), 4u);
    // at() throws on an empty list, so a missing state fails the test instead of reading past the
    // end.
    const ixo_tensor* momentum = t->training->get_optim_state_tensors(r.w).at(0);
    EXPECT_EQ(values_of(momentum), (std::vector<float>{5, 6}));
    EXPECT_EQ(t->training->get_train2infer_tensor_infos().size(), 1u);
    // w kept its trainable bit from the first compile; what is made from it
    // must not take it over.
    ASSERT_NE(momentum, nullptr);
    EXPECT_EQ(momentum->flags, IXO_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(t->training->get_gradient(r.w)->flags, IXO_TENSOR_FLAG_BUFFER);
}

TEST(TrainingStage, AFailedReadStopsTheStageAndKeepsTheEarlierConfiguration) {
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training(five_keys("SGD", R"("lr": 0.5)", kZunTestSgdW, "0a0b"), r);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->run_training(), ZUN_NN_SUCCESS);
    // With no path to read from, the next run fails in its parse step while the results of the
    // first run are still in the stage.
    t->training->mPath.clear();
    // A start value that differs from the expected status, so the check cannot pass unless the
    // lambda has assigned it.
    int status = -1;
    const std::string printed = zun_test::log_at(zun_nn_logging::LEVEL_USER, [&] { status = t->run_training(); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(printed, "Parsing training config failed\n"));
    EXPECT_EQ(t->training->get_optim_type(), IXO_OPTIMIZER_SGD);
    EXPECT_EQ(t->training->get_inference_model(), (std::vector<uint8_t>{0x0A, 0x0B}));
    // The first run did make a gradient for in. The failed run has dropped it, so records and
    // configuration differ here: the old records go, the old configuration stays.
    EXPECT_EQ(t->training->get_gradient(r.in), nullptr);  // nothing made
}

TEST(TrainingStage, MissingOrderOrTargetFails) {
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training(sgd_config(kZunTestSgdW), r);
    ASSERT_NE(t, nullptr);
    // Removes only the compiler's entry, so get_target() answers null for conv; the target object
    // itself stays with the model.
    t->model.compiler.targets.erase(t->model.graph["conv"]);
    EXPECT_EQ(t->run_training(), ZUN_NN_ERR_INVALID);
    // Comes second because without an execution order the stage would not get as far as the
    // missing target. Setting null also destroys the old traverser.
    t->model.compiler.set_graph_traverser(nullptr);
    EXPECT_EQ(t->run_training(), ZUN_NN_ERR_INVALID);
}

TEST(TrainingStage, FailingTargetQueryStopsTheStage) {
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training(sgd_config(kZunTestSgdW), r);
    ASSERT_NE(t, nullptr);
    // This target still fills the list before it answers with the status, so the stage has to go
    // by the status and not by whether records arrived.
    t->model.target("conv").query_status = ZUN_NN_ERR_UNSUPPORTED;
    EXPECT_EQ(t->run_training(), ZUN_NN_ERR_UNSUPPORTED);
}

// ---- copy_data ------------------------------------------------------------------------------

struct copy_case {
    const char* name;
    std::vector<uint32_t> dims;
    uint32_t dims_form;
    uint32_t elem_bytes;
    std::vector<float> values;
    bool transposed;
    int status;
    // Compared only for 4-byte elements; a case with another element size expects its bytes to be
    // all zero.
    std::vector<float> data;  // the record's values afterwards
    const char* message;      // part of what is logged; "" for nothing
};
void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }

// Consecutive values make each position recognizable: in iota(6, 1) the value at index i is i + 1,
// so a transposed result shows where each element came from.
std::vector<float> iota(int n, float first) {
    std::vector<float> values;
    for (int i = 0; i < n; ++i) {
        values.push_back(first + static_cast<float>(i));
    }
    return values;
}

// What a refused copy leaves behind: the zero fill of the new data block. Defined ahead of
// kCopyCases, since objects in one source file are initialized in order of definition and the
// table copies this one.
const std::vector<float> kZeros6(6, 0.0f);

// In transposed_4d, destination[1] (l 0, k 0, j 1) takes source[12] and destination[6] (l 1, k 0,
// j 0) takes source[1]. A rank of 4 is not enough: with the plain dims form, logged in decimal as
// 274960, the copy is refused. zero_dimension succeeds although two values are passed, so an empty
// tensor does not count as a mismatch.
const copy_case kCopyCases[] = {
    {"plain", {2, 3}, IXO_DIMS_FORM_PLAIN, 4, iota(6, 1), false, 0, iota(6, 1), ""},
    {"transposed_2d", {2, 3}, IXO_DIMS_FORM_PLAIN, 4, iota(6, 1), true, 0, {1, 3, 5, 2, 4, 6}, ""},
    // [1, 2, 3, 4]: destination[6l + 2k + j] = source[12j + 4k + l].
    {"transposed_4d",
     {1, 2, 3, 4},
     0x23410,
     4,
     iota(24, 0),
     true,
     0,
     {0, 12, 4, 16, 8, 20, 1, 13, 5, 17, 9, 21, 2, 14, 6, 18, 10, 22, 3, 15, 7, 19, 11, 23},
     ""},
    {"transposed_rank_3",
     {2, 3, 1},
     IXO_DIMS_FORM_PLAIN,
     4,
     iota(6, 1),
     true,
     5,
     kZeros6,
     "Supposed to transpose a tensor but unsupported case. ndim: 3, dims_form: 274960\n"},
    {"transposed_4d_other_form",
     {1, 2, 3, 1},
     IXO_DIMS_FORM_PLAIN,
     4,
     iota(6, 1),
     true,
     5,
     kZeros6,
     "Supposed to transpose a tensor but unsupported case. ndim: 4, dims_form: 274960\n"},
    {"count_mismatch", {2, 3}, IXO_DIMS_FORM_PLAIN, 4, iota(5, 1), false, 5, kZeros6, "Num of elems don't match\n"},
    {"no_values", {2, 3}, IXO_DIMS_FORM_PLAIN, 4, {}, false, 5, kZeros6, "Num of elems don't match\n"},
    {"zero_dimension", {2, 0}, IXO_DIMS_FORM_PLAIN, 4, iota(2, 1), false, 0, {}, ""},
    // 32-bit values would overrun a tensor of 2-byte elements: zero fill kept.
    {"two_byte_elements", {2, 3}, IXO_DIMS_FORM_PLAIN, 2, iota(6, 1), false, 5, {}, "4 bytes"},
};

class TrainingCopyData : public ::testing::TestWithParam<copy_case> {};

TEST_P(TrainingCopyData, FillsTheStateOrRefuses) {
    const copy_case& c = GetParam();
    zun_test_codegen_compiler compiler;
    // copy_data works from its arguments alone here, with no parse or compile before it.
    zun_nn_compiler_training_ixo stage(compiler, "", nullptr);
    uint64_t count = 1;
    for (uint32_t dim : c.dims) {
        count *= dim;
    }
    // Six elements give 24 bytes at 4 bytes each and 12 at 2 bytes each. A zero dimension gives 0,
    // and the allocation below must succeed for that too.
    const auto bytes = static_cast<uint32_t>(count * c.elem_bytes);
    ixo_tensor_ptr tensor = zun_test_record(IXO_TENSOR_FLAG_CONSTANT, 0, bytes, c.dims);
    ASSERT_TRUE(tensor && ixo_tensor_alloc_data(*tensor, bytes));
    // zun_test_record sets the plain form and an element size of 1, so the case's own values are
    // written over them afterwards.
    tensor->dims_form = c.dims_form;
    tensor->descriptor.elem_bytes = c.elem_bytes & 0xF;

    int status = -1;
    const std::string printed = zun_test::log_at(
        zun_nn_logging::LEVEL_ERROR, [&] { status = stage.copy_data(tensor.get(), c.values, c.transposed); });
    EXPECT_EQ(status, c.status);
    // values_of would copy 24 bytes for six elements, but the block of the 2-byte case has only
    // 12, so that case is compared byte by byte.
    if (c.elem_bytes == 4) {
        EXPECT_EQ(values_of(tensor.get()), c.data);
    } else {
        EXPECT_EQ(std::vector<uint8_t>(tensor->data, tensor->data + bytes), std::vector<uint8_t>(bytes, 0));
    }
    if (*c.message != '\0') {
        EXPECT_TRUE(zun_test::has_text(printed, c.message)) << printed;
    } else {
        // An empty message means that nothing at all may be logged at error level, which a search
        // for text could not show.
        EXPECT_EQ(printed, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrainingCopyData, ::testing::ValuesIn(kCopyCases), ixo_train_test::by_name());

TEST(TrainingStage, CopyDataRefusesANullRecord) {
    zun_test_codegen_compiler compiler;
    zun_nn_compiler_training_ixo stage(compiler, "", nullptr);
    int status = -1;
    // A value is passed along, so the null record is the only reason left for the refusal.
    const std::string printed =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = stage.copy_data(nullptr, {1.0f}, false); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(printed, "Copy data tensor/data is null\n"));
}

}  // namespace
