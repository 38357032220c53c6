#include <algorithm>
#include <cstdint>
#include <vector>

#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/capability/ixo_nn_layout_search.h"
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

// Operands of several ranks (a broadcast) cannot share one layout: a tensor
// of rank above 1 takes the layout chosen among the candidates of its own
// rank, and a candidate is costed on those tensors only.
bool takes_candidate(const zun_nn_tensor& tensor, const zun_nn_data_layout& candidate) {
    return tensor.rank() <= 1 || static_cast<size_t>(tensor.rank()) == candidate.order.size();
}

using search_answer = ixo_nn_layout_search::answer;
using search_reading = ixo_nn_layout_search::reading;

// The cheapest candidate of each order length, the earliest among equal
// costs.
ixo_nn_layout_search::rank_choice* choice_for(std::vector<ixo_nn_layout_search::rank_choice>& choices,
                                              size_t rank) {
    for (ixo_nn_layout_search::rank_choice& choice : choices) {
        if (choice.rank == rank) {
            return &choice;
        }
    }
    return nullptr;
}

bool holds_block(const zun_nn_tensor& tensor, const zun_nn_data_layout& layout);

// The layout an answer requires of a tensor of the node. A broadcast operand
// of fewer channels than the chosen block, which no tensor record holds in
// that block (one channel beside blocks of four or eight), takes the same
// order unblocked: its elements read the same by position.
zun_nn_data_layout answered_layout(const search_answer& found, const zun_nn_tensor& tensor) {
    if (tensor.rank() > 1) {
        for (const ixo_nn_layout_search::rank_choice& choice : found.choices) {
            if (choice.rank != static_cast<size_t>(tensor.rank())) {
                continue;
            }
            zun_nn_data_layout layout = choice.layout;
            if (tensor.shape()[1] < layout.channel_block && !holds_block(tensor, layout)) {
                layout.channel_block = 0;
            }
            return layout;
        }
    }
    return current_layout(tensor);
}

bool impossible(const search_answer& found) {
    return std::any_of(found.choices.begin(), found.choices.end(),
                       [](const ixo_nn_layout_search::rank_choice& choice) { return choice.cost == kImpossible; });
}

bool produced_by(const zun_nn_tensor& tensor, const zun_nn_node& node) {
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        if (node.get_tensor(ZUN_NN_PORT_OUTPUT, i) == &tensor) {
            return true;
        }
    }
    return false;
}

// Notes the layout a tensor has now, once per tensor. Constants never change
// layout while the layout stage runs, and `node`'s own outputs are the
// search's to lend: neither is noted.
void note(std::vector<search_reading>& readings, const zun_nn_tensor& tensor, const zun_nn_node& node) {
    if (tensor.is_const() || produced_by(tensor, node)) {
        return;
    }
    const bool noted = std::any_of(readings.begin(), readings.end(),
                                   [&tensor](const search_reading& r) { return r.tensor == &tensor; });
    if (!noted) {
        readings.push_back({&tensor, tensor.storage().layout});
    }
}

void note_inputs(std::vector<search_reading>& readings, const zun_nn_node& reader, const zun_nn_node& node) {
    for (int i = 0; i < reader.port_count(ZUN_NN_PORT_INPUT); ++i) {
        if (const zun_nn_tensor* tensor = reader.get_tensor(ZUN_NN_PORT_INPUT, i)) {
            note(readings, *tensor, node);
        }
    }
}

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

// ---- the search ----
//
// A node's search costs each candidate on the node's inputs and, lending the
// candidate to each output tensor in turn, on what the output's consumers
// then require. A consumer that is itself searched needs its own answer in
// that state first: the search waits on a work list (frames, outermost
// first) while the consumer's runs with the lent layout in place, and then
// costs its candidates again with the answer found. Answers are kept, so a
// search runs once per state of the tensors it reads, however deep the
// chain below it and however often it is asked.

// A node's search on the work list, or a question of what given layouts cost
// the node (nothing to choose, no answer kept).
struct ixo_nn_op_capability::search_frame {
    const zun_nn_node* node = nullptr;
    bool choosing = true;
    bool listed = false;  // candidates gathered
    std::vector<zun_nn_data_layout> candidates;
    // The output tensor lent a candidate while a consumer's search runs.
    zun_nn_tensor* lent = nullptr;
    zun_nn_data_layout own;
    // The consumer waited on last, and the layout lent for it: its answer
    // must be there on the next pass.
    const zun_nn_node* waited_for = nullptr;
    const zun_nn_tensor* waited_on = nullptr;
    zun_nn_data_layout waited_with;
};

