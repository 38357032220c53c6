#ifndef IXO_DATA_FORMAT_H
#define IXO_DATA_FORMAT_H

#include <cstdint>
#include <memory>

#include "weight_format/ixo_data_format_buffer.h"

// Type codes of the formatting steps; ixo_data_format::create makes the step
// of a code. 16 names no step.
enum ixo_data_format_type : int32_t {
    IXO_DATA_FORMAT_COMPRESS = 0,
    IXO_DATA_FORMAT_DBNC_COMPRESSOR = 1,
    IXO_DATA_FORMAT_BFMC_COMPRESSOR = 2,
    IXO_DATA_FORMAT_DECOMPRESS = 3,
    IXO_DATA_FORMAT_DECOMPRESS_DBNC = 4,
    IXO_DATA_FORMAT_DECOMPRESS_BFMC = 5,
    IXO_DATA_FORMAT_PACKING = 6,
    IXO_DATA_FORMAT_DEPACKING = 7,
    IXO_DATA_FORMAT_INTERLEAVE = 8,
    IXO_DATA_FORMAT_DEINTERLEAVE = 9,
    IXO_DATA_FORMAT_TILE = 10,
    IXO_DATA_FORMAT_DETILE = 11,
    IXO_DATA_FORMAT_SLICE_CSL = 12,
    IXO_DATA_FORMAT_DESLICE_CSL = 13,
    IXO_DATA_FORMAT_SLICE_CSF = 14,
    IXO_DATA_FORMAT_DESLICE_CSF = 15,
    IXO_DATA_FORMAT_PROXY = 17,
    IXO_DATA_FORMAT_CONV_INTERLEAVE = 18,
    IXO_DATA_FORMAT_CONV_DEINTERLEAVE = 19,
    IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE = 20,
    IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE = 21,
    IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D = 22,
    IXO_DATA_FORMAT_INVERT = 23,
    IXO_DATA_FORMAT_TYPE_COUNT = 24,
};

// Which codecs a compression step tries (the compile property
// IXO_CONFIG_COMPRESSION_MODE): both keeps the smaller result.
enum ixo_data_compression_mode : uint32_t {
    IXO_DATA_COMPRESSION_NONE = 0,
    IXO_DATA_COMPRESSION_DBNC = 1,
    IXO_DATA_COMPRESSION_BFMC = 2,
    IXO_DATA_COMPRESSION_BOTH = 3,
};

// One formatting step: reads a buffer and builds its own output buffer from
// it. Lifecycle: create (constructor, then init), the step's setters,
// process any number of times, get_output, reset between tensors, delete.
//
// Ownership: the output's bytes are made with new[] and belong to the step
// until get_output(out, true) hands them to the caller, who frees them with
// reset_format_buffer(). get_output(out, false) lends them until the step's
// next process, reset or destruction. Unless a step says otherwise, process
// frees the output of the call before.
//
// Status codes: 0 success, 1 a creation or allocation failed, 2 unsupported
// shape, setting or size, 5 missing or invalid input (no data, a negative
// dimension, fewer bytes than the shape needs). After a failed process the
// output is not to be read; reset makes the step usable again.
class ixo_data_format {
public:
    virtual ~ixo_data_format();
    ixo_data_format(const ixo_data_format&) = delete;
    ixo_data_format& operator=(const ixo_data_format&) = delete;

    // Forgets the output header and shape without freeing anything; 0.
    virtual int init();
    // Reads `in` (never changing or freeing it) and builds the output.
    virtual int process(const ixo_data_format_buffer& in) = 0;
    // Frees the output and zeroes its header and shape; 0.
    virtual int reset();
    // Copies the output's header, shape and data pointer into `out` without
    // freeing what `out` held; with `take` the step forgets the pointer. 0.
    virtual int get_output(ixo_data_format_buffer& out, bool take);

    ixo_data_format_type type() const { return mType; }

    // The initialised step of that code, owned by the caller; null for a
    // code with no step class (16 among them), a code outside 0..23, and
    // when init fails.
    static ixo_data_format* create(ixo_data_format_type type);
    // The same as class Step, for a caller that uses the step's own
    // setters: null also when the step of that code is not a Step.
    template <class Step>
    static std::unique_ptr<Step> create_as(ixo_data_format_type type) {
        std::unique_ptr<ixo_data_format> step(create(type));
        Step* typed = dynamic_cast<Step*>(step.get());
        if (typed != nullptr) {
            step.release();
        }
        return std::unique_ptr<Step>(typed);
    }

protected:
    explicit ixo_data_format(ixo_data_format_type type);

    // Runs init on a new step: the step, or null (the step deleted) when
    // init fails.
    static ixo_data_format* initialised(std::unique_ptr<ixo_data_format> step);

    // The base reset: frees the output's bytes, zeroes its header, empties
    // its shape. Steps whose own reset also clears settings use this to drop
    // an earlier output.
    void release_output();
    // The output takes the header and shape of `in`, with no data yet. The
    // earlier output must have been released.
    void begin_output(const ixo_data_format_buffer& in);
    // Gives the output a new zero-filled array of `bytes`; 1 when it cannot
    // be had.
    int allocate_output(uint64_t bytes);
    // The output becomes a copy of `in`: header, shape and the len bytes. 5
    // for len bytes without data, 1 when the array cannot be had.
    int copy_input(const ixo_data_format_buffer& in);

    // A plain line on standard output, whatever the log level.
    static void print_line(const char* text);

    ixo_data_format_type mType;
    ixo_data_format_buffer mOutput;
};

#endif
