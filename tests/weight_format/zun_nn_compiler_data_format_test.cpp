/*
 * Runs the weight formatting stage over small hand-built graphs and checks what it leaves behind:
 * the status, the flag bits on each tensor, the stored bytes and the log text. A test initialises
 * the stage, usually through prepare(), builds a graph around one operator, tells the table how to
 * answer the offload question for a node name, and then calls run(). Those answers have to be in
 * the table before run(), and weight bytes have to be copied before it, because formatting
 * replaces the tensor's storage. Expected convolution blobs are made by driving the pipeline
 * directly, so the stage is compared with the pipeline's own output and not with stored bytes.
 */
#include "weight_format/zun_nn_compiler_data_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/weight_format/pipelines/zun_test_pipelines.h"
#include "tests/weight_format/zun_test_data_format.h"

namespace {

using namespace zun_test_df;
using zun_test::le_u16;
using zun_test::le_u32;

// The sliced mark belongs to offloaded convolution weights and the tiled mark to matrix weights.
// The interleaved mark is shared: it appears on postprocessing tensors and also on a weight that
// went through the plain, not offloaded path.
constexpr uint32_t kSliced = ZUN_NN_TENSOR_FLAG_SLICED;
constexpr uint32_t kTiled = ZUN_NN_TENSOR_FLAG_TILED;
constexpr uint32_t kInterleaved = ZUN_NN_TENSOR_FLAG_INTERLEAVED;

// ---------------------------------------------------------------- graphs

enum class graph_kind {
    conv,                 // x [1, C, 4, 4] -> c:0, w [K, C, 1, 1] -> c:1
    conv_pp,              // and bias b [K] -> c:2, pp [1, 4, 1, 1] -> c:3
    matrix,               // a [1, 16] -> c:0, w [4, 16] -> c:1
    matrix_pp,            // and bias b [4] -> c:2, pp [1, 4, 1, 1] -> c:3
    matrix_weight_first,  // w [4, 16] -> c:0, a [16, 1] -> c:1
    // Neither operand is constant, so there is no weight to format; the stage is expected to
    // succeed without a word.
    matrix_no_data,       // a [1, 16] -> c:0, v [4, 16] -> c:1, both inputs
    pool_pp,              // x [1, 4, 4, 4] -> c:0, b [4] -> c:1, pp [1, 6, 1, 1] -> c:2
};

// Builds a graph with one operator, always named "c" with id 10, which is why the expected error
// lines say "node 10". The channels and out arguments shape only the convolution graphs; matrix
// and pool graphs have fixed sizes. On failure the returned graph tests false, so callers must
// assert it before use.
zun_test_graph build(graph_kind kind, zun_nn_op_type op, uint32_t implementation, int channels = 8, int out = 2) {
    zun_test_graph g = zun_test_empty_graph("df");
    // Four channels is an even count above two, so a stage that handles this tensor really
    // interleaves it; a two-element tensor would be left alone and unmarked.
    const operand pp{{1, 4, 1, 1}, true, ZUN_NN_FLOAT32};
    std::vector<std::string> inputs;
    operand output{{1, out, 4, 4}};
    bool ok = true;
    switch (kind) {
        case graph_kind::conv:
        case graph_kind::conv_pp:
            // The weight's first dimension is the output channel count and its second the input
            // channel count. With the defaults it is [2, 8, 1, 1], 16 bytes of INT8. The true
            // marks an operand that carries data.
            ok = add_operand(g, "x", 1, {{1, channels, 4, 4}}) && add_operand(g, "w", 2, {{out, channels, 1, 1}, true});
            inputs = {"x", "w"};
            if (kind == graph_kind::conv_pp) {
                // Starting from ok keeps an earlier failure and, by short-circuiting, stops adding
                // operands after it.
                ok = ok && add_operand(g, "b", 3, {{out}, true, ZUN_NN_INT32}) && add_operand(g, "pp", 4, pp);
                inputs = {"x", "w", "b", "pp"};
            }
            break;
        case graph_kind::matrix:
        case graph_kind::matrix_pp:
            ok = add_operand(g, "a", 1, {{1, 16}}) && add_operand(g, "w", 2, {{4, 16}, true});
            inputs = {"a", "w"};
            if (kind == graph_kind::matrix_pp) {
                ok = ok && add_operand(g, "b", 3, {{4}, true, ZUN_NN_INT32}) && add_operand(g, "pp", 4, pp);
                inputs = {"a", "w", "b", "pp"};
            }
            output = {{1, 4}};
            break;
        case graph_kind::matrix_weight_first:
            // The weight is the left factor here: [4, 16] times [16, 1] gives [4, 1]. This makes
            // the stage find the constant operand on input 0 instead of input 1.
            ok = add_operand(g, "w", 1, {{4, 16}, true}) && add_operand(g, "a", 2, {{16, 1}});
            inputs = {"w", "a"};
            output = {{4, 1}};
            break;
        case graph_kind::matrix_no_data:
            ok = add_operand(g, "a", 1, {{1, 16}}) && add_operand(g, "v", 2, {{4, 16}});
            inputs = {"a", "v"};
            output = {{1, 4}};
            break;
        case graph_kind::pool_pp:
            ok = add_operand(g, "x", 1, {{1, 4, 4, 4}}) && add_operand(g, "b", 2, {{4}, true, ZUN_NN_INT32}) &&
                 add_operand(g, "pp", 3, {{1, 6, 1, 1}, true, ZUN_NN_FLOAT32});
            inputs = {"x", "b", "pp"};
            output = {{1, 4, 2, 2}};
            break;
    }
    // GoogleTest's ASSERT macros need a function returning void, so a failed step is reported by
    // emptying the graph, which the caller's ASSERT_TRUE(g) then catches.
    if (!ok || add_op(g, "c", 10, op, inputs, output, implementation) == nullptr) {
        g.graph.reset();
    }
    return g;
}

// The value count must match the tensor exactly, for example six floats for 24 bytes. A mismatch
// is a fatal failure that returns before the copy, so the tensor is never overrun.
void set_floats(zun_nn_tensor& t, const std::vector<float>& values) {
    ASSERT_EQ(t.storage().byte_size, values.size() * sizeof(float));
    std::memcpy(t.storage().data, values.data(), t.storage().byte_size);
}

// Copies the values out, so the result stays valid when a later run rewrites the tensor. Going
// through memcpy avoids any demand on the alignment of the raw storage.
std::vector<float> floats_of(const zun_nn_tensor& t) {
    std::vector<float> values(t.storage().byte_size / sizeof(float));
    std::memcpy(values.data(), t.storage().data, values.size() * sizeof(float));
    return values;
}

// The blob the convolution pipeline of `type` makes of a weight [d0, d1, d2,
// d3] of 8-bit `bytes` cut into `slices`, compression off.
template <class P>
bytes_t conv_blob(ixo_data_pipeline_type type, bytes_t bytes, std::vector<int32_t> shape, int slices) {
    // The function returns a value, so only EXPECT can be used; the null case is therefore left by
    // hand with an empty blob, which then fails the caller's comparison as well.
    auto pipeline = zun_test::make_pipeline<P>(type);
    EXPECT_NE(pipeline, nullptr);
    if (pipeline == nullptr) {
        return {};
    }
    // The slice count has to be set before process(), since it decides how the weight is cut.
    EXPECT_EQ(pipeline->set_num_slices(slices), ZUN_NN_SUCCESS);
    // The parameter is a by-value copy that lives until the function returns, so the buffer stays
    // valid through process() and the caller's original bytes are untouched.
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, std::move(shape));
    // The weights in these tests are INT8, so the hand-made input must be declared signed to match
    // what the stage feeds the pipeline.
    in.is_signed = true;
    EXPECT_EQ(pipeline->process(in), ZUN_NN_SUCCESS);
    return zun_test::result_bytes(*pipeline);
}

