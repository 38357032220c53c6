// Fused super-op nodes (FUSED_CONVOLUTION, FUSED_DECONV, FUSED_GEMM,
// FUSED_ELEM_*, FUSED_MAXPOOL / FUSED_AVGPOOL): factory rows, port layouts,
// the records (main record followed by the post-processing block) with their
// read-time rules, the fused shape rules and what folding does.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/zun_nn_node_conv2d.h"
#include "ir/nodes/zun_nn_node_elementwise_op.h"
#include "ir/nodes/zun_nn_node_gemm.h"
#include "ir/nodes/zun_nn_node_pool.h"
#include "ir/nodes/zun_nn_node_super_conv.h"
#include "ir/nodes/zun_nn_node_super_deconv.h"
#include "ir/nodes/zun_nn_node_super_elem.h"
#include "ir/nodes/zun_nn_node_super_gemm.h"
#include "ir/nodes/zun_nn_node_super_pool.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_super_conv_properties.h"
#include "ir/nodes/properties/zun_nn_super_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_super_elem_properties.h"
#include "ir/nodes/properties/zun_nn_super_gemm_properties.h"
#include "ir/nodes/properties/zun_nn_super_pool_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_nn_node_file_test_util.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using node_ptr = std::unique_ptr<zun_nn_node>;
using shape_t = std::vector<int32_t>;
using pair_list = std::vector<std::pair<int32_t, int32_t>>;
using zun_test::attach;
using zun_test::attach_empty_input;
using zun_test::attach_unknown_output;
using zun_test::bytes;
using zun_test::make_default_op_node;

// Entry i of an order is the tensor dimension that holds logical axis i (N, C, H, W). This one is
// the identity; the channels-last test uses {0, 3, 1, 2}, where the channels sit in dimension 3
// and H and W in dimensions 1 and 2.
const std::vector<int32_t> kNCHW{0, 1, 2, 3};

// R may be the exact fused record or one of its bases, such as the plain convolution record inside
// a fused one. It has to be a type the record really has, because the result of the cast is
// dereferenced unchecked. The reference is to the node's own record, so writes through it change
// the node.
template <class R>
R& record(zun_nn_node& node) {
    return *dynamic_cast<R*>(node.properties());
}

// Casts across to the post-processing part of the same record object that record() reaches, so no
// second object is involved. A node given a plain record has no such part and must not be passed
// here.
zun_nn_postprocess_properties& post(zun_nn_node& node) {
    return *dynamic_cast<zun_nn_postprocess_properties*>(node.properties());
}

// The index counts the node's op_ports() list, in which inputs and the output are mixed, not its
// input ports. For the convolutions and GEMM, entry 3 is the output and entry 2 the bias, which is
// why the shape tests annotate ports 0, 1 and 3.
void annotate(zun_nn_node& node, int op_port, std::vector<int32_t> order) {
    zun_nn_shape_annotation a;
    a.order = std::move(order);
    node.set_shape_annotation(op_port, a);
}

// ---- factory rows and ports ---------------------------------------------------

