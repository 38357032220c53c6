#ifndef ZUN_NN_COMPILER_APPLY_QUANT_H
#define ZUN_NN_COMPILER_APPLY_QUANT_H

#include <map>
#include <set>
#include <string>

#include "compiler_interface/zun_nn_compiler_stage.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"

class zun_nn_graph;
class zun_nn_tensor;

// The stage "apply_noxel_quant_json": turns a graph of float tensors (or of
// host-given quantization) into a fixed-point graph. It runs only when
// IXO_TARGET_MODEL_TYPE is not 0, in four steps:
//   1. records from the encodings file (when the stage was given a path),
//      otherwise the constants' own records;
//   2. one default rule per operator kind, over the op nodes producer before
//      consumer: fills outputs that have no quantization yet and fixes the
//      records of biases, batch-norm parameters, recurrent states and the
//      like; a CAST leaves an integer output without quantization as it is
//      (it converts each real value to an integer, which no step gives);
//   3. refuses (2, logged with the node) the first op node whose integer
//      output the rules left without quantization while the computed inputs
//      it reads have some: only the host can give that output a step;
//   4. converts the data of every constant in the requantization table and
//      marks the graph fixed-point (graph type 0), even when the conversion
//      fails.
//
// The requantization table maps a constant tensor to the record its data
// must be converted to. It lives for one compile; a constant's own record
// stays untouched while the table is built, so rules read a constant's
// quantization from the table ("source record") and a non-constant's from the
// tensor. "Looked up with creation" inserts a default (NONE) record.
//
// Records built by the rules are signed, offset 0, not symmetric. "Differs"
// is zun_nn_quant::operator!= (per-channel lists compared).
//
// init() and cleanup() are the base's (0, nothing else). The stage keeps no
// state between compilations besides the path.
//
// A bias shared by several conv-like nodes is converted once, so it can
// serve only one accumulator scale: a node whose bias record differs from
// the one an earlier node settled gets a private copy of the bias (the
// constant is cloned onto its input 2) with a record of its own. Data and
// weight of a conv-like node must be quantized: an unquantized one is
// refused (5, logged with the node), as are integer data of a batch norm
// without quantization; so is (2) a 32- or 64-bit integer one
// of a product computed as a GEMM (a fully connected layer, a GEMM, a
// matmul of plain matrices), which reads 4-, 8- and 16-bit integers. An
// INT32 bias handed over without a scale (no quantization, or scale 0) is
// read in accumulator units: its integers are kept under the record the
// rule settles.
//
// Statuses: 0; 5 a missing port, tensor or table entry, an unquantized
// data or weight input of a conv-like node or integer data input of a batch
// norm, an empty channel
// annotation, an INT16 index block that does not hold its elements, a concat
// range whose offset does not fit 32 bits; 2 a per-channel weight or
// constant on an operator (or input) that does not take one, a GEMM operand
// wider than 16 bits, an integer output without quantization; 1 a buffer that
// cannot be allocated; the reader's 3, 5, 6, 2, 11 (only a failing parse
// stops the stage); the status of zun_nn_helper::requantize_constants. A
// failure leaves the graph partly changed.
class zun_nn_compiler_apply_quant : public zun_nn_compiler_stage {
public:
    using quant_table = std::map<zun_nn_tensor*, zun_nn_quant>;

    // `path` is the encodings file; empty when there is none.
    zun_nn_compiler_apply_quant(zun_nn_compiler_internal& compiler, const std::string& path);
    ~zun_nn_compiler_apply_quant() override;

    int compile(zun_nn_graph_base& graph) override;

