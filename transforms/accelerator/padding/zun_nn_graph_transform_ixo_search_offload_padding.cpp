/*
 * Looks for a way to make padded convolutions and pools acceptable to the offload checker, by
 * trial on clones. transform stores the checker in mOffload and the graph in mGraph, then visits
 * the pad-related nodes and leaves alone those the checker accepts. An attempt clones the node,
 * runs a helper transform's get_simulated_node on the clone and asks the checker about the result;
 * the real graph is edited once that answer is positive. The MAXPOOL fallback is the exception and
 * splits without a trial. The attempts rely on mOffload and mGraph, so transform has to set them
 * first.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_search_offload_padding.h"

#include <cstdint>
#include <memory>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_channel_align.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_padding_offload.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

namespace {

using util = zun_nn_accel_transform_util;

// From this version on the search tries channel alignment only.
constexpr uint32_t kAlignOnlyVersion = 4;

const char kPerformSplit[] = "Search_offload_padding: Perform split_pad\n";

// Copies of the tensors on every port of one direction.
int clone_port_tensors(const zun_nn_node& node, zun_nn_node& copy, zun_nn_port_type type) {
    for (int i = 0; i < node.port_count(type); ++i) {
        const zun_nn_port* port = node.get_port(type, i);
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_tensor* tensor = node.get_tensor(type, i);
        if (tensor == nullptr) {
            if (!port->optional()) {
                return ZUN_NN_ERR_INVALID;
            }
            continue;
        }
        // The holder frees the clone on the early return below, when the copy has no matching
        // port.
        util::unheld_tensor own(tensor->clone(false));
        if (own == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        zun_nn_port* target = copy.get_port(type, i);
        if (target == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(target->set_tensor(own.release()));
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

// A simulated remedy may edit the copy's tensors, and sharing them with the node would let a
// rejected trial alter the real graph.
int clone_tensors(const zun_nn_node& node, zun_nn_node& copy) {
    ZUN_RETURN_IF_ERROR(clone_port_tensors(node, copy, ZUN_NN_PORT_INPUT));
    return clone_port_tensors(node, copy, ZUN_NN_PORT_OUTPUT);
}

zun_nn_graph_transform_ixo_search_offload_padding::zun_nn_graph_transform_ixo_search_offload_padding(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "search_offload_padding") {
    mInfo = "determine the best way to insert/split padding for offloadability.";
}

zun_nn_graph_transform_ixo_search_offload_padding::~zun_nn_graph_transform_ixo_search_offload_padding() = default;

int zun_nn_graph_transform_ixo_search_offload_padding::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                                 bool& changed) {
    bool fits = false;
    uint32_t version = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_pad_slice_util::read_offload_target(compiler(), fits, version));
    if (!fits) {
        zun_nn_logging::warn("Search offload padding: skip for float or non vorn offload.");
        return ZUN_NN_SUCCESS;
    }
    // Replaces the checker of an earlier pass, so the nodes are judged by the version just read.
    mOffload = mCreateOffload(static_cast<int>(version));
    if (mOffload == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    mGraph = &graph;
    return zun_nn_pad_slice_util::for_each_pad_related(graph, [&](zun_nn_node& node) -> int {
        bool offloadable = false;
        ZUN_RETURN_IF_ERROR(check(node, offloadable));
        if (offloadable) {
            return ZUN_NN_SUCCESS;
        }
        bool done = false;
        // With version 3 a refused node goes through search_best_pad and its three attempts; with
        // version 4 it gets channel alignment alone, and the fallback runs when that left done
        // false.
        if (version < kAlignOnlyVersion) {
            ZUN_RETURN_IF_ERROR(search_best_pad(node, done));
        } else {
            ZUN_RETURN_IF_ERROR(try_channel_align(node, done));
            if (!done) {
                ZUN_RETURN_IF_ERROR(handle_op_sw_impl_with_pad(node));
            }
        }
        changed = changed || done;
        return ZUN_NN_SUCCESS;
    });
}

int zun_nn_graph_transform_ixo_search_offload_padding::search_best_pad(zun_nn_node& node, bool& done) {
    done = false;
    zun_nn_logging::warn("Search_Best_Pad\n");
    bool offloadable = false;
    // transform has already asked this, but a direct caller may not have; an offloadable node
    // returns here with done false and no edit.
    const int status = check(node, offloadable);
    if (status != ZUN_NN_SUCCESS || offloadable) {
        return status;
    }
    using attempt = int (zun_nn_graph_transform_ixo_search_offload_padding::*)(zun_nn_node&, bool&);
    // The single remedies come before the combined one, so a node that a split alone makes
    // offloadable is not widened as well. Each attempt starts from a fresh clone, so a rejected
    // trial leaves nothing behind for the next.
    static constexpr attempt kAttempts[] = {
        &zun_nn_graph_transform_ixo_search_offload_padding::try_split_pad,
        &zun_nn_graph_transform_ixo_search_offload_padding::try_channel_align,
        &zun_nn_graph_transform_ixo_search_offload_padding::try_split_and_channel_align};
    for (attempt remedy : kAttempts) {
        // A rejected remedy comes back as success with done false, which is what keeps the loop
        // going; a non-zero status is a real failure and stops it.
        const int tried = (this->*remedy)(node, done);
        if (tried != ZUN_NN_SUCCESS || done) {
            return tried;
        }
    }
    return handle_op_sw_impl_with_pad(node);
}

int zun_nn_graph_transform_ixo_search_offload_padding::try_split_pad(zun_nn_node& node, bool& done) {
    done = false;
    if (!zun_nn_pad_slice_util::has_padding(node)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_logging::warn("Search_pad: check split\n");
    const std::unique_ptr<zun_nn_node> copy(clone_node(node));
    if (copy == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_graph_transform_ixo_padding_offload padding(factory());
    bool offloadable = false;
    const int status = check_split_pad(padding, *copy, offloadable);
    if (status != ZUN_NN_SUCCESS || !offloadable) {
        return status;
    }
    if (mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_logging::warn(kPerformSplit);
    // Set before the split is attempted, so done says that the remedy was chosen; whether it
    // worked is in the returned status.
    done = true;
    return padding.split_padding(*mGraph, node);
}

int zun_nn_graph_transform_ixo_search_offload_padding::try_channel_align(zun_nn_node& node, bool& done) {
    done = false;
    zun_nn_logging::warn("Search_pad: check channel align\n");
    const std::unique_ptr<zun_nn_node> copy(clone_node(node));
    if (copy == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_graph_transform_ixo_channel_align align(factory());
    // The local transform gets this pass's compiler before it is used. The same object does the
    // simulation and the real edit, so both run with the same settings.
    align.set_compiler_internal(compiler());
    bool offloadable = false;
    const int status = check_channel_align(align, *copy, offloadable);
    if (status != ZUN_NN_SUCCESS || !offloadable) {
        return status;
    }
    if (mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_logging::warn("Search_offload_padding: Perform channel align\n");
    done = true;
    return align.transform_subgraph(*mGraph, node);
}

int zun_nn_graph_transform_ixo_search_offload_padding::try_split_and_channel_align(zun_nn_node& node, bool& done) {
    done = false;
    zun_nn_graph_transform_ixo_channel_align align(factory());
    align.set_compiler_internal(compiler());
    zun_nn_graph_transform_ixo_padding_offload padding(factory());
    zun_nn_logging::warn("Search_pad: check split and channel align\n");
    if (!zun_nn_pad_slice_util::has_padding(node)) {
        return ZUN_NN_SUCCESS;
    }
    const std::unique_ptr<zun_nn_node> copy(clone_node(node));
    if (copy == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The alignment is simulated on the copy the split has already changed, matching the order of
    // the real edits below. A failed split skips it, and the split's status goes on to check_copy,
    // which turns it into a rejection.
    const int split = padding.get_simulated_node(*copy);
    const int aligned = split == ZUN_NN_SUCCESS ? align.get_simulated_node(*copy) : split;
    bool offloadable = false;
    const int status = check_copy(aligned, *copy, offloadable);
    if (status != ZUN_NN_SUCCESS || !offloadable) {
        return status;
    }
    if (mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_logging::warn("Search_offload_padding: Perform split_pad and channel align\n");
    ZUN_RETURN_IF_ERROR(padding.split_padding(*mGraph, node));
    done = true;
    return align.transform_subgraph(*mGraph, node);
}

int zun_nn_graph_transform_ixo_search_offload_padding::handle_op_sw_impl_with_pad(zun_nn_node& node) {
    // No check of a copy precedes this split, unlike in the attempts; operators other than MAXPOOL
    // keep their padding.
    if (node.op_type() != MAXPOOL || !zun_nn_pad_slice_util::has_padding(node)) {
        return ZUN_NN_SUCCESS;
    }
    if (mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_logging::warn(kPerformSplit);
    zun_nn_graph_transform_ixo_padding_offload padding(factory());
    return padding.split_padding(*mGraph, node);
}

zun_nn_node* zun_nn_graph_transform_ixo_search_offload_padding::clone_node(const zun_nn_node& node) {
    std::unique_ptr<zun_nn_node> copy(node.clone());
    // A copy with only some of its tensors is of no use for a trial, so it is freed here and null
    // returned. On success ownership passes to the caller, and the attempts put it straight into a
    // unique_ptr.
    if (copy == nullptr || clone_tensors(node, *copy) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return copy.release();
}

int zun_nn_graph_transform_ixo_search_offload_padding::check_split_pad(
    zun_nn_graph_transform_ixo_padding_offload& padding, zun_nn_node& copy, bool& offloadable) {
    return check_copy(padding.get_simulated_node(copy), copy, offloadable);
}

int zun_nn_graph_transform_ixo_search_offload_padding::check_channel_align(
    zun_nn_graph_transform_ixo_channel_align& align, zun_nn_node& copy, bool& offloadable) {
    return check_copy(align.get_simulated_node(copy), copy, offloadable);
}

int zun_nn_graph_transform_ixo_search_offload_padding::check_copy(int simulated, const zun_nn_node& copy,
                                                                  bool& offloadable) const {
    offloadable = false;
    if (mOffload == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The checker is asked about the copy once the simulation has succeeded; otherwise the
    // simulation's status takes the place of the answer.
    const int status = simulated != ZUN_NN_SUCCESS ? simulated : check(copy, offloadable);
    if (status != ZUN_NN_SUCCESS) {
        // The remedy cannot be shown to help: the node stays as it is and
        // the search goes on.
        zun_nn_logging::info("Search_pad: remedy not applicable to %s (status %d)\n", copy.name().c_str(), status);
        // check may have written the flag before it failed, so it is cleared again.
        offloadable = false;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_search_offload_padding::check(const zun_nn_node& node, bool& offloadable) const {
    if (mOffload == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return util::check_offloadable(*mOffload, node, offloadable);
}
