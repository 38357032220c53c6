#ifndef ZUN_NN_COMPILER_INPLACE_TRAIN_IXO_H
#define ZUN_NN_COMPILER_INPLACE_TRAIN_IXO_H

#include "compiler/stages/zun_nn_compiler_inplace_ixo.h"

// The training pipeline's "configure_inplace_ops": in the compiler's
// execution order, every RESHAPE, SQUEEZE, UNSQUEEZE and NOP op node that is
// not connected to a graph input or output and whose producer feeds nothing
// else is marked in place (a persistent input makes its output persistent).
// Other nodes keep whatever mark they had: this variant never clears one.
// Nothing happens while IXO_CONFIG_ENABLE_INPLACE is 0.
//
// Statuses: 0; 5 without execution order, for a null entry in it, or for a
// candidate without input port 0, producer, input or output tensor 0 or
// accelerator annotation; the status of connected_ports. Marks set before a
// failure stay.
class zun_nn_compiler_inplace_train_ixo : public zun_nn_compiler_inplace_ixo {
public:
    explicit zun_nn_compiler_inplace_train_ixo(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_inplace_train_ixo() override;

    int compile(zun_nn_graph_base& graph) override;

private:
    // Marks one candidate unless it touches the graph's interface or its
    // producer feeds another node.
    int mark_if_alone(const zun_nn_graph& graph, zun_nn_node& node) const;
};

#endif
