/*
 * Rewrites constant weight and post-processing tensors of a graph in place into the byte layouts
 * that the pipelines produce. init creates the pipelines and the offload checker; compile needs
 * them and walks the graph by op type, sending a node through a dispatch table to a handler. A
 * handler describes the tensor as a borrowed buffer, configures a pipeline for it, runs it and
 * hands the new bytes to the tensor together with its layout marks. Those marks are the shared
 * state that stops a tensor used by two nodes from being formatted twice. Pipelines are reused
 * between nodes, so they are reset after use.
 */
#include "weight_format/zun_nn_compiler_data_format.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "compiler_interface/zun_nn_host_config_keys.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_log_text.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/records/ixo_blob_fields.h"
#include "lowering/records/vorn_hal_tiler_info_t.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// One of these marks is enough for a tensor to count as formatted. update_zun_tensor sets them and
// the handlers test them through is_formatted before touching the bytes.
constexpr uint32_t kFormattedMarks =
    ZUN_NN_TENSOR_FLAG_INTERLEAVED | ZUN_NN_TENSOR_FLAG_TILED | ZUN_NN_TENSOR_FLAG_SLICED;
// Wildcard for the dispatch table: the row's handler is called whatever the node's number is, and
// decides for itself what to do with it.
constexpr uint32_t kAnyImplementation = UINT32_MAX;
// Implementation numbers are read per op type. For CONV2D the number 1 means the weight stays as
// it is, while for the recurrent operators the same number 1 is the one that gets formatted.
constexpr uint32_t kSoftwareConv = 1;
// For CONV2D this number selects the version-4 pipeline and for matrix products it turns weight
// formatting on. Depthwise, plain deconvolution and pool nodes with another number are skipped by
// the dispatch table.
constexpr uint32_t kOffloadedImplementation = 2;
constexpr uint32_t kRecurrentOffloaded = 1;
constexpr uint32_t kUnoffloadedFusedConv = 8;
// Both ends of this range are included: fused deconvolutions numbered 5, 6 and 7 are formatted, 4
// and 8 are not.
constexpr uint32_t kFirstOffloadedDeconv = 5;
constexpr uint32_t kLastOffloadedDeconv = 7;
constexpr uint32_t kOffloadVersion = 4;
constexpr uint32_t kSlicingVersion = 2;
// Two values are two halves of one value each, and interleaving {a} with {b} gives a, b again, so
// such a tensor can be left as it is.
constexpr uint32_t kUntouchedPostprocElements = 2;

// Codec names by the 2-bit compression code of a blob; code 3 names none.
constexpr const char* kCompressionNames[] = {"NONE", "DBNC", "BFMC"};
// Code 3 lies one past the end of kCompressionNames, so it must be tested before the table is
// indexed.
constexpr uint32_t kNoCompressionName = 3;

// The sliced blob keeps its compression code in bits 1-2 of byte 6.
constexpr uint32_t kSliceCompressionByte = 6;
// Example: a byte 6 of 0x04 shifted right by 1 is 2, which names BFMC; 0x02 gives 1, DBNC. Bit 0
// and bits 3 to 7 are ignored.
constexpr uint32_t kSliceCompressionShift = 1;
// The tiled blob: u16 tile count, u16 0, then 12-byte records.
constexpr uint32_t kTileHeaderBytes = 4;

// The post-processing tensor is [1, C, 1, 1]: dims 0, 2 and 3 are 1.
constexpr int kPostprocRank = 4;
constexpr int kPostprocUnitDims[] = {0, 2, 3};
constexpr int kPostprocChannelDim = 1;

// True as soon as any of the three marks is set. The bytes are then a blob, and running a pipeline
// over them again would corrupt them.
bool is_formatted(const zun_nn_tensor& tensor) { return (tensor.flag() & kFormattedMarks) != 0; }

// Accepts null, so callers may pass an absent port tensor. A data pointer with a byte size of 0
// counts as no data.
bool holds_data(const zun_nn_tensor* tensor) {
    return tensor != nullptr && tensor->storage().data != nullptr && tensor->storage().byte_size > 0;
}

// Dimension rank - back of the tensor; 1 where the rank has no such dim.
int32_t dim_from_end(const zun_nn_tensor& tensor, int back) {
    // For a shape [2, 3, 4], back = 1 gives 4, back = 3 gives 2 and back = 4 gives 1. The rank
    // test also keeps the index from going negative. back must be at least 1.
    const int rank = tensor.rank();
    return rank >= back ? tensor.shape()[static_cast<size_t>(rank - back)] : 1;
}

void append_format(std::string& line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string& line, const char* fmt, ...) {
    // One call adds at most 127 characters; vsnprintf cuts off the rest and still terminates the
    // text. Strings of unbounded length, such as tensor names, are therefore appended to the line
    // directly and not through here.
    char text[128];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    line += text;
}

// The pipeline of that type from the factory as class P; null when there is
// none (or it is of another class).
template <class P>
std::unique_ptr<P> create_pipeline(ixo_data_pipeline_type type) {
    // The base pointer keeps ownership until the cast has succeeded. On a class mismatch it is not
    // released, so the object is deleted on return and the caller gets null.
    std::unique_ptr<ixo_data_pipeline> made(ixo_data_pipeline::create(type));
    P* typed = dynamic_cast<P*>(made.get());
    if (typed != nullptr) {
        made.release();
    }
    return std::unique_ptr<P>(typed);
}

