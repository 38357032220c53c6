/*
 * Turns a fused add, subtract, multiply or divide node into one layer record and the records of
 * its operands. Tensors and shapes are checked first, then the operands are mapped, then the
 * output32 rule runs on the mapped output, and the layer is built last from a table row chosen by
 * the node's op type. That row also says what the two input encodings must satisfy. Failures up to
 * the output32 rule end the run at once, whereas those of the layer and of the output32
 * registration are carried to the end and returned ORed.
 */
#include "lowering/targets/zun_nn_target_ixo_superelem.h"

#include <string>

#include "ir/nodes/properties/zun_nn_super_elem_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_quant_tf.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

constexpr int kLayerVariant = 2;
constexpr uint32_t kLowByte = 0xFF;

// What the accelerator's units need of the two inputs' encodings.
enum input_condition : uint8_t {
    SAME_SCALE,    // adding and subtracting work on one grid
    ZERO_OFFSETS,  // products and quotients of the stored integers
};

struct elem_kind {
    zun_nn_op_type op;
    ixo_layer_op_code code;
    input_condition condition;
    const char* refusal;
};

// Each row ties a fused operation to its layer op code, its input condition and the text used for
// both the log and the refusal. An operation without a row gets no layer: create_supernode_layer
// returns 5 for it.
constexpr elem_kind kElemKinds[] = {
    {FUSED_ELEM_ADD, IXO_OP_FUSED_ELEM_ADD, SAME_SCALE, "Superadd inputs must have the same quantization"},
    {FUSED_ELEM_SUB, IXO_OP_FUSED_ELEM_SUB, SAME_SCALE, "Supersub inputs must have the same quantization"},
    {FUSED_ELEM_MUL, IXO_OP_FUSED_ELEM_MUL, ZERO_OFFSETS, "Supermul inputs must have zero offsets"},
    {FUSED_ELEM_DIV, IXO_OP_FUSED_ELEM_DIV, ZERO_OFFSETS, "Superdiv inputs must have zero offsets"},
};

// Rows are looked up by operation, so a second row for the same one would make the result depend
// on the search order.
static_assert(zun_nn_op_rows_distinct(kElemKinds), "one layer kind per fused element-wise operation");

bool meets(input_condition condition, const zun_nn_tensor& first, const zun_nn_tensor& second) {
    // Float operands are added as real numbers: there is no grid to share and
    // no stored integer whose offset would matter.
    if (first.get_data_type() == ZUN_NN_FLOAT32 && second.get_data_type() == ZUN_NN_FLOAT32) {
        return true;
    }
    // A single float operand does not skip the test; the encodings of both tensors are then
    // compared as for stored integers.
    const zun_nn_quant_tf& a = first.quantization().encoding;
    const zun_nn_quant_tf& b = second.quantization().encoding;
    // With zero offsets the stored integers multiply directly: at scales 0.5 and 0.25 the integers
    // 4 and 8 stand for 2 and 2, and 4 * 8 * 0.125 gives 4, the true product. A nonzero offset
    // would add cross terms to it.
    return condition == SAME_SCALE ? a.is_same_scale(b) : a.offset == 0 && b.offset == 0;
}

const zun_nn_super_elem_properties* elem_record(const zun_nn_node& node) {
    return dynamic_cast<const zun_nn_super_elem_properties*>(node.properties());
}

}  // namespace

