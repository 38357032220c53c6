// Recurrent-layer checks of vorn_offload_v4.
//
// Logical dimensions (get_dim): input op port 0 is (sequence, batch, input
// size); the full output is op port 8 for LSTM (directions in dimension 1,
// hidden size in 3) and op port 6 for GRU. Input ports: 0 data, 1 input
// weight, 2 recurrent weight; output ports: 0 full output, 1 and 2 the
// optional last hidden and last cell state.

#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "lowering/offload/vorn_offload_window.h"

namespace {

using W = vorn_offload_window;

// Given to gemm_offloadable as the output width, in place of the output tensor's own. Each sample
// then counts 4 bytes, so with an alignment of 16 bytes M has to be a multiple of 4.
constexpr int kAccumulatorBits = 32;

// check_rnn_product receives one of these two formats at run time and passes the op type and then
// the name, so both must keep the same conversions in the same order.
constexpr const char* kForwardLine =
    "rnn offload: node type = %d, node name = %s cannot offload due to input/weight is 32bit. only support "
    "8/16bit. \n";
constexpr const char* kRecurrentLine =
    "rnn offload: node type = %d, node name = %s cannot offload due to output/recurrent weight is 32bit. only "
    "support 8/16bit. \n";

// The lines one recurrent kind logs for its multi-sequence rule.
struct sequence_lines {
    // Takes the node name, the input size and the hidden size, in that order; the split line takes
    // the name alone.
    const char* alignment;
    const char* split;
};
constexpr sequence_lines kLstmLines = {
    "lstm offload: node name = %s cannot offload due to multi-sequence with input size = %d, hidden size = %d is "
    "not multiple of 16. \n",
    "lstm offload: node name = %s cannot offload due to multi-sequence and it requires split\n"};
constexpr sequence_lines kGruLines = {
    "gru offload: node name = %s cannot offload due to multi-sequence with input size = %d, hidden size = %d is "
    "not multiple of 16. \n",
    "gru offload: node name = %s cannot offload due to multi-sequence and it requires split\n"};

// Sequences of two steps or more run in one pass: input and hidden sizes
// must be multiples of the row alignment, and nothing may need a split.
// ok false (with the rule's line) when refused; the split test's status.
int multi_sequence_rule(const vorn_offload_v4& checker, const zun_nn_node& node, const sequence_lines& lines,
                        int64_t ra, int hidden, bool& ok) {
    ok = true;
    if (node.get_dim(0, 0) < 2) {
        return ZUN_NN_SUCCESS;
    }
    // From here on, each return before the last one leaves ok false.
    ok = false;
    const int input_size = node.get_dim(0, 2);
    // With an alignment of 16, an input size of 80 and a hidden size of 64 pass, while an input
    // size of 40 leaves a remainder of 8 and is refused. The test for an alignment below 1 comes
    // first to protect the remainders.
    if (ra < 1 || input_size % ra != 0 || hidden % ra != 0) {
        zun_nn_logging::info(lines.alignment, node.name().c_str(), input_size, hidden);
        return ZUN_NN_SUCCESS;
    }
    bool split = false;
    const int status = checker.rnn_require_split(node, split);
    // A failed split test and a needed split log the same line; only the returned status tells
    // them apart.
    if (status != ZUN_NN_SUCCESS || split) {
        zun_nn_logging::info(lines.split, node.name().c_str());
        return status;
    }
    ok = true;
    return ZUN_NN_SUCCESS;
}

// The layer builds its multipliers from one scale per weight: a weight
// quantized per channel keeps the node in software.
bool per_channel_weight(const zun_nn_node& node) {
    for (int input : {1, 2}) {
        const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, input);
        // A missing weight does not count as per channel; check_rnn_product later reports it as
        // invalid.
        if (weight != nullptr && weight->quantization().per_channel) {
            return true;
        }
    }
    return false;
}

