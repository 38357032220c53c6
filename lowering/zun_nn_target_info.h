#ifndef ZUN_NN_TARGET_INFO_H
#define ZUN_NN_TARGET_INFO_H

#include <cstdint>

// Engine a node is lowered for. The target-information stage derives it from
// the compile target and the accelerator version; 4 means the accelerator.
enum zun_nn_target_engine_type : uint32_t {
    ZUN_NN_TARGET_ENGINE_NONE = 0,       // not decided yet
    ZUN_NN_TARGET_ENGINE_TARGET_0 = 1,   // compile target 0
    ZUN_NN_TARGET_ENGINE_TARGET_1 = 2,   // compile target 1
    ZUN_NN_TARGET_ENGINE_IXO_V0 = 3,     // compile target 2, accelerator version 0
    ZUN_NN_TARGET_ENGINE_IXO = 4,        // compile target 2, accelerator version 4
};

// Per-node lowering annotation. The node owns it and deletes it through this
// base; the graph IR never reads its fields.
class zun_nn_target_info {
public:
    zun_nn_target_info() = default;
    zun_nn_target_info(const zun_nn_target_info&) = default;
    zun_nn_target_info& operator=(const zun_nn_target_info&) = default;
    virtual ~zun_nn_target_info();

    // A new annotation of the same class with the same fields, owned by the
    // caller; null when it cannot be allocated.
    virtual zun_nn_target_info* clone() const;

    int set_target_engine(zun_nn_target_engine_type engine);
    zun_nn_target_engine_type get_target_engine() const { return mTargetEngine; }

private:
    zun_nn_target_engine_type mTargetEngine = ZUN_NN_TARGET_ENGINE_NONE;
};

#endif
