#ifndef ZUN_TEST_GRAPH_STAGES_H
#define ZUN_TEST_GRAPH_STAGES_H

// Helpers of the graph-transform stage tests: one handle per stage class
// (make it, add one id), the short names the stages' id tables hold, written
// out by hand, and the rows whose transform class does not exist yet.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/stages/zun_nn_compiler_graph_dfcut.h"
#include "compiler/stages/zun_nn_compiler_graph_final_transforms.h"
#include "compiler/stages/zun_nn_compiler_graph_generic.h"
#include "compiler/stages/zun_nn_compiler_graph_ixo.h"
#include "compiler/stages/zun_nn_compiler_graph_quant.h"
#include "compiler/stages/zun_nn_compiler_graph_reinterpret.h"
#include "compiler/stages/zun_nn_compiler_post_impl_adjust.h"
#include "compiler/stages/zun_nn_compiler_transform_layout.h"
#include "compiler/stages/zun_nn_compiler_transform_misc.h"
#include "compiler/stages/zun_nn_compiler_transform_offload.h"
#include "compiler/stages/zun_nn_compiler_transform_op_unsup.h"
#include "compiler/stages/zun_nn_compiler_transform_prequant.h"
#include "compiler/stages/zun_nn_compiler_transform_superop.h"
#include "compiler/zun_nn_compiler_graph.h"
#include "compiler_interface/zun_nn_compiler_internal.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_options_compiler.h"

