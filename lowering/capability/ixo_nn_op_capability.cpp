/*
 * Works out which layout each tensor of a node must have. Dispatch looks the operator up in
 * kRuleRows and runs the rule found there; an operator without a row takes the default path. That
 * path gathers the tensors from the ports, picks dims forms by operator and implementation from
 * the capability table, and turns each form into a dimension order and channel block through
 * kForms. The search object passes through dispatch so that minimum-cost rules can share earlier
 * answers. Several tables are indexed directly by enum value, so their row order must follow the
 * enum.
 */
#include "lowering/capability/ixo_nn_op_capability.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_base.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// ---- forms as orders ----

constexpr int kMaxTabledRank = 6;
// Slots are indexed by rank - 2; tensors of rank 0 and 1 get a default layout before any table is
// read.
constexpr int kTabledRanks = kMaxTabledRank - 1;  // ranks 2 to 6

// The order a form gives at one rank, or the status it gives there instead.
struct rank_order {
    // Anything but ZUN_NN_SUCCESS is handed back unchanged by get_zun_layout, and the order is
    // then ignored.
    int status;
    int length;
    int32_t order[kMaxTabledRank];
};

// The tables are built at compile time, so a list of more than six dimensions stops the build
// instead of writing past the array.
constexpr rank_order ord(std::initializer_list<int32_t> dims) {
    rank_order r{ZUN_NN_SUCCESS, 0, {}};
    for (int32_t d : dims) {
        r.order[r.length++] = d;
    }
    return r;
}

constexpr rank_order kWrongRank = {ZUN_NN_ERR_INVALID, 0, {}};    // a rank-3 form on another rank
constexpr rank_order kNoOrder = {ZUN_NN_ERR_UNSUPPORTED, 0, {}};  // nothing the accelerator can express

// Channel block of DIMS_NWHC_CFULL: all of the tensor's channels.
constexpr int32_t kBlockAllChannels = -1;
// Channel block of the blocked forms: one 64-bit slice of channels, which
// 16-bit elements fill with 4 (the accelerator writes no 16-bit block of 8);
// none for a channel count the block cannot hold.
constexpr int32_t kBlockOneSlice = -2;

// Lists only the element widths whose block differs from kDefaultSliceBlock.
struct slice_row {
    int32_t bits;
    int32_t block;
};
constexpr slice_row kSliceBlocks[] = {{16, 4}};
constexpr int32_t kDefaultSliceBlock = 8;

// 16 bits gives 4, while 8 and 32 bits find no row and give 8. A width that suits no block also
// gets 8, so the result has to be checked against the channel count and width before use, as
// get_zun_layout does.
int32_t slice_block(int32_t bits) {
    for (const slice_row& row : kSliceBlocks) {
        if (row.bits == bits) {
            return row.block;
        }
    }
    return kDefaultSliceBlock;
}

using rank_orders = std::array<rank_order, kTabledRanks>;  // ranks 2, 3, 4, 5, 6

// What one form means at every rank. A block of 0 means unblocked; the negative markers are
// resolved for each tensor by get_zun_layout and must not reach a finished layout.
struct form_row {
    rank_orders ranks;
    rank_order above;  // ranks above 6
    int32_t block;
};

// One entry whatever the rank. get_zun_layout accepts it for a rank-4 tensor, but
// dims_form_2_tensor_layout then refuses it because the order has length 1 and not 4.
constexpr rank_order kVector = ord({0});
constexpr rank_orders kVectorAtEveryRank = {kVector, kVector, kVector, kVector, kVector};
constexpr rank_orders kIdentity = {ord({0, 1}), ord({0, 1, 2}), ord({0, 1, 2, 3}), ord({0, 1, 2, 3, 4}),
                                   ord({0, 1, 2, 3, 4, 5})};
// Rank 5 keeps dimension 1 second, unlike ranks 3, 4 and 6.
constexpr rank_orders kNwhc = {ord({0, 1}), ord({0, 2, 1}), ord({0, 3, 2, 1}), ord({0, 1, 4, 3, 2}),
                               ord({0, 5, 4, 3, 2, 1})};
