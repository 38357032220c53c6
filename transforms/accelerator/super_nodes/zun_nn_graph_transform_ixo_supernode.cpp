/*
 * Rewrites matched operator nodes into accelerator super nodes, driven by one table that names for
 * each source op the super op, the handler, the annotation recipe and whether the incremental flag
 * is checked. Each match reaches transform_subgraph, which finds the table row and calls its
 * handler. A handler creates the super node, puts a property record on it and ends in finish,
 * which moves edges, annotations and identity and then removes the source. That removal has to
 * come last, because the earlier steps read from the source node. MATMUL first has its ports
 * brought to two dimensions by inserted squeeze or unsqueeze nodes.
 */
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_supernode.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_elementwise_properties.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_super_conv_properties.h"
#include "ir/nodes/properties/zun_nn_super_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_super_elem_properties.h"
#include "ir/nodes/properties/zun_nn_super_gemm_properties.h"
#include "ir/nodes/properties/zun_nn_super_pool_properties.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/vorn_offload.h"
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"
#include "lowering/targets/zun_nn_target_ixo_superpool.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/accelerator/zun_nn_supernode_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;
using supernode = zun_nn_graph_transform_ixo_supernode;

// The accelerator version whose offload rules decide, whatever the compile
// options name: super nodes are formed before the target is known.
constexpr int kCheckerVersion = 4;

// MATMUL op ports: the two operands, the bias and the product.
constexpr int kMatA = 0;
constexpr int kMatB = 1;
constexpr int kMatBias = 2;
// Op ports count inputs and outputs together, so the product is op port 3 here but output port 0
// in get_tensor. For the operands and the bias the op port and the input port index coincide, and
// the MATMUL steps below use them as both.
constexpr int kMatOutput = 3;

// One shape annotation of a super node: a copy of the source's annotation of
// op port `source`, or (source -1) the identity of `rank` dimensions.
struct annotation_row {
    int port;
    int source;
    int rank;
};

// Ports 0 to 3 are copied one to one, port 5 repeats source port 3, and ports 4, 6 and 7 get
// defaults of rank 4, 2 and 3. Deconvolution and GEMM use the first six rows of this same table,
// so rows must not be reordered or inserted among them.
constexpr annotation_row kConvAnnotations[] = {{0, 0, 0},  {1, 1, 0},  {2, 2, 0},  {3, 3, 0},
                                               {4, -1, 4}, {5, 3, 0},  {6, -1, 2}, {7, -1, 3}};
// Deconvolutions and GEMMs leave their buffer ports (if any) at the default.
constexpr size_t kGemmAnnotationCount = 6;
// Source port 1 also supplies ports 2 and 4; only port 3 gets a default, of rank 4.
constexpr annotation_row kPoolAnnotations[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, -1, 4}, {4, 1, 0}};
// The eight source ports keep their numbers; ports 8, 9 and 10 repeat source ports 3, 4 and 7.
constexpr annotation_row kGruAnnotations[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0},  {4, 4, 0}, {5, 5, 0},
                                              {6, 6, 0}, {7, 7, 0}, {8, 3, 0}, {9, 4, 0}, {10, 7, 0}};
// Source ports 0 to 10 keep their numbers, 11 to 13 get defaults, and port 14 repeats source port
// 8.
constexpr annotation_row kLstmAnnotations[] = {{0, 0, 0},   {1, 1, 0},   {2, 2, 0},   {3, 3, 0},   {4, 4, 0},
                                               {5, 5, 0},   {6, 6, 0},   {7, 7, 0},   {8, 8, 0},   {9, 9, 0},
                                               {10, 10, 0}, {11, -1, 2}, {12, -1, 2}, {13, -1, 3}, {14, 8, 0}};

// A view of one of the static tables above. It owns nothing, and a count smaller than the array
// selects its leading rows.
struct annotation_list {
    const annotation_row* rows;
    size_t count;
};

