// Gathering: which tensor records the model binary describes, sorted into
// the constant, scratch and persistent lists, and which of them are the
// graph's inputs and outputs.

#include <algorithm>
#include <unordered_set>

#include "codegen/zun_nn_compiler_code_ixo_v2.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

// Where a tensor of some memory kind goes.
enum class pool_kind { refused, scratch, persistent };
using storage = zun_nn_tensor_storage;
// The tables have one slot for each value up to MEMORY_GRAPH_OUTPUT, so a kind added after it is
// refused until this bound and both tables grow. `refused` is the first enumerator and so zero: an
// entry left out at the end of an initialiser is refused too, not sent to a list.
constexpr uint32_t kMemoryKinds = storage::MEMORY_GRAPH_OUTPUT + 1;
using pool_table = pool_kind[kMemoryKinds];

// By memory kind (not placed, persistent, scratch, constant, graph input,
// graph output). Graph inputs and outputs travel in the scratch list.
constexpr pool_table kVariablePools = {pool_kind::refused, pool_kind::persistent, pool_kind::scratch,
                                       pool_kind::refused, pool_kind::refused,    pool_kind::refused};
// Differs from kVariablePools in the last two slots: a node output that is also a graph input or
// output becomes scratch, while a variable of those kinds is refused. Both refuse a constant,
// since constants() is what fills the constant list.
constexpr pool_table kActivationPools = {pool_kind::refused, pool_kind::persistent, pool_kind::scratch,
                                         pool_kind::refused, pool_kind::scratch,    pool_kind::scratch};

// The bound is tested before the lookup, so a kind past the end of the table counts as refused
// instead of reading beyond it.
pool_kind pool_of(const pool_table& table, uint32_t memory_kind) {
    return memory_kind < kMemoryKinds ? table[memory_kind] : pool_kind::refused;
}

// The log formats print ids and sizes with %d, which needs a signed argument; a value above the
// int range shows as negative.
int as_int(uint32_t value) { return static_cast<int>(value); }

}  // namespace

// The ids are kept apart from the records so that order_graph_io can sort them and
// adjust_tensor_order can then look up each record. An id added twice stays twice in `ids`, and
// both then lead to the later record.
void zun_nn_compiler_code_ixo_v2::io_nodes::add(int32_t id, ixo_tensor* record) {
    ids.push_back(id);
    records[id] = record;
}

// One run of gather_ixo_tensors: the writer's lists, the mapping target and
// the IR tensor id of every listed record (for the log lines).
struct zun_nn_compiler_code_ixo_v2::graph_gathering {
    // Keeps references, so the writer and the graph must outlive the run; as a local of
    // gather_ixo_tensors it ends before either.
    graph_gathering(zun_nn_compiler_code_ixo_v2& owner, zun_nn_graph_base& nodes) : writer(owner), graph(nodes) {}

    zun_nn_compiler_code_ixo_v2& writer;
    zun_nn_graph_base& graph;
    // Every target shares the target stage's mapper; the last input node's
    // target is the one asked.
    const zun_nn_target_ixo* mapping = nullptr;
    // Each of these id vectors grows in step with one of the writer's lists: whatever pushes a
    // record there pushes the tensor's id here. log_list relies on this to pair records with ids.
    std::vector<uint32_t> constant_ids;
    std::vector<uint32_t> scratch_ids;
    std::vector<uint32_t> persistent_ids;

    // The tensor's record; null, after `failure` with the tensor's id, when
    // it has none.
    ixo_tensor* map(const zun_nn_tensor& tensor, const char* failure) const {
        // `mapping` is null until inputs() has met its first node, and until then each tensor is
        // reported as having no record. That is why inputs() has to run before the other passes.
        ixo_tensor* record = mapping != nullptr ? mapping->map_tensor(&tensor) : nullptr;
        if (record == nullptr) {
            zun_nn_logging::error(failure, as_int(tensor.id()));
        }
        return record;
    }

    // The record into the list its memory kind selects; 5 after `invalid`
    // for a kind the table refuses.
    int route(ixo_tensor* record, const zun_nn_tensor& tensor, const pool_table& table, const char* invalid) {
        // The two accepted kinds return from inside the switch, after pushing record and id
        // together. A refused one leaves it and meets the error below, with nothing pushed.
        switch (pool_of(table, tensor.storage().memory_kind)) {
            case pool_kind::persistent:
                writer.mPersistent.push_back(record);
                persistent_ids.push_back(tensor.id());
                return ZUN_NN_SUCCESS;
            case pool_kind::scratch:
                writer.mScratch.push_back(record);
                scratch_ids.push_back(tensor.id());
                return ZUN_NN_SUCCESS;
            case pool_kind::refused:
                break;
        }
        zun_nn_logging::error(invalid, as_int(tensor.id()));
        return ZUN_NN_ERR_INVALID;
    }