// Both matrix products always run: the AND of the answers, the OR of the
// statuses.
int both_products(const vorn_offload_v4& checker, const zun_nn_node& node, bool& offloadable) {
    if (per_channel_weight(node)) {
        zun_nn_logging::info("rnn offload: node name = %s cannot offload due to per-channel weights. \n",
                             node.name().c_str());
        offloadable = false;
        return ZUN_NN_SUCCESS;
    }
    bool forward = false;
    bool recurrent = false;
    int status = checker.check_rnn_forward(node, forward);
    // The OR keeps a failure of the first product from being overwritten by the second. Two
    // different error codes can combine into a value equal to neither, so the result is only good
    // for a comparison with success.
    status |= checker.check_rnn_recurrent(node, recurrent);
    offloadable = forward && recurrent;
    return status;
}

bool has_output(const zun_nn_node& node, int index) {
    return node.get_tensor(ZUN_NN_PORT_OUTPUT, index) != nullptr;
}

}  // namespace

// The cheaper shape and output rules come first, each logging its own reason and returning success
// with offloadable false. Only a node that passes them all reaches both_products, which sets the
// final answer.
int vorn_offload_v4::check_lstm(const zun_nn_node& node, bool& offloadable) const {
    offloadable = false;
    ZUN_RETURN_IF_ERROR(require_limits());
    const vorn_limits& limits = *mLimits;
    const int min_elements = limits.get_lstm_min_element_size();
    // These limits are looked up for fixed operand widths, not for those of the node's tensors,
    // and the maximum uses a different width triple from the other two.
    const int k_min = limits.get_elementwise_k_min(32, 16, 32);
    const int k_factor = limits.get_elementwise_k_factor(32, 16, 32);
    const int k_max = limits.get_elementwise_k_max(32, 32, 32);
    const int batch = node.get_dim(0, 1);
    const int directions = node.get_dim(8, 1);
    const int hidden = node.get_dim(8, 3);
    const char* name = node.name().c_str();

    bool ok = false;
    const int status = multi_sequence_rule(*this, node, kLstmLines, limits.get_vorn_mem_row_alignment(), hidden, ok);
    if (status != ZUN_NN_SUCCESS || !ok) {
        return status;
    }
    if (directions >= 2) {
        zun_nn_logging::info(
            "lstm offload: node name = %s cannot offload due to number direction = %d. number direction only "
            "supports 1. \n",
            name, directions);
        return ZUN_NN_SUCCESS;
    }
    if (has_output(node, 1) || has_output(node, 2)) {
        zun_nn_logging::info(
            "lstm offload: node name = %s cannot offload due to multi outputs. output_h/output_c are not supported "
            "now. \n",
            name);
        return ZUN_NN_SUCCESS;
    }
    // Hidden size and batch count together here: 16 x 4 = 64 elements fail a minimum of 128, and
    // 16 x 8 = 128 pass.
    if (W::mul(hidden, batch) < min_elements) {
        zun_nn_logging::info(
            "lstm offload: node name = %s cannot offload due to num element is less than minimum number %d. \n", name,
            min_elements);
        return ZUN_NN_SUCCESS;
    }
    // A large batch cannot make up for a small hidden size: 8 x 32 = 256 elements may pass the
    // test above, yet a hidden size of 8 fails a minimum of 16.
    if (hidden < k_min) {
        zun_nn_logging::info(
            "lstm offload: node name = %s cannot offload due to num_node is less than minimum number %d. \n", name,
            k_min);
        return ZUN_NN_SUCCESS;
    }
    // A batch of 1 is free of both the maximum and the factor. With a factor of 16, a hidden size
    // of 72 leaves a remainder of 8 and is refused for a batch of 2, but goes on to the product
    // checks for a batch of 1.
    if (batch > 1 && (hidden > k_max || k_factor < 1 || hidden % k_factor != 0)) {
        zun_nn_logging::info(
            "lstm offload: node name = %s cannot offload since when batch number > 1, num_node is %d, exceed maximum "
            "%d or not be multiple of %d. \n",
            name, hidden, k_max, k_factor);
        return ZUN_NN_SUCCESS;
    }
    return both_products(*this, node, offloadable);
}

