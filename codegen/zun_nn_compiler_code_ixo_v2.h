#ifndef ZUN_NN_COMPILER_CODE_IXO_V2_H
#define ZUN_NN_COMPILER_CODE_IXO_V2_H

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "codegen/ixo_section_header.h"
#include "codegen/ixo_section_layer_io.h"
#include "compiler_interface/zun_nn_compiler_stage.h"
#include "lowering/records/ixo_tensor.h"

class zun_nn_target_ixo;

// The "ixo_code_gen_v2" stage: the last step of a compile, which turns the
// lowered graph into the model binary and hands it to the compiler through
// the binary-information record.
//
// The model binary, all integers little-endian:
//   bytes 0-39     model header ("ixo2", format 2.2, builder 3.17, flags, total
//                  size, scratch and persistent pool sizes, section count,
//                  target, accelerator version, graph source);
//   40 + 16 i      section table entry i (ixo_section_header);
//   then           the sections, each at its entry's offset: the offset after
//                  the previous one rounded up to the section's alignment
//                  (16, or the accelerator's data alignment for the tensor
//                  data). Gaps are zero; the last section is not padded.
// A compile builds five sections, in this order: Graph (the layer records),
// Tensor Meta (one 80-byte record per tensor), Layer IO (which tensors each
// layer reads and writes), Exec Table (the execution order) and Tensor data
// (the constants at their planned offsets).
//
// A tensor's index in the binary is its position in the tensor index: the
// constant, then the scratch, then the persistent records. Layer IO and the
// section builders of subclasses name tensors by that index, 0xFFFF for
// none.
//
// Ownership: the writer owns its section table and its byte buffers. The
// tensor records belong to the target stage and are only referenced. The
// model binary lives in a buffer of the compiler's allocator that the
// binary-information record refers to; the writer never frees one it handed
// over.
//
// Limits: at most 32767 layers and 65535 tensors (indices and counts are
// 16 bits, 0xFFFF meaning none), at most 65535 tensors read or written by
// one layer, and a model binary below 4 GiB; beyond them the step fails
// (status 2, or 5 for the binary size) with a message.
//
// Status codes: 0 success; 1 the allocator gave no buffer; 2 beyond a limit;
// 3 a section could not be written (out of memory); 5 missing traverser,
// target, layer record, tensor, allocator or binary-information record, a
// tensor outside what it must fit in, or an unknown section type. A target's
// own status is passed on unchanged.
class zun_nn_compiler_code_ixo_v2 : public zun_nn_compiler_stage {
public:
    using byte_buffer = std::vector<uint8_t>;
    using tensor_list = std::vector<ixo_tensor*>;
    using node_id_list = std::vector<int32_t>;
    using node_tensor_map = std::map<int32_t, ixo_tensor*>;

    // Gathering from the targets' own lists (legacy) or from the graph's
    // node lists.
    zun_nn_compiler_code_ixo_v2(zun_nn_compiler_internal& compiler, bool legacy_gathering);
    ~zun_nn_compiler_code_ixo_v2() override;

    bool legacy_gathering() const { return mLegacyGathering; }

    // ---- stage --------------------------------------------------------------

    // Empties the section table, the tensor lists, every buffer, the layer
    // count and the total size; 0.
    int cleanup() override;
    // cleanup, layer flags, gathering, the four section builders, the tensor
    // data entry, the header, save; the first failing step's status, after
    // its message.
    int compile(zun_nn_graph_base& graph) override;

    // ---- steps ----------------------------------------------------------------

