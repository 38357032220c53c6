#include "compiler/ixo_json_parser.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>

#include "ir/zun_nn_log_text.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant_tf.h"
#include "ir/zun_nn_status.h"

namespace {

using json = nlohmann::json;

// Whether a number read from the file fits the field it lands in. The JSON
// library reports values of another JSON type (booleans included) itself.
bool fits_int32(double value) {
    if (std::isnan(value)) {
        return false;
    }
    const double whole = std::trunc(value);
    return whole >= static_cast<double>(INT32_MIN) && whole <= static_cast<double>(INT32_MAX);
}

bool fits_float32(double value) { return std::isfinite(value) && std::fabs(value) <= static_cast<double>(FLT_MAX); }

bool given(float value) { return std::isfinite(value); }

// A scale that later divides values must be a positive finite number.
bool usable_scale(float scale) { return std::isfinite(scale) && scale > 0.0f; }

void log_out_of_range(const char* key, const std::string& tensor) {
    zun_nn_logging::error(std::string("Quantization value out of range for key ") + key + " of tensor " +
                          zun_nn_log_text::printable(tensor));
}

// Reads `key` of `element`, if present, as a 32-bit integer; 5 (logged) for a
// number outside the int32 range.
int read_int32(const json& element, const char* key, const std::string& tensor, int32_t& out) {
    const auto it = element.find(key);
    if (it == element.end()) {
        return ZUN_NN_SUCCESS;
    }
    const double value = it->get<double>();
    if (!fits_int32(value)) {
        log_out_of_range(key, tensor);
        return ZUN_NN_ERR_INVALID;
    }
    out = static_cast<int32_t>(value);
    return ZUN_NN_SUCCESS;
}

// Reads `key` of `element`, if present, as a float32; 5 (logged) for a number
// a float32 cannot hold.
int read_float32(const json& element, const char* key, const std::string& tensor, float& out) {
    const auto it = element.find(key);
    if (it == element.end()) {
        return ZUN_NN_SUCCESS;
    }
    const double value = it->get<double>();
    if (!fits_float32(value)) {
        log_out_of_range(key, tensor);
        return ZUN_NN_ERR_INVALID;
    }
    out = static_cast<float>(value);
    return ZUN_NN_SUCCESS;
}

// The symmetric decision; 5 (logged) when the keys say neither yes nor no.
int read_symmetric(const json& element, bool& symmetric) {
    const auto is_symmetric = element.find("is_symmetric");
    const auto sym = element.find("symmetric");
    const bool has_is_symmetric = is_symmetric != element.end();
    const bool has_symmetric = sym != element.end();
    symmetric = false;
    if (!has_is_symmetric && !has_symmetric) {
        return ZUN_NN_SUCCESS;
    }
    if (has_is_symmetric && *is_symmetric == "True") {
        symmetric = true;
    } else if (has_symmetric && *sym == true) {
        symmetric = true;
    } else if (has_is_symmetric && *is_symmetric == "False") {
        symmetric = false;
    } else if (has_symmetric && *sym == false) {
        symmetric = false;
    } else {
        zun_nn_logging::error("is_symmetric value must be type String and symmetric must be type Boolean");
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// Quantization type by bit width: the absent marker gives NONE; widths
// without a type give INVALID.
zun_nn_quant_type quant_type_of(int32_t bitwidth) {
    if (bitwidth == tensor_quant_item::NO_BITWIDTH) {
        return ZUN_NN_QUANT_NONE;
    }
    return zun_nn_quant::get_quant_type(bitwidth);
}

// The record from scale and offset; the default record (logged) for a scale
// that is not positive or an offset whose negation does not fit.
zun_nn_quant from_scale(zun_nn_quant_type type, float scale, int32_t offset, bool symmetric) {
    if (!usable_scale(scale)) {
        zun_nn_logging::error("Quantization scale must be positive: %f", static_cast<double>(scale));
        return zun_nn_quant();
    }
    return zun_nn_quant(type, scale, offset, true, symmetric);
}

// A record whose range gives no positive finite scale (a zero-width range,
// a span beyond float32) would divide by it later.
zun_nn_quant refuse_unusable_scale(const zun_nn_quant& quant, const tensor_quant_item& item) {
    if (quant.type != ZUN_NN_QUANT_NONE && !usable_scale(quant.encoding.scale)) {
        zun_nn_logging::error("Quantization range gives no usable scale: min %f, max %f",
                              static_cast<double>(item.min), static_cast<double>(item.max));
        return zun_nn_quant();
    }
    return quant;
}

// The record built from a range, or the default record (logged) when its
// scale is unusable or its offset does not fit. The offset counts the steps
// from the grid's bottom up to the range's lower end `lo`, in the float steps
// the range constructors take: a 64-bit grid over a range that does not
// straddle zero evenly, or a signed 32-bit grid over one that starts at zero,
// needs more than the record's 32 bits, and a clamped offset would stand for
// another range.
zun_nn_quant refuse_unusable_range(const zun_nn_quant& built, const tensor_quant_item& item, float lo) {
    const zun_nn_quant quant = refuse_unusable_scale(built, item);
    if (quant.type == ZUN_NN_QUANT_NONE) {
        return quant;
    }
    const float offset = std::roundf(lo / quant.encoding.scale) - static_cast<float>(quant.encoding.qmin);
    if (!(offset >= -2147483648.0f && offset < 2147483648.0f)) {
        zun_nn_logging::error("Quantization range needs an offset beyond 32 bits: min %f, max %f",
                              static_cast<double>(item.min), static_cast<double>(item.max));
        return zun_nn_quant();
    }
    return quant;
}

// Widths 4 and 64 go through the range constructor with the range derived
// here; warns when the derived range differs from the file's.
zun_nn_quant from_derived_range(zun_nn_quant_type type, const tensor_quant_item& item) {
    float lo;
    float hi;
    if (item.symmetric) {
        const float m = std::max(std::fabs(item.min), std::fabs(item.max));
        lo = -m;
        hi = m;
    } else {
        lo = std::min(item.min, 0.0f);
        hi = std::max(item.max, 0.0f);
    }
    zun_nn_quant quant(type, lo, hi, true, item.symmetric);
    if (std::fabs(hi - item.max) > zun_nn_quant_tf::FLOAT_TOLERANCE) {
        zun_nn_logging::warn("Quant altered: fmax derived %f, fmax specified: %f", static_cast<double>(hi),
                             static_cast<double>(item.max));
    }
    if (std::fabs(lo - item.min) > zun_nn_quant_tf::FLOAT_TOLERANCE) {
        zun_nn_logging::warn("Quant altered: fmin derived %f, fmin specified: %f", static_cast<double>(lo),
                             static_cast<double>(item.min));
    }
    return refuse_unusable_range(quant, item, lo);
}

}  // namespace

void ixo_json_parser::table::append(const std::string& name, tensor_quant_info info) {
    first.emplace(name, names.size());  // keeps the first position of a repeated name
    names.push_back(name);
    infos.push_back(std::move(info));
}

const tensor_quant_info* ixo_json_parser::table::find(const std::string& name) const {
    const auto it = first.find(name);
    return it == first.end() ? nullptr : &infos[it->second];
}

ixo_json_parser::ixo_json_parser()
    : mAllowedKeys{"bitwidth", "dtype", "min", "max", "scale", "offset", "is_symmetric", "symmetric"} {}

ixo_json_parser::~ixo_json_parser() = default;

int ixo_json_parser::parse(const std::string& path) {
    std::ifstream file(path);
    if (!file.is_open()) {
        zun_nn_logging::error("Failed to open the JSON file " + path);
        return ZUN_NN_ERR_IO;
    }
    int first_failure = ZUN_NN_SUCCESS;
    try {
        const json document = json::parse(file, nullptr, true, false);
        const auto& members = document.get_ref<const json::object_t&>();
        read_table(members, "param_encodings", false, first_failure);
        read_table(members, "activation_encodings", true, first_failure);
    } catch (const std::exception& e) {
        zun_nn_logging::error("Failed to parse the JSON file " + path + e.what());
        return ZUN_NN_ERR_INVALID;
    }
    return first_failure;
}

void ixo_json_parser::read_table(const json::object_t& document, const char* key, bool is_activation,
                                 int& first_failure) {
    const auto member = document.find(key);
    if (member == document.end()) {
        return;
    }
    for (const auto& [name, value] : member->second.get_ref<const json::object_t&>()) {
        const int status = read_tensor(value, is_activation, name);
        if (first_failure == ZUN_NN_SUCCESS) {
            first_failure = status;
        }
    }
}

int ixo_json_parser::value_handler(const json& value, bool is_activation, const std::string& name) {
    try {
        return read_tensor(value, is_activation, name);
    } catch (const std::exception& e) {
        zun_nn_logging::error("Failed to read the quantization encodings of tensor " + zun_nn_log_text::printable(name) + ": " +
                              e.what());
        return ZUN_NN_ERR_INVALID;
    }
}

int ixo_json_parser::read_tensor(const json& value, bool is_activation, const std::string& name) {
    tensor_quant_info items;
    if (!value.is_null()) {
        for (const json& element : value.get_ref<const json::array_t&>()) {
            tensor_quant_item item;
            if (!element.is_null()) {
                // Anything but an object or null is a JSON type error.
                element.get_ref<const json::object_t&>();
                ZUN_RETURN_IF_ERROR(read_item(element, name, item));
            }
            items.push_back(item);
            if (element.is_null()) {
                continue;
            }
            for (const auto& member : element.items()) {
                if (mAllowedKeys.count(member.key()) == 0) {
                    zun_nn_logging::error("Invalid quantization tensor info key " +
                                          zun_nn_log_text::printable(member.key()));
                    return ZUN_NN_ERR_INVALID;
                }
            }
        }
    }
    table_for(is_activation).append(name, std::move(items));
    return ZUN_NN_SUCCESS;
}

int ixo_json_parser::read_item(const json& element, const std::string& name, tensor_quant_item& item) const {
    ZUN_RETURN_IF_ERROR(read_int32(element, "bitwidth", name, item.bitwidth));
    const auto dtype = element.find("dtype");
    if (dtype != element.end() && *dtype != "int") {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(read_float32(element, "min", name, item.min));
    ZUN_RETURN_IF_ERROR(read_float32(element, "max", name, item.max));
    ZUN_RETURN_IF_ERROR(read_float32(element, "scale", name, item.scale));
    ZUN_RETURN_IF_ERROR(read_int32(element, "offset", name, item.offset));
    return read_symmetric(element, item.symmetric);
}

zun_nn_quant ixo_json_parser::convert_to_zun_q(const tensor_quant_item& item) const {
    const zun_nn_quant_type type = quant_type_of(item.bitwidth);
    if (type == ZUN_NN_QUANT_INVALID) {
        return zun_nn_quant();
    }
    if (!given(item.min) || !given(item.max)) {
        if (given(item.scale) && item.offset != tensor_quant_item::UNSET_OFFSET) {
            if (item.offset == INT32_MIN) {
                // Its negation, the record's offset, has no int32 value.
                zun_nn_logging::error("Quantization offset out of range: %d", item.offset);
                return zun_nn_quant();
            }
            return from_scale(type, item.scale, -item.offset, item.symmetric);
        }
        zun_nn_logging::error("Missing quantization no min, max or scale, offset specified!");
        return zun_nn_quant();
    }
    if (type == ZUN_NN_QUANT_NONE) {
        return zun_nn_quant();
    }
    if (type == ZUN_NN_QUANT_TF4 || type == ZUN_NN_QUANT_TF64) {
        return from_derived_range(type, item);
    }
    const zun_nn_quant quant(item.bitwidth, item.min, item.max, true, item.symmetric, false);
    // A symmetric signed grid has offset 0; otherwise the range was widened
    // to contain zero before the offset was derived.
    return item.symmetric ? refuse_unusable_scale(quant, item)
                          : refuse_unusable_range(quant, item, std::min(item.min, 0.0f));
}

int ixo_json_parser::get_tensor_quant_info(bool is_activation, const std::string& name,
                                           tensor_quant_info& out) const {
    const tensor_quant_info* info = table_for(is_activation).find(name);
    if (info == nullptr) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    out = *info;
    return ZUN_NN_SUCCESS;
}

int ixo_json_parser::get_zun_nn_quant(bool is_activation, const std::string& name, zun_nn_quant& quant) const {
    const tensor_quant_info* info = table_for(is_activation).find(name);
    if (info == nullptr || info->empty()) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    quant = convert_to_zun_q(info->front());
    if (quant.type == ZUN_NN_QUANT_NONE) {
        zun_nn_logging::error("Bad or missing quantization for tensor: %s", name);
        return ZUN_NN_ERR_NAN;
    }
    if (info->size() == 1) {
        return ZUN_NN_SUCCESS;
    }
    quant.encoding = zun_nn_quant_tf();
    quant.per_channel = true;
    for (const tensor_quant_item& item : *info) {
        const zun_nn_quant channel = convert_to_zun_q(item);
        if (channel.type == ZUN_NN_QUANT_NONE) {
            zun_nn_logging::error("Bad or missing quantization for tensor: %s", name);
            return ZUN_NN_ERR_NAN;
        }
        if (channel.type != quant.type || channel.is_signed != quant.is_signed) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        quant.channel_encodings.push_back(channel.encoding);
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_quant ixo_json_parser::convert_to_per_channel_zun_q(const std::vector<tensor_quant_item>& items) const {
    zun_nn_quant result;
    result.type = ZUN_NN_QUANT_TF8;
    result.is_signed = true;
    result.per_channel = true;
    result.axis = -1;
    for (const tensor_quant_item& item : items) {
        const bool has_range = given(item.min) && given(item.max);
        if (!has_range && (!given(item.scale) || item.offset == tensor_quant_item::UNSET_OFFSET)) {
            return zun_nn_quant();
        }
        if (item.bitwidth != 8 && item.bitwidth != 16 && item.bitwidth != 32) {
            continue;
        }
        result.type = zun_nn_quant::get_quant_type(item.bitwidth);
        const zun_nn_quant channel =
            has_range ? refuse_unusable_range(zun_nn_quant(result.type, item.min, item.max, true, item.symmetric),
                                              item, item.min)
                      : from_scale(result.type, item.scale, item.offset, item.symmetric);
        if (channel.type == ZUN_NN_QUANT_NONE) {
            return zun_nn_quant();
        }
        result.channel_encodings.push_back(channel.encoding);
    }
    return result;
}
