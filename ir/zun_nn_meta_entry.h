#ifndef ZUN_NN_META_ENTRY_H
#define ZUN_NN_META_ENTRY_H

#include <cstdint>

#include "ir/zun_nn_data_store.h"

// Position of each metadata entry in a graph's metadata list. The accessors of
// the graph address entries by this position, so the list holds these entries
// in exactly this order.
enum zun_nn_meta_entry : uint32_t {
    ZUN_NN_META_CREATION_TIME = 0,     // hours since the Unix epoch when the graph was set up
    ZUN_NN_META_GRAPH_DESCRIPTION = 1, // free text
    ZUN_NN_META_GRAPH_SOURCE = 2,      // zun_nn_graph_source: who built the graph
    ZUN_NN_META_TOOL_VERSION = 3,      // version of the producing tool
    ZUN_NN_META_TRANSFORM_PASSES = 4,  // ids of the transform passes that have run
    ZUN_NN_META_GRAPH_TYPE = 5,        // zun_nn_graph_type
    ZUN_NN_META_GRAPH_HW_SWAP = 6,     // rank-4 inputs and outputs had their H and W reinterpreted
    ZUN_NN_META_ENTRY_COUNT = 7,
};

// Origin of a graph, stored in "graph_source". Readers take the default
// dimension order of shapes from it.
enum zun_nn_graph_source : int32_t {
    ZUN_NN_GRAPH_SOURCE_UNKNOWN = 0,
    ZUN_NN_GRAPH_SOURCE_BUILDER = 5,
    ZUN_NN_GRAPH_SOURCE_HOST = 6,
};

// Value of "graph_type".
enum zun_nn_graph_type : int32_t {
    ZUN_NN_GRAPH_FIXED_POINT = 0,
    ZUN_NN_GRAPH_FLOAT = 1,
    ZUN_NN_GRAPH_MIXED = 2,
    ZUN_NN_GRAPH_TYPE_UNDETERMINED = 3,
};

// Name and kind of each entry, in list order. The initial values are set by
// the graph's init().
struct zun_nn_meta_entry_info {
    const char* name;
    zun_nn_data_value_type value_type;
};

constexpr zun_nn_meta_entry_info zun_nn_meta_entry_table[ZUN_NN_META_ENTRY_COUNT] = {
    {"creation_time", ZUN_NN_DATA_INT32},
    {"graph_description", ZUN_NN_DATA_STRING},
    {"graph_source", ZUN_NN_DATA_INT32},
    {"tool_version", ZUN_NN_DATA_INT32},
    {"transform_passes", ZUN_NN_DATA_UINT32_LIST},
    {"graph_type", ZUN_NN_DATA_INT32},
    {"graph_hw_swap", ZUN_NN_DATA_INT32},
};

#endif
