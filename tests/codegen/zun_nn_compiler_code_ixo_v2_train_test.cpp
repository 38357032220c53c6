/*
 * Runs the training stage and then the writer on small fixture models and compares the produced
 * bytes with values worked out by hand. Most tests go through compile_one_layer, which builds a
 * model from a JSON config, runs the stage and compiles only if the stage succeeded, because the
 * writer reads the gradients, states and records that the stage holds. Tests of failures and of
 * single steps drive the stage or writer themselves, so that they can alter state between the two
 * or call one build method alone. The expected tensor indices follow the order of gathering,
 * constants first and scratch tensors after them.
 */
#include "codegen/zun_nn_compiler_code_ixo_v2_train.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "codegen/zun_nn_ixo_buf.h"
#include "ir/zun_nn_logging.h"
#include "tests/codegen/ixo_train_config_test_util.h"
#include "tests/codegen/zun_test_training_fixture.h"
#include "tests/common/zun_test_helper_nodes.h"

namespace {

using ixo_train_test::five_keys;
using bytes = std::vector<uint8_t>;

// The three fractions are exact in binary floating point and differ from each other, so two
// swapped fields would change the bytes. The section stores weight_decay before dampening, unlike
// the order here.
const char kSgdOptions[] = R"("lr": 0.5, "momentum": 0.25, "dampening": 0.125, "weight_decay": 0, "nesterov": true)";

// A range past the end gives an empty vector, so a truncated section shows up as a failed
// comparison and not as a read out of bounds.
bytes slice(const bytes& all, size_t offset, size_t length) {
    if (offset + length > all.size()) {
        return {};
    }
    return bytes(all.begin() + static_cast<std::ptrdiff_t>(offset),
                 all.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Reads little-endian: 0D 00 00 00 gives 13. Out of range it returns 0, so an expected value of 0
// would not prove that the bytes exist.
uint32_t u32_at(const bytes& all, size_t offset) {
    const bytes b = slice(all, offset, 4);
    // Each byte is widened to uint32_t before the shift; a plain uint8_t would be promoted to int,
    // and a top byte of 0x80 or more would reach the sign bit.
    return b.empty() ? 0 : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The one-layer model with `config`, the stage run and the writer compiled.
struct compiled {
    std::unique_ptr<zun_test_training_model> t;
    zun_test_one_layer_records r;
    // Stays -1 when the model could not be built, so a test that asserts success on the status
    // also stops before using a null model.
    int status = -1;
    std::string printed;
};

// With `temporary`, conv's target also lists a work buffer of no IR tensor.
compiled compile_one_layer(const std::string& config, bool temporary = false) {
    compiled c;
    c.t = zun_test_one_layer_training(config, c.r);
    if (c.t == nullptr) {
        return c;
    }
    // The buffer has to be listed before the stage runs, since the expected bytes also include a
    // gradient for it.
    if (temporary) {
        c.t->model.target("conv").list(IXO_TENSOR_KIND_TEMP) = {
            c.t->model.loose_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_TEMPORARY)};
    }
    c.printed = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&c] {
        c.status = c.t->run_training();
        // The writer runs only after a successful stage, so the status is that of the first step
        // that failed.
        if (c.status == ZUN_NN_SUCCESS) {
            c.status = c.t->writer->compile(*c.t->model.graph.graph);
        }
    });
    return c;
}

// ---- the whole section ----------------------------------------------------------------------

TEST(TrainingWriter, OneLayerSgdSectionMatchesTheHandWorkedBytes) {
    // The section is 120 bytes: 40 of fixed fields, 8 of padded model bytes, a 32-byte name
    // record, a 24-byte state entry and a 16-byte layer entry. Each variable part ends on a
    // multiple of 8.
    compiled c = compile_one_layer(five_keys("SGD", kSgdOptions, kZunTestSgdW, "0a0b0c", R"("w": "fc")"));
    ASSERT_NE(c.t, nullptr);
    ASSERT_EQ(c.status, ZUN_NN_SUCCESS) << c.printed;
    // Tensor index: constants w 0, momentum 1; scratch in 2, grad(in) 3,
    // conv 4, grad(conv) 5, grad(w) 6. Training list: w.
    const bytes expected = {
        0x01, 0x00, 0x00, 0x00,                          // SGD
        0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3E,  // lr 0.5, momentum 0.25
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3E,  // weight_decay 0, dampening 0.125
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // nesterov, reserved
        0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // M 3, Mp 8
        0x01, 0x00, 0x01, 0x00,                          // R 1, T 1
        0x0A, 0x0B, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,  // model bytes, padding
        // record: layer 0, port 1, sub-index 0, L 3, "fc"
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x66, 0x63, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        // state entry of w: step 0, S 1, the momentum's index 1
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        // conv: A 2, B 1, A 2; gradients of in, w; of conv; training indices of in, w
        0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x06, 0x00, 0x05, 0x00, 0xFF, 0xFF, 0x00, 0x00,  //
    };
    zun_test_open_train_writer& writer = *c.t->writer;
    EXPECT_EQ(writer.mTrainingBuffer, expected);

    // The section bytes are checked again inside the finished binary, which shows that the section
    // table points at them.
    const bytes binary = zun_test_binary_of(c.t->model.compiler.bin_info);
    ASSERT_FALSE(binary.empty());
    EXPECT_EQ(u32_at(binary, 12), 2u);  // training model
    EXPECT_EQ(u32_at(binary, 28), 6u);  // sections
    const uint32_t types[] = {IXO_SECTION_GRAPH,     IXO_SECTION_TENSOR_META, IXO_SECTION_LAYER_IO,
                              IXO_SECTION_EXEC_TABLE, IXO_SECTION_TENSOR_DATA, IXO_SECTION_TRAINING};
    // The section table starts at byte 40 with 16 bytes per entry: type first, size at +4, offset
    // at +8. The training entry is number 5, so it starts at 120, with its size at 124 and its
    // offset at 128.
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(u32_at(binary, 40 + 16 * i), types[i]) << "entry " << i;
    }
    const uint32_t size = u32_at(binary, 40 + 16 * 5 + 4);
    const uint32_t offset = u32_at(binary, 40 + 16 * 5 + 8);
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(offset % 16, 0u);
    EXPECT_EQ(slice(binary, offset, size), expected);
    // The tensor meta section counts 2 constants and 5 scratch tensors.
    const uint32_t meta = u32_at(binary, 40 + 16 * 1 + 8);
    EXPECT_EQ(u32_at(binary, meta), 7u);
    EXPECT_EQ(u32_at(binary, meta + 16), 2u);
    EXPECT_EQ(u32_at(binary, meta + 20), 5u);
}

