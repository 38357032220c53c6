#ifndef ZUN_NN_COMPILER_INTERNAL_H
#define ZUN_NN_COMPILER_INTERNAL_H

#include <cstdint>

#include "compiler_interface/zun_nn_io_info.h"
#include "compiler_interface/zun_nn_perlayer_info.h"

class zun_nn_allocator;
class zun_nn_graph_traverser_base;
class zun_nn_node;
class zun_nn_target_ixo;
struct ixo_bin_info;

// The compiler as its stages, lowering targets and transforms see it: they
// read properties, write results back, and share the execution order, the
// lowering targets, the binary-information record and the per-layer list.
// They keep a non-owning pointer or reference to it. No data or code of its
// own.
class zun_nn_compiler_internal {
public:
    virtual ~zun_nn_compiler_internal() = default;

    // The allocator the caller handed to init; null before.
    virtual zun_nn_allocator* get_allocator() = 0;
    // The execution order installed by the execution-order stage; null before.
    virtual zun_nn_graph_traverser_base* get_graph_traverser() = 0;
    // Deletes the stored traverser and takes ownership of `traverser`; 0.
    virtual int set_graph_traverser(zun_nn_graph_traverser_base* traverser) = 0;
    // The node's lowering target from the target-lowering stage; null when
    // the pipeline has none or the node has no target.
    virtual zun_nn_target_ixo* get_target(zun_nn_node* node) = 0;
    // The metadata stage's binary-information record; null without that stage.
    virtual ixo_bin_info* get_bin_info() = 0;
    virtual zun_nn_perlayer_list& get_perlayers() = 0;
    virtual zun_nn_io_info_list& get_io_info() = 0;
    // Stores a property without side effects; 5 for an index above 40.
    virtual int set_internal_value(uint32_t index, uint32_t value) = 0;
    // A property's value; 5 for an index above 40.
    virtual uint32_t get_compiling_option(uint32_t index) const = 0;
};

#endif
