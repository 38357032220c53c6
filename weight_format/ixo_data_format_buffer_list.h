#ifndef IXO_DATA_FORMAT_BUFFER_LIST_H
#define IXO_DATA_FORMAT_BUFFER_LIST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "weight_format/ixo_data_format_buffer.h"

// The pieces or tiles a pipeline hands to a blob builder, in order. Each
// entry either borrows its bytes (from a step that keeps them) or owns them
// (a copy, or a step's output taken over); owned bytes are freed when their
// entry is replaced, at clear and at destruction.
class ixo_data_format_buffer_list {
public:
    ixo_data_format_buffer_list();
    ~ixo_data_format_buffer_list();
    ixo_data_format_buffer_list(const ixo_data_format_buffer_list&) = delete;
    ixo_data_format_buffer_list& operator=(const ixo_data_format_buffer_list&) = delete;

    void add_borrowed(const ixo_data_format_buffer& buffer);
    // The list owns buffer.data (made with new[]) from now on.
    void add_owned(const ixo_data_format_buffer& buffer);
    // Entry i (below size()) becomes `buffer`; its earlier bytes are freed
    // when the entry owned them.
    void replace_borrowed(size_t i, const ixo_data_format_buffer& buffer);
    void replace_owned(size_t i, const ixo_data_format_buffer& buffer);
    // Frees the owned bytes and empties the list.
    void clear();

    const std::vector<ixo_data_format_buffer>& buffers() const { return mBuffers; }
    size_t size() const { return mBuffers.size(); }
    const ixo_data_format_buffer& operator[](size_t i) const { return mBuffers[i]; }

private:
    std::vector<ixo_data_format_buffer> mBuffers;
    std::vector<std::unique_ptr<uint8_t[]>> mOwned;  // mOwned[i]: mBuffers[i].data, or null when borrowed
};

#endif
