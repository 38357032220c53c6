#include "compiler/stages/zun_nn_compiler_apply_quant.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "compiler/ixo_json_parser.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/folding/zun_nn_fold_saturation.h"
#include "transforms/accelerator/post_process/zun_nn_dead_channels.h"
#include "transforms/accelerator/post_process/zun_nn_graph_transform_pp_prelu_broadcast.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using quant_table = zun_nn_compiler_apply_quant::quant_table;

// Scale of the fixed 32-bit accumulator records (batch-norm parameters,
// initial cell state): 2^-20.
constexpr float kAccumulatorScale = 9.5367431640625e-07f;
// The accumulator check always reads the limits of this accelerator version.
constexpr vorn_version kAccumulatorCheckVersion = 4;

// ---- records ----

// Signed, offset 0, not symmetric: every record the rules build.
zun_nn_quant rule_record(zun_nn_quant_type type, float scale) { return zun_nn_quant(type, scale, 0, true, false); }

// The tensor takes the record and the data type it implies.
void take_record(zun_nn_tensor& tensor, const zun_nn_quant& record) {
    tensor.quantization() = record;
    tensor.set_data_type(record.get_data_type());
}

// What a rule reads for an input: a constant's table entry (null when it has
// none), a non-constant's own record.
const zun_nn_quant* source_record(zun_nn_tensor& tensor, const quant_table& table) {
    if (!tensor.is_const()) {
        return &tensor.quantization();
    }
    const auto it = table.find(&tensor);
    return it == table.end() ? nullptr : &it->second;
}

// Replaces the tensor's table entry (created when missing) by `record` when
// the two differ, with a warning naming the tensor.
void store_if_differs(quant_table& table, zun_nn_tensor& tensor, const zun_nn_quant& record, const char* warning) {
    zun_nn_quant& entry = table[&tensor];
    if (entry != record) {
        zun_nn_logging::warn(warning, tensor.name());
        entry = record;
    }
}

// The tensor dimension that the annotation's first entry (logical dimension
// 0) names in a tensor of `rank`; a negative entry counts from the end. False
// for an empty annotation or an entry outside the tensor.
bool first_dimension(const zun_nn_shape_annotation& annotation, int rank, int32_t& axis) {
    if (annotation.order.empty()) {
        return false;
    }
    const int64_t entry = annotation.order.front();
    const int64_t dim = entry < 0 ? entry + rank : entry;
    if (dim < 0 || dim >= rank) {
        return false;
    }
    axis = static_cast<int32_t>(dim);
    return true;
}

// Whether the range constructor could give `record` (built over a range that
// starts at `lo`) a usable scale and an offset inside 32 bits. Beyond them it
// saturates the offset, and the record would stand for another range.
bool range_fits_record(const zun_nn_quant& record, float lo) {
    const float scale = record.encoding.scale;
    if (!(std::isfinite(scale) && scale > 0.0f)) {
        return false;
    }
    const float offset = std::roundf(lo / scale) - static_cast<float>(record.encoding.qmin);
    return offset >= -2147483648.0f && offset < 2147483648.0f;
}

// ---- accumulator width ----

// ceil(log2 x) for the product x of shape[first..]; false when x is below 1
// (a zero, or an odd number of negative extents). The product saturates at
// 2^64 - 1, which still needs 64 bits.
bool ceil_log2_of_extents(const zun_nn_tensor_shape& shape, size_t first, int& bits) {
    uint64_t product = 1;
    bool negative = false;
    for (size_t i = first; i < shape.size(); ++i) {
        const int64_t extent = shape[i];
        if (extent == 0) {
            return false;
        }
        negative = negative != (extent < 0);
        const uint64_t magnitude = static_cast<uint64_t>(extent < 0 ? -extent : extent);
        product = product > std::numeric_limits<uint64_t>::max() / magnitude ? std::numeric_limits<uint64_t>::max()
                                                                              : product * magnitude;
    }
    if (negative) {
        return false;
    }
    bits = 0;
    for (uint64_t reach = product - 1; reach != 0; reach >>= 1) {
        ++bits;
    }
    return true;
}

// Warns when the sums of x products of an in-bit and a w-bit value (x the
// weight's extents after the first) may not fit the MAC accumulator.
void check_accumulator(const zun_nn_tensor& weight, const zun_nn_quant& in, const zun_nn_quant& w) {
    int log2_terms = 0;
    if (!ceil_log2_of_extents(weight.shape(), 1, log2_terms)) {
        return;
    }
    const int needed = log2_terms + in.num_bits() + w.num_bits();
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kAccumulatorCheckVersion);
    if (limits != nullptr && limits->get_mac_accum_bw() < needed) {
        zun_nn_logging::warn("apply_noxel : warning MAC accumulator may saturate in HW! %d \n", needed);
    }
}

// ---- operator kinds ----

bool in_list(zun_nn_op_type op, std::initializer_list<zun_nn_op_type> list) {
    for (zun_nn_op_type entry : list) {
        if (entry == op) {
            return true;
        }
    }
    return false;
}

// Operators that read a constant with a per-channel record.
bool reads_per_channel_constant(zun_nn_op_type op) {
    return in_list(op, {CONV2D, DEPTHWISE_CONV2D, DECONV, FUSED_CONVOLUTION});
}

// Operators whose bias may follow a per-channel weight.
bool takes_per_channel_weight(zun_nn_op_type op) { return in_list(op, {CONV2D, DEPTHWISE_CONV2D, DECONV}); }