// ---------------------------------------------------------------- init

struct init_case {
    const char* name;
    uint32_t model_type;
    uint32_t version;
    // Status expected from init() itself; compile_status below is the one from the run that
    // follows, even after a refused init.
    int init_status;
    bool checker;        // made by init
    bool table;          // a table checker put in afterwards
    int compile_status;  // with an offloadable fused convolution
};

// GoogleTest finds this overload by argument lookup and prints the row's name in failure messages
// instead of a dump of the struct's bytes. The other case structs below do the same.
void PrintTo(const init_case& c, std::ostream* os) { *os << c.name; }

// DataFormat is already a test fixture, so only the parameter interface is added; deriving from
// TestWithParam too would bring in a second Test base.
class DataFormatInit : public DataFormat, public ::testing::WithParamInterface<init_case> {};

// Covers the option sets under which no weight may be formatted. The weight must keep its bytes
// and carry no mark whether the compile succeeds or fails, and no report line may be logged.
TEST_P(DataFormatInit, CreatesForModelAndVersion) {
    const init_case& c = GetParam();
    set_options(c.model_type, c.version);
    EXPECT_EQ(stage.init(), c.init_status);
    EXPECT_EQ(stage.has_checker(), c.checker);
    // A run without a checker ends in ZUN_NN_ERR_INVALID, which is what the refused rows expect.
    // Rows that should compile need one put in, because their init makes none. It has to happen
    // after has_checker() was tested, or the table checker would be counted as made by init.
    if (c.table) {
        stage.answer_from(state);
    }
    zun_test_graph g = build(graph_kind::conv, FUSED_CONVOLUTION, 5);
    ASSERT_TRUE(g);
    // The node is answered as offloadable on purpose: an untouched weight then comes from the
    // model type or version and not from a negative answer.
    table.set("c", true);
    const bytes_t before = tensor_bytes(*output_of(g, "w"));
    const run_result r = run(g);
    EXPECT_EQ(r.status, c.compile_status);
    EXPECT_EQ(marks(*output_of(g, "w")), 0u);
    EXPECT_EQ(tensor_bytes(*output_of(g, "w")), before);
    EXPECT_EQ(r.log.find("Tensor Name"), std::string::npos);
}

// The first two rows reach the same outcome from different sides: model type 0 with version 4, and
// model type 1 with version 0. Both initialise, make no checker and compile without formatting.
// Versions 3 and 5 are refused by init, and the run after it fails too.
INSTANTIATE_TEST_SUITE_P(
    Rows, DataFormatInit,
    ::testing::Values(init_case{"float_model", 0, 4, 0, false, true, 0}, init_case{"version0", 1, 0, 0, false, true, 0},
                      init_case{"version3", 1, 3, ZUN_NN_ERR_UNSUPPORTED, false, false, ZUN_NN_ERR_INVALID},
                      init_case{"version5", 1, 5, ZUN_NN_ERR_UNSUPPORTED, false, false, ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// The counterpart of the rows above, using the fixture's own options: the same graph and the same
// offloadable answer now do produce a sliced weight.
TEST_F(DataFormat, Version4MakesTheCheckerAndFormats) {
    EXPECT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(stage.has_checker());
    // The real checker is asserted first and only then replaced, so the run depends on the table's
    // answer alone.
    stage.answer_from(state);
    zun_test_graph g = build(graph_kind::conv, FUSED_CONVOLUTION, 5);
    ASSERT_TRUE(g);
    table.set("c", true);
    EXPECT_EQ(run(g).status, ZUN_NN_SUCCESS);
    EXPECT_NE(marks(*output_of(g, "w")) & kSliced, 0u);
}

// The first init's pipelines and checker are freed by the second (the leak
// checker sees them otherwise), and the stage still formats.
TEST_F(DataFormat, InitTwiceReplacesWhatTheFirstMade) {
    EXPECT_EQ(stage.init(), ZUN_NN_SUCCESS);
    // This is the second initialisation. The run after it shows that the stage uses the
    // replacement pipelines, and the explicit cleanup() shows that it can still be torn down in
    // order.
    EXPECT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = build(graph_kind::matrix, GEMM, 2);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g).status, ZUN_NN_SUCCESS);
    EXPECT_EQ(marks(*output_of(g, "w")), kTiled);
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);
}

// Pins both the sequence and the numeric value of each operator type. The same numbers appear in
// the logged errors: 53 is GEMM, 2 is CONV2D, 83 is FUSED_CONVOLUTION and 90 is FUSED_DECONV.
// Reordering the list changes which failure is met first, because a run stops at the first one.
TEST_F(DataFormat, OpListIsTheVisitingOrder) {
    const std::vector<int> expected = {53, 52, 2, 3, 51, 48, 4, 83, 85, 90, 91, 92, 97, 98};
    std::vector<int> actual;
    for (zun_nn_op_type op : zun_nn_compiler_data_format::op_list) {
        actual.push_back(static_cast<int>(op));
    }
    EXPECT_EQ(actual, expected);
}

// ---------------------------------------------------------------- dispatch

