#include "transforms/generic/roi/zun_nn_graph_transform_ixo_memop_roi.h"

#include <algorithm>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

using memop_roi = zun_nn_graph_transform_ixo_memop_roi;

namespace {

// A node's input 0 and output 0 and how they are linked.
struct io_pair {
    zun_nn_tensor* in = nullptr;
    zun_nn_tensor* out = nullptr;
    bool in_inside_out = false;
    bool out_inside_in = false;

    bool linked() const { return in_inside_out || out_inside_in; }
};

// 5 when either tensor is missing.
int take_tensors(const zun_nn_node& node, io_pair& pair) {
    pair.in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    pair.out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return pair.in != nullptr && pair.out != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// The status of the two queries.
int ask_links(io_pair& pair) {
    return zun_nn_helper::is_roied(*pair.out, *pair.in, pair.in_inside_out) |
           zun_nn_helper::is_roied(*pair.in, *pair.out, pair.out_inside_in);
}

// The refusal of a node whose input and output cannot share memory; the
// line names the host's node the memory op works for.
int cannot_share(const zun_nn_node& node) {
    return zun_nn_refusal::invalid(node, "its input and output cannot be made views of one memory: each already "
                                         "lies inside another tensor, or their links contradict each other");
}

int improperly_configured(const zun_nn_node& node) {
    zun_nn_logging::error("ROI relationship improperly configured : %s", node.name());
    return ZUN_NN_ERR_INVALID;
}

// A view whose whole is gone: a rewrite replaced the tensor its regions were
// drawn on (a whole-tensor slice's input, by the relayout of it the slice's
// NOP now reads), and the replaced tensor took its link along when it went.
// Regions that span the view's own extents select nothing: the view is all
// of whatever it reads, which the NOP's input is now.
bool orphaned_whole(const zun_nn_tensor& tensor) {
    const zun_nn_data_roi& regions = tensor.storage().regions;
    const zun_nn_tensor_shape& extents = tensor.shape();
    if (regions.empty() || tensor.get_super_tensor_count() != 0 || regions.size() != extents.size()) {
        return false;
    }
    for (size_t d = 0; d < regions.size(); ++d) {
        if (extents[d] < 0 || regions[d].start != 0 || regions[d].end != static_cast<uint32_t>(extents[d])) {
            return false;
        }
    }
    return true;
}

bool graph_io(const zun_nn_tensor& tensor) {
    return (tensor.flag() & (ZUN_NN_TENSOR_FLAG_GRAPH_INPUT | ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT)) != 0;
}

// The placing rule for a pair not linked either way. Where both sides are
// placed and the output is an orphaned view spanning its own extents, the
// output is placed as one without regions: a view of the input. Where the
// plan keeps the graph's inputs and outputs in the host's buffers
// (`io_outside`), a graph output written from a tensor that is no graph
// input or output, neither side placed, is the whole: its buffer is the
// memory the producer writes.
int place(memop_roi& transform, io_pair& pair, bool io_outside) {
    const bool in_regions = !pair.in->storage().regions.empty();
    if (in_regions && orphaned_whole(*pair.out)) {
        pair.out->storage().regions.clear();
    }
    const bool out_regions = !pair.out->storage().regions.empty();
    if (in_regions && out_regions) {
        return ZUN_NN_ERR_INVALID;
    }
    const bool output_holds = io_outside && !in_regions && graph_io(*pair.out) && !graph_io(*pair.in);
    return out_regions || output_holds ? transform.setup_roi(*pair.out, *pair.in)
                                       : transform.setup_roi(*pair.in, *pair.out);
}

// The memory a tensor's bytes lie in where the host keeps the graph's
// inputs and outputs in buffers of their own: a graph input or output
// itself, any other tensor its root.
const zun_nn_tensor* memory_of(const zun_nn_tensor& tensor) {
    return graph_io(tensor) ? &tensor : zun_nn_helper::get_root_super_tensor(tensor);
}

// Where the host keeps the graph's inputs and outputs, a NOP that would hand
// one host buffer on as another, or a tensor in the pools as a host buffer,
// cannot be placed: it moves no data. The first such NOP is refused by name.
int refuse_nops_apart(const zun_nn_node_list& nops) {
    for (const zun_nn_node* nop : nops) {
        const zun_nn_tensor* out = nop->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        for (int i = 0; out != nullptr && i < nop->port_count(ZUN_NN_PORT_INPUT); ++i) {
            const zun_nn_tensor* in = nop->get_tensor(ZUN_NN_PORT_INPUT, i);
            if (in == nullptr || memory_of(*in) == memory_of(*out)) {
                continue;
            }
            return zun_nn_refusal::invalid(
                *nop, "its output " + zun_nn_refusal::named(out->name()) + " cannot lie on the bytes of its input " +
                          zun_nn_refusal::named(in->name()) +
                          ": IXO_CONFIG_EXCLUDE_IO keeps the graph's inputs and outputs in buffers of their own, "
                          "and the layer moves no data, so the output would never be written; compile with the "
                          "graph's inputs and outputs in the pools");
        }
    }
    return ZUN_NN_SUCCESS;
}

// The steps the single-input passes share for one node: tensors, links, and
// the earlier node's set-up status `last` (a failure is reported here, at
// the next node). `done` says whether the node is finished with `status`.
struct pass_step {
    io_pair pair;
    bool done = false;
    int status = ZUN_NN_SUCCESS;
};
pass_step begin_step(const zun_nn_node& node, int last) {
    pass_step step;
    if (take_tensors(node, step.pair) != ZUN_NN_SUCCESS) {
        step.done = true;
        step.status = ZUN_NN_ERR_INVALID;
    } else if (ask_links(step.pair) != ZUN_NN_SUCCESS || last != ZUN_NN_SUCCESS) {
        step.done = true;
        step.status = improperly_configured(node);
        if (last == ZUN_NN_SUCCESS) {
            cannot_share(node);
        }
    }
    return step;
}

// place(), and the refusal naming the node when it fails (the pass reports
// the failure itself at its next node).
int place_or_refuse(memop_roi& transform, const zun_nn_node& node, io_pair& pair, bool io_outside) {
    const int status = place(transform, pair, io_outside);
    if (status != ZUN_NN_SUCCESS) {
        cannot_share(node);
    }
    return status;
}

}  // namespace

zun_nn_graph_transform_ixo_memop_roi::zun_nn_graph_transform_ixo_memop_roi(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "setup_roi_memop") {
    mInfo = "setup roi on memory ops";
}

int zun_nn_graph_transform_ixo_memop_roi::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                    bool& changed) {
    const int status = setup_nop_roi(graph, changed);
    return status | setup_flowcontrol_roi(graph, changed);
}

