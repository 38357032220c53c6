/*
 * Builds named metadata values and compares them. The make functions set the kind tag and fill the
 * matching slot together, which keeps the two in step. Equality then uses the tag to pick the one
 * slot to compare, with floating-point slots going through bitwise helpers.
 */
#include "ir/zun_nn_data_entry.h"

#include <cstring>
#include <utility>

namespace {

// Comparing bytes makes a NaN equal to an identical NaN, while 0.0f and -0.0f differ; the ==
// operator would answer the opposite in both cases.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // Sizes are checked first so memcmp stays inside both buffers. Empty vectors skip it because
    // their data() may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

zun_nn_data_entry::zun_nn_data_entry(std::string entry_name, uint32_t type)
    : name(std::move(entry_name)), value_type(type) {}

zun_nn_data_entry zun_nn_data_entry::make_int32(const std::string& name, int32_t value) {
    zun_nn_data_entry entry(name, ZUN_NN_DATA_INT32);
    entry.value.i32 = value;
    return entry;
}

zun_nn_data_entry zun_nn_data_entry::make_string(const std::string& name, const std::string& value) {
    zun_nn_data_entry entry(name, ZUN_NN_DATA_STRING);
    entry.value.str = value;
    return entry;
}

zun_nn_data_entry zun_nn_data_entry::make_uint32_list(const std::string& name, const std::vector<uint32_t>& value) {
    zun_nn_data_entry entry(name, ZUN_NN_DATA_UINT32_LIST);
    entry.value.u32_list = value;
    return entry;
}

bool zun_nn_data_entry::operator==(const zun_nn_data_entry& other) const {
    // The tags must match before the switch, since one tag selects the slot on both sides.
    if (name != other.name || value_type != other.value_type) {
        return false;
    }
    const zun_nn_data_store& a = value;
    const zun_nn_data_store& b = other.value;
    switch (value_type) {
        case ZUN_NN_DATA_UINT32:
            return a.u32 == b.u32;
        case ZUN_NN_DATA_INT32:
            return a.i32 == b.i32;
        case ZUN_NN_DATA_FLOAT32:
            return same_bits(a.f32, b.f32);
        case ZUN_NN_DATA_BYTES8:
            return a.bytes8 == b.bytes8;
        case ZUN_NN_DATA_STRING:
            return a.str == b.str;
        case ZUN_NN_DATA_INT32_LIST:
            return a.i32_list == b.i32_list;
        case ZUN_NN_DATA_UINT32_LIST:
            return a.u32_list == b.u32_list;
        case ZUN_NN_DATA_FLOAT32_LIST:
            return same_bits(a.f32_list, b.f32_list);
        case ZUN_NN_DATA_DOUBLE_LIST:
            return same_bits(a.f64_list, b.f64_list);
        case ZUN_NN_DATA_STRING_LIST:
            return a.str_list == b.str_list;
        default:
            return true;  // an unknown kind carries no value
    }
}
