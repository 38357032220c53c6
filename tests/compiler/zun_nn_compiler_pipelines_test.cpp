/*
 * Pins down which stages zun_nn_compiler_pipelines::collect appends to a compiler for a given set
 * of properties. The parameterized test sets a row's properties on a fresh open_compiler, runs the
 * collection, then compares the status, the stage names in order and, where the row asks for it, a
 * log line. The PipelinesWiring tests look past the names, at the classes and flags of single
 * stages, the pointers between training stages and what the compiler answers afterwards.
 * Properties must be set before the collection, because they choose the pipeline.
 */
#include "compiler/zun_nn_compiler_pipelines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codegen/zun_nn_compiler_code_ixo_v2.h"
#include "codegen/zun_nn_compiler_code_ixo_v2_train.h"
#include "codegen/zun_nn_compiler_training_ixo.h"
#include "compiler/stages/zun_nn_compiler_inplace_ixo.h"
#include "compiler/stages/zun_nn_compiler_inplace_train_ixo.h"
#include "compiler/stages/zun_nn_compiler_merge_dup_data.h"
#include "compiler/stages/zun_nn_compiler_target_ixo.h"
#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_status.h"
#include "memory/zun_nn_compiler_mem_ixo.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_pipeline_stages.h"

namespace {

using names = std::vector<std::string>;

// The compiler exposing what a pipeline built.
class open_compiler : public zun_nn_compiler_ixo {
public:
    // Names come out in pipeline order, so one vector comparison checks order, count and spelling
    // together. An empty slot becomes "<null>" and shows up as a mismatch instead of a crash.
    names stage_names() const {
        names out;
        for (const auto& stage : stages()) {
            out.push_back(stage ? stage->name() : "<null>");
        }
        return out;
    }
    template <typename Stage>
    Stage* stage_at(size_t index) const {
        // The result is null for a position past the end, for an empty slot and for a stage of
        // another class, so one null check in the caller covers all three.
        return index < stages().size() ? dynamic_cast<Stage*>(stages()[index].get()) : nullptr;
    }
};

// The fixed-point list with no optional stage: 27 stages.
const names kFixedPoint = zun_test_fixed_point_stages(false, false);
const names kFloat = zun_test_float_stages();
const names kHardwareConfiguration = zun_test_hardware_configuration_stages();
const names kTraining = zun_test_training_stages();

// `list` with `stage` inserted before position `at`.
names with(names list, size_t at, const std::string& stage) {
    // The list is taken by value, so the shared constant passed in stays untouched. `at` counts
    // from zero in the list before insertion and must not exceed its size: with 1, the new stage
    // becomes the second and the old second moves to third.
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), stage);
    return list;
}

// `list` cut after the stage named `last`.
names up_to(const names& list, const std::string& last) {
    names out;
    for (const std::string& name : list) {
        out.push_back(name);
        // The check comes after the push, so `last` itself is kept. A name that is not in the list
        // gives the whole list back, which means a misspelt one shows up as a failed comparison in
        // the row that uses it.
        if (name == last) {
            break;
        }
    }
    return out;
}

