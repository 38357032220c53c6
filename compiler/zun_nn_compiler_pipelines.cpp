/*
 * Turns the compiler's property values into an ordered stage list. A constant table describes each
 * pipeline, and one shared loop walks the chosen table, tests each row's rule and calls its maker.
 * The makers share a build record: a maker whose stage is needed elsewhere leaves a raw pointer in
 * it, which later rows and the final registration read. Row order is therefore both construction
 * order and run order, and moving a row can change what a later constructor receives. Outside
 * training, a shape stage and sometimes a reinterpret stage are appended before a table is walked.
 */
#include "compiler/zun_nn_compiler_pipelines.h"

#include <cstdint>
#include <memory>

#include "codegen/zun_nn_compiler_code_ixo_v2.h"
#include "codegen/zun_nn_compiler_code_ixo_v2_train.h"
#include "codegen/zun_nn_compiler_dump_ixo.h"
#include "codegen/zun_nn_compiler_json_dump.h"
#include "codegen/zun_nn_compiler_training_ixo.h"
#include "compiler/stages/zun_nn_compiler_apply_quant.h"
#include "compiler/stages/zun_nn_compiler_graph_dfcut.h"
#include "compiler/stages/zun_nn_compiler_graph_final_transforms.h"
#include "compiler/stages/zun_nn_compiler_graph_generic.h"
#include "compiler/stages/zun_nn_compiler_graph_ixo.h"
#include "compiler/stages/zun_nn_compiler_graph_ixo_impl.h"
#include "compiler/stages/zun_nn_compiler_graph_perlayer_map.h"
#include "compiler/stages/zun_nn_compiler_graph_quant.h"
#include "compiler/stages/zun_nn_compiler_graph_reinterpret.h"
#include "compiler/stages/zun_nn_compiler_incremental_ixo.h"
#include "compiler/stages/zun_nn_compiler_inplace_ixo.h"
#include "compiler/stages/zun_nn_compiler_inplace_train_ixo.h"
#include "compiler/stages/zun_nn_compiler_layer_flag_ixo.h"
#include "compiler/stages/zun_nn_compiler_merge_dup_data.h"
#include "compiler/stages/zun_nn_compiler_offload_adjust.h"
#include "compiler/stages/zun_nn_compiler_persistent_ixo.h"
#include "compiler/stages/zun_nn_compiler_post_impl_adjust.h"
#include "compiler/stages/zun_nn_compiler_quantizer_ixo.h"
#include "compiler/stages/zun_nn_compiler_shape.h"
#include "compiler/stages/zun_nn_compiler_sort.h"
#include "compiler/stages/zun_nn_compiler_target_info.h"
#include "compiler/stages/zun_nn_compiler_target_ixo.h"
#include "compiler/stages/zun_nn_compiler_tensor_meta.h"
#include "compiler/stages/zun_nn_compiler_transform_layout.h"
#include "compiler/stages/zun_nn_compiler_transform_misc.h"
#include "compiler/stages/zun_nn_compiler_transform_offload.h"
#include "compiler/stages/zun_nn_compiler_transform_op_unsup.h"
#include "compiler/stages/zun_nn_compiler_transform_prequant.h"
#include "compiler/stages/zun_nn_compiler_transform_superop.h"
#include "compiler/stages/zun_nn_compiler_validation.h"
#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler/zun_nn_compiler_meta_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_host_config_keys.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "memory/zun_nn_compiler_mem_ixo.h"
#include "memory/zun_nn_compiler_mem_planning.h"
#include "weight_format/zun_nn_compiler_data_format.h"

