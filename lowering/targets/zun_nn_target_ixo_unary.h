#ifndef ZUN_NN_TARGET_IXO_UNARY_H
#define ZUN_NN_TARGET_IXO_UNARY_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

// What the targets of the layers with one data input and one output share:
// the input's record, which the producer's target made, and a new record for
// the output, registered with the mapper; the layer is the subclass's own.
//
// Ownership: the layer belongs to the target, the records to the target stage
// (through the mapper).
class zun_nn_target_ixo_unary : public zun_nn_target_ixo {
public:
    zun_nn_target_ixo_unary(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_unary() override;

    // The layer's bytes; 5 without layer, 3 when the stream fails.
    int generate_code(std::ostream& stream) override;
    // Kind 1: the input record; kind 2: the output record; 5 for a requested
    // record that is missing.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;

    // Frees the layer and forgets the records.
    void cleanup();

protected:
    // The input record = the mapper's record of input 0; when there is one,
    // a new output record of output 0 registered with the mapper (with the
    // input's quantization when `inherit_quant` is set). Nothing is made or
    // registered without input record. The registration's status; 0 also
    // when a record is missing (see has_records).
    int map_records(bool inherit_quant);
    // The processing of a layer built once its records stand: 5 without input
    // 0 or output 0; then the records as map_records(false) makes them, whose
    // registration status is not used (a refused record stays with the
    // target, and the layer still stands); 1 when a record is missing, else
    // the status of `build` run on this target.
    template <class Target>
    int build_after_records(int (Target::*build)()) {
        if (input_tensor(0) == nullptr || output_tensor(0) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        cleanup();
        map_records(false);
        return has_records() ? (static_cast<Target*>(this)->*build)() : ZUN_NN_ERR_FAILED;
    }
    // Both records exist.
    bool has_records() const { return mInput != nullptr && mOutput != nullptr; }

    ixo_tensor* input_record() const { return mInput; }
    ixo_tensor* output_record() const { return mOutput; }

private:
    ixo_tensor* mInput = nullptr;
    ixo_tensor* mOutput = nullptr;
};

#endif
