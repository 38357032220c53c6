#ifndef BREM_ZUN_TO_IXO_H
#define BREM_ZUN_TO_IXO_H

#include <cstdint>

#include "include/BremAdaptor.h"

class zun_nn_compiler_ixo;
class zun_nn_graph;

// Drives one compiler object per graph on the host's behalf: created on the
// first configuration with the adaptor's defaults and the model kind, then the
// host's options; initialised and run by generate_ixo, which writes the model
// binary to "<graph name>.ixo"; asked for the binary; deleted with the graph.
// The stages run on the first generate_ixo only: they lower the graph in
// place. After a compile that succeeded, a later generate_ixo writes the
// model the compiler holds to the file again (the first write may have
// failed) and answers as that write does; after a compile that failed, it
// says to build the graph again, writes whatever the compiler holds, and
// returns 1005. A write that fails leaves the file empty.
// The model kind is taken once, from the graph's type when the compiler is
// made (a graph not yet generated counts as float); generate_ixo refuses
// (1014, nothing compiled or written) a graph that is fixed point while its
// compiler was made for a float graph.
//
// Each graph's entry owns its compiler and the one heap allocator the
// compiler is initialised with (the compiler keeps the first allocator it is
// given, so one per compiler is all it ever uses); the allocator outlives the
// compiler.
class brem_zun_to_ixo {
public:
    // Property index set by each host configuration key 1 .. 7.
    static int32_t config_property(int32_t key);

    static int32_t set_cfg(zun_nn_graph* graph, uint32_t count, const BremAdaptor_Config_t* configs);
    // The OR of the set_property statuses of the 32 defaults, in their order.
    static int32_t set_default_cfg(zun_nn_compiler_ixo* compiler);
    static int32_t generate_ixo(zun_nn_graph* graph);
    static int32_t get_binary_size(zun_nn_graph* graph, uint32_t* size);
    static int32_t get_binary(zun_nn_graph* graph, uint8_t* buffer, uint32_t size);
    static int32_t delete_compiler(zun_nn_graph* graph);

    // The graph's compiler, or null (for tests and tools).
    static zun_nn_compiler_ixo* get_compiler(const zun_nn_graph* graph);
};

#endif
