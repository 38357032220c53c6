#ifndef ZUN_NN_DATA_STORE_H
#define ZUN_NN_DATA_STORE_H

#include <cstdint>
#include <string>
#include <vector>

// Kind tag of a metadata value: which slot of zun_nn_data_store holds it. The
// numbers are stored in graph files.
enum zun_nn_data_value_type : uint32_t {
    ZUN_NN_DATA_UINT32 = 0,
    ZUN_NN_DATA_INT32 = 1,
    ZUN_NN_DATA_FLOAT32 = 2,
    ZUN_NN_DATA_BYTES8 = 3,  // an 8-byte value; no metadata entry uses it
    ZUN_NN_DATA_STRING = 4,
    ZUN_NN_DATA_INT32_LIST = 5,
    ZUN_NN_DATA_UINT32_LIST = 6,
    ZUN_NN_DATA_FLOAT32_LIST = 7,
    ZUN_NN_DATA_DOUBLE_LIST = 8,
    ZUN_NN_DATA_STRING_LIST = 9,
    ZUN_NN_DATA_VALUE_TYPE_COUNT = 10,
};

// Value of a metadata entry: one slot per kind, declared in the order of the
// kinds. Only the slot named by the entry's kind tag means anything; the others
// keep their zero or empty defaults. Copying copies every slot.
struct zun_nn_data_store {
    uint32_t u32 = 0;
    int32_t i32 = 0;
    float f32 = 0.0f;
    uint64_t bytes8 = 0;
    std::string str;
    std::vector<int32_t> i32_list;
    std::vector<uint32_t> u32_list;
    std::vector<float> f32_list;
    std::vector<double> f64_list;
    std::vector<std::string> str_list;
};

#endif