struct dispatch_case {
    const char* name;
    graph_kind graph;
    zun_nn_op_type op;
    uint32_t implementation;
    // The table's offload answer for node "c". Matrix and pool rows pass false and are still
    // formatted, so their result does not depend on it.
    bool offloadable;
    bool split;
    // Status the checker itself returns. A failure here is expected to come out of run() unchanged
    // and to leave weight and postprocessing tensor unmarked.
    int check_status;
    int status;
    uint32_t weight_marks;  // at least these on w; 0: w untouched
    uint32_t pp_marks;      // exactly these on pp, where the graph has one
    const char* line;       // logged ("" for nothing asked)
};

void PrintTo(const dispatch_case& c, std::ostream* os) { *os << c.name; }

class DataFormatDispatch : public DataFormat, public ::testing::WithParamInterface<dispatch_case> {};

// Runs one row and holds the weight, the postprocessing tensor and the log against it. Input
// operands are looked up by name, so the same body serves graphs that lack one or both of them.
TEST_P(DataFormatDispatch, FormatsWhatTheTableSays) {
    const dispatch_case& c = GetParam();
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    // The split pipelines take whole groups of output channels.
    zun_test_graph g = build(c.graph, c.op, c.implementation, 8, c.split ? 16 : 2);
    ASSERT_TRUE(g);
    table.set("c", c.offloadable, c.check_status, c.split);
    // Pool graphs have no "w" and the graph without data calls its second operand "v"; the plain
    // convolution and matrix graphs have no "pp". The null tests below skip the checks for an
    // absent tensor.
    zun_nn_tensor* w = output_of(g, "w");
    zun_nn_tensor* pp = output_of(g, "pp");
    const bytes_t weight_before = w != nullptr ? tensor_bytes(*w) : bytes_t();

    const run_result r = run(g);
    EXPECT_EQ(r.status, c.status);
    if (w != nullptr) {
        // Masking allows further flags beside the expected ones. With no expected marks this line
        // holds for any value, so the zero case gets its own exact check below.
        EXPECT_EQ(marks(*w) & c.weight_marks, c.weight_marks);
        // Bytes must change exactly when a mark is expected: a mark without a new blob, or a new
        // blob without a mark, both fail.
        EXPECT_EQ(tensor_bytes(*w) != weight_before, c.weight_marks != 0);
        // Formatting replaces the bytes with a blob but leaves the logical shape, so the rank
        // stays 4 for convolutions and 2 for matrices.
        EXPECT_EQ(w->shape().size(), c.graph == graph_kind::conv || c.graph == graph_kind::conv_pp ? 4u : 2u);
        if (c.weight_marks == 0) {
            EXPECT_EQ(marks(*w), 0u);
            EXPECT_FALSE(zun_test::contains(r.log, "Tensor Name - w:0")) << r.log;
        }
    }
    if (pp != nullptr) {
        EXPECT_EQ(marks(*pp), c.pp_marks);
    }
    EXPECT_TRUE(zun_test::contains(r.log, c.line)) << r.log;
}

constexpr int kOk = ZUN_NN_SUCCESS;
constexpr int kInvalid = ZUN_NN_ERR_INVALID;

// Unfused operators are skipped with implementation 1 and refused with 2 or 3, with an error
// naming the operator's number. FUSED_CONVOLUTION with implementation 5 follows the offload
// answer: yes gives a sliced weight and interleaved postprocessing, no leaves both alone. With
// implementation 8 a rejected node still gets its weight interleaved by the plain path, while its
// postprocessing tensor stays unmarked. FUSED_DECONV formats with implementations 5, 6 and 7 but
// not 4, and a failing checker still stops it.
INSTANTIATE_TEST_SUITE_P(
    Convolutions, DataFormatDispatch,
    ::testing::Values(
        dispatch_case{"conv2d_impl1_skipped", graph_kind::conv, CONV2D, 1, true, false, kOk, kOk, 0, 0, ""},
        dispatch_case{"conv2d_impl2_plain_record", graph_kind::conv, CONV2D, 2, true, false, kOk, kInvalid, 0, 0,
                      "format stage error: node 10 op_type: 2\n"},
        dispatch_case{"conv2d_impl3_plain_record", graph_kind::conv, CONV2D, 3, true, false, kOk, kInvalid, 0, 0,
                      "format stage error: node 10 op_type: 2\n"},
        dispatch_case{"depthwise_impl1_skipped", graph_kind::conv, DEPTHWISE_CONV2D, 1, true, false, kOk, kOk, 0, 0,
                      ""},
        dispatch_case{"depthwise_impl2_plain_record", graph_kind::conv, DEPTHWISE_CONV2D, 2, true, false, kOk, kInvalid,
                      0, 0, "format stage error: node 10 op_type: 3\n"},
        dispatch_case{"deconv_impl1_skipped", graph_kind::conv, DECONV, 1, true, false, kOk, kOk, 0, 0, ""},
        dispatch_case{"deconv_impl2_plain_record", graph_kind::conv, DECONV, 2, true, false, kOk, kInvalid, 0, 0,
                      "format stage error: node 10 op_type: 4\n"},
        dispatch_case{"fused_conv_offloaded", graph_kind::conv_pp, FUSED_CONVOLUTION, 5, true, false, kOk, kOk, kSliced,
                      kInterleaved, "Compression Mode - NONE"},
        dispatch_case{"fused_conv_split", graph_kind::conv_pp, FUSED_CONVOLUTION, 5, true, true, kOk, kOk, kSliced,
                      kInterleaved, "Compression Mode - NONE"},
        dispatch_case{"fused_conv_rejected_impl8_plain", graph_kind::conv_pp, FUSED_CONVOLUTION, 8, false, false, kOk,
                      kOk, kInterleaved, 0, "Not Offloaded"},
        dispatch_case{"fused_conv_rejected_impl5_untouched", graph_kind::conv_pp, FUSED_CONVOLUTION, 5, false, false,
                      kOk, kOk, 0, 0, ""},
        dispatch_case{"fused_conv_check_fails", graph_kind::conv_pp, FUSED_CONVOLUTION, 5, true, false,
                      ZUN_NN_ERR_UNSUPPORTED, ZUN_NN_ERR_UNSUPPORTED, 0, 0,
                      "format stage error: node 10 op_type: 83\n"},
        dispatch_case{"fused_deconv_impl4_untouched", graph_kind::conv_pp, FUSED_DECONV, 4, true, false, kOk, kOk, 0, 0,
                      ""},
        dispatch_case{"fused_deconv_impl6", graph_kind::conv_pp, FUSED_DECONV, 6, true, false, kOk, kOk, kSliced,
                      kInterleaved, "Compression Mode - NONE"},
        dispatch_case{"fused_deconv_impl7_split", graph_kind::conv_pp, FUSED_DECONV, 7, true, true, kOk, kOk, kSliced,
                      kInterleaved, "Compression Mode - NONE"},
        // The deconvolution's formatting does not hang on the offload answer.
        dispatch_case{"fused_deconv_impl5_rejected_formatted", graph_kind::conv_pp, FUSED_DECONV, 5, false, false, kOk,
                      kOk, kSliced, kInterleaved, "Compression Mode - NONE"},
        dispatch_case{"fused_deconv_check_fails", graph_kind::conv_pp, FUSED_DECONV, 5, true, false, ZUN_NN_ERR_INVALID,
                      kInvalid, 0, 0, "format stage error: node 10 op_type: 90\n"}),
    zun_test_row_name());

