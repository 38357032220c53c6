/*
 * Checks the 32-byte layer a SOFTMAX node is lowered to, the tensor records made beside it, and
 * how much of both remains when a step fails. The node's property record supplies the two
 * requantization triples and the axis, so it has to be edited between build() and process(). The
 * failing cases also pin the order inside process(): the layer is allocated before the axis is
 * checked, and a missing input record is reported only after the other records are made.
 */
#include "lowering/targets/zun_nn_target_ixo_softmax.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"
#include "tests/lowering/targets/zun_test_op_target.h"

namespace {

constexpr int16_t kIndex = 2;

// The scales 0.5 and 1 / 256 do not reach the layer: with the default properties it still gets
// multipliers 1, offsets 0 and shifts 0.
const zun_test_operand kData = {{1, 2, 3, 10}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, 0)};
const zun_test_operand kOut = {{1, 2, 3, 10}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 1.0f / 256, 0)};

// The 32 bytes: header (op code 32, 32 bytes, variant 2) and the body.
std::string softmax_layer(const zun_le& body) { return zun_test_layer_header(32, 32, 2, kIndex).raw(body.bytes).bytes; }

// A SOFTMAX "op" with the data from a graph input ("p0") and, when asked,
// the two 32-bit buffers put on inputs 1 and 2; lowered at index 2.
class SoftmaxTarget : public zun_test_op_target<zun_nn_target_ixo_softmax> {
protected:
    // With mapped false the input has no tensor record and process() fails on it. The buffers must
    // be on the node before process(), which makes their records.
    void build(bool mapped = true, bool buffers = false) {
        build_op(SOFTMAX, {kData}, kOut, kIndex, mapped);
        if (buffers) {
            input32 = zun_test_put_buffer(node(), 1, "input32", ZUN_NN_INT32, kData.shape);
            output32 = zun_test_put_buffer(node(), 2, "output32", ZUN_NN_INT32, kData.shape);
            ASSERT_NE(input32, nullptr);
            ASSERT_NE(output32, nullptr);
        }
    }
    // The cast is to a reference, so a node with another kind of record throws std::bad_cast
    // instead of giving a null pointer.
    zun_nn_softmax_properties& properties() const { return dynamic_cast<zun_nn_softmax_properties&>(*node().properties()); }

    zun_nn_tensor* input32 = nullptr;
    zun_nn_tensor* output32 = nullptr;
};

TEST_F(SoftmaxTarget, DefaultTriplesAndLastAxis) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // Multipliers 1 and 1, offsets 0 and 0, shifts 0 and 0, axis -1 as 3.
    EXPECT_EQ(code.bytes, softmax_layer(zun_le().raw(zun_hex("0100 0100 0000 0000 00 00 03 0000000000"))));
}

// ---- what the property record becomes in the layer ----

struct requant_case {
    const char* name;
    std::function<void(zun_nn_softmax_properties&)> edit;
    int status;
    std::string body;  // bytes 16 to 31; empty when refused
};

void PrintTo(const requant_case& c, std::ostream* os) { *os << c.name; }

class SoftmaxRequant : public SoftmaxTarget, public ::testing::WithParamInterface<requant_case> {};

TEST_P(SoftmaxRequant, TriplesKeepTheirLowBits) {
    const requant_case& c = GetParam();
    build();
    c.edit(properties());
    EXPECT_EQ(target->process(), c.status);
    if (c.body.empty()) {
        return;
    }
    EXPECT_EQ(zun_test_generate(*target).bytes, softmax_layer(zun_le().raw(c.body)));
}

