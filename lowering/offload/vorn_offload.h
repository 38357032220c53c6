#ifndef VORN_OFFLOAD_H
#define VORN_OFFLOAD_H

#include <memory>

class vorn_limits;
class zun_nn_node;

// Whether the vorn accelerator can run one operator node as it stands
// (`offloadable`) and, for convolutions, whether its weights must be split
// by output channels into several passes (`needs_split`). The answer follows
// from the node's operator, shapes, data types, quantization, fused
// post-processing and the hardware limits; the node is never changed.
//
// This class is the frame: the factory, the entry point check_offloadable
// that dispatches by operator, and the checks every operator kind shares.
// The per-kind checks are pure here and implemented by vorn_offload_v4.
//
// Statuses: 0 success (the flags hold the answer), 2 unsupported case, 5
// missing tensor, port, property record, shape or limits; a non-zero status
// of a query a check calls is passed on unchanged (11 from the data-type
// pair table, for instance). With a non-zero status the flags carry no
// answer. A hardware rule that fails is an answer: status 0, `offloadable`
// false, usually with one info-level line naming the rule.
//
// A checker holds only a pointer to the shared limits of its accelerator
// version (never owned: the object vorn_limits::get_vorn_limits hands out).
// It may be asked about any number of nodes in any order. The virtual
// operations are declared in the order of the accelerator tools' slot table.
class vorn_offload {
public:
    vorn_offload(const vorn_offload&) = delete;
    vorn_offload& operator=(const vorn_offload&) = delete;
    virtual ~vorn_offload();

    // Sets needs_split false, logs the banner "---------- Offload check: %s
    // OP id:%d  ----------\n" (operator name, node id), runs the
    // requantization check for fused operators and LAYERNORM, then the
    // per-kind check of the operator (none: not offloadable, 0), and logs
    // "offloadable:%d\n". A failing requantization status is returned
    // without the closing line; a requantization that cannot be expressed
    // logs "cant offload : unable to perform requantization!" and answers
    // not offloadable.
    virtual int check_offloadable(const zun_nn_node& node, bool& offloadable, bool& needs_split) const;
    // Takes the version-4 limits whatever the argument; 5 when there are none.
    virtual int init(int version);

    virtual int check_gemm(const zun_nn_node& node, bool& offloadable) const = 0;
    virtual int check_matmul(const zun_nn_node& node, bool& offloadable) const = 0;
    virtual int check_conv(const zun_nn_node& node, bool& offloadable, bool& needs_split) const = 0;
    virtual int check_pool(const zun_nn_node& node, bool& offloadable) const = 0;
    virtual int check_lstm(const zun_nn_node& node, bool& offloadable) const = 0;
    virtual int check_gru(const zun_nn_node& node, bool& offloadable) const = 0;
    virtual int check_superelem(const zun_nn_node& node, bool& offloadable) const = 0;
    virtual int check_deconv(const zun_nn_node& node, bool& offloadable, bool& needs_split) const = 0;
    virtual int check_softmax(const zun_nn_node& node, bool& offloadable) const = 0;

    // GEMM sizes of a FUSED_GEMM, GEMM or MATMUL: M the weight operand's
    // outer size, K the shared size, N the data operand's outer size, and
    // the element widths of data operand, weight operand and output. 5 when
    // the operands cannot be told apart (two constant operands included).
    // The widths are written even when the sizes cannot be (5 for operands
    // that disagree in K); M, K and N only with status 0.
    virtual int get_gemm_info(const zun_nn_node& node, int& M, int& K, int& N, int& input_bits, int& weight_bits,
                              int& output_bits) const;
    // Whether the fused operator's output requantization (post-activation
    // accumulator scale over the output scale) fits the accelerator's
    // dequantizer. An unquantized output always does. 2 for an operator
    // that is not fused, 5 without output tensor or post-processing record.
    virtual int check_requantize(const zun_nn_node& node, bool& offloadable) const;
    // Whether a fused GELU or Swish stays within the input range of the
    // accelerator's tables (output fmax strictly above the version-4
    // threshold fails, with its line; NaN passes). Other nodes pass. 5
    // without output tensor, or for a fused operator without
    // post-processing record.
    virtual int check_non_linear_activations(const zun_nn_node& node, bool& offloadable) const;

    // A new checker for `version`, owned by the caller, or null: versions
    // below 4 (compared unsigned) log "VORN_VERSION %d is not supported!\n";
    // any version above 4 (and so every negative one) gives null silently.
    static std::unique_ptr<vorn_offload> create(int version);

protected:
    vorn_offload() = default;

    // 5 while no limits are set (a checker built without create or init).
    int require_limits() const;
    // Logs a failed rule's line at info level and answers 0: a rule that
    // fails is an answer, not an error.
    static int refuse(const char* line);

    const vorn_limits* mLimits = nullptr;
};

#endif
