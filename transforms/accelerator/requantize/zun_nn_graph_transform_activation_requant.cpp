#include "transforms/accelerator/requantize/zun_nn_graph_transform_activation_requant.h"

#include <algorithm>
#include <cmath>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// q32: a 32-bit grid as fine as the 16-bit one over both ranges, and as
// fine as the output's own step where that is finer. The PReLU writes its
// result on q32 and the output takes it from there: on a grid coarser than
// the output's, a small slope times a wide input lands whole output steps
// away (slope -0.0056 x -5.85 on a step of 0.065 is 0 or 1 of its steps, 0
// or 18 of an output step of 0.00365). The finer step stops at d / 2^26, so
// that 32 bits still hold 16 x d (the largest slope the layer holds times
// the widest value) twice over.
constexpr int kFinestStepLog2 = -26;

zun_nn_quant wide_record(const zun_nn_quant& in, const zun_nn_quant& out) {
    const float low = std::min(out.encoding.fmin, in.encoding.fmin);
    const float high = std::max(out.encoding.fmax, in.encoding.fmax);
    const float d = std::max(std::fabs(low), std::fabs(high));
    const zun_nn_quant q16(ZUN_NN_QUANT_TF16, -d, d, true, false);
    const float finest = std::ldexp(d, kFinestStepLog2);
    const float out_step = std::max(out.encoding.scale, finest);
    const float step = out_step > 0.0f && out_step < q16.encoding.scale ? out_step : q16.encoding.scale;
    return zun_nn_quant(ZUN_NN_QUANT_TF32, step, 0, true, false);
}

}  // namespace

zun_nn_graph_transform_activation_requant::zun_nn_graph_transform_activation_requant(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "activation_requant") {
    mInfo = "adding requantize nodes to activation nodes that only support int32";
}

int zun_nn_graph_transform_activation_requant::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                         bool& changed) {
    if (graph.graph_type() != ZUN_NN_GRAPH_FIXED_POINT) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list prelus;
    const int listed = graph.get_op_nodes(prelus, PRELU);
    if (prelus.empty()) {
        return listed;
    }
    for (zun_nn_node* prelu : prelus) {
        ZUN_RETURN_IF_ERROR(handle_prelu(graph, *prelu, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_activation_requant::handle_prelu(zun_nn_graph_base& graph, zun_nn_node& prelu,
                                                            bool& changed) {
    const zun_nn_tensor* in = prelu.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* out = prelu.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (in == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant former = out->quantization();
    const zun_nn_quant q32 = wide_record(in->quantization(), former);
    int status = zun_nn_transform_helper::insert_requant_before(graph, prelu, 0, q32);
    out->set_data_type(q32.get_data_type());
    out->quantization() = q32;
    out->valid_shape() = true;
    status |= zun_nn_transform_helper::insert_requant_after(graph, prelu, 0, former);
    changed = true;
    return status;
}
