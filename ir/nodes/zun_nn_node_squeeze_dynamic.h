#ifndef ZUN_NN_NODE_SQUEEZE_DYNAMIC_H
#define ZUN_NN_NODE_SQUEEZE_DYNAMIC_H

#include "ir/nodes/zun_nn_node_dynamic_axes.h"

// SQUEEZE_DYNAMIC: a squeeze whose axes arrive as a constant one-dimensional
// INT64 tensor on input 1; without it every dimension of size 1 goes (keeping
// the last when all are 1). The axes input is not flagged optional, so the
// readiness check asks for it although shape inference does without. Ports
// and folding: zun_nn_node_dynamic_axes.
class zun_nn_node_squeeze_dynamic : public zun_nn_node_dynamic_axes {
public:
    zun_nn_node_squeeze_dynamic();
    ~zun_nn_node_squeeze_dynamic() override;

protected:
    // The axes input's elements (when connected) or the default axes, then
    // zun_nn_node_squeeze::infer_shape_common on that local list. While the
    // input shape is unknown: 0 when the output's is known, else 7 (the axes
    // are not read). 7 while the axes have no data yet; the axes binding's
    // status unchanged.
    int apply_axes(const zun_nn_tensor& input, const zun_nn_tensor* axes, zun_nn_tensor& output,
                   bool& changed) override;
};

#endif
