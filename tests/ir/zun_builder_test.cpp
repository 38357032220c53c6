/*
 * Tests the builder functions that create graphs, tensors and nodes, fill operator records,
 * connect ports and finalise a graph. Typically a test makes a graph, calls the builder and
 * inspects the ports, tensors or properties of the node it gets back. Refusals show up as a null
 * result or a status, usually together with a warning that the tests capture from stdout and
 * search for its text. Graphs and separately created tensors are held by the tests, while nodes
 * are used through plain pointers and belong to their graph. The last tests follow the whole path:
 * nodes, edges, shape inference, layouts, saving and restoring.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/nodes/properties/zun_nn_elementwise_properties.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_builder.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_files.h"

namespace {

using graph_ptr = std::unique_ptr<zun_nn_graph>;
using tensor_ptr = std::unique_ptr<zun_nn_tensor>;

// Runs `fn` with warnings enabled and returns what was logged.
std::string logged(const std::function<void()>& fn) {
    // The log level is shared by the whole process, so it is saved here and put back at the end;
    // otherwise each use would change what later tests log.
    const unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_WARNING);
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one stdout capture at a time, so `fn` must not call logged() itself.
    // Expectations inside `fn` still count towards the running test.
    fn();
    std::string text = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return text;
}

// Takes ownership of the raw pointer, so the graph is freed when the test ends. A null graph is
// reported but still returned, because ASSERT macros cannot be used in a function that returns a
// value.
graph_ptr new_graph(const std::string& name = "g") {
    graph_ptr graph(zun_builder::create_graph(name));
    EXPECT_NE(graph, nullptr);
    return graph;
}

// The identity order over four axes. Operator tests pass it to a creator and expect to find the
// same annotation on the node.
zun_nn_shape_annotation nchw() {
    zun_nn_shape_annotation a;
    a.order = {0, 1, 2, 3};
    return a;
}

}  // namespace

// ---- graph, tensors, ids -----------------------------------------------------

TEST(Builder, GraphComesFromTheFactoryMarkedAsBuilt) {
    graph_ptr graph = new_graph("net");
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->name(), "net");
    // The end-to-end test expects the same value from a graph read back from a file, so the mark
    // has to be saved too.
    EXPECT_EQ(graph->graph_source(), 5);
}

TEST(Builder, NodeIdsAreConsecutiveAcrossGraphs) {
    graph_ptr a = new_graph("a");
    graph_ptr b = new_graph("b");
    // Reading an id uses it up: after `next`, the two nodes get next + 1 and next + 2 although
    // they are in different graphs, and the last call returns next + 3. Counting from a value read
    // here keeps the test independent of how many ids earlier tests used.
    const int next = zun_builder::getNodeId();
    zun_nn_node* first = zun_builder::create_output_node(*a, "o1");
    zun_nn_node* second = zun_builder::create_output_node(*b, "o2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->id(), next + 1);
    EXPECT_EQ(second->id(), next + 2);
    EXPECT_EQ(zun_builder::getNodeId(), next + 3);
}

TEST(Builder, CreateTensorKinds) {
    // EMPTY without dimensions means that the shape is not known yet, not that the tensor is a
    // scalar. With dimensions, as for `t1` below, the shape is valid at once.
    tensor_ptr empty(zun_builder::create_tensor("t0", zun_builder::EMPTY, {}, ZUN_NN_FLOAT32));
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->valid_shape());
    EXPECT_EQ(empty->name(), "t0");

    tensor_ptr shaped(zun_builder::create_tensor("t1", zun_builder::EMPTY, {2, 3}, ZUN_NN_INT8));
    ASSERT_NE(shaped, nullptr);
    EXPECT_TRUE(shaped->valid_shape());
    EXPECT_EQ(shaped->shape(), (zun_nn_tensor_shape{2, 3}));
    EXPECT_EQ(shaped->data_type(), ZUN_NN_INT8);

    tensor_ptr zeros(zun_builder::create_tensor("z", zun_builder::ZEROS, {2}, ZUN_NN_FLOAT32));
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(zeros->name(), "z");  // named as asked, not "zeros"
    ASSERT_NE(zeros->storage().data, nullptr);
    // The values start byte_offset bytes into the storage, so both parts are needed to reach the
    // first element.
    const float* z = reinterpret_cast<const float*>(zeros->storage().data +
                                                    zeros->storage().byte_offset);
    EXPECT_EQ(z[0], 0.0f);
    EXPECT_EQ(z[1], 0.0f);

    tensor_ptr ones(zun_builder::create_tensor("o", zun_builder::ONES, {2}, ZUN_NN_FLOAT32));
    ASSERT_NE(ones, nullptr);
    EXPECT_EQ(ones->name(), "o");
    const float* o =
        reinterpret_cast<const float*>(ones->storage().data + ones->storage().byte_offset);
    EXPECT_EQ(o[0], 1.0f);
    EXPECT_EQ(o[1], 1.0f);

    std::string text = logged([] {
        // The cast forces a kind the builder does not know. It must log and return null instead of
        // falling back to one of the known kinds.
        EXPECT_EQ(zun_builder::create_tensor("x", static_cast<zun_builder::tensor_t>(4), {1}, ZUN_NN_FLOAT32),
                  nullptr);
    });
    EXPECT_NE(text.find("create_tensor : Unknown tensor type!"), std::string::npos) << text;
}

TEST(Builder, AddTensorToMissingPortGivesNotFound) {
    graph_ptr graph = new_graph();
    zun_nn_node* out = zun_builder::create_output_node(*graph, "out");
    ASSERT_NE(out, nullptr);
    tensor_ptr t(zun_builder::create_tensor("t", zun_builder::EMPTY, {1}, ZUN_NN_FLOAT32));
    int status = 0;
    // An output node has an input port 0 but nothing at output port 0, which is where add_tensor
    // looks. The tensor is not attached, so `t` keeps ownership of it.
    std::string text = logged([&] { status = zun_builder::add_tensor(*out, *t, 0); });
    EXPECT_EQ(status, ZUN_NN_ERR_NOT_FOUND);
    EXPECT_NE(text.find("add_tensor : Failed to get port at index 0!"), std::string::npos) << text;
}

// ---- create_node port lists ---------------------------------------------------

TEST(Builder, CreateNodePortLists) {
    graph_ptr graph = new_graph();
    // `ports` is the list handed to create_node: {-1} selects all output ports, other entries name
    // single ports, and an empty list selects none.
    struct row {
        std::vector<int> ports;
        std::vector<bool> has_tensor;  // per output port
        bool logs_out_of_bounds;
    };
    // For {1, 5} on a node with two outputs, port 1 gets a tensor, 5 is skipped with a warning and
    // port 0 stays empty. The bad index does not stop the node from being created.
    const row rows[] = {
        {{-1}, {true, true}, false},
        {{1, 5}, {false, true}, true},
        {{}, {false, false}, false},
    };
    for (const row& r : rows) {
        zun_nn_node* node = nullptr;
        std::string text = logged([&] {
            node = zun_builder::create_node(*graph, "n", OP_NODE, NOP, zun_builder::ONES, {3}, 1, 2, r.ports);
        });
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 2);
        for (int i = 0; i < 2; ++i) {
            zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            EXPECT_EQ(t != nullptr, r.has_tensor[i]) << i;
            if (t != nullptr) {
                EXPECT_EQ(t->shape(), (zun_nn_tensor_shape{3}));
                EXPECT_EQ(t->data_type(), ZUN_NN_FLOAT32);
                // Tensors made along with a node take the node's name, so both outputs of the
                // first row are called "n".
                EXPECT_EQ(t->name(), "n");
            }
        }
        // Comparing the presence of the warning with the flag also catches a warning that appears
        // where none is due.
        EXPECT_EQ(text.find("create_node : Port index 5 out of bounds! Skipping this tensor") != std::string::npos,
                  r.logs_out_of_bounds)
            << text;
    }
}

TEST(Builder, CustomTensorsMoreThanPortsWarnsAndSkipsNulls) {
    graph_ptr graph = new_graph();
    tensor_ptr a(zun_builder::create_tensor("a", zun_builder::EMPTY, {1}, ZUN_NN_FLOAT32));
    tensor_ptr b(zun_builder::create_tensor("b", zun_builder::EMPTY, {1}, ZUN_NN_FLOAT32));
    zun_nn_node* node = nullptr;
    std::string text = logged([&] {
        // Two tensors for one port: the first is attached and the second ignored. `b` therefore
        // stays with its unique_ptr, while `a` has to be released below, or it would be freed
        // twice.
        node = zun_builder::create_node_custom_tensors(*graph, "n", OP_NODE, NOP, 1, 1, {a.get(), b.get()});
    });
    ASSERT_NE(node, nullptr);
    a.release();  // held by the node's port
    EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "a");
    EXPECT_NE(text.find("create_node_custom_tensors : num tensors > num ports, only the first 1 tensors will be "
                        "added."),
              std::string::npos)
        << text;

    // A null entry is no error. The node is created and its port simply has no tensor.
    zun_nn_node* skipped =
        zun_builder::create_node_custom_tensors(*graph, "s", OP_NODE, NOP, 1, 1, std::vector<zun_nn_tensor*>{nullptr});
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(skipped->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
}

TEST(Builder, RefusedNodeCreationLeavesTheGraphAsItWas) {
    graph_ptr graph = new_graph();
    std::string text = logged([&] {
        // The value -5 is not a valid op type. The message expected below names
        // create_node_custom_tensors, although the test calls create_node, so the failure is
        // reported from that inner step.
        EXPECT_EQ(zun_builder::create_node(*graph, "bad", OP_NODE, static_cast<zun_nn_op_type>(-5),
                                           zun_builder::EMPTY, {}, -1, -1, {-1}),
                  nullptr);
    });
    EXPECT_NE(text.find("create_node_custom_tensors : Failed to create node!"), std::string::npos) << text;
    // With both wildcards this counts every node, so 0 shows that the refused call left nothing
    // behind.
    EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
}

TEST(Builder, GenericNodeWarnsOnlyForOpsWithTheirOwnCreator) {
    graph_ptr graph = new_graph();
    zun_nn_node* concat = nullptr;
    // The warning is only advice: the CONCAT node is still created and returned. TRANSPOSE below
    // must pass without it, even though create_transpose_node exists.
    std::string text = logged([&] { concat = zun_builder::create_generic_node(*graph, "c", CONCAT, 2, 1, {-1}); });
    ASSERT_NE(concat, nullptr);
    EXPECT_EQ(concat->op_type(), CONCAT);
    // The number is taken from the enum, so the expected text stays right if the enum values move.
    const std::string warning = "Warning: create_generic_node used to create non-generic node (" +
                                std::to_string(static_cast<int>(CONCAT)) +
                                ")! Recommended to use create_<op>_node instead";
    EXPECT_NE(text.find(warning), std::string::npos) << text;

    zun_nn_node* transpose = nullptr;
    text = logged([&] { transpose = zun_builder::create_generic_node(*graph, "t", TRANSPOSE, -1, -1, {-1}); });
    ASSERT_NE(transpose, nullptr);
    EXPECT_EQ(text.find("create_generic_node"), std::string::npos) << text;
}

// ---- constants -----------------------------------------------------------------

TEST(Builder, ConstNodes) {
    graph_ptr graph = new_graph();
    std::string text = logged([&] {
        // EMPTY supplies no contents, so there is nothing a constant could hold and the call must
        // be refused.
        EXPECT_EQ(zun_builder::create_const_node(*graph, "c", {2}, zun_builder::EMPTY, ZUN_NN_FLOAT32, zun_nn_quant()),
                  nullptr);
    });
    EXPECT_NE(text.find("create_const_node : cannot use variable data to create constant node!"), std::string::npos);

    // Values unlike a plain zun_nn_quant() are used, so the comparison below shows that the
    // quantisation really reaches the constant's output tensor.
    zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 3, false, false);
    zun_nn_node* ones = zun_builder::create_const_node(*graph, "k", {2, 2}, zun_builder::ONES, ZUN_NN_FLOAT32, quant);
    ASSERT_NE(ones, nullptr);
    EXPECT_EQ(ones->type(), CONSTANT_NODE);
    ASSERT_NE(ones->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
    EXPECT_TRUE(ones->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization() == quant);

    std::vector<float> six{1, 2, 3, 4, 5, 6};
    // This form takes the element type from the vector: float gives ZUN_NN_FLOAT32 here and short
    // gives ZUN_NN_INT16 below.
    zun_nn_node* node = zun_builder::create_const_node(*graph, "v", {2, 3}, six);
    ASSERT_NE(node, nullptr);
    zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data_type(), ZUN_NN_FLOAT32);
    const float* v = reinterpret_cast<const float*>(t->storage().data + t->storage().byte_offset);
    // Looking at the last of the six values shows that the whole buffer arrived, not only its
    // start.
    EXPECT_EQ(v[5], 6.0f);

    std::vector<short> shorts{7, 8};
    zun_nn_node* s = zun_builder::create_const_node(*graph, "s", {2}, shorts);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->data_type(), ZUN_NN_INT16);

    // Shape {2, 3} needs 2 * 3 = 6 values and gets five. The count taken here must be the same
    // afterwards, so the refusal may not leave a node in the graph.
    const unsigned before = graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP);
    std::vector<float> five{1, 2, 3, 4, 5};
    text = logged([&] { EXPECT_EQ(zun_builder::create_const_node(*graph, "w", {2, 3}, five), nullptr); });
    EXPECT_NE(text.find("create_const_node : data shape does not match size of buffer!"), std::string::npos);
    EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), before);
}

// ---- operator creators and setters ----------------------------------------------

TEST(Builder, OperatorCreatorsFillTheirRecords) {
    graph_ptr graph = new_graph();
    zun_nn_padding pad;
    pad.type = ZUN_NN_PADDING_VALID;
    // Four different numbers make a swapped side or axis visible. The conv, pool, deconv and pad
    // nodes all use this padding.
    pad.pads = {{1, 2}, {3, 4}};

    // The two lists {1, 1} and {2, 2} differ on purpose: reading {2, 2} back as the stride shows
    // that they were not exchanged. The same holds for group 4 and multiplier 3.
    zun_nn_node* conv = zun_builder::create_conv_node(*graph, "conv", DEPTHWISE_CONV2D, nchw(), pad, {1, 1}, {2, 2}, 4, 3);
    ASSERT_NE(conv, nullptr);
    auto* cr = dynamic_cast<zun_nn_conv_properties*>(conv->properties());
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cr->padding(), pad);
    EXPECT_EQ(cr->stride(), (std::vector<int>{2, 2}));
    EXPECT_EQ(cr->group(), 4);
    EXPECT_EQ(cr->channel_multiplier(), 3);
    // The indices that carry the annotation depend on the operator: 0, 1 and 3 are checked here, 1
    // for the pool, 3 for the deconvolution, and 0 and 2 for the pad node.
    EXPECT_EQ(conv->get_shape_annotation(0), nchw());
    EXPECT_EQ(conv->get_shape_annotation(1), nchw());
    EXPECT_EQ(conv->get_shape_annotation(3), nchw());
    ASSERT_NE(conv->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
    // The creator attaches an output tensor without a shape; the shape is filled in later, when
    // the graph is finalised.
    EXPECT_FALSE(conv->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape());

    zun_nn_node* pool = zun_builder::create_pool_node(*graph, "pool", MAXPOOL, nchw(), pad, {1, 1}, {2, 2}, {3, 3},
                                                      ZUN_NN_ACT_RELU, true, true);
    ASSERT_NE(pool, nullptr);
    auto* pr = dynamic_cast<zun_nn_pool_properties*>(pool->properties());
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(pr->kernel(), (std::vector<int>{3, 3}));
    EXPECT_EQ(pr->fused_activation(), ZUN_NN_ACT_RELU);
    EXPECT_TRUE(pr->include_padding());
    EXPECT_TRUE(pr->ceil_mode());
    EXPECT_EQ(pool->get_shape_annotation(1), nchw());

    zun_nn_node* clip = zun_builder::create_clip_node(*graph, "clip", zun_nn_float_range{-1.0f, 6.0f});
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_clip_properties*>(clip->properties())->clip_range(),
              (zun_nn_float_range{-1.0f, 6.0f}));

    zun_nn_node* mul =
        zun_builder::create_elemwise_node(*graph, "mul", ELEMENTWISE_MUL, ZUN_NN_ACT_NONE, zun_nn_multi_scalars({2.5f}));
    ASSERT_NE(mul, nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_elementwise_properties*>(mul->properties())->coefficient(),
              (std::vector<float>{2.5f}));

    // 3 is the number of input ports and 1 the axis. Different values reveal an exchange of the
    // two.
    zun_nn_node* concat = zun_builder::create_concat_node(*graph, "cat", 3, 1);
    ASSERT_NE(concat, nullptr);
    EXPECT_EQ(concat->port_count(ZUN_NN_PORT_INPUT), 3);
    EXPECT_EQ(dynamic_cast<zun_nn_axis_properties*>(concat->properties())->axis(), 1);

    zun_nn_node* deconv = zun_builder::create_deconv_node(*graph, "deconv", nchw(), pad, {1, 1}, {2, 2}, {1, 0});
    ASSERT_NE(deconv, nullptr);
    EXPECT_EQ(deconv->op_type(), DECONV);
    auto* dr = dynamic_cast<zun_nn_deconv_properties*>(deconv->properties());
    ASSERT_NE(dr, nullptr);
    EXPECT_EQ(dr->output_padding(), (std::vector<int>{1, 0}));
    EXPECT_EQ(dr->stride(), (std::vector<int>{2, 2}));
    // Neither a group nor a multiplier is passed to create_deconv_node, so both must come out as
    // 1.
    EXPECT_EQ(dr->group(), 1);
    EXPECT_EQ(dr->channel_multiplier(), 1);
    EXPECT_EQ(deconv->get_shape_annotation(3), nchw());

    zun_nn_node* padder = zun_builder::create_pad_node(*graph, "pad", nchw(), pad);
    ASSERT_NE(padder, nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_pad_properties*>(padder->properties())->padding(), pad);
    EXPECT_EQ(padder->get_shape_annotation(0), nchw());
    EXPECT_EQ(padder->get_shape_annotation(2), nchw());

    zun_nn_node* transpose = zun_builder::create_transpose_node(*graph, "tr", {0, 2, 1});
    ASSERT_NE(transpose, nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_transpose_properties*>(transpose->properties())->permute_order(),
              (std::vector<int32_t>{0, 2, 1}));

    zun_nn_node* framer = zun_builder::create_framer_node(*graph, "fr", 8, true, 4, 2,
                                                          zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_2);
    ASSERT_NE(framer, nullptr);
    auto* fr = dynamic_cast<zun_nn_framer_properties*>(framer->properties());
    ASSERT_NE(fr, nullptr);
    // Width 8, stride 4 and frame pad 2 are all different, so arguments stored in the wrong field
    // would be noticed.
    EXPECT_EQ(fr->width(), 8);
    EXPECT_TRUE(fr->transpose());
    EXPECT_EQ(fr->stride(), 4);
    EXPECT_EQ(fr->frame_pad(), 2);
    EXPECT_EQ(fr->block_mode(), zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_2);

    // The two flags differ, and so do the two factors, so mixing up A with B or alpha with beta
    // fails one of the checks below.
    zun_nn_node* gemm = zun_builder::create_gemm_node(*graph, "gemm", true, false, 0.5f, 2.0f);
    ASSERT_NE(gemm, nullptr);
    auto* gr = dynamic_cast<zun_nn_gemm_properties*>(gemm->properties());
    ASSERT_NE(gr, nullptr);
    EXPECT_TRUE(gr->transA());
    EXPECT_FALSE(gr->transB());
    EXPECT_EQ(gr->alpha(), 0.5f);
    EXPECT_EQ(gr->beta(), 2.0f);
}

TEST(Builder, CreatorsRefuseForeignOpTypes) {
    graph_ptr graph = new_graph();
    zun_nn_padding pad;
    std::string text = logged([&] {
        // DECONV has a creator of its own, so the convolution creator must turn it away instead of
        // building a node with the wrong kind of record.
        EXPECT_EQ(zun_builder::create_conv_node(*graph, "d", DECONV, nchw(), pad, {}, {}, 1, 1), nullptr);
        EXPECT_EQ(zun_builder::create_elemwise_node(*graph, "e", CONV2D, ZUN_NN_ACT_NONE, zun_nn_multi_scalars(std::vector<float>{})),
                  nullptr);
        EXPECT_EQ(zun_builder::create_pool_node(*graph, "p", CONV2D, nchw(), pad, {}, {}, {}, ZUN_NN_ACT_NONE, false,
                                                false),
                  nullptr);
    });
    EXPECT_NE(text.find("create_conv_node : Invalid op type " + std::to_string(static_cast<int>(DECONV)) + "!"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("create_elemwise_node : Invalid op type"), std::string::npos);
    EXPECT_NE(text.find("create_pool_node : Invalid op type"), std::string::npos);
    // All three refusals must come before anything is left in the graph, so the count is still 0.
    EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
}

// A setter that finds a record of another kind must refuse, not write into it.
TEST(Builder, SetterOnForeignRecordGivesInvalid) {
    graph_ptr graph = new_graph();
    // The two nodes cover both ways a setter can fail: a record of the wrong kind here, and no
    // record on the output node below. Either way the setter must return 5.
    zun_nn_node* gemm = zun_builder::create_gemm_node(*graph, "gemm", false, false, 1.0f, 1.0f);
    zun_nn_node* out = zun_builder::create_output_node(*graph, "out");  // no record at all
    ASSERT_NE(gemm, nullptr);
    ASSERT_NE(out, nullptr);
    zun_nn_padding pad;
    // Pairs one setter call with the text it must log when it refuses.
    struct row {
        const char* message;
        std::function<int(zun_nn_node&)> call;
    };
    // The argument values do not matter, because every call has to be refused before they are
    // used. Some rows capture `pad` by reference, so it must be declared before them and outlive
    // them.
    const row rows[] = {
        {"set_transpose_properties : Failed to get transpose properties!",
         [](zun_nn_node& n) { return zun_builder::set_transpose_properties(n, {1, 0}); }},
        {"set_conv_properties : Failed to get conv properties!",
         [&](zun_nn_node& n) { return zun_builder::set_conv_properties(n, pad, {1}, {1}, 1, 1); }},
        {"set_deconv_properties : Failed to get deconv properties!",
         [&](zun_nn_node& n) { return zun_builder::set_deconv_properties(n, pad, {1}, {1}, {0}); }},
        {"set_clip_properties : Failed to get clip properties!",
         [](zun_nn_node& n) { return zun_builder::set_clip_properties(n, zun_nn_float_range{0, 1}); }},
        {"set_elemwise_properties : Failed to get elementwise properties!",
         [](zun_nn_node& n) {
             return zun_builder::set_elemwise_properties(n, ZUN_NN_ACT_NONE, zun_nn_multi_scalars({1.0f}));
         }},
        {"set_pad_properties : Failed to get pad properties!",
         [&](zun_nn_node& n) { return zun_builder::set_pad_properties(n, pad); }},
        {"set_pool_properties : Failed to get pool properties!",
         [&](zun_nn_node& n) {
             return zun_builder::set_pool_properties(n, pad, {1}, {1}, {1}, ZUN_NN_ACT_NONE, false, false);
         }},
        {"set_concat_properties : Failed to get concat axis properties!",
         [](zun_nn_node& n) { return zun_builder::set_concat_properties(n, 0); }},
        {"set_framer_properties : Failed to get framer properties!",
         [](zun_nn_node& n) {
             return zun_builder::set_framer_properties(n, 1, false, 1, 0,
                                                       zun_nn_framer_properties::zun_nn_framer_block_mode{});
         }},
    };
    for (const row& r : rows) {
        int status = 0;
        std::string text = logged([&] { status = r.call(*gemm); });
        EXPECT_EQ(status, 5) << r.message;
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
        status = 0;
        logged([&] { status = r.call(*out); });
        EXPECT_EQ(status, 5) << r.message;
    }
    int status = 0;
    // This setter cannot be in the table, since the table runs its calls on `gemm`, whose record
    // would fit. It is tried only on the node that has no record.
    std::string text = logged([&] { status = zun_builder::set_gemm_properties(*out, true, true, 2.0f, 3.0f); });
    EXPECT_EQ(status, 5);
    EXPECT_NE(text.find("set_gemm_properties : Failed to get gemm properties!"), std::string::npos);
    auto* gr = dynamic_cast<zun_nn_gemm_properties*>(gemm->properties());
    EXPECT_EQ(gr->alpha(), 1.0f);  // untouched by the refused calls
}

// ---- layouts ------------------------------------------------------------------

TEST(Builder, CustomLayoutPorts) {
    graph_ptr graph = new_graph();
    // Only port 0 of the two outputs gets a tensor. The node thus offers a filled port, an empty
    // one at index 1 and, at index 2, one past the end.
    zun_nn_node* node =
        zun_builder::create_node(*graph, "n", OP_NODE, NOP, zun_builder::EMPTY, {1, 2, 3}, 1, 2, {0});
    ASSERT_NE(node, nullptr);
    zun_nn_data_layout layout;
    layout.order = {2, 0, 1};
    layout.channel_block = 4;
    // 99 differs from the 32 bits of the float tensor, so a copied width would show up below.
    layout.element_bits = 99;

    int status = 0;
    // An index past the last port is an error and gives 5. The empty port tried next only logs a
    // message and gives 0.
    std::string text = logged([&] { status = zun_builder::set_custom_layout(*node, layout, 2); });
    EXPECT_EQ(status, 5);
    EXPECT_NE(text.find("set_custom_layout : port index for node n out of bounds! (2)"), std::string::npos) << text;

    text = logged([&] { status = zun_builder::set_custom_layout(*node, layout, 1); });
    EXPECT_EQ(status, 0);
    EXPECT_NE(text.find("set_custom_layout : tried to set custom layout for empty port (1) on node n!"),
              std::string::npos)
        << text;

    // A negative index other than -1 is handled like an empty port: it logs and returns 0, not the
    // out-of-bounds status.
    text = logged([&] { status = zun_builder::set_custom_layout(*node, layout, -2); });
    EXPECT_EQ(status, 0);
    EXPECT_NE(text.find("tried to set custom layout for empty port (-2) on node n!"), std::string::npos) << text;

    EXPECT_EQ(zun_builder::set_custom_layout(*node, layout, 0), 0);
    zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(t->storage().layout.order, (std::vector<int32_t>{2, 0, 1}));
    EXPECT_EQ(t->storage().layout.channel_block, 4);
    EXPECT_EQ(t->storage().layout.element_bits, 32);  // never copied

    // Index -1 addresses the node's output tensors as a whole. A default-constructed layout undoes
    // the custom one: for the rank 3 shape {1, 2, 3} the order goes back to {0, 1, 2} and the
    // channel block to 0.
    EXPECT_EQ(zun_builder::set_custom_layout(*node, zun_nn_data_layout(), -1), 0);
    EXPECT_EQ(t->storage().layout.order, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(t->storage().layout.channel_block, 0);

    zun_nn_node* out = zun_builder::create_output_node(*graph, "o");
    // An output node has no output tensors for -1 to apply to, so the call logs this and still
    // returns 0.
    text = logged([&] { status = zun_builder::set_custom_layout(*out, layout, -1); });
    EXPECT_EQ(status, 0);
    EXPECT_NE(text.find("set_custom_layout: node o has no output tensors!"), std::string::npos) << text;
}

// ---- whole graphs ---------------------------------------------------------------

TEST(Builder, FinalizeStopsAtTheFirstFailingNodeWithoutLayouts) {
    graph_ptr graph = new_graph();
    zun_nn_node* in = zun_builder::create_input_node(*graph, {1, 1, 4, 4}, "in");
    zun_nn_padding pad;
    // No weight: the convolution's shape cannot be inferred.
    zun_nn_node* conv = zun_builder::create_conv_node(*graph, "conv", CONV2D, nchw(), pad, {1, 1}, {1, 1}, 1, 1);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(conv, nullptr);
    ASSERT_EQ(zun_builder::add_edge(*graph, *in, 0, *conv, 0), 0);
    zun_nn_tensor* t = in->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Clearing the order gives the last check its meaning: if finalising went on to set layouts
    // after the failure, the order would be filled again.
    t->storage().layout.order.clear();
    int status = 0;
    // Shapes are inferred before layouts are set. The failure at the convolution must end the call
    // with 5 before the layout step touches any tensor, including that of the input node, whose
    // shape is known.
    std::string text = logged([&] { status = zun_builder::finalize_graph(*graph); });
    EXPECT_EQ(status, 5);
    EXPECT_NE(text.find("infer_output_shape : Failed to infer shape!"), std::string::npos) << text;
    EXPECT_TRUE(t->storage().layout.order.empty());
}

TEST(Builder, EdgeEditsAndNodeDeletion) {
    graph_ptr graph = new_graph();
    zun_nn_node* in = zun_builder::create_input_node(*graph, {2}, "in");
    zun_nn_node* out = zun_builder::create_output_node(*graph, "out");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    // An edge can be added between two ports, as here, or between two nodes with port indices, as
    // in the failing call below.
    EXPECT_EQ(zun_builder::add_edge(*graph, *in->get_port(ZUN_NN_PORT_OUTPUT, 0), *out->get_port(ZUN_NN_PORT_INPUT, 0)),
              0);
    // Both ends of an edge share one tensor, so this compares the pointers and not the contents.
    EXPECT_EQ(out->get_tensor(ZUN_NN_PORT_INPUT, 0), in->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(zun_builder::remove_edge(*graph, *in, 0, *out, 0), 0);
    // Removing the edge must also clear the source port's list of partners, or the port would
    // still refer to the output node.
    EXPECT_EQ(in->get_port(ZUN_NN_PORT_OUTPUT, 0)->pair_count(), 0u);

    int status = 0;
    // The input node has no output port 3, so the call must fail with 5 and a message.
    std::string text = logged([&] { status = zun_builder::add_edge(*graph, *in, 3, *out, 0); });
    EXPECT_EQ(status, 5);
    EXPECT_NE(text.find("add_edge : Failed to add edge!"), std::string::npos);

    // The pointer `out` must not be used after this call, because the node no longer belongs to
    // the graph.
    EXPECT_EQ(zun_builder::delete_node(*graph, *out), 0);
    EXPECT_EQ(graph->get_node_count(OUTPUT_NODE, ZUN_NN_ANY_OP), 0u);
}

// input [1,1,4,4] -> conv (weight: ones [2,1,3,3], stride 1, no padding)
// -> add (bias constant [1,2,2,2]) -> output. Built, finalised, saved and read
// back equal.
TEST(Builder, ConvolutionNetworkEndToEndSavesAndLoadsBackEqual) {
    graph_ptr graph = new_graph("convnet");
    zun_nn_node* in = zun_builder::create_input_node(*graph, {1, 1, 4, 4}, "in");
    zun_nn_node* weight =
        zun_builder::create_const_node(*graph, "w", {2, 1, 3, 3}, zun_builder::ONES, ZUN_NN_FLOAT32, zun_nn_quant());
    zun_nn_padding pad;
    zun_nn_node* conv = zun_builder::create_conv_node(*graph, "conv", CONV2D, nchw(), pad, {1, 1}, {1, 1}, 1, 1);
    std::vector<float> bias{1, 2, 3, 4, 5, 6, 7, 8};
    zun_nn_node* b = zun_builder::create_const_node(*graph, "b", {1, 2, 2, 2}, bias);
    zun_nn_node* add =
        zun_builder::create_elemwise_node(*graph, "add", ELEMENTWISE_ADD, ZUN_NN_ACT_NONE, zun_nn_multi_scalars(std::vector<float>{}));
    zun_nn_node* out = zun_builder::create_output_node(*graph, "out");
    for (zun_nn_node* n : {in, weight, conv, b, add, out}) {
        ASSERT_NE(n, nullptr);
    }
    // The last argument picks the input of the target node: for the convolution 0 is the data and
    // 1 the weight, for the addition 0 and 1 are the two operands.
    ASSERT_EQ(zun_builder::add_edge(*graph, *in, 0, *conv, 0), 0);
    ASSERT_EQ(zun_builder::add_edge(*graph, *weight, 0, *conv, 1), 0);
    ASSERT_EQ(zun_builder::add_edge(*graph, *conv, 0, *add, 0), 0);
    ASSERT_EQ(zun_builder::add_edge(*graph, *b, 0, *add, 1), 0);
    ASSERT_EQ(zun_builder::add_edge(*graph, *add, 0, *out, 0), 0);

    std::vector<zun_nn_node*> order;
    ASSERT_EQ(zun_builder::get_nodes_in_order(*graph, order), 0);
    // Only operator nodes are listed; the input, constant and output nodes are left out. The
    // convolution comes first because the addition reads its result.
    EXPECT_EQ(order, (std::vector<zun_nn_node*>{conv, add}));

    // Finalising needs the edges in place, since each shape is worked out from the tensors that
    // arrive at a node's inputs.
    ASSERT_EQ(zun_builder::finalize_graph(*graph), 0);
    zun_nn_tensor* conv_out = conv->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_TRUE(conv_out->valid_shape());
    // Each side shrinks from 4 to 4 - 3 + 1 = 2, and the weight's first dimension gives 2
    // channels. The result has the same shape as the bias, so the addition keeps it.
    EXPECT_EQ(conv_out->shape(), (zun_nn_tensor_shape{1, 2, 2, 2}));
    EXPECT_EQ(add->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 2, 2, 2}));
    // Finalising also sets default layouts, here one entry per axis in order, on the computed
    // tensor and on that of the input node.
    EXPECT_EQ(conv_out->storage().layout.order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(in->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout.order, (std::vector<int32_t>{0, 1, 2, 3}));

    const std::string path = ::testing::TempDir() + "zun_builder_test_convnet.zun";
    ASSERT_EQ(graph->save(path), 0);
    // The receiving graph comes from the factory under another name, not from the builder, so that
    // what matches afterwards has to be read from the file.
    graph_ptr back(zun_nn_factory::get()->create_graph("other"));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->restore(path), 0);
    // The file is removed as soon as it has been read, so a failing comparison below does not
    // leave it behind.
    std::remove(path.c_str());
    const auto* a = dynamic_cast<const zun_nn_graph_base*>(graph.get());
    const auto* c = dynamic_cast<const zun_nn_graph_base*>(back.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(c, nullptr);
    // An empty string means that the graphs are equal. Otherwise the test output shows the text
    // describing the difference.
    EXPECT_EQ(zun_test_graph_difference(*a, *c), "");
    EXPECT_EQ(back->graph_source(), 5);
}