namespace {

// What the makers of one pipeline share: the compiler, the flavour, and the
// stages later rows refer to (the stage list owns them all).
struct pipeline_build {
    zun_nn_compiler_ixo& compiler;
    // The float pipeline merges duplicates across data types and gathers
    // tensors the legacy way.
    bool float_model = false;
    // Null until the target row's maker has run. The training maker passes on the value it finds
    // here, so its row must come after the target row.
    zun_nn_compiler_target_ixo* target = nullptr;
    zun_nn_compiler_meta_ixo* meta = nullptr;
    // Stays null in a table without a training row, so in the float pipeline memory_legacy hands
    // null to its stage.
    zun_nn_compiler_training_ixo* training = nullptr;
};

using stage_ptr = std::unique_ptr<zun_nn_compiler_stage>;
using stage_maker = stage_ptr (*)(pipeline_build&);

// Covers stages whose constructor takes the compiler alone. Each instantiation is an ordinary
// function, so its address fits the stage_maker pointer of a row; a stage with further arguments
// needs a maker of its own.
template <typename Stage>
stage_ptr plain(pipeline_build& build) {
    return std::make_unique<Stage>(build.compiler);
}

stage_ptr apply_quant(pipeline_build& b) {
    return std::make_unique<zun_nn_compiler_apply_quant>(b.compiler, b.compiler.noxel_json_file());
}
stage_ptr legacy_quant(pipeline_build& b) {
    return std::make_unique<zun_nn_compiler_quantizer_ixo>(b.compiler, b.compiler.noxel_json_file());
}
stage_ptr dfcut(pipeline_build& b) {
    return std::make_unique<zun_nn_compiler_graph_dfcut>(b.compiler, b.compiler.cutting_file());
}
stage_ptr merge_dup(pipeline_build& b) {
    return std::make_unique<zun_nn_compiler_merge_dup_data>(b.compiler, b.float_model);
}
stage_ptr writer(pipeline_build& b) { return std::make_unique<zun_nn_compiler_code_ixo_v2>(b.compiler, b.float_model); }
stage_ptr target(pipeline_build& b) {
    auto stage = std::make_unique<zun_nn_compiler_target_ixo>(b.compiler);
    // The raw pointer stays valid after the return, because moving a unique_ptr transfers
    // ownership without moving the stage object itself.
    b.target = stage.get();
    return stage;
}
// The writer's row may stand before this one although it fills this stage's record: all stages are
// built and registered before a compile starts, so the record can be reached when the writer runs.
stage_ptr meta(pipeline_build& b) {
    auto stage = std::make_unique<zun_nn_compiler_meta_ixo>(b.compiler);
    b.meta = stage.get();
    return stage;
}
// The memory_legacy and writer_train makers read the pointer stored here, so in the training table
// this row has to precede both; placed after them, it would leave them built with null.
stage_ptr training(pipeline_build& b) {
    auto stage =
        std::make_unique<zun_nn_compiler_training_ixo>(b.compiler, b.compiler.training_json_file(), b.target);
    b.training = stage.get();
    return stage;
}
stage_ptr memory_legacy(pipeline_build& b) { return std::make_unique<zun_nn_compiler_mem_ixo>(b.compiler, b.training); }
stage_ptr writer_train(pipeline_build& b) {
    return std::make_unique<zun_nn_compiler_code_ixo_v2_train>(b.compiler, b.training);
}

// When a row is added; `check` is the code-generation check, which fails the
// collection with 2 unless property 29 is 2.
enum class row_rule { always, perlayer_is_1, fixed_model_is_1, check };

// A null maker is allowed only together with the check rule, whose branch never calls it; on
// another row that passes its rule, the null pointer would be called.
struct pipeline_row {
    stage_maker make;
    row_rule rule;
};

constexpr row_rule kAlways = row_rule::always;

// With properties 3, 24 and 29 all 0, the first and the offload row are skipped, ten stages are
// added and the check row then ends the collection. With property 29 at 2 instead, the walk
// reaches the end and adds 26 stages.
constexpr pipeline_row kFixedPoint[] = {
    {plain<zun_nn_compiler_graph_perlayer_map>, row_rule::perlayer_is_1},
    {plain<zun_nn_compiler_transform_prequant>, kAlways},
    {apply_quant, kAlways},
    {dfcut, kAlways},
    {plain<zun_nn_compiler_transform_op_unsup>, kAlways},
    {plain<zun_nn_compiler_transform_misc>, kAlways},
    {plain<zun_nn_compiler_transform_superop>, kAlways},
    {plain<zun_nn_compiler_transform_offload>, row_rule::fixed_model_is_1},
    {plain<zun_nn_compiler_graph_ixo_impl>, kAlways},
    {plain<zun_nn_compiler_transform_layout>, kAlways},
    {plain<zun_nn_compiler_incremental_ixo>, kAlways},
    {plain<zun_nn_compiler_graph_final_transforms>, kAlways},
    {nullptr, row_rule::check},
    {plain<zun_nn_compiler_sort>, kAlways},
    {plain<zun_nn_compiler_validation>, kAlways},
    {plain<zun_nn_compiler_persistent_ixo>, kAlways},
    {plain<zun_nn_compiler_inplace_ixo>, kAlways},
    {plain<zun_nn_compiler_layer_flag_ixo>, kAlways},
    {plain<zun_nn_compiler_offload_adjust>, kAlways},
    {plain<zun_nn_compiler_post_impl_adjust>, kAlways},
    {plain<zun_nn_compiler_data_format>, kAlways},
    {merge_dup, kAlways},
    {plain<zun_nn_compiler_tensor_meta>, kAlways},
    {plain<zun_nn_compiler_mem_planning>, kAlways},
    {target, kAlways},
    {writer, kAlways},
    {meta, kAlways},
    {plain<zun_nn_compiler_dump_ixo>, kAlways},
    {plain<zun_nn_compiler_json_dump>, kAlways},
};

// Holds neither a check row nor a conditional one, so properties 3, 24 and 29 do not affect it and
// all ten stages are added.
constexpr pipeline_row kHardwareConfiguration[] = {
    {apply_quant, kAlways},
    {plain<zun_nn_compiler_transform_superop>, kAlways},
    {plain<zun_nn_compiler_graph_ixo_impl>, kAlways},
    {plain<zun_nn_compiler_sort>, kAlways},
    {plain<zun_nn_compiler_tensor_meta>, kAlways},
    {plain<zun_nn_compiler_mem_planning>, kAlways},
    {target, kAlways},
    {writer, kAlways},
    {meta, kAlways},
    {plain<zun_nn_compiler_dump_ixo>, kAlways},
};

// Target lowering runs before memory planning here, after it in the
// fixed-point pipelines.
constexpr pipeline_row kFloat[] = {
    {plain<zun_nn_compiler_graph_generic>, kAlways},
    {plain<zun_nn_compiler_graph_quant>, kAlways},
    {legacy_quant, kAlways},
    {plain<zun_nn_compiler_graph_ixo>, kAlways},
    {plain<zun_nn_compiler_incremental_ixo>, kAlways},
    {plain<zun_nn_compiler_graph_final_transforms>, kAlways},
    {plain<zun_nn_compiler_target_info>, kAlways},
    {nullptr, row_rule::check},
    {plain<zun_nn_compiler_sort>, kAlways},
    {plain<zun_nn_compiler_validation>, kAlways},
    {plain<zun_nn_compiler_persistent_ixo>, kAlways},
    {plain<zun_nn_compiler_inplace_ixo>, kAlways},
    {plain<zun_nn_compiler_offload_adjust>, kAlways},
    {plain<zun_nn_compiler_post_impl_adjust>, kAlways},
    {plain<zun_nn_compiler_tensor_meta>, kAlways},
    {plain<zun_nn_compiler_data_format>, kAlways},
    {target, kAlways},
    {merge_dup, kAlways},
    {memory_legacy, kAlways},
    {writer, kAlways},
    {meta, kAlways},
    {plain<zun_nn_compiler_dump_ixo>, kAlways},
    {plain<zun_nn_compiler_json_dump>, kAlways},
};

// From its own shape inference; the training stage follows the target
// stage, which it reads, and precedes memory planning and the writer, which
// read it.
constexpr pipeline_row kTraining[] = {
    {plain<zun_nn_compiler_shape>, kAlways},
    {plain<zun_nn_compiler_graph_generic>, kAlways},
    {plain<zun_nn_compiler_graph_ixo>, kAlways},
    {plain<zun_nn_compiler_graph_final_transforms>, kAlways},
    {plain<zun_nn_compiler_target_info>, kAlways},
    {plain<zun_nn_compiler_sort>, kAlways},
    {plain<zun_nn_compiler_validation>, kAlways},
    {plain<zun_nn_compiler_inplace_train_ixo>, kAlways},
    {plain<zun_nn_compiler_tensor_meta>, kAlways},
    {target, kAlways},
    {plain<zun_nn_compiler_data_format>, kAlways},
    {training, kAlways},
    {memory_legacy, kAlways},
    {writer_train, kAlways},
    {meta, kAlways},
    {plain<zun_nn_compiler_dump_ixo>, kAlways},
};

// The properties the choice reads, read once at its start.
struct pipeline_choice {
    // The fields are filled by position in collect. They share one type, so reordering them
    // without reordering that list would still compile and silently mix up the properties.
    uint32_t layer_fusion;     // 22
    uint32_t code_generation;  // 29
    uint32_t model_type;       // 24
    uint32_t force_nhwc;       // 32
    uint32_t perlayer;         // 3
    uint32_t version;          // 7
    uint32_t hw_config;        // 39
};

template <size_t N>
int append_pipeline(const pipeline_row (&rows)[N], const pipeline_choice& choice, pipeline_build& build) {
    for (const pipeline_row& row : rows) {
        switch (row.rule) {
            case row_rule::check:
                if (choice.code_generation != 2) {
                    return ZUN_NN_ERR_UNSUPPORTED;
                }
                // This acts on the row loop, not on the switch, so the row's null maker is
                // skipped; a break would go on to the append below and call it.
                continue;
            case row_rule::perlayer_is_1:
                if (choice.perlayer != 1) {
                    continue;
                }
                break;
            case row_rule::fixed_model_is_1:
                if (choice.model_type != 1) {
                    continue;
                }
                break;
            case row_rule::always:
                break;
        }
        // Only rows that passed their rule get here, so a skipped row neither builds a stage nor
        // leaves a pointer in the build record.
        build.compiler.append_stage(row.make(build));
    }
    // Reached only after a complete walk. Each table has an unconditional target row and meta row,
    // so both pointers are set; a table without a meta row would register null, and the compiler's
    // get_binary would then return 5.
    build.compiler.set_target_stage(build.target);
    build.compiler.set_meta_stage(build.meta);
    return ZUN_NN_SUCCESS;
}

// Property 39 (no name in the property table) asks version 5 for the short
// hardware-configuration pipeline.
constexpr uint32_t kHardwareConfigProperty = 39;
constexpr uint32_t kHalVersion = 5;
constexpr uint32_t kHalBuildVersion = 4;

}  // namespace

