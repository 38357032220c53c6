#ifndef IXO_NN_OP_CAPABILITY_H
#define IXO_NN_OP_CAPABILITY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_enums.h"
#include "lowering/capability/ixo_nn_layout_search.h"
#include "lowering/capability/zun_nn_layout_requirement.h"

class zun_nn_node;
class zun_nn_tensor;

// The accelerator's names for tensor layouts, in which operator requirements
// are stated. Not the dims-form code of the accelerator's tensor record.
// get_zun_layout turns a form into an IR layout for a given tensor.
enum dims_form : int32_t {
    DIMS_VECTOR = 0,
    DIMS_NCHW = 1,
    DIMS_NCWH = 2,
    DIMS_NCW = 3,
    DIMS_NWC = 4,
    DIMS_CWN = 5,
    DIMS_WCN = 6,
    DIMS_NWC_C8 = 7,
    DIMS_ND = 8,
    DIMS_NHWC = 9,
    DIMS_NWHC = 10,
    DIMS_UNMAPPED = 11,
    DIMS_HWNC = 12,
    DIMS_CWHN = 13,
    DIMS_NWHC_C8 = 14,
    DIMS_NWHC_CFULL = 15,
};

// Forms for a node's input and output tensors: one per port in port order,
// or a single form that stands for every tensor of that side.
struct ixo_dims_form_requirment {
    std::vector<dims_form> inputs;
    std::vector<dims_form> outputs;
};

// A short list of forms in constant data.
struct dims_form_list {
    static constexpr int CAPACITY = 7;
    dims_form forms[CAPACITY];
    int count;

    constexpr dims_form_list() : forms{}, count(0) {}
    constexpr dims_form_list(std::initializer_list<dims_form> list) : forms{}, count(0) {
        for (dims_form form : list) {
            forms[count++] = form;
        }
    }
    const dims_form* begin() const { return forms; }
    const dims_form* end() const { return forms + count; }
};

// One row of the capability table: the forms an operator's kernel needs under
// one implementation number (as stored in the node's accelerator annotation).
struct ixo_nn_op_cap {
    uint32_t impl;
    dims_form_list inputs;
    dims_form_list outputs;
};

// Which storage layout each input and output tensor of a node must have for
// the accelerator's kernels. get_required_layout dispatches by operator to one
// of three sources:
//  - the capability table (constant data) through the default rule, for
//    operators whose needs depend only on their implementation number;
//  - a rule of its own, for operators whose needs depend on their tensors,
//    properties or first consumer (ixo_nn_op_capability_rules.cpp);
//  - a minimum-cost search over the layouts the node's tensors already have,
//    for concatenation and the element-wise operators
//    (ixo_nn_op_capability_cost.cpp).
// Everything is static; searches remember answers only in an
// ixo_nn_layout_search the caller keeps (a call without one starts afresh).
// The cost search gives output tensors a candidate layout while it asks
// their consumers and always gives the old one back before it returns. It
// keeps its own work list, so a chain of searched nodes of any length does
// not deepen the call stack.
//
// Terms: a layout is channel-blocked when its channel block is 8 with 8- or
// 32-bit elements, or 4 with 16-bit elements; layouts compare equal on order
// and channel block, whatever their bit widths.
//
// Status codes: 0 success, 2 a form or rank the accelerator cannot express,
// 5 a missing port, tensor, property record or annotation, a form list that
// does not fit the tensors, or a malformed graph. On failure the requirement
// may hold part of the layouts; callers discard it.
class ixo_nn_op_capability {
public:
    ixo_nn_op_capability() = delete;

    // The cost of a layout a tensor cannot be brought into; absorbs any sum.
    static constexpr int COST_IMPOSSIBLE = 2147483647;

    struct cap_row {
        zun_nn_op_type op;
        ixo_nn_op_cap cap;
    };
    // The capability table: each listed operator's rows together, in the
    // order lookups try them; an implementation number occurs at most once
    // per operator. Operators without rows have no fixed needs.
    static constexpr size_t CAPABILITY_ROWS = 39;
    static const std::array<cap_row, CAPABILITY_ROWS> capability_table;

    // ---- requirement entry point, forms and translation --------------------

