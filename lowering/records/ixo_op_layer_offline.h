#ifndef IXO_OP_LAYER_OFFLINE_H
#define IXO_OP_LAYER_OFFLINE_H

#include <cstddef>
#include <cstdint>

// The common 16-byte header of every accelerator layer record. Each layer kind
// follows it with a body of its own (defined by the target that builds it);
// the model writer copies exactly `size` bytes of each record, in execution
// order, into the model's graph section (little-endian).
struct ixo_op_layer_offline {
    uint32_t op_code;  // IXO_OP_* layer op code
    uint32_t size;     // bytes of the whole record, header included
    uint32_t flags;    // IXO_LAYER_FLAG_* bits
    int16_t index;     // execution index: the node's position among the op nodes
    uint8_t variant;   // record variant of the layer kind (0, 1 or 2)
    uint8_t reserved;  // 0
};

static_assert(sizeof(ixo_op_layer_offline) == 16, "layer header layout");
static_assert(offsetof(ixo_op_layer_offline, op_code) == 0, "layer header layout");
static_assert(offsetof(ixo_op_layer_offline, size) == 4, "layer header layout");
static_assert(offsetof(ixo_op_layer_offline, flags) == 8, "layer header layout");
static_assert(offsetof(ixo_op_layer_offline, index) == 12, "layer header layout");
static_assert(offsetof(ixo_op_layer_offline, variant) == 14, "layer header layout");
static_assert(offsetof(ixo_op_layer_offline, reserved) == 15, "layer header layout");

// ---- layer flag word (`flags`); bits not listed stay 0 ----------------------

constexpr uint32_t IXO_LAYER_FLAG_INCREMENTAL = 0x1;        // the annotation's incremental flag
constexpr uint32_t IXO_LAYER_FLAG_EXTRA = 0x4;              // passed by the layer's builder
constexpr uint32_t IXO_LAYER_FLAG_OUTPUT_TRANSPOSED = 0x8;  // node flag bit 3
constexpr uint32_t IXO_LAYER_FLAG_OFFLOADED = 0x80;         // runs on the accelerator
constexpr uint32_t IXO_LAYER_FLAG_INPLACE = 0x100;          // the annotation's in-place flag
constexpr uint32_t IXO_LAYER_FLAG_PATH_SPLIT = 0x800;       // node flag 0x10
constexpr uint32_t IXO_LAYER_FLAG_NO_CONNECTION = 0x1000;   // node flag 0x20
constexpr uint32_t IXO_LAYER_FLAG_JOIN = 0x2000;            // more than one non-constant producer
constexpr uint32_t IXO_LAYER_FLAG_BLOCK_MODE = 0x8000;      // node flag bit 2
constexpr uint32_t IXO_LAYER_FLAG_WRITTEN = 0x80000;        // set by the model writer on every record

// ---- layer op codes -----------------------------------------------------------

enum ixo_layer_op_code : uint32_t {
    IXO_OP_CONV = 0,
    IXO_OP_RELU = 2,
    IXO_OP_LOGSOFTMAX = 3,
    IXO_OP_MAXPOOL = 5,
    IXO_OP_RESHAPE = 7,
    IXO_OP_LSTM = 8,
    IXO_OP_GRU = 10,
    IXO_OP_TRANSPOSE = 12,
    IXO_OP_BATCHNORM = 14,
    IXO_OP_QUANTIZE = 15,
    IXO_OP_ADD = 16,
    IXO_OP_MATMUL = 17,
    IXO_OP_DIV = 18,
    IXO_OP_NOP = 20,
    IXO_OP_REDUCE_A = 21,  // reduce type 0
    IXO_OP_FRAMER = 23,
    IXO_OP_SLICE = 24,
    IXO_OP_SQUEEZE = 26,
    IXO_OP_UNSQUEEZE = 27,
    IXO_OP_MUL = 28,
    IXO_OP_MAX = 29,
    IXO_OP_CONCAT = 30,
    IXO_OP_SOFTMAX = 32,
    IXO_OP_TANH = 33,
    IXO_OP_REDUCE_B = 34,  // reduce types 2 to 7
    IXO_OP_CONV1D = 35,
    IXO_OP_SUB = 36,
    IXO_OP_POW = 37,
    IXO_OP_CLIP = 38,
    IXO_OP_SIGMOID = 39,
    IXO_OP_GATHER = 41,
    IXO_OP_LOG = 42,
    IXO_OP_SQRT = 43,
    IXO_OP_EXP = 47,
    IXO_OP_GEMM = 50,
    IXO_OP_GLOBAL_AVERAGE_POOL = 52,
    IXO_OP_AVGPOOL = 53,
    IXO_OP_ARGMAX = 54,
    IXO_OP_ARGMIN = 55,
    IXO_OP_DECONV = 57,
    IXO_OP_PAD = 58,
    IXO_OP_PRELU = 59,
    IXO_OP_MIN = 60,
    IXO_OP_FUSED_CONVOLUTION = 61,
    IXO_OP_FUSED_GEMM = 62,
    IXO_OP_FUSED_ELEM_ADD = 63,
    IXO_OP_FUSED_ELEM_SUB = 64,
    IXO_OP_FUSED_ELEM_MUL = 65,
    IXO_OP_FUSED_ELEM_DIV = 66,
    IXO_OP_FUSED_DECONV = 67,
    IXO_OP_FLOW_CONTROL = 68,
    IXO_OP_FUSED_AVGPOOL = 69,
    IXO_OP_FUSED_MAXPOOL = 70,
    IXO_OP_LAYERNORM = 71,
};