TEST(SuperNodes, FactoryBuildsTheFusedClassesWithTheirRecords) {
    // The type_info is held by reference because it can't be copied; objects named by typeid live
    // until the program ends, so the reference stays good.
    struct row {
        zun_nn_op_type op;
        const std::type_info& record;
    };
    const row rows[] = {
        {FUSED_CONVOLUTION, typeid(zun_nn_super_conv_properties)},
        {FUSED_DECONV, typeid(zun_nn_super_deconv_properties)},
        {FUSED_GEMM, typeid(zun_nn_super_gemm_properties)},
        {FUSED_ELEM_ADD, typeid(zun_nn_super_elem_properties)},
        {FUSED_ELEM_SUB, typeid(zun_nn_super_elem_properties)},
        {FUSED_ELEM_MUL, typeid(zun_nn_super_elem_properties)},
        {FUSED_ELEM_DIV, typeid(zun_nn_super_elem_properties)},
        {FUSED_MAXPOOL, typeid(zun_nn_super_pool_properties)},
        {FUSED_AVGPOOL, typeid(zun_nn_super_pool_properties)},
    };
    for (const row& r : rows) {
        node_ptr node = make_default_op_node(r.op);
        ASSERT_NE(node, nullptr) << r.op;
        EXPECT_EQ(node->op_type(), r.op);
        EXPECT_EQ(node->type(), OP_NODE);
        ASSERT_NE(node->properties(), nullptr);
        const zun_nn_properties& record = *node->properties();
        // On a reference to a polymorphic object typeid gives the dynamic type, so this demands
        // the exact record class. A dynamic_cast would also accept a class derived from it, and so
        // couldn't tell a wrong subclass from the right one.
        EXPECT_EQ(typeid(record), r.record) << r.op;
        EXPECT_NE(dynamic_cast<zun_nn_postprocess_properties*>(node->properties()), nullptr);
    }
    // The casts pin the inheritance that the fused nodes lean on for shape and fold behaviour. A
    // fused deconvolution node is also a fused convolution node but not the other way round, so
    // code telling the two apart by cast has to test for the deconvolution first.
    node_ptr conv = make_default_op_node(FUSED_CONVOLUTION);
    EXPECT_NE(dynamic_cast<zun_nn_node_super_conv*>(conv.get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_conv2d*>(conv.get()), nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_node_super_deconv*>(conv.get()), nullptr);
    node_ptr deconv = make_default_op_node(FUSED_DECONV);
    EXPECT_NE(dynamic_cast<zun_nn_node_super_deconv*>(deconv.get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_super_conv*>(deconv.get()), nullptr);
    node_ptr gemm = make_default_op_node(FUSED_GEMM);
    EXPECT_NE(dynamic_cast<zun_nn_node_super_gemm*>(gemm.get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_gemm*>(gemm.get()), nullptr);
    // Built as a GEMM node, then given its fused op type.
    EXPECT_EQ(gemm->get_original_op(), GEMM);
    node_ptr elem = make_default_op_node(FUSED_ELEM_MUL);
    EXPECT_NE(dynamic_cast<zun_nn_node_super_elem*>(elem.get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_elementwise_op*>(elem.get()), nullptr);
    node_ptr pool = make_default_op_node(FUSED_AVGPOOL);
    EXPECT_NE(dynamic_cast<zun_nn_node_super_pool*>(pool.get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_pool*>(pool.get()), nullptr);
}

// The id is what port_id() returns and is separate from the port's place in the list. The
// element-wise row shows the difference: its two operands both have id -1 while they stand at
// places 0 and 1.
struct port_row {
    const char* name;
    int id;
    bool optional;
};

// The inputs are listed by input index. The op_ports list gives the combined order of inputs and
// output, and its positions are the indices that annotate() takes.
struct layout_case {
    zun_nn_op_type op;
    std::vector<port_row> inputs;
    port_row output;
    std::vector<zun_nn_op_port> op_ports;
};

constexpr zun_nn_port_type IN = ZUN_NN_PORT_INPUT;
constexpr zun_nn_port_type OUT = ZUN_NN_PORT_OUTPUT;

// Shared by the convolution and the deconvolution rows, so a change here moves the expectation for
// both. Just the input and the weight are required; the remaining five may stay unconnected.
const std::vector<port_row> kConvInputs{{"input", 0, false},         {"weight", 1, false},  {"bias", 2, true},
                                        {"postproc", 3, true},       {"output32", 4, true}, {"im2col buffer", 5, true},
                                        {"update buffer", 6, true}};
// The output sits between the bias and the inputs added for fusion. From there on op-port index
// and input index differ by one: "postproc" is input 3 but op port 4.
const std::vector<zun_nn_op_port> kConvOpPorts{{IN, 0}, {IN, 1}, {IN, 2}, {OUT, 0},
                                               {IN, 3}, {IN, 4}, {IN, 5}, {IN, 6}};

// The place of the output depends on the operator family: op port 3 for the convolutions and GEMM,
// 4 for the element-wise row, where two of the added inputs come before it, and 1 for pooling. The
// table copies kConvInputs and kConvOpPorts, so both must be defined above it in this file to be
// initialised first.
const layout_case kLayouts[] = {
    {FUSED_CONVOLUTION, kConvInputs, {"output", 0, false}, kConvOpPorts},
    {FUSED_DECONV, kConvInputs, {"output", 0, false}, kConvOpPorts},
    {FUSED_GEMM,
     {{"input", 0, false}, {"weight", 1, false}, {"bias", 2, true}, {"postproc", 3, true}, {"output32", 4, true}},
     {"output", 0, false},
     {{IN, 0}, {IN, 1}, {IN, 2}, {OUT, 0}, {IN, 3}, {IN, 4}}},
    // The ids of the added inputs continue from the element count plus one.
    {FUSED_ELEM_ADD,
     {{"Input", -1, false}, {"Input", -1, false}, {"bias", 3, true}, {"postproc", 4, true}, {"output32", 5, true}},
     {"Output", -1, false},
     {{IN, 0}, {IN, 1}, {IN, 2}, {IN, 3}, {OUT, 0}, {IN, 4}}},
    {FUSED_MAXPOOL,
     {{"input", 0, false}, {"bias", 1, true}, {"postproc", 2, true}, {"output32", 3, true}},
     {"output", 0, false},
     {{IN, 0}, {OUT, 0}, {IN, 1}, {IN, 2}, {IN, 3}}},
};

TEST(SuperNodes, PortNamesIdsOptionalFlagsAndOpPorts) {
    for (const layout_case& c : kLayouts) {
        for (int round = 0; round < 2; ++round) {  // a second init registers the same ports
            node_ptr node = make_default_op_node(c.op);
            ASSERT_NE(node, nullptr);
            // The factory's node is checked as it comes in round 0. Round 1 calls init() on it
            // once more, and the counts below would grow if init() appended to the ports instead
            // of rebuilding them.
            if (round == 1) {
                ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
            }
            // Both counts are asserted, not merely expected, because the loop below fetches ports
            // by index and dereferences them.
            ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), static_cast<int>(c.inputs.size())) << c.op;
            ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
            for (size_t i = 0; i < c.inputs.size(); ++i) {
                const zun_nn_port* port = node->get_port(ZUN_NN_PORT_INPUT, static_cast<int>(i));
                EXPECT_EQ(port->name(), c.inputs[i].name) << c.op << " input " << i;
                EXPECT_EQ(port->port_id(), c.inputs[i].id) << c.op << " input " << i;
                EXPECT_EQ(port->optional(), c.inputs[i].optional) << c.op << " input " << i;
                EXPECT_EQ(port->type(), ZUN_NN_PORT_INPUT);
                // A port points back to its node. After a second init() the ports must still name
                // this node as their owner.
                EXPECT_EQ(port->owner(), node.get());
            }
            const zun_nn_port* out = node->get_port(ZUN_NN_PORT_OUTPUT, 0);
            EXPECT_EQ(out->name(), c.output.name) << c.op;
            EXPECT_EQ(out->port_id(), c.output.id) << c.op;
            EXPECT_FALSE(out->optional());
            EXPECT_EQ(dynamic_cast<zun_nn_node_base*>(node.get())->op_ports(), c.op_ports) << c.op;
        }
    }
}

TEST(SuperNodes, CloneKeepsPortsAndBothRecordParts) {
    node_ptr node = make_default_op_node(FUSED_MAXPOOL);
    // One value goes into the main record and two into the post-processing block, so a clone that
    // copied just one of the parts would fail the checks below.
    record<zun_nn_super_pool_properties>(*node).kernel() = {3, 3};
    post(*node).set_fused_bn(true);
    post(*node).set_cu_out_r_shift(4);
    node_ptr copy(node->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->op_type(), FUSED_MAXPOOL);
    EXPECT_EQ(copy->port_count(ZUN_NN_PORT_INPUT), 4);
    EXPECT_EQ(copy->get_port(ZUN_NN_PORT_INPUT, 2)->name(), "postproc");
    EXPECT_EQ(record<zun_nn_super_pool_properties>(*copy).kernel(), (std::vector<int>{3, 3}));
    EXPECT_TRUE(post(*copy).get_fused_bn());
    EXPECT_EQ(post(*copy).get_cu_out_r_shift(), 4);
    // Both nodes are alive here, so different addresses mean two separate records: a later change
    // to the clone's record doesn't reach the original.
    EXPECT_NE(copy->properties(), node->properties());
}

// ---- records --------------------------------------------------------------

// fused_bn, MAXPOOL (2, 2), clip (-1, 6), batch-norm shift 3, RELU6, scales
// 0.5, 0.25 and 2, cu_out_r_shift 5.
void fill_post(zun_nn_postprocess_properties& p) {
    p.set_fused_bn(true);
    p.set_fused_pooling_type(MAXPOOL);
    p.set_fused_pooling_shape({2, 2});
    p.set_clip_range({-1.0f, 6.0f});
    p.set_batch_norm_shift(3);
    // An activation other than NONE matters for the convolution sample. On reading, a fused
    // convolution fills an empty post-processing activation from its main record, which would
    // change the bytes written back and break the round-trip comparison.
    p.set_fused_activation(ZUN_NN_ACT_RELU6);
    p.set_post_cu_accum_scale(0.5f);
    p.set_post_bn_accum_scale(0.25f);
    p.set_post_act_accum_scale(2.0f);
    p.set_cu_out_r_shift(5);
}

// The counterpart of fill_post(); the two and the bytes of kPost203 describe the same sample and
// must be changed together. The floats can be compared exactly because -1, 6, 0.5, 0.25 and 2 have
// exact binary forms and pass through the file bit for bit.
void expect_post(const zun_nn_postprocess_properties& p) {
    EXPECT_TRUE(p.get_fused_bn());
    EXPECT_EQ(p.get_fused_pooling_type(), MAXPOOL);
    EXPECT_EQ(p.get_fused_pooling_shape(), (shape_t{2, 2}));
    EXPECT_EQ(p.get_clip_range(), (zun_nn_float_range{-1.0f, 6.0f}));
    EXPECT_EQ(p.get_batch_norm_shift(), 3);
    EXPECT_EQ(p.get_fused_activation(), ZUN_NN_ACT_RELU6);
    EXPECT_EQ(p.get_post_cu_accum_scale(), 0.5f);
    EXPECT_EQ(p.get_post_bn_accum_scale(), 0.25f);
    EXPECT_EQ(p.get_post_act_accum_scale(), 2.0f);
    EXPECT_EQ(p.get_cu_out_r_shift(), 5);
}

// The block of version 202 and 203 (no cu_out_r_shift), then the last byte.
const std::string kPost203 = bytes({
    1,                                   // fused_bn
    7, 0, 0, 0,                          // pooling type MAXPOOL
    2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,  // pooling shape
    0, 0, 0x80, 0xBF, 0, 0, 0xC0, 0x40,  // clip -1, 6
    3,                                   // batch-norm shift
    3, 0, 0, 0,                          // RELU6
    0, 0, 0, 0x3F, 0, 0, 0x80, 0x3E,     // 0.5, 0.25
    0, 0, 0, 0x40,                       // 2
});
// The newer block is the 42 bytes of the older one plus a single byte for cu_out_r_shift, 43 in
// all. Numbers are stored with the low byte first, and a list is stored as its length followed by
// its elements. kPost203 has to be initialised before this line runs, which the order of
// definition ensures.
const std::string kPost = kPost203 + bytes({5});

// Main records of the samples.
void fill_conv(zun_nn_conv_properties& p) {
    // Padding, group and channel multiplier are left at their defaults, which kConvBytes spells
    // out as NONE without pairs, 1 and 1. A change of those defaults shows up as a byte difference
    // in the record tests.
    p.stride() = {1, 1};
    p.dilation() = {1, 1};
    p.kernel() = {3, 3};
    p.fused_activation() = ZUN_NN_ACT_RELU;
}
// The deconvolution sample uses these bytes too, since the file keeps no output padding and the
// two main records are otherwise laid out alike. The lists come in the order stride, dilation,
// kernel; the pooling record has a different order.
const std::string kConvBytes = bytes({
    2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,                   // stride
    2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,                   // dilation
    2, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0,                   // kernel
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       // padding NONE, no pairs
    1, 0, 0, 0,                                           // RELU
    1, 0, 0, 0, 1, 0, 0, 0,                               // group, channel multiplier
});

// The scales differ from each other, so swapping alpha and beta in the writer or the reader would
// show in the bytes.
void fill_gemm(zun_nn_gemm_properties& p) {
    p.transA() = true;
    p.alpha() = 0.5f;
    p.beta() = 2.0f;
}
// Ten bytes: one for transA, one left at 0 by fill_gemm(), then alpha and beta as floats. With the
// low byte first, 0, 0, 0, 0x3F is 0.5 and 0, 0, 0, 0x40 is 2.
const std::string kGemmBytes = bytes({1, 0, 0, 0, 0, 0x3F, 0, 0, 0, 0x40});

void fill_elem(zun_nn_elementwise_properties& p) {
    p.fused_activation() = ZUN_NN_ACT_RELU1;
    p.coefficient() = {1.5f};
}
// The activation RELU1 as a 32-bit 2, then the coefficient list: a length of 1 and the float
// 0x3FC00000, which is 1.5. That makes 12 bytes.
const std::string kElemBytes = bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xC0, 0x3F});

// The dilation of 1 differs from the kernel and stride of 2, so a reader or writer that took the
// lists in the convolution's order would be noticed.
void fill_pool(zun_nn_pool_properties& p) {
    p.kernel() = {2, 2};
    p.stride() = {2, 2};
    p.dilation() = {1, 1};
    p.ceil_mode() = true;
}
// The kernel comes before the dilation here, the reverse of the convolution record. The two flags
// at the end take one byte each, and just the second is set because fill_pool() turns on ceil mode
// alone.
const std::string kPoolBytes = bytes({
    2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,              // stride
    2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,              // kernel
    2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,              // dilation
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // padding
    0, 0, 0, 0,                                      // activation
    0, 1,                                            // include padding, ceil mode
});

// One sample per fused op type: fills a node's record and knows its bytes.
struct record_case {
    const char* name;
    zun_nn_op_type op;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It
    // takes the common base class, so that one parameterised test can fill any of the records.
    void (*fill_main)(zun_nn_properties&);
    std::string main_bytes;
};

// Each lambda casts down to the plain record of its family, which works because the fused records
// derive from the plain ones. A reference cast that failed would throw std::bad_cast. The byte
// strings are copied into the table and so must be defined above it.
const record_case kRecords[] = {
    {"conv", FUSED_CONVOLUTION, [](zun_nn_properties& p) { fill_conv(dynamic_cast<zun_nn_conv_properties&>(p)); },
     kConvBytes},
    {"deconv", FUSED_DECONV, [](zun_nn_properties& p) { fill_conv(dynamic_cast<zun_nn_conv_properties&>(p)); },
     kConvBytes},
    {"gemm", FUSED_GEMM, [](zun_nn_properties& p) { fill_gemm(dynamic_cast<zun_nn_gemm_properties&>(p)); },
     kGemmBytes},
    {"elem", FUSED_ELEM_SUB,
     [](zun_nn_properties& p) { fill_elem(dynamic_cast<zun_nn_elementwise_properties&>(p)); }, kElemBytes},
    {"pool", FUSED_AVGPOOL, [](zun_nn_properties& p) { fill_pool(dynamic_cast<zun_nn_pool_properties&>(p)); },
     kPoolBytes},
};

class SuperRecord : public ::testing::TestWithParam<record_case> {};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// record_case. Failure messages then show the row's name in place of a dump of the struct.
void PrintTo(const record_case& c, std::ostream* os) { *os << c.name; }

// Comparing the whole string fixes three things at once: the main record comes first, nothing
// stands between the two parts, and nothing follows the block.
TEST_P(SuperRecord, WritesTheMainRecordThenThePostProcessingBlock) {
    const record_case& c = GetParam();
    node_ptr node = make_default_op_node(c.op);
    c.fill_main(*node->properties());
    fill_post(post(*node));
    std::ostringstream os;
    ASSERT_EQ(node->properties()->serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), c.main_bytes + kPost);
}

