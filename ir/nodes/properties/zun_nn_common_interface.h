#ifndef ZUN_NN_COMMON_INTERFACE_H
#define ZUN_NN_COMMON_INTERFACE_H

#include <vector>

// Mix-in of the property records of sliding-window operators (convolutions,
// pooling): the per-spatial-dimension stride, dilation and kernel lists.
// It holds no data; the window part of the record
// (zun_nn_window_properties) owns the lists. Code that holds only a
// zun_nn_properties pointer reaches it with a dynamic_cast.
//
// The destructor is protected: records are deleted through
// zun_nn_properties, never through this interface.
class zun_nn_common_interface {
public:
    virtual std::vector<int>& stride() = 0;
    virtual const std::vector<int>& stride() const = 0;
    virtual std::vector<int>& dilation() = 0;
    virtual const std::vector<int>& dilation() const = 0;
    virtual std::vector<int>& kernel() = 0;
    virtual const std::vector<int>& kernel() const = 0;

protected:
    zun_nn_common_interface() = default;
    zun_nn_common_interface(const zun_nn_common_interface&) = default;
    zun_nn_common_interface& operator=(const zun_nn_common_interface&) = default;
    ~zun_nn_common_interface() = default;
};

#endif