// How a layer kind's record size follows from its input: most kinds have one
// fixed size; n is the rank of the layer's input, or the number of sliced axes.
enum ixo_layer_size_rule : uint8_t {
    IXO_LAYER_SIZE_FIXED = 0,
    IXO_LAYER_SIZE_TRANSPOSE = 1,  // (4 n + 47) rounded down to a multiple of 8
    IXO_LAYER_SIZE_SLICE = 2,      // 16 + 4 ((4 n + 15) rounded down to a multiple of 8)
    IXO_LAYER_SIZE_PAD = 3,        // 8 n + 24
};

// One row of the layer-kind table.
struct ixo_layer_kind {
    ixo_layer_op_code op_code;
    ixo_layer_size_rule rule;
    uint32_t bytes;  // record size of a fixed-size kind; 0 otherwise
    uint8_t variant;

    // Bytes of a record of this kind for n (see the rule); every size is a
    // multiple of 8.
    constexpr uint32_t record_size(uint32_t n) const {
        switch (rule) {
            case IXO_LAYER_SIZE_TRANSPOSE:
                return (4 * n + 47) & ~7u;
            case IXO_LAYER_SIZE_SLICE:
                return 16 + 4 * ((4 * n + 15) & ~7u);
            case IXO_LAYER_SIZE_PAD:
                return 8 * n + 24;
            case IXO_LAYER_SIZE_FIXED:
                break;
        }
        return bytes;
    }
};