TEST(TrainingWriter, AdamEntriesCarryTheStepAndBothMomentsFirstExpAvg) {
    compiled c = compile_one_layer(five_keys("ADAM", R"("lr": 0.5)", kZunTestAdamW));
    ASSERT_NE(c.t, nullptr);
    ASSERT_EQ(c.status, ZUN_NN_SUCCESS) << c.printed;
    // Constants w 0, exp_avg 1, exp_avg_sq 2.
    const bytes entry = {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    const bytes& section = c.t->writer->mTrainingBuffer;
    EXPECT_EQ(u32_at(section, 0), 2u);
    // With no model bytes and no name records, the state entry directly follows the 40 fixed
    // bytes. It takes 8 for the step, 4 for the count, 4 of zeros and two 2-byte indices, 20 in
    // all, padded to 24.
    EXPECT_EQ(slice(section, 40, 24), entry);
    // A tensor's index is its position in this list, so the order here is what makes the entry's
    // indices 1 and 2.
    EXPECT_EQ(c.t->writer->mConstants,
              (std::vector<ixo_tensor*>{c.r.w, c.t->training->get_optim_state_tensors(c.r.w)[0],
                                        c.t->training->get_optim_state_tensors(c.r.w)[1]}));
}

// The extra work buffer is read as a third tensor. Three counts, three gradients, one output
// gradient and three training indices are ten 16-bit values, 20 bytes, which need 4 bytes of
// padding; the two-tensor entry is exactly 16 and needs none.
TEST(TrainingWriter, LayerEntryWithThreeReadTensorsIsPaddedToTwentyFourBytes) {
    compiled c = compile_one_layer(five_keys("SGD", R"("lr": 0.5)", kZunTestSgdW), true);
    ASSERT_NE(c.t, nullptr);
    ASSERT_EQ(c.status, ZUN_NN_SUCCESS) << c.printed;
    // Constants w 0, momentum 1; scratch in 2, grad(in) 3, conv 4, t 5,
    // grad(conv) 6, grad(w) 7, grad(t) 8.
    const bytes entry = {0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03, 0x00, 0x07, 0x00, 0x08, 0x00,
                         0x06, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    const bytes& section = c.t->writer->mTrainingBuffer;
    EXPECT_EQ(section.size(), 40u + 24u + 24u);
    // The layer entry starts at 40 + 24 = 64, after the single state entry. Its training indices
    // are 0xFFFF, 0, 0xFFFF, as only w is trained.
    EXPECT_EQ(slice(section, 64, 24), entry);
}

TEST(TrainingWriter, ModelBytesArePaddedToEight) {
    compiled c = compile_one_layer(five_keys("SGD", R"("lr": 0.5)", kZunTestSgdW, "0102030405060708090a0b0c0d"));
    ASSERT_NE(c.t, nullptr);
    ASSERT_EQ(c.status, ZUN_NN_SUCCESS) << c.printed;
    const bytes& section = c.t->writer->mTrainingBuffer;
    // Both lengths are stored: the true one at 28 and the padded one at 32. Here 13 bytes grow to
    // 16, and the parts after them start at 40 + 16 = 56.
    EXPECT_EQ(u32_at(section, 28), 13u);
    EXPECT_EQ(u32_at(section, 32), 16u);
    EXPECT_EQ(slice(section, 40, 16), (bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 0, 0}));
    EXPECT_EQ(section.size(), 40u + 16u + 24u + 16u);
}

// The reader no longer hands over type none; a stage that holds it anyway
// (set here after a sound read) stops the writer.
TEST(TrainingWriter, OptimizerTypeNoneStopsTheCompile) {
    // compile_one_layer does not fit here, because the optimizer type has to change between the
    // stage and the writer.
    compiled c;
    c.t = zun_test_one_layer_training(five_keys("SGD", R"("lr": 0.5)", kZunTestSgdW), c.r);
    ASSERT_NE(c.t, nullptr);
    c.printed = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&c] {
        // A failed ASSERT leaves only the lambda; the status then stays -1 and the check after the
        // lambda fails too.
        ASSERT_EQ(c.t->run_training(), ZUN_NN_SUCCESS);
        c.t->training->mOptimType = IXO_OPTIMIZER_NONE;
        c.status = c.t->writer->compile(*c.t->model.graph.graph);
    });
    EXPECT_EQ(c.status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(c.printed, "Failed to build ixo training section")) << c.printed;
    EXPECT_TRUE(c.t->writer->mTrainingBuffer.empty());
    // The five sections built before the training section stay listed, but no binary is handed to
    // the compiler.
    EXPECT_EQ(c.t->writer->mSections.size(), 5u);
    EXPECT_EQ(c.t->model.compiler.bin_info.buffer, nullptr);
}

