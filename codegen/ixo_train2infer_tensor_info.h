#ifndef IXO_TRAIN2INFER_TENSOR_INFO_H
#define IXO_TRAIN2INFER_TENSOR_INFO_H

#include <cstdint>
#include <string>

// Where a constant input of a training layer comes from in the inference
// model: the layer, the port (and, for a recurrent layer, which part of the
// parameter) and the inference-graph tensor name. The training model writer
// stores one record per entry (zun_nn_compiler_code_ixo_v2_train).
struct ixo_train2infer_tensor_info {
    uint16_t layer_index = 0;  // execution index of the op node
    uint8_t port = 0;          // input port, remapped for GRU
    uint8_t reserved0 = 0;
    int32_t sub_index = 0;    // 0, or the GRU parameter part
    int32_t name_length = 0;  // bytes of `name` with its terminating NUL
    uint32_t reserved1 = 0;
    std::string name;  // inference-graph tensor name
};

#endif
