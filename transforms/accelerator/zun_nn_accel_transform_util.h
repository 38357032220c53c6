#ifndef ZUN_NN_ACCEL_TRANSFORM_UTIL_H
#define ZUN_NN_ACCEL_TRANSFORM_UTIL_H

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"

class zun_nn_compiler_internal;
class zun_nn_graph;
class zun_nn_postprocess_properties;
class zun_nn_tensor;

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

    // Deletes a tensor that no port holds yet (destroy_and_delete).
    struct unheld_tensor_deleter {
        void operator()(zun_nn_tensor* tensor) const;
    };
    // A tensor on its way to a port: deleted unless released to one.
    using unheld_tensor = std::unique_ptr<zun_nn_tensor, unheld_tensor_deleter>;

    // `made` (a new node nobody holds yet, or null) marked compiler-generated
    // and handed to the graph; `node` is set on success only. 1 for null; the
    // graph's status when it refuses the node, which is then deleted.
    static int adopt_generated_node(zun_nn_graph& graph, zun_nn_node* made, zun_nn_node*& node);

    // Compile option `index` of the compiler a transform was given; 5
    // without one.
    static int read_option(const zun_nn_compiler_internal* compiler, uint32_t index, uint32_t& value);

    // Whether `index` names a dimension of the tensor (0 to rank - 1): an
    // index read from annotations may be -1 or past the rank.
    static bool has_dimension(const zun_nn_tensor& tensor, int index);
};

#endif
