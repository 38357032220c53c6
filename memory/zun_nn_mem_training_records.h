#ifndef ZUN_NN_MEM_TRAINING_RECORDS_H
#define ZUN_NN_MEM_TRAINING_RECORDS_H

#include <vector>

struct ixo_tensor;

// What the memory planner of the training pipeline asks of the stage that
// makes the training records: the gradient and the optimizer states it added
// for an accelerator tensor record, so that they get pool offsets like the
// record itself. The training information stage implements it; the planner
// only borrows the records.
//
// Not a deletion interface: whoever implements it is deleted as itself.
class zun_nn_mem_training_records {
public:
    // The record's gradient; null for null or a record without one.
    virtual ixo_tensor* get_gradient(const ixo_tensor* tensor) const = 0;
    // The record's optimizer states, possibly with null entries (skip them);
    // empty for null or a record without state.
    virtual std::vector<ixo_tensor*> get_optim_state_tensors(const ixo_tensor* tensor) const = 0;

protected:
    zun_nn_mem_training_records() = default;
    zun_nn_mem_training_records(const zun_nn_mem_training_records&) = default;
    zun_nn_mem_training_records& operator=(const zun_nn_mem_training_records&) = default;
    ~zun_nn_mem_training_records() = default;
};

#endif
