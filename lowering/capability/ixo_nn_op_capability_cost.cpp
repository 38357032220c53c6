#include <algorithm>
#include <cstdint>
#include <vector>

#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/zun_nn_ixo_translation.h"

namespace {

using capability = ixo_nn_op_capability;

constexpr int kImpossible = capability::COST_IMPOSSIBLE;

int saturating_add(int a, int b) {
    const int64_t sum = static_cast<int64_t>(a) + b;
    return sum >= kImpossible ? kImpossible : static_cast<int>(sum);
}

bool holds_one(const zun_nn_tensor& tensor) { return tensor.num_elements() == 1; }
bool holds_several(const zun_nn_tensor& tensor) { return tensor.num_elements() > 1; }

// Gives a tensor a layout for the time of a question and its own one back
// on every way out.
class simulated_layout {
public:
    simulated_layout(zun_nn_tensor& tensor, const zun_nn_data_layout& layout)
        : mTensor(tensor), mSaved(tensor.storage().layout) {
        mTensor.storage().layout = layout;
    }
    ~simulated_layout() { mTensor.storage().layout = mSaved; }
    simulated_layout(const simulated_layout&) = delete;
    simulated_layout& operator=(const simulated_layout&) = delete;

private:
    zun_nn_tensor& mTensor;
    zun_nn_data_layout mSaved;
};

// Keeps a node on the list of running searches while its search runs.
class running_search {
public:
    running_search(std::vector<const zun_nn_node*>& running, const zun_nn_node& node) : mRunning(running) {
        mRunning.push_back(&node);
    }
    ~running_search() { mRunning.pop_back(); }
    running_search(const running_search&) = delete;
    running_search& operator=(const running_search&) = delete;

private:
    std::vector<const zun_nn_node*>& mRunning;
};

// Calls `visit(tensor)` for every port of the type that holds a tensor, in
// port order, and stops at the first non-zero status it returns. A port
// without a tensor gives 5, unless it is optional and `skip_optional` is set.
template <class Visit>
int for_each_tensor(const zun_nn_node& node, zun_nn_port_type type, bool skip_optional, Visit visit) {
    for (int i = 0; i < node.port_count(type); ++i) {
        const zun_nn_port* port = node.get_port(type, i);
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (port->tensor() == nullptr) {
            if (!(skip_optional && port->optional())) {
                return ZUN_NN_ERR_INVALID;
            }
            continue;
        }
        ZUN_RETURN_IF_ERROR(visit(*port->tensor()));
    }
    return ZUN_NN_SUCCESS;
}

constexpr bool kSkipOptional = true;
constexpr bool kEveryPort = false;

// Appends pick(tensor) for every input tensor (an optional port without one
// adds nothing) and every output tensor (each output port must have one).
template <class Pick>
int append_layouts(const zun_nn_node& node, zun_nn_layout_requirement& requirement, Pick pick) {
    ZUN_RETURN_IF_ERROR(for_each_tensor(node, ZUN_NN_PORT_INPUT, kSkipOptional, [&](const zun_nn_tensor& tensor) {
        requirement.inputs.push_back(pick(tensor));
        return ZUN_NN_SUCCESS;
    }));
    return for_each_tensor(node, ZUN_NN_PORT_OUTPUT, kEveryPort, [&](const zun_nn_tensor& tensor) {
        requirement.outputs.push_back(pick(tensor));
        return ZUN_NN_SUCCESS;
    });
}

const zun_nn_data_layout& current_layout(const zun_nn_tensor& tensor) { return tensor.storage().layout; }

// Whether the tensor's record can be written with the layout's channel
// block: a candidate the search requires of a tensor that cannot take it
// only moves the refusal to the writing of the layer.
bool holds_block(const zun_nn_tensor& tensor, const zun_nn_data_layout& layout) {
    const int64_t channels = tensor.rank() >= 2 ? tensor.shape()[1] : 1;
    return zun_nn_ixo_translation::holds_channel_block(static_cast<int32_t>(tensor.element_bitsize()),
                                                       layout.channel_block, channels);
}

}  // namespace

