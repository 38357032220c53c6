#ifndef ZUN_NN_ACCEL_TRANSFORM_UTIL_H
#define ZUN_NN_ACCEL_TRANSFORM_UTIL_H

#include <initializer_list>
#include <memory>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"

class vorn_offload;
class zun_nn_compiler_internal;
class zun_nn_graph;
class zun_nn_postprocess_properties;

// Small questions the accelerator fitting transforms ask alike. Static
// operations only; never instantiated, no state.
class zun_nn_accel_transform_util {
public:
    zun_nn_accel_transform_util() = delete;

    // Appends the op nodes of each listed operator, list after list in the
    // order given; the OR of the listings' statuses (what was appended stays).
    static int get_op_nodes(const zun_nn_graph& graph, std::initializer_list<zun_nn_op_type> ops,
                            zun_nn_node_list& list);

    // The post-processing part of the node's property record; null without
    // record or for a record without post-processing.
    static zun_nn_postprocess_properties* post_process_record(const zun_nn_node& node);

    // PRELU or CUSTOM PRELU: the post-process port then carries slopes, not
    // per-channel terms, so the post-process tensor transforms leave it alone.
    static bool is_prelu(zun_nn_fused_activation activation);

    // An offload checker for the accelerator version the compile options name
    // (IXO_CONFIG_VORN_VERSION), owned by the caller; null without compiler or
    // for a version vorn_offload::create does not serve.
    static std::unique_ptr<vorn_offload> configured_offload_checker(const zun_nn_compiler_internal* compiler);

    // vorn_offload::check_offloadable for callers that do not need the split
    // answer; its status.
    static int check_offloadable(const vorn_offload& checker, const zun_nn_node& node, bool& offloadable);
};

#endif
