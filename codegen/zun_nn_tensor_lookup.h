#ifndef ZUN_NN_TENSOR_LOOKUP_H
#define ZUN_NN_TENSOR_LOOKUP_H

struct ixo_tensor;
class zun_nn_tensor;

// What the training information stage asks of the target-lowering stage: the
// IR tensor an accelerator tensor record was registered for, whose name keys
// the training configuration. The target-lowering stage implements it, and the
// pipeline builder hands that stage to the training stage.
//
// Not a deletion interface: whoever implements it is deleted as itself.
class zun_nn_tensor_lookup {
public:
    // The IR tensor a record was registered for; null for null or an unknown
    // record.
    virtual zun_nn_tensor* get_zun_tensor(const ixo_tensor* record) const = 0;

protected:
    zun_nn_tensor_lookup() = default;
    zun_nn_tensor_lookup(const zun_nn_tensor_lookup&) = default;
    zun_nn_tensor_lookup& operator=(const zun_nn_tensor_lookup&) = default;
    ~zun_nn_tensor_lookup() = default;
};

#endif
