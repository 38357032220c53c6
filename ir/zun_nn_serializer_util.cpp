/*
 * Converts numbers, strings, lists and quantization, padding and metadata records to and from a
 * little-endian binary stream. Public overloads go through small local helpers: values are encoded
 * into a byte buffer, and write_bytes and read_bytes turn stream errors into status codes.
 * Variable-length data carries a uint32 count in front, so a reader has to make its calls in the
 * order the writer made them. The stream's own fail state is the shared error state: once it is
 * set, later transfers return ZUN_NN_ERR_IO without logging again. Counts read from the stream are
 * not believed outright, and memory grows in bounded steps or after a length check.
 */
#include "ir/zun_nn_serializer_util.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <ios>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <streambuf>
#include <type_traits>

#include "ir/zun_nn_data_entry.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"

namespace {

// Elements are encoded and decoded through a stack buffer of this size.
constexpr std::size_t kChunkBytes = 8192;
// A container filled from the stream never runs further ahead of the bytes
// that actually arrived than this, whatever count the stream announced.
constexpr std::size_t kGrowBytes = std::size_t(1) << 20;

// Counts are stored as uint32, so 4294967295 is the largest one the format can hold. The constant
// is 64 bits wide so that comparing it with a size_t does not narrow either side.
constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

// ---- little-endian codec --------------------------------------------------

template <std::size_t W> struct uint_of;
// Maps a byte width to the unsigned type of that width. The general template has no definition, so
// a type of another size, such as a 16-byte long double, stops the build instead of being written
// in some accidental layout.
template <> struct uint_of<1> { using type = uint8_t; };
template <> struct uint_of<2> { using type = uint16_t; };
template <> struct uint_of<4> { using type = uint32_t; };
template <> struct uint_of<8> { using type = uint64_t; };

// Writes the value's bit pattern lowest byte first, whatever the byte order of the host. For
// example, uint32_t 0x01020304 becomes 04 03 02 01, and the float 1.0f, whose IEEE bits are
// 0x3F800000, becomes 00 00 80 3F.
template <typename T>
void encode(T value, unsigned char* out) {
    // bool is refused because its size and bit pattern are up to the platform; the bool overloads
    // go through uint8_t instead.
    static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value,
                  "plain numeric values only");
    using U = typename uint_of<sizeof(T)>::type;
    U bits;
    // memcpy takes over the bits of a float or signed value without converting the number and
    // without breaking the aliasing rules.
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[i] = static_cast<unsigned char>((bits >> (8 * i)) & 0xFFu);
    }
}

// Inverse of encode. The caller must supply sizeof(T) readable bytes; the input needs no alignment
// because it is taken byte by byte.
template <typename T>
T decode(const unsigned char* in) {
    static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value,
                  "plain numeric values only");
    using U = typename uint_of<sizeof(T)>::type;
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The byte is widened to U before the shift: shifting a plain int by 56 for an 8-byte
        // value would be undefined. The outer casts bring narrow types back from the int they are
        // promoted to.
        bits = static_cast<U>(bits | static_cast<U>(static_cast<U>(in[i]) << (8 * i)));
    }
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

// ---- stream access --------------------------------------------------------
// A caller may have armed the stream's exception mask; nothing is let out.

void set_failed(std::ios& stream, std::ios::iostate bits) {
    try {
        stream.setstate(bits);
    } catch (const std::exception&) {
        // The state is set before the stream throws.
    }
}

// Writes n bytes and judges the outcome by the stream's state, so an error raised as an exception
// and one raised as a flag give the same status. With n of 0 a healthy stream is left untouched
// and the result is success.
int write_bytes(std::ostream& stream, const void* src, std::size_t n) {
    // Remembered so that the error is logged by the call that met it first; later calls on the
    // failed stream return the same status silently.
    const bool was_ok = !stream.fail();
    if (was_ok && n != 0) {
        try {
            stream.write(static_cast<const char*>(src), static_cast<std::streamsize>(n));
        } catch (const std::exception&) {
            // An exception may come from the stream buffer or from the exception mask. Setting
            // badbit makes sure the check below sees a failure in either case.
            set_failed(stream, std::ios::badbit);
        }
    }
    if (stream.fail()) {
        if (was_ok) {
            zun_nn_logging::error("Serialized data: writing %zu bytes to the stream failed", n);
        }
        return ZUN_NN_ERR_IO;
    }
    return ZUN_NN_SUCCESS;
}