// Refuses every rank from 2 up; a scalar or vector still succeeds, since its form is not looked
// at.
constexpr rank_orders kUnmapped = {kNoOrder, kNoOrder, kNoOrder, kNoOrder, kNoOrder};

// A form of three-dimensional tensors only.
constexpr form_row rank3_only(rank_order order, int32_t block) {
    // The order goes into the second slot because the slots begin at rank 2.
    return {{kWrongRank, order, kWrongRank, kWrongRank, kWrongRank}, kWrongRank, block};
}

// Indexed by form value.
constexpr form_row kForms[] = {
    {kVectorAtEveryRank, kVector, 0},  // DIMS_VECTOR
    {kIdentity, kNoOrder, 0},          // DIMS_NCHW
    {{ord({1, 0}), ord({0, 2, 1}), ord({0, 1, 3, 2}), ord({0, 1, 2, 4, 3}), ord({0, 1, 2, 3, 5, 4})},
     kNoOrder,
     0},                            // DIMS_NCWH
    rank3_only(ord({0, 1, 2}), 0),  // DIMS_NCW
    rank3_only(ord({0, 2, 1}), 0),  // DIMS_NWC
    rank3_only(ord({1, 2, 0}), 0),  // DIMS_CWN
    rank3_only(ord({2, 1, 0}), 0),  // DIMS_WCN
    rank3_only(ord({0, 2, 1}), kBlockOneSlice),  // DIMS_NWC_C8
    {kIdentity, kNoOrder, 0},       // DIMS_ND
    {{ord({0, 1}), ord({0, 2, 1}), ord({0, 2, 3, 1}), ord({0, 2, 3, 4, 1}), ord({0, 2, 3, 4, 5, 1})},
     kNoOrder,
     0},                       // DIMS_NHWC
    {kNwhc, kNoOrder, 0},      // DIMS_NWHC
    {kUnmapped, kNoOrder, 0},  // DIMS_UNMAPPED
    {{ord({0, 1}), ord({2, 0, 1}), ord({2, 3, 0, 1}), ord({2, 3, 4, 0, 1}), ord({2, 3, 4, 5, 0, 1})},
     kNoOrder,
     0},  // DIMS_HWNC
    {{ord({1, 0}), ord({1, 2, 0}), ord({1, 3, 2, 0}), ord({1, 4, 3, 2, 0}), ord({1, 5, 4, 3, 2, 0})},
     kNoOrder,
     0},                                   // DIMS_CWHN
    {kNwhc, kNoOrder, kBlockOneSlice},     // DIMS_NWHC_C8
    {kNwhc, kNoOrder, kBlockAllChannels},  // DIMS_NWHC_CFULL
};

// Counts rows only. Two swapped rows would still compile, so a new row has to stand at the
// position of its form's value.
static_assert(std::size(kForms) == DIMS_NWHC_CFULL + 1, "one row per form");

// Every tabled order has as many entries as its rank (DIMS_VECTOR aside) and
// names each dimension once.
constexpr bool orders_fit_ranks() {
    for (int form = DIMS_NCHW; form <= DIMS_NWHC_CFULL; ++form) {
        for (int i = 0; i < kTabledRanks; ++i) {
            const rank_order& r = kForms[form].ranks[i];
            if (r.status != ZUN_NN_SUCCESS) {
                // A refused rank carries no order to check.
                continue;
            }
            if (r.length != i + 2) {
                return false;
            }
            // With the length already equal to the rank, entries that are in range and never
            // repeat form a full permutation. An order of 0, 2, 2 fails at its last entry, where 2
            // has been seen.
            bool seen[kMaxTabledRank] = {};
            for (int k = 0; k < r.length; ++k) {
                if (r.order[k] < 0 || r.order[k] >= r.length || seen[r.order[k]]) {
                    return false;
                }
                seen[r.order[k]] = true;
            }
        }
    }
    return true;
}
static_assert(orders_fit_ranks(), "form orders");

