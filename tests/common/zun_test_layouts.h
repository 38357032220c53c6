#ifndef ZUN_TEST_LAYOUTS_H
#define ZUN_TEST_LAYOUTS_H

// Storage layouts for layout tests: building them, printing them with every
// field, and giving a tensor its type, shape and layout in one step.
//
// zun_nn_data_layout's == leaves the element bit width out, so tests that
// must see the bit width compare the printed form (describe) instead.

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_tensor.h"

namespace zun_test {

inline zun_nn_data_layout layout_of(std::vector<int32_t> order, int32_t channel_block = 0, int32_t bits = 0) {
    zun_nn_data_layout layout;
    layout.order = std::move(order);
    layout.channel_block = channel_block;
    layout.element_bits = bits;
    return layout;
}

// "(0 3 2 1)/8/8": order, channel block, element bits.
inline std::string describe(const zun_nn_data_layout& layout) {
    std::ostringstream text;
    text << "(";
    for (size_t i = 0; i < layout.order.size(); ++i) {
        text << (i == 0 ? "" : " ") << layout.order[i];
    }
    text << ")/" << layout.channel_block << "/" << layout.element_bits;
    return text.str();
}

inline std::string describe(const std::vector<zun_nn_data_layout>& layouts) {
    std::string text = "[";
    for (size_t i = 0; i < layouts.size(); ++i) {
        text += (i == 0 ? "" : ", ") + describe(layouts[i]);
    }
    return text + "]";
}

// Gives the tensor a type, a known shape and then the storage layout (after
// the type, which would otherwise set the layout's bit width).
inline zun_nn_tensor* shape_tensor(zun_nn_tensor* tensor, zun_nn_data_type type, zun_nn_tensor_shape shape,
                                   const zun_nn_data_layout& layout) {
    tensor->set_data_type(type);
    tensor->shape() = std::move(shape);
    tensor->valid_shape() = true;
    tensor->storage().layout = layout;
    return tensor;
}

}  // namespace zun_test

// Found by argument-dependent lookup, so it lives beside the type.
inline void PrintTo(const zun_nn_data_layout& layout, std::ostream* os) { *os << zun_test::describe(layout); }

#endif
