#ifndef ZUN_NN_TARGET_IXO_GRU_FLOAT_H
#define ZUN_NN_TARGET_IXO_GRU_FLOAT_H

#include <vector>

#include "lowering/targets/zun_nn_target_ixo_gru_base.h"

// Lowers a plain GRU node of a float model into the accelerator's GRU layer
// (op code 10, 40 bytes) with header, sizes and flag byte filled and the
// rescaling fields 0. It makes its own two gate buffers (flags 4, INT32,
// {batch, 3 x hidden}, the data alignment of the accelerator version).
//
// Work slots: 0 to 5 as the GRU base maps them, 6 and 7 the gate buffers
// (the target's own, freed by cleanup), 8 null. In training-aware compiles
// the target also owns four training buffers.
//
// A header or an initial-state shape that cannot be set does not stop the
// lowering (generate_code then refuses a header that was never filled).
//
// Status codes: 0 success; 2 a non-constant initial state; 5 a missing
// port, tensor, record, property, limit, buffer, a bidirectional node or a
// model type other than float.
class zun_nn_target_ixo_gru_float : public zun_nn_target_ixo_gru_base {
public:
    zun_nn_target_ixo_gru_float(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_gru_float() override;

protected:
    int do_process() override;
    void log_output_failure(int port) const override;
    // Work slots 6 to 8.
    void append_temporaries(std::vector<ixo_tensor*>& list) const override;
};

#endif