// As the compiler runs them: both stages cleaned up (the training stage
// frees the records the writer still lists), then compiled again.
TEST(TrainingWriter, SecondCompileGivesTheSameBytes) {
    compiled c = compile_one_layer(five_keys("SGD", kSgdOptions, kZunTestSgdW, "0a0b0c", R"("w": "fc")"));
    ASSERT_NE(c.t, nullptr);
    ASSERT_EQ(c.status, ZUN_NN_SUCCESS) << c.printed;
    // These must be copies, since the second compile writes to the same writer and the same
    // compiler record.
    const bytes first_section = c.t->writer->mTrainingBuffer;
    const bytes first = zun_test_binary_of(c.t->model.compiler.bin_info);
    zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&c] {
        ASSERT_EQ(c.t->run_training(), ZUN_NN_SUCCESS);
        ASSERT_EQ(c.t->writer->compile(*c.t->model.graph.graph), ZUN_NN_SUCCESS);
    });
    // A list that was not cleared between runs would hold w twice here.
    EXPECT_EQ(c.t->writer->mTrainingTensors, (std::vector<ixo_tensor*>{c.r.w}));
    EXPECT_EQ(c.t->writer->mTrainingBuffer, first_section);
    EXPECT_EQ(zun_test_binary_of(c.t->model.compiler.bin_info), first);
}

