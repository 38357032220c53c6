#ifndef ZUN_NN_SERIALIZER_UTIL_H
#define ZUN_NN_SERIALIZER_UTIL_H

// The primitive encodings every record of the binary graph format is built
// from. All values are little-endian, packed, exactly as wide as their type:
//
//   uint32, int32, float32           4 bytes
//   uint64, int64, double            8 bytes
//   bool, uint8, int8                1 byte (bool: 0 or 1)
//   string                           uint32 n = length + 1, then the n bytes:
//                                    the characters and a terminating NUL
//   list / array of T                uint32 count, then count x sizeof(T) bytes
//   list of strings                  uint32 count, then count strings
//
// Every operation returns a status: ZUN_NN_SUCCESS, ZUN_NN_ERR_IO when the
// stream is (or becomes) failed or ends early, ZUN_NN_ERR_INVALID for a null
// pointer with a non-zero count, a value that cannot be encoded, or malformed
// data. Composite records OR the statuses of their pieces.
//
// Everything read comes from a file and is untrusted: no count or length read
// from the stream is used to size an allocation before the bytes it announces
// are known to be there. Vectors and strings grow in bounded chunks as the bytes
// arrive; the allocating array readers check the count against the bytes left
// in a seekable stream (and fall back to chunks otherwise). A count that runs
// past the end of the stream fails with ZUN_NN_ERR_IO and leaves the stream in
// the failed state (eof + fail), exactly as a short read would.
//
// Overload notes for callers:
// - Pass values at their stored width. Enumerations promote to int32_t; size_t
//   is uint64_t on LP64 targets and stores 8 bytes, so cast counts to uint32_t.
//   Pointers other than C strings are refused at compile time (they would
//   otherwise convert to bool).
// - For an lvalue `uint32_t* p`, deserialize(stream, p, &n) is ambiguous between
//   the allocating reader and the reader into a caller's array. Call
//   deserialize_pod_array<uint32_t> (allocating) or deserialize_pod_into<uint32_t>
//   (caller's array) by name; an array or `vec.data()` picks the latter.
//
// Templates are instantiated for uint8_t, int8_t, uint32_t, int32_t, uint64_t,
// int64_t, float and double.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

class zun_nn_data_entry;
class zun_nn_quant;
struct zun_nn_padding;
struct zun_nn_quant_tf;

class zun_nn_serializer_util {
public:
    // ---- writers ----------------------------------------------------------
    static int serialize(std::ostream& stream, uint32_t value);
    static int serialize(std::ostream& stream, int32_t value);
    static int serialize(std::ostream& stream, float value);
    static int serialize(std::ostream& stream, uint64_t value);
    static int serialize(std::ostream& stream, int64_t value);
    static int serialize(std::ostream& stream, double value);
    static int serialize(std::ostream& stream, bool value);
    static int serialize(std::ostream& stream, uint8_t value);
    static int serialize(std::ostream& stream, int8_t value);

    // A string longer than a uint32 count can describe gives ZUN_NN_ERR_INVALID
    // and writes nothing. Embedded NULs are written as they are; the reader
    // keeps only the characters before the first NUL.
    static int serialize(std::ostream& stream, const std::string& value);
    // Same encoding for a C string; keeps a string literal from binding to the
    // bool overload. Null gives ZUN_NN_ERR_INVALID and writes nothing.
    static int serialize(std::ostream& stream, const char* value);
    // Any other pointer would silently convert to bool and store one byte.
    template <typename T>
    static int serialize(std::ostream& stream, const T* value) = delete;

    // Lists: count, then the elements; a write failure stops with ZUN_NN_ERR_IO.
    static int serialize(std::ostream& stream, const std::vector<int32_t>& values);
    static int serialize(std::ostream& stream, const std::vector<uint32_t>& values);
    static int serialize(std::ostream& stream, const std::vector<float>& values);
    static int serialize(std::ostream& stream, const std::vector<double>& values);
    // Writes every string and ORs their statuses.
    static int serialize(std::ostream& stream, const std::vector<std::string>& values);

    // Arrays: n, then n elements. A null pointer with n != 0 gives
    // ZUN_NN_ERR_INVALID and writes nothing.
    static int serialize(std::ostream& stream, const uint8_t* data, uint32_t n);
    static int serialize(std::ostream& stream, const uint32_t* data, uint32_t n);
    static int serialize(std::ostream& stream, const int32_t* data, uint32_t n);

    template <typename T>
    static int serialize_pod_vec(std::ostream& stream, const std::vector<T>& values);
    template <typename T>
    static int serialize_pod_array(std::ostream& stream, const T* data, uint32_t n);

