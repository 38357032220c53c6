#include "transforms/generic/memops/zun_nn_graph_transform_ixo_merge_memops_into_nop.h"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;
using memops = zun_nn_graph_transform_ixo_merge_memops_into_nop;

namespace {

// The op kinds listed as candidates, in listing order.
constexpr zun_nn_op_type kCandidateOps[] = {RESHAPE, SQUEEZE, UNSQUEEZE, SLICE, CONCAT, TRANSPOSE, REDUCE};

// The candidates whose test reads option 36.
bool needs_roi_option(const zun_nn_node* node) { return node->op_type() == SLICE || node->op_type() == CONCAT; }

bool always(const memops&, const zun_nn_node&) { return true; }

// Whether a part of `tensor` smaller than all of it (a crop) is a view of
// it.
bool holds_a_part(const zun_nn_tensor& tensor) {
    zun_nn_tensor_list subs;
    tensor.get_sub_tensors(subs);
    return std::any_of(subs.begin(), subs.end(),
                       [&tensor](const zun_nn_tensor* sub) { return sub->shape() != tensor.shape(); });
}

// A transpose that moves no bytes becomes a view of its input, except where
// a part of its output is a view and it changes the storage layout (8
// channels in one block of 8 where the input has no blocks): memory planning
// and the tensor records lay a part out by the layout of the tensor at the
// root of its views, which would then be the input, and the input's layout
// describes the part otherwise or not at all. The transpose stays a copy.
bool transpose_is_nop(const zun_nn_node& node) {
    const zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return helper::is_nop_transpose(node) && in != nullptr && out != nullptr &&
           (!holds_a_part(*out) || in->storage().layout == out->storage().layout);
}

// The no-op test of each op kind that may become a NOP.
using nop_test = bool (*)(const memops&, const zun_nn_node&);
struct nop_row {
    zun_nn_op_type op;
    nop_test test;
};
constexpr nop_row kNopTests[] = {
    {RESHAPE, always},
    {SQUEEZE, always},
    {UNSQUEEZE, always},
    {TRANSPOSE, [](const memops&, const zun_nn_node& node) { return transpose_is_nop(node); }},
    {REDUCE, [](const memops& self, const zun_nn_node& node) { return self.is_nop_reduce(node); }},
    {SLICE, [](const memops& self, const zun_nn_node& node) { return self.is_nop_slice(node); }},
    {CONCAT, [](const memops& self, const zun_nn_node& node) { return self.is_nop_concat(node); }},
};

bool roi_enabled(const zun_nn_compiler_internal* compiler) {
    return compiler != nullptr && compiler->get_compiling_option(IXO_CONFIG_ENABLE_ROI) != 0;
}

// The tensor's one super tensor; null with none or several.
const zun_nn_tensor* only_super(const zun_nn_tensor& tensor) {
    if (tensor.get_super_tensor_count() != 1) {
        return nullptr;
    }
    zun_nn_tensor_list supers;
    tensor.get_super_tensors(supers);
    return supers.empty() ? nullptr : supers.front();
}

bool lists_sub(const zun_nn_tensor& tensor, const zun_nn_tensor* sub) {
    zun_nn_tensor_list subs;
    tensor.get_sub_tensors(subs);
    return std::find(subs.begin(), subs.end(), sub) != subs.end();
}

// As many regions as `whole` has dimensions.
bool has_regions_of(const zun_nn_tensor& part, const zun_nn_tensor& whole) {
    return part.storage().regions.size() == whole.shape().size();
}

bool is_nop_op(const zun_nn_node& node) { return node.type() == OP_NODE && node.op_type() == NOP; }

// Whether `a` and `b` hold values alike: same type and record.
bool same_values(const zun_nn_tensor* a, const zun_nn_tensor* b) {
    return a != nullptr && b != nullptr && a->get_data_type() == b->get_data_type() &&
           a->quantization() == b->quantization();
}

// Whether `member`'s output is a part of its input smaller than all of it:
// a crop the slice-regions pass made a view of, its regions drawn on the
// input's shape.
bool crops_its_input(const zun_nn_node& member) {
    const zun_nn_tensor* in = member.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* out = member.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return in != nullptr && out != nullptr && has_regions_of(*out, *in) && only_super(*out) == in &&
           lists_sub(*in, out) && out->shape() != in->shape();
}

// Whether `a` holds `b`'s bytes under the same indexing: NOPs move no bytes,
// so the output of a chain of them that has `b`'s shape and storage layout
// is `b` itself.
bool indexed_alike(const zun_nn_tensor* a, const zun_nn_tensor* b) {
    return a != nullptr && b != nullptr && a->shape() == b->shape() && a->storage().layout == b->storage().layout;
}

// The chain that starts at `start`: the start and every NOP reached through
// single consumers; just the start when it starts none. The merged NOP
// converts the chain's input onto its last output's record at once, so the
// chain goes on past a member only where that member's output holds its
// input's values alike: a NOP onto a record of a narrower range saturates
// there, and the NOP after it, back onto the first record, must not pass
// the unsaturated values on. The merged NOP's output is a view of the
// chain's input: a crop can only end a chain, and only one whose regions
// mean the same on the chain's input (see merge_chain()); a NOP after a
// crop would view all of the input instead of the part.
zun_nn_node_list nop_chain(zun_nn_node& start) {
    zun_nn_node_list chain{&start};
    if (!is_nop_op(start) || start.port_count(ZUN_NN_PORT_INPUT) > 1) {
        return chain;
    }
    const zun_nn_tensor* input = start.get_tensor(ZUN_NN_PORT_INPUT, 0);
    std::unordered_set<const zun_nn_node*> members{&start};
    for (;;) {
        const zun_nn_node_list children = chain.back()->children(-1);
        const zun_nn_tensor* made = chain.back()->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (children.size() != 1 || !is_nop_op(*children.front()) || members.count(children.front()) != 0 ||
            !same_values(input, made) || crops_its_input(*chain.back()) ||
            (crops_its_input(*children.front()) && !indexed_alike(made, input))) {
            return chain;
        }
        chain.push_back(children.front());
        members.insert(children.front());
    }
}

// A crop ending the chain is a region of the last member's input, which
// leaves the graph with the merge (taking the link along): the region is
// drawn anew on the chain's input, which that tensor indexes alike
// (nop_chain()), so its regions stay as they are.
int carry_crop(const zun_nn_node_list& chain) {
    const zun_nn_node& last = *chain.back();
    if (chain.size() < 2 || !crops_its_input(last)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* drawn_on = last.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* input = chain.front()->get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* crop = last.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(drawn_on->remove_sub_tensor(crop) | crop->remove_super_tensor(drawn_on));
    return input->add_sub_tensor(crop) | crop->add_super_tensor(input);
}

// The start takes the last member's id and output tensor; the other members
// leave the graph (noted in `removed` before they are deleted).
int merge_chain(zun_nn_graph_base& graph, const zun_nn_node_list& chain,
                std::unordered_set<const zun_nn_node*>& removed) {
    zun_nn_node& start = *chain.front();
    zun_nn_node& last = *chain.back();
    zun_nn_tensor* tensor = last.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(carry_crop(chain));
    start.id() = last.id();
    ZUN_RETURN_IF_ERROR(helper::replace_output_tensor(start, 0, tensor));
    for (size_t i = 1; i < chain.size(); ++i) {
        int status = helper::bypass_node(graph, *chain[i]);
        removed.insert(chain[i]);
        status |= helper::remove_node_with_edges(graph, *chain[i]);
        ZUN_RETURN_IF_ERROR(status);
    }
    return ZUN_NN_SUCCESS;
}

int merge_nop_chains(zun_nn_graph_base& graph, bool& changed) {
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP);
    ZUN_RETURN_IF_ERROR(order.init());
    // Members merged away lie after their start in the order; their entries
    // are skipped (compared, never followed).
    std::unordered_set<const zun_nn_node*> removed;
    for (zun_nn_node* node : order) {
        if (removed.count(node) != 0) {
            continue;
        }
        const zun_nn_node_list chain = nop_chain(*node);
        if (chain.size() < 2) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(merge_chain(graph, chain, removed));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_merge_memops_into_nop::zun_nn_graph_transform_ixo_merge_memops_into_nop(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "replace_with_nop") {
    mInfo = "replace memory ops with nop";
}

int zun_nn_graph_transform_ixo_merge_memops_into_nop::transform(zun_nn_graph_base& graph,
                                                                zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    zun_nn_node_list candidates;
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_op_type op : kCandidateOps) {
        status |= graph.get_op_nodes(candidates, op);
    }
    if (compiler() == nullptr && std::any_of(candidates.begin(), candidates.end(), needs_roi_option)) {
        zun_nn_logging::error("%s : no compiler to read IXO_CONFIG_ENABLE_ROI from", mName);
        return ZUN_NN_ERR_INVALID;
    }
    // Each conversion deletes only the candidate it converts (and constants),
    // so the entries still ahead in the list stay valid.
    for (zun_nn_node* node : candidates) {
        if (!is_nop(*node)) {
            continue;
        }
        const std::string name = node->name();
        status = replace_node_with_nop(graph, *node);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Failed to convert node into nop : %s", name);
        }
    }
    if (status == ZUN_NN_SUCCESS) {
        ZUN_RETURN_IF_ERROR(merge_nop_chains(graph, changed));
    }
    return remove_nop(graph, changed);
}

bool zun_nn_graph_transform_ixo_merge_memops_into_nop::is_nop(const zun_nn_node& node) const {
    if (node.type() != OP_NODE) {
        return false;
    }
    for (const nop_row& row : kNopTests) {
        if (row.op == node.op_type()) {
            return row.test(*this, node);
        }
    }
    return false;
}

bool zun_nn_graph_transform_ixo_merge_memops_into_nop::is_nop_slice(const zun_nn_node& node) const {
    const zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (in == nullptr || out == nullptr) {
        return false;
    }
    const auto* record = dynamic_cast<const zun_nn_slice_properties*>(node.properties());
    // A backward walk over a whole axis keeps the shape but reverses the
    // elements: only a slice stepping forward on every axis copies its input.
    const auto is_forward = [](int32_t v) { return v > 0; };
    if (in->shape() == out->shape()) {
        return record == nullptr ||
               std::all_of(record->slice_vectors().strides.begin(), record->slice_vectors().strides.end(), is_forward);
    }
    if (record == nullptr) {
        return false;
    }
    const zun_nn_slice_vectors& slice = record->slice_vectors();
    const auto is_one = [](int32_t v) { return v == 1; };
    if (!std::all_of(slice.strides.begin(), slice.strides.end(), is_one)) {
        return false;
    }
    if (roi_enabled(compiler()) && has_regions_of(*out, *in)) {
        if (out->get_super_tensor_count() > 1) {
            zun_nn_logging::info("More than one super tensor on tensor %s (id : %d)", out->name().c_str(),
                                 static_cast<int>(out->id()));
            return false;
        }
        return only_super(*out) == in && lists_sub(*in, out);
    }
    const auto is_zero = [](int32_t v) { return v == 0; };
    return std::all_of(slice.begins.begin(), slice.begins.end(), is_zero) && in->is_1d_tensor() &&
           out->is_1d_tensor();
}

bool zun_nn_graph_transform_ixo_merge_memops_into_nop::is_nop_concat(const zun_nn_node& node) const {
    if (!roi_enabled(compiler())) {
        return false;
    }
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return false;
    }
    std::vector<const zun_nn_tensor*> inputs;
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (in == nullptr || !has_regions_of(*in, *out) || only_super(*in) != out) {
            return false;
        }
        inputs.push_back(in);
    }
    zun_nn_tensor_list subs;
    out->get_sub_tensors(subs);
    std::vector<const zun_nn_tensor*> regions(subs.begin(), subs.end());
    // Only equality of the two lists matters, so ordering by address is fine.
    std::sort(inputs.begin(), inputs.end(), std::less<const zun_nn_tensor*>());
    std::sort(regions.begin(), regions.end(), std::less<const zun_nn_tensor*>());
    return inputs == regions;
}

