// The layer flags and the four sections the writer builds from buffers:
// Graph, Tensor Meta, Layer IO and Exec Table.

#include <limits>

#include "codegen/zun_nn_compiler_code_ixo_v2.h"
#include "codegen/zun_nn_ixo_buf.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

// Layer indices are signed 16-bit in the execution table.
constexpr int32_t kMaxLayers = std::numeric_limits<int16_t>::max();
// Tensor indices and counts are u16, and 0xFFFF means "none".
constexpr uint64_t kMaxIndexed = std::numeric_limits<uint16_t>::max();
// Equal to kMaxIndexed, so a real index is at most 65534 while a count may reach 65535.
constexpr uint16_t kNoTensor = 0xFFFF;
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// Eight u32 words: the total, three offsets, three counts and a zero. The offsets written in the
// header include these bytes, so adding a word means raising this too.
constexpr uint32_t kMetaHeaderBytes = 32;
// The u32 layer count and 4 zero bytes.
constexpr uint32_t kGraphHeaderBytes = 8;

}  // namespace

// The walk behind the layer flags, the Graph section and the Layer IO section. As they all go
// through the nodes in the same order, the n-th layer counted is also the n-th one written and the
// n-th one given an entry. The first non-zero status from `fn` ends the walk.
int zun_nn_compiler_code_ixo_v2::for_each_op_target(const std::function<int(zun_nn_target_ixo&)>& fn) {
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int n = 0; n < order->count(); ++n) {
        zun_nn_node* node = (*order)[n];
        // Null nodes and graph inputs, outputs and the like are passed over, but an op node
        // without a target is an error.
        if (node == nullptr || node->type() != OP_NODE) {
            continue;
        }
        zun_nn_target_ixo* target = compiler().get_target(node);
        if (target == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(fn(*target));
    }
    return ZUN_NN_SUCCESS;
}

// Counts the layers that will be written, and marks them. The sections take their layer count and
// table sizes from mLayerCount, so this has to run before they are built. It adds to the count and
// does not reset it.
int zun_nn_compiler_code_ixo_v2::add_layer_flag() {
    return for_each_op_target([this](zun_nn_target_ixo& target) {
        if (!target.can_generate_code()) {
            // The casts give each return the type int: a lambda without a declared return type
            // needs all its returns to agree.
            return static_cast<int>(ZUN_NN_SUCCESS);
        }
        ixo_op_layer_offline* layer = target.get_ixo_layer();
        if (layer == nullptr) {
            zun_nn_logging::error("Target %s has no layer record", target.name().c_str());
            return static_cast<int>(ZUN_NN_ERR_INVALID);
        }
        // Tested before the increment, so the count stops at 32767 and the highest layer index is
        // 32766, which fits a signed 16-bit value.
        if (mLayerCount >= kMaxLayers) {
            zun_nn_logging::error("The model binary holds at most %d layers", static_cast<int>(kMaxLayers));
            return static_cast<int>(ZUN_NN_ERR_UNSUPPORTED);
        }
        // Set here, ahead of generate_code, so the flag is already in the layer record when the
        // Graph section is built.
        layer->flags |= IXO_LAYER_FLAG_WRITTEN;
        ++mLayerCount;
        return static_cast<int>(ZUN_NN_SUCCESS);
    });
}

// ---- Graph ----------------------------------------------------------------------

int zun_nn_compiler_code_ixo_v2::build_ixo_layers(std::ostream& stream) {
    // Leaves out the same targets as add_layer_flag does, which keeps the number of layers written
    // equal to the mLayerCount in the section header. A target must therefore give the same
    // can_generate_code answer in both walks.
    return for_each_op_target([&stream](zun_nn_target_ixo& target) {
        if (!target.can_generate_code()) {
            return static_cast<int>(ZUN_NN_SUCCESS);
        }
        const int status = target.generate_code(stream);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("code generation for node %s ret = %d\n", target.name().c_str(), status);
        }
        return status;
    });
}