// ---- per accelerator version and data type ----

// Indexed by accelerator version; other versions use kOtherAlignment.
constexpr uint32_t kAlignments[] = {8, 256, 256, 16, 16};
constexpr uint32_t kOtherAlignment = 8;

// Elements per channel slice, indexed by data type; 0 for none.
constexpr int kElementsPerSlice[] = {
    0,  // FLOAT32
    0,  // FLOAT16
    0,  // DOUBLE
    8,  // UINT8
    4,  // UINT16
    0,  // UINT32
    0,  // UINT64
    8,  // INT8
    4,  // INT16
    8,  // INT32
    0,  // INT64
    0,  // UINT4
    0,  // INT4
};
// The table is indexed by the data type's value, so a new type needs its entry at the matching
// position.
static_assert(std::size(kElementsPerSlice) == ZUN_NN_DATA_TYPE_NOT_SET, "one entry per data type");

// Null when the node has no target info or has that of another target; callers must test the
// result.
const zun_nn_target_info_ixo* ixo_info(const zun_nn_node& node) {
    return dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
}

}  // namespace

// ---- dispatch ----

const ixo_nn_op_capability::rule_row ixo_nn_op_capability::kRuleRows[] = {
    {NOP, nop_rule},
    {RELU, without_flag<get_passable_op_layout>},
    {QUANTIZE, without_flag<get_passable_op_layout>},
    {DEQUANTIZE, without_flag<get_passable_op_layout>},
    {SIGMOID, without_flag<get_passable_op_layout>},
    {TANH, without_flag<get_passable_op_layout>},
    {LOG, without_flag<get_passable_op_layout>},
    {SQRT, without_flag<get_passable_op_layout>},
    {CLIP, without_flag<get_passable_op_layout>},
    {DECONV, without_flag<get_deconv_op_layout>},
    {FUSED_DECONV, without_flag<get_deconv_op_layout>},
    {AVGPOOL, without_flag<get_pool_layout>},
    {MAXPOOL, without_flag<get_pool_layout>},
    {GLOBAL_AVERAGE_POOL, without_flag<get_pool_layout>},
    {FUSED_MAXPOOL, without_flag<get_pool_layout>},
    {FUSED_AVGPOOL, without_flag<get_pool_layout>},
    {CONCAT, min_cost_rule},
    {ELEMENTWISE_ADD, min_cost_rule},
    {ELEMENTWISE_SUB, min_cost_rule},
    {ELEMENTWISE_MUL, min_cost_rule},
    {ELEMENTWISE_DIV, min_cost_rule},
    {FUSED_ELEM_ADD, min_cost_rule},
    {FUSED_ELEM_SUB, min_cost_rule},
    {FUSED_ELEM_MUL, min_cost_rule},
    {FUSED_ELEM_DIV, min_cost_rule},
    {PRELU, without_flag<get_prelu_op_layout>},
    {PAD, without_flag<get_pad_op_layout>},
    {SLICE, slice_rule},
    {RNN, without_flag<get_rnn_op_layout>},
    {GRU, without_flag<get_rnn_op_layout>},
    {LSTM, without_flag<get_rnn_op_layout>},
    {MATMUL, without_flag<get_gemm_matmul_op_layout>},
    {GEMM, without_flag<get_gemm_matmul_op_layout>},
    {FUSED_GEMM, without_flag<get_gemm_matmul_op_layout>},
    {LSTM_IXO, without_flag<get_lstm_ixo_layout>},
    {GRU_IXO, without_flag<get_gru_ixo_layout>},
};

// The search object lives for this one call, so nothing learned here helps the next question. Use
// the overload that takes a search when asking about many nodes.
int ixo_nn_op_capability::get_required_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement,
                                              bool flag) {
    layout_search search;
    return required_layout(node, requirement, flag, search);
}

int ixo_nn_op_capability::get_required_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement,
                                              bool flag, ixo_nn_layout_search& search) {
    return required_layout(node, requirement, flag, search);
}

