/*
 * Puts the operators listed in kQmnRules on the fixed-point records their rule demands, in
 * fixed-point graphs only. transform gathers the nodes of every rule first, then works out for
 * each node one wanted record per port, from the ranges, scales or widths of the records already
 * on its tensors. handle_op_quant_limitation compares these with the present records and makes the
 * graph edits: a requantization before an input, or a new record on an output with a conversion
 * back after it. The wanted records are complete before a node is edited, because the helpers work
 * on pointers into its tensors. The first failing node ends the pass, and the edits made up to
 * then stay.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_qmn_requant.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "transforms/accelerator/requantize/zun_nn_requant_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// Which requirement a listed operator gets.
enum class requirement { reduce, pow, common_width, each_side_q20, all_q20 };

// An operator belongs in one row only. Listed in two, it would be handled twice, the second time
// against the records that the first handling left on its ports.
struct qmn_rule {
    // An initializer_list does not own its elements. Here they live as long as the row they
    // initialize, so rows belong in the static table and not in temporaries.
    std::initializer_list<zun_nn_op_type> ops;
    requirement rule;
};

// In the order the lists are handled.
const qmn_rule kQmnRules[] = {
    {{REDUCE}, requirement::reduce},
    {{POW}, requirement::pow},
    {{ELEMENTWISE_MUL}, requirement::common_width},
    {{LOGSOFTMAX, SQRT, LOG}, requirement::each_side_q20},
    {{ELEMENTWISE_SUB, ELEMENTWISE_DIV, ELEMENTWISE_ADD}, requirement::all_q20},
};

// Reduction kinds that take a Q format from their ranges, and the mean,
// which takes one from its input grid.
constexpr int32_t kReduceQ20Kinds[] = {6, 7};
constexpr int32_t kReduceMeanKind = 0;

zun_nn_quant tf32(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF32, scale, 0, true, false); }

// For example q = 16 gives steps of 2^-16, about 0.0000153, so a larger q means a finer step and a
// smaller range on the same 32 bits.
zun_nn_quant q_format(int q) { return tf32(std::ldexp(1.0f, -q)); }

// Used both for the step in shared_q_format and for the limit in q20_holds; the two have to move
// together, or the range check would judge another format than the one handed out.
constexpr int kQ20 = 20;

// The records of the listed ports (input ports, then output ports); 5 for a
// port without tensor.
int records_of(const zun_nn_node& node, const std::vector<int>& inputs, const std::vector<int>& outputs,
               std::vector<const zun_nn_quant*>& records) {
    for (const zun_nn_port_type side : {ZUN_NN_PORT_INPUT, ZUN_NN_PORT_OUTPUT}) {
        for (const int i : side == ZUN_NN_PORT_INPUT ? inputs : outputs) {
            const zun_nn_tensor* tensor = node.get_tensor(side, i);
            if (tensor == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            // The pointer leads into the tensor's own record and is no copy, so the list has to be
            // used up before the node's tensors are retyped.
            records.push_back(&tensor->quantization());
        }
    }
    return ZUN_NN_SUCCESS;
}

// Every port of the node, in the order records_of lists them.
std::vector<int> all_ports(const zun_nn_node& node, zun_nn_port_type side) {
    std::vector<int> ports;
    for (int i = 0; i < node.port_count(side); ++i) {
        ports.push_back(i);
    }
    return ports;
}

// Whether Q20 on 32 bits (about +-2048) holds every real value the records
// can carry; a record without a readable range counts as held. Where it does
// not, the operands would saturate on the way in.
bool q20_holds(const std::vector<const zun_nn_quant*>& records) {
    // The limit is (2^31 - 1) / 2^20, just under 2048, and needs double: as a float, 2^31 - 1
    // rounds up to 2^31, the limit would become 2048 exactly, and a range ending at 2048 would
    // pass although its end has no Q20 value.
    const double limit = std::ldexp(static_cast<double>(std::numeric_limits<int32_t>::max()), -kQ20);
    for (const zun_nn_quant* record : records) {
        if (record->type == ZUN_NN_QUANT_NONE) {
            continue;
        }
        // Each end is judged alone, so a record with one NaN or infinite end can still fail
        // through its other end.
        for (const float end : {record->encoding.fmin, record->encoding.fmax}) {
            if (std::isfinite(end) && std::fabs(static_cast<double>(end)) > limit) {
                return false;
            }
        }
    }
    return true;
}

// `quant` rewritten as (its own type, 2^-q, offset 0, signed, not
// symmetric), 2^-q the power-of-two scale for its data type over the widest
// range of the records; the q factor's status (`quant` unchanged then).
int optimal_over(const std::vector<const zun_nn_quant*>& records, zun_nn_quant& quant) {
    float lo = std::numeric_limits<float>::max();
    float hi = std::numeric_limits<float>::min();
    for (const zun_nn_quant* record : records) {
        lo = std::min(lo, record->encoding.fmin);
        hi = std::max(hi, record->encoding.fmax);
    }
    float scale = 0.0f;
    // `quant` is input as well as output: its type on entry selects the integer width the scale is
    // fitted to, and the same type is kept in the rewritten record.
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_optimal_q_factor(quant.get_data_type(), lo, hi, scale));
    quant = zun_nn_quant(quant.type, scale, 0, true, false);
    return ZUN_NN_SUCCESS;
}

// The Q format the listed ports share: Q20 where it holds all their ranges,
// else the finest power of two that does.
int shared_q_format(const zun_nn_node& node, const std::vector<int>& inputs, const std::vector<int>& outputs,
                    zun_nn_quant& quant) {
    std::vector<const zun_nn_quant*> records;
    ZUN_RETURN_IF_ERROR(records_of(node, inputs, outputs, records));
    // Q20 is written even when it turns out not to hold, since optimal_over takes the TF32 type
    // from `quant` and callers pass in a record they have not filled. With no ports listed nothing
    // exceeds the limit and Q20 stays.
    quant = q_format(kQ20);
    return q20_holds(records) ? ZUN_NN_SUCCESS : optimal_over(records, quant);
}

bool is_q20_kind(int32_t kind) {
    for (int32_t listed : kReduceQ20Kinds) {
        if (listed == kind) {
            return true;
        }
    }
    return false;
}

const zun_nn_quant* record_on(const zun_nn_node& node, zun_nn_port_type side, int index) {
    const zun_nn_tensor* tensor = node.get_tensor(side, index);
    return tensor != nullptr ? &tensor->quantization() : nullptr;
}

// `quant` on type T, keeping scale, offset, sign and symmetry.
void widen_to(zun_nn_quant& quant, zun_nn_quant_type type) {
    if (quant.type != type) {
        // Symmetry is read from the integer limits: -127 to 127 counts as symmetric, -128 to 127
        // does not. The scale is carried over, so a step stands for the same real value on the
        // wider type.
        const bool symmetric = quant.encoding.qmin == -quant.encoding.qmax;
        quant = zun_nn_quant(type, quant.encoding.scale, quant.encoding.offset, quant.is_signed, symmetric);
    }
}

}  // namespace

zun_nn_graph_transform_qmn_requant::zun_nn_graph_transform_qmn_requant(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "qmn_requant") {
    mInfo = "adding requantize nodes to ops that require qmn quant";
}

int zun_nn_graph_transform_qmn_requant::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&, bool& changed) {
    if (graph.graph_type() != ZUN_NN_GRAPH_FIXED_POINT) {
        return ZUN_NN_SUCCESS;
    }
    constexpr size_t kLists = sizeof(kQmnRules) / sizeof(kQmnRules[0]);
    zun_nn_node_list lists[kLists];
    int listed = ZUN_NN_SUCCESS;
    for (size_t i = 0; i < kLists; ++i) {
        // Gathering is finished before the first insertion, so the loops below walk a fixed set of
        // nodes and not a graph being edited. A failure in any list ends the pass with nothing
        // changed.
        listed |= zun_nn_accel_transform_util::get_op_nodes(graph, kQmnRules[i].ops, lists[i]);
    }
    ZUN_RETURN_IF_ERROR(listed);
    for (size_t i = 0; i < kLists; ++i) {
        for (zun_nn_node* node : lists[i]) {
            // The wanted records need one entry per input port. A count of zero yields an empty
            // vector, which handle_op_quant_limitation refuses.
            const int ports = node->port_count(ZUN_NN_PORT_INPUT);
            switch (kQmnRules[i].rule) {
                case requirement::reduce:
                    ZUN_RETURN_IF_ERROR(handle_op_reduce(graph, *node, changed));
                    break;
                case requirement::pow: {
                    // Base and output share a format from their ranges; the
                    // exponent stays on Q16.
                    zun_nn_quant common;
                    ZUN_RETURN_IF_ERROR(shared_q_format(*node, {0}, {0}, common));
                    // Two input records and one output record are passed, so a POW with any other
                    // number of ports ends the pass with ZUN_NN_ERR_INVALID.
                    ZUN_RETURN_IF_ERROR(
                        handle_op_quant_limitation(graph, *node, {common, q_format(16)}, {common}, changed));
                    break;
                }
                case requirement::common_width:
                    ZUN_RETURN_IF_ERROR(handle_op_mul(graph, *node, changed));
                    break;
                case requirement::each_side_q20: {
                    // A function of one operand reads and writes on formats
                    // of its own (its layer carries both): the inputs from
                    // their ranges, the output from its own. A log of an
                    // INT32 index of step 1 (its record spans 32 bits) took
                    // the index's 2^0 for its result too, and wrote log 5 =
                    // 1.609 as 2.
                    zun_nn_quant read, written;
                    ZUN_RETURN_IF_ERROR(shared_q_format(*node, all_ports(*node, ZUN_NN_PORT_INPUT), {}, read));
                    ZUN_RETURN_IF_ERROR(shared_q_format(*node, {}, all_ports(*node, ZUN_NN_PORT_OUTPUT), written));
                    // Only one output record is passed, so a node with several outputs is refused,
                    // although shared_q_format read the ranges of them all.
                    ZUN_RETURN_IF_ERROR(handle_op_quant_limitation(
                        graph, *node, std::vector<zun_nn_quant>(ports > 0 ? ports : 0, read), {written}, changed));
                    break;
                }
                case requirement::all_q20: {
                    // Operands and result share one step, so the widest range decides for all of
                    // them. Inputs within 10 and 1500 and an output within 1510 all get Q20; an
                    // output reaching 2500 moves the inputs to the coarser format too.
                    zun_nn_quant common;
                    ZUN_RETURN_IF_ERROR(shared_q_format(*node, all_ports(*node, ZUN_NN_PORT_INPUT),
                                                        all_ports(*node, ZUN_NN_PORT_OUTPUT), common));
                    ZUN_RETURN_IF_ERROR(handle_op_quant_limitation(
                        graph, *node, std::vector<zun_nn_quant>(ports > 0 ? ports : 0, common), {common}, changed));
                    break;
                }
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// Chooses by reduction kind: the kinds in kReduceQ20Kinds get one format from the ranges of input
// and output, the mean one format from its input's record, and the rest keep their scales. Each
// path passes one record per side, so a REDUCE with a second input port is refused.
int zun_nn_graph_transform_qmn_requant::handle_op_reduce(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed) {
    if (node.op_type() != REDUCE) {
        return ZUN_NN_SUCCESS;
    }
    const auto* record = dynamic_cast<const zun_nn_reduce_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int32_t kind = record->reduce_type();
    if (is_q20_kind(kind)) {
        zun_nn_quant common;
        ZUN_RETURN_IF_ERROR(shared_q_format(node, {0}, {0}, common));
        return handle_op_quant_limitation(graph, node, {common}, {common}, changed);
    }
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (kind == kReduceMeanKind) {
        zun_nn_quant format;
        ZUN_RETURN_IF_ERROR(ixo_nn_helper::mean_record(node, input->quantization(), format));
        return handle_op_quant_limitation(graph, node, {format}, {format}, changed);
    }
    const zun_nn_quant* output = record_on(node, ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Input and output may differ in scale here: each keeps its own and only moves to 32 bits with
    // offset 0. An input of scale 0.1 is wanted as TF32 at 0.1, whatever the output's scale is.
    return handle_op_quant_limitation(graph, node, {tf32(input->quantization().encoding.scale)},
                                      {tf32(output->encoding.scale)}, changed);
}

// Brings both factors and the product to one type, the widest among them, and leaves each its own
// scale and offset.
int zun_nn_graph_transform_qmn_requant::handle_op_mul(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed) {
    const zun_nn_quant* in_a = record_on(node, ZUN_NN_PORT_INPUT, 0);
    const zun_nn_quant* in_b = record_on(node, ZUN_NN_PORT_INPUT, 1);
    const zun_nn_quant* out = record_on(node, ZUN_NN_PORT_OUTPUT, 0);
    if (in_a == nullptr || in_b == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Copies, because widening must not touch the tensors: handle_op_quant_limitation still has to
    // compare the wanted records with the unchanged ones.
    zun_nn_quant a = *in_a;
    zun_nn_quant b = *in_b;
    zun_nn_quant o = *out;
    if (a.type == ZUN_NN_QUANT_NONE || b.type == ZUN_NN_QUANT_NONE) {
        zun_nn_logging::error("Missing quantization on input to node : %s", node.name().c_str());
        return ZUN_NN_ERR_NAN;
    }
    // `widest` refers to a or b, which widen_to may rewrite, so the type is taken out of it before
    // the first widening.
    const zun_nn_quant& widest = a.num_bits() > b.num_bits() ? a : b;
    // Inputs of 8 and 16 bits with an 8-bit output give the 16-bit input's type for all three. On
    // equal widths the output's type wins, so inputs of another type of that width are changed to
    // it.
    const zun_nn_quant_type type = widest.num_bits() > o.num_bits() ? widest.type : o.type;
    widen_to(a, type);
    widen_to(b, type);
    widen_to(o, type);
    return handle_op_quant_limitation(graph, node, {a, b}, {o}, changed);
}

// Expects exactly one wanted record per port, in port order. A port whose present record needs no
// conversion to the wanted one keeps its present record.
int zun_nn_graph_transform_qmn_requant::handle_op_quant_limitation(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                   const std::vector<zun_nn_quant>& inputs,
                                                                   const std::vector<zun_nn_quant>& outputs,
                                                                   bool& changed) {
    const int in_ports = node.port_count(ZUN_NN_PORT_INPUT);
    const int out_ports = node.port_count(ZUN_NN_PORT_OUTPUT);
    // Checked before any edit, so a mismatch in counts leaves the node as it was. A missing tensor
    // is found only in the loops, when earlier ports may already have been changed.
    if (in_ports < 1 || out_ports < 1 || inputs.size() != static_cast<size_t>(in_ports) ||
        outputs.size() != static_cast<size_t>(out_ports)) {
        return ZUN_NN_ERR_INVALID;
    }
    vorn_version version = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_requant_util::read_version(compiler(), version));
    // A version read as 0 is replaced, so both conversion checks below compare under version 4.
    if (version == 0) {
        version = 4;
    }
    int status = ZUN_NN_SUCCESS;
    for (int i = 0; i < in_ports; ++i) {
        const zun_nn_quant* present = record_on(node, ZUN_NN_PORT_INPUT, i);
        if (present == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (ixo_nn_helper::requires_requant(*present, inputs[i], version)) {
            // Statuses are collected, so the remaining ports are still handled after a failed
            // insertion, and the caller gets the failure at the end.
            status |= zun_nn_transform_helper::insert_requant_before(graph, node, i, inputs[i]);
            changed = true;
        }
    }
    for (int k = 0; k < out_ports; ++k) {
        zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, k);
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The arguments are the other way round than for inputs, following the data: the node will
        // produce outputs[k], and its consumers still expect the record now on the tensor.
        if (ixo_nn_helper::requires_requant(outputs[k], tensor->quantization(), version)) {
            tensor->valid_shape() = true;
            // The last argument asks for the conversion back to the former record; the condition
            // above has just shown that it is needed.
            status |= zun_nn_requant_util::retype_output(graph, node, k, outputs[k], outputs[k].get_data_type(), true);
            changed = true;
        }
    }
    return status;
}

// Fits one power-of-two scale to the ranges of all ports without trying Q20 first. The caller sets
// the type of `quant` beforehand, as it decides the width; on failure `quant` is left as it came.
int zun_nn_graph_transform_qmn_requant::get_optimal_quant(const zun_nn_node& node, zun_nn_quant& quant) {
    if (node.port_count(ZUN_NN_PORT_INPUT) < 1 || node.port_count(ZUN_NN_PORT_OUTPUT) < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<const zun_nn_quant*> records;
    ZUN_RETURN_IF_ERROR(
        records_of(node, all_ports(node, ZUN_NN_PORT_INPUT), all_ports(node, ZUN_NN_PORT_OUTPUT), records));
    return optimal_over(records, quant);
}
