/*
 * Builds the training configuration value; the maps and the model bytes are taken by value so that
 * a caller can move them in.
 */
#include "codegen/ixo_train_config.h"

#include <utility>

// Inside the parentheses each name means the parameter, not the member, so the moves empty the
// parameters.
ixo_train_config::ixo_train_config(ixo_optimizer_type_t optim_type, const ixo_optimizer_options_t& optim_options,
                                   state_map state_params, name_map train2infer_tensor_map,
                                   std::vector<uint8_t> inference_model)
    : optim_type(optim_type),
      optim_options(optim_options),
      state_params(std::move(state_params)),
      train2infer_tensor_map(std::move(train2infer_tensor_map)),
      inference_model(std::move(inference_model)) {}

ixo_train_config::ixo_train_config(const ixo_train_config& other) = default;
