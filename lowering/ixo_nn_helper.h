#ifndef IXO_NN_HELPER_H
#define IXO_NN_HELPER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph.h"
#include "lowering/limits/vorn_limits.h"

class zun_nn_compiler_internal;
class zun_nn_node;
class zun_nn_quant;
class zun_nn_target_ixo;
class zun_nn_tensor;
struct ixo_tensor;

// The questions the accelerator back end asks about operator kinds, nodes,
// tensors and scales, answered in one place so that every stage, transform,
// offload check and lowering target answers them alike. Stateless: static
// functions over read-only tables that exist from load time on.
//
// Status codes: 0 success, 2 unsupported, 3 a file that cannot be opened,
// written or read, 5 missing argument, port, tensor, record or target, 11 an
// operator missing from a table.
//
// Implementation by topic: ixo_nn_helper.cpp (tables and node queries),
// ixo_nn_helper_edge_quant.cpp (edges and their quantization demand),
// ixo_nn_helper_scale.cpp (scale approximation and default quantization),
// ixo_nn_helper_records.cpp (gathering the lowered graph's targets and
// records, raw record files), ixo_nn_helper_weight_size.cpp (weight headers,
// stored and uncompressed sizes, compression kinds),
// ixo_nn_helper_matmul_bias.cpp (offset compensation of integer products).
class ixo_nn_helper {
public:
    ixo_nn_helper() = delete;

    // A short list of data types in constant data, in table order.
    struct dt_list {
        static constexpr int CAPACITY = 5;
        zun_nn_data_type types[CAPACITY];
        int count;

        constexpr dt_list() : types{}, count(0) {}
        constexpr dt_list(std::initializer_list<zun_nn_data_type> list) : types{}, count(0) {
            for (zun_nn_data_type type : list) {
                types[count++] = type;
            }
        }
    };
    struct dt_row {
        zun_nn_op_type op;
        dt_list types;
    };
    // The data-type pairs one operator accepts; for the weighted fused ops a
    // pair is (weight type, input activation type), for FUSED_ELEM_MUL the two
    // operands' types.
    struct dt_combo_row {
        zun_nn_op_type op;
        zun_nn_data_type pairs[5][2];
    };

    // Whether the value on an edge, written (producer's output port,
    // consumer's input port), is to be quantized to the accelerator's narrow
    // types (true) or may stay 32-bit (false).
    using edge_quant_map = std::map<zun_nn_port_pair, bool>;

    // ---- tables (constant data) ---------------------------------------------

    // Operators that compute on quantized data.
    static const zun_nn_op_type quant_ops[13];
    // Operators that compute only at 32 bits.
    static const zun_nn_op_type only32_ops[19];
    // Operators that pass their inputs' quantization through.
    static const zun_nn_op_type passthru_ops[18];
    // The types an operator accepts on its inputs, and produces.
    static constexpr size_t INPUT_DT_OPS = 50;
    static constexpr size_t OUTPUT_DT_OPS = 52;
    static const std::array<dt_row, INPUT_DT_OPS> supported_input_dts;
    static const std::array<dt_row, OUTPUT_DT_OPS> supported_output_dts;
    static const dt_combo_row supported_dt_combos[];

    // ---- table queries --------------------------------------------------------

    // Appends (out is not cleared) the operator's input (input_side) or output
    // types; 11, out untouched, when the operator is not listed there.
    static int get_supported_dt(zun_nn_op_type op, std::vector<zun_nn_data_type>& out, bool input_side);
    // Whether the operator produces that type; false for an operator not listed.
    static bool is_supported_output_dt(zun_nn_op_type op, zun_nn_data_type type);
    // Replaces out with the operator's pairs (ordered by type codes); 11, out
    // untouched, when the operator is not listed.
    static int get_supported_dt_combo(zun_nn_op_type op, std::set<std::vector<zun_nn_data_type>>& out);
    static bool is_only32(zun_nn_op_type op);
    static bool is_passable(zun_nn_op_type op);

    // ---- edges ------------------------------------------------------------------

    // The edge at input port `port` of the node (at_input; pair `pair_index`
    // of that port is the producer's output port) or at its output port `port`
    // (pair `pair_index` is a consumer's input port), as (output port, input
    // port). Both null for a missing port; 5 when either is null, else 0.
    static int get_edge(const zun_nn_node& node, zun_nn_port_pair& edge, bool at_input, int port, int pair_index);
    // Fills `edges` with the quantization demand of every edge into an op node
    // and towards the graph outputs: graph outputs and operators computing on
    // quantized data ask for quantized values, 32-bit-only operators do not,
    // and a pass-through operator asks for quantized inputs only when every
    // one of its output edges was asked to be quantized. Edges from constant
    // nodes get no entry. Only adds and updates entries. 5 (logged) for a
    // missing port or an operator in none of the three lists; the status of
    // the graph's output-node query or of the traverser otherwise. A graph
    // output without producer ends the marking of outputs; the analysis of the
    // op nodes still runs, and the result is then 5.
    static int generate_edge_quant(const zun_nn_graph& graph, edge_quant_map& edges);
    // The common data type of the node's non-constant inputs: 13 (not set)
    // without inputs, for an input without a single producer or a tensor, and
    // (logged) for inputs that differ; 13 as well when every input is constant.
    static zun_nn_data_type check_same_input_datatype(const zun_nn_node& node);