zun_nn_target_ixo_superelem::zun_nn_target_ixo_superelem(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_supernode_layer(node, compiler) {}

zun_nn_target_ixo_superelem::~zun_nn_target_ixo_superelem() = default;

int zun_nn_target_ixo_superelem::do_process() {
    cleanup();
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* first = input_at(FIRST_OPERAND_INPUT);
    const zun_nn_tensor* second = input_at(SECOND_OPERAND_INPUT);
    if (first == nullptr || second == nullptr || node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Comes before the mapping, so a node with unusable shapes is turned away without asking for a
    // record.
    ZUN_RETURN_IF_ERROR(check_shapes(*first, *second));
    // map_operands sets the bias and post-processing members only for tensors that exist; without
    // this reset an absent one could keep a pointer from an earlier run and fill a slot that
    // should be empty.
    clear_operand_references();

    ixo_tensor* first_record = nullptr;
    ixo_tensor* second_record = nullptr;
    ZUN_RETURN_IF_ERROR(map_operands(first_record, second_record));
    int output32_added = ZUN_NN_SUCCESS;
    // A failed rule stops here, but a refused registration stays in output32_added and only shows
    // in the final status.
    ZUN_RETURN_IF_ERROR(apply_output32_rule(output32_added));
    // The status is held back, so the operand slots are appended even when no layer was built; the
    // caller has to go by the returned status.
    const int layer = create_supernode_layer();

    append_operand_slots(first_record, operand_kind(*first), second_record, operand_kind(*second));
    trim_tensor_list();
    return layer | output32_added;
}

int zun_nn_target_ixo_superelem::check_shapes(const zun_nn_tensor& first, const zun_nn_tensor& second) const {
    // Equal shapes pass for offloaded and software nodes alike, whether or not an input is
    // constant.
    if (first.shape() == second.shape()) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_node& node = get_node();
    if (ixo_nn_helper::is_offloaded(node)) {
        // Only the second input may be the scalar: a constant of shape {1} passes beside a first
        // input of {1, 16, 8, 8}, but the same two tensors swapped are refused, as is a constant
        // of shape {16}.
        if (second.is_const() && second.num_elements() == 1) {
            return ZUN_NN_SUCCESS;
        }
        zun_nn_logging::error("Elementwise op inputs much have same shape or 2nd one must be const scalar : %s",
                              node.name().c_str());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (zun_nn_tensor_util::can_broadcast(first, second, true)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_logging::error("Elementwise op inputs can't be broadcasted : %s", node.name().c_str());
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_target_ixo_superelem::map_operands(ixo_tensor*& first_record, ixo_tensor*& second_record) {
    const zun_nn_node& node = get_node();
    // The output32 rule reads the output record's data type, and the layer
    // is useless without its output: no record ends the run here.
    mOutputTensor = create_hw_tensor(node.get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    if (mOutputTensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Both operands are requested before either is tested, so one check and one message cover the
    // pair.
    first_record = create_hw_tensor(input_at(FIRST_OPERAND_INPUT));
    second_record = create_hw_tensor(input_at(SECOND_OPERAND_INPUT));
    if (first_record == nullptr || second_record == nullptr) {
        zun_nn_logging::error("Failed to create ixo input tensor on node : %s", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    // The record field is a reference, so assigning it in the loop sets mBiasTensor or mPpTensor
    // itself.
    const struct {
        const zun_nn_tensor* tensor;
        ixo_tensor*& record;
        const char* failure;
    } parameters[] = {
        {input_at(BIAS_INPUT), mBiasTensor, "Failed to create ixo bias tensor on node : %s"},
        {input_at(PP_INPUT), mPpTensor, "Failed to create ixo pp tensor on node : %s"},
    };
    for (const auto& parameter : parameters) {
        if (parameter.tensor == nullptr) {
            continue;
        }
        parameter.record = create_hw_tensor(parameter.tensor);
        if (parameter.record == nullptr) {
            zun_nn_logging::error(parameter.failure, node.name());
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_superelem::create_supernode_layer() {
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* first = input_at(FIRST_OPERAND_INPUT);
    const zun_nn_tensor* second = input_at(SECOND_OPERAND_INPUT);
    if (elem_record(node) == nullptr || first == nullptr || second == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const elem_kind* kind = zun_nn_op_rows_row(kElemKinds, node.op_type());
    if (kind == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Nothing here asks whether the node is offloaded, so software nodes have to meet the
    // condition as well.
    if (!meets(kind->condition, *first, *second)) {
        zun_nn_logging::error(std::string(kind->refusal));
        zun_nn_refusal::log(node, std::string(kind->refusal) + " (inputs " + zun_nn_refusal::named(first->name()) + " and " +
                                      zun_nn_refusal::named(second->name()) + ")");
        return ZUN_NN_ERR_INVALID;
    }
    // Kept as a statement of its own because set_ixo_orig_op_type writes into the record that
    // make_layer creates; within one OR expression the two calls could run in either order.
    const int layer = make_layer(kind->code, kLayerVariant);
    ZUN_RETURN_IF_ERROR(layer | set_ixo_orig_op_type());
    // Both statuses are 0 at this point; mSuperlayerProp is not dereferenced before that is known.
    mLayer->superlayer = *mSuperlayerProp;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_superelem::set_ixo_orig_op_type() {
    const zun_nn_node& node = get_node();
    // The method is public and may be called on its own, so it looks for the layer record instead
    // of relying on create_supernode_layer having run.
    if (mLayer == nullptr || elem_record(node) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int code = 0;
    ZUN_RETURN_IF_ERROR(ixo_nn_helper::get_ixo_op_type(node.get_original_op(), code));
    // The field is one byte wide, so only the low eight bits are kept: 57 stays 57, while 300
    // would be stored as 44.
    mLayer->original_op = static_cast<uint8_t>(static_cast<uint32_t>(code) & kLowByte);
    return ZUN_NN_SUCCESS;
}
