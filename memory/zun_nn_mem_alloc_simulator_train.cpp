/*
 * Simulates training by allocating what each target writes, together with the gradients, and
 * releasing it all after the last target. The base class's counting and fusing passes run first,
 * and the pairs they fuse tell fuse_gradients which gradients share memory. The reader counts are
 * not used for lifetimes; counting serves to check that the records read are known and to collect
 * listing failures.
 */
#include "memory/zun_nn_mem_alloc_simulator_train.h"

#include <unordered_set>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_ixo.h"
#include "memory/managers/zun_nn_mem_manager_ixo.h"
#include "memory/zun_nn_mem_training_records.h"

zun_nn_mem_alloc_simulator_train::zun_nn_mem_alloc_simulator_train(zun_nn_mem_training_records* training)
    : mTraining(training) {}

void zun_nn_mem_alloc_simulator_train::fuse_gradients(std::vector<std::pair<ixo_tensor*, ixo_tensor*>> const& fused,
                                                      zun_nn_mem_manager_ixo& manager) const {
    for (auto const& pair : fused) {
        uint32_t input = 0;
        uint32_t output = 0;
        // A pair is passed over unless both gradients have a record, so a tensor without a
        // gradient is no error here.
        if (find_index(manager, mTraining->get_gradient(pair.first), input) &&
            find_index(manager, mTraining->get_gradient(pair.second), output)) {
            manager.records()[output].fused_to = static_cast<int32_t>(input);
        }
    }
}

int zun_nn_mem_alloc_simulator_train::allocated_by(zun_nn_target_ixo const& target,
                                                   std::vector<ixo_tensor*>& list) const {
    std::vector<ixo_tensor*> weights;
    // Outputs before temporaries: sequenced, as they share one list.
    int status = target.get_ixo_tensors(list, IXO_TENSOR_KIND_OUTPUT);
    status |= target.get_ixo_tensors(list, IXO_TENSOR_KIND_TEMP);
    status |= target.get_ixo_tensors(weights, IXO_TENSOR_KIND_WEIGHT);
    // Taken before any gradient is appended, so the loop does not go on to ask for gradients of
    // gradients. Two outputs, one temporary and one weight give 3 entries, then 3 gradients, then
    // 1 more: 7 in all.
    size_t const written = list.size();
    for (size_t i = 0; i < written; ++i) {
        list.push_back(mTraining->get_gradient(list[i]));
    }
    for (ixo_tensor* weight : weights) {
        list.push_back(mTraining->get_gradient(weight));
    }
    return status;
}

int zun_nn_mem_alloc_simulator_train::simulate_allocations(std::vector<zun_nn_target_ixo*> const& targets,
                                                           bool /*exclude_io*/, zun_nn_mem_manager_ixo& manager) {
    if (mTraining == nullptr) {
        zun_nn_logging::error("training compiler stage pointer is nullptr in simulate allocations for train!");
        return ZUN_NN_ERR_INVALID;
    }
    run_state run;
    std::vector<std::pair<ixo_tensor*, ixo_tensor*>> fused;
    // The || keeps fusing from running on records that failed the count.
    if (count_references(targets, manager, run, false) != ZUN_NN_SUCCESS ||
        fuse_in_place(targets, manager, run, false, &fused) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    fuse_gradients(fused, manager);

    std::vector<uint32_t> allocated;
    std::unordered_set<uint32_t> seen;
    std::vector<ixo_tensor*> list;
    uint32_t node = 0;
    for (zun_nn_target_ixo const* target : targets) {
        list.clear();
        // A listing that failed while counting fails here too.
        int const status = run.status | allocated_by(*target, list);
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
        for (ixo_tensor* tensor : list) {
            uint32_t index = 0;
            if (tensor == nullptr) {
                continue;
            }
            if (!find_index(manager, tensor, index)) {
                return ZUN_NN_ERR_INVALID;
            }
            // A record can turn up in several lists, for example the gradient of a weight that two
            // targets use. The first target allocates it and the later ones pass over it, which
            // keeps the single reference matched by a single release.
            if (!seen.insert(index).second) {
                continue;
            }
            allocated.push_back(index);
            int const alloc = manager.alloc_tensor(index, 1);
            if (alloc != ZUN_NN_SUCCESS) {
                zun_nn_logging::error("Failed to alloc tensor %d with ref count: %d at node %d",
                                      static_cast<int>(index), 1, static_cast<int>(node));
                return alloc;
            }
        }
        // Nothing has been released yet, so the live set only grows from one target to the next.
        manager.check_peak_mem();
        ++node;
    }
    int result = ZUN_NN_SUCCESS;
    for (uint32_t index : allocated) {
        // OR-ing the statuses lets every allocated record get its release even after one fails.
        result |= manager.free_tensor(index);
    }
    return result | check_all_released(manager);
}