TEST_P(SuperRecord, ReadsBothPartsIntoAFreshNode) {
    const record_case& c = GetParam();
    node_ptr node = make_default_op_node(c.op);
    std::istringstream is(c.main_bytes + kPost);
    ASSERT_EQ(node->properties()->deserialize(is, 206), ZUN_NN_SUCCESS);
    // Reaching the end of the stream shows that the reader took exactly the bytes of the two
    // parts. One that stopped early could still have returned success.
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
    expect_post(post(*node));
    // The main part reads back to what writes the same bytes.
    std::ostringstream again;
    ASSERT_EQ(node->properties()->serialize(again), ZUN_NN_SUCCESS);
    EXPECT_EQ(again.str(), c.main_bytes + kPost);
}

TEST_P(SuperRecord, TruncatedRecordGivesIoStatus) {
    const record_case& c = GetParam();
    const std::string full = c.main_bytes + kPost;
    // The cuts are: nothing at all, the last byte of the main record missing, a stop inside the
    // block, and the last byte of the block missing. Three bytes into the block means fused_bn and
    // half of the four-byte pooling type. The last cut shows that at version 206 cu_out_r_shift is
    // required, not optional.
    for (size_t cut : {size_t{0}, c.main_bytes.size() - 1, c.main_bytes.size() + 3, full.size() - 1}) {
        node_ptr node = make_default_op_node(c.op);
        std::istringstream is(full.substr(0, cut));
        EXPECT_EQ(node->properties()->deserialize(is, 206), ZUN_NN_ERR_IO) << cut;
    }
}

