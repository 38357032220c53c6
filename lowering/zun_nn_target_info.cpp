/*
 * Stores the engine chosen for a node and copies annotations without throwing, so a failed clone
 * shows up as null.
 */
#include "lowering/zun_nn_target_info.h"

#include <new>

#include "ir/zun_nn_status.h"

zun_nn_target_info::~zun_nn_target_info() = default;

zun_nn_target_info* zun_nn_target_info::clone() const { return new (std::nothrow) zun_nn_target_info(*this); }

int zun_nn_target_info::set_target_engine(zun_nn_target_engine_type engine) {
    mTargetEngine = engine;
    return ZUN_NN_SUCCESS;
}
