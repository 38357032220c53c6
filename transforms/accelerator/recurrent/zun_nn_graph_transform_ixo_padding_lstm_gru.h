#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_PADDING_LSTM_GRU_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_PADDING_LSTM_GRU_H

#include <memory>
#include <utility>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor_shape.h"
#include "lowering/offload/vorn_offload.h"
#include "transforms/accelerator/zun_nn_ixo_impl_rules.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class vorn_limits;

// Pads the two reduction sizes of LSTM, GRU, LSTM_IXO and GRU_IXO nodes, the
// input size I and the hidden size H, up to multiples of the accelerator's
// GEMM K factor of their weights' width (16 for 8-bit, 8 for 16-bit, 32 for
// 4-bit weights on version 4), when the offload checker accepts the padded
// node ("pad_lstm_gru"). G is the number of gates: 4 for the LSTM forms, 3
// for the GRU forms; D the directions.
//
//   X -> RNN -> Y            X -> PAD "<rnn>_padding" -> RNN' -> SLICE "<rnn>_slice" -> Y
//        W, R, B, h0, c0          (I + pI)                 W', R', B', h0', c0'    (back to H)
//
//   input 0  input           [seq, batch, I]   PAD (CUSTOM, zero) behind X's producer
//   input 1  weight_input    [D, G*H, I]       [D, G*(H+pH), I+pI]
//   input 2  weight_recurrent[D, G*H, H]       [D, G*(H+pH), H+pH]
//   input 3,4 biases         [D, G*H]          [D, G*(H+pH)]
//   input 5,6 initial states [D, batch, H]     [D, batch, H+pH]   (6: LSTM only)
//   outputs 0, 1, 2          hidden dimension 3, 2, 2 grows by pH, then a SLICE
//                            per output cuts it back (op ports 8, 9, 10 for the
//                            LSTM forms; 6, 7 for the GRU forms)
//
// Each gate block of a weight or bias is padded on its own: its pH new rows
// follow its H rows, new columns follow the old ones; new elements hold the
// tensor's quantised zero; data type, quantization and layout stay, except
// that a per-channel record is laid out with the blocks: each block's
// encodings, then one copy of its last encoding per new channel (which reads
// the zero fill as 0.0; the channels must share their offset). A
// constant the node shares with another reader is first given to the node as
// a private copy, so the other reader keeps the unpadded values. The node
// keeps its name and id; `hidden_size` grows by pH.
//
// State: the version-4 offload checker (owned; made afresh by every run that
// finds recurrent nodes, freed by the destructor) and the version-4 limits
// (shared, taken with it). Without compiler the run gives 5.
//
// Statuses: 0; 5 for a missing tensor, port, record, producer or dimension
// and for shapes the gate blocks cannot be read from; the helpers' and the
// tensor utility's statuses otherwise. Edits made before a failure stay.
class zun_nn_graph_transform_ixo_padding_lstm_gru : public zun_nn_graph_transform_base {
public:
    // Name "pad_lstm_gru", info "pad lstm/gru inputs to satisfy
    // offloadability requirements".
    explicit zun_nn_graph_transform_ixo_padding_lstm_gru(zun_nn_factory& factory);
    ~zun_nn_graph_transform_ixo_padding_lstm_gru() override;

    // 0 at once unless IXO_CONFIG_VORN_VERSION is 4 (5 without compiler).
    // Lists LSTM, GRU, GRU_IXO, LSTM_IXO nodes (the listings' OR on a
    // failure; 0 for none), takes a new checker (5 when none can be had) and
    // runs pad_lstm_gru on every listed node; the first node's non-zero
    // status is returned once all were visited. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One node: the factors (their status), pI and pH rounding I (dimension
    // 2 of op port 0) and H (dimension 2 of op port 2) up to them (5 when
    // either is missing), the offload check of the padded copy (made even
    // when both pads are 0; a failing check gives 5, a refusal 0 with the
    // node unchanged), then the input padding (pI > 0) and the hidden
    // padding with its slices and `hidden_size` (pH > 0). `changed` is set
    // by each padding that succeeded.
    int pad_lstm_gru(zun_nn_node& node, zun_nn_graph_base& graph, bool& changed);
    // The GEMM K factors of the widths of weight_input and weight_recurrent.
    // 5, both 0, when input 0, input 1 or input 2 has no tensor, without
    // limits, or when a width has no factor.
    int get_factors(zun_nn_node& node, int& input_factor, int& hidden_factor);
    // Asks the checker about a copy of the node (clone_node) whose data
    // input, weights, output 0 (annotation dimensions) and `hidden_size` are
    // grown by the pads; biases and states stay. 5 without checker, when
    // input 0, 1, 2 or output 0 has no tensor, for inputs 0 to 2 of a rank
    // other than 3 or an output 0 of a rank other than 4 (before any edit),
    // when the copy cannot be made or a dimension or record is missing; else
    // the checker's status. `offloadable` is false unless the check says
    // otherwise.
    int check_padded_node_offloadable(zun_nn_node& node, int input_pad, int hidden_pad, bool& offloadable);
    // insert_input_pad, then the column padding of weight_input; the OR.
    int pad_input_size(zun_nn_node& node, zun_nn_graph_base& graph, int pad);
    // Weights (rows), the biases and initial states present (initial_c only
    // for the LSTM forms) and the hidden dimension of every output with a
    // tensor (5 for one whose annotation lacks it); the OR of every step.
    int pad_hidden_size(zun_nn_node& node, zun_nn_graph_base& graph, int pad);
    // insert_output_slice behind every output with a tensor; the OR.
    int slice_hidden_size(zun_nn_node& node, zun_nn_graph_base& graph, int pad);

