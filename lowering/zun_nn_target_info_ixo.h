#ifndef ZUN_NN_TARGET_INFO_IXO_H
#define ZUN_NN_TARGET_INFO_IXO_H

#include <cstdint>

#include "lowering/zun_nn_target_info.h"

// The accelerator annotation the node factory attaches to every node: how the
// node is implemented (its meaning depends on the op type) and whether it runs
// in place or incrementally. Set by the implementation, in-place, incremental
// and layer-flag stages; read by lowering.
class zun_nn_target_info_ixo : public zun_nn_target_info {
public:
    zun_nn_target_info_ixo() = default;
    zun_nn_target_info_ixo(const zun_nn_target_info_ixo&) = default;
    zun_nn_target_info_ixo& operator=(const zun_nn_target_info_ixo&) = default;
    ~zun_nn_target_info_ixo() override;

    // Copies the engine, both flags and the implementation number.
    zun_nn_target_info* clone() const override;
    virtual int set_implementation(uint32_t implementation);
    virtual uint32_t get_implementation() const;

    bool& inplace() { return mInplace; }
    bool inplace() const { return mInplace; }
    bool& incremental() { return mIncremental; }
    bool incremental() const { return mIncremental; }

private:
    bool mIncremental = false;
    bool mInplace = false;
    uint32_t mImplementation = 0;
};

#endif
