/*
 * Replays one pass over the network so that the manager sees every scratch record come alive and
 * die. Three passes share one run_state: count_references fills the reader counts, fuse_in_place
 * links in-place outputs to their inputs and fixes the size and alignment of the memory they
 * share, and the walk over the targets then allocates and releases. The first two must finish
 * before the first alloc_tensor, which needs a record's total count up front. Record indices come
 * from the manager's map and also index run_state::refs, so no record may be added during a run.
 */
#include "memory/zun_nn_mem_alloc_simulator.h"

#include <algorithm>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/zun_nn_target_ixo.h"
#include "memory/managers/zun_nn_mem_manager_ixo.h"

namespace {

// Counting and releasing both list these kinds, so each reference counted for a scratch record has
// one release. A temporary is therefore a reader of its own target: it is allocated with the
// outputs and released by the same target.
constexpr uint32_t kReadKinds = IXO_TENSOR_KIND_INPUT | IXO_TENSOR_KIND_TEMP;

char const* node_name(zun_nn_target_ixo const& target) { return target.get_node().name().c_str(); }
int node_id(zun_nn_target_ixo const& target) { return static_cast<int>(target.get_node().id()); }

// A target without a layer is not in place, which is why fuse_record may use the layer pointer
// without testing it.
bool in_place(zun_nn_target_ixo const& target) {
    ixo_op_layer_offline const* layer = target.get_ixo_layer();
    return layer != nullptr && (layer->flags & IXO_LAYER_FLAG_INPLACE) != 0;
}

// Calls visit(index, record) for every non-null record of `list`, in order;
// a record the manager does not know ends the walk with 5 (logged), as does
// visit's first non-zero status.
template <class Visit>
int for_each_listed(zun_nn_target_ixo const& target, std::vector<ixo_tensor*> const& list,
                    zun_nn_mem_manager_ixo const& manager, Visit visit) {
    for (ixo_tensor* tensor : list) {
        if (tensor == nullptr) {
            continue;
        }
        auto it = manager.record_map().find(tensor);
        // The map's index is tested against the record list before it is used to subscript it.
        if (it == manager.record_map().end() || it->second >= manager.records().size()) {
            zun_nn_logging::info("Couldn't find tensor for target %s node %s (id %d)", target.name().c_str(),
                                 node_name(target), node_id(target));
            return ZUN_NN_ERR_INVALID;
        }
        // Stopping here leaves the later records of the list untouched, while the visits already
        // made keep their effect on the manager.
        ZUN_RETURN_IF_ERROR(visit(it->second, manager.records()[it->second]));
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_mem_alloc_simulator::~zun_nn_mem_alloc_simulator() = default;

// Silent, unlike for_each_listed, so each caller decides whether to log. `index` is written on
// success alone.
bool zun_nn_mem_alloc_simulator::find_index(zun_nn_mem_manager_ixo const& manager, ixo_tensor* tensor,
                                            uint32_t& index) {
    auto it = manager.record_map().find(tensor);
    if (it == manager.record_map().end() || it->second >= manager.records().size()) {
        return false;
    }
    index = it->second;
    return true;
}

int zun_nn_mem_alloc_simulator::check_all_released(zun_nn_mem_manager_ixo const& manager) {
    if (manager.active().empty()) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_logging::error("Some tensors are still active at the end of network execution!");
    return ZUN_NN_ERR_INVALID;
}

int zun_nn_mem_alloc_simulator::count_references(std::vector<zun_nn_target_ixo*> const& targets,
                                                 zun_nn_mem_manager_ixo& manager, run_state& run, bool verbose) {
    // Sizes the counts to the record list. The later passes subscript refs without a check, so
    // this has to run first.
    run.refs.assign(manager.records().size(), 0);
    std::vector<ixo_tensor*> read;
    for (zun_nn_target_ixo const* target : targets) {
        if (target == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        read.clear();
        // A failed listing does not stop the count. Its status stays in run.status, and
        // simulate_allocations turns it into an error before it allocates anything.
        run.status |= target->get_ixo_tensors(read, kReadKinds);
        for (ixo_tensor* tensor : read) {
            if (tensor == nullptr) {
                continue;
            }
            auto it = manager.record_map().find(tensor);
            if (it == manager.record_map().end()) {
                if (verbose) {
                    zun_nn_logging::info("Couldn't find tensor in memory manager for ixo_target %s (node %s id :%d)",
                                         target->name().c_str(), node_name(*target), node_id(*target));
                }
                return ZUN_NN_ERR_INVALID;
            }
            uint32_t const index = it->second;
            if (index >= manager.records().size()) {
                if (verbose) {
                    zun_nn_logging::info(
                        "Couldn't find tensor id in memory manager for ixo_target %s (node %s id :%d)",
                        target->name().c_str(), node_name(*target), node_id(*target));
                }
                return ZUN_NN_ERR_INVALID;
            }
            // The set takes an input once however many targets read it. An input that no target
            // reads is not added here.
            if (manager.records()[index].input) {
                run.inputs.insert(index);
            }
            // Counts listings, not distinct targets: a record listed once by one target and twice
            // by another gets 3, and release_inputs, which walks the same lists, releases it three
            // times.
            ++run.refs[index];
        }
    }
    return ZUN_NN_SUCCESS;
}

void zun_nn_mem_alloc_simulator::hold_inputs_that_are_outputs(zun_nn_mem_manager_ixo const& manager,
                                                              run_state& run) {
    std::vector<TensorRecord> const& records = manager.records();
    for (uint32_t index = 0; index < records.size(); ++index) {
        if (records[index].input && records[index].output) {
            // Readers never release an output: the one reference is the
            // output's, released after the last node.
            run.inputs.insert(index);
            run.refs[index] = 1;
        }
    }
}

int zun_nn_mem_alloc_simulator::fuse_in_place(std::vector<zun_nn_target_ixo*> const& targets,
                                              zun_nn_mem_manager_ixo& manager, run_state& run, bool verbose,
                                              std::vector<std::pair<ixo_tensor*, ixo_tensor*>>* fused) {
    std::vector<ixo_tensor*> in;
    std::vector<ixo_tensor*> out;
    for (zun_nn_target_ixo const* target : targets) {
        // count_references has already refused null targets when it ran before, so this test
        // matters only to a caller that skipped it.
        if (target == nullptr || !in_place(*target)) {
            continue;
        }
        in.clear();
        out.clear();
        // The plain | evaluates both calls, so both lists are filled even when the first listing
        // fails. A || would leave the second one out.
        int const status =
            target->get_ixo_tensors(in, IXO_TENSOR_KIND_INPUT) | target->get_ixo_tensors(out, IXO_TENSOR_KIND_OUTPUT);
        if (in.size() != 1 || out.size() != 1) {
            if (verbose) {
                zun_nn_logging::info("In place tensor with >1 input/output tensor size %s", target->name().c_str());
            }
            return ZUN_NN_ERR_INVALID;
        }
        uint32_t input = 0;
        uint32_t output = 0;
        if (!find_index(manager, in[0], input) || !find_index(manager, out[0], output)) {
            if (verbose) {
                zun_nn_logging::info("Couldn't find tensor for target %s in memory manager", target->name().c_str());
            }
            return ZUN_NN_ERR_INVALID;
        }
        run.status |= status;
        // A refused fusion is not an error: the output keeps its own buffer and the pair is left
        // out of `fused`, so a caller does not fuse anything else on its account.
        if (!fuse_record(*target, input, output, manager)) {
            continue;
        }
        if (fused != nullptr) {
            fused->emplace_back(in[0], out[0]);
        }
    }
    return ZUN_NN_SUCCESS;
}

// Targets have to arrive in execution order. The input's own link must be set before its chain is
// walked, or the walk would end at a record that does not own the memory and the wrong record
// would grow.
bool zun_nn_mem_alloc_simulator::fuse_record(zun_nn_target_ixo const& target, uint32_t input, uint32_t output,
                                             zun_nn_mem_manager_ixo& manager) {
    std::vector<TensorRecord>& records = manager.records();
    // The links between the input and the record that owns its memory; a
    // chain already as long as a plan follows stops here.
    uint32_t root = input;
    uint32_t links = 0;
    // A negative fused_to marks an owner and ends the walk. The limit on links also ends it should
    // the links ever form a loop.
    while (records[root].fused_to >= 0 && static_cast<uint32_t>(records[root].fused_to) < records.size() &&
           links < zun_nn_mem_manager_ixo::kMaxFusedLinks) {
        root = static_cast<uint32_t>(records[root].fused_to);
        ++links;
    }
    // If the limit were 3 and D was fused to C, C to B and B to A, the walk from D counts 3 links,
    // so an output E written in place over D is refused. E then owns its memory, and a layer in
    // place over E starts again at 0 links.
    if (links == zun_nn_mem_manager_ixo::kMaxFusedLinks) {
        ixo_op_layer_offline* layer = target.get_ixo_layer();
        // Changes the layer record itself although the target is const, so in_place answers false
        // for this target from here on.
        layer->flags &= ~IXO_LAYER_FLAG_INPLACE;
        zun_nn_logging::info("In-place chain ends at %d links: target %s (node %s) writes a buffer of its own",
                             static_cast<int>(zun_nn_mem_manager_ixo::kMaxFusedLinks), target.name().c_str(),
                             node_name(target));
        return false;
    }
    // Links to the direct input and not to the root, so every fused layer makes the chain one link
    // longer.
    records[output].fused_to = static_cast<int32_t>(input);
    // The memory is placed once, for its owner: large enough for every
    // tensor that lives in it, and on the strictest alignment among them.
    records[root].size = std::max(records[root].size, records[output].size);
    // With an owner of 100 bytes aligned to 16 and an output of 160 bytes aligned to 64, the owner
    // ends up with 160 and 64. Records in the middle of the chain keep their own values.
    records[root].alignment = std::max(records[root].alignment, records[output].alignment);
    return true;
}

int zun_nn_mem_alloc_simulator::simulate_allocations(std::vector<zun_nn_target_ixo*> const& targets,
                                                     bool exclude_io, zun_nn_mem_manager_ixo& manager) {
    run_state run;
    ZUN_RETURN_IF_ERROR(count_references(targets, manager, run, true));
    ZUN_RETURN_IF_ERROR(fuse_in_place(targets, manager, run, true, nullptr));
    if (!exclude_io) {
        // Must follow the count, since it overwrites the reader counts of these records, and
        // precede the loop below, which allocates whatever is in run.inputs.
        hold_inputs_that_are_outputs(manager, run);
        // Largest index first.
        for (auto it = run.inputs.rbegin(); it != run.inputs.rend(); ++it) {
            // Testing run.status here stops a run whose listings failed before the first input is
            // allocated.
            if (run.status != ZUN_NN_SUCCESS || manager.alloc_tensor(*it, run.refs[*it]) != ZUN_NN_SUCCESS) {
                zun_nn_logging::info("Failed to allocate tensor %d with ref_cnt %d", static_cast<int>(*it),
                                     static_cast<int>(run.refs[*it]));
                return ZUN_NN_ERR_INVALID;
            }
        }
    }
    // A set, so an output record that is listed more than once is still released once at the end.
    std::set<uint32_t> outputs;
    std::vector<ixo_tensor*> produced;
    std::vector<ixo_tensor*> read;
    uint32_t node = 0;
    for (zun_nn_target_ixo const* target : targets) {
        produced.clear();
        read.clear();
        // Outputs before temporaries: sequenced, as they share one list.
        int status = run.status | target->get_ixo_tensors(produced, IXO_TENSOR_KIND_OUTPUT);
        status |= target->get_ixo_tensors(produced, IXO_TENSOR_KIND_TEMP);
        status |= target->get_ixo_tensors(read, kReadKinds);
        // The status includes run.status, so a listing that failed in the earlier passes ends the
        // run at the first target even when there was no input to allocate.
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::info("Failed to get tensors for target %s", target->name().c_str());
            return status;
        }
        // The peak is taken between the two steps because a target needs its operands and its
        // results at once. With separate buffers, a 100 byte input and a 50 byte output need 150
        // bytes; releasing first would show only 50.
        ZUN_RETURN_IF_ERROR(allocate_outputs(*target, produced, exclude_io, node, manager, run, outputs));
        manager.check_peak_mem();
        ZUN_RETURN_IF_ERROR(release_inputs(*target, read, exclude_io, node, manager, run));
        ++node;
    }
    int result = ZUN_NN_SUCCESS;
    if (!exclude_io) {
        // A failed release does not end the loop; the remaining outputs are still released and the
        // statuses are combined with OR.
        for (uint32_t index : outputs) {
            int const status = manager.free_tensor(index);
            if (status != ZUN_NN_SUCCESS) {
                zun_nn_logging::info("Couldn't free output tensor  %d", static_cast<int>(index));
                result |= status;
            }
        }
    }
    // The plain | runs the check for live records even when a release has already failed, so both
    // problems are logged.
    return result | check_all_released(manager);
}

// Fused records take no path of their own: the output's own index goes to alloc_tensor and later
// to free_tensor, and following fused_to is left to the manager.
int zun_nn_mem_alloc_simulator::allocate_outputs(zun_nn_target_ixo const& target,
                                                 std::vector<ixo_tensor*> const& produced, bool exclude_io,
                                                 uint32_t node, zun_nn_mem_manager_ixo& manager, run_state& run,
                                                 std::set<uint32_t>& outputs) const {
    return for_each_listed(target, produced, manager, [&](uint32_t index, TensorRecord const& record) -> int {
        if (record.input) {
            // Allocated before the first node; one that is also a graph
            // output is released after the last with the other outputs.
            if (record.output) {
                outputs.insert(index);
            }
            return ZUN_NN_SUCCESS;
        }
        // A copy, so that the single reference given to a graph output below does not change the
        // counted readers.
        uint32_t refs = run.refs[index];
        if (record.output) {
            outputs.insert(index);
            // The output stays out of the pool but is still noted in `outputs`, which the caller
            // ignores when exclude_io is set.
            if (exclude_io) {
                return ZUN_NN_SUCCESS;
            }
            // An output that two later targets read has a count of 2 but is allocated with 1,
            // because release_inputs skips outputs and the end of the run releases it once.
            refs = 1;
        } else if (refs == 0) {
            // Without a reader nothing would ever release the record and it would stay live to the
            // end, so the run stops at the target that wrote it. A temporary does not get here, as
            // its own listing counts as a reader.
            zun_nn_logging::info("Tensor not consumed for target %s node %s (id %d)", target.name().c_str(),
                                 node_name(target), node_id(target));
            return ZUN_NN_ERR_INVALID;
        }
        int const status = manager.alloc_tensor(index, refs);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Failed to alloc tensor %d with ref count: %d at node %d", static_cast<int>(index),
                                  static_cast<int>(refs), static_cast<int>(node));
        }
        return status;
    });
}

int zun_nn_mem_alloc_simulator::release_inputs(zun_nn_target_ixo const& target, std::vector<ixo_tensor*> const& read,
                                               bool exclude_io, uint32_t node, zun_nn_mem_manager_ixo& manager,
                                               run_state const& run) const {
    return for_each_listed(target, read, manager, [&](uint32_t index, TensorRecord const& record) -> int {
        // Mirrors the allocation side: outputs wait for the end of the run, and with exclude_io
        // the graph inputs were never allocated. Releasing either here would break the balance of
        // references.
        if (record.output || (exclude_io && record.input)) {
            return ZUN_NN_SUCCESS;
        }
        int const status = manager.free_tensor(index);
        if (status != ZUN_NN_SUCCESS) {
            // The count in this message is the total from the counting pass, not what is left at
            // this target.
            zun_nn_logging::error("Failed to free tensor %d with ref count: %d at node %d", static_cast<int>(index),
                                  static_cast<int>(run.refs[index]), static_cast<int>(node));
        }
        return status;
    });
}