    // Appends the layouts the node's operator requires. `flag` lets a slice
    // that keeps every channel follow its consumer's channel blocking; only
    // the slice rule reads it. The chosen rule's status.
    static int get_required_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool flag);
    // The same, answering minimum-cost searches from what `search` has found
    // before (see ixo_nn_layout_search for when that holds).
    static int get_required_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool flag,
                                   ixo_nn_layout_search& search);

    // Byte alignment of accelerator data buffers: 256 for versions 1 and 2,
    // 16 for 3 and 4, 8 for every other value.
    static uint32_t get_required_alignment(int version);

    // The layout a form gives the tensor. Rank 0 and 1 always get the empty
    // and (0) orders with block and bits 0, status 0. From rank 2 on, the
    // form's order for the rank, its channel block (DIMS_NWHC_CFULL: the
    // tensor's dimension 1; the _C8 forms: 4 for 16-bit elements, else 8,
    // and 0 where the tensor record cannot hold that block over the
    // tensor's dimension 1) and the bit width of the tensor's data type.
    // 5 for DIMS_NCW .. DIMS_NWC_C8 at any rank but 3; 2 for DIMS_UNMAPPED
    // and values outside the enumeration. Orders are defined up to rank 6:
    // above it every other form gives 2 (DIMS_VECTOR still gives (0)). The
    // layout is written only on success.
    static int get_zun_layout(dims_form form, zun_nn_data_layout& layout, const zun_nn_tensor& tensor);

    // Appends one layout per tensor: no forms, the identity of each tensor's
    // rank; one form, that form for all; otherwise one form per tensor (5,
    // nothing appended, when the counts differ). A null tensor gets an empty
    // layout. A form that fails stops the walk with its status; an order that
    // does not fit the tensor's rank logs "Invalid layout of rank ..." and
    // gives 5. Layouts appended before a failure stay.
    static int dims_form_2_tensor_layout(const std::vector<zun_nn_tensor*>& tensors,
                                         const std::vector<dims_form>& forms, std::vector<zun_nn_data_layout>& layouts);

    // Appends the tensor of every port of the type in port order, null for an
    // optional port without one; 5 at a missing port or a required port
    // without a tensor.
    static int get_tensors(const zun_nn_node& node, zun_nn_port_type type, std::vector<zun_nn_tensor*>& tensors);

    // The capability table's forms for the node's operator and implementation
    // number. An operator without rows: a warning, 0, forms unchanged. No
    // accelerator annotation: 5. No row with that number: 0, unchanged.
    static int get_require_dims_form(const zun_nn_node& node, ixo_dims_form_requirment& forms);

    // The default rule: the preset forms when both of their lists are given,
    // else the capability table's, turned into layouts for every input and
    // output port (identity layouts when there are no forms).
    static int get_op_node_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement,
                                  const ixo_dims_form_requirment& forms);
    // The default rule without preset forms.
    static int get_superconv_like_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);

    // Bits per element of a data type; 0 for a type that is not set.
    static int get_bitwidth(zun_nn_data_type type);
    // Elements in one channel slice of the accelerator: 8 for UINT8, INT8 and
    // INT32, 4 for UINT16 and INT16 (0); every other type gives count 0 and 2.
    static int get_num_element_per_slice(zun_nn_data_type type, int& count);

    // ---- rules per operator (ixo_nn_op_capability_rules.cpp) ---------------
    //
    // Each rule needs the tensors, record or annotation it reads (5 without).
    // "(a, b / c)" below means input forms a, b and output form c.

    // Input 0's current layout once on each side; nothing for further ports.
    static int get_passable_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);
    // The identity layout of input 0's rank on the input side only.
    static int get_output_node_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);
    // A in DIMS_NCHW (DIMS_NCWH when a GEMM transposes it), B in DIMS_NCWH
    // (DIMS_NCHW when a GEMM transposes it); the output, and a bias on input
    // 2, in DIMS_NCWH when A holds data and DIMS_NCHW otherwise. A GEMM or
    // fused GEMM without its GEMM record gives 5.
    static int get_gemm_matmul_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);
    // RNN, GRU, LSTM: every input port (3, 3, 3, 1, 1, 3, plus 3, 1 for LSTM);
    // every output port (8), (8, 3) or (8, 3, 3) by output count.
    static int get_rnn_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);
    static int get_lstm_ixo_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);
    static int get_gru_ixo_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);
    // DIMS_NWHC on input 0 and output 0 when a channel-blocked input changes
    // its channel count or the padding mode is 2; else pass-through.
    static int get_pad_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);
    // DIMS_NWHC on input 0 and output 0 when input 0 is channel-blocked and
    // the slope does not hold exactly 2 elements; else pass-through.
    static int get_prelu_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);
    // One form for input 0 and output 0: a channel-blocked slice that may not
    // stay open drops its blocks (DIMS_NWHC / DIMS_NWC); an open slice (flag
    // set, channels kept) feeding an offloaded convolution or pool takes the
    // consumer's channel blocking; otherwise pass-through. A slice that feeds
    // no node goes straight to the pass-through test. 2 for a rank the form
    // has no answer for.
    static int get_slice_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool flag);
    // Implementation 1 with a channel-blocked input: (14 / 14) for the plain
    // pools, (10, 0, 8, 10 / 10) for the fused ones; else the table.
    static int get_pool_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);
    // Implementation 1 with a batch of 2 or more: (12, 12, 0 / 12), fused
    // (12, 12, 0, 8, 12, 0, 0 / 12); else the table.
    static int get_deconv_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);

    // ---- minimum-cost choice (ixo_nn_op_capability_cost.cpp) ---------------
    //
    // Costs are bytes moved by transposes, saturating at COST_IMPOSSIBLE.

    // Requires one layout on every tensor of rank above 1 (the rest keep
    // their own): the cheapest of the candidates from get_io_layouts, the
    // earliest among equal costs (a warning when even that one is
    // impossible). Operands of several ranks (a broadcast) get one layout
    // per rank: the cheapest candidate of that rank, costed on the tensors
    // of that rank. Entries are appended only for ports with tensors. With no
    // candidate, a node whose inputs all hold one element keeps every current
    // layout; otherwise 5. A search that reaches a node whose own search is
    // still running (a cycle) gives 5.
    static int get_multi_io_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement);
    // Appends the current layouts of the side's tensors of more than one
    // element (channel block 0 when is_node_require_non_CSF), then drops
    // consecutive equal entries of the whole list. 5 for a required port
    // without a tensor.
    static int get_io_layouts(const zun_nn_node& node, zun_nn_port_type type,
                              std::vector<zun_nn_data_layout>& candidates);
    // An element-wise node with a channel-blocked input 0 or output 0 and an
    // input 1, that broadcasts (neither input a single element, counts
    // differ) or changes data type between input 0 and output 0.
    static bool is_node_require_non_CSF(const zun_nn_node& node);
    // The cost of requiring `layout`: transposes on the node's inputs plus,
    // with each output tensor given the layout for the time of the question,
    // transposes its consumers would then need. Tensors of rank above 1 whose
    // rank differs from the layout's take a layout of their own rank and add
    // nothing; COST_IMPOSSIBLE when an output of rank 2 or more cannot hold
    // the layout's channel block.
    static int get_simulated_layout_cost(const zun_nn_node& node, const zun_nn_data_layout& layout, int& cost);
    // Bytes a transpose of the tensor into the layout moves: 0 when equal, for
    // a single element or a constant; COST_IMPOSSIBLE for another order
    // length or a channel blocking the tensor's channels cannot fill (or its
    // record cannot hold).
    static int get_transpose_cost(const zun_nn_tensor& tensor, const zun_nn_data_layout& layout);
    // False when an input tensor holds more than one element; 5 for a
    // required input port without a tensor.
    static int all_inputs_have_one_element(const zun_nn_node& node, bool& result);

    // Channel-blocked, as defined above.
    static bool is_channel_blocked(const zun_nn_data_layout& layout);

