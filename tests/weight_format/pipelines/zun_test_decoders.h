#ifndef ZUN_TEST_DECODERS_H
#define ZUN_TEST_DECODERS_H

// Helpers of the weight decoder tests: weights of a chosen bit width, the
// formatted form a pipeline or a hand-built run of steps makes of them, and
// a decode that hands back the plain bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/weight_format/pipelines/zun_test_pipelines.h"
#include "weight_format/ixo_data_pipeline.h"

namespace zun_test {

// n bytes of weights of `bits` bits, one element per byte (two per element
// of 16 bits): mostly zero with small values between, so that both codecs
// find something to shrink, and every byte of a 4-bit weight within 0..15
// (packing keeps the low four bits). Fixed for every n.
inline bytes_t small_weights(size_t n, int bits) {
    bytes_t bytes = varied_bytes(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t v = bytes[i];
        bytes[i] = (v & 3u) == 0 ? 0 : static_cast<uint8_t>(v >> 2);
        if (bits == 4) {
            bytes[i] &= 0x0Fu;
        }
    }
    return bytes;
}

// The element size in bytes of data of `bits` bits as the pipelines hold it.
inline int32_t elem_size_of(int bits) { return bits > 8 ? 2 : 1; }

// A buffer borrowing `bytes` with the element description of `bits`.
inline ixo_data_format_buffer weight_buffer(bytes_t& bytes, std::vector<int32_t> shape, int bits) {
    return borrow_buffer(bytes, std::move(shape), elem_size_of(bits), bits);
}

// The pipeline's result record (lent) with its bytes copied into `blob`, and
// the record made to borrow them, so that it outlives the pipeline.
inline ixo_data_format_buffer formatted_copy(ixo_data_pipeline& pipeline, bytes_t& blob) {
    ixo_data_format_buffer record = result_of(pipeline);
    blob = bytes_of(record);
    record.data = blob.data();
    return record;
}

// `record` (marks and shape) over other bytes.
inline ixo_data_format_buffer with_bytes(ixo_data_format_buffer record, bytes_t& bytes) {
    record.data = bytes.data();
    record.len = static_cast<uint32_t>(bytes.size());
    return record;
}

struct decode_run {
    int status = -1;
    bytes_t bytes;               // the result's bytes after success
    ixo_data_format_buffer out;  // its record; data no longer valid
    std::string log;             // what went to standard output
};

// A decoder of `type` from the factory, run once on `formatted`.
inline decode_run decode_with(ixo_data_pipeline& decoder, const ixo_data_format_buffer& formatted) {
    decode_run run;
    run.log = captured_log([&] { run.status = decoder.process(formatted); });
    if (run.status == ZUN_NN_SUCCESS) {
        run.out = result_of(decoder);
        run.bytes = bytes_of(run.out);
    }
    return run;
}

inline decode_run decode(ixo_data_pipeline_type type, const ixo_data_format_buffer& formatted) {
    std::unique_ptr<ixo_data_pipeline> decoder(ixo_data_pipeline::create(type));
    if (decoder == nullptr) {
        ADD_FAILURE() << "no decoder of type " << type;
        return {};
    }
    return decode_with(*decoder, formatted);
}

// The lengths below blob.size() at which `decoder` still decodes the first
// bytes of `blob` as `record` describes them (each cut held in an array of
// exactly that many bytes, so that a read past them is caught): none for a
// decoder that checks every read.
inline std::vector<size_t> accepted_cuts(ixo_data_pipeline& decoder, const ixo_data_format_buffer& record,
                                         const bytes_t& blob) {
    std::vector<size_t> accepted;
    for (size_t cut = 0; cut < blob.size(); ++cut) {
        bytes_t shorter(blob.begin(), blob.begin() + static_cast<long>(cut));
        shorter.reserve(1);
        if (decode_with(decoder, with_bytes(record, shorter)).status == ZUN_NN_SUCCESS) {
            accepted.push_back(cut);
        }
    }
    return accepted;
}

}  // namespace zun_test

#endif
