#include "codegen/ixo_tensor_optim_state.h"

#include <utility>

// Each takes its own copy of the entry, so the lists can be moved out.

bool is_trainable(ixo_tensor_optim_state state) { return state.trainable; }

bool is_initialized(ixo_tensor_optim_state state) { return state.initialized; }

std::vector<float> get_sgd_optim_state(ixo_tensor_optim_state state) { return std::move(state.momentum_buffer); }

ixo_adam_optim_state get_adam_optim_state(ixo_tensor_optim_state state) {
    return ixo_adam_optim_state(state.step, std::move(state.exp_avg), std::move(state.exp_avg_sq));
}
