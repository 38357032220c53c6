#ifndef IXO_BIN_INFO_H
#define IXO_BIN_INFO_H

#include <cstdint>

class zun_nn_buffer;

// Where the model binary of the last compile lives: filled by the model
// writer, held by the "metadata_gen" stage, read by the compiler's
// get_binary_size / get_binary. The binary is `size` bytes starting `offset`
// bytes into the buffer's memory.
struct ixo_bin_info {
    uint32_t status = 0;              // 0 once a model binary has been stored
    zun_nn_buffer* buffer = nullptr;  // the buffer holding the binary, or none
    uint32_t offset = 0;              // byte offset of the binary in the buffer
    uint32_t size = 0;                // byte size of the binary
    bool owned = true;                // the holder releases the buffer through the compiler's allocator
};

#endif
