#ifndef ZUN_NN_TARGET_IXO_GEMM_H
#define ZUN_NN_TARGET_IXO_GEMM_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

// Layer record of a plain GEMM (model file, little-endian, 24 bytes). The
// operand shapes travel in the tensor records.
struct ixo_op_layer_gemm {
    ixo_op_layer_offline header;  // op code 50, size 24, variant 1
    uint32_t alpha;               // float model: alpha's float32 bits; fixed-point model: int32 1
    uint32_t beta;                // likewise
};

static_assert(sizeof(ixo_op_layer_gemm) == 24, "gemm layer layout");
static_assert(offsetof(ixo_op_layer_gemm, alpha) == 16, "gemm layer layout");
static_assert(offsetof(ixo_op_layer_gemm, beta) == 20, "gemm layer layout");

// The target of a plain (unfused) GEMM node with three input ports (first
// and second operand, optional bias): one layer record and the records of
// the operands. One operand may be constant; it is then listed as weights.
//
// Tensor listing: each operand, in port order, under kind 4 when constant
// and kind 1 otherwise; the bias under kind 4 when it has a record; the
// output under kind 2 (an empty slot before processing).
//
// Status codes: 0 success; 2 two constant operands (logged), alpha or beta
// other than 1; 5 missing ports, tensors, records or properties; otherwise
// the mapper's refusal of the output.
class zun_nn_target_ixo_gemm : public zun_nn_target_ixo {
public:
    zun_nn_target_ixo_gemm(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_gemm() override;

    bool can_generate_code() const override;
    // The 24 bytes; 5 without layer record, 3 when the stream fails.
    int generate_code(std::ostream& stream) override;
    // 5 when the node lacks an operand or its output tensor.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    ixo_op_layer_offline* get_ixo_layer() const override;
    void replace_record(const ixo_tensor* old, ixo_tensor* record) override;
    // Both 0; 0.
    virtual int get_mem_size(uint32_t& first, uint32_t& second) const;

    // Frees the layer record and clears the references. 0.
    int cleanup();
    // Builds the layer record: 5 (nothing made) without second operand or
    // gemm record; 2 (record made, header not filled) when alpha or beta is
    // not 1 (NaN included); else the header's status.
    int populate_gemm();

protected:
    int do_process() override;

private:
    ixo_tensor* mFirstTensor = nullptr;
    ixo_tensor* mSecondTensor = nullptr;
    ixo_tensor* mOutputTensor = nullptr;
    ixo_tensor* mBiasTensor = nullptr;
    bool mFloatModel = false;
    ixo_op_layer_gemm* mLayer = nullptr;  // owned through zun_nn_target_ixo
};

#endif
