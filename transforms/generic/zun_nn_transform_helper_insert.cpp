// Generated nodes of zun_nn_transform_helper: requantize, no-op, squeeze,
// pad, slice, reshape, transpose, constants, 1x1 super pool and depthwise
// convolution; the accumulator scales of fused operators.

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// Names the host node's port that a generated node goes at: an input when it is put in front, an
// output when it is put behind.
zun_nn_port_type side(bool before) { return before ? ZUN_NN_PORT_INPUT : ZUN_NN_PORT_OUTPUT; }

// Deletes a tensor no port has taken yet.
struct unheld_tensor_deleter {
    // The smart pointer calls destroy_and_delete in place of a plain delete, so any early return
    // disposes of the tensor the same way.
    void operator()(zun_nn_tensor* tensor) const { tensor->destroy_and_delete(); }
};
using unheld_tensor = std::unique_ptr<zun_nn_tensor, unheld_tensor_deleter>;

// A new factory tensor with `like`'s name, data type and quantization and
// the given shape; null without factory or tensor.
unheld_tensor tensor_like(const zun_nn_tensor& like, const zun_nn_tensor_shape& shape) {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return nullptr;
    }
    return unheld_tensor(factory->create_tensor(like.name(), like.get_data_type(), shape, like.quantization()));
}

// Order and channel block of `layout`; the element width stays that of the
// tensor's data type.
void take_layout(zun_nn_tensor& tensor, const zun_nn_data_layout& layout) {
    tensor.storage().layout.order = layout.order;
    tensor.storage().layout.channel_block = layout.channel_block;
}

int annotate(zun_nn_node& node, unsigned op_port, std::vector<int32_t> order) {
    zun_nn_shape_annotation annotation;
    annotation.order = std::move(order);
    return node.set_shape_annotation(static_cast<int>(op_port), annotation);
}

}  // namespace

// A generated node on its way into the graph. Until it is committed, leaving
// the inserter takes it out of the graph again with the constants made for
// it: an inserter that fails before its splice, or whose splice gave the node
// no consumer (nothing to splice into), leaves the graph as it found it. A
// node the splice gave a consumer stays, whatever happens afterwards.
class zun_nn_transform_helper::pending_node {
public:
    explicit pending_node(zun_nn_graph& graph) : mGraph(graph) {}
    ~pending_node() {
        // A null node means that no create call produced one, so there is nothing to take out of
        // the graph.
        if (mNode != nullptr && !mCommitted) {
            remove_node_and_input_constants(mGraph, *mNode);
        }
    }
    pending_node(const pending_node&) = delete;
    pending_node& operator=(const pending_node&) = delete;

    // The factory's node of that kind with its default ports, marked and
    // added: 5 without factory, 1 without node, the graph's refusal.
    int create(zun_nn_node_type type, zun_nn_op_type op) {
        return new_generated_node(mGraph, type, op, -1, -1, mNode);
    }
    // The same, named and given the id.
    int create(zun_nn_node_type type, zun_nn_op_type op, const std::string& name, int32_t id) {
        // The name and id are written only after creation succeeded, because mNode may be null
        // before that.
        ZUN_RETURN_IF_ERROR(create(type, op));
        mNode->name() = name;
        mNode->id() = id;
        return ZUN_NN_SUCCESS;
    }

    // The op node that serves port `index` of `node`: named after the node
    // plus `suffix`, with the id it serves (behind an output the node's own,
    // in front of an input that of the input's single producer; 5 without
    // exactly one).
    int create_for(const zun_nn_node& node, int index, bool before, zun_nn_op_type op, const std::string& suffix) {
        // The host's id is final for a node behind an output; in front of an input it is only a
        // start and is replaced below.
        ZUN_RETURN_IF_ERROR(create(OP_NODE, op, node.name() + suffix, node.id()));
        // A refusal of the new node names the host node it serves.
        zun_nn_refusal::stand_for(*mNode, node);
        if (!before) {
            return ZUN_NN_SUCCESS;
        }
        const zun_nn_node_list producers = node.parents(index);
        // With no producer, or with several, there is no single id to take over. The node is
        // already in the graph at this point, and the destructor removes it because nothing has
        // committed it.
        if (producers.size() != 1) {
            return ZUN_NN_ERR_INVALID;
        }
        mNode->id() = producers.front()->id();
        return ZUN_NN_SUCCESS;
    }

    // Dereferences without a check, so it may be called only after a create call has succeeded.
    zun_nn_node& node() const { return *mNode; }
    template <class R>
    R* record() const {
        // Gives null when the node's properties are not of type R. The inserters test for that
        // before they splice, so a node of the wrong kind never gets a consumer.
        return dynamic_cast<R*>(mNode->properties());
    }
    void commit() { mCommitted = true; }

