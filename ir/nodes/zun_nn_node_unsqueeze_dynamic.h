#ifndef ZUN_NN_NODE_UNSQUEEZE_DYNAMIC_H
#define ZUN_NN_NODE_UNSQUEEZE_DYNAMIC_H

#include "ir/nodes/zun_nn_node_dynamic_axes.h"

// UNSQUEEZE_DYNAMIC: an unsqueeze whose positions arrive as a constant
// one-dimensional INT64 tensor on input 1. Ports and folding:
// zun_nn_node_dynamic_axes.
class zun_nn_node_unsqueeze_dynamic : public zun_nn_node_dynamic_axes {
public:
    zun_nn_node_unsqueeze_dynamic();
    ~zun_nn_node_unsqueeze_dynamic() override;

protected:
    // The axes input's elements, then
    // zun_nn_node_unsqueeze::infer_unsqueeze_shape on that local list. 5
    // without an axes tensor; 7 while the axes have no data yet; the axes
    // binding's status unchanged.
    int apply_axes(const zun_nn_tensor& input, const zun_nn_tensor* axes, zun_nn_tensor& output,
                   bool& changed) override;
};

#endif