bool zun_nn_graph_transform_ixo_memop_roi::at_valid_position(const zun_nn_node& node) const {
    const zun_nn_node_list consumers = node.children(-1);
    const zun_nn_node_list producers = node.parents(-1);
    const auto of_type = [](zun_nn_node_type type) {
        return [type](const zun_nn_node* n) { return n != nullptr && n->type() == type; };
    };
    return std::none_of(consumers.begin(), consumers.end(), of_type(OUTPUT_NODE)) &&
           std::none_of(producers.begin(), producers.end(), of_type(INPUT_NODE));
}

int zun_nn_graph_transform_ixo_memop_roi::setup_roi(zun_nn_tensor& whole, zun_nn_tensor& part) {
    ZUN_RETURN_IF_ERROR(part.add_super_tensor(&whole) | whole.add_sub_tensor(&part));
    zun_nn_data_roi& regions = part.storage().regions;
    if (!regions.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (const int32_t n : whole.shape()) {
        regions.push_back({0, static_cast<uint32_t>(n)});
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_memop_roi::setup_nop_roi(zun_nn_graph_base& graph, bool& changed) {
    zun_nn_node_list nops;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nops, NOP));
    zun_nn_node_list several_inputs;
    zun_nn_node_list several_outputs;
    zun_nn_node_list single;
    // Every NOP, beside a graph input or output too: it moves no data, so its
    // output is its input's memory wherever the plan puts that.
    for (zun_nn_node* nop : nops) {
        const int inputs = nop->port_count(ZUN_NN_PORT_INPUT);
        const int outputs = nop->port_count(ZUN_NN_PORT_OUTPUT);
        if (inputs >= 2) {
            several_inputs.push_back(nop);
        } else if (outputs >= 2) {
            several_outputs.push_back(nop);
        } else if (inputs == 1 && outputs == 1) {
            single.push_back(nop);
        } else {
            return ZUN_NN_ERR_INVALID;
        }
    }
    for (zun_nn_node* nop : several_inputs) {
        io_pair pair;
        ZUN_RETURN_IF_ERROR(take_tensors(*nop, pair));
        if (ask_links(pair) != ZUN_NN_SUCCESS || !pair.in_inside_out || pair.out_inside_in) {
            improperly_configured(*nop);
            return cannot_share(*nop);
        }
    }
    for (zun_nn_node* nop : several_outputs) {
        io_pair pair;
        ZUN_RETURN_IF_ERROR(take_tensors(*nop, pair));
        if (ask_links(pair) != ZUN_NN_SUCCESS) {
            improperly_configured(*nop);
            return cannot_share(*nop);
        }
        if (!pair.linked()) {
            ZUN_RETURN_IF_ERROR(setup_roi(*pair.in, *pair.out));
            changed = true;
        }
    }
    const bool io_outside = compiler() != nullptr && compiler()->get_compiling_option(IXO_CONFIG_EXCLUDE_IO) != 0;
    int last = ZUN_NN_SUCCESS;
    for (zun_nn_node* nop : single) {
        pass_step step = begin_step(*nop, last);
        if (step.done) {
            return step.status;
        }
        if (!step.pair.linked()) {
            last = place_or_refuse(*this, *nop, step.pair, io_outside);
            changed = true;
        }
    }
    return last == ZUN_NN_SUCCESS && io_outside ? refuse_nops_apart(nops) : last;
}

int zun_nn_graph_transform_ixo_memop_roi::setup_flowcontrol_roi(zun_nn_graph_base& graph, bool& changed) {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nodes, FLOW_CONTROL));
    int last = ZUN_NN_SUCCESS;
    for (zun_nn_node* node : nodes) {
        if (!at_valid_position(*node)) {
            continue;
        }
        pass_step step = begin_step(*node, last);
        if (step.done) {
            return step.status;
        }
        if (step.pair.linked()) {
            return cannot_share(*node);
        }
        last = place_or_refuse(*this, *node, step.pair, false);
        changed = true;
    }
    return last;
}