TEST_P(SuperRecord, CloneAndCopiesKeepBothParts) {
    const record_case& c = GetParam();
    node_ptr node = make_default_op_node(c.op);
    c.fill_main(*node->properties());
    fill_post(post(*node));
    // clone() is called through the base class and its result is owned by the caller. The equal
    // dynamic types below show that the fused record is copied whole and not cut down to its plain
    // base.
    std::unique_ptr<zun_nn_properties> copy(node->properties()->clone());
    ASSERT_NE(copy, nullptr);
    const zun_nn_properties& copied = *copy;
    const zun_nn_properties& original = *node->properties();
    EXPECT_EQ(typeid(copied), typeid(original));
    expect_post(*dynamic_cast<zun_nn_postprocess_properties*>(copy.get()));
    std::ostringstream os;
    ASSERT_EQ(copy->serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), c.main_bytes + kPost);
}

INSTANTIATE_TEST_SUITE_P(Cases, SuperRecord, ::testing::ValuesIn(kRecords), zun_test_row_name());

TEST(SuperRecordInterfaces, WindowedRecordsAnswerTheMixIns) {
    zun_nn_super_conv_properties conv;
    zun_nn_super_deconv_properties deconv;
    zun_nn_super_pool_properties pool;
    // The three records have unrelated pointer types, so each is cast to the common base to give
    // the list one element type.
    for (zun_nn_properties* p : {static_cast<zun_nn_properties*>(&conv), static_cast<zun_nn_properties*>(&deconv),
                                 static_cast<zun_nn_properties*>(&pool)}) {
        auto* common = dynamic_cast<zun_nn_common_interface*>(p);
        auto* padding = dynamic_cast<zun_nn_padding_interface*>(p);
        ASSERT_NE(common, nullptr);
        ASSERT_NE(padding, nullptr);
        // The lists are changed through the interface and read back below through the concrete
        // records. This shows that the interface hands out references to the record's own fields
        // and not to copies.
        common->stride().push_back(2);
        padding->padding().pads.push_back({1, 1});
        EXPECT_NE(dynamic_cast<zun_nn_postprocess_properties*>(p), nullptr);
    }
    EXPECT_EQ(conv.stride(), std::vector<int>{2});
    EXPECT_EQ(deconv.padding().pads, (pair_list{{1, 1}}));
    EXPECT_EQ(pool.stride(), std::vector<int>{2});
}

TEST(SuperRecordInterfaces, BuiltFromThePlainRecordWithDefaultPostProcessing) {
    zun_nn_pool_properties plain;
    fill_pool(plain);
    plain.include_padding() = true;
    // This and the next lines add values that fill_pool() leaves alone, so that the constructor
    // has to carry over each field checked below.
    plain.padding().type = ZUN_NN_PADDING_SAME_UPPER;
    plain.padding().pads = {{0, 1}, {0, 1}};
    plain.fused_activation() = ZUN_NN_ACT_RELU;
    const zun_nn_super_pool_properties pool(plain);
    EXPECT_EQ(pool.kernel(), plain.kernel());
    EXPECT_EQ(pool.stride(), plain.stride());
    EXPECT_EQ(pool.dilation(), plain.dilation());
    EXPECT_EQ(pool.padding(), plain.padding());
    EXPECT_EQ(pool.fused_activation(), ZUN_NN_ACT_RELU);
    EXPECT_TRUE(pool.include_padding());
    EXPECT_TRUE(pool.ceil_mode());
    // Construction doesn't copy the main record's RELU into the post-processing block. For the
    // fused convolution that copying is part of reading a record, and the same check on the
    // convolution below shows that its constructor leaves the block alone as well.
    EXPECT_EQ(pool.get_fused_activation(), ZUN_NN_ACT_NONE);
    EXPECT_EQ(pool.get_fused_pooling_type(), NOP);
    EXPECT_EQ(pool.get_fused_pooling_shape(), (shape_t{0, 0}));

    zun_nn_conv_properties conv_plain;
    fill_conv(conv_plain);
    conv_plain.group() = 4;
    const zun_nn_super_conv_properties conv(conv_plain);
    EXPECT_EQ(conv.group(), 4);
    EXPECT_EQ(conv.fused_activation(), ZUN_NN_ACT_RELU);
    EXPECT_EQ(conv.get_fused_activation(), ZUN_NN_ACT_NONE);

    zun_nn_deconv_properties deconv_plain;
    // Output padding is checked in memory because it isn't part of the stored record, so the byte
    // comparisons of the other tests can't cover it.
    deconv_plain.output_padding() = {1, 0};
    EXPECT_EQ(zun_nn_super_deconv_properties(deconv_plain).output_padding(), (std::vector<int>{1, 0}));

    zun_nn_gemm_properties gemm_plain;
    fill_gemm(gemm_plain);
    const zun_nn_super_gemm_properties gemm(gemm_plain);
    EXPECT_TRUE(gemm.transA());
    EXPECT_EQ(gemm.beta(), 2.0f);
    EXPECT_FALSE(gemm.get_fused_bn());

    zun_nn_elementwise_properties elem_plain;
    fill_elem(elem_plain);
    const zun_nn_super_elem_properties elem(elem_plain);
    EXPECT_EQ(elem.coefficient(), std::vector<float>{1.5f});
    // The accumulator scale starts at 1, not 0, so an untouched block stands for an unscaled
    // accumulator.
    EXPECT_EQ(elem.get_post_cu_accum_scale(), 1.0f);
}

