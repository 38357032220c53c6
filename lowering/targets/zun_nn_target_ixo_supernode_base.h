#ifndef ZUN_NN_TARGET_IXO_SUPERNODE_BASE_H
#define ZUN_NN_TARGET_IXO_SUPERNODE_BASE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "lowering/records/ixo_superlayer_prop.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/records/ixo_tensor_list.h"
#include "lowering/zun_nn_target_ixo.h"

class zun_nn_postprocess_properties;
class zun_nn_tensor;
class vorn_limits;

// Base of the targets of fused operators (fused convolution, transposed
// convolution, GEMM, pooling, element-wise, layer norm). A fused node carries,
// besides its operator's record, a post-processing record (batch norm with
// its shift, accumulator scales, activation and clip range, a 2:1, 1:2 or 2:2
// pooling, the convolution-unit shift). The base turns that record, the
// output's quantization and the version-4 hardware limits into the
// ixo_superlayer_prop that every fused layer record embeds, keeps the ordered
// list of the records the layer uses, and offers the steps every fused
// target's do_process takes alike (fresh output, reuse-or-create, output32
// rule, list trim). The concrete targets derive from it through
// zun_nn_target_ixo_supernode_layer, which holds their one layer record.
//
// Ownership: every record reference points at a record of the tensor mapper,
// except a record the mapper refused, which the target keeps until it is
// destroyed. The target owns its superlayer record and (through
// zun_nn_target_ixo) its layer record.
//
// Status codes: 0 success; 2 an activation the accelerator cannot fuse; 5 a
// missing record, property, tensor or limit, or a scale without mantissa.
class zun_nn_target_ixo_supernode_base : public zun_nn_target_ixo {
public:
    // One slot of the tensor list: a record (may be empty) and the kinds
    // (IXO_TENSOR_KIND_*) it is reported under.
    using tensor_entry = ixo_tensor_list::entry;

    ~zun_nn_target_ixo_supernode_base() override;

    // Appends, in list order, every entry sharing a kind with `kinds` (empty
    // ones as null), then the output record when `kinds` asks for outputs.
    // Never fails.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    // The list's entries and the kept references.
    void replace_record(const ixo_tensor* old, ixo_tensor* record) override;

    // Allocates and fills the subclass's layer record.
    virtual int create_supernode_layer() = 0;
    // Makes a fresh zero-filled superlayer record, takes the fused activation
    // from the post-processing record (5 without one), then runs
    // translate_quantization, translate_activations and translate_pooling_mode,
    // all three, and returns their statuses ORed.
    virtual int create_superlayer_prop();
    // The scales, dequantization, requantization, lookup-table Q factors and
    // convolution-unit shift. A float model (IXO_TARGET_MODEL_TYPE 0) writes
    // nothing and gives 0. 5 without output tensor, post-processing record,
    // superlayer record or version-4 limits, and (logged) for a fixed-point
    // model whose output is not quantized; the approximation's status
    // (logged) when a scale has no mantissa/shift pair.
    virtual int translate_quantization();
    // The activation code and, for code 6, the clip bounds divided by the
    // batch-norm scale. 2 for CLAMP and LEAKYRELU, 5 for any activation
    // without a code, or without records; nothing is changed then.
    virtual int translate_activations();
    // Frees the superlayer record, empties the tensor list and clears the
    // post-processing, output32 and output references; the bias reference
    // stays (do_process sets it before use). 0.
    virtual int cleanup();

    // The pooling code of the fused pooling; 5, flags unchanged, for a pooling
    // other than none or a 2:1, 1:2 or 2:2 average or max pooling, or without
    // records.
    int translate_pooling_mode();

protected:
    zun_nn_target_ixo_supernode_base(zun_nn_node& node, zun_nn_compiler_internal& compiler);

    // Input ports of the fused nodes with two operands (GEMM, element-wise).
    enum operand_input : int {
        FIRST_OPERAND_INPUT = 0,
        SECOND_OPERAND_INPUT = 1,
        BIAS_INPUT = 2,
        PP_INPUT = 3,
    };