    // ---- implementation and flags --------------------------------------------

    // Whether the implementation chosen for the node runs on the accelerator:
    // AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL 2 or 3; RNN, GRU, LSTM, LSTM_IXO,
    // GRU_IXO 1; FUSED_CONVOLUTION, FUSED_DECONV 5 to 7; every other op 2.
    // False without accelerator annotation.
    static bool is_offloaded(const zun_nn_node& node);
    static bool is_incremental(const zun_nn_node& node);
    static bool is_inplace_nop(const zun_nn_node& node);
    // Block mode 2 (node flag bit 2) and output transposed (bit 3); the
    // setters return 0.
    static int set_block_mode2(zun_nn_node& node, bool on);
    static bool get_block_mode2(const zun_nn_node& node);
    static int set_output_transposed(zun_nn_node& node, bool on);
    static bool get_output_transposed(const zun_nn_node& node);

    // ---- convolution tests ------------------------------------------------------

    // depthwise: DEPTHWISE_CONV2D always (status 2 when its channel multiplier
    // is not 1); CONV2D and FUSED_CONVOLUTION by the group rule of
    // zun_nn_helper::is_depthwise_conv. Other operators: 0, false. 5 without a
    // convolution record.
    static int is_depthwise_conv(const zun_nn_node& node, bool& depthwise);
    // A fused convolution of more than one group that is not a depthwise one
    // has no form on the accelerator: true after logging its refusal, which
    // names the node and the rule.
    static bool refuses_grouped_conv(const zun_nn_node& node);
    // A CONV2D or DEPTHWISE_CONV2D whose input port 0 holds a rank-3 tensor.
    static bool is_conv1d(const zun_nn_node& node);

    // ---- layer op code ------------------------------------------------------------

    // The accelerator layer op code that stands for an IR operator in a fused
    // layer; -1 for an operator without a code of its own. 2 (logged), code
    // untouched, for an operator outside the table.
    static int get_ixo_op_type(zun_nn_op_type op, int& code);

    // ---- permutations of four entries ------------------------------------------

    // out[i] = values[order[i]]; an order entry outside 0..3 leaves out[i]
    // alone. The arrays may overlap.
    static void permute(const int* values, const int* order, int* out);
    // out[i] = the last position j with from[j] == to[i]; out[i] stays when
    // to[i] is nowhere in from. permute(from, out, result) then gives `to`.
    static void get_permute(const int* from, const int* to, int* out);
    // 0, 1, ..., count-1 for a count of 1 to 4; empty otherwise.
    static std::vector<int> get_ixo_annotation(int count);

    // ---- scales (ixo_nn_helper_scale.cpp) ---------------------------------------
    //
    // A scale s is given to the accelerator as (m, k) with s ~ m / 2^k, m bounded
    // by the unit's maximum and k from its list of allowed shifts.

