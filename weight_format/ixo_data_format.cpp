/*
 * Gives the formatting steps their common output buffer: its creation, lending, hand-over and
 * release. begin_output takes over an input's header, allocate_output then supplies zeroed bytes,
 * and copy_input chains the two and fills the bytes. The destructor frees whatever get_output has
 * not handed out with `take`.
 */
#include "weight_format/ixo_data_format.h"

#include <cstring>
#include <new>
#include <vector>

#include "ir/zun_nn_status.h"
#include "weight_format/ixo_stdout_line.h"

ixo_data_format::ixo_data_format(ixo_data_format_type type) : mType(type) {}

ixo_data_format::~ixo_data_format() { delete[] mOutput.data; }

int ixo_data_format::init() {
    // A freshly constructed step holds no bytes, so nothing is freed here.
    mOutput.data = nullptr;
    mOutput.reset_format_buffer();
    // Swapping also gives back the shape's storage, which clear() would keep.
    std::vector<int32_t>().swap(mOutput.shape);
    return ZUN_NN_SUCCESS;
}

int ixo_data_format::reset() {
    release_output();
    return ZUN_NN_SUCCESS;
}

int ixo_data_format::get_output(ixo_data_format_buffer& out, bool take) {
    out = mOutput;
    if (take) {
        // `out` now holds the same pointer; keeping it here would free the caller's bytes at the
        // next reset.
        mOutput.data = nullptr;
    }
    return ZUN_NN_SUCCESS;
}

ixo_data_format* ixo_data_format::initialised(std::unique_ptr<ixo_data_format> step) {
    if (step == nullptr || step->init() != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return step.release();
}

void ixo_data_format::release_output() { mOutput.reset_format_buffer(); }

void ixo_data_format::begin_output(const ixo_data_format_buffer& in) {
    mOutput = in;
    // The assignment copied the input's pointer; left in place, the delete[] in allocate_output
    // would free the input's bytes.
    mOutput.data = nullptr;
}

int ixo_data_format::allocate_output(uint64_t bytes) {
    delete[] mOutput.data;
    mOutput.data = nullptr;
    if (bytes > SIZE_MAX) {
        return ZUN_NN_ERR_FAILED;
    }
    // Zero bytes still yields a non-null pointer, so an empty output counts as success.
    mOutput.data = new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]();
    return mOutput.data != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_FAILED;
}

int ixo_data_format::copy_input(const ixo_data_format_buffer& in) {
    if (in.data == nullptr && in.len > 0) {
        return ZUN_NN_ERR_INVALID;
    }
    begin_output(in);
    ZUN_RETURN_IF_ERROR(allocate_output(in.len));
    if (in.len > 0) {
        std::memcpy(mOutput.data, in.data, in.len);
    }
    return ZUN_NN_SUCCESS;
}

void ixo_data_format::print_line(const char* text) { ixo_stdout_line(text); }