    // ---- shared steps of do_process ----------------------------------------------

    // Clears the post-processing, bias, output32 and output references (the
    // records stay the mapper's).
    void clear_operand_references();
    // A new record for the tensor with the tensor's own flag word, registered
    // with the mapper; `add_status` gets the mapper's answer (5 without
    // mapper). A refused record stays usable: the target keeps it until it is
    // destroyed. Null (add_status 0) when no record can be made.
    ixo_tensor* create_and_register(const zun_nn_tensor* tensor, int& add_status);
    // The mapper's record for a parameter tensor when it has one (shared
    // constants keep one record; add_status 0), else create_and_register;
    // `created` (when given) tells which.
    ixo_tensor* reuse_or_create(const zun_nn_tensor* tensor, int& add_status, bool* created = nullptr);
    // Fresh output: the output record is always made anew from output 0 and
    // registered. `missing` when the node has no output tensor or no record
    // results, else the mapper's status.
    int create_fresh_output(int missing);
    // Bias and post-processing records by reuse-or-create (into mBiasTensor
    // and mPpTensor), each only when its tensor is present. 5 (logged with
    // the node's name) when a present one gets no record; the registration
    // status of a newly made post-processing record, ORed with the bias's,
    // when that is non-zero; else 0, with the bias's registration status
    // ORed into `registrations`.
    int map_bias_and_pp(const zun_nn_tensor* bias, const zun_nn_tensor* pp, int& registrations);
    // Output32 rule, for a node that is not offloaded: the output32 tensor
    // gets a record like an output (none: 5; the mapper's status goes to
    // add_status); without an output32 tensor the output record must exist
    // and be FLOAT32 or INT32, else 5 (logged at info level). Offloaded nodes
    // skip it: 0.
    int apply_output32_rule(int& add_status);
    // Whether a post-processing tensor that is present and constant holds two
    // values per output channel (logical dimension 1 of `output_op_port`);
    // true for an absent or non-constant one.
    bool pp_tensor_fits(const zun_nn_tensor* pp, int output_op_port) const;
    void append_tensor(ixo_tensor* tensor, uint32_t kinds) { mTensorList.append(tensor, kinds); }
    // The five slots every fused layer's list starts with: its two operands
    // (input and weights, or the two of a GEMM or element-wise operation)
    // under their kinds, then bias (4), post-processing (4) and output32 (8)
    // from their references.
    void append_operand_slots(ixo_tensor* first, uint32_t first_kinds, ixo_tensor* second, uint32_t second_kinds);
    // The kind an operand that may be either data or a constant is listed
    // under: weights when constant, else input.
    static uint32_t operand_kind(const zun_nn_tensor& tensor);
    // Drops empty entries from the end of the list; middle ones keep their
    // slot (the model writer stores an empty slot as index -1).
    void trim_tensor_list();

    // The tensor on the node's input port; null without port or tensor.
    const zun_nn_tensor* input_at(int port) const;
    // The node's post-processing record; null when it has none.
    const zun_nn_postprocess_properties* postprocess() const;

    // ---- state (members in the order of the model's target record) -----------

    std::unique_ptr<ixo_superlayer_prop> mSuperlayerProp;
    ixo_tensor_list mTensorList;
    ixo_tensor* mPpTensor = nullptr;
    ixo_tensor* mBiasTensor = nullptr;
    ixo_tensor* mOutput32Tensor = nullptr;
    ixo_tensor* mOutputTensor = nullptr;
    zun_nn_fused_activation mFusedActivation = ZUN_NN_ACT_NONE;
    float mCuAccumScale = 0.0f;
    float mBnAccumScale = 0.0f;
    float mActAccumScale = 0.0f;
    float mOutputScale = 0.0f;

private:
    int translate_dequantization(const zun_nn_postprocess_properties& post, const vorn_limits& limits);
    int translate_requantization(const zun_nn_tensor& output, const vorn_limits& limits);

    // Records the mapper refused: not the mapper's, so the target frees them.
    std::vector<ixo_tensor_ptr> mRefusedRecords;
};

#endif
