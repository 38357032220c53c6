#ifndef ZUN_NN_COMPILER_QUANTIZER_IXO_H
#define ZUN_NN_COMPILER_QUANTIZER_IXO_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler/ixo_json_parser.h"
#include "compiler/stages/zun_nn_edge_dt.h"
#include "compiler_interface/zun_nn_compiler_stage.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"

class zun_nn_factory;
class zun_nn_graph_traverser_base;
class zun_nn_quant;
class zun_nn_tensor;

// The quantizer of the float pipeline ("legacy_quantization"). With compile
// property IXO_TARGET_MODEL_TYPE set it turns a float graph into the integer
// graph the accelerator runs, in four steps:
//
//   1. encodings: the encodings file's activation records go onto the
//      outputs of the input and op nodes, its parameter records onto the
//      constant inputs of weight-carrying ops (whose data are requantized);
//   2. edge types: every edge learns which of INT8 / INT16 / INT32 its
//      producer may write and its consumer may read (edge table below);
//   3. requantization: each producer port chooses one type, and where a
//      consumer cannot read it a QUANTIZE node narrows it:
//
//          conv --INT32--> a, b                     (a, b read only INT8)
//          conv --INT32--> QUANTIZE --INT8--> a, b  (one node per port and type)
//
//      then every output gets the accelerator's default record (32-bit
//      results at scale 2^-20, pass-through of the input's record, products
//      of input and weight scales for convolutions), and the constants of
//      batch-norm, PReLU and recurrent nodes are requantized on the way;
//   4. a warning for each constant left without quantization.
//
// Implementation by step: zun_nn_compiler_quantizer_ixo.cpp (stage and
// encodings), zun_nn_compiler_quantizer_ixo_edge_dt.cpp (edge types),
// zun_nn_compiler_quantizer_ixo_requant.cpp (requantization and defaults).
//
// Edge table: one zun_nn_edge_dt per (producer output port, consumer input
// port), keyed by the port pointers and only ever looked up (never walked, so
// its order cannot leak into results); a look-up creates an empty record. It
// describes one graph, so cleanup() and every compile() start it empty.
//
// Ownership: the stage owns its encodings reader (made by compile, dropped by
// cleanup); it holds the graph it compiles and the factory without owning
// them. Nodes and tensors it creates go to the graph; one the graph does not
// take is freed at once.
//
// Status codes: 0; 1 a node, tensor or copy that cannot be made; 2 an
// unsupported data type or an op that cannot meet its consumers; 5 a missing
// port, tensor, producer, reader or factory, or an edge typed twice; 6 a
// recurrent weight scale of 0; 11 an unquantized graph input, an operator
// missing from the accelerator's type tables, a name missing from the
// encodings, a source range that is not a number; the encodings reader's,
// traversers', graph's and requantizer's statuses pass through.
class zun_nn_compiler_quantizer_ixo : public zun_nn_compiler_stage {
public:
    using dt_list = std::vector<zun_nn_data_type>;
    using edge_list = std::vector<zun_nn_port_pair>;
    using edge_table = std::map<zun_nn_port_pair, zun_nn_edge_dt>;

    // `path`: the encodings file; empty for none (the graph's inputs must then
    // carry their own quantization).
    zun_nn_compiler_quantizer_ixo(zun_nn_compiler_internal& compiler, const std::string& path);
    ~zun_nn_compiler_quantizer_ixo() override;

    // Fetches the node factory; 0.
    int init() override;
    // Drops the reader, forgets the graph and empties the edge table; 0.
    int cleanup() override;
    // The four steps; a failing step logs which one and returns its status
    // (what earlier steps changed stays). 0 without doing anything while
    // IXO_TARGET_MODEL_TYPE is 0.
    int compile(zun_nn_graph_base& graph) override;

    // ---- step 1: encodings (needs the reader of a compile) ----

