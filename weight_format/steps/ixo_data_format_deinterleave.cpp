/*
 * Brings an interleaved matrix back to row-major order: the layout moves the full groups and a
 * plain copy handles the rest. The 4-D steps derive from this class, calling begin_4d first and
 * then process on two-dimensional views.
 */
#include "weight_format/steps/ixo_data_format_deinterleave.h"

#include <cstring>

#include "ir/zun_nn_status.h"
#include "weight_format/steps/ixo_data_format_interleave.h"
#include "weight_format/steps/ixo_interleave_views.h"

ixo_data_format_deinterleave::ixo_data_format_deinterleave() : ixo_data_format(IXO_DATA_FORMAT_DEINTERLEAVE) {}

ixo_data_format_deinterleave::ixo_data_format_deinterleave(ixo_data_format_type type) : ixo_data_format(type) {}

int ixo_data_format_deinterleave::process(const ixo_data_format_buffer& in) {
    // Tested before reset, so this refusal leaves the previous output in place.
    if (!groups_set()) {
        return ZUN_NN_ERR_INVALID;
    }
    reset();
    ZUN_RETURN_IF_ERROR(validate_buffer_interleave(in));
    if (!in.interleaved) {
        return copy_input(in);
    }
    begin_output(in);
    ZUN_RETURN_IF_ERROR(allocate_output(in.len));
    const ixo_interleave_layout layout = layout_of(in);
    layout.deinterleave(mOutput.data, in.data);
    const uint64_t grouped = layout.grouped_bytes();
    // With len 2048 and 1536 grouped bytes, the last 512 are copied. The subtraction is unsigned
    // and needs grouped to be at most in.len.
    std::memcpy(mOutput.data + grouped, in.data + grouped, in.len - grouped);
    mOutput.interleaved = false;
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_deinterleave::begin_4d(const ixo_data_format_buffer& in, const char* name, bool& copied) {
    copied = false;
    ZUN_RETURN_IF_ERROR(ixo_interleave_views::check_data(in, name));
    if (!in.interleaved) {
        // Set before the copy is tried, so the caller also stops when the copy fails.
        copied = true;
        release_output();
        return copy_input(in);
    }
    return ixo_interleave_views::check_rank(in, name, 4);
}
