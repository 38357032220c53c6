/*
 * Puts the encodings file's records on the tensors and drives the stage's other steps. compile()
 * resets the per-graph state, then runs encodings, edge typing and requantization in that order,
 * and the first failure ends it. In the encodings step each node is sent on by node type and op,
 * and the paths meet in two functions: one rewrites a constant's data under its new record, the
 * other only relabels an output. Both need mParser, which lives from compile() to cleanup().
 */
#include "compiler/stages/zun_nn_compiler_quantizer_ixo.h"

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_log_text.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

// The weight-carrying ops whose constant inputs 0..last take parameter
// records from the encodings file. Convolutions read their weights without
// an offset unless the im2col path computes them.
struct weighted_row {
    zun_nn_op_type op;
    // Inclusive: 1 covers inputs 0 and 1, 2 covers inputs 0 to 2.
    int last_input;
    bool zero_offset_without_im2col;
};

// The table both selects the ops that go through quantize_weighted and sets their input range, so
// one new row is enough to have another op's constants requantized.
constexpr weighted_row kWeightedRows[] = {
    {CONV2D, 1, true}, {DEPTHWISE_CONV2D, 1, true}, {DECONV, 1, false}, {MATMUL, 1, false},
    {GEMM, 1, false},  {GRU, 2, false},             {LSTM, 2, false},
};

// The integer type a TF8/TF16/TF32 activation record stands for; the tensor
// keeps its type for any other record.
bool integer_type_for(const zun_nn_quant& quant, zun_nn_data_type& type) {
    // `type` is written only when the result is true, so a caller must not use it after false.
    switch (quant.type) {
        case ZUN_NN_QUANT_TF8:
        case ZUN_NN_QUANT_TF16:
        case ZUN_NN_QUANT_TF32:
            type = quant.get_data_type();
            return true;
        default:
            return false;
    }
}

bool quantized(const zun_nn_tensor& tensor) { return tensor.quantization().type != ZUN_NN_QUANT_NONE; }

// One step of compile(): its failure is logged under the step's name.
int run_step(int status, const char* failure) {
    // The step has already run by now, since its call is the argument. This only logs; the
    // ZUN_RETURN_IF_ERROR around it in compile() does the stopping.
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error(std::string(failure));
    }
    return status;
}

}  // namespace

zun_nn_compiler_quantizer_ixo::zun_nn_compiler_quantizer_ixo(zun_nn_compiler_internal& compiler,
                                                             const std::string& path)
    : zun_nn_compiler_stage(compiler, "legacy_quantization"), mPath(path) {}

zun_nn_compiler_quantizer_ixo::~zun_nn_compiler_quantizer_ixo() = default;