    // Per node of the traversal: input nodes get their activation records;
    // CONV2D and DEPTHWISE_CONV2D requantize inputs 0..1 (offset 0 required
    // while IXO_CONFIG_ENABLE_IM2COL is 0), DECONV, MATMUL and GEMM inputs
    // 0..1, GRU and LSTM inputs 0..2, each with the activation step; other
    // ops the activation step only. The first failing node's status.
    int apply_json_quantization(zun_nn_graph_traverser_base& traverser);
    // Requantizes inputs first..last whose first producer is a constant node;
    // stops at the first failure (5 for such an input without tensor).
    int handle_generic_static_quantization(zun_nn_node& node, int first, int last, bool zero_offset);
    // Gives every output tensor its activation record; a name missing from
    // the file only logs (info).
    int handle_generic_activation_quantization(zun_nn_node& node);
    // The parameter record of the tensor's name, its data requantized in
    // place. 5 for a non-zero offset under zero_offset or a failed copy; the
    // look-up's status (11: not in the file).
    int quantize_constant_tensor(zun_nn_tensor& tensor, bool zero_offset);
    // The activation record of the tensor's name; TF8/16/32 records also set
    // the matching signed or unsigned integer type. The look-up's status.
    int quantize_activation_tensor(zun_nn_tensor& tensor);
    // What apply_json_quantization does for that kind of node.
    int handle_input_node_quantization(zun_nn_node& node);
    int handle_conv_quantization(zun_nn_node& node);
    int handle_gemm_quantization(zun_nn_node& node);
    int handle_matmul_quantization(zun_nn_node& node);
    int handle_deconv_quantization(zun_nn_node& node);
    int handle_lstm_quantization(zun_nn_node& node);
    int handle_gru_quantization(zun_nn_node& node);
    // Until nothing changes: pass-through ops copy a record between input 0
    // and output 0 towards the side without one, 32-bit-only ops copy a TF32
    // input record to an unquantized output. Not part of compile(); 0.
    int propagate_quantization(zun_nn_graph_traverser_base& traverser);

    // ---- step 2: edge types ----

    // Fills the edge table: graph outputs set their edges' consumer types,
    // graph inputs their edges' producer types, and every op node (consumers
    // before producers) its output edges' producer types and its non-constant
    // input edges' consumer types from the accelerator's type tables.
    int generate_edge_quant_info(zun_nn_graph_base& graph);
    // The data type each output port writes: one entry per output port (13
    // for a port without tensor), or a single entry that serves every port
    // (pass-through ops take input 0's type). Empty when an edge is untyped.
    dt_list derive_producer_dt(const zun_nn_node& node);
    // The type the edge's consumer receives when the producer writes p; 13
    // when it can read neither p nor a narrowing of INT32.
    zun_nn_data_type derive_consumer_dt(const zun_nn_port_pair& edge, zun_nn_data_type p);
    // out := the types among INT8, INT16, INT32 (in that order) found in both
    // lists; 0.
    static int intersect(const dt_list& a, const dt_list& b, dt_list& out);

    // ---- step 3: requantization nodes and defaults ----

