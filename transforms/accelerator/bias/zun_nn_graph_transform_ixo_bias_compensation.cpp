/*
 * Moves the constant contribution of input and weight offsets into operator biases before
 * execution. transform reads two options, gathers the nodes of the op types in a table and then
 * runs the member handler paired with each node. Apart from the elementwise handler, the handlers
 * clone the bias, work on the clone and pass it to install, so an error found while computing
 * leaves the node with the bias it had. The elementwise handler adds to the stored words directly,
 * after creating a constant when the bias port is empty. Handlers select and check operands and
 * manage ownership, while the static kernels declared in the header do the arithmetic for
 * weighted, pooling and recurrent nodes.
 */
#include "transforms/accelerator/bias/zun_nn_graph_transform_ixo_bias_compensation.h"

#include <cfenv>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_bias_compensation;
using handler_t = int (transform_t::*)(zun_nn_graph_base&, zun_nn_node&, bool&);
using accel_util = zun_nn_accel_transform_util;
using gemm_utils = zun_nn_graph_transform_ixo_gemm_offload_utils;
using unheld_tensor = zun_nn_accel_transform_util::unheld_tensor;

// Pairs an op type with a pointer to a member function, which transform calls on itself. A new op
// type needs only a row here, as long as its handler has the common signature.
struct handler_row {
    zun_nn_op_type op;
    handler_t handler;
};

// Collection order: kind by kind, as listed.
constexpr handler_row kHandlers[] = {
    {FUSED_ELEM_ADD, &transform_t::handle_elem},    {FUSED_ELEM_SUB, &transform_t::handle_elem},
    {CONV2D, &transform_t::handle_conv},            {FUSED_CONVOLUTION, &transform_t::handle_conv},
    {DECONV, &transform_t::handle_deconv},          {FUSED_DECONV, &transform_t::handle_deconv},
    {FUSED_MAXPOOL, &transform_t::handle_pool},     {FUSED_AVGPOOL, &transform_t::handle_pool},
    {LSTM, &transform_t::handle_lstm_gru},          {GRU, &transform_t::handle_lstm_gru},
    {LSTM_IXO, &transform_t::handle_lstm_gru},      {GRU_IXO, &transform_t::handle_lstm_gru},
    {GEMM, &transform_t::handle_gemm},              {FUSED_GEMM, &transform_t::handle_gemm},
};

constexpr const char* kCompSuffix = "_comp";
constexpr const char* kElemBiasPrefix = "bias_comp_";
constexpr int kElemBiasInput = 2;
constexpr int kGemmBiasInput = 2;
// Logical dimensions of the GEMM bias (op port 2).
constexpr int kGemmBiasPort = 2;
// Number of INT32 values in a bias created for an elementwise node: 16 words (64 bytes) when the
// node is offloaded, a single word when it runs in software.
constexpr int kOffloadedElemBiasSize = 16;
constexpr int kSoftwareElemBiasSize = 1;

// Recurrent inputs: data, input weights, recurrent weights, input bias,
// recurrent bias.
constexpr int kRecurrentInput = 0;
// The weight and bias indices are used to read the tensors. When the biases are replaced, the
// first port comes from get_bias_port and the recurrent bias is taken to sit directly after it, so
// these two bias inputs must stay adjacent.
constexpr int kRecurrentWeight = 1;
constexpr int kRecurrentWeightR = 2;
constexpr int kRecurrentBias = 3;
constexpr int kRecurrentBiasR = 4;

// ---- GEMM kernel choice ----

struct gemm_call {
    // The weight has m rows and the input n rows, both of k values, and the bias holds m x n
    // results.
    int m;
    int n;
    int k;
    // Null when the tensor has no stored data, as with a value known only at run time; the kernel
    // then leaves out the sums that would need it.
    const void* weight;
    const void* input;
    // Read and written in place. It points into the bias copy, which the caller must keep alive
    // during the run.
    int* bias;
    int weight_offset;
    int input_offset;
};

