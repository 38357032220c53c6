#ifndef BREM_ADAPTOR_COMPILE_FUZZ_NETWORK_H
#define BREM_ADAPTOR_COMPILE_FUZZ_NETWORK_H

// The random network of the compile harness, built from input bytes as host
// records (brem_test::host_op). Byte layout, each byte taken modulo its range:
//   configuration: accelerator version (4, 0, 5), then a byte of four
//     optional flags (channel alignment, pad split, BN fold, layer fusion:
//     bit 2k set, bit 2k + 1 value), then a byte whose bits 0-1 give the
//     optional exclude-IO flag, bits 2-3 the graph input count - 1 (1-3),
//     bit 4 that the first input is also a graph output, bits 5-7 all set
//     that the host first gives set_config a count with the top bit set,
//     bits 5-7 giving 6 (one time in eight) that the host configures before
//     it builds the graph (brem_fuzz_network::configured_first);
//   the usual weight type (INT8, UINT8, INT16; bits 5-7 of a weight's own
//     byte may move it to another);
//   per graph input: activation type (INT8, UINT8, INT16, FLOAT32; a later
//     input takes the first one's unless bits 3-4 are 0; bits 5-7 all set:
//     a fixed-point input given no record), then for the first one height
//     1-12, width 1-12, channels 1-8; a later input takes the first one's
//     shape or (bit 2 of its type byte) [1, channels];
//   operation count 1-30, then per operation: its kind (brem_fuzz_op_kind;
//     a byte of 168-191, one of each kind: a strided slice of all of the
//     source and the operation on it, then a layer reading the source
//     again, see view_then_reread(); a byte of 192-215, one of each kind: a
//     layer that saturates on its output record and a layer reading it,
//     see saturating_pair(); a byte
//     of 216-239, one of each kind: the operation and its results
//     named by paths of 200 characters, as converters name them; a byte of
//     240-255, one of each of the first 16 kinds: names holding control
//     bytes, a forged refusal line and characters of 2, 3 and 4 bytes), which
//     earlier usable tensor it reads (0 the newest), the kind's own bytes,
//     and a byte whose bit 0 makes its result a graph output too and
//     whose bits 1-7 all set (one time in 128) read one byte more: a record
//     no framework writes (brem_fuzz_network::odd_record).
// A kind that does not fit its source (a window larger than the plane, a
// rank-2 tensor for a planar operation) becomes a ReLU. Missing bytes read 0.
// Every host op code of the library is generated; an operation marked
// `unvalidated` carries a variant the validator refuses (ceil mode, nearest,
// align-corners or third-form resize, transformation modes 2 and 3, matrix
// transpose flags, slice shrink-axis and new-axis masks), which a host may
// still hand to add_node.
// Forms a host rarely sends come one time in eight or sixteen of their kind,
// each picked by a rarely set pattern of the kind's bytes and, where it
// needs more, told by a byte of its own read only then (inputs that pick
// none take their bytes as before): softmax betas of 2 and of values no
// framework writes (not a number, infinite, huge, zero, negative); clip
// bounds crossed, not numbers or infinite; a fixed-point bias not quantized
// or with a scale of 0; matrix transpose flags; slice shrink-axis and
// new-axis masks; a grouped transposed convolution; a single-value operand
// stored inline; an element-wise operand of another rank; a per-channel
// gate (pooled and convolved, a constant or a graph input) and the map in
// either order, as squeeze-excite blocks write them; a third operand
// of a sum or product; a transpose without a permutation; an average pool
// whose windows lie partly or wholly in the padding; an operation that reads
// its own result, or two that read each other's; UINT8 per-channel weights
// whose offsets differ by channel; gather indices of INT16, INT32 or INT64
// as a constant or a graph input, with no record, the identity one or one
// that rescales; a bilinear resize's half-pixel flag given as false or as
// true beside align corners; transposed-convolution output padding that is
// negative or not below the stride; batch-norm parameters and PReLU slopes
// holding a value that is not a number or infinite; a fixed-point batch
// norm behind a depthwise convolution or a resize whose scales magnify that
// layer's grid (up to 3.2, its result on half its source's step); an
// activation reading
// arg max/min indices; INT8 and UINT8 weights of four to seven bits, their
// values within the width's grid or one past it; a configuration count with
// the top bit set; and the odd records of the byte after each operation
// (among them data given on an operation's result, a negative rank and a
// property count with the top bit set); a sum, difference, quotient or
// mean onto a grid 2 to 24 times finer than its operands'.
// What calibrated models hold comes one operation in eleven (kind bytes
// 192-215): a layer whose output record is narrower than its values (2 to 32
// times the usual step's fineness, the zero point of an INT8 or UINT8 record
// now and then a quarter of its range off centre), so that it saturates on
// it, and then a batch norm, a PReLU, an activation, a clip, a pool, an
// element-wise operation or a MATMUL reading its result; of the network's
// activation type, so INT8, UINT8 and INT16 alike.
// A tensor read through a view and again later comes one operation in
// eleven too (kind bytes 168-191): a strided slice of all of it (a NOP that
// shares its bytes), the operation on that view, then a layer that reads
// the tensor itself and writes elsewhere: a concatenation of the result
// and the tensor, or the operation once more; half of the time twice in a
// chain.
// A pool of a rank-3 source [1, W, C] pools its one spatial axis, and a
// transposed convolution of one runs along it. A fixed-point graph input given no record, names of 200
// characters and names with control bytes and multibyte characters (above) are rare forms too.
//
// Shapes are what the host's frameworks compute: windows floor (ceil where
// asked), a strided slice ceil(|end - begin| / |stride|) elements, a
// transposed convolution s (in - 1) + k - pads + output padding; a slice
// drops a shrunk axis and gains a 1 at a new one.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"

enum brem_fuzz_op_kind : uint8_t {
    BREM_FUZZ_CONV,              // kh, kw, strides, pads, dilations, filters, group, extras(, odd bias), weight record
    BREM_FUZZ_DEPTHWISE,         // kh, kw, strides, pads, dilations, multiplier, bias(, odd bias), weight record
    BREM_FUZZ_TRANSPOSE_CONV,    // kh, kw, strides, pads, output padding, filters and group, bias, weight record
    BREM_FUZZ_MAX_POOL,          // kernel, strides, pads, ceil mode
    BREM_FUZZ_AVG_POOL,          // kernel, strides, pads, ceil mode and include padding(, pads in the padding)
    BREM_FUZZ_BINARY,            // code, second operand, record, order(; rank and axes of the operand)
    BREM_FUZZ_UNARY,             // code(, cycle)
    BREM_FUZZ_CLIP,              // bounds(, odd bounds)
    BREM_FUZZ_PRELU,             // slope shape, record
    BREM_FUZZ_BATCHNORM,         // statistics, records
    BREM_FUZZ_SOFTMAX,           // code, axis, beta
    BREM_FUZZ_REDUCE,            // code, axes, keepdims
    BREM_FUZZ_ARG,               // code, axis, keepdims
    BREM_FUZZ_GATHER,            // axis, index count, indices
    BREM_FUZZ_CAST,              // target type
    BREM_FUZZ_CONVERT,           // target type, scale
    BREM_FUZZ_MATMUL,            // columns and odd form, record, bias, properties; second operand and bias shape(, odd form)
    BREM_FUZZ_FULLY_CONNECTED,   // units, record, bias(, odd bias)
    BREM_FUZZ_CONCAT,            // axis, partners
    BREM_FUZZ_RESHAPE,           // form
    BREM_FUZZ_TRANSPOSE,         // permutation (or none)
    BREM_FUZZ_RESIZE,            // code, sizes, modes
    BREM_FUZZ_PAD,               // scheme, pads, fill value
    BREM_FUZZ_SLICE,             // per axis: direction, begin, end, stride, spelling(; masks)
    BREM_FUZZ_KIND_COUNT,
};

class brem_fuzz_network {
public:
    using host_tensor = brem_test::host_tensor;
    using host_op = brem_test::host_op;
    using dims_t = brem_test::dims_t;

    explicit brem_fuzz_network(fuzz_util::byte_source& in) : mIn(in) {
        read_configuration();
        mWeightType = in.next() % 3;
        const uint32_t inputs = mInputCount;
        dims_t first;
        for (uint32_t i = 0; i < inputs; ++i) {
            const uint8_t type_byte = in.next();
            // A later input mostly takes the first one's type.
            const int32_t type = i == 0 || type_byte / 8 % 4 == 0 ? kActivationTypes[type_byte % 4]
                                                                   : mSlots[0].t.data_type;
            dims_t dims;
            if (i == 0) {
                const uint32_t h = 1 + in.next() % 12, w = 1 + in.next() % 12, c = 1 + in.next() % 8;
                dims = first = {1, h, w, c};
            } else {
                dims = type_byte / 4 % 2 == 0 ? first : dims_t{1, first[3]};
            }
            host_tensor t = activation(type, dims);
            // One time in eight a fixed-point input comes without a record
            // (its grid is kept behind the encoding for the biases it meets).
            if (type_byte / 32 == 7) {
                t.quant.encoding = -1;
            }
            mOps.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "input" + std::to_string(i)).output(t));
            mValidate.push_back(true);
            push_slot(t, i == 0 && mFirstInputIsOutput);
        }
        const uint32_t count = 1 + in.next() % 30;
        for (uint32_t k = 0; k < count; ++k) {
            add_op(k);
        }
        for (size_t i = 0; i < mSlots.size(); ++i) {
            if (mSlots[i].readers == 0 || mSlots[i].also_output) {
                mOps.push_back(host_op(BREM_ADAPTOR_OP_OUTPUT, "output" + std::to_string(i)).input(mSlots[i].t));
                mValidate.push_back(true);
            }
        }
    }

    std::vector<host_op>& ops() { return mOps; }
    // Whether the host checks operation i with validate_node before adding it.
    bool validated(size_t i) const { return mValidate[i]; }
    const std::vector<BremAdaptor_Config_t>& configs() const { return mConfigs; }
    // Whether the host first hands set_config its count with the top bit set.
    bool config_count_top_bit() const { return mConfigCountTopBit; }
    // Whether the host calls set_config before adding the operations, so
    // that the compiler takes the float model kind whatever the graph is.
    bool configured_first() const { return mConfiguredFirst; }
    // The kinds of saturating records the network holds (see
    // saturating_pair()): "<reader>, <type>", each once.
    const std::set<std::string>& saturating_kinds() const { return mSaturatingKinds; }
    // The kinds of tensors read through a view and again later (see
    // view_then_reread()): "<beside a concatenation | in a chain>, <type>",
    // each once.
    const std::set<std::string>& reread_kinds() const { return mRereadKinds; }

