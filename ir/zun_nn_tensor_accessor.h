#ifndef ZUN_NN_TENSOR_ACCESSOR_H
#define ZUN_NN_TENSOR_ACCESSOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_idx.h"

// A typed view on one tensor's elements by logical position. Positions are
// always given in the order of the tensor's shape; the strides follow the
// dimension order of the storage layout, so a tensor stored channels-innermost
// is read and written by the same coordinates as a row-major one.
//
// The accessor does not look at the tensor's data type: the caller picks T,
// whose width must be the storage's element size (signed and unsigned types of
// one width may alias each other; four-bit data is one element per byte). It
// neither owns the tensor nor keeps it alive: the storage must outlive every
// pointer a lookup hands out.
//
// Lookups return a pointer to a non-const element, or null for a position that
// is not inside the tensor; no lookup reaches past the storage's byte_size.
// Instances: unsigned/signed char, short, int, long, float and double.
template <typename T>
class zun_nn_tensor_accessor {
public:
    zun_nn_tensor_accessor() = default;
    zun_nn_tensor_accessor(const zun_nn_tensor_accessor&) = default;
    zun_nn_tensor_accessor& operator=(const zun_nn_tensor_accessor&) = default;
    virtual ~zun_nn_tensor_accessor() = default;

    // Binds the accessor to `t`.
    //  - null, or a tensor without data: 0, the accessor is unchanged;
    //  - a layout order without one entry per dimension, or with an entry
    //    outside 0 .. rank-1: 5;
    //  - a non-scalar with an empty shape, or an element size of 0: 5;
    //  - an element size other than sizeof(T), or byte_size / element_bytes
    //    other than the element count the shape implies: 4.
    // Lookups after a failed binding give null.
    int set_tensor(const zun_nn_tensor* t) {
        if (t == nullptr || t->storage().data == nullptr) {
            return ZUN_NN_SUCCESS;
        }
        const zun_nn_tensor_storage& storage = t->storage();
        mTensor = t;
        mShape = t->shape();
        // Until the binding is complete no lookup may succeed.
        mData = nullptr;
        mCount = 0;
        mLimit = 0;
        if (mShape.size() != storage.layout.order.size()) {
            return ZUN_NN_ERR_INVALID;
        }
        for (int32_t d : storage.layout.order) {
            // Orders come from graph files too; each one indexes the strides.
            if (d < 0 || static_cast<size_t>(d) >= mShape.size()) {
                return ZUN_NN_ERR_INVALID;
            }
        }
        if (t->is_scalar()) {
            mRank = 0;
            if (storage.element_bytes != 0 && storage.element_bytes != sizeof(T)) {
                return ZUN_NN_ERR_SIZE;
            }
        } else {
            mRank = static_cast<int32_t>(mShape.size());
            mStrides.assign(mShape.size(), 0);
            if (mRank == 0) {
                return ZUN_NN_ERR_INVALID;
            }
            uint32_t product = 1;
            for (size_t k = storage.layout.order.size(); k-- > 0;) {
                const int32_t d = storage.layout.order[k];
                mStrides[d] = static_cast<int32_t>(product);
                product *= static_cast<uint32_t>(mShape[d]);
            }
            if (storage.element_bytes == 0) {
                return ZUN_NN_ERR_INVALID;
            }
            if (storage.element_bytes != sizeof(T) || storage.byte_size / storage.element_bytes != product) {
                return ZUN_NN_ERR_SIZE;
            }
        }
        mData = reinterpret_cast<T*>(storage.data + storage.byte_offset);
        mCount = t->num_elements();
        mLimit = storage.byte_size / sizeof(T);
        return ZUN_NN_SUCCESS;
    }

    T* ptr() const { return mData; }

    T* ptr(int a) const {
        if (mRank != 1 || !inside(a, 0)) {
            return nullptr;
        }
        return at(static_cast<uint32_t>(a) * static_cast<uint32_t>(mStrides[0]));
    }