// One pass over a frame's candidates: their costs and the layouts read,
// or the consumer whose answer is missing and the layout to lend for it.
struct ixo_nn_op_capability::frame_pass {
    std::vector<int> costs;
    std::vector<search_reading> readings;
    const zun_nn_node* waiting_for = nullptr;
    zun_nn_tensor* lend_to = nullptr;
    zun_nn_data_layout lend;
};

int ixo_nn_op_capability::candidate_cost(const zun_nn_node& node, const zun_nn_data_layout& layout,
                                         ixo_nn_layout_search& search, frame_pass& pass, int& cost) {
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
        if (!takes_candidate(*tensor, layout)) {
            continue;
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
        if (!takes_candidate(*tensor, layout)) {
            continue;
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
            if (is_searched(*consumer)) {
                const search_answer* found = search.find(*consumer);
                if (found == nullptr) {
                    pass.waiting_for = consumer;
                    pass.lend_to = tensor;
                    pass.lend = layout;
                    return ZUN_NN_SUCCESS;
                }
                ZUN_RETURN_IF_ERROR(append_layouts(*consumer, wanted, [found](const zun_nn_tensor& t) {
                    return answered_layout(*found, t);
                }));
                for (const search_reading& r : found->readings) {
                    note(pass.readings, *r.tensor, node);
                }
            } else {
                ZUN_RETURN_IF_ERROR(required_layout(*consumer, wanted, false, search));
                note_inputs(pass.readings, *consumer, node);
            }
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

int ixo_nn_op_capability::frame_costs(search_frame& frame, ixo_nn_layout_search& search, frame_pass& pass) {
    const zun_nn_node& node = *frame.node;
    const char* name = node.name().c_str();
    if (!frame.listed) {
        int status = get_io_layouts(node, ZUN_NN_PORT_INPUT, frame.candidates);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Failed to get input layouts for node %s!", name);
            return status;
        }
        status = get_io_layouts(node, ZUN_NN_PORT_OUTPUT, frame.candidates);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Failed to get output layouts for node %s!", name);
            return status;
        }
        frame.listed = true;
    }
    note_inputs(pass.readings, node, node);
    if (frame.candidates.empty()) {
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
        return ZUN_NN_SUCCESS;
    }
    for (const zun_nn_data_layout& candidate : frame.candidates) {
        int cost = 0;
        const int status = candidate_cost(node, candidate, search, pass, cost);
        if (status != ZUN_NN_SUCCESS) {
            if (frame.choosing) {
                zun_nn_logging::error("Failed to simulate layout for node %s!", name);
            }
            return status;
        }
        if (pass.waiting_for != nullptr) {
            return ZUN_NN_SUCCESS;
        }
        pass.costs.push_back(cost);
    }
    return ZUN_NN_SUCCESS;
}

int ixo_nn_op_capability::run_search(search_frame root, ixo_nn_layout_search& search, frame_pass& result) {
    std::vector<search_frame> frames;
    frames.push_back(std::move(root));
    if (frames.back().choosing) {
        search.start(*frames.back().node);
    }
    // Leaves the top frame: its node's search is over and the frame that
    // waited on it gets its tensor's layout back.
    const auto leave = [&frames, &search] {
        if (frames.back().choosing) {
            search.finish(*frames.back().node);
        }
        frames.pop_back();
        if (!frames.empty() && frames.back().lent != nullptr) {
            frames.back().lent->storage().layout = frames.back().own;
            frames.back().lent = nullptr;
        }
    };
    int status = ZUN_NN_SUCCESS;
    while (!frames.empty()) {
        frame_pass pass;
        status = frame_costs(frames.back(), search, pass);
        if (status == ZUN_NN_SUCCESS && pass.waiting_for != nullptr) {
            const zun_nn_node& next = *pass.waiting_for;
            const search_frame& asking = frames.back();
            if (asking.waited_for == &next && asking.waited_on == pass.lend_to &&
                ixo_nn_layout_search::same(asking.waited_with, pass.lend)) {
                // The answer just found does not hold in the state it was
                // found for: waiting again would never end.
                zun_nn_logging::error("Layout search for node %s lost the answer of node %s!",
                                      frames.back().node->name().c_str(), next.name().c_str());
                status = ZUN_NN_ERR_FAILED;
            } else if (!search.running(next)) {
                search_frame& waiting = frames.back();
                waiting.waited_for = &next;
                waiting.waited_on = pass.lend_to;
                waiting.waited_with = pass.lend;
                waiting.lent = pass.lend_to;
                waiting.own = pass.lend_to->storage().layout;
                pass.lend_to->storage().layout = pass.lend;
                search_frame child;
                child.node = &next;
                frames.push_back(std::move(child));
                search.start(next);
                continue;
            }
            if (status == ZUN_NN_SUCCESS) {
                zun_nn_logging::error("Layout search for node %s reached the node again through a cycle!",
                                      next.name().c_str());
                status = ZUN_NN_ERR_INVALID;
            }
            if (frames.back().choosing) {
                zun_nn_logging::error("Failed to simulate layout for node %s!", frames.back().node->name().c_str());
            }
        } else {
            frames.back().waited_for = nullptr;
        }
        if (status != ZUN_NN_SUCCESS) {
            // Every search that waited on this one fails with it.
            leave();
            while (!frames.empty()) {
                if (frames.back().choosing) {
                    zun_nn_logging::error("Failed to simulate layout for node %s!",
                                          frames.back().node->name().c_str());
                }
                leave();
            }
            return status;
        }
        search_frame& done = frames.back();
        if (done.choosing) {
            search_answer found;
            for (size_t i = 0; i < done.candidates.size(); ++i) {
                const size_t rank = done.candidates[i].order.size();
                ixo_nn_layout_search::rank_choice* choice = choice_for(found.choices, rank);
                if (choice == nullptr) {
                    found.choices.push_back({rank, done.candidates[i], pass.costs[i]});
                } else if (pass.costs[i] < choice->cost) {
                    // Strictly cheaper only, so that ties keep the earlier candidate.
                    choice->layout = done.candidates[i];
                    choice->cost = pass.costs[i];
                }
            }
            if (impossible(found)) {
                zun_nn_logging::warn("Unable to find a min cost layout for node %s!", done.node->name().c_str());
            }
            found.readings = pass.readings;
            search.keep(*done.node, std::move(found));
        }
        if (frames.size() == 1) {
            result = std::move(pass);
        }
        leave();
    }
    return ZUN_NN_SUCCESS;
}

int ixo_nn_op_capability::get_simulated_layout_cost(const zun_nn_node& node, const zun_nn_data_layout& layout,
                                                    int& cost) {
    ixo_nn_layout_search search;
    search_frame question;
    question.node = &node;
    question.choosing = false;
    question.listed = true;
    // A copy: the caller may pass a layout that the simulation itself
    // changes for a while (one of the node's own tensors').
    question.candidates.push_back(layout);
    frame_pass result;
    cost = 0;
    ZUN_RETURN_IF_ERROR(run_search(std::move(question), search, result));
    if (!result.costs.empty()) {
        cost = result.costs.front();
    }
    return ZUN_NN_SUCCESS;
}

int ixo_nn_op_capability::get_multi_io_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    ixo_nn_layout_search search;
    return multi_io_op_layout(node, requirement, search);
}

int ixo_nn_op_capability::multi_io_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement,
                                             ixo_nn_layout_search& search) {
    const char* name = node.name().c_str();
    if (search.running(node)) {
        zun_nn_logging::error("Layout search for node %s reached the node again through a cycle!", name);
        return ZUN_NN_ERR_INVALID;
    }
    const search_answer* found = search.find(node);
    if (found == nullptr) {
        search_frame root;
        root.node = &node;
        frame_pass result;
        ZUN_RETURN_IF_ERROR(run_search(std::move(root), search, result));
        found = search.find(node);
        if (found == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
    } else if (impossible(*found)) {
        zun_nn_logging::warn("Unable to find a min cost layout for node %s!", name);
    }
    return append_layouts(node, requirement, [found](const zun_nn_tensor& tensor) {
        return answered_layout(*found, tensor);
    });
}

int ixo_nn_op_capability::all_inputs_have_one_element(const zun_nn_node& node, bool& result) {
    result = true;
    return for_each_tensor(node, ZUN_NN_PORT_INPUT, kSkipOptional, [&](const zun_nn_tensor& tensor) {
        result = result && !holds_several(tensor);
        return ZUN_NN_SUCCESS;
    });
}