// The first row for an operator wins. Null is no error: it sends required_layout to the default
// path.
const ixo_nn_op_capability::rule_row* ixo_nn_op_capability::rule_of(const zun_nn_node& node) {
    const zun_nn_op_type op = node.op_type();
    const auto row =
        std::find_if(std::begin(kRuleRows), std::end(kRuleRows), [op](const rule_row& r) { return r.op == op; });
    return row != std::end(kRuleRows) ? row : nullptr;
}

bool ixo_nn_op_capability::is_searched(const zun_nn_node& node) {
    const rule_row* row = rule_of(node);
    // Searched operators are recognised by the address of their rule, so a row that wrapped
    // min_cost_rule in another function would no longer count as searched.
    return row != nullptr && row->apply == min_cost_rule;
}

int ixo_nn_op_capability::required_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool flag,
                                          layout_search& search) {
    const rule_row* row = rule_of(node);
    if (row == nullptr) {
        // The default path depends on neither the flag nor the search, so both are dropped here.
        return get_superconv_like_op_layout(node, requirement);
    }
    return row->apply(node, requirement, flag, search);
}

// The node type decides, because graph inputs and outputs can carry this operator too. An input
// node succeeds with the requirement left exactly as the caller passed it.
int ixo_nn_op_capability::nop_rule(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool,
                                   layout_search&) {
    switch (node.type()) {
        case OUTPUT_NODE:
            return get_output_node_layout(node, requirement);
        case INPUT_NODE:
            return ZUN_NN_SUCCESS;
        default:
            return get_passable_op_layout(node, requirement);
    }
}

// Passes the flag on and ignores the search, the reverse of min_cost_rule.
int ixo_nn_op_capability::slice_rule(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool flag,
                                     layout_search&) {
    return get_slice_op_layout(node, requirement, flag);
}

int ixo_nn_op_capability::min_cost_rule(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool,
                                        layout_search& search) {
    return multi_io_op_layout(node, requirement, search);
}

// ---- alignment, bit widths, slices ----

uint32_t ixo_nn_op_capability::get_required_alignment(int version) {
    // Version 1 gives 256 and version 3 gives 16; versions 5 and -1 lie outside the table and give
    // 8.
    if (version < 0 || static_cast<size_t>(version) >= std::size(kAlignments)) {
        return kOtherAlignment;
    }
    return kAlignments[version];
}

int ixo_nn_op_capability::get_bitwidth(zun_nn_data_type type) {
    uint32_t bytes = 0;
    uint32_t bits = 0;
    // A type that element_size_of rejects gives 0 with no status, and get_zun_layout stores that 0
    // as the element width.
    return zun_nn_tensor_base::element_size_of(type, bytes, bits) ? static_cast<int>(bits) : 0;
}

int ixo_nn_op_capability::get_num_element_per_slice(zun_nn_data_type type, int& count) {
    // The range test must come before the lookup, since the type is used as an index. `count` is
    // written on failure too: FLOAT32 sets it to 0 and returns unsupported, INT16 sets it to 4 and
    // succeeds.
    count = type >= 0 && type < ZUN_NN_DATA_TYPE_NOT_SET ? kElementsPerSlice[type] : 0;
    return count != 0 ? ZUN_NN_SUCCESS : ZUN_NN_ERR_UNSUPPORTED;
}

// The block has to suit the element width, so not every nonzero block counts. With 8-bit elements,
// DIMS_NWHC_CFULL on 3 channels gives block 3 and false, but on 8 channels gives block 8 and true.
bool ixo_nn_op_capability::is_channel_blocked(const zun_nn_data_layout& layout) {
    const int32_t bits = layout.element_bits;
    return (layout.channel_block == 8 && (bits == 8 || bits == 32)) || (layout.channel_block == 4 && bits == 16);
}

// ---- forms to layouts ----

