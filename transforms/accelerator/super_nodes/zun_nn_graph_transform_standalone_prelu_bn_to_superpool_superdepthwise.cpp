#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise.h"

#include <initializer_list>
#include <memory>
#include <vector>

#include "compiler/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_insert_zero_bias.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_activation.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_batchnorm.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/accelerator/zun_nn_supernode_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// Runs one helper transform over the whole graph with the caller's matcher;
// what it changed adds to `changed` (some clear their flag on entry).
int run_on_graph(zun_nn_graph_transform_base& transform, zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                 bool& changed, const char* failure) {
    bool edited = false;
    const int status = transform.transform(graph, matcher, edited);
    changed = changed || edited;
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s", failure);
    }
    return status;
}

}  // namespace

namespace {

// The operator ports of the inserted identity layers that take the data's
// annotation: input and output of the pool; input, weight and output of
// the depthwise convolution.
struct data_ports_row {
    zun_nn_op_type op;
    std::initializer_list<int> ports;
};
const data_ports_row kDataPorts[] = {
    {FUSED_MAXPOOL, {0, 1}},
    {FUSED_CONVOLUTION, {0, 1, 3}},
};

// The identity layer in front of a batch norm reads the batch norm's data
// where the batch norm's annotation places it: the graph's default layout
// (channels last for a host graph) misreads a batch norm that runs on
// [1, C, N, 1], whose channels sit at dimension 1. The layer's data ports
// take the batch norm's annotation of its input.
int follow_batchnorm_annotation(zun_nn_node& node) {
    const zun_nn_node_list parents = node.parents(0);
    zun_nn_node* identity = parents.empty() ? nullptr : parents.front();
    if (node.op_type() != BATCHNORM || identity == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_shape_annotation annotation = node.get_shape_annotation(0);
    if (annotation.order.empty()) {
        return ZUN_NN_SUCCESS;
    }
    int status = ZUN_NN_SUCCESS;
    for (const data_ports_row& row : kDataPorts) {
        if (row.op != identity->op_type()) {
            continue;
        }
        for (int port : row.ports) {
            status |= identity->set_shape_annotation(port, annotation);
        }
    }
    return status;
}

}  // namespace

zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise::
    zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "prelu_bn_to_superpool") {
    mInfo = "insert 1x1 supermaxpool or super depthwise conv before standalone prelu/bn and fold";
}

int zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise::transform(zun_nn_graph_base& graph,
                                                                                      zun_nn_graph_matcher& matcher,
                                                                                      bool& changed) {
    uint32_t version = 0;
    uint32_t force_nhwc = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::read_option(compiler(), IXO_CONFIG_VORN_VERSION, version));
    ZUN_RETURN_IF_ERROR(
        zun_nn_accel_transform_util::read_option(compiler(), IXO_ENABLE_FORCE_NHWC_LAYOUT, force_nhwc));
    if (version >= 1 && version <= 3) {
        return ZUN_NN_SUCCESS;
    }
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(
        matcher.match(zun_nn_supernode_patterns::standalone_prelu_bn_to_superpool_superdepthwise(), matches));

    zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d to_4d(factory());
    int status = to_4d.set_compiler_internal(compiler());
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to initialize batchnorm unsqueezing transformation");
        return status;
    }
    ZUN_RETURN_IF_ERROR(run_on_graph(to_4d, graph, matcher, changed, "Failed to unsqueeze batchnorms to 4D"));

    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* node = subgraph_op_node(match, 0, -1);
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(insert_identity(graph, *node, version, force_nhwc != 0, changed));
    }
    return run_folds(graph, matcher, changed);
}

int zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise::insert_identity(
    zun_nn_graph_base& graph, zun_nn_node& node, uint32_t version, bool force_nhwc, bool& changed) {
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    if (input == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    const int rank = input->rank();
    if (rank < 3 || rank > 4 || input->shape()[0] != 1) {
        zun_nn_logging::info("Unsupported dimensions for standalone BN/PreLU");
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor_shape ones(static_cast<size_t>(rank - 2), 1);
    const zun_nn_padding padding;
    bool depthwise = false;
    if (version >= 4 && node.op_type() == BATCHNORM && input->get_data_type() != ZUN_NN_INT32) {
        const zun_nn_tensor* alpha = zun_nn_helper::get_weight_tensor(node);
        if (alpha == nullptr) {
            zun_nn_logging::info("Missing alpha tensor on batchnorm");
            return ZUN_NN_ERR_INVALID;
        }
        depthwise = !zun_nn_tensor_util::is_non_negative(*alpha);
    }
    const int status =
        depthwise ? zun_nn_transform_helper::insert_super_depthwise_before(graph, node, 0, ones, ones, ones, padding,
                                                                          force_nhwc)
                  : zun_nn_transform_helper::insert_super_maxpool_before(graph, node, 0, ones, ones, ones, padding,
                                                                        force_nhwc);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Error while inserting supermaxpool or depthwise");
        return status;
    }
    changed = true;
    return follow_batchnorm_annotation(node);
}

int zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise::run_folds(zun_nn_graph_base& graph,
                                                                                      zun_nn_graph_matcher& matcher,
                                                                                      bool& changed) {
    zun_nn_graph_transform_ixo_insert_zero_bias zero_bias(factory());
    zun_nn_graph_transform_ixo_fold_batchnorm fold_batchnorm(factory());
    zun_nn_graph_transform_ixo_fold_activation fold_activation(factory());
    zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d to_2d(factory());
    struct step {
        zun_nn_graph_transform_base& transform;
        const char* failure;
    };
    const step steps[] = {
        {zero_bias, "Zero bias insertion on superpool failed"},
        {fold_batchnorm, "Failed to transform batchnorm into a standalone superpool"},
        {fold_activation, "Failed to fold activations into standalone superpool"},
        {to_2d, "Failed to unsqueeze 1d spatial pools"},
    };
    int status = ZUN_NN_SUCCESS;
    for (const step& s : steps) {
        status |= s.transform.set_compiler_internal(compiler());
    }
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to initialize supplementary transformations for standalone BN/PReLU");
        return status;
    }
    for (const step& s : steps) {
        ZUN_RETURN_IF_ERROR(run_on_graph(s.transform, graph, matcher, changed, s.failure));
    }
    return ZUN_NN_SUCCESS;
}
