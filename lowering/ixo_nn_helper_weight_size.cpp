/*
 * Works out how many bytes weight tensors take as stored and when expanded, and which compression
 * they carry, for a single tensor or for a target's constant weights together. Lowered records and
 * IR tensors are both reduced to a weight_blob, so one header parser serves the two. read_header
 * decides whether the header lies inside the block, and its verdict must be checked before entries
 * are read. Per-target results sum or merge the per-tensor ones. A null tensor measures 1.0, while
 * a target that cannot list its weights sums to 0.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/records/ixo_blob_fields.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

// ---- formatted weight data ----------------------------------------------------

enum class weight_form { plain, tiled, sliced };

// Compression kind codes of the headers; also indices into kKindNames.
enum weight_kind : uint32_t { KIND_NONE = 0, KIND_DBNC = 1, KIND_BFMC = 2, KIND_INVALID = 3 };
// The order must follow weight_kind. Four names cover every value a two-bit kind field can take,
// so masked header bits can index this directly.
constexpr const char* kKindNames[] = {"NONE", "DBNC", "BFMC", "INVALID"};
// No header code stands for this; it only arises when several tiles or records are merged.
constexpr const char* kMixed = "MIXED";

constexpr uint32_t kTileHeaderBytes = 4;
constexpr uint32_t kSliceHeaderBytes = 8;
// An entry is three 32-bit words: word 1 is the length, and word 2 of a tile entry holds the kind
// in bits 11 and 12.
constexpr uint32_t kEntryBytes = 12;
constexpr uint32_t kEntryLengthWord = 1;
constexpr uint32_t kTileKindWord = 2;
constexpr uint32_t kTileKindShift = 11;
constexpr uint32_t kSliceKindByte = 6;
constexpr uint32_t kSliceKindShift = 1;
constexpr uint32_t kSliceCountByte = 7;
// Below this count a sliced header has no entry table, and its first word gives the length
// instead.
constexpr uint32_t kMinSlicesWithEntries = 2;

// The weight bytes as stored: their form and the block they may be read in.
struct weight_blob {
    weight_form form;
    // May be null; read_header tests it before reading a formatted header.
    const uint8_t* data;
    uint32_t size;
};

// What the header says, once it is known to lie inside the block.
struct weight_header {
    bool fits = false;    // plain data, or a header that lies inside the block
    uint32_t bytes = 0;   // header size; 0 for plain data or a header that does not fit
    uint32_t count = 0;   // tiles or slices
};

weight_form form_of(bool tiled, bool sliced) {
    // Tiled wins when both flags are set.
    return tiled ? weight_form::tiled : sliced ? weight_form::sliced : weight_form::plain;
}

weight_blob blob_of(const ixo_tensor& tensor) {
    const bool tiled = (tensor.flags & IXO_TENSOR_FLAG_TILED) != 0;
    const bool sliced = (tensor.flags & IXO_TENSOR_FLAG_SLICED) != 0;
    // Without a descriptor the size is 0, so no tiled or sliced header can fit.
    return {form_of(tiled, sliced), tensor.data, tensor.desc != nullptr ? tensor.desc->size : 0u};
}

weight_blob blob_of(const zun_nn_tensor& tensor) {
    const zun_nn_tensor_storage& storage = tensor.storage();
    const bool tiled = (tensor.flag() & ZUN_NN_TENSOR_FLAG_TILED) != 0;
    const bool sliced = (tensor.flag() & ZUN_NN_TENSOR_FLAG_SLICED) != 0;
    // A null base stays null instead of becoming a small offset, which keeps the null test in
    // read_header working.
    const uint8_t* data = storage.data != nullptr ? storage.data + storage.byte_offset : nullptr;
    return {form_of(tiled, sliced), data, storage.byte_size};
}

// Reports a fit only if the fixed part and the whole entry table lie inside the block. Three tiles
// need 4 + 12 * 3 = 40 bytes, so a 39-byte block gives fits = false and bytes = 0. The count may
// still be set then, so test fits before using it.
weight_header read_header(const weight_blob& blob) {
    weight_header header;
    if (blob.form == weight_form::plain) {
        header.fits = true;
        return header;
    }
    const uint32_t fixed = blob.form == weight_form::tiled ? kTileHeaderBytes : kSliceHeaderBytes;
    // The fixed part must be present before the count inside it can be read.
    if (blob.data == nullptr || blob.size < fixed) {
        return header;
    }
    uint64_t bytes = fixed;
    if (blob.form == weight_form::tiled) {
        header.count = ixo_read_u16(blob.data);
        bytes += uint64_t{kEntryBytes} * header.count;
    } else {
        header.count = blob.data[kSliceCountByte];
        // Two slices take 8 + 24 = 32 bytes, one slice only the fixed 8.
        if (header.count >= kMinSlicesWithEntries) {
            bytes += uint64_t{kEntryBytes} * header.count;
        }
    }
    if (bytes <= blob.size) {
        header.fits = true;
        header.bytes = static_cast<uint32_t>(bytes);
    }
    return header;
}

// Word `word` of entry i; only for entries of a header that fits.
uint32_t entry_word(const weight_blob& blob, uint32_t i, uint32_t word) {
    const uint32_t first = blob.form == weight_form::tiled ? kTileHeaderBytes : kSliceHeaderBytes;
    // For a tiled block, word 1 of entry 2 is at byte 4 + 24 + 4 = 32.
    return ixo_read_u32(blob.data + first + kEntryBytes * i + sizeof(uint32_t) * word);
}

// Adds up the lengths in the entries, without the header's own bytes. Plain data, or a header that
// does not fit, counts as the whole block.
float stored_size(const weight_blob& blob) {
    const weight_header header = read_header(blob);
    if (!header.fits || blob.form == weight_form::plain) {
        return static_cast<float>(blob.size);
    }
    if (blob.form == weight_form::sliced && header.count < kMinSlicesWithEntries) {
        return static_cast<float>(ixo_read_u32(blob.data));
    }
    // 64 bits wide, so that adding many 32-bit lengths cannot wrap.
    uint64_t total = 0;
    for (uint32_t i = 0; i < header.count; ++i) {
        total += entry_word(blob, i, kEntryLengthWord);
    }
    return static_cast<float>(total);
}

// The kind of a set of tiles: all uncompressed, all of one compressed kind,
// or both compressed kinds (with or without uncompressed tiles).
const char* tiles_kind(const weight_blob& blob, uint32_t count) {
    // One counter per valid kind. Code 3 has no slot, so it must be filtered out before the
    // increment.
    uint32_t tally[KIND_INVALID] = {};
    for (uint32_t i = 0; i < count; ++i) {
        // A word of 0x1000 shifted right by 11 gives 2, which is BFMC.
        const uint32_t kind = (entry_word(blob, i, kTileKindWord) >> kTileKindShift) & 3u;
        if (kind != KIND_INVALID) {
            ++tally[kind];
        }
    }
    const uint32_t none = tally[KIND_NONE];
    const uint32_t dbnc = tally[KIND_DBNC];
    const uint32_t bfmc = tally[KIND_BFMC];
    if (count == 0) {
        return kKindNames[KIND_INVALID];
    }
    if (none > 0 && dbnc == 0 && bfmc == 0) {
        return kKindNames[KIND_NONE];
    }
    if (bfmc > 0 && dbnc > 0) {
        return kMixed;
    }
    // Tiles of both compressed kinds have already returned, so dbnc is 0 here.
    if (bfmc > 0 && none == 0) {
        return kKindNames[KIND_BFMC];
    }
    if (dbnc > 0 && none == 0 && bfmc == 0) {
        return kKindNames[KIND_DBNC];
    }
    // Reached when one compressed kind is found beside uncompressed tiles, for example none = 2
    // and dbnc = 3, or when no tile had a valid code.
    return kKindNames[KIND_INVALID];
}

const char* compression_kind(const weight_blob& blob) {
    const weight_header header = read_header(blob);
    if (!header.fits) {
        return kKindNames[KIND_INVALID];
    }
    switch (blob.form) {
        case weight_form::tiled:
            return tiles_kind(blob, header.count);
        case weight_form::sliced:
            // One code covers the whole sliced tensor, in bits 1 and 2 of the byte: 0x04 gives 2,
            // BFMC.
            return kKindNames[(blob.data[kSliceKindByte] >> kSliceKindShift) & 3u];
        case weight_form::plain:
            break;
    }
    return kKindNames[KIND_NONE];
}

// ---- unformatted sizes ------------------------------------------------------------

constexpr uint32_t kRowModulus = 0xFFFFu;  // rows and their padding are 16-bit counts
// The three row constants are the same alignment in different units: 16 bytes, 32 four-bit
// elements, 128 bits.
constexpr uint32_t kRowAlignBytes = 16;
constexpr uint32_t kRowAlignFourBitElems = 32;
constexpr uint64_t kRowAlignBits = 128;

// The multiple must not be 0. 17 rounded to 16 is (17 + 15) / 16 * 16 = 32.
uint32_t round_up(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

bool is_four_bit(uint32_t data_type) { return data_type == IXO_DT_INT4 || data_type == IXO_DT_UINT4; }

// Entry i of an IR shape as a count: 0 when missing or negative.
uint32_t shape_entry(const zun_nn_tensor_shape& shape, size_t i) {
    return i < shape.size() && shape[i] > 0 ? static_cast<uint32_t>(shape[i]) : 0u;
}

// ---- targets' weights ---------------------------------------------------------------

// The target's constant weight records; false for null or when it cannot
// list them.
bool constant_weights(const zun_nn_target_ixo* target, std::vector<const ixo_tensor*>& records) {
    // An empty list still counts as success, so callers can tell "no constant weights" from
    // "cannot list".
    std::vector<ixo_tensor*> listed;
    if (target == nullptr || target->get_ixo_tensors(listed, IXO_TENSOR_KIND_WEIGHT) != ZUN_NN_SUCCESS) {
        return false;
    }
    for (const ixo_tensor* record : listed) {
        if (record != nullptr && (record->flags & IXO_TENSOR_FLAG_CONSTANT) != 0) {
            records.push_back(record);
        }
    }
    return true;
}

// The records are never null, so the 1.0 that the measures give for null does not enter the sum.
float sum_weights(const zun_nn_target_ixo* target, float (*measure)(const ixo_tensor*)) {
    std::vector<const ixo_tensor*> records;
    float total = 0.0f;
    if (constant_weights(target, records)) {
        for (const ixo_tensor* record : records) {
            total += measure(record);
        }
    }
    return total;
}

}  // namespace

// Rank 0 gives 1, a scalar. A rank above the maximum gives 0 instead of reading beyond dims.
uint32_t ixo_nn_helper::get_num_elems(const ixo_tensor& tensor) {
    if (tensor.rank > IXO_TENSOR_MAX_RANK) {
        return 0;
    }
    uint32_t count = 1;
    for (uint32_t i = 0; i < tensor.rank; ++i) {
        count *= tensor.dims[i];
    }
    return count;
}

uint32_t ixo_nn_helper::ixo_tensor_size(const ixo_tensor* tensor) {
    if (tensor == nullptr || tensor->desc == nullptr) {
        return 0;
    }
    return tensor->desc->elem_bytes * get_num_elems(*tensor);
}

// 0 means either plain data or a header that does not fit; the result does not tell them apart.
int ixo_nn_helper::get_hal_header_size(const ixo_tensor& tensor) {
    return static_cast<int>(read_header(blob_of(tensor)).bytes);
}

int ixo_nn_helper::get_hal_header_size(const zun_nn_tensor& tensor) {
    return static_cast<int>(read_header(blob_of(tensor)).bytes);
}

float ixo_nn_helper::get_tensor_compressed_size(const ixo_tensor* tensor) {
    return tensor != nullptr ? stored_size(blob_of(*tensor)) : 1.0f;
}

float ixo_nn_helper::get_zun_tensor_compressed_size(const zun_nn_tensor* tensor) {
    return tensor != nullptr ? stored_size(blob_of(*tensor)) : 1.0f;
}

// Element bytes plus, for sliced tensors, the padding that aligns each row. With dims 8, 3, 3, 3
// and one-byte elements, a row of 27 is padded to 32, giving 216 + 5 * 8 = 256.
float ixo_nn_helper::get_tensor_uncompressed_size(const ixo_tensor* tensor) {
    if (tensor == nullptr) {
        return 1.0f;
    }
    const uint32_t e = tensor->desc != nullptr ? tensor->desc->elem_bytes : 0u;
    const bool four_bit = tensor->desc != nullptr && is_four_bit(tensor->desc->data_type);
    uint64_t size = uint64_t{get_num_elems(*tensor)} * e;
    if ((tensor->flags & IXO_TENSOR_FLAG_SLICED) != 0) {
        const uint32_t r = (tensor->dims[1] * tensor->dims[2] * tensor->dims[3]) & kRowModulus;
        uint32_t p = r;
        if (four_bit) {
            p = round_up(r, kRowAlignFourBitElems);
        } else if (e != 0) {
            // Rounds in bytes, then returns to elements: 5 elements of 4 bytes are 20 bytes,
            // padded to 32, so 8 elements. An element size of 0 skips this division and adds no
            // padding.
            p = round_up(r * e, kRowAlignBytes) / e;
        }
        size += uint64_t{(p - r) & kRowModulus} * tensor->dims[0] * e;
    }
    float result = static_cast<float>(size);
    // Elements were counted at e bytes each, but two four-bit elements share a byte: 64 of them
    // with e = 1 give 64 / 2 = 32.
    if (four_bit && e != 0) {
        result /= static_cast<float>(2 * e);
    }
    return result;
}

float ixo_nn_helper::get_zun_tensor_uncompressed_size(const zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return 1.0f;
    }
    const uint64_t B = tensor->storage().element_bytes;
    // A bit size that is not positive becomes 0, which turns off both the row padding and the
    // final division.
    const uint64_t b = tensor->element_bitsize() > 0 ? static_cast<uint64_t>(tensor->element_bitsize()) : 0u;
    // In double: the padding term of a large shape can exceed 64 bits.
    double size = static_cast<double>(tensor->num_elements()) * static_cast<double>(B);
    if ((tensor->flag() & ZUN_NN_TENSOR_FLAG_SLICED) != 0) {
        const zun_nn_tensor_shape& shape = tensor->shape();
        const uint64_t r = (shape_entry(shape, 1) * shape_entry(shape, 3) * shape_entry(shape, 2)) & kRowModulus;
        // Rows are aligned in bits: 33 elements of 4 bits are 132 bits, rounded to 256, so 64
        // elements.
        const uint64_t p = b != 0 ? (b * r + kRowAlignBits - 1) / kRowAlignBits * kRowAlignBits / b : r;
        const uint64_t pad = (p - r) & kRowModulus;
        size += static_cast<double>(pad) * shape_entry(shape, 0) * static_cast<double>(B);
    }
    // How many elements share one storage element: B = 1 with b = 4 gives 2. An element wider than
    // its storage gives 0 and skips the division.
    const uint64_t f = b != 0 ? 8 * B / b : 0;
    if (f != 0) {
        size /= static_cast<double>(f);
    }
    return static_cast<float>(size);
}

float ixo_nn_helper::get_node_compressed_size(const zun_nn_target_ixo* target) {
    return sum_weights(target, &ixo_nn_helper::get_tensor_compressed_size);
}

float ixo_nn_helper::get_node_uncompressed_size(const zun_nn_target_ixo* target) {
    return sum_weights(target, &ixo_nn_helper::get_tensor_uncompressed_size);
}

std::string ixo_nn_helper::get_tensor_compression_type(const ixo_tensor* tensor) {
    return tensor != nullptr ? compression_kind(blob_of(*tensor)) : kKindNames[KIND_INVALID];
}

// Returns an empty string if the weights cannot be listed, and "NONE" if there are no constant
// ones. One mixed record settles the answer at once; otherwise both compressed kinds must occur
// across the records.
std::string ixo_nn_helper::get_node_compression_type(const zun_nn_target_ixo* target) {
    std::vector<const ixo_tensor*> records;
    if (!constant_weights(target, records)) {
        return "";
    }
    bool dbnc = false;
    bool bfmc = false;
    for (const ixo_tensor* record : records) {
        const std::string kind = get_tensor_compression_type(record);
        if (kind == kMixed) {
            return kMixed;
        }
        dbnc = dbnc || kind == kKindNames[KIND_DBNC];
        bfmc = bfmc || kind == kKindNames[KIND_BFMC];
    }
    if (dbnc && bfmc) {
        return kMixed;
    }
    return kKindNames[dbnc ? KIND_DBNC : bfmc ? KIND_BFMC : KIND_NONE];
}
