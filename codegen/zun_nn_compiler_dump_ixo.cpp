/*
 * Joins the compiler's per-layer entries to the op nodes that produce them, writes a CSV row per
 * match and stores the same facts in the entry. After the property check it opens the file, wraps
 * the model binary in a bounds-checked reader, indexes the graph's nodes by output tensor name and
 * looks up each entry's source name there. The tensor index is read back from the binary through
 * the layer's execution index, so the binary must exist before this stage runs; without it the
 * file ends after the header. A lookup that fails ends the dump with an error, while a mere shape
 * or layout mismatch skips the row.
 */
#include "codegen/zun_nn_compiler_dump_ixo.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "codegen/zun_nn_side_output_file.h"
#include "compiler_interface/ixo_bin_info.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_buffer.h"
#include "ir/zun_nn_graph_name.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

// The names stand in the order in which dump_per_layer_csv joins its fields; a new column needs
// its value at the same position there.
constexpr const char* kHeader = "src_data,ixo_layer_id,ixo_tensor_id,shape,src_layout,ixo_layout,ixo_num_per_silce\n";
// The offset field of the third section table entry: the Layer IO section.
constexpr uint64_t kLayerIoOffsetAt = 80;
// The graph source whose tensors were laid out channels-last.
constexpr int kChannelsLastSource = 2;

constexpr zun_nn_op_type kChannelsLastOps[] = {AVGPOOL, MAXPOOL, PAD, FUSED_CONVOLUTION, FUSED_DECONV};

// The model binary with every read checked against its size.
class binary_reader {
public:
    // Borrows the bytes without copying them, so the buffer must outlive the reader.
    binary_reader(const uint8_t* bytes, uint64_t size) : mBytes(bytes), mSize(size) {}

    bool u16(uint64_t at, uint16_t& value) const { return read(at, &value, sizeof(value)); }
    bool u32(uint64_t at, uint32_t& value) const { return read(at, &value, sizeof(value)); }

private:
    bool read(uint64_t at, void* value, uint64_t width) const {
        // Comparing with the bytes left avoids the overflow that at + width could have, and the
        // first test keeps the subtraction from wrapping. With size 100, a 4-byte read at 96
        // passes and one at 98 fails, since 4 > 2. On failure the caller's value is left
        // unchanged.
        if (at > mSize || width > mSize - at) {
            return false;
        }
        // A copy rather than a pointer cast, because the offset may have any alignment; the bytes
        // are taken in host order.
        std::memcpy(value, mBytes + at, width);
        return true;
    }

    const uint8_t* mBytes;
    uint64_t mSize;
};

// The tensor index of the first output of the layer with that execution
// index, sign-extended; false when the binary does not hold it or the layer
// has no output.
bool first_output_index(const binary_reader& binary, int32_t layer, int32_t& index) {
    uint32_t layer_io = 0;
    uint32_t entries = 0;
    // The tests rely on left-to-right evaluation: layer_io is read before it serves as an address,
    // and a negative layer is refused before the cast would make it huge. Layer n uses table entry
    // n + 1, so with 4 entries layers 0 to 2 pass and layer 3 fails.
    if (layer < 0 || !binary.u32(kLayerIoOffsetAt, layer_io) || !binary.u32(layer_io, entries) ||
        static_cast<uint64_t>(layer) + 1 >= entries) {
        return false;
    }
    uint32_t entry = 0;
    uint16_t inputs = 0;
    uint16_t outputs = 0;
    uint16_t first = 0;
    // The u32 offsets follow the u32 count: layer 2 finds its own at layer_io + 4 + 4 * 3, that is
    // layer_io + 16. The sum is formed in 64 bits so that it cannot wrap.
    const uint64_t entry_at_field = uint64_t{layer_io} + 4 + 4 * (static_cast<uint64_t>(layer) + 1);
    if (!binary.u32(entry_at_field, entry)) {
        return false;
    }
    // Entry offsets count from the start of the section, not of the binary. An entry holds two u16
    // counts, the input indices, then the output indices; with 3 inputs the first output is at at
    // + 4 + 6.
    const uint64_t at = uint64_t{layer_io} + entry;
    if (!binary.u16(at, inputs) || !binary.u16(at + 2, outputs) || outputs == 0 ||
        !binary.u16(at + 4 + 2 * uint64_t{inputs}, first)) {
        return false;
    }
    index = static_cast<int16_t>(first);
    return true;
}