    // The tensor on the port the node goes at must exist (else 5); then the
    // node is spliced in at its input 0 and output 0 under that tensor's name
    // (or `tensor_name` when given) and committed once it has a consumer.
    // `spliced` holds the splice's status.
    int splice(zun_nn_node& node, int index, bool before, int& spliced, const std::string* tensor_name = nullptr) {
        const zun_nn_tensor* tensor = node.get_tensor(side(before), index);
        // The insert functions work on the base class, so the cast is tested together with the
        // tensor before any edge changes.
        auto* made = dynamic_cast<zun_nn_node_base*>(mNode);
        if (tensor == nullptr || made == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // A copy: splicing in front of an input replaces the tensor read here.
        const std::string name = tensor_name != nullptr ? *tensor_name : tensor->name();
        // The outcome of the insertion goes into `spliced` alone. The function still returns
        // success when the insertion failed, so a caller has to look at both values.
        spliced = before ? insert_node_before(mGraph, node, index, *made, name, 0, 0)
                         : insert_node_after(mGraph, node, index, *made, name, 0, 0);
        commit_if_consumed();
        return ZUN_NN_SUCCESS;
    }
    void commit_if_consumed() {
        // Decides by the consumers actually wired, not by a status. An insertion can report an
        // error after it has given the node a consumer, and removing the node then would cut that
        // consumer off from its input.
        if (!mNode->children(-1).empty()) {
            commit();
        }
    }

    // The shape step after a splice: the output's shape is inferred afresh,
    // and a constant input gives the output storage for folding to fill. 5
    // without input or output tensor; else the OR of inference and
    // allocation.
    int infer_output() const {
        zun_nn_tensor* in = mNode->get_tensor(ZUN_NN_PORT_INPUT, 0);
        zun_nn_tensor* out = mNode->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (in == nullptr || out == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The output may carry a shape marked valid from before the splice; the mark is cleared so
        // that inference does not take it as settled.
        out->valid_shape() = false;
        bool changed = false;
        int status = mNode->infer_shape(changed);
        // The storage is allocated after the inference, so that it is sized for the new shape. It
        // is attempted even if the inference reported an error, and both statuses end up in the
        // result.
        if (in->is_const()) {
            status |= out->alloc_storage();
        }
        return status;
    }

    // splice, then the shape step whatever the splice gave; the OR of both.
    int splice_and_infer(zun_nn_node& node, int index, bool before) {
        int spliced = ZUN_NN_SUCCESS;
        ZUN_RETURN_IF_ERROR(splice(node, index, before, spliced));
        // Two kinds of failure part here. A splice that could not be tried has returned above,
        // while one that ran and failed still gets its shape step. For example, a splice status of
        // 0 and an inference status of 5 give 5.
        return spliced | infer_output();
    }

private:
    // Held by reference, so the graph must outlive this object, whose destructor may still use it.
    zun_nn_graph& mGraph;
    // Null until a create call sets it. The pointer is only a handle for the inserter; deleting
    // the node goes through the graph.
    zun_nn_node* mNode = nullptr;
    // Goes from false to true once and is never reset, so a committed node is out of the
    // destructor's reach for good.
    bool mCommitted = false;
};

// ---------------------------------------------------------------------------
// Requantize and no-op

namespace {

// The suffix is joined to the host's name without a separator: a node named conv gets
// convrequant_after.
const char* requant_suffix(bool before) { return before ? "requant_before" : "requant_after"; }

}  // namespace

int zun_nn_transform_helper::insert_requant_before(zun_nn_graph& graph, zun_nn_node& node, int input,
                                                   const zun_nn_quant& quant) {
    return insert_requant(graph, node, input, quant, true);
}

int zun_nn_transform_helper::insert_requant_after(zun_nn_graph& graph, zun_nn_node& node, int output,
                                                  const zun_nn_quant& quant) {
    return insert_requant(graph, node, output, quant, false);
}

int zun_nn_transform_helper::insert_requant(zun_nn_graph& graph, zun_nn_node& node, int index,
                                            const zun_nn_quant& quant, bool before) {
    // Works in the order create, splice, re-encode: the output tensor that receives `quant` is
    // available only once the splice has put it on the new node.
    pending_node pending(graph);
    ZUN_RETURN_IF_ERROR(pending.create_for(node, index, before, QUANTIZE, requant_suffix(before)));
    int spliced = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(pending.splice(node, index, before, spliced));
    // Unlike the pad and squeeze inserters, this one stops at a failed splice, because there may
    // be no output tensor fit to take the new encoding.
    ZUN_RETURN_IF_ERROR(spliced);
    zun_nn_tensor* out = pending.node().get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The data type and the encoding come from the same `quant` and must change together. Only the
    // quantize node's output is touched: in front of an input that is what the host reads, behind
    // an output what the former consumers read.
    out->set_data_type(quant.get_data_type());
    out->quantization() = quant;
    return ZUN_NN_SUCCESS;
}

int zun_nn_transform_helper::insert_nop_after(zun_nn_graph& graph, zun_nn_node& node, int output, bool inplace) {
    pending_node pending(graph);
    ZUN_RETURN_IF_ERROR(pending.create_for(node, output, false, NOP, "nop_after"));
    // The target info is fetched before the splice, so a node without it is refused while the
    // graph can still be restored by the destructor.
    auto* target = dynamic_cast<zun_nn_target_info_ixo*>(pending.node().target_info());
    if (target == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The in-place choice is passed on exactly as the caller made it; nothing here tests whether
    // the neighbours allow it.
    target->inplace() = inplace;
    int spliced = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(pending.splice(node, output, false, spliced));
    return spliced;
}

// ---------------------------------------------------------------------------
// Squeeze, pad, slice

int zun_nn_transform_helper::insert_squeeze_unsqueeze_before(zun_nn_graph& graph, zun_nn_node& node,
                                                             const int& input, const std::vector<int32_t>& axes,
                                                             const zun_nn_tensor_shape& /*shape*/,
                                                             const bool& squeeze) {
    // The shape argument is ignored in this direction. The host's tensor already feeds the new
    // node, so the output shape follows from that tensor and `axes` by inference.
    pending_node pending(graph);
    const std::string suffix = squeeze ? "_squeeze_before" : "_unsqueeze_before";
    ZUN_RETURN_IF_ERROR(pending.create_for(node, input, true, squeeze ? SQUEEZE : UNSQUEEZE, suffix));
    auto* record = pending.record<zun_nn_squeeze_properties>();
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The axes have to be in the record before the splice, since the inference that follows it
    // works from them.
    record->multi_axis() = axes;
    return pending.splice_and_infer(node, input, true);
}

int zun_nn_transform_helper::insert_squeeze_unsqueeze_after(zun_nn_graph& graph, zun_nn_node& node,
                                                            const int& output, const std::vector<int32_t>& axes,
                                                            const zun_nn_tensor_shape& shape, const bool& squeeze) {
    // Here the shape argument matters: it is the shape the host writes, in front of the squeeze or
    // unsqueeze, and not the shape of the final result.
    pending_node pending(graph);
    const std::string suffix = squeeze ? "_squeeze_after" : "_unsqueeze_after";
    ZUN_RETURN_IF_ERROR(pending.create_for(node, output, false, squeeze ? SQUEEZE : UNSQUEEZE, suffix));
    auto* record = pending.record<zun_nn_squeeze_properties>();
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->multi_axis() = axes;
    int spliced = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(pending.splice(node, output, false, spliced));
    zun_nn_tensor* in = pending.node().get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (in != nullptr) {
        // The shape is set between the splice and the inference, because the output is derived
        // from it. With axes {2, 3} and a given shape of {1, 8, 1, 1}, the host writes those four
        // dimensions and the squeeze infers {1, 8}.
        in->shape() = shape;
    }
    // Even when the new node has no input tensor, the shape step is called; it then reports the
    // missing tensor as invalid.
    return spliced | pending.infer_output();
}

int zun_nn_transform_helper::insert_pad(zun_nn_graph& graph, zun_nn_node& node, int index,
                                        const zun_nn_padding& padding, const zun_nn_shape_annotation& annotation,
                                        bool before) {
    // Serves both directions; `before` selects the suffix, the port that is spliced and the source
    // of the id.
    pending_node pending(graph);
    ZUN_RETURN_IF_ERROR(pending.create_for(node, index, before, PAD, before ? "_pad_before" : "_pad_after"));
    auto* record = pending.record<zun_nn_padding_interface>();
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The amounts are stored before the splice because the output shape inferred after it depends
    // on them.
    record->padding() = padding;
    // Data input and output; a node without those op ports simply keeps none.
    pending.node().set_shape_annotation(0, annotation);
    pending.node().set_shape_annotation(2, annotation);
    return pending.splice_and_infer(node, index, before);
}

int zun_nn_transform_helper::insert_pad_before(zun_nn_graph& graph, zun_nn_node& node, int input,
                                               const zun_nn_padding& padding,
                                               const zun_nn_shape_annotation& annotation) {
    return insert_pad(graph, node, input, padding, annotation, true);
}

int zun_nn_transform_helper::insert_pad_after(zun_nn_graph& graph, zun_nn_node& node, int output,
                                              const zun_nn_padding& padding,
                                              const zun_nn_shape_annotation& annotation) {
    return insert_pad(graph, node, output, padding, annotation, false);
}

int zun_nn_transform_helper::insert_slice(zun_nn_graph& graph, zun_nn_node& node, int index,
                                          const zun_nn_slice_vectors& slice, bool before, bool reinfer) {
    // Both directions share this body. `reinfer` decides whether the output shape is worked out
    // from the slice or left as the splice made it.
    pending_node pending(graph);
    ZUN_RETURN_IF_ERROR(pending.create_for(node, index, before, SLICE, before ? "_slice_before" : "_slice_after"));
    auto* record = pending.record<zun_nn_slice_properties>();
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The slice vectors are copied into the record before the splice, so the inference finds them
    // in place.
    record->slice_vectors() = slice;
    if (reinfer) {
        return pending.splice_and_infer(node, index, before);
    }
    // Without inference the output keeps the shape it has after the splice, and a constant input
    // gets no output storage. The caller has to settle both itself.
    int spliced = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(pending.splice(node, index, before, spliced));
    return spliced;
}

int zun_nn_transform_helper::insert_slice_before(zun_nn_graph& graph, zun_nn_node& node, int input,
                                                 const zun_nn_slice_vectors& slice) {
    // In front of an input the shape is always inferred anew; only the version behind an output
    // offers the choice.
    return insert_slice(graph, node, input, slice, true, true);
}

int zun_nn_transform_helper::insert_slice_after(zun_nn_graph& graph, zun_nn_node& node, int output,
                                                const zun_nn_slice_vectors& slice, bool reinfer) {
    return insert_slice(graph, node, output, slice, false, reinfer);
}

// ---------------------------------------------------------------------------
// Reshape

namespace {

// The target shape as the INT64 values of the reshape's shape input.
int add_shape_constant(zun_nn_graph& graph, zun_nn_node& reshape, const zun_nn_tensor_shape& shape) {
    // A target of {2, 3, 4} becomes a one-dimensional constant of shape {3} with the values 2, 3
    // and 4, wired to input 1 of the reshape. Input 0 stays free for the data edge the splice
    // makes.
    const std::vector<int> values(shape.begin(), shape.end());
    return zun_nn_transform_helper::insert_const_node(graph, reshape, 1, {static_cast<int32_t>(shape.size())},
                                                      ZUN_NN_INT64, zun_nn_quant(), values);
}

// Sets a tensor no port holds yet on a port and its pairs; the tensor is
// deleted when no port could take it.
int hand_over(unheld_tensor tensor, zun_nn_node& node, zun_nn_port_type type, int index) {
    // The replacement covers the port and those paired with it, so both ends of an edge go on
    // naming the same tensor.
    const int status = type == ZUN_NN_PORT_INPUT
                           ? zun_nn_transform_helper::replace_input_tensor(node, index, tensor.get())
                           : zun_nn_transform_helper::replace_output_tensor(node, index, tensor.get());
    // A port can hold the tensor although the status reports a failure. Ownership therefore
    // follows the reference count: keeping the pointer with a count above zero would delete a
    // tensor that is still in use.
    if (tensor->ref_count() > 0) {
        tensor.release();
    }
    return status;
}

}  // namespace

int zun_nn_transform_helper::insert_reshape(zun_nn_graph& graph, zun_nn_node& node, int index,
                                            const zun_nn_tensor_shape& shape, bool before) {
    // Creates the reshape with its shape constant, prepares the host's new tensor, and only then
    // splices. Each step that can fail early comes before the host's edges change.
    pending_node pending(graph);
    ZUN_RETURN_IF_ERROR(
        pending.create_for(node, index, before, RESHAPE, before ? "_reshape_before" : "_reshape_after"));
    // The constant hangs on the uncommitted reshape, so a failure further down removes the two
    // together.
    ZUN_RETURN_IF_ERROR(add_shape_constant(graph, pending.node(), shape));
    const zun_nn_tensor* old = node.get_tensor(side(before), index);
    // Behind an output the shape comes from the host's input 0, whichever output is meant. With an
    // input of {1, 8, 4} and a target of {1, 32}, the host writes {1, 8, 4} and the reshape turns
    // it into {1, 32}.
    const zun_nn_tensor* in = before ? old : node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (old == nullptr || in == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // In front of an input the node reads the target shape; behind an output
    // it writes its input's shape and the reshape restores the target.
    unheld_tensor fresh = tensor_like(*old, before ? shape : in->shape());
    // The tensor exists before the splice, so failing to get one still leaves the host's edges as
    // they were.
    if (fresh == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    int spliced = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(pending.splice(node, index, before, spliced));
    // The node's port and the reshape's are the two ends of one edge.
    return spliced | hand_over(std::move(fresh), node, side(before), index);
}

int zun_nn_transform_helper::insert_reshape_before(zun_nn_graph& graph, zun_nn_node& node, int input,
                                                   const zun_nn_tensor_shape& shape) {
    return insert_reshape(graph, node, input, shape, true);
}

int zun_nn_transform_helper::insert_reshape_after(zun_nn_graph& graph, zun_nn_node& node, int output,
                                                  const zun_nn_tensor_shape& shape) {
    return insert_reshape(graph, node, output, shape, false);
}

// ---------------------------------------------------------------------------
// Transpose

int zun_nn_transform_helper::transpose_behind(zun_nn_graph& graph, zun_nn_node& node, int output,
                                              const std::vector<int32_t>& permutation, const std::string& name,
                                              const zun_nn_tensor& like, const zun_nn_tensor_shape& shape,
                                              const zun_nn_data_layout& layout, bool node_writes_new) {
    // `node_writes_new` picks the side of the transpose that gets the fresh tensor. If false, the
    // host keeps writing its old tensor and the transpose writes the fresh one; if true, the old
    // tensor moves to the transpose's output and the host writes the fresh one.
    pending_node pending(graph);
    ZUN_RETURN_IF_ERROR(pending.create(OP_NODE, TRANSPOSE, name, node.id()));
    auto* record = pending.record<zun_nn_transpose_properties>();
    zun_nn_node& made = pending.node();
    zun_nn_port* made_out = made.get_port(ZUN_NN_PORT_OUTPUT, 0);
    // The record and both ports are tested before any tensor moves, so these refusals leave the
    // host's output as it was.
    if (record == nullptr || made.get_port(ZUN_NN_PORT_INPUT, 0) == nullptr || made_out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->permute_order() = permutation;
    unheld_tensor fresh = tensor_like(like, shape);
    if (fresh == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // tensor_like copies name, type and quantization but no layout, so order and channel block are
    // set separately, before a port takes the tensor.
    take_layout(*fresh, layout);
    int status = ZUN_NN_SUCCESS;
    if (node_writes_new) {
        // The transpose takes the old tensor first, so that it outlives the
        // node's port letting go of it.
        status |= made_out->set_tensor(node.get_tensor(ZUN_NN_PORT_OUTPUT, output));
        status |= node.get_port(ZUN_NN_PORT_OUTPUT, output)->set_tensor(fresh.release());
    } else {
        // The host's port is not touched in this case; only the transpose's output and its pairs
        // receive the fresh tensor.
        status |= hand_over(std::move(fresh), made, ZUN_NN_PORT_OUTPUT, 0);
    }
    // The consumers are listed before the injection rewires anything, so the list holds the
    // readers the output had so far and not the transpose itself.
    status |= inject_node_after(graph, node, node.children(output), made, 0, 0);
    // An output that nobody reads gives the transpose no consumer, so it stays uncommitted and is
    // removed on return.
    pending.commit_if_consumed();
    return status;
}

int zun_nn_transform_helper::insert_transpose_after(zun_nn_graph& graph, zun_nn_node& node,
                                                    const std::vector<int32_t>& permutation, int output,
                                                    const std::string& name, const zun_nn_data_layout& layout) {
    const zun_nn_tensor* old = node.get_tensor(ZUN_NN_PORT_OUTPUT, output);
    if (old == nullptr || node.get_port(ZUN_NN_PORT_OUTPUT, output) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Checked before the transpose is made: a permutation that is not one of
    // the tensor's rank adds nothing.
    zun_nn_tensor_shape permuted;
    // The length is compared first: a rank 4 tensor with three permutation entries is refused
    // before permute_shape sees them.
    if (permutation.size() != old->shape().size()) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(permute_shape(old->shape(), permutation, permuted));
    // The last argument keeps the old tensor on the host, so `layout` and the permuted shape
    // describe what the transpose writes.
    return transpose_behind(graph, node, output, permutation, name, *old, permuted, layout, false);
}

int zun_nn_transform_helper::insert_transpose_after_with_input_tensor(
    zun_nn_graph& graph, zun_nn_node& node, const std::vector<int32_t>& permutation, int output,
    const std::string& name, const zun_nn_data_layout& layout, const zun_nn_tensor_shape& shape) {
    const zun_nn_tensor* old = node.get_tensor(ZUN_NN_PORT_OUTPUT, output);
    if (old == nullptr || node.get_port(ZUN_NN_PORT_OUTPUT, output) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // `shape` and `layout` describe what the host will write, the opposite side from
    // insert_transpose_after. The shape is used as given, so the caller has to pass one that the
    // permutation turns into the old tensor's shape.
    return transpose_behind(graph, node, output, permutation, name, *old, shape, layout, true);
}

int zun_nn_transform_helper::insert_transpose_before(zun_nn_graph& graph, zun_nn_node& node,
                                                     const std::vector<int32_t>& permutation, int input,
                                                     const zun_nn_data_layout& layout) {
    const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, input);
    // Follows the edge back from the input to the port and node that feed it. An input without a
    // port, a pair or an owner yields null at one of these steps and is refused.
    zun_nn_port* feeding = port != nullptr ? port->pair_port(0) : nullptr;
    zun_nn_node* producer = feeding != nullptr ? feeding->owner() : nullptr;
    if (producer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int output = producer->port_index(ZUN_NN_PORT_OUTPUT, feeding);
    // The transpose is placed at the producer's output, so the consumers passed on for rewiring
    // are that output's readers, not only the node named by the caller.
    return insert_transpose_after(graph, *producer, permutation, output, "transpose", layout);
}

int zun_nn_transform_helper::insert_transpose_before_with_output_tensor(
    zun_nn_graph& graph, zun_nn_node& node, const std::vector<int32_t>& permutation, int port,
    const std::string& name, const zun_nn_data_layout& layout, const zun_nn_tensor_shape& shape) {
    const zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, port);
    if (in == nullptr || node.get_port(ZUN_NN_PORT_OUTPUT, port) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return transpose_behind(graph, node, port, permutation, name, *in, shape, layout, false);
}

// ---------------------------------------------------------------------------
// Constants

int zun_nn_transform_helper::insert_const_node(zun_nn_graph_base& graph, const zun_nn_tensor_shape& shape,
                                               int data_type, zun_nn_quant quant,
                                               const std::vector<zun_nn_port*>& ports) {
    // Makes one constant of zeros and wires it to each of the given ports in turn, so they share a
    // single node.
    pending_node pending(graph);
    ZUN_RETURN_IF_ERROR(pending.create(CONSTANT_NODE, NOP));
    zun_nn_port* out = pending.node().get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const auto type = static_cast<zun_nn_data_type>(data_type);
    unheld_tensor zeros(zun_nn_tensor_util::zeros(shape, type));
    if (zeros == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The tensor is both source and destination, so the zeros are rewritten in place under
    // `quant`. Float32 zeros skip this step and `quant` goes unused for them.
    if (type != ZUN_NN_FLOAT32) {
        ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::requantize(*zeros, *zeros, quant));
    }
    // The tensor's own id goes into the name: id 12 gives const_zero_12. It has to be read before
    // the tensor is handed to the port.
    pending.node().name() = "const_zero_" + std::to_string(zeros->id());
    ZUN_RETURN_IF_ERROR(out->set_tensor(zeros.release()));
    // An empty list asks for a constant without readers yet. It is committed at once, since the
    // destructor would otherwise remove it.
    if (ports.empty()) {
        pending.commit();
    }
    for (zun_nn_port* port : ports) {
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(graph.add_edge(*out, *port));
        // Committing after the first edge protects the ports already wired: if a later port is
        // null or refuses its edge, the constant stays and goes on feeding them. A failure at the
        // first port still removes it.
        pending.commit();
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_transform_helper::insert_const_node(zun_nn_graph& graph, zun_nn_node& node, int input,
                                               const zun_nn_tensor_shape& shape, zun_nn_data_type data_type,
                                               zun_nn_quant quant, const std::vector<int>& values) {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    unheld_tensor tensor(
        factory->create_tensor(node.name() + "_" + std::to_string(input) + "const", data_type, shape, quant));
    if (tensor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The steps build on each other: the layout for the given rank, then the storage, then the
    // values, which need storage to be written into.
    tensor->storage().layout.set_default(static_cast<int>(shape.size()));
    ZUN_RETURN_IF_ERROR(tensor->alloc_storage());
    tensor->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::set_tensor_from_vector(*tensor, values));

    // The guard starts only here because the tensor is complete by now; a failure above has added
    // nothing to the graph.
    pending_node pending(graph);
    ZUN_RETURN_IF_ERROR(pending.create(CONSTANT_NODE, NOP));
    zun_nn_node& made = pending.node();
    zun_nn_port* out = made.get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(out->set_tensor(tensor.release()));
    // The host's port is tested once the constant exists, so this return relies on the guard to
    // take the constant out again.
    if (node.get_port(ZUN_NN_PORT_INPUT, input) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int status = graph.add_edge(made, 0, node, input);
    // Only a successful edge commits. A constant whose edge was refused has no reader and goes
    // with the guard.
    if (status == ZUN_NN_SUCCESS) {
        pending.commit();
    }
    return status;
}

// ---------------------------------------------------------------------------
// 1x1 super pool and depthwise convolution

namespace {

// Window lists and padding into a windowed record; false when the record
// lacks either interface.
bool fill_window(zun_nn_properties* record, const zun_nn_tensor_shape& kernel, const zun_nn_tensor_shape& stride,
                 const zun_nn_tensor_shape& dilation, const zun_nn_padding& padding) {
    // Both casts are tested before anything is written, so a false result leaves the record
    // unchanged. A null record fails the same test.
    auto* window = dynamic_cast<zun_nn_common_interface*>(record);
    auto* padded = dynamic_cast<zun_nn_padding_interface*>(record);
    if (window == nullptr || padded == nullptr) {
        return false;
    }
    window->kernel() = kernel;
    window->stride() = stride;
    window->dilation() = dilation;
    padded->padding() = padding;
    return true;
}

// Annotations of a generated windowed node: the default annotation of
// `rank` on each of `data_ports`, [0] on the bias port, [0, 1, 2, 3] on the
// post-process port. The OR of the statuses.
int annotate_window(const zun_nn_graph_base& graph, zun_nn_node& node, int rank, bool force_nhwc,
                    std::initializer_list<unsigned> data_ports, unsigned bias_port, unsigned pp_port) {
    // One default annotation is built for the rank and given to all the data ports, while the bias
    // and post-process ports have fixed orders. A failure does not end the sequence; it only shows
    // in the status.
    zun_nn_shape_annotation data;
    int status = zun_nn_helper::default_annotation(graph, rank, data, force_nhwc);
    for (unsigned port : data_ports) {
        status |= node.set_shape_annotation(static_cast<int>(port), data);
    }
    status |= annotate(node, bias_port, {0});
    status |= annotate(node, pp_port, {0, 1, 2, 3});
    return status;
}

// The last steps of both 1x1 inserters: explicit pads, then the output's
// shape inferred afresh. The OR of both.
int pad_and_infer(zun_nn_node& node, zun_nn_padding& padding, zun_nn_tensor& out) {
    // `padding` has to be the node's own record entry, as both callers pass it: compute_padding
    // writes the explicit amounts there, and the inference after it finds them in the node.
    out.valid_shape() = false;
    int status = zun_nn_helper::compute_padding(node, padding);
    bool changed = false;
    status |= node.infer_shape(changed);
    return status;
}

}  // namespace

int zun_nn_transform_helper::insert_super_maxpool_before(zun_nn_graph_base& graph, zun_nn_node& node, int input,
                                                         const zun_nn_tensor_shape& kernel,
                                                         const zun_nn_tensor_shape& stride,
                                                         const zun_nn_tensor_shape& dilation,
                                                         const zun_nn_padding& padding, bool force_nhwc) {
    pending_node pending(graph);
    // The pool takes the host's own id, whereas create_for would take the producer's for a node in
    // front of an input.
    if (pending.create(OP_NODE, FUSED_MAXPOOL, node.name() + "_maxpool_before", node.id()) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to create 1x1 maxpool");
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node& pool = pending.node();
    // Not tested here, because fill_window fails on a record without the padding interface and the
    // function returns before `padded` is used.
    auto* padded = dynamic_cast<zun_nn_padding_interface*>(pool.properties());
    if (!fill_window(pool.properties(), kernel, stride, dilation, padding)) {
        zun_nn_logging::error("1x1 maxpool missing properties");
        return ZUN_NN_ERR_INVALID;
    }
    int spliced = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(pending.splice(node, input, true, spliced));
    // The tensors are read after the splice, which is what puts the pool between the producer and
    // the host.
    zun_nn_tensor* in = zun_nn_helper::get_input_tensor(pool);
    zun_nn_tensor* out = zun_nn_helper::get_output_tensor(pool);
    if (in == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Max pooling only picks among its input values, so the output can carry the same encoding
    // without rescaling.
    out->quantization() = in->quantization();
    // On the pool the default annotation goes to op ports 0 and 1, the bias one to 2 and the
    // post-process one to 3. The convolution below is numbered differently.
    int status = spliced | annotate_window(graph, pool, in->rank(), force_nhwc, {0, 1}, 2, 3);
    status |= pad_and_infer(pool, padded->padding(), *out);
    if (status != ZUN_NN_SUCCESS) {
        // Whatever mix of statuses was collected, the caller sees the single invalid code.
        return ZUN_NN_ERR_INVALID;
    }
    return in->is_const() ? out->alloc_storage() : static_cast<int>(ZUN_NN_SUCCESS);
}

int zun_nn_transform_helper::insert_super_depthwise_before(zun_nn_graph_base& graph, zun_nn_node& node, int input,
                                                           const zun_nn_tensor_shape& kernel,
                                                           const zun_nn_tensor_shape& stride,
                                                           const zun_nn_tensor_shape& dilation,
                                                           const zun_nn_padding& padding, bool force_nhwc) {
    // Empty window lists are refused before a node is created. The kernel also supplies the
    // trailing dimensions of the weight shape below.
    if (kernel.empty() || stride.empty() || dilation.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Declared first, left last: a weight node that never reached the
    // convolution goes before it, one that did goes with it.
    pending_node pending_conv(graph);
    if (pending_conv.create(OP_NODE, FUSED_CONVOLUTION, node.name() + "_depthwise_before", node.id()) !=
        ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to create 1x1 super depthwise conv");
        return ZUN_NN_ERR_INVALID;
    }
    // The weight needs a guard of its own until its edge exists, since the convolution's guard
    // reaches only constants wired to its inputs.
    pending_node pending_weight(graph);
    if (pending_weight.create(CONSTANT_NODE, NOP, node.name() + "depthwise_weight_node", node.id()) !=
        ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_node& conv = pending_conv.node();
    zun_nn_port* weight_out = pending_weight.node().get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_port* weight_in = zun_nn_helper::get_weight_port(conv);
    const zun_nn_tensor* data = zun_nn_helper::get_input_tensor(node);
    int channels = 0;
    // The channel count becomes the first weight dimension and the group count, so it must be
    // positive.
    if (weight_out == nullptr || weight_in == nullptr || data == nullptr ||
        zun_nn_helper::get_output_channel_dim(node, channels) != ZUN_NN_SUCCESS || channels <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // The rank is kept as a number because the splice can replace the tensor that `data` points
    // to.
    const int rank = data->rank();

    // The shape is channels, 1, then the kernel: 32 channels and a {1, 1} kernel give {32, 1, 1,
    // 1}, one single-channel filter for each channel.
    zun_nn_tensor_shape weight_shape = {channels, 1};
    weight_shape.insert(weight_shape.end(), kernel.begin(), kernel.end());
    unheld_tensor ones(zun_nn_tensor_util::ones(weight_shape, ZUN_NN_INT8));
    if (ones == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // With scale 1 and offset 0 a stored 1 stands for 1.0, so a 1x1 kernel multiplies each channel
    // by one and passes its values on.
    ones->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, 1.0f, 0, true, true);
    // The port is given the raw pointer while the smart pointer still owns the tensor, so a
    // refusal deletes it. The release below follows only after the port has accepted it.
    if (weight_out->set_tensor(ones.get()) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    ones.release()->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    ZUN_RETURN_IF_ERROR(graph.add_edge(*weight_out, *weight_in));
    // This guard is destroyed before the convolution's, even on success. Without the commit it
    // would pull the weight out of the finished convolution.
    pending_weight.commit();

    auto* record = pending_conv.record<zun_nn_conv_properties>();
    if (record == nullptr || !fill_window(record, kernel, stride, dilation, padding)) {
        zun_nn_logging::error("Failed to create 1x1 depthwise");
        return ZUN_NN_ERR_INVALID;
    }
    // As many groups as channels makes the convolution depthwise: each filter sees one input
    // channel, which matches the 1 in the weight shape.
    record->group() = channels;

    // Handed to the splice as the tensor name; without it the spliced tensor would take over the
    // name of the one on the host's input.
    const std::string tensor_name = node.name() + "_depthwise_before";
    int status = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(pending_conv.splice(node, input, true, status, &tensor_name));
    zun_nn_tensor* in = zun_nn_helper::get_input_tensor(conv);
    zun_nn_tensor* out = zun_nn_helper::get_output_tensor(conv);
    // Fetched again rather than reusing `data`, because the splice has changed what the host's
    // input reads.
    const zun_nn_tensor* consumer_data = zun_nn_helper::get_input_tensor(node);
    if (out == nullptr || consumer_data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    out->quantization() = consumer_data->quantization();
    // The convolution's op ports 0, 1 and 3 take the default annotation, 2 the bias one and 4 the
    // post-process one. Using the pool's numbers here would put the post-process order on a data
    // port.
    status |= annotate_window(graph, conv, rank, force_nhwc, {0, 1, 3}, 2, 4);
    status |= pad_and_infer(conv, record->padding(), *out);
    if (in != nullptr && in->is_const()) {
        status |= out->alloc_storage();
    }
    return status;
}

// ---------------------------------------------------------------------------
// Accumulator scales

int zun_nn_transform_helper::set_accum_scale(zun_nn_node& node, const vorn_limits& limits) {
    // A node that is not a super op has no accumulator scales to set, so it counts as done.
    if (!zun_nn_helper::is_super_op(node)) {
        return ZUN_NN_SUCCESS;
    }
    auto* record = dynamic_cast<zun_nn_postprocess_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    float accum = 0.0f;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::compute_accum_scale(node, accum));
    // The scale is multiplied by two to the power of the right shift: 0.5 with a shift of 3 gives
    // 4. The product is formed in double and narrowed once at the end.
    const float cu =
        static_cast<float>(static_cast<double>(accum) * std::ldexp(1.0, record->get_cu_out_r_shift()));
    // Without PRELU or a table-based activation, all three stages use the same scale.
    float bn = cu;
    float act = cu;
    const zun_nn_fused_activation activation = record->get_fused_activation();
    if (activation == ZUN_NN_ACT_PRELU) {
        // PRELU together with a fused batch normalization is refused before any scale is stored.
        if (record->get_fused_bn()) {
            zun_nn_logging::error("BN and PRELU can't be enable at the same time!");
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
        if (pp == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Only the activation scale changes for PRELU. A post-process tensor scale of 0.25 and a
        // `cu` of 0.5 give 0.25 * 0.5 * 2048 = 256.
        act = pp->quantization().encoding.scale * cu * 2048.0f;
    } else if (zun_nn_helper::is_lut_based_activation(activation)) {
        const int pre = limits.get_pre_lut_q_factor(activation);
        const int post = limits.get_post_lut_q_factor(activation);
        // A factor of 0 is taken to mean that the limits offer no table format for this
        // activation, so it is refused instead of being used as two to the power of 0.
        if (pre == 0 || post == 0) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        // Both scales come from the table formats alone and no longer depend on `cu`: a pre factor
        // of 4 gives 0.0625 and a post factor of 7 gives 0.0078125.
        bn = std::ldexp(1.0f, -pre);
        act = std::ldexp(1.0f, -post);
    }
    int status = record->set_post_cu_accum_scale(cu);
    status |= record->set_post_bn_accum_scale(bn);
    status |= record->set_post_act_accum_scale(act);
    // Each scale is tested by itself, because the table case replaces `bn` and `act` and would
    // hide a NaN in `cu`. A NaN takes precedence over whatever the setters returned.
    if (std::isnan(cu) || std::isnan(bn) || std::isnan(act)) {
        return ZUN_NN_ERR_INVALID;
    }
    return status;
}
