/*
 * Turns a lowered graph into one contiguous model binary in two passes: sizes first, bytes second.
 * The section builders each leave an entry in the section table, and the header step then walks
 * that table to fix every offset and the total size before it writes the table out. Saving
 * allocates exactly that total, copies the header and the sections to the planned offsets, and
 * hands the buffer to the compiler's binary record. The steps share the section table, its
 * parallel alignment list and the total size, so they must run in the order compile uses: a
 * section added after the header step makes the save fail.
 */
#include "codegen/zun_nn_compiler_code_ixo_v2.h"

#include <cstring>
#include <limits>
#include <memory>

#include "codegen/zun_nn_ixo_buf.h"
#include "compiler_interface/ixo_bin_info.h"
#include "compiler_interface/zun_nn_compiler.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_allocator.h"
#include "ir/zun_nn_buffer.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/capability/ixo_nn_op_capability.h"

namespace {

// ---- model header ------------------------------------------------------------

constexpr char kMagic[4] = {'i', 'x', 'o', '2'};
constexpr uint16_t kFormatFields[2] = {2, 2};
// Must equal the sum of the fixed fields build_ixo_header writes, because assign_offsets starts
// the section table here and save_ixo checks the header buffer against it.
constexpr uint32_t kHeaderBytes = 40;
constexpr uint32_t kHeaderReservedBytes = 5;
constexpr uint32_t kSectionAlignment = 16;

constexpr uint32_t kFlagCompression = 0x1;
constexpr uint32_t kFlagTraining = 0x2;
constexpr uint32_t kFlagFloatModel = 0x4;
constexpr uint32_t kFlagHardwareSwap = 0x10;
// Below this version the compression flag stays clear even when a compression mode is configured.
constexpr uint32_t kFirstCompressingVersion = 2;  // versions 0 and 1 never compress
constexpr uint32_t kFloatModelType = 0;           // IXO_TARGET_MODEL_TYPE of a float model

// ---- the binary --------------------------------------------------------------

constexpr unsigned kBinaryAlignment = 4096;
constexpr unsigned kBinaryRequest = 2;
// Held in 64 bits so that sums compared with it are not cut to 32 bits before the comparison.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// Keeps only the lowest 8 bits for the one-byte header fields, so 300 would be stored as 44.
uint8_t low_byte(uint32_t value) { return static_cast<uint8_t>(value & 0xFF); }

// Hands the binary back to the allocator unless it was given away.
struct binary_owner {
    // Use one owner per buffer and do not copy it: each copy's destructor would free the same
    // buffer again.
    zun_nn_allocator& allocator;
    zun_nn_buffer* buffer;
    ~binary_owner() {
        if (buffer != nullptr) {
            allocator.free(buffer);
        }
    }
    zun_nn_buffer* release() {
        // Clearing the member is what stops the destructor from freeing a buffer that now belongs
        // to the caller.
        zun_nn_buffer* released = buffer;
        buffer = nullptr;
        return released;
    }
};

}  // namespace

// Rows are found by their type field, so their order is free, but each section type needs one: a
// shorter list would leave zero-filled rows with type 0 and no name. A null buffer makes save_ixo
// take the bytes from the constant tensors instead.
const zun_nn_compiler_code_ixo_v2::section_kind zun_nn_compiler_code_ixo_v2::kSectionKinds[IXO_SECTION_TYPE_COUNT] = {
    {IXO_SECTION_EXEC_TABLE, "Exec Table", &zun_nn_compiler_code_ixo_v2::mExecTableBuffer},
    {IXO_SECTION_TENSOR_META, "Tensor Meta", &zun_nn_compiler_code_ixo_v2::mTensorMetaBuffer},
    {IXO_SECTION_TENSOR_DATA, "Tensor data", nullptr},
    {IXO_SECTION_STRING, "String", &zun_nn_compiler_code_ixo_v2::mStringBuffer},
    {IXO_SECTION_GRAPH, "Graph", &zun_nn_compiler_code_ixo_v2::mGraphBuffer},
    {IXO_SECTION_LAYER_IO, "Layer IO", &zun_nn_compiler_code_ixo_v2::mLayerIoBuffer},
    {IXO_SECTION_TRAINING, "Training", &zun_nn_compiler_code_ixo_v2::mTrainingBuffer},
};