// GEMM and MATMUL tile the weight with implementation 2 and leave it alone with 1. FUSED_GEMM
// separates the two jobs: implementation 1 only interleaves the postprocessing tensor, 2 also
// tiles the weight. Pools have no weight, so implementation 2 touches only the postprocessing
// tensor.
INSTANTIATE_TEST_SUITE_P(MatricesAndPools, DataFormatDispatch,
                         ::testing::Values(dispatch_case{"gemm_impl2", graph_kind::matrix, GEMM, 2, false, false, kOk,
                                                         kOk, kTiled, 0, "Tile - 0"},
                                           dispatch_case{"gemm_impl1_untouched", graph_kind::matrix, GEMM, 1, false,
                                                         false, kOk, kOk, 0, 0, ""},
                                           dispatch_case{"matmul_impl2", graph_kind::matrix, MATMUL, 2, false, false,
                                                         kOk, kOk, kTiled, 0, "Tile - 0"},
                                           dispatch_case{"matmul_weight_on_input0", graph_kind::matrix_weight_first,
                                                         MATMUL, 2, false, false, kOk, kOk, kTiled, 0, "Tile - 0"},
                                           dispatch_case{"matmul_without_data_silent", graph_kind::matrix_no_data,
                                                         MATMUL, 2, false, false, kOk, kOk, 0, 0, ""},
                                           dispatch_case{"fused_gemm_impl2", graph_kind::matrix_pp, FUSED_GEMM, 2,
                                                         false, false, kOk, kOk, kTiled, kInterleaved, "Tile - 0"},
                                           dispatch_case{"fused_gemm_impl1_pp_only", graph_kind::matrix_pp, FUSED_GEMM,
                                                         1, false, false, kOk, kOk, 0, kInterleaved, ""},
                                           dispatch_case{"maxpool_impl2", graph_kind::pool_pp, FUSED_MAXPOOL, 2, false,
                                                         false, kOk, kOk, 0, kInterleaved, ""},
                                           dispatch_case{"avgpool_impl2", graph_kind::pool_pp, FUSED_AVGPOOL, 2, false,
                                                         false, kOk, kOk, 0, kInterleaved, ""},
                                           dispatch_case{"maxpool_impl1_untouched", graph_kind::pool_pp, FUSED_MAXPOOL,
                                                         1, false, false, kOk, kOk, 0, 0, ""}),
                         zun_test_row_name());

TEST_F(DataFormat, CompileWithoutCheckerFails) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    // GEMM formatting does not depend on the offload answer, yet the run must still fail: a
    // checker is a precondition of compiling, not only of the convolution branch.
    stage.drop_checker();
    zun_test_graph g = build(graph_kind::matrix, GEMM, 2);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g).status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(marks(*output_of(g, "w")), 0u);
}

TEST_F(DataFormat, NodeWithoutAnnotationFails) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = build(graph_kind::matrix, GEMM, 2);
    ASSERT_TRUE(g);
    // Removes the target annotation from a node that would otherwise be tiled. The stage has to
    // stop with an error naming the node rather than treat it as one with nothing to do.
    g["c"]->set_target_info(nullptr);
    const run_result r = run(g);
    EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::contains(r.log, "format stage error: node 10 op_type: 53\n")) << r.log;
}

// The only input is a constant weight, so there is no other operand to tile it against. The error
// must come before the weight is written.
TEST_F(DataFormat, MatrixWithoutSecondInputFails) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = zun_test_empty_graph("df");
    ASSERT_NE(add_operand(g, "w", 1, {{4, 16}, true}), nullptr);
    ASSERT_NE(add_op(g, "c", 10, GEMM, {"w"}, {{1, 4}}, 2), nullptr);
    EXPECT_EQ(run(g).status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(marks(*output_of(g, "w")), 0u);
}

// ---------------------------------------------------------------- what a weight leaves with

// A single-piece sliced blob: u32 length L, u16 row padding, flags (bit 0
// sliced, bits 1-2 compression), piece count 0, then L bytes. The weight
// [2, 8, 1, 1] INT8 has E = 8 elements a row, padded to 16 bytes: 8 bytes
// a row, so the uncompressed size is 16 + 2 x 8 = 32.
TEST_F(DataFormat, FusedConvolutionWeightBecomesTheSlicedBlob) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = build(graph_kind::conv, FUSED_CONVOLUTION, 5);
    ASSERT_TRUE(g);
    table.set("c", true);
    zun_nn_tensor& w = *output_of(g, "w");
    // Taken before the run, because the same tensor holds the blob afterwards and the pipeline
    // below needs the unformatted bytes.
    const bytes_t original = tensor_bytes(w);
    const zun_nn_quant quant = w.quantization();

    const run_result r = run(g);
    ASSERT_EQ(r.status, ZUN_NN_SUCCESS);
    const bytes_t blob =
        conv_blob<ixo_data_pipeline_conv_v4_smart>(IXO_DATA_PIPELINE_CONV_V4_SMART, original, {2, 8, 1, 1}, 1);
    // The reference blob uses one slice, matching the activation's 8 channels of one byte each.
    EXPECT_EQ(tensor_bytes(w), blob);
    EXPECT_EQ(w.storage().byte_size, blob.size());
    // The blob sits in storage of its own that the tensor must now own, so it starts at offset 0
    // whatever the original data's offset was.
    EXPECT_EQ(w.storage().byte_offset, 0u);
    EXPECT_TRUE(w.data_ownership());
    EXPECT_NE(marks(w) & kSliced, 0u);
    EXPECT_EQ(marks(w) & kTiled, 0u);
    ASSERT_GE(blob.size(), 8u);
    // The length counts only the bytes after the 8-byte header, hence the sum with 8 on the next
    // line.
    const uint32_t length = le_u32(blob, 0);
    EXPECT_EQ(length + 8, blob.size());
    // Each row holds 8 elements and is padded up to 16, so the padding field is 16 - 8 = 8.
    EXPECT_EQ(le_u16(blob, 4), 8u);
    EXPECT_EQ(blob[6] & 1u, 1u);
    EXPECT_EQ(blob[7], 0u);
    // Shape, type and quantization stay.
    EXPECT_EQ(w.shape(), (zun_nn_tensor_shape{2, 8, 1, 1}));
    EXPECT_EQ(w.get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(w.quantization().type, quant.type);

    char expected[512];
    // The sizes are printed as floating point, so 32 appears as 32.000000. The ratio is compressed
    // over uncompressed size: a length of 32 would print 1.000000. The length is read from the
    // blob, so the test does not fix how well the pipeline packs.
    std::snprintf(expected, sizeof(expected),
                  "\nTensor Name - w:0, ID - %u, Data Type - INT8, Shape - [2 8 1 1 ], Original Size - 16, "
                  "Formatted Size - %zu, Uncompressed Size - 32.000000, Compressed Size - %u.000000, "
                  "Compressed Ratio - %f",
                  w.id(), blob.size(), length, length / 32.0);
    EXPECT_TRUE(zun_test::contains(r.log, expected)) << r.log << "\nwanted: " << expected;
    // The tensor's report line must be written ahead of the line naming its compression mode.
    EXPECT_LT(r.log.find(expected), r.log.find("Compression Mode - NONE"));
}