// Creates a version-4 pipeline into `slot` with the compression mode and
// optimization; false when it cannot be had. `status` collects the settings.
template <class P>
bool create_configured(std::unique_ptr<P>& slot, ixo_data_pipeline_type type, uint32_t mode, uint32_t optimization,
                       int& status) {
    // Two kinds of failure are kept apart: a pipeline that cannot be had returns false, while a
    // setting that is refused still returns true and leaves a nonzero `status` for init to return
    // at the end.
    slot = create_pipeline<P>(type);
    if (slot == nullptr) {
        return false;
    }
    status |= slot->set_property(IXO_DATA_PIPELINE_PROPERTY_COMPRESSION_MODE, mode);
    status |= slot->set_optimization(optimization);
    return true;
}

// Accepts null because which pipelines exist depends on how far init went and on the accelerator
// version.
int reset_if(ixo_data_pipeline* pipeline) { return pipeline != nullptr ? pipeline->reset() : ZUN_NN_SUCCESS; }

}  // namespace

// Before C++17 a static constexpr member that is odr-used, as by the range-for in compile, needs
// this definition outside the class.
constexpr std::array<zun_nn_op_type, 14> zun_nn_compiler_data_format::op_list;

// Ties an op type to its handler. A node whose number does not match `implementation` is left
// unformatted, and that counts as success.
struct zun_nn_compiler_data_format::dispatch_row {
    zun_nn_op_type op;
    uint32_t implementation;  // the one number that is formatted, or kAnyImplementation
    // All handlers share this signature so that they fit in one table; those that do not need the
    // implementation number leave the parameter unnamed.
    int (zun_nn_compiler_data_format::*format)(zun_nn_node&, uint32_t);
};

zun_nn_compiler_data_format::zun_nn_compiler_data_format(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "data_format") {}

// The destructor body runs before the members are destroyed, so the pipelines that cleanup resets
// still exist here.
zun_nn_compiler_data_format::~zun_nn_compiler_data_format() { cleanup(); }

uint32_t zun_nn_compiler_data_format::option(uint32_t index) const { return compiler().get_compiling_option(index); }

