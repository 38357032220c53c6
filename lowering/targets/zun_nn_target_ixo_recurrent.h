#ifndef ZUN_NN_TARGET_IXO_RECURRENT_H
#define ZUN_NN_TARGET_IXO_RECURRENT_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "lowering/records/ixo_op_layer_recurrent.h"
#include "lowering/zun_nn_target_ixo.h"

class vorn_limits;
class zun_nn_rnn_properties;

// What the recurrent lowering targets (LSTM and GRU, fixed-point and float)
// have in common: a work list of record slots in a fixed order per layer
// kind, a list of output records, the listing of both for the model writer,
// and the steps that map the recurrent node's tensors to records.
//
// Ownership: records taken from or registered with the mapper belong to the
// target stage; the layer record, the work buffers a target makes for itself
// and any record the mapper refused belong to the target and are freed by
// cleanup (or destruction).
class zun_nn_target_ixo_recurrent : public zun_nn_target_ixo {
public:
    ~zun_nn_target_ixo_recurrent() override;

    // Writes the whole layer record; 5 without a layer record or with a
    // header that was never filled (size 0), 3 when the stream fails.
    int generate_code(std::ostream& stream) override;

    // Appends, nulls keeping their places (the model writer stores a null as
    // tensor index -1):
    //  1. nothing, 5, unless the work list has the kind's slot count;
    //  2. kinds & 1: work slot 0 (5 when null);
    //  3. kinds & 4: the mapped records of the parameter ports, then of each
    //     initial state that is unconnected (null) or constant;
    //  4. kinds & 1: the mapped record of each connected non-constant state;
    //  5. kinds & 8: the kind's temporaries, then the extra buffers;
    //  6. kinds & 2: every output list entry; 5 when the list is empty.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;

    // Frees the layer record and the target's own records and empties the
    // work, output and extra-buffer lists; 0.
    int cleanup();

    // The input ports every recurrent node has (RNN_INITIAL_C: LSTM only).
    enum recurrent_input : int {
        RNN_INPUT = 0,
        RNN_WEIGHT = 1,
        RNN_RECURRENT = 2,
        RNN_BIAS = 3,
        RNN_RECURRENT_BIAS = 4,
        RNN_INITIAL_H = 5,
        RNN_INITIAL_C = 6,
    };

    // Where a layer kind keeps its inputs.
    struct port_plan {
        size_t work_slots;  // work list size once mapped
        int parameters[4];  // input ports listed as weights, in order
        int states[2];      // initial-state input ports in order; -1 for none
    };

protected:
    zun_nn_target_ixo_recurrent(zun_nn_node& node, zun_nn_compiler_internal& compiler, const port_plan& plan);

    // The kind's temporaries (kinds & 8), in listing order.
    virtual void append_temporaries(std::vector<ixo_tensor*>& list) const = 0;
    // Logs the target's message for an output record that cannot be made.
    virtual void log_output_failure(int port) const = 0;

    // ---- the node -----------------------------------------------------------------

    zun_nn_tensor* input(int port) const;
    zun_nn_tensor* output(int port) const;
    // The node's recurrent record; null without one.
    const zun_nn_rnn_properties* rnn_properties() const;
    // Whether the direction is forward or reverse.
    static bool single_direction(const zun_nn_rnn_properties& properties);
    // The output whose quantization the states share: output 0, else output
    // 1; null when neither is connected.
    const zun_nn_tensor* state_output() const;
    // Batch size (logical dimension 1 of op port 0) and hidden size (logical
    // dimension 1 of op port 1 over `gates`, truncated). 5 (logged) when an
    // annotation cannot locate either dimension.
    int read_sizes(int gates);

    // ---- records --------------------------------------------------------------------