// Whether the node's product is computed as a GEMM: a fully connected layer
// becomes one (or a matmul refused unless it is a plain matrix product), a
// matmul does when every tensor of it is one matrix.
bool product_on_gemm(const zun_nn_node& node) {
    if (in_list(node.op_type(), {FULLY_CONNECTED, GEMM, FUSED_GEMM})) {
        return true;
    }
    return node.op_type() == MATMUL &&
           zun_nn_graph_transform_ixo_gemm_offload_utils::check_matmul_for_gemm(node) == ZUN_NN_SUCCESS;
}

// Operand types the GEMM reads none of: its kernels multiply 4-, 8- and
// 16-bit integers (unsigned ones are made signed first) and a float operand
// is quantized like any other.
constexpr zun_nn_data_type kWiderThanGemm[] = {ZUN_NN_INT32, ZUN_NN_UINT32, ZUN_NN_INT64, ZUN_NN_UINT64};

// False, with the refusal naming the node, when `operand` of a product
// computed as a GEMM is of a type the GEMM does not read.
bool gemm_reads(const zun_nn_node& node, const zun_nn_tensor& operand) {
    for (zun_nn_data_type type : kWiderThanGemm) {
        if (operand.get_data_type() == type) {
            zun_nn_refusal::log(node, "input " + zun_nn_refusal::named(operand.name()) + " is " + zun_nn_refusal::data_type_name(type) +
                                          ", and a matrix product reads integers of 4, 8 or 16 bits, or float: "
                                          "hand " + zun_nn_refusal::named(operand.name()) + " over as one of them");
            return false;
        }
    }
    return true;
}

// False, with the refusal naming the node, when its bias holds no data: a
// graph input (a constant handed over without its data) or another node's
// output. The layer carries its bias among its parameters, converted here
// onto the accumulator's grid, so it has to be constant data.
bool constant_bias(const zun_nn_node& node, const zun_nn_tensor& bias) {
    if (bias.is_const()) {
        return true;
    }
    const zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, 2);
    const zun_nn_port* from = in != nullptr && in->pair_count() == 1 ? in->pair_port(0) : nullptr;
    const zun_nn_node* producer = from != nullptr ? from->owner() : nullptr;
    const std::string what = producer == nullptr || producer->type() == INPUT_NODE
                                 ? "a graph input without data"
                                 : "the output of node " + zun_nn_refusal::named(producer->name());
    zun_nn_refusal::log(node, "its bias " + zun_nn_refusal::named(bias.name()) + " is " + what +
                                  "; a bias is a constant: give its data (through an INPUT operation, or at its "
                                  "first reader)");
    return false;
}

// ---- per-channel bias ----

