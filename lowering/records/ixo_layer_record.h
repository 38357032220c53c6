#ifndef IXO_LAYER_RECORD_H
#define IXO_LAYER_RECORD_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <type_traits>

#include "lowering/records/ixo_op_layer_offline.h"

// The storage of one accelerator layer record: a zero-filled block that starts
// with the common header and holds the layer's body after it. Most layer kinds
// have a fixed body, described by a plain struct whose first member is
// `ixo_op_layer_offline header`; a few grow with their input (the slice layer's
// blocks), and their bytes past the struct are written with put().
//
// The record owns its block; moving it hands the block over without moving
// the bytes, so pointers into it stay valid. The model writer copies exactly
// the header's `size` bytes (write()).
class ixo_layer_record {
public:
    ixo_layer_record() = default;
    ixo_layer_record(ixo_layer_record&& other) noexcept;
    ixo_layer_record& operator=(ixo_layer_record&& other) noexcept;
    ixo_layer_record(const ixo_layer_record&) = delete;
    ixo_layer_record& operator=(const ixo_layer_record&) = delete;
    ~ixo_layer_record() = default;

    // Replaces the block by a zero-filled one of max(sizeof(Layer), bytes)
    // bytes that holds a Layer at its start; returns that Layer. Null, and the
    // record left empty, when memory runs out.
    template <class Layer>
    Layer* create(size_t bytes = 0) {
        static_assert(std::is_standard_layout<Layer>::value && std::is_trivially_copyable<Layer>::value,
                      "a layer record is plain data");
        static_assert(offsetof(Layer, header) == 0, "a layer record starts with its common header");
        reset();
        if (!allocate(std::max(sizeof(Layer), bytes))) {
            return nullptr;
        }
        Layer* layer = new (mWords.get()) Layer();
        mHeader = &layer->header;
        return layer;
    }

    // Frees the block; the record is empty afterwards.
    void reset();

    explicit operator bool() const { return mHeader != nullptr; }
    // The common header; null while empty.
    ixo_op_layer_offline* header() const { return mHeader; }
    // Bytes of the block (0 while empty).
    size_t capacity() const { return mBytes; }

    // Writes `value`'s bytes at byte `at` of the block; false, nothing
    // written, when they would not fit.
    template <class T>
    bool put(size_t at, const T& value) {
        static_assert(std::is_trivially_copyable<T>::value, "only plain values go into a record");
        if (mHeader == nullptr || at > mBytes || sizeof(T) > mBytes - at) {
            return false;
        }
        std::memcpy(reinterpret_cast<unsigned char*>(mWords.get()) + at, &value, sizeof(T));
        return true;
    }

    // Writes the header's `size` bytes. 5 while empty or for a `size` beyond
    // the block; 3 when the stream fails.
    int write(std::ostream& stream) const;

private:
    bool allocate(size_t bytes);

    // Whole 64-bit words keep every field of a layer aligned.
    std::unique_ptr<uint64_t[]> mWords;
    size_t mBytes = 0;
    ixo_op_layer_offline* mHeader = nullptr;
};

#endif