// The count goes out before the layers, which works because add_layer_flag has already found it.
// If a layer fails, the section is not closed and mGraphBuffer keeps the part written so far.
int zun_nn_compiler_code_ixo_v2::build_ixo_graph_section() {
    mGraphBuffer.clear();
    zun_nn_ixo_buf buffer(mGraphBuffer);
    std::ostream stream(&buffer);
    write_le<uint32_t>(stream, static_cast<uint32_t>(mLayerCount));
    serialize_padding(stream, kGraphHeaderBytes - sizeof(uint32_t));
    const int status = build_ixo_layers(stream);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("fail to generate ixo layers");
        return status;
    }
    return close_section(stream, IXO_SECTION_GRAPH, mGraphBuffer);
}

// ---- Tensor Meta ----------------------------------------------------------------

int zun_nn_compiler_code_ixo_v2::write_tensor(std::ostream& stream, const ixo_tensor* tensor) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The offsets in the section header are multiples of kTensorRecordBytes, so they hold only as
    // long as each image has exactly that size.
    const ixo_tensor_image image = ixo_tensor_file_image(*tensor);
    stream.write(reinterpret_cast<const char*>(image.data()), image.size());
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_code_ixo_v2::build_ixo_tensor_meta_section() {
    const auto constants = static_cast<uint32_t>(mConstants.size());
    const auto scratch = static_cast<uint32_t>(mScratch.size());
    const auto persistent = static_cast<uint32_t>(mPersistent.size());
    mTensorMetaBuffer.clear();
    zun_nn_ixo_buf buffer(mTensorMetaBuffer);
    std::ostream stream(&buffer);
    write_le<uint32_t>(stream, constants + scratch + persistent);
    // Where the constants, the scratch and the persistent records start. With 2 constants and 3
    // scratch records these are 32, 32 + 2 records and 32 + 5 records; an empty list shares its
    // start with the next one.
    write_le<uint32_t>(stream, kMetaHeaderBytes);
    write_le<uint32_t>(stream, kMetaHeaderBytes + kTensorRecordBytes * constants);
    write_le<uint32_t>(stream, kMetaHeaderBytes + kTensorRecordBytes * (constants + scratch));
    write_le<uint32_t>(stream, constants);
    write_le<uint32_t>(stream, scratch);
    write_le<uint32_t>(stream, persistent);
    write_le<uint32_t>(stream, 0);
    // The same list order as in index_tensors, so a position from find_pos is also the record's
    // place in this section.
    for (const tensor_list* list : {&mConstants, &mScratch, &mPersistent}) {
        for (const ixo_tensor* record : *list) {
            ZUN_RETURN_IF_ERROR(write_tensor(stream, record));
        }
    }
    return close_section(stream, IXO_SECTION_TENSOR_META, mTensorMetaBuffer);
}

// ---- Layer IO ---------------------------------------------------------------------

int zun_nn_compiler_code_ixo_v2::serialize_padding(std::ostream& stream, uint32_t n) {
    static const char kZeros[8] = {};
    // Writes at most 8 zeros at a time: 13 bytes go out as 8 and then 5, and for 0 nothing is
    // written.
    for (uint32_t left = n; left > 0;) {
        const uint32_t chunk = left < sizeof(kZeros) ? left : static_cast<uint32_t>(sizeof(kZeros));
        stream.write(kZeros, chunk);
        left -= chunk;
    }
    return ZUN_NN_SUCCESS;
}

// Writes tensor indices, not byte offsets. A null or unlisted tensor still takes its slot, as
// 0xFFFF, so the number of values matches the count written before them.
int zun_nn_compiler_code_ixo_v2::fill_tensor_offset(std::ostream& stream, const tensor_list& tensors) {
    for (const ixo_tensor* tensor : tensors) {
        write_le<uint16_t>(stream, index_or_none(find_pos(tensor)));
    }
    return ZUN_NN_SUCCESS;
}

