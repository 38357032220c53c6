/*
 * Turns a fused max or average pooling node into one 64-byte layer record plus the list of its
 * operand records. do_process drives the work: it checks the operands, maps their records, has
 * create_supernode_layer fill the layer, then lays out the operand slots. pool_triples reads the
 * window both for building the layer and for record_holds, which tells beforehand whether the
 * window fits in bytes. A failed check or mapping ends the work early, while registration statuses
 * and the layer's own are ORed into the result.
 */
#include "lowering/targets/zun_nn_target_ixo_superpool.h"

#include <string>

#include "ir/nodes/properties/zun_nn_super_pool_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_shape.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// Operator port of the fused pooling's output.
constexpr int kOutputOpPort = 1;
constexpr int kLayerVariant = 1;
constexpr int kTripleEntries = 3;
constexpr int kLowHalfword = 0xFFFF;

// The layer kind of each fused pooling; only a max pool pads with a value
// the padded positions must not win against, so only it carries one.
struct pool_kind {
    zun_nn_op_type op;
    ixo_layer_op_code code;
    bool pads_with_fill_value;
};

constexpr pool_kind kPoolKinds[] = {
    {FUSED_MAXPOOL, IXO_OP_FUSED_MAXPOOL, true},
    {FUSED_AVGPOOL, IXO_OP_FUSED_AVGPOOL, false},
};

static_assert(zun_nn_op_rows_distinct(kPoolKinds), "one layer kind per fused pooling");

const zun_nn_super_pool_properties* pool_record(const zun_nn_node& node) {
    return dynamic_cast<const zun_nn_super_pool_properties*>(node.properties());
}

// The fill value on the input's grid as its low 16 bits (0 without
// quantization); the quantization's status, a saturation counting as 0
// (warned, the clamped value kept).
int quantized_fill_value(const zun_nn_tensor& input, float fill, int16_t& value) {
    value = 0;
    const zun_nn_quant& quant = input.quantization();
    if (quant.type == ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    int q = 0;
    int status = quant.quantize(fill, q);
    if (status == ZUN_NN_ERR_CLAMPED) {
        zun_nn_logging::warn("pad value saturation!");
        status = ZUN_NN_SUCCESS;
    }
    // Only the bit pattern counts: a q of -128 is stored as 0xFF80, and an unsigned 65535 as
    // 0xFFFF, which reads back as -1.
    value = static_cast<int16_t>(static_cast<uint16_t>(q & kLowHalfword));
    return status;
}

// The five window triples the record writes, by name.
constexpr int kTriples = 5;
// A triple's index ties together values, kNames, the arguments in read and the fields array in
// create_supernode_layer, so a change of order must be made in all four.
struct pool_triples {
    zun_nn_tensor_shape values[kTriples];
    static constexpr const char* kNames[kTriples] = {"kernel", "stride", "dilation", "pad before", "pad after"};

    int read(const zun_nn_pool_properties& pool) {
        return zun_nn_ixo_translation::get_pool_properties(pool, values[0], values[1], values[2], values[3],
                                                           values[4]);
    }
    // The first value a byte cannot hold: its triple's index, or -1.
    int first_unheld(int32_t& value) const {
        // An empty triple has nothing to test and passes. With a stride of {1, 300} the loop stops
        // at 300, stores it in value and returns 1, the index of "stride"; value is left alone
        // when everything fits.
        for (int t = 0; t < kTriples; ++t) {
            for (int32_t v : values[t]) {
                if (v < 0 || v > zun_nn_target_ixo_superpool::MAX_WINDOW_VALUE) {
                    value = v;
                    return t;
                }
            }
        }
        return -1;
    }
};

}  // namespace

bool zun_nn_target_ixo_superpool::record_holds(const zun_nn_pool_properties& pool) {
    // Windows of three dimensions are refused by this target, with a line of
    // their own.
    if (pool.kernel().empty() || pool.kernel().size() > 2) {
        return true;
    }
    pool_triples triples;
    int32_t value = 0;
    // This is the same read and range check that create_supernode_layer makes, so both must change
    // together; the offending value matters only there, for the message.
    return triples.read(pool) != ZUN_NN_SUCCESS || triples.first_unheld(value) < 0;
}

