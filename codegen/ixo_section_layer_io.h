#ifndef IXO_SECTION_LAYER_IO_H
#define IXO_SECTION_LAYER_IO_H

#include <cstdint>
#include <vector>

// The head of the layer IO section: the number of entries E (the graph entry
// and one per layer), then the offset of each entry from the section's first
// byte. In the file: u32 E, E x u32 offsets, zero padding up to the header
// length (4E + 11 rounded down to a multiple of 8).
struct ixo_section_layer_io {
    uint32_t num_entries = 0;
    std::vector<uint32_t> offsets;  // num_entries of them
};

#endif
