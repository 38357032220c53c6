#ifndef BREM_ADAPTOR_HELPER_H
#define BREM_ADAPTOR_HELPER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_shape.h"

// Every refusal of the host adaptor is reported the same way: one line
// "<source file>: <line> <function> " on standard output whatever the log
// level, then the message at error level. Host names go in as "%s" arguments
// only, never as the format.
#define BREM_ADAPTOR_REPORT(...)                                                 \
    do {                                                                         \
        brem_adaptor_helper::report_location(__FILE__, __LINE__, __func__);      \
        zun_nn_logging::error(__VA_ARGS__);                                      \
    } while (0)

// Conversions from the host's C records to the IR's data types, shapes,
// quantization records, layouts, constant data and property values, plus the
// soundness checks every host record passes before anything reaches a graph.
// Statuses are 0 or 1002 (BREM_ADAPTOR_ERROR_INVALID_ARGUMENT).
class brem_adaptor_helper {
public:
    // Largest tensor rank a host record may carry: the model binary's tensor
    // record holds at most five dimensions, so a higher rank never compiles.
    static constexpr int32_t MAX_RANK = 5;
    // Logged for every tensor or property value held by a memory handle,
    // which the library cannot read.
    static constexpr const char* MEMHANDLE_MESSAGE =
        "Storage type is BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE, not support now";

    static void report_location(const char* file, int line, const char* function);

    static zun_nn_data_type to_zun_dt(int32_t code);
    static uint32_t get_byte_width(zun_nn_data_type type);
    static bool get_signed(zun_nn_data_type type);
    static bool is_constant(const BremAdaptor_Tensor_t& tensor);
    // A float as refusal lines show it (printf's %g: "0.5", "3.40282e+38").
    static std::string float_text(float value);
    // Reduce kind of the reduce op codes 33 .. 37; 8 for any other code.
    static int32_t get_reduce_type(BremAdaptor_OpType_t op_type);

    static int32_t to_zun_shape(const BremAdaptor_Shape_t& shape, zun_nn_tensor_shape& out);
    // The first channel of a per-channel encoding whose scale is not a
    // positive normal number (zero, denormal, negative, infinite, NaN); -1
    // when every channel's scale is usable or no scales are given.
    static int32_t unusable_channel_scale(const BremAdaptor_AxisScaleOffset_t& axis);
    // What a quantization record says that a tensor of that integer data type
    // cannot hold, as a rule names it; empty when it holds. The zero point
    // (the offset's negation) is a value of the type, and the bitwidth is the
    // type's width: wider changes the arithmetic, and narrower is the route
    // to four-bit weights, so only a `weight` may be narrower. Per-channel
    // entries are checked one by one. Float and unknown types are held only
    // to the bitwidths a record may carry (4 to 8, 16, 32, 64), which every
    // type is held to first; for one encoding (code 0) the rule says that the
    // code may not match the fields given. Only the fields the code defines
    // are read.
    static std::string quant_fault(zun_nn_data_type type, const BremAdaptor_QuantizeParams_t& params, bool weight);
    // The message the conversion logs for the record's first bitwidth no
    // record holds ("Scale offset bitwidth is out of range", ...); null when
    // every bitwidth it carries is held or it is not quantized.
    static const char* bitwidth_message(const BremAdaptor_QuantizeParams_t& params);
    // What a constant whose record gives four-bit values (bitwidth 4, per
    // tensor or per channel) holds that four bits cannot: the first element
    // outside -8 .. 7 (0 .. 15 for an unsigned type), as a rule goes on after
    // "tensor <name> ". The packing of four-bit weights keeps the low four
    // bits of each value, so a wider one would compile as another number.
    // Empty when every element fits or the tensor gives no four-bit values.
    static std::string four_bit_value_fault(const BremAdaptor_Tensor_t& tensor);
    // Refuses, besides the malformed record, one that quant_fault names.
    static int32_t to_zun_quant(zun_nn_data_type type, const BremAdaptor_QuantizeParams_t& params, zun_nn_quant& out,
                                bool weight = false);
    static int32_t to_zun_layout(int32_t layout, int rank, zun_nn_data_layout& out);
    // Source of the tensor's bytes and their count (0 when it has none).
    static const void* to_zun_data(uint32_t byte_width, const BremAdaptor_Data_t& data, uint32_t& byte_count);

    // Why the property's value holds no whole number of elements to convert,
    // as a refusal rule goes on after "property key K "; empty when it holds
    // them.
    static std::string property_data_fault(const BremAdaptor_Property_t& property);
    static int32_t to_zun_property(const BremAdaptor_Property_t& property, std::vector<int32_t>& out);
    static int32_t to_zun_property(const BremAdaptor_Property_t& property, int32_t& out);
    static int32_t to_zun_property(const BremAdaptor_Property_t& property, bool& out);
    static int32_t to_zun_property(const BremAdaptor_Property_t& property, zun_nn_padding& out);
    static int32_t to_zun_property(const BremAdaptor_Property_t& property, std::vector<float>& out);
    static int32_t to_zun_property(const BremAdaptor_Property_t& property, float& out);

    static std::vector<int32_t> data_to_int_vector(const void* bytes, zun_nn_data_type type, size_t n);
    static std::vector<float> data_to_float_vector(const void* bytes, zun_nn_data_type type, size_t n);

    // (0, n-1, 1, 2, ..., n-2): logical N, C, H, W onto a channel-last tensor.
    static std::vector<int32_t> default_shape_annotation(int n);
    // (n-1, n-2, 0, 1, ..., n-3): logical O, I, H, W onto an H, W, I, O weight.
    static std::vector<int32_t> get_conv_weight_annotation(int n);

    static int32_t to_zun_activation(const std::string& name);

    // Soundness checks of host records, run before a record touches a graph.
    // A graph name becomes part of file names: not empty, no path separator,
    // "..", or control character.
    static int32_t check_graph_name(const char* name);
    // Name, shape (rank 0 .. MAX_RANK, dimension pointer, element count that fits),
    // quantization (entries pointer, count equal to the channel dimension,
    // axis inside the rank, finite scales) and data pointer of one tensor.
    static int32_t check_tensor(const BremAdaptor_Tensor_t& tensor);
    // Data pointer of one property value.
    static int32_t check_property(const BremAdaptor_Property_t& property);
    // The operation's name, which every message about the operation prints.
    static int32_t check_op_name(const BremAdaptor_OpConfig_t& op);
    // Name, a property count with the top bit set (no count: refused), arrays
    // against their counts (a tensor count of 0 or below names nothing), and
    // every tensor and property above. A rank outside 0 .. MAX_RANK and
    // encodings per channel off the tensor's dimensions also get the refusal
    // line naming the operation.
    static int32_t check_op(const BremAdaptor_OpConfig_t& op);

    // The property count as the validators and handlers compare it: signed,
    // so a count with the top bit set is negative and names no property.
    // check_op refuses such a count before any of them reads it.
    static int32_t property_count(const BremAdaptor_OpConfig_t& op);
};

#endif