zun_nn_target_ixo_superpool::zun_nn_target_ixo_superpool(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_supernode_layer(node, compiler) {}

zun_nn_target_ixo_superpool::~zun_nn_target_ixo_superpool() = default;

int zun_nn_target_ixo_superpool::do_process() {
    cleanup();
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    if (input == nullptr || zun_nn_helper::get_output_tensor(node) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(check_operands(*input));
    clear_operand_references();

    // Failed registrations of bias and output32 are collected here instead of ending the work, so
    // the layer is still built.
    int registrations = ZUN_NN_SUCCESS;
    ixo_tensor* input_record = nullptr;
    ZUN_RETURN_IF_ERROR(map_operands(input_record, registrations));
    const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
    if (info == nullptr || (info->incremental() && node.op_type() != FUSED_MAXPOOL)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The status is held back rather than returned at once, so the slots are laid out even when
    // the layer fails.
    const int layer = create_supernode_layer();

    // Pooling has no weights: that slot stays empty.
    append_operand_slots(input_record, IXO_TENSOR_KIND_INPUT, nullptr, IXO_TENSOR_KIND_WEIGHT);
    trim_tensor_list();
    // ORed statuses can merge into a value that is neither of them, as 2 | 5 gives 7, so only zero
    // against non-zero is dependable.
    return layer | registrations;
}

int zun_nn_target_ixo_superpool::check_operands(const zun_nn_tensor& input) const {
    const zun_nn_node& node = get_node();
    const zun_nn_tensor_shape& shape = input.shape();
    // A rank-0 input has no batch of 1 either.
    if (shape.empty() || shape[0] != 1) {
        zun_nn_logging::error("batch size > 1 is not supported for node %s, batch size: %d", node.name().c_str(),
                              shape.empty() ? 0 : shape[0]);
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (!pp_tensor_fits(zun_nn_helper::get_pp_tensor(node), kOutputOpPort)) {
        zun_nn_logging::error("PP bn/perchan tensor has incorrect number of elements!");
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_superpool::map_operands(ixo_tensor*& input_record, int& registrations) {
    const zun_nn_node& node = get_node();
    ZUN_RETURN_IF_ERROR(create_fresh_output(ZUN_NN_ERR_FAILED));
    input_record = map_tensor(zun_nn_helper::get_input_tensor(node));
    if (input_record == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(map_bias_and_pp(zun_nn_helper::get_bias_tensor(node), zun_nn_helper::get_pp_tensor(node),
                                        registrations));
    // Two results come back: a non-zero rule ends do_process, while output32_added only joins the
    // registrations that are ORed in at its end.
    int output32_added = ZUN_NN_SUCCESS;
    const int rule = apply_output32_rule(output32_added);
    registrations |= output32_added;
    return rule;
}

int zun_nn_target_ixo_superpool::create_supernode_layer() {
    using translation = zun_nn_ixo_translation;
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    const zun_nn_super_pool_properties* pool = pool_record(node);
    if (input == nullptr || zun_nn_helper::get_output_tensor(node) == nullptr || pool == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // NONE and VALID padding leave the pad triples empty: their writes below
    // then give 5.
    pool_triples window;
    ZUN_RETURN_IF_ERROR(window.read(*pool));
    int32_t unheld = 0;
    const int field = window.first_unheld(unheld);
    if (field >= 0) {
        return zun_nn_refusal::unheld(node, "its fused pool record holds window values 0 to " +
                                                std::to_string(MAX_WINDOW_VALUE),
                                      pool_triples::kNames[field], unheld);
    }
    // The row decides both the op code and the fill value: for FUSED_AVGPOOL the quantization is
    // skipped and pad_value stays 0. Another op type has no row.
    const pool_kind* kind = zun_nn_op_rows_row(kPoolKinds, node.op_type());
    if (kind == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int16_t pad_value = 0;
    // A fill value that cannot be quantized is not written as if it were 0.
    const int fill = kind->pads_with_fill_value ? quantized_fill_value(*input, pool->padding().value, pad_value)
                                                : ZUN_NN_SUCCESS;
    // make_layer runs even when fill has failed, so a layer may already exist when this returns an
    // error. mLayer may be used only after this line.
    ZUN_RETURN_IF_ERROR(fill | make_layer(kind->code, kLayerVariant));
    mLayer->superlayer = *mSuperlayerProp;
    mLayer->kernel_dims = static_cast<uint8_t>(pool->kernel().size());
    mLayer->include_padding = pool->include_padding() ? 1 : 0;
    mLayer->pad_value = pad_value;
    uint8_t* const fields[kTriples] = {mLayer->kernel, mLayer->stride, mLayer->dilation, mLayer->pad_before,
                                mLayer->pad_after};
    int written = ZUN_NN_SUCCESS;
    // Each triple is converted even after one has failed, so written gathers the statuses of all
    // five.
    for (int t = 0; t < kTriples; ++t) {
        written |= translation::convert_to_ixo_shape(fields[t], kTripleEntries, window.values[t]);
    }
    return written;
}
