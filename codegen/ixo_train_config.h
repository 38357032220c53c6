#ifndef IXO_TRAIN_CONFIG_H
#define IXO_TRAIN_CONFIG_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codegen/ixo_optimizer_options.h"
#include "codegen/ixo_tensor_optim_state.h"

// What a training configuration file holds, as the reader hands it on: the
// optimizer and its options record, the optimizer state by tensor name, the
// training-to-inference tensor names and the bytes of the inference model.
// A plain value: copies are independent.
class ixo_train_config {
public:
    using state_map = std::map<std::string, ixo_tensor_optim_state>;
    using name_map = std::map<std::string, std::string>;

    ixo_train_config(ixo_optimizer_type_t optim_type, const ixo_optimizer_options_t& optim_options,
                     state_map state_params, name_map train2infer_tensor_map, std::vector<uint8_t> inference_model);
    ixo_train_config(const ixo_train_config& other);
    ixo_train_config(ixo_train_config&& other) noexcept = default;
    ixo_train_config& operator=(const ixo_train_config& other) = default;
    ixo_train_config& operator=(ixo_train_config&& other) noexcept = default;
    ~ixo_train_config() = default;

    ixo_optimizer_type_t optim_type;
    ixo_optimizer_options_t optim_options;
    state_map state_params;
    name_map train2infer_tensor_map;
    std::vector<uint8_t> inference_model;
};

#endif