// Blank-separated decimals.
std::string list_text(const std::vector<int32_t>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        // Blanks instead of commas keep a whole list inside one CSV field.
        text += (i == 0 ? "" : " ") + std::to_string(values[i]);
    }
    return text;
}

// A negative value is printed as its unsigned 32-bit reading, so a tensor index stored as 0xFFFF,
// sign-extended to -1, appears as 4294967295.
std::string u32_text(int32_t value) { return std::to_string(static_cast<uint32_t>(value)); }

// A source name as one CSV field: a name holding a comma, a quote or a line
// break is enclosed in quotes with its quotes doubled (RFC 4180), so the row
// keeps its seven fields; every other name is written as it is.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    // For example, a"b,c becomes "a""b,c".
    std::string field = "\"";
    for (char c : text) {
        field += c;
        if (c == '"') {
            field += '"';
        }
    }
    return field + "\"";
}

// Element counts in unsigned 32-bit arithmetic: equal counts are compared,
// not values, so a wrap on both sides is harmless and nothing overflows.
uint32_t element_count(const std::vector<int32_t>& shape) {
    // An empty shape counts as 1 element, which is why the caller rejects rank 0 separately.
    uint32_t count = 1;
    for (int32_t dim : shape) {
        count *= static_cast<uint32_t>(dim);
    }
    return count;
}

// Returns the identity order or, for channels-last sources, the moved one: rank 4 gives 0 2 3 1.
// The entry's shape must already hold the accelerator shape, as it is compared with the source
// shape here. Rank 1 in the moved case yields two values, and the caller's length check then drops
// the row.
std::vector<int32_t> source_layout(const zun_nn_graph_base& graph, zun_nn_node& node,
                                   const zun_nn_perlayer_info& entry) {
    const size_t n = entry.shape.size();
    std::vector<int32_t> layout;
    if (graph.get_graph_source() == kChannelsLastSource &&
        (entry.src_shape != entry.shape || zun_nn_compiler_dump_ixo::is_meaningful_op(node))) {
        // Channels moved from last to second: 0, 2, 3, ..., n - 1, 1.
        layout.push_back(0);
        for (size_t i = 2; i < n; ++i) {
            layout.push_back(static_cast<int32_t>(i));
        }
        layout.push_back(1);
        return layout;
    }
    for (size_t i = 0; i < n; ++i) {
        layout.push_back(static_cast<int32_t>(i));
    }
    return layout;
}

// The op nodes by the names of their output tensors, each node once per
// name, in graph order: one sweep instead of one per entry.
std::unordered_map<std::string, zun_nn_node_list> producers_by_name(const zun_nn_graph_base& graph) {
    std::unordered_map<std::string, zun_nn_node_list> producers;
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    // No filter on the node type is applied here; dump_per_layer_csv skips what is not an OP_NODE.
    for (zun_nn_node* node : nodes) {
        if (node == nullptr) {
            continue;
        }
        // Names already met on this node, so that two outputs sharing a name do not list the node
        // twice and cause a duplicate row.
        std::vector<std::string> names;
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            if (tensor != nullptr && std::find(names.begin(), names.end(), tensor->name()) == names.end()) {
                names.push_back(tensor->name());
            }
        }
        for (const std::string& name : names) {
            producers[name].push_back(node);
        }
    }
    return producers;
}

}  // namespace

zun_nn_compiler_dump_ixo::zun_nn_compiler_dump_ixo(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "info dump") {}

int zun_nn_compiler_dump_ixo::compile(zun_nn_graph_base& graph) {
    if (compiler().get_compiling_option(ZUN_NN_COMPILE_PROP_PERLAYER) == 0) {
        return ZUN_NN_SUCCESS;
    }
    return dump_per_layer_csv(graph);
}

