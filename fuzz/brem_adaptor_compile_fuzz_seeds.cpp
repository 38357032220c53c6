// Writes the seed corpus of the random-network harness into the directory
// given (layout: brem_adaptor_compile_fuzz_network.h): the convolution
// networks of the C API tests (3 x 3, stride 1, padding 1, 2 filters with
// bias, then a ReLU, on 4 x 4 x 3) for each activation type and version,
// their two-convolution form, a branch, and one network per operation kind
// on 8 x 8 x 4 for each activation type with three fillings of the kind's
// own bytes (1, 2 and 7: other codes and variants), and one network per form
// a host rarely sends (odd betas and clip bounds, odd bias records, transpose
// flags, slice masks, a grouped transposed convolution, a value stored
// inline, odd records after an operation, operands of another rank, third
// operands, transposes without a permutation, average pools with windows in
// the padding, cycles, UINT8 weights whose offsets differ by channel,
// weights of four to seven bits, negative ranks, property and configuration
// counts with the top bit set, inputs without a record, names of 200
// characters) on 8 x 8 x 4, layers that saturate on their output record
// with each kind of reader, and tensors read through a view and again later.

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/brem_adaptor_compile_fuzz_network.h"
#include "fuzz/fuzz_seed_writer.h"

namespace {

const char* const kTypeNames[] = {"int8", "uint8", "int16", "float32"};
const char* const kVersionNames[] = {"v4", "v0", "v5"};

// Version byte, flags (none), exclude IO and one input, INT8 weights.
std::string header(char version) { return std::string{version, 0, 0, 0}; }

// Conv 3 x 3, stride 1, padding 1 on every side, dilation 1, 2 filters, one
// group, bias, per-tensor weight, on the newest tensor; not an extra output.
const std::string kConv = {BREM_FUZZ_CONV, 0, 2, 2, 0, 0x55, 0, 1, 0, 1, 0, 0};
// ReLU of the newest tensor.
const std::string kRelu = {BREM_FUZZ_UNARY, 0, 0, 0};

// A network of `type` on 8 x 8 x 4 (version 4, no flags, INT8 weights)
// whose one operation is `op`.
std::string one_op(char type, const std::string& op) { return header(0) + std::string{type, 7, 7, 3, 0} + op; }

std::string hex(int value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%02x", value);
    return text;
}

// The rare forms, each with the byte that picks it (the layout's comments
// in brem_adaptor_compile_fuzz_network.h).
void add_rare_forms(std::vector<fuzz_seed>& seeds) {
    const char kInt8 = 0, kFloat = 3;
    for (char type : {kInt8, kFloat}) {
        const std::string t = type == kInt8 ? "int8" : "float32";
        // Softmax or log softmax on the last axis; beta byte 5 gives 2, bytes
        // 22 + 24 i (i = 0 .. 5) the odd betas.
        for (char log : {0, 1}) {
            for (int beta : {5, 22, 46, 70, 94, 118, 142}) {
                seeds.emplace_back("softmax_beta_" + hex(beta) + "_" + std::to_string(log) + "_" + t,
                                   one_op(type, {BREM_FUZZ_SOFTMAX, 0, log, 2, char(beta), 0}));
            }
        }
        // Clip, bounds byte 224: pair i given both (i), the minimum only
        // (8 + i) or the maximum only (16 + i).
        for (int odd = 0; odd < 24; ++odd) {
            seeds.emplace_back("clip_odd_" + std::to_string(odd) + "_" + t,
                               one_op(type, {BREM_FUZZ_CLIP, 0, char(224), char(odd), 0}));
        }
        // Matrix product by a constant [8, 4] (transposed: [4, 8]) with a
        // bias, per tensor or per channel; odd byte 0 transposes the source,
        // 1 the constant, 2 both, 3 and 4 give the bias an odd record.
        for (char odd = 0; odd < 5; ++odd) {
            for (char record : {8, 9}) {
                seeds.emplace_back("matmul_odd_" + std::to_string(odd) + "_" + std::to_string(record) + "_" + t,
                                   one_op(type, {BREM_FUZZ_MATMUL, 0, char(0xf3), record, 0, odd, 0}));
            }
        }
        // Slice of axes 1 and 2 to four rows and columns, axis 3 whole;
        // the first axis's byte 0x86 adds masks: shrink axis 0, a new axis
        // at 0, both, the bool forms of the two, shrink axis 2 at 1 (20), a
        // new axis at 3 (96), a new axis at 1 before shrunk axis 1 (42).
        for (char masks : {0, 1, 2, 3, 4, 20, 96, 42}) {
            seeds.emplace_back("slice_masks_" + std::to_string(masks) + "_" + t,
                               one_op(type, {BREM_FUZZ_SLICE, 0, char(0x86), 0x30, 0, 0x30, 0, 0x30, masks, 0}));
        }
        // Transposed convolution 2 x 2, stride 2, with bias: 2 filters in
        // two groups (0xf1), 3 filters made 12 in four groups (0xf2).
        for (char filters : {char(0xf1), char(0xf2)}) {
            seeds.emplace_back("transpose_conv_group_" + hex(static_cast<uint8_t>(filters)) + "_" + t,
                               one_op(type, {BREM_FUZZ_TRANSPOSE_CONV, 0, 1, 1, 0x11, 0, 0x10, filters, 0, 0}));
        }
        // The sum with a single value stored inline.
        seeds.emplace_back("add_inline_value_" + t, one_op(type, {BREM_FUZZ_BINARY, 0, 0, 4, 0x38, 0, 0}));
    }
    // Fixed-point biases not quantized (odd byte 0) or of scale 0 (1), with
    // per-tensor (weight byte 0) or per-channel (1) weights: a convolution
    // as kConv, a depthwise one 3 x 3 with padding 1, a fully connected
    // layer of 4 units.
    for (char odd : {0, 1}) {
        for (char w : {0, 1}) {
            const std::string suffix = std::to_string(odd) + "_" + std::to_string(w);
            seeds.emplace_back("conv_bias_odd_" + suffix,
                               one_op(kInt8, {BREM_FUZZ_CONV, 0, 2, 2, 0, 0x55, 0, 1, 0, char(0xf1), odd, w, 0}));
            seeds.emplace_back("depthwise_bias_odd_" + suffix,
                               one_op(kInt8, {BREM_FUZZ_DEPTHWISE, 0, 2, 2, 0, 0x55, 0, 0, char(0xf1), odd, w, 0}));
            seeds.emplace_back("fully_connected_bias_odd_" + suffix,
                               one_op(kInt8, {BREM_FUZZ_FULLY_CONNECTED, 0, char(0xf3), w, odd, 0}));
        }
    }
    // A convolution, then a ReLU whose byte after it (0xfe) reads an odd
    // record: its reading of the convolution's result of another type
    // (0, 9, 18), shape (1), scale (2) or offset (3); its result's offset
    // 300 (4) or INT32_MIN (5), bitwidth 16 (6) or 4 (7).
    for (char type : {kInt8, kFloat}) {
        for (char odd : {0, 9, 18, 1, 2, 3, 4, 5, 6, 7}) {
            if (type == kFloat && odd > 1 && odd != 9 && odd != 18) continue;  // records of fixed point only
            seeds.emplace_back("odd_record_" + std::to_string(odd) + (type == kInt8 ? "_int8" : "_float32"),
                               header(0) + std::string{type, 7, 7, 3, 1} + kConv +
                                   std::string{BREM_FUZZ_UNARY, 0, 0, char(0xfe), odd});
        }
    }
    // The sum with a single value whose byte after it stores it inline (8).
    seeds.emplace_back("odd_record_8", one_op(kInt8, {BREM_FUZZ_BINARY, 0, 0, 4, 0, 0, char(0xfe), 8}));
    // The convolution's result of rank -1 (10) or INT32_MIN (22), its
    // property count with the top bit set (11).
    for (char odd : {10, 22, 11}) {
        seeds.emplace_back("odd_record_" + std::to_string(odd) + "_int8",
                           header(0) + std::string{kInt8, 7, 7, 3, 1} + kConv.substr(0, kConv.size() - 1) +
                               std::string{char(0xfe), odd});
    }
    // The network's configuration given first with a count whose top bit
    // is set (bits 5-7 of the third header byte).
    seeds.emplace_back("config_count_top_bit", std::string{0, 0, char(0xe0), 0} + std::string{kInt8, 3, 3, 2, 1} +
                                                   kConv + kRelu);
    // Per-channel convolution weights (byte 0xe1, then its own byte) of
    // INT8 or UINT8 on 4 to 7 bits, within their grid or one value past it:
    // own byte 2 + 8 (bits - 4) + 32 (past) + 64 (UINT8).
    for (int bits = 4; bits <= 7; ++bits) {
        for (int past : {0, 1}) {
            for (int is_unsigned : {0, 1}) {
                const int own = 2 + 8 * (bits - 4) + 32 * past + 64 * is_unsigned;
                seeds.emplace_back("conv_narrow_weight_" + std::to_string(bits) + (past ? "_past" : "_within") +
                                       (is_unsigned ? "_uint8" : "_int8"),
                                   one_op(kInt8, {BREM_FUZZ_CONV, 0, 2, 2, 0, 0x55, 0, 1, 0, 1, char(0xe1),
                                                  char(own), 0}));
            }
        }
    }
}

// A gate [1, 1, 1, 4] and an 8 x 8 x 4 map of INT8, UINT8 and INT16 (order
// byte 0xe0, the gate first with bit 0) summed, subtracted and multiplied:
// pooled and convolved (pick 0; 3 with a SIGMOID behind), a constant (1) or
// a graph input (2).
void add_gates(std::vector<fuzz_seed>& seeds) {
    const char* const kTypes[] = {"int8", "uint8", "int16"};
    for (char type : {0, 1, 2}) {
        for (char code : {0, 1, 2}) {
            for (char pick : {0, 3, 1, 2}) {
                for (char order : {char(0xe0), char(0xe1)}) {
                    seeds.emplace_back("gate_" + std::to_string(code) + "_" + std::to_string(pick) +
                                           ((order & 1) != 0 ? "_first_" : "_second_") + kTypes[int(type)],
                                       one_op(type, {BREM_FUZZ_BINARY, 0, code, pick, 0, order, 0, 0}));
                }
            }
        }
    }
}

// The later rare forms, each with the bytes that pick it (the layout's
// comments in brem_adaptor_compile_fuzz_network.h).
void add_more_rare_forms(std::vector<fuzz_seed>& seeds) {
    const char kInt8 = 0, kFloat = 3;
    for (char type : {kInt8, kFloat}) {
        const std::string t = type == kInt8 ? "int8" : "float32";
        // A sum (pick 36: a constant, then two bytes of its own) with an
        // operand [1, 1] (ones 3, rank 2) or [1, 1, 1, 1, 1] (31, 5) on the
        // map; a product of a [1, 1, 1] source (a 1 x 1 x 1 input reshaped)
        // and [1, 1, 1, 1] (15, 4); of a [1, 4] second input and the map
        // (rank byte 5: an activation of another rank).
        seeds.emplace_back("add_rank_2_" + t, one_op(type, {BREM_FUZZ_BINARY, 0, 0, 36, 0, 0, 3, 1, 0}));
        seeds.emplace_back("add_rank_5_" + t, one_op(type, {BREM_FUZZ_BINARY, 0, 0, 36, 0, 0, 31, 4, 0}));
        seeds.emplace_back("multiply_rank_3_by_4_" + t,
                           header(0) + std::string{type, 0, 0, 0, 1, BREM_FUZZ_RESHAPE, 0, 2, 0} +
                               std::string{BREM_FUZZ_BINARY, 0, 2, 36, 0, 0, 15, 3, 0});
        seeds.emplace_back("multiply_two_inputs_of_two_ranks_" + t,
                           std::string{0, 0, 4, 0, type, 7, 7, 3, char(type | 4), 0} +
                               std::string{BREM_FUZZ_BINARY, 0, 2, 36, 0, 0, 0, 5, 0});
        // A sum and a product of three operands (order 14), the second a
        // constant of the map's dims.
        for (char code : {0, 2}) {
            seeds.emplace_back("three_operands_" + std::to_string(code) + "_" + t,
                               one_op(type, {BREM_FUZZ_BINARY, 0, code, 1, 0, 14, 0}));
        }
        // A transpose without a permutation (0x38), of the map or of a
        // [1, 8, 32] reshape of it.
        seeds.emplace_back("transpose_reversed_" + t, one_op(type, {BREM_FUZZ_TRANSPOSE, 0, 0x38, 0}));
        seeds.emplace_back("transpose_reversed_rank_3_" + t,
                           header(0) + std::string{type, 7, 7, 3, 1, BREM_FUZZ_RESHAPE, 0, 2, 0} +
                               std::string{BREM_FUZZ_TRANSPOSE, 0, 0x38, 0});
        // Average pools 1 x 1, 2 x 2 at stride 1 and 3 x 3 at stride 2 whose
        // flags (0xe0) read a byte: padding counted (bit 0), pads the
        // kernel's, before only, one less, one more (bits 1-2).
        for (const std::string& window : {std::string{0, 0, 0}, std::string{1, 1, 0}, std::string{2, 2, 0x11}}) {
            for (char padding = 0; padding < 8; ++padding) {
                seeds.emplace_back("avg_pool_in_padding_" + std::to_string(window[0] + 1) + "_" +
                                       std::to_string(padding) + "_" + t,
                                   one_op(type, std::string{BREM_FUZZ_AVG_POOL, 0} + window +
                                                    std::string{0, char(0xe0), padding, 0}));
            }
        }
        // Cycles (code byte 0xf8 + code) of a ReLU or a sigmoid: reading its
        // own result (0), a sum reading its own (1), a sum and the unary
        // reading each other's (2).
        for (char code : {char(0xf8), char(0xf9)}) {
            for (char form = 0; form < 3; ++form) {
                seeds.emplace_back("cycle_" + std::to_string(code & 7) + "_" + std::to_string(form) + "_" + t,
                                   one_op(type, {BREM_FUZZ_UNARY, 0, code, form, 0}));
            }
        }
    }
    // Per-channel weights (byte 0xe1 or 0xf1, then 1) made UINT8 with
    // offsets that differ by channel: a convolution as kConv, a depthwise
    // one, a fully connected layer of 4 units with a bias, under each
    // fixed-point activation type.
    for (char type = 0; type < 3; ++type) {
        const std::string t = kTypeNames[static_cast<int>(type)];
        seeds.emplace_back("conv_spread_offsets_" + t,
                           one_op(type, {BREM_FUZZ_CONV, 0, 2, 2, 0, 0x55, 0, 1, 0, 1, char(0xe1), 1, 0}));
        seeds.emplace_back("depthwise_spread_offsets_" + t,
                           one_op(type, {BREM_FUZZ_DEPTHWISE, 0, 2, 2, 0, 0x55, 0, 0, 1, char(0xe1), 1, 0}));
        seeds.emplace_back("fully_connected_spread_offsets_" + t,
                           one_op(type, {BREM_FUZZ_FULLY_CONNECTED, 0, 3, char(0xf1), 1, 0}));
    }
    // A fixed-point input without a record (type byte + 0xe0) into one
    // operation of each kind, its own bytes reading 1; then the same kinds
    // named by paths of 200 characters (kind byte 216 + kind).
    for (char kind = 0; kind < BREM_FUZZ_KIND_COUNT; ++kind) {
        for (char type = 0; type < 3; ++type) {
            seeds.emplace_back("kind_" + std::to_string(kind) + "_" + kTypeNames[static_cast<int>(type)] +
                                   "_no_record",
                               header(0) + std::string{char(type | 0xe0), 7, 7, 3, 1, kind, 0} + std::string(16, 1));
        }
        seeds.emplace_back("kind_" + std::to_string(kind) + "_long_name",
                           header(0) + std::string{0, 7, 7, 3, 1, char(216 + kind), 0} + std::string(16, 1));
    }
    // The first 16 kinds named with control bytes and multibyte characters
    // (kind byte 240 + kind).
    for (char kind = 0; kind < 16; ++kind) {
        seeds.emplace_back("kind_" + std::to_string(kind) + "_odd_name",
                           header(0) + std::string{0, 7, 7, 3, 1, char(240 + kind), 0} + std::string(16, 1));
    }
    // A refused operation named by a path: a sum of three operands.
    seeds.emplace_back("three_operands_long_name", one_op(kInt8, {char(216 + BREM_FUZZ_BINARY), 0, 0, 1, 0, 14, 0}));
    seeds.emplace_back("three_operands_odd_name", one_op(kInt8, {char(240 + BREM_FUZZ_BINARY), 0, 0, 1, 0, 14, 0}));
}

// A layer that saturates on its output record and a layer reading it (kind
// byte 192 + the layer's kind, the pair's byte, the layer's bytes, the
// reader's bytes; the layout's comments in brem_adaptor_compile_fuzz_network.h)
// on 8 x 8 x 4 of each fixed-point activation type: every layer of the table
// below with every reader, the step 8 times finer than the usual (pair byte
// 4 + 8 x reader); then a convolution read by a batch norm at every
// narrowing with the zero point in the middle, a quarter up and a quarter
// down (+ 64 x form). A fixed-point MATMUL multiplies two computed operands:
// where one reads or makes the saturating record, the input transposed to
// [1, 8, 4, 8] comes first (a partner of [1, 8, 8, 4]; a pooled [1, 4, 4, 4]
// is its own); a fully connected layer reads the input flattened first.
void add_saturating_pairs(std::vector<fuzz_seed>& seeds) {
    struct layer {
        const char* name;
        brem_fuzz_op_kind kind;
        std::string bytes;
    };
    const layer layers[] = {
        // 3 x 3, padding 1, 4 filters, bias, per-tensor weight.
        {"conv", BREM_FUZZ_CONV, {2, 2, 0, 0x55, 0, 3, 0, 1, 0}},
        // 3 x 3, padding 1, multiplier 1, bias, per-tensor weight.
        {"depthwise", BREM_FUZZ_DEPTHWISE, {2, 2, 0, 0x55, 0, 0, 1, 0}},
        // 2 x 2 windows at stride 2.
        {"max_pool", BREM_FUZZ_MAX_POOL, {1, 1, 0x11, 0, 0}},
        {"avg_pool", BREM_FUZZ_AVG_POOL, {1, 1, 0x11, 0, 0}},
        // The sum with a constant of the map's dims.
        {"add", BREM_FUZZ_BINARY, {0, 1, 0, 0}},
        // By the transposed input, with a bias [8].
        {"matmul", BREM_FUZZ_MATMUL, {7, 8, 3}},
        // 4 units of the flattened input with a bias.
        {"fully_connected", BREM_FUZZ_FULLY_CONNECTED, {3, 8}},
    };
    const std::string readers[][2] = {
        // Scale, bias, mean and variance per tensor.
        {"batchnorm", {72}},
        // Slopes [channels] per tensor.
        {"prelu", {0}},
        // A ReLU.
        {"relu", {0}},
        // Bounds 0 and 6.
        {"clip", {43}},
        {"max_pool", {1, 1, 0x11, 0, 0}},
        {"avg_pool", {1, 1, 0x11, 0, 0}},
        // The sum with a constant of its operand's dims.
        {"add", {0, 1, 0, 0}},
        // By a computed partner (the first that fits), with a bias.
        {"matmul", {3, 8, 3}},
    };
    const std::string transposed_input = {BREM_FUZZ_TRANSPOSE, 0, 1, 0};
    const std::string flattened_input = {BREM_FUZZ_RESHAPE, 0, 0, 0};
    const auto pair = [&](char type, const layer& l, int pair_byte, const std::string& reader_bytes) {
        const bool matmul = l.kind == BREM_FUZZ_MATMUL || pair_byte / 8 % 8 == 7;
        const std::string first = l.kind == BREM_FUZZ_FULLY_CONNECTED ? flattened_input
                                  : matmul                            ? transposed_input
                                                                      : std::string();
        // The layer reads the input: the newest tensor but after a transpose.
        const char source = first == transposed_input ? 1 : 0;
        return header(0) + std::string{type, 7, 7, 3, char(first.empty() ? 0 : 1)} + first +
               std::string{char(192 + l.kind), source, char(pair_byte)} + l.bytes + reader_bytes + std::string{0};
    };
    for (char type = 0; type < 3; ++type) {
        const std::string t = kTypeNames[static_cast<int>(type)];
        for (const layer& l : layers) {
            for (int r = 0; r < 8; ++r) {
                seeds.emplace_back(std::string("saturating_") + l.name + "_" + readers[r][0] + "_" + t,
                                   pair(type, l, 4 + 8 * r, readers[r][1]));
            }
        }
        for (int narrowing = 0; narrowing < 8; ++narrowing) {
            for (int form = 0; form < 3; ++form) {
                seeds.emplace_back("saturating_conv_batchnorm_" + std::to_string(narrowing) + "_" +
                                       std::to_string(form) + "_" + t,
                                   pair(type, layers[0], narrowing + 64 * form, readers[0][1]));
            }
        }
    }
}

// A tensor read through a view and again later (kind byte 168 + the
// kind, its source, the form byte, the kind's bytes once per round and once
// more where the form reads the source with the kind again; the layout's
// comments in brem_adaptor_compile_fuzz_network.h) on 1 x 1 x 8 (the plane
// of x in issue 141) and 4 x 4 x 4 of each activation type: a 1 x 1 max or
// average pool or a ReLU of a whole-tensor slice, then a concatenation of
// its result and the tensor (form 2: the result first, 3: the tensor
// first), the pool on the tensor itself (form 0), or two concatenation
// rounds in a chain (form 130).
void add_view_rereads(std::vector<fuzz_seed>& seeds) {
    struct reader {
        const char* name;
        brem_fuzz_op_kind kind;
        std::string bytes;
    };
    const reader readers[] = {
        // 1 x 1 windows at stride 1, no padding.
        {"max_pool", BREM_FUZZ_MAX_POOL, {0, 0, 0, 0, 0}},
        {"avg_pool", BREM_FUZZ_AVG_POOL, {0, 0, 0, 0, 0}},
        {"relu", BREM_FUZZ_UNARY, {0}},
    };
    const struct {
        const char* name;
        char byte;
        int kind_reads;
    } forms[] = {{"result_first", 2, 1}, {"tensor_first", 3, 1}, {"chain", 0, 2}, {"two_rounds", char(130), 2}};
    const char planes[][2] = {{0, 0}, {3, 3}};
    for (char type = 0; type < 4; ++type) {
        for (const auto& plane : planes) {
            for (const reader& r : readers) {
                for (const auto& form : forms) {
                    std::string bytes = header(0) + std::string{type, plane[0], plane[1], 7, 0} +
                                        std::string{char(168 + r.kind), 0, form.byte};
                    for (int k = 0; k < form.kind_reads; ++k) {
                        bytes += r.bytes;
                    }
                    seeds.emplace_back(std::string("view_reread_") + r.name + "_" + form.name + "_" +
                                           std::to_string(plane[0] + 1) + "_" + kTypeNames[static_cast<int>(type)],
                                       bytes + std::string{0});
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fuzz_seed> seeds;
    for (char version = 0; version < 3; ++version) {
        for (char type = 0; type < 4; ++type) {
            const std::string suffix = std::string(kTypeNames[static_cast<int>(type)]) + "_" +
                                       kVersionNames[static_cast<int>(version)];
            // Input 4 x 4 x 3, then the operations.
            seeds.emplace_back("conv_relu_" + suffix, header(version) + std::string{type, 3, 3, 2, 1} + kConv + kRelu);
            seeds.emplace_back("two_convs_relu_" + suffix,
                               header(version) + std::string{type, 3, 3, 2, 2} + kConv + kConv + kRelu);
        }
    }
    // Every configuration flag set to 1, INT8 per-channel weights.
    seeds.emplace_back("conv_relu_all_flags", std::string{0, char(0xff), 3, 0, 0, 3, 3, 2, 1} +
                                                  std::string{BREM_FUZZ_CONV, 0, 2, 2, 0, 0x55, 0, 1, 0, 1, 1, 0} +
                                                  kRelu);
    // A branch: conv, a second conv on the input, their sum.
    seeds.emplace_back("branch_add", header(0) + std::string{0, 3, 3, 2, 3} + kConv +
                                         std::string{BREM_FUZZ_CONV, 1, 2, 2, 0, 0x55, 0, 1, 0, 1, 0, 0} +
                                         std::string{BREM_FUZZ_BINARY, 0, 0, 0, 0, 0, 0} + kRelu);
    const char fillings[] = {1, 2, 7};
    for (char kind = 0; kind < BREM_FUZZ_KIND_COUNT; ++kind) {
        for (char type = 0; type < 4; ++type) {
            for (char fill : fillings) {
                // Input 8 x 8 x 4, one operation whose own bytes all read
                // `fill` (more than any kind takes).
                seeds.emplace_back("kind_" + std::to_string(kind) + "_" + kTypeNames[static_cast<int>(type)] + "_" +
                                       std::to_string(fill),
                                   header(0) + std::string{type, 7, 7, 3, 1, kind, 0} + std::string(16, fill));
            }
        }
    }
    add_rare_forms(seeds);
    add_more_rare_forms(seeds);
    add_gates(seeds);
    add_saturating_pairs(seeds);
    add_view_rereads(seeds);
    return write_fuzz_seeds(argc, argv, seeds);
}
