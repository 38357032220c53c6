#ifndef ZUN_NN_MEM_ALLOC_SIMULATOR_TRAIN_H
#define ZUN_NN_MEM_ALLOC_SIMULATOR_TRAIN_H

#include <cstdint>
#include <vector>

#include "memory/zun_nn_mem_alloc_simulator.h"

class zun_nn_mem_training_records;

// The allocation simulator of training-aware compilation: the backward pass
// reads every activation, temporary and gradient again, so everything a
// target writes stays allocated until the end of the network. Each target
// allocates (once, with one reference) its outputs, its temporaries, their
// gradients and the gradients of its weights; everything is released after
// the last target, in allocation order. Graph inputs and outputs are
// allocated like any other record (exclude_io is ignored); optimizer states
// never are (their pools place them). The gradient of an in-place layer's
// output shares the memory of its input's gradient, as the output shares the
// input's.
//
// Status codes: 5 without training stage (logged), for a record the manager
// does not know, an in-place layer with other than one input and one output
// (these two silent), or records still live at the end (logged); a failing
// listing's status; the manager's status of a failed allocation (logged) or
// the OR of the releases' statuses.
class zun_nn_mem_alloc_simulator_train : public zun_nn_mem_alloc_simulator {
public:
    // The stage is not owned; null makes every simulation fail.
    explicit zun_nn_mem_alloc_simulator_train(zun_nn_mem_training_records* training);

    int simulate_allocations(std::vector<zun_nn_target_ixo*> const& targets, bool exclude_io,
                             zun_nn_mem_manager_ixo& manager) override;

private:
    // The gradients of in-place inputs and outputs share memory too.
    void fuse_gradients(std::vector<std::pair<ixo_tensor*, ixo_tensor*>> const& fused,
                        zun_nn_mem_manager_ixo& manager) const;
    // What the target allocates, in order: outputs, temporaries, their
    // gradients, the weights' gradients (null entries included).
    int allocated_by(zun_nn_target_ixo const& target, std::vector<ixo_tensor*>& list) const;

    zun_nn_mem_training_records* mTraining;
};

#endif