    // The (mantissa, shift) of least squared error over the shifts in list order
    // (ties keep the earlier shift); a rounded 2^k x scale that is NaN or outside
    // the unsigned 32-bit range cannot be chosen. The shift is stored as its low
    // eight bits. Warns "Potential large quantization loss" for an error above
    // 0.01. 5, result untouched, for no shifts or a best mantissa of 0.
    static int approximate_scale(std::pair<uint32_t, int>& result, float scale, uint32_t max_mantissa,
                                 const std::vector<int>& shifts);
    // The same for the scale by which `node` rescales to `tensor`: a large
    // loss is followed by a warning naming the host's node, the tensor, the
    // factor, how it is held and its relative error, with "no action
    // needed" below 2^-16 (under half a step for any value of 16 bits or
    // fewer), else what to change.
    static int approximate_scale(std::pair<uint32_t, int>& result, float scale, uint32_t max_mantissa,
                                 const std::vector<int>& shifts, const zun_nn_node& node, const zun_nn_tensor& tensor);
    // The same where the rescaling is not onto a tensor of the graph: `step`
    // completes "the loss above is in its " ("rescaling of its input onto
    // the 2^-20 grid it computes on").
    static int approximate_scale(std::pair<uint32_t, int>& result, float scale, uint32_t max_mantissa,
                                 const std::vector<int>& shifts, const zun_nn_node& node, const std::string& step);
    // One shift for all scales: the one of least summed squared error (ties keep
    // the smaller shift); a mantissa above the maximum (or NaN or beyond int32)
    // gives its shift the largest float as error; the scale's scan goes on,
    // so every shift at which it overflows is out, in whatever list order.
    // Appends the mantissas at that shift (saturated to int32, NaN as 0) to the
    // result's list and sets its shift (0 when no shift fits). Warns "Large
    // quantization loss" when the least error exceeds 0.001 per scale. Always 0.
    static int approximate_scales(std::pair<std::vector<int>, int>& result, const std::vector<float>& scales,
                                  uint32_t max_mantissa, const std::vector<int>& shifts);
    // Whether a value quantized with `from` must be requantized to be read with
    // `to`: yes when type, sign, per-channel flag or offset differ; otherwise
    // unless the version-4 requantizer represents from scale / to scale as a
    // mantissa equal to 2^shift. The version is not consulted; false without
    // version-4 limits.
    static bool requires_requant(const zun_nn_quant& from, const zun_nn_quant& to, vorn_version version);
    // q with scale = 2^-q exactly, q 0 to 255; 5, q untouched, for a non-zero
    // offset or any other scale (NaN, zero and infinity included).
    static int convert_quant_to_q_factor(const zun_nn_quant& quant, unsigned char& q);
    // The record the mean (reduce kind 0) `mean` is computed on, input and
    // output alike, where its input holds data of record `input`: TF32,
    // 2^-q, offset 0, signed, with q the exponent of the input's step
    // rounded up (the grid fits) plus 8 guard bits, fewer (down to a coarser
    // grid, if need be) where the sum of the values one output averages, at
    // the input range's largest magnitude, would leave 32 bits. Only the
    // input's range bounds the sum: the output's record may span all 32 bits
    // on its own step. 5 for a node without input or output tensor, 6 when
    // the step has no finite positive reciprocal; `quant` untouched then.
    static int mean_record(const zun_nn_node& mean, const zun_nn_quant& input, zun_nn_quant& quant);
    // The tensor becomes INT32 with a TF32 record of scale 2^-20 and offset 0
    // that keeps the old record's sign and symmetry. 5 for null.
    static int set_default_ixo_output_quantization(zun_nn_tensor* tensor);
    // A per-tensor scale below 2^-20 in magnitude becomes 2^-20; fmin and fmax
    // (the old grid's ends when they are not finite) are kept, and the
    // offset becomes the one that centres them on the new grid (clamped to
    // 32 bits); true when the record changed.
    static bool adjust_scale_q20(zun_nn_quant& quant);

    // ---- the lowered graph (ixo_nn_helper_records.cpp) -------------------------
    //
    // Each walks the compiler's graph traverser in its order and asks the
    // compiler for every visited node's target. 5 without traverser or for a
    // visited node without target; what was appended before a failure stays.
    // The records belong to the target stage: the lists only borrow them.

    // Calls `visit` with every visited node and its target, in order, until
    // it answers non-zero (that answer is returned).
    static int for_each_target(zun_nn_compiler_internal& compiler,
                               const std::function<int(const zun_nn_node&, zun_nn_target_ixo&)>& visit);
    // Appends the target of every visited node except graph output nodes.
    static int get_ixo_targets(zun_nn_compiler_internal& compiler, std::vector<zun_nn_target_ixo*>& targets);
    // Appends the output records of graph input nodes to `inputs` and the
    // input, weight and temporary records of graph output nodes to `outputs`;
    // op nodes add nothing. 5 as well when a target cannot list its records.
    static int get_ixo_tensors_io(zun_nn_compiler_internal& compiler, std::vector<ixo_tensor*>& inputs,
                                  std::vector<ixo_tensor*>& outputs);
    // Files every record a target lists among its outputs, weights and
    // temporaries once, in traversal and list order: a constant record (flag
    // bit 0) in `constant`; a buffer record (bit 2) in `persistent` when it
    // is persistent (bit 7), else in `scratch`. A record flagged constant and
    // buffer lands in two lists. A target that cannot list its records ends
    // the walk with the OR of its two listing statuses.
    static int get_ixo_tensors(zun_nn_compiler_internal& compiler, std::vector<ixo_tensor*>& scratch,
                               std::vector<ixo_tensor*>& persistent, std::vector<ixo_tensor*>& constant);

    // Debugging aids: the record's data, element count x element size bytes,
    // written to (replacing) or read from a raw file. 5 for a null record,
    // descriptor or data block, a rank above 5, or a count whose bytes exceed
    // the record's `size`; 3 when the file cannot be opened or the bytes
    // cannot all be written or read. A failed load may leave part of the
    // block overwritten.
    static int dump_ixo_tensor(const ixo_tensor* tensor, const std::string& path);
    static int load_ixo_tensor(ixo_tensor* tensor, const std::string& path);

