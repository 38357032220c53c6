/*
 * Fills in the storage block of the graph's tensors in three steps: alignment, then byte size and
 * memory pool, then the growth of offloaded element-wise operands. The steps hand nothing to each
 * other through the stage; what one leaves for the next sits in each tensor's storage(). Sizes are
 * counted in 64 bits from the shape by element_count and narrowed to the 32-bit field in
 * store_size. The first step that fails ends the run, and refuse_storage adds a line naming the
 * node and tensor when a block could not be sized.
 */
#include "compiler/stages/zun_nn_compiler_tensor_meta.h"

#include <algorithm>
#include <set>
#include <string>

#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/capability/ixo_nn_op_capability.h"

namespace {

using storage = zun_nn_tensor_storage;

// The version whose requirement a software node has.
constexpr int kSoftwareVersion = 0;
// Elements the accelerator's element-wise operations work on at once.
constexpr uint64_t kElementBlock = 16;
// The largest byte size a storage block can hold.
constexpr uint64_t kMaxByteSize = 0xFFFFFFFFull;
// Element counts are capped here: above any size that fits, and small enough
// that count x dim and count x bits stay inside 64 bits.
constexpr uint64_t kCountCap = kMaxByteSize + 1;

// The operators whose operands grow to whole blocks when offloaded.
constexpr zun_nn_op_type kBlockOps[] = {FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_ELEM_MUL};

// Pool of a node output: the first row whose flag the tensor carries (0
// matches every tensor); the interface rows only with IXO_CONFIG_EXCLUDE_IO.
struct pool_row {
    uint32_t flag;
    uint32_t kind;
    const char* label;
    bool interface;
};
// Order decides when a tensor carries several flags: a persistent graph output lands in the output
// pool with IXO_CONFIG_EXCLUDE_IO set and in the persistent pool without it. The last row has flag
// 0 and is no interface row, so the search in store_output cannot end without a match; keep it
// last.
constexpr pool_row kPoolRows[] = {
    {ZUN_NN_TENSOR_FLAG_GRAPH_INPUT, storage::MEMORY_GRAPH_INPUT, "Input", true},
    {ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT, storage::MEMORY_GRAPH_OUTPUT, "Output", true},
    {ZUN_NN_TENSOR_FLAG_PERSISTENT, storage::MEMORY_PERSISTENT, "Persistent", false},
    {0, storage::MEMORY_SCRATCH, "Scratch", false},
};

// True when at least one bit of the mask is set. A mask of 0 gives false, which is why
// store_output tests for flag 0 separately.
bool flagged(const zun_nn_tensor& tensor, uint32_t flag) { return (tensor.flag() & flag) != 0; }

// The element count of the shape itself, capped at kCountCap; 5 for a
// negative dimension.
int element_count(const zun_nn_tensor& tensor, uint64_t& count) {
    // An empty shape is ambiguous: a scalar holds one element, while a tensor that is no scalar
    // counts as 0 elements and so gets a byte size of 0.
    if (tensor.shape().empty()) {
        count = tensor.is_scalar() ? 1 : 0;
        return ZUN_NN_SUCCESS;
    }
    count = 1;
    for (int32_t dim : tensor.shape()) {
        // The loop does not stop early at a zero dimension or at the cap, so a negative dimension
        // is found wherever it stands.
        if (dim < 0) {
            return ZUN_NN_ERR_INVALID;
        }
        // Capping after each factor keeps the product in range: at most 2^32 times a dimension
        // below 2^31 stays under 2^63. For 65536 x 65536 x 2 the count reaches 2^32, becomes 2^33
        // and is cut back to 2^32. A later zero dimension still brings it to 0.
        count = std::min(count * static_cast<uint64_t>(dim), kCountCap);
    }
    return ZUN_NN_SUCCESS;
}

// Stores a byte size; 2 (nothing stored) for one beyond 32 bits.
int store_size(zun_nn_tensor& tensor, uint64_t bytes) {
    // The test has to come before the cast: 4294967295 bytes still fit, but 4294967296 would be
    // narrowed to 0.
    if (bytes > kMaxByteSize) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    tensor.storage().byte_size = static_cast<uint32_t>(bytes);
    return ZUN_NN_SUCCESS;
}

// The log line reads byte_size back from the storage block, so a caller that computes a size must
// store it before calling this.
void place(zun_nn_tensor& tensor, uint32_t kind, const char* label) {
    tensor.storage().memory_kind = kind;
    zun_nn_logging::info("%s Tensor: %d, Size: %d", label, static_cast<int>(tensor.id()),
                         static_cast<int>(tensor.storage().byte_size));
}

// Logs the step's message for a failed status; the status.
int reported(int status, const char* message) {
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error(std::string(message));
    }
    return status;
}

