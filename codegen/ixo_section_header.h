#ifndef IXO_SECTION_HEADER_H
#define IXO_SECTION_HEADER_H

#include <cstddef>
#include <cstdint>

// Kinds of section a model binary can hold. The model writer names them in
// its log lines (see zun_nn_compiler_code_ixo_v2).
enum ixo_section_type : uint32_t {
    IXO_SECTION_EXEC_TABLE = 0,
    IXO_SECTION_TENSOR_META = 1,
    IXO_SECTION_TENSOR_DATA = 2,
    IXO_SECTION_STRING = 3,  // no writer creates one
    IXO_SECTION_GRAPH = 4,
    IXO_SECTION_LAYER_IO = 5,
    IXO_SECTION_TRAINING = 6,
};
constexpr uint32_t IXO_SECTION_TYPE_COUNT = 7;

// One entry of the model binary's section table, stored exactly like this
// (16 bytes, little-endian) right after the 40-byte model header.
struct ixo_section_header {
    uint32_t type;      // ixo_section_type
    uint32_t size;      // bytes of the section
    uint32_t offset;    // from the start of the model binary
    uint32_t reserved;  // 0
};

static_assert(sizeof(ixo_section_header) == 16, "section table entry layout");
static_assert(offsetof(ixo_section_header, size) == 4, "section table entry layout");
static_assert(offsetof(ixo_section_header, offset) == 8, "section table entry layout");
static_assert(offsetof(ixo_section_header, reserved) == 12, "section table entry layout");

#endif
