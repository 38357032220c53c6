/*
 * Checks the layer records that the framer and flow-control targets build from a graph node, and
 * the status codes they return on bad input. One fixture template serves both: build() makes a
 * one-operator graph and a target in a shared lowering environment, a test then edits the node's
 * properties or ports, and process() turns them into a layer. The outcome is read back as
 * generated bytes and listed tensor records, so edits belong between build() and process().
 */
#include "lowering/targets/zun_nn_target_ixo_framer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_framer_properties.h"
#include "ir/zun_nn_incremental_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_flow_control.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

const zun_test_operand kStream = {
    {1, 1, 1, 160}, false, ZUN_NN_INT16, zun_test_quant(ZUN_NN_QUANT_TF16, 1.0f / 1024, 0)};

// A framer or flow-control node on a mapped INT16 stream.
template <class Target>
class StreamTarget : public ::testing::Test {
protected:
    // The graph has a producer p0 and the node op; index 5 is the last number in the expected
    // headers. p0's record is already mapped on return, so input can be fetched before process()
    // runs.
    void build(zun_nn_op_type op) {
        target = env.template single_op_target<Target>(graph, op, {kStream}, kStream, 5);
        ASSERT_NE(target, nullptr);
        input = env.record_of(*graph["p0"]);
    }
    // Looked up on each call, because the output's record reaches the mapper only during
    // process(). Null if the mapper refused it.
    ixo_tensor* output() const { return env.record_of(*graph["op"]); }

    zun_test_lowering env;
    zun_test_graph graph;
    ixo_tensor* input = nullptr;
    std::unique_ptr<Target> target;
};

using FramerTarget = StreamTarget<zun_nn_target_ixo_framer>;
using FlowControlTarget = StreamTarget<zun_nn_target_ixo_flow_control>;

// 0xFFFF and 0xFF: the widest values the record's frame pad and dimension
// fields hold.
TEST_F(FramerTarget, LayerHoldsTheFramerRecord) {
    build(FRAMER);
    auto& framer = dynamic_cast<zun_nn_framer_properties&>(*graph["op"]->properties());
    framer.width() = 400;
    framer.stride() = 160;
    framer.transpose() = true;
    framer.block_mode() = zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_1;
    framer.frame_pad() = 0xFFFF;
    framer.dim_index() = 0xFF;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // Transpose and block mode each take a full 32-bit word. Four words, the 16-bit pad and the
    // 8-bit dimension make 19 bytes, and five zero bytes bring the body to 24.
    EXPECT_EQ(code.bytes, zun_test_layer_header(23, 40, 1, 5)
                              .u32(400)
                              .u32(160)
                              .u32(1)
                              .u32(1)
                              .u16(0xFFFF)
                              .u8(0xFF)
                              .raw(std::string(5, '\0'))
                              .bytes);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records, std::vector<ixo_tensor*>{input});
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{output()});
    // Both start at 1, so values left untouched would add up to 2 and fail.
    uint32_t first = 1;
    uint32_t second = 1;
    EXPECT_EQ(target->get_mem_size(first, second), ZUN_NN_SUCCESS);
    EXPECT_EQ(first + second, 0u);
}

// Stored cut, 0x12345 would read 0x2345 and 0x102 would read 2.
TEST_F(FramerTarget, AValuePastItsFieldIsRefusedByName) {
    // The rows pass the pad's upper limit, the dimension's upper limit and the pad's lower limit:
    // -1 fits the signed property but not the unsigned field.
    for (const auto& [pad, dim] : {std::pair<int32_t, int32_t>{0x12345, 0}, {0, 0x102}, {-1, 0}}) {
        build(FRAMER);
        auto& framer = dynamic_cast<zun_nn_framer_properties&>(*graph["op"]->properties());
        framer.frame_pad() = pad;
        framer.dim_index() = dim;
        const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
            EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED);
        });
        // The message carries the uncut values in decimal, so 0x12345 appears as 74565.
        EXPECT_TRUE(zun_test::has_text(log, "refused: its framer record holds a frame pad up to 65535 and a "
                                            "dimension up to 255 (frame pad " +
                                                std::to_string(pad) + ", dimension " + std::to_string(dim) + ")"))
            << log;
    }
}

TEST_F(FramerTarget, ARefusedOutputRegistrationDoesNotFailTheLayer) {
    build(FRAMER);
    // Refusal starts after build() has mapped p0, so it hits only what process() adds: the
    // output's record.
    env.mapper.refuse_adds(true);
    EXPECT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_NE(target->get_ixo_layer(), nullptr);
    // The unregistered record is the target's own and still listed.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records.size(), 1u);
    EXPECT_EQ(output(), nullptr);
}

TEST_F(FramerTarget, AnUnmappedInputGives1) {
    build(FRAMER);
    // The second environment has its own mapper without p0's record, while the node is the one
    // already built. The target does not make the missing input record itself.
    zun_test_lowering other;
    auto unmapped = other.make_target<zun_nn_target_ixo_framer>(*graph["op"]);
    EXPECT_EQ(unmapped->process(), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(unmapped->get_ixo_layer(), nullptr);
}

TEST_F(FlowControlTarget, LayerHoldsDelayAndStride) {
    build(FLOW_CONTROL);
    auto& incremental = dynamic_cast<zun_nn_incremental_properties&>(*graph["op"]->properties());
    ASSERT_EQ(incremental.set_delay(3), ZUN_NN_SUCCESS);
    ASSERT_EQ(incremental.set_stride(2), ZUN_NN_SUCCESS);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The body is delay, then stride. The unequal values 3 and 2 would expose a swap.
    EXPECT_EQ(zun_test_generate(*target).bytes, zun_test_layer_header(68, 24, 0, 5).u32(3).u32(2).bytes);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records, std::vector<ixo_tensor*>{input});
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{output()});
}

TEST_F(FlowControlTarget, AMissingOutputTensorIsRefused) {
    build(FLOW_CONTROL);
    graph["op"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // Called directly as well, which shows that this step checks the output tensor itself.
    EXPECT_EQ(target->populate_flow_control(), ZUN_NN_ERR_INVALID);
}

}  // namespace