    // Counts the layers (op nodes whose target generates code, in traverser
    // order) and sets IXO_LAYER_FLAG_WRITTEN on each layer record.
    int add_layer_flag();
    // Fills the tensor lists from the graph's node lists, through the
    // records the target stage's mapper holds: graph inputs (each input
    // node's output) and outputs (each output node's input), each by
    // ascending node id; constants (constant nodes); variable buffers
    // (memory kind 1 persistent, 2 scratch); then every output of every node
    // in execution order (1 persistent; 2, 4, 5 scratch; an optional port
    // without tensor is skipped). Nothing is de-duplicated. 5, after a
    // message where one is due, on the first failure.
    virtual int gather_ixo_tensors(zun_nn_graph_base& graph);
    // Fills the tensor lists from the targets' own lists, node by node in
    // execution order: outputs, then weights and temporaries; constants
    // (flag bit 0) are taken once each, buffers (bit 2) as often as listed,
    // into the persistent list with bit 7. An input node's target must list
    // exactly one record, an output node's exactly one input. 5 on those
    // failures; a layer's failing query ends the gathering with its status
    // after that layer's records are taken.
    int gather_ixo_tensors_legacy();
    // The section builders: each fills its buffer and, on success, appends
    // its section table entry (alignment 16).
    // Graph: u32 layer count, u32 0, the layer records in execution order.
    int build_ixo_graph_section();
    // Tensor Meta: u32 count, the offsets of the first constant, scratch and
    // persistent record (32, 32 + 80 C, 32 + 80 (C + S)), the three counts,
    // u32 0, then every record's file image in index order.
    int build_ixo_tensor_meta_section();
    // Layer IO: the head (ixo_section_layer_io), then the graph entry (graph
    // inputs and outputs) and one entry per layer (its inputs, weights and
    // temporaries; its outputs): u16 counts, u16 tensor indices, zeros to a
    // multiple of 8 bytes. 2 for more than 65535 tensors.
    int build_ixo_layer_io_section();
    // Exec Table: u32 layer count, u16 0 .. count - 1, zeros to a multiple of
    // 8 bytes.
    int build_ixo_exec_table_section();
    // Appends the tensor data entry: the constant pool size (compile
    // property 21) plus one data alignment, aligned to it; 5 when that size
    // leaves 32 bits.
    int build_ixo_tensor_data_section();
    // Appends the entry {type, size, offset, 0} and its alignment; 0.
    int create_section_header(uint32_t type, uint32_t size, uint32_t offset, uint32_t alignment);
    // Assigns the section offsets and the total size and writes the header
    // buffer: the 40-byte header, then every section table entry. 0, or 3
    // when the buffer cannot be written.
    int build_ixo_header(zun_nn_graph_base& graph);
    // Assigns the section offsets and stores and returns the total size; 0
    // (logged) when the binary would not fit 32 bits.
    uint32_t calculate_model_size();
    // Allocates the model binary (zero-filled by the writer), copies header,
    // sections and constant data into it and records it in the
    // binary-information record (owned, replacing and releasing a binary the
    // record still owned). 5 without allocator, total size or record, for a
    // header that does not match the section table, a section buffer of
    // another size than its entry, or a constant outside the tensor data
    // section or without data; the new buffer is then released again. 1
    // when the allocator gives no memory. An unknown section type stops the
    // copying with 5 but the binary is still recorded.
    int save_ixo();

    // ---- section helpers ---------------------------------------------------------

    // Each code-generating target's layer record, in traverser order.
    int build_ixo_layers(std::ostream& stream);
    // The graph entry and one entry per layer, storing each entry's offset in
    // the header.
    int build_ixo_io_idx(std::ostream& stream, ixo_section_layer_io& header, uint32_t header_length);
    // One layer IO entry; its length in bytes goes to `entry_length`. 2 for
    // more than 65535 inputs or outputs (nothing written).
    int build_ixo_io_idx_entry(std::ostream& stream, const tensor_list& inputs, const tensor_list& outputs,
                               uint32_t& entry_length);
    // A u16 tensor index per tensor, 0xFFFF for a null or unlisted one; 0.
    int fill_tensor_offset(std::ostream& stream, const tensor_list& tensors);
    // The record's 80-byte file image; 5 for a null record.
    int write_tensor(std::ostream& stream, const ixo_tensor* tensor);
    // n zero bytes; 0.
    int serialize_padding(std::ostream& stream, uint32_t n);
    // Appends to `out` the record the map holds for each id, in list order;
    // 5 when an id has none (the walk goes on).
    int adjust_tensor_order(const node_id_list& ids, const node_tensor_map& map, tensor_list& out);
    // The record's tensor index (its first position), 0xFFFFFFFF for a null
    // or unlisted record.
    uint32_t find_pos(const ixo_tensor* tensor) const;

protected:
    // Graph input or output nodes met by a gathering: their ids in the order
    // met and the record of each.
    struct io_nodes {
        node_id_list ids;
        node_tensor_map records;
        void add(int32_t id, ixo_tensor* record);
    };

    // Bytes of a tensor record in the tensor meta section.
    static constexpr uint32_t kTensorRecordBytes = static_cast<uint32_t>(IXO_TENSOR_BYTES);