int ixo_nn_op_capability::get_zun_layout(dims_form form, zun_nn_data_layout& layout, const zun_nn_tensor& tensor) {
    const int rank = tensor.rank();
    // Low ranks ignore the form altogether, so even an unmapped or out-of-range form succeeds for
    // them. This has to come first: rank - 2 would be a negative index below.
    if (rank <= 1) {
        layout.set_default(rank);
        return ZUN_NN_SUCCESS;
    }
    if (form < 0 || static_cast<size_t>(form) >= std::size(kForms)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const form_row& row = kForms[form];
    // DIMS_NHWC at rank 4 reads slot 2 and gives 0, 2, 3, 1. Above rank 6 only DIMS_VECTOR still
    // has an order.
    const rank_order& entry = rank <= kMaxTabledRank ? row.ranks[rank - 2] : row.above;
    if (entry.status != ZUN_NN_SUCCESS) {
        return entry.status;
    }
    // From rank 2 up this is the first write to the layout, so a refused form leaves the caller's
    // layout as it was.
    layout.order.assign(entry.order, entry.order + entry.length);
    // Must be set before the switch, because the one-slice case chooses its block by this width.
    layout.element_bits = get_bitwidth(tensor.data_type());
    switch (row.block) {
        case kBlockAllChannels:
            // Dimension 1 exists because lower ranks have already returned. A shape of 1, 3, 224,
            // 224 gets block 3 with order 0, 3, 2, 1.
            layout.channel_block = tensor.shape()[1];
            break;
        case kBlockOneSlice:
            // A channel count the block cannot hold in a tensor record (12
            // channels of 8 or 16 bits) keeps its channels unblocked in the
            // same order rather than taking a layout no layer can write.
            layout.channel_block = slice_block(layout.element_bits);
            if (!zun_nn_ixo_translation::holds_channel_block(layout.element_bits, layout.channel_block,
                                                             tensor.shape()[1])) {
                layout.channel_block = 0;
            }
            break;
        default:
            // The rows that come here hold 0, which also clears a block left over in a reused
            // layout object.
            layout.channel_block = row.block;
            break;
    }
    return ZUN_NN_SUCCESS;
}

// Appends one layout per tensor, in tensor order, without clearing `layouts` first. A single form
// serves all tensors; otherwise there must be one per tensor. When a tensor fails, the layouts
// appended before it stay.
int ixo_nn_op_capability::dims_form_2_tensor_layout(const std::vector<zun_nn_tensor*>& tensors,
                                                    const std::vector<dims_form>& forms,
                                                    std::vector<zun_nn_data_layout>& layouts) {
    // No forms means no special demand, so each tensor gets the default layout of its rank. An
    // absent tensor counts as rank 0 and still takes a slot.
    if (forms.empty()) {
        for (const zun_nn_tensor* tensor : tensors) {
            layouts.emplace_back();
            layouts.back().set_default(tensor != nullptr ? tensor->rank() : 0);
        }
        return ZUN_NN_SUCCESS;
    }
    const bool one_for_all = forms.size() == 1;
    // Two forms for three tensors are refused before anything is appended, while one form for
    // three tensors is applied three times.
    if (!one_for_all && forms.size() != tensors.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
        const zun_nn_tensor* tensor = tensors[i];
        zun_nn_data_layout layout;
        // An absent optional tensor keeps an empty layout in its slot and uses up its form, so
        // that layout i goes on belonging to tensor i.
        if (tensor != nullptr) {
            ZUN_RETURN_IF_ERROR(get_zun_layout(one_for_all ? forms[0] : forms[i], layout, *tensor));
            // Catches forms whose order does not follow the rank, such as DIMS_VECTOR on a matrix:
            // length 1 against rank 2.
            if (layout.order.size() != static_cast<size_t>(tensor->rank())) {
                zun_nn_logging::error("Invalid layout of rank %i for tensor %s of rank %d!",
                                      static_cast<int>(layout.order.size()), tensor->name().c_str(), tensor->rank());
                return ZUN_NN_ERR_INVALID;
            }
        }
        layouts.push_back(std::move(layout));
    }
    return ZUN_NN_SUCCESS;
}

int ixo_nn_op_capability::get_tensors(const zun_nn_node& node, zun_nn_port_type type,
                                      std::vector<zun_nn_tensor*>& tensors) {
    for (int i = 0; i < node.port_count(type); ++i) {
        const zun_nn_port* port = node.get_port(type, i);
        // An empty optional port is appended as null to keep list positions equal to port numbers.
        // A missing port or an empty required one ends the walk, with the earlier tensors already
        // in the list.
        if (port == nullptr || (port->tensor() == nullptr && !port->optional())) {
            return ZUN_NN_ERR_INVALID;
        }
        tensors.push_back(port->tensor());
    }
    return ZUN_NN_SUCCESS;
}

// ---- the default rule ----

int ixo_nn_op_capability::get_require_dims_form(const zun_nn_node& node, ixo_dims_form_requirment& forms) {
    // Success does not mean that forms were found. Both lists stay as they were when the operator
    // has no row, which logs a warning, and when none of its rows has the node's implementation,
    // which does not. Left empty, they lead to default layouts later.
    const zun_nn_op_type op = node.op_type();
    const auto first = std::find_if(capability_table.begin(), capability_table.end(),
                                    [op](const cap_row& row) { return row.op == op; });
    if (first == capability_table.end()) {
        zun_nn_logging::warn("cannot find special impl requirements, use default.");
        return ZUN_NN_SUCCESS;
    }
    // Read only once the operator is known to have rows, so an operator outside the table succeeds
    // without this target info.
    const zun_nn_target_info_ixo* info = ixo_info(node);
    if (info == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t impl = info->get_implementation();
    // An operator's rows stand together in the table.
    for (auto row = first; row != capability_table.end() && row->op == op; ++row) {
        // The first row with this implementation wins, so the order of duplicate rows matters.
        // Both lists are replaced together.
        if (row->cap.impl == impl) {
            forms.inputs.assign(row->cap.inputs.begin(), row->cap.inputs.end());
            forms.outputs.assign(row->cap.outputs.begin(), row->cap.outputs.end());
            break;
        }
    }
    return ZUN_NN_SUCCESS;
}

int ixo_nn_op_capability::get_op_node_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement,
                                             const ixo_dims_form_requirment& forms) {
    std::vector<zun_nn_tensor*> inputs;
    std::vector<zun_nn_tensor*> outputs;
    // get_tensors has a single error code, so joining the two statuses with OR returns that code
    // whichever side failed. The requirement is still untouched at that point.
    const int input_status = get_tensors(node, ZUN_NN_PORT_INPUT, inputs);
    const int output_status = get_tensors(node, ZUN_NN_PORT_OUTPUT, outputs);
    if (input_status != ZUN_NN_SUCCESS || output_status != ZUN_NN_SUCCESS) {
        return input_status | output_status;
    }
    ixo_dims_form_requirment table_forms;
    // Given forms count only when both lists are filled. A caller that sets inputs alone gets the
    // table's forms for inputs and outputs alike.
    const bool preset = !forms.inputs.empty() && !forms.outputs.empty();
    if (!preset) {
        ZUN_RETURN_IF_ERROR(get_require_dims_form(node, table_forms));
    }
    const ixo_dims_form_requirment& used = preset ? forms : table_forms;
    int status = dims_form_2_tensor_layout(inputs, used.inputs, requirement.inputs);
    // Outputs are converted even when the inputs failed, and the result is success only if both
    // conversions succeed. After a failure the requirement may hold part of the layouts and must
    // not be used.
    status |= dims_form_2_tensor_layout(outputs, used.outputs, requirement.outputs);
    return status;
}

int ixo_nn_op_capability::get_superconv_like_op_layout(const zun_nn_node& node,
                                                       zun_nn_layout_requirement& requirement) {
    // Empty forms make get_op_node_layout consult the capability table.
    return get_op_node_layout(node, requirement, ixo_dims_form_requirment());
}
