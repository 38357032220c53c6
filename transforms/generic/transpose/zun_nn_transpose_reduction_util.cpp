/*
 * Provides the steps that transpose rewrites share: reading and composing permutations, testing
 * the nodes around a transpose, and creating new transposes. The functions keep no state between
 * calls. The two creators differ in ownership: dummy_transpose returns a node owned by the
 * caller's unique_ptr, while add_transpose returns a raw pointer to a node that already sits in
 * the graph. Both check the record and the ports before they succeed, so callers can use these
 * directly.
 */
#include "transforms/generic/transpose/zun_nn_transpose_reduction_util.h"

#include <algorithm>
#include <array>

#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_movement_util;

constexpr std::array<zun_nn_op_type, 9> kMultiInputKinds = {
    ELEMENTWISE_ADD, FUSED_ELEM_ADD, ELEMENTWISE_SUB, FUSED_ELEM_SUB, ELEMENTWISE_MUL,
    FUSED_ELEM_MUL,  ELEMENTWISE_DIV, FUSED_ELEM_DIV, CONCAT,
};

// The cast gives null both for a node without properties and for one whose properties are of
// another type, so one test covers both cases.
zun_nn_transpose_properties* transpose_record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_transpose_properties*>(node.properties());
}

}  // namespace

// The result points into the node's own record, so it must not outlive that record and it shows
// later changes to it.
const std::vector<int32_t>* zun_nn_transpose_reduction_util::permutation(const zun_nn_node& node) {
    const zun_nn_transpose_properties* record = transpose_record(node);
    return record != nullptr ? &record->permute_order() : nullptr;
}

// The order of the arguments matters: first {1,2,0} and second {0,2,1} give {first[0], first[2],
// first[1]} = {1,0,2}, while the swapped call gives {2,1,0}.
int zun_nn_transpose_reduction_util::compose(const std::vector<int32_t>& first, const std::vector<int32_t>& second,
                                             std::vector<int32_t>& out) {
    // These checks come before any indexing: equal lengths and a valid second keep every k inside
    // first, and a valid first makes the result a permutation too.
    if (first.empty() || first.size() != second.size() || !util::is_permutation(first) ||
        !util::is_permutation(second)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The result is built aside and moved in at the end, so out may be the same vector as first or
    // second.
    std::vector<int32_t> composed;
    composed.reserve(second.size());
    for (int32_t k : second) {
        composed.push_back(first[static_cast<size_t>(k)]);
    }
    out = std::move(composed);
    return ZUN_NN_SUCCESS;
}

bool zun_nn_transpose_reduction_util::elementwise_layout_holds(const zun_nn_tensor& a, const zun_nn_tensor& b,
                                                               const zun_nn_tensor& o) {
    if (!util::is_channel_blocked(a) && !util::is_channel_blocked(b) && !util::is_channel_blocked(o)) {
        return true;
    }
    // With a blocked tensor involved, 64 and 64 elements or 64 and 1 pass, but 64 and 32 do not,
    // even where ordinary broadcasting might allow it. The data type of b and the element count of
    // o are not compared.
    return a.get_data_type() == o.get_data_type() &&
           (a.num_elements() == b.num_elements() || a.num_elements() == 1 || b.num_elements() == 1);
}

bool zun_nn_transpose_reduction_util::is_multi_input_kind(zun_nn_op_type op) {
    return std::find(kMultiInputKinds.begin(), kMultiInputKinds.end(), op) != kMultiInputKinds.end();
}

// Only the callable of the chosen level runs; an empty std::function throws if its level is
// selected.
bool zun_nn_transpose_reduction_util::test_at_level(unsigned level, const std::function<bool()>& level1,
                                                    const std::function<bool()>& level2) {
    switch (level) {
        case 1:
            return level1();
        case 2:
            return level2();
        case 3:
            zun_nn_logging::warn(std::string("advanced transpose reduce not supported yet!\n"));
            return false;
        default:
            return false;
    }
}

int zun_nn_transpose_reduction_util::required_inputs(const zun_nn_node& node) {
    const int ports = node.port_count(ZUN_NN_PORT_INPUT);
    int required = 0;
    for (int i = 0; i < ports; ++i) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, i);
        // A mandatory port counts even without a tensor, and an optional one counts once it holds
        // a tensor. Two mandatory ports and one empty optional port give 2.
        if (port != nullptr && !(port->optional() && port->tensor() == nullptr)) {
            ++required;
        }
    }
    return required;
}

bool zun_nn_transpose_reduction_util::reads_once(const zun_nn_node& producer, const zun_nn_node& consumer) {
    const int ports = consumer.port_count(ZUN_NN_PORT_INPUT);
    int reads = 0;
    for (int i = 0; i < ports; ++i) {
        const zun_nn_node_list producers = consumer.parents(i);
        // Producers are compared by address, port by port. For x + x, ports 0 and 1 add one each,
        // so reads is 2 and the answer is false; a consumer that does not read the producer ends
        // at 0 and is false as well.
        reads += static_cast<int>(std::count(producers.begin(), producers.end(), &producer));
    }
    return reads == 1;
}

zun_nn_transpose_reduction_util::detached_node zun_nn_transpose_reduction_util::dummy_transpose(
    zun_nn_factory& factory, const std::string& name, const std::vector<int32_t>& perm) {
    // The unique_ptr takes the node at once, so each null return below also frees it.
    detached_node dummy(factory.create_node(name, OP_NODE, TRANSPOSE, -1, -1));
    if (dummy == nullptr) {
        return nullptr;
    }
    zun_nn_transpose_properties* record = transpose_record(*dummy);
    if (record == nullptr || dummy->get_port(ZUN_NN_PORT_INPUT, 0) == nullptr ||
        dummy->get_port(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return nullptr;
    }
    record->permute_order() = perm;
    return dummy;
}

int zun_nn_transpose_reduction_util::add_transpose(zun_nn_graph& graph, const std::string& name,
                                                   std::optional<int32_t> id, const std::vector<int32_t>& perm,
                                                   const zun_nn_tensor& like, const zun_nn_tensor_shape& shape,
                                                   const zun_nn_data_layout& layout, zun_nn_node*& made) {
    // Cleared first, so a caller cannot pick up a stale pointer after a failure.
    made = nullptr;
    zun_nn_node* node = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::create_generated_node(graph, OP_NODE, TRANSPOSE, -1, -1, node));
    // From here until keep(), each early return takes the half-built node out of the graph again.
    zun_nn_generated_node_guard guard(graph, node);
    if (dynamic_cast<zun_nn_node_base*>(node) == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_transpose_properties* record = transpose_record(*node);
    zun_nn_port* out = node->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (record == nullptr || out == nullptr || node->get_port(ZUN_NN_PORT_INPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    node->name() = name;
    // The id need not be unique: the split transform passes the producer's id, so all copies of
    // one transpose carry the same one.
    if (id.has_value()) {
        node->id() = *id;
    }
    record->permute_order() = perm;
    zun_nn_tensor* tensor = zun_nn_transform_helper::create_tensor(*out, name + "_tensor", like.get_data_type(), shape,
                                                                   like.quantization());
    if (tensor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // create_tensor receives no layout, so it is applied afterwards. Only these two fields are
    // taken over; anything else in the storage stays as create_tensor left it.
    tensor->storage().layout.order = layout.order;
    tensor->storage().layout.channel_block = layout.channel_block;
    // No step can fail after this point, and responsibility for wiring or removing the node passes
    // to the caller.
    guard.keep();
    made = node;
    return ZUN_NN_SUCCESS;
}