// A post-processing block that has no activation of its own takes over the
// convolution's, for the fused convolution only.
TEST(SuperRecordActivation, FusedConvolutionCopiesTheConvActivationOnReading) {
    zun_nn_super_conv_properties written;
    fill_conv(written);  // conv activation RELU, post-processing NONE
    std::ostringstream os;
    ASSERT_EQ(written.serialize(os), ZUN_NN_SUCCESS);

    node_ptr conv = make_default_op_node(FUSED_CONVOLUTION);
    std::istringstream is(os.str());
    ASSERT_EQ(conv->properties()->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(record<zun_nn_super_conv_properties>(*conv).fused_activation(), ZUN_NN_ACT_RELU);
    EXPECT_EQ(post(*conv).get_fused_activation(), ZUN_NN_ACT_RELU);

    // The same bytes are read by the other class, which works because both main records are laid
    // out alike. The block staying at NONE proves that NONE is what was written, so the RELU seen
    // above was put there by the convolution's reader.
    node_ptr deconv = make_default_op_node(FUSED_DECONV);
    std::istringstream is2(os.str());
    ASSERT_EQ(deconv->properties()->deserialize(is2, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(record<zun_nn_super_deconv_properties>(*deconv).fused_activation(), ZUN_NN_ACT_RELU);
    EXPECT_EQ(post(*deconv).get_fused_activation(), ZUN_NN_ACT_NONE);

    // A block with an activation of its own keeps it.
    written.set_fused_activation(ZUN_NN_ACT_SIGMOID);
    std::ostringstream os3;
    ASSERT_EQ(written.serialize(os3), ZUN_NN_SUCCESS);
    node_ptr conv3 = make_default_op_node(FUSED_CONVOLUTION);
    std::istringstream is3(os3.str());
    ASSERT_EQ(conv3->properties()->deserialize(is3, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(post(*conv3).get_fused_activation(), ZUN_NN_ACT_SIGMOID);

    // A block of version 201 carries no activation: the conv's comes over.
    const std::string v201 = kConvBytes + bytes({
                                              0,              // fused_bn
                                              1, 0, 0, 0,     // pooling type NOP
                                              0, 0, 0, 0,     // no pooling shape
                                              0, 0, 0, 0,     // clip min
                                              0, 0, 0, 0,     // clip max
                                              0,              // batch-norm shift
                                              0, 0, 0, 0x3F,  // bn accumulator scale 0.5
                                          });
    // The version passed in selects the layout. This block has 22 bytes, with an empty list for
    // the pooling shape, and ends after one scale. Read with a newer version, the same bytes would
    // run out before the block was complete.
    node_ptr conv4 = make_default_op_node(FUSED_CONVOLUTION);
    std::istringstream is4(v201);
    ASSERT_EQ(conv4->properties()->deserialize(is4, 201), ZUN_NN_SUCCESS);
    EXPECT_EQ(is4.peek(), std::char_traits<char>::eof());
    EXPECT_EQ(post(*conv4).get_fused_activation(), ZUN_NN_ACT_RELU);
    // The scale comes straight after the batch-norm shift here, where newer blocks have the
    // activation. The value 0.5 shows that the reader skips the activation field for this version
    // instead of taking these four bytes for it.
    EXPECT_EQ(post(*conv4).get_post_bn_accum_scale(), 0.5f);
}

// Version 203 and older carry one more uint32 after the fused GEMM's block.
TEST(SuperRecordGemm, Version203RecordEndsWithADroppedWord) {
    const std::string trailer = bytes({0xEF, 0xBE, 0xAD, 0xDE});
    // Both versions use the 42-byte block, so the same file content serves for each.
    for (unsigned version : {202u, 203u}) {
        node_ptr node = make_default_op_node(FUSED_GEMM);
        const std::string file = kGemmBytes + kPost203 + trailer;
        std::istringstream is(file);
        ASSERT_EQ(node->properties()->deserialize(is, version), ZUN_NN_SUCCESS) << version;
        // The position counts the bytes consumed: 10 of the main record, 42 of the block and 4 of
        // the extra word, 56 in all. Had the word been left in the stream, the position would be
        // 52 and whatever follows in a graph file would be read from the wrong place.
        EXPECT_EQ(static_cast<size_t>(is.tellg()), file.size()) << version;
        EXPECT_TRUE(record<zun_nn_super_gemm_properties>(*node).transA());
        EXPECT_EQ(post(*node).get_fused_activation(), ZUN_NN_ACT_RELU6);
        EXPECT_EQ(post(*node).get_cu_out_r_shift(), 0);  // not in this block
    }
    // From 204 on nothing follows the block (which then holds
    // cu_out_r_shift): the word is left in the stream.
    node_ptr node = make_default_op_node(FUSED_GEMM);
    const std::string file = kGemmBytes + kPost + trailer;
    std::istringstream is(file);
    ASSERT_EQ(node->properties()->deserialize(is, 204), ZUN_NN_SUCCESS);
    // Here 10 and 43 bytes are read and the position is 53 of 57. A reader that still took the
    // extra word at version 204 would swallow the start of the next record.
    EXPECT_EQ(static_cast<size_t>(is.tellg()), file.size() - 4);
    EXPECT_EQ(post(*node).get_cu_out_r_shift(), 5);

    // A version-203 record without its last word ends early.
    node_ptr short_node = make_default_op_node(FUSED_GEMM);
    // Two of the word's four bytes are present. The word's value is thrown away, yet failing to
    // read it is an I/O error.
    std::istringstream cut(kGemmBytes + kPost203 + bytes({0, 0}));
    EXPECT_EQ(short_node->properties()->deserialize(cut, 203), ZUN_NN_ERR_IO);
}

TEST(SuperRecordGemm, OnlyTheGemmRecordReadsTheWord) {
    // The other fused records end with the block at 203 too.
    node_ptr node = make_default_op_node(FUSED_ELEM_ADD);
    const std::string file = kElemBytes + kPost203 + bytes({1, 2, 3, 4});
    std::istringstream is(file);
    ASSERT_EQ(node->properties()->deserialize(is, 203), ZUN_NN_SUCCESS);
    // The element-wise record takes 12 bytes and the block 42, so reading stops at 54 of 58.
    EXPECT_EQ(static_cast<size_t>(is.tellg()), file.size() - 4);
}

// ---- fused convolution shape ----------------------------------------------

// A fused convolution of a 1x3x16x16 input with an 8x3x3x3 weight and one
// pad all round: the convolution gives 1x8x16x16.
struct fused_conv_fixture {
    node_ptr node;
    // Kept so that tests can change the input's readiness and look at the inferred output without
    // going through the ports.
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;

    explicit fused_conv_fixture(zun_nn_op_type op = FUSED_CONVOLUTION) : node(make_default_op_node(op)) {
        input = attach_empty_input(*node, 0, {1, 3, 16, 16});
        // The weight is laid out as output channels, input channels, kernel height, kernel width:
        // 8 becomes the channel count of the output, and 3 matches the channels of the input.
        attach_empty_input(*node, 1, {8, 3, 3, 3});
        output = attach_unknown_output(*node);
        for (int port : {0, 1, 3}) {
            annotate(*node, port, kNCHW);
        }
        auto& conv = record<zun_nn_conv_properties>(*node);
        conv.padding().type = ZUN_NN_PADDING_CUSTOM;
        // One pair per spatial axis, height first, giving the padding before and after. With a
        // stride of 1 and a kernel of 3 each axis gives 16 + 1 + 1 - 3 + 1 = 16, so any change of
        // size seen in the tests comes from the fused pooling.
        conv.padding().pads = {{1, 1}, {1, 1}};
    }

    // This just fills in the record; the factors take effect when infer_shape() runs. They are
    // given as height, then width.
    void fuse_pool(zun_nn_op_type type, shape_t factors) {
        post(*node).set_fused_pooling_type(type);
        post(*node).set_fused_pooling_shape(factors);
    }
};

TEST(SuperConvShape, FusedMaxPoolDividesTheConvolutionOutputOnce) {
    fused_conv_fixture f;
    f.fuse_pool(MAXPOOL, {2, 2});
    bool changed = false;
    ASSERT_EQ(f.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(f.output->valid_shape());
    EXPECT_EQ(f.output->shape(), (shape_t{1, 8, 8, 8}));
    // The convolution's normalisation is kept.
    EXPECT_EQ(record<zun_nn_conv_properties>(*f.node).stride(), (std::vector<int>{1, 1}));
    EXPECT_EQ(record<zun_nn_conv_properties>(*f.node).kernel(), (std::vector<int>{3, 3}));
    // The output shape is known by now, so the second call has to leave it alone. Dividing again
    // would give 4x4 and report a change.
    ASSERT_EQ(f.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(f.output->shape(), (shape_t{1, 8, 8, 8}));
}

struct fused_pool_case {
    const char* name;
    zun_nn_op_type type;
    shape_t factors;
    // Compared as a plain number with what infer_shape() returns. 0 is success, and the test
    // expects a valid output shape for that value alone.
    int status;
    shape_t output;
};

// Pooling divides only for MAXPOOL and AVGPOOL; for any other type listed here the factors are
// ignored. Division rounds down: 16 / 3 = 5 and 16 / 2 = 8. When pooling does apply, there must be
// exactly two factors and both must be positive, which also keeps a zero from being used as a
// divisor.
const fused_pool_case kFusedPools[] = {
    {"no_pooling", NOP, {2, 2}, 0, {1, 8, 16, 16}},
    {"other_op_is_no_pooling", GLOBAL_AVERAGE_POOL, {2, 2}, 0, {1, 8, 16, 16}},
    {"avgpool_truncates", AVGPOOL, {3, 2}, 0, {1, 8, 5, 8}},
    {"three_factors", MAXPOOL, {2, 2, 2}, 5, {}},
    {"one_factor", MAXPOOL, {2}, 5, {}},
    {"zero_factor", MAXPOOL, {2, 0}, 5, {}},
    {"negative_factor", AVGPOOL, {-2, 2}, 5, {}},
};

class SuperConvPool : public ::testing::TestWithParam<fused_pool_case> {};
void PrintTo(const fused_pool_case& c, std::ostream* os) { *os << c.name; }

TEST_P(SuperConvPool, OutputShapeOrStatus) {
    const fused_pool_case& c = GetParam();
    fused_conv_fixture f;
    f.fuse_pool(c.type, c.factors);
    bool changed = false;
    ASSERT_EQ(f.node->infer_shape(changed), c.status);
    // A refused pooling must not leave the bare convolution's shape behind as if it were the
    // result, so the output stays without a valid shape.
    EXPECT_EQ(f.output->valid_shape(), c.status == 0);
    if (c.status == 0) {
        EXPECT_EQ(f.output->shape(), c.output);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SuperConvPool, ::testing::ValuesIn(kFusedPools), zun_test_row_name());

TEST(SuperConvShape, ChannelsLastOutputIsDividedAtItsOwnPositions) {
    node_ptr node = make_default_op_node(FUSED_CONVOLUTION);
    attach_empty_input(*node, 0, {1, 16, 12, 3});
    attach_empty_input(*node, 1, {3, 3, 3, 8});
    zun_nn_tensor* out = attach_unknown_output(*node);
    annotate(*node, 0, {0, 3, 1, 2});
    annotate(*node, 3, {0, 3, 1, 2});
    annotate(*node, 1, {3, 2, 0, 1});
    // The padding type is left at its default here, and the pairs count all the same: without them
    // the convolution would give 14x10, not 16x12.
    record<zun_nn_conv_properties>(*node).padding().pads = {{1, 1}, {1, 1}};
    post(*node).set_fused_pooling_type(MAXPOOL);
    // Different factors on different extents show which axis gets which. Height 16 / 2 = 8 lands
    // in dimension 1 and width 12 / 4 = 3 in dimension 2, while the 8 channels in dimension 3 stay
    // whole. Swapped factors would give 4 and 6.
    post(*node).set_fused_pooling_shape({2, 4});
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (shape_t{1, 8, 3, 8}));
}

TEST(SuperConvShape, StatusesBeforeThePooling) {
    {
        node_ptr node = make_default_op_node(FUSED_CONVOLUTION);
        // Starting from true shows that the call itself clears the flag; a false at the end
        // couldn't otherwise be told from one that was never written.
        bool changed = true;
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(changed);
    }
    {
        fused_conv_fixture f;
        f.fuse_pool(MAXPOOL, {2, 2});
        // An input whose shape isn't known yet gets a status of its own, different from a node
        // that can't be inferred at all, so a caller can tell waiting from failure.
        f.input->valid_shape() = false;
        bool changed = true;
        EXPECT_EQ(f.node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
        EXPECT_FALSE(f.output->valid_shape());
    }
    {
        // A plain convolution record has no post-processing part.
        fused_conv_fixture f;
        // This replaces the whole record, including the padding set by the fixture. The
        // convolution alone could still be worked out, but the node reports the record as invalid
        // and publishes no shape.
        f.node->set_properties(new zun_nn_conv_properties());
        bool changed = false;
        EXPECT_EQ(f.node->infer_shape(changed), ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(f.output->valid_shape());
    }
}

TEST(SuperConvFold, RunsTheConvolutionFoldAndReportsUnsupported) {
    node_ptr node = make_default_op_node(FUSED_CONVOLUTION);
    // Both operands have data and the output has its shape, so the fold isn't stopped by a missing
    // tensor. The status below is the answer for a complete node.
    attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 2, 2}, {1, 2, 3, 4}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 1, 1}, {2}));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 1, 2, 2}));
    for (int port : {0, 1, 3}) {
        annotate(*node, port, kNCHW);
    }
    record<zun_nn_conv_properties>(*node).kernel() = {1, 1};
    record<zun_nn_conv_properties>(*node).stride() = {1, 1};
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    // The output must not be marked constant, since that would present a tensor without a computed
    // result as a folded one.
    EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    // What the convolution's fold normalises stays.
    EXPECT_EQ(record<zun_nn_conv_properties>(*node).dilation(), (std::vector<int>{1, 1}));
    // Without tensors the result is still 2.
    node_ptr bare = make_default_op_node(FUSED_CONVOLUTION);
    EXPECT_EQ(bare->forward(done), ZUN_NN_ERR_UNSUPPORTED);
}

TEST(SuperConvDepthwise, AnswersLikeTheConvolution) {
    node_ptr node = make_default_op_node(FUSED_CONVOLUTION);
    attach_empty_input(*node, 0, {1, 4, 8, 8});
    attach_empty_input(*node, 1, {4, 1, 3, 3});
    annotate(*node, 0, kNCHW);
    annotate(*node, 1, kNCHW);
    auto* conv = dynamic_cast<zun_nn_node_super_conv*>(node.get());
    // A weight with one input channel per filter isn't enough while group is still 1. Once group
    // equals the four input channels, the answer turns to true.
    EXPECT_FALSE(conv->get_depthwise());
    record<zun_nn_conv_properties>(*node).group() = 4;
    EXPECT_TRUE(conv->get_depthwise());
}

// ---- fused transposed convolution shape ------------------------------------

struct fused_deconv_fixture {
    // Unlike the convolution fixture this sets no padding, and stride, dilation and output padding
    // stay empty. Each test sees the record's defaults unless it fills the lists itself.
    node_ptr node = make_default_op_node(FUSED_DECONV);
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;

    fused_deconv_fixture(const shape_t& in, const shape_t& weight) {
        input = attach_empty_input(*node, 0, in);
        attach_empty_input(*node, 1, weight);
        output = attach_unknown_output(*node);
        for (int port : {0, 1, 3}) {
            annotate(*node, port, kNCHW);
        }
    }
    zun_nn_super_deconv_properties& rec() { return record<zun_nn_super_deconv_properties>(*node); }
};

TEST(SuperDeconvShape, EmptyListsAreFilledAndTheKernelComesFromTheWeight) {
    fused_deconv_fixture f({1, 4, 3, 3}, {6, 4, 3, 2});
    // A deliberately wrong kernel: the weight is 3x2 in its last two dimensions, and inference
    // overwrites these values with that. The uneven weight also shows height and width being
    // handled separately.
    f.rec().kernel() = {9, 9};
    f.rec().padding().pads = {{1, 1}, {1, 1}};
    bool changed = false;
    ASSERT_EQ(f.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(f.rec().stride(), (std::vector<int>{1, 1}));
    EXPECT_EQ(f.rec().dilation(), (std::vector<int>{1, 1}));
    EXPECT_EQ(f.rec().output_padding(), (std::vector<int>{0, 0}));
    EXPECT_EQ(f.rec().kernel(), (std::vector<int>{3, 2}));
    // H: 1 * 2 + 1 * 2 + 0 - 2 + 1 = 3; W: 1 * 2 + 1 * 1 + 0 - 2 + 1 = 2.
    EXPECT_EQ(f.output->shape(), (shape_t{1, 6, 3, 2}));
    EXPECT_TRUE(f.output->valid_shape());
}

// An empty list means that the default is to be filled in, which differs from a list that is too
// short. The lists have one entry per spatial axis, height first, and so do the padding pairs.
struct deconv_case {
    const char* name;
    shape_t input;
    shape_t weight;
    std::vector<int> stride;
    std::vector<int> output_padding;
    pair_list pads;
    int status;
    shape_t output;
};

// Each axis gives stride * (input - 1) + dilation * (kernel - 1) + output padding - both pads + 1.
// With output padding 1 on the height that is 4 + 2 + 1 - 2 + 1 = 6. An extent of 0 is accepted
// and a negative one refused. A list that isn't empty needs an entry for both axes, and the weight
// needs the rank of the input.
const deconv_case kDeconvCases[] = {
    // 2 * (3 - 1) + 1 * (3 - 1) - 1 - 1 + 0 + 1 = 5.
    {"stride2", {1, 4, 3, 3}, {6, 4, 3, 3}, {2, 2}, {}, {{1, 1}, {1, 1}}, 0, {1, 6, 5, 5}},
    {"output_padding", {1, 4, 3, 3}, {6, 4, 3, 3}, {2, 2}, {1, 0}, {{1, 1}, {1, 1}}, 0, {1, 6, 6, 5}},
    {"no_pairs_means_no_padding", {2, 4, 3, 3}, {6, 4, 3, 3}, {1, 1}, {}, {}, 0, {2, 6, 5, 5}},
    // 0 + 0 + 0 - 1 - 0 + 1 = 0 stays; - 2 - 2 gives -3, no shape.
    {"zero_extent", {1, 4, 1, 1}, {6, 4, 1, 1}, {1, 1}, {}, {{1, 0}, {0, 1}}, 0, {1, 6, 0, 0}},
    {"negative_extent", {1, 4, 1, 1}, {6, 4, 1, 1}, {1, 1}, {}, {{2, 2}, {0, 0}}, 5, {}},
    {"short_stride", {1, 4, 3, 3}, {6, 4, 3, 3}, {2}, {}, {}, 5, {}},
    {"short_output_padding", {1, 4, 3, 3}, {6, 4, 3, 3}, {1, 1}, {0}, {}, 5, {}},
    {"short_pairs", {1, 4, 3, 3}, {6, 4, 3, 3}, {1, 1}, {}, {{0, 0}}, 5, {}},
    {"weight_of_lower_rank", {1, 4, 3, 3}, {6, 4, 3}, {1, 1}, {}, {}, 5, {}},
};

class SuperDeconvShape : public ::testing::TestWithParam<deconv_case> {};
void PrintTo(const deconv_case& c, std::ostream* os) { *os << c.name; }

TEST_P(SuperDeconvShape, OutputShapeOrStatus) {
    const deconv_case& c = GetParam();
    fused_deconv_fixture f(c.input, c.weight);
    f.rec().stride() = c.stride;
    f.rec().output_padding() = c.output_padding;
    f.rec().padding().pads = c.pads;
    bool changed = false;
    ASSERT_EQ(f.node->infer_shape(changed), c.status);
    EXPECT_EQ(f.output->valid_shape(), c.status == 0);
    // Every row starts with an unknown output, so a success has to report a change and a failure
    // must not.
    EXPECT_EQ(changed, c.status == 0);
    if (c.status == 0) {
        EXPECT_EQ(f.output->shape(), c.output);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SuperDeconvShape, ::testing::ValuesIn(kDeconvCases), zun_test_row_name());

TEST(SuperDeconvShapeStatus, ReadinessRecordAndKnownOutput) {
    {
        fused_deconv_fixture f({1, 4, 3, 3}, {6, 4, 3, 3});
        f.input->valid_shape() = false;
        bool changed = true;
        EXPECT_EQ(f.node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
        EXPECT_FALSE(changed);
        // Filling in the empty lists waits until the shapes are ready. A call that comes too early
        // leaves the record as it was, so it can be repeated later.
        EXPECT_TRUE(f.rec().stride().empty());
    }
    {
        // A fused convolution record is not a fused transposed-convolution one.
        fused_deconv_fixture f({1, 4, 3, 3}, {6, 4, 3, 3});
        // The deconvolution class derives from the fused convolution node, yet its shape rule
        // insists on its own record type, the one that has the output padding.
        f.node->set_properties(new zun_nn_super_conv_properties());
        bool changed = true;
        EXPECT_EQ(f.node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
    {
        node_ptr node = make_default_op_node(FUSED_DECONV);
        attach_empty_input(*node, 0, {1, 4, 3, 3});
        attach_unknown_output(*node);
        bool changed = true;
        // A required tensor that isn't attached is an error, whereas an attached one with an
        // unknown shape is merely not ready.
        EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // no weight
    }
    {
        fused_deconv_fixture f({1, 4, 3, 3}, {6, 4, 3, 3});
        // The shape {7} can't come from this operator. That it survives shows that a valid output
        // is taken as given and is neither recomputed nor checked.
        f.output->shape() = {7};
        f.output->valid_shape() = true;
        bool changed = true;
        EXPECT_EQ(f.node->infer_shape(changed), ZUN_NN_SUCCESS);
        EXPECT_FALSE(changed);
        EXPECT_EQ(f.output->shape(), shape_t{7});
    }
    {
        // The fused pooling of the post-processing is not applied here.
        fused_deconv_fixture f({1, 4, 3, 3}, {6, 4, 3, 3});
        post(*f.node).set_fused_pooling_type(MAXPOOL);
        post(*f.node).set_fused_pooling_shape({2, 2});
        bool changed = false;
        ASSERT_EQ(f.node->infer_shape(changed), ZUN_NN_SUCCESS);
        // With a stride of 1 and no padding each axis gives 2 + 2 + 1 = 5. Applying the 2x2
        // factors as the fused convolution does would give 2x2.
        EXPECT_EQ(f.output->shape(), (shape_t{1, 6, 5, 5}));
    }
}

TEST(SuperDeconvFold, IsTheFusedConvolutions) {
    fused_deconv_fixture f({1, 4, 3, 3}, {6, 4, 3, 3});
    bool done = true;
    // The input and the weight have shapes but no values. The status is the one the fused
    // convolution gives, and the true put into the flag beforehand must be cleared.
    EXPECT_EQ(f.node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
}

// ---- fused GEMM, element-wise and pooling ------------------------------------

TEST(SuperGemm, ShapeDimensionMappingAndFoldAreTheGemms) {
    node_ptr node = make_default_op_node(FUSED_GEMM);
    // A = [[1, 2, 3], [4, 5, 6]], B = [[1, 0], [0, 1], [1, 1]]: A.B = [[4, 5], [10, 11]].
    attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {3, 2}, {1, 0, 0, 1, 1, 1}));
    zun_nn_tensor* y = attach_unknown_output(*node);
    for (int port : {0, 1, 3}) {
        // Op port 3 is the output here as well, and the bias at 2 isn't attached. The order has
        // two entries because the matrices have rank 2.
        annotate(*node, port, {0, 1});
    }
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(y->shape(), (shape_t{2, 2}));
    y->storage().layout.set_default(2);  // as the rectification pass does

    // The GEMM mapping reads a transposed A across.
    record<zun_nn_super_gemm_properties>(*node).transA() = true;
    // A is 2x3. With transA set, logical dimension 0 is read from tensor dimension 1, giving 3,
    // and logical dimension 1 from tensor dimension 0, giving 2.
    EXPECT_EQ(node->get_dim(0, 0), 3);
    EXPECT_EQ(node->get_dim(0, 1), 2);
    // This must be undone before the fold: a transposed A is 3x2, and its 2 columns wouldn't match
    // the 3 rows of B.
    record<zun_nn_super_gemm_properties>(*node).transA() = false;

    record<zun_nn_super_gemm_properties>(*node).alpha() = 2.0f;
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    // Without a bias the result is alpha times the product: 2 * [[4, 5], [10, 11]]. Among the
    // fused operators tested here, GEMM is the one whose fold really computes a result.
    EXPECT_EQ(zun_test::read_values<float>(*y), (std::vector<float>{8, 10, 20, 22}));
}

TEST(SuperElem, BroadcastShapeAndNoFold) {
    node_ptr node = make_default_op_node(FUSED_ELEM_ADD);
    attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 1}, {1, 2}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, 2, 3}));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    // The shorter shape is aligned at the right, so {3} counts as {1, 3}. Against {2, 1} each 1
    // stretches to the other extent, giving {2, 3}.
    EXPECT_EQ(out->shape(), (shape_t{2, 3}));
    bool done = true;
    // Success with done false means there was nothing to fold, which isn't an error; the fused
    // convolutions answer ZUN_NN_ERR_UNSUPPORTED instead. Callers therefore have to look at done
    // and not at the status alone. No output memory has been set up either, as the null data
    // pointer below shows.
    EXPECT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_FALSE(done);
    EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    EXPECT_EQ(out->storage().data, nullptr);
}

TEST(SuperPool, FusedMaxPoolShapeIsThePoolingShape) {
    for (bool ceil_mode : {false, true}) {
        node_ptr node = make_default_op_node(FUSED_MAXPOOL);
        attach_empty_input(*node, 0, {1, 3, 5, 5});
        zun_nn_tensor* out = attach_unknown_output(*node);
        annotate(*node, 0, kNCHW);
        auto& r = record<zun_nn_super_pool_properties>(*node);
        r.kernel() = {2, 2};
        r.stride() = {2, 2};
        r.dilation() = {1, 1};
        r.padding().pads = {{0, 0}, {0, 0}};
        r.ceil_mode() = ceil_mode;
        bool changed = false;
        ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
        EXPECT_TRUE(changed);
        // The window of 2 with stride 2 over 5 elements gives (5 - 2) / 2 = 1.5 steps. Rounded
        // down that is 1 and so 2 outputs; rounded up it is 2 and so 3 outputs.
        EXPECT_EQ(out->shape(), ceil_mode ? (shape_t{1, 3, 3, 3}) : (shape_t{1, 3, 2, 2}));
    }
}

TEST(SuperPool, ForwardIsThePoolingNodesWhichRefusesFusedOpTypes) {
    for (zun_nn_op_type op : {FUSED_MAXPOOL, FUSED_AVGPOOL}) {
        node_ptr node = make_default_op_node(op);
        attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 1, 2, 2}, {1, 2, 3, 4}));
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 1}));
        annotate(*node, 0, kNCHW);
        auto& r = record<zun_nn_super_pool_properties>(*node);
        // The window is filled in completely and the input holds four values, enough for one
        // output element, so the node is as ready to fold as a plain pooling node would be.
        r.kernel() = {2, 2};
        r.stride() = {2, 2};
        r.dilation() = {1, 1};
        bool done = true;
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(done);
        EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    }
}

