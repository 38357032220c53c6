#ifndef IXO_DATA_PIPELINE_H
#define IXO_DATA_PIPELINE_H

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "lowering/limits/vorn_limits.h"
#include "weight_format/ixo_data_format.h"
#include "weight_format/ixo_data_format_buffer.h"

// Type codes of ixo_data_pipeline::create. 7 to 12 name the weight decoders,
// which read formatted weights back into plain ones.
enum ixo_data_pipeline_type : int32_t {
    IXO_DATA_PIPELINE_GEMM_DUMB = 0,
    IXO_DATA_PIPELINE_GEMM_SMART = 1,
    IXO_DATA_PIPELINE_CONV_V1 = 2,
    IXO_DATA_PIPELINE_CONV_V4 = 3,
    IXO_DATA_PIPELINE_CONV_V4_SMART = 4,
    IXO_DATA_PIPELINE_CONV_V4_CO = 5,
    IXO_DATA_PIPELINE_CONV_V4_CO_SMART = 6,
    IXO_DATA_DECODE_GEMM_V1 = 7,
    IXO_DATA_DECODE_GEMM_V3 = 8,
    IXO_DATA_DECODE_GEMM_V4 = 9,
    IXO_DATA_DECODE_CONV_V1 = 10,
    IXO_DATA_DECODE_CONV_V3 = 11,
    IXO_DATA_DECODE_CONV_V4 = 12,
    IXO_DATA_PIPELINE_CONVTRANSPOSE_V4 = 13,
    IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_SMART = 14,
    IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO = 15,
    IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO_SMART = 16,
    IXO_DATA_PIPELINE_TYPE_COUNT = 17,
};

// Settings of set_property; the compression mode takes an
// ixo_data_compression_mode value.
enum ixo_data_pipeline_property : int32_t {
    IXO_DATA_PIPELINE_PROPERTY_COMPRESSION_MODE = 0,
};

// A formatting pipeline: turns one weight buffer into its stored form by a
// fixed run of formatting steps and, in most pipelines, a blob builder.
//
// Lifecycle: create (which calls init), set_property and set_optimization
// once, then per weight tensor process, get_output(..., true), reset.
//
// Ownership: the concrete pipeline owns its steps, builder and split
// configuration; the step chain only lists steps in run order. The result's
// bytes belong to the pipeline until get_output(out, true) hands them over
// (freed with reset_format_buffer); get_output(out, false) lends them until
// the next process or reset. process never changes or keeps the input, and
// writes the result only on success (replacing and freeing an earlier one).
//
// Status codes: 0; 1 a step or object cannot be created; 2 an unsupported
// case reported by a step; 5 missing or invalid input, step or setting; 7
// tensor information not set or no split (the GEMM pipelines); otherwise
// what a step, splitter or builder reports.
class ixo_data_pipeline {
public:
    virtual ~ixo_data_pipeline();
    ixo_data_pipeline(const ixo_data_pipeline&) = delete;
    ixo_data_pipeline& operator=(const ixo_data_pipeline&) = delete;

    // Creates the concrete pipeline's steps.
    virtual int init() = 0;
    virtual int process(const ixo_data_format_buffer& in) = 0;
    // Copies the result's header, shape and data pointer into `out`, without
    // freeing what `out` held; with `take` the pipeline forgets the pointer.
    // 0.
    virtual int get_output(ixo_data_format_buffer& out, bool take);
    // Frees the result; pipelines with steps also reset them. 0 here.
    virtual int reset();
    // The compression mode: stored, 0. Any other property: the error
    // "ixo_data_pipeline_type not supported.\n", nothing changed, 5.
    virtual int set_property(ixo_data_pipeline_property property, unsigned int value);
    // Stored for the proxy steps; 0.
    virtual int set_optimization(unsigned int value);

    // Appends a step to the chain. Null: the line "no ixo_data_format object
    // to add." on standard output and 5.
    int add_format(ixo_data_format* step);

    // The pipeline of that type, initialised and owned by the caller. Null
    // when init fails, and after the line "ixo_data_pipeline_type not
    // supported!" on standard output for a type with no pipeline.
    static ixo_data_pipeline* create(ixo_data_pipeline_type type);

    unsigned int compression_mode() const { return mCompressionMode; }
    unsigned int optimization() const { return mOptimization; }

protected:
    ixo_data_pipeline();

    // Runs the chain on `work`: each step's process, then get_output(work,
    // false), except that the last step's output is taken when `take_last`
    // (the caller then owns work's bytes). Stops at the first non-zero
    // status, which it returns; 0 for an empty chain.
    int run_chain(ixo_data_format_buffer& work, bool take_last);
    // run_chain on `work` (borrowing the caller's bytes) with the last step's
    // output taken as the result. An empty chain leaves the result alone; 0.
    int run_chain_into_result(ixo_data_format_buffer work);
    // The OR of every chain step's reset.
    int reset_chain_steps();
    // The OR of the resets of `steps`, skipping null ones (steps a pipeline
    // has not created).
    static int reset_steps(std::initializer_list<ixo_data_format*> steps);
    // The result becomes `record` with `bytes` (owned from now on) of `size`
    // in place of its data; an earlier result is freed.
    void set_result(const ixo_data_format_buffer& record, uint8_t* bytes, uint32_t size);
    // The blob a builder holds, taken, as the result's data with `record`'s
    // header and shape.
    template <class Builder>
    void take_blob(const ixo_data_format_buffer& record, Builder& builder) {
        uint32_t size = 0;
        uint8_t* blob = builder.get_result(size, true);
        set_result(record, blob, size);
    }
    // The check of a 4-D weight that the convolution pipelines and decoders
    // share: 5 for a buffer without data (the line "<owner>: buffer for conv
    // pipeline has no data") or whose shape has other than four entries
    // ("<owner>: buffer for conv pipeline should be 4D"), both lines when
    // both apply, on standard output; 0 otherwise.
    static int validate_conv_buffer(const ixo_data_format_buffer& buffer, const char* owner);
    // The hardware limits the version-4 pipelines follow; null when missing.
    static const vorn_limits* limits_v4();
    // The compression a buffer of `bits` bits gets: BFMC for sub-byte data in
    // the DBNC and both modes (DBNC does not take it), else the mode set.
    ixo_data_compression_mode mode_for_bits(int bits) const;

    std::vector<ixo_data_format*> mChain;
    ixo_data_format_buffer mResult;
    unsigned int mCompressionMode = IXO_DATA_COMPRESSION_NONE;
    unsigned int mOptimization = 0;
};

#endif