    // Finds the graph's input records and, on the way, the target that map() needs later. The
    // records go into `found`, not into the writer's lists.
    int inputs(io_nodes& found) {
        zun_nn_node_list nodes;
        graph.get_input_nodes(nodes);
        // Without an input node `mapping` would stay null and each later map() would fail, so such
        // a graph is rejected at once.
        if (nodes.empty()) {
            return ZUN_NN_ERR_INVALID;
        }
        for (zun_nn_node* node : nodes) {
            const zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
            zun_nn_target_ixo* target = node != nullptr ? writer.compiler().get_target(node) : nullptr;
            if (tensor == nullptr || target == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            // Set before map(), so that each input tensor is mapped by the target of its own node.
            mapping = target;
            ixo_tensor* record = map(*tensor, "Failed to map input tensor. %d");
            if (record == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            found.add(node->id(), record);
        }
        return ZUN_NN_SUCCESS;
    }

    // For each node: the tensor on its port 0 of `side` and that tensor's
    // record (after `failure` when it has none), handed to take(node,
    // record, tensor). 5 for a missing tensor or record, else take's first
    // non-zero status.
    template <typename Take>
    int each_mapped(const zun_nn_node_list& nodes, zun_nn_port_type side, const char* failure, Take take) {
        // An empty node list is a success here, unlike in inputs(), so a graph without constants
        // or variables passes.
        for (const zun_nn_node* node : nodes) {
            const zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(side, 0) : nullptr;
            if (tensor == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            ixo_tensor* record = map(*tensor, failure);
            if (record == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            // Stops at the first failure; what `take` pushed for earlier nodes stays in the lists.
            ZUN_RETURN_IF_ERROR(take(*node, record, *tensor));
        }
        return ZUN_NN_SUCCESS;
    }

    // An output node has its tensor on the input side, so the record is that of the value it
    // reads. It is filed under the output node's own id, which sets its place among the graph
    // outputs once order_graph_io has sorted them.
    int outputs(io_nodes& found) {
        zun_nn_node_list nodes;
        graph.get_output_nodes(nodes);
        return each_mapped(nodes, ZUN_NN_PORT_INPUT, "Failed to map output tensor. %d",
                           [&found](const zun_nn_node& node, ixo_tensor* record, const zun_nn_tensor&) {
                               found.add(node.id(), record);
                               return static_cast<int>(ZUN_NN_SUCCESS);
                           });
    }

    // No pool table is asked: being in the graph's constant node list is enough, whatever memory
    // kind the tensor's storage gives.
    int constants() {
        zun_nn_node_list nodes;
        graph.get_constant_nodes(nodes);
        return each_mapped(nodes, ZUN_NN_PORT_OUTPUT, "Const Tensor - id: %d could not map to ixo tensor.",
                           [this](const zun_nn_node&, ixo_tensor* record, const zun_nn_tensor& tensor) {
                               writer.mConstants.push_back(record);
                               constant_ids.push_back(tensor.id());
                               return static_cast<int>(ZUN_NN_SUCCESS);
                           });
    }

    // Runs before activations(), so variables stand ahead of the node outputs in the scratch and
    // persistent lists. Swapping the two calls would change the positions that index_tensors hands
    // out.
    int variables() {
        zun_nn_node_list nodes;
        graph.get_variable_nodes(nodes);
        return each_mapped(nodes, ZUN_NN_PORT_OUTPUT, "Intermediate Tensor - id: %d could not map to ixo tensor.",
                           [this](const zun_nn_node&, ixo_tensor* record, const zun_nn_tensor& tensor) {
                               return route(record, tensor, kVariablePools,
                                            "Intermediate Tensor - id: %d invalid storage.");
                           });
    }

    // Every output tensor of every node in execution order.
    int activations(zun_nn_graph_traverser_base& order) {
        // A null node counts as having no ports and is passed over, whereas a null port of a real
        // node is an error.
        for (int n = 0; n < order.count(); ++n) {
            const zun_nn_node* node = order[n];
            const int ports = node != nullptr ? node->port_count(ZUN_NN_PORT_OUTPUT) : 0;
            for (int i = 0; i < ports; ++i) {
                ZUN_RETURN_IF_ERROR(activation(node->get_port(ZUN_NN_PORT_OUTPUT, i)));
            }
        }
        return ZUN_NN_SUCCESS;
    }

    int activation(const zun_nn_port* port) {
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_tensor* tensor = port->tensor();
        // A port without a tensor passes when it is optional: nothing is listed for it and the
        // walk goes on to the next port.
        if (tensor == nullptr) {
            return port->optional() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
        }
        ixo_tensor* record = map(*tensor, "Activation Tensor - id: %d could not map to ixo tensor.");
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        return route(record, *tensor, kActivationPools, "Activation Tensor - id: %d invalid storage.");
    }

    // The logged index is the place within the record's own list, not the position across all
    // three lists that find_pos returns.
    void log_index() const {
        log_list("Constant", writer.mConstants, constant_ids);
        log_list("Scratch", writer.mScratch, scratch_ids);
        log_list("Persistent", writer.mPersistent, persistent_ids);
    }

    static void log_list(const char* kind, const tensor_list& list, const std::vector<uint32_t>& ids) {
        // The writer's lists may hold entries from before this gathering;
        // only those it added have ids here.
        const size_t first = list.size() - ids.size();
        for (size_t i = 0; i < ids.size(); ++i) {
            const ixo_tensor* record = list[first + i];
            // A record without a descriptor is logged with size and alignment 0.
            zun_nn_logging::info("%s Tensor - id: %d, index: %d, start: %d, size: %d, alignment: %d", kind,
                                 as_int(ids[i]), static_cast<int>(first + i), as_int(record->offset),
                                 as_int(record->desc != nullptr ? record->desc->size : 0),
                                 as_int(record->desc != nullptr ? record->desc->alignment : 0));
        }
    }
};

// Sorts tensors by the memory kind their IR storage gives. The traverser is fetched first, so that
// a missing one leaves the lists untouched. Any later step that fails returns at once, with the
// lists partly filled and the index not rebuilt.
int zun_nn_compiler_code_ixo_v2::gather_ixo_tensors(zun_nn_graph_base& graph) {
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    graph_gathering gathering(*this, graph);
    io_nodes inputs;
    io_nodes outputs;
    ZUN_RETURN_IF_ERROR(gathering.inputs(inputs));
    ZUN_RETURN_IF_ERROR(gathering.outputs(outputs));
    ZUN_RETURN_IF_ERROR(gathering.constants());
    ZUN_RETURN_IF_ERROR(gathering.variables());
    ZUN_RETURN_IF_ERROR(gathering.activations(*order));
    // Positions run across the three lists, so one more constant would shift each scratch and
    // persistent position. The index can therefore be built only after the last push.
    index_tensors();
    gathering.log_index();
    return order_graph_io(inputs, outputs);
}

// Works from the records the targets report and sorts them by their flags, not by the memory kind
// in the IR. The set gives a constant that several nodes read, such as a shared weight, one entry
// in mConstants.
int zun_nn_compiler_code_ixo_v2::gather_ixo_tensors_legacy() {
    std::unordered_set<const ixo_tensor*> constants_taken;
    return gather_from_targets([](tensor_list&) {},
                               [this, &constants_taken](ixo_tensor* record) {
                                   const bool constant = (record->flags & IXO_TENSOR_FLAG_CONSTANT) != 0;
                                   // The insert runs for constants only and yields false from the
                                   // second meeting on; add_to_lists then leaves mConstants alone
                                   // but still looks at the buffer flag.
                                   add_to_lists(record, constant && constants_taken.insert(record).second);
                               });
}

// The walk shared by the legacy and the training gathering. For each node in execution order it
// collects the target's records, lets `extend` add to them and hands the non-null ones to `take`,
// which does the listing. Unlike in activations(), a null node is an error.
int zun_nn_compiler_code_ixo_v2::gather_from_targets(const std::function<void(tensor_list&)>& extend,
                                                     const std::function<void(ixo_tensor*)>& take) {
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    io_nodes inputs;
    io_nodes outputs;
    int status = ZUN_NN_SUCCESS;
    for (int n = 0; n < order->count() && status == ZUN_NN_SUCCESS; ++n) {
        zun_nn_node* node = (*order)[n];
        const zun_nn_target_ixo* target = node != nullptr ? compiler().get_target(node) : nullptr;
        if (target == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        tensor_list records;
        // Kept as a statement of its own because the operands of | have no fixed order of
        // evaluation: the outputs must be asked for before the weights and temporaries that share
        // `records`.
        const int outputs_status = target->get_ixo_tensors(records, IXO_TENSOR_KIND_OUTPUT);
        const int queries =
            outputs_status | target->get_ixo_tensors(records, IXO_TENSOR_KIND_WEIGHT | IXO_TENSOR_KIND_TEMP);
        if (node->type() == INPUT_NODE) {
            // Tested before `extend` runs, since that may lengthen the list; the single record is
            // the graph input.
            if (queries != ZUN_NN_SUCCESS || records.size() != 1) {
                return ZUN_NN_ERR_INVALID;
            }
            inputs.add(node->id(), records[0]);
        } else if (node->type() == OUTPUT_NODE) {
            tensor_list read;
            // The graph output is the record this node reads. It is fetched into a list of its
            // own, so that it is not handed to `take` along with `records`.
            if (target->get_ixo_tensors(read, IXO_TENSOR_KIND_INPUT) != ZUN_NN_SUCCESS || read.size() != 1) {
                return ZUN_NN_ERR_INVALID;
            }
            outputs.add(node->id(), read[0]);
        } else {
            status = queries;  // this node's records still count
        }
        extend(records);
        for (ixo_tensor* record : records) {
            if (record != nullptr) {
                take(record);
            }
        }
    }
    // A failing op node ends the loop only after its own records were taken; its status is
    // returned here, before any index is built.
    ZUN_RETURN_IF_ERROR(status);
    index_tensors();
    return order_graph_io(inputs, outputs);
}

// The two tests are independent: a record with both the constant and the buffer flag enters two
// lists, one with neither enters none. `constant` lets the caller hold back a repeated constant,
// and the persistent flag counts only together with the buffer flag.
void zun_nn_compiler_code_ixo_v2::add_to_lists(ixo_tensor* record, bool constant) {
    if (constant && (record->flags & IXO_TENSOR_FLAG_CONSTANT) != 0) {
        mConstants.push_back(record);
    }
    if ((record->flags & IXO_TENSOR_FLAG_BUFFER) != 0) {
        tensor_list& list = (record->flags & IXO_TENSOR_FLAG_PERSISTENT) != 0 ? mPersistent : mScratch;
        list.push_back(record);
    }
}

// Numbers all listed records from 0: constants, then scratch, then persistent. With 2 constants
// and 3 scratch records the first persistent one gets 2 + 3 = 5. build_ixo_tensor_meta_section
// writes the records in the same order, so the two loops must change together.
void zun_nn_compiler_code_ixo_v2::index_tensors() {
    mTensorIndex.clear();
    mTensorPositions.clear();
    for (const tensor_list* list : {&mConstants, &mScratch, &mPersistent}) {
        for (ixo_tensor* record : *list) {
            // emplace keeps the first position of a record listed more than once, though each
            // repeat still takes up a slot in mTensorIndex.
            mTensorPositions.emplace(record, static_cast<uint32_t>(mTensorIndex.size()));
            mTensorIndex.push_back(record);
        }
    }
}

// Null and unlisted tensors both give 0xFFFFFFFF, which index_or_none turns into the 0xFFFF of the
// file. Answers follow the last index_tensors call, not later pushes.
uint32_t zun_nn_compiler_code_ixo_v2::find_pos(const ixo_tensor* tensor) const {
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    if (tensor == nullptr) {
        return kNone;
    }
    auto it = mTensorPositions.find(tensor);
    return it != mTensorPositions.end() ? it->second : kNone;
}

// Goes on after an id without a record, so `out` still gets the others while the status tells of
// the gap. It appends to `out` and does not clear it.
int zun_nn_compiler_code_ixo_v2::adjust_tensor_order(const node_id_list& ids, const node_tensor_map& map,
                                                     tensor_list& out) {
    int status = ZUN_NN_SUCCESS;
    for (int32_t id : ids) {
        auto it = map.find(id);
        if (it == map.end()) {
            status = ZUN_NN_ERR_INVALID;
            continue;
        }
        out.push_back(it->second);
    }
    return status;
}

// Sorting by node id frees the order of the graph's inputs and outputs from the order in which
// nodes were met: ids found as 7, 3, 5 are listed as 3, 5, 7.
int zun_nn_compiler_code_ixo_v2::order_graph_io(io_nodes& inputs, io_nodes& outputs) {
    std::sort(outputs.ids.begin(), outputs.ids.end());
    std::sort(inputs.ids.begin(), inputs.ids.end());
    // Both lists are built even if the first one fails; the combined status is zero only when both
    // succeed.
    const int output_status = adjust_tensor_order(outputs.ids, outputs.records, mGraphOutputs);
    return output_status | adjust_tensor_order(inputs.ids, inputs.records, mGraphInputs);
}
