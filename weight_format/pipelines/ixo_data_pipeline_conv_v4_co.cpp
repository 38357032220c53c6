/*
 * Formats a convolution weight piece by piece: the weight is cut into splits of whole output
 * channels, each valid split goes through the inherited chain, and the builder joins the pieces
 * into one blob. The split configurations and the split buffers run in parallel, index by index,
 * from the cutting to the builder. The bit widths feed the splitter, so they must be set before
 * process.
 */
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co.h"

#include <cstring>
#include <new>

#include "ir/zun_nn_status.h"
#include "weight_format/ixo_format_sizes.h"

ixo_data_pipeline_conv_v4_co::ixo_data_pipeline_conv_v4_co() = default;

ixo_data_pipeline_conv_v4_co::~ixo_data_pipeline_conv_v4_co() = default;

int ixo_data_pipeline_conv_v4_co::init() {
    ZUN_RETURN_IF_ERROR(ixo_data_pipeline_conv_v4::init());
    return create_splitter(ZUN_NN_ERR_INVALID);
}

int ixo_data_pipeline_conv_v4_co::create_splitter(int missing) {
    std::unique_ptr<ixo_data_split_config> config(ixo_data_split_config::create(SPLIT_CONFIG_SPLIT_EVEN));
    // Both pointers hold the same object for a moment, so config gives it up after a successful
    // cast; after a failed one config still deletes it.
    mSplitConfig.reset(dynamic_cast<ixo_data_split_config_split_even*>(config.get()));
    if (mSplitConfig != nullptr) {
        config.release();
    }
    mInputBits = 0;
    mWeightBits = 0;
    mOutputBits = 0;
    mSplitBuffers.clear();
    return mSplitConfig != nullptr ? ZUN_NN_SUCCESS : missing;
}

int ixo_data_pipeline_conv_v4_co::set_split_pp_features(bool bias, bool prelu, bool batch_norm) {
    if (mSplitConfig == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The splitter takes batch norm before prelu, the reverse of this method; all three are bool,
    // so a mix-up would still compile.
    return mSplitConfig->set_pp_features(bias, batch_norm, prelu);
}

int ixo_data_pipeline_conv_v4_co::set_input_info(int bits) {
    mInputBits = bits;
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline_conv_v4_co::set_weight_info(int bits) {
    mWeightBits = bits;
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline_conv_v4_co::set_output_info(int bits) {
    mOutputBits = bits;
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline_conv_v4_co::compute_splits(int64_t channels, int64_t per_channel, ixo_split_config_list& splits) {
    if (mSplitConfig == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The narrowing casts rely on cut_splits, which has bounded both values to INT32_MAX.
    const int status = mSplitConfig->set_MKN(static_cast<int>(channels), static_cast<int>(per_channel), 0, mWeightBits,
                                             mInputBits, mOutputBits);
    // The splitter cuts the (empty) input too; only the weight's splits matter.
    ixo_split_config_list input_tiles;
    return status | mSplitConfig->get_MKN_splits(splits, input_tiles);
}

int ixo_data_pipeline_conv_v4_co::cut_splits(const ixo_data_format_buffer& in, ixo_split_config_list& splits) {
    mSplitBuffers.clear();
    uint64_t dims[4];
    uint64_t elem_size = 0;
    if (!ixo_shape_sizes(in, dims, 4, elem_size)) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t per_channel = ixo_size_product({dims[1], dims[2], dims[3]});
    if (dims[0] > INT32_MAX || per_channel > INT32_MAX) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(compute_splits(static_cast<int64_t>(dims[0]), static_cast<int64_t>(per_channel), splits));
    // Every split is checked before the first copy. The copy loop takes whole channels, so a split
    // covering only some columns would get the wrong bytes, and padding rows have no bytes in the
    // input.
    for (const ixo_split_config& split : splits) {
        if (static_cast<int64_t>(split.col_end) - split.col_start != static_cast<int64_t>(per_channel) ||
            split.row_pad != 0) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    const uint64_t row_bytes = ixo_size_product({per_channel, elem_size});
    if (ixo_size_product({dims[0], row_bytes}) > in.len) {
        return ZUN_NN_ERR_INVALID;
    }
    // Pieces are taken back to back, not from row_start, so the splits must come in row order
    // without gaps. With 10 channels of 200 bytes, a first split of 4 rows copies 800 bytes and
    // the next one starts at offset 800.
    uint64_t offset = 0;
    for (const ixo_split_config& split : splits) {
        const int64_t rows = static_cast<int64_t>(split.row_end) - split.row_start;
        const uint64_t bytes = rows < 0 ? UINT64_MAX : ixo_size_product({static_cast<uint64_t>(rows), row_bytes});
        // The subtraction cannot wrap: each accepted piece fits in what is left, so offset stays
        // within in.len. A negative row count has become UINT64_MAX and is refused here.
        if (bytes > in.len - offset) {
            return ZUN_NN_ERR_INVALID;
        }
        ixo_data_format_buffer piece = in;
        piece.shape[0] = static_cast<int32_t>(rows);
        piece.len = static_cast<uint32_t>(bytes);
        piece.data = new (std::nothrow) uint8_t[bytes];
        if (piece.data == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        std::memcpy(piece.data, in.data + offset, bytes);
        // The list owns the bytes from here on, so a later early return does not lose them.
        mSplitBuffers.add_owned(piece);
        offset += bytes;
    }
    return ZUN_NN_SUCCESS;
}

ixo_data_format_buffer ixo_data_pipeline_conv_v4_co::split_record(const ixo_data_format_buffer& in, bool interleaved) {
    // The shape stays that of the whole weight, not of one split.
    ixo_data_format_buffer record = in;
    record.sliced = IXO_BUFFER_SLICED_CSL;
    record.interleaved = interleaved;
    return record;
}

int ixo_data_pipeline_conv_v4_co::process(const ixo_data_format_buffer& in) {
    ZUN_RETURN_IF_ERROR(validate_buffer(in));
    ZUN_RETURN_IF_ERROR(configure_chain(in.bit_width));
    if (mBuilder == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_split_config_list splits;
    ZUN_RETURN_IF_ERROR(cut_splits(in, splits));
    for (size_t i = 0; i < splits.size(); ++i) {
        if (!splits[i].valid) {
            continue;  // stored as cut
        }
        ixo_data_format_buffer work = mSplitBuffers[i];
        // True gives work its own bytes: the same steps run again for the next split, while the
        // list must keep this piece until the builder reads it.
        ZUN_RETURN_IF_ERROR(run_chain(work, true));
        mSplitBuffers.replace_owned(i, work);
    }
    ZUN_RETURN_IF_ERROR(mBuilder->process_tiled(mSplitBuffers.buffers(), splits));
    take_blob(split_record(in, true), *mBuilder);
    release_chain_outputs();
    return ZUN_NN_SUCCESS;
}

void ixo_data_pipeline_conv_v4_co::reset_splits() {
    mInputBits = 0;
    mWeightBits = 0;
    mSplitBuffers.clear();
}

int ixo_data_pipeline_conv_v4_co::reset() {
    reset_splits();
    return reset_chain_steps() | reset_builder() | ixo_data_pipeline::reset();
}