int zun_nn_compiler_quantizer_ixo::init() {
    mFactory = zun_nn_factory::get();
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::cleanup() {
    // mFactory and mPath are kept, so a later compile() still finds both.
    mParser.reset();
    mGraph = nullptr;
    // The table is keyed by the ports of the graph just compiled.
    mEdgeTable.clear();
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::compile(zun_nn_graph_base& graph) {
    mGraph = &graph;
    mParser = std::make_unique<ixo_json_parser>();
    // The compile loop ignores cleanup's status, so a stale table from an
    // earlier graph is dropped here as well.
    mEdgeTable.clear();
    if (compiler().get_compiling_option(IXO_TARGET_MODEL_TYPE) == 0) {
        return ZUN_NN_SUCCESS;
    }
    // Input nodes are walked as well as op nodes because their outputs take activation records
    // too. The encodings and the requantization step share this traverser.
    zun_nn_graph_traverser_dftop traverser(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT);
    ZUN_RETURN_IF_ERROR(traverser.init());

    if (!mPath.empty()) {
        ZUN_RETURN_IF_ERROR(run_step(mParser->parse(mPath), "Failed to parse json quantization file"));
        ZUN_RETURN_IF_ERROR(run_step(apply_json_quantization(traverser), "Failed to apply json quantization file"));
    }
    // Must come after the encodings, which can change tensor data types, and before the insertion,
    // which relies on the edge table filled here.
    ZUN_RETURN_IF_ERROR(run_step(generate_edge_quant_info(graph), "Failed to apply edge quantization"));
    ZUN_RETURN_IF_ERROR(run_step(insert_requant_nodes(graph, traverser), "Failed to insert requantization nodes"));

    // Checked last, because the requantization step still gives records to some constants, such as
    // those of batch-norm nodes.
    zun_nn_node_list constants;
    ZUN_RETURN_IF_ERROR(graph.get_constant_nodes(constants));
    for (const zun_nn_node* constant : constants) {
        const zun_nn_tensor* tensor = constant->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!quantized(*tensor)) {
            zun_nn_logging::warn("No quantization on const tensor: %s", tensor->name());
        }
    }
    return ZUN_NN_SUCCESS;
}

// ---- step 1: encodings ----

int zun_nn_compiler_quantizer_ixo::apply_json_quantization(zun_nn_graph_traverser_base& traverser) {
    for (int n = 0; n < traverser.count(); ++n) {
        zun_nn_node* node = traverser[n];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        int status = ZUN_NN_SUCCESS;
        if (node->type() == INPUT_NODE) {
            status = handle_input_node_quantization(*node);
        } else if (row_for(kWeightedRows, node->op_type()) != nullptr) {
            status = quantize_weighted(*node, node->op_type());
        } else {
            status = handle_generic_activation_quantization(*node);
        }
        ZUN_RETURN_IF_ERROR(status);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::quantize_weighted(zun_nn_node& node, zun_nn_op_type kind) {
    const weighted_row* row = row_for(kWeightedRows, kind);
    if (row == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const bool zero_offset =
        row->zero_offset_without_im2col && compiler().get_compiling_option(IXO_CONFIG_ENABLE_IM2COL) == 0;
    // The | runs both calls, so the outputs still get their activation records when a constant
    // fails. The result is 0 only when both succeed.
    return handle_generic_static_quantization(node, 0, row->last_input, zero_offset) |
           handle_generic_activation_quantization(node);
}

int zun_nn_compiler_quantizer_ixo::handle_generic_static_quantization(zun_nn_node& node, int first, int last,
                                                                      bool zero_offset) {
    int status = ZUN_NN_SUCCESS;
    for (int c = first; c <= last && status == ZUN_NN_SUCCESS; ++c) {
        const zun_nn_node_list producers = node.parents(c);
        // An input computed by another op is skipped, since its record is set as an output of its
        // producer. For a CONV2D fed by another op, input 0 is passed over and a constant input 1
        // is requantized.
        if (producers.empty() || producers.front() == nullptr || producers.front()->type() != CONSTANT_NODE) {
            continue;
        }
        zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, c);
        status = tensor != nullptr ? quantize_constant_tensor(*tensor, zero_offset) : ZUN_NN_ERR_INVALID;
    }
    return status;
}

int zun_nn_compiler_quantizer_ixo::handle_generic_activation_quantization(zun_nn_node& node) {
    int status = ZUN_NN_SUCCESS;
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, i);
        // An output port without tensor is passed over and does not count as a failure.
        if (tensor == nullptr) {
            continue;
        }
        status |= quantize_activation_tensor(*tensor);
        if (status == ZUN_NN_ERR_NOT_FOUND) {
            zun_nn_logging::info("Json does not contain quantization info for output tensor: " +
                                 zun_nn_log_text::printable(tensor->name()) +
                                 " use default!");
            // Cleared at once, so that a missing name leaves no bits in the status ORed for the
            // next port.
            status = ZUN_NN_SUCCESS;
        }
    }
    return status;
}

int zun_nn_compiler_quantizer_ixo::quantize_constant_tensor(zun_nn_tensor& tensor, bool zero_offset) {
    if (mParser == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_quant quant;
    // The first argument picks the group of records: false for parameters, true for activations.
    const int status = mParser->get_zun_nn_quant(false, tensor.name(), quant);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::warn("Json does not contain quantization info for constant_tensor_name: " +
                             zun_nn_log_text::printable(tensor.name()));
        // A missing name is an error here, unlike for outputs: the status passes up through
        // quantize_weighted and ends apply_json_quantization.
        return status;
    }
    // Refused before any data is rewritten, so the tensor keeps its old integers and record.
    if (zero_offset && quant.encoding.offset != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    return requantize_in_place(tensor, quant, ZUN_NN_ERR_INVALID, "constant tensor:%s quantization saturation",
                               tensor.name());
}

int zun_nn_compiler_quantizer_ixo::quantize_activation_tensor(zun_nn_tensor& tensor) {
    if (mParser == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_quant quant;
    const int status = mParser->get_zun_nn_quant(true, tensor.name(), quant);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::info("Json does not contain quantization info for tensor : " + zun_nn_log_text::printable(tensor.name()));
        return status;
    }
    // Only the record and perhaps the type change here; no data is converted, unlike for
    // constants.
    tensor.quantization() = quant;
    zun_nn_data_type type = ZUN_NN_DATA_TYPE_NOT_SET;
    if (integer_type_for(quant, type)) {
        tensor.set_data_type(type);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::handle_input_node_quantization(zun_nn_node& node) {
    return handle_generic_activation_quantization(node);
}

// The row is looked up by the kind passed here, not by the node's own op type, so any node given
// to this method is treated as a CONV2D. The other handlers that name a kind work the same way.
int zun_nn_compiler_quantizer_ixo::handle_conv_quantization(zun_nn_node& node) {
    return quantize_weighted(node, CONV2D);
}

int zun_nn_compiler_quantizer_ixo::handle_gemm_quantization(zun_nn_node& node) {
    return quantize_weighted(node, GEMM);
}

int zun_nn_compiler_quantizer_ixo::handle_matmul_quantization(zun_nn_node& node) {
    return quantize_weighted(node, MATMUL);
}

int zun_nn_compiler_quantizer_ixo::handle_deconv_quantization(zun_nn_node& node) {
    return quantize_weighted(node, DECONV);
}

int zun_nn_compiler_quantizer_ixo::handle_lstm_quantization(zun_nn_node& node) {
    return quantize_weighted(node, LSTM);
}

int zun_nn_compiler_quantizer_ixo::handle_gru_quantization(zun_nn_node& node) {
    return quantize_weighted(node, GRU);
}

// Every change gives a record to a tensor that had none, so the passes end.
int zun_nn_compiler_quantizer_ixo::propagate_quantization(zun_nn_graph_traverser_base& traverser) {
    // Records can travel against the walk, which takes one pass per node. In a chain A, B, C of
    // pass-through ops, walked producers first with only C's output quantized, pass 1 fills C's
    // input, pass 2 B's, pass 3 A's, and pass 4 finds nothing to do.
    bool changed = true;
    while (changed) {
        changed = false;
        for (int n = 0; n < traverser.count(); ++n) {
            const zun_nn_node* node = traverser[n];
            if (node == nullptr || node->type() != OP_NODE) {
                continue;
            }
            zun_nn_tensor* input = node->get_tensor(ZUN_NN_PORT_INPUT, 0);
            zun_nn_tensor* output = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            if (input == nullptr || output == nullptr) {
                return ZUN_NN_SUCCESS;
            }
            const zun_nn_op_type op = node->op_type();
            // Exactly one side must have a record: with two, neither is overwritten, and with none
            // there is nothing to copy yet.
            if (ixo_nn_helper::is_passable(op)) {
                if (!quantized(*output) && quantized(*input)) {
                    take_quantization(*output, *input);
                    zun_nn_logging::info("Apply quant passthrough in->out: %s", output->name());
                    changed = true;
                } else if (quantized(*output) && !quantized(*input)) {
                    take_quantization(*input, *output);
                    zun_nn_logging::info("Apply quant passthrough out->in: %s", input->name());
                    changed = true;
                }
            }
            // Copies forwards only. The output is tested again here, so a record it gained just
            // above is not replaced.
            if (ixo_nn_helper::is_only32(op) && !quantized(*output) &&
                input->quantization().type == ZUN_NN_QUANT_TF32) {
                take_quantization(*output, *input);
                zun_nn_logging::info("Apply quant only32 in->out: %s", output->name());
                changed = true;
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// ---- shared ----

void zun_nn_compiler_quantizer_ixo::take_quantization(zun_nn_tensor& to, const zun_nn_tensor& from) {
    // Record and type move together so that they keep matching. Integers already stored in `to`
    // are not rescaled.
    to.quantization() = from.quantization();
    to.set_data_type(from.get_data_type());
}

int zun_nn_compiler_quantizer_ixo::requantize_in_place(zun_nn_tensor& tensor, const zun_nn_quant& quant,
                                                       int copy_failure, const char* saturation_format,
                                                       const std::string& who) {
    // The data is read from the copy while the tensor itself is written, so no value is
    // overwritten before it has been read. The unique_ptr frees the copy on each return.
    std::unique_ptr<zun_nn_tensor> copy(tensor.clone(false));
    if (copy == nullptr) {
        return copy_failure;
    }
    int status = zun_nn_tensor_util::requantize(*copy, tensor, quant);
    // Clipping still leaves the tensor rewritten under `quant`, so it is reported without stopping
    // the compile. Other failures are returned as they are.
    if (status == ZUN_NN_ERR_CLAMPED) {
        zun_nn_logging::warn(saturation_format, who);
        status = ZUN_NN_SUCCESS;
    }
    return status;
}
