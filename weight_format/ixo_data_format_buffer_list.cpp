/*
 * Keeps an ordered list of buffers in two parallel vectors, the records and the owners of their
 * bytes, which must grow, change and empty together.
 */
#include "weight_format/ixo_data_format_buffer_list.h"

ixo_data_format_buffer_list::ixo_data_format_buffer_list() = default;

ixo_data_format_buffer_list::~ixo_data_format_buffer_list() = default;

void ixo_data_format_buffer_list::add_borrowed(const ixo_data_format_buffer& buffer) {
    mOwned.emplace_back();
    mBuffers.push_back(buffer);
}

void ixo_data_format_buffer_list::add_owned(const ixo_data_format_buffer& buffer) {
    mOwned.emplace_back(buffer.data);
    mBuffers.push_back(buffer);
}

void ixo_data_format_buffer_list::replace_borrowed(size_t i, const ixo_data_format_buffer& buffer) {
    // Frees first, so `buffer` must not point at bytes this entry owns.
    mOwned[i].reset();
    mBuffers[i] = buffer;
}

void ixo_data_format_buffer_list::replace_owned(size_t i, const ixo_data_format_buffer& buffer) {
    // Resetting to the pointer already held would delete the bytes the entry is to keep.
    if (mOwned[i].get() != buffer.data) {
        mOwned[i].reset(buffer.data);
    }
    mBuffers[i] = buffer;
}

void ixo_data_format_buffer_list::clear() {
    mBuffers.clear();
    mOwned.clear();
}