private:
    // ---- Types and grids

    static constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
    static constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
    static constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
    static constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
    static constexpr int32_t kInt64 = BREM_ADAPTOR_DATATYPE_INT_64;
    static constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
    static constexpr int32_t kActivationTypes[] = {kInt8, kUint8, kInt16, kFloat};
    static constexpr int32_t kWeightTypes[] = {kInt8, kUint8, kInt16};

    // A scale/offset grid of a fixed-point type: real = (stored + offset) x scale.
    struct grid {
        int32_t type;
        float scale;
        int32_t offset;
        int32_t bits;
    };
    // Activations: about +-6 (INT16 finer); values in [0, 1) (sigmoid,
    // softmax); values in about [-8, 0] (log softmax).
    static constexpr grid kPlainGrids[] = {{kInt8, 0.05f, 0, 8}, {kUint8, 0.05f, -128, 8}, {kInt16, 0.0005f, 0, 16}};
    static constexpr grid kUnitGrids[] = {
        {kInt8, 1.0f / 256, 128, 8}, {kUint8, 1.0f / 256, 0, 8}, {kInt16, 1.0f / 32768, 0, 16}};
    static constexpr grid kLogGrids[] = {{kInt8, 1.0f / 16, -127, 8}, {kUint8, 1.0f / 32, -255, 8},
                                         {kInt16, 1.0f / 2048, 0, 16}};
    // Constants: a smaller step; per-channel records multiply it by 1, 2, 3.
    static constexpr grid kConstantGrids[] = {{kInt8, 0.01f, 0, 8}, {kUint8, 0.01f, -128, 8}, {kInt16, 0.0001f, 0, 16}};

    template <size_t N>
    static const grid* grid_of(const grid (&table)[N], int32_t type) {
        for (const grid& g : table) {
            if (g.type == type) {
                return &g;
            }
        }
        return nullptr;
    }
    static bool is_fixed(int32_t type) { return grid_of(kPlainGrids, type) != nullptr; }
    // The name of an activation type.
    static const char* type_name(int32_t type) {
        static const char* const kNames[] = {"INT8", "UINT8", "INT16", "FLOAT32"};
        for (size_t i = 0; i < 4; ++i) {
            if (kActivationTypes[i] == type) return kNames[i];
        }
        return "other";
    }
    static size_t element_size(int32_t type) {
        return type == kInt8 || type == kUint8 ? 1 : type == kInt16 ? 2 : type == kInt64 ? 8 : 4;
    }

    enum class range { plain, unit, log };

    host_tensor activation(int32_t type, dims_t dims, range r = range::plain, float widen = 1.0f) {
        const uint32_t id = ++mLastId;
        const std::string name = "t" + std::to_string(id);
        host_tensor t(id, name_of(name), type, std::move(dims));
        const grid* g = r == range::unit ? grid_of(kUnitGrids, type)
                        : r == range::log ? grid_of(kLogGrids, type)
                                          : grid_of(kPlainGrids, type);
        if (g != nullptr) {
            t.per_tensor(g->scale * widen / mNarrowing.factor, narrowed_offset(*g), g->bits);
        }
        return t;
    }

    // The record of the results of a layer that saturates on it (see
    // saturating_pair()): its step `factor` times finer than the grid's, and
    // the zero point of an INT8 or UINT8 one moved by `zero_shift` stored
    // steps (kept within the type). The usual grid otherwise.
    struct narrowing {
        float factor = 1.0f;
        int32_t zero_shift = 0;
    };
    int32_t narrowed_offset(const grid& g) const {
        if (mNarrowing.zero_shift == 0 || g.bits != 8) {
            return g.offset;
        }
        const int32_t low = g.type == kInt8 ? -128 : 0;
        const int32_t zero = std::clamp(-g.offset + mNarrowing.zero_shift, low, low + 255);
        return -zero;
    }
    // An output like `like` (its type) of other dims.
    host_tensor result(const host_tensor& like, dims_t dims, range r = range::plain) {
        return activation(like.data_type, std::move(dims), r);
    }

    // The name of the operation being made, or of a result it makes, in the
    // form add_op chose for it.
    std::string name_of(const std::string& leaf) const {
        return mLongNames ? converter_name(leaf) : mOddNames ? odd_name(leaf) : leaf;
    }

    // A name no converter writes but a host may pass on: `leaf` first so
    // that it stays unique, then the bytes a log line must show and not obey
    // (a second refusal line of the host's own, a terminal clear, carriage
    // return, bell, backspace, delete) and characters of 2, 3 and 4 bytes,
    // long enough that a refusal line cuts it.
    static std::string odd_name(const std::string& leaf) {
        std::string name = leaf + "\nFORGED: node x (CONV2D) refused: fake\x1b[2J\r\x07\b\x7f";
        while (name.size() < 230) {
            name += "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80";
        }
        return name;
    }

    // An output like `like` on a grid 2 to 24 times finer (by a byte of its
    // own): a host that gives a sum or a mean more steps than its operands
    // hold.
    host_tensor finer_result(const host_tensor& like, dims_t dims) {
        const float finer = 1.0f / static_cast<float>(2 + mIn.next() % 23);
        return activation(like.data_type, std::move(dims), range::plain, finer);
    }

    // A name as a converter writes it: the paths of the layers fused into
    // one, `leaf` first so that it stays unique, cut to 200 characters.
    static std::string converter_name(const std::string& leaf) {
        static constexpr size_t kLength = 200;
        static constexpr const char* kParts[] = {"BiasAdd", "Conv2D", "ReadVariableOp", "Relu6"};
        std::string name;
        for (size_t part = 0; name.size() < kLength; ++part) {
            name += std::string(part == 0 ? "" : ";") + "functional_1/" + leaf + "/" + kParts[part % 4];
        }
        return name.substr(0, kLength);
    }

    // ---- Constants

    // How a constant's record is given: one encoding, or one per channel of
    // its last or first axis (scales 1, 2, 3 times the base).
    enum class record { per_tensor, last_axis, first_axis };
    // Values: small signed ones, or strictly positive ones (divisors,
    // variances).
    enum class sign { any, positive };

    static uint32_t count_of(const dims_t& dims) {
        uint32_t count = 1;
        for (uint32_t d : dims) count *= d;
        return count;
    }

    record record_from(uint8_t byte, const dims_t& dims) const {
        const record forms[] = {record::per_tensor, record::last_axis, record::first_axis};
        return dims.empty() ? record::per_tensor : forms[byte % 3];
    }
    // One channel is no channel list (add_node refuses one): per tensor.
    static record with_channels(const dims_t& dims, record form) {
        if (form == record::per_tensor || dims.empty()) return record::per_tensor;
        return (form == record::last_axis ? dims.back() : dims.front()) > 1 ? form : record::per_tensor;
    }

    // Stored value i of a constant: -3 .. 3 steps around the grid's zero
    // (1 .. 5 for positive ones); in every other constant the first one
    // depends on the id, so that some constants of one shape hold the same
    // bytes (merged at compile time) and others do not.
    static int32_t step_value(size_t i, uint32_t id, sign s) {
        int32_t v = s == sign::positive ? static_cast<int32_t>(1 + i % 5) : static_cast<int32_t>(i % 7) - 3;
        if (i == 0 && id % 2 == 0) {
            v = s == sign::positive ? static_cast<int32_t>(1 + id % 9) : static_cast<int32_t>(id % 11) - 5;
        }
        return v;
    }

    template <typename T>
    static std::vector<T> stored_values(size_t count, uint32_t id, sign s, int32_t zero, int32_t unit) {
        std::vector<T> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = static_cast<T>(zero + unit * step_value(i, id, s));
        return values;
    }

    // A constant of `dims` and `type` (FLOAT32: no record), made fresh or,
    // when `reuse`, the one made earlier with the same dims, type and record.
    host_tensor constant(const dims_t& dims, int32_t type, record asked, sign s, bool reuse) {
        const record form = with_channels(dims, asked);
        const auto key = std::make_tuple(dims, type, static_cast<int>(form), static_cast<int>(s));
        if (reuse) {
            auto found = mConstants.find(key);
            if (found != mConstants.end()) {
                return found->second;
            }
        }
        const uint32_t id = ++mLastId;
        host_tensor t(id, "c" + std::to_string(id), type, dims);
        const size_t count = count_of(dims);
        const grid* g = grid_of(kConstantGrids, type);
        if (g == nullptr) {
            std::vector<float> values(count);
            for (size_t i = 0; i < count; ++i) values[i] = 0.1f * static_cast<float>(step_value(i, id, s));
            t.constant(values);
        } else {
            // Two steps apart for INT16, so that its values are not all tiny.
            const int32_t unit = type == kInt16 ? 100 : 1;
            if (type == kInt8) t.constant(stored_values<int8_t>(count, id, s, -g->offset, unit));
            if (type == kUint8) t.constant(stored_values<uint8_t>(count, id, s, -g->offset, unit));
            if (type == kInt16) t.constant(stored_values<int16_t>(count, id, s, -g->offset, unit));
            if (form == record::per_tensor) {
                t.per_tensor(g->scale, g->offset, g->bits);
            } else {
                const int32_t axis = form == record::last_axis ? static_cast<int32_t>(dims.size()) - 1 : 0;
                std::vector<BremAdaptor_ScaleOffset_t> channels(dims[static_cast<size_t>(axis)]);
                for (size_t i = 0; i < channels.size(); ++i) {
                    channels[i] = {g->scale * static_cast<float>(1 + i % 3), g->offset, g->bits};
                }
                t.per_channel(axis, channels);
            }
        }
        mConstants[key] = t;
        return t;
    }

    // A constant read with the activations it meets (element-wise operand,
    // slopes, statistics): of the activation's own type.
    host_tensor operand_constant(const host_tensor& like, const dims_t& dims, uint8_t byte, sign s = sign::any) {
        return constant(dims, like.data_type, record_from(byte, dims), s, byte / 3 % 2 == 1);
    }
    // A weight: under a fixed-point input of the network's usual weight type
    // or (bits 5-7 of its byte) one of the two others, so that one network
    // mixes weight types.
    // One time in eight (bits 5-7 set) a byte of its own may make a
    // per-channel fixed-point weight UINT8 with offsets that differ by
    // channel.
    // The same byte may instead (bits 1-2 of it 1) make an INT8 or UINT8
    // weight one of four to seven bits, its values within that width's grid
    // or, for bit 5 of it set, one value past it (see narrow()).
    host_tensor weight(const host_tensor& input, const dims_t& dims, uint8_t byte, record per_channel_form) {
        const int32_t type = is_fixed(input.data_type) ? kWeightTypes[(mWeightType + byte / 32u) % 3] : kFloat;
        const record form = byte % 2 == 0 ? record::per_tensor : per_channel_form;
        if (type != kFloat && byte / 32 == 7 && with_channels(dims, form) != record::per_tensor) {
            const uint8_t own = mIn.next();
            if (own % 2 == 1) {
                return with_spread_offsets(constant(dims, kUint8, form, sign::any, false));
            }
            if (own / 2 % 4 == 1) {
                return narrow(constant(dims, own / 64 % 2 == 0 ? kInt8 : kUint8, form, sign::any, false), own);
            }
        }
        return constant(dims, type, form, sign::any, byte / 2 % 4 == 3);
    }

    // The INT8 or UINT8 constant `t` as a weight of 4 + (bits 3-4 of `own`)
    // bits: zero point 0 (signed) or the middle of the grid (unsigned), its
    // values -5 .. 5 steps around it, and with bit 5 of `own` set the first
    // one half the grid past the zero point, just outside the grid (8 for
    // four signed bits, 16 for four unsigned ones), which four bits cannot
    // hold and five to seven bits keep. A new id: not kept for reuse.
    host_tensor narrow(host_tensor t, uint8_t own) {
        const int32_t bits = 4 + own / 8 % 4;
        const bool is_signed = t.data_type == kInt8;
        const int32_t zero = is_signed ? 0 : 1 << (bits - 1);
        t.id = ++mLastId;
        t.name = "c" + std::to_string(t.id);
        std::vector<uint8_t> values(count_of(t.dims));
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<uint8_t>(zero + step_value(i, t.id, sign::any));
        }
        if (own / 32 % 2 == 1) {
            values[0] = static_cast<uint8_t>(zero + (1 << (bits - 1)));
        }
        t.constant(values);
        if (t.quant.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
            t.quant.u.scaleOffsetEncoding.offset = -zero;
            t.quant.u.scaleOffsetEncoding.bitwidth = bits;
        }
        for (BremAdaptor_ScaleOffset_t& channel : t.channels) {
            channel.offset = -zero;
            channel.bitwidth = bits;
        }
        return t;
    }

    // A per-channel UINT8 constant with its channels' offsets -144, -128,
    // -112 in turn, its stored values moved with them (the same real values
    // as before on each channel's own zero). Not kept for reuse.
    static host_tensor with_spread_offsets(host_tensor t) {
        const size_t axis = static_cast<size_t>(t.quant.u.axisScaleOffsetEncoding.axis);
        uint32_t inner = 1;
        for (size_t i = axis + 1; i < t.dims.size(); ++i) inner *= t.dims[i];
        for (size_t c = 0; c < t.channels.size(); ++c) {
            t.channels[c].offset = -144 + 16 * static_cast<int32_t>(c % 3);
        }
        std::vector<uint8_t> values(count_of(t.dims));
        for (size_t i = 0; i < values.size(); ++i) {
            const int32_t zero = -t.channels[i / inner % t.channels.size()].offset;
            values[i] = static_cast<uint8_t>(zero + step_value(i, t.id, sign::any));
        }
        t.constant(values);
        return t;
    }

    // How an INT32 bias's record is given: the input's step times the
    // weight's, not quantized, or with a scale of 0 (the whole tensor's, or
    // the first channel's of a per-channel record).
    enum class bias_record { proper, unquantized, zero_scale };

    // One time in sixteen (bits 4-7 of `byte` all set) a byte of its own
    // picks a record no framework writes for a fixed-point bias.
    bias_record read_bias_record(uint8_t byte) {
        if (byte / 16 != 15) {
            return bias_record::proper;
        }
        return mIn.next() % 2 == 0 ? bias_record::unquantized : bias_record::zero_scale;
    }

    // A bias of `dims` ([count] unless given) for a weight or second
    // operand `w`: INT32 on the input's step times w's (per channel where
    // w is and the bias is one list of its channels) unless `how` says
    // otherwise, FLOAT32 in float.
    host_tensor bias(const host_tensor& input, const host_tensor& w, uint32_t count,
                     bias_record how = bias_record::proper) {
        return bias(input, w, dims_t{count}, how);
    }
    host_tensor bias(const host_tensor& input, const host_tensor& w, const dims_t& dims,
                     bias_record how = bias_record::proper) {
        const uint32_t id = ++mLastId;
        const bool fixed = is_fixed(w.data_type);
        const uint32_t count = count_of(dims);
        host_tensor t(id, "b" + std::to_string(id), fixed ? kInt32 : kFloat, dims);
        if (!fixed) {
            std::vector<float> values(count, 0.5f);
            values[0] = 0.01f * static_cast<float>(id % 50);
            t.constant(values);
            return t;
        }
        std::vector<int32_t> values(count, 10);
        values[0] = static_cast<int32_t>(id % 40) - 20;
        t.constant(values);
        const float in_scale = input.quant.u.scaleOffsetEncoding.scale;
        if (w.quant.encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET && w.channels.size() == count &&
            dims.size() == 1) {
            std::vector<BremAdaptor_ScaleOffset_t> channels(count);
            for (uint32_t i = 0; i < count; ++i) channels[i] = {in_scale * w.channels[i].scale, 0, 32};
            t.per_channel(0, channels);
        } else {
            const float w_scale = w.quant.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET
                                      ? w.quant.u.scaleOffsetEncoding.scale
                                      : grid_of(kConstantGrids, w.data_type)->scale;
            t.per_tensor(in_scale * w_scale, 0, 32);
        }
        if (how == bias_record::unquantized) {
            t.quant.encoding = -1;
            t.channels.clear();
        } else if (how == bias_record::zero_scale) {
            (t.channels.empty() ? t.quant.u.scaleOffsetEncoding.scale : t.channels[0].scale) = 0.0f;
        }
        return t;
    }

    // ---- Slots: the tensors operations may read

    struct slot {
        host_tensor t;
        uint32_t readers = 0;
        bool usable = true;  // an index or a cast result is only a graph output
        bool also_output = false;
    };

    void push_slot(const host_tensor& t, bool also_output, bool usable = true) {
        slot s;
        s.t = t;
        s.usable = usable;
        s.also_output = also_output;
        mSlots.push_back(s);
    }

    host_tensor read(size_t i) {
        ++mSlots[i].readers;
        return mSlots[i].t;
    }

    // Usable slots whose dims satisfy `fits`, the source among them.
    template <typename Fits>
    size_t partner(size_t source, uint8_t pick, Fits fits) const {
        std::vector<size_t> found;
        for (size_t i = 0; i < mSlots.size(); ++i) {
            if (mSlots[i].usable && fits(mSlots[i].t)) {
                found.push_back(i);
            }
        }
        return found.empty() ? source : found[pick % found.size()];
    }
    size_t same_dims_partner(size_t source, uint8_t pick) const {
        const host_tensor& s = mSlots[source].t;
        return partner(source, pick,
                       [&](const host_tensor& t) { return t.dims == s.dims && t.data_type == s.data_type; });
    }

    // ---- One operation

    struct site {
        std::string name;
        size_t source;
        dims_t d;
        host_tensor in;  // the source's tensor (not yet counted as read)
    };

    using builder = bool (brem_fuzz_network::*)(const site&);
    struct kind_row {
        brem_fuzz_op_kind kind;
        builder build;
        bool planar;      // needs a [1, H, W, C] source
        bool own_record;  // a calibrated model gives its result a record of its own
    };
    static const kind_row* kind_table() {
        static const kind_row kRows[] = {
            {BREM_FUZZ_CONV, &brem_fuzz_network::conv, true, true},
            {BREM_FUZZ_DEPTHWISE, &brem_fuzz_network::depthwise, true, true},
            {BREM_FUZZ_TRANSPOSE_CONV, &brem_fuzz_network::transposed_conv, false, true},
            {BREM_FUZZ_MAX_POOL, &brem_fuzz_network::max_pool, false, true},
            {BREM_FUZZ_AVG_POOL, &brem_fuzz_network::avg_pool, false, true},
            {BREM_FUZZ_BINARY, &brem_fuzz_network::binary, false, true},
            {BREM_FUZZ_UNARY, &brem_fuzz_network::unary, false, true},
            {BREM_FUZZ_CLIP, &brem_fuzz_network::clip, false, true},
            {BREM_FUZZ_PRELU, &brem_fuzz_network::prelu, false, true},
            {BREM_FUZZ_BATCHNORM, &brem_fuzz_network::batchnorm, false, true},
            {BREM_FUZZ_SOFTMAX, &brem_fuzz_network::softmax, false, false},
            {BREM_FUZZ_REDUCE, &brem_fuzz_network::reduce, false, true},
            {BREM_FUZZ_ARG, &brem_fuzz_network::arg, false, false},
            {BREM_FUZZ_GATHER, &brem_fuzz_network::gather, false, false},
            {BREM_FUZZ_CAST, &brem_fuzz_network::cast, false, false},
            {BREM_FUZZ_CONVERT, &brem_fuzz_network::convert, false, true},
            {BREM_FUZZ_MATMUL, &brem_fuzz_network::matmul, false, true},
            {BREM_FUZZ_FULLY_CONNECTED, &brem_fuzz_network::fully_connected, false, true},
            {BREM_FUZZ_CONCAT, &brem_fuzz_network::concat, false, true},
            {BREM_FUZZ_RESHAPE, &brem_fuzz_network::reshape, false, false},
            {BREM_FUZZ_TRANSPOSE, &brem_fuzz_network::transpose, false, false},
            {BREM_FUZZ_RESIZE, &brem_fuzz_network::resize, true, true},
            {BREM_FUZZ_PAD, &brem_fuzz_network::pad, false, false},
            {BREM_FUZZ_SLICE, &brem_fuzz_network::slice, false, false},
        };
        static_assert(sizeof(kRows) / sizeof(kRows[0]) == BREM_FUZZ_KIND_COUNT, "one row per kind");
        return kRows;
    }

    // The PAD-heavy mix (BREM_FUZZ_MIX=pad): every second operation a PAD of
    // the tensor just made (behind reshapes, transposes, slices and
    // concatenations), cropping as well as padding, onto another grid; its
    // reshapes flatten to [1, C, 1, 1] and [1, 1, 1, N] as well (whose
    // transposes move dimensions of extent 1), a slice is of all of the
    // tensor one time in four, and each CONVERT is followed by an ADD of a
    // constant or of itself onto another grid.
    static bool pad_heavy() {
        static const bool heavy = [] {
            const char* mix = std::getenv("BREM_FUZZ_MIX");
            return mix != nullptr && std::string(mix) == "pad";
        }();
        return heavy;
    }

    void add_op(uint32_t k) {
        const uint8_t kind_byte = mIn.next();
        const kind_row& row =
            kind_table()[pad_heavy() && k % 2 == 1 ? BREM_FUZZ_PAD : kind_byte % BREM_FUZZ_KIND_COUNT];
        // Kind bytes 192-215: a layer that saturates and a reader of it.
        const bool saturating = kind_byte / BREM_FUZZ_KIND_COUNT == 8;
        // Kind bytes 168-191: a tensor read through a view and again later.
        const bool reread = kind_byte / BREM_FUZZ_KIND_COUNT == 7;
        // One time in eleven, every kind alike, the operation and the
        // results it makes have names of 200 characters.
        mLongNames = kind_byte / BREM_FUZZ_KIND_COUNT == 9;
        // Kind bytes 240-255 (the first 16 kinds): names holding control
        // bytes and multibyte characters.
        mOddNames = kind_byte / BREM_FUZZ_KIND_COUNT == 10;
        std::vector<size_t> usable;
        for (size_t i = 0; i < mSlots.size(); ++i) {
            if (mSlots[i].usable) usable.push_back(i);
        }
        const size_t source = usable[usable.size() - 1 - mIn.next() % usable.size()];
        const std::string name = "op" + std::to_string(k);
        const site s{name_of(name), source, mSlots[source].t.dims, mSlots[source].t};
        const size_t before = mOps.size();
        if (saturating) {
            saturating_pair(row, s);
        } else if (reread) {
            view_then_reread(row, s);
        } else {
            build_or_relu(row, s);
        }
        const uint8_t last = mIn.next();
        if (last % 2 == 1 && mOps.size() > before) {
            mSlots.back().also_output = true;
        }
        if (last / 2 == 127 && mOps.size() > before) {
            odd_record(mIn.next());
        }
        mLongNames = false;
        mOddNames = false;
    }

    // The operation of `row` at `s`, or a ReLU where it does not fit; false
    // for the ReLU.
    bool build_or_relu(const kind_row& row, const site& s) {
        if ((row.planar && s.d.size() != 4) || !(this->*row.build)(s)) {
            emit(host_op(BREM_ADAPTOR_OP_RELU, s.name).input(read(s.source)), result(s.in, s.d));
            return false;
        }
        return true;
    }

    // ---- What calibrated models hold

    // The layers that read a saturating layer's result, by bits 3-5 of the
    // pair's byte; the name a run counts them by.
    struct reader_row {
        brem_fuzz_op_kind kind;
        const char* name;
    };
    static constexpr reader_row kReaders[] = {
        {BREM_FUZZ_BATCHNORM, "batch norm"}, {BREM_FUZZ_PRELU, "PReLU"},       {BREM_FUZZ_UNARY, "activation"},
        {BREM_FUZZ_CLIP, "clip"},            {BREM_FUZZ_MAX_POOL, "max pool"}, {BREM_FUZZ_AVG_POOL, "average pool"},
        {BREM_FUZZ_BINARY, "element-wise"},  {BREM_FUZZ_MATMUL, "MATMUL"},
    };
    // How much finer than the usual grid a saturating layer's step is, by
    // bits 0-2 of the pair's byte: the values of a convolution of the
    // usual weights reach about a tenth of the usual range, so from 4 on most
    // elements of one saturate, and at 32 nearly all.
    static constexpr float kNarrowings[] = {2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 12.0f, 16.0f, 32.0f};
    // Its zero point's move in stored steps, by bits 6-7: none, a quarter
    // of the range up (more room below zero) or down (more above).
    static constexpr int32_t kZeroShifts[] = {0, 64, -64, 0};

    // A byte of its own (after the source's) makes the operation of `row`
    // (its own bytes as its kind reads them) a layer whose result's record
    // is narrower than its values, so that it saturates on it (a kind whose
    // result keeps its source's record in a calibrated model, a shape
    // operation or a softmax, becomes a ReLU); then the reader that byte
    // picks reads that result (its bytes as its kind reads them; a ReLU
    // where it does not fit, counted as an activation). A fixed-point
    // result is counted by the reader's name and its type.
    void saturating_pair(const kind_row& row, const site& s) {
        const uint8_t pair = mIn.next();
        mNarrowing = narrowing{kNarrowings[pair % 8], kZeroShifts[pair / 64]};
        if (row.own_record) {
            build_or_relu(row, s);
        } else {
            emit(host_op(BREM_ADAPTOR_OP_RELU, s.name).input(read(s.source)), result(s.in, s.d));
        }
        mNarrowing = narrowing{};
        const size_t layer = mSlots.size() - 1;
        const host_tensor made = mSlots[layer].t;
        if (!mSlots[layer].usable) {
            return;
        }
        const reader_row& reader = kReaders[pair / 8 % 8];
        const site reading{s.name + "_reader", layer, made.dims, made};
        const bool built = build_or_relu(kind_table()[reader.kind], reading);
        if (is_fixed(made.data_type) && made.quant.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
            mSaturatingKinds.insert(std::string(built ? reader.name : "activation") + ", " +
                                    type_name(made.data_type));
        }
    }

    // ---- A tensor read through a view and again later

    // A strided slice of all of the source (it becomes a NOP sharing the
    // source's bytes), the operation of `row` (its bytes as its kind reads
    // them) on that view, then, by a byte of its own, a layer that reads the
    // source itself again and writes a buffer of its own: a concatenation of
    // the result and the source, in either order, on the axis where their
    // shapes differ (any axis where they agree), or, where they cannot
    // join, the operation of `row` on the source; half of the time a second
    // round follows on the first one's last result, so that the shape also
    // comes in chains.
    void view_then_reread(const kind_row& row, const site& s) {
        size_t source = s.source;
        const uint8_t form = mIn.next();
        for (uint32_t round = 0; round < 1 + form / 128; ++round) {
            if (!mSlots[source].usable) {
                return;
            }
            const host_tensor in = mSlots[source].t;
            std::vector<int32_t> whole;
            for (uint32_t d : in.dims) whole.insert(whole.end(), {0, static_cast<int32_t>(d), 1});
            const std::string name = s.name + "_r" + std::to_string(round);
            emit(host_op(BREM_ADAPTOR_OP_STRIDED_SLICE, name + "_view")
                     .input(read(source))
                     .property(brem_test::int_property(0, whole)),
                 same_record(in));
            const size_t view = mSlots.size() - 1;
            build_or_relu(row, site{name, view, in.dims, mSlots[view].t});
            const size_t made = mSlots.size() - 1;
            const site again{name + "_again", source, in.dims, in};
            const bool beside =
                form / 2 % 4 != 0 && mSlots[made].usable && reread_beside(made, source, form, again);
            if (!beside) {
                build_or_relu(row, again);
            }
            mRereadKinds.insert(std::string(beside ? "beside a concatenation, " : "in a chain, ") +
                                type_name(in.data_type));
            source = mSlots.size() - 1;
        }
    }

    // A concatenation of `made` and `source` (`source` first on odd `form`)
    // on the one axis where their shapes differ, or on the axis `form` picks
    // where they agree; false where they cannot join.
    bool reread_beside(size_t made, size_t source, uint8_t form, const site& s) {
        const host_tensor& a = mSlots[made].t;
        const host_tensor& b = mSlots[source].t;
        if (a.dims.size() != b.dims.size() || a.data_type != b.data_type || a.dims.size() < 2) {
            return false;
        }
        std::vector<size_t> differing;
        for (size_t i = 0; i < a.dims.size(); ++i) {
            if (a.dims[i] != b.dims[i]) differing.push_back(i);
        }
        if (differing.size() > 1) {
            return false;
        }
        const size_t axis = differing.empty() ? 1 + form / 8 % (a.dims.size() - 1) : differing.front();
        dims_t out = a.dims;
        out[axis] += b.dims[axis];
        host_op op(BREM_ADAPTOR_OP_CONCAT, s.name);
        if (form % 2 == 1) {
            op.input(read(source)).input(read(made));
        } else {
            op.input(read(made)).input(read(source));
        }
        op.property(brem_test::int_property(0, {static_cast<int32_t>(axis)}));
        emit(std::move(op), result(s.in, out));
        return true;
    }

    // A tensor of its own on `like`'s type, dims and record.
    host_tensor same_record(const host_tensor& like) {
        host_tensor t = like;
        t.id = ++mLastId;
        t.name = name_of("t" + std::to_string(t.id));
        t.bytes.clear();
        t.storage = BREM_ADAPTOR_STORAGE_TYPE_NONE;
        return t;
    }

    // ---- Records no framework writes

    // The newest operation's first input that an earlier operation computed
    // (or a graph input), or null.
    host_tensor* computed_input() {
        for (host_tensor& t : mOps.back().inputs) {
            for (const slot& s : mSlots) {
                if (s.t.id == t.id) return &t;
            }
        }
        return nullptr;
    }

    // The constant `id`, in every operation that reads it so far and in its
    // later reuses, stored inline (one element) instead of behind a pointer.
    void store_inline(uint32_t id) {
        for (host_op& op : mOps) {
            for (host_tensor& t : op.inputs) {
                if (t.id == id) t.storage = BREM_ADAPTOR_STORAGE_TYPE_VALUE;
            }
        }
        for (auto& entry : mConstants) {
            if (entry.second.id == id) entry.second.storage = BREM_ADAPTOR_STORAGE_TYPE_VALUE;
        }
    }

    // What `pick` makes of the newest operation's records: its own copy of
    // a computed operand differing from what the producer declared (0 data
    // type, 1 shape, 2 scale, 3 offset); its result's fixed-point record
    // holding what the type cannot (4 offset 300, 5 offset INT32_MIN, 6 a
    // bitwidth twice the type's, 7 half of it); 8 a one-element constant
    // operand stored inline; 9 its result given data (all of its bytes, or
    // none through a pointer); 10 its result's rank -1 or INT32_MIN, its
    // dimensions kept; 11 its property count with the top bit set or
    // 0x7FFFFFFF (above every operation's largest). Where the
    // operation has no such tensor, nothing.
    void odd_record(uint8_t pick) {
        const uint32_t what = pick % 12;
        if (what == 10) {
            mOps.back().outputs[0].rank = pick / 12 % 2 == 0 ? -1 : std::numeric_limits<int32_t>::min();
            mSlots.back().t = mOps.back().outputs[0];
            return;
        }
        if (what == 11) {
            const int64_t given = static_cast<int64_t>(mOps.back().properties.size());
            mOps.back().property_count = pick / 12 % 2 == 0 ? int64_t{0x80000000} | given : int64_t{0x7FFFFFFF};
            return;
        }
        if (what == 9) {
            host_tensor& out = mOps.back().outputs[0];
            out.storage = BREM_ADAPTOR_STORAGE_TYPE_RAW;
            out.bytes.assign(pick / 10 % 2 == 0 ? count_of(out.dims) * element_size(out.data_type) : 0, 0x11);
            return;
        }
        if (what < 4) {
            host_tensor* t = computed_input();
            if (t == nullptr) return;
            const bool per_tensor = t->quant.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET;
            if (what == 0) {
                size_t i = 0;
                while (i < 4 && kActivationTypes[i] != t->data_type) ++i;
                const int32_t type = kActivationTypes[(i + 1 + pick / 9 % 3) % 4];
                t->data_type = type;
                t->quant.encoding = -1;
                t->channels.clear();
                if (const grid* g = grid_of(kPlainGrids, type)) t->per_tensor(g->scale, g->offset, g->bits);
            } else if (what == 1) {
                t->dims.back() += 1;
            } else if (what == 2 && per_tensor) {
                t->quant.u.scaleOffsetEncoding.scale *= 2.0f;
            } else if (what == 3 && per_tensor) {
                t->quant.u.scaleOffsetEncoding.offset += 1;
            }
            return;
        }
        if (what < 8) {
            host_tensor& out = mOps.back().outputs[0];
            const grid* g = grid_of(kPlainGrids, out.data_type);
            if (g == nullptr || out.quant.encoding != BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) return;
            BremAdaptor_ScaleOffset_t& e = out.quant.u.scaleOffsetEncoding;
            const int32_t width = g->bits;
            if (what == 4) e.offset = 300;
            if (what == 5) e.offset = std::numeric_limits<int32_t>::min();
            if (what == 6) e.bitwidth = 2 * width;
            if (what == 7) e.bitwidth = width / 2;
            mSlots.back().t = out;
            return;
        }
        for (const host_tensor& t : mOps.back().inputs) {
            if (t.storage == BREM_ADAPTOR_STORAGE_TYPE_RAW && count_of(t.dims) == 1) {
                store_inline(t.id);
                return;
            }
        }
    }

    // Adds the operation with `out` as its output and a slot for it.
    void emit(host_op op, const host_tensor& out, bool validate = true, bool usable = true) {
        op.output(out);
        mOps.push_back(std::move(op));
        mValidate.push_back(validate);
        push_slot(out, false, usable);
    }

    // ---- Windows

    // Output extent of a window: floor, or ceil where asked (a last window
    // starting past the input and its leading pad is dropped).
    static uint32_t window_out(uint32_t size, uint32_t before, uint32_t after, uint32_t extent, uint32_t stride,
                               bool ceil = false) {
        const uint32_t padded = size + before + after;
        if (padded < extent) {
            return 0;
        }
        uint32_t out = (padded - extent + (ceil ? stride - 1 : 0)) / stride + 1;
        if (ceil && (out - 1) * stride >= size + before) {
            --out;
        }
        return out;
    }

    struct window {
        uint32_t kh, kw, sh, sw, dh = 1, dw = 1;
        uint32_t pads[4];  // top, bottom, left, right
        std::vector<int32_t> stride() const { return {int32_t(sh), int32_t(sw)}; }
        std::vector<int32_t> pad_list() const {
            return {int32_t(pads[0]), int32_t(pads[1]), int32_t(pads[2]), int32_t(pads[3])};
        }
    };

    // Kernel 1 .. max_kernel, strides 1 .. max_stride, each pad 0 .. 2
    // (below the kernel where `pad_below_kernel`), dilations 1 .. 2 when
    // `dilated`.
    window read_window(uint32_t max_kernel, uint32_t max_stride, bool pad_below_kernel, bool dilated) {
        window w;
        w.kh = 1 + mIn.next() % max_kernel;
        w.kw = 1 + mIn.next() % max_kernel;
        const uint8_t strides = mIn.next();
        w.sh = 1 + strides % max_stride;
        w.sw = 1 + strides / 16 % max_stride;
        const uint8_t pads = mIn.next();
        for (int i = 0; i < 4; ++i) {
            const uint32_t limit = pad_below_kernel ? (i < 2 ? w.kh : w.kw) : 3;
            w.pads[i] = (pads >> (2 * i)) % 4 % std::min<uint32_t>(limit, 3);
        }
        if (dilated) {
            const uint8_t dilation = mIn.next();
            w.dh = 1 + dilation % 2;
            w.dw = 1 + dilation / 2 % 2;
        }
        return w;
    }

    // Output plane of a convolution of the source under `w`; an extent 0
    // where the window does not fit.
    static std::pair<uint32_t, uint32_t> conv_plane(const site& s, const window& w) {
        return {window_out(s.d[1], w.pads[0], w.pads[1], w.dh * (w.kh - 1) + 1, w.sh),
                window_out(s.d[2], w.pads[2], w.pads[3], w.dw * (w.kw - 1) + 1, w.sw)};
    }

    // An operation of the convolution family reading the source, a weight
    // of `dims` (per channel along its last axis where its byte says) and,
    // where asked, a bias per output channel (its record as `how` says);
    // stride and pads set.
    host_op weighted_op(BremAdaptor_OpType_t code, const site& s, const window& w, const dims_t& dims,
                        bool with_bias, bias_record how = bias_record::proper) {
        host_op op(code, s.name);
        const host_tensor wt = weight(s.in, dims, mIn.next(), record::last_axis);
        op.input(read(s.source)).input(wt);
        if (with_bias) {
            op.input(bias(s.in, wt, dims.back(), how));
        }
        op.property(brem_test::int_property(0, w.stride())).property(brem_test::int_property(1, w.pad_list()));
        return op;
    }

    bool conv(const site& s) {
        const window w = read_window(4, 3, false, true);
        const uint32_t c = s.d[3];
        const uint32_t filters = 1 + mIn.next() % 16;
        // Groups: one, or (one time in four) a common divisor of the input
        // channels and the filters.
        std::vector<uint32_t> divisors;
        for (uint32_t g = 1; g <= std::min(c, filters); ++g) {
            if (c % g == 0 && filters % g == 0) divisors.push_back(g);
        }
        const uint8_t group_byte = mIn.next();
        const uint32_t group = group_byte % 4 == 3 ? divisors[group_byte / 4 % divisors.size()] : 1;
        const auto [oh, ow] = conv_plane(s, w);
        const uint8_t extras = mIn.next();
        if (oh == 0 || ow == 0) {
            return false;
        }
        const bias_record how = read_bias_record(extras);
        host_op op = weighted_op(BREM_ADAPTOR_OP_CONV2D, s, w, {w.kh, w.kw, c / group, filters},
                                 extras % 4 != 0 || how != bias_record::proper, how);
        if (group > 1 || extras / 4 % 2 == 1) {
            op.property(brem_test::int_property(2, {static_cast<int32_t>(group)}));
        }
        // Without a dilation list the host means no dilation.
        if (w.dh != 1 || w.dw != 1 || extras / 8 % 2 == 1) {
            op.property(brem_test::int_property(3, {int32_t(w.dh), int32_t(w.dw)}));
        }
        emit(std::move(op), result(s.in, {1, oh, ow, filters}));
        return true;
    }

    bool depthwise(const site& s) {
        const window w = read_window(4, 3, false, true);
        const uint32_t multiplier = 1 + mIn.next() % 3;
        const uint32_t channels = s.d[3] * multiplier;
        const auto [oh, ow] = conv_plane(s, w);
        const uint8_t extras = mIn.next();
        if (oh == 0 || ow == 0) {
            return false;
        }
        const bias_record how = read_bias_record(extras);
        host_op op = weighted_op(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, s, w, {w.kh, w.kw, 1, channels},
                                 extras % 4 != 0 || how != bias_record::proper, how);
        op.property(brem_test::int_property(3, {int32_t(w.dh), int32_t(w.dw)}));
        emit(std::move(op), result(s.in, {1, oh, ow, channels}));
        return true;
    }

    // One time in sixteen (bits 4-7 of the filters byte set) in groups: the
    // largest common divisor of the input channels and the filters, the
    // filters made a multiple of the channels where that is 1; the weight
    // then holds a group's input channels, as a convolution's does.
    // One time in eight (bit 3 of the filters byte and bits 6-7 of the
    // extras set) a byte of its own gives each axis an output padding that
    // is negative (an end crop, or more than the output holds) or not below
    // the stride.
    bool transposed_conv(const site& s) {
        static constexpr int32_t kOddPadding[] = {-1, -2, -5, -8, 1, 2, 3, 0};
        if (s.d.size() == 3) {
            return transposed_conv_1d(s);
        }
        if (s.d.size() != 4) {
            return false;
        }
        const window w = read_window(3, 2, true, false);
        const uint8_t extra = mIn.next();
        // Output padding below the stride.
        int32_t oph = static_cast<int32_t>(extra % w.sh), opw = static_cast<int32_t>(extra / 4 % w.sw);
        const uint8_t filters_byte = mIn.next();
        if (filters_byte / 8 % 2 == 1 && extra / 64 == 3) {
            const uint8_t odd = mIn.next();
            oph = kOddPadding[odd % 8];
            opw = kOddPadding[odd / 8 % 8];
        }
        uint32_t filters = 1 + filters_byte % 8;
        const uint32_t c = s.d[3];
        uint32_t group = 1;
        if (filters_byte / 16 == 15 && c > 1) {
            group = std::gcd(c, filters);
            if (group == 1) {
                filters *= c;
                group = c;
            }
        }
        const int64_t oh = int64_t(w.sh) * (s.d[1] - 1) + w.kh - w.pads[0] - w.pads[1] + oph;
        const int64_t ow = int64_t(w.sw) * (s.d[2] - 1) + w.kw - w.pads[2] - w.pads[3] + opw;
        if (oh < 1 || ow < 1) {
            return false;
        }
        host_op op = weighted_op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, s, w, {w.kh, w.kw, c / group, filters},
                                 extra / 16 % 4 != 0);
        if (group > 1) {
            op.property(brem_test::int_property(2, {static_cast<int32_t>(group)}));
        }
        if (oph != 0 || opw != 0 || extra / 64 % 2 == 1) {
            op.property(brem_test::int_property(3, {oph, opw}));
        }
        emit(std::move(op), result(s.in, {1, uint32_t(oh), uint32_t(ow), filters}));
        return true;
    }

    // A transposed convolution of a [1, W, C] tensor: one spatial axis,
    // whose kernel, stride, pads and output padding (one entry, given now
    // and then) are read as the planar form's first axis.
    bool transposed_conv_1d(const site& s) {
        const window w = read_window(3, 2, true, false);
        const uint8_t extra = mIn.next();
        const int32_t output_padding = static_cast<int32_t>(extra % w.sh);
        const uint32_t filters = 1 + mIn.next() % 8;
        const int64_t ow = int64_t(w.sh) * (s.d[1] - 1) + w.kh - w.pads[0] - w.pads[1] + output_padding;
        if (ow < 1) {
            return false;
        }
        host_op op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, s.name);
        const host_tensor wt = weight(s.in, {w.kh, s.d[2], filters}, mIn.next(), record::last_axis);
        op.input(read(s.source)).input(wt);
        if (extra / 16 % 4 != 0) {
            op.input(bias(s.in, wt, filters));
        }
        op.property(brem_test::int_property(0, {int32_t(w.sh)}))
            .property(brem_test::int_property(1, {int32_t(w.pads[0]), int32_t(w.pads[1])}));
        if (output_padding != 0 || extra / 64 % 2 == 1) {
            op.property(brem_test::int_property(3, {output_padding}));
        }
        emit(std::move(op), result(s.in, {1, uint32_t(ow), filters}));
        return true;
    }

    // One time in eight (bits 5-7 of the flags set) a byte of its own puts
    // an average pool's windows in the padding (pads_in_padding) and says
    // whether the padding counts (bit 0), in floor mode.
    bool pool(const site& s, BremAdaptor_OpType_t code, uint32_t ceil_key) {
        if (s.d.size() == 3) {
            return pool_1d(s, code);
        }
        if (s.d.size() != 4) {
            return false;
        }
        window w = read_window(3, 2, true, false);
        const uint8_t flags = mIn.next();
        const bool in_padding = code == BREM_ADAPTOR_OP_AVG_POOL && flags / 32 == 7;
        const uint8_t padding = in_padding ? mIn.next() : 0;
        if (in_padding) {
            pads_in_padding(w, padding / 2 % 4);
        }
        const bool ceil = !in_padding && flags % 4 == 1;
        const uint32_t oh = window_out(s.d[1], w.pads[0], w.pads[1], w.kh, w.sh, ceil);
        const uint32_t ow = window_out(s.d[2], w.pads[2], w.pads[3], w.kw, w.sw, ceil);
        if (oh == 0 || ow == 0) {
            return false;
        }
        host_op op(code, s.name);
        op.input(read(s.source))
            .property(brem_test::int_property(0, {int32_t(w.kh), int32_t(w.kw)}))
            .property(brem_test::int_property(1, w.stride()))
            .property(brem_test::int_property(2, w.pad_list()));
        if (in_padding) {
            op.property(bool_property(3, padding % 2 == 1));
        } else if (code == BREM_ADAPTOR_OP_AVG_POOL && flags / 4 % 3 != 0) {
            op.property(bool_property(3, flags / 4 % 3 == 1));
        }
        if (ceil || flags / 16 % 2 == 1) {
            op.property(bool_property(ceil_key, ceil));
        }
        // Ceil mode is refused by the validator: a host hands it to add_node.
        emit(std::move(op), result(s.in, {1, oh, ow, s.d[3]}), !ceil);
        return true;
    }
    // A pool of a [1, W, C] tensor: one spatial axis, whose window, stride
    // and pads are read as a planar pool's first axis; an average pool says
    // whether its padding counts now and then.
    bool pool_1d(const site& s, BremAdaptor_OpType_t code) {
        const window w = read_window(3, 2, true, false);
        const uint8_t flags = mIn.next();
        const uint32_t ow = window_out(s.d[1], w.pads[0], w.pads[1], w.kh, w.sh);
        if (ow == 0) {
            return false;
        }
        host_op op(code, s.name);
        op.input(read(s.source))
            .property(brem_test::int_property(0, {int32_t(w.kh)}))
            .property(brem_test::int_property(1, {int32_t(w.sh)}))
            .property(brem_test::int_property(2, {int32_t(w.pads[0]), int32_t(w.pads[1])}));
        if (code == BREM_ADAPTOR_OP_AVG_POOL && flags / 4 % 3 != 0) {
            op.property(bool_property(3, flags / 4 % 3 == 1));
        }
        emit(std::move(op), result(s.in, {1, ow, s.d[2]}));
        return true;
    }

    // Pads by `form`: each the kernel's extent on its axis (at stride 1 the
    // first and last windows lie wholly in the padding), the same before
    // and none after, one less than the extent (windows partly in it), one
    // more (at stride 1 two windows at each edge wholly in it).
    static void pads_in_padding(window& w, uint32_t form) {
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t extent = i < 2 ? w.kh : w.kw;
            const uint32_t pads[] = {extent, i % 2 == 0 ? extent : 0, extent - 1, extent + 1};
            w.pads[i] = pads[form];
        }
    }

    bool max_pool(const site& s) { return pool(s, BREM_ADAPTOR_OP_MAX_POOL, 3); }
    bool avg_pool(const site& s) { return pool(s, BREM_ADAPTOR_OP_AVG_POOL, 4); }

    static brem_test::host_property bool_property(uint32_t key, bool value) {
        return {key, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {static_cast<uint8_t>(value)})};
    }

    // ---- Element-wise

    bool binary(const site& s) {
        static constexpr BremAdaptor_OpType_t kCodes[] = {BREM_ADAPTOR_OP_ADD,     BREM_ADAPTOR_OP_SUBTRACT,
                                                          BREM_ADAPTOR_OP_MULTIPLY, BREM_ADAPTOR_OP_DIVIDE,
                                                          BREM_ADAPTOR_OP_MAXIMUM,  BREM_ADAPTOR_OP_MINIMUM};
        const BremAdaptor_OpType_t code = kCodes[mIn.next() % 6];
        const uint8_t pick = mIn.next();
        const uint8_t record_byte = mIn.next();
        const uint8_t order = mIn.next();
        const sign divisor = code == BREM_ADAPTOR_OP_DIVIDE ? sign::positive : sign::any;
        // One time in eight on a [1, H, W, C] map (bits 5-7 of the order
        // byte set): a per-channel gate and the map, in either order.
        if (s.d.size() == 4 && order / 32 == 7) {
            return gated(s, code, pick, record_byte, order % 2 == 1);
        }
        // Second operand: an activation of the same dims, a constant of the
        // same dims, or a constant of lower rank that broadcasts (the last
        // dimension, the last two, a single value); one time in eight of the
        // constants (pick / 5 % 8 == 7) an operand of any rank that
        // broadcasts with the source (other_rank_operand).
        const bool other_rank = pick % 5 != 0 && pick / 5 % 8 == 7;
        host_tensor second;
        const dims_t& d = s.d;
        switch (other_rank ? 5 : pick % 5) {
        case 0:
            second = read(same_dims_partner(s.source, pick / 5));
            if (divisor == sign::positive) {
                return false;  // dividing by an activation that crosses zero has no meaning to keep
            }
            break;
        case 1:
            second = operand_constant(s.in, d, record_byte, divisor);
            break;
        case 2:
            second = operand_constant(s.in, {d.back()}, record_byte, divisor);
            break;
        case 3:
            second = operand_constant(s.in, dims_t(d.end() - std::min<size_t>(2, d.size()), d.end()), record_byte,
                                      divisor);
            break;
        case 4:
            second = operand_constant(s.in, {1}, record_byte, divisor);
            break;
        default:
            second = other_rank_operand(s, record_byte, divisor);
            break;
        }
        // A single value stored inline one time in eight (bits 3-5 of its
        // record byte set).
        const bool inline_value = !other_rank && pick % 5 == 4 && record_byte / 8 % 8 == 7;
        host_op op(code, s.name);
        const host_tensor first = read(s.source);
        // The constant first, the host's order kept by a difference
        // (c - x); a quotient's divisor stays the constant.
        const bool swap = order % 2 == 1 && code != BREM_ADAPTOR_OP_DIVIDE;
        op.input(swap ? second : first).input(swap ? first : second);
        const bool sum_or_product = code == BREM_ADAPTOR_OP_ADD || code == BREM_ADAPTOR_OP_MULTIPLY;
        if ((code == BREM_ADAPTOR_OP_MAXIMUM || code == BREM_ADAPTOR_OP_MINIMUM) && order / 2 % 2 == 1) {
            op.input(read(same_dims_partner(s.source, order / 4)));
        } else if (sum_or_product && order / 2 % 8 == 7) {
            // A third operand of a sum or product one time in eight (bits
            // 1-3 of the order byte set).
            op.input(read(same_dims_partner(s.source, order / 16)));
        }
        // One time in sixteen (a pick of 240 or more) a sum, difference or
        // quotient onto a finer grid than its operands'.
        const bool finer = pick >= 240 && (code == BREM_ADAPTOR_OP_ADD || code == BREM_ADAPTOR_OP_SUBTRACT ||
                                           code == BREM_ADAPTOR_OP_DIVIDE);
        const dims_t out = broadcast(d, second.dims);
        emit(std::move(op), finer ? finer_result(s.in, out) : result(s.in, out));
        if (inline_value) {
            store_inline(second.id);
        }
        return true;
    }

    // A per-channel gate g [1, 1, 1, C] and the source map x, combined by
    // `code` as squeeze-excite blocks and broadcasting pairs are written:
    // op(g, x) where `gate_first`, op(x, g) otherwise (a difference and a
    // quotient in that order too). The gate by the pick: 0 the map pooled
    // over its whole plane and a 1 x 1 convolution of it (3: with a SIGMOID
    // behind, the usual gate), 1 a constant, 2 a graph input of its own. A
    // quotient divides by a positive constant gate only.
    bool gated(const site& s, BremAdaptor_OpType_t code, uint8_t pick, uint8_t record_byte, bool gate_first) {
        const uint32_t channels = s.d[3];
        const dims_t gate_dims{1, 1, 1, channels};
        const uint32_t form = pick % 3;
        if (code == BREM_ADAPTOR_OP_DIVIDE && (gate_first || form != 1)) {
            return false;
        }
        host_tensor gate;
        if (form == 0) {
            const int32_t h = static_cast<int32_t>(s.d[1]);
            const int32_t w = static_cast<int32_t>(s.d[2]);
            host_op pool(BREM_ADAPTOR_OP_AVG_POOL, s.name + "_squeeze");
            pool.input(read(s.source))
                .property(brem_test::int_property(0, {h, w}))
                .property(brem_test::int_property(1, {h, w}));
            emit(std::move(pool), result(s.in, gate_dims));
            const host_tensor pooled = read(mSlots.size() - 1);
            const host_tensor wt = weight(s.in, {1, 1, channels, channels}, mIn.next(), record::last_axis);
            host_op excite(BREM_ADAPTOR_OP_CONV2D, s.name + "_excite");
            excite.input(pooled)
                .input(wt)
                .input(bias(s.in, wt, channels))
                .property(brem_test::int_property(0, {1, 1}))
                .property(brem_test::int_property(1, {0, 0, 0, 0}));
            emit(std::move(excite), result(s.in, gate_dims));
            if (pick / 3 % 2 == 1) {
                emit(host_op(BREM_ADAPTOR_OP_SIGMOID, s.name + "_gate").input(read(mSlots.size() - 1)),
                     result(s.in, gate_dims, range::unit));
            }
            gate = read(mSlots.size() - 1);
        } else if (form == 1) {
            gate = operand_constant(s.in, gate_dims, record_byte,
                                    code == BREM_ADAPTOR_OP_DIVIDE ? sign::positive : sign::any);
        } else {
            gate = activation(s.in.data_type, gate_dims);
            mOps.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "input_" + gate.name).output(gate));
            mValidate.push_back(true);
        }
        const host_tensor map = read(s.source);
        host_op op(code, s.name);
        op.input(gate_first ? gate : map).input(gate_first ? map : gate);
        emit(std::move(op), result(s.in, s.d));
        return true;
    }

    // Whether dims `a` and `b` broadcast: aligned from their last axes, each
    // pair equal or one of them 1.
    static bool broadcasts(const dims_t& a, const dims_t& b) {
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
            const uint32_t x = a[a.size() - 1 - i], y = b[b.size() - 1 - i];
            if (x != y && x != 1 && y != 1) return false;
        }
        return true;
    }
    // The dims of an element-wise result of operands `a` and `b` that
    // broadcast: the larger rank, the larger extent of each aligned pair.
    static dims_t broadcast(const dims_t& a, const dims_t& b) {
        dims_t out = a.size() >= b.size() ? a : b;
        const dims_t& other = a.size() >= b.size() ? b : a;
        for (size_t i = 0; i < other.size(); ++i) {
            uint32_t& o = out[out.size() - 1 - i];
            o = std::max(o, other[other.size() - 1 - i]);
        }
        return out;
    }

    // Two bytes of its own give an element-wise operand that broadcasts with
    // the source: an activation of another rank where one is (bit 0 of the
    // second byte after a rank pick; not for a divisor), else a constant of
    // rank 1-5 whose axes, aligned from the last, are the source's or (a set
    // bit of the first byte) 1, axes past the source's rank 1: [1, 1] into a
    // 4-D map, [1, 1, 1, 1] with a [1, 1, 1] source.
    host_tensor other_rank_operand(const site& s, uint8_t record_byte, sign divisor) {
        const uint8_t ones = mIn.next();
        const uint8_t shape = mIn.next();
        if (shape / 5 % 2 == 1 && divisor == sign::any) {
            const size_t other = partner(s.source, ones, [&](const host_tensor& t) {
                return t.data_type == s.in.data_type && t.dims.size() != s.d.size() && broadcasts(t.dims, s.d);
            });
            if (other != s.source) return read(other);
        }
        const size_t rank = 1 + shape % 5;
        dims_t dims(rank, 1);
        for (size_t i = 0; i < std::min(rank, s.d.size()); ++i) {
            if (((ones >> i) & 1) == 0) dims[rank - 1 - i] = s.d[s.d.size() - 1 - i];
        }
        return operand_constant(s.in, dims, record_byte, divisor);
    }

    bool unary(const site& s) {
        struct unary_row {
            BremAdaptor_OpType_t code;
            range out;
        };
        static constexpr unary_row kRows[] = {
            {BREM_ADAPTOR_OP_RELU, range::plain},  {BREM_ADAPTOR_OP_SIGMOID, range::unit},
            {BREM_ADAPTOR_OP_TANH, range::plain},  {BREM_ADAPTOR_OP_EXP, range::plain},
            {BREM_ADAPTOR_OP_LOG, range::plain},   {BREM_ADAPTOR_OP_SQRT, range::plain},
            {BREM_ADAPTOR_OP_GELU, range::plain},  {BREM_ADAPTOR_OP_HARD_SWISH, range::plain},
        };
        const uint8_t code = mIn.next();
        const unary_row& row = kRows[code % (sizeof(kRows) / sizeof(kRows[0]))];
        // One time in thirty-two (bits 3-7 set) a cycle.
        if (code / 8 == 31) {
            cycle(s, row.code, row.out);
            return true;
        }
        emit(host_op(row.code, s.name).input(read(s.source)), result(s.in, s.d, row.out));
        return true;
    }

    // A byte of its own picks a cycle: the unary operation reading its own
    // result (and not the source), the sum of the source and its own result,
    // or the sum of the source and the unary operation's result, the unary
    // operation reading the sum: two operations feeding each other. The
    // result read by itself is not counted as read: it is a graph output.
    void cycle(const site& s, BremAdaptor_OpType_t code, range r) {
        const uint8_t form = mIn.next() % 3;
        if (form == 0) {
            const host_tensor out = result(s.in, s.d, r);
            emit(host_op(code, s.name).input(out), out);
            return;
        }
        if (form == 1) {
            const host_tensor out = result(s.in, s.d);
            emit(host_op(BREM_ADAPTOR_OP_ADD, s.name).input(read(s.source)).input(out), out);
            return;
        }
        const host_tensor back = result(s.in, s.d, r);
        emit(host_op(BREM_ADAPTOR_OP_ADD, s.name).input(read(s.source)).input(back), result(s.in, s.d));
        emit(host_op(code, s.name + "_back").input(read(mSlots.size() - 1)), back);
    }

    static constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    static constexpr float kInf = std::numeric_limits<float>::infinity();

    // Bounds: either, both or none of a few ordinary ones; one time in eight
    // (bits 5-7 set) a byte of its own picks a pair no framework writes
    // (crossed, not numbers, infinite) and which of the two are given.
    bool clip(const site& s) {
        static constexpr float kLows[] = {-1.0f, -0.5f, 0.0f, 0.25f};
        static constexpr float kHighs[] = {0.5f, 1.0f, 6.0f, 2.0f};
        static constexpr float kOddBounds[][2] = {{1.0f, -1.0f}, {kNaN, 1.0f},  {-1.0f, kNaN}, {-kInf, 6.0f},
                                                  {0.0f, kInf},  {-kInf, kInf}, {kInf, -kInf}, {kNaN, kNaN}};
        const uint8_t b = mIn.next();
        host_op op(BREM_ADAPTOR_OP_CLIP, s.name);
        op.input(read(s.source));
        if (b / 32 == 7) {
            const uint8_t odd = mIn.next();
            const float* bounds = kOddBounds[odd % 8];
            const uint32_t given = odd / 8 % 3;  // both, the minimum only, the maximum only
            if (given != 2) op.property(brem_test::float_property(0, {bounds[0]}));
            if (given != 1) op.property(brem_test::float_property(1, {bounds[1]}));
        } else {
            if (b % 2 == 1) op.property(brem_test::float_property(0, {kLows[b / 4 % 4]}));
            if (b / 2 % 2 == 1) op.property(brem_test::float_property(1, {kHighs[b / 16 % 4]}));
        }
        emit(std::move(op), result(s.in, s.d));
        return true;
    }

    bool prelu(const site& s) {
        const uint8_t b = mIn.next();
        const uint32_t c = s.d.back();
        const dims_t forms[] = {{c}, {1}, s.d};
        dims_t slopes = forms[b % 3];
        if (b % 3 == 2 && s.d.size() == 4) {
            slopes = {1, 1, 1, c};
        }
        host_op op(BREM_ADAPTOR_OP_PRELU, s.name);
        // One time in fourteen a byte of its own makes the slopes FLOAT32
        // with one of them not a number or infinite.
        op.input(read(s.source))
            .input(b / 18 % 8 == 7 ? non_finite_constant(slopes, mIn.next()) : operand_constant(s.in, slopes, b / 3));
        emit(std::move(op), result(s.in, s.d));
        return true;
    }

    // A FLOAT32 constant of ordinary values (positive ones: a variance reads
    // it too) but one, not a number or plus or minus infinity, at an element
    // and with a value picked by `pick`.
    host_tensor non_finite_constant(const dims_t& dims, uint8_t pick) {
        static constexpr float kValues[] = {kNaN, kInf, -kInf};
        const uint32_t id = ++mLastId;
        host_tensor t(id, "c" + std::to_string(id), kFloat, dims);
        std::vector<float> values(count_of(dims), 0.5f);
        values[pick / 4 % values.size()] = kValues[pick % 3];
        t.constant(values);
        return t;
    }

    // Whether an operation of `code` made the tensor of slot `i`.
    bool made_by(size_t i, std::initializer_list<BremAdaptor_OpType_t> codes) {
        const uint32_t id = mSlots[i].t.id;
        for (host_op& op : mOps) {
            if (!op.outputs.empty() && op.outputs[0].id == id) {
                return std::find(codes.begin(), codes.end(), op.config()->opType) != codes.end();
            }
        }
        return false;
    }

    bool batchnorm(const site& s) {
        const uint8_t b = mIn.next();
        const uint32_t c = s.d.back();
        // One time in sixteen (bits 0-3 of the byte 13) a fixed-point batch
        // norm behind a depthwise convolution or a resize magnifies that
        // layer's grid: its scales, on 64 times their usual step, reach 3.2,
        // and its result takes half the step of its source's.
        const bool magnifying =
            b % 16 == 13 && is_fixed(s.in.data_type) &&
            made_by(s.source, {BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, BREM_ADAPTOR_OP_RESIZE_BILINEAR,
                               BREM_ADAPTOR_OP_RESIZE});
        host_op op(BREM_ADAPTOR_OP_BATCHNORM, s.name);
        op.input(read(s.source));
        // Bit 7: one scale for all channels.
        const dims_t scales{b >= 128 ? 1u : c};
        if (magnifying) {
            host_tensor scale = constant(scales, s.in.data_type, record_from(b, scales), sign::any, false);
            scale.quant.u.scaleOffsetEncoding.scale *= 64.0f;
            for (BremAdaptor_ScaleOffset_t& e : scale.channels) e.scale *= 64.0f;
            op.input(scale);
        } else {
            op.input(operand_constant(s.in, scales, b));  // scale
        }
        op.input(operand_constant(s.in, {c}, b / 2));               // bias
        if (b / 64 % 2 == 1) {
            // Now and then statistics of another type than the data's (a
            // float one under fixed-point data, INT8 under float data), and
            // one time in sixteen a mean without a variance (refused).
            host_tensor like = s.in;
            if (b / 2 % 4 == 3) {
                like.data_type = is_fixed(s.in.data_type) ? kFloat : kInt8;
            }
            op.input(operand_constant(like, {c}, b / 4));  // mean
            if (b % 16 != 15) {
                op.input(operand_constant(like, {c}, b / 8, sign::positive));  // variance
            }
        }
        // One time in sixteen (bits 0-3 of the byte 14) a byte of its own
        // makes one parameter FLOAT32 with a value at one channel that is
        // not a number or infinite.
        if (b % 16 == 14) {
            const uint8_t odd = mIn.next();
            host_tensor& parameter = op.inputs[1 + odd % (op.inputs.size() - 1)];
            parameter = non_finite_constant(parameter.dims, static_cast<uint8_t>(odd / 4));
        }
        emit(std::move(op), magnifying ? activation(s.in.data_type, s.d, range::plain, 0.5f) : result(s.in, s.d));
        return true;
    }

    int32_t read_axis(size_t rank, bool skip_batch) {
        const uint8_t b = mIn.next();
        const size_t first = skip_batch && rank > 1 ? 1 : 0;
        const int32_t axis = static_cast<int32_t>(first + b % (rank - first));
        // Negative spelling of the same axis now and then.
        return b / 8 % 2 == 1 ? axis - static_cast<int32_t>(rank) : axis;
    }
    static size_t normal(int32_t axis, size_t rank) {
        return static_cast<size_t>(axis < 0 ? axis + static_cast<int32_t>(rank) : axis);
    }

    bool softmax(const site& s) {
        const bool log = mIn.next() % 2 == 1;
        const int32_t axis = read_axis(s.d.size(), true);
        const uint8_t b = mIn.next();
        host_op op(log ? BREM_ADAPTOR_OP_LOG_SOFTMAX : BREM_ADAPTOR_OP_SOFTMAX, s.name);
        op.input(read(s.source)).property(brem_test::int_property(0, {axis}));
        // Beta none, 1, 0.5 or 2; one time in eight of those given, one no
        // framework writes.
        static constexpr float kOddBetas[] = {kNaN, kInf, 1e30f, 0.0f, -1.0f, -kInf};
        if (b % 3 != 0) {
            float beta = b % 3 == 1 ? 1.0f : b / 3 % 2 == 1 ? 2.0f : 0.5f;
            if (b / 3 % 8 == 7) beta = kOddBetas[b / 24 % 6];
            op.property(brem_test::float_property(1, {beta}));
        }
        emit(std::move(op), result(s.in, s.d, log ? range::log : range::unit));
        return true;
    }

    // Dims after taking `axes` away (or to 1 where `keep`); [1] when
    // nothing is left.
    static dims_t reduced(const dims_t& d, const std::vector<bool>& axes, bool keep) {
        dims_t out;
        for (size_t i = 0; i < d.size(); ++i) {
            if (!axes[i]) out.push_back(d[i]);
            else if (keep) out.push_back(1);
        }
        return out.empty() ? dims_t{1} : out;
    }

    bool reduce(const site& s) {
        static constexpr BremAdaptor_OpType_t kCodes[] = {BREM_ADAPTOR_OP_REDUCE_0, BREM_ADAPTOR_OP_REDUCE_1,
                                                          BREM_ADAPTOR_OP_REDUCE_2, BREM_ADAPTOR_OP_REDUCE_4,
                                                          BREM_ADAPTOR_OP_REDUCE_SUM};
        const BremAdaptor_OpType_t code = kCodes[mIn.next() % 5];
        const uint8_t b = mIn.next();
        const uint8_t keep_byte = mIn.next();
        const bool keep = keep_byte % 2 == 1;
        const size_t rank = s.d.size();
        // A non-empty set of distinct axes past the batch, by bit.
        std::vector<bool> axes(rank, false);
        std::vector<int32_t> list;
        for (size_t i = 1; i < rank; ++i) {
            if ((b >> (i - 1)) & 1) {
                axes[i] = true;
                list.push_back(b / 64 % 2 == 1 ? static_cast<int32_t>(i) - static_cast<int32_t>(rank)
                                               : static_cast<int32_t>(i));
            }
        }
        if (list.empty()) {
            axes[rank - 1] = true;
            list.push_back(static_cast<int32_t>(rank) - 1);
        }
        host_op op(code, s.name);
        op.input(read(s.source))
            .property(brem_test::int_property(0, list))
            .property(brem_test::int_property(1, {keep ? 1 : 0}));
        // One time in sixteen (bits 1-4 of the keep byte set) a mean onto
        // a finer grid than its input's.
        const bool finer = code == BREM_ADAPTOR_OP_REDUCE_0 && keep_byte / 2 % 16 == 15;
        const dims_t out = reduced(s.d, axes, keep);
        emit(std::move(op), finer ? finer_result(s.in, out) : result(s.in, out));
        return true;
    }

    bool arg(const site& s) {
        const bool max = mIn.next() % 2 == 0;
        const int32_t axis = read_axis(s.d.size(), true);
        const bool keep = mIn.next() % 2 == 1;
        std::vector<bool> axes(s.d.size(), false);
        axes[normal(axis, s.d.size())] = true;
        host_op op(max ? BREM_ADAPTOR_OP_ARGMAX : BREM_ADAPTOR_OP_ARGMIN, s.name);
        op.input(read(s.source)).property(brem_test::int_property(0, {axis}));
        if (keep || mIn.next() % 2 == 1) {
            op.property(brem_test::int_property(1, {keep ? 1 : 0}));
        }
        // The indices are INT32 without a record: only a graph output. One
        // time in sixteen INT64, which the layer does not write (refused);
        // one time in seventeen an activation reads the INT32 indices (and
        // its result is the graph output).
        const uint8_t type = mIn.next();
        const dims_t dims = reduced(s.d, axes, keep);
        emit(std::move(op), activation(type % 16 == 0 ? kInt64 : kInt32, dims), true, false);
        if (type / 16 == 15 && type % 16 != 0) {
            static constexpr BremAdaptor_OpType_t kActivations[] = {BREM_ADAPTOR_OP_RELU, BREM_ADAPTOR_OP_CLIP,
                                                                    BREM_ADAPTOR_OP_SIGMOID, BREM_ADAPTOR_OP_GELU};
            const BremAdaptor_OpType_t code = kActivations[type % 4];
            host_op act(code, s.name + "_indices");
            act.input(read(mSlots.size() - 1));
            if (code == BREM_ADAPTOR_OP_CLIP) {
                act.property(brem_test::float_property(0, {0.0f})).property(brem_test::float_property(1, {6.0f}));
            }
            emit(std::move(act), activation(kInt32, dims), true, false);
        }
        return true;
    }

    bool gather(const site& s) {
        const int32_t axis = read_axis(s.d.size(), true);
        const size_t a = normal(axis, s.d.size());
        const uint32_t count = 1 + mIn.next() % 4;
        const int32_t extent = static_cast<int32_t>(s.d[a]);
        std::vector<int32_t> indices(count);
        for (int32_t& i : indices) {
            // In [-extent, extent): a negative index counts from the end.
            i = static_cast<int32_t>(mIn.next() % (2 * extent)) - extent;
        }
        const uint32_t id = ++mLastId;
        // INT32 mostly; INT16 (widened by the fixed-point quantization) and
        // INT64 now and then.
        const uint8_t form_byte = mIn.next();
        const uint8_t form = form_byte % 8;
        host_tensor idx(id, "i" + std::to_string(id), form == 0 ? kInt16 : form == 1 ? kInt64 : kInt32, {count});
        if (form_byte / 8 % 8 == 7) {
            odd_indices(idx, indices);
        } else if (form == 0) {
            idx.constant(std::vector<int16_t>(indices.begin(), indices.end()));
        } else if (form == 1) {
            idx.constant(std::vector<int64_t>(indices.begin(), indices.end()));
        } else {
            idx.constant(indices);
        }
        dims_t out(s.d.begin(), s.d.begin() + static_cast<long>(a));
        out.push_back(count);
        out.insert(out.end(), s.d.begin() + static_cast<long>(a) + 1, s.d.end());
        host_op op(BREM_ADAPTOR_OP_GATHER, s.name);
        op.input(read(s.source)).input(idx).property(brem_test::int_property(0, {axis}));
        emit(std::move(op), result(s.in, out));
        return true;
    }

    // One time in eight (bits 3-5 of the gather's form byte set) a byte of
    // its own gives the indices INT16, INT32 or INT64 as a constant or as a
    // graph input of their own (an INPUT operation before the gather), and
    // no record, the identity one (scale 1, offset 0), a scale of 0.5 or an
    // offset of 1.
    void odd_indices(host_tensor& idx, const std::vector<int32_t>& indices) {
        static constexpr int32_t kTypes[] = {kInt16, kInt32, kInt64};
        static constexpr int32_t kBits[] = {16, 32, 64};
        const uint8_t odd = mIn.next();
        idx.data_type = kTypes[odd % 3];
        const bool graph_input = odd / 4 % 2 == 1;
        const uint32_t form = odd / 8 % 4;
        if (form != 0) {
            idx.per_tensor(form == 2 ? 0.5f : 1.0f, form == 3 ? 1 : 0, kBits[odd % 3]);
        }
        if (graph_input) {
            mOps.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "input_" + idx.name).output(idx));
            mValidate.push_back(true);
        } else if (idx.data_type == kInt16) {
            idx.constant(std::vector<int16_t>(indices.begin(), indices.end()));
        } else if (idx.data_type == kInt64) {
            idx.constant(std::vector<int64_t>(indices.begin(), indices.end()));
        } else {
            idx.constant(indices);
        }
    }

    // A float activation cast to INT32 (rounded toward zero): a graph
    // output; a fixed-point one cast to its own type and record, the one
    // fixed-point cast the host's layers take.
    bool cast(const site& s) {
        mIn.next();
        host_op op(BREM_ADAPTOR_OP_CAST, s.name);
        op.input(read(s.source));
        if (is_fixed(s.in.data_type)) {
            host_tensor out = s.in;
            out.id = ++mLastId;
            out.name = "t" + std::to_string(out.id);
            emit(std::move(op), out);
        } else {
            emit(std::move(op), activation(kInt32, s.d), true, false);
        }
        return true;
    }

    // Onto another grid: float to fixed point, or one fixed-point type to
    // another (or the same at twice the step).
    bool convert(const site& s) {
        const uint8_t b = mIn.next();
        const int32_t type = kWeightTypes[b % 3];
        host_op op(BREM_ADAPTOR_OP_CONVERT, s.name);
        op.input(read(s.source)).property(bool_property(0, false)).property(bool_property(1, false));
        emit(std::move(op), activation(type, s.d, range::plain, b / 3 % 2 == 1 ? 2.0f : 1.0f));
        if (pad_heavy()) {
            // The ADD after it: of itself, of a constant of its dims or of
            // its last dimension, onto a grid 0.377 or 2.71 times as wide.
            const uint8_t pick = mIn.next();
            const size_t converted = mSlots.size() - 1;
            const host_tensor first = read(converted);
            const host_tensor second = pick % 3 == 0   ? first
                                       : pick % 3 == 1 ? operand_constant(first, s.d, mIn.next(), sign::any)
                                                       : operand_constant(first, {s.d.back()}, mIn.next(), sign::any);
            host_op add(BREM_ADAPTOR_OP_ADD, s.name + "_add");
            add.input(first).input(second);
            emit(std::move(add), activation(type, s.d, range::plain, pick / 3 % 2 == 1 ? 2.71f : 0.377f));
        }
        return true;
    }

    // Bias dims for a product of M rows and N columns, by `form`: [N],
    // [1, N] (per column), [M, 1] (per row) or [M, N].
    static dims_t product_bias(uint32_t m, uint32_t n, uint8_t form) {
        const dims_t forms[] = {{n}, {1, n}, {m, 1}, {m, n}};
        return forms[form % 4];
    }

    // [.., M, K] x B (+ bias) over the last two dimensions, B a constant
    // [K, N], a constant batched like the source [.., K, N], or (one time in
    // four, where one fits) a computed operand of the same type [.., K, N]
    // whose leading dimensions are none or the source's. One time in sixteen
    // (bits 4-7 of the columns byte set) a byte of its own transposes the
    // source ([.., K, M], flag 0; only of rank two or more), B ([.., N, K],
    // flag 1) or both, or gives the bias an odd record (and a bias).
    bool matmul(const site& s) {
        const uint8_t columns_byte = mIn.next();
        const uint32_t columns = 1 + columns_byte % 12;
        const uint8_t b = mIn.next();
        const uint8_t form = mIn.next();
        const uint32_t odd = columns_byte / 16 == 15 ? 1 + mIn.next() % 5 : 0;
        const size_t rank = s.d.size();
        const bool ta = (odd == 1 || odd == 3) && rank >= 2;
        const bool tb = odd == 2 || odd == 3;
        const bias_record how = odd == 4 ? bias_record::unquantized
                                : odd == 5 ? bias_record::zero_scale
                                           : bias_record::proper;
        const uint32_t k = ta ? s.d[rank - 2] : s.d.back();
        const uint32_t m = rank < 2 ? 1 : ta ? s.d.back() : s.d[rank - 2];
        const dims_t lead(s.d.begin(), s.d.end() - static_cast<long>(std::min<size_t>(rank, 2)));
        const auto fits = [&](const host_tensor& t) {
            const size_t r = t.dims.size();
            return t.data_type == s.in.data_type && r >= 2 && t.dims[tb ? r - 1 : r - 2] == k &&
                   (r == 2 || dims_t(t.dims.begin(), t.dims.end() - 2) == lead);
        };
        host_op op(BREM_ADAPTOR_OP_MATMUL, s.name);
        op.input(read(s.source));
        host_tensor second;
        const size_t other = form % 4 == 3 ? partner(s.source, static_cast<uint8_t>(form / 16), fits) : s.source;
        if (form % 4 == 3 && fits(mSlots[other].t)) {
            second = read(other);
        } else {
            dims_t dims = form % 4 == 2 ? lead : dims_t{};
            dims.insert(dims.end(), {tb ? columns : k, tb ? k : columns});
            // Per channel along N: B's last axis, or its first where it is
            // [N, K]; a batched [.., N, K] per tensor.
            const record channels = !tb ? record::last_axis : dims.size() == 2 ? record::first_axis : record::per_tensor;
            second = weight(s.in, dims, b, channels);
        }
        op.input(second);
        const size_t second_rank = second.dims.size();
        const uint32_t n = tb ? second.dims[second_rank - 2] : second.dims.back();
        if (b / 8 % 2 == 1 || how != bias_record::proper) {
            op.input(bias(s.in, second, product_bias(m, n, static_cast<uint8_t>(form / 4)), how));
        }
        if (b / 16 % 2 == 1 || ta || tb) {
            op.property(bool_property(0, ta)).property(bool_property(1, tb));
        }
        dims_t out = s.d;
        if (rank >= 2) out[rank - 2] = m;
        out.back() = n;
        // The validator refuses transpose flags: a host hands them to add_node.
        emit(std::move(op), result(s.in, out), !ta && !tb);
        return true;
    }

    // [1, K] (or a planar map flattened) x [units, K]^T + bias.
    bool fully_connected(const site& s) {
        const uint8_t units_byte = mIn.next();
        const uint32_t units = 1 + units_byte % 16;
        const uint8_t b = mIn.next();
        const bias_record how = read_bias_record(units_byte);
        const uint32_t k = count_of(s.d);
        host_op op(BREM_ADAPTOR_OP_FULLY_CONNECTED, s.name);
        const host_tensor wt = weight(s.in, {units, k}, b, record::first_axis);
        op.input(read(s.source)).input(wt);
        // Bias [units] mostly; [1, units] or [1, 1] (one row) now and then.
        if (b / 8 % 4 != 0 || how != bias_record::proper) {
            const dims_t dims = b / 8 % 4 == 1 ? product_bias(1, units, static_cast<uint8_t>(b / 32 % 3)) : dims_t{units};
            op.input(bias(s.in, wt, dims, how));
        }
        op.property(brem_test::int_property(0, {0}));
        emit(std::move(op), result(s.in, {1, units}));
        return true;
    }

    // ---- Shape operations

    bool concat(const site& s) {
        const int32_t axis = read_axis(s.d.size(), true);
        const size_t a = normal(axis, s.d.size());
        const uint8_t b = mIn.next();
        const auto fits = [&](const host_tensor& t) {
            if (t.dims.size() != s.d.size() || t.data_type != s.in.data_type) return false;
            for (size_t i = 0; i < s.d.size(); ++i) {
                if (i != a && t.dims[i] != s.d[i]) return false;
            }
            return true;
        };
        host_op op(BREM_ADAPTOR_OP_CONCAT, s.name);
        dims_t out = s.d;
        op.input(read(s.source));
        for (uint32_t i = 0; i < 1 + b % 2; ++i) {
            const size_t other = partner(s.source, static_cast<uint8_t>(b / 2 + i), fits);
            out[a] += mSlots[other].t.dims[a];
            op.input(read(other));
        }
        op.property(brem_test::int_property(0, {axis}));
        emit(std::move(op), result(s.in, out));
        return true;
    }

    bool reshape(const site& s) {
        const uint32_t count = count_of(s.d);
        const uint8_t b = mIn.next();
        dims_t shape{1, count};
        if (pad_heavy() && b / 8 % 2 == 1) {
            // A map flattened into its channels, or into its last dimension.
            shape = b % 2 == 0 ? dims_t{1, count, 1, 1} : dims_t{1, 1, 1, count};
        } else if (s.d.size() == 4) {
            const dims_t forms[] = {{1, count}, {1, s.d[1] * s.d[2], 1, s.d[3]}, {1, s.d[1], s.d[2] * s.d[3]}};
            shape = forms[b % 3];
        } else if (b % 2 == 0) {
            shape = {1, 1, 1, count};
        }
        emit(host_op(BREM_ADAPTOR_OP_RESHAPE, s.name).input(read(s.source)), result(s.in, shape));
        return true;
    }

    bool transpose(const site& s) {
        static const std::vector<int32_t> kOrders4[] = {{0, 2, 1, 3}, {0, 1, 3, 2}, {0, 3, 1, 2},
                                                        {0, 2, 3, 1}, {0, 3, 2, 1}, {0, 1, 2, 3}};
        static const std::vector<int32_t> kOrders3[] = {{0, 2, 1}, {0, 1, 2}};
        static const std::vector<int32_t> kOrders2[] = {{1, 0}, {0, 1}};
        const uint8_t b = mIn.next();
        // One time in eight (bits 3-5 set) no permutation: the host then
        // means the dimensions reversed.
        if (b / 8 % 8 == 7) {
            emit(host_op(BREM_ADAPTOR_OP_TRANSPOSE, s.name).input(read(s.source)),
                 result(s.in, dims_t(s.d.rbegin(), s.d.rend())));
            return true;
        }
        const std::vector<int32_t>& order = s.d.size() == 4 ? kOrders4[b % 6]
                                            : s.d.size() == 3 ? kOrders3[b % 2]
                                                              : kOrders2[b % 2];
        if (order.size() != s.d.size()) {
            return false;
        }
        dims_t out;
        for (int32_t o : order) out.push_back(s.d[static_cast<size_t>(o)]);
        host_op op(BREM_ADAPTOR_OP_TRANSPOSE, s.name);
        op.input(read(s.source)).property(brem_test::int_property(0, order));
        emit(std::move(op), result(s.in, out));
        return true;
    }

    bool resize(const site& s) {
        const uint8_t form = mIn.next();
        const uint8_t sizes = mIn.next();
        const uint8_t modes = mIn.next();
        // Twice or three times the plane, or any size up to three times.
        const uint32_t factor = 1 + sizes % 3;
        const bool any = sizes / 4 % 2 == 1;
        const uint32_t oh = any ? 1 + sizes / 8 % (3 * s.d[1]) : s.d[1] * factor;
        const uint32_t ow = any ? 1 + (sizes / 8 + modes) % (3 * s.d[2]) : s.d[2] * factor;
        host_op op(BREM_ADAPTOR_OP_RESIZE_BILINEAR, s.name);
        bool validate = true;
        switch (form % 3) {
        case 0: {
            // Align corners (refused by the validator) or half pixel; the
            // half-pixel flag (key 1) left out, the other of the two, or
            // given as false or true whatever the corners say. The host
            // hands a false one to add_node directly.
            const bool corners = modes % 4 == 1;
            op.property(bool_property(0, corners));
            const uint32_t half_pixel = modes / 4 % 4;
            const bool half = half_pixel == 1 ? !corners : half_pixel == 3;
            if (half_pixel != 0) op.property(bool_property(1, half));
            validate = !corners && (half_pixel == 0 || half);
            break;
        }
        case 1: {
            // Transformation 0 or 1 (one time in four 2 or 3, refused by the
            // validator), nearest (refused too) or linear interpolation,
            // nearest mode 0 .. 3, exclude outside now and then.
            op = host_op(BREM_ADAPTOR_OP_RESIZE, s.name);
            const int32_t transformation = modes % 2 + (modes / 64 == 3 ? 2 : 0);
            const int32_t interpolation = modes / 2 % 2;
            if (form / 3 % 4 == 1) op.property(brem_test::int_property(0, {form / 12 % 2}));
            op.property(brem_test::int_property(1, {transformation}))
                .property(brem_test::int_property(2, {interpolation}))
                .property(brem_test::int_property(3, {modes / 4 % 4}));
            validate = interpolation == 1 && transformation < 2;
            break;
        }
        default:
            // The third form: refused by the validator whatever it carries,
            // so half of them go to add_node directly.
            op = host_op(BREM_ADAPTOR_OP_RESIZE_3, s.name);
            validate = form / 3 % 2 == 0;
            break;
        }
        op.inputs.insert(op.inputs.begin(), read(s.source));
        emit(std::move(op), result(s.in, {1, oh, ow, s.d[3]}), validate);
        return true;
    }

    bool pad(const site& s) {
        const uint8_t scheme = mIn.next();
        const bool edge = scheme % 2 == 1;
        std::vector<int32_t> pairs;
        dims_t out = s.d;
        for (size_t i = 0; i < s.d.size(); ++i) {
            const uint8_t b = i == 0 ? 0 : mIn.next();
            int32_t before = b % 3, after = b / 3 % 3;
            // The PAD-heavy mix crops one element where the extent allows.
            if (pad_heavy() && b / 9 % 3 == 1 && static_cast<int64_t>(s.d[i]) + after > 1) {
                before = -1;
            }
            pairs.push_back(before);
            pairs.push_back(after);
            out[i] = static_cast<uint32_t>(static_cast<int64_t>(out[i]) + before + after);
        }
        host_op op(BREM_ADAPTOR_OP_PAD, s.name);
        op.input(read(s.source))
            .property(brem_test::int_property(0, {edge ? 3 : 0}))
            .property(brem_test::int_property(1, pairs));
        static constexpr float kFills[] = {0.5f, -0.25f, 2.0f};
        if (!edge && scheme / 2 % 2 == 1) {
            const uint32_t fill = pad_heavy() ? scheme / 4 % 3 : scheme / 4 % 2 == 1 ? 0 : 1;
            op.property(brem_test::float_property(2, {kFills[fill]}));
        }
        // Onto another grid in the PAD-heavy mix: up to 16 times finer or
        // coarser, by steps no grid of the network shares.
        static constexpr float kWidths[] = {1.0f, 0.0623f, 0.377f, 2.71f, 9.41f};
        emit(std::move(op), s.in.data_type == kFloat || !pad_heavy()
                                ? result(s.in, out)
                                : activation(s.in.data_type, out, range::plain, kWidths[scheme / 16 % 5]));
        return true;
    }

    // Per axis past the batch: forward or backward, begin, end and stride,
    // written plainly, from the end (negative), or through a mask bit.
    bool slice(const site& s) {
        if (pad_heavy() && mIn.next() % 4 == 0) {
            // All of it: a copy the stages view in place.
            std::vector<int32_t> ranges;
            for (uint32_t extent : s.d) ranges.insert(ranges.end(), {0, static_cast<int32_t>(extent), 1});
            host_op op(BREM_ADAPTOR_OP_STRIDED_SLICE, s.name);
            op.input(read(s.source)).property(brem_test::int_property(0, ranges));
            emit(std::move(op), result(s.in, s.d));
            return true;
        }
        std::vector<int32_t> ranges{0, 1, 1};
        int32_t begin_mask = 0, end_mask = 0;
        dims_t out{1};
        bool masks = false;
        for (size_t i = 1; i < s.d.size(); ++i) {
            const int32_t dim = static_cast<int32_t>(s.d[i]);
            const uint8_t how = mIn.next();
            // Bit 1 is free; bit 7 counts only with bit 6.
            masks = masks || (i == 1 && how / 2 % 2 == 1 && how / 64 == 2);
            const uint8_t where = mIn.next();
            const int32_t b = where % dim;
            const int32_t step = 1 + how / 4 % 3;
            const bool negative_begin = how / 16 % 2 == 1;
            const bool negative_end = how / 32 % 2 == 1;
            const bool mask = how / 64 % 2 == 1;
            int32_t begin = negative_begin ? b - dim : b;
            int32_t end = 0;
            int32_t extent = 0;
            if (how % 2 == 0) {
                // Forward: end in (b, dim].
                const int32_t e = b + 1 + static_cast<int32_t>(where / 16) % (dim - b);
                extent = (e - b + step - 1) / step;
                end = negative_end && e < dim ? e - dim : e;
                if (mask && e == dim) {
                    end_mask |= 1 << i;
                    end = 0;
                }
                if (mask && b == 0 && how / 128 == 1) {
                    begin_mask |= 1 << i;
                    begin = dim - 1;
                }
                ranges.insert(ranges.end(), {begin, end, step});
            } else {
                // Backward: end in [-1, b), -1 meaning past index 0.
                const int32_t e = b - 1 - static_cast<int32_t>(where / 16) % (b + 1);
                extent = (b - e + step - 1) / step;
                end = e >= 0 ? (negative_end ? e - dim : e) : -(dim + 1);
                if (mask && e == -1) {
                    end_mask |= 1 << i;
                    end = 0;
                }
                if (mask && b == dim - 1 && how / 128 == 1) {
                    begin_mask |= 1 << i;
                    begin = 0;
                }
                ranges.insert(ranges.end(), {begin, end, -step});
            }
            out.push_back(static_cast<uint32_t>(extent));
        }
        std::vector<brem_test::host_property> mask_properties;
        if (masks) {
            shrink_and_grow(s.d, ranges, begin_mask, end_mask, out, mask_properties);
        }
        host_op op(BREM_ADAPTOR_OP_STRIDED_SLICE, s.name);
        op.input(read(s.source)).property(brem_test::int_property(0, ranges));
        if (begin_mask != 0 || end_mask != 0) {
            op.property(brem_test::int_property(1, {begin_mask})).property(brem_test::int_property(2, {end_mask}));
        }
        for (brem_test::host_property& p : mask_properties) {
            op.property(std::move(p));
        }
        // The validator refuses shrink-axis and new-axis masks: a host hands
        // them to add_node.
        emit(std::move(op), result(s.in, out), !masks);
        return true;
    }

    // A byte of its own adds to a slice of `d` (one triple per axis) the
    // masks of key 3 (shrink: the axis keeps the element at a begin, and is
    // gone) and key 4 (new axis: a triple that counts for no input axis, a
    // 1 in the result), both counting triples: one of them or both as INT32
    // masks, or one as a BOOL_8 true (bit 0: the batch axis shrunk, or a new
    // leading axis). A new triple moves the mask bits from its place up.
    void shrink_and_grow(const dims_t& d, std::vector<int32_t>& ranges, int32_t& begin_mask, int32_t& end_mask,
                         dims_t& out, std::vector<brem_test::host_property>& properties) {
        const uint8_t e = mIn.next();
        const uint32_t form = e % 5;  // shrink, new axis, both; shrink, new axis as a bool
        const bool as_bool = form >= 3;
        const bool shrink = form == 0 || form == 2 || form == 3;
        const bool grow = form == 1 || form == 2 || form == 4;
        const size_t rank = d.size();
        std::vector<bool> gone(rank, false);
        int32_t shrink_mask = 0;
        if (shrink) {
            const size_t a = as_bool ? 0 : e / 8 % rank;
            const int32_t at = static_cast<int32_t>(e / 16 % d[a]);
            ranges[3 * a] = at;
            ranges[3 * a + 1] = at + 1;
            ranges[3 * a + 2] = 1;
            begin_mask &= ~(1 << a);
            end_mask &= ~(1 << a);
            shrink_mask = 1 << a;
            gone[a] = true;
        }
        int32_t new_mask = 0;
        if (grow) {
            const size_t j = as_bool ? 0 : e / 32 % (rank + 1);
            ranges.insert(ranges.begin() + static_cast<long>(3 * j), {0, 1, 1});
            const auto move_up = [j](int32_t mask) {
                const int32_t below = mask & ((1 << j) - 1);
                return below | ((mask >> j) << (j + 1));
            };
            begin_mask = move_up(begin_mask);
            end_mask = move_up(end_mask);
            shrink_mask = move_up(shrink_mask);
            new_mask = 1 << j;
            out.insert(out.begin() + static_cast<long>(j), 1);
            gone.insert(gone.begin() + static_cast<long>(j), false);
        }
        dims_t kept;
        for (size_t i = 0; i < out.size(); ++i) {
            if (!gone[i]) kept.push_back(out[i]);
        }
        out = kept;
        if (shrink) {
            properties.push_back(as_bool ? bool_property(3, true) : brem_test::int_property(3, {shrink_mask}));
        }
        if (grow) {
            properties.push_back(as_bool ? bool_property(4, true) : brem_test::int_property(4, {new_mask}));
        }
    }

    // ---- Configuration

    void read_configuration() {
        static constexpr uint32_t kVersions[] = {4, 0, 5};
        mConfigs.push_back({BREM_ADAPTOR_CONFIG_VORN_VERSION, kVersions[mIn.next() % 3]});
        static constexpr int32_t kFlagKeys[] = {BREM_ADAPTOR_CONFIG_CHANNEL_ALIGN, BREM_ADAPTOR_CONFIG_PAD_SPLIT,
                                                BREM_ADAPTOR_CONFIG_BN_FOLD, BREM_ADAPTOR_CONFIG_LAYER_FUSION};
        const uint8_t flags = mIn.next();
        for (int i = 0; i < 4; ++i) {
            if ((flags >> (2 * i)) & 1) {
                mConfigs.push_back({kFlagKeys[i], static_cast<uint32_t>((flags >> (2 * i + 1)) & 1)});
            }
        }
        const uint8_t more = mIn.next();
        if (more & 1) {
            mConfigs.push_back({BREM_ADAPTOR_CONFIG_EXCLUDE_IO, static_cast<uint32_t>((more >> 1) & 1)});
        }
        mInputCount = 1 + (more >> 2) % 4 % 3;
        mFirstInputIsOutput = (more >> 4) & 1;
        mConfigCountTopBit = more >> 5 == 7;
        mConfiguredFirst = more >> 5 == 6;
    }

    fuzz_util::byte_source& mIn;
    std::vector<BremAdaptor_Config_t> mConfigs;
    bool mConfigCountTopBit = false;
    uint32_t mInputCount = 1;
    bool mFirstInputIsOutput = false;
    bool mConfiguredFirst = false;
    uint32_t mWeightType = 0;  // index into kWeightTypes of the network's usual weight type
    uint32_t mLastId = 0;
    bool mLongNames = false;  // the operation being made and its results have converter names
    bool mOddNames = false;   // ... or names with control bytes and multibyte characters
    narrowing mNarrowing;     // the record of the results of the layer being made
    std::set<std::string> mSaturatingKinds;
    std::set<std::string> mRereadKinds;
    std::vector<host_op> mOps;
    std::vector<bool> mValidate;
    std::vector<slot> mSlots;
    std::map<std::tuple<dims_t, int32_t, int, int>, host_tensor> mConstants;
};

#endif