bool ixo_nn_op_capability::is_node_require_non_CSF(const zun_nn_node& node) {
    const zun_nn_tensor* in0 = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* in1 = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* out0 = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (!zun_nn_helper::is_elementwise_op(node) || in0 == nullptr || out0 == nullptr) {
        return false;
    }
    if (!is_channel_blocked(in0->storage().layout) && !is_channel_blocked(out0->storage().layout)) {
        return false;
    }
    if (in1 == nullptr) {
        return false;
    }
    const bool broadcast = !holds_one(*in0) && !holds_one(*in1) && in0->num_elements() != in1->num_elements();
    return broadcast || in0->data_type() != out0->data_type();
}

int ixo_nn_op_capability::get_io_layouts(const zun_nn_node& node, zun_nn_port_type type,
                                         std::vector<zun_nn_data_layout>& candidates) {
    const bool drop_blocks = is_node_require_non_CSF(node);
    ZUN_RETURN_IF_ERROR(for_each_tensor(node, type, kSkipOptional, [&](const zun_nn_tensor& tensor) {
        if (holds_several(tensor)) {
            candidates.push_back(tensor.storage().layout);
            if (drop_blocks) {
                candidates.back().channel_block = 0;
            }
        }
        return ZUN_NN_SUCCESS;
    }));
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return ZUN_NN_SUCCESS;
}

int ixo_nn_op_capability::get_transpose_cost(const zun_nn_tensor& tensor, const zun_nn_data_layout& layout) {
    const zun_nn_data_layout& current = tensor.storage().layout;
    if (current == layout || holds_one(tensor)) {
        return 0;
    }
    const int rank = tensor.rank();
    if (rank > 1 && current.order.size() != layout.order.size()) {
        return kImpossible;
    }
    const int64_t bits = tensor.element_bitsize();
    if (is_channel_blocked(layout)) {
        if (is_channel_blocked(current) && current.channel_block != layout.channel_block) {
            return kImpossible;
        }
        const vorn_limits* limits = vorn_limits::get_vorn_limits(4);
        if (limits == nullptr) {
            zun_nn_logging::error("Could not get vorn limits!");
            return kImpossible;
        }
        // The channels must fill whole input-channel slices of the unit, in a
        // block the tensor record holds.
        const int64_t channels = rank >= 3 ? tensor.shape()[1] : 1;
        const int64_t slice_bits = 8 * static_cast<int64_t>(limits->get_conv_input_channel_slice());
        if (slice_bits <= 0 || (channels * bits) % slice_bits != 0 || !holds_block(tensor, layout)) {
            return kImpossible;
        }
    }
    if (tensor.is_const()) {
        return 0;
    }
    const int64_t bytes = static_cast<int64_t>(tensor.num_elements()) * (bits / 8);
    return static_cast<int>(std::clamp<int64_t>(bytes, 0, kImpossible));
}

int ixo_nn_op_capability::get_simulated_layout_cost(const zun_nn_node& node, const zun_nn_data_layout& layout,
                                                    int& cost) {
    // A copy: the caller may pass a layout that the simulation itself
    // changes for a while (one of the node's own tensors').
    const zun_nn_data_layout candidate = layout;
    layout_search search;
    return simulated_layout_cost(node, candidate, cost, search);
}

