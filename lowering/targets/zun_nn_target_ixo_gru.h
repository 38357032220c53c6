#ifndef ZUN_NN_TARGET_IXO_GRU_H
#define ZUN_NN_TARGET_IXO_GRU_H

#include <vector>

#include "lowering/targets/zun_nn_target_ixo_gru_base.h"

// Lowers a GRU_IXO node of a fixed-point model (linear transformation before
// the reset gate only) into the accelerator's GRU layer (op code 10, 40
// bytes) with four rescalings through the internal Q20 format, the records of
// the node's tensors and of the work buffers that earlier stages attached to
// op ports 8 (output_gx), 9 (output_gh) and 10 (output32), all three needed.
//
// Work slots: 0 to 5 as the GRU base maps them, 6 output_gx, 7 output_gh, 8
// output32; all belong to the target stage's tensor map. In training-aware
// compiles the target also owns four training buffers.
//
// A zero Q20 output mantissa (output scale below 2^-21) is accepted: the
// initial state then gets mantissa 0 and the rescaling decides.
//
// Status codes: 0 success; 2 a linear-after-reset GRU or a non-constant
// initial state; 5 a missing port, tensor, record, property, limit, a float
// model, a bidirectional node, or an output scale whose Q20 factor has no
// integer value; the status of ixo_nn_helper::approximate_scale when a
// rescaling has no approximation; the ORed statuses of header, shape and
// mapper.
class zun_nn_target_ixo_gru : public zun_nn_target_ixo_gru_base {
public:
    zun_nn_target_ixo_gru(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_gru() override;

protected:
    int do_process() override;
    void log_output_failure(int port) const override;
    // The mapped records of output_gx, output_gh and output32.
    void append_temporaries(std::vector<ixo_tensor*>& list) const override;

private:
    // 5 (logged at info level) unless output_gx, output_gh and output32 are
    // all connected; else slots 6 to 8, the mapper's statuses ORed into
    // `status`.
    int map_work_buffers(int& status);
    // Fills the four rescalings of the layer record: Q20 to output (1 / q),
    // input and recurrent paths to Q20, initial state to Q20 (q).
    int write_rescaling(float q, float output_scale, float input_product, float recurrent_product);
};

#endif