// The split pipeline's blob names its piece count in byte 7; the plain
// one's is 0.
TEST_F(DataFormat, SplitAnswerTakesTheSplitPipeline) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    // Sixteen output channels, because the split pipelines take whole groups of them; the default
    // of two would not do.
    zun_test_graph g = build(graph_kind::conv, FUSED_CONVOLUTION, 5, 8, 16);
    ASSERT_TRUE(g);
    table.set("c", true, ZUN_NN_SUCCESS, true);
    ASSERT_EQ(run(g).status, ZUN_NN_SUCCESS);
    const bytes_t blob = tensor_bytes(*output_of(g, "w"));
    ASSERT_GE(blob.size(), 8u);
    // Only a lower bound is asked for: any nonzero count tells the split blob from the plain one,
    // whose byte 7 is 0.
    EXPECT_GE(blob[7], 1u);
}

// A tiled blob: u16 tile count, u16 0, then one 12-byte record per tile (u16
// rows, u16 columns, u32 length, u32 bits): [4, 16] INT8 is one tile of 4 x
// 16 = 64 bytes.
TEST_F(DataFormat, FusedGemmWeightBecomesTheTiledBlob) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = build(graph_kind::matrix_pp, FUSED_GEMM, 2);
    ASSERT_TRUE(g);
    zun_nn_tensor& w = *output_of(g, "w");
    const run_result r = run(g);
    ASSERT_EQ(r.status, ZUN_NN_SUCCESS);
    const bytes_t blob = tensor_bytes(w);
    // The smallest valid blob is the 4-byte header plus one 12-byte record, 16 bytes. Asserting it
    // first keeps the field reads below within the blob.
    ASSERT_GE(blob.size(), 16u);
    // The mask limits the check to two bits: tiled must be set and sliced clear, while other flags
    // are not judged.
    EXPECT_EQ(marks(w) & (kTiled | kSliced), kTiled);
    EXPECT_EQ(w.storage().byte_size, blob.size());
    EXPECT_EQ(le_u16(blob, 0), 1u);
    EXPECT_EQ(le_u16(blob, 2), 0u);
    // The first tile record starts at offset 4, right after the header: rows at 4, columns at 6,
    // length at 8.
    EXPECT_EQ(le_u16(blob, 4), 4u);
    EXPECT_EQ(le_u16(blob, 6), 16u);
    const uint32_t length = le_u32(blob, 8);
    EXPECT_EQ(w.shape(), (zun_nn_tensor_shape{4, 16}));
    const std::string tile =
        "Tile - 0, Compression Mode - NONE, Original Size - 64, Compressed Size - " + std::to_string(length);
    EXPECT_TRUE(zun_test::contains(r.log, tile)) << r.log;
    // The report line comes before the tile lines.
    EXPECT_LT(r.log.find("Tensor Name - w:0"), r.log.find(tile));
}

// ---------------------------------------------------------------- slices

struct slice_case {
    const char* name;
    int channels;  // of the INT8 activation
    int status;
    // Not read for a failing row, since the test returns before it builds a reference blob; such
    // rows put 0 here.
    int slices;  // the pipeline's slice count when formatted
    bool depthwise = false;
};

void PrintTo(const slice_case& c, std::ostream* os) { *os << c.name; }

class DataFormatSlices : public DataFormat, public ::testing::WithParamInterface<slice_case> {};

// Formats one convolution weight and compares it with the blob the pipeline makes when told the
// expected slice count. The count is thus checked through its effect on the bytes, not read from
// the stage.
TEST_P(DataFormatSlices, ChannelBytesPickTheSliceCount) {
    const slice_case& c = GetParam();
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = zun_test_empty_graph("df");
    // A depthwise weight has one row per channel and a single column, [24, 1, 3, 3] for 24
    // channels. An ordinary one is [2, 24, 3, 3]. The output channel count follows the rows.
    const int rows = c.depthwise ? c.channels : 2;
    const int columns = c.depthwise ? 1 : c.channels;
    ASSERT_NE(add_operand(g, "x", 1, {{1, c.channels, 4, 4}}), nullptr);
    ASSERT_NE(add_operand(g, "w", 2, {{rows, columns, 3, 3}, true}), nullptr);
    zun_nn_node* conv = add_op(g, "c", 10, FUSED_CONVOLUTION, {"x", "w"}, {{1, rows, 4, 4}}, 5);
    ASSERT_NE(conv, nullptr);
    if (c.depthwise) {
        // The group count equal to the channel count is what makes the node depthwise. The cast is
        // to a reference, so a node with other properties throws instead of being changed wrongly.
        dynamic_cast<zun_nn_conv_properties&>(*conv->properties()).group() = c.channels;
    }
    table.set("c", true);
    const bytes_t original = tensor_bytes(*output_of(g, "w"));

    EXPECT_EQ(run(g).status, c.status);
    // A refused channel count must leave the weight byte for byte as it was, not half formatted.
    if (c.status != ZUN_NN_SUCCESS) {
        EXPECT_EQ(tensor_bytes(*output_of(g, "w")), original);
        return;
    }
    const bytes_t blob = conv_blob<ixo_data_pipeline_conv_v4_smart>(IXO_DATA_PIPELINE_CONV_V4_SMART, original,
                                                                    {rows, columns, 3, 3}, c.slices);
    EXPECT_EQ(tensor_bytes(*output_of(g, "w")), blob);
}