// Gives the typed kernels one common signature, so that the table can hold them as plain function
// pointers. The casts are right only if the table row's data types match TWeight and TInput.
template <typename TWeight, typename TInput>
int run_gemm_kernel(const gemm_call& c) {
    return transform_t::bias_comp_gemm<TWeight, TInput, int>(c.m, c.n, c.k, static_cast<const TWeight*>(c.weight),
                                                             static_cast<const TInput*>(c.input), c.bias,
                                                             c.weight_offset, c.input_offset);
}

// One supported pair of operand types. The byte widths must agree with the element types of the
// kernel in the same row, because the size checks in handle_gemm divide by them before the kernel
// reads.
struct gemm_kernel_row {
    zun_nn_data_type weight;
    zun_nn_data_type input;
    int (*run)(const gemm_call&);
    // Bytes per stored element of weight and input (four-bit: one per byte).
    uint32_t weight_bytes;
    uint32_t input_bytes;
};

// Four-bit operands use the signed char kernels with a width of 1. A pair without a row, such as
// INT4 with INT4, finds no kernel and handle_gemm refuses it.
constexpr gemm_kernel_row kGemmKernels[] = {
    {ZUN_NN_INT8, ZUN_NN_INT8, &run_gemm_kernel<signed char, signed char>, 1, 1},
    {ZUN_NN_INT4, ZUN_NN_INT8, &run_gemm_kernel<signed char, signed char>, 1, 1},
    {ZUN_NN_INT8, ZUN_NN_INT4, &run_gemm_kernel<signed char, signed char>, 1, 1},
    {ZUN_NN_INT16, ZUN_NN_INT16, &run_gemm_kernel<short, short>, 2, 2},
    {ZUN_NN_INT8, ZUN_NN_INT16, &run_gemm_kernel<signed char, short>, 1, 2},
    {ZUN_NN_INT4, ZUN_NN_INT16, &run_gemm_kernel<signed char, short>, 1, 2},
    {ZUN_NN_INT16, ZUN_NN_INT8, &run_gemm_kernel<short, signed char>, 2, 1},
    {ZUN_NN_INT16, ZUN_NN_INT4, &run_gemm_kernel<short, signed char>, 2, 1},
};

const gemm_kernel_row* gemm_kernel_for(zun_nn_data_type weight, zun_nn_data_type input) {
    for (const gemm_kernel_row& row : kGemmKernels) {
        if (row.weight == weight && row.input == input) {
            return &row;
        }
    }
    return nullptr;
}

// The tensor's first stored byte, or null without data.
uint8_t* data_of(const zun_nn_tensor& tensor) {
    const zun_nn_tensor_storage& storage = tensor.storage();
    return storage.data != nullptr ? storage.data + storage.byte_offset : nullptr;
}

// Whether the stored elements of `bytes` each number at least rows x columns.
bool holds(const zun_nn_tensor& tensor, uint32_t bytes, int rows, int columns) {
    // The product is formed in 64 bits so that large extents cannot overflow int. For example, 128
    // bytes of 4-byte values hold 32 elements, enough for 4 x 8 but not for 4 x 9. Bytes left over
    // from the division do not count as an element.
    return tensor.storage().byte_size / bytes >= static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns);
}

// The node's input index of `port`, -1 for none.
int input_index(const zun_nn_node& node, zun_nn_port* port) {
    return port != nullptr ? node.port_index(ZUN_NN_PORT_INPUT, port) : -1;
}

}  // namespace

zun_nn_graph_transform_ixo_bias_compensation::zun_nn_graph_transform_ixo_bias_compensation(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "bias_compensated") {
    mInfo = "bias compensation transform";
}