// Shorter than check_lstm: the direction count and the elementwise limits on the hidden size are
// not tested, and the batch plays a part only in the split test and the products.
int vorn_offload_v4::check_gru(const zun_nn_node& node, bool& offloadable) const {
    offloadable = false;
    ZUN_RETURN_IF_ERROR(require_limits());
    // The LSTM minimum serves GRU too.
    const int min_elements = mLimits->get_lstm_min_element_size();
    const char* name = node.name().c_str();

    bool ok = false;
    const int status =
        multi_sequence_rule(*this, node, kGruLines, mLimits->get_vorn_mem_row_alignment(), node.get_dim(6, 3), ok);
    if (status != ZUN_NN_SUCCESS || !ok) {
        return status;
    }
    if (has_output(node, 1)) {
        zun_nn_logging::info(
            "gru offload: node name = %s cannot offload due to multi outputs. output_h is not supported now. \n",
            name);
        return ZUN_NN_SUCCESS;
    }
    // The cast gives null both for absent properties and for those of another kind; either is an
    // error and not a refusal.
    const auto* rnn = dynamic_cast<const zun_nn_rnn_properties*>(node.properties());
    if (rnn == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The hidden size is compared alone, without the batch factor used for LSTM: with a minimum of
    // 128, a hidden size of 64 is refused whatever the batch.
    if (rnn->hidden_size() < min_elements) {
        zun_nn_logging::info("gru offload: node name = %s cannot offload since minimum node_num is %d. \n", name,
                             min_elements);
        return ZUN_NN_SUCCESS;
    }
    return both_products(*this, node, offloadable);
}

// The input size is the inner dimension K and the batch is N, so a batch of 1 falls under the
// matrix-vector limit on K in gemm_offloadable. The sequence length takes no part.
int vorn_offload_v4::check_rnn_forward(const zun_nn_node& node, bool& ok) const {
    return check_rnn_product(node, node.get_tensor(ZUN_NN_PORT_INPUT, 0), node.get_tensor(ZUN_NN_PORT_INPUT, 1),
                             kForwardLine, {node.get_dim(1, 1), node.get_dim(0, 2), node.get_dim(0, 1)}, ok);
}

// The recurrent weight multiplies the previous hidden state, which has no input tensor of its own
// here, so an output tensor supplies its element width.
int vorn_offload_v4::check_rnn_recurrent(const zun_nn_node& node, bool& ok) const {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        // Both check_lstm and check_gru refuse nodes with this output before they get here, so the
        // fallback matters only when the method is called directly. If neither output exists,
        // check_rnn_product reports the null as invalid.
        output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 1);
    }
    // Gives port 8 for LSTM and port 6 for GRU, the full output, whose dimensions 3 and 2 supply K
    // and N.
    const int state = 6 + 2 * (zun_nn_helper::is_lstm_op(node) ? 1 : 0);
    return check_rnn_product(node, output, node.get_tensor(ZUN_NN_PORT_INPUT, 2), kRecurrentLine,
                             {node.get_dim(2, 1), node.get_dim(state, 3), node.get_dim(state, 2)}, ok);
}

