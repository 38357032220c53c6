#ifndef ZUN_NN_IO_INFO_H
#define ZUN_NN_IO_INFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_enums.h"

// One graph input or output as a caller may want to describe it. The compiler
// keeps a list of these for its callers but never fills it itself.
struct zun_nn_io_info {
    std::string name;
    std::vector<int32_t> shape;
    zun_nn_data_type data_type = ZUN_NN_DATA_TYPE_NOT_SET;
};

using zun_nn_io_info_list = std::vector<zun_nn_io_info>;

#endif
