/*
 * Wraps a subclass's lowering in status bookkeeping: the status reads processing while do_process
 * runs and is already final when the observer, if one is set, hears of it.
 */
#include "lowering/zun_nn_target.h"

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_observer.h"

zun_nn_target::zun_nn_target(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : mNode(node), mCompiler(compiler), mName(node.name()) {}

zun_nn_target::~zun_nn_target() = default;

int zun_nn_target::process() {
    mStatus = STATUS_PROCESSING;
    const int result = do_process();
    mStatus = result == ZUN_NN_SUCCESS ? STATUS_DONE : STATUS_FAILED;
    if (mObserver != nullptr) {
        mObserver->notify(*this, mStatus);
    }
    return result;
}
