/*
 * Checks how a batch normalization node is lowered to a bare 16-byte layer header and a set of
 * tensor records. Each test builds a small graph, runs process(), and then looks at the records in
 * the mapper, the listing by kind or the generated bytes. Data, scale, bias and output go through
 * the mapper; in a training-aware compile inputs 3 and 4 join them, and the target itself owns
 * their records unless another node has mapped them. That setting therefore has to be made before
 * process(), and cleanup() may free the target's own records but not the mapper's.
 */
#include "lowering/targets/zun_nn_target_ixo_batchnorm.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"
#include "tests/lowering/targets/zun_test_op_target.h"

namespace {

// Shows up in the expected header as the little-endian bytes 04 00.
constexpr int16_t kIndex = 4;

const zun_test_operand kData = {{1, 4, 2, 2}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, 0)};
// Four values, one for each of the four channels in the data shape {1, 4, 2, 2}.
const zun_test_operand kParameter = {{4}, true, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.25f, 0)};

// A BATCHNORM "op" with the data from a graph input ("p0") and `parameters`
// constant parameters ("p1" ...), lowered at index 4.
class BatchNormTarget : public zun_test_op_target<zun_nn_target_ixo_batchnorm> {
protected:
    // `mapped`: the data input's record was made by its producer first.
    void build(int parameters = 4, bool mapped = true) {
        // Port 0 is the data and the parameters follow from port 1, so build(2) stops at input 2
        // and leaves out the two training-aware inputs.
        std::vector<zun_test_operand> inputs = {kData};
        inputs.insert(inputs.end(), static_cast<size_t>(parameters), kParameter);
        build_op(BATCHNORM, inputs, kData, kIndex, mapped);
    }
    // A failed assertion in this helper ends the helper alone; the calling test runs on, with the
    // failure recorded.
    void training_aware() { ASSERT_EQ(env.compiler.set_property(IXO_CONFIG_TRAINING_AWARE, 1), ZUN_NN_SUCCESS); }
    // The records the mapper holds for the node's input ports, then output.
    std::vector<ixo_tensor*> mapped_ports(const std::vector<int>& ports) const {
        std::vector<ixo_tensor*> records;
        for (int port : ports) {
            // A tensor without a record yields null here, so a missing mapping shows up as a
            // difference from the listing.
            records.push_back(port < 0 ? mapped(output()) : mapped(input(port)));
        }
        return records;
    }
};

TEST_F(BatchNormTarget, LayerIsTheSixteenByteHeader) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // Code 14, size 16, no flags, index 4, variant 0: the size equals the header, so no body
    // follows.
    EXPECT_EQ(code.bytes, zun_hex("0e000000 10000000 00000000 0400 00 00"));
}

TEST_F(BatchNormTarget, ParametersAreConstantsAndTheOutputKeepsOnlyItsBufferBits) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(mapped(input(1))->flags, IXO_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(mapped(input(2))->flags, IXO_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(mapped(output())->flags, IXO_TENSOR_FLAG_BUFFER);
    // Inputs 3 and 4 are lowered only in a training-aware compile.
    EXPECT_EQ(mapped(input(3)), nullptr);
    EXPECT_EQ(mapped(input(4)), nullptr);
}

TEST_F(BatchNormTarget, PersistentOutputRecordIsFlagged0x84) {
    build();
    // Set before process(), because the record's flags are taken when the record is made.
    output()->flag() |= ZUN_NN_TENSOR_FLAG_PERSISTENT;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(mapped(output())->flags, 0x84u);
}

TEST_F(BatchNormTarget, ParametersMappedByAnotherNodeAreReused) {
    build();
    ixo_tensor* scale = env.map_output(*graph["p1"]);
    ixo_tensor* bias = env.map_output(*graph["p2"]);
    ASSERT_NE(scale, nullptr);
    ASSERT_NE(bias, nullptr);
    // Counted after the two mappings above, so that the difference measures process() by itself.
    const int adds = env.mapper.add_calls();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(env.mapper.add_calls(), adds + 1);  // the output only
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records, (std::vector<ixo_tensor*>{scale, bias}));
}

TEST_F(BatchNormTarget, UnloweredDataInputGives1AfterTheOtherRecordsWereMade) {
    build(4, false);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_FAILED);
    // A missing data record doesn't stop the work early: the failure is returned after the other
    // records and the layer exist, so callers can't take an error to mean that nothing was made.
    EXPECT_EQ(env.mapper.size(), 3u);  // both parameters and the output
    EXPECT_NE(mapped(output()), nullptr);
    EXPECT_NE(target->get_ixo_layer(), nullptr);
}

