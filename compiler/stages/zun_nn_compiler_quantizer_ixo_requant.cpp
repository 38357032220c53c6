#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <memory>

#include "compiler/stages/zun_nn_compiler_quantizer_ixo.h"
#include "ir/zun_nn_factory.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/bias/zun_nn_graph_transform_ixo_bias_compensation.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using dt_list = zun_nn_compiler_quantizer_ixo::dt_list;

constexpr float kScaleQ11 = 1.0f / 2048.0f;     // 2^-11
constexpr float kScaleQ19 = 1.0f / 524288.0f;   // 2^-19
constexpr float kScaleQ20 = 1.0f / 1048576.0f;  // 2^-20

constexpr int kRecurrentInputs = 5;   // data, weights, recurrent weights, both biases
constexpr int kInitialHidden = 5;
constexpr int kInitialCell = 6;
constexpr int kRecurrentWeight = 2;

const char* const kStaticSaturation = "node:%s static data quantization saturation";

constexpr int kInputWeight = 1;
constexpr int kConvBias = 2;

// The convolutions whose INT32 bias the accelerator adds to the sums of
// input x weight products as it is: it must hold sums on that grid.
constexpr zun_nn_op_type kAccumulatorBiasOps[] = {CONV2D, DEPTHWISE_CONV2D, DECONV};

bool adds_accumulator_bias(zun_nn_op_type op) {
    return std::find(std::begin(kAccumulatorBiasOps), std::end(kAccumulatorBiasOps), op) !=
           std::end(kAccumulatorBiasOps);
}

// A 32-bit output takes one scale per tensor, from the weight's: a weight
// (or input) quantized per channel would have every channel read on the
// per-tensor scale. Logs the refusal; 2.
int refuse_per_channel_wide_output(const zun_nn_node& node) {
    zun_nn_logging::error("Node %s (op %d) has per-channel quantization on a 32-bit output, which is not "
                          "supported without an encodings file",
                          node.name().c_str(), static_cast<int>(node.op_type()));
    zun_nn_refusal::log(node, "its 32-bit output takes one scale per tensor; give its weights one per-tensor "
                              "encoding");
    return ZUN_NN_ERR_UNSUPPORTED;
}

bool per_channel_input(const zun_nn_node& node, int input) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, input);
    return tensor != nullptr && tensor->quantization().per_channel;
}

// How an op's outputs get their default record.
enum class default_rule {
    CONV,        // handle_conv
    MAXPOOL,     // handle_maxpool
    CONCAT,      // 32-bit default after a 32-bit input 0, else copy input 0
    WIDE,        // the 32-bit default (INT32, 2^-20)
    COPY_INPUT,  // copy input 0's record and type, warning when they differ
    PRELU,       // handle_prelu
    BATCHNORM,   // handle_batchnorm
    RECURRENT,   // handle_rnn
    NOTHING,
};

struct default_row {
    zun_nn_op_type op;
    default_rule rule;
};

constexpr default_row kDefaultRows[] = {
    {CONV2D, default_rule::CONV},
    {DEPTHWISE_CONV2D, default_rule::CONV},
    {DECONV, default_rule::CONV},
    {FULLY_CONNECTED, default_rule::CONV},
    {MATMUL, default_rule::CONV},
    {GEMM, default_rule::CONV},
    {MAXPOOL, default_rule::MAXPOOL},
    {CONCAT, default_rule::CONCAT},
    {ELEMENTWISE_ADD, default_rule::WIDE},
    {ELEMENTWISE_SUB, default_rule::WIDE},
    {ELEMENTWISE_MUL, default_rule::WIDE},
    {SOFTMAX, default_rule::WIDE},
    {SIGMOID, default_rule::WIDE},
    {TANH, default_rule::WIDE},
    {ARGMAX, default_rule::WIDE},
    {ARGMIN, default_rule::WIDE},
    {LOG, default_rule::WIDE},
    {SQRT, default_rule::WIDE},
    {EXP, default_rule::WIDE},
    {ELEMENTWISE_DIV, default_rule::WIDE},
    {LOGSOFTMAX, default_rule::WIDE},
    {RESHAPE, default_rule::COPY_INPUT},
    {RELU, default_rule::COPY_INPUT},
    {MIN, default_rule::COPY_INPUT},
    {MAX, default_rule::COPY_INPUT},
    {REDUCE, default_rule::COPY_INPUT},
    {SQUEEZE, default_rule::COPY_INPUT},
    {SLICE, default_rule::COPY_INPUT},
    {UNSQUEEZE, default_rule::COPY_INPUT},
    {TRANSPOSE, default_rule::COPY_INPUT},
    {FRAMER, default_rule::COPY_INPUT},
    {GATHER, default_rule::COPY_INPUT},
    {CLIP, default_rule::COPY_INPUT},
    {PRELU, default_rule::PRELU},
    {BATCHNORM, default_rule::BATCHNORM},
    {GRU, default_rule::RECURRENT},
    {LSTM, default_rule::RECURRENT},
    {FUSED_CONVOLUTION, default_rule::NOTHING},
};

