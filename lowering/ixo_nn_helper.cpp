/*
 * Answers operator-kind questions for the accelerator back end from constant tables, and node
 * questions from the node's own operator, flags, target info and properties. The type, offload and
 * layer-code queries go through one linear lookup that yields a pointer into a table or null, and
 * each query turns null into its own answer: a status, false or a default. The input and output
 * type maps are both cut at compile time from a single table, so the two sides of an operator are
 * edited in one row. The functions keep no state between calls; the flag setters change the node
 * they are given, and the grouped-convolution test also logs its refusal.
 */
#include "lowering/ixo_nn_helper.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_super_conv_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

constexpr zun_nn_data_type I4 = ZUN_NN_INT4;
constexpr zun_nn_data_type I8 = ZUN_NN_INT8;
constexpr zun_nn_data_type I16 = ZUN_NN_INT16;
constexpr zun_nn_data_type I32 = ZUN_NN_INT32;
constexpr zun_nn_data_type U8 = ZUN_NN_UINT8;
constexpr zun_nn_data_type U16 = ZUN_NN_UINT16;

}  // namespace

// ---- tables ----

constexpr zun_nn_op_type ixo_nn_helper::quant_ops[13] = {
    GEMM, MATMUL, CONV2D, DEPTHWISE_CONV2D, CONV1D, RNN, LSTM, GRU, AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL,
    FULLY_CONNECTED, DECONV};

// CLIP and REDUCE stand both here and in passthru_ops, so is_only32 and is_passable are both true
// for them; code that asks both questions gets a result that depends on which it asks first.
constexpr zun_nn_op_type ixo_nn_helper::only32_ops[19] = {
    ELEMENTWISE_ADD, ELEMENTWISE_MUL, ELEMENTWISE_DIV, ELEMENTWISE_SUB, REDUCE, ARGMIN, ARGMAX,
    CLIP,            BATCHNORM,       SOFTMAX,         LOGSOFTMAX,      SIGMOID, TANH,  LOG,
    SQRT,            POW,             EXP,             MAX,             MIN};

// The three pooling operators are in quant_ops as well, so membership here does not exclude
// membership there.
constexpr zun_nn_op_type ixo_nn_helper::passthru_ops[18] = {
    RELU,      LEAKYRELU, CLIP,      MAXPOOL, GLOBAL_AVERAGE_POOL, AVGPOOL, FRAMER, RESHAPE, FLATTEN,
    TRANSPOSE, SQUEEZE,   UNSQUEEZE, SLICE,   SLICE_DYNAMIC,       GATHER,  REDUCE, NOP,     PAD};