// Which super op each matched operator becomes, which handler builds it,
// which annotations it gets and whether the incremental flag is checked
// first (the weighted convolutions alone are set up for incremental runs).
using handler_fn = int (supernode::*)(zun_nn_graph&, zun_nn_node&);
struct source_row {
    zun_nn_op_type source;
    zun_nn_op_type super;
    handler_fn handler;
    bool incremental_check;
    annotation_list annotations;
};

constexpr annotation_list kConv{kConvAnnotations, std::size(kConvAnnotations)};
constexpr annotation_list kGemm{kConvAnnotations, kGemmAnnotationCount};
constexpr annotation_list kPool{kPoolAnnotations, std::size(kPoolAnnotations)};
// The count of 0 keeps set_annotations from ever reading through the null pointer.
constexpr annotation_list kNone{nullptr, 0};

// Searched from the front by source op, so a second row for the same source would never be
// reached. Several sources may share a super op, as GEMM and MATMUL do; their handlers then make
// the difference.
const source_row kSources[] = {
    {CONV2D, FUSED_CONVOLUTION, &supernode::handle_conv, true, kConv},
    {DEPTHWISE_CONV2D, FUSED_CONVOLUTION, &supernode::handle_conv, true, kConv},
    {DECONV, FUSED_DECONV, &supernode::handle_deconv, true, kGemm},
    {ELEMENTWISE_ADD, FUSED_ELEM_ADD, &supernode::handle_elem, false, kNone},
    {ELEMENTWISE_SUB, FUSED_ELEM_SUB, &supernode::handle_elem, false, kNone},
    {ELEMENTWISE_MUL, FUSED_ELEM_MUL, &supernode::handle_elem, false, kNone},
    {MAXPOOL, FUSED_MAXPOOL, &supernode::handle_pool, false, kPool},
    {AVGPOOL, FUSED_AVGPOOL, &supernode::handle_pool, false, kPool},
    {GLOBAL_AVERAGE_POOL, FUSED_AVGPOOL, &supernode::handle_pool, false, kPool},
    {MATMUL, FUSED_GEMM, &supernode::handle_matmul, false, kGemm},
    {GEMM, FUSED_GEMM, &supernode::handle_gemm, false, kGemm},
    {GRU, GRU_IXO, &supernode::handle_gru, false, {kGruAnnotations, std::size(kGruAnnotations)}},
    {LSTM, LSTM_IXO, &supernode::handle_lstm, false, {kLstmAnnotations, std::size(kLstmAnnotations)}},
};

const source_row* source_of(zun_nn_op_type op) {
    for (const source_row& row : kSources) {
        if (row.source == op) {
            return &row;
        }
    }
    return nullptr;
}

// The statuses of the steps every handler ends with; each handler reports
// the ones its operator's rule names.
struct tail_statuses {
    // Kept apart because the handlers report different sets: element-wise ones leave out
    // annotations and removal, convolutions and MATMUL leave out removal, and pools and GEMM
    // report all four. The recurrent handler moves its outputs itself and so ignores the output
    // status.
    int output = ZUN_NN_SUCCESS;
    int rewire = ZUN_NN_SUCCESS;
    int annotations = ZUN_NN_SUCCESS;
    int remove = ZUN_NN_SUCCESS;
};