    T* ptr(int a, int b) const {
        if (mRank != 2 || !inside(a, 0) || !inside(b, 1)) {
            return nullptr;
        }
        return at(static_cast<uint32_t>(a) * static_cast<uint32_t>(mStrides[0]) +
                  static_cast<uint32_t>(b) * static_cast<uint32_t>(mStrides[1]));
    }

    T* ptr(int a, int b, int c) const {
        if (mRank != 3 || !inside(a, 0) || !inside(b, 1) || !inside(c, 2)) {
            return nullptr;
        }
        return at(static_cast<uint32_t>(a) * static_cast<uint32_t>(mStrides[0]) +
                  static_cast<uint32_t>(b) * static_cast<uint32_t>(mStrides[1]) +
                  static_cast<uint32_t>(c) * static_cast<uint32_t>(mStrides[2]));
    }

    T* ptr(int a, int b, int c, int d) const {
        if (mRank != 4 || !inside(a, 0) || !inside(b, 1) || !inside(c, 2) || !inside(d, 3)) {
            return nullptr;
        }
        return at(static_cast<uint32_t>(a) * static_cast<uint32_t>(mStrides[0]) +
                  static_cast<uint32_t>(b) * static_cast<uint32_t>(mStrides[1]) +
                  static_cast<uint32_t>(c) * static_cast<uint32_t>(mStrides[2]) +
                  static_cast<uint32_t>(d) * static_cast<uint32_t>(mStrides[3]));
    }

    // One coordinate per dimension; an empty list on a scalar gives the data.
    T* ptr(const std::vector<int>& coords) const {
        if (coords.size() != static_cast<size_t>(mRank)) {
            return nullptr;
        }
        uint32_t offset = 0;
        for (size_t i = 0; i < coords.size(); ++i) {
            if (!inside(coords[i], i)) {
                return nullptr;
            }
            offset += static_cast<uint32_t>(coords[i]) * static_cast<uint32_t>(mStrides[i]);
        }
        return at(offset);
    }

    // The index must be valid over its own shape and have the accessor's rank.
    T* ptr(const zun_nn_tensor_idx& index) const {
        const std::vector<uint32_t>& position = index.index();
        if (position.size() != static_cast<size_t>(mRank) || !index.validate()) {
            return nullptr;
        }
        uint32_t offset = 0;
        for (size_t i = 0; i < position.size(); ++i) {
            offset += position[i] * static_cast<uint32_t>(mStrides[i]);
        }
        return at(offset);
    }

    // What the binding took over (for diagnostics and tests).
    const zun_nn_tensor* tensor() const { return mTensor; }
    const std::vector<int32_t>& strides() const { return mStrides; }
    const std::vector<int32_t>& shape() const { return mShape; }
    uint32_t count() const { return mCount; }
    int32_t rank() const { return mRank; }

private:
    bool inside(int coord, size_t dim) const { return coord >= 0 && coord < mShape[dim]; }

    // The offset must lie inside the tensor's element count and inside the
    // bytes the storage says it holds (they agree for every well-formed layout).
    T* at(uint32_t offset) const {
        if (mData == nullptr || offset >= mCount || offset >= mLimit) {
            return nullptr;
        }
        return mData + offset;
    }

    const zun_nn_tensor* mTensor = nullptr;
    std::vector<int32_t> mStrides;
    std::vector<int32_t> mShape;
    uint32_t mCount = 0;
    int32_t mRank = 0;
    T* mData = nullptr;
    uint32_t mLimit = 0;  // whole elements inside byte_size
};

extern template class zun_nn_tensor_accessor<unsigned char>;
extern template class zun_nn_tensor_accessor<signed char>;
extern template class zun_nn_tensor_accessor<unsigned short>;
extern template class zun_nn_tensor_accessor<short>;
extern template class zun_nn_tensor_accessor<unsigned int>;
extern template class zun_nn_tensor_accessor<int>;
extern template class zun_nn_tensor_accessor<float>;
extern template class zun_nn_tensor_accessor<unsigned long>;
extern template class zun_nn_tensor_accessor<long>;
extern template class zun_nn_tensor_accessor<double>;

#endif