    // Per node of the traversal (producers first): chooses the output types,
    // inserts the narrowing nodes (every INT8 one before any INT16 one),
    // retypes the outputs and sets their default records.
    int insert_requant_nodes(zun_nn_graph_base& graph, zun_nn_graph_traverser_base& traverser);
    // One unnamed, compiler-generated QUANTIZE node between the edges' common
    // producer port and all their consumers; its output tensor is the
    // source's name + "_requant", of `type` (INT8 or INT16, else 2), over the
    // source's range and with the source's dimension order and regions. 5
    // for no factory, no edges, a missing port or source tensor or edges
    // from different ports; 11 for a source range that is not a number; 1
    // when the node or tensor cannot be made; else the graph's edge statuses.
    int insert_requant_node(zun_nn_graph_base& graph, const edge_list& edges, zun_nn_data_type type);
    // The node's first `inputs` inputs whose data type or record differs
    // from the output's each get a QUANTIZE node onto the output's record;
    // 5 for a missing output, input port, producer or input tensor.
    int requantize_inputs_onto_output(zun_nn_graph_base& graph, zun_nn_node& node, int inputs);
    // An op the defaults give its input's record (a copy, a view, a pool),
    // whose quantized output the host put on another record or type: an
    // op that hands over input integers gets its input requantized onto the
    // output's record (requantize_inputs_onto_output); an average pool gets
    // a QUANTIZE after it onto the output's record (its output tensor then
    // holds the input's record once the defaults are set), and, where its
    // average would round on an input grid coarser than twice the output's
    // step, its input widened to a 16-bit grid of about the output's step.
    // Any other node is left alone; 5 for a missing port, tensor or
    // producer, or a graph that is not a whole graph; else the statuses of
    // the inserted nodes.
    int keep_output_record(zun_nn_graph_base& graph, zun_nn_node& node);
    // An op that hands over input integers (as keep_output_record) whose
    // quantized output the host gave another 8- or 16-bit type than its 8-
    // or 16-bit input: its input edge reads the input's own type, and its
    // input is requantized onto the output's record before its types are
    // chosen, so that neither its producer nor its output is retyped.
    static bool retyped_in_front(const zun_nn_node& node);
    // The record of output `port` of graph input `node`, whose host record
    // is `host`, retyped to INT32 because its readers take only INT32: where
    // a mean (reduce kind 0) reads it, the mean's power of two
    // (ixo_nn_helper::mean_record; the coarsest where several means read
    // it), since the mean's layer reads and writes a power-of-two scale with
    // offset 0 and nothing in this pipeline requantizes onto INT32; else
    // `host`'s range on INT32. The retyped tensor is the graph's own form:
    // the host hands its data over on whichever record the binary gives it.
    // The statuses of the walk and of the mean's record.
    static int retyped_input_record(const zun_nn_node& node, int port, const zun_nn_quant& host,
                                    zun_nn_quant& record);
    // The default record of every output, by op type; the ORed statuses.
    int setup_default_ixo_quant(zun_nn_node& node);
    // An INT32 output of a convolution-like node: (TF32, weight scale x input
    // scale). 5 without input 0, input 1 or output 0; 2 (logged) when the
    // weight or the input is per-channel.
    // CONV2D, DEPTHWISE_CONV2D and DECONV also have a constant INT32 bias
    // on another real grid (offset 0, per tensor, beside per-tensor input and
    // weight) re-expressed on the accumulator grid, as reexpress_conv_bias.
    int handle_conv(zun_nn_node& node);
    // The bias's integers requantized from their record to (TF32, weight
    // scale x input scale), with the warning "Overriding bias tensor quant:
    // <bias>"; a bias another node also reads is first copied for this one.
    // A bias already on that grid, without a real value (no record, scale 0),
    // with an offset or channel grids is left to bias compensation. 5
    // without a graph; the copy's and the requantization's statuses.
    int reexpress_conv_bias(zun_nn_node& node, const zun_nn_tensor& input, const zun_nn_tensor& weight);
    // GRU and LSTM: INT32 outputs Y and Y_h get (TF32, 2^-19 / recurrent
    // weight scale); a constant non-zero initial hidden state is requantized
    // to Y's record, another one takes input 0's; a non-zero initial cell
    // state becomes (TF32, 2^-20). 6 for a recurrent weight scale of 0; 2
    // (logged as for handle_conv, records untouched) when the input or the
    // recurrent weight is per-channel, since the layer's multipliers take
    // one scale per weight.
    int handle_rnn(zun_nn_node& node);
    // BATCHNORM: output 0 takes input 0's record, the scale constant becomes
    // (input 0's type, 2^-20), the bias input 0's record. 5 without scale or
    // bias.
    int handle_batchnorm(zun_nn_node& node);
    // The slope (input 1) becomes (TF16, 2^-11); 5 without it.
    int handle_prelu(zun_nn_node& node);
    // Output 0 takes input 0's record (data type unchanged); 5 without them.
    int handle_maxpool(zun_nn_node& node);

protected:
    // The record of the edge, created empty when missing.
    zun_nn_edge_dt& edge_dt(const zun_nn_port_pair& edge) { return mEdgeTable[edge]; }