// The recipe is chosen by the source's op type, not the super node's. A port that fails does not
// stop the loop; the statuses are ORed, so a nonzero result says that something failed but need
// not equal a single status code.
int set_annotations(zun_nn_node& node, zun_nn_node& super_node) {
    const source_row* row = source_of(node.op_type());
    if (row == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    int status = ZUN_NN_SUCCESS;
    for (size_t i = 0; i < row->annotations.count; ++i) {
        const annotation_row& a = row->annotations.rows[i];
        zun_nn_shape_annotation annotation;
        if (a.source < 0) {
            annotation.set_default(a.rank);
        } else {
            annotation = node.get_shape_annotation(a.source);
        }
        status |= super_node.set_shape_annotation(a.port, annotation);
    }
    return status;
}

// The common tail: the source's output tensor `output` (none: the caller
// moved the outputs itself) on the super node, every edge moved, the
// annotations, the identity, and the source out of the graph. The source is
// removed with whatever edges a failed rewiring left it, so no consumer
// keeps reading through a node that is gone.
tail_statuses finish(supernode& transform, zun_nn_graph& graph, zun_nn_node& node, zun_nn_node& super_node,
                     zun_nn_tensor* output) {
    tail_statuses s;
    if (output != nullptr) {
        s.output = helper::replace_output_tensor(super_node, 0, output);
    }
    // No failure cuts this sequence short; each status is only recorded. The annotations, name and
    // id are read from the source node, so both calls have to come before its removal.
    s.rewire = transform.replace_node_with_supernode(graph, node, super_node);
    s.annotations = set_annotations(node, super_node);
    transform.set_final_flags(node, super_node);
    s.remove = helper::remove_node_with_edges(graph, node);
    return s;
}

// Null means either an op without a table row or a failed creation. For handlers reached through
// transform_subgraph the row is known to exist, so there it means the creation failed.
zun_nn_node* create_super(zun_nn_graph& graph, const zun_nn_node& node) {
    const source_row* row = source_of(node.op_type());
    return row != nullptr ? helper::create_node(graph, OP_NODE, row->super, -1, -1) : nullptr;
}

// The fused record of `Plain` for `Super` (which carries post-processing),
// with the plain record's fused activation moved into post-processing, set
// on the super node. The OR of the setters.
template <class Super, class Plain>
int set_fused_record(zun_nn_node& super_node, const Plain& plain, Super*& made) {
    auto record = std::make_unique<Super>(plain);
    int status = record->set_fused_activation(plain.fused_activation());
    // A borrowed pointer, taken before release gives the record up to the node. It lets the caller
    // adjust the record afterwards, as handle_windowed does with the group count.
    made = record.get();
    status |= super_node.set_properties(record.release());
    return status;
}

// The convolution and deconvolution handler: Plain record, Super record.
template <class Plain, class Super>
int handle_windowed(supernode& transform, zun_nn_graph& graph, zun_nn_node& node) {
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The cast gives null for a missing record as well as for one of another kind, so one test
    // below covers both.
    const auto* plain = dynamic_cast<const Plain*>(node.properties());
    zun_nn_node* super_node = create_super(graph, node);
    if (plain == nullptr || super_node == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    Super* record = nullptr;
    int status = set_fused_record<Super>(*super_node, *plain, record);
    // The plain record's group count is overwritten here: a depthwise convolution over 32 input
    // channels ends up with 32 groups. The super node already holds the record, so the change goes
    // through the borrowed pointer.
    if (node.op_type() == DEPTHWISE_CONV2D) {
        // One group per input channel.
        record->group() = node.get_dim(0, 1);
    }
    const tail_statuses s = finish(transform, graph, node, *super_node, output);
    return status | s.output | s.rewire | s.annotations;
}

bool is_int32_int16_pair(zun_nn_data_type a, zun_nn_data_type b) {
    return (a == ZUN_NN_INT32 && b == ZUN_NN_INT16) || (a == ZUN_NN_INT16 && b == ZUN_NN_INT32);
}

// The recurrent handler: a copy of the node's own record, every output
// tensor moved.
int handle_recurrent(supernode& transform, zun_nn_graph& graph, zun_nn_node& node) {
    zun_nn_node* super_node = create_super(graph, node);
    if (super_node == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    const zun_nn_properties* record = node.properties();
    // The unique_ptr owns the clone until set_properties has succeeded, and only then is it
    // released to the node. A source without a record gives a null copy, which the same test
    // rejects.
    std::unique_ptr<zun_nn_properties> copy(record != nullptr ? record->clone() : nullptr);
    if (copy == nullptr || super_node->set_properties(copy.get()) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    copy.release();
    int status = ZUN_NN_SUCCESS;
    // Outputs are moved here because finish handles output 0 alone, which is why it gets a null
    // tensor below. An output without a tensor is skipped if its port is optional; otherwise the
    // handler ends before any edge has moved.
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, i);
        if (tensor != nullptr) {
            status |= helper::replace_output_tensor(*super_node, i, tensor);
            continue;
        }
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, i);
        if (port == nullptr || !port->optional()) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    const tail_statuses s = finish(transform, graph, node, *super_node, nullptr);
    return status | s.rewire | s.annotations | s.remove;
}

// A missing tensor counts as rank 0, the same as a scalar, so a test for rank 1 or less also
// accepts an absent bias.
int rank_of(const zun_nn_node& node, int op_port) {
    const zun_nn_tensor* tensor = node.get_op_tensor(static_cast<unsigned>(op_port));
    return tensor != nullptr ? tensor->rank() : 0;
}

// Axes 0 .. count - 1.
std::vector<int32_t> leading_axes(int count) {
    // A count of 0 or less gives an empty list. A rank-5 tensor asks for 3 and gets {0, 1, 2}, the
    // dimensions in front of its matrix.
    std::vector<int32_t> axes;
    for (int32_t axis = 0; axis < count; ++axis) {
        axes.push_back(axis);
    }
    return axes;
}

// The last two extents of a shape of rank 2 or more.
zun_nn_tensor_shape last_two(const zun_nn_tensor_shape& shape) {
    // {1, 1, 4, 8} gives {4, 8}. The subtraction is unsigned, so a shorter shape would index out
    // of range; the callers get here only with rank 3 or more.
    return {shape[shape.size() - 2], shape[shape.size() - 1]};
}

}  // namespace

zun_nn_graph_transform_ixo_supernode::zun_nn_graph_transform_ixo_supernode(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "to_supernodes") {
    mInfo = "Use supernodes to offload op nodes to VORN pipeline";
}

int zun_nn_graph_transform_ixo_supernode::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                    bool& changed) {
    changed = false;
    return zun_nn_super_fold_util::fold_matches(
        matcher, zun_nn_supernode_patterns::ixo_supernode(), changed,
        [&](const zun_nn_sub_graph& match) { return transform_subgraph(match, graph); });
}