    // ---- readers ----------------------------------------------------------
    // A failed scalar read leaves `value` unchanged. A stored bool byte other
    // than 0 reads as true.
    static int deserialize(std::istream& stream, uint32_t& value);
    static int deserialize(std::istream& stream, int32_t& value);
    static int deserialize(std::istream& stream, float& value);
    static int deserialize(std::istream& stream, uint64_t& value);
    static int deserialize(std::istream& stream, int64_t& value);
    static int deserialize(std::istream& stream, double& value);
    static int deserialize(std::istream& stream, bool& value);
    static int deserialize(std::istream& stream, uint8_t& value);
    static int deserialize(std::istream& stream, int8_t& value);

    // Reads the count n and the n bytes, and keeps the characters before the
    // first NUL (all n when there is none). n == 0 gives an empty string. On a
    // failure `value` is unchanged.
    static int deserialize(std::istream& stream, std::string& value);

    // Lists: emptied, then filled with the elements read. A failed element
    // ends the read; the elements before it are kept.
    static int deserialize(std::istream& stream, std::vector<int32_t>& values);
    static int deserialize(std::istream& stream, std::vector<uint32_t>& values);
    static int deserialize(std::istream& stream, std::vector<float>& values);
    static int deserialize(std::istream& stream, std::vector<double>& values);
    // A failing string ends the read with its status (ZUN_NN_ERR_IO); the
    // strings before it are kept.
    static int deserialize(std::istream& stream, std::vector<std::string>& values);

    // Allocating readers: `data` receives a new[] array of *n elements that the
    // caller owns (release with delete[]). Count 0 gives null and 0. Any
    // failure gives null, *n = 0 and ZUN_NN_ERR_IO. `n` may be null.
    static int deserialize(std::istream& stream, uint8_t*& data, uint32_t* n);
    static int deserialize(std::istream& stream, uint32_t*& data, uint32_t* n);

    // Readers into the caller's array of *capacity elements. A stored count
    // of 0, a null `data` or a count above *capacity gives ZUN_NN_ERR_INVALID
    // with the stored count in *capacity and nothing more read. Otherwise the
    // elements are read, *capacity becomes the count, and the result is 0 or
    // ZUN_NN_ERR_IO. A null `capacity` gives ZUN_NN_ERR_INVALID before any read.
    static int deserialize(std::istream& stream, uint32_t* data, uint32_t* capacity);
    static int deserialize(std::istream& stream, int32_t* data, uint32_t* capacity);

    template <typename T>
    static int deserialize_pod_vec(std::istream& stream, std::vector<T>& values);
    template <typename T>
    static int deserialize_pod_array(std::istream& stream, T*& data, uint32_t* n);
    template <typename T>
    static int deserialize_pod_into(std::istream& stream, T* data, uint32_t* capacity);

    // ---- records shared by the graph, tensor and property records ---------
    // Composite records stop at their first failing piece and return its
    // status. Readers fill the value in place; after a failure it holds what
    // was read up to that point.

    // Quantization encoding, 32 bytes: int32 offset, float32 scale, int64 qmin,
    // int64 qmax, float32 fmin, float32 fmax.
    static int serialize(std::ostream& stream, const zun_nn_quant_tf& encoding);
    static int deserialize(std::istream& stream, zun_nn_quant_tf& encoding);

    // Quantization record: uint32 type, uint8 is_signed, uint8 per_channel, the
    // encoding, uint32 channel count n, n encodings, and int32 axis only when
    // per_channel is set (42 bytes per-tensor, 42 + 32 n + 4 per-channel). A
    // per-tensor record reads back with axis -1. The channel encodings are
    // appended as they arrive, so a count running past the end of the stream
    // costs no more memory than the bytes that are there.
    static int serialize(std::ostream& stream, const zun_nn_quant& quant);
    static int deserialize(std::istream& stream, zun_nn_quant& quant);

    // Padding record (zun_nn_padding's own layout): uint32 type, float32 value,
    // uint32 mode, uint32 pair count n, n pairs of int32 (before, after).
    static int serialize(std::ostream& stream, const zun_nn_padding& padding);
    static int deserialize(std::istream& stream, zun_nn_padding& padding);

    // Metadata entry: string name, uint32 value_type, then the slot that the
    // type names (0 uint32, 1 int32, 2 float32, 3 8 bytes, 4 string, 5 list of
    // int32, 6 list of uint32, 7 list of float32, 8 list of double, 9 list of
    // strings); any other type stores nothing.
    static int serialize(std::ostream& stream, const zun_nn_data_entry& entry);
    static int deserialize(std::istream& stream, zun_nn_data_entry& entry);
    // uint32 count, then the entries. The reader replaces the list.
    static int serialize(std::ostream& stream, const std::vector<zun_nn_data_entry>& entries);
    static int deserialize(std::istream& stream, std::vector<zun_nn_data_entry>& entries);

    // ---- stream inspection --------------------------------------------------
    // Bytes between the read position and the end of a seekable stream (the
    // position is left unchanged); false when the stream cannot tell.
    static bool remaining_bytes(std::istream& stream, uint64_t* left);
};

#endif
