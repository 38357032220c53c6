/*
 * Reverses the order of the kernel positions within each group, moving whole blocks of channels so
 * that the bytes inside a block keep their order. All size checks come before the allocation, and
 * the copy goes from the input to a separate output, so no block is overwritten before it is read.
 */
#include "weight_format/steps/ixo_data_format_invert.h"

#include <cstring>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "weight_format/ixo_format_sizes.h"

namespace {
// Groups, positions and block bytes of the weights this step turns are
// 16-bit counts.
constexpr uint64_t kLargestCount = 65535;
}  // namespace

ixo_data_format_invert::ixo_data_format_invert() : ixo_data_format(IXO_DATA_FORMAT_INVERT) {}

int ixo_data_format_invert::process(const ixo_data_format_buffer& in) {
    // Returning before reset keeps the previous output when there is no data; the later refusals
    // come after it.
    if (in.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    reset();
    if (in.shape.size() != 4) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    uint64_t dims[4];
    uint64_t elem_size = 0;
    if (!ixo_shape_sizes(in, dims, 4, elem_size)) {
        zun_nn_logging::error("ixo_data_format_invert: negative dimension or element size");
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t groups = dims[0];
    const uint64_t positions = ixo_size_product({dims[2], dims[3]});
    const uint64_t block = ixo_size_product({dims[1], elem_size});
    if (ixo_size_product({groups, positions, block}) > in.len) {
        zun_nn_logging::error("ixo_data_format_invert: %u bytes are fewer than the shape needs", in.len);
        return ZUN_NN_ERR_INVALID;
    }
    if (groups > kLargestCount || positions > kLargestCount || block > kLargestCount) {
        zun_nn_logging::error("ixo_data_format_invert: more than 65535 groups, positions or block bytes");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    begin_output(in);
    ZUN_RETURN_IF_ERROR(allocate_output(in.len));
    if (block > 0) {
        for (uint64_t g = 0; g < groups; ++g) {
            const uint64_t group = g * positions * block;
            for (uint64_t k = 0; k < positions; ++k) {
                // With 3 positions and 2-byte blocks, k = 0 in group 1 writes at offset 6 and
                // reads at 6 + 2 * 2 = 10; the middle block stays where it is.
                std::memcpy(mOutput.data + group + k * block, in.data + group + (positions - 1 - k) * block, block);
            }
        }
    }
    mOutput.inverted = true;
    return ZUN_NN_SUCCESS;
}