// The refusal line of a node whose output or working buffer (`role`) gets
// no storage block: why the block cannot be sized. Nothing for a failure of
// another kind.
void refuse_storage(const zun_nn_node& node, const std::string& role, const zun_nn_tensor& tensor) {
    const std::string output = role + " " + tensor.name() + " " + zun_nn_refusal::shape_text(tensor.shape()) + " " +
                               zun_nn_refusal::data_type_name(tensor.get_data_type());
    const int bits = tensor.element_bitsize();
    uint64_t count = 0;
    // Looks for the reason again from the tensor itself, because the caller's status does not tell
    // the causes apart. A negative dimension makes element_count fail below, and then no line is
    // written.
    if (bits <= 0 || bits % 8 != 0) {
        zun_nn_refusal::log(node, output + " has no whole number of bytes per element, so no buffer can be sized "
                                           "for it");
    } else if (element_count(tensor, count) == ZUN_NN_SUCCESS &&
               count * static_cast<uint64_t>(bits / 8) > kMaxByteSize) {
        const std::string most = std::to_string(kMaxByteSize);
        // A count at the cap may stand for any larger number, so no exact size can be given. Below
        // the cap the product is exact: 2147483648 elements of 4 bytes are reported as 8589934592
        // bytes.
        const std::string size = count >= kCountCap ? "more than " + most
                                                    : std::to_string(count * static_cast<uint64_t>(bits / 8));
        zun_nn_refusal::log(node, output + " takes " + size + " bytes; a tensor's buffer holds at most " + most +
                                      " bytes");
    }
}

}  // namespace

zun_nn_compiler_tensor_meta::zun_nn_compiler_tensor_meta(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "configure_tensor_meta") {}

zun_nn_compiler_tensor_meta::~zun_nn_compiler_tensor_meta() = default;

int zun_nn_compiler_tensor_meta::cleanup() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_tensor_meta::compile(zun_nn_graph_base& graph) {
    ZUN_RETURN_IF_ERROR(reported(populate_tensor_alignment(), "Failed to populate alignment on tensors."));
    ZUN_RETURN_IF_ERROR(reported(populate_tensor_storage(graph), "Failed to populate storage on tensors."));
    // Has to follow the storage step: store_output writes the plain size of each output and would
    // undo the rounding to blocks if it ran later.
    return reported(adjust_element_size(graph), "Failed to adjust tensors sizes for offloading.");
}

// ---- alignment ----

uint32_t zun_nn_compiler_tensor_meta::requirement(const zun_nn_node& node) const {
    // The configured version counts for offloaded nodes only. A tensor between a software node and
    // an offloaded one is asked for twice, and align_ports keeps the larger answer.
    const int version = ixo_nn_helper::is_offloaded(node)
                            ? static_cast<int>(compiler().get_compiling_option(IXO_CONFIG_VORN_VERSION))
                            : kSoftwareVersion;
    return ixo_nn_op_capability::get_required_alignment(version);
}