    // ---- weight sizes (ixo_nn_helper_weight_size.cpp) -----------------------
    //
    // Formatted weight data starts with a header when the record is tiled (flag
    // bit 27; IR tensor flag ZUN_NN_TENSOR_FLAG_TILED) or sliced (bit 28;
    // ZUN_NN_TENSOR_FLAG_SLICED), tiled taking precedence:
    //   tiled:  u16 tile count n at byte 0, then from byte 4 one 12-byte entry
    //           per tile: word 1 its stored length, bits 11-12 of word 2 its
    //           compression kind; 4 + 12 n bytes.
    //   sliced: u32 stored length at byte 0 (used below two slices), the kind
    //           in bits 1-2 of byte 6, u8 slice count n at byte 7, then with
    //           n >= 2 one 12-byte entry per slice (word 1 its stored length);
    //           8 bytes, or 8 + 12 n with n >= 2.
    // Kinds: 0 none, 1 DBNC, 2 BFMC, 3 invalid. The header is read only
    // within the data (a record's `size`, an IR tensor's byte size from its
    // byte offset on): a header that does not fit is no header (size 0), and
    // the data counts as stored as it is, of kind "INVALID".

    // The product of the first `rank` dims, modulo 2^32; 1 for rank 0, 0 for
    // a rank above 5.
    static uint32_t get_num_elems(const ixo_tensor& tensor);
    // Element size x element count, modulo 2^32; 0 for null or without
    // descriptor.
    static uint32_t ixo_tensor_size(const ixo_tensor* tensor);
    // The bytes of header in front of the weights; 0 for data without one.
    static int get_hal_header_size(const ixo_tensor& tensor);
    static int get_hal_header_size(const zun_nn_tensor& tensor);
    // The bytes the weights take as stored: the sum of the tile lengths, the
    // sum of the slice lengths (the header's stored length below two slices),
    // or the data size. 1.0 for null, so that a ratio stays defined.
    static float get_tensor_compressed_size(const ixo_tensor* tensor);
    static float get_zun_tensor_compressed_size(const zun_nn_tensor* tensor);
    // The bytes the weights would take unformatted: element count x element
    // size, plus, when sliced, the padding that rounds every row of dims
    // 1 x 2 x 3 elements (modulo 2^16) up to 16 bytes (32 elements for the
    // four-bit types; 128 bits for an IR tensor) for each of dims[0] rows;
    // four-bit types then count two elements a byte. A missing dimension, or
    // a negative one of an IR tensor, counts 0; an element size or bit width
    // of 0 pads nothing and divides nothing. 1.0 for null.
    static float get_tensor_uncompressed_size(const ixo_tensor* tensor);
    static float get_zun_tensor_uncompressed_size(const zun_nn_tensor* tensor);
    // The sums over the target's constant weight records (kind mask 4, flag
    // bit 0); 0.0 for null or when the target cannot list them.
    static float get_node_compressed_size(const zun_nn_target_ixo* target);
    static float get_node_uncompressed_size(const zun_nn_target_ixo* target);
    // "NONE" (not tiled or sliced), "DBNC", "BFMC", "MIXED" (tiles of both
    // kinds) or "INVALID" (no tiles, uncompressed tiles beside one compressed
    // kind, only tiles of kind 3, slice kind 3, a header that does not fit,
    // or a null record).
    static std::string get_tensor_compression_type(const ixo_tensor* tensor);
    // The kind of the target's constant weight records: "MIXED" as soon as a
    // record is mixed or both compressed kinds occur, else the one compressed
    // kind, else "NONE" (also without records); uncompressed and invalid
    // records do not count. "" for null or when the target cannot list them.
    static std::string get_node_compression_type(const zun_nn_target_ixo* target);

    // ---- integer products (ixo_nn_helper_matmul_bias.cpp) ----------------------

    // For C = A x B computed on raw quantized integers (a value q standing for
    // (q + offset) x scale), adds to every C(i, j) the terms the offsets
    // contribute: b_offset x (row sum i of A) + a_offset x (column sum j of B)
    // + K x a_offset x b_offset, in 32-bit arithmetic that wraps. A is M x K,
    // B is K x N, C is M x N, each row-major, or stored transposed when its
    // flag is set (A as K x M, B as N x K, C as N x M). A null A or B drops
    // its term. Each row and column sum is formed once. Instances: TA and TB
    // each signed char or short, TC int. 0 (C untouched when both offsets are
    // 0, or C has no elements); 5, C untouched, for a null C that would be
    // changed.
    template <typename TA, typename TB, typename TC>
    static int compensate_matmul_bias(int M, int N, int K, const TA* a, const TB* b, TC* c, bool transpose_a,
                                      bool transpose_b, bool transpose_c, int a_offset, int b_offset);
};

#endif
