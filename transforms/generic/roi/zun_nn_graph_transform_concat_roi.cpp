#include "transforms/generic/roi/zun_nn_graph_transform_concat_roi.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_producer_answers.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "transforms/generic/roi/zun_nn_roi_util.h"

namespace {

// Answers already given, by node.
using verdicts = std::unordered_map<const zun_nn_node*, bool>;

// At most one edge into each input, from producers that are all different:
// a producer feeding two inputs would get one region, and the part of the
// output behind the other input would never be written.
bool one_producer_per_input(const zun_nn_node& concat) {
    std::unordered_set<const zun_nn_node*> seen;
    for (int i = 0; i < concat.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_node_list producers = concat.parents(i);
        if (producers.size() > 1 || (producers.size() == 1 && !seen.insert(producers.front()).second)) {
            return false;
        }
    }
    return true;
}

// What the node alone says: no, yes, or as its producers say.
enum class own_answer { no, yes, as_producers };

own_answer answer_alone(const zun_nn_node& node) {
    if (node.children(-1).size() >= 2) {
        return own_answer::no;
    }
    if (zun_nn_helper::is_conv_op(node) || zun_nn_helper::is_pool_op(node)) {
        return ixo_nn_helper::is_offloaded(node) ? own_answer::yes : own_answer::no;
    }
    if (node.op_type() == CONCAT && !one_producer_per_input(node)) {
        return own_answer::no;
    }
    if (zun_nn_helper::is_inplace_nop(node) || node.op_type() == CONCAT) {
        return own_answer::as_producers;
    }
    return own_answer::no;
}

// Whether `start` qualifies, every answer it rests on filed in `known`: up
// through the producers on a work list, not the call stack, so a long run
// of NOPs and concatenations costs no stack. A producer met again while it
// waits (a cycle) does not qualify.
bool qualifies(const zun_nn_node& start, verdicts& known) {
    return zun_nn_answer_from_producers(
        start, known,
        [](const zun_nn_node& node, zun_nn_const_node_list& operands) {
            if (answer_alone(node) == own_answer::as_producers) {
                for (const zun_nn_node* producer : node.parents(-1)) {
                    operands.push_back(producer);
                }
            }
        },
        [](const zun_nn_node& node, const verdicts& answers) {
            const own_answer own = answer_alone(node);
            if (own != own_answer::as_producers) {
                return own == own_answer::yes;
            }
            const zun_nn_node_list producers = node.parents(-1);
            return std::all_of(producers.begin(), producers.end(), [&answers](const zun_nn_node* p) {
                const auto found = p != nullptr ? answers.find(p) : answers.end();
                return found != answers.end() && found->second;
            });
        });
}

}  // namespace

zun_nn_graph_transform_concat_roi::zun_nn_graph_transform_concat_roi(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "concat_roi") {
    mInfo = "turn offloadable op - concat sequences into offloadable op with roi - concat sequences";
}

int zun_nn_graph_transform_concat_roi::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                 bool& changed) {
    bool enabled = false;
    ZUN_RETURN_IF_ERROR(
        zun_nn_roi_util::roi_enabled(compiler(), name(), "ROI is disabled, skipping concat ROI population", enabled));
    if (!enabled) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_graph_traverser_bftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT);
    ZUN_RETURN_IF_ERROR(order.init());
    // The answers hold for the whole pass (regions change no answer), so a
    // chain of concatenations asks about each node once.
    verdicts known;
    for (zun_nn_node* node : order) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (node->type() != OP_NODE || node->op_type() != CONCAT || !one_producer_per_input(*node)) {
            continue;
        }
        const zun_nn_node_list producers = node->parents(-1);
        const bool all = std::all_of(producers.begin(), producers.end(),
                                     [&known](const zun_nn_node* p) { return p != nullptr && qualifies(*p, known); });
        if (!all) {
            continue;
        }
        if (handle_concat_roi(graph, *node) != ZUN_NN_SUCCESS) {
            return ZUN_NN_ERR_INVALID;
        }
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_transform_concat_roi::can_enable_concat_roi(const zun_nn_node& node) {
    verdicts known;
    return qualifies(node, known);
}

int zun_nn_graph_transform_concat_roi::handle_concat_roi(zun_nn_graph_base& /*graph*/, zun_nn_node& concat) {
    zun_nn_tensor* whole = zun_nn_helper::get_output_tensor(concat);
    const auto* record = dynamic_cast<const zun_nn_axis_properties*>(concat.properties());
    if (whole == nullptr || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int32_t offset = 0;
    for (zun_nn_node* producer : concat.parents(-1)) {
        zun_nn_tensor* part = producer != nullptr ? producer->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (part == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(populate_roi(record->axis(), *whole, offset, *part));
        ZUN_RETURN_IF_ERROR(whole->add_sub_tensor(part) | part->add_super_tensor(whole));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_concat_roi::populate_roi(int32_t axis, const zun_nn_tensor& whole, int32_t& offset,
                                                    zun_nn_tensor& part) {
    const zun_nn_tensor_shape& dims = whole.shape();
    // Concat inference stores the axis counted from the front; a record that
    // still counts from the back is read the same way.
    const int64_t a = axis < 0 ? static_cast<int64_t>(axis) + static_cast<int64_t>(dims.size()) : axis;
    if (a < 0 || a >= static_cast<int64_t>(dims.size()) || part.shape().size() != dims.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    const auto k = static_cast<size_t>(a);
    const int64_t end = static_cast<int64_t>(offset) + part.shape()[k];
    if (end > std::numeric_limits<int32_t>::max()) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_data_roi& regions = part.storage().regions;
    regions.assign(dims.size(), zun_nn_data_1d_roi());
    for (size_t d = 0; d < dims.size(); ++d) {
        regions[d] = {0, static_cast<uint32_t>(dims[d])};
    }
    regions[k] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(end)};
    offset = static_cast<int32_t>(end);
    return ZUN_NN_SUCCESS;
}
