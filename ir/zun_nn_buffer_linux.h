#ifndef ZUN_NN_BUFFER_LINUX_H
#define ZUN_NN_BUFFER_LINUX_H

#include "ir/zun_nn_buffer.h"

// A block from the C heap; destroying the buffer frees it.
class zun_nn_buffer_linux : public zun_nn_buffer {
public:
    zun_nn_buffer_linux(void* address, unsigned size);
    ~zun_nn_buffer_linux() override;

    zun_nn_buffer_linux(zun_nn_buffer_linux const&) = delete;
    zun_nn_buffer_linux& operator=(zun_nn_buffer_linux const&) = delete;

    void* native() override;
    int complete() override;

private:
    void* mAddress;
};

#endif
