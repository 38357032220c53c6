/*
 * Checks the target that carries operators without a target class of their own: a layer from the
 * translation step, plus lists of tensor records gathered from the node's ports. build() makes the
 * layer at once, while process() fills the lists, so the layer exists before any record does. Many
 * tests then call process() and list records by kind. The later ones cover the extra work buffer
 * that certain activations get when the compiler's training-aware option is 1, and its release by
 * cleanup().
 */
#include "lowering/targets/zun_nn_target_ixo_generic.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_generic_layers.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

const zun_test_operand kInt16Map = {
    {1, 2, 3, 4}, false, ZUN_NN_INT16, zun_test_quant(ZUN_NN_QUANT_TF16, 1.0f / 1024, 0)};

// A generic target on an operator of one activation input, built the way the
// target stage builds it: layer first, then mapper and index.
class GenericTarget : public ::testing::Test {
protected:
    void build(zun_nn_op_type op, const std::vector<zun_test_operand>& inputs = {kInt16Map},
               const zun_test_operand& output = kInt16Map) {
        graph = zun_test_single_op(op, inputs, output);
        ASSERT_TRUE(graph);
        target = std::make_unique<zun_nn_target_ixo_generic>(*graph["op"], env.compiler);
        target->set_index(0);
        // The index is set before this call and the mapper after it, so the layer has to be built
        // without one. Unlike the single-operator helper of the other target tests, nothing here
        // maps p0 in advance.
        ASSERT_EQ(zun_nn_ixo_translation::convert(*target, *graph["op"]), ZUN_NN_SUCCESS);
        target->set_mapper(&env.mapper);
    }

    zun_test_lowering env;
    zun_test_graph graph;
    std::unique_ptr<zun_nn_target_ixo_generic> target;
};

TEST_F(GenericTarget, ListsTheRecordsOfEveryPort) {
    build(RELU);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // Looked up only now, since process() is what registers both records.
    ixo_tensor* input = env.record_of(*graph["p0"]);
    ixo_tensor* output = env.record_of(*graph["op"]);
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->flags, IXO_TENSOR_FLAG_BUFFER);

    const zun_test_listing in = zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS);
    EXPECT_EQ(in.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(in.records, std::vector<ixo_tensor*>{input});
    const zun_test_listing out = zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT);
    EXPECT_EQ(out.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(out.records, std::vector<ixo_tensor*>{output});
    EXPECT_TRUE(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records.empty());
}

TEST_F(GenericTarget, ProcessingAgainRebuildsTheListsAndKeepsTheLayer) {
    build(NOP);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const ixo_op_layer_offline* layer = target->get_ixo_layer();
    // The lists are cleared and refilled, not extended: one input and one output remain. The
    // mapper still holds 2 records, so the second pass finds the existing ones, and the layer
    // pointer stays valid.
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), layer);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).records.size(), 1u);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records.size(), 1u);
    EXPECT_EQ(env.mapper.size(), 2u);
}

TEST_F(GenericTarget, AnOptionalPortWithoutTensorIsSkipped) {
    graph = zun_test_optional_port();  // in -> a (input 1 optional, empty) -> out
    ASSERT_TRUE(graph);
    graph["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout.set_default(2);
    graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout.set_default(2);
    target = env.make_target<zun_nn_target_ixo_generic>(*graph["a"]);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_listing in = zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT);
    EXPECT_EQ(in.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(in.records.size(), 1u);

    // The port is as empty as before; only the flag changes. The same target now fails, which
    // shows that process() looks at the port again on each run.
    graph["a"]->get_port(ZUN_NN_PORT_INPUT, 1)->optional() = false;
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
}

TEST_F(GenericTarget, ARecordThatCannotBeMadeStaysAnEmptyEntry) {
    // DOUBLE has no accelerator code: the output gets no record.
    build(RELU, {kInt16Map}, {{1, 2, 3, 4}, false, ZUN_NN_DOUBLE});
    // The missing record does not stop process(). It surfaces only when outputs are listed, as an
    // error with no records, so success here doesn't mean the lists are complete.
    EXPECT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_listing out = zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT);
    EXPECT_EQ(out.status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(out.records.empty());
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).records.size(), 1u);
}

TEST_F(GenericTarget, HardTanhHasNoLayerToWrite) {
    build(HARDTANH);
    EXPECT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // True even though no layer exists, so this answer alone doesn't promise code. Generating then
    // fails without writing a byte.
    EXPECT_TRUE(target->can_generate_code());
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(code.bytes.empty());
}

TEST_F(GenericTarget, SetLayerReplacesTheBuiltOne) {
    build(RELU);
    ixo_layer_record record;
    // The record owns the layer. Moving it into the target passes ownership on and keeps the
    // address, which is why this pointer can still be compared afterwards.
    ixo_arg_layer* layer = record.create<ixo_arg_layer>();
    ASSERT_NE(layer, nullptr);
    layer->header.op_code = 54;
    layer->header.size = 24;
    target->set_ixo_layer(std::move(record));
    EXPECT_EQ(target->get_ixo_layer(), &layer->header);
    // The header's size field decides the length: 24 set above, 24 bytes out. process() is not
    // needed, as generating uses the layer alone.
    EXPECT_EQ(zun_test_generate(*target).bytes.size(), 24u);
    uint32_t first = 7;
    uint32_t second = 7;
    EXPECT_EQ(target->get_mem_size(first, second), ZUN_NN_SUCCESS);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
}

