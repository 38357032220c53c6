#ifndef ZUN_NN_COMPILER_PERSISTENT_IXO_H
#define ZUN_NN_COMPILER_PERSISTENT_IXO_H

#include "compiler_interface/zun_nn_compiler_stage.h"

// The stage "config_persistent_buffers": marks the output tensors whose
// contents must survive from one inference to the next as persistent
// (ZUN_NN_TENSOR_FLAG_PERSISTENT), so that memory planning gives them a
// buffer of their own. These are output 0 of every recurrent or framing
// operator (RNN, GRU, LSTM, FRAMER, LSTM_IXO, GRU_IXO), which carries state,
// and of every node marked incremental. The mark is set, never cleared.
//
// Walks the op nodes in depth-first topological order. Statuses: 0; 5 for an
// op node without output tensor 0 or accelerator annotation; the traverser's
// status. Marks set before a failure stay. init() and cleanup() return 0.
class zun_nn_compiler_persistent_ixo : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_persistent_ixo(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_persistent_ixo() override;

    int init() override;
    int cleanup() override;
    int compile(zun_nn_graph_base& graph) override;
};

#endif