// Reads exactly n bytes; *got (when given) receives how many arrived.
int read_bytes(std::istream& stream, void* dst, std::size_t n, std::size_t* got = nullptr) {
    const bool was_ok = !stream.fail();
    std::size_t arrived = 0;
    if (was_ok && n != 0) {
        try {
            stream.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
        } catch (const std::exception&) {
            set_failed(stream, std::ios::failbit);
        }
        // gcount() is read even after an exception or a short read, so the caller learns how much
        // of the buffer holds real data.
        arrived = static_cast<std::size_t>(stream.gcount());
    }
    if (got != nullptr) {
        *got = arrived;
    }
    if (stream.fail() || arrived != n) {
        // Keeps the stream failed after a short read, so a record reader that goes on with its
        // next field gets an error and not bytes from the wrong place.
        set_failed(stream, std::ios::failbit);
        if (was_ok) {
            zun_nn_logging::error("Serialized data: stream ended after %zu of %zu bytes", arrived,
                                  n);
        }
        return ZUN_NN_ERR_IO;
    }
    return ZUN_NN_SUCCESS;
}

// Bytes left between the read position and the end, when the stream can tell
// (files and string streams); the read position is left where it was.
bool bytes_left(std::istream& stream, uint64_t* left) {
    std::streambuf* buf = stream.rdbuf();
    // A failed stream is reported as unable to tell its length, and *left is not written on any
    // path that returns false.
    if (buf == nullptr || stream.fail()) {
        return false;
    }
    const std::streambuf::pos_type bad(std::streambuf::off_type(-1));
    try {
        // The seeks go to the buffer directly. Unlike seekg(), they leave eofbit and the other
        // stream flags as they are, so measuring does not disturb the reads around it.
        const std::streambuf::pos_type cur = buf->pubseekoff(0, std::ios::cur, std::ios::in);
        if (cur == bad) {
            return false;
        }
        const std::streambuf::pos_type end = buf->pubseekoff(0, std::ios::end, std::ios::in);
        // The position is put back before the end value is looked at, so a failed end query does
        // not lose the place. If going back fails, the next read would start at an unknown offset,
        // hence badbit.
        if (buf->pubseekpos(cur, std::ios::in) == bad) {
            set_failed(stream, std::ios::badbit);
            return false;
        }
        if (end == bad) {
            return false;
        }
        // A position beyond the end gives a negative difference, which is reported as 0 bytes left
        // and not as a huge unsigned number.
        const std::streamoff diff = std::streamoff(end) - std::streamoff(cur);
        *left = diff > 0 ? static_cast<uint64_t>(diff) : 0;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The stream announced more than it holds: fail it as a short read would.
int announce_truncated(std::istream& stream, uint64_t needed, uint64_t left) {
    zun_nn_logging::error(
        "Serialized data: %llu bytes announced but only %llu left in the stream",
        static_cast<unsigned long long>(needed), static_cast<unsigned long long>(left));
    // These are the flags istream::read sets at a premature end, so callers need not tell the
    // early length check from a real short read.
    set_failed(stream, std::ios::eofbit | std::ios::failbit);
    return ZUN_NN_ERR_IO;
}

// How many elements of `width` bytes the next growth step may allocate: one
// more than a seekable stream still holds (so that a short stream still ends
// in a short read of whole elements first), or no limit when it cannot tell.
std::size_t step_limit(std::istream& stream, std::size_t width) {
    if (stream.fail()) {
        return 1;  // nothing more will arrive
    }
    uint64_t left = 0;
    if (!bytes_left(stream, &left)) {
        return std::numeric_limits<std::size_t>::max();
    }
    // With 10 bytes left and a width of 4 this gives 10 / 4 + 1 = 3 elements: the read asks for 12
    // bytes, gets 10, keeps 2 whole elements and fails. The added 1 also keeps the step above
    // zero, without which the growth loops would spin forever at the end of the stream.
    return static_cast<std::size_t>(std::min<uint64_t>(left / width + 1, kGrowBytes));
}

// Stores sizeof(T) bytes with no tag or count. The template argument fixes the stored width, which
// is why callers passing a size or a flag name the type explicitly.
template <typename T>
int write_scalar(std::ostream& stream, T value) {
    unsigned char bytes[sizeof(T)];
    encode(value, bytes);
    return write_bytes(stream, bytes, sizeof(T));
}

// Decodes after the whole value has arrived, so a failed read leaves `value` as it was.
template <typename T>
int read_scalar(std::istream& stream, T& value) {
    unsigned char bytes[sizeof(T)];
    ZUN_RETURN_IF_ERROR(read_bytes(stream, bytes, sizeof(T)));
    value = decode<T>(bytes);
    return ZUN_NN_SUCCESS;
}

// Writes the elements without a count; the caller has stored that already. `data` may be null when
// count is 0, as it is then not touched.
template <typename T>
int write_elements(std::ostream& stream, const T* data, std::size_t count) {
    // The buffer holds a whole number of elements for widths 1, 2, 4 and 8. For 4-byte values that
    // is 2048, so 5000 of them go out as 2048, 2048 and 904.
    constexpr std::size_t per_chunk = kChunkBytes / sizeof(T);
    unsigned char bytes[kChunkBytes];
    for (std::size_t done = 0; done < count;) {
        const std::size_t step = std::min(per_chunk, count - done);
        for (std::size_t i = 0; i < step; ++i) {
            encode(data[done + i], bytes + i * sizeof(T));
        }
        // A failure ends the loop at once; chunks already written stay in the stream.
        ZUN_RETURN_IF_ERROR(write_bytes(stream, bytes, step * sizeof(T)));
        done += step;
    }
    // For an empty array the loop does not run, so this is what reports a stream that had failed
    // before the call.
    return stream.fail() ? ZUN_NN_ERR_IO : ZUN_NN_SUCCESS;
}

// Reads count elements into dst; *complete receives how many were whole.
template <typename T>
int read_elements(std::istream& stream, T* dst, std::size_t count, std::size_t* complete) {
    constexpr std::size_t per_chunk = kChunkBytes / sizeof(T);
    unsigned char bytes[kChunkBytes];
    std::size_t done = 0;
    // Starting from the stream's state makes a read of zero elements on a failed stream an error
    // too, as in write_elements.
    int status = stream.fail() ? ZUN_NN_ERR_IO : ZUN_NN_SUCCESS;
    while (status == ZUN_NN_SUCCESS && done < count) {
        const std::size_t step = std::min(per_chunk, count - done);
        std::size_t got = 0;
        status = read_bytes(stream, bytes, step * sizeof(T), &got);
        // Rounds down to complete elements: 10 bytes of 4-byte values yield 2, and the 2 stray
        // bytes are dropped. Since read_bytes has then failed, the loop ends after these are
        // stored.
        const std::size_t whole = got / sizeof(T);
        for (std::size_t i = 0; i < whole; ++i) {
            dst[done + i] = decode<T>(bytes + i * sizeof(T));
        }
        done += whole;
    }
    *complete = done;
    return status;
}

// Appends count elements to `out`, growing it only as far as the bytes that
// arrived; on failure `out` keeps the whole elements read.
template <typename T>
int append_elements(std::istream& stream, std::vector<T>& out, std::size_t count) {
    // One step covers at most 1 MiB of elements, 262144 for a 4-byte type. A false count of four
    // billion thus costs one step of memory before the short read exposes it.
    constexpr std::size_t per_step = kGrowBytes / sizeof(T);
    for (std::size_t done = 0; done < count;) {
        const std::size_t step = std::min(std::min(per_step, count - done), step_limit(stream, sizeof(T)));
        // Appending starts at the current size, so existing elements stay. The data pointer is
        // taken after the resize because growing may move the storage.
        const std::size_t base = out.size();
        out.resize(base + step);
        std::size_t complete = 0;
        const int status = read_elements(stream, out.data() + base, step, &complete);
        if (status != ZUN_NN_SUCCESS) {
            // Cuts off the zero-filled elements that were added for data that did not arrive.
            out.resize(base + complete);
            return status;
        }
        done += step;
    }
    return stream.fail() ? ZUN_NN_ERR_IO : ZUN_NN_SUCCESS;
}

// The string counterpart of append_elements, for a width of 1. A byte is always a whole element,
// so on failure the string keeps exactly the bytes received.
int append_bytes(std::istream& stream, std::string& out, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t step = std::min(std::min(kGrowBytes, count - done), step_limit(stream, 1));
        const std::size_t base = out.size();
        out.resize(base + step);
        std::size_t got = 0;
        const int status = read_bytes(stream, &out[base], step, &got);
        if (status != ZUN_NN_SUCCESS) {
            out.resize(base + got);
            return status;
        }
        done += step;
    }
    return stream.fail() ? ZUN_NN_ERR_IO : ZUN_NN_SUCCESS;
}

// Runs a reader that grows containers; running out of memory is a failed read.
template <typename F>
int guarded(F&& read) {
    // Only the two exceptions that container growth raises for lack of room become a status;
    // others pass through. Whatever the reader stored in the caller's object before the exception
    // remains there.
    try {
        return read();
    } catch (const std::bad_alloc&) {
        zun_nn_logging::error("Serialized data: out of memory while reading");
        return ZUN_NN_ERR_IO;
    } catch (const std::length_error&) {
        zun_nn_logging::error("Serialized data: out of memory while reading");
        return ZUN_NN_ERR_IO;
    }
}

// The count a container of `size` elements is stored with.
int stored_count(std::size_t size, uint32_t* count) {
    // Checked before the cast, which would otherwise wrap: 4294967296 elements would be stored as
    // a count of 0. Callers run this before writing their count, so an oversized container is
    // refused without a stray prefix.
    if (size > kMaxCount) {
        zun_nn_logging::error("Serialized data: %zu elements do not fit a uint32 count", size);
        return ZUN_NN_ERR_INVALID;
    }
    *count = static_cast<uint32_t>(size);
    return ZUN_NN_SUCCESS;
}

}  // namespace