// ---- graph file -------------------------------------------------------------

TEST(SuperRecordGraphFile, RoundTripOfEveryFusedRecord) {
    std::vector<zun_nn_node*> nodes;
    for (const record_case& c : kRecords) {
        zun_nn_node* node = zun_test::make_named_op_node(c.name, c.op, -1, -1, ZUN_NN_FLOAT32, {1, 1});
        ASSERT_NE(node, nullptr);
        nodes.push_back(node);
        c.fill_main(*node->properties());
        fill_post(post(*node));
        // The conv activation RELU with no post-processing activation.
        post(*node).set_fused_activation(ZUN_NN_ACT_NONE);
        if (std::string(c.name) == "deconv") {
            // Set to a value other than the default so that the check after reading can show that
            // it was dropped and not simply left unset.
            record<zun_nn_super_deconv_properties>(*node).output_padding() = {1, 1};
        }
    }
    // This goes through a complete graph file, so the records stand one after another. A reader
    // that took too few or too many bytes for one of them would disturb the nodes behind it, which
    // the direct record tests can't show.
    std::unique_ptr<zun_nn_graph> back = zun_test::graph_file_round_trip(nodes);
    ASSERT_NE(back, nullptr);

    for (const record_case& c : kRecords) {
        // The nodes are looked up by the names they were given from the table, so the checks don't
        // depend on the order in which the graph keeps them.
        zun_nn_node* node = back->get_node_by_name(c.name);
        ASSERT_NE(node, nullptr) << c.name;
        EXPECT_EQ(node->op_type(), c.op);
        const zun_nn_postprocess_properties& p = post(*node);
        EXPECT_TRUE(p.get_fused_bn()) << c.name;
        EXPECT_EQ(p.get_fused_pooling_shape(), (shape_t{2, 2})) << c.name;
        EXPECT_EQ(p.get_cu_out_r_shift(), 5) << c.name;
        // Only the fused convolution takes the conv activation over.
        EXPECT_EQ(p.get_fused_activation(), c.op == FUSED_CONVOLUTION ? ZUN_NN_ACT_RELU : ZUN_NN_ACT_NONE) << c.name;
    }
    const auto& deconv = record<zun_nn_super_deconv_properties>(*back->get_node_by_name("deconv"));
    EXPECT_EQ(deconv.kernel(), (std::vector<int>{3, 3}));
    EXPECT_TRUE(deconv.output_padding().empty());  // not stored in the file
    // One value per family that its fill function had set is enough here; the record tests above
    // already compare the main parts byte for byte.
    EXPECT_TRUE(record<zun_nn_super_gemm_properties>(*back->get_node_by_name("gemm")).transA());
    EXPECT_EQ(record<zun_nn_super_elem_properties>(*back->get_node_by_name("elem")).coefficient(),
              std::vector<float>{1.5f});
    EXPECT_TRUE(record<zun_nn_super_pool_properties>(*back->get_node_by_name("pool")).ceil_mode());
}

}  // namespace