    // The status unchanged; a non-zero one is logged with `message` first.
    static int step_status(int status, const char* message);
    // The value's bytes, lowest first.
    template <typename T>
    static void write_le(std::ostream& stream, T value) {
        char bytes[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i) {
            bytes[i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
        }
        stream.write(bytes, sizeof(T));
    }
    // The length rounded up to a multiple of 8: what every padded record of
    // the sections takes.
    static uint64_t padded_length(uint64_t length) { return (length + 7) & ~uint64_t(7); }

    // The position as a u16 tensor index; 0xFFFF ("none") for one that does
    // not fit below it (it would alias another tensor).
    static uint16_t index_or_none(uint32_t position);

    // Calls fn on the target of every op node, in traverser order, until fn
    // gives non-zero; 5 without traverser or for an op node without target.
    int for_each_op_target(const std::function<int(zun_nn_target_ixo&)>& fn);
    // The sections built from the gathered tensors, in table order: Graph,
    // Tensor Meta, Layer IO, Exec Table and the tensor data entry; the first
    // failing step's status, after its message.
    int build_sections();
    // The walk of gather_ixo_tensors_legacy over the targets' own lists.
    // Once a node's list passed the graph input and output checks, `extend`
    // may append records to it, and `take` receives each non-null record of
    // it in order. Then the tensor index and the graph input and output
    // lists, as the legacy gathering ends.
    int gather_from_targets(const std::function<void(tensor_list&)>& extend,
                            const std::function<void(ixo_tensor*)>& take);
    // Appends the record to the constant list (flag bit 0, when `constant`
    // allows it) and, for flag bit 2, to the persistent list with bit 7 or
    // else the scratch list.
    void add_to_lists(ixo_tensor* record, bool constant);
    // The tensor index from the three lists, and the positions find_pos
    // answers from.
    void index_tensors();
    // Sorts both id lists and fills the graph output, then the graph input
    // list from them; the two adjust_tensor_order results ORed.
    int order_graph_io(io_nodes& inputs, io_nodes& outputs);
    // Appends the section table entry of a section written through `stream`
    // into `buffer`, alignment 16; 3 (logged) when the stream failed.
    int close_section(const std::ostream& stream, uint32_t type, const byte_buffer& buffer);

    // ---- state ------------------------------------------------------------------
    std::vector<ixo_section_header> mSections;  // in order of creation
    std::vector<uint32_t> mAlignments;          // one per section table entry
    tensor_list mGraphInputs;                   // by ascending input node id
    tensor_list mGraphOutputs;                  // by ascending output node id
    tensor_list mConstants;
    tensor_list mScratch;
    tensor_list mPersistent;
    tensor_list mTensorIndex;                                          // constants, scratch, persistent
    std::unordered_map<const ixo_tensor*, uint32_t> mTensorPositions;  // first position in the index
    int32_t mLayerCount = 0;
    uint32_t mTotalSize = 0;
    byte_buffer mGraphBuffer;
    byte_buffer mLayerIoBuffer;
    byte_buffer mTensorMetaBuffer;
    byte_buffer mExecTableBuffer;
    byte_buffer mHeaderBuffer;  // model header and section table
    byte_buffer mStringBuffer;
    byte_buffer mTrainingBuffer;
    bool mLegacyGathering;

private:
    struct graph_gathering;

    // A section type with its log name and the buffer that holds its bytes
    // (none for the tensor data, which is copied from the constants).
    struct section_kind {
        uint32_t type;
        const char* name;
        byte_buffer zun_nn_compiler_code_ixo_v2::*buffer;
    };
    static const section_kind kSectionKinds[IXO_SECTION_TYPE_COUNT];
    // The row of a section type; null for a type without one.
    static const section_kind* find_section_kind(uint32_t type);

    // The offsets of the section table entries; the end of the last section,
    // which may leave 32 bits.
    uint64_t assign_offsets();
    // The layer IO head: entry count, offsets, zeros up to `header_length`.
    void write_layer_io_header(std::ostream& stream, const ixo_section_layer_io& header, uint32_t header_length);
    // Copies the constants' data into the binary at the tensor data entry.
    int copy_tensor_data(uint8_t* binary, const ixo_section_header& entry) const;
    // The bytes into the binary at `offset`; 5 (logged) past the total size.
    int place(uint8_t* binary, uint64_t offset, const uint8_t* bytes, uint64_t length) const;
};

#endif