int zun_nn_graph_transform_ixo_bias_compensation::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                            bool& changed) {
    uint32_t model_type = 0;
    uint32_t version = 0;
    ZUN_RETURN_IF_ERROR(accel_util::read_option(compiler(), IXO_TARGET_MODEL_TYPE, model_type));
    ZUN_RETURN_IF_ERROR(accel_util::read_option(compiler(), IXO_CONFIG_VORN_VERSION, version));
    // Versions 1 to 3 leave here along with models of type 0, before the graph is looked at, so
    // their biases stay as they are.
    if (model_type == 0 || (version >= 1 && version <= 3)) {
        return ZUN_NN_SUCCESS;
    }

    // The work list is completed before a handler runs, because handle_elem can add constants and
    // edges to the graph and the lookup should not overlap with such edits.
    std::vector<std::pair<zun_nn_node*, handler_t>> work;
    int collected = ZUN_NN_SUCCESS;
    for (const handler_row& row : kHandlers) {
        zun_nn_node_list nodes;
        // Statuses are ORed so that the lookup goes on through the remaining op types; one failure
        // is enough to stop before the first node is touched.
        collected |= graph.get_op_nodes(nodes, row.op);
        for (zun_nn_node* node : nodes) {
            work.emplace_back(node, row.handler);
        }
    }
    if (collected != ZUN_NN_SUCCESS) {
        return collected;
    }
    for (const auto& item : work) {
        zun_nn_node& node = *item.first;
        // Handlers only ever set changed to true, so it can already be true from an earlier node
        // when a later one fails and the status is returned.
        const int status = (this->*item.second)(graph, node, changed);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Failed node %s id : %d", node.name().c_str(), static_cast<int>(node.id()));
            return status;
        }
    }
    return ZUN_NN_SUCCESS;
}

// The clone belongs to the caller and no port refers to it yet. Callers keep it in an
// unheld_tensor until they give it to install.
zun_nn_tensor* zun_nn_graph_transform_ixo_bias_compensation::copy_bias(const zun_nn_tensor& bias, bool suffix) {
    zun_nn_tensor* copy = bias.clone(false);
    if (copy != nullptr && suffix) {
        copy->name() += kCompSuffix;
    }
    return copy;
}

// Takes over the copy whatever the outcome, which is why callers release it in the call itself and
// must not use it afterwards. A reference count of zero after the replacement means that no port
// accepted the copy, so it would leak if it were not deleted here.
int zun_nn_graph_transform_ixo_bias_compensation::install(zun_nn_node& node, int input, zun_nn_tensor* copy) {
    const int status = zun_nn_transform_helper::replace_input_tensor(node, input, copy);
    if (copy->ref_count() == 0) {
        copy->destroy_and_delete();
    }
    return status;
}