// ---- templates ------------------------------------------------------------

template <typename T>
int zun_nn_serializer_util::serialize_pod_array(std::ostream& stream, const T* data, uint32_t n) {
    // Null is accepted together with n of 0, which is what an empty vector's data() may return;
    // the record is then just a zero count.
    if (data == nullptr && n != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // The layout is a uint32 count followed by the elements. Two uint32_t values 1 and 2 take 12
    // bytes: 02 00 00 00, 01 00 00 00, 02 00 00 00.
    ZUN_RETURN_IF_ERROR(write_scalar<uint32_t>(stream, n));
    return write_elements(stream, data, n);
}

template <typename T>
int zun_nn_serializer_util::serialize_pod_vec(std::ostream& stream, const std::vector<T>& values) {
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(stored_count(values.size(), &count));
    return serialize_pod_array(stream, values.data(), count);
}

// Reads what serialize_pod_vec or serialize_pod_array wrote, since both use one layout.
template <typename T>
int zun_nn_serializer_util::deserialize_pod_vec(std::istream& stream, std::vector<T>& values) {
    // Cleared before the count is read, so old contents do not survive a failure. If the elements
    // break off later, the vector holds the whole ones that arrived.
    values.clear();
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(read_scalar(stream, count));
    return guarded([&] { return append_elements(stream, values, count); });
}

// Allocates the array it returns. On success with a nonzero count the caller owns `data` and must
// free it with delete[]; with a count of 0 or a failure `data` is null. A pointer passed in is
// overwritten without being freed.
template <typename T>
int zun_nn_serializer_util::deserialize_pod_array(std::istream& stream, T*& data, uint32_t* n) {
    data = nullptr;
    if (n != nullptr) {
        *n = 0;
    }
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(read_scalar(stream, count));
    if (n != nullptr) {
        *n = count;
    }
    if (count == 0) {
        return ZUN_NN_SUCCESS;
    }
    std::unique_ptr<T[]> array;
    const int status = guarded([&]() -> int {
        uint64_t left = 0;
        if (bytes_left(stream, &left)) {
            // Multiplied in 64 bits: the largest count of 8-byte elements needs about 34 GB, which
            // would wrap in 32 bits and slip past the comparison.
            const uint64_t needed = uint64_t(count) * sizeof(T);
            if (needed > left) {
                return announce_truncated(stream, needed, left);
            }
            // Reached once the stream is known to hold enough bytes, so the size of this
            // allocation is backed by real data.
            array.reset(new T[count]);
            std::size_t complete = 0;
            return read_elements(stream, array.get(), count, &complete);
        }
        // A stream that cannot tell its length: collect in bounded steps first.
        std::vector<T> collected;
        // The macro's return leaves the lambda, not the method, so the cleanup of *n below still
        // runs.
        ZUN_RETURN_IF_ERROR(append_elements(stream, collected, count));
        // The exact array is allocated after all elements have arrived. For a moment both copies
        // exist, so this path needs about twice the memory of the seekable one.
        array.reset(new T[count]);
        std::copy(collected.begin(), collected.end(), array.get());
        return ZUN_NN_SUCCESS;
    });
    if (status != ZUN_NN_SUCCESS) {
        // Never hand back a count without the array it describes.
        if (n != nullptr) {
            *n = 0;
        }
        return ZUN_NN_ERR_IO;
    }
    // Ownership passes to the caller here; on the error paths above, the unique_ptr frees the
    // array.
    data = array.release();
    return ZUN_NN_SUCCESS;
}

// Fills an array the caller provides. `capacity` goes in as the room available in elements and
// comes back as the stored count; it is unchanged when the count itself cannot be read.
template <typename T>
int zun_nn_serializer_util::deserialize_pod_into(std::istream& stream, T* data,
                                                 uint32_t* capacity) {
    if (capacity == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(read_scalar(stream, count));
    // Elements are left unread here, with the stream standing right after the count. With room for
    // 4 and 6 stored, *capacity becomes 6 and the array is not touched, so the caller can see the
    // size needed. A stored count of 0 also ends in ZUN_NN_ERR_INVALID.
    if (count == 0 || data == nullptr || count > *capacity) {
        if (count > *capacity) {
            zun_nn_logging::error("Serialized data: %u elements stored for an array of %u", count,
                                  *capacity);
        }
        *capacity = count;
        return ZUN_NN_ERR_INVALID;
    }
    std::size_t complete = 0;
    // Elements go straight into the caller's array, so a short read leaves its front part
    // overwritten.
    const int status = read_elements(stream, data, count, &complete);
    *capacity = count;
    return status;
}

// The template bodies live in this source file, so other sources can link against them just for
// the types instantiated below. A new element type needs its own line here, and its width must be
// one that uint_of knows.
#define ZUN_SERIALIZER_UTIL_INSTANTIATE(T)                                                        \
    template int zun_nn_serializer_util::serialize_pod_array<T>(std::ostream&, const T*,         \
                                                                uint32_t);                       \
    template int zun_nn_serializer_util::serialize_pod_vec<T>(std::ostream&,                     \
                                                              const std::vector<T>&);            \
    template int zun_nn_serializer_util::deserialize_pod_vec<T>(std::istream&, std::vector<T>&); \
    template int zun_nn_serializer_util::deserialize_pod_array<T>(std::istream&, T*&, uint32_t*); \
    template int zun_nn_serializer_util::deserialize_pod_into<T>(std::istream&, T*, uint32_t*);

ZUN_SERIALIZER_UTIL_INSTANTIATE(uint8_t)
ZUN_SERIALIZER_UTIL_INSTANTIATE(int8_t)
ZUN_SERIALIZER_UTIL_INSTANTIATE(uint32_t)
ZUN_SERIALIZER_UTIL_INSTANTIATE(int32_t)
ZUN_SERIALIZER_UTIL_INSTANTIATE(uint64_t)
ZUN_SERIALIZER_UTIL_INSTANTIATE(int64_t)
ZUN_SERIALIZER_UTIL_INSTANTIATE(float)
ZUN_SERIALIZER_UTIL_INSTANTIATE(double)

#undef ZUN_SERIALIZER_UTIL_INSTANTIATE

// ---- scalar writers and readers ---------------------------------------------

int zun_nn_serializer_util::serialize(std::ostream& stream, uint32_t value) {
    return write_scalar(stream, value);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, int32_t value) {
    return write_scalar(stream, value);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, float value) {
    return write_scalar(stream, value);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, uint64_t value) {
    return write_scalar(stream, value);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, int64_t value) {
    return write_scalar(stream, value);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, double value) {
    return write_scalar(stream, value);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, bool value) {
    // A bool takes one byte, 1 or 0, and does not depend on sizeof(bool).
    return write_scalar<uint8_t>(stream, value ? 1 : 0);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, uint8_t value) {
    return write_scalar(stream, value);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, int8_t value) {
    return write_scalar(stream, value);
}

int zun_nn_serializer_util::deserialize(std::istream& stream, uint32_t& value) {
    return read_scalar(stream, value);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, int32_t& value) {
    return read_scalar(stream, value);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, float& value) {
    return read_scalar(stream, value);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, uint64_t& value) {
    return read_scalar(stream, value);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, int64_t& value) {
    return read_scalar(stream, value);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, double& value) {
    return read_scalar(stream, value);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, bool& value) {
    uint8_t byte = 0;
    ZUN_RETURN_IF_ERROR(read_scalar(stream, byte));
    // A nonzero byte counts as true, not just the 1 that the writer produces.
    value = byte != 0;
    return ZUN_NN_SUCCESS;
}
int zun_nn_serializer_util::deserialize(std::istream& stream, uint8_t& value) {
    return read_scalar(stream, value);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, int8_t& value) {
    return read_scalar(stream, value);
}

// ---- strings ----------------------------------------------------------------

int zun_nn_serializer_util::serialize(std::ostream& stream, const std::string& value) {
    // The stored count includes the terminating NUL, so the longest string allowed is one byte
    // shorter than kMaxCount. With > in place of >=, a length of 4294967295 would give a count
    // that wraps to 0.
    if (value.size() >= kMaxCount) {
        zun_nn_logging::error("Serialized data: a string of %zu bytes is too long to store",
                              value.size());
        return ZUN_NN_ERR_INVALID;
    }
    // "abc" is stored as 04 00 00 00 61 62 63 00. An empty string still has a count of 1 and its
    // NUL.
    ZUN_RETURN_IF_ERROR(write_scalar<uint32_t>(stream, static_cast<uint32_t>(value.size() + 1)));
    // c_str() carries the terminating NUL right after the characters.
    return write_bytes(stream, value.c_str(), value.size() + 1);
}

int zun_nn_serializer_util::serialize(std::ostream& stream, const char* value) {
    // Refused before anything is written. Otherwise the layout equals that of the std::string
    // overload, so the same reader serves both.
    if (value == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::size_t length = std::strlen(value);
    if (length >= kMaxCount) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(write_scalar<uint32_t>(stream, static_cast<uint32_t>(length + 1)));
    return write_bytes(stream, value, length + 1);
}

int zun_nn_serializer_util::deserialize(std::istream& stream, std::string& value) {
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(read_scalar(stream, count));
    // The writers here store a count of at least 1, but 0 is accepted and read as an empty string.
    if (count == 0) {
        value.clear();
        return ZUN_NN_SUCCESS;
    }
    // Collected in a local string and swapped in at the end, so a string that breaks off leaves
    // the caller's value unchanged.
    std::string bytes;
    ZUN_RETURN_IF_ERROR(guarded([&] { return append_bytes(stream, bytes, count); }));
    // Only the characters before the first NUL count; bytes without one are
    // kept whole.
    const std::size_t nul = bytes.find('\0');
    if (nul != std::string::npos) {
        bytes.resize(nul);
    }
    value.swap(bytes);
    return ZUN_NN_SUCCESS;
}

// ---- lists and arrays ---------------------------------------------------------

int zun_nn_serializer_util::serialize(std::ostream& stream, const std::vector<int32_t>& values) {
    return serialize_pod_vec(stream, values);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, const std::vector<uint32_t>& values) {
    return serialize_pod_vec(stream, values);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, const std::vector<float>& values) {
    return serialize_pod_vec(stream, values);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, const std::vector<double>& values) {
    return serialize_pod_vec(stream, values);
}

int zun_nn_serializer_util::serialize(std::ostream& stream,
                                      const std::vector<std::string>& values) {
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(stored_count(values.size(), &count));
    ZUN_RETURN_IF_ERROR(write_scalar<uint32_t>(stream, count));
    int status = ZUN_NN_SUCCESS;
    for (const std::string& value : values) {
        // Statuses are combined with OR and the loop goes on, so a nonzero result may mix several
        // codes; test it against ZUN_NN_SUCCESS and not against one particular error.
        status |= serialize(stream, value);
    }
    return status;
}

int zun_nn_serializer_util::deserialize(std::istream& stream, std::vector<int32_t>& values) {
    return deserialize_pod_vec(stream, values);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, std::vector<uint32_t>& values) {
    return deserialize_pod_vec(stream, values);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, std::vector<float>& values) {
    return deserialize_pod_vec(stream, values);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, std::vector<double>& values) {
    return deserialize_pod_vec(stream, values);
}

int zun_nn_serializer_util::deserialize(std::istream& stream, std::vector<std::string>& values) {
    values.clear();
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(read_scalar(stream, count));
    // Appended one by one: every stored string takes at least its 4-byte
    // count, so the list never outgrows the stream.
    return guarded([&]() -> int {
        for (uint32_t i = 0; i < count; ++i) {
            std::string value;
            // A failure leaves the lambda at once; strings read before it stay in `values`, and
            // the broken one is dropped.
            ZUN_RETURN_IF_ERROR(deserialize(stream, value));
            values.push_back(std::move(value));
        }
        return ZUN_NN_SUCCESS;
    });
}

int zun_nn_serializer_util::serialize(std::ostream& stream, const uint8_t* data, uint32_t n) {
    return serialize_pod_array(stream, data, n);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, const uint32_t* data, uint32_t n) {
    return serialize_pod_array(stream, data, n);
}
int zun_nn_serializer_util::serialize(std::ostream& stream, const int32_t* data, uint32_t n) {
    return serialize_pod_array(stream, data, n);
}

// The pointer is taken by reference because a new array is allocated for it, which the caller then
// owns.
int zun_nn_serializer_util::deserialize(std::istream& stream, uint8_t*& data, uint32_t* n) {
    return deserialize_pod_array(stream, data, n);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, uint32_t*& data, uint32_t* n) {
    return deserialize_pod_array(stream, data, n);
}

// The pointer is taken by value because the array already belongs to the caller; `capacity` must
// hold its size on entry.
int zun_nn_serializer_util::deserialize(std::istream& stream, uint32_t* data, uint32_t* capacity) {
    return deserialize_pod_into(stream, data, capacity);
}
int zun_nn_serializer_util::deserialize(std::istream& stream, int32_t* data, uint32_t* capacity) {
    return deserialize_pod_into(stream, data, capacity);
}

// ---- records ------------------------------------------------------------------

int zun_nn_serializer_util::serialize(std::ostream& stream, const zun_nn_quant_tf& encoding) {
    // Six fields with no count or tag, so this order is the format and has to match the reader
    // below. The stored widths follow the field types: changing a type in zun_nn_quant_tf changes
    // the layout.
    ZUN_RETURN_IF_ERROR(write_scalar(stream, encoding.offset));
    ZUN_RETURN_IF_ERROR(write_scalar(stream, encoding.scale));
    ZUN_RETURN_IF_ERROR(write_scalar(stream, encoding.qmin));
    ZUN_RETURN_IF_ERROR(write_scalar(stream, encoding.qmax));
    ZUN_RETURN_IF_ERROR(write_scalar(stream, encoding.fmin));
    return write_scalar(stream, encoding.fmax);
}

int zun_nn_serializer_util::deserialize(std::istream& stream, zun_nn_quant_tf& encoding) {
    // Fields are read in place, so after a failure those before the break are new and the rest
    // keep their old values.
    ZUN_RETURN_IF_ERROR(read_scalar(stream, encoding.offset));
    ZUN_RETURN_IF_ERROR(read_scalar(stream, encoding.scale));
    ZUN_RETURN_IF_ERROR(read_scalar(stream, encoding.qmin));
    ZUN_RETURN_IF_ERROR(read_scalar(stream, encoding.qmax));
    ZUN_RETURN_IF_ERROR(read_scalar(stream, encoding.fmin));
    return read_scalar(stream, encoding.fmax);
}

int zun_nn_serializer_util::serialize(std::ostream& stream, const zun_nn_quant& quant) {
    uint32_t count = 0;
    // Worked out first, although it is stored after the encoding, so that too many channels are
    // refused before part of the record is written.
    ZUN_RETURN_IF_ERROR(stored_count(quant.channel_encodings.size(), &count));
    ZUN_RETURN_IF_ERROR(write_scalar(stream, static_cast<uint32_t>(quant.type)));
    ZUN_RETURN_IF_ERROR(write_scalar<uint8_t>(stream, quant.is_signed ? 1 : 0));
    ZUN_RETURN_IF_ERROR(write_scalar<uint8_t>(stream, quant.per_channel ? 1 : 0));
    ZUN_RETURN_IF_ERROR(serialize(stream, quant.encoding));
    ZUN_RETURN_IF_ERROR(write_scalar(stream, count));
    for (const zun_nn_quant_tf& encoding : quant.channel_encodings) {
        ZUN_RETURN_IF_ERROR(serialize(stream, encoding));
    }
    // The axis is present in the stream only for per-channel records. The reader relies on the
    // flag stored earlier to know whether to expect it.
    if (quant.per_channel) {
        return write_scalar(stream, quant.axis);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_serializer_util::deserialize(std::istream& stream, zun_nn_quant& quant) {
    // The type is stored only once the encoding after it has arrived.
    uint32_t type = 0;
    uint8_t is_signed = 0;
    uint8_t per_channel = 0;
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(read_scalar(stream, type));
    ZUN_RETURN_IF_ERROR(read_scalar(stream, is_signed));
    quant.is_signed = is_signed != 0;
    ZUN_RETURN_IF_ERROR(read_scalar(stream, per_channel));
    quant.per_channel = per_channel != 0;
    ZUN_RETURN_IF_ERROR(deserialize(stream, quant.encoding));
    // Going through int32_t restores negative enum values that the writer stored as uint32:
    // 4294967295 becomes -1 again.
    quant.type = static_cast<zun_nn_quant_type>(static_cast<int32_t>(type));
    ZUN_RETURN_IF_ERROR(read_scalar(stream, count));
    // Drops encodings from an earlier use of the object, since the loop below appends. They come
    // in one at a time, so a false count cannot cause a large allocation up front.
    quant.channel_encodings.clear();
    ZUN_RETURN_IF_ERROR(guarded([&]() -> int {
        for (uint32_t i = 0; i < count; ++i) {
            zun_nn_quant_tf encoding;
            ZUN_RETURN_IF_ERROR(deserialize(stream, encoding));
            quant.channel_encodings.push_back(encoding);
        }
        return ZUN_NN_SUCCESS;
    }));
    if (quant.per_channel) {
        return read_scalar(stream, quant.axis);
    }
    // With no axis stored, the field is reset so that a reused object does not keep one from its
    // former contents.
    quant.axis = -1;
    return ZUN_NN_SUCCESS;
}

int zun_nn_serializer_util::serialize(std::ostream& stream, const zun_nn_padding& padding) {
    return padding.serialize(stream);
}

int zun_nn_serializer_util::deserialize(std::istream& stream, zun_nn_padding& padding) {
    // The record reads itself, but guarded still wraps it so that running out of memory comes back
    // as a status, as with the other readers.
    return guarded([&] { return padding.deserialize(stream); });
}

namespace {

// The value slot of a metadata entry, by kind: how it is written and read.
struct data_entry_codec {
    // A pair of plain function pointers, which lets the table below be indexed by value type in
    // place of two parallel switches.
    int (*write)(std::ostream&, const zun_nn_data_store&);
    int (*read)(std::istream&, zun_nn_data_store&);
};

// The slot is a template argument, so the lambdas capture nothing and can convert to function
// pointers. The slot's type selects the serialize overload and with it the stored form. In the
// table below, order ties a kind to its slot, and a kind added to the enum without an initializer
// would get null pointers.
template <typename T, T zun_nn_data_store::*Slot>
data_entry_codec slot_codec() {
    return {[](std::ostream& stream, const zun_nn_data_store& store) {
                return zun_nn_serializer_util::serialize(stream, store.*Slot);
            },
            [](std::istream& stream, zun_nn_data_store& store) {
                return zun_nn_serializer_util::deserialize(stream, store.*Slot);
            }};
}

// Indexed by zun_nn_data_value_type.
const data_entry_codec kDataEntryCodecs[ZUN_NN_DATA_VALUE_TYPE_COUNT] = {
    slot_codec<uint32_t, &zun_nn_data_store::u32>(),
    slot_codec<int32_t, &zun_nn_data_store::i32>(),
    slot_codec<float, &zun_nn_data_store::f32>(),
    slot_codec<uint64_t, &zun_nn_data_store::bytes8>(),
    slot_codec<std::string, &zun_nn_data_store::str>(),
    slot_codec<std::vector<int32_t>, &zun_nn_data_store::i32_list>(),
    slot_codec<std::vector<uint32_t>, &zun_nn_data_store::u32_list>(),
    slot_codec<std::vector<float>, &zun_nn_data_store::f32_list>(),
    slot_codec<std::vector<double>, &zun_nn_data_store::f64_list>(),
    slot_codec<std::vector<std::string>, &zun_nn_data_store::str_list>(),
};

}  // namespace

int zun_nn_serializer_util::serialize(std::ostream& stream, const zun_nn_data_entry& entry) {
    ZUN_RETURN_IF_ERROR(serialize(stream, entry.name));
    ZUN_RETURN_IF_ERROR(write_scalar(stream, entry.value_type));
    // An entry of unknown type is stored as name and type alone and still counts as success. The
    // reader stops at the same point, so the next entry begins where it expects.
    if (!entry.has_known_type()) {
        return ZUN_NN_SUCCESS;
    }
    // value_type is used as a table index, so the type check above has to come first.
    return kDataEntryCodecs[entry.value_type].write(stream, entry.value);
}

int zun_nn_serializer_util::deserialize(std::istream& stream, zun_nn_data_entry& entry) {
    ZUN_RETURN_IF_ERROR(deserialize(stream, entry.name));
    ZUN_RETURN_IF_ERROR(read_scalar(stream, entry.value_type));
    // The type comes from the stream and may be any number, so it is checked before it selects a
    // codec. The entry's value is then left as it was.
    if (!entry.has_known_type()) {
        return ZUN_NN_SUCCESS;
    }
    return kDataEntryCodecs[entry.value_type].read(stream, entry.value);
}

int zun_nn_serializer_util::serialize(std::ostream& stream,
                                      const std::vector<zun_nn_data_entry>& entries) {
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(stored_count(entries.size(), &count));
    ZUN_RETURN_IF_ERROR(write_scalar(stream, count));
    for (const zun_nn_data_entry& entry : entries) {
        // Stops at the first failure, unlike the string list, which carries on and combines the
        // statuses.
        ZUN_RETURN_IF_ERROR(serialize(stream, entry));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_serializer_util::deserialize(std::istream& stream,
                                        std::vector<zun_nn_data_entry>& entries) {
    entries.clear();
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(read_scalar(stream, count));
    // Appended one by one: every stored entry takes at least eight bytes, so
    // the list never outgrows the stream.
    return guarded([&]() -> int {
        for (uint32_t i = 0; i < count; ++i) {
            // A fresh entry for each round keeps value slots filled by one entry from showing up
            // in the next, as reading sets just the slot of the stored type.
            zun_nn_data_entry entry;
            const int status = deserialize(stream, entry);
            // The incomplete entry is discarded, while the complete ones before it stay in the
            // list.
            if (status != ZUN_NN_SUCCESS) {
                return status;
            }
            entries.push_back(std::move(entry));
        }
        return ZUN_NN_SUCCESS;
    });
}

bool zun_nn_serializer_util::remaining_bytes(std::istream& stream, uint64_t* left) {
    // Returns false for a null `left`, for a failed stream and for one that cannot seek, so false
    // means the length is unknown and not that the stream is empty.
    return left != nullptr && bytes_left(stream, left);
}
