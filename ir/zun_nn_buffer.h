#ifndef ZUN_NN_BUFFER_H
#define ZUN_NN_BUFFER_H

// A block of memory handed out by a zun_nn_allocator; the buffer owns its block.
class zun_nn_buffer {
public:
    virtual ~zun_nn_buffer() = default;
    virtual void* native() = 0;
    virtual int complete() = 0;
};

#endif
