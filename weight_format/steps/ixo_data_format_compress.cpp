/*
 * Compresses a buffer with the configured compressors and keeps the shortest result.
 * set_compression_mode fills the list from a table, and process gives each compressor the same
 * original input, so they compete rather than feed one another. With an empty list the input is
 * copied. The list persists between process calls until reset empties it.
 */
#include "weight_format/steps/ixo_data_format_compress.h"

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

// The compressors of each mode, in the order they run; code 0 fills a row
// that has fewer than two.
constexpr ixo_data_format_type kNone = IXO_DATA_FORMAT_COMPRESS;
// Indexed directly by the mode value, so the row order must match the enum.
constexpr ixo_data_format_type kModeCompressors[][2] = {
    {kNone, kNone},
    {IXO_DATA_FORMAT_DBNC_COMPRESSOR, kNone},
    {IXO_DATA_FORMAT_BFMC_COMPRESSOR, kNone},
    {IXO_DATA_FORMAT_DBNC_COMPRESSOR, IXO_DATA_FORMAT_BFMC_COMPRESSOR},
};
constexpr unsigned kModes = sizeof(kModeCompressors) / sizeof(kModeCompressors[0]);

}  // namespace

ixo_data_format_compress::ixo_data_format_compress() : ixo_data_format(IXO_DATA_FORMAT_COMPRESS) {}

int ixo_data_format_compress::set_compression_mode(ixo_data_compression_mode mode) {
    // Guards the table index below.
    if (mode >= kModes) {
        zun_nn_logging::error("Compression mode not supported. \n");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (mode == IXO_DATA_COMPRESSION_NONE) {
        zun_nn_logging::info("Compression mode is set as None. No compressor used.\n");
    }
    int status = ZUN_NN_SUCCESS;
    // Appends without clearing, so setting a mode twice without a reset would run its compressors
    // twice.
    for (const ixo_data_format_type type : kModeCompressors[mode]) {
        if (type != kNone) {
            status |= add_compressor(type);
        }
    }
    return status;
}

int ixo_data_format_compress::add_compressor(ixo_data_format_type type) {
    if (type != IXO_DATA_FORMAT_DBNC_COMPRESSOR && type != IXO_DATA_FORMAT_BFMC_COMPRESSOR) {
        zun_nn_logging::error("Format compression type not supported.\n");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    std::unique_ptr<ixo_data_format> compressor(create(type));
    if (compressor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The list owns the compressor, and through it the output it holds.
    mCompressors.push_back(std::move(compressor));
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_compress::reset() {
    mCompressors.clear();
    release_output();
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_compress::process(const ixo_data_format_buffer& in) {
    release_output();
    if (in.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (mCompressors.empty()) {
        return copy_input(in);
    }
    ixo_data_format* chosen = nullptr;
    uint32_t shortest = 0;
    int status = ZUN_NN_SUCCESS;
    for (const std::unique_ptr<ixo_data_format>& compressor : mCompressors) {
        // Also picks up the status of the previous get_output, so a failed hand-over ends the loop
        // here.
        status |= compressor->process(in);
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
        ixo_data_format_buffer result;
        // The bytes stay with the compressor while lengths are compared; only the winner's are
        // taken at the end.
        status = compressor->get_output(result, false);
        // The strict comparison keeps the earlier compressor on a tie: with lengths 80 and 80 in
        // mode 3, the DBNC result stays.
        if (chosen == nullptr || result.len < shortest) {
            chosen = compressor.get();
            shortest = result.len;
        }
    }
    // `chosen` is set because the list was not empty; `status` here is that of the last get_output
    // in the loop.
    return chosen->get_output(mOutput, true) | status;
}