// 65534 is kept; 65535 and anything above, including the 0xFFFFFFFF of a failed lookup, becomes
// 0xFFFF.
uint16_t zun_nn_compiler_code_ixo_v2::index_or_none(uint32_t position) {
    return position < kMaxIndexed ? static_cast<uint16_t>(position) : kNoTensor;
}

// One entry is two u16 counts, the input indices, the output indices and padding. `entry_length`
// gets the padded size, from which the caller works out where the next entry starts; it is left
// unchanged on failure.
int zun_nn_compiler_code_ixo_v2::build_ixo_io_idx_entry(std::ostream& stream, const tensor_list& inputs,
                                                        const tensor_list& outputs, uint32_t& entry_length) {
    // Checked before anything is written, because the u16 casts below would silently cut off a
    // larger count.
    if (inputs.size() > kMaxIndexed || outputs.size() > kMaxIndexed) {
        zun_nn_logging::error("A layer IO entry lists at most %d inputs and %d outputs, not %llu and %llu",
                              static_cast<int>(kMaxIndexed), static_cast<int>(kMaxIndexed),
                              static_cast<unsigned long long>(inputs.size()),
                              static_cast<unsigned long long>(outputs.size()));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    write_le<uint16_t>(stream, static_cast<uint16_t>(inputs.size()));
    write_le<uint16_t>(stream, static_cast<uint16_t>(outputs.size()));
    fill_tensor_offset(stream, inputs);
    fill_tensor_offset(stream, outputs);
    // With 3 inputs and 1 output this is 4 + 2 * 4 = 12 bytes before padding.
    const uint64_t written = 2 * sizeof(uint16_t) + sizeof(uint16_t) * (inputs.size() + outputs.size());
    entry_length = static_cast<uint32_t>(padded_length(written));
    return serialize_padding(stream, static_cast<uint32_t>(entry_length - written));
}

// Writes the entries and records in `header` where each one starts. Entry 0 holds the graph's own
// inputs and outputs, so mGraphInputs and mGraphOutputs must be in order by now. `offsets` must
// already have its final size, as slots are filled and never added.
int zun_nn_compiler_code_ixo_v2::build_ixo_io_idx(std::ostream& stream, ixo_section_layer_io& header,
                                                  uint32_t header_length) {
    if (compiler().get_graph_traverser() == nullptr || header.offsets.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    uint32_t length = 0;
    ZUN_RETURN_IF_ERROR(build_ixo_io_idx_entry(stream, mGraphInputs, mGraphOutputs, length));
    header.offsets[0] = header_length;
    // Kept in 64 bits so that passing the 32-bit limit is noticed below instead of wrapping
    // around. With a header of 16 bytes and a graph entry of 8, the first layer's entry starts at
    // 24.
    uint64_t next = uint64_t(header_length) + length;
    size_t entry = 1;
    return for_each_op_target([&](zun_nn_target_ixo& target) {
        // Entry k belongs to the layer with execution index k - 1.
        if (!target.can_generate_code()) {
            return static_cast<int>(ZUN_NN_SUCCESS);
        }
        tensor_list inputs;
        tensor_list outputs;
        const int input_status = target.get_ixo_tensors(inputs, IXO_TENSOR_KINDS_LAYER_INPUTS);
        const int queries = input_status | target.get_ixo_tensors(outputs, IXO_TENSOR_KIND_OUTPUT);
        ZUN_RETURN_IF_ERROR(queries);
        // `offsets` was sized from mLayerCount; a target that can generate code now but was not
        // counted by add_layer_flag would write past its end.
        if (entry >= header.offsets.size()) {
            zun_nn_logging::error("More layers than the %u counted", header.num_entries - 1);
            return static_cast<int>(ZUN_NN_ERR_INVALID);
        }
        ZUN_RETURN_IF_ERROR(build_ixo_io_idx_entry(stream, inputs, outputs, length));
        // Tests the start of this entry, the value about to be stored as u32; `next` moves on only
        // after that.
        if (next > kMaxU32) {
            zun_nn_logging::error("The layer IO section outgrows 32-bit offsets");
            return static_cast<int>(ZUN_NN_ERR_UNSUPPORTED);
        }
        header.offsets[entry++] = static_cast<uint32_t>(next);
        next += length;
        return static_cast<int>(ZUN_NN_SUCCESS);
    });
}

// `header_length` has to be the padded size for this number of entries, since the padding is what
// remains after subtracting the bytes written.
void zun_nn_compiler_code_ixo_v2::write_layer_io_header(std::ostream& stream, const ixo_section_layer_io& header,
                                                        uint32_t header_length) {
    write_le<uint32_t>(stream, header.num_entries);
    for (uint32_t offset : header.offsets) {
        write_le<uint32_t>(stream, offset);
    }
    const uint64_t written = sizeof(uint32_t) * (uint64_t(1) + header.offsets.size());
    serialize_padding(stream, static_cast<uint32_t>(header_length - written));
}

int zun_nn_compiler_code_ixo_v2::build_ixo_layer_io_section() {
    // 65535 tensors are still accepted: their highest index is 65534, which stays clear of the
    // 0xFFFF marker.
    if (mTensorIndex.size() > kMaxIndexed) {
        zun_nn_logging::error("The model binary names at most %d tensors, not %llu", static_cast<int>(kMaxIndexed),
                              static_cast<unsigned long long>(mTensorIndex.size()));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ixo_section_layer_io header;
    // One entry more than there are layers, for the graph itself. With 2 layers the header is 4 +
    // 4 * 3 = 16 bytes before padding.
    header.num_entries = static_cast<uint32_t>(mLayerCount) + 1;
    // The zeros are placeholders of the final size, so the entries lie at the same offsets in both
    // passes.
    header.offsets.assign(header.num_entries, 0);
    const auto header_length =
        static_cast<uint32_t>(padded_length(sizeof(uint32_t) + uint64_t(sizeof(uint32_t)) * header.num_entries));

    // The first pass finds the offsets, the second writes them in front.
    mLayerIoBuffer.clear();
    {
        // The inner scope ends this stream and its buffer before mLayerIoBuffer is cleared and
        // written again.
        zun_nn_ixo_buf buffer(mLayerIoBuffer);
        std::ostream stream(&buffer);
        write_layer_io_header(stream, header, header_length);
        const int status = build_ixo_io_idx(stream, header, header_length);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("fail to generate ixo layers");
            return status;
        }
    }
    mLayerIoBuffer.clear();
    zun_nn_ixo_buf buffer(mLayerIoBuffer);
    std::ostream stream(&buffer);
    // `header` now carries the offsets found by the first pass.
    write_layer_io_header(stream, header, header_length);
    build_ixo_io_idx(stream, header, header_length);  // the same entries as the first pass
    return close_section(stream, IXO_SECTION_LAYER_IO, mLayerIoBuffer);
}

// ---- Exec Table -----------------------------------------------------------------

int zun_nn_compiler_code_ixo_v2::build_ixo_exec_table_section() {
    mExecTableBuffer.clear();
    zun_nn_ixo_buf buffer(mExecTableBuffer);
    std::ostream stream(&buffer);
    const auto layers = static_cast<uint32_t>(mLayerCount);
    write_le<uint32_t>(stream, layers);
    for (uint32_t i = 0; i < layers; ++i) {
        // The cast loses nothing, as add_layer_flag keeps the count at 32767 or below.
        write_le<uint16_t>(stream, static_cast<uint16_t>(i));
    }
    const uint64_t written = sizeof(uint32_t) + uint64_t(sizeof(uint16_t)) * layers;
    serialize_padding(stream, static_cast<uint32_t>(padded_length(written) - written));
    return close_section(stream, IXO_SECTION_EXEC_TABLE, mExecTableBuffer);
}