// A slice covers 8 channel bytes. Four bytes fit below one slice and give 1, 8 / 8 gives 1 and 24
// / 8 gives 3. Twelve is above one slice but leaves a remainder of 4, so it is an error. The last
// row has the same 24 bytes but is depthwise, where the count stays 1.
INSTANTIATE_TEST_SUITE_P(Rows, DataFormatSlices,
                         ::testing::Values(slice_case{"bytes_4_below_slice", 4, ZUN_NN_SUCCESS, 1},
                                           slice_case{"bytes_8_one_slice", 8, ZUN_NN_SUCCESS, 1},
                                           slice_case{"bytes_24_three_slices", 24, ZUN_NN_SUCCESS, 3},
                                           slice_case{"bytes_12_not_a_multiple", 12, ZUN_NN_ERR_INVALID, 0},
                                           slice_case{"depthwise_24_keeps_one_slice", 24, ZUN_NN_SUCCESS, 1, true}),
                         zun_test_row_name());

// The slice count really changes the blob, so the rows above tell 1 from 3.
TEST(DataFormatSliceBlobs, ThreeSlicesDifferFromOne) {
    // Two rows of 24 channels with 3 x 3 = 9 values each, 432 bytes, the same shape as the
    // three-slice row above.
    bytes_t weight(2 * 24 * 9);
    for (size_t i = 0; i < weight.size(); ++i) {
        // Neighbouring bytes differ, so a change in cutting order shows up in the blob; a constant
        // fill could hide it. The cast wraps, so index 255 gives 0 and the pattern starts over.
        weight[i] = static_cast<uint8_t>(i + 1);
    }
    EXPECT_NE(conv_blob<ixo_data_pipeline_conv_v4_smart>(IXO_DATA_PIPELINE_CONV_V4_SMART, weight, {2, 24, 3, 3}, 1),
              conv_blob<ixo_data_pipeline_conv_v4_smart>(IXO_DATA_PIPELINE_CONV_V4_SMART, weight, {2, 24, 3, 3}, 3));
}

// ---------------------------------------------------------------- post-processing

struct pp_case {
    const char* name;
    zun_nn_tensor_shape shape;
    // Must hold as many values as the shape has elements, or set_floats stops with a failure. For
    // refused rows, expected repeats these values to show that nothing was moved.
    std::vector<float> values;
    int status;
    std::vector<float> expected;  // values afterwards
    uint32_t marks;
    const char* line;
};

void PrintTo(const pp_case& c, std::ostream* os) { *os << c.name; }

class DataFormatPostprocess : public DataFormat, public ::testing::WithParamInterface<pp_case> {};

// Uses a pool with implementation 2, which has no weight to format, so the postprocessing tensor
// is the only thing that can change.
TEST_P(DataFormatPostprocess, HalvesInterleaved) {
    const pp_case& c = GetParam();
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = zun_test_empty_graph("df");
    ASSERT_NE(add_operand(g, "x", 1, {{1, 4, 4, 4}}), nullptr);
    zun_nn_tensor* pp = add_operand(g, "pp", 2, {c.shape, true, ZUN_NN_FLOAT32});
    ASSERT_NE(pp, nullptr);
    set_floats(*pp, c.values);
    // The empty name holds the bias position, which keeps "pp" on input 2, the same place as in
    // the pool graph built above.
    ASSERT_NE(add_op(g, "c", 10, FUSED_MAXPOOL, {"x", "", "pp"}, {{1, 4, 2, 2}}, 2), nullptr);

    const run_result r = run(g);
    EXPECT_EQ(r.status, c.status);
    // Checked for failing rows too: the shape has to be judged before the first value is moved.
    EXPECT_EQ(floats_of(*pp), c.expected);
    EXPECT_EQ(pp->shape(), c.shape);
    EXPECT_EQ(marks(*pp), c.marks);
    EXPECT_TRUE(zun_test::contains(r.log, c.line)) << r.log;
}

const char* const kDimsLine = "All dims except the channel dimension should be 1 for fused postproc tensors\n";
const char* const kOddLine = "Channel dimension should be even for fused postproc tensors\n";

// Element i of the first half goes to position 2i and element i of the second half to 2i + 1.
// Halves {1, 2, 3} and {10, 20, 30} therefore become 1, 10, 2, 20, 3, 30. Two elements are already
// in that order, so the tensor is neither moved nor marked. A batch of two and a rank of two break
// the dimension rule, and five channels cannot be halved.
INSTANTIATE_TEST_SUITE_P(
    Rows, DataFormatPostprocess,
    ::testing::Values(
        pp_case{"six_channels", {1, 6, 1, 1}, {1, 2, 3, 10, 20, 30}, 0, {1, 10, 2, 20, 3, 30}, kInterleaved, ""},
        pp_case{"two_elements_untouched", {1, 2, 1, 1}, {1, 2}, 0, {1, 2}, 0, ""},
        pp_case{"batch_of_two", {2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}, ZUN_NN_ERR_INVALID, {1, 2, 3, 4, 5, 6}, 0, kDimsLine},
        pp_case{"rank_two", {1, 6}, {1, 2, 3, 4, 5, 6}, ZUN_NN_ERR_INVALID, {1, 2, 3, 4, 5, 6}, 0, kDimsLine},
        pp_case{"odd_channels", {1, 5, 1, 1}, {1, 2, 3, 4, 5}, ZUN_NN_ERR_INVALID, {1, 2, 3, 4, 5}, 0, kOddLine}),
    zun_test_row_name());

// ---------------------------------------------------------------- recurrent operators

// x [1, 8] -> c:0, W [16, 8] -> c:1, R [16, 4] -> c:2; outputs [1, 4].
zun_test_graph rnn_graph(zun_nn_op_type op, uint32_t implementation) {
    zun_test_graph g = zun_test_empty_graph("df");
    // The chain stops at the first null pointer, and add_op comes last because it refers to the
    // operands by name. A failure leaves an empty graph for the caller to catch.
    const bool ok = add_operand(g, "x", 1, {{1, 8}}) && add_operand(g, "w", 2, {{16, 8}, true}) &&
                    add_operand(g, "r", 3, {{16, 4}, true}) &&
                    add_op(g, "c", 10, op, {"x", "w", "r"}, {{1, 4}}, implementation);
    if (!ok) {
        g.graph.reset();
    }
    return g;
}