    edge_table mEdgeTable;

    // Calls fn(edge) for each consumer of the node's output port `port`, in
    // order; the first non-zero status (of get_edge or fn) ends the walk.
    template <typename Fn>
    static int for_each_consumer_edge(const zun_nn_node& node, int port, Fn&& fn);
    // `to` takes `from`'s record and data type.
    static void take_quantization(zun_nn_tensor& to, const zun_nn_tensor& from);
    // Rewrites the tensor's data under `quant` from a private copy of itself;
    // a clipped result logs `saturation_format` with `who` and counts as 0.
    // `copy_failure` when the copy cannot be made.
    static int requantize_in_place(zun_nn_tensor& tensor, const zun_nn_quant& quant, int copy_failure,
                                   const char* saturation_format, const std::string& who);

private:
    // The row of a table of operator rows (each with a field `op`) for `op`;
    // null when the table has none.
    template <typename Row, size_t N>
    static const Row* row_for(const Row (&rows)[N], zun_nn_op_type op);

    // handle_*_quantization for the weight-carrying op `kind`.
    int quantize_weighted(zun_nn_node& node, zun_nn_op_type kind);
    // The edge-type work of one op node (generate_edge_quant_info's walk).
    int populate_node_edges(const zun_nn_graph_base& graph, const zun_nn_node& node);
    int collect_consumer_types(const zun_nn_node& node, std::vector<dt_list>& lists);
    int write_node_edges(const zun_nn_node& node, const std::vector<dt_list>& produced, const dt_list& accepted);
    int mark_graph_outputs(const zun_nn_node_list& outputs);
    int mark_graph_inputs(const zun_nn_node_list& inputs);
    // Step 2 of insert_requant_nodes for one node: the consumer edges to
    // narrow, per output port and type.
    int sort_consumer_edges(const zun_nn_node& node, const dt_list& types, std::vector<edge_list>& to_int8,
                            std::vector<edge_list>& to_int16);
    // The QUANTIZE node of insert_requant_node onto `quant` (of `type`).
    int place_requant_node(zun_nn_graph_base& graph, const edge_list& edges, zun_nn_data_type type,
                           const zun_nn_quant& quant);
    // The default record of one output by the node's op type.
    int default_for_output(zun_nn_node& node, zun_nn_tensor& output);

    std::unique_ptr<ixo_json_parser> mParser;
    zun_nn_graph_base* mGraph = nullptr;
    zun_nn_factory* mFactory = nullptr;
    std::string mPath;
};

template <typename Row, size_t N>
const Row* zun_nn_compiler_quantizer_ixo::row_for(const Row (&rows)[N], zun_nn_op_type op) {
    for (const Row& row : rows) {
        if (row.op == op) {
            return &row;
        }
    }
    return nullptr;
}

template <typename Fn>
int zun_nn_compiler_quantizer_ixo::for_each_consumer_edge(const zun_nn_node& node, int port, Fn&& fn) {
    const zun_nn_port* out = node.get_port(ZUN_NN_PORT_OUTPUT, port);
    const unsigned consumers = out != nullptr ? out->pair_count() : 0;
    for (unsigned k = 0; k < consumers; ++k) {
        zun_nn_port_pair edge;
        ZUN_RETURN_IF_ERROR(ixo_nn_helper::get_edge(node, edge, false, port, static_cast<int>(k)));
        ZUN_RETURN_IF_ERROR(fn(edge));
    }
    return ZUN_NN_SUCCESS;
}

#endif