    // The mapper's record for the tensor, or a new one (with the tensor's
    // flag word) registered with the mapper. Null, logging nothing, for a
    // mapped null, a record that cannot be made or a mapper that refuses it.
    ixo_tensor* find_or_create(const zun_nn_tensor* tensor);
    // find_or_create, logging `failure` (one %s: the node name) on null.
    ixo_tensor* create_logged(const zun_nn_tensor* tensor, const char* failure);
    // Work slot `slot` becomes a new record of the intermediate tensor
    // (flag word of the tensor), registered with the mapper. 5 when the
    // record cannot be made (slot null), else the mapper's status.
    int map_intermediate(const zun_nn_tensor* tensor, size_t slot);
    // Work slot `slot` becomes the record of the constant initial state on
    // input port `port`, with `shape` (the status of setting it ORed into
    // `shape_status`); 0, slot untouched, when the port is unconnected. 2
    // with `not_constant` logged (one %s: the tensor name) when the state is
    // not constant; 5 with `failure` logged (one %s: the node name) when no
    // record can be had.
    int map_state(int port, size_t slot, const std::vector<int>& shape, const char* not_constant,
                  const char* failure, int& shape_status);
    // One record per connected output port, registered with the mapper (its
    // status is not consulted: a refused record stays the target's own), in
    // an output list of one entry per output port. 5, logged through
    // log_output_failure, when a record cannot be made.
    int create_output_records();
    // A work buffer of the target's own: no IR tensor, dims form 0x43210,
    // the data alignment of the accelerator version. Null when it cannot be
    // made.
    ixo_tensor* create_work_buffer(uint32_t flags, uint32_t data_type, const std::vector<int>& dims);

    // ---- fixed-point rescaling ------------------------------------------------------

    static constexpr float Q20_ONE = 1048576.0f;  // 2^20, one in the internal Q20 format

    // -offset without signed overflow (the records keep the low 16 bits).
    static int negated(int32_t offset) { return static_cast<int>(0u - static_cast<uint32_t>(offset)); }

    // The version's limits (accelerator_version()); null for a version
    // without limits.
    const vorn_limits* limits() const;
    // q = 2^20 x output scale in float. 5 (logged) when q is not finite or
    // not below 2^31 in magnitude, so that it cannot be rounded to an int.
    int q20_output_factor(float output_scale, float& q) const;
    using scale_fit = std::pair<uint32_t, int>;  // (mantissa, shift)

    // The first rescaling of every fixed-point layer: Q20 back to the output
    // grid, 1 / q, appended to `fits`. The status of
    // ixo_nn_helper::approximate_scale (logged when not 0).
    int fit_q20_to_output(const vorn_limits& limits, float q, std::vector<scale_fit>& fits) const;
    // A factor and the rescaling it does, as a large loss line names it
    // ("rescaling of its input products onto its 2^-20 grid").
    struct named_factor {
        float factor;
        const char* step;
    };
    // The fit of every factor appended to `fits`, in order; the ORed statuses
    // of ixo_nn_helper::approximate_scale (nothing logged but a large loss,
    // which names the node and the factor's step).
    int fit_factors(const vorn_limits& limits, const std::vector<named_factor>& factors,
                    std::vector<scale_fit>& fits) const;
    // The steps of the factors of the products and of the output.
    static constexpr const char* kInputProducts = "rescaling of its input products onto its 2^-20 grid";
    static constexpr const char* kRecurrentProducts = "rescaling of its recurrent products onto its 2^-20 grid";
    static constexpr const char* kOutputOntoQ20 = "rescaling of its output onto its 2^-20 grid";
    // Fit i goes to mantissas[i] (low 16 bits) and to the shift field
    // shifts[i] of `word`; then the Q20 and the fixed 15 fields are set. Every
    // other bit of the word stays.
    static void store_rescaling(const std::vector<scale_fit>& fits, uint16_t* mantissas,
                                const ixo_bit_field* shifts, ixo_bit_field q20_field, ixo_bit_field field_15,
                                uint32_t& word);

    // The layer record as its own type (its header is its first member).
    template <class Layer>
    Layer* layer_as() const {
        return reinterpret_cast<Layer*>(get_ixo_layer());
    }

    std::vector<ixo_tensor*> mWork;     // record slots, order per layer kind
    std::vector<ixo_tensor*> mOutputs;  // one per output port, null when unconnected
    std::vector<ixo_tensor*> mExtra;    // further temporaries of the target's own
    int mBatch = 0;
    int mHidden = 0;

private:
    const port_plan& mPlan;
};

#endif