bool is_recurrent(zun_nn_op_type op) { return op == RNN || op == GRU || op == LSTM; }

// The type chosen for output port i: a single entry serves every port.
zun_nn_data_type type_of_port(const dt_list& types, size_t i) {
    if (types.size() == 1) {
        return types.front();
    }
    return i < types.size() ? types[i] : ZUN_NN_DATA_TYPE_NOT_SET;
}

bool all_unset(const dt_list& types) {
    return std::all_of(types.begin(), types.end(),
                       [](zun_nn_data_type type) { return type == ZUN_NN_DATA_TYPE_NOT_SET; });
}

// The types a requantization layer writes.
bool is_narrow_integer(zun_nn_data_type type) { return type == ZUN_NN_INT8 || type == ZUN_NN_INT16; }

bool is_accelerator_integer(zun_nn_data_type type) {
    return type == ZUN_NN_INT8 || type == ZUN_NN_INT16 || type == ZUN_NN_INT32;
}

// qmin + qmax == 0, in wrapping arithmetic so that no grid read from a file
// can overflow it.
bool symmetric_grid(const zun_nn_quant_tf& encoding) {
    return static_cast<uint64_t>(encoding.qmin) + static_cast<uint64_t>(encoding.qmax) == 0;
}

// The record of `type` over the same real range, sign and symmetry as `from`.
zun_nn_quant same_range(const zun_nn_quant& from, zun_nn_data_type type) {
    return zun_nn_quant(zun_nn_quant::get_quant_type(type), from.encoding.fmin, from.encoding.fmax, from.is_signed,
                        symmetric_grid(from.encoding));
}

// (type, scale): offset 0, signed, not symmetric.
zun_nn_quant scaled(zun_nn_quant_type type, float scale) { return zun_nn_quant(type, scale, 0, true, false); }

bool records_differ(const zun_nn_quant& a, const zun_nn_quant& b) {
    return a.encoding.offset != b.encoding.offset ||
           std::fabs(a.encoding.scale - b.encoding.scale) > zun_nn_quant_tf::FLOAT_TOLERANCE;
}

// The node's quantized output holds another record than its input 0.
bool output_on_other_record(const zun_nn_node& node) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return input != nullptr && output != nullptr && output->quantization().type != ZUN_NN_QUANT_NONE &&
           is_accelerator_integer(output->get_data_type()) &&
           (input->get_data_type() != output->get_data_type() ||
            records_differ(input->quantization(), output->quantization()));
}

// A CONCAT writing 8 or 16 bits whose output the host put on another record
// than its input 0: the defaults would give the output input 0's record, and
// the concatenation would hand over the inputs' integers unconverted.
bool concat_onto_other_record(const zun_nn_node& node) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return node.op_type() == CONCAT && output != nullptr && output->get_data_type() != ZUN_NN_INT32 &&
           output_on_other_record(node);
}

// How an op that writes its input's record (the defaults below) reaches an
// output the host put on another record.
enum class onto_output {
    // It hands over input integers unchanged (moved, picked, compared or
    // cut at zero): its input is requantized onto the output's record
    // first, which gives the host's value of every element (rounding and
    // clamping are monotone, so they commute with choosing an element).
    INPUT_FIRST,
    // It averages: clamping before the average would move it, so its result
    // is requantized after it, from a grid fine enough to keep the average
    // within a step of the output's.
    RESULT_AFTER,
};

struct onto_output_row {
    zun_nn_op_type op;
    onto_output way;
};