// ---- the training-aware work buffer ----

struct work_buffer_case {
    const char* name;
    zun_nn_op_type op;
    // Compared with exactly 1, not tested for non-zero: the row with 2 expects no buffer.
    uint32_t training_aware;
    bool buffer;
};

void PrintTo(const work_buffer_case& c, std::ostream* os) { *os << c.name; }

class WorkBuffer : public GenericTarget, public ::testing::WithParamInterface<work_buffer_case> {};

TEST_P(WorkBuffer, OnlyTrainingAwareActivationsGetOne) {
    const work_buffer_case& c = GetParam();
    // Set before build(), so the option is in place when the target is made and throughout
    // process().
    ASSERT_EQ(env.compiler.set_property(IXO_CONFIG_TRAINING_AWARE, c.training_aware), ZUN_NN_SUCCESS);
    build(c.op);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_listing temps = zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP);
    EXPECT_EQ(temps.status, ZUN_NN_SUCCESS);
    ASSERT_EQ(temps.records.size(), c.buffer ? 1u : 0u);
    if (!c.buffer) {
        return;
    }
    // Shaped like the INT16 output: 24 elements of 2 bytes, private to the target.
    const ixo_tensor& buffer = *temps.records[0];
    EXPECT_EQ(buffer.flags, 0xCu);
    EXPECT_EQ(buffer.rank, 4u);
    // Reads one entry past the rank, to check that the unused fifth dimension is zero.
    EXPECT_EQ(std::vector<uint32_t>(buffer.dims, buffer.dims + 5), (std::vector<uint32_t>{1, 2, 3, 4, 0}));
    EXPECT_EQ(buffer.desc->data_type, static_cast<uint32_t>(IXO_DT_INT16));
    EXPECT_EQ(buffer.desc->size, 48u);
    EXPECT_EQ(buffer.desc->alignment, 8u);
    EXPECT_EQ(buffer.dims_form, IXO_DIMS_FORM_PLAIN);
    EXPECT_EQ(buffer.data, nullptr);
    // Still only the input and the output: the buffer is never registered with the mapper.
    EXPECT_EQ(env.mapper.size(), 2u);
    // The layer's inputs list it after the input record.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records.size(), 2u);
}

// The tanh rows hold the operator fixed and vary the option, while the relu row shows that the
// option alone is not enough.
INSTANTIATE_TEST_SUITE_P(Generic, WorkBuffer,
                         ::testing::Values(work_buffer_case{"tanh_training", TANH, 1, true},
                                           work_buffer_case{"sqrt_training", SQRT, 1, true},
                                           work_buffer_case{"exp_training", EXP, 1, true},
                                           work_buffer_case{"logsoftmax_training", LOGSOFTMAX, 1, true},
                                           work_buffer_case{"relu_training", RELU, 1, false},
                                           work_buffer_case{"tanh_inference", TANH, 0, false},
                                           work_buffer_case{"tanh_option_2", TANH, 2, false}),
                         zun_test_row_name());

TEST_F(GenericTarget, WorkBufferOfAnOutputWithoutCodeIsFloat) {
    build(TANH, {kInt16Map}, {{3, 5}, false, ZUN_NN_DOUBLE});
    // Called directly, without process(), and the option is set only afterwards, before the
    // listing. DOUBLE has no code, so the buffer falls back to FLOAT32: 3 * 5 = 15 elements of 4
    // bytes make 60, where doubles would need 120.
    ASSERT_EQ(target->allocate_temp_buffer(), ZUN_NN_SUCCESS);
    ASSERT_EQ(env.compiler.set_property(IXO_CONFIG_TRAINING_AWARE, 1), ZUN_NN_SUCCESS);
    const zun_test_listing temps = zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP);
    ASSERT_EQ(temps.records.size(), 1u);
    EXPECT_EQ(temps.records[0]->desc->data_type, static_cast<uint32_t>(IXO_DT_FLOAT32));
    EXPECT_EQ(temps.records[0]->desc->size, 60u);
}

TEST_F(GenericTarget, WorkBufferNeedsAnOutputTensor) {
    build(TANH);
    // Detached after build(), so the layer is made normally and only the buffer's shape and type
    // have no source.
    graph["op"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                                             [&] { EXPECT_EQ(target->allocate_temp_buffer(), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(zun_test::has_text(log, "output tensor is null")) << log;
}

TEST_F(GenericTarget, CleanupReleasesLayerAndBuffer) {
    ASSERT_EQ(env.compiler.set_property(IXO_CONFIG_TRAINING_AWARE, 1), ZUN_NN_SUCCESS);
    build(TANH);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    target->cleanup();
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // Listing stays possible after cleanup(): the lists are emptied together with the layer and
    // buffer, so no entry points at a released record.
    EXPECT_TRUE(zun_test_list_records(*target, 15).records.empty());
}

}  // namespace
