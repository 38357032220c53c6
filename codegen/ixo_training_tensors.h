#ifndef IXO_TRAINING_TENSORS_H
#define IXO_TRAINING_TENSORS_H

#include <cstdint>

#include "lowering/records/ixo_tensor.h"

// What on-device training adds to one accelerator tensor record: the record
// holding its gradient and, for a trainable weight, the records holding the
// optimizer state and the step count. Null where the tensor has none. The
// training information stage (zun_nn_compiler_training_ixo) makes and owns
// every record referenced here.
struct ixo_training_tensors {
    ixo_tensor* gradient = nullptr;
    ixo_tensor* second_state = nullptr;  // ADAM: exp_avg_sq; SGD: none
    ixo_tensor* first_state = nullptr;   // SGD: momentum buffer; ADAM: exp_avg
    int64_t step = 0;                    // ADAM: the configured step; otherwise 0
};

#endif
