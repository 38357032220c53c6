#ifndef IXO_TENSOR_OPTIM_STATE_H
#define IXO_TENSOR_OPTIM_STATE_H

#include <cstdint>
#include <tuple>
#include <vector>

// The optimizer state that earlier training left for one tensor. A default
// entry is the "never read" entry: both flags false, step 0, lists empty.
// Only the part of the configured optimizer is filled: the momentum buffer
// for SGD, the step and the two moment estimates for ADAM.
struct ixo_tensor_optim_state {
    bool trainable = false;
    bool initialized = false;  // read and kept for callers; nothing here uses it
    std::vector<float> momentum_buffer;
    int64_t step = 0;
    std::vector<float> exp_avg;
    std::vector<float> exp_avg_sq;
};

// (step, exp_avg, exp_avg_sq) of an ADAM entry.
using ixo_adam_optim_state = std::tuple<int64_t, std::vector<float>, std::vector<float>>;

bool is_trainable(ixo_tensor_optim_state state);
bool is_initialized(ixo_tensor_optim_state state);
std::vector<float> get_sgd_optim_state(ixo_tensor_optim_state state);
ixo_adam_optim_state get_adam_optim_state(ixo_tensor_optim_state state);

#endif