    // A compiler-generated PAD "<node>_padding" (no explicit id) between input
    // 0 and its single producer, padding dimension 2 by `pad` after (CUSTOM,
    // fill 0, mode 0); its output is a copy of the input tensor with
    // dimension 2 grown, holding fresh zeros when the input is constant. 5
    // for a negative pad, without input tensor (rank 3 at least), single
    // producer, record or output port, or without a copy; the node's creation or the
    // injection's status otherwise. A PAD that gets no consumer leaves the
    // graph again.
    int insert_input_pad(zun_nn_node& node, zun_nn_graph_base& graph, int pad);
    // Input `input` (1 or 2, [D, G*H, C]) viewed as [D, G, H, C], padded
    // by (0, hidden_pad) on H and (0, input_pad) on C, back to rank 3 and the
    // old layout, set on the node's input and its producer's output. 5 for a
    // missing tensor, a rank other than 3, G < 1, rows not a multiple of G
    // or negative pads (before any copy); 1 when a copy cannot be made; the
    // pad's or the replacement's status.
    int pad_weight_tensor(zun_nn_node& node, int input, int gates, int hidden_pad, int input_pad);
    // The same for a bias (3 or 4, [D, G*H]) viewed as [D, G, H]; 5 for a
    // rank other than 2.
    int pad_bias_tensor(zun_nn_node& node, int input, int gates, int hidden_pad);
    // An initial state (5 or 6, [D, batch, H]) padded on dimension 2; 5 for a
    // rank other than 3.
    int pad_initial_tensor(zun_nn_node& node, int input, int pad);
    // A compiler-generated SLICE "<node>_slice" (no explicit id) behind output
    // `output`, taking every dimension whole except the one logical
    // dimension `dimension` of op port `op_port` names, which it cuts from n
    // (its grown size) back to n - pad; its output is a copy of the output
    // tensor (same name) of that shape, read by every former consumer. 5 for
    // a missing dimension, n < pad, a missing tensor or record; the
    // creation's status; else the OR of attaching the tensor and the
    // injection (an output without consumers gives 5 and no SLICE).
    int insert_output_slice(zun_nn_node& node, zun_nn_graph_base& graph, int output, int op_port, int dimension,
                            int pad);
    // A detached copy of the node whose ports hold copies (own data) of all
    // the node's tensors (clone_node_tensors); null on failure. Owned by the
    // caller.
    zun_nn_node* clone_node(const zun_nn_node& node) const;

protected:
    // Where the checker comes from; tests put a stand-in here.
    zun_nn_ixo_impl_rules::offload_factory mCreateOffload = &vorn_offload::create;
    std::unique_ptr<vorn_offload> mOffload;
    const vorn_limits* mLimits = nullptr;

private:
    // Replaces the tensor on input `input` by its padded form: `view` is the
    // shape the padding works on (the tensor's own shape keeps its layout, any
    // other takes the default one; a view one rank longer splits dimension 1
    // into gates and rows), `pads` one (before, after) pair per view
    // dimension, `final_shape` the padded tensor's shape. 5, before any
    // copy, for a per-channel record whose axis or channel count does not
    // fit the tensor.
    int pad_input_tensor(zun_nn_node& node, int input, const zun_nn_tensor_shape& view,
                         const std::vector<std::pair<int, int>>& pads, const zun_nn_tensor_shape& final_shape);
    // Gives the node private copies of the constants on its inputs 1 to
    // `last_input` that another reader shares (zun_nn_transform_helper::
    // make_constant_input_private); the status of the first that fails.
    int own_constant_inputs(zun_nn_node& node, zun_nn_graph_base& graph, int last_input);
};

// Gives the ports of `copy` (inputs when `inputs`, else outputs) copies, with
// their own data, of the tensors on the same ports of `source`, port by
// port up to the first port without tensor. 0 there, unless that port is
// input 0, 1 or 2 or output 0 (5); 5 when `copy` lacks a port, 1 when a
// tensor cannot be copied. On failure the copies made are taken off again.
int clone_node_tensors(const zun_nn_node& source, zun_nn_node& copy, bool inputs);

#endif