int zun_nn_compiler_pipelines::collect(zun_nn_compiler_ixo& compiler) {
    pipeline_build build{compiler};
    // Tested first, so training wins over the other properties, including layer fusion and model
    // type. A value such as 2 does not count as training and falls through to the choice below.
    if (compiler.get_compiling_option(IXO_CONFIG_TRAINING_AWARE) == 1) {
        // The training pipeline has no conditions: the choice is not read.
        return append_pipeline(kTraining, pipeline_choice{}, build);
    }
    // A snapshot: the version property may be rewritten further down, while choice.version keeps
    // the value read here.
    const pipeline_choice choice{compiler.get_compiling_option(IXO_ENABLE_LAYER_FUSION),
                                 compiler.get_compiling_option(IXO_CONFIG_CODE_GENERATION),
                                 compiler.get_compiling_option(IXO_TARGET_MODEL_TYPE),
                                 compiler.get_compiling_option(IXO_ENABLE_FORCE_NHWC_LAYOUT),
                                 compiler.get_compiling_option(ZUN_NN_COMPILE_PROP_PERLAYER),
                                 compiler.get_compiling_option(IXO_CONFIG_VORN_VERSION),
                                 compiler.get_compiling_option(kHardwareConfigProperty)};
    // The tables used from here on have no shape row, unlike the training table, so shape
    // inference is put first for all of them.
    compiler.append_stage(std::make_unique<zun_nn_compiler_shape>(compiler));
    // With property 32 at 1, versions 0 and 4 add the stage while version 5 does not, since the
    // test sees the version as read, before the HAL branch stores 4.
    if (choice.force_nhwc != 0 && (choice.version == 0 || choice.version == kHalBuildVersion)) {
        compiler.append_stage(std::make_unique<zun_nn_compiler_graph_reinterpret>(compiler));
    }
    // Model type 1 with fusion off is refused with the shape stage already in the list; init
    // deletes the collected stages when it fails. Other model types take the float table.
    if (choice.layer_fusion == 0) {
        if (choice.model_type == 1) {
            zun_nn_logging::error("Fixed model don't support --enable_layer_fusion 0 ");
            zun_nn_host_config_keys::refuse(IXO_ENABLE_LAYER_FUSION, choice.layer_fusion,
                                            "a fixed-point model compiles only with layer fusion on");
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        // Has to be set before the walk, because the merge_dup and writer makers read it when they
        // construct their stages.
        build.float_model = true;
        return append_pipeline(kFloat, choice, build);
    }
    // The rewrite comes before the table's stages are built, so a stage reading property 7 from
    // then on gets 4 rather than 5.
    if (choice.version == kHalVersion) {
        // The HAL pipelines build for version 4.
        compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, kHalBuildVersion);
        if (choice.hw_config != 0) {
            zun_nn_logging::info("running hw_cfg pipeline...");
            // The result can be dropped: only a check row makes append_pipeline fail, and this
            // table has none.
            append_pipeline(kHardwareConfiguration, choice, build);
            return ZUN_NN_SUCCESS;
        }
        zun_nn_logging::info("running hal pipeline...");
    }
    // Version 5 without property 39 arrives here along with the other versions, so HAL and fixed
    // point share one table and differ in the stored version.
    return append_pipeline(kFixedPoint, choice, build);
}
