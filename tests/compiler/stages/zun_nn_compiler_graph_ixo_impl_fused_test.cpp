/*
 * Tests how the implementation stage numbers fused convolutions and deconvolutions, and how it
 * judges whether a node's output is likely in CSF layout. The first half builds a small graph
 * around one fused node, fills a table of fake offload answers, compiles and compares status,
 * number and engine; two edge tests call the numbering methods directly. The second half plants
 * implementation numbers on producers by hand and asks for the CSF judgement without compiling,
 * ending with two deep graphs that test its cost and stack use. Region answers are static state
 * shared between tests, so the parameterised and edge tests reset them first.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "compiler/stages/zun_nn_compiler_graph_ixo_impl.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_small_stack.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_impl_stage.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

using zun_test_impl::add_windowed;
using zun_test_impl::conv_desc;
using zun_test_stages::annotate;
using zun_test_stages::impl;
using zun_test_stages::info;
using zun_test_stages::set_impl;

// ---------------------------------------------------------------- fused convolutions

// in(0) INT8 [1, C, R, R] -> [p(1) ->] f(2) -> out(3). p, when there is one,
// is a 1x1 CONV2D (weight "p_w") or another operator keeping the shape; f has
// the weight "f_w" of a k x k window, [8, C, k, k], or [C, 1, k, k] with
// group C for a depthwise one. Every op node's ports are annotated.
struct fused_desc {
    zun_nn_op_type op = FUSED_CONVOLUTION;
    int channels = 64;
    int rows = 10;
    zun_nn_op_type producer = NOP;  // NOP: the graph input feeds f
    int k = 3;
    bool depthwise = false;
};

// Returns an empty graph as soon as one step fails, which the callers' ASSERT_TRUE(g) turns into a
// test failure. A half-built graph is therefore never compiled.
zun_test_graph fused_graph(const fused_desc& s) {
    const zun_nn_tensor_shape shape{1, s.channels, s.rows, s.rows};
    zun_test_graph g = zun_test_kit_graph("fused");
    // Holds the node names in link order. p joins the list after its node was made, so without a
    // producer the input is linked straight to f.
    std::vector<std::string> path{"in"};
    if (zun_test_add_input(g, "in", 0, {shape, ZUN_NN_INT8}) == nullptr) {
        return zun_test_graph();
    }
    if (s.producer != NOP) {
        conv_desc one_by_one;
        one_by_one.input = shape;
        // C filters over C channels with a 1 x 1 window leave the shape alone, so f reads [1, C,
        // R, R] with or without p in front of it.
        one_by_one.weight = {s.channels, s.channels, 1, 1};
        if (add_windowed(g, "p", 1, s.producer, one_by_one, shape) == nullptr) {
            return zun_test_graph();
        }
        path.push_back("p");
    }
    conv_desc window;
    window.input = shape;
    // With k = 3, 64 channels give a [8, 64, 3, 3] weight in one group, while a depthwise node of
    // 8 channels gets [8, 1, 3, 3] in 8 groups.
    window.weight = s.depthwise ? zun_nn_tensor_shape{s.channels, 1, s.k, s.k}
                                : zun_nn_tensor_shape{8, s.channels, s.k, s.k};
    window.group = s.depthwise ? s.channels : 1;
    if (add_windowed(g, "f", 2, s.op, window, {1, 8, s.rows, s.rows}) == nullptr ||
        zun_test_add_output(g, "out", 3) == nullptr) {
        return zun_test_graph();
    }
    path.insert(path.end(), {"f", "out"});
    if (zun_test_link(g, path) != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    // The annotations are what gives the stage f's channel count. With an empty one on the data
    // input, f falls back to number 1 without an offload question, as an edge test below shows.
    annotate(*g["f"]);
    // Without a producer the lookup by name yields null, so p is annotated just when it was added.
    if (g["p"] != nullptr) {
        annotate(*g["p"]);
    }
    return g;
}

// One row of settings and expected results. The settings go to the offload table and the
// compiler's properties before the compile; status, impl and accelerator are compared after it. A
// row that expects a failure has impl 0 and no accelerator, because nothing may be stored on f
// then.
struct fused_case {
    const char* name;
    fused_desc desc;
    uint32_t version;
    bool offloadable;      // the checker's answer for f
    // The checker's answer for p, which matters through p's own number: behind an offloaded CONV2D
    // a 64-channel f gets 6, behind a software one with aligned rows it gets 5.
    bool producer_offloadable;
    uint32_t row_align;    // IXO_CONFIG_ENABLE_ROW_ALIGN
    uint32_t im2col;
    int status;
    uint32_t impl;
    bool accelerator;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const fused_case& c, std::ostream* os) { *os << c.name; }

fused_desc fused(int channels, int rows, zun_nn_op_type producer = NOP, int k = 3) {
    fused_desc desc;
    desc.channels = channels;
    desc.rows = rows;
    desc.producer = producer;
    desc.k = k;
    return desc;
}

// Eight channels, because fused_graph gives f an output of 8 channels whatever the input, and a
// depthwise weight [C, 1, k, k] yields C of them.
fused_desc depthwise(int k = 3) {
    fused_desc desc = fused(8, 10, NOP, k);
    desc.depthwise = true;
    return desc;
}

// Differs from fused() in the operator alone, so a deconvolution row can be compared directly with
// the convolution row of the same sizes.
fused_desc deconv(int channels, int rows, zun_nn_op_type producer = NOP) {
    fused_desc desc = fused(channels, rows, producer);
    desc.op = FUSED_DECONV;
    return desc;
}

class ImplStageFused : public ::testing::TestWithParam<fused_case> {
protected:
    // The region answers are reached through static calls and not through a member of this
    // fixture, so entries made by an earlier test would otherwise still apply.
    void SetUp() override { zun_test_roi_answers::reset(); }

    // The order of these three members matters: they are initialised as declared, the stage is
    // built on the compiler, and the table reference comes from the stage.
    zun_test_compiler compiler;
    zun_test_impl_stage stage{compiler};
    zun_test_offload_table& table = stage.use_table();
};

TEST_P(ImplStageFused, NumberAndEngine) {
    const fused_case& c = GetParam();
    zun_test_graph g = fused_graph(c.desc);
    ASSERT_TRUE(g);
    table.set("f", c.offloadable);
    // Written for graphs without p as well, where no node has that name and the entry stays
    // unused.
    table.set("p", c.producer_offloadable);
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_VORN_VERSION, c.version), ZUN_NN_SUCCESS);
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_ENABLE_ROW_ALIGN, c.row_align), ZUN_NN_SUCCESS);
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_ENABLE_IM2COL, c.im2col), ZUN_NN_SUCCESS);

    // The status is an expected value and not a precondition: the version 3 rows have to fail, and
    // the two checks after it then confirm that f kept neither a number nor an engine.
    EXPECT_EQ(stage.compile(*g.graph), c.status);
    EXPECT_EQ(impl(g, "f"), c.impl);
    EXPECT_EQ(info(g, "f").get_target_engine(), c.accelerator ? ZUN_NN_TARGET_ENGINE_IXO : ZUN_NN_TARGET_ENGINE_NONE);
}

// Read together, the offloaded rows show the order of the choice. Few channels come first: 4
// channels give 7 even behind an offloaded CONV2D. Next, an offloaded convolution as producer
// gives 6. Otherwise the row size decides, but only with row alignment on: 100 bytes give 6 and
// 640 bytes give 5, while with alignment off 100 bytes give 5 too. The version 0 rows set the
// checker's answer to true and still expect software numbers, so that answer must not count there.
INSTANTIATE_TEST_SUITE_P(
    Rows, ImplStageFused,
    ::testing::Values(
        // Offloaded on version 4.
        fused_case{"three_channels", fused(3, 10), 4, true, false, 0, 0, ZUN_NN_SUCCESS, 7, true},
        fused_case{"four_channels_before_csf", fused(4, 10, CONV2D), 4, true, true, 0, 0, ZUN_NN_SUCCESS, 7, true},
        fused_case{"csf_input_from_offloaded_conv", fused(64, 10, CONV2D), 4, true, true, 0, 0, ZUN_NN_SUCCESS, 6,
                   true},
        fused_case{"software_conv_input_aligned_rows", fused(64, 10, CONV2D), 4, true, false, 1, 0, ZUN_NN_SUCCESS,
                   5, true},
        // 64 x 10 x 1 = 640 bytes, a multiple of 16; 10 x 10 x 1 = 100 is not.
        fused_case{"rows_of_640_bytes", fused(64, 10, RELU), 4, true, false, 1, 0, ZUN_NN_SUCCESS, 5, true},
        fused_case{"rows_of_100_bytes", fused(10, 10, RELU), 4, true, false, 1, 0, ZUN_NN_SUCCESS, 6, true},
        fused_case{"rows_of_100_bytes_alignment_off", fused(10, 10, RELU), 4, true, false, 0, 0, ZUN_NN_SUCCESS, 5,
                   true},
        // Refused by the checker: the version-0 variants.
        fused_case{"refused_3x3", fused(64, 10), 4, false, false, 0, 0, ZUN_NN_SUCCESS, 1, false},
        fused_case{"refused_1x1", fused(64, 10, NOP, 1), 4, false, false, 0, 0, ZUN_NN_SUCCESS, 8, false},
        fused_case{"refused_im2col", fused(64, 10), 4, false, false, 0, 1, ZUN_NN_SUCCESS, 4, false},
        fused_case{"refused_depthwise", depthwise(), 4, false, false, 0, 0, ZUN_NN_SUCCESS, 3, false},
        // Version 0: depthwise before im2col before 1x1.
        fused_case{"version0_depthwise_im2col", depthwise(), 0, true, false, 0, 1, ZUN_NN_SUCCESS, 3, false},
        fused_case{"version0_1x1_im2col", fused(64, 10, NOP, 1), 0, true, false, 0, 1, ZUN_NN_SUCCESS, 4, false},
        fused_case{"version0_1x1", fused(64, 10, NOP, 1), 0, true, false, 0, 0, ZUN_NN_SUCCESS, 8, false},
        fused_case{"version0_3x3", fused(3, 10), 0, true, false, 0, 0, ZUN_NN_SUCCESS, 1, false},
        // Version 3 with the checker already made.
        fused_case{"version3", fused(3, 10), 3, true, false, 0, 0, ZUN_NN_ERR_UNSUPPORTED, 0, false},
        // Transposed convolutions: no software variants.
        fused_case{"deconv_version0", deconv(3, 10), 0, true, false, 0, 1, ZUN_NN_SUCCESS, 1, false},
        fused_case{"deconv_three_channels", deconv(3, 10), 4, true, false, 0, 0, ZUN_NN_SUCCESS, 7, true},
        fused_case{"deconv_rows_of_100_bytes", deconv(10, 10, RELU), 4, true, false, 1, 0, ZUN_NN_SUCCESS, 6, true},
        fused_case{"deconv_rows_of_640_bytes", deconv(64, 10, RELU), 4, true, false, 1, 0, ZUN_NN_SUCCESS, 5, true},
        fused_case{"deconv_refused", deconv(3, 10), 4, false, false, 0, 1, ZUN_NN_SUCCESS, 1, false},
        fused_case{"deconv_version3", deconv(3, 10), 3, true, false, 0, 0, ZUN_NN_ERR_UNSUPPORTED, 0, false}),
    zun_test_row_name());

// Runs the numbering methods on their own, without a compile. Version 4 and a positive answer for
// f are set up front, so a node that did reach the offload question would get an accelerator
// number and its name would show up in asked().
class ImplStageFusedEdges : public ::testing::Test {
protected:
    void SetUp() override {
        zun_test_roi_answers::reset();
        stage.set_version(4);
        table.set("f", true);
    }

    zun_test_compiler compiler;
    zun_test_impl_stage stage{compiler};
    zun_test_offload_table& table = stage.use_table();
};

TEST_F(ImplStageFusedEdges, UnknownChannelsKeepNumber1WithoutAsking) {
    for (zun_nn_op_type op : {FUSED_CONVOLUTION, FUSED_DECONV}) {
        fused_desc desc = fused(3, 10);
        desc.op = op;
        zun_test_graph g = fused_graph(desc);
        ASSERT_TRUE(g);
        // An empty annotation takes the channel count away. With it in place the same 3-channel
        // node would get number 7, as the row three_channels expects, so a result of 1 can only
        // come from the unknown channels.
        g["f"]->set_shape_annotation(ZUN_NN_PORT_INPUT, 0, zun_nn_shape_annotation());
        // Starts at 0, which differs from the expected 1, so the check below also proves that the
        // method wrote the number.
        uint32_t number = 0;
        EXPECT_EQ(op == FUSED_CONVOLUTION ? stage.get_superconv_impl(*g["f"], number)
                                          : stage.get_superdeconv_impl(*g["f"], number),
                  ZUN_NN_SUCCESS);
        EXPECT_EQ(number, 1u) << zun_test_op_name(op);
    }
    // Checked once after the loop, since the table collects the names asked about across both
    // operators.
    EXPECT_TRUE(table.asked().empty());
}

// f's data input without producer, or without tensor at all.
TEST_F(ImplStageFusedEdges, TheDataInputNeedsOneProducerAndATensor) {
    for (zun_nn_op_type op : {FUSED_CONVOLUTION, FUSED_DECONV}) {
        // The graph has no input node and no links, so f's data input starts with neither a tensor
        // nor a producer. The loop then adds the tensor alone to tell the two failures apart: a
        // missing tensor is invalid, a missing producer is unsupported.
        zun_test_graph g = zun_test_kit_graph("loose");
        conv_desc window;
        window.input = {1, 3, 10, 10};
        window.weight = {8, 3, 3, 3};
        zun_nn_node* f = add_windowed(g, "f", 2, op, window, {1, 8, 10, 10});
        ASSERT_NE(f, nullptr);
        // Passes back the status alone. The number is a throwaway here, because both calls are
        // expected to fail.
        auto run = [&] {
            uint32_t number = 0;
            return op == FUSED_CONVOLUTION ? stage.get_superconv_impl(*f, number)
                                           : stage.get_superdeconv_impl(*f, number);
        };
        EXPECT_EQ(run(), ZUN_NN_ERR_INVALID) << zun_test_op_name(op);

        // release() ends the smart pointer's ownership, so from here on the tensor is left to the
        // port and must not be deleted by the test.
        f->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(
            zun_test_ir_tensor("loose", 50, ZUN_NN_INT8, {1, 3, 10, 10}).release());
        // Has to follow set_tensor, so that the new tensor's channels are known. Unknown channels
        // end in success with number 1, as the previous test shows, which would hide the failure
        // wanted here.
        annotate(*f);
        EXPECT_EQ(run(), ZUN_NN_ERR_UNSUPPORTED) << zun_test_op_name(op);
    }
    EXPECT_TRUE(table.asked().empty());
}

// ---------------------------------------------------------------- CSF layout of producers

// in(0) [1, 8, 4, 4] feeds the CONV2D nodes p1(1) and p2(2) (p2 a constant
// node of `constant`'s shape instead when `second` is 0); p1 -> x(3) input
// 0, and for element-wise and concatenation x also p2 -> x input 1; x ->
// out(4). p1 and p2 carry the given implementation numbers.
struct csf_case {
    const char* name;
    zun_nn_op_type x;
    uint32_t first;   // p1's number (2: offloaded)
    uint32_t second;  // p2's number; 0: p2 is a constant
    // Passed on as the query's second argument. The writers and readers below count only when it
    // is true: a concatenation with one software producer stays false without it even if both
    // producers are listed.
    bool roi;
    bool expected;
    // Read only when second is 0. The default is a single element, which an element-wise node
    // accepts beside an offloaded producer; {8} is refused.
    zun_nn_tensor_shape constant = {1};
    std::vector<std::string> writers = {};  // producers a concatenation accepts
    std::vector<std::string> readers = {};  // "slice>consumer" pairs read in place
    // Changes the finished graph just before the query, for cases that the other fields cannot
    // express.
    void (*edit)(zun_test_graph& g) = nullptr;
};

void PrintTo(const csf_case& c, std::ostream* os) { *os << c.name; }

// Decides both the number of inputs x is created with and whether p2 is linked to it. For an
// operator not listed here p2 still exists but does not feed x, so its number has no influence on
// the answer.
bool takes_two(zun_nn_op_type op) {
    return op == CONCAT || op == ELEMENTWISE_ADD || op == ELEMENTWISE_SUB || op == ELEMENTWISE_MUL ||
           op == ELEMENTWISE_DIV || op == FUSED_ELEM_ADD || op == FUSED_ELEM_SUB || op == FUSED_ELEM_MUL ||
           op == FUSED_ELEM_DIV;
}

zun_test_graph csf_graph(const csf_case& c) {
    const zun_test_tensor_desc activation{{1, 8, 4, 4}, ZUN_NN_INT8};
    const bool two = takes_two(c.x);
    zun_test_graph g = zun_test_kit_graph("csf");
    // The chain stops at its first failing step, and the later parts start with made && so that
    // they neither run on a broken graph nor overwrite the failure.
    bool made = zun_test_add_input(g, "in", 0, activation) != nullptr &&
                zun_test_add_op(g, "p1", 1, CONV2D, activation) != nullptr &&
                zun_test_add_op(g, "x", 3, c.x, activation, two ? 2 : -1) != nullptr &&
                zun_test_add_output(g, "out", 4) != nullptr &&
                zun_test_link(g, {"in", "p1", "x", "out"}) == ZUN_NN_SUCCESS;
    if (c.second == 0) {
        made = made && zun_test_add_node(g, "p2", 2, CONSTANT_NODE) != nullptr &&
               zun_test_set_output(g, "p2", 0, {c.constant, ZUN_NN_INT8}) != nullptr;
    } else {
        made = made && zun_test_add_op(g, "p2", 2, CONV2D, activation) != nullptr &&
               zun_test_connect(g, "in", 0, "p2", 0) == ZUN_NN_SUCCESS;
    }
    if (two) {
        made = made && zun_test_connect(g, "p2", 0, "x", 1) == ZUN_NN_SUCCESS;
    }
    if (!made) {
        return zun_test_graph();
    }
    // The numbers are planted by hand instead of coming from a compile, so a row can combine
    // producers freely. A constant p2 is left without one.
    set_impl(g, "p1", c.first);
    if (c.second != 0) {
        set_impl(g, "p2", c.second);
    }
    return g;
}

// Both of x's readers are listed as in-place readers in the row that uses this, so the refusal
// expected there comes from the count of consumers and not from the table.
void second_consumer(zun_test_graph& g) {
    if (zun_test_add_output(g, "out2", 5) == nullptr || zun_test_connect(g, "x", 0, "out2", 0) != ZUN_NN_SUCCESS) {
        ADD_FAILURE() << "no second consumer";
    }
}

// The inputs stay INT8 and the shapes stay equal. The type alone turns the answer of
// add_of_two_offloaded from true to false.
void wider_output(zun_test_graph& g) { g["x"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->set_data_type(ZUN_NN_INT16); }

void smaller_second_operand(zun_test_graph& g) {
    // Both input tensors are the producers' outputs; only their shapes differ.
    g["p2"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {1, 8, 2, 2};
}

class ImplStageCsf : public ::testing::TestWithParam<csf_case> {};

TEST_P(ImplStageCsf, LikelyCsfOutput) {
    const csf_case& c = GetParam();
    zun_test_roi_answers::reset();
    // Filled after the reset, which would otherwise wipe the row's own answers.
    zun_test_roi_answers::concat_writers().insert(c.writers.begin(), c.writers.end());
    zun_test_roi_answers::slice_readers().insert(c.readers.begin(), c.readers.end());
    zun_test_graph g = csf_graph(c);
    ASSERT_TRUE(g);
    if (c.edit != nullptr) {
        c.edit(g);
    }
    zun_test_compiler compiler;
    zun_test_impl_stage stage(compiler);
    // Neither a version nor an offload table is set up: the answer rests on the planted numbers,
    // the shapes and types, and the region answers.
    EXPECT_EQ(stage.check_output_is_likely_csf_out(*g["x"], c.roi), c.expected);
}

// The concatenation rows trace the rule: with p1 at 2 and p2 at 1 the plain test fails, so the
// region test must save the row. That needs roi true and p2 among the writers; listing p1 alone is
// not enough. For a slice the pair must name the actual reader, so "x>other" does not help a slice
// read by out. A squeeze gets no such second chance from roi.
INSTANTIATE_TEST_SUITE_P(
    Rows, ImplStageCsf,
    ::testing::Values(
        // Other operators pass nothing on.
        csf_case{"other_operator", RELU, 2, 2, true, false},
        // Element-wise: both producers, or one and a one-element constant.
        csf_case{"add_of_two_offloaded", ELEMENTWISE_ADD, 2, 2, false, true},
        csf_case{"add_of_one_software", ELEMENTWISE_ADD, 2, 1, false, false},
        csf_case{"fused_mul_by_scalar", FUSED_ELEM_MUL, 2, 0, false, true},
        csf_case{"fused_mul_by_scalar_of_software", FUSED_ELEM_MUL, 1, 0, false, false},
        csf_case{"mul_by_vector", ELEMENTWISE_MUL, 2, 0, false, false, {8}},
        csf_case{"add_of_other_type", ELEMENTWISE_ADD, 2, 2, false, false, {1}, {}, {}, wider_output},
        csf_case{"add_of_other_shapes", ELEMENTWISE_ADD, 2, 2, false, false, {1}, {}, {}, smaller_second_operand},
        // Memory operators: every non-constant producer, then the region tests.
        csf_case{"concat_of_two_offloaded", CONCAT, 2, 2, false, true},
        csf_case{"concat_with_constant", CONCAT, 2, 0, false, true, {1, 8, 4, 4}},
        csf_case{"concat_of_one_software", CONCAT, 2, 1, false, false, {1}, {"p1", "p2"}},
        csf_case{"concat_writable_in_place", CONCAT, 2, 1, true, true, {1}, {"p1", "p2"}},
        csf_case{"concat_one_not_writable", CONCAT, 2, 1, true, false, {1}, {"p1"}},
        csf_case{"slice_of_software", SLICE, 1, 1, false, false, {1}, {}, {"x>out"}},
        csf_case{"slice_read_in_place", SLICE, 1, 1, true, true, {1}, {}, {"x>out"}},
        csf_case{"slice_read_by_another", SLICE, 1, 1, true, false, {1}, {}, {"x>other"}},
        csf_case{"slice_of_two_consumers", SLICE, 1, 1, true, false, {1}, {}, {"x>out", "x>out2"},
                 second_consumer},
        csf_case{"reshape_of_offloaded", RESHAPE, 2, 1, false, true},
        csf_case{"squeeze_of_software_with_roi", SQUEEZE, 1, 1, true, false},
        csf_case{"unsqueeze_of_offloaded", UNSQUEEZE, 2, 1, false, true}),
    zun_test_row_name());

TEST(ImplStageCsfProducers, ConvolutionAndPoolingAreLikelyCsfWhenOffloaded) {
    zun_test_compiler compiler;
    zun_test_impl_stage stage(compiler);
    // Pairs an accelerator number with a software number for each operator. The accelerator number
    // is not the same throughout, 3 for AVGPOOL and 7 for FUSED_DECONV for instance, so the
    // judgement cannot compare with a single value.
    const struct {
        zun_nn_op_type op;
        uint32_t offloaded;
        uint32_t software;
    } rows[] = {{CONV2D, 2, 1},   {DEPTHWISE_CONV2D, 2, 1},    {DECONV, 2, 1},       {FUSED_CONVOLUTION, 5, 1},
                {FUSED_DECONV, 7, 1}, {AVGPOOL, 3, 1}, {GLOBAL_AVERAGE_POOL, 2, 1}, {FUSED_AVGPOOL, 2, 1}};
    for (const auto& row : rows) {
        zun_test_graph g = zun_test_impl::single_node(row.op);
        ASSERT_TRUE(g);
        set_impl(g, "n", row.offloaded);
        // The roi argument is set against the expected answer: false where the output must count
        // as CSF, true where it must not. So the flag is neither needed by an offloaded producer
        // nor able to rescue a software one.
        EXPECT_TRUE(stage.check_output_is_likely_csf_out(*g["n"], false)) << zun_test_op_name(row.op);
        set_impl(g, "n", row.software);
        EXPECT_FALSE(stage.check_output_is_likely_csf_out(*g["n"], true)) << zun_test_op_name(row.op);
    }
}

// Used for the nodes of both deep graphs, so the additions pass the tests for equal shapes and
// types and the answer depends on the convolution's number alone.
const zun_test_tensor_desc kCsfActivation{{1, 8, 4, 4}, ZUN_NN_INT8};

// in -> conv, an offloaded convolution [1, 8, 4, 4] INT8.
zun_test_graph offloaded_conv_graph(const std::string& name) {
    // The graph has no output node. The callers append their own layers behind conv and query the
    // last one.
    zun_test_graph g = zun_test_kit_graph(name);
    if (zun_test_add_input(g, "in", 0, kCsfActivation) == nullptr ||
        zun_test_add_op(g, "conv", 1, CONV2D, kCsfActivation) == nullptr ||
        zun_test_link(g, {"in", "conv"}) != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    set_impl(g, "conv", 2);
    return g;
}

// 40 additions, each adding the previous one's output to itself, after one
// offloaded convolution: every addition reaches the convolution along 2^k
// paths, so judging a shared producer once matters.
TEST(ImplStageCsfProducers, SharedProducersAreJudgedOnce) {
    // Following each path separately would mean 2^40, about 1.1 x 10^12, visits to the
    // convolution, so a judgement without memory of shared producers would not finish in practice.
    constexpr int kDepth = 40;
    const zun_test_tensor_desc& activation = kCsfActivation;
    zun_test_graph g = offloaded_conv_graph("doubling");
    ASSERT_TRUE(g);
    std::string previous = "conv";
    for (int i = 0; i < kDepth; ++i) {
        const std::string name = "add" + std::to_string(i);
        ASSERT_NE(zun_test_add_op(g, name, 10 + i, ELEMENTWISE_ADD, activation, 2), nullptr);
        ASSERT_EQ(zun_test_connect(g, previous, 0, name, 0), ZUN_NN_SUCCESS);
        ASSERT_EQ(zun_test_connect(g, previous, 0, name, 1), ZUN_NN_SUCCESS);
        previous = name;
    }
    zun_test_compiler compiler;
    zun_test_impl_stage stage(compiler);
    EXPECT_TRUE(stage.check_output_is_likely_csf_out(*g[previous], false));
    // The same stage is asked again after the convolution became a software one. Judgements
    // remembered for one query must not carry over to the next, or the answer would stay true.
    set_impl(g, "conv", 1);
    EXPECT_FALSE(stage.check_output_is_likely_csf_out(*g[previous], false));
}

// An offloaded convolution, then 3,000 layers alternating an addition of
// the previous output to itself and a reshape: the question looks up
// through all of them, on a thread with a small stack as hosts compile on.
TEST(ImplStageCsfProducers, ALongChainIsJudgedOnASmallStack) {
    // 256 KiB spread over 3,000 layers leaves about 87 bytes per layer, too little for a call
    // frame or more at each, so the walk must not recurse once per layer.
    constexpr int kDepth = 3000;
    const zun_test_tensor_desc& activation = kCsfActivation;
    zun_test_graph g = offloaded_conv_graph("long");
    ASSERT_TRUE(g);
    std::string previous = "conv";
    for (int i = 0; i < kDepth; ++i) {
        const std::string name = "n" + std::to_string(i);
        // Even layers add and odd ones reshape, so the walk passes through the element-wise rule
        // and the memory-operator rule in turn, 1,500 times each.
        const bool add = i % 2 == 0;
        ASSERT_NE(zun_test_add_op(g, name, 10 + i, add ? ELEMENTWISE_ADD : RESHAPE, activation, add ? 2 : -1), nullptr);
        ASSERT_EQ(zun_test_connect(g, previous, 0, name, 0), ZUN_NN_SUCCESS);
        if (add) {
            ASSERT_EQ(zun_test_connect(g, previous, 0, name, 1), ZUN_NN_SUCCESS);
        }
        previous = name;
    }
    zun_test_compiler compiler;
    zun_test_impl_stage stage(compiler);
    // Both start at the opposite of the expected answer, so a query that never stored its result
    // cannot pass.
    bool offloaded = false;
    bool software = true;
    // Only the two queries run on the small stack. Building the graph and the checks stay outside,
    // and the results come back through the captured references.
    ASSERT_TRUE(zun_test_run_on_stack(256 * 1024, [&] {
        offloaded = stage.check_output_is_likely_csf_out(*g[previous], false);
        set_impl(g, "conv", 1);
        software = stage.check_output_is_likely_csf_out(*g[previous], false);
    }));
    EXPECT_TRUE(offloaded);
    EXPECT_FALSE(software);
}

}  // namespace