int zun_nn_compiler_data_format::init() {
    // Model type 0 leaves the stage without pipelines or checker. compile tests the same option
    // first and returns before it would need them.
    if (option(IXO_TARGET_MODEL_TYPE) == 0) {
        return ZUN_NN_SUCCESS;
    }
    // Whatever an earlier init made goes before anything is made anew.
    mCurrentGemm = nullptr;
    // The current pointers do not own anything. They are cleared before the pipelines they may
    // point to are destroyed, so none is left dangling.
    mCurrentConv = nullptr;
    mCurrentConvtrans = nullptr;
    mGemm.reset();
    mConv.reset();
    mConvSplit.reset();
    mConvtrans.reset();
    mConvtransSplit.reset();
    // The plain pipeline is made before the version is looked at and takes neither compression
    // mode nor optimization. With version 0 it is the one pipeline that init creates.
    mConvPlain = create_pipeline<ixo_data_pipeline_conv_v1>(IXO_DATA_PIPELINE_CONV_V1);
    if (mConvPlain == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    const uint32_t version = option(IXO_CONFIG_VORN_VERSION);
    if (version == 0) {
        return ZUN_NN_SUCCESS;
    }
    if (version != kOffloadVersion) {
        zun_nn_host_config_keys::refuse(IXO_CONFIG_VORN_VERSION, version,
                                        "weights are formatted for versions 0 and 4 only (5 compiles as 4)");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    mOffloadChecker = vorn_offload::create(static_cast<int>(kOffloadVersion));
    if (mOffloadChecker == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    const uint32_t mode = option(IXO_CONFIG_COMPRESSION_MODE);
    const uint32_t optimization = option(IXO_CONFIG_OPTIMIZATION);
    // Collects the results of ten settings, two per pipeline, by OR. It stays 0 when all of them
    // succeed, and one refusal is enough to make init return nonzero.
    int status = ZUN_NN_SUCCESS;
    // The && chain stops at the first pipeline that cannot be created, leaving the later slots
    // null.
    const bool made =
        create_configured(mGemm, IXO_DATA_PIPELINE_GEMM_SMART, mode, optimization, status) &&
        create_configured(mConv, IXO_DATA_PIPELINE_CONV_V4_SMART, mode, optimization, status) &&
        create_configured(mConvSplit, IXO_DATA_PIPELINE_CONV_V4_CO_SMART, mode, optimization, status) &&
        create_configured(mConvtrans, IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_SMART, mode, optimization, status) &&
        create_configured(mConvtransSplit, IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO_SMART, mode, optimization, status);
    if (!made) {
        return ZUN_NN_ERR_FAILED;
    }
    // A null step is not an error here: run_postprocessing tests for it and leaves the
    // post-processing tensors unchanged.
    mPostprocStep =
        ixo_data_format::create_as<ixo_data_format_interleave_2D_to_1D>(IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D);
    return status;
}

int zun_nn_compiler_data_format::cleanup() {
    // Resets the pipelines without destroying them, so the stage can still be used afterwards.
    // This also covers a pipeline left in use when a node failed, because run_conv_kind and
    // format_matrix reset theirs only after success.
    for (ixo_data_pipeline* pipeline : std::initializer_list<ixo_data_pipeline*>{
             mGemm.get(), mConv.get(), mConvSplit.get(), mConvPlain.get(), mConvtrans.get(), mConvtransSplit.get()}) {
        reset_if(pipeline);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_data_format::compile(zun_nn_graph_base& graph) {
    // These are the two cases in which init returns early without a checker, so this test has to
    // come before the checker test below.
    if (option(IXO_TARGET_MODEL_TYPE) == 0 || option(IXO_CONFIG_VORN_VERSION) == 0) {
        return ZUN_NN_SUCCESS;
    }
    // The fused convolution and deconvolution handlers dereference the checker without a test of
    // their own. A compile without a completed init is stopped here.
    if (mOffloadChecker == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The nodes are fetched anew for each op type. When nodes of two op types share a weight, the
    // type that stands earlier in op_list decides its layout and the later node finds it already
    // marked.
    for (zun_nn_op_type op : op_list) {
        zun_nn_node_list nodes;
        ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nodes, op));
        for (zun_nn_node* node : nodes) {
            // Its weights have no layout to take: refused here, by name, as
            // code generation would refuse it.
            if (node != nullptr && ixo_nn_helper::refuses_grouped_conv(*node)) {
                return ZUN_NN_ERR_UNSUPPORTED;
            }
            const int status = node != nullptr ? format_zun_tensor_data(*node) : ZUN_NN_ERR_INVALID;
            // The first failure ends the stage. Tensors formatted before it keep their new bytes;
            // nothing is rolled back.
            if (status != ZUN_NN_SUCCESS) {
                zun_nn_logging::error("format stage error: node %d op_type: %d\n", node != nullptr ? node->id() : -1,
                                      static_cast<int>(op));
                return status;
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// ---- dispatch -------------------------------------------------------------------

int zun_nn_compiler_data_format::format_zun_tensor_data(zun_nn_node& node) {
    using self = zun_nn_compiler_data_format;
    // At most one row is used per node, the one with its op type. An op type without a row ends in
    // success with nothing done.
    static constexpr dispatch_row kRows[] = {
        {CONV2D, kAnyImplementation, &self::format_conv2d},
        {DEPTHWISE_CONV2D, kOffloadedImplementation, &self::format_smart_conv},
        {DECONV, kOffloadedImplementation, &self::format_smart_convtrans},
        {GRU, kRecurrentOffloaded, &self::format_gru},
        {GRU_IXO, kRecurrentOffloaded, &self::format_gru},
        {LSTM, kRecurrentOffloaded, &self::format_lstm},
        {LSTM_IXO, kRecurrentOffloaded, &self::format_lstm},
        {GEMM, kAnyImplementation, &self::format_matrix},
        {MATMUL, kAnyImplementation, &self::format_matrix},
        {FUSED_GEMM, kAnyImplementation, &self::format_matrix},
        {FUSED_CONVOLUTION, kAnyImplementation, &self::format_fused_conv},
        {FUSED_DECONV, kAnyImplementation, &self::format_fused_deconv},
        {FUSED_MAXPOOL, kOffloadedImplementation, &self::format_pool},
        {FUSED_AVGPOOL, kOffloadedImplementation, &self::format_pool},
    };
    const zun_nn_target_info_ixo* info = zun_nn_compiler_stage_util::target_info(node);
    // The annotation is needed before a row is chosen, so a node without one fails even if its
    // weights would have been skipped.
    if (info == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t implementation = info->get_implementation();
    for (const dispatch_row& row : kRows) {
        if (row.op != node.op_type()) {
            continue;
        }
        // Example: a GRU numbered 2 stops here with success and unformatted weights, since its row
        // asks for 1, while a GEMM passes with any number.
        if (row.implementation != kAnyImplementation && row.implementation != implementation) {
            return ZUN_NN_SUCCESS;
        }
        return (this->*row.format)(node, implementation);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_data_format::format_conv2d(zun_nn_node& node, uint32_t implementation) {
    // Three outcomes for CONV2D: 1 leaves the weight alone, 2 takes the version-4 pipeline, any
    // other number takes the plain one.
    if (implementation == kSoftwareConv) {
        return ZUN_NN_SUCCESS;
    }
    // The cast gives both branches of the conditional a common type; the two pipelines are of
    // different classes that share this base.
    return run_conv(node, implementation == kOffloadedImplementation ? static_cast<ixo_data_pipeline_conv*>(mConv.get())
                                                                     : mConvPlain.get());
}

int zun_nn_compiler_data_format::format_smart_conv(zun_nn_node& node, uint32_t) { return run_conv(node, mConv.get()); }

int zun_nn_compiler_data_format::format_smart_convtrans(zun_nn_node& node, uint32_t) {
    return run_convtrans(node, mConvtrans.get());
}

int zun_nn_compiler_data_format::format_gru(zun_nn_node& node, uint32_t) { return handle_gru(node); }

int zun_nn_compiler_data_format::format_lstm(zun_nn_node& node, uint32_t) { return handle_lstm(node); }

int zun_nn_compiler_data_format::format_matrix(zun_nn_node& node, uint32_t implementation) {
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (a == nullptr || b == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // With two run-time operands there is no weight to format. The return also skips the
    // post-processing of a FUSED_GEMM.
    if (!holds_data(a) && !holds_data(b)) {
        return ZUN_NN_SUCCESS;
    }
    // Weight formatting depends on the number, post-processing does not: a FUSED_GEMM with another
    // number and a constant operand still goes on to run_postprocessing.
    if (implementation == kOffloadedImplementation) {
        // handle_gemm_matmul and config_gemm_pipeline take their pipeline from this pointer, so it
        // must be set before the call.
        mCurrentGemm = mGemm.get();
        ZUN_RETURN_IF_ERROR(handle_gemm_matmul(node));
        reset_if(mCurrentGemm);
    }
    return node.op_type() == FUSED_GEMM ? run_postprocessing(node) : ZUN_NN_SUCCESS;
}

int zun_nn_compiler_data_format::format_fused_conv(zun_nn_node& node, uint32_t implementation) {
    bool offloadable = false;
    bool needs_split = false;
    // The checker's answer takes precedence over the node's number here; the number matters only
    // when the node is not offloadable.
    ZUN_RETURN_IF_ERROR(mOffloadChecker->check_offloadable(node, offloadable, needs_split));
    if (offloadable) {
        ZUN_RETURN_IF_ERROR(run_conv(node, needs_split ? static_cast<ixo_data_pipeline_conv*>(mConvSplit.get())
                                                       : static_cast<ixo_data_pipeline_conv*>(mConv.get())));
        return run_postprocessing(node);
    }
    // Number 8 gets the plain weight layout and no post-processing; other nodes that are not
    // offloaded stay untouched.
    return implementation == kUnoffloadedFusedConv ? run_conv(node, mConvPlain.get()) : ZUN_NN_SUCCESS;
}

int zun_nn_compiler_data_format::format_fused_deconv(zun_nn_node& node, uint32_t implementation) {
    bool offloadable = false;
    bool needs_split = false;
    // needs_split is what this handler takes from the check. Whether the node is formatted follows
    // from its number alone, but an error from the check ends the node even for a number outside 5
    // to 7.
    ZUN_RETURN_IF_ERROR(mOffloadChecker->check_offloadable(node, offloadable, needs_split));
    if (implementation < kFirstOffloadedDeconv || implementation > kLastOffloadedDeconv) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(run_convtrans(node, needs_split ? static_cast<ixo_data_pipeline_conv*>(mConvtransSplit.get())
                                                        : static_cast<ixo_data_pipeline_conv*>(mConvtrans.get())));
    return run_postprocessing(node);
}

int zun_nn_compiler_data_format::format_pool(zun_nn_node& node, uint32_t) { return run_postprocessing(node); }

int zun_nn_compiler_data_format::run_conv(zun_nn_node& node, ixo_data_pipeline_conv* pipeline) {
    return run_conv_kind(node, pipeline, false);
}

int zun_nn_compiler_data_format::run_convtrans(zun_nn_node& node, ixo_data_pipeline_conv* pipeline) {
    return run_conv_kind(node, pipeline, true);
}

int zun_nn_compiler_data_format::run_conv_kind(zun_nn_node& node, ixo_data_pipeline_conv* pipeline, bool transposed) {
    if (pipeline == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    (transposed ? mCurrentConvtrans : mCurrentConv) = pipeline;
    // The current pointer has to be in place before this call, because the handlers read it to
    // find the pipeline and to decide on slicing. On failure the pipeline keeps its state until
    // cleanup resets it.
    ZUN_RETURN_IF_ERROR(transposed ? handle_convtrans(node) : handle_conv(node));
    return pipeline->reset();
}

int zun_nn_compiler_data_format::run_postprocessing(zun_nn_node& node) {
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
    // All three cases are successes: a missing step, a node without such a tensor, and a tensor of
    // two values, which interleaving would not change.
    if (mPostprocStep == nullptr || pp == nullptr || pp->num_elements() == kUntouchedPostprocElements) {
        return ZUN_NN_SUCCESS;
    }
    const int status = handle_postprocessing(node);
    // The step is shared by all nodes, so it is reset whether or not handle_postprocessing
    // succeeded; the status is kept in between.
    mPostprocStep->reset();
    return status;
}

// ---- convolutions ---------------------------------------------------------------

int zun_nn_compiler_data_format::handle_conv(zun_nn_node& node) {
    // Passes the split pipeline along so that the shared code can tell by comparing pointers
    // whether it is the one in use.
    return format_conv_weight(node, mCurrentConv, mConvSplit.get(), true);
}

int zun_nn_compiler_data_format::handle_convtrans(zun_nn_node& node) {
    return format_conv_weight(node, mCurrentConvtrans, mConvtransSplit.get(), false);
}

// Works in a fixed order: describe the tensor, configure the pipeline, run it, report.
// Configuration must be complete before format_into, which processes at once.
int zun_nn_compiler_data_format::format_conv_weight(zun_nn_node& node, ixo_data_pipeline_conv* current,
                                                    ixo_data_pipeline_conv_v4_co* split, bool depthwise_test) {
    const zun_nn_tensor* activation = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (activation == nullptr || weight == nullptr || output == nullptr || current == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A weight shared with a node formatted earlier is done already. Returning before the report
    // starts also avoids a second log line for it.
    if (is_formatted(*weight)) {
        return ZUN_NN_SUCCESS;
    }
    std::string line;
    ixo_data_format_buffer buffer;
    // Must precede the formatting: the report records the original byte size here, and the buffer
    // borrows the original bytes.
    ZUN_RETURN_IF_ERROR(start_weight(*weight, line, buffer));
    // Required for unfused nodes too: a node whose properties are of another class fails here,
    // before its weight is touched.
    const auto* pp = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    if (pp == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    bool depthwise = false;
    if (current == split) {
        if (option(IXO_CONFIG_VORN_VERSION) != kOffloadVersion) {
            const int depthwise_status =
                depthwise_test ? ixo_nn_helper::is_depthwise_conv(node, depthwise) : ZUN_NN_SUCCESS;
            return ZUN_NN_ERR_UNSUPPORTED | depthwise_status;
        }
        // The third input, when present, is the bias. The split pipeline is told about bias,
        // PRELU, batch normalization and the three bit widths before it runs.
        const bool bias = node.get_tensor(ZUN_NN_PORT_INPUT, 2) != nullptr;
        ZUN_RETURN_IF_ERROR(
            split->set_split_pp_features(bias, pp->get_fused_activation() == ZUN_NN_ACT_PRELU, pp->get_fused_bn()) |
            split->set_input_info(activation->element_bitsize()) | split->set_weight_info(weight->element_bitsize()) |
            split->set_output_info(output->element_bitsize()));
    }
    if (depthwise_test) {
        ZUN_RETURN_IF_ERROR(ixo_nn_helper::is_depthwise_conv(node, depthwise));
        // Depthwise weights keep the single slice every reset restores.
        if (!depthwise) {
            ZUN_RETURN_IF_ERROR(config_conv_pipeline(*activation));
        }
    } else {
        // Transposed convolutions have no depthwise exception, so their slice count is set for
        // each weight that gets here.
        ZUN_RETURN_IF_ERROR(config_convtrans_pipeline(*activation));
    }
    ZUN_RETURN_IF_ERROR(format_into(*current, buffer, weight));
    // The sizes are read from the tensor, which by now owns the new bytes; `line` still holds the
    // original size from start_weight.
    finish_report(*weight, line);
    if (buffer.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (buffer.sliced == IXO_BUFFER_SLICED_CSL || buffer.sliced == IXO_BUFFER_SLICED_CSF) {
        // Byte 6 exists only in a blob of at least 7 bytes. A shorter one is treated like code 3,
        // and no compression mode is logged.
        const uint32_t code = buffer.len > kSliceCompressionByte
                                  ? (buffer.data[kSliceCompressionByte] >> kSliceCompressionShift) & 3u
                                  : kNoCompressionName;
        if (code != kNoCompressionName) {
            zun_nn_logging::info("Compression Mode - %s", kCompressionNames[code]);
        }
    } else {
        zun_nn_logging::info("Not Offloaded");
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_data_format::config_conv_pipeline(const zun_nn_tensor& activation) {
    ixo_data_pipeline_conv_v4* pipeline = nullptr;
    // The pointer comparison stands in for a type test: the downcast is valid because the pointer
    // is known to be one of the two version-4 pipelines. For the plain pipeline the result stays
    // null and no slices are set.
    if (mCurrentConv != nullptr && (mCurrentConv == mConv.get() || mCurrentConv == mConvSplit.get())) {
        pipeline = static_cast<ixo_data_pipeline_conv_v4*>(mCurrentConv);
    }
    return configure_slices(pipeline, activation);
}

int zun_nn_compiler_data_format::config_convtrans_pipeline(const zun_nn_tensor& activation) {
    ixo_data_pipeline_conv_v4* pipeline = nullptr;
    if (mCurrentConvtrans != nullptr &&
        (mCurrentConvtrans == mConvtrans.get() || mCurrentConvtrans == mConvtransSplit.get())) {
        pipeline = static_cast<ixo_data_pipeline_conv_v4*>(mCurrentConvtrans);
    }
    return configure_slices(pipeline, activation);
}

int zun_nn_compiler_data_format::configure_slices(ixo_data_pipeline_conv_v4* pipeline,
                                                  const zun_nn_tensor& activation) {
    if (pipeline == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    // One slice is the answer whenever the activation's channel bytes are below the limit.
    int64_t slices = 1;
    const uint32_t version = option(IXO_CONFIG_VORN_VERSION);
    if (version >= kSlicingVersion) {
        // The channel count is dimension 1; without one there is nothing to slice by.
        if (activation.rank() < 2) {
            return ZUN_NN_ERR_INVALID;
        }
        const vorn_limits* limits = vorn_limits::get_vorn_limits(static_cast<int>(kOffloadVersion));
        const int64_t slice = limits != nullptr ? limits->get_conv_input_channel_slice() : 0;
        if (slice <= 0) {
            return ZUN_NN_ERR_INVALID;
        }
        // The product is taken in 64 bits so that a large channel count cannot overflow. With a
        // limit of 1024 bytes, for example, 512 one-byte channels give 1 slice, 2048 give 2, and
        // 1536 are refused because they do not divide evenly.
        const int64_t bytes = int64_t{activation.shape()[1]} * activation.storage().element_bytes;
        if (bytes >= slice) {
            if (bytes % slice != 0) {
                return ZUN_NN_ERR_INVALID;
            }
            slices = bytes / slice;
        }
    }
    if (version != kOffloadVersion) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // set_num_slices takes an int, so a count that does not fit is refused instead of being cut
    // off by the cast.
    return slices > INT32_MAX ? ZUN_NN_ERR_INVALID : pipeline->set_num_slices(static_cast<int>(slices));
}

// ---- matrix products and recurrent operators ---------------------------------------

int zun_nn_compiler_data_format::handle_gemm_matmul(zun_nn_node& node) {
    zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (a == nullptr || b == nullptr || output == nullptr || mCurrentGemm == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // When both operands are constant the second one is the weight. The other operand then
    // supplies the input shape and bit width.
    zun_nn_tensor* weight = b->is_const() ? b : a;
    const zun_nn_tensor* other = weight == b ? a : b;
    if (is_formatted(*weight)) {
        return ZUN_NN_SUCCESS;
    }
    std::string line;
    ixo_data_format_buffer buffer;
    ZUN_RETURN_IF_ERROR(start_weight(*weight, line, buffer));
    // The pipeline needs the shapes and bit widths of this node before it processes the buffer;
    // its previous settings may belong to another node.
    ZUN_RETURN_IF_ERROR(config_gemm_pipeline(*other, *weight, *output));
    ZUN_RETURN_IF_ERROR(format_into(*mCurrentGemm, buffer, weight));
    finish_report(*weight, line);
    // `buffer` now describes the bytes the tensor has taken over, so the tile records can be read
    // from it without going back to the tensor.
    return display_tile_tensor_info(buffer);
}

int zun_nn_compiler_data_format::config_gemm_pipeline(const zun_nn_tensor& input, const zun_nn_tensor& weight,
                                                      const zun_nn_tensor& output) {
    const int32_t rows = dim_from_end(weight, 2);
    const int32_t cols = dim_from_end(weight, 1);
    // K is the weight's last dimension, and n is the input dimension that is not K. With a weight
    // [64, 128], an input [10, 128] gives n = 10, and so does the transposed input [128, 10]. A
    // rank-1 input counts as one row.
    const int32_t n = cols == dim_from_end(input, 2) ? dim_from_end(input, 1) : dim_from_end(input, 2);
    if (mCurrentGemm == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    constexpr int kBitsPerByte = 8;
    mCurrentGemm->set_input_info({n, cols}, kBitsPerByte * static_cast<int>(input.storage().element_bytes));
    mCurrentGemm->set_weight_info({rows, cols}, kBitsPerByte * static_cast<int>(weight.storage().element_bytes));
    mCurrentGemm->set_output_info(kBitsPerByte * static_cast<int>(output.storage().element_bytes));
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_data_format::handle_gru(zun_nn_node& node) { return handle_recurrent(node); }

int zun_nn_compiler_data_format::handle_lstm(zun_nn_node& node) { return handle_recurrent(node); }

int zun_nn_compiler_data_format::handle_recurrent(zun_nn_node& node) {
    zun_nn_tensor* x = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* w = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_tensor* r = node.get_tensor(ZUN_NN_PORT_INPUT, 2);
    zun_nn_tensor* recurrent = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Output 0 may be absent; output 1 then serves as the operand that R is paired with. With
    // neither, the node is refused.
    if (recurrent == nullptr) {
        recurrent = node.get_tensor(ZUN_NN_PORT_OUTPUT, 1);
    }
    if (x == nullptr || w == nullptr || r == nullptr || recurrent == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A weight formatted with an earlier node gets no second report.
    const bool report_w = !is_formatted(*w);
    // Both flags are read before the formatting below, which sets the marks; read afterwards they
    // would suppress the first report as well.
    const bool report_r = !is_formatted(*r);
    std::string line_w = "\n";
    std::string line_r = "\n";
    display_zun_tensor_info(*w, line_w);
    display_zun_tensor_info(*r, line_r);

    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Temporary tensors that serve to give config_gemm_pipeline an output element size; nothing is
    // written to them and they are freed on return. If the factory returns null,
    // format_rnn_tensors refuses the pair.
    std::unique_ptr<zun_nn_tensor> output_w(factory->create_tensor("output_w", ZUN_NN_INT32, {}, zun_nn_quant()));
    std::unique_ptr<zun_nn_tensor> output_r(factory->create_tensor("output_r", ZUN_NN_INT32, {}, zun_nn_quant()));
    const int status = format_rnn_tensors(&node, {x, recurrent}, {w, r}, {output_w.get(), output_r.get()});
    // The reports are finished even when formatting failed; the status is returned after them.
    if (report_w) {
        finish_report(*w, line_w);
    }
    if (report_r) {
        finish_report(*r, line_r);
    }
    return status;
}

int zun_nn_compiler_data_format::format_rnn_tensors(zun_nn_node* node, const zun_nn_tensor_list& inputs,
                                                    const zun_nn_tensor_list& weights,
                                                    const zun_nn_tensor_list& outputs) {
    constexpr size_t kPairs = 2;
    if (node == nullptr || inputs.size() != kPairs || weights.size() != kPairs || outputs.size() != kPairs) {
        return ZUN_NN_ERR_INVALID;
    }
    // W and R both go through the same GEMM pipeline, one after the other.
    mCurrentGemm = mGemm.get();
    for (size_t i = 0; i < kPairs; ++i) {
        zun_nn_tensor* weight = weights[i];
        if (inputs[i] == nullptr || weight == nullptr || outputs[i] == nullptr || mCurrentGemm == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Skips just this pair: W may be shared with an earlier node while R still has to be
        // formatted.
        if (is_formatted(*weight)) {
            continue;
        }
        ixo_data_format_buffer buffer;
        ZUN_RETURN_IF_ERROR(zun_tensor_to_buffer(weight, buffer));
        ZUN_RETURN_IF_ERROR(config_gemm_pipeline(*inputs[i], *weight, *outputs[i]));
        int status = format_into(*mCurrentGemm, buffer, weight);
        if (status == ZUN_NN_SUCCESS) {
            status = display_tile_tensor_info(buffer);
        }
        // The reset comes before the status is returned, so a failed pair leaves no state behind,
        // and R does not start from what W left in the pipeline.
        mCurrentGemm->reset();
        ZUN_RETURN_IF_ERROR(status);
    }
    return ZUN_NN_SUCCESS;
}

// ---- post-processing ------------------------------------------------------------

int zun_nn_compiler_data_format::handle_postprocessing(zun_nn_node& node) {
    zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
    if (pp == nullptr || mPostprocStep == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (is_formatted(*pp)) {
        return ZUN_NN_SUCCESS;
    }
    // Only [1, C, 1, 1] describes its bytes as one row of C values.
    bool unit_dims = pp->rank() == kPostprocRank;
    // For a rank other than 4, unit_dims is already false and the && keeps the shape from being
    // indexed.
    for (int dim : kPostprocUnitDims) {
        unit_dims = unit_dims && pp->shape()[static_cast<size_t>(dim)] == 1;
    }
    if (!unit_dims) {
        zun_nn_logging::error("All dims except the channel dimension should be 1 for fused postproc tensors\n");
        return ZUN_NN_ERR_INVALID;
    }
    const int32_t channels = pp->shape()[kPostprocChannelDim];
    // The two halves must be of one length, or the [2, C / 2] view loses a value.
    if (channels % 2 != 0) {
        zun_nn_logging::error("Channel dimension should be even for fused postproc tensors\n");
        return ZUN_NN_ERR_INVALID;
    }
    ixo_data_format_buffer buffer;
    ZUN_RETURN_IF_ERROR(zun_tensor_to_buffer(pp, buffer));
    // Replaces the four dimensions with two rows, one per half. With C = 6 the values a0 a1 a2 b0
    // b1 b2 are seen as [2, 3] and come out as a0 b0 a1 b1 a2 b2.
    buffer.shape = {2, channels / 2};
    ZUN_RETURN_IF_ERROR(mPostprocStep->process(buffer));
    mPostprocStep->get_output(buffer, true);
    ZUN_RETURN_IF_ERROR(update_zun_tensor(buffer, pp));
    // The tensor keeps its rank-4 form. C is even at this point, so 2 * (C / 2) is C again.
    pp->shape() = {1, 2 * (channels / 2), 1, 1};
    return ZUN_NN_SUCCESS;
}

// ---- tensors, buffers and reports ---------------------------------------------------

int zun_nn_compiler_data_format::zun_tensor_to_buffer(const zun_nn_tensor* tensor,
                                                      ixo_data_format_buffer& buffer) const {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_storage& storage = tensor->storage();
    buffer.interleaved = false;
    buffer.compression = FORMAT_COMPRESSION_NONE;
    buffer.is_signed = tensor->quantization().is_signed;
    buffer.bit_width = tensor->element_bitsize();
    buffer.elem_size = static_cast<int32_t>(storage.element_bytes);
    // The buffer points into the tensor's storage and owns nothing. It is valid only until
    // update_zun_tensor replaces that storage.
    buffer.data = storage.data != nullptr ? storage.data + storage.byte_offset : nullptr;
    buffer.len = storage.byte_size;
    const int rank = tensor->rank();
    // The buffer gets four dimensions or two: [2, 3, 4, 5, 6] becomes [3, 4, 5, 6], [2, 3, 4]
    // becomes [3, 4], and [7] becomes [1, 7]. Dimensions are appended, so the buffer must arrive
    // with an empty shape.
    if (rank >= kPostprocRank) {
        for (int back = kPostprocRank; back >= 1; --back) {
            buffer.shape.push_back(dim_from_end(*tensor, back));
        }
    } else {
        buffer.shape.push_back(dim_from_end(*tensor, 2));
        buffer.shape.push_back(dim_from_end(*tensor, 1));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_data_format::start_weight(const zun_nn_tensor& weight, std::string& line,
                                              ixo_data_format_buffer& buffer) const {
    line = "\n";
    display_zun_tensor_info(weight, line);
    return zun_tensor_to_buffer(&weight, buffer);
}

int zun_nn_compiler_data_format::format_into(ixo_data_pipeline& pipeline, ixo_data_format_buffer& buffer,
                                             zun_nn_tensor* tensor) const {
    ZUN_RETURN_IF_ERROR(pipeline.process(buffer));
    // Drops the borrowed pointer once processing is over, so that the buffer no longer refers to
    // the tensor's old bytes when the output is fetched.
    buffer.data = nullptr;
    pipeline.get_output(buffer, true);
    const int status = update_zun_tensor(buffer, tensor);
    // Nobody has taken the new bytes in this case, so they are released here.
    if (status != ZUN_NN_SUCCESS) {
        buffer.reset_format_buffer();
    }
    return status;
}

int zun_nn_compiler_data_format::update_zun_tensor(const ixo_data_format_buffer& buffer, zun_nn_tensor* tensor) const {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_storage& storage = tensor->storage();
    // Old bytes are freed with delete[] only if the tensor owns them; borrowed ones are just let
    // go. The pipeline must be finished with them by now, and the buffer's bytes must be a
    // separate allocation.
    if (tensor->data_ownership() && storage.data != nullptr) {
        delete[] storage.data;
    }
    storage.data = buffer.data;
    // The new bytes start at the beginning of their allocation, whereas the old data may have
    // started at an offset.
    storage.byte_offset = 0;
    storage.byte_size = buffer.len;
    tensor->data_ownership() = true;
    // Marks are added with |=, so the tensor's other flags survive. From here on is_formatted
    // recognizes the tensor.
    if (buffer.interleaved) {
        tensor->flag() |= ZUN_NN_TENSOR_FLAG_INTERLEAVED;
    }
    if (buffer.tiled) {
        tensor->flag() |= ZUN_NN_TENSOR_FLAG_TILED;
    }
    if (buffer.sliced != IXO_BUFFER_NOT_SLICED) {
        tensor->flag() |= ZUN_NN_TENSOR_FLAG_SLICED;
    }
    return ZUN_NN_SUCCESS;
}

void zun_nn_compiler_data_format::display_zun_tensor_info(const zun_nn_tensor& tensor, std::string& line) const {
    const zun_nn_data_type type = tensor.get_data_type();
    // The type is checked against the table's bounds before it is used as an index; a value
    // outside prints as INVALID.
    const char* type_name = type >= 0 && type < ZUN_DATA_TYPE_TABLE_SIZE ? zun_data_type_table[type] : "INVALID";
    line += "Tensor Name - ";
    line += zun_nn_log_text::printable(tensor.name());
    append_format(line, ", ID - %u, Data Type - %s, Shape - [", tensor.id(), type_name);
    for (int32_t dim : tensor.shape()) {
        append_format(line, "%d ", dim);
    }
    append_format(line, "], Original Size - %u", tensor.storage().byte_size);
}

void zun_nn_compiler_data_format::finish_report(const zun_nn_tensor& tensor, std::string& line) const {
    const float uncompressed = ixo_nn_helper::get_zun_tensor_uncompressed_size(&tensor);
    const float compressed = ixo_nn_helper::get_zun_tensor_compressed_size(&tensor);
    append_format(line, ", Formatted Size - %u", tensor.storage().byte_size);
    append_format(line, ", Uncompressed Size - %f", static_cast<double>(uncompressed));
    append_format(line, ", Compressed Size - %f", static_cast<double>(compressed));
    // Compressed over uncompressed, so smaller is better: 512 of 1024 bytes is logged as 0.500000.
    append_format(line, ", Compressed Ratio - %f", static_cast<double>(compressed / uncompressed));
    zun_nn_logging::info(line);
}

int zun_nn_compiler_data_format::display_tile_tensor_info(const ixo_data_format_buffer& buffer) const {
    if (buffer.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!buffer.tiled) {
        zun_nn_logging::info("Not Offloaded");
        return ZUN_NN_SUCCESS;
    }
    // The records are read only where the blob holds them.
    const uint32_t count = buffer.len >= kTileHeaderBytes ? ixo_read_u16(buffer.data) : 0;
    // The length is compared with the header size first because the unsigned subtraction would
    // wrap for a shorter blob. Two tiles, for example, need 4 + 2 * 12 = 28 bytes; a blob of 27 is
    // refused.
    if (buffer.len < kTileHeaderBytes || buffer.len - kTileHeaderBytes < uint64_t{VORN_HAL_TILER_INFO_BYTES} * count) {
        return ZUN_NN_ERR_INVALID;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A record holds the rows (u16), the columns (u16), the compressed length (u32) and a word
        // that contains the compression code.
        const uint8_t* record = buffer.data + kTileHeaderBytes + VORN_HAL_TILER_INFO_BYTES * i;
        const uint32_t rows = ixo_read_u16(record);
        const uint32_t cols = ixo_read_u16(record + 2);
        const uint32_t length = ixo_read_u32(record + 4);
        const uint32_t code =
            (ixo_read_u32(record + 8) >> VORN_HAL_TILER_COMPRESSION_SHIFT) & VORN_HAL_TILER_COMPRESSION_MASK;
        // Leaves the tile out of the log, as there is no name for its code; the tiles after it are
        // still listed.
        if (code == kNoCompressionName) {
            continue;
        }
        // The original size is computed from the tile's shape: 64 rows by 128 columns of 1-byte
        // elements are 8192 bytes. The compressed size comes from the record.
        zun_nn_logging::info("Tile - %d, Compression Mode - %s, Original Size - %d, Compressed Size - %d",
                             static_cast<int>(i), kCompressionNames[code],
                             static_cast<int>(rows * cols * static_cast<uint32_t>(buffer.elem_size)),
                             static_cast<int>(length));
    }
    return ZUN_NN_SUCCESS;
}