// TF32, one channel encoding per weight channel at in_scale x its scale, on
// the tensor dimension the node's annotation of input 2 gives for logical
// dimension 0.
int per_channel_bias(zun_nn_node& node, const zun_nn_tensor& bias, float in_scale, const zun_nn_quant& w,
                     zun_nn_quant& record) {
    record = zun_nn_quant();
    record.type = ZUN_NN_QUANT_TF32;
    record.is_signed = true;
    record.per_channel = true;
    for (const zun_nn_quant_tf& channel : w.channel_encodings) {
        record.channel_encodings.push_back(rule_record(ZUN_NN_QUANT_TF32, in_scale * channel.scale).encoding);
    }
    zun_nn_shape_annotation annotation;
    ZUN_RETURN_IF_ERROR(node.get_shape_annotation(ZUN_NN_PORT_INPUT, 2, annotation));
    if (!first_dimension(annotation, bias.rank(), record.axis)) {
        zun_nn_logging::error("No channel dimension for per-channel bias: %s", bias.name());
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// Whether a conv-like node's data or weight record has a scale to build the
// bias and output records from (without one they would be NaN and the bias
// data zeros); logs the refusal otherwise.
bool quantized_operand(const zun_nn_node& node, const zun_nn_quant& record, const char* role,
                       const zun_nn_tensor& tensor) {
    if (record.type != ZUN_NN_QUANT_NONE) {
        return true;
    }
    zun_nn_logging::error("Node %s (op %d) needs a quantized %s, but %s has no quantization", node.name().c_str(),
                          static_cast<int>(node.op_type()), role, tensor.name().c_str());
    // A float network skips this stage; a network that also holds
    // fixed-point data is quantized whole, so its float layers are refused.
    zun_nn_refusal::log(node, zun_nn_refusal::unquantized_rule("its " + std::string(role), tensor));
    return false;
}

// Drops the tensor's table entry, if any: its data stay as they are.
void keep_own_data(quant_table& table, zun_nn_tensor& tensor) {
    if (table.erase(&tensor) != 0) {
        zun_nn_logging::warn("Removing quant on: %s", tensor.name());
    }
}

// Names in the line of a rounded slope are cut to this length, so that the
// line keeps its numbers within the logger's buffer.
constexpr size_t kSlopeLineName = 40;

// The line of a slope the layer holds `steps` output steps away from the
// host's value over its input's range.
void warn_rounded_slope(const zun_nn_node& node, const zun_nn_tensor& slope, const std::string& place, double given,
                        int held, const zun_nn_tensor& in, double steps, double step) {
    const zun_nn_quant grid = zun_nn_graph_transform_pp_prelu_broadcast::fixed_point_slopes();
    const double real = static_cast<double>(held) * static_cast<double>(grid.encoding.scale);
    char numbers[200];
    std::snprintf(numbers, sizeof(numbers),
                  " is %g, held as %d / %g = %g: on input values down to %g its output moves by up to %.3g steps "
                  "of %g",
                  given, held, 1.0 / static_cast<double>(grid.encoding.scale), real,
                  static_cast<double>(in.quantization().encoding.fmin), steps, step);
    const std::string op = node.host_op().empty() ? std::string(zun_nn_refusal::role_name(node)) : node.host_op();
    zun_nn_logging::warn("%s", "node " + zun_nn_refusal::shorten(zun_nn_refusal::shown_name(node), kSlopeLineName) +
                                   " (" + op + "): slope " + zun_nn_refusal::shorten(slope.name(), kSlopeLineName) +
                                   " at " + place + numbers);
}

// A fixed-point layer holds every slope on the grid of fixed_point_slopes(),
// whichever form carries the PReLU. The slope s held as h moves the output of
// an input x below 0 by |s - h| x |x|, at most |s - h| x -fmin over the
// input's record: where that passes one output step, the line says so for
// the channel. A slope the grid holds exactly, or the host's integer slope
// whose record puts it there, moves nothing; one the grid cannot hold is
// refused at add_node, and its clamp warned of where it is stored.
void warn_rounded_slopes(const zun_nn_node& node, const zun_nn_tensor& slope) {
    const zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (node.op_type() != PRELU || in == nullptr || out == nullptr) {
        return;
    }
    const zun_nn_quant& x = in->quantization();
    const zun_nn_quant& y = out->quantization();
    const double reach = -static_cast<double>(x.encoding.fmin);
    const double step = static_cast<double>(y.encoding.scale);
    std::vector<double> slopes;
    if (x.type == ZUN_NN_QUANT_NONE || y.type == ZUN_NN_QUANT_NONE || x.per_channel || y.per_channel ||
        !(reach > 0.0) || !std::isfinite(reach) || !(step > 0.0) || !std::isfinite(step) ||
        !zun_nn_fold_saturation::constant_values(slope, slopes)) {
        return;
    }
    const zun_nn_quant grid = zun_nn_graph_transform_pp_prelu_broadcast::fixed_point_slopes();
    for (size_t c = 0; c < slopes.size(); ++c) {
        int held = 0;
        if (grid.quantize(static_cast<float>(slopes[c]), held) != ZUN_NN_SUCCESS) {
            continue;
        }
        const double moved =
            std::fabs(slopes[c] - static_cast<double>(held) * static_cast<double>(grid.encoding.scale)) * reach;
        if (moved > step) {
            warn_rounded_slope(node, slope, slopes.size() == 1 ? "every channel" : "channel " + std::to_string(c),
                               slopes[c], held, *in, moved / step, step);
        }
    }
}

// ---- gather indices ----

// Rewrites constant INT16 indices as INT32 (sign-extended), in place.
int widen_indices(zun_nn_tensor& indices) {
    const uint64_t count = indices.num_elements();
    const zun_nn_tensor_storage& storage = indices.storage();
    if (storage.byte_size != count * sizeof(int16_t)) {
        zun_nn_logging::error("Gather indices %s do not hold their INT16 elements", indices.name());
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int32_t> widened(count);
    const uint8_t* bytes = storage.data + storage.byte_offset;
    for (uint64_t i = 0; i < count; ++i) {
        int16_t value;
        std::memcpy(&value, bytes + i * sizeof(int16_t), sizeof(int16_t));
        widened[i] = value;
    }
    indices.set_data_type(ZUN_NN_INT32);
    ZUN_RETURN_IF_ERROR(indices.alloc_storage());
    if (count != 0) {
        std::memcpy(indices.storage().data, widened.data(), count * sizeof(int32_t));
    }
    return ZUN_NN_SUCCESS;
}

// Indices computed by the network, or handed over by the host, take the
// record of positions (step 1, no offset). The gather layer reads INT32 and
// INT64 ones as they are, so those keep their width; a graph input of another
// type would have the host's buffer read at another width, and is refused;
// indices another node computes, and a graph input of no declared type, are
// written as INT32.
int take_position_record(const zun_nn_node& node, zun_nn_tensor& indices) {
    const zun_nn_data_type type = indices.get_data_type();
    if (type != ZUN_NN_INT32 && type != ZUN_NN_INT64 && type != ZUN_NN_DATA_TYPE_NOT_SET) {
        for (const zun_nn_node* producer : node.parents(1)) {
            if (producer != nullptr && producer->type() == INPUT_NODE) {
                return zun_nn_refusal::invalid(node, "indices " + indices.name() + " are a graph input of " +
                                                         zun_nn_refusal::data_type_name(type) +
                                                         ", which keeps its type; the gather layer reads INT32 or "
                                                         "INT64 indices");
            }
        }
    }
    zun_nn_logging::warn("Overriding quant for gather indices: %s", indices.name());
    take_record(indices, rule_record(type == ZUN_NN_INT64 ? ZUN_NN_QUANT_TF64 : ZUN_NN_QUANT_TF32, 1.0f));
    return ZUN_NN_SUCCESS;
}

// Whether the tensor holds integers without quantization: nothing gives
// them a real value in a fixed-point network.
bool unquantized_integer(const zun_nn_tensor* tensor) {
    if (tensor == nullptr || tensor->quantization().type != ZUN_NN_QUANT_NONE) {
        return false;
    }
    const zun_nn_data_type type = tensor->get_data_type();
    return type != ZUN_NN_FLOAT32 && type != ZUN_NN_FLOAT16 && type != ZUN_NN_DOUBLE;
}

// ---- float constants without an integer ----

// A float constant that a layer stores as integers: NaN has no integer, and
// neither has an infinity where the constant's step is drawn from its own
// values (a multiplier's, which then has no finite step). A PReLU's slopes
// keep a step of their own, so an infinite slope saturates there instead.
struct finite_row {
    zun_nn_op_type op;
    int first_input;    // inputs from this one on are checked
    bool infinity;      // an infinity is refused too
    const char* role;   // how the rule names the tensor
    const char* place;  // how it names the position
};

constexpr finite_row kFiniteRows[] = {
    {PRELU, 1, false, "slope", "channel"},
    {CUSTOM_PRELU, 1, false, "slope", "channel"},
    {ELEMENTWISE_MUL, 0, true, "its input", "element"},
};

// The refusal of the first constant input of the node that holds a value
// its row refuses; 0 when there is none or the node has no row.
int refuse_non_finite_constants(const zun_nn_node& node) {
    const finite_row* row = nullptr;
    for (const finite_row& candidate : kFiniteRows) {
        row = candidate.op == node.op_type() ? &candidate : row;
    }
    if (row == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    for (int i = row->first_input; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (tensor == nullptr || !tensor->is_const() || tensor->get_data_type() != ZUN_NN_FLOAT32) {
            continue;
        }
        const zun_nn_tensor_storage& storage = tensor->storage();
        const size_t count = tensor->num_elements();
        if (storage.data == nullptr || storage.byte_size < storage.byte_offset + count * sizeof(float)) {
            continue;
        }
        for (size_t e = 0; e < count; ++e) {
            float value = 0.0f;
            std::memcpy(&value, storage.data + storage.byte_offset + e * sizeof(float), sizeof(float));
            if (std::isnan(value) || (row->infinity && std::isinf(value))) {
                return zun_nn_refusal::invalid(
                    node, zun_nn_refusal::non_finite_rule(row->role, tensor->name(),
                                                          std::string(row->place) + " " + std::to_string(e), value));
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// ---- the routing table: one row per operator with a default rule ----

using stage = zun_nn_compiler_apply_quant;
using rule = int (*)(stage&, zun_nn_node&, quant_table&);

struct rule_row {
    zun_nn_op_type op;
    rule apply;
    bool status_checked;
};

constexpr rule kSameIo = [](stage& s, zun_nn_node& n, quant_table& t) { return s.handle_same_io_quant_nodes(n, t); };
constexpr rule kMaxpool = [](stage& s, zun_nn_node& n, quant_table& t) { return s.handle_maxpool_node(n, t); };
constexpr rule kConvLike = [](stage& s, zun_nn_node& n, quant_table& t) { return s.handle_conv_like_nodes(n, t); };
constexpr rule kRecurrent = [](stage& s, zun_nn_node& n, quant_table& t) { return s.handle_recurrent_nodes(n, t); };
constexpr rule kBatchnorm = [](stage& s, zun_nn_node& n, quant_table& t) { return s.handle_bn(n, t); };
constexpr rule kPrelu = [](stage& s, zun_nn_node& n, quant_table& t) { return s.handle_prelu_node(n, t); };
constexpr rule kArgmax = [](stage& s, zun_nn_node& n, quant_table&) { return s.handle_argmax_node(n); };
constexpr rule kPow = [](stage& s, zun_nn_node& n, quant_table& t) { return s.handle_pow_node(n, t); };
constexpr rule kConcat = [](stage& s, zun_nn_node& n, quant_table&) { return s.handle_concat_node(n); };
constexpr rule kGather = [](stage& s, zun_nn_node& n, quant_table& t) { return s.handle_gather_node(n, t); };
constexpr rule kResize = [](stage& s, zun_nn_node& n, quant_table& t) { return s.handle_resize_node(n, t); };
// A cast to an integer type without quantization converts each real value
// to an integer (-5.4 to -5), which no step of the input gives: that output
// stays without quantization, for step 3 to refuse.
constexpr rule kCast = [](stage& s, zun_nn_node& n, quant_table& t) {
    return unquantized_integer(n.get_tensor(ZUN_NN_PORT_OUTPUT, 0)) ? ZUN_NN_SUCCESS
                                                                     : s.handle_same_io_quant_nodes(n, t);
};

// Operators without a row get no default rule (RNN, the element-wise ops,
// activations, softmax, ...).
constexpr rule_row kRuleRows[] = {
    {NOP, kSameIo, true},
    {AVGPOOL, kSameIo, true},
    {RESHAPE, kSameIo, true},
    {PAD, kSameIo, true},
    {MIN, kSameIo, true},
    {MAX, kSameIo, true},
    {DEPTH2SPACE, kSameIo, true},
    {REDUCE, kSameIo, true},
    {SQUEEZE, kSameIo, true},
    {SLICE, kSameIo, true},
    {UNSQUEEZE, kSameIo, true},
    {TRANSPOSE, kSameIo, true},
    {SPACE2DEPTH, kSameIo, true},
    {FRAMER, kSameIo, true},
    {GLOBAL_AVERAGE_POOL, kSameIo, true},
    {FLATTEN, kSameIo, true},
    {CAST, kCast, true},
    {EXPAND, kSameIo, true},
    {FUSED_MAXPOOL, kSameIo, true},
    {FUSED_AVGPOOL, kSameIo, true},
    {SPLIT, kSameIo, true},
    {PAD_DYNAMIC, kSameIo, true},
    {SLICE_DYNAMIC, kSameIo, true},
    {SQUEEZE_DYNAMIC, kSameIo, true},
    {UNSQUEEZE_DYNAMIC, kSameIo, true},
    {MAXPOOL, kMaxpool, true},
    {CONV2D, kConvLike, true},
    {DEPTHWISE_CONV2D, kConvLike, true},
    {DECONV, kConvLike, true},
    {DEPTHWISE_DECONV, kConvLike, true},
    {FULLY_CONNECTED, kConvLike, true},
    {MATMUL, kConvLike, true},
    {GEMM, kConvLike, true},
    {FUSED_CONVOLUTION, kConvLike, true},
    {FUSED_GEMM, kConvLike, true},
    {GRU, kRecurrent, true},
    {LSTM, kRecurrent, true},
    {LSTM_IXO, kRecurrent, true},
    {GRU_IXO, kRecurrent, true},
    {BATCHNORM, kBatchnorm, true},
    {PRELU, kPrelu, true},
    {CUSTOM_PRELU, kPrelu, true},
    {ARGMAX, kArgmax, true},
    {ARGMIN, kArgmax, true},
    {POW, kPow, true},
    {CONCAT, kConcat, true},
    {GATHER, kGather, true},
    {RESIZE_BILINEAR, kResize, false},
};

using rule_index = std::array<const rule_row*, ZUN_NN_OP_COUNT>;

// Every row names an operator inside the enumeration, at most once.
constexpr bool rows_are_valid() {
    std::array<bool, ZUN_NN_OP_COUNT> seen{};
    for (const rule_row& row : kRuleRows) {
        if (row.op < 0 || row.op >= ZUN_NN_OP_COUNT || seen[row.op]) {
            return false;
        }
        seen[row.op] = true;
    }
    return true;
}
static_assert(rows_are_valid(), "every rule row must name a distinct operator");

// Rows by op type, so a node's rule is one lookup.
constexpr rule_index index_rows() {
    rule_index index{};
    for (const rule_row& row : kRuleRows) {
        index[row.op] = &row;
    }
    return index;
}

constexpr rule_index kRuleIndex = index_rows();

const rule_row* rule_of(zun_nn_op_type op) { return op >= 0 && op < ZUN_NN_OP_COUNT ? kRuleIndex[op] : nullptr; }

// ---- graph walks ----

// The op nodes in depth-first topological order; the traverser's status.
int op_nodes_in_order(const zun_nn_graph& graph, zun_nn_node_list& nodes) {
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP);
    const int status = order.init();
    for (int i = 0; i < order.count(); ++i) {
        nodes.push_back(order[i]);
    }
    return status;
}

// table[t] := t's own record for the outputs of the constant nodes. Strict:
// every port must hold a constant tensor; otherwise only a tensor missing
// from an optional port is passed over. 5 for anything else missing.
int constant_records(const zun_nn_graph& graph, quant_table& table, bool strict) {
    zun_nn_node_list constants;
    ZUN_RETURN_IF_ERROR(graph.get_constant_nodes(constants));
    for (zun_nn_node* node : constants) {
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, i);
            if (port == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            zun_nn_tensor* tensor = port->tensor();
            if (tensor == nullptr && !strict && port->optional()) {
                continue;
            }
            if (tensor == nullptr || (strict && !tensor->is_const())) {
                return ZUN_NN_ERR_INVALID;
            }
            table[tensor] = tensor->quantization();
        }
    }
    return ZUN_NN_SUCCESS;
}

// The first op node (in list order) whose integer output the rules left
// without quantization, while every computed input it reads has some, is
// refused naming it and that output: its operator takes the output's step
// from the host alone. 2 then, else 0. A node reading an unquantized input
// is passed over: the refusal names that input where it is read.
int refuse_unquantized_outputs(const zun_nn_node_list& nodes) {
    for (const zun_nn_node* node : nodes) {
        bool inputs_quantized = true;
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_INPUT) && inputs_quantized; ++i) {
            const zun_nn_tensor* in = node->get_tensor(ZUN_NN_PORT_INPUT, i);
            inputs_quantized = in == nullptr || in->is_const() || !unquantized_integer(in);
        }
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT) && inputs_quantized; ++i) {
            const zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            if (unquantized_integer(out)) {
                zun_nn_refusal::log(*node, zun_nn_refusal::unquantized_rule("output", *out));
                return ZUN_NN_ERR_UNSUPPORTED;
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// Applies the file's record to output i of the node (see parse_noxel_json).
int apply_file_record(stage& self, const ixo_json_parser& parser, zun_nn_node& node, int i, quant_table& table) {
    const zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, i);
    if (port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* tensor = port->tensor();
    if (tensor == nullptr) {
        return port->optional() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    }
    const bool constant = tensor->is_const();
    zun_nn_quant quant;
    int found = parser.get_zun_nn_quant(!constant, tensor->name(), quant);
    if (constant && found != ZUN_NN_SUCCESS) {
        // A constant may be listed among the activations too.
        found = parser.get_zun_nn_quant(true, tensor->name(), quant);
    }
    const int axis_status = self.update_per_channel_dim(node, i, quant);
    if (axis_status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Error handling per-channel quantization for node %s id: %d on tensor %s id: %d",
                              node.name().c_str(), node.id(), tensor->name().c_str(), static_cast<int>(tensor->id()));
        return axis_status;
    }
    if (tensor->get_data_type() != ZUN_NN_FLOAT32) {
        if (found != ZUN_NN_SUCCESS) {
            zun_nn_logging::warn("Leaving quantized tensor as is: %s", tensor->name());
            return ZUN_NN_SUCCESS;
        }
        zun_nn_logging::warn("Overriding original quantization for tensor : %s", tensor->name());
    } else if (found != ZUN_NN_SUCCESS) {
        zun_nn_logging::warn("Warning quantization not found for tensor : %s", tensor->name());
        return ZUN_NN_SUCCESS;
    }
    if (constant) {
        // Its data are converted at the end of the stage.
        table[tensor] = quant;
    } else {
        take_record(*tensor, quant);
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_compiler_apply_quant::zun_nn_compiler_apply_quant(zun_nn_compiler_internal& compiler, const std::string& path)
    : zun_nn_compiler_stage(compiler, "apply_noxel_quant_json"), mPath(path) {}

zun_nn_compiler_apply_quant::~zun_nn_compiler_apply_quant() = default;

int zun_nn_compiler_apply_quant::compile(zun_nn_graph_base& graph) {
    if (compiler().get_compiling_option(IXO_TARGET_MODEL_TYPE) == 0) {
        return ZUN_NN_SUCCESS;
    }
    mGraph = &graph;
    const int status = compile_graph(graph);
    mGraph = nullptr;
    return status;
}

int zun_nn_compiler_apply_quant::compile_graph(zun_nn_graph& graph) {
    quant_table table;
    int status = mPath.empty() ? parse_tensor_quant(graph, table) : parse_noxel_json(graph, table);
    zun_nn_node_list nodes;
    status |= op_nodes_in_order(graph, nodes);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    ZUN_RETURN_IF_ERROR(apply_default_quant(nodes, table));
    ZUN_RETURN_IF_ERROR(refuse_unquantized_outputs(nodes));
    const int requantized = zun_nn_helper::requantize_constants(table);
    // Fixed-point from here on, even when a conversion failed.
    graph.graph_type() = ZUN_NN_GRAPH_FIXED_POINT;
    return requantized;
}

int zun_nn_compiler_apply_quant::parse_noxel_json(zun_nn_graph& graph, quant_table& table) {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(graph.get_all_nodes(nodes));
    ixo_json_parser parser;
    const int parsed = parser.parse(mPath);
    if (parsed != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to parse quantization json file!");
        return parsed;
    }
    for (zun_nn_node* node : nodes) {
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            ZUN_RETURN_IF_ERROR(apply_file_record(*this, parser, *node, i, table));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_apply_quant::parse_tensor_quant(zun_nn_graph& graph, quant_table& table) {
    return constant_records(graph, table, true);
}

int zun_nn_compiler_apply_quant::apply_default_quant(const zun_nn_node_list& nodes, quant_table& table) {
    mSettledBiases.clear();
    for (zun_nn_node* node : nodes) {
        ZUN_RETURN_IF_ERROR(refuse_non_finite_constants(*node));
        const rule_row* row = rule_of(node->op_type());
        if (row == nullptr) {
            continue;
        }
        const int status = row->apply(*this, *node, table);
        if (status != ZUN_NN_SUCCESS && row->status_checked) {
            zun_nn_logging::error("Failed to set default quantization on node %s", node->name());
            return status;
        }
    }
    keep_accumulator_integers(table);
    return ZUN_NN_SUCCESS;
}

void zun_nn_compiler_apply_quant::keep_accumulator_integers(quant_table& table) const {
    for (auto& [tensor, record] : table) {
        if (mSettledBiases.count(tensor) != 0 && tensor->get_data_type() == ZUN_NN_INT32 &&
            !tensor->quantization().gives_real_values()) {
            // Converting from the host's record would turn every value into
            // 0 (or, with no record at all, skip the bias and leave it
            // without a scale); the host's integers already are the sums on
            // the settled record's grid.
            tensor->quantization() = record;
        }
    }
}

int zun_nn_compiler_apply_quant::apply_default_quant(zun_nn_graph& graph) {
    quant_table table;
    ZUN_RETURN_IF_ERROR(constant_records(graph, table, false));
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(op_nodes_in_order(graph, nodes));
    mGraph = &graph;
    const int rules = apply_default_quant(nodes, table);
    mGraph = nullptr;
    return rules | zun_nn_helper::requantize_constants(table);
}

int zun_nn_compiler_apply_quant::update_per_channel_dim(zun_nn_node& node, int output_index, zun_nn_quant& quant) {
    if (!quant.per_channel || node.type() != CONSTANT_NODE) {
        return ZUN_NN_SUCCESS;
    }
    if (quant.channel_encodings.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, output_index);
    const zun_nn_tensor* tensor = port != nullptr ? port->tensor() : nullptr;
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The first consumer decides; a constant that feeds nothing has no axis.
    zun_nn_port* consumer_port = port->pair_port(0);
    zun_nn_node* consumer = consumer_port != nullptr ? consumer_port->owner() : nullptr;
    if (consumer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int k = consumer->port_index(ZUN_NN_PORT_INPUT, consumer_port);
    zun_nn_shape_annotation annotation;
    consumer->get_shape_annotation(ZUN_NN_PORT_INPUT, k, annotation);  // unread: stays empty
    if (!reads_per_channel_constant(consumer->op_type())) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (static_cast<size_t>(tensor->rank()) != annotation.order.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    if (k != 1 && k != 2) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return first_dimension(annotation, tensor->rank(), quant.axis) ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

int zun_nn_compiler_apply_quant::handle_same_io_quant_nodes(zun_nn_node& node, quant_table& table) {
    zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (in == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant* source = source_record(*in, table);
    if (source == nullptr) {
        zun_nn_logging::error("Quantization not found for constant input: %s", in->name());
        return ZUN_NN_ERR_INVALID;
    }
    const int outputs = node.port_count(ZUN_NN_PORT_OUTPUT);
    if (outputs <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant record = *source;
    for (int i = 0; i < outputs; ++i) {
        zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, i);
        if (out == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (out->quantization().type == ZUN_NN_QUANT_NONE) {
            zun_nn_logging::warn("Overriding quant: %s", out->name());
            take_record(*out, record);
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_apply_quant::handle_maxpool_node(zun_nn_node& node, quant_table& table) {
    const zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (in == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    auto* record = dynamic_cast<zun_nn_pool_properties*>(node.properties());
    if (record == nullptr && !mPath.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    const float lowest = in->quantization().encoding.fmin;
    // Padded taps must not win the maximum: they take the lowest value the
    // input can hold. A fill below that range means the same thing, and is
    // put on it here rather than saturated (with a warning) by the layer.
    if (record != nullptr && (!mPath.empty() || (in->quantization().type != ZUN_NN_QUANT_NONE &&
                                                 record->padding().value < lowest))) {
        record->padding().value = lowest;
    }
    return handle_same_io_quant_nodes(node, table);
}

int zun_nn_compiler_apply_quant::handle_conv_like_nodes(zun_nn_node& node, quant_table& table) {
    zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, 2);
    zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (in == nullptr || weight == nullptr || bias == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!constant_bias(node, *bias)) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant* in_record = source_record(*in, table);
    if (in_record == nullptr) {
        zun_nn_logging::error("Quantization not found for constant input: %s", in->name());
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant* w_record = source_record(*weight, table);
    if (w_record == nullptr) {
        zun_nn_logging::error("Quantization not found for constant weight: %s", weight->name());
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant in_q = *in_record;
    zun_nn_quant w_q = *w_record;
    if (!quantized_operand(node, in_q, "data input", *in) || !quantized_operand(node, w_q, "weight", *weight)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (product_on_gemm(node) && (!gemm_reads(node, *in) || !gemm_reads(node, *weight))) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }

    zun_nn_quant bias_record;
    if (w_q.per_channel) {
        if (!takes_per_channel_weight(node.op_type())) {
            zun_nn_refusal::log(node, "per-channel weights are taken by convolutions only; give " +
                                          weight->name() + " one per-tensor encoding");
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        // A channel whose weights are all zero computes its bias alone. It
        // goes on the reference channel's scale where its own is larger
        // (the accumulator takes its step from the largest), or where a
        // float bias would saturate on its own step of 1e-10; elsewhere its
        // bias stays on its own step, held there as the host gives it.
        const float in_scale = in_q.encoding.scale;
        const auto fits = [&](size_t c, float scale) {
            float value = 0.0f;
            if (bias->get_data_type() != ZUN_NN_FLOAT32 || !bias->is_const() ||
                zun_nn_accel_transform_util::read_float_at(*bias, c, value) != ZUN_NN_SUCCESS) {
                return true;
            }
            const double integers = std::fabs(static_cast<double>(value)) /
                                    (static_cast<double>(in_scale) * static_cast<double>(scale));
            return integers < 2147483647.0;
        };
        const zun_nn_dead_channels::moves dead = zun_nn_dead_channels::dead_channels(*weight, w_q, fits);
        if (!dead.channels.empty() && weight->is_const()) {
            zun_nn_dead_channels::onto_reference(w_q, dead);
            table[weight] = w_q;
        }
        ZUN_RETURN_IF_ERROR(per_channel_bias(node, *bias, in_q.encoding.scale, w_q, bias_record));
    } else {
        bias_record = rule_record(ZUN_NN_QUANT_TF32, in_q.encoding.scale * w_q.encoding.scale);
    }
    const auto entry = table.find(bias);
    if (mSettledBiases.count(bias) != 0 && entry != table.end() && entry->second != bias_record) {
        ZUN_RETURN_IF_ERROR(private_bias(node, bias));
    }
    store_if_differs(table, *bias, bias_record, "Overriding bias tensor quant: %s");
    mSettledBiases.insert(bias);
    // Integers the host handed over without quantization keep none: the
    // accumulator's record would turn the host's data into 32-bit sums of
    // another type and step. The output is refused below, naming it.
    if (out->quantization().type == ZUN_NN_QUANT_NONE && !unquantized_integer(out)) {
        zun_nn_logging::warn("Overriding output quant: %s", out->name());
        take_record(*out, table[bias]);
    }
    check_accumulator(*weight, in_q, w_q);
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_apply_quant::private_bias(zun_nn_node& node, zun_nn_tensor*& bias) {
    if (mGraph == nullptr) {
        zun_nn_logging::error("Node %s (op %d) needs a private copy of bias %s, but no graph is given",
                              node.name().c_str(), static_cast<int>(node.op_type()), bias->name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    return zun_nn_transform_helper::make_constant_input_private(*mGraph, node, 2, bias);
}

int zun_nn_compiler_apply_quant::handle_recurrent_nodes(zun_nn_node& node, quant_table& table) {
    const zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* input_weights = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_tensor* recurrent_weights = node.get_tensor(ZUN_NN_PORT_INPUT, 2);
    if (in == nullptr || input_weights == nullptr || recurrent_weights == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 1);
    }
    if (out == nullptr) {
        if (node.get_tensor(ZUN_NN_PORT_OUTPUT, 2) != nullptr) {
            zun_nn_logging::error("output_c only is not supported! lstm node: %s", node.name());
        }
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant o = out->quantization();

    if (zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, 3)) {
        // Weights without an entry read as unquantized (NaN scale).
        const auto weights = table.find(input_weights);
        const float w_scale = weights != table.end() ? weights->second.encoding.scale : zun_nn_quant().encoding.scale;
        store_if_differs(table, *bias, rule_record(ZUN_NN_QUANT_TF32, in->quantization().encoding.scale * w_scale),
                         "Overriding RNN bias tensor quant: %s");
    }
    if (zun_nn_tensor* recurrent_bias = node.get_tensor(ZUN_NN_PORT_INPUT, 4)) {
        const auto weights = table.find(recurrent_weights);
        if (weights == table.end()) {
            zun_nn_logging::error("Quantization not found for weight: %s", recurrent_weights->name());
            return ZUN_NN_ERR_INVALID;
        }
        store_if_differs(table, *recurrent_bias,
                         rule_record(ZUN_NN_QUANT_TF32, o.encoding.scale * weights->second.encoding.scale),
                         "Overriding RNN recurrent bias tensor quant: %s");
    }
    zun_nn_tensor* hidden = node.get_tensor(ZUN_NN_PORT_INPUT, 5);
    if (hidden != nullptr && hidden->is_const()) {
        store_if_differs(table, *hidden, o, "Overriding RNN initial hidden tensor quant: %s");
    }
    zun_nn_tensor* cell = node.get_tensor(ZUN_NN_PORT_INPUT, 6);
    if (cell != nullptr && cell->is_const()) {
        store_if_differs(table, *cell, rule_record(ZUN_NN_QUANT_TF32, kAccumulatorScale),
                         "Overriding RNN initial cell tensor quant: %s");
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_apply_quant::handle_bn(zun_nn_node& node, quant_table& table) {
    const zun_nn_tensor* data = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* scale = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, 2);
    if (data == nullptr || scale == nullptr || bias == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The normalization is computed on the accumulator at the data's step
    // times its scale's: data without a step leave it none.
    if (!data->is_const() && unquantized_integer(data)) {
        return zun_nn_refusal::invalid(node, zun_nn_refusal::unquantized_rule(*data));
    }
    const zun_nn_quant record = rule_record(ZUN_NN_QUANT_TF32, kAccumulatorScale);
    store_if_differs(table, *scale, record, "Overriding Batchnorm scale quant: %s");
    store_if_differs(table, *bias, record, "Overriding Batchnorm bias quant: %s");
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_apply_quant::handle_prelu_node(zun_nn_node& node, quant_table& table) {
    zun_nn_tensor* slope = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (slope == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    keep_own_data(table, *slope);
    warn_rounded_slopes(node, *slope);
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_apply_quant::handle_argmax_node(zun_nn_node& node) {
    zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_logging::warn("Overriding output tensor quantization for argmax/min node: %s", node.name());
    take_record(*out, rule_record(ZUN_NN_QUANT_TF32, 1.0f));
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_apply_quant::handle_pow_node(zun_nn_node& node, quant_table& table) {
    const int inputs = node.port_count(ZUN_NN_PORT_INPUT);
    std::vector<zun_nn_tensor*> tensors;
    for (int i = 0; i < inputs; ++i) {
        zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        tensors.push_back(tensor);
    }
    zun_nn_quant widest;  // NONE unless a non-constant input is quantized
    for (const zun_nn_tensor* tensor : tensors) {
        if (!tensor->is_const() && tensor->quantization().type > widest.type) {
            widest.type = tensor->quantization().type;
        }
    }
    const zun_nn_data_type data_type = widest.get_data_type();
    for (zun_nn_tensor* tensor : tensors) {
        if (!tensor->is_const()) {
            continue;
        }
        float fmin = 0.0f;
        float fmax = 0.0f;
        float scale = 0.0f;
        int status = zun_nn_tensor_util::get_fmin_fmax(*tensor, fmin, fmax);
        status |= zun_nn_helper::get_optimal_q_factor(data_type, fmin, fmax, scale);
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
        table[tensor] = rule_record(widest.type, scale);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_apply_quant::handle_concat_node(zun_nn_node& node) {
    const int inputs = node.port_count(ZUN_NN_PORT_INPUT);
    const zun_nn_tensor* first = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (inputs < 2 || first == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (out->quantization().type != ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    bool all_same = true;
    zun_nn_quant_type widest = ZUN_NN_QUANT_NONE;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < inputs; ++i) {
        const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_quant& q = tensor->quantization();
        all_same = all_same && q == first->quantization();
        widest = q.type > widest ? q.type : widest;
        // An unquantized input's NaN ends take no part in the union.
        lo = std::fmin(lo, std::fmin(q.encoding.fmin, q.encoding.fmax));
        hi = std::fmax(hi, std::fmax(q.encoding.fmin, q.encoding.fmax));
    }
    if (all_same) {
        take_record(*out, first->quantization());
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_quant record(widest, lo, hi, true, false);
    if (!range_fits_record(record, lo)) {
        zun_nn_logging::error("Concat output range [%f, %f] has no 32-bit quantization offset: %s",
                              static_cast<double>(lo), static_cast<double>(hi), out->name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    take_record(*out, record);
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_apply_quant::handle_gather_node(zun_nn_node& node, quant_table& table) {
    zun_nn_tensor* indices = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (indices == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!indices->is_const()) {
        ZUN_RETURN_IF_ERROR(take_position_record(node, *indices));
    } else if (indices->get_data_type() == ZUN_NN_INT16) {
        ZUN_RETURN_IF_ERROR(widen_indices(*indices));
        // Positions are no quantized values: a record the host gave them
        // would put them back on 16 bits.
        keep_own_data(table, *indices);
    }
    return handle_same_io_quant_nodes(node, table);
}

int zun_nn_compiler_apply_quant::handle_resize_node(zun_nn_node& node, quant_table& table) {
    // Scales, then sizes; neither is ever requantized.
    for (int input : {2, 3}) {
        if (zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, input)) {
            keep_own_data(table, *tensor);
        }
    }
    return ZUN_NN_SUCCESS;
}