private:
    using layout_search = ixo_nn_layout_search;
    using rule_fn = int (*)(const zun_nn_node&, zun_nn_layout_requirement&, bool, layout_search&);
    struct rule_row {
        zun_nn_op_type op;
        rule_fn apply;
    };
    // Operators with a rule of their own; every other one takes the default.
    static const rule_row kRuleRows[];
    // The node's row; null for the default rule.
    static const rule_row* rule_of(const zun_nn_node& node);

    template <int (*Rule)(const zun_nn_node&, zun_nn_layout_requirement&)>
    static int without_flag(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool, layout_search&) {
        return Rule(node, requirement);
    }
    static int nop_rule(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool flag,
                        layout_search& search);
    static int slice_rule(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool flag,
                          layout_search& search);
    static int min_cost_rule(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool flag,
                             layout_search& search);

    // The entry points above, inside one search.
    static int required_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement, bool flag,
                               layout_search& search);
    static int multi_io_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement,
                                  layout_search& search);

    // The minimum-cost search without recursion (ixo_nn_op_capability_cost.cpp).
    struct search_frame;
    struct frame_pass;
    // Whether the node's requirement comes from the minimum-cost search.
    static bool is_searched(const zun_nn_node& node);
    // Runs the searches `root` waits on, below it first, keeping every
    // choosing frame's answer; `result` is root's last pass.
    static int run_search(search_frame root, layout_search& search, frame_pass& result);
    // One pass over the frame's candidates; stops at the first consumer
    // whose answer is missing.
    static int frame_costs(search_frame& frame, layout_search& search, frame_pass& pass);
    static int candidate_cost(const zun_nn_node& node, const zun_nn_data_layout& layout, layout_search& search,
                              frame_pass& pass, int& cost);
};

#endif