TEST_F(BatchNormTarget, TrainingAwareWithoutInput3Gives5AfterEverythingElse) {
    // Scale and bias are present, so the plain part of the lowering succeeds and the refusal comes
    // from the training-aware part.
    build(2);
    training_aware();
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    EXPECT_NE(mapped(output()), nullptr);
    EXPECT_NE(target->get_ixo_layer(), nullptr);
}

// ---- the listing, plain and training-aware ----

struct listing_case {
    const char* name;
    bool training_aware;
    // A bit set of record kinds: 7 asks for inputs, weights and output, and leaves out the
    // temporaries, whose bit is 8.
    uint32_t kinds;
    std::vector<int> ports;  // input ports in listing order; -1 for the output
};

void PrintTo(const listing_case& c, std::ostream* os) { *os << c.name; }

class BatchNormListing : public BatchNormTarget, public ::testing::WithParamInterface<listing_case> {};

TEST_P(BatchNormListing, ListsTheRecordsInSlotOrder) {
    const listing_case& c = GetParam();
    build();
    if (c.training_aware) {
        training_aware();
        // Mapped by their producers, so the listing can be told apart.
        ASSERT_NE(env.map_output(*graph["p3"]), nullptr);
        ASSERT_NE(env.map_output(*graph["p4"]), nullptr);
    }
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_listing listing = zun_test_list_records(*target, c.kinds);
    EXPECT_EQ(listing.status, ZUN_NN_SUCCESS);
    // Compares pointers in order, so the listing must hold the mapper's very records and not equal
    // copies.
    EXPECT_EQ(listing.records, mapped_ports(c.ports));
}

INSTANTIATE_TEST_SUITE_P(TargetIxo, BatchNormListing,
                         ::testing::Values(listing_case{"plain_7", false, 7, {0, 1, 2, -1}},
                                           listing_case{"plain_temporaries", false, IXO_TENSOR_KIND_TEMP, {}},
                                           listing_case{"training_aware_7", true, 7, {0, 1, 2, 3, 4, -1}},
                                           listing_case{"training_aware_weights", true, IXO_TENSOR_KIND_WEIGHT,
                                                        {1, 2, 3, 4}}),
                         zun_test_row_name());

TEST_F(BatchNormTarget, TrainingAwareParametersAreTheTargetsOwnUnlessMapped) {
    build();
    training_aware();
    // Just one of the two training-aware parameters is mapped, so the same run covers a shared
    // record and one the target makes for itself.
    ixo_tensor* mean = env.map_output(*graph["p3"]);
    ASSERT_NE(mean, nullptr);
    const size_t before = env.mapper.size();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::vector<ixo_tensor*> weights = zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records;
    ASSERT_EQ(weights.size(), 4u);
    // Weights are listed from port 1, so slot 2 is input 3 and slot 3 is input 4.
    EXPECT_EQ(weights[2], mean);
    ASSERT_NE(weights[3], nullptr);
    EXPECT_EQ(weights[3]->flags, IXO_TENSOR_FLAG_CONSTANT);
    // The record for input 4 exists in the listing but not in the mapper, which is why the target
    // has to free it.
    EXPECT_EQ(mapped(input(4)), nullptr);
    EXPECT_EQ(env.mapper.size(), before + 3);  // scale, bias, output
    // A second pass and a cleanup free the records made here, never the
    // mapper's (the sanitizer build catches a leak or a double free).
    EXPECT_EQ(target->process_training_aware(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // After cleanup() the target no longer refers to its input record, and asking for it is an
    // error, not an empty list.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).status, ZUN_NN_ERR_INVALID);
}

TEST_F(BatchNormTarget, MissingRecordsAndPortsAreRefused) {
    build(1);
    // The missing port is noticed before a layer is made, unlike the missing training-aware input,
    // which is noticed after it.
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);  // no input 2
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).status, ZUN_NN_ERR_INVALID);
    // Kind 8 asks for nothing, so nothing can be missing.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP).status, ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_ERR_INVALID);
    // Without a layer no bytes may be written, not even a header.
    EXPECT_TRUE(code.bytes.empty());
}

TEST_F(BatchNormTarget, HasNoMemoryOfItsOwn) {
    build();
    // Start values other than 0 show that the call writes both results.
    uint32_t first = 7;
    uint32_t second = 7;
    EXPECT_EQ(target->get_mem_size(first, second), ZUN_NN_SUCCESS);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
}

}  // namespace
