#ifndef IXO_TENSOR_H
#define IXO_TENSOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// The accelerator's tensor record: 80 bytes, one per distinct tensor the layers
// touch (activations, weights, biases, tables, work buffers). The model writer
// copies every record byte for byte into the model's tensor-meta section, so
// the layout below is part of the model file (little-endian).
//
// A record is one 80-byte block: its descriptor is embedded at byte 56 and
// `desc` always points at that embedded descriptor. `data` is the record's own
// data block (constants only, else null). Both pointers are written as 0 into
// the file (ixo_tensor_file_image). Records are plain data: the lowering
// targets create, fill and release them.

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the accelerator records are stored as they lie in memory");

// The descriptor part: byte size, element type and quantization.
struct ixo_tensor_desc {
    uint32_t size;               // bytes of data
    uint32_t elem_bytes : 4;     // bytes per element
    uint32_t data_type : 8;      // accelerator data type code
    uint32_t alignment : 16;     // in bytes
    uint32_t type_reserved : 4;  // 0
    uint8_t shift;               // quantization shift
    uint8_t reserved0[3];        // 0
    int32_t mantissa;            // quantization scale mantissa; 1 when unquantized
    int16_t zero;                // quantization zero point
    uint16_t qmin;               // low 16 bits of the IR minimum (8-bit, int16 and 4-bit types only)
    uint16_t qmax;               // low 16 bits of the IR maximum (same condition)
    uint16_t reserved1;          // 0
};

struct ixo_tensor {
    ixo_tensor_desc* desc;        // the embedded `descriptor`; 0 in the file
    uint32_t flags;               // IXO_TENSOR_FLAG_* bits
    uint32_t rank : 4;            // number of dimensions, 1 to 5
    uint32_t roi_offset : 4;      // planned offset modulo the alignment (low 4 bits)
    uint32_t roi_pad : 4;         // bytes rounding one region row up to the alignment (low 4 bits)
    uint32_t rank_reserved : 20;  // 0
    uint16_t slice_stride;        // region channel-slice stride, in units of 8 bytes
    uint16_t row_stride;          // region row stride, in units of 8 bytes
    uint32_t dims_form;           // memory order of the dimensions (IXO_DIMS_FORM_*)
    uint32_t dims[5];             // IR shape order, outermost first; entries from `rank` on are 0
    uint32_t offset;              // planned offset inside its pool; 0 until planned
    uint8_t* data;                // own data block of a constant, else null; 0 in the file
    ixo_tensor_desc descriptor;   // what `desc` points at
};

constexpr size_t IXO_TENSOR_BYTES = 80;
constexpr int IXO_TENSOR_MAX_RANK = 5;

static_assert(sizeof(ixo_tensor_desc) == 24, "descriptor layout");
static_assert(offsetof(ixo_tensor_desc, size) == 0, "descriptor layout");
static_assert(offsetof(ixo_tensor_desc, shift) == 8, "descriptor layout");
static_assert(offsetof(ixo_tensor_desc, mantissa) == 12, "descriptor layout");
static_assert(offsetof(ixo_tensor_desc, zero) == 16, "descriptor layout");
static_assert(offsetof(ixo_tensor_desc, qmin) == 18, "descriptor layout");
static_assert(offsetof(ixo_tensor_desc, qmax) == 20, "descriptor layout");
static_assert(offsetof(ixo_tensor_desc, reserved1) == 22, "descriptor layout");

static_assert(sizeof(ixo_tensor) == IXO_TENSOR_BYTES, "tensor record layout");
static_assert(offsetof(ixo_tensor, desc) == 0, "tensor record layout");
static_assert(offsetof(ixo_tensor, flags) == 8, "tensor record layout");
static_assert(offsetof(ixo_tensor, slice_stride) == 16, "tensor record layout");
static_assert(offsetof(ixo_tensor, row_stride) == 18, "tensor record layout");
static_assert(offsetof(ixo_tensor, dims_form) == 20, "tensor record layout");
static_assert(offsetof(ixo_tensor, dims) == 24, "tensor record layout");
static_assert(offsetof(ixo_tensor, offset) == 44, "tensor record layout");
static_assert(offsetof(ixo_tensor, data) == 48, "tensor record layout");
static_assert(offsetof(ixo_tensor, descriptor) == 56, "tensor record layout");

// ---- flag word (`flags`); bits not listed stay 0 --------------------------

constexpr uint32_t IXO_TENSOR_FLAG_CONSTANT = 0x1;           // owns a data block
constexpr uint32_t IXO_TENSOR_FLAG_BUFFER = 0x4;             // lives in scratch or persistent memory
constexpr uint32_t IXO_TENSOR_FLAG_TEMPORARY = 0x8;          // a target's private work buffer (with BUFFER)
constexpr uint32_t IXO_TENSOR_FLAG_PERSISTENT = 0x80;        // in the persistent pool (with BUFFER)
constexpr uint32_t IXO_TENSOR_FLAG_TRAINABLE = 0x100000;     // its optimizer-state tensors exist
constexpr uint32_t IXO_TENSOR_FLAG_TOP = 0x400000;           // placed from the high end of its pool
constexpr uint32_t IXO_TENSOR_FLAG_INTERLEAVED = 0x1000000;  // interleaved weight data
constexpr uint32_t IXO_TENSOR_FLAG_CONV_BUFFER = 0x2000000;  // output, column or update tensor of a convolution
constexpr uint32_t IXO_TENSOR_FLAG_TILED = 0x8000000;        // a tile header precedes the data
constexpr uint32_t IXO_TENSOR_FLAG_SLICED = 0x10000000;      // a slice header precedes the data
constexpr uint32_t IXO_TENSOR_FLAG_GRAPH_INPUT = 0x40000000;
constexpr uint32_t IXO_TENSOR_FLAG_GRAPH_OUTPUT = 0x80000000;

