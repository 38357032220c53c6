#include "ir/zun_nn_tensor_accessor.h"

// The ten element types the kernels use; every other translation unit refers
// to these instances instead of building its own.
template class zun_nn_tensor_accessor<unsigned char>;
template class zun_nn_tensor_accessor<signed char>;
template class zun_nn_tensor_accessor<unsigned short>;
template class zun_nn_tensor_accessor<short>;
template class zun_nn_tensor_accessor<unsigned int>;
template class zun_nn_tensor_accessor<int>;
template class zun_nn_tensor_accessor<float>;
template class zun_nn_tensor_accessor<unsigned long>;
template class zun_nn_tensor_accessor<long>;
template class zun_nn_tensor_accessor<double>;