int zun_nn_graph_transform_ixo_supernode::transform_subgraph(const zun_nn_sub_graph& sub_graph, zun_nn_graph& graph) {
    zun_nn_node* node = subgraph_op_node(sub_graph, 0, -1);
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const source_row* row = source_of(node->op_type());
    if (row == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (row->incremental_check) {
        const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node->target_info());
        // Target info that is missing or of another type makes the cast null and is refused just
        // like a set incremental flag.
        if (info == nullptr || info->incremental()) {
            zun_nn_logging::info("Incremental set on target before superop transformations");
            return ZUN_NN_ERR_INVALID;
        }
    }
    // The outer parentheses are needed because a call binds tighter than ->*. The handler may have
    // taken the node out of the graph, so nothing reads it afterwards.
    return (this->*(row->handler))(graph, *node);
}

int zun_nn_graph_transform_ixo_supernode::handle_conv(zun_nn_graph& graph, zun_nn_node& node) {
    return handle_windowed<zun_nn_conv_properties, zun_nn_super_conv_properties>(*this, graph, node);
}

int zun_nn_graph_transform_ixo_supernode::handle_deconv(zun_nn_graph& graph, zun_nn_node& node) {
    return handle_windowed<zun_nn_deconv_properties, zun_nn_super_deconv_properties>(*this, graph, node);
}