// Every layer kind the lowering targets emit, by ascending op code.
inline constexpr ixo_layer_kind ixo_layer_kinds[] = {
    {IXO_OP_CONV, IXO_LAYER_SIZE_FIXED, 88, 0},
    {IXO_OP_RELU, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_LOGSOFTMAX, IXO_LAYER_SIZE_FIXED, 24, 1},
    {IXO_OP_MAXPOOL, IXO_LAYER_SIZE_FIXED, 72, 0},
    {IXO_OP_RESHAPE, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_LSTM, IXO_LAYER_SIZE_FIXED, 32, 1},
    {IXO_OP_GRU, IXO_LAYER_SIZE_FIXED, 40, 1},
    {IXO_OP_TRANSPOSE, IXO_LAYER_SIZE_TRANSPOSE, 0, 0},
    {IXO_OP_BATCHNORM, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_QUANTIZE, IXO_LAYER_SIZE_FIXED, 40, 0},
    {IXO_OP_ADD, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_MATMUL, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_DIV, IXO_LAYER_SIZE_FIXED, 24, 1},
    {IXO_OP_NOP, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_REDUCE_A, IXO_LAYER_SIZE_FIXED, 24, 1},
    {IXO_OP_FRAMER, IXO_LAYER_SIZE_FIXED, 40, 1},
    {IXO_OP_SLICE, IXO_LAYER_SIZE_SLICE, 0, 1},
    {IXO_OP_SQUEEZE, IXO_LAYER_SIZE_FIXED, 24, 0},
    {IXO_OP_UNSQUEEZE, IXO_LAYER_SIZE_FIXED, 24, 0},
    {IXO_OP_MUL, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_MAX, IXO_LAYER_SIZE_FIXED, 24, 0},
    {IXO_OP_CONCAT, IXO_LAYER_SIZE_FIXED, 24, 0},
    {IXO_OP_SOFTMAX, IXO_LAYER_SIZE_FIXED, 32, 2},
    {IXO_OP_TANH, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_REDUCE_B, IXO_LAYER_SIZE_FIXED, 32, 1},
    {IXO_OP_CONV1D, IXO_LAYER_SIZE_FIXED, 40, 0},
    {IXO_OP_SUB, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_POW, IXO_LAYER_SIZE_FIXED, 24, 1},
    {IXO_OP_CLIP, IXO_LAYER_SIZE_FIXED, 24, 0},
    {IXO_OP_SIGMOID, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_GATHER, IXO_LAYER_SIZE_FIXED, 24, 0},
    {IXO_OP_LOG, IXO_LAYER_SIZE_FIXED, 24, 1},
    {IXO_OP_SQRT, IXO_LAYER_SIZE_FIXED, 24, 1},
    {IXO_OP_EXP, IXO_LAYER_SIZE_FIXED, 24, 1},
    {IXO_OP_GEMM, IXO_LAYER_SIZE_FIXED, 24, 1},
    {IXO_OP_GLOBAL_AVERAGE_POOL, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_AVGPOOL, IXO_LAYER_SIZE_FIXED, 80, 0},
    {IXO_OP_ARGMAX, IXO_LAYER_SIZE_FIXED, 24, 0},
    {IXO_OP_ARGMIN, IXO_LAYER_SIZE_FIXED, 24, 0},
    {IXO_OP_DECONV, IXO_LAYER_SIZE_FIXED, 104, 0},
    {IXO_OP_PAD, IXO_LAYER_SIZE_PAD, 0, 0},
    {IXO_OP_PRELU, IXO_LAYER_SIZE_FIXED, 16, 0},
    {IXO_OP_MIN, IXO_LAYER_SIZE_FIXED, 24, 0},
    {IXO_OP_FUSED_CONVOLUTION, IXO_LAYER_SIZE_FIXED, 112, 1},
    {IXO_OP_FUSED_GEMM, IXO_LAYER_SIZE_FIXED, 40, 1},
    {IXO_OP_FUSED_ELEM_ADD, IXO_LAYER_SIZE_FIXED, 48, 2},
    {IXO_OP_FUSED_ELEM_SUB, IXO_LAYER_SIZE_FIXED, 48, 2},
    {IXO_OP_FUSED_ELEM_MUL, IXO_LAYER_SIZE_FIXED, 48, 2},
    {IXO_OP_FUSED_ELEM_DIV, IXO_LAYER_SIZE_FIXED, 48, 2},
    {IXO_OP_FUSED_DECONV, IXO_LAYER_SIZE_FIXED, 128, 1},
    {IXO_OP_FLOW_CONTROL, IXO_LAYER_SIZE_FIXED, 24, 0},
    {IXO_OP_FUSED_AVGPOOL, IXO_LAYER_SIZE_FIXED, 64, 1},
    {IXO_OP_FUSED_MAXPOOL, IXO_LAYER_SIZE_FIXED, 64, 1},
    {IXO_OP_LAYERNORM, IXO_LAYER_SIZE_FIXED, 56, 0},
};

// The row of a layer op code; null for a code no layer kind has.
constexpr const ixo_layer_kind* ixo_find_layer_kind(uint32_t op_code) {
    for (const ixo_layer_kind& kind : ixo_layer_kinds) {
        if (kind.op_code == op_code) {
            return &kind;
        }
    }
    return nullptr;
}

namespace ixo_layer_kind_checks {
constexpr bool ascending_whole_words() {
    uint32_t previous = 0;
    bool first = true;
    for (const ixo_layer_kind& kind : ixo_layer_kinds) {
        if ((!first && kind.op_code <= previous) || kind.bytes % 8 != 0 || kind.variant > 2 ||
            (kind.rule == IXO_LAYER_SIZE_FIXED) != (kind.bytes != 0)) {
            return false;
        }
        previous = kind.op_code;
        first = false;
    }
    return true;
}
static_assert(ascending_whole_words(), "one row per op code, ascending; fixed sizes are whole 8-byte words");
}  // namespace ixo_layer_kind_checks

#endif