int zun_nn_graph_transform_ixo_bias_compensation::handle_weighted(zun_nn_node& node, bool compensate, bool& changed) {
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    const zun_nn_tensor* weight = zun_nn_helper::get_weight_tensor(node);
    const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(node);
    if (input == nullptr || weight == nullptr || bias == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Tested before the copy is made, so a refused node is left alone. With an input scale of 0.5
    // and a weight scale of 0.25 the accumulator grid is 0.125, and an INT32 bias recorded at 0.25
    // is turned away. A FLOAT32 bias skips the test because the kernel rounds it onto the grid
    // itself.
    if (compensate && bias->get_data_type() == ZUN_NN_INT32 &&
        !conv_bias_holds_accumulator_values(weight->quantization(), bias->quantization(),
                                            input->quantization().encoding.scale)) {
        // Integers on another grid are no sums of input x weight products,
        // and no compensation makes them ones.
        return zun_nn_refusal::invalid(node, "its bias " + zun_nn_refusal::named(bias->name()) +
                                                 " is INT32 off its accumulator grid (offset 0 at the input's "
                                                 "scale x the weight's, per channel where the weight is): give "
                                                 "it that record, or hand it over as FLOAT32");
    }
    unheld_tensor copy(copy_bias(*bias, compensate));
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (compensate) {
        // The kernel reads the old bias and writes the copy, so an early return here drops only
        // the copy.
        ZUN_RETURN_IF_ERROR(bias_compensation_conv(*weight, *bias, *copy, input->quantization()));
    }
    ZUN_RETURN_IF_ERROR(install(node, input_index(node, zun_nn_helper::get_bias_port(node)), copy.release()));
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_bias_compensation::handle_conv(zun_nn_graph_base&, zun_nn_node& node, bool& changed) {
    return handle_weighted(node, true, changed);
}

int zun_nn_graph_transform_ixo_bias_compensation::handle_deconv(zun_nn_graph_base&, zun_nn_node& node,
                                                                bool& changed) {
    // The offload answer serves as the compensate flag: a software node skips both the grid test
    // and the kernel and gets a plain clone.
    return handle_weighted(node, ixo_nn_helper::is_offloaded(node), changed);
}

int zun_nn_graph_transform_ixo_bias_compensation::handle_pool(zun_nn_graph_base&, zun_nn_node& node, bool& changed) {
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(node);
    if (input == nullptr || bias == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    unheld_tensor copy(copy_bias(*bias, true));
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Pooling has no weights, so the input offset is the only term to fold in: an INT32 bias value
    // of 100 with an input offset of -128 becomes -28.
    ZUN_RETURN_IF_ERROR(bias_compensation_pool(*bias, *copy, input->quantization()));
    ZUN_RETURN_IF_ERROR(install(node, input_index(node, zun_nn_helper::get_bias_port(node)), copy.release()));
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_bias_compensation::handle_lstm_gru(zun_nn_graph_base&, zun_nn_node& node,
                                                                  bool& changed) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, kRecurrentInput);
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, kRecurrentWeight);
    const zun_nn_tensor* weight_r = node.get_tensor(ZUN_NN_PORT_INPUT, kRecurrentWeightR);
    const zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, kRecurrentBias);
    const zun_nn_tensor* bias_r = node.get_tensor(ZUN_NN_PORT_INPUT, kRecurrentBiasR);
    if (input == nullptr || weight == nullptr || weight_r == nullptr || bias == nullptr || bias_r == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The recurrent product reads the hidden state, which is the output.
    const zun_nn_tensor* hidden = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Output 1 stands in when output 0 has no tensor. Only the quantization record is taken from
    // it, since the recurrent sums need the offset and scale of the hidden state and not its
    // values.
    if (hidden == nullptr) {
        hidden = node.get_tensor(ZUN_NN_PORT_OUTPUT, 1);
    }
    if (hidden == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    unheld_tensor copy(copy_bias(*bias, true));
    unheld_tensor copy_r(copy_bias(*bias_r, true));
    if (copy == nullptr || copy_r == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The single bar evaluates both calls even if one fails, and they write to separate copies, so
    // their order does not matter. The returned value is a bit mix when both fail: 2 and 5 give 7.
    ZUN_RETURN_IF_ERROR(bias_compensation_lstm_gru(*weight, *bias, *copy, input->quantization()) |
                        bias_compensation_lstm_gru(*weight_r, *bias_r, *copy_r, hidden->quantization()));
    // Looked up while both copies are still held, so that returning for an absent port frees them.
    const int port = input_index(node, zun_nn_helper::get_bias_port(node));
    if (port < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // Kept in its own variable to fix the order, because the operands of a bar may be evaluated in
    // either order. The second install runs whatever the first returned, which lets install
    // dispose of the recurrent copy too.
    const int installed = install(node, port, copy.release());
    ZUN_RETURN_IF_ERROR(installed | install(node, port + 1, copy_r.release()));
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_bias_compensation::handle_gemm(zun_nn_graph_base&, zun_nn_node& node, bool& changed) {
    zun_nn_port* input_port = nullptr;
    zun_nn_port* weight_port = nullptr;
    int m = 0;
    int n = 0;
    int k = 0;
    ZUN_RETURN_IF_ERROR(gemm_utils::get_gemm_ports(node, input_port, weight_port));
    ZUN_RETURN_IF_ERROR(gemm_utils::get_gemm_dimensions(node, m, n, k));
    const zun_nn_tensor* weight = weight_port->tensor();
    const zun_nn_tensor* input = input_port->tensor();
    const zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, kGemmBiasInput);
    if (weight == nullptr || input == nullptr || bias == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (node.op_type() == FUSED_GEMM) {
        // The fused product runs one input row at a time: a bias column.
        n = 1;
        // These are logical extents, not a count of values: with m = 8 a bias of 8 x 1 passes,
        // while 1 x 8 is refused although it also holds eight values.
        if (node.get_dim(kGemmBiasPort, 0) != m || node.get_dim(kGemmBiasPort, 1) != 1) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }

    const zun_nn_quant_tf& wq = weight->quantization().encoding;
    const zun_nn_quant_tf& iq = input->quantization().encoding;
    unheld_tensor copy(copy_bias(*bias, false));
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A FLOAT32 bias is rounded onto the grid; the rounding must not follow
    // whatever mode the caller left behind.
    std::fesetround(FE_TONEAREST);
    // One step of this grid is one unit of a raw weight x input product. With scales 0.5 and 0.02
    // the step is 0.01, so a real bias of 1.0 is stored as 100.
    const zun_nn_quant accumulator(ZUN_NN_QUANT_TF32, wq.scale * iq.scale, 0, true, false);
    // The status is kept and compared by hand because clamping is reported as a non-zero status,
    // which the usual early-return macro would treat as a failure.
    const int requantized = zun_nn_tensor_util::requantize(*bias, *copy, accumulator);
    if (requantized == ZUN_NN_ERR_CLAMPED) {
        zun_nn_logging::warn("node:%s static data quantization saturation", node.name().c_str());
    } else if (requantized != ZUN_NN_SUCCESS) {
        return requantized;
    }

    const gemm_kernel_row* kernel = gemm_kernel_for(weight->get_data_type(), input->get_data_type());
    if (kernel == nullptr) {
        zun_nn_logging::error("GEMM: input data type not supported.");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Holds bare pointers into tensors. The copy remains owned by its unheld_tensor, so it must
    // not be released before the kernel has run.
    const gemm_call call{m, n, k, data_of(*weight), data_of(*input), reinterpret_cast<int*>(data_of(*copy)),
                         wq.offset, iq.offset};
    // The kernel trusts its sizes: every value it reads or writes must be there.
    if (call.bias == nullptr || !holds(*copy, sizeof(int32_t), m, n)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The offsets are crossed on purpose: weight sums are multiplied by the input offset and input
    // sums by the weight offset. An operand whose sums would be multiplied by zero is not read, so
    // its size does not matter.
    const bool weight_read = call.weight != nullptr && call.input_offset != 0;
    const bool input_read = call.input != nullptr && call.weight_offset != 0;
    if ((weight_read && !holds(*weight, kernel->weight_bytes, m, k)) ||
        (input_read && !holds(*input, kernel->input_bytes, n, k))) {
        return ZUN_NN_ERR_INVALID;
    }
    // Example for one entry with k = 2, weight offset 3, input offset -1, weight row sum 5 and
    // input row sum 7: it gains 2 x 3 x -1 = -6, then -1 x 5 = -5, then 3 x 7 = 21, in total 10.
    ZUN_RETURN_IF_ERROR(kernel->run(call));
    ZUN_RETURN_IF_ERROR(install(node, kGemmBiasInput, copy.release()));
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_bias_compensation::handle_elem(zun_nn_graph_base& graph, zun_nn_node& node,
                                                              bool& changed) {
    const zun_nn_tensor* t0 = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* t1 = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (t0 == nullptr || t1 == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, kElemBiasInput);
    if (bias == nullptr) {
        // Comes ahead of the offset test, so a node without a bias gets one of zeros even when
        // both offsets are 0.
        ZUN_RETURN_IF_ERROR(insert_super_elem_bias(graph, node, *t0, *t1));
        bias = node.get_tensor(ZUN_NN_PORT_INPUT, kElemBiasInput);
        if (bias == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    const int32_t o0 = t0->quantization().encoding.offset;
    const int32_t o1 = t1->quantization().encoding.offset;
    // With nothing to add, the type and data of the bias are not examined, so a bias that the
    // checks below would refuse is accepted here.
    if (o0 == 0 && o1 == 0) {
        return ZUN_NN_SUCCESS;
    }
    uint8_t* bytes = data_of(*bias);
    if (bytes == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Adding integers to anything but int32 words would garble the values.
    if (bias->get_data_type() != ZUN_NN_INT32) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Unsigned arithmetic wraps where signed overflow would be undefined. For a subtraction with
    // offsets 3 and 5, d is 0xFFFFFFFE, and adding it to a stored 10 gives 8, the same as adding
    // -2.
    const uint32_t u0 = static_cast<uint32_t>(o0);
    const uint32_t u1 = static_cast<uint32_t>(o1);
    const uint32_t d = node.op_type() == FUSED_ELEM_SUB ? u0 - u1 : u0 + u1;
    const uint32_t count = bias->storage().byte_size / sizeof(uint32_t);
    // The checks are done by now, so the words are either all updated or all left alone. The
    // stored constant itself changes, and handling the same node again would add d a second time.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        // Copying through a local avoids any demand on alignment, as the data starts at a byte
        // offset within the storage.
        std::memcpy(&value, bytes + i * sizeof(value), sizeof(value));
        value += d;
        std::memcpy(bytes + i * sizeof(value), &value, sizeof(value));
    }
    changed = true;
    return ZUN_NN_SUCCESS;
}

// Builds the constant in steps and connects it last, with the guard covering the node and the
// unheld_tensor covering the zeros until each has a lasting owner.
int zun_nn_graph_transform_ixo_bias_compensation::insert_super_elem_bias(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                         const zun_nn_tensor& t0,
                                                                         const zun_nn_tensor& t1) {
    zun_nn_port* bias_port = zun_nn_helper::get_bias_port(node);
    if (bias_port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (bias_port->tensor() != nullptr) {
        zun_nn_logging::error(
            std::string("zun_nn_graph_transformation_ixo_bias_compensation: bias_port already has a bias tensor\n"));
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* made = factory().create_node(CONSTANT_NODE, NOP, -1, -1);
    if (made == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_node* constant = nullptr;
    if (accel_util::adopt_generated_node(graph, made, constant) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    // Until the constant feeds the bias port it leaves again on any failure.
    zun_nn_generated_node_guard guard(graph, constant);
    zun_nn_port* out = constant->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int size = ixo_nn_helper::is_offloaded(node) ? kOffloadedElemBiasSize : kSoftwareElemBiasSize;
    unheld_tensor zeros(zun_nn_tensor_util::zeros({size}, ZUN_NN_INT32));
    if (zeros == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The tensor id keeps names of several inserted constants apart; a tensor with id 57 gives
    // bias_comp_57.
    constant->name() = kElemBiasPrefix + std::to_string(zeros->id());
    // The two offsets can be merged into one integer only on a common scale s, where the real sum
    // is s x (q0 + q1 + o0 + o1). With different scales no single integer stands for both.
    if (!t0.quantization().encoding.is_same_scale(t1.quantization().encoding)) {
        zun_nn_logging::error(std::string(
            "zun_nn_graph_transformation_ixo_bias_compensation: elem_add q0 scale does not equal q1 scale\n"));
        return ZUN_NN_ERR_INVALID;
    }
    zeros->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF32, t0.quantization().encoding.scale, 0, true, false);
    // Ownership is given up only after the port has accepted the tensor; releasing earlier would
    // leak it if set_tensor failed.
    ZUN_RETURN_IF_ERROR(out->set_tensor(zeros.get()));
    zeros.release();
    ZUN_RETURN_IF_ERROR(graph.add_edge(*out, *bias_port));
    // Must follow the edge: once the guard is told to keep the node, a later failure would leave
    // an unconnected constant in the graph.
    guard.keep();
    return ZUN_NN_SUCCESS;
}