namespace zun_test_graph_stages {

using names = std::vector<std::string>;

// A stage class behind plain function pointers, so rows of a table can name
// any of them.
struct stage_handle {
    std::unique_ptr<zun_nn_compiler_graph> (*make)(zun_nn_compiler_internal& compiler);
    int (*add)(zun_nn_compiler_graph& stage, int id);
};
template <class Stage>
stage_handle handle_of() {
    return {[](zun_nn_compiler_internal& compiler) -> std::unique_ptr<zun_nn_compiler_graph> {
                return std::make_unique<Stage>(compiler);
            },
            [](zun_nn_compiler_graph& stage, int id) { return static_cast<Stage&>(stage).add_transformation(id); }};
}

// One stage's id table by hand: the stage name, the short name of each id
// (index = id), the ids whose transform class is not built yet (their rows
// have no maker and give 5), and the ids the table reserves without a
// transform (they give 1 like an id past the table).
struct stage_table {
    const char* stage_name;
    stage_handle handle;
    names by_id;
    std::set<int> unbuilt;
    std::set<int> reserved = {};
};

// The short names of the transforms in the stage's list, in order.
inline names transform_names(const zun_nn_compiler_graph& stage) {
    names out;
    for (const auto& transform : stage.transforms()) {
        out.push_back(transform->name());
    }
    return out;
}

// What a list built from `ids` holds once the unbuilt rows are left out.
inline names expected_names(const stage_table& table, const std::vector<int>& ids) {
    names out;
    for (int id : ids) {
        if (table.unbuilt.count(id) == 0) {
            out.push_back(table.by_id.at(static_cast<size_t>(id)));
        }
    }
    return out;
}

// What a fixed-sequence init returns: the OR of 5 for every unbuilt row.
inline int expected_sequence_status(const stage_table& table, const std::vector<int>& ids) {
    for (int id : ids) {
        if (table.unbuilt.count(id) != 0) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

// A compiler answering only the properties given.
inline std::unique_ptr<zun_test_options_compiler> options(const std::vector<std::pair<uint32_t, uint32_t>>& values) {
    auto compiler = std::make_unique<zun_test_options_compiler>();
    for (const auto& value : values) {
        compiler->set_internal_value(value.first, value.second);
    }
    return compiler;
}

// The plan path the cut stage of the tables is made with.
inline const char* plan_path() { return "plans/cut.json"; }

inline stage_handle dfcut_handle() {
    return {[](zun_nn_compiler_internal& compiler) -> std::unique_ptr<zun_nn_compiler_graph> {
                return std::make_unique<zun_nn_compiler_graph_dfcut>(compiler, plan_path());
            },
            [](zun_nn_compiler_graph& stage, int id) {
                return static_cast<zun_nn_compiler_graph_dfcut&>(stage).add_transformation(id);
            }};
}

// Every table-driven stage with its table, id 15 of "ixo_specific" as built
// with every property 0. The unbuilt rows are the transform classes that do
// not exist yet; a row leaves the set when its class and maker arrive.
inline std::vector<stage_table> stage_tables() {
    return {
        {"ixo_specific",
         handle_of<zun_nn_compiler_graph_ixo>(),
         {"depthwise_channel_mutlipler_2_conv",
          "conv_2_depthwise_conv",
          "replace_with_nop",
          "flatten_2_reshape",
          "pad_split",
          "no_pad_removed",
          "pad_fold",
          "shape_transpose",
          "layout_transposed",
          "transpose_merged",
          "rectify_graph",
          "ixo_impl",
          "channel_align",
          "fold_channel_slice_pad",
          "x_dilation",
          "conv_relu_fold",
          "to_supernodes",
          "supernode_quantize_fold",
          "quantize_into_activation_fold",
          "pp_prelu_slope_broadcast",
          "gemm_io"},
         {}},
        {"generic_gt",
         handle_of<zun_nn_compiler_graph_generic>(),
         {"rnn_bias_separated", "zero_bias_inserted", "relux_2_clip", "matmul_add_folded", "batchnorm_folded",
          "fc_replaced_with_gemm", "clone_shared_tensors", "batchnorm_fold_mean_var", "neg_2_mul", "fold_custom_prelu",
          "split_bidirectional_rnn", "leakyrelu_conver_to_prelu", "dynamic pad", "slice_v2_to_v1",
          "dynamic_to_static_squeeze_unsqueeze", "remove_const_tensor"},
         {}},
        {"quant_prep_gt",
         handle_of<zun_nn_compiler_graph_quant>(),
         {"fold_quantize_dequantize", "uint_to_int", "per_channel_to_per_tensor"},
         {}},
        {"dfcut_gt", dfcut_handle(), {"dfcut"}, {}},
        {"reinterpret_dims_gt", handle_of<zun_nn_compiler_graph_reinterpret>(), {"reinterpret_dim"}, {}},
        {"final_gt",
         handle_of<zun_nn_compiler_graph_final_transforms>(),
         {"insert_flow_control", "neg_fused_bn_scales_to_positive", "setup_roi_memop"},
         {}},
        {"post_impl_adjust_gt",
         handle_of<zun_nn_compiler_post_impl_adjust>(),
         {"bias_compensated", "create_buffer_tensors", "remove_zero_const"},
         {}},
        {"prequant_gt",
         handle_of<zun_nn_compiler_transform_prequant>(),
         {"rnn_bias_separated", "zero_bias_inserted", "batchnorm_fold_mean_var", "matmul_add_folded",
          "batchnorm_folded", "fold_quantize_dequantize", "recurrent_output", "fold_gelu", "fold_hardsigmoid",
          "fold_hswish", "fold_layernorm", "ceil_mode", "elem_operand_order"},
         {}},
        {"unsup_op_gt",
         handle_of<zun_nn_compiler_transform_op_unsup>(),
         {"relux_2_clip",
          "fc_replaced_with_gemm",
          "depthwise_channel_mutlipler_2_conv",
          "conv_2_depthwise_conv",
          "flatten_2_reshape",
          "neg_2_mul",
          "leakyrelu_conver_to_prelu",
          "split_bidirectional_rnn",
          "1d_conv_deconv_to_2d",
          "optimize_squeeze_unsqueeze",
          "resize_to_deconv",
          "split_2_slice",
          "deconv_outpad_to_pad",
          "elem_op_rank_align",
          "rectify_graph",
          "dynamic pad",
          "slice_v2_to_v1",
          "dynamic_to_static_squeeze_unsqueeze",
          "negative pad",
          "remove_const_tensor"},
         {}},
        {"misc_gt",
         handle_of<zun_nn_compiler_transform_misc>(),
         {"", "uint_to_int", "clone_shared_tensors", "rectify_graph", "pool_fused_activation_split", "remove_cast",
          "gemm_alpha_beta"},
         {},
         {0}},
        {"superop_gt",
         handle_of<zun_nn_compiler_transform_superop>(),
         {"to_supernodes",
          "insert_output_requant",
          "input_zero_offset",
          "input_requant",
          "rectify_graph",
          "move_transpose",
          "swap_requant_linear_act",
          "merge_requant",
          "quantize_into_activation_fold",
          "supernode_activation_fold",
          "supernode_quantize_fold",
          "standalone_act_to_super_add",
          "standalone_quant_to_super_add",
          "super_op_fused_input_requant",
          "pp_tensor_super_conv_per_channel",
          "supernode_batchnorm_fold",
          "scale_shift_approximation_super_conv/deconv_per_channel",
          "pp_prelu_slope_broadcast",
          "activation_requant",
          "split_quantize",
          "bn_requant",
          "shape_transpose",
          "transpose_merged",
          "supernode_pool_fold",
          "move_up_foldables",
          "zero_bias_inserted",
          "qmn_requant",
          "gemm_io",
          "prelu_bn_to_superpool",
          "1d_conv_deconv_to_2d",
          "2d_batchnorm_to_4d",
          "set_r_shift",
          "setup_softmax",
          "fold_supermul_softmax",
          "fold_quant_softmax",
          "reshape_prelu",
          "2d_layernorm_to_3d"},
         {}},
        {"offload_gt",
         handle_of<zun_nn_compiler_transform_offload>(),
         {"x_dilation",
          "pad_fold",
          "merge_pad_pad",
          "fold_channel_slice_pad",
          "merge_slice_slice",
          "no_pad_removed",
          "search_offload_padding",
          "gemm_align",
          "rectify_graph",
          "pad_lstm_gru",
          "gemm_bias_broadcast",
          "super_gemm_splitter",
          "clone_shared_tensors",
          "fold slice + pad",
          "move_transpose",
          "optimize_squeeze_unsqueeze",
          "promote_4b_weights",
          "supermul_setup_inputs",
          "const_tensor_broadcast",
          "remove_channel_slice_pad"},
         {}},
        {"layout_gt",
         handle_of<zun_nn_compiler_transform_layout>(),
         {"layout_transposed", "transpose_merged", "replace_with_nop", "move_transpose", "rectify_graph",
          "conv_row_alignment", "slice_roi", "concat_roi", "move_slice", "io_transpose_fold"},
         {}},
    };
}

// The table of the stage named so; a failed test and an empty table when
// there is none.
inline stage_table table_of(const std::string& stage_name) {
    for (stage_table& table : stage_tables()) {
        if (stage_name == table.stage_name) {
            return table;
        }
    }
    ADD_FAILURE() << "no stage " << stage_name;
    return {"", {}, {}, {}};
}

using property_values = std::vector<std::pair<uint32_t, uint32_t>>;

// One init of a stage: the properties set, the ids its list should hold in
// run order (from the tables by hand), and whether the stage stops at the
// first row it cannot build (dependency-ordered) or adds every id and ORs
// (all others).
struct init_case {
    const char* name;
    const char* stage;
    property_values properties;
    std::vector<int> ids;
    bool stops_at_failure;
};
inline void PrintTo(const init_case& row, std::ostream* os) { *os << row.name; }

// Runs init on a fresh stage and compares the list with the case, the rows
// not built yet left out.
inline void check_init(const init_case& row) {
    const stage_table table = table_of(row.stage);
    auto compiler = options(row.properties);
    auto stage = table.handle.make(*compiler);
    std::vector<int> ids = row.ids;
    int status = expected_sequence_status(table, ids);
    if (row.stops_at_failure) {
        auto first_unbuilt = std::find_if(ids.begin(), ids.end(), [&](int id) { return table.unbuilt.count(id) != 0; });
        ids.erase(first_unbuilt, ids.end());
    }
    EXPECT_EQ(stage->init(), status);
    EXPECT_EQ(stage->name(), row.stage);
    EXPECT_EQ(transform_names(*stage), expected_names(table, ids));
}

}  // namespace zun_test_graph_stages

#endif
