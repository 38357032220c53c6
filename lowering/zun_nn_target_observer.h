#ifndef ZUN_NN_TARGET_OBSERVER_H
#define ZUN_NN_TARGET_OBSERVER_H

#include <cstdint>

class zun_nn_target;

// Told once per process() call how a lowering target's processing ended.
// The library installs none; tools and tests may, to follow a lowering run.
// The target does not own its observer.
class zun_nn_target_observer {
public:
    virtual ~zun_nn_target_observer() = default;
    // `status` is the target's new status (zun_nn_target::STATUS_DONE or
    // STATUS_FAILED).
    virtual void notify(zun_nn_target& target, uint32_t status) = 0;
};

#endif
