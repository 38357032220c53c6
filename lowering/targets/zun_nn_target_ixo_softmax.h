#ifndef ZUN_NN_TARGET_IXO_SOFTMAX_H
#define ZUN_NN_TARGET_IXO_SOFTMAX_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_layer.h"

// Layer record of a softmax (model file, little-endian, 32 bytes): the input
// and output rescaling as (multiplier, shift, offset) triples, each field
// kept to its low bits, and the axis.
struct ixo_op_layer_softmax {
    ixo_op_layer_offline header;  // op code 32, size 32, variant 2
    int16_t input_multiplier;     // low 16 bits of the input triple's multiplier
    int16_t output_multiplier;
    int16_t input_offset;  // low 16 bits of the input triple's offset
    int16_t output_offset;
    uint8_t input_shift;  // low byte of the input triple's shift
    uint8_t output_shift;
    uint8_t axis;  // non-negative
    uint8_t reserved[5];
};

static_assert(sizeof(ixo_op_layer_softmax) == 32, "softmax layer layout");
static_assert(offsetof(ixo_op_layer_softmax, input_multiplier) == 16, "softmax layer layout");
static_assert(offsetof(ixo_op_layer_softmax, output_multiplier) == 18, "softmax layer layout");
static_assert(offsetof(ixo_op_layer_softmax, input_offset) == 20, "softmax layer layout");
static_assert(offsetof(ixo_op_layer_softmax, output_offset) == 22, "softmax layer layout");
static_assert(offsetof(ixo_op_layer_softmax, input_shift) == 24, "softmax layer layout");
static_assert(offsetof(ixo_op_layer_softmax, output_shift) == 25, "softmax layer layout");
static_assert(offsetof(ixo_op_layer_softmax, axis) == 26, "softmax layer layout");

// The target of a SOFTMAX node (input 0 data, optional input 1 and 2 the
// 32-bit input and output work buffers, output 0): one 32-byte layer and the
// records of its ports. The rescaling triples are the node's
// (zun_nn_softmax_properties::input_requant and output_requant), set by the
// transforms that fold the surrounding requantization into the softmax.
//
// Records: the data input's is its producer's; each buffer present and the
// output get a new record (their own flag word) registered with the mapper.
//
// Ownership: the layer, and any record the mapper refused, belong to the
// target; the other records to the mapper's owner.
//
// Status codes: 0 success; 1 the input has no record or the output record
// cannot be made (after the layer and the other records were made); 5
// missing ports or properties, an axis outside 0 .. 255 once made
// non-negative; otherwise the header's status and the mapper's refusals
// (ORed).
class zun_nn_target_ixo_softmax : public zun_nn_target_ixo_layer<ixo_op_layer_softmax> {
public:
    zun_nn_target_ixo_softmax(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_softmax() override;

    // Data input (kind 1; missing: 5), then for kind 8 the input32 and the
    // output32 buffer records, an absent one as an empty entry, then the
    // output (kind 2; missing: 5). Nothing for kind 4.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;

    // A new layer record in place of any earlier one (kept after a failure):
    // 5 without input 0, output 0 or softmax record, or for an axis that is
    // still negative after adding the output's rank or above 255; 2 (with a
    // refusal rule naming beta) for a FLOAT32 input whose record scales it
    // by other than 1, or any other input whose beta is not 1 (not carried by
    // the input conversion); else the header's status.
    int populate_softmax();
    // Frees the layer record and clears the references. 0.
    int cleanup();

protected:
    int do_process() override;

private:
    enum buffer_input : int {
        INPUT32_INPUT = 1,
        OUTPUT32_INPUT = 2,
    };

    ixo_tensor* mInputTensor = nullptr;
    ixo_tensor* mInput32Tensor = nullptr;
    ixo_tensor* mOutput32Tensor = nullptr;
    ixo_tensor* mOutputTensor = nullptr;
};

#endif