constexpr onto_output_row kOntoOutputRows[] = {
    {PAD, onto_output::INPUT_FIRST},
    {MAXPOOL, onto_output::INPUT_FIRST},
    {RESHAPE, onto_output::INPUT_FIRST},
    {FLATTEN, onto_output::INPUT_FIRST},
    {SQUEEZE, onto_output::INPUT_FIRST},
    {UNSQUEEZE, onto_output::INPUT_FIRST},
    {TRANSPOSE, onto_output::INPUT_FIRST},
    {SLICE, onto_output::INPUT_FIRST},
    {SLICE_DYNAMIC, onto_output::INPUT_FIRST},
    {GATHER, onto_output::INPUT_FIRST},
    {FRAMER, onto_output::INPUT_FIRST},
    {NOP, onto_output::INPUT_FIRST},
    {RELU, onto_output::INPUT_FIRST},
    {AVGPOOL, onto_output::RESULT_AFTER},
    {GLOBAL_AVERAGE_POOL, onto_output::RESULT_AFTER},
};

// The reduce kind of a mean.
constexpr int32_t kReduceMeanKind = 0;

// The largest magnitude of a 16-bit grid.
constexpr float kInt16Steps = 32767.0f;

// The number of values one output of the pool averages (its window's taps);
// 0 where the node holds no window.
int64_t averaged_taps(const zun_nn_node& node) {
    const auto* pool = dynamic_cast<const zun_nn_pool_properties*>(node.properties());
    if (pool == nullptr || pool->kernel().empty()) {
        return 0;
    }
    int64_t taps = 1;
    for (int extent : pool->kernel()) {
        taps *= std::max(extent, 1);
    }
    return taps;
}

// The 16-bit grid an average onto `output` is taken on where the input's
// grid is too coarse for it: the output's step, or the finest step whose
// 16 bits hold every value of `input`. False where that is no finer than
// the input's own step.
bool averaging_grid(const zun_nn_quant& input, const zun_nn_quant& output, zun_nn_quant& grid) {
    const float largest = std::max(std::fabs(input.encoding.fmin), std::fabs(input.encoding.fmax));
    const float step = std::max(output.encoding.scale, largest / kInt16Steps);
    if (!(step < input.encoding.scale) || !std::isfinite(step) || step <= 0.0f) {
        return false;
    }
    grid = scaled(ZUN_NN_QUANT_TF16, step);
    return true;
}

}  // namespace