bool zun_nn_graph_transform_ixo_merge_memops_into_nop::is_nop_reduce(const zun_nn_node& node) const {
    return helper::is_shape_preserving_reduce(node);
}

int zun_nn_graph_transform_ixo_merge_memops_into_nop::replace_node_with_nop(zun_nn_graph_base& graph,
                                                                            zun_nn_node& node) {
    zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const bool reshape = node.op_type() == RESHAPE;
    // A RESHAPE's second input is its shape, which the NOP does not take.
    const int inputs = reshape ? 1 : node.port_count(ZUN_NN_PORT_INPUT);
    zun_nn_node* nop = helper::create_node(graph, OP_NODE, NOP, inputs, node.port_count(ZUN_NN_PORT_OUTPUT));
    if (nop == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    nop->name() = node.name() + "_nop";
    nop->id() = node.id();
    nop->set_original_op(node.op_type());
    // A refusal of the NOP names whom the memory op named: the host's node.
    nop->host_name() = node.host_name();
    nop->host_op() = node.host_op();
    int status = helper::replace_output_tensor(*nop, 0, tensor);
    if (status != ZUN_NN_SUCCESS) {
        helper::remove_node_with_edges(graph, *nop);
        return status;
    }
    if (reshape) {
        status = helper::remove_constant_input_node(graph, node, 1);
        status |= helper::inject_node_after(graph, node, node.children(-1), *nop, 0, 0);
        status |= helper::bypass_node(graph, node);
    } else {
        status = helper::replace_node(graph, node, *nop);
    }
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    return helper::remove_node_with_edges(graph, node);
}

int zun_nn_graph_transform_ixo_merge_memops_into_nop::remove_nop(zun_nn_graph_base& graph, bool& changed) {
    zun_nn_node_list nops;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nops, NOP));
    // Whether the graph is a single layer, asked of the whole graph once and
    // then only of the neighbours of each removed NOP: a removal changes no
    // other node's neighbours, and none happens once the answer is yes.
    bool known = false;
    bool single_layer = false;
    for (zun_nn_node* nop : nops) {
        const zun_nn_tensor* in = nop->get_tensor(ZUN_NN_PORT_INPUT, 0);
        const zun_nn_tensor* out = nop->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (in == nullptr || out == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // A NOP onto another record converts its values (a zero PAD onto a
        // narrower range saturates them): bypassed, its readers would take
        // them unconverted.
        if (in->shape() != out->shape() || in->storage().layout != out->storage().layout || !same_values(in, out)) {
            continue;
        }
        if (!known) {
            ZUN_RETURN_IF_ERROR(helper::is_single_layer(graph, single_layer));
            known = true;
        }
        if (single_layer) {
            continue;
        }
        zun_nn_node_list neighbours = nop->parents(-1);
        const zun_nn_node_list children = nop->children(-1);
        neighbours.insert(neighbours.end(), children.begin(), children.end());
        neighbours.erase(std::remove(neighbours.begin(), neighbours.end(), nop), neighbours.end());
        int status = helper::bypass_node(graph, *nop);
        // With its edges: a NOP that could not be bypassed must not leave its
        // consumers holding a tensor of a removed node.
        status |= helper::remove_node_with_edges(graph, *nop);
        changed = true;
        ZUN_RETURN_IF_ERROR(status);
        single_layer = std::any_of(neighbours.begin(), neighbours.end(),
                                   [](const zun_nn_node* n) { return helper::is_single_layer_node(*n); });
    }
    return ZUN_NN_SUCCESS;
}