// One set of properties and what the collection must make of it. The stages are compared for
// refused rows too, since a refusal leaves behind what was appended before it.
struct pipeline_row {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> properties;
    int status;
    names stages;
    std::string log;  // a line the collection must log ("" for none)
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// pipeline_row. A failing row is then reported by its name.
void PrintTo(const pipeline_row& row, std::ostream* os) { *os << row.name; }

class Pipelines : public ::testing::TestWithParam<pipeline_row> {};

TEST_P(Pipelines, StageList) {
    const pipeline_row& row = GetParam();
    open_compiler compiler;
    for (const auto& property : row.properties) {
        // A property that was not taken would select another pipeline and make the checks below
        // misleading, so the row stops here.
        ASSERT_EQ(compiler.set_property(property.first, property.second), ZUN_NN_SUCCESS);
    }
    // No row expects this status, so a lambda that never ran could not pass for a finished
    // collection.
    int status = ZUN_NN_ERR_FAILED;
    // The collection runs inside the lambda so that its output comes back as text; the status
    // leaves through the captured reference.
    const std::string log = zun_test::log_at(3, [&] { status = zun_nn_compiler_pipelines::collect(compiler); });
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(compiler.stage_names(), row.stages);
    // An empty text means that the log is not looked at, not that it has to be empty.
    if (!row.log.empty()) {
        EXPECT_TRUE(zun_test::has_text(log, row.log)) << log;
    }
}

constexpr uint32_t kFusion = IXO_ENABLE_LAYER_FUSION;
constexpr uint32_t kCodeGen = IXO_CONFIG_CODE_GENERATION;
constexpr uint32_t kModel = IXO_TARGET_MODEL_TYPE;
constexpr uint32_t kVersion = IXO_CONFIG_VORN_VERSION;
constexpr uint32_t kNhwc = IXO_ENABLE_FORCE_NHWC_LAYOUT;
constexpr uint32_t kPerlayer = ZUN_NN_COMPILE_PROP_PERLAYER;
constexpr uint32_t kTrainingAware = IXO_CONFIG_TRAINING_AWARE;
// A property key given as a bare number. The hardware_configuration row pairs it with version 5
// and reaches its own list without setting code generation.
constexpr uint32_t kHwConfig = 39;

// With fusion 1 and code generation 2 the fixed-point list is built; without fusion the float list
// is, unless the model type is 1, which is refused right after shape_inference. Training-aware 1
// gives the training list with no other property set. Insert positions refer to the plain
// fixed-point list: the offload stage at 7 has seven stages before it. Without code generation 2,
// the fixed-point list stops after final_gt and the float list after configure_target_info.
INSTANTIATE_TEST_SUITE_P(
    Rows, Pipelines,
    ::testing::Values(
        pipeline_row{"fixed_point", {{kFusion, 1}, {kCodeGen, 2}}, ZUN_NN_SUCCESS, kFixedPoint, ""},
        pipeline_row{"fixed_point_version_4", {{kFusion, 1}, {kCodeGen, 2}, {kVersion, 4}}, ZUN_NN_SUCCESS,
                     kFixedPoint, ""},
        // Each option adds its stage in its place.
        pipeline_row{"reinterpret_version_0",
                     {{kFusion, 1}, {kCodeGen, 2}, {kNhwc, 1}},
                     ZUN_NN_SUCCESS,
                     with(kFixedPoint, 1, "reinterpret_dims_gt"),
                     ""},
        pipeline_row{"reinterpret_version_4",
                     {{kFusion, 1}, {kCodeGen, 2}, {kNhwc, 1}, {kVersion, 4}},
                     ZUN_NN_SUCCESS,
                     with(kFixedPoint, 1, "reinterpret_dims_gt"),
                     ""},
        pipeline_row{"no_reinterpret_version_3",
                     {{kFusion, 1}, {kCodeGen, 2}, {kNhwc, 1}, {kVersion, 3}},
                     ZUN_NN_SUCCESS,
                     kFixedPoint,
                     ""},
        pipeline_row{"layer_mapping",
                     {{kFusion, 1}, {kCodeGen, 2}, {kPerlayer, 1}},
                     ZUN_NN_SUCCESS,
                     with(kFixedPoint, 1, "layer_mapping"),
                     ""},
        pipeline_row{"layer_mapping_only_for_1", {{kFusion, 1}, {kCodeGen, 2}, {kPerlayer, 2}}, ZUN_NN_SUCCESS,
                     kFixedPoint, ""},
        pipeline_row{"offload", {{kFusion, 1}, {kCodeGen, 2}, {kModel, 1}}, ZUN_NN_SUCCESS,
                     with(kFixedPoint, 7, "offload_gt"), ""},
        pipeline_row{"offload_only_for_1", {{kFusion, 1}, {kCodeGen, 2}, {kModel, 2}}, ZUN_NN_SUCCESS, kFixedPoint,
                     ""},
        // Version 5 builds as version 4, never reinterpreting dimensions.
        pipeline_row{"hal",
                     {{kFusion, 1}, {kCodeGen, 2}, {kVersion, 5}, {kNhwc, 1}},
                     ZUN_NN_SUCCESS,
                     kFixedPoint,
                     "running hal pipeline..."},
        pipeline_row{"hardware_configuration",
                     {{kFusion, 1}, {kVersion, 5}, {kHwConfig, 1}},
                     ZUN_NN_SUCCESS,
                     kHardwareConfiguration,
                     "running hw_cfg pipeline..."},
        pipeline_row{"float", {{kCodeGen, 2}}, ZUN_NN_SUCCESS, kFloat, ""},
        pipeline_row{"float_model_2", {{kCodeGen, 2}, {kModel, 2}}, ZUN_NN_SUCCESS, kFloat, ""},
        pipeline_row{"training", {{kTrainingAware, 1}}, ZUN_NN_SUCCESS, kTraining, ""},
        pipeline_row{"training_only_for_1", {{kTrainingAware, 2}, {kFusion, 1}, {kCodeGen, 2}}, ZUN_NN_SUCCESS,
                     kFixedPoint, ""},
        // Refusals keep what was appended.
        pipeline_row{"fixed_model_without_fusion",
                     {{kModel, 1}, {kCodeGen, 2}},
                     ZUN_NN_ERR_UNSUPPORTED,
                     {"shape_inference"},
                     "Fixed model don't support --enable_layer_fusion 0 "},
        pipeline_row{"fixed_model_without_fusion_names_the_host_key",
                     {{kModel, 1}, {kCodeGen, 2}},
                     ZUN_NN_ERR_UNSUPPORTED,
                     {"shape_inference"},
                     "configuration BREM_ADAPTOR_CONFIG_LAYER_FUSION = 0 refused: a fixed-point model compiles "
                     "only with layer fusion on"},
        pipeline_row{"no_code_generation", {{kFusion, 1}}, ZUN_NN_ERR_UNSUPPORTED, up_to(kFixedPoint, "final_gt"), ""},
        pipeline_row{"no_code_generation_hal", {{kFusion, 1}, {kVersion, 5}}, ZUN_NN_ERR_UNSUPPORTED,
                     up_to(kFixedPoint, "final_gt"), ""},
        pipeline_row{"no_code_generation_float", {{kCodeGen, 1}}, ZUN_NN_ERR_UNSUPPORTED,
                     up_to(kFloat, "configure_target_info"), ""}),
    zun_test_row_name());

// The target and metadata stages are registered only when the collection
// succeeds.
TEST(PipelinesWiring, TargetAndMetaStagesOnSuccessOnly) {
    open_compiler failed;
    failed.set_property(IXO_ENABLE_LAYER_FUSION, 1);
    // Fusion without code generation is the combination that the no_code_generation row shows
    // being refused after part of the list is built.
    EXPECT_EQ(zun_nn_compiler_pipelines::collect(failed), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(failed.get_binary_size(), 0u);  // no metadata stage
    EXPECT_EQ(failed.get_target(nullptr), nullptr);

    open_compiler built;
    built.set_property(IXO_ENABLE_LAYER_FUSION, 1);
    built.set_property(IXO_CONFIG_CODE_GENERATION, 2);
    ASSERT_EQ(zun_nn_compiler_pipelines::collect(built), ZUN_NN_SUCCESS);
    // Just provides a valid address for the call below; its value is not checked.
    int binary = 0;
    EXPECT_EQ(built.get_object(static_cast<zun_nn_obj_type>(0), &binary), ZUN_NN_ERR_UNSUPPORTED);  // a metadata stage
}

// Version 5 reads 4 afterwards.
TEST(PipelinesWiring, VersionFiveBecomesFour) {
    open_compiler compiler;
    compiler.set_property(IXO_ENABLE_LAYER_FUSION, 1);
    compiler.set_property(IXO_CONFIG_CODE_GENERATION, 2);
    compiler.set_property(IXO_CONFIG_VORN_VERSION, 5);
    ASSERT_EQ(zun_nn_compiler_pipelines::collect(compiler), ZUN_NN_SUCCESS);
    // The collection writes the property back, so code that reads the version afterwards cannot
    // tell that 5 was asked for. Setting 4 from the start is not the same: with forced NHWC the
    // table expects reinterpret_dims_gt for 4 but not for 5.
    EXPECT_EQ(compiler.get_property(IXO_CONFIG_VORN_VERSION), 4u);
}

// Where names repeat, the classes and their flags differ by pipeline.
TEST(PipelinesWiring, FloatMergesAndWritesTheLegacyWay) {
    open_compiler fixed;
    fixed.set_property(IXO_ENABLE_LAYER_FUSION, 1);
    fixed.set_property(IXO_CONFIG_CODE_GENERATION, 2);
    ASSERT_EQ(zun_nn_compiler_pipelines::collect(fixed), ZUN_NN_SUCCESS);
    // Positions count from zero in the plain fixed-point list. An optional stage placed earlier
    // would shift them by one, and so would a new stage in the pipeline.
    ASSERT_NE(fixed.stage_at<zun_nn_compiler_merge_dup_data>(19), nullptr);
    EXPECT_FALSE(fixed.stage_at<zun_nn_compiler_merge_dup_data>(19)->legacy());
    // The pointer is asserted before the next line dereferences it; the stage at 14 is not
    // dereferenced, so an EXPECT is enough there.
    ASSERT_NE(fixed.stage_at<zun_nn_compiler_code_ixo_v2>(23), nullptr);
    EXPECT_FALSE(fixed.stage_at<zun_nn_compiler_code_ixo_v2>(23)->legacy_gathering());
    EXPECT_NE(fixed.stage_at<zun_nn_compiler_inplace_ixo>(14), nullptr);

    open_compiler floating;
    floating.set_property(IXO_CONFIG_CODE_GENERATION, 2);
    ASSERT_EQ(zun_nn_compiler_pipelines::collect(floating), ZUN_NN_SUCCESS);
    ASSERT_NE(floating.stage_at<zun_nn_compiler_merge_dup_data>(17), nullptr);
    // The same class as at position 19 of the fixed-point list, but with the flag the other way
    // round. A comparison of names alone would miss a swap of the two.
    EXPECT_TRUE(floating.stage_at<zun_nn_compiler_merge_dup_data>(17)->legacy());
    ASSERT_NE(floating.stage_at<zun_nn_compiler_code_ixo_v2>(19), nullptr);
    EXPECT_TRUE(floating.stage_at<zun_nn_compiler_code_ixo_v2>(19)->legacy_gathering());
    EXPECT_NE(floating.stage_at<zun_nn_compiler_mem_ixo>(18), nullptr);
}

TEST(PipelinesWiring, TrainingStagesReferToEachOther) {
    open_compiler compiler;
    // Besides giving the path, this call is all the test does to get the training pipeline; the
    // training-aware property is not set here.
    compiler.set_training_json_file("train.json");
    ASSERT_EQ(zun_nn_compiler_pipelines::collect(compiler), ZUN_NN_SUCCESS);
    EXPECT_NE(compiler.stage_at<zun_nn_compiler_inplace_train_ixo>(7), nullptr);
    // Fetched by position and class, so reordering the training list means updating these numbers
    // as well.
    auto* target = compiler.stage_at<zun_nn_compiler_target_ixo>(9);
    auto* training = compiler.stage_at<zun_nn_compiler_training_ixo>(11);
    auto* memory = compiler.stage_at<zun_nn_compiler_mem_ixo>(12);
    auto* writer = compiler.stage_at<zun_nn_compiler_code_ixo_v2_train>(13);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(training, nullptr);
    ASSERT_NE(memory, nullptr);
    ASSERT_NE(writer, nullptr);
    // Addresses are compared, so the training stage must refer to the very object in this
    // pipeline. An equal second target stage would not do.
    EXPECT_EQ(training->target_stage(), target);
    EXPECT_EQ(training->path(), "train.json");
    // The memory stage and the writer must share the one training stage, or they would work from
    // different training data holders.
    EXPECT_EQ(memory->training_stage(), training);
    EXPECT_EQ(writer->training_stage(), training);
}

// The collection appends: a second one doubles the list.
TEST(PipelinesWiring, Appends) {
    open_compiler compiler;
    compiler.set_property(IXO_ENABLE_LAYER_FUSION, 1);
    compiler.set_property(IXO_CONFIG_CODE_GENERATION, 2);
    ASSERT_EQ(zun_nn_compiler_pipelines::collect(compiler), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_nn_compiler_pipelines::collect(compiler), ZUN_NN_SUCCESS);
    // The first 27 stages stay and 27 more follow, 54 in all. Code that collects again on the same
    // compiler must expect the earlier stages to be there still.
    EXPECT_EQ(compiler.stages().size(), 2 * kFixedPoint.size());
}

}  // namespace