// Both models stay alive until the end, so their records cannot share addresses. Any ordering by
// pointer value in the stage or writer could then show up as different bytes.
TEST(TrainingWriter, BytesDoNotDependOnWhereRecordsLie) {
    const std::string config = five_keys("ADAM", R"("lr": 0.5)", kZunTestAdamW, "0a", R"("w": "fc")");
    compiled first = compile_one_layer(config);
    ASSERT_EQ(first.status, ZUN_NN_SUCCESS) << first.printed;
    // Other blocks of every size in between shift the next run's records.
    std::vector<std::unique_ptr<uint8_t[]>> filler;
    for (size_t size = 8; size < 4096; size += 40) {
        filler.emplace_back(new uint8_t[size]);
    }
    // The loop makes 103 blocks of 8 to 4088 bytes. Freeing the first 51 leaves holes among live
    // blocks for the second model's allocations to land in.
    filler.erase(filler.begin(), filler.begin() + static_cast<std::ptrdiff_t>(filler.size() / 2));
    compiled second = compile_one_layer(config);
    ASSERT_EQ(second.status, ZUN_NN_SUCCESS) << second.printed;
    EXPECT_EQ(zun_test_binary_of(second.t->model.compiler.bin_info),
              zun_test_binary_of(first.t->model.compiler.bin_info));
}

// ---- gathering ----------------------------------------------------------------------------------

TEST(TrainingWriter, GatheringTakesEveryRecordOnceAndAddsGradientsAndStates) {
    zun_test_shared_weight s = zun_test_shared_weight_training(five_keys("SGD", R"("lr": 0.5)", kZunTestSgdW));
    ASSERT_NE(s.t, nullptr);
    // A work buffer both layers list, which the legacy gathering takes twice.
    ixo_tensor* work = s.t->model.loose_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_TEMPORARY);
    s.t->model.target("c1").list(IXO_TENSOR_KIND_TEMP) = {work};
    s.t->model.target("c2").list(IXO_TENSOR_KIND_TEMP) = {work};
    ASSERT_EQ(s.t->run_training(), ZUN_NN_SUCCESS);
    zun_test_open_train_writer& writer = *s.t->writer;
    // Gathering is called on its own, so the lists can be checked without building any section.
    ASSERT_EQ(writer.gather_ixo_tensors(*s.t->model.graph.graph), ZUN_NN_SUCCESS);

    const zun_nn_compiler_training_ixo& stage = *s.t->training;
    ixo_tensor* in = s.t->model.target("in").list(IXO_TENSOR_KIND_OUTPUT)[0];
    ixo_tensor* c2 = s.t->model.target("c2").list(IXO_TENSOR_KIND_OUTPUT)[0];
    ixo_tensor* momentum = stage.get_optim_state_tensors(s.w)[0];
    // The weight is shared by both layers yet appears once, and its momentum joins the constants,
    // while gradients go to scratch.
    EXPECT_EQ(writer.mConstants, (std::vector<ixo_tensor*>{s.w, momentum}));
    // Per node: its outputs, weights and temporaries, then the gradients
    // and states of those, in order of first appearance.
    EXPECT_EQ(writer.mScratch,
              (std::vector<ixo_tensor*>{in, stage.get_gradient(in), s.c1, work, stage.get_gradient(s.c1),
                                        stage.get_gradient(s.w), stage.get_gradient(work), c2,
                                        stage.get_gradient(c2)}));
    EXPECT_EQ(writer.mTrainingTensors, (std::vector<ixo_tensor*>{s.w}));
    // The result is a position in mTrainingTensors; all bits set means the tensor is not trained,
    // which also covers null.
    EXPECT_EQ(writer.find_optim_pos(s.w), 0u);
    EXPECT_EQ(writer.find_optim_pos(in), 0xFFFFFFFFu);
    EXPECT_EQ(writer.find_optim_pos(nullptr), 0xFFFFFFFFu);
}

