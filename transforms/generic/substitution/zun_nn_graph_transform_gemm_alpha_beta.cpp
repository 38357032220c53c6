#include "transforms/generic/substitution/zun_nn_graph_transform_gemm_alpha_beta.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/nodes/properties/zun_nn_multi_scalars.h"
#include "ir/zun_builder.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// One encoding for the values times `factor`: the grid stays, the step
// scales, so every stored value reads as itself times the factor. A negative
// factor mirrors the range: the integer q of the operand's value is held as
// qmin + qmax - q, which lies on the same grid, so both ends (qmin of an
// asymmetric signed grid included) are held exactly. False, with `scaled`
// unspecified, when the mirrored offset does not fit its field.
bool scaled_encoding(const zun_nn_quant_tf& encoding, float factor, zun_nn_quant_tf& scaled) {
    scaled = encoding;
    scaled.scale = encoding.scale * std::fabs(factor);
    if (factor < 0.0f) {
        // (q + offset) x -s = (qmin + qmax - q + mirrored) x s
        const int64_t mirrored = -static_cast<int64_t>(encoding.offset) - (encoding.qmin + encoding.qmax);
        if (mirrored < std::numeric_limits<int32_t>::min() || mirrored > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        scaled.offset = static_cast<int32_t>(mirrored);
    }
    scaled.fmin = static_cast<float>((static_cast<double>(scaled.qmin) + scaled.offset) * scaled.scale);
    scaled.fmax = static_cast<float>((static_cast<double>(scaled.qmax) + scaled.offset) * scaled.scale);
    return true;
}

// The record of an operand multiplied by `factor`: each encoding scaled, so
// the product is held on the operand's grid without saturating. A float
// record, a factor of 0 or not finite (no grid can hold it), or an encoding
// whose mirror does not fit, leaves the record as it is.
void scale_record(zun_nn_quant& quant, float factor) {
    if (quant.type == ZUN_NN_QUANT_NONE || !std::isfinite(factor) || factor == 0.0f) {
        return;
    }
    zun_nn_quant scaled = quant;
    bool held = scaled_encoding(quant.encoding, factor, scaled.encoding);
    for (size_t c = 0; held && c < quant.channel_encodings.size(); ++c) {
        held = scaled_encoding(quant.channel_encodings[c], factor, scaled.channel_encodings[c]);
    }
    if (held) {
        quant = std::move(scaled);
    }
}

}  // namespace

zun_nn_graph_transform_gemm_alpha_beta::zun_nn_graph_transform_gemm_alpha_beta(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "gemm_alpha_beta") {
    mInfo = "insert ew-mul to support gemm alpha and beta";
}

int zun_nn_graph_transform_gemm_alpha_beta::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                      bool& changed) {
    changed = false;
    zun_nn_node_list gemms;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(gemms, GEMM));
    for (zun_nn_node* gemm : gemms) {
        const zun_nn_tensor* b = gemm->get_tensor(ZUN_NN_PORT_INPUT, 1);
        auto* record = dynamic_cast<zun_nn_gemm_properties*>(gemm->properties());
        if (b == nullptr || gemm->get_tensor(ZUN_NN_PORT_INPUT, 2) == nullptr || record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Written as "not equal" so that a NaN factor is moved out as well.
        if (!(record->alpha() == 1.0f)) {
            ZUN_RETURN_IF_ERROR(insert_multiply(graph, *gemm, b->is_const() ? 1 : 0, record->alpha(), "alpha"));
            record->alpha() = 1.0f;
            changed = true;
        }
        if (!(record->beta() == 1.0f)) {
            ZUN_RETURN_IF_ERROR(insert_multiply(graph, *gemm, 2, record->beta(), "beta"));
            record->beta() = 1.0f;
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

//   P -> GEMM input `port`    becomes    P -> MUL (input 1: factor) -> GEMM input `port`
int zun_nn_graph_transform_gemm_alpha_beta::insert_multiply(zun_nn_graph_base& graph, zun_nn_node& node, int port,
                                                            float factor, const std::string& name) {
    zun_nn_node* mul = zun_builder::create_elemwise_node(graph, "gemm " + name + " multiply", ELEMENTWISE_MUL,
                                                         ZUN_NN_ACT_NONE, zun_nn_multi_scalars());
    const zun_nn_quant quant(ZUN_NN_QUANT_TF8, factor, 0, true, true);
    zun_nn_node* constant = zun_builder::create_const_node(graph, name, {1}, zun_builder::ONES, ZUN_NN_INT8, quant);
    if (constant != nullptr) {
        constant->compiler_generated() = true;
    }
    auto* mul_node = dynamic_cast<zun_nn_node_base*>(mul);
    if (mul_node == nullptr || constant == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = graph.add_edge(*constant, 0, *mul_node, 1);
    status |= zun_nn_transform_helper::insert_node_before(graph, node, port, *mul_node, name, 0, 0);
    if (zun_nn_tensor* product = mul_node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)) {
        scale_record(product->quantization(), factor);
    }
    return status;
}