// ---- accelerator data type codes (`data_type`) -------------------------------
//
// The IR types without a code (DOUBLE, UINT32, UINT64) cannot be lowered.
// Codes 8, 9, 11, 12 and 13 stand for no IR type; they keep an element size
// of their own (see zun_nn_ixo_translation).

enum ixo_data_type : uint32_t {
    IXO_DT_FLOAT32 = 1,
    IXO_DT_UINT8 = 2,
    IXO_DT_INT8 = 3,
    IXO_DT_UINT16 = 4,
    IXO_DT_INT16 = 5,
    IXO_DT_INT32 = 6,
    IXO_DT_INT64 = 7,
    IXO_DT_FLOAT16 = 10,
    IXO_DT_INT4 = 14,
    IXO_DT_UINT4 = 15,
};

// ---- kind mask of a target's tensor listing --------------------------------

constexpr uint32_t IXO_TENSOR_KIND_INPUT = 1;
constexpr uint32_t IXO_TENSOR_KIND_OUTPUT = 2;
constexpr uint32_t IXO_TENSOR_KIND_WEIGHT = 4;  // weights and other constant parameters
constexpr uint32_t IXO_TENSOR_KIND_TEMP = 8;
// What the model writer lists as a layer's inputs: inputs, weights, temporaries.
constexpr uint32_t IXO_TENSOR_KINDS_LAYER_INPUTS =
    IXO_TENSOR_KIND_INPUT | IXO_TENSOR_KIND_WEIGHT | IXO_TENSOR_KIND_TEMP;

// ---- dims-form code (`dims_form`) -----------------------------------------
//
// Six nibbles. Nibble i (i = 0..4) is the memory position (0 outermost, 4
// innermost) of logical dimension i of the tensor padded at the front to five
// dimensions; nibble 5 is the channel-block size (0, 4 or 8) of logical
// dimension 1.

constexpr uint32_t IXO_DIMS_FORM_PLAIN = 0x43210;              // memory order = logical order
constexpr uint32_t IXO_DIMS_FORM_CHANNEL_INNERMOST = 0x23410;  // rank-4 order (0, 3, 2, 1)
constexpr uint32_t IXO_DIMS_FORM_LAST_TWO_SWAPPED = 0x34210;   // rank-4 order (0, 1, 3, 2)
constexpr uint32_t IXO_DIMS_FORM_CHANNEL_BLOCK_4 = 0x423410;   // channel innermost in blocks of 4
constexpr uint32_t IXO_DIMS_FORM_CHANNEL_BLOCK_8 = 0x823410;   // channel innermost in blocks of 8

// The code of unblocked storage whose dimension order is order[0..n-1] (the
// logical dimension held at each storage position, outermost first): logical
// dimension order[k] lies at memory position k, both shifted by 5 - n; the
// front padding dimensions keep their own positions. false, with `code`
// untouched, for n above 5 or an order entry outside 0..n-1.
constexpr bool ixo_dims_form_of_order(const int32_t* order, int n, uint32_t& code) {
    if (n > IXO_TENSOR_MAX_RANK || (n > 0 && order == nullptr)) {
        return false;
    }
    const int pad = IXO_TENSOR_MAX_RANK - (n > 0 ? n : 0);
    uint32_t position[IXO_TENSOR_MAX_RANK] = {};
    for (int i = 0; i < pad; ++i) {
        position[i] = static_cast<uint32_t>(i);
    }
    for (int k = n - 1; k >= 0; --k) {
        if (order[k] < 0 || order[k] >= n) {
            return false;
        }
        position[order[k] + pad] = static_cast<uint32_t>(k + pad);
    }
    uint32_t result = 0;
    for (int i = 0; i < IXO_TENSOR_MAX_RANK; ++i) {
        result |= position[i] << (4 * i);
    }
    code = result;
    return true;
}

// ---- allocation ---------------------------------------------------------------
//
// Every record of the library is made and released through these, so that
// whoever owns a record (a target, the target stage) frees it the same way:
// the data block first, then the record.

// A zero-filled record whose `desc` points at its embedded descriptor; null
// when memory runs out.
ixo_tensor* ixo_tensor_create();
// Replaces the record's data block by a zero-filled block of `bytes` bytes
// (a block of 0 bytes is still a block); false, record untouched, when memory
// runs out.
bool ixo_tensor_alloc_data(ixo_tensor& tensor, uint32_t bytes);
// Frees the record's data block, then the record; null is ignored.
void ixo_tensor_destroy(ixo_tensor* tensor);

struct ixo_tensor_deleter {
    void operator()(ixo_tensor* tensor) const { ixo_tensor_destroy(tensor); }
};
// A record owned by one holder.
using ixo_tensor_ptr = std::unique_ptr<ixo_tensor, ixo_tensor_deleter>;

// The number of elements: the product of the first `rank` dims (1 for rank
// 0); false for a rank above 5 or a product beyond 64 bits.
bool ixo_tensor_element_count(const ixo_tensor& tensor, uint64_t& count);

// ---- file image -------------------------------------------------------------

using ixo_tensor_image = std::array<uint8_t, IXO_TENSOR_BYTES>;

// The 80 bytes the model writer stores for `tensor`: the record as it lies in
// memory with `desc` and `data` written as 0. The record is not touched.
ixo_tensor_image ixo_tensor_file_image(const ixo_tensor& tensor);

#endif
