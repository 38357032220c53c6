#ifndef ZUN_NN_TENSOR_READER_H
#define ZUN_NN_TENSOR_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class zun_nn_tensor;
class zun_nn_quant;

// Reads single stored elements and the real range of a record, for the
// transforms of every layer that judge a rewrite by the values a tensor
// holds or may hold. Static operations only; never instantiated.
class zun_nn_tensor_reader {
public:
    zun_nn_tensor_reader() = delete;

    // Element `index` (in storage order, from the storage's byte offset) of
    // an integer tensor of at most 32 bits, widened (the 4-bit types occupy
    // one byte); 2 for another data type, 5 when the block does not hold the
    // whole element. `value` is written on success only.
    static int read_integer_at(const zun_nn_tensor& tensor, size_t index, int64_t& value);
    // The same for a FLOAT32 tensor.
    static int read_float_at(const zun_nn_tensor& tensor, size_t index, float& value);
    // Hands `visit` every element of an integer tensor as read_integer_at
    // reads it, in storage order, in one pass over the block; false (and no
    // call) for another data type or a block that does not hold every
    // element.
    template <typename Visit>
    static bool visit_integers(const zun_nn_tensor& tensor, Visit&& visit) {
        uint32_t bytes = 0;
        bool is_signed = false;
        const uint8_t* at = nullptr;
        size_t count = 0;
        if (!integer_block(tensor, bytes, is_signed, at, count)) {
            return false;
        }
        switch (bytes) {
        case 1:
            return is_signed ? visit_as<int8_t>(at, count, visit) : visit_as<uint8_t>(at, count, visit);
        case 2:
            return is_signed ? visit_as<int16_t>(at, count, visit) : visit_as<uint16_t>(at, count, visit);
        default:
            return is_signed ? visit_as<int32_t>(at, count, visit) : visit_as<uint32_t>(at, count, visit);
        }
    }

    // The real range (qmin + offset) x scale .. (qmax + offset) x scale of a
    // per-tensor record; false for an unquantized or per-channel record, a
    // scale that is not positive and finite, or a grid whose qmax lies below
    // its qmin.
    static bool record_range(const zun_nn_quant& quant, double& low, double& high);
    // The real range of a tensor's per-tensor record (record_range); every
    // value for an unquantized tensor; false where none can be read.
    static bool tensor_range(const zun_nn_tensor& tensor, double& low, double& high);

private:
    // The stored layout and block of an integer tensor that holds every
    // element; false otherwise.
    static bool integer_block(const zun_nn_tensor& tensor, uint32_t& bytes, bool& is_signed, const uint8_t*& at,
                              size_t& count);
    // Little-endian storage, as every target the library builds for.
    template <typename T, typename Visit>
    static bool visit_as(const uint8_t* at, size_t count, Visit& visit) {
        for (size_t i = 0; i < count; ++i) {
            T value;
            std::memcpy(&value, at + i * sizeof(T), sizeof(T));
            visit(static_cast<int64_t>(value));
        }
        return true;
    }
};

#endif // ZUN_NN_TENSOR_READER_H