// Negative axes count from the end of the four dimensions: -4 + 4 = 0 is written, -5 + 4 = -1 is
// refused. Upwards the limit is what one byte holds, not the rank: 255 is written as ff and 256 is
// refused.
INSTANTIATE_TEST_SUITE_P(
    TargetIxo, SoftmaxRequant,
    ::testing::Values(
        // 70000 = 0x11170: its low 16 bits are 4464 (0x1170).
        requant_case{"multiplier_70000", [](zun_nn_softmax_properties& p) { p.input_requant().scale = 70000; }, 0,
                     zun_hex("7011 0100 0000 0000 00 00 03 0000000000")},
        requant_case{"both_triples",
                     [](zun_nn_softmax_properties& p) {
                         // A triple lists multiplier, shift, offset, while the layer groups both
                         // multipliers, both offsets, then both shifts. So 300 becomes 2c01,
                         // 0x12345 keeps 0x2345 as 4523, -3 becomes fdff, 70000 keeps 0x1170 as
                         // 7011, and the shifts -1 and 9 end as ff and 09.
                         p.input_requant() = {300, -1, -3};
                         p.output_requant() = {0x12345, 9, 70000};
                         p.axis() = 1;
                     },
                     0, zun_hex("2c01 4523 fdff 7011 ff 09 01 0000000000")},
        requant_case{"axis_0", [](zun_nn_softmax_properties& p) { p.axis() = 0; }, 0,
                     zun_hex("0100 0100 0000 0000 00 00 00 0000000000")},
        requant_case{"axis_m4", [](zun_nn_softmax_properties& p) { p.axis() = -4; }, 0,
                     zun_hex("0100 0100 0000 0000 00 00 00 0000000000")},
        requant_case{"axis_255", [](zun_nn_softmax_properties& p) { p.axis() = 255; }, 0,
                     zun_hex("0100 0100 0000 0000 00 00 ff 0000000000")},
        requant_case{"axis_m5", [](zun_nn_softmax_properties& p) { p.axis() = -5; }, ZUN_NN_ERR_INVALID, ""},
        requant_case{"axis_256", [](zun_nn_softmax_properties& p) { p.axis() = 256; }, ZUN_NN_ERR_INVALID, ""}),
    zun_test_row_name());

// The output record is made after the axis check, the layer before it, so a non-null layer does
// not mean that process() succeeded.
TEST_F(SoftmaxTarget, RefusedAxisKeepsTheLayerButMakesNoRecord) {
    build();
    properties().axis() = -5;
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    EXPECT_NE(target->get_ixo_layer(), nullptr);
    EXPECT_EQ(mapped_output(), nullptr);
}

TEST_F(SoftmaxTarget, AbsentBuffersKeepTheirSlots) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_listing temporaries = zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP);
    EXPECT_EQ(temporaries.status, ZUN_NN_SUCCESS);
    // A missing buffer is listed as a null record rather than left out, so code that walks the
    // list must expect nulls.
    EXPECT_EQ(temporaries.records, (std::vector<ixo_tensor*>{nullptr, nullptr}));
    EXPECT_TRUE(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records.empty());
}

TEST_F(SoftmaxTarget, BuffersAreListedBetweenInputAndOutput) {
    build(true, true);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    ASSERT_NE(mapped(input32), nullptr);
    ASSERT_NE(mapped(output32), nullptr);
    EXPECT_EQ(mapped(input32)->flags, IXO_TENSOR_FLAG_BUFFER);
    // The mask 15 takes in input, temporary and output records and returns them in one list, in
    // slot order.
    EXPECT_EQ(zun_test_list_records(*target, 15).records,
              (std::vector<ixo_tensor*>{mapped_input(0), mapped(input32), mapped(output32), mapped_output()}));
}

TEST_F(SoftmaxTarget, UnloweredInputGives1AfterTheLayerAndTheOtherRecords) {
    build(false, true);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_FAILED);
    EXPECT_NE(target->get_ixo_layer(), nullptr);
    EXPECT_NE(mapped(input32), nullptr);
    EXPECT_NE(mapped(output32), nullptr);
    EXPECT_NE(mapped_output(), nullptr);
    // Listing an input without a record fails, unlike an absent buffer, which gives null and
    // success.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).status, ZUN_NN_ERR_INVALID);
}

TEST_F(SoftmaxTarget, RefusedOutputRecordIsReportedAndKept) {
    build();
    // The refusal is tied to the output's id and set before process(), so only the output's
    // registration fails.
    env.mapper.refuse_adds_for(output()->id());
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // The target keeps the refused record alive for as long as it lists it.
    const zun_test_listing outputs = zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT);
    EXPECT_EQ(outputs.status, ZUN_NN_SUCCESS);
    // Ends the test here if the list is empty, before records[0] is read.
    ASSERT_EQ(outputs.records.size(), 1u);
    EXPECT_EQ(outputs.records[0]->flags, IXO_TENSOR_FLAG_BUFFER);
}

TEST_F(SoftmaxTarget, NothingToWriteBeforeProcessingOrAfterCleanup) {
    build();
    EXPECT_EQ(zun_test_generate(*target).status, ZUN_NN_ERR_INVALID);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // After cleanup() generating fails just as it did before process(), and nothing reaches the
    // stream.
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(code.bytes.empty());
}

}  // namespace