struct rnn_case {
    const char* name;
    zun_nn_op_type op;
    bool output0;  // the recurrent operand on output 0; else on output 1 only
};

void PrintTo(const rnn_case& c, std::ostream* os) { *os << c.name; }

class DataFormatRecurrent : public DataFormat, public ::testing::WithParamInterface<rnn_case> {};

// W [16, 8] against X [1, 8], R [16, 4] against the recurrent operand [1, 4]:
// one tile each, of 128 and 64 bytes.
TEST_P(DataFormatRecurrent, TileLinesThenReportLinesWBeforeR) {
    // Checks that both weights get tiled and that the log keeps its order: the tile lines of W and
    // R first, then the two report lines.
    const rnn_case& c = GetParam();
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = rnn_graph(c.op, 1);
    ASSERT_TRUE(g);
    zun_nn_node* node = g["c"];
    // Only one output shape is given to add_op, yet the node must expose a second output port,
    // since half of the idea below is that the operand may be found there.
    ASSERT_GE(node->port_count(ZUN_NN_PORT_OUTPUT), 2);
    if (!c.output0) {
        // With output 0 emptied, the recurrent operand that R is tiled against can only come from
        // output 1.
        node->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    }

    const run_result r = run(g);
    ASSERT_EQ(r.status, ZUN_NN_SUCCESS) << r.log;
    EXPECT_EQ(marks(*output_of(g, "w")) & kTiled, kTiled);
    EXPECT_EQ(marks(*output_of(g, "r")) & kTiled, kTiled);
    // The sizes tell the two tile lines apart: 16 x 8 = 128 bytes for W and 16 x 4 = 64 bytes for
    // R, at one byte per element.
    const size_t tile_w = r.log.find("Tile - 0, Compression Mode - NONE, Original Size - 128");
    const size_t tile_r = r.log.find("Tile - 0, Compression Mode - NONE, Original Size - 64");
    const size_t report_w = r.log.find("Tensor Name - w:0");
    const size_t report_r = r.log.find("Tensor Name - r:0");
    // Only the last position needs this check. A text that is not found yields npos, the largest
    // value, so the strictly rising chain below already fails if an earlier line is absent.
    ASSERT_NE(report_r, std::string::npos) << r.log;
    EXPECT_LT(tile_w, tile_r);
    EXPECT_LT(tile_r, report_w);
    EXPECT_LT(report_w, report_r);
}

INSTANTIATE_TEST_SUITE_P(Rows, DataFormatRecurrent,
                         ::testing::Values(rnn_case{"lstm", LSTM, true}, rnn_case{"gru", GRU, true},
                                           rnn_case{"lstm_ixo", LSTM_IXO, true}, rnn_case{"gru_ixo", GRU_IXO, true},
                                           rnn_case{"lstm_output1", LSTM, false}, rnn_case{"gru_output1", GRU, false}),
                         zun_test_row_name());

TEST_F(DataFormat, RecurrentWithoutOperandOutputFails) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = rnn_graph(LSTM, 1);
    ASSERT_TRUE(g);
    zun_nn_node* node = g["c"];
    for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        // With every output emptied, R has nothing to be tiled against. W still has its activation
        // x, but must stay unmarked as well, so a failure on R may not leave W formatted alone.
        node->get_port(ZUN_NN_PORT_OUTPUT, i)->set_tensor(nullptr);
    }
    EXPECT_EQ(run(g).status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(marks(*output_of(g, "w")), 0u);
}

// Implementation 1 is the one formatted in the tests above. With 2 the stage must pass the node by
// silently, hence the exact comparison with an empty log.
TEST_F(DataFormat, RecurrentOtherImplementationsUntouched) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = rnn_graph(GRU, 2);
    ASSERT_TRUE(g);
    const run_result r = run(g);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(marks(*output_of(g, "w")), 0u);
    EXPECT_EQ(r.log, "");
}

// ---------------------------------------------------------------- order and failures

// d (FUSED_DECONV) comes first in the graph, c (FUSED_CONVOLUTION) first in
// the visiting order.
TEST_F(DataFormat, OpTypesInListOrderNotGraphOrder) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = zun_test_empty_graph("df");
    ASSERT_NE(add_operand(g, "x", 1, {{1, 4, 4, 4}}), nullptr);
    ASSERT_NE(add_operand(g, "wd", 2, {{2, 4, 1, 1}, true}), nullptr);
    ASSERT_NE(add_operand(g, "wc", 3, {{2, 4, 1, 1}, true}), nullptr);
    ASSERT_NE(add_op(g, "d", 10, FUSED_DECONV, {"x", "wd"}, {{1, 2, 4, 4}}, 1), nullptr);
    ASSERT_NE(add_op(g, "c", 11, FUSED_CONVOLUTION, {"x", "wc"}, {{1, 2, 4, 4}}, 1), nullptr);
    // The table records the names it is asked about, so its list shows the visiting order.
    // FUSED_CONVOLUTION, number 83, stands before FUSED_DECONV, number 90, and so "c" is asked
    // first although "d" was added first.
    EXPECT_EQ(run(g).status, ZUN_NN_SUCCESS);
    EXPECT_EQ(table.asked(), (std::vector<std::string>{"c", "d"}));
}

TEST_F(DataFormat, FirstFailureLeavesLaterNodesUnformatted) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = zun_test_empty_graph("df");
    ASSERT_NE(add_operand(g, "x", 1, {{1, 4, 4, 4}}), nullptr);
    ASSERT_NE(add_operand(g, "w1", 2, {{2, 4, 1, 1}, true}), nullptr);
    ASSERT_NE(add_operand(g, "w2", 3, {{2, 4, 1, 1}, true}), nullptr);
    ASSERT_NE(add_op(g, "c1", 10, FUSED_CONVOLUTION, {"x", "w1"}, {{1, 2, 4, 4}}, 5), nullptr);
    ASSERT_NE(add_op(g, "c2", 11, FUSED_CONVOLUTION, {"x", "w2"}, {{1, 2, 4, 4}}, 5), nullptr);
    // The first node fails in the checker, while the second would be formatted if it were reached.
    // An unmarked w2 therefore proves that the run stopped.
    table.set("c1", true, ZUN_NN_ERR_UNSUPPORTED);
    table.set("c2", true);
    const run_result r = run(g);
    EXPECT_EQ(r.status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::contains(r.log, "format stage error: node 10 op_type: 83\n")) << r.log;
    EXPECT_EQ(marks(*output_of(g, "w2")), 0u);
    // The second node is not even asked about, so the stop comes before its check and not merely
    // before its formatting.
    EXPECT_EQ(table.asked(), (std::vector<std::string>{"c1"}));
}