int zun_nn_graph_transform_ixo_supernode::handle_elem(zun_nn_graph& graph, zun_nn_node& node) {
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const auto* plain = dynamic_cast<const zun_nn_elementwise_properties*>(node.properties());
    // Only multiplication looks at its operand types. The test comes before create_super, so a
    // refused pair leaves the graph as it was.
    if (node.op_type() == ELEMENTWISE_MUL) {
        const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
        const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
        if (a == nullptr || b == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (is_int32_int16_pair(a->get_data_type(), b->get_data_type())) {
            zun_nn_logging::info("we are not supporting int32/int16 and int16/int32 inputs for supermul\n");
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    zun_nn_node* super_node = create_super(graph, node);
    if (plain == nullptr || super_node == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_super_elem_properties* record = nullptr;
    set_fused_record<zun_nn_super_elem_properties>(*super_node, *plain, record);
    const tail_statuses s = finish(*this, graph, node, *super_node, output);
    return s.output | s.rewire;
}

int zun_nn_graph_transform_ixo_supernode::handle_pool(zun_nn_graph& graph, zun_nn_node& node) {
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const auto* plain = dynamic_cast<const zun_nn_pool_properties*>(node.properties());
    if (plain == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // A window the fused record's bytes cannot hold stays a software pool
    // layer, whose record holds it.
    if (!zun_nn_target_ixo_superpool::record_holds(*plain)) {
        // Success without a super node means "leave this one alone": the pass goes on to the next
        // match, whereas an error would end it.
        return ZUN_NN_SUCCESS;
    }
    // Only the global pool has to pass the offload checker. Asking before create_super keeps a
    // refused pool from leaving an unconnected super node behind.
    if (node.op_type() == GLOBAL_AVERAGE_POOL) {
        bool offloadable = false;
        ZUN_RETURN_IF_ERROR(offloadable_global_pool(node, offloadable));
        if (!offloadable) {
            return ZUN_NN_SUCCESS;
        }
    }
    zun_nn_node* super_node = create_super(graph, node);
    if (super_node == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Pools keep the default post-processing: their activations were split
    // off before.
    const int status = super_node->set_properties(new zun_nn_super_pool_properties(*plain));
    const tail_statuses s = finish(*this, graph, node, *super_node, output);
    return status | s.output | s.rewire | s.annotations | s.remove;
}

int zun_nn_graph_transform_ixo_supernode::handle_matmul(zun_nn_graph& graph, zun_nn_node& node) {
    // Only presence is tested here. The pointer is not kept, since the output step below can put
    // another tensor on this port.
    if (node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int valid = zun_nn_graph_transform_ixo_gemm_offload_utils::check_matmul_for_gemm(node);
    // Unsupported here does not yet fail the pass: the node may stay a MATMUL if both operands
    // have rank 2 or more. Any other nonzero status is returned as it is.
    if (valid == ZUN_NN_ERR_UNSUPPORTED) {
        return check_valid_matmul_for_sw(node);
    }
    ZUN_RETURN_IF_ERROR(valid);
    // All four run, so every port is two-dimensional or reported.
    int status = handle_non2d_matmul_to_supergemm_output(node, graph);
    // The order of these steps matters. The output step reads the ranks of both operands and the
    // bias, and this one reads the rank of B, so both must run before the operands are reshaped.
    // With A {8} and B {8, 4} the output step has to see rank 1 to choose {1, 4}; after the
    // operand step A would already be {1, 8}.
    status |= handle_non2d_matmul_to_supergemm_bias(node, graph);
    status |= handle_non2d_matmul_to_supergemm_input(kMatA, node, graph);
    status |= handle_non2d_matmul_to_supergemm_input(kMatB, node, graph);
    ZUN_RETURN_IF_ERROR(status);
    zun_nn_node* super_node = create_super(graph, node);
    if (super_node == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // No source record is read for a MATMUL; the super record keeps its constructor's defaults.
    status = super_node->set_properties(new zun_nn_super_gemm_properties());
    // The output tensor is now the two-dimensional one the squeeze reads.
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Done before finish, which derives the super node's name from this one: "mm" becomes
    // "mm_to_supergemm_supernode".
    node.name() += "_to_supergemm";
    const tail_statuses s = finish(*this, graph, node, *super_node, output);
    return status | s.output | s.rewire | s.annotations;
}

int zun_nn_graph_transform_ixo_supernode::handle_gemm(zun_nn_graph& graph, zun_nn_node& node) {
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* super_node = create_super(graph, node);
    if (super_node == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    const auto* plain = dynamic_cast<const zun_nn_gemm_properties*>(node.properties());
    if (plain == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The plain record is converted as a whole; no fused activation is moved separately, unlike in
    // set_fused_record.
    const int status = super_node->set_properties(new zun_nn_super_gemm_properties(*plain));
    const tail_statuses s = finish(*this, graph, node, *super_node, output);
    return status | s.output | s.rewire | s.annotations | s.remove;
}

int zun_nn_graph_transform_ixo_supernode::handle_gru(zun_nn_graph& graph, zun_nn_node& node) {
    return handle_recurrent(*this, graph, node);
}

int zun_nn_graph_transform_ixo_supernode::handle_lstm(zun_nn_graph& graph, zun_nn_node& node) {
    return handle_recurrent(*this, graph, node);
}

int zun_nn_graph_transform_ixo_supernode::replace_node_with_supernode(zun_nn_graph& graph, zun_nn_node& node,
                                                                      zun_nn_node& super_node) {
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        for (zun_nn_node* parent : node.parents(i)) {
            // The pairs hold the connections between these two nodes, so a parent feeding two
            // inputs has both moved together. The same pairs are removed and added again, which
            // keeps the port numbers on both sides and requires the super node to number its ports
            // like the source.
            zun_nn_port_index_pairs pairs;
            ZUN_RETURN_IF_ERROR(graph.connected_ports(*parent, node, pairs));
            ZUN_RETURN_IF_ERROR(graph.remove_edge(*parent, node, pairs));
            ZUN_RETURN_IF_ERROR(graph.add_edge(*parent, super_node, pairs));
        }
    }
    for (int j = 0; j < node.port_count(ZUN_NN_PORT_OUTPUT); ++j) {
        for (zun_nn_node* child : node.children(j)) {
            zun_nn_port_index_pairs pairs;
            ZUN_RETURN_IF_ERROR(graph.connected_ports(node, *child, pairs));
            ZUN_RETURN_IF_ERROR(graph.remove_edge(node, *child, pairs));
            ZUN_RETURN_IF_ERROR(graph.add_edge(super_node, *child, pairs));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_supernode::set_final_flags(zun_nn_node& node, zun_nn_node& super_node) {
    super_node.name() = node.name() + "_supernode";
    // Both nodes carry this id until finish removes the source.
    super_node.id() = node.id();
    super_node.set_original_op(node.op_type());
    super_node.compiler_generated() = true;
    zun_nn_refusal::stand_for(super_node, node);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_supernode::offloadable_global_pool(const zun_nn_node& node, bool& offloadable) const {
    const std::unique_ptr<vorn_offload> checker = vorn_offload::create(kCheckerVersion);
    if (checker == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return zun_nn_accel_transform_util::check_offloadable(*checker, node, offloadable);
}

int zun_nn_graph_transform_ixo_supernode::check_valid_matmul_for_sw(const zun_nn_node& node) const {
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (a == nullptr || b == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // {2, 3, 4} times {4, 5} may stay a MATMUL; {4} times {4, 5} may not, and neither may a scalar
    // operand.
    if (a->rank() > 1 && b->rank() > 1) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_logging::info("1D matmul tensors not supported\n");
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_graph_transform_ixo_supernode::handle_non2d_matmul_to_supergemm_output(zun_nn_node& node,
                                                                                  zun_nn_graph& graph) {
    const zun_nn_tensor* a = node.get_op_tensor(kMatA);
    const zun_nn_tensor* b = node.get_op_tensor(kMatB);
    const zun_nn_tensor* output = node.get_op_tensor(kMatOutput);
    // A scalar operand has no matrix extents to place.
    if (a == nullptr || b == nullptr || output == nullptr || a->rank() <= 0 || b->rank() <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const int rank_a = a->rank();
    const int rank_b = b->rank();
    zun_nn_tensor_shape shape;
    std::vector<int32_t> axes;
    bool squeeze = true;
    // An absent bias has rank 0 here and so takes this branch. With a bias of rank 2 or more, a
    // vector operand falls through to the branches that go by the output's own rank.
    if ((rank_a == 1 || rank_b == 1) && rank_of(node, kMatBias) <= 1) {
        // A vector operand: the product is a row or a column the squeeze
        // after it turns back into the vector the consumers expect.
        if (rank_a == 1 && rank_b == 1) {
            // Two vectors give a 1x1 product. Only axis 0 is squeezed, so consumers see {1} and
            // not a scalar.
            shape = {1, 1};
            axes = {0};
        } else if (rank_a == 1) {
            // A {8} times B {8, 4}: A acts as the row {1, 8}, the product is {1, 4}, and squeezing
            // axis 0 gives {4}.
            shape = {1, b->shape().back()};
            axes = {0};
        } else {
            // A {5, 8} times B {8}: B acts as a column, the product is {5, 1}, and squeezing axis
            // 1 gives {5}.
            shape = {a->shape()[a->shape().size() - 2], 1};
            axes = {1};
        }
    } else if (output->rank() < 3) {
        return ZUN_NN_SUCCESS;
    } else {
        // For an output {1, 1, 5, 4} the node itself produces {5, 4}, and an unsqueeze on axes {0,
        // 1} restores the shape for the consumers. Only the last two extents are kept, so the
        // leading ones have to be 1 for the element count to match.
        shape = last_two(output->shape());
        axes = leading_axes(output->rank() - 2);
        squeeze = false;
    }
    ZUN_RETURN_IF_ERROR(helper::insert_squeeze_unsqueeze_after(graph, node, 0, axes, shape, squeeze));
    // The product is now two-dimensional: a storage order kept from the
    // matmul's rank would name dimensions it no longer has (and stop every
    // transpose that tries to pass it).
    zun_nn_tensor* product = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (product != nullptr && product->storage().layout.order.size() != shape.size()) {
        zun_nn_data_layout& layout = product->storage().layout;
        // Saved around the reset so that only the dimension order changes, not the element width.
        const int32_t bits = layout.element_bits;
        layout.set_default(static_cast<int>(shape.size()));
        layout.element_bits = bits;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_supernode::handle_non2d_matmul_to_supergemm_bias(zun_nn_node& node,
                                                                                zun_nn_graph& graph) {
    const zun_nn_tensor* b = node.get_op_tensor(kMatB);
    if (b == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* bias = node.get_op_tensor(kMatBias);
    if (bias == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    bool zero = false;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::is_zero_tensor(*bias, zero));
    // An all-zero bias adds nothing to the product, so it keeps its shape whatever its rank.
    if (zero) {
        return ZUN_NN_SUCCESS;
    }
    // With B a vector the product is a column, so a bias {5} has to become {5, 1} to add one value
    // per row; left as {5} it would line up with the column's last extent, which is 1. With B a
    // matrix, a rank-1 bias already lines up with the product's columns and stays.
    if (b->rank() == 1 && bias->rank() == 1) {
        return helper::insert_squeeze_unsqueeze_before(graph, node, kMatBias, {1}, {bias->shape()[0], 1}, false);
    }
    if (bias->rank() < 3) {
        return ZUN_NN_SUCCESS;
    }
    return helper::insert_squeeze_unsqueeze_before(graph, node, kMatBias, leading_axes(bias->rank() - 2),
                                                   last_two(bias->shape()), true);
}

int zun_nn_graph_transform_ixo_supernode::handle_non2d_matmul_to_supergemm_input(int index, zun_nn_node& node,
                                                                                 zun_nn_graph& graph) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, index);
    if (input == nullptr || input->rank() <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const int rank = input->rank();
    if (rank == 1) {
        const int32_t n = input->shape()[0];
        // The operand index doubles as the axis to insert, which relies on kMatA being 0 and kMatB
        // being 1. A {8} becomes the row {1, 8} and B {8} the column {8, 1}, so the inner extents
        // meet.
        const zun_nn_tensor_shape shape = index == kMatA ? zun_nn_tensor_shape{1, n} : zun_nn_tensor_shape{n, 1};
        return helper::insert_squeeze_unsqueeze_before(graph, node, index, {index}, shape, false);
    }
    if (rank == 2) {
        return ZUN_NN_SUCCESS;
    }
    // {1, 1, 5, 8} is squeezed on axes {0, 1} to {5, 8}.
    return helper::insert_squeeze_unsqueeze_before(graph, node, index, leading_axes(rank - 2),
                                                   last_two(input->shape()), true);
}
