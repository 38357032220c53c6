/*
 * Holds a heap block that must come from the malloc family, because the destructor releases it
 * with std::free.
 */
#include "ir/zun_nn_buffer_linux.h"

#include <cstdlib>

#include "ir/zun_nn_status.h"

zun_nn_buffer_linux::zun_nn_buffer_linux(void* address, unsigned /*size*/) : mAddress(address) {}

zun_nn_buffer_linux::~zun_nn_buffer_linux() { std::free(mAddress); }

void* zun_nn_buffer_linux::native() { return mAddress; }

int zun_nn_buffer_linux::complete() { return ZUN_NN_SUCCESS; }