namespace {

// Every entry given (a short initializer would leave UNKNOWN entries).
template <size_t N>
constexpr bool all_given(const zun_nn_op_type (&ops)[N]) {
    // Reads every slot of the fixed-size array, which works in a constant expression and so lets
    // the asserts below run it at compile time.
    for (zun_nn_op_type op : ops) {
        if (op == UNKNOWN) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The array sizes are fixed in the header: an initializer too many is an error by itself, but one
// too few compiles, and only these asserts stop it. Adding an operator therefore means changing
// the size in the header too.
static_assert(all_given(ixo_nn_helper::quant_ops), "quant_ops");
static_assert(all_given(ixo_nn_helper::only32_ops), "only32_ops");
static_assert(all_given(ixo_nn_helper::passthru_ops), "passthru_ops");

namespace {

// The types each operator accepts on its inputs and produces, one row per
// operator; the two maps are the columns of this table. An operator whose
// inputs are not listed has no row in the input map.
struct dt_io_row {
    zun_nn_op_type op;
    // Keeps "no row" apart from "a row without types": with false, an input query for the operator
    // reports not found instead of succeeding with nothing appended.
    bool inputs_listed;
    // Holds at most dt_list::CAPACITY types, which the RELU and LEAKYRELU rows already fill; a
    // sixth would write past the array and fail constant evaluation.
    ixo_nn_helper::dt_list inputs;
    ixo_nn_helper::dt_list outputs;
};

// There are 52 rows, two of them (FUSED_MAXPOOL, FUSED_AVGPOOL) without listed inputs, which gives
// the 52 and 50 of OUTPUT_DT_OPS and INPUT_DT_OPS. A new row must raise the output count, and the
// input count as well if its inputs are listed.
constexpr dt_io_row kSupportedDts[] = {
    {NOP, true, {I8, I16, I32}, {I8, I16, I32}},
    {CONV2D, true, {I8, I16, I32}, {I32}},
    {DEPTHWISE_CONV2D, true, {I8, I32}, {I32}},
    {DECONV, true, {I8, I16}, {I32}},
    {AVGPOOL, true, {I8, I16, I32}, {I8, I16, I32}},
    {MAXPOOL, true, {I8, I16, I32}, {I8, I16, I32}},
    {CONCAT, true, {I32}, {I32}},
    {ELEMENTWISE_ADD, true, {I32}, {I32}},
    {ELEMENTWISE_SUB, true, {I32}, {I32}},
    {ELEMENTWISE_MUL, true, {I32}, {I32}},
    {FULLY_CONNECTED, true, {I8}, {I32}},
    {RESHAPE, true, {I8, I16, I32}, {I8, I16, I32}},
    {RELU, true, {I8, I16, I32, U8, U16}, {I8, I16, I32, U8, U16}},
    {PRELU, true, {I32}, {I32}},
    {SOFTMAX, true, {I8, I16, I32}, {I8, I16, I32}},
    {QUANTIZE, true, {I32}, {I8, I16}},
    {PAD, true, {I8, I16, I32}, {I8, I16, I32}},
    {MIN, true, {I32}, {I32}},
    {MAX, true, {I32}, {I32}},
    {BATCHNORM, true, {I32}, {I32}},
    {SIGMOID, true, {I32}, {I32}},
    {TANH, true, {I32}, {I32}},
    {ARGMAX, true, {I32}, {I32}},
    {ARGMIN, true, {I32}, {I32}},
    {LEAKYRELU, true, {I8, I16, I32, U8, U16}, {I8, I16, I32, U8, U16}},
    {REDUCE, true, {I32}, {I32}},
    {LOG, true, {I32}, {I32}},
    {POW, true, {I32}, {I32}},
    {SQRT, true, {I32}, {I32}},
    {EXP, true, {I32}, {I32}},
    {SQUEEZE, true, {I8, I16, I32}, {I8, I16, I32}},
    {SLICE, true, {I8, I16, I32}, {I8, I16, I32}},
    {UNSQUEEZE, true, {I8, I16, I32}, {I8, I16, I32}},
    {GRU, true, {I8, I16}, {I8, I16, I32}},
    {ELEMENTWISE_DIV, true, {I32}, {I32}},
    {TRANSPOSE, true, {I8, I16, I32}, {I8, I16, I32}},
    {LSTM, true, {I8, I16}, {I8, I16, I32}},
    {MATMUL, true, {I8, I16}, {I32}},
    {GEMM, true, {I8, I16}, {I32}},
    {LOGSOFTMAX, true, {I32}, {I32}},
    {FRAMER, true, {I8, I16, I32}, {I8, I16, I32}},
    {GATHER, true, {I8, I16, I32}, {I8, I16, I32}},
    {CLIP, true, {I32}, {I32}},
    {GLOBAL_AVERAGE_POOL, true, {I8, I16, I32}, {I8, I16, I32}},
    {FLATTEN, true, {I8, I16, I32}, {I8, I16, I32}},
    {FUSED_CONVOLUTION, true, {I8, I16}, {I8, I16}},
    {FUSED_GEMM, true, {I8, I16}, {I8, I16}},
    {FUSED_DECONV, true, {I8, I16}, {I8, I16}},
    {FUSED_MAXPOOL, false, {}, {I8, I16}},
    {FUSED_AVGPOOL, false, {}, {I8, I16}},
    {LSTM_IXO, true, {I8, I16}, {I8, I16, I32}},
    {GRU_IXO, true, {I8, I16}, {I8, I16, I32}},
};

constexpr size_t dt_column_size(bool input_side) {
    size_t n = 0;
    for (const dt_io_row& row : kSupportedDts) {
        // The conditional binds more loosely than the ||, so the whole test picks 1 or 0: each row
        // counts for the output side, only rows with listed inputs for the input side.
        n += !input_side || row.inputs_listed ? 1 : 0;
    }
    return n;
}

// Copies one side of the table into an array of exactly N rows, in table order. N has to be the
// count dt_column_size gives for the same side, since the size of an array type cannot depend on
// the function's argument.
template <size_t N>
constexpr std::array<ixo_nn_helper::dt_row, N> dt_column(bool input_side) {
    static_assert(N > 0, "a column has rows");
    std::array<ixo_nn_helper::dt_row, N> column{};
    size_t n = 0;
    for (const dt_io_row& row : kSupportedDts) {
        if (!input_side || row.inputs_listed) {
            // n advances only for rows that are kept, so the column has no gaps where a row was
            // skipped.
            column[n++] = {row.op, input_side ? row.inputs : row.outputs};
        }
    }
    return column;
}

// A count set too high would leave value-initialized rows at the end of a map, which a lookup
// could mistake for real ones; these asserts rule that out.
static_assert(dt_column_size(true) == ixo_nn_helper::INPUT_DT_OPS, "rows of the input map");
static_assert(dt_column_size(false) == ixo_nn_helper::OUTPUT_DT_OPS, "rows of the output map");

}  // namespace

// Evaluated at compile time, so the maps are ready before any dynamic initializer runs and can be
// used from one.
constexpr std::array<ixo_nn_helper::dt_row, ixo_nn_helper::INPUT_DT_OPS> ixo_nn_helper::supported_input_dts =
    dt_column<ixo_nn_helper::INPUT_DT_OPS>(true);
constexpr std::array<ixo_nn_helper::dt_row, ixo_nn_helper::OUTPUT_DT_OPS> ixo_nn_helper::supported_output_dts =
    dt_column<ixo_nn_helper::OUTPUT_DT_OPS>(false);

// Each row fills all five pairs. A shorter row would leave zero-valued pairs, and
// get_supported_dt_combo would hand them out as accepted, because it walks the full five.
constexpr ixo_nn_helper::dt_combo_row ixo_nn_helper::supported_dt_combos[] = {
    {FUSED_CONVOLUTION, {{I4, I8}, {I8, I8}, {I4, I16}, {I8, I16}, {I16, I16}}},
    {FUSED_DECONV, {{I4, I8}, {I8, I8}, {I4, I16}, {I8, I16}, {I16, I16}}},
    {FUSED_GEMM, {{I4, I8}, {I8, I8}, {I4, I16}, {I8, I16}, {I16, I16}}},
    {FUSED_ELEM_MUL, {{I8, I8}, {I16, I8}, {I16, I16}, {I16, I32}, {I32, I16}}},
};

namespace {

// Implementation numbers that mean execution on the accelerator, as a mask of
// bits (bit n for implementation n); operators without a row use the default.
struct offload_row {
    zun_nn_op_type op;
    uint32_t implementations;
};

// n must be below 32, since a larger shift of a 32-bit value is undefined; is_offloaded checks
// this before it calls.
constexpr uint32_t impl(uint32_t n) { return 1u << n; }

constexpr uint32_t kDefaultOffloadedImplementations = impl(2);
// As an example, the pooling rows hold 4 | 8 = 12, and the fused convolution rows 32 | 64 | 128 =
// 224. A row replaces the default mask rather than adding to it, so implementation 2 does not
// count as offloaded for RNN.
constexpr offload_row kOffloadRows[] = {
    {AVGPOOL, impl(2) | impl(3)},
    {MAXPOOL, impl(2) | impl(3)},
    {GLOBAL_AVERAGE_POOL, impl(2) | impl(3)},
    {RNN, impl(1)},
    {GRU, impl(1)},
    {LSTM, impl(1)},
    {LSTM_IXO, impl(1)},
    {GRU_IXO, impl(1)},
    {FUSED_CONVOLUTION, impl(5) | impl(6) | impl(7)},
    {FUSED_DECONV, impl(5) | impl(6) | impl(7)},
};

// Layer op codes of the operations a fused layer can carry out.
struct op_code_row {
    zun_nn_op_type op;
    int code;
};

// An operator mapped to this value is known but has no code: get_ixo_op_type succeeds with -1,
// where an operator without a row is logged and refused. Callers have to check the code as well as
// the status.
constexpr int kNoLayerCode = -1;
constexpr op_code_row kOpCodeRows[] = {
    {CONV2D, IXO_OP_CONV},
    {DEPTHWISE_CONV2D, IXO_OP_CONV},
    {DECONV, IXO_OP_DECONV},
    {DEPTHWISE_DECONV, IXO_OP_DECONV},
    {AVGPOOL, IXO_OP_AVGPOOL},
    {MAXPOOL, IXO_OP_MAXPOOL},
    {ELEMENTWISE_ADD, IXO_OP_ADD},
    {ELEMENTWISE_SUB, IXO_OP_SUB},
    {ELEMENTWISE_MUL, IXO_OP_MUL},
    {RELU, IXO_OP_RELU},
    {PRELU, IXO_OP_PRELU},
    {QUANTIZE, IXO_OP_QUANTIZE},
    {BATCHNORM, IXO_OP_BATCHNORM},
    {SIGMOID, IXO_OP_SIGMOID},
    {TANH, IXO_OP_TANH},
    {SWISH, kNoLayerCode},
    {HSWISH, kNoLayerCode},
    {GELU, kNoLayerCode},
    {EXP, IXO_OP_EXP},
    {MATMUL, IXO_OP_MATMUL},
    {GEMM, IXO_OP_GEMM},
    {CLIP, IXO_OP_CLIP},
    {GLOBAL_AVERAGE_POOL, IXO_OP_GLOBAL_AVERAGE_POOL},
    {FUSED_CONVOLUTION, IXO_OP_FUSED_CONVOLUTION},
    {FUSED_ELEM_ADD, IXO_OP_FUSED_ELEM_ADD},
};

// The row of `op` in a table keyed by an `op` field; null when it has none.
template <typename Rows>
auto row_of(const Rows& rows, zun_nn_op_type op) -> decltype(&*std::begin(rows)) {
    // The first match wins, so a second row for the same operator would have no effect. The
    // pointer refers to the table itself and stays valid as long as the table does.
    const auto it = std::find_if(std::begin(rows), std::end(rows), [op](const auto& row) { return row.op == op; });
    return it != std::end(rows) ? &*it : nullptr;
}

template <size_t N>
bool listed(const zun_nn_op_type (&ops)[N], zun_nn_op_type op) {
    return std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
}

// Returns a pointer into the constant maps, or null when the operator has no row on that side.
const ixo_nn_helper::dt_list* dt_list_of(zun_nn_op_type op, bool input_side) {
    const ixo_nn_helper::dt_row* row =
        input_side ? row_of(ixo_nn_helper::supported_input_dts, op) : row_of(ixo_nn_helper::supported_output_dts, op);
    return row != nullptr ? &row->types : nullptr;
}

constexpr int kPermuteEntries = 4;

int set_node_flag(zun_nn_node& node, uint32_t bit, bool on) {
    if (on) {
        node.flags() |= bit;
    } else {
        // Clears just this bit; the node's other flags keep their values.
        node.flags() &= ~bit;
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

// ---- table queries ----

int ixo_nn_helper::get_supported_dt(zun_nn_op_type op, std::vector<zun_nn_data_type>& out, bool input_side) {
    const dt_list* list = dt_list_of(op, input_side);
    if (list == nullptr) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    // Copies only the first count entries, as the remaining slots of the fixed array are
    // zero-filled and are not types of the operator.
    out.insert(out.end(), list->types, list->types + list->count);
    return ZUN_NN_SUCCESS;
}

bool ixo_nn_helper::is_supported_output_dt(zun_nn_op_type op, zun_nn_data_type type) {
    const dt_list* list = dt_list_of(op, false);
    // The search ends at count for the same reason: an unused zero slot would otherwise match the
    // type whose code is 0.
    return list != nullptr && std::find(list->types, list->types + list->count, type) != list->types + list->count;
}

int ixo_nn_helper::get_supported_dt_combo(zun_nn_op_type op, std::set<std::vector<zun_nn_data_type>>& out) {
    const dt_combo_row* row = row_of(supported_dt_combos, op);
    if (row == nullptr) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    // Clears only once the row is found, which is what leaves out untouched on failure.
    out.clear();
    for (const auto& pair : row->pairs) {
        // The set sorts the pairs and drops duplicates, so table order carries no preference to
        // the caller.
        out.insert({pair[0], pair[1]});
    }
    return ZUN_NN_SUCCESS;
}

bool ixo_nn_helper::is_only32(zun_nn_op_type op) { return listed(only32_ops, op); }

bool ixo_nn_helper::is_passable(zun_nn_op_type op) { return listed(passthru_ops, op); }

// ---- implementation and flags ----

bool ixo_nn_helper::is_offloaded(const zun_nn_node& node) {
    // The cast gives null both for a node with no target info and for info of another target, so
    // either case counts as not offloaded.
    const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
    if (info == nullptr) {
        return false;
    }
    const offload_row* row = row_of(kOffloadRows, node.op_type());
    const uint32_t offloaded = row != nullptr ? row->implementations : kDefaultOffloadedImplementations;
    const uint32_t implementation = info->get_implementation();
    // The range test must come first, as it guards the shift. With implementation 3, AVGPOOL gives
    // 12 & 8 = 8 and is offloaded, while CONV2D on the default mask gives 4 & 8 = 0 and is not.
    return implementation < 32 && (offloaded & impl(implementation)) != 0;
}

bool ixo_nn_helper::is_incremental(const zun_nn_node& node) { return zun_nn_helper::is_incremental(node); }

bool ixo_nn_helper::is_inplace_nop(const zun_nn_node& node) { return zun_nn_helper::is_inplace_nop(node); }

int ixo_nn_helper::set_block_mode2(zun_nn_node& node, bool on) {
    return set_node_flag(node, ZUN_NN_NODE_FLAG_BLOCK_MODE_2, on);
}

bool ixo_nn_helper::get_block_mode2(const zun_nn_node& node) {
    return (node.flags() & ZUN_NN_NODE_FLAG_BLOCK_MODE_2) != 0;
}

int ixo_nn_helper::set_output_transposed(zun_nn_node& node, bool on) {
    return set_node_flag(node, ZUN_NN_NODE_FLAG_OUTPUT_TRANSPOSED, on);
}

bool ixo_nn_helper::get_output_transposed(const zun_nn_node& node) {
    return (node.flags() & ZUN_NN_NODE_FLAG_OUTPUT_TRANSPOSED) != 0;
}

// ---- convolution tests ----

int ixo_nn_helper::is_depthwise_conv(const zun_nn_node& node, bool& depthwise) {
    // Set before any return, so the caller reads a defined value even when the status is an error.
    depthwise = false;
    const zun_nn_op_type op = node.op_type();
    if (op != CONV2D && op != DEPTHWISE_CONV2D && op != FUSED_CONVOLUTION) {
        return ZUN_NN_SUCCESS;
    }
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (op == DEPTHWISE_CONV2D) {
        // Stays true when the status is unsupported, so a caller must look at both results to tell
        // a multiplier of 1 from another.
        depthwise = true;
        // A channel multiplier: the caller tells this case apart by the status.
        return record->channel_multiplier() != 1 ? ZUN_NN_ERR_UNSUPPORTED : ZUN_NN_SUCCESS;
    }
    depthwise = zun_nn_helper::is_depthwise_conv(node);
    return ZUN_NN_SUCCESS;
}

bool ixo_nn_helper::is_conv1d(const zun_nn_node& node) {
    // FUSED_CONVOLUTION is not accepted here, unlike in is_depthwise_conv, so a fused node answers
    // false whatever its input rank.
    if (node.op_type() != CONV2D && node.op_type() != DEPTHWISE_CONV2D) {
        return false;
    }
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    return input != nullptr && input->rank() == 3;
}

// ---- layer op code ----

int ixo_nn_helper::get_ixo_op_type(zun_nn_op_type op, int& code) {
    const op_code_row* row = row_of(kOpCodeRows, op);
    if (row == nullptr) {
        zun_nn_logging::error("Ixo op type not found from zun op type %d", static_cast<int>(op));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    code = row->code;
    return ZUN_NN_SUCCESS;
}

// ---- permutations ----

void ixo_nn_helper::permute(const int* values, const int* order, int* out) {
    if (values == nullptr || order == nullptr || out == nullptr) {
        return;
    }
    int result[kPermuteEntries];
    // Starting from the present contents of out lets skipped entries keep their values, and
    // building in a local array is what allows out to overlap the inputs. It also means out must
    // be initialized by the caller. For example, values {1, 8, 32, 64} with order {0, 2, 3, 1}
    // give {1, 32, 64, 8}.
    std::copy(out, out + kPermuteEntries, result);
    for (int i = 0; i < kPermuteEntries; ++i) {
        if (order[i] >= 0 && order[i] < kPermuteEntries) {
            result[i] = values[order[i]];
        }
    }
    std::copy(result, result + kPermuteEntries, out);
}

void ixo_nn_helper::get_permute(const int* from, const int* to, int* out) {
    if (from == nullptr || to == nullptr || out == nullptr) {
        return;
    }
    int result[kPermuteEntries];
    std::copy(out, out + kPermuteEntries, result);
    for (int i = 0; i < kPermuteEntries; ++i) {
        for (int j = 0; j < kPermuteEntries; ++j) {
            // There is no break after a match, so a repeated value takes its last position. For
            // example, from {10, 20, 30, 40} and to {20, 40, 10, 30} give {1, 3, 0, 2}, and
            // permuting from by that order yields to.
            if (from[j] == to[i]) {
                result[i] = j;
            }
        }
    }
    std::copy(result, result + kPermuteEntries, out);
}

std::vector<int> ixo_nn_helper::get_ixo_annotation(int count) {
    std::vector<int> annotation;
    if (count >= 1 && count <= kPermuteEntries) {
        for (int i = 0; i < count; ++i) {
            annotation.push_back(i);
        }
    }
    return annotation;
}

namespace {

// Op port 0 is the input (N, C, H, W), op port 1 the weight (O, I, H, W).
constexpr int kInputPort = 0;
constexpr int kWeightPort = 1;
// Index of the channel dimension in the input's (N, C, H, W) order.
constexpr int kChannels = 1;

// Why a grouped convolution has no layer, and what to give instead. A host
// depthwise convolution of channel multiplier M became one of group C_in:
// its output channel o reads input channel o / M only, which a full
// convolution computes with zero weights on every other input channel.
std::string grouped_conv_rule(const zun_nn_node& node, int group) {
    const int inputs = node.get_dim(kInputPort, kChannels);
    const int filters = node.get_dim(kWeightPort, 0);
    const bool host_depthwise = node.get_original_op() == DEPTHWISE_CONV2D || node.host_op() == "DEPTHWISE_CONV2D";
    // The tests run left to right, so inputs < 1 is ruled out before the remainder divides by it.
    // Only a convolution that was depthwise in the host, with one group per input channel and a
    // whole multiplier, gets the specific advice; others get the general rule.
    if (!host_depthwise || inputs != group || inputs < 1 || filters % inputs != 0) {
        return "a grouped convolution (group " + std::to_string(group) +
               ") runs only as a depthwise convolution with channel multiplier 1, or with one input channel";
    }
    const std::string kh = std::to_string(node.get_dim(kWeightPort, 2));
    const std::string kw = std::to_string(node.get_dim(kWeightPort, 3));
    const std::string c_in = std::to_string(inputs);
    const std::string c_out = std::to_string(filters);
    // For 8 input channels and 24 filters the multiplier is 3, and output channel 7 takes its taps
    // at input channel 7 / 3 = 2. With a 3 x 3 kernel the advised weight reads [3, 3, 8, 24]:
    // height, width, input, output, not the (O, I, H, W) order of the weight port.
    const std::string multiplier = std::to_string(filters / inputs);
    return "channel multiplier " + multiplier + " has no layer (only channel multiplier 1 has): give a CONV2D of "
           "weight [" + kh + ", " + kw + ", " + c_in + ", " + c_out + "] with output channel o's taps at input "
           "channel o / " + multiplier + ", zeros elsewhere";
}

}  // namespace

bool ixo_nn_helper::refuses_grouped_conv(const zun_nn_node& node) {
    const auto* conv = dynamic_cast<const zun_nn_super_conv_properties*>(node.properties());
    // The null test has to precede group(), and the depthwise test comes last so that it is asked
    // only of fused convolutions with more than one group.
    if (node.op_type() != FUSED_CONVOLUTION || conv == nullptr || conv->group() <= 1 ||
        zun_nn_helper::is_depthwise_conv(node)) {
        return false;
    }
    zun_nn_logging::error("group conv is not supported");
    zun_nn_refusal::log(node, grouped_conv_rule(node, conv->group()));
    return true;
}