bool zun_nn_compiler_dump_ixo::is_meaningful_op(zun_nn_node& node) {
    const auto channels_last = [](const zun_nn_node& n) {
        return std::find(std::begin(kChannelsLastOps), std::end(kChannelsLastOps), n.op_type()) !=
               std::end(kChannelsLastOps);
    };
    if (channels_last(node)) {
        return true;
    }
    for (const zun_nn_node* consumer : node.children(-1)) {
        // Order matters: a missing consumer followed by a MAXPOOL gives false, the reverse gives
        // true.
        if (consumer == nullptr) {
            return false;
        }
        if (channels_last(*consumer)) {
            return true;
        }
    }
    return false;
}

int zun_nn_compiler_dump_ixo::dump_per_layer_csv(zun_nn_graph_base& graph) {
    // A reference, so the values stored below land in the compiler's own entries.
    zun_nn_perlayer_list& perlayers = compiler().get_perlayers();
    if (perlayers.empty()) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_graph_name::check_for_file(graph.name(), "per-layer CSV"));
    zun_nn_side_output_file file(zun_nn_graph_name::side_file(graph.name(), "_per_layer.csv"));
    ZUN_RETURN_IF_ERROR(file.open());
    file.write(kHeader);

    const ixo_bin_info* info = compiler().get_bin_info();
    if (info == nullptr || info->buffer == nullptr) {
        zun_nn_logging::warn("No IXO generated!\n");
        return file.close();
    }
    const auto* memory = static_cast<const uint8_t*>(info->buffer->native());
    if (memory == nullptr) {
        return file.close();
    }
    // The reader starts at the model's offset within the buffer, so offsets found in the binary
    // count from the model's first byte.
    const binary_reader binary(memory + info->offset, info->size);
    const std::unordered_map<std::string, zun_nn_node_list> producers = producers_by_name(graph);

    for (const std::unique_ptr<zun_nn_perlayer_info>& entry : perlayers) {
        if (entry == nullptr) {
            continue;
        }
        const auto found = producers.find(entry->src_data);
        if (found == producers.end()) {
            continue;
        }
        // Several nodes may produce the same name: each can add a row, and the entry keeps the
        // values of the last one processed.
        for (zun_nn_node* node : found->second) {
            if (node->type() != OP_NODE) {
                continue;
            }
            const zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            const zun_nn_target_ixo* target = compiler().get_target(node);
            const ixo_op_layer_offline* layer = target != nullptr ? target->get_ixo_layer() : nullptr;
            int32_t tensor_id = 0;
            // A non-null layer implies a non-null target, which makes the map_tensor call valid at
            // this point; its result is used merely as a presence check.
            if (tensor == nullptr || layer == nullptr || target->map_tensor(tensor) == nullptr ||
                !first_output_index(binary, layer->index, tensor_id)) {
                return ZUN_NN_ERR_INVALID;
            }
            // Stored before the row checks, so an entry is filled even when its row is skipped.
            entry->layer_id = layer->index;
            entry->shape = tensor->shape();
            entry->ixo_layout = tensor->storage().layout.order;
            entry->num_per_slice = tensor->storage().layout.channel_block;
            entry->tensor_id = tensor_id;

            const size_t n = entry->shape.size();
            // Source and accelerator shapes may order their dimensions differently but must agree
            // in rank and element count: 1 224 224 3 and 1 3 224 224 both hold 150528.
            if (n == 0 || n != entry->src_shape.size() ||
                element_count(entry->shape) != element_count(entry->src_shape)) {
                continue;
            }
            const std::vector<int32_t> src_layout = source_layout(graph, *node, *entry);
            if (src_layout.size() != n || entry->ixo_layout.size() != n) {
                continue;
            }
            // Just the source name needs quoting; the other fields consist of numbers and blanks.
            file.write(csv_field(entry->src_data) + "," + u32_text(entry->layer_id) + "," + u32_text(entry->tensor_id) + "," +
                       list_text(entry->shape) + "," + list_text(src_layout) + "," + list_text(entry->ixo_layout) +
                       "," + u32_text(entry->num_per_slice) + "\n");
        }
    }
    return file.close();
}
