#ifndef ZUN_NN_TENSOR_MAPPER_H
#define ZUN_NN_TENSOR_MAPPER_H

struct ixo_tensor;
class zun_nn_tensor;

// The map from IR tensors to accelerator tensor records through which the
// lowering targets share the records of the tensors on their edges: the
// producer's target registers the record of its output, the consumers' targets
// find it under the same IR tensor. Keyed by the IR tensor's id, so every IR
// tensor with that id shares one record. The target-lowering stage implements
// it and owns every record registered with it; a target only borrows them.
//
// Not a deletion interface: whoever implements it is deleted as itself.
class zun_nn_tensor_mapper {
public:
    // The record registered for the tensor's id; null for a null tensor or an
    // id without record.
    virtual ixo_tensor* get_ixo_tensor(const zun_nn_tensor* tensor) const = 0;
    // Registers the record (null is registered as given) for the tensor's id
    // and takes it over; 5 (logged) when the id already has a record, which
    // then stays.
    virtual int add(const zun_nn_tensor* tensor, ixo_tensor* record) = 0;
    // Makes the record the id's mapping; 5 when the id has none. The previous
    // record is neither freed nor forgotten by the map: the caller frees it.
    virtual int replace(const zun_nn_tensor* tensor, ixo_tensor* record) = 0;
    // Whether the tensor's id has a record (a null one counts).
    virtual bool exists(const zun_nn_tensor* tensor) const = 0;

protected:
    zun_nn_tensor_mapper() = default;
    zun_nn_tensor_mapper(const zun_nn_tensor_mapper&) = default;
    zun_nn_tensor_mapper& operator=(const zun_nn_tensor_mapper&) = default;
    ~zun_nn_tensor_mapper() = default;
};

#endif