// ---------------------------------------------------------------- shared tensors

// c2 alone would take the plain pipeline; the blob c1 made stays.
TEST_F(DataFormat, WeightSharedByTwoConvolutionsFormattedOnce) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = zun_test_empty_graph("df");
    ASSERT_NE(add_operand(g, "x", 1, {{1, 8, 4, 4}}), nullptr);
    zun_nn_tensor* w = add_operand(g, "w", 2, {{2, 8, 1, 1}, true});
    ASSERT_NE(w, nullptr);
    ASSERT_NE(add_op(g, "c1", 10, FUSED_CONVOLUTION, {"x", "w"}, {{1, 2, 4, 4}}, 5), nullptr);
    ASSERT_NE(add_op(g, "c2", 11, FUSED_CONVOLUTION, {"x", "w"}, {{1, 2, 4, 4}}, 8), nullptr);
    // Only c1 is answered as offloadable. Had the stage formatted the weight again for c2, the
    // sliced blob would have been fed to another pipeline as if it were raw weight data.
    table.set("c1", true);
    const bytes_t original = tensor_bytes(*w);

    const run_result r = run(g);
    ASSERT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(tensor_bytes(*w),
              conv_blob<ixo_data_pipeline_conv_v4_smart>(IXO_DATA_PIPELINE_CONV_V4_SMART, original, {2, 8, 1, 1}, 1));
    const size_t first = r.log.find("Tensor Name - w:0");
    // Asserted first because npos + 1 wraps to 0, and the search for a second report line would
    // then start at the beginning and pass without a first one.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(r.log.find("Tensor Name - w:0", first + 1), std::string::npos);
    EXPECT_FALSE(zun_test::contains(r.log, "Not Offloaded"));
}

TEST_F(DataFormat, PostprocessTensorSharedByTwoPoolsInterleavedOnce) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = zun_test_empty_graph("df");
    ASSERT_NE(add_operand(g, "x", 1, {{1, 4, 4, 4}}), nullptr);
    zun_nn_tensor* pp = add_operand(g, "pp", 2, {{1, 6, 1, 1}, true, ZUN_NN_FLOAT32});
    ASSERT_NE(pp, nullptr);
    set_floats(*pp, {1, 2, 3, 10, 20, 30});
    ASSERT_NE(add_op(g, "p1", 10, FUSED_MAXPOOL, {"x", "", "pp"}, {{1, 4, 2, 2}}, 2), nullptr);
    // The second pool is of another operator type and so is visited in a separate pass; the tensor
    // has to be recognised as done across passes, not just between neighbouring nodes.
    ASSERT_NE(add_op(g, "p2", 11, FUSED_AVGPOOL, {"x", "", "pp"}, {{1, 4, 2, 2}}, 2), nullptr);
    EXPECT_EQ(run(g).status, ZUN_NN_SUCCESS);
    // A second pass would be visible: the halves {1, 10, 2} and {20, 3, 30} would turn into 1, 20,
    // 10, 3, 2, 30.
    EXPECT_EQ(floats_of(*pp), (std::vector<float>{1, 10, 2, 20, 3, 30}));
}

// The shape rule reads dims r - 2 and r - 1 of the weight; a rank-1 weight
// has no dim r - 2, read as 1: [4] is one row of 4.
TEST_F(DataFormat, RankOneMatmulWeightReadAsOneRow) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = zun_test_empty_graph("df");
    ASSERT_NE(add_operand(g, "a", 1, {{1, 4}}), nullptr);
    zun_nn_tensor* w = add_operand(g, "w", 2, {{4}, true});
    ASSERT_NE(w, nullptr);
    ASSERT_NE(add_op(g, "c", 10, MATMUL, {"a", "w"}, {{1, 1}}, 2), nullptr);
    ASSERT_EQ(run(g).status, ZUN_NN_SUCCESS);
    const bytes_t blob = tensor_bytes(*w);
    EXPECT_EQ(marks(*w) & kTiled, kTiled);
    ASSERT_GE(blob.size(), 16u);
    EXPECT_EQ(le_u16(blob, 0), 1u);
    // The tile record shows how the shape was read: 1 row at offset 4 and 4 columns at offset 6.
    EXPECT_EQ(le_u16(blob, 4), 1u);
    EXPECT_EQ(le_u16(blob, 6), 4u);
}

// An activation without a channel dimension cannot be sliced by channels.
TEST_F(DataFormat, RankOneActivationFails) {
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = zun_test_empty_graph("df");
    ASSERT_NE(add_operand(g, "x", 1, {{4}}), nullptr);
    ASSERT_NE(add_operand(g, "w", 2, {{2, 4, 1, 1}, true}), nullptr);
    ASSERT_NE(add_op(g, "c", 10, FUSED_CONVOLUTION, {"x", "w"}, {{1, 2, 4, 4}}, 5), nullptr);
    // The offloadable answer takes the node as far as the slice count, where the activation [4]
    // has no second dimension to read channels from.
    table.set("c", true);
    EXPECT_EQ(run(g).status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(marks(*output_of(g, "w")), 0u);
}

// A version the weights cannot be formatted for is named with its value.
TEST_F(DataFormat, RefusedVersionIsNamed) {
    // The same stage is initialised again for each version, so a refusal must not depend on what
    // an earlier attempt left. Version 5 is absent from this loop although the message mentions
    // it: init refuses a plain 5 as well, as the version5 row shows.
    for (uint32_t version : {1u, 3u, 6u}) {
        SCOPED_TRACE(version);
        set_options(1, version);
        int status = ZUN_NN_SUCCESS;
        // The lambda stores the status by reference because log_at hands back the log text; one
        // call to init thus yields both results.
        const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = stage.init(); });
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_NE(log.find("configuration BREM_ADAPTOR_CONFIG_VORN_VERSION = " + std::to_string(version) +
                           " refused: weights are formatted for versions 0 and 4 only (5 compiles as 4)\n"),
                  std::string::npos)
            << log;
    }
}

}  // namespace