    // Reads the file and applies its records: activations are looked up in
    // the activation encodings, constants in the parameter encodings and then
    // the activation encodings. A constant's record goes into the table, a
    // non-constant takes it with the data type it implies. A tensor the file
    // does not cover is left alone (warning). Status of the parse (logged),
    // of update_per_channel_dim (logged), or 5 for a missing port or a missing
    // tensor on a port that is not optional.
    int parse_noxel_json(zun_nn_graph& graph, quant_table& table);
    // table[t] := t's own record for every output t of every constant node;
    // 5 for a missing port or a tensor that is not constant.
    int parse_tensor_quant(zun_nn_graph& graph, quant_table& table);
    // The default rule of each node's operator, in list order; the first
    // failure is logged and returned. The resize rule's status is ignored.
    // Before its rule, a node is refused (5, naming node, tensor and place)
    // for a FLOAT32 constant with no integer: a PReLU slope holding NaN, a
    // multiplication's operand holding NaN or an infinity.
    int apply_default_quant(const zun_nn_node_list& nodes, quant_table& table);
    // For tools: table from the constants' own records (a missing tensor on
    // an optional port is skipped), the rules over the op nodes in
    // depth-first topological order, then the constants' conversion; the OR
    // of the rules' and the conversion's statuses. The graph type is left
    // alone.
    int apply_default_quant(zun_nn_graph& graph);
    // Gives a per-channel record of a constant node's output the channel
    // axis: the tensor dimension to which the first consumer's annotation of
    // that input maps logical dimension 0. The consumer must be a
    // CONV2D, DEPTHWISE_CONV2D, DECONV or FUSED_CONVOLUTION reading it as
    // weight or bias (else 2). 0 without change for a per-tensor record or a
    // node that is not a constant node; 5 for an empty channel list, a
    // missing port, tensor or consumer, an annotation whose length is not the
    // tensor's rank or that names no dimension of it.
    int update_per_channel_dim(zun_nn_node& node, int output_index, zun_nn_quant& quant);

    // ---- default rules, one per operator family --------------------------

    // Outputs without a type take input 0's source record and its data type.
    int handle_same_io_quant_nodes(zun_nn_node& node, quant_table& table);
    // With an encodings file, the padding fill value becomes the fmin of
    // input 0's own record; then same-io.
    int handle_maxpool_node(zun_nn_node& node, quant_table& table);
    // Bias := TF32 at input scale x weight scale (per channel for a
    // per-channel weight of CONV2D, DEPTHWISE_CONV2D, DECONV); an output
    // without a type takes the bias record (INT32). Warns when the version-4
    // MAC accumulator may be too narrow for the product sums. 5 when the
    // data or the weight has no quantization; a bias an earlier node settled
    // on another record is first made private (5 when the rule runs without
    // a graph to place the copy in).
    int handle_conv_like_nodes(zun_nn_node& node, quant_table& table);
    // Biases, recurrent bias, initial hidden and cell states of GRU, LSTM and
    // their accelerator forms.
    int handle_recurrent_nodes(zun_nn_node& node, quant_table& table);
    // Scale and bias := TF32 at 2^-20.
    int handle_bn(zun_nn_node& node, quant_table& table);
    // The slope keeps its own data: its table entry is dropped. A PRELU
    // whose slope the layer's 1/2048 grid moves its output by more than one
    // step, over its input's range, gets a warning per such channel.
    int handle_prelu_node(zun_nn_node& node, quant_table& table);
    // Output 0 := TF32 at scale 1, INT32.
    int handle_argmax_node(zun_nn_node& node);
    // Constant inputs := power-of-two scale of their value range on the
    // widest type of the non-constant inputs.
    int handle_pow_node(zun_nn_node& node, quant_table& table);
    // An output without a type takes input 0's record when all inputs agree,
    // else the record over the union of their ranges on the widest type.
    int handle_concat_node(zun_nn_node& node);
    // A constant INT16 index tensor is widened in place to INT32; a
    // non-constant one takes TF32 at scale 1 (INT32); then same-io.
    int handle_gather_node(zun_nn_node& node, quant_table& table);
    // Scales and sizes keep their own data: their table entries are dropped.
    int handle_resize_node(zun_nn_node& node, quant_table& table);

private:
    int compile_graph(zun_nn_graph& graph);
    // Gives the node its own copy of the bias on input 2; the copy's tensor.
    int private_bias(zun_nn_node& node, zun_nn_tensor*& bias);
    // An INT32 bias settled by a conv-like rule whose own record gives its
    // integers no real value (no quantization, or a scale of 0) holds them in
    // accumulator units: it takes its settled record as its own, so the
    // conversion keeps its integers.
    void keep_accumulator_integers(quant_table& table) const;

    std::string mPath;
    // The graph the rules run on (while compile or apply_default_quant of
    // a graph runs), and the biases whose record a conv-like rule has
    // settled in the current run.
    zun_nn_graph* mGraph = nullptr;
    std::set<const zun_nn_tensor*> mSettledBiases;
};

#endif