TEST(TrainingWriter, WithoutTrainingStageGatheringFails) {
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training("", r);
    ASSERT_NE(t, nullptr);
    // The fixture's own writer is bypassed for one built with a null stage, which must end in an
    // error status.
    zun_nn_compiler_code_ixo_v2_train writer(t->model.compiler, nullptr);
    int status = -1;
    const std::string printed = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                                                 [&] { status = writer.compile(*t->model.graph.graph); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(printed, "Failed to gather ixo tensors"));
}

TEST(TrainingWriter, LayerFlagFailureIsReportedAsModelInfo) {
    zun_test_one_layer_records r;
    auto t = zun_test_one_layer_training(five_keys("SGD", R"("lr": 0.5)", kZunTestSgdW), r);
    ASSERT_NE(t, nullptr);
    // Without a target for conv the writer stops while collecting model info. The training stage
    // is not run in this test, so the failure does not depend on its results.
    t->model.compiler.targets.erase(t->model.graph["conv"]);
    int status = -1;
    const std::string printed = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                                                 [&] { status = t->writer->compile(*t->model.graph.graph); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(printed, "Failed to gather ixo model info"));
}

// ---- records and limits --------------------------------------------------------------------

struct record_case {
    const char* name;
    ixo_train2infer_tensor_info info;
    bytes expected;
};
// GoogleTest finds this overload by argument type and prints the case name instead of a raw dump
// of the struct.
void PrintTo(const record_case& c, std::ostream* os) { *os << c.name; }

ixo_train2infer_tensor_info info_of(uint16_t layer, uint8_t port, int32_t sub_index, const std::string& name) {
    ixo_train2infer_tensor_info info;
    info.layer_index = layer;
    info.port = port;
    info.sub_index = sub_index;
    info.name = name;
    // The length counts the terminating zero, so "abcde" gives 6.
    info.name_length = static_cast<int32_t>(name.size() + 1);
    return info;
}

// A record is 24 fixed bytes plus the name with its terminator, padded to 8. Five characters take
// 6, padded to 8, for 32 bytes in all; eight take 9, padded to 16, for 40. The second case also
// shows the byte order of a two-byte layer index and a negative sub-index.
const record_case kRecordCases[] = {
    {"five_characters",
     info_of(3, 2, 4, "abcde"),
     {0x03, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'a',  'b',  'c',  'd',  'e',  0x00, 0x00, 0x00}},
    {"eight_characters",
     info_of(0x0102, 0, -1, "abcdefgh"),
     {0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'a',  'b',  'c',  'd',
      'e',  'f',  'g',  'h',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

class TrainingRecords : public ::testing::TestWithParam<record_case> {};

TEST_P(TrainingRecords, AreWrittenWithTheirNameAndPadding) {
    zun_test_codegen_compiler compiler;
    zun_test_open_training stage(compiler, "", nullptr);
    stage.mTrain2InferInfos.push_back(GetParam().info);
    zun_nn_compiler_code_ixo_v2_train writer(compiler, &stage);
    // Declared before the buffer and stream that write into it, so it is destroyed after them.
    bytes written;
    zun_nn_ixo_buf buffer(written);
    std::ostream stream(&buffer);
    EXPECT_EQ(writer.build_ixo_train2infer_tensor_infos(stream), ZUN_NN_SUCCESS);
    EXPECT_EQ(written, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Names, TrainingRecords, ::testing::ValuesIn(kRecordCases), ixo_train_test::by_name());

// The record count is a 16-bit field, so 65536 would be stored as 0.
TEST(TrainingWriter, MoreThan65535RecordsAreRefused) {
    zun_test_codegen_compiler compiler;
    zun_test_open_training stage(compiler, "", nullptr);
    // A valid type is needed, because type none is refused with a different status.
    stage.mOptimType = IXO_OPTIMIZER_SGD;
    stage.mTrain2InferInfos.resize(65536, info_of(0, 0, 0, "x"));
    zun_test_open_train_writer writer(compiler, &stage);
    int status = -1;
    zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = writer.build_ixo_training_section(); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    // A refused section leaves neither partial bytes nor an entry in the section list.
    EXPECT_TRUE(writer.mTrainingBuffer.empty());
    EXPECT_TRUE(writer.mSections.empty());
}

}  // namespace
