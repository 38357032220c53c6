/*
 * Copies the accelerator annotation as its own class, so cloning through a base pointer keeps the
 * flags and implementation number instead of slicing them off.
 */
#include "lowering/zun_nn_target_info_ixo.h"

#include <new>

#include "ir/zun_nn_status.h"

zun_nn_target_info_ixo::~zun_nn_target_info_ixo() = default;

zun_nn_target_info* zun_nn_target_info_ixo::clone() const { return new (std::nothrow) zun_nn_target_info_ixo(*this); }

int zun_nn_target_info_ixo::set_implementation(uint32_t implementation) {
    mImplementation = implementation;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_target_info_ixo::get_implementation() const { return mImplementation; }
