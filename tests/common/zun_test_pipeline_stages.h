#ifndef ZUN_TEST_PIPELINE_STAGES_H
#define ZUN_TEST_PIPELINE_STAGES_H

// The stage names of every pipeline in run order, written out from the
// pipeline tables, and readers of the compile loop's progress lines.

#include <string>
#include <vector>

using zun_test_stage_names = std::vector<std::string>;

// Fixed-point and HAL pipelines. `layer_mapping`: property 3 is 1;
// `offload`: the model type (property 24) is 1. Version 5 and property 32
// being 0 leave out "reinterpret_dims_gt" either way.
inline zun_test_stage_names zun_test_fixed_point_stages(bool layer_mapping, bool offload) {
    zun_test_stage_names names{"shape_inference"};
    if (layer_mapping) names.push_back("layer_mapping");
    names.insert(names.end(), {"prequant_gt", "apply_noxel_quant_json", "dfcut_gt", "unsup_op_gt", "misc_gt",
                               "superop_gt"});
    if (offload) names.push_back("offload_gt");
    names.insert(names.end(),
                 {"implementation_determination_gt", "layout_gt", "configure_incremental_ops", "final_gt",
                  "execution_order_planning", "graph_validation", "config_persistent_buffers", "configure_inplace_ops",
                  "populate_topological_layer_flags", "offload_adjust", "post_impl_adjust_gt", "data_format",
                  "merge_duplicate_params", "configure_tensor_meta", "memory_planning_v2", "target optimization",
                  "ixo_code_gen_v2", "metadata_gen", "info dump", "meta_json_dump"});
    return names;
}

inline zun_test_stage_names zun_test_hardware_configuration_stages() {
    return {"shape_inference", "apply_noxel_quant_json", "superop_gt", "implementation_determination_gt",
            "execution_order_planning", "configure_tensor_meta", "memory_planning_v2", "target optimization",
            "ixo_code_gen_v2", "metadata_gen", "info dump"};
}

// Target lowering comes before memory planning here.
inline zun_test_stage_names zun_test_float_stages() {
    return {"shape_inference", "generic_gt", "quant_prep_gt", "legacy_quantization", "ixo_specific",
            "configure_incremental_ops", "final_gt", "configure_target_info", "execution_order_planning",
            "graph_validation", "config_persistent_buffers", "configure_inplace_ops", "offload_adjust",
            "post_impl_adjust_gt", "configure_tensor_meta", "data_format", "target optimization",
            "merge_duplicate_params", "memory_planning", "ixo_code_gen_v2", "metadata_gen", "info dump",
            "meta_json_dump"};
}

inline zun_test_stage_names zun_test_training_stages() {
    return {"shape_inference", "generic_gt", "ixo_specific", "final_gt", "configure_target_info",
            "execution_order_planning", "graph_validation", "configure_inplace_ops", "configure_tensor_meta",
            "target optimization", "data_format", "generating training-related information", "memory_planning",
            "ixo_code_gen_v2", "metadata_gen", "info dump"};
}

// The stage names of the progress lines "[%3d%] Running compiler stage: %s"
// in a captured log, in order.
inline zun_test_stage_names zun_test_progress_stages(const std::string& log) {
    static const std::string kMarker = "%] Running compiler stage: ";
    zun_test_stage_names names;
    for (size_t at = log.find(kMarker); at != std::string::npos; at = log.find(kMarker, at + 1)) {
        const size_t start = at + kMarker.size();
        const size_t end = log.find('\n', start);
        names.push_back(log.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return names;
}

#endif