int zun_nn_compiler_tensor_meta::populate_tensor_alignment() const {
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Readers come before producers here, so a reader's need climbs through in-place NOPs. With
    // software node, tensor a, NOP, tensor b, offloaded reader: the reader raises b to 16, then
    // the NOP's input pass copies 16 to a.
    for (int i = order->count() - 1; i >= 0; --i) {
        const zun_nn_node* node = (*order)[i];
        ZUN_RETURN_IF_ERROR(node != nullptr ? align_ports(*node, ZUN_NN_PORT_INPUT) : ZUN_NN_ERR_INVALID);
    }
    // The forward pass carries a producer's need down the same way. With an offloaded producer of
    // a, a NOP and a software reader of b, the first pass may leave both at 8; now a becomes 16
    // and the NOP lifts b to 16. Either pass alone would miss one of the two directions.
    for (int i = 0; i < order->count(); ++i) {
        const zun_nn_node* node = (*order)[i];
        ZUN_RETURN_IF_ERROR(node != nullptr ? align_ports(*node, ZUN_NN_PORT_OUTPUT) : ZUN_NN_ERR_INVALID);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_tensor_meta::align_ports(const zun_nn_node& node, zun_nn_port_type direction) const {
    const uint32_t needed = requirement(node);
    const bool shared_buffer = zun_nn_helper::is_inplace_nop(node);
    const zun_nn_port_type other = direction == ZUN_NN_PORT_INPUT ? ZUN_NN_PORT_OUTPUT : ZUN_NN_PORT_INPUT;
    for (int i = 0; i < node.port_count(direction); ++i) {
        zun_nn_tensor* tensor = nullptr;
        ZUN_RETURN_IF_ERROR(zun_nn_compiler_stage_util::port_tensor(node, direction, i, tensor));
        // A port without tensor that port_tensor accepts is an optional one left open; it has no
        // storage to align.
        if (tensor == nullptr) {
            continue;
        }
        uint32_t& alignment = tensor->storage().alignment;
        // Kept from before the raise because the in-place case below starts again from it.
        const uint32_t previous = alignment;
        alignment = std::max(previous, needed);
        // Replaces the value just written: an in-place NOP passes on the other side's alignment
        // and adds no requirement of its own. The other side is taken from port 0, whichever port
        // is being handled. With 8 before and 16 on the other side the result is 16.
        if (shared_buffer) {
            const zun_nn_tensor* counterpart = node.get_tensor(other, 0);
            if (counterpart == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            alignment = std::max(previous, counterpart->storage().alignment);
        }
    }
    return ZUN_NN_SUCCESS;
}

// ---- sizes and pools ----

int zun_nn_compiler_tensor_meta::populate_tensor_storage(zun_nn_graph_base& graph) const {
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // When the option is 0, graph inputs and outputs get no pool of their own and fall through to
    // the persistent or scratch row.
    const bool exclude_io = compiler().get_compiling_option(IXO_CONFIG_EXCLUDE_IO) != 0;
    for (int i = 0; i < order->count(); ++i) {
        const zun_nn_node* node = (*order)[i];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        for (int p = 0; p < node->port_count(ZUN_NN_PORT_OUTPUT); ++p) {
            zun_nn_tensor* tensor = nullptr;
            ZUN_RETURN_IF_ERROR(zun_nn_compiler_stage_util::port_tensor(*node, ZUN_NN_PORT_OUTPUT, p, tensor));
            if (tensor != nullptr) {
                const int stored = store_output(*tensor, exclude_io);
                if (stored != ZUN_NN_SUCCESS) {
                    refuse_storage(*node, "output", *tensor);
                    return stored;
                }
            }
        }
    }
    // Constants and variables are fetched from the graph by node kind and follow other rules than
    // the outputs above: constants get a pool but no new size, and variables may have elements
    // smaller than a byte.
    zun_nn_node_list constants;
    ZUN_RETURN_IF_ERROR(graph.get_constant_nodes(constants));
    for (const zun_nn_node* node : constants) {
        for (int p = 0; p < node->port_count(ZUN_NN_PORT_OUTPUT); ++p) {
            ZUN_RETURN_IF_ERROR(store_constant(node->get_tensor(ZUN_NN_PORT_OUTPUT, p)));
        }
    }
    zun_nn_node_list variables;
    ZUN_RETURN_IF_ERROR(graph.get_variable_nodes(variables));
    for (const zun_nn_node* node : variables) {
        for (int p = 0; p < node->port_count(ZUN_NN_PORT_OUTPUT); ++p) {
            zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, p);
            const int stored = store_variable(tensor);
            if (stored != ZUN_NN_SUCCESS) {
                // A working buffer belongs to the operation that reads it.
                const zun_nn_node_list readers = node->children(p);
                // Without a tensor there is nothing to name, so only the status goes back. A
                // buffer that no node reads is reported against its own variable node.
                if (tensor != nullptr) {
                    refuse_storage(readers.empty() ? *node : *readers.front(), "working buffer", *tensor);
                }
                return stored;
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_tensor_meta::store_output(zun_nn_tensor& tensor, bool exclude_io) const {
    const int bits = tensor.element_bitsize();
    // Widths that are no multiple of 8 must be refused before the division below, which would turn
    // a 4-bit element into 0 bytes. Constants are refused because their pool is set by
    // store_constant.
    if (bits <= 0 || bits % 8 != 0 || flagged(tensor, ZUN_NN_TENSOR_FLAG_CONSTANT)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    uint64_t count = 0;
    ZUN_RETURN_IF_ERROR(element_count(tensor, count));
    ZUN_RETURN_IF_ERROR(store_size(tensor, count * static_cast<uint64_t>(bits / 8)));
    for (const pool_row& row : kPoolRows) {
        // Takes the first row that fits and stops; going on would let the scratch row, which
        // matches everything, overwrite the better choice.
        if ((exclude_io || !row.interface) && (row.flag == 0 || flagged(tensor, row.flag))) {
            place(tensor, row.kind, row.label);
            break;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_tensor_meta::store_constant(zun_nn_tensor* tensor) const {
    if (tensor == nullptr || !flagged(*tensor, ZUN_NN_TENSOR_FLAG_CONSTANT)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The stored byte size is left alone and only logged, since it need not follow from the shape.
    place(*tensor, storage::MEMORY_CONSTANT, "Constant");
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_tensor_meta::store_variable(zun_nn_tensor* tensor) const {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int bits = tensor->element_bitsize();
    // Unlike store_output, this accepts widths below a byte, because the bits of the whole buffer
    // are summed before rounding up. Five 4-bit elements give (20 + 7) / 8 = 3 bytes.
    if (bits <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    uint64_t count = 0;
    ZUN_RETURN_IF_ERROR(element_count(*tensor, count));
    // ceil(bits x count / 8), exact where the single-precision form rounds.
    ZUN_RETURN_IF_ERROR(store_size(*tensor, (count * static_cast<uint64_t>(bits) + 7) / 8));
    // Persistent wins when both flags are set. The size is already stored here, so a tensor with
    // neither flag is refused but keeps the new size.
    if (flagged(*tensor, ZUN_NN_TENSOR_FLAG_PERSISTENT)) {
        place(*tensor, storage::MEMORY_PERSISTENT, "Persistent");
    } else if (flagged(*tensor, ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER)) {
        place(*tensor, storage::MEMORY_SCRATCH, "Variable");
    } else {
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// ---- element-wise blocks ----

int zun_nn_compiler_tensor_meta::adjust_element_size(zun_nn_graph_base& graph) const {
    zun_nn_node_list nodes;
    for (zun_nn_op_type op : kBlockOps) {
        ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nodes, op));
    }
    // Collects only the results of the walk over super tensors, so one bad chain does not keep the
    // remaining nodes from being adjusted. The other errors in the loop return at once.
    int status = ZUN_NN_SUCCESS;
    for (const zun_nn_node* node : nodes) {
        if (!ixo_nn_helper::is_offloaded(*node)) {
            continue;
        }
        zun_nn_tensor* operands[] = {node->get_tensor(ZUN_NN_PORT_INPUT, 0), node->get_tensor(ZUN_NN_PORT_INPUT, 1),
                                     node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)};
        if (std::find(std::begin(operands), std::end(operands), nullptr) != std::end(operands)) {
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_tensor& second = *operands[1];
        // Only the second input may differ in shape, and only as a constant with a single element;
        // a one-element constant as first input still has to match the second.
        const bool scalar_constant = flagged(second, ZUN_NN_TENSOR_FLAG_CONSTANT) && second.has_one_element();
        if (operands[0]->shape() != second.shape() && !scalar_constant) {
            return ZUN_NN_ERR_INVALID;
        }
        for (zun_nn_tensor* tensor : operands) {
            // Constants keep the size they came with, including the one-element second input.
            if (flagged(*tensor, ZUN_NN_TENSOR_FLAG_CONSTANT)) {
                continue;
            }
            ZUN_RETURN_IF_ERROR(adjust_to_blocks(*tensor));
            if (tensor->get_super_tensor_count() > 0) {
                status |= adjust_element_size_helper(*tensor);
            }
        }
    }
    return status;
}

// Starts from the shape and not from the stored size, so adjusting a tensor twice gives the same
// result. For 17 elements of 2 bytes, (17 + 15) / 16 = 2 blocks, hence 64 bytes instead of 34; 0
// elements give 0 blocks.
int zun_nn_compiler_tensor_meta::adjust_to_blocks(zun_nn_tensor& tensor) const {
    uint64_t count = 0;
    ZUN_RETURN_IF_ERROR(element_count(tensor, count));
    const int bits = tensor.element_bitsize();
    const uint64_t element_bytes = bits > 0 ? static_cast<uint64_t>(bits / 8) : 0;
    const uint64_t blocks = (count + kElementBlock - 1) / kElementBlock;
    const uint32_t before = tensor.storage().byte_size;
    ZUN_RETURN_IF_ERROR(store_size(tensor, element_bytes * blocks * kElementBlock));
    zun_nn_logging::info("Adjust Tensor: %d, From Size: %d To Size: %d", static_cast<int>(tensor.id()),
                         static_cast<int>(before), static_cast<int>(tensor.storage().byte_size));
    return ZUN_NN_SUCCESS;
}

// Climbs one super tensor at a time until one has none above it. The tensor's own size must
// already be rounded, as that is the size handed up.
int zun_nn_compiler_tensor_meta::adjust_element_size_helper(zun_nn_tensor& tensor) const {
    // Starts with the tensor itself, so a chain that leads back to its beginning is caught too.
    std::set<const zun_nn_tensor*> visited{&tensor};
    zun_nn_tensor_list supers;
    for (zun_nn_tensor* current = &tensor;;) {
        current->get_super_tensors(supers);
        if (supers.empty()) {
            return ZUN_NN_SUCCESS;
        }
        zun_nn_tensor* super = supers.front();
        // A fork has no single size to grow; a ring would be walked forever.
        if (supers.size() > 1 || super == nullptr || !visited.insert(super).second) {
            return ZUN_NN_ERR_INVALID;
        }
        // Taking the maximum means a super tensor only grows: with a view of 80 bytes, one of 75
        // becomes 80 and one of 300 stays. Those raised before an error is found keep their new
        // size.
        super->storage().byte_size = std::max(super->storage().byte_size, tensor.storage().byte_size);
        current = super;
    }
}