zun_nn_compiler_code_ixo_v2::zun_nn_compiler_code_ixo_v2(zun_nn_compiler_internal& compiler, bool legacy_gathering)
    : zun_nn_compiler_stage(compiler, "ixo_code_gen_v2"), mLegacyGathering(legacy_gathering) {}

// The qualified call states that this class's cleanup runs; an override in a subclass is not
// reached, since that part of the object is already destroyed.
zun_nn_compiler_code_ixo_v2::~zun_nn_compiler_code_ixo_v2() { zun_nn_compiler_code_ixo_v2::cleanup(); }

// Leaves the gathering mode alone, as it is a construction setting and not a result of a compile.
int zun_nn_compiler_code_ixo_v2::cleanup() {
    mSections.clear();
    mAlignments.clear();
    mGraphInputs.clear();
    mGraphOutputs.clear();
    mConstants.clear();
    mScratch.clear();
    mPersistent.clear();
    mTensorIndex.clear();
    mTensorPositions.clear();
    mLayerCount = 0;
    mTotalSize = 0;
    for (byte_buffer* buffer : {&mGraphBuffer, &mLayerIoBuffer, &mTensorMetaBuffer, &mExecTableBuffer, &mHeaderBuffer,
                                &mStringBuffer, &mTrainingBuffer}) {
        buffer->clear();
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_code_ixo_v2::step_status(int status, const char* message) {
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s", message);
    }
    return status;
}

int zun_nn_compiler_code_ixo_v2::compile(zun_nn_graph_base& graph) {
    // The object can be compiled with repeatedly. Without this reset, the table entries and
    // tensors of the previous run would stay in front of the new ones.
    cleanup();
    ZUN_RETURN_IF_ERROR(step_status(add_layer_flag(), "Failed to add layer flags"));
    const int gathered = mLegacyGathering ? gather_ixo_tensors_legacy() : gather_ixo_tensors(graph);
    ZUN_RETURN_IF_ERROR(step_status(gathered, "Failed to gather ixo tensors"));
    // No message is added here because build_sections has already logged the step that failed.
    ZUN_RETURN_IF_ERROR(build_sections());
    build_ixo_header(graph);  // save refuses a header that does not match the section table
    return step_status(save_ixo(), "Failed to generate ixo model");
}

int zun_nn_compiler_code_ixo_v2::build_sections() {
    // The call order is the table order, and so also the order of the sections in the binary,
    // because offsets are handed out by walking the table.
    ZUN_RETURN_IF_ERROR(step_status(build_ixo_graph_section(), "Failed to build ixo graph section"));
    ZUN_RETURN_IF_ERROR(step_status(build_ixo_tensor_meta_section(), "Failed to build ixo tensor"));
    ZUN_RETURN_IF_ERROR(step_status(build_ixo_layer_io_section(), "Failed to build ixo layer io section"));
    ZUN_RETURN_IF_ERROR(step_status(build_ixo_exec_table_section(), "Failed to build ixo execution table section"));
    return step_status(build_ixo_tensor_data_section(), "Failed to build ixo tensor data section");
}

int zun_nn_compiler_code_ixo_v2::create_section_header(uint32_t type, uint32_t size, uint32_t offset,
                                                       uint32_t alignment) {
    // The two lists are read with the same index in assign_offsets, so an entry must be added to
    // both. The alignment is kept apart because the entry written to the file has no field for it.
    // The offset given here is provisional and is overwritten once the layout is computed.
    mSections.push_back(ixo_section_header{type, size, offset, 0});
    mAlignments.push_back(alignment);
    return ZUN_NN_SUCCESS;
}

const zun_nn_compiler_code_ixo_v2::section_kind* zun_nn_compiler_code_ixo_v2::find_section_kind(uint32_t type) {
    for (const section_kind& kind : kSectionKinds) {
        if (kind.type == type) {
            return &kind;
        }
    }
    return nullptr;
}

int zun_nn_compiler_code_ixo_v2::close_section(const std::ostream& stream, uint32_t type, const byte_buffer& buffer) {
    // Write errors accumulate in the stream state, so one check after the last write covers the
    // whole section, and a failed section gets no table entry.
    if (!stream) {
        const section_kind* kind = find_section_kind(type);
        zun_nn_logging::error("Out of memory while writing the %s section", kind != nullptr ? kind->name : "unknown");
        return ZUN_NN_ERR_IO;
    }
    return create_section_header(type, static_cast<uint32_t>(buffer.size()), 0, kSectionAlignment);
}

int zun_nn_compiler_code_ixo_v2::build_ixo_tensor_data_section() {
    const uint32_t version = compiler().get_compiling_option(IXO_CONFIG_VORN_VERSION);
    const uint32_t alignment = ixo_nn_op_capability::get_required_alignment(static_cast<int>(version));
    const uint32_t constants = compiler().get_compiling_option(IXO_CONSTANT_MEM_SIZE);
    // Added in 64 bits so the range check can see an overflow: 4294967295 + 64 gives 4294967359
    // and is refused, where a 32-bit sum would wrap to 63. With 1000 bytes of constants and an
    // alignment of 64 the entry is 1064 bytes. No constant is copied at this point, only the space
    // is reserved.
    const uint64_t size = uint64_t(constants) + alignment;
    if (size > kMaxU32) {
        zun_nn_logging::error("Constant memory size %u leaves no room for the tensor data section", constants);
        return ZUN_NN_ERR_INVALID;
    }
    return create_section_header(IXO_SECTION_TENSOR_DATA, static_cast<uint32_t>(size), 0, alignment);
}

// ---- layout ---------------------------------------------------------------------

uint64_t zun_nn_compiler_code_ixo_v2::assign_offsets() {
    // The first section can start only after the whole table, so the number of entries must be
    // final. With five 16-byte entries the table ends at 40 + 80 = 120.
    uint64_t end = kHeaderBytes + uint64_t(sizeof(ixo_section_header)) * mSections.size();
    for (size_t i = 0; i < mSections.size(); ++i) {
        // The substitution also avoids a division by zero in the rounding below.
        const uint64_t alignment = mAlignments[i] != 0 ? mAlignments[i] : 1;  // 0 asks for no alignment
        // Rounding by division works for alignments that are not powers of two. From 120 with
        // alignment 16 the first section lands at 128; if it holds 100 bytes it ends at 228 and
        // the next one starts at 240.
        end = (end + alignment - 1) / alignment * alignment;
        // The cast may cut an offset, but the end never decreases, so a final end within 32 bits
        // proves that every offset fitted. calculate_model_size makes that check.
        mSections[i].offset = static_cast<uint32_t>(end);
        end += mSections[i].size;
    }
    return end;
}

uint32_t zun_nn_compiler_code_ixo_v2::calculate_model_size() {
    // Zero marks a layout that is not usable. It stays in place when the check below fails, and
    // save_ixo then refuses to allocate.
    mTotalSize = 0;
    const uint64_t end = assign_offsets();
    if (end > kMaxU32) {
        zun_nn_logging::error("The model binary would take %llu bytes, more than a 32-bit size can say",
                              static_cast<unsigned long long>(end));
        return 0;
    }
    mTotalSize = static_cast<uint32_t>(end);
    return mTotalSize;
}

int zun_nn_compiler_code_ixo_v2::build_ixo_header(zun_nn_graph_base& graph) {
    zun_nn_compiler_internal& options = compiler();
    uint32_t flags = 0;
    if (options.get_compiling_option(IXO_TARGET_MODEL_TYPE) == kFloatModelType) {
        flags |= kFlagFloatModel;
    }
    const uint32_t target = options.get_compiling_option(IXO_CONFIG_TARGET);
    const uint32_t version = options.get_compiling_option(IXO_CONFIG_VORN_VERSION);
    if (options.get_compiling_option(IXO_CONFIG_TRAINING_AWARE) != 0) {
        flags |= kFlagTraining;
    }
    // Both conditions are needed: version 1 with a compression mode set leaves the bit clear. A
    // float, training-aware model on version 2 with compression and no hardware swap gets 0x4 +
    // 0x2 + 0x1 = 0x7.
    if (version >= kFirstCompressingVersion && options.get_compiling_option(IXO_CONFIG_COMPRESSION_MODE) != 0) {
        flags |= kFlagCompression;
    }
    if (graph.graph_hw_swap() != 0) {
        flags |= kFlagHardwareSwap;
    }
    const uint32_t scratch = options.get_compiling_option(IXO_SCRATCH_MEM_SIZE);
    const uint32_t persistent = options.get_compiling_option(IXO_PERSIST_MEM_SIZE);
    // Has to come before the writes below, which store the total size and the entries' offsets. A
    // layout that is too large is not reported from here; it shows as a total of 0.
    calculate_model_size();

    mHeaderBuffer.clear();
    zun_nn_ixo_buf buffer(mHeaderBuffer);
    std::ostream stream(&buffer);
    stream.write(kMagic, sizeof(kMagic));
    write_le<uint16_t>(stream, kFormatFields[0]);
    write_le<uint16_t>(stream, kFormatFields[1]);
    // The minor number precedes the major one, and readers depend on that order.
    write_le<uint16_t>(stream, ZUN_NN_BUILDER_VERSION_MINOR);
    write_le<uint16_t>(stream, ZUN_NN_BUILDER_VERSION_MAJOR);
    write_le<uint32_t>(stream, flags);
    write_le<uint32_t>(stream, mTotalSize);
    write_le<uint32_t>(stream, scratch);
    write_le<uint32_t>(stream, persistent);
    write_le<uint32_t>(stream, static_cast<uint32_t>(mSections.size()));
    write_le<uint8_t>(stream, low_byte(target));
    write_le<uint8_t>(stream, low_byte(version));
    write_le<uint8_t>(stream, low_byte(static_cast<uint32_t>(graph.graph_source())));
    // Fills the header up to its fixed length: 4 magic bytes, four 16-bit fields, five 32-bit
    // fields and three single bytes make 35, and 5 more give 40. A new field must take its bytes
    // from this reserve, or the table no longer starts where assign_offsets assumes.
    serialize_padding(stream, kHeaderReservedBytes);
    for (const ixo_section_header& entry : mSections) {
        write_le<uint32_t>(stream, entry.type);
        write_le<uint32_t>(stream, entry.size);
        write_le<uint32_t>(stream, entry.offset);
        write_le<uint32_t>(stream, entry.reserved);
    }
    return stream ? ZUN_NN_SUCCESS : ZUN_NN_ERR_IO;
}

// ---- save -----------------------------------------------------------------------

int zun_nn_compiler_code_ixo_v2::place(uint8_t* binary, uint64_t offset, const uint8_t* bytes, uint64_t length) const {
    // The bound is the total size, which is also the size save_ixo allocates, so the two must stay
    // equal for this check to protect the copy.
    if (offset + length > mTotalSize) {
        zun_nn_logging::error("%llu bytes at offset %llu do not fit a model binary of %u bytes",
                              static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                              mTotalSize);
        return ZUN_NN_ERR_INVALID;
    }
    // An empty vector may return a null data pointer, and memcpy must not be given one even for
    // zero bytes.
    if (length != 0) {
        std::memcpy(binary + offset, bytes, length);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_code_ixo_v2::copy_tensor_data(uint8_t* binary, const ixo_section_header& entry) const {
    for (size_t j = 0; j < mConstants.size(); ++j) {
        const ixo_tensor* tensor = mConstants[j];
        // Read before the null check so the log line can name the entry; a null record is logged
        // with offset 0 and then rejected.
        const uint32_t offset = tensor != nullptr ? tensor->offset : 0;
        zun_nn_logging::info("Tensor %d %d", static_cast<int>(j), static_cast<int>(offset));
        if (tensor == nullptr || tensor->desc == nullptr) {
            zun_nn_logging::error("Constant tensor %d has no descriptor", static_cast<int>(j));
            return ZUN_NN_ERR_INVALID;
        }
        const uint32_t size = tensor->desc->size;
        // Checked against the section and not just the whole binary, so a constant cannot spill
        // past its own section. In a section of 1064 bytes, 200 bytes at offset 960 end at 1160
        // and are refused.
        if (uint64_t(offset) + size > entry.size) {
            zun_nn_logging::error("Constant tensor %d (%u bytes at offset %u) lies outside the tensor data section",
                                  static_cast<int>(j), size, offset);
            return ZUN_NN_ERR_INVALID;
        }
        // A tensor of size 0 may have no data; it passes and copies nothing.
        if (size != 0 && tensor->data == nullptr) {
            zun_nn_logging::error("Constant tensor %d has no data", static_cast<int>(j));
            return ZUN_NN_ERR_INVALID;
        }
        // Tensor offsets are relative to the section, so the entry's offset is added. A constant
        // listed twice just writes the same bytes again.
        ZUN_RETURN_IF_ERROR(place(binary, uint64_t(entry.offset) + offset, tensor->data, size));
    }
    zun_nn_logging::info("Tensor data size = %d, offset = %d", static_cast<int>(entry.size),
                         static_cast<int>(entry.offset));
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_code_ixo_v2::save_ixo() {
    zun_nn_allocator* allocator = compiler().get_allocator();
    // A total of 0 means that the layout was never computed or did not fit 32 bits.
    if (allocator == nullptr || mTotalSize == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_bin_info* info = compiler().get_bin_info();
    if (info == nullptr) {
        zun_nn_logging::error("No binary information record to hold the model binary");
        return ZUN_NN_ERR_INVALID;
    }
    // Stands in for the header step's status, which compile does not check: a header cut short by
    // a failed write, or a section appended afterwards, gives a different length. Five sections
    // need 40 + 5 * 16 = 120 bytes.
    if (mHeaderBuffer.size() != kHeaderBytes + sizeof(ixo_section_header) * mSections.size()) {
        zun_nn_logging::error("The model header does not describe the %u sections",
                              static_cast<unsigned>(mSections.size()));
        return ZUN_NN_ERR_INVALID;
    }
    // From here on, every early return gives the new buffer back through the owner, including the
    // case where the buffer exists but has no native memory.
    binary_owner owner{*allocator, allocator->alloc(mTotalSize, kBinaryAlignment, kBinaryRequest)};
    if (owner.buffer == nullptr || owner.buffer->native() == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    auto* binary = static_cast<uint8_t*>(owner.buffer->native());
    // Not every allocator hands out zeroed memory; the gaps must not carry
    // whatever the memory held before.
    std::memset(binary, 0, mTotalSize);
    ZUN_RETURN_IF_ERROR(place(binary, 0, mHeaderBuffer.data(), mHeaderBuffer.size()));
    zun_nn_logging::info("Header size = %d", static_cast<int>(mHeaderBuffer.size()));

    int result = ZUN_NN_SUCCESS;
    for (const ixo_section_header& entry : mSections) {
        const section_kind* found = find_section_kind(entry.type);
        if (found == nullptr) {
            zun_nn_logging::error("Unknown section type %u", entry.type);
            // Leaves the loop instead of returning, so the hand-over below still runs. Sections
            // after this entry remain zero in the binary.
            result = ZUN_NN_ERR_INVALID;
            break;
        }
        const section_kind& kind = *found;
        if (kind.buffer == nullptr) {
            ZUN_RETURN_IF_ERROR(copy_tensor_data(binary, entry));
            continue;
        }
        // The table stores a pointer to a member, which is applied here to this object to reach
        // its own buffer.
        const byte_buffer& bytes = this->*kind.buffer;
        // Also catches a buffer of 4 GiB or more, whose size was cut to 32 bits when its entry was
        // made.
        if (bytes.size() != entry.size) {
            zun_nn_logging::error("The %s section holds %llu bytes, its entry says %u", kind.name,
                                  static_cast<unsigned long long>(bytes.size()), entry.size);
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(place(binary, entry.offset, bytes.data(), bytes.size()));
        zun_nn_logging::info("%s size = %d, offset = %d", kind.name, static_cast<int>(bytes.size()),
                             static_cast<int>(entry.offset));
    }

    // The old binary is given up only once the new one is filled, so a failure that returns
    // earlier leaves the record as it was. A buffer the record does not own is left to its owner.
    if (info->buffer != nullptr && info->owned) {
        allocator->free(info->buffer);  // a binary nobody released yet would be lost
    }
    *info = ixo_bin_info{ZUN_NN_SUCCESS, owner.release(), 0, mTotalSize, true};
    return result;
}
