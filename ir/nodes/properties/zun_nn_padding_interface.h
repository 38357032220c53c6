#ifndef ZUN_NN_PADDING_INTERFACE_H
#define ZUN_NN_PADDING_INTERFACE_H

#include "ir/zun_nn_padding.h"

// Mix-in of the property records that carry a padding (convolutions,
// pooling): gives the record's zun_nn_padding by reference so that the
// padding computation can replace the pairs in place. It holds no data;
// the record (or its window part, zun_nn_window_properties) owns the
// padding.
//
// The destructor is protected: records are deleted through
// zun_nn_properties, never through this interface.
class zun_nn_padding_interface {
public:
    virtual zun_nn_padding& padding() = 0;
    virtual const zun_nn_padding& padding() const = 0;

protected:
    zun_nn_padding_interface() = default;
    zun_nn_padding_interface(const zun_nn_padding_interface&) = default;
    zun_nn_padding_interface& operator=(const zun_nn_padding_interface&) = default;
    ~zun_nn_padding_interface() = default;
};

#endif
