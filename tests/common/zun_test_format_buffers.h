#ifndef ZUN_TEST_FORMAT_BUFFERS_H
#define ZUN_TEST_FORMAT_BUFFERS_H

// Format buffers over test-owned bytes and formatting steps from the
// factory, for the weight-formatting tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_bytes.h"
#include "weight_format/ixo_data_format.h"
#include "weight_format/ixo_data_format_buffer.h"

namespace zun_test {

using bytes_t = std::vector<uint8_t>;

// The step of that code from the factory as class Step; null when the
// factory gives none or a step of another class.
template <class Step>
std::unique_ptr<Step> make_step(ixo_data_format_type type) {
    return ixo_data_format::create_as<Step>(type);
}

// "04 00 0a" as bytes.
inline bytes_t hex_bytes(const char* text) {
    const std::string s = zun_hex(text);
    return bytes_t(s.begin(), s.end());
}

// `a` followed by `b`.
inline bytes_t concat(bytes_t a, const bytes_t& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A buffer that borrows `bytes` (which must outlive it): len = bytes.size().
inline ixo_data_format_buffer borrow_buffer(bytes_t& bytes, std::vector<int32_t> shape, int32_t elem_size = 1,
                                            int32_t bit_width = 8) {
    ixo_data_format_buffer buffer;
    buffer.data = bytes.data();
    buffer.len = static_cast<uint32_t>(bytes.size());
    buffer.elem_size = elem_size;
    buffer.bit_width = bit_width;
    buffer.shape = std::move(shape);
    return buffer;
}

// A buffer of 8-bit elements that claims `len` bytes at `data` (which may be
// null) without holding them: for the refusals that must come before any
// byte is read.
inline ixo_data_format_buffer claimed_buffer(uint8_t* data, uint32_t len, std::vector<int32_t> shape) {
    ixo_data_format_buffer buffer;
    buffer.data = data;
    buffer.len = len;
    buffer.elem_size = 1;
    buffer.bit_width = 8;
    buffer.shape = std::move(shape);
    return buffer;
}

// The len bytes of a buffer (none without data).
inline bytes_t bytes_of(const ixo_data_format_buffer& buffer) {
    if (buffer.data == nullptr) {
        return {};
    }
    return bytes_t(buffer.data, buffer.data + buffer.len);
}

// The blob a builder holds (lent), as bytes; none when it holds none.
template <class Builder>
bytes_t blob_of(Builder& builder) {
    uint32_t size = 0;
    const uint8_t* blob = builder.get_result(size, false);
    return blob == nullptr ? bytes_t() : bytes_t(blob, blob + size);
}

// No data, every field zero and an empty shape, as a default buffer.
inline bool is_cleared(const ixo_data_format_buffer& b) {
    return b.data == nullptr && b.len == 0 && b.elem_size == 0 && b.bit_width == 0 && !b.is_signed && !b.interleaved &&
           !b.tiled && !b.inverted && b.compression == 0 && b.sliced == 0 && b.shape.empty();
}

// The step's output, lent.
inline ixo_data_format_buffer output_of(ixo_data_format& step) {
    ixo_data_format_buffer out;
    step.get_output(out, false);
    return out;
}

// n bytes with no short period, so that a run copied to the wrong place
// shows: a multiplicative hash of the position.
inline bytes_t varied_bytes(size_t n) {
    bytes_t bytes(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t x = static_cast<uint32_t>(i + 1) * 0x9E3779B1u;
        x ^= x >> 15;
        bytes[i] = static_cast<uint8_t>(x ^ (x >> 8));
    }
    return bytes;
}

// An input a step is to refuse: the shape and header fields it carries,
// whether it has data at all, and the len it claims (which may be shorter
// than the shape needs).
struct refused_input {
    std::vector<int32_t> shape;
    uint32_t len = 0;
    int32_t elem_size = 1;
    int32_t bit_width = 8;
    bool with_data = true;
    bool interleaved = false;
    uint32_t sliced = 0;
};

struct step_result {
    int status;
    std::string log;  // what the step wrote to standard output
};

// Runs `step` on `in`, logging at `level`.
inline step_result run_step(ixo_data_format& step, const ixo_data_format_buffer& in,
                            unsigned level = zun_nn_logging::LEVEL_ERROR) {
    step_result result{-1, ""};
    result.log = captured_log([&] { result.status = step.process(in); }, level);
    return result;
}

// Runs `step` on `input` over a pool of len bytes (at least one), logging
// at `level`.
inline step_result run_step(ixo_data_format& step, const refused_input& input,
                            unsigned level = zun_nn_logging::LEVEL_ERROR) {
    bytes_t pool(input.len > 0 ? input.len : 1, 0x5A);
    ixo_data_format_buffer in = borrow_buffer(pool, input.shape, input.elem_size, input.bit_width);
    in.len = input.len;
    in.interleaved = input.interleaved;
    in.sliced = input.sliced;
    if (!input.with_data) {
        in.data = nullptr;
    }
    return run_step(step, in, level);
}

}  // namespace zun_test

#endif