// Shared end of both product checks. A missing operand is an error, a 32-bit operand is a logged
// refusal with a success status, and otherwise ok is the answer of gemm_offloadable.
int vorn_offload_v4::check_rnn_product(const zun_nn_node& node, const zun_nn_tensor* data,
                                       const zun_nn_tensor* weight, const char* wide_line, const gemm_sizes& sizes,
                                       bool& ok) const {
    ok = false;
    if (data == nullptr || weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The products accumulate in 32 bits and take only 8- or 16-bit operands.
    if (weight->element_bitsize() == 32 || data->element_bitsize() == 32) {
        zun_nn_logging::info(wide_line, static_cast<int>(node.op_type()), node.name().c_str());
        return ZUN_NN_SUCCESS;
    }
    // With the transposed flag false, M is the length of an output row: 64 samples at 32 bits make
    // 256 bytes, a multiple of 16.
    ok = gemm_offloadable(sizes.M, sizes.K, sizes.N, data->element_bitsize(), weight->element_bitsize(),
                          kAccumulatorBits, false);
    return ZUN_NN_SUCCESS;
}

// Both sizes are for a single time step at 4 bytes per element, whatever the tensors' real width.
// The outputs are set one after the other, so after an error input_bytes may already hold a value
// while recurrent_bytes is untouched.
int vorn_offload_v4::compute_rnn_gemm_input_sizes(const zun_nn_node& node, int& input_bytes,
                                                  int& recurrent_bytes) const {
    if (node.get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A batch of 2 with an input size of 64 gives 2 x 64 x 4 = 512 bytes.
    input_bytes = W::to_int(W::mul(node.get_dim(0, 1), node.get_dim(0, 2), 4));
    // (row dimension, op port, column dimension) of the recurrent state:
    // the full output, else the last hidden state.
    int row = 3;
    int port = 6;
    int column = 2;
    if (!has_output(node, 0)) {
        if (!has_output(node, 1)) {
            return ZUN_NN_ERR_INVALID;
        }
        // In the last hidden state the batch and the hidden size each sit one dimension lower than
        // in the full output, so row and column have to move together with the port.
        row = 2;
        port = 7;
        column = 1;
    }
    const bool lstm = zun_nn_helper::is_lstm_op(node);
    // The LSTM ports lie two higher: 8 for the full output and 9 for the last hidden state,
    // against 6 and 7 for GRU.
    port += lstm ? 2 : 0;
    const int64_t gates = lstm ? 3 : 2;
    // For a batch of 2 and a hidden size of 64, LSTM gives 2 x 3 x 64 x 4 = 1536 bytes and GRU 2 x
    // 2 x 64 x 4 = 1024.
    recurrent_bytes =
        W::to_int(W::mul(W::mul(node.get_dim(port, column), gates), W::mul(node.get_dim(port, row), 4)));
    return ZUN_NN_SUCCESS;
}

// Split is wanted when the batch count is over its maximum or when one step's input or recurrent
// data exceeds the input TCM. multi_sequence_rule turns that answer into a refusal, for sequences
// of two steps or more.
int vorn_offload_v4::rnn_require_split(const zun_nn_node& node, bool& split) const {
    split = false;
    ZUN_RETURN_IF_ERROR(require_limits());
    const int batches = node.get_dim(0, 1);
    const int64_t tcm = mLimits->get_tcm_size(vorn_limits::TCM_INPUT);
    const int max_batches = mLimits->get_lstm_max_batches();
    if (batches > max_batches) {
        split = true;
        zun_nn_logging::info("node name = %s requires split due to number of batches %d larger than max %d\n",
                             node.name().c_str(), batches, max_batches);
        return ZUN_NN_SUCCESS;
    }
    int input_bytes = 0;
    int recurrent_bytes = 0;
    const int status = compute_rnn_gemm_input_sizes(node, input_bytes, recurrent_bytes);
    // Each size is held against the whole TCM on its own, not as a sum; a size exactly equal to it
    // still fits.
    if (status == ZUN_NN_SUCCESS && tcm >= input_bytes && tcm >= recurrent_bytes) {
        return ZUN_NN_SUCCESS;
    }
    // Also reached when the sizes could not be computed: split is then true along with the error
    // status, so a caller that looks only at split still sees the node as not fitting.
    split = true;
    zun_nn_logging::info("node name = %s requires split due to inputs do not fit in input TCM\n", node.name().c_str());
    return status;
}
