#ifndef ZUN_NN_TENSOR_BASE_H
#define ZUN_NN_TENSOR_BASE_H

#include <cstdint>
#include <string>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"

// The one implementation of zun_nn_tensor.
//
// Ownership: the tensor frees storage().data (with delete[]) only while
// data_ownership() is set. It does not own its super or sub tensors. Each
// tensor also remembers which tensors list it (in either list), so that when it
// is destroyed it can drop itself from their lists and no link outlives it,
// even a link that was only made on one side. The tensor itself is deleted by the last port that
// lets go of it, or by whoever created it and never attached it.
class zun_nn_tensor_base : public zun_nn_tensor {
public:
    // Data type not set, shape not valid, no element size.
    zun_nn_tensor_base();
    // Copies name, shape and quantization, marks the shape valid and sets the
    // data type (with its element size); the rest of the storage stays zero.
    zun_nn_tensor_base(const std::string& name, zun_nn_data_type data_type, const zun_nn_tensor_shape& shape,
                       const zun_nn_quant& quant);
    ~zun_nn_tensor_base() override;

    zun_nn_tensor_base(const zun_nn_tensor_base&) = delete;
    zun_nn_tensor_base& operator=(const zun_nn_tensor_base&) = delete;

    std::string& name() override { return mName; }
    const std::string& name() const override { return mName; }
    zun_nn_tensor_shape& shape() override { return mShape; }
    const zun_nn_tensor_shape& shape() const override { return mShape; }
    bool& valid_shape() override { return mValidShape; }
    bool valid_shape() const override { return mValidShape; }
    zun_nn_quant& quantization() override { return mQuantization; }
    const zun_nn_quant& quantization() const override { return mQuantization; }
    int set_data_type(zun_nn_data_type data_type) override;
    zun_nn_data_type get_data_type() const override { return mDataType; }
    zun_nn_tensor_storage& storage() override { return mStorage; }
    const zun_nn_tensor_storage& storage() const override { return mStorage; }
    bool& data_ownership() override { return mDataOwnership; }
    bool data_ownership() const override { return mDataOwnership; }
    uint32_t& flag() override { return mFlag; }
    uint32_t flag() const override { return mFlag; }
    uint32_t& id() override { return mId; }
    uint32_t id() const override { return mId; }

    int add_super_tensor(zun_nn_tensor* tensor) override;
    int remove_super_tensor(zun_nn_tensor* tensor) override;
    int add_sub_tensor(zun_nn_tensor* tensor) override;
    int remove_sub_tensor(zun_nn_tensor* tensor) override;
    int get_super_tensors(zun_nn_tensor_list& list) const override;
    int get_sub_tensors(zun_nn_tensor_list& list) const override;
    uint32_t get_sub_tensor_count() const override;
    uint32_t get_super_tensor_count() const override;

    int rank() const override;
    int element_bitsize() const override;
    uint32_t num_elements() const override;
    bool is_const() const override;
    bool is_scalar() const override;
    bool has_one_element() const override;
    bool is_variable_buffer() const override;
    bool is_1d_tensor() const override;
    zun_nn_tensor* clone(bool shallow) const override;

    int add_ref() override;
    int remove_ref() override;
    int ref_count() const override { return mRefCount; }

    int alloc_storage() override;
    int free_storage() override;
    int save_to_file(const std::string& path) const override;
    int load_from_file(const std::string& path) override;

    int serialize(std::ostream& stream) override;
    // The tensor record; the bytes follow only when `with_data` is set and the
    // tensor has data.
    int serialize(std::ostream& stream, bool with_data);
    int deserialize(std::istream& stream, unsigned version) override;

    int destroy_and_delete() override;

    // The storage part of clone(): copies this tensor's whole storage block into
    // `copy` (which the factory made with this name, type, shape and
    // quantization) and, unless `shallow`, gives it its own copy of the bytes at
    // offset 0. `copy`'s ownership flag stays false when shallow or when this
    // tensor has no data. 1 when the bytes cannot be allocated (copy then keeps
    // no data).
    int copy_storage_to(zun_nn_tensor& copy, bool shallow) const;

    // Bytes and bits per element of a data type; false for a type not set.
    static bool element_size_of(zun_nn_data_type data_type, uint32_t& bytes, uint32_t& bits);

private:
    // Element count of the shape in 64 bits; false for a negative dimension.
    bool element_count(uint64_t& count) const;
    // True when `target` is `start` or one of the super tensors above it.
    static bool in_super_chain(const zun_nn_tensor* start, const zun_nn_tensor* target);
    void release_owned_data();
    // Bookkeeping of who lists whom; only between zun_nn_tensor_base objects.
    void note_listed_by(zun_nn_tensor_base* holder);
    void note_unlisted_by(const zun_nn_tensor_base* holder);
    void detach_links();

    std::string mName;
    zun_nn_data_type mDataType = ZUN_NN_DATA_TYPE_NOT_SET;
    zun_nn_tensor_shape mShape;
    zun_nn_quant mQuantization;
    zun_nn_tensor_storage mStorage;
    bool mDataOwnership = false;
    bool mValidShape = false;
    uint32_t mFlag = 0;
    uint32_t mId = 0;
    int32_t mRefCount = 0;
    zun_nn_tensor_list mSuperTensors;  // at most one entry
    zun_nn_tensor_list mSubTensors;    // no duplicates
    // Tensors whose super or sub list holds this one, once per holding entry.
    std::vector<zun_nn_tensor_base*> mListedBy;
};

#endif
