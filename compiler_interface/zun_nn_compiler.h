#ifndef ZUN_NN_COMPILER_H
#define ZUN_NN_COMPILER_H

#include <cstdint>

class zun_nn_allocator;
class zun_nn_graph;

// Kinds of object a caller may request through get_object; no kind is named.
enum zun_nn_obj_type : uint32_t {};

// Builder version that compilation reports in its start line (and the host
// adaptor and the metadata JSON repeat).
constexpr int ZUN_NN_BUILDER_VERSION_MAJOR = 3;
constexpr int ZUN_NN_BUILDER_VERSION_MINOR = 17;

// The compiler as its callers (the host adaptor, tools) see it: set the
// numbered properties, hand over an allocator with init, compile a graph, copy
// the finished model binary out. No data or code of its own.
class zun_nn_compiler {
public:
    virtual ~zun_nn_compiler() = default;

    virtual uint32_t version() = 0;
    virtual int init(zun_nn_allocator& allocator) = 0;
    virtual int deinit() = 0;
    virtual int compile(zun_nn_graph& graph) = 0;
    virtual int get_object(zun_nn_obj_type kind, void* out) = 0;
    virtual uint32_t get_binary_size() = 0;
    virtual int get_binary(void* destination, uint32_t capacity) = 0;
    virtual int set_property(uint32_t index, uint32_t value) = 0;
    virtual uint32_t get_property(uint32_t index) const = 0;
};

#endif
