#ifndef ZUN_NN_DATA_ENTRY_H
#define ZUN_NN_DATA_ENTRY_H

#include <cstdint>
#include <string>

#include "ir/zun_nn_data_store.h"

// One named metadata value of a graph: a name, the kind tag
// (zun_nn_data_value_type) and the value store. Copies are deep.
class zun_nn_data_entry {
public:
    zun_nn_data_entry() = default;
    zun_nn_data_entry(std::string entry_name, uint32_t type);

    static zun_nn_data_entry make_int32(const std::string& name, int32_t value);
    static zun_nn_data_entry make_string(const std::string& name, const std::string& value);
    static zun_nn_data_entry make_uint32_list(const std::string& name, const std::vector<uint32_t>& value);

    // Whether the kind tag names one of the ten kinds.
    bool has_known_type() const { return value_type < ZUN_NN_DATA_VALUE_TYPE_COUNT; }

    // Same name, same tag and the same value in the slot the tag names (the
    // other slots do not take part). Floats compare bit for bit.
    bool operator==(const zun_nn_data_entry& other) const;
    bool operator!=(const zun_nn_data_entry& other) const { return !(*this == other); }

    std::string name;
    uint32_t value_type = ZUN_NN_DATA_UINT32;
    zun_nn_data_store value;
};

#endif
