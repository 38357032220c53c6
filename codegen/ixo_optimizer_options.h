#ifndef IXO_OPTIMIZER_OPTIONS_H
#define IXO_OPTIMIZER_OPTIONS_H

#include <cstddef>
#include <cstdint>

// The optimizer a training configuration names. Stored as a 32-bit word in
// the training section of the model binary.
enum ixo_optimizer_type_t : uint32_t {
    IXO_OPTIMIZER_NONE = 0,  // nothing read, or a name not recognised
    IXO_OPTIMIZER_SGD = 1,
    IXO_OPTIMIZER_ADAM = 2,
};

// The two views of the 24-byte options record. The record goes into the
// model binary byte for byte, so every byte a view does not name is a
// reserved byte and stays zero. Booleans are one byte, 0 or 1.
struct ixo_sgd_options {
    float lr;
    float momentum;
    float weight_decay;
    float dampening;
    uint8_t nesterov;
    uint8_t reserved[7];
};

struct ixo_adam_options {
    float lr;
    float betas[2];
    float eps;
    float weight_decay;
    uint8_t amsgrad;
    uint8_t reserved[3];
};

// Which view holds is decided by the optimizer type kept beside the record.
// A value-initialised record (`ixo_optimizer_options_t options{}`) is all
// zero bytes: the SGD view spans the whole record.
union ixo_optimizer_options_t {
    ixo_sgd_options sgd;
    ixo_adam_options adam;
};

static_assert(sizeof(float) == 4, "the options record holds IEEE-754 single floats");
static_assert(sizeof(ixo_sgd_options) == 24 && sizeof(ixo_adam_options) == 24 &&
                  sizeof(ixo_optimizer_options_t) == 24,
              "the options record is 24 bytes in the model binary");
static_assert(offsetof(ixo_sgd_options, momentum) == 4 && offsetof(ixo_sgd_options, weight_decay) == 8 &&
                  offsetof(ixo_sgd_options, dampening) == 12 && offsetof(ixo_sgd_options, nesterov) == 16,
              "SGD view layout");
static_assert(offsetof(ixo_adam_options, betas) == 4 && offsetof(ixo_adam_options, eps) == 12 &&
                  offsetof(ixo_adam_options, weight_decay) == 16 && offsetof(ixo_adam_options, amsgrad) == 20,
              "ADAM view layout");

#endif
