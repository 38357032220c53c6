#ifndef IXO_DATA_FORMAT_BUFFER_H
#define IXO_DATA_FORMAT_BUFFER_H

#include <cstdint>
#include <string>
#include <vector>

// What a buffer's `compression` field says about its bytes.
enum format_compression_type : uint32_t {
    FORMAT_COMPRESSION_NONE = 0,
    FORMAT_COMPRESSION_DBNC = 1,
    FORMAT_COMPRESSION_BFMC = 2,
};

// Values of a buffer's `sliced` field.
enum : uint32_t {
    IXO_BUFFER_NOT_SLICED = 0,
    IXO_BUFFER_SLICED_CSL = 1,
    IXO_BUFFER_SLICED_CSF = 2,
};

// The bytes of one weight matrix or tensor as they pass from one formatting
// step to the next, with the marks that say which rewrites they went through.
//
// Ownership of `data` is not recorded: copying a buffer copies the pointer
// (the copy borrows the bytes) and the shape, and destroying one frees only
// the shape. Whoever owns the bytes (a step until a caller takes them, then
// that caller) releases them with reset_format_buffer(); a borrower never
// does.
struct ixo_data_format_buffer {
    uint8_t* data = nullptr;
    uint32_t len = 0;       // bytes in data
    int32_t elem_size = 0;  // bytes per stored element
    int32_t bit_width = 0;  // significant bits per element; below elem_size * 8 for sub-byte data
    bool is_signed = false;
    bool interleaved = false;
    bool tiled = false;        // carried along by the steps, never set by them
    bool inverted = false;     // kernel positions reversed
    uint32_t compression = 0;  // a format_compression_type
    uint32_t sliced = 0;       // IXO_BUFFER_NOT_SLICED, _SLICED_CSL or _SLICED_CSF
    std::vector<int32_t> shape;

    // Frees data (made with new[]), zeroes every field and empties the shape,
    // whose storage stays allocated. 0.
    int reset_format_buffer();

    // Debug dump of the len bytes of data into
    // <prefix>[_sliced][_intlv][_comp]_<shape[0]>x<shape[1]>.raw, replacing an
    // existing file. 5 (nothing written) for a shape of fewer than two entries
    // or for no data with a non-zero len; 3 when the file cannot be created
    // or written in full; 0.
    int save_format_buffer(const std::string& prefix) const;
};

#endif