int zun_nn_compiler_quantizer_ixo::insert_requant_nodes(zun_nn_graph_base& graph,
                                                        zun_nn_graph_traverser_base& traverser) {
    for (int n = 0; n < traverser.count(); ++n) {
        zun_nn_node* node = traverser[n];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Onto another integer type before the op's types are chosen: it
        // then writes its output's type, as it reads it.
        if (retyped_in_front(*node)) {
            ZUN_RETURN_IF_ERROR(requantize_inputs_onto_output(graph, *node, 1));
        }
        const dt_list types = derive_producer_dt(*node);
        if (types.empty() || all_unset(types)) {
            return ZUN_NN_ERR_INVALID;
        }
        const size_t outputs = static_cast<size_t>(std::max(node->port_count(ZUN_NN_PORT_OUTPUT), 0));
        std::vector<edge_list> to_int8(outputs);
        std::vector<edge_list> to_int16(outputs);
        ZUN_RETURN_IF_ERROR(sort_consumer_edges(*node, types, to_int8, to_int16));
        for (const edge_list& edges : to_int8) {
            if (!edges.empty()) {
                ZUN_RETURN_IF_ERROR(insert_requant_node(graph, edges, ZUN_NN_INT8));
            }
        }
        for (const edge_list& edges : to_int16) {
            if (!edges.empty()) {
                ZUN_RETURN_IF_ERROR(insert_requant_node(graph, edges, ZUN_NN_INT16));
            }
        }
        for (size_t i = 0; i < outputs; ++i) {
            zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, static_cast<int>(i));
            const zun_nn_data_type type = type_of_port(types, i);
            if (tensor == nullptr || tensor->get_data_type() == type) {
                continue;
            }
            if (!is_accelerator_integer(type)) {
                return ZUN_NN_ERR_UNSUPPORTED;
            }
            zun_nn_quant record = same_range(tensor->quantization(), type);
            if (node->type() == INPUT_NODE && type == ZUN_NN_INT32) {
                ZUN_RETURN_IF_ERROR(
                    retyped_input_record(*node, static_cast<int>(i), tensor->quantization(), record));
            }
            tensor->quantization() = record;
            tensor->set_data_type(type);
        }
        ZUN_RETURN_IF_ERROR(keep_output_record(graph, *node));
        // Its inputs are brought onto the output's record first, so the
        // defaults keep it.
        if (concat_onto_other_record(*node)) {
            ZUN_RETURN_IF_ERROR(requantize_inputs_onto_output(graph, *node, node->port_count(ZUN_NN_PORT_INPUT)));
        }
        ZUN_RETURN_IF_ERROR(setup_default_ixo_quant(*node));
        if (node->op_type() == CONCAT) {
            ZUN_RETURN_IF_ERROR(requantize_inputs_onto_output(graph, *node, node->port_count(ZUN_NN_PORT_INPUT)));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::retyped_input_record(const zun_nn_node& node, int port, const zun_nn_quant& host,
                                                        zun_nn_quant& record) {
    bool found = false;
    return for_each_consumer_edge(node, port, [&](const zun_nn_port_pair& edge) {
        const zun_nn_node* reader = edge.second != nullptr ? edge.second->owner() : nullptr;
        const auto* reduce =
            reader != nullptr ? dynamic_cast<const zun_nn_reduce_properties*>(reader->properties()) : nullptr;
        if (reader == nullptr || reader->op_type() != REDUCE || reduce == nullptr ||
            reduce->reduce_type() != kReduceMeanKind) {
            return static_cast<int>(ZUN_NN_SUCCESS);
        }
        zun_nn_quant mean;
        ZUN_RETURN_IF_ERROR(ixo_nn_helper::mean_record(*reader, host, mean));
        // A coarser power of two holds every sum a finer one does.
        if (!found || mean.encoding.scale > record.encoding.scale) {
            record = mean;
            found = true;
        }
        return static_cast<int>(ZUN_NN_SUCCESS);
    });
}

bool zun_nn_compiler_quantizer_ixo::retyped_in_front(const zun_nn_node& node) {
    const onto_output_row* row = row_for(kOntoOutputRows, node.op_type());
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return row != nullptr && row->way == onto_output::INPUT_FIRST && input != nullptr && output != nullptr &&
           output->quantization().type != ZUN_NN_QUANT_NONE && is_narrow_integer(input->get_data_type()) &&
           is_narrow_integer(output->get_data_type()) && input->get_data_type() != output->get_data_type();
}

int zun_nn_compiler_quantizer_ixo::keep_output_record(zun_nn_graph_base& graph, zun_nn_node& node) {
    // The defaults give these ops their input's record: an output the host
    // put on another record would hand over the input's integers, read by
    // the host on its own record. A 32-bit output is an inner form that the
    // narrowing of its consumer edges takes onto their records already.
    const onto_output_row* row = row_for(kOntoOutputRows, node.op_type());
    const zun_nn_tensor* written = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (row == nullptr || !output_on_other_record(node) || written->get_data_type() == ZUN_NN_INT32) {
        return ZUN_NN_SUCCESS;
    }
    if (row->way == onto_output::INPUT_FIRST) {
        // A PAD's constant fill is then placed once, on the output's grid.
        return requantize_inputs_onto_output(graph, node, 1);
    }
    auto* whole = dynamic_cast<zun_nn_graph*>(&graph);
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (whole == nullptr || input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (node.children(0).empty()) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_quant host = output->quantization();
    // The copy after the node keeps the output's name and the host's record;
    // the node itself then averages on its input's record.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::insert_requant_after(*whole, node, 0, host));
    // An average rounded onto the input's grid lies up to half an input
    // step from the host's: more than an output step where the output's is
    // finer than half the input's. The input is widened onto a grid of the
    // output's step first (a single value is its own average).
    zun_nn_quant grid;
    if (averaged_taps(node) != 1 && 2.0f * host.encoding.scale < input->quantization().encoding.scale &&
        averaging_grid(input->quantization(), host, grid)) {
        zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, 0);
        zun_nn_port* producer = in != nullptr ? in->pair_port(0) : nullptr;
        if (producer == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        return place_requant_node(graph, {{producer, in}}, ZUN_NN_INT16, grid);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::requantize_inputs_onto_output(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                  int inputs) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The node copies integers: every input must already be on the output's
    // grid, or its values are read under another scale or offset.
    const zun_nn_quant& shared = output->quantization();
    const zun_nn_data_type type = output->get_data_type();
    for (int i = 0; i < inputs; ++i) {
        zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, i);
        zun_nn_port* producer = in != nullptr ? in->pair_port(0) : nullptr;
        const zun_nn_tensor* source = in != nullptr ? in->tensor() : nullptr;
        if (producer == nullptr || source == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (source->get_data_type() == type && !records_differ(source->quantization(), shared)) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(place_requant_node(graph, {{producer, in}}, type, shared));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::sort_consumer_edges(const zun_nn_node& node, const dt_list& types,
                                                       std::vector<edge_list>& to_int8,
                                                       std::vector<edge_list>& to_int16) {
    for (size_t i = 0; i < to_int8.size(); ++i) {
        const zun_nn_data_type written = type_of_port(types, i);
        ZUN_RETURN_IF_ERROR(for_each_consumer_edge(node, static_cast<int>(i), [&](const zun_nn_port_pair& edge) {
            const zun_nn_data_type read = derive_consumer_dt(edge, written);
            if (read == ZUN_NN_DATA_TYPE_NOT_SET) {
                return static_cast<int>(ZUN_NN_ERR_INVALID);
            }
            if (read != written) {
                if (read == ZUN_NN_INT8) {
                    to_int8[i].push_back(edge);
                } else if (read == ZUN_NN_INT16) {
                    to_int16[i].push_back(edge);
                } else {
                    return static_cast<int>(ZUN_NN_ERR_UNSUPPORTED);
                }
            }
            // A pass-through consumer writes what it reads.
            const zun_nn_node* consumer = edge.second->owner();
            if (consumer == nullptr || !ixo_nn_helper::is_passable(consumer->op_type())) {
                return static_cast<int>(ZUN_NN_SUCCESS);
            }
            for (int j = 0; j < consumer->port_count(ZUN_NN_PORT_OUTPUT); ++j) {
                ZUN_RETURN_IF_ERROR(for_each_consumer_edge(*consumer, j, [&](const zun_nn_port_pair& onward) {
                    edge_dt(onward).producer_types = {read};
                    return static_cast<int>(ZUN_NN_SUCCESS);
                }));
            }
            return static_cast<int>(ZUN_NN_SUCCESS);
        }));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::insert_requant_node(zun_nn_graph_base& graph, const edge_list& edges,
                                                       zun_nn_data_type type) {
    if (mFactory == nullptr || edges.empty() || edges.front().first == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_port& producer = *edges.front().first;
    const zun_nn_tensor* source = producer.tensor();
    if (source == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (const zun_nn_port_pair& edge : edges) {
        if (edge.first != &producer || edge.second == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    if (type != ZUN_NN_INT8 && type != ZUN_NN_INT16) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_quant& range = source->quantization();
    if (std::isnan(range.encoding.fmin) && std::isnan(range.encoding.fmax)) {
        zun_nn_logging::error("Quantization parameter not specified!");
        return ZUN_NN_ERR_NOT_FOUND;
    }
    return place_requant_node(graph, edges, type, same_range(range, type));
}

int zun_nn_compiler_quantizer_ixo::place_requant_node(zun_nn_graph_base& graph, const edge_list& edges,
                                                      zun_nn_data_type type, const zun_nn_quant& quant) {
    zun_nn_port& producer = *edges.front().first;
    const zun_nn_tensor* source = producer.tensor();
    if (mFactory == nullptr || source == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::unique_ptr<zun_nn_node> made(mFactory->create_node(OP_NODE, QUANTIZE, -1, -1));
    if (made == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(graph.add_node(made.get()));
    zun_nn_node& node = *made.release();
    node.compiler_generated() = true;
    // The requantization has no name of its own: a refusal of it names the
    // host node whose output it narrows, or, behind a graph input, the first
    // host node that reads it.
    const zun_nn_node* served = producer.owner();
    for (size_t k = 0; k < edges.size() && (served == nullptr || served->host_op().empty()); ++k) {
        served = edges[k].second->owner();
    }
    if (served != nullptr) {
        zun_nn_refusal::stand_for(node, *served);
    }
    zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, 0);
    zun_nn_port* out = node.get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (in == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* narrowed = mFactory->create_tensor(source->name() + "_requant", type, source->shape(), quant);
    if (narrowed == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    out->set_tensor(narrowed);
    // The narrowed copy holds the same elements in the same places: later
    // layout passes read its dimension order as they read the source's.
    narrowed->storage().layout.order = source->storage().layout.order;
    narrowed->storage().regions = source->storage().regions;

    int status = ZUN_NN_SUCCESS;
    for (const zun_nn_port_pair& edge : edges) {
        status = graph.remove_edge(producer, *edge.second);
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
    }
    status = graph.add_edge(producer, *in);
    for (size_t k = 0; k < edges.size() && status == ZUN_NN_SUCCESS; ++k) {
        status = graph.add_edge(*out, *edges[k].second);
    }
    return status;
}

int zun_nn_compiler_quantizer_ixo::setup_default_ixo_quant(zun_nn_node& node) {
    int status = ZUN_NN_SUCCESS;
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, i);
        if (output == nullptr) {
            if (is_recurrent(node.op_type())) {
                continue;
            }
            return ZUN_NN_ERR_INVALID;
        }
        status |= default_for_output(node, *output);
        if (ixo_nn_helper::adjust_scale_q20(output->quantization())) {
            zun_nn_logging::warn("too small scale, updating quantization on tensor %s\n", output->name());
        }
    }
    return status;
}

int zun_nn_compiler_quantizer_ixo::default_for_output(zun_nn_node& node, zun_nn_tensor& output) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    // Output takes input 0's record and type; `warn` when that changes the grid.
    auto copy_input = [&](bool warn) {
        if (input == nullptr) {
            return static_cast<int>(ZUN_NN_ERR_INVALID);
        }
        if (warn && records_differ(input->quantization(), output.quantization())) {
            zun_nn_logging::warn("Overriding default output quant on node: %s", node.name());
        }
        take_quantization(output, *input);
        return static_cast<int>(ZUN_NN_SUCCESS);
    };
    const default_row* row = row_for(kDefaultRows, node.op_type());
    if (row == nullptr) {
        const bool graph_input = node.type() == INPUT_NODE;
        if (ixo_nn_helper::is_passable(node.op_type()) && !graph_input) {
            return copy_input(false);
        }
        if (!graph_input) {
            zun_nn_logging::warn("WARN: quant on node %s is not handled, maybe incorrect.", node.name());
        }
        return ZUN_NN_SUCCESS;
    }
    switch (row->rule) {
        case default_rule::CONV:
            return handle_conv(node);
        case default_rule::MAXPOOL:
            return handle_maxpool(node);
        case default_rule::CONCAT:
            if (input == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            return input->get_data_type() == ZUN_NN_INT32 ? ixo_nn_helper::set_default_ixo_output_quantization(&output)
                                                          : copy_input(true);
        case default_rule::WIDE:
            return ixo_nn_helper::set_default_ixo_output_quantization(&output);
        case default_rule::COPY_INPUT:
            return copy_input(true);
        case default_rule::PRELU:
            return handle_prelu(node);
        case default_rule::BATCHNORM:
            return handle_batchnorm(node);
        case default_rule::RECURRENT:
            return handle_rnn(node);
        case default_rule::NOTHING:
            break;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::handle_conv(zun_nn_node& node) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || weight == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (output->get_data_type() == ZUN_NN_INT32) {
        if (weight->quantization().per_channel || input->quantization().per_channel) {
            return refuse_per_channel_wide_output(node);
        }
        output->quantization() =
            scaled(ZUN_NN_QUANT_TF32, weight->quantization().encoding.scale * input->quantization().encoding.scale);
    }
    return adds_accumulator_bias(node.op_type()) ? reexpress_conv_bias(node, *input, *weight) : ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::reexpress_conv_bias(zun_nn_node& node, const zun_nn_tensor& input,
                                                       const zun_nn_tensor& weight) {
    zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, kConvBias);
    if (bias == nullptr || !bias->is_const() || bias->get_data_type() != ZUN_NN_INT32) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_quant& record = bias->quantization();
    // Integers without a real value of their own already are the sums; an
    // offset, or channel grids, stay for bias compensation to judge.
    if (!record.gives_real_values() || record.per_channel || record.encoding.offset != 0 ||
        weight.quantization().per_channel || input.quantization().per_channel ||
        zun_nn_graph_transform_ixo_bias_compensation::conv_bias_holds_accumulator_values(
            weight.quantization(), record, input.quantization().encoding.scale)) {
        return ZUN_NN_SUCCESS;
    }
    if (mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Another reader of the constant keeps the host's record.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::make_constant_input_private(*mGraph, node, kConvBias, bias));
    if (bias == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_logging::warn("Overriding bias tensor quant: %s", bias->name());
    return requantize_in_place(
        *bias, scaled(ZUN_NN_QUANT_TF32, weight.quantization().encoding.scale * input.quantization().encoding.scale),
        ZUN_NN_ERR_FAILED, kStaticSaturation, node.name());
}

int zun_nn_compiler_quantizer_ixo::handle_rnn(zun_nn_node& node) {
    if (node.op_type() != GRU && node.op_type() != LSTM) {
        return ZUN_NN_SUCCESS;
    }
    for (int i = 0; i < kRecurrentInputs; ++i) {
        if (node.get_tensor(ZUN_NN_PORT_INPUT, i) == nullptr) {
            return ZUN_NN_SUCCESS;
        }
    }
    zun_nn_tensor* y = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* y_h = node.get_tensor(ZUN_NN_PORT_OUTPUT, 1);
    if (y == nullptr && y_h == nullptr) {
        return ZUN_NN_SUCCESS;
    }

    // The layer's multipliers are built from one scale per weight.
    if (per_channel_input(node, kInputWeight) || per_channel_input(node, kRecurrentWeight)) {
        return refuse_per_channel_wide_output(node);
    }

    zun_nn_tensor* wide[] = {y, y_h};
    const float weight_scale = node.get_tensor(ZUN_NN_PORT_INPUT, kRecurrentWeight)->quantization().encoding.scale;
    for (zun_nn_tensor* output : wide) {
        if (output == nullptr || output->get_data_type() != ZUN_NN_INT32) {
            continue;
        }
        if (weight_scale == 0.0f) {
            zun_nn_logging::error("Recurrent weight scale of 0 on node: %s", node.name());
            return ZUN_NN_ERR_NAN;
        }
        output->quantization() = scaled(ZUN_NN_QUANT_TF32, kScaleQ19 / weight_scale);
    }

    int status = ZUN_NN_SUCCESS;
    zun_nn_tensor* hidden = node.get_tensor(ZUN_NN_PORT_INPUT, kInitialHidden);
    if (hidden != nullptr && hidden->is_const()) {
        bool zero = false;
        ZUN_RETURN_IF_ERROR(zun_nn_helper::is_zero_tensor(*hidden, zero));
        if (!zero) {
            const zun_nn_quant& state = (y != nullptr ? y : y_h)->quantization();
            status = requantize_in_place(*hidden, state, ZUN_NN_ERR_FAILED, kStaticSaturation, node.name());
        }
    } else if (hidden != nullptr) {
        take_quantization(*hidden, *node.get_tensor(ZUN_NN_PORT_INPUT, 0));
    }

    zun_nn_tensor* cell = node.get_tensor(ZUN_NN_PORT_INPUT, kInitialCell);
    if (cell == nullptr) {
        return status;
    }
    bool zero = false;
    status |= zun_nn_helper::is_zero_tensor(*cell, zero);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    if (zero) {
        return ZUN_NN_SUCCESS;
    }
    return requantize_in_place(*cell, scaled(ZUN_NN_QUANT_TF32, kScaleQ20), ZUN_NN_ERR_FAILED, kStaticSaturation,
                               node.name());
}

int zun_nn_compiler_quantizer_ixo::handle_batchnorm(zun_nn_node& node) {
    if (node.op_type() != BATCHNORM) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* scale = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, 2);
    if (scale == nullptr || bias == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    output->quantization() = input->quantization();
    return requantize_in_place(*scale, scaled(input->quantization().type, kScaleQ20), ZUN_NN_ERR_FAILED,
                               kStaticSaturation, node.name()) |
           requantize_in_place(*bias, output->quantization(), ZUN_NN_ERR_FAILED, kStaticSaturation, node.name());
}

int zun_nn_compiler_quantizer_ixo::handle_prelu(zun_nn_node& node) {
    zun_nn_tensor* slope = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (slope == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return requantize_in_place(*slope, scaled(ZUN_NN_QUANT_TF16, kScaleQ11), ZUN_NN_ERR_FAILED,
                               "prelu %s slope tensor saturation", node.name());
}

int zun_nn_compiler_quantizer_ixo::handle_maxpool(zun_nn_node& node) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    output->quantization() = input->quantization();
    return ZUN_NN_SUCCESS;
}