int ixo_nn_op_capability::simulated_layout_cost(const zun_nn_node& node, const zun_nn_data_layout& layout, int& cost,
                                                layout_search& search) {
    cost = 0;
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, i);
        const zun_nn_tensor* tensor = port != nullptr ? port->tensor() : nullptr;
        if (tensor == nullptr) {
            if (port != nullptr && port->optional()) {
                continue;
            }
            return ZUN_NN_ERR_INVALID;
        }
        cost = saturating_add(cost, get_transpose_cost(*tensor, layout));
        if (cost == kImpossible) {
            return ZUN_NN_SUCCESS;
        }
    }
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, i);
        zun_nn_tensor* tensor = port != nullptr ? port->tensor() : nullptr;
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (tensor->rank() > 1 && !holds_block(*tensor, layout)) {
            cost = kImpossible;
            return ZUN_NN_SUCCESS;
        }
        // The consumers judge the candidate as if it were the tensor's layout.
        const simulated_layout simulated(*tensor, layout);
        for (unsigned k = 0; k < port->pair_count(); ++k) {
            zun_nn_port* far = port->pair_port(k);
            const zun_nn_node* consumer = far != nullptr ? far->owner() : nullptr;
            if (consumer == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            zun_nn_layout_requirement wanted;
            ZUN_RETURN_IF_ERROR(required_layout(*consumer, wanted, false, search));
            const int position = consumer->port_index(ZUN_NN_PORT_INPUT, far);
            if (position < 0) {
                return ZUN_NN_ERR_INVALID;
            }
            // A rule that lists fewer inputs than this position asks nothing
            // of the tensor here.
            if (static_cast<size_t>(position) >= wanted.inputs.size() || wanted.inputs[position] == layout) {
                continue;
            }
            cost = saturating_add(cost, get_transpose_cost(*tensor, wanted.inputs[position]));
            if (cost == kImpossible) {
                return ZUN_NN_SUCCESS;
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

int ixo_nn_op_capability::get_multi_io_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    layout_search search;
    return multi_io_op_layout(node, requirement, search);
}

int ixo_nn_op_capability::multi_io_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement,
                                             layout_search& search) {
    const char* name = node.name().c_str();
    if (std::find(search.running.begin(), search.running.end(), &node) != search.running.end()) {
        zun_nn_logging::error("Layout search for node %s reached the node again through a cycle!", name);
        return ZUN_NN_ERR_INVALID;
    }
    const running_search running(search.running, node);

    std::vector<zun_nn_data_layout> candidates;
    int status = get_io_layouts(node, ZUN_NN_PORT_INPUT, candidates);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to get input layouts for node %s!", name);
        return status;
    }
    status = get_io_layouts(node, ZUN_NN_PORT_OUTPUT, candidates);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to get output layouts for node %s!", name);
        return status;
    }

    if (candidates.empty()) {
        // Nothing to choose from: fine when every input is a single value.
        bool all_single = true;
        ZUN_RETURN_IF_ERROR(for_each_tensor(node, ZUN_NN_PORT_INPUT, kSkipOptional, [&](const zun_nn_tensor& tensor) {
            all_single = all_single && holds_one(tensor);
            return ZUN_NN_SUCCESS;
        }));
        if (!all_single) {
            zun_nn_logging::error("Could not find a valid layout for node %s!", name);
            return ZUN_NN_ERR_INVALID;
        }
        return append_layouts(node, requirement, current_layout);
    }

    size_t best = 0;
    int best_cost = kImpossible;
    for (size_t i = 0; i < candidates.size(); ++i) {
        int cost = 0;
        status = simulated_layout_cost(node, candidates[i], cost, search);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Failed to simulate layout for node %s!", name);
            return status;
        }
        // Strictly cheaper only, so that ties keep the earlier candidate.
        if (cost < best_cost) {
            best = i;
            best_cost = cost;
        }
    }
    if (best_cost == kImpossible) {
        zun_nn_logging::warn("Unable to find a min cost layout for node %s!", name);
    }
    const zun_nn_data_layout& chosen = candidates[best];
    return append_layouts(node, requirement, [&chosen](const zun_nn_tensor& tensor) -> const zun_nn_data_layout& {
        return tensor.rank() > 1 ? chosen : current_layout(tensor);
    });
}

int ixo_nn_op_capability::all_inputs_have_one_element(const zun_nn_node& node, bool& result) {
    result = true;
    return for_each_tensor(node, ZUN_NN_PORT_INPUT, kSkipOptional, [&](const zun_nn_tensor& tensor) {
        result = result && !holds_several(tensor);
        return ZUN_NN_SUCCESS;
    });
}
