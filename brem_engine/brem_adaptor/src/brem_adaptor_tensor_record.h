#ifndef BREM_ADAPTOR_TENSOR_RECORD_H
#define BREM_ADAPTOR_TENSOR_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"

// What one host record said about a tensor id: its data type, shape and
// quantization. The producer of an id and every consumer each hand the
// library a record of their own; only the producer's becomes the IR tensor,
// so the others are kept from add_node until generate and compared with it
// there. A consumer that describes another tensor is the host's mistake,
// which compiling the producer's record would hide.
//
// Kept per recorded port for the life of the graph's pending edges: the
// record copies what it compares and holds no pointer into the host's memory.
class brem_adaptor_tensor_record {
public:
    explicit brem_adaptor_tensor_record(const BremAdaptor_Tensor_t& tensor);

    // The first field in which two records differ, with each record's value
    // as a message names it; `field` is empty when they agree.
    struct difference {
        std::string field;
        std::string mine;
        std::string theirs;
    };
    difference compare(const brem_adaptor_tensor_record& other) const;
    bool same_as(const brem_adaptor_tensor_record& other) const { return compare(other).field.empty(); }

    // Given as RAW storage with a byte size of 0, which is no data: the
    // tensor is then a computed one and needs a producer.
    bool raw_without_bytes() const { return mRawWithoutBytes; }

private:
    int32_t mDataType = 0;
    bool mRawWithoutBytes = false;
    // BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET, BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET,
    // or -1 for every other code (all of them mean "not quantized").
    int32_t mEncoding = -1;
    int32_t mAxis = 0;
    BremAdaptor_ScaleOffset_t mScaleOffset{};
    std::vector<uint32_t> mDims;  // empty for a scalar (rank 0 or below)
    std::vector<BremAdaptor_ScaleOffset_t> mChannels;
};

#endif
