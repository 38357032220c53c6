// GEMM and MATMUL nodes: ports, the GEMM dimension mapping, both shape rules,
// folding, and the GEMM record in graph files.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/nodes/zun_nn_node_gemm.h"
#include "ir/nodes/zun_nn_node_matmul.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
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
using zun_test::attach;
using zun_test::attach_input;
using zun_test::attach_unknown_output;
using zun_test::make_default_op_node;

// Sets only the order and leaves the other fields at their defaults, so that annotations built
// here can be compared as whole objects.
zun_nn_shape_annotation annotation(std::vector<int32_t> order) {
    zun_nn_shape_annotation a;
    a.order = std::move(order);
    return a;
}

// Takes an operator port number, not an input index: 0 to 2 are the inputs and 3 is the output. A
// refused annotation is reported here but does not end the calling test.
void annotate(zun_nn_node& node, int op_port, std::vector<int32_t> order) {
    ASSERT_EQ(node.set_shape_annotation(op_port, annotation(std::move(order))), ZUN_NN_SUCCESS);
}

// Returns null when the node has no record or one of another type, so tests that doubt the record
// assert on the pointer before using it.
zun_nn_gemm_properties* gemm_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_gemm_properties*>(node.properties());
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct port_expectation {
    zun_nn_port_type type;
    int index;
    const char* name;
    // Ids are counted separately for inputs and outputs, so the first input and the output both
    // have 0.
    int id;
    bool optional;
};

// The position in this table is also the operator port number, as expect_matrix_ports relies on;
// moving a row changes what is checked.
constexpr port_expectation kMatrixPorts[] = {
    {ZUN_NN_PORT_INPUT, 0, "input", 0, false},
    {ZUN_NN_PORT_INPUT, 1, "weight", 1, false},
    {ZUN_NN_PORT_INPUT, 2, "bias", 2, true},
    {ZUN_NN_PORT_OUTPUT, 0, "output", 0, false},
};

// Shared by GEMM and MATMUL, which have the same ports. It is also run after clone, a second init
// and loading, where ports might be lost or added twice.
void expect_matrix_ports(const zun_nn_node& node) {
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_INPUT), 3);
    EXPECT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), 1);
    for (const port_expectation& e : kMatrixPorts) {
        const zun_nn_port* port = node.get_port(e.type, e.index);
        ASSERT_NE(port, nullptr) << e.name;
        EXPECT_EQ(port->name(), e.name);
        EXPECT_EQ(port->port_id(), e.id) << e.name;
        EXPECT_EQ(port->optional(), e.optional) << e.name;
    }
    // Operator ports 0..3 are A, B, C and Y.
    for (unsigned k = 0; k < 4; ++k) {
        const port_expectation& e = kMatrixPorts[k];
        // Compares addresses: an operator port must be the very port object found by type and
        // index, not an equal one.
        EXPECT_EQ(node.get_op_port(k), node.get_port(e.type, e.index)) << k;
    }
}

// ---------------------------------------------------------------------------
// Construction

TEST(GemmNode, FactoryBuildsPortsOperatorPortsAndDefaultRecord) {
    // The default record makes the node a plain A.B + C: no transposition and both factors 1.
    node_ptr node = make_default_op_node(GEMM);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_gemm*>(node.get()), nullptr);
    EXPECT_EQ(node->type(), OP_NODE);
    EXPECT_EQ(node->op_type(), GEMM);
    expect_matrix_ports(*node);
    zun_nn_gemm_properties* record = gemm_record(*node);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->transA());
    EXPECT_FALSE(record->transB());
    EXPECT_EQ(record->alpha(), 1.0f);
    EXPECT_EQ(record->beta(), 1.0f);
}

// Calling init again must leave three inputs and one output, not six and two, and it discards the
// edited alpha of 3 in favour of the default 1.
TEST(GemmNode, SecondInitReplacesRecordByDefault) {
    node_ptr node = make_default_op_node(GEMM);
    gemm_record(*node)->alpha() = 3.0f;
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    expect_matrix_ports(*node);
    EXPECT_EQ(gemm_record(*node)->alpha(), 1.0f);
}

TEST(MatmulNode, FactoryBuildsPortsAndNoRecord) {
    node_ptr node = make_default_op_node(MATMUL);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_matmul*>(node.get()), nullptr);
    EXPECT_EQ(node->op_type(), MATMUL);
    expect_matrix_ports(*node);
    // MATMUL has no transposition flags or factors, so there is nothing to keep in a record.
    EXPECT_EQ(node->properties(), nullptr);
}

// The values chosen differ from the defaults, so a clone that merely built a fresh node would
// fail.
TEST(GemmNode, CloneKeepsRecordAndAnnotations) {
    node_ptr node = make_default_op_node(GEMM);
    gemm_record(*node)->transB() = true;
    gemm_record(*node)->beta() = 0.25f;
    annotate(*node, 1, {1, 0});
    node_ptr copy(node->clone());
    ASSERT_NE(copy, nullptr);
    expect_matrix_ports(*copy);
    ASSERT_NE(gemm_record(*copy), nullptr);
    // The copy needs a record of its own; with a shared one, editing the clone would change the
    // original.
    EXPECT_NE(gemm_record(*copy), gemm_record(*node));
    EXPECT_TRUE(gemm_record(*copy)->transB());
    EXPECT_EQ(gemm_record(*copy)->beta(), 0.25f);
    EXPECT_EQ(copy->get_shape_annotation(1), annotation({1, 0}));
}

// ---------------------------------------------------------------------------
// GEMM dimension mapping

struct dim_index_case {
    const char* label;
    bool transA;
    bool transB;
    int op_port;
    int logical_dim;
    // Index into the tensor's shape, or -1 when the logical dimension cannot be located.
    int expected;
};

class GemmDimIndex : public ::testing::TestWithParam<dim_index_case> {};
void PrintTo(const dim_index_case& c, std::ostream* os) { *os << c.label; }

// Operator ports 0, 1 and 2 carry [4, 5, 6] tensors; A and B are annotated
// [0, 1, 2] and C [0, 1]: logical dimension 2 is there to show that only the
// two matrix dimensions trade places.
TEST_P(GemmDimIndex, AppliesTranspositionToAAndBOnly) {
    const dim_index_case& c = GetParam();
    node_ptr node = make_default_op_node(GEMM);
    for (int i = 0; i < 3; ++i) {
        attach_input(*node, i, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {4, 5, 6}));
    }
    annotate(*node, 0, {0, 1, 2});
    annotate(*node, 1, {0, 1, 2});
    annotate(*node, 2, {0, 1});
    gemm_record(*node)->transA() = c.transA;
    gemm_record(*node)->transB() = c.transB;
    // The flag first swaps logical dimensions 0 and 1, then the annotation gives the position in
    // the tensor. With transA set, logical 0 becomes 1, and entry 1 of {0, 1, 2} is 1.
    EXPECT_EQ(node->get_dim_index(c.op_port, c.logical_dim), c.expected);
}

// Each flag affects its own operand only, and the bias ignores both. The last three rows expect
// -1: logical dimension 3 lies beyond a three-entry annotation, the output port has no tensor, and
// port -1 does not exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, GemmDimIndex,
    ::testing::Values(dim_index_case{"plain_A_rows", false, false, 0, 0, 0},
                      dim_index_case{"plain_A_cols", false, false, 0, 1, 1},
                      dim_index_case{"transA_rows", true, false, 0, 0, 1},
                      dim_index_case{"transA_cols", true, false, 0, 1, 0},
                      dim_index_case{"transA_third_dim_kept", true, false, 0, 2, 2},
                      dim_index_case{"transA_leaves_B", true, false, 1, 0, 0},
                      dim_index_case{"transB_rows", false, true, 1, 0, 1},
                      dim_index_case{"transB_cols", false, true, 1, 1, 0},
                      dim_index_case{"transB_leaves_A", false, true, 0, 1, 1},
                      dim_index_case{"bias_never_transposed", true, true, 2, 0, 0},
                      dim_index_case{"beyond_annotation", true, false, 0, 3, -1},
                      dim_index_case{"output_without_tensor", false, false, 3, 0, -1},
                      dim_index_case{"negative_port", false, false, -1, 0, -1}),
    zun_test_row_name());

// The swap depends on flags kept in the GEMM record. With a record of another type the lookup
// gives -1 instead of assuming that nothing is transposed.
TEST(GemmNode, DimMappingNeedsAGemmRecord) {
    node_ptr node = make_default_op_node(GEMM);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    annotate(*node, 0, {0, 1});
    // Shows that the lookup works before the record is replaced, so the -1 results below come from
    // the record alone.
    EXPECT_EQ(node->get_dim(0, 0), 2);
    node->set_properties(new zun_nn_axis_properties());
    EXPECT_EQ(node->get_dim_index(0, 0), -1);
    EXPECT_EQ(node->get_dim(0, 0), -1);
}

// With transA set, A of {2, 3} reads as 3 rows by 2 columns.
TEST(GemmNode, GetDimReadsTransposedOperandsAndRangeChecksTheIndex) {
    node_ptr node = make_default_op_node(GEMM);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    attach_input(*node, 2, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {7}));
    annotate(*node, 0, {0, 1});
    annotate(*node, 2, {0, 1});  // index 1 is past the bias's rank
    gemm_record(*node)->transA() = true;
    EXPECT_EQ(node->get_dim(0, 0), 3);
    EXPECT_EQ(node->get_dim(0, 1), 2);
    EXPECT_EQ(node->get_dim(2, 0), 7);
    // The annotation does map logical dimension 1 to index 1, but the bias {7} has rank 1, so the
    // index is checked against the shape before it is used.
    EXPECT_EQ(node->get_dim(2, 1), -1);
    EXPECT_EQ(node->get_dim(1, 0), -1);  // no tensor on B
}

// ---------------------------------------------------------------------------
// GEMM shape rule

struct gemm_shape_case {
    const char* label;
    shape_t a;
    shape_t b;
    bool transA;
    bool transB;
    // Compared directly with infer_shape's return value; 0 is success.
    int status;
    shape_t y;  // checked when status is 0
};

class GemmShape : public ::testing::TestWithParam<gemm_shape_case> {};
void PrintTo(const gemm_shape_case& c, std::ostream* os) { *os << c.label; }

// Rows come from A and columns from B, both found through get_dim's mapping, so a transposed
// operand needs no rule of its own. A, B and Y are annotated because the mapping cannot place an
// extent without an annotation.
TEST_P(GemmShape, InfersMByNThroughTheMapping) {
    const gemm_shape_case& c = GetParam();
    node_ptr node = make_default_op_node(GEMM);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, c.a));
    attach_input(*node, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, c.b));
    zun_nn_tensor* y = attach_unknown_output(*node);
    annotate(*node, 0, {0, 1});
    annotate(*node, 1, {0, 1});
    // Operator port 3 is the output.
    annotate(*node, 3, {0, 1});
    gemm_record(*node)->transA() = c.transA;
    gemm_record(*node)->transB() = c.transB;
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), c.status);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_TRUE(changed);
        EXPECT_TRUE(y->valid_shape());
        EXPECT_EQ(y->shape(), c.y);
    } else {
        EXPECT_FALSE(changed);
        // A refused product must not leave a half-built shape marked as valid.
        EXPECT_FALSE(y->valid_shape());
    }
}

// The first four rows describe the same 2x3 by 3x4 product, so each gives {2, 4}: for example A
// {3, 2} with transA counts as 2x3. In the last row transA makes A 3x2, whose inner extent 2 does
// not match the 3 rows of B, although the same shapes are accepted without the flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, GemmShape,
    ::testing::Values(gemm_shape_case{"plain", {2, 3}, {3, 4}, false, false, 0, {2, 4}},
                      gemm_shape_case{"transA", {3, 2}, {3, 4}, true, false, 0, {2, 4}},
                      gemm_shape_case{"transB", {2, 3}, {4, 3}, false, true, 0, {2, 4}},
                      gemm_shape_case{"both", {3, 2}, {4, 3}, true, true, 0, {2, 4}},
                      gemm_shape_case{"inner_mismatch", {2, 3}, {4, 5}, false, false, 5, {}},
                      gemm_shape_case{"transA_inner_mismatch", {2, 3}, {3, 4}, true, false, 5, {}}),
    zun_test_row_name());

// Goes through the checks made before any extent is compared: missing inputs, a missing output,
// then an input shape that is not known yet.
TEST(GemmNode, InferShapeStatusesBeforeTheRule) {
    node_ptr node = make_default_op_node(GEMM);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);

    zun_nn_tensor* a = attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    attach_input(*node, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3, 4}));
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // no output yet
    zun_nn_tensor* y = attach_unknown_output(*node);
    a->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(y->valid_shape());

    // A known output is never revised.
    y->shape() = {9, 9};
    // {9, 9} is not the {2, 4} this product would have, so keeping it proves that a known output
    // is not recomputed or compared.
    y->valid_shape() = true;
    a->valid_shape() = true;
    changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(y->shape(), (shape_t{9, 9}));
}

// A bias of rank 2 has its annotation set to {0, 1} whatever it held before. The output is already
// known here, so the reset has to happen before the early return for a known output.
TEST(GemmNode, MatrixBiasGetsIdentityAnnotationOnEveryCall) {
    node_ptr node = make_default_op_node(GEMM);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    attach_input(*node, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3, 4}));
    attach_input(*node, 2, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 4}));
    zun_nn_tensor* y = attach_unknown_output(*node);
    y->shape() = {2, 4};
    y->valid_shape() = true;
    // Starts from the reversed order, so an annotation that was left alone would be noticed.
    annotate(*node, 2, {1, 0});
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(node->get_shape_annotation(2), annotation({0, 1}));
}

// The counterpart of the matrix case: a bias of rank 1 is not given an identity annotation, and
// the {-1} set here must survive inference.
TEST(GemmNode, VectorBiasKeepsItsAnnotation) {
    node_ptr node = make_default_op_node(GEMM);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    attach_input(*node, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3, 4}));
    attach_input(*node, 2, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {4}));
    attach_unknown_output(*node);
    annotate(*node, 0, {0, 1});
    annotate(*node, 1, {0, 1});
    annotate(*node, 2, {-1});
    annotate(*node, 3, {0, 1});
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(node->get_shape_annotation(2), annotation({-1}));
}

TEST(GemmNode, OperandExtentThatCannotBeLocatedIsRefused) {
    // No annotation on A: its extents cannot be found, and -1 is never written.
    node_ptr node = make_default_op_node(GEMM);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    attach_input(*node, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3, 4}));
    zun_nn_tensor* y = attach_unknown_output(*node);
    // B is left without an annotation as well; only the output has one, so the failure comes from
    // the operand side.
    annotate(*node, 3, {0, 1});
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(y->valid_shape());
}

// The operands are fine, but without an annotation on the output neither extent has a place to go,
// so the shape is left as two zeros. The flags are set although the call fails, so a caller has to
// go by the status.
TEST(GemmNode, OutputAnnotationMissingReportsFiveButMarksValid) {
    node_ptr node = make_default_op_node(GEMM);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    attach_input(*node, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3, 4}));
    zun_nn_tensor* y = attach_unknown_output(*node);
    annotate(*node, 0, {0, 1});
    annotate(*node, 1, {0, 1});
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(y->valid_shape());
    EXPECT_EQ(y->shape(), (shape_t{0, 0}));
}

// The product has 2 rows and 4 columns. The order {1, 0} puts the rows at index 1 and the columns
// at index 0, so the stored shape is {4, 2}.
TEST(GemmNode, OutputAnnotationPlacesTheExtents) {
    node_ptr node = make_default_op_node(GEMM);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    attach_input(*node, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3, 4}));
    zun_nn_tensor* y = attach_unknown_output(*node);
    annotate(*node, 0, {0, 1});
    annotate(*node, 1, {0, 1});
    annotate(*node, 3, {1, 0});
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(y->shape(), (shape_t{4, 2}));
}

// ---------------------------------------------------------------------------
// GEMM folding

// A = [[1, 2, 3], [4, 5, 6]], B = [[1, 0], [0, 1], [1, 1]]: A.B = [[4, 5], [10, 11]].
struct gemm_fold_fixture {
    // Built by its member initialiser, so the node exists before the constructor body attaches
    // tensors to it.
    node_ptr node = make_default_op_node(GEMM);
    // A plain pointer to the tensor on the output port, kept so that tests can look at the result
    // after forward.
    zun_nn_tensor* y = nullptr;

    // Sets no annotations and never calls infer_shape: the fold works from the tensors as stored,
    // and the output already has the product's shape {2, 2}.
    gemm_fold_fixture() {
        attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6}));
        attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {3, 2}, {1, 0, 0, 1, 1, 1}));
        zun_test::tensor_ptr out = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 2});
        y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, std::move(out));
    }
};

// Only alpha applies: 2 * [[4, 5], [10, 11]] is [[8, 10], [20, 22]]. A beta of 100 would be
// obvious in the values if it were used.
TEST(GemmNode, FoldWithoutBiasFillsTheOutputOnThePort) {
    gemm_fold_fixture f;
    gemm_record(*f.node)->alpha() = 2.0f;
    gemm_record(*f.node)->beta() = 100.0f;  // not used without a bias
    bool done = false;
    ASSERT_EQ(f.node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    // The result is written into the tensor already on the port, so pointers held elsewhere stay
    // valid.
    EXPECT_EQ(f.node->get_tensor(ZUN_NN_PORT_OUTPUT, 0), f.y);
    EXPECT_TRUE(f.y->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(zun_test::read_values<float>(*f.y), (std::vector<float>{8, 10, 20, 22}));
}

TEST(GemmNode, FoldWithBiasScalesAndBroadcastsIt) {
    gemm_fold_fixture f;
    attach_input(*f.node, 2, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2}));
    gemm_record(*f.node)->alpha() = 2.0f;
    gemm_record(*f.node)->beta() = 0.5f;
    bool done = false;
    ASSERT_EQ(f.node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(f.y->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(zun_test::read_values<float>(*f.y), (std::vector<float>{8.5f, 11, 20.5f, 23}));
    // The bias itself is left as it was.
    EXPECT_EQ(zun_test::read_values<float>(*f.node->get_tensor(ZUN_NN_PORT_INPUT, 2)), (std::vector<float>{1, 2}));
}

// Tries each flag on its own. Shape inference supports transposition, but the fold does not, and
// it must decline instead of computing the product of the operands as stored.
TEST(GemmNode, TransposedOperandsAreNotFolded) {
    for (int which = 0; which < 2; ++which) {
        gemm_fold_fixture f;
        (which == 0 ? gemm_record(*f.node)->transA() : gemm_record(*f.node)->transB()) = true;
        bool done = true;
        ::testing::internal::CaptureStdout();
        // An EXPECT and not an ASSERT, because leaving the test here would skip the call below
        // that ends the capture of standard output.
        EXPECT_EQ(f.node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("forward : transA and transB have not yet been implemented!"), std::string::npos) << log;
        EXPECT_FALSE(done);
        EXPECT_FALSE(f.y->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT);
    }
}

// Two separate preconditions: a record of the right type, tested with all tensors in place, and
// tensors on the ports, tested with the default record in place.
TEST(GemmNode, FoldNeedsTensorsAndAGemmRecord) {
    gemm_fold_fixture f;
    f.node->set_properties(new zun_nn_axis_properties());
    bool done = true;
    EXPECT_EQ(f.node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);

    node_ptr bare = make_default_op_node(GEMM);
    EXPECT_EQ(bare->forward(done), ZUN_NN_ERR_INVALID);
}

// The product 2 * 3 = 6 fits in INT8, so the refusal is about the element type and not about the
// value.
TEST(GemmNode, IntegerOperandsAreNotFolded) {
    node_ptr node = make_default_op_node(GEMM);
    attach_input(*node, 0, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {1, 1}, {2}));
    attach_input(*node, 1, zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {1, 1}, {3}));
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_INT8, {1, 1}));
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_FALSE(y->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT);
}

TEST(GemmNode, OutputShapeThatCannotTakeTheProductIsRefused) {
    // The product is [2, 2]; an output of [4] cannot receive it.
    gemm_fold_fixture f;
    // {4} holds as many elements as {2, 2}, so the refusal cannot rest on the element count alone.
    f.y->shape() = {4};
    bool done = true;
    // Accepts any failure status; what matters is that the output is not marked constant.
    EXPECT_NE(f.node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_FALSE(done);
    EXPECT_FALSE(f.y->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT);
}

// ---------------------------------------------------------------------------
// MATMUL shape rule

struct matmul_shape_case {
    const char* label;
    shape_t a;
    shape_t b;
    std::vector<int32_t> ann_a;  // annotations of A, B and Y (empty: none)
    std::vector<int32_t> ann_b;
    std::vector<int32_t> ann_y;
    int status;
    shape_t y;  // checked when the output is valid
    // Kept apart from status, because one row fails and still marks the output valid. It is also
    // the expected value of changed.
    bool valid;
};

class MatmulShape : public ::testing::TestWithParam<matmul_shape_case> {};
void PrintTo(const matmul_shape_case& c, std::ostream* os) { *os << c.label; }

// Unlike GEMM, MATMUL accepts vectors and leading batch dimensions, so the annotations say which
// two dimensions of each tensor form the matrix.
TEST_P(MatmulShape, FollowsTheBroadcastRules) {
    const matmul_shape_case& c = GetParam();
    node_ptr node = make_default_op_node(MATMUL);
    attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, c.a));
    attach_input(*node, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, c.b));
    zun_nn_tensor* y = attach_unknown_output(*node);
    // An empty list in the table means that annotate is not called, so the node keeps whatever
    // annotation it was built with.
    if (!c.ann_a.empty()) annotate(*node, 0, c.ann_a);
    if (!c.ann_b.empty()) annotate(*node, 1, c.ann_b);
    if (!c.ann_y.empty()) annotate(*node, 3, c.ann_y);
    bool changed = !c.valid;
    EXPECT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.valid);
    EXPECT_EQ(y->valid_shape(), c.valid);
    if (c.valid) {
        EXPECT_EQ(y->shape(), c.y);
    }
}

// A vector operand loses its only dimension, so {3} by {2, 3, 4} gives {2, 4} and two vectors give
// rank 0; those rows need no annotations. In batched_leading the matrices are 4x3 and 3x6, and the
// batch parts {2, 1} and {5}, aligned at the right, combine to {2, 5}. Batch extents 2 and 7 are
// accepted and give 7, whereas inner extents that differ are refused, as are operands of rank 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatmulShape,
    ::testing::Values(
        matmul_shape_case{"vector_by_batched", {3}, {2, 3, 4}, {}, {}, {}, 0, {2, 4}, true},
        matmul_shape_case{"vector_by_matrix", {3}, {3, 4}, {}, {}, {}, 0, {4}, true},
        matmul_shape_case{"matrix_by_vector", {5, 3}, {3}, {}, {}, {}, 0, {5}, true},
        matmul_shape_case{"vector_by_vector", {3}, {3}, {}, {}, {}, 0, {}, true},
        matmul_shape_case{"matrices", {4, 3}, {3, 6}, {0, 1}, {0, 1}, {0, 1}, 0, {4, 6}, true},
        matmul_shape_case{"batched_leading", {2, 1, 4, 3}, {5, 3, 6}, {2, 3}, {1, 2}, {2, 3}, 0, {2, 5, 4, 6}, true},
        matmul_shape_case{"batch_sizes_not_compared", {2, 4, 3}, {7, 3, 6}, {1, 2}, {1, 2}, {1, 2}, 0, {7, 4, 6},
                          true},
        // Rows of 3 against columns of 5: refused, the output stays unknown.
        matmul_shape_case{"inner_sizes_refused", {4, 3}, {5, 6}, {0, 1}, {0, 1}, {0, 1}, 5, {}, false},
        matmul_shape_case{"rank_zero_a", {}, {3, 4}, {}, {}, {}, 5, {}, false},
        matmul_shape_case{"rank_zero_b", {3, 4}, {}, {}, {}, {}, 5, {}, false},
        matmul_shape_case{"output_annotation_missing", {4, 3}, {3, 6}, {0, 1}, {0, 1}, {}, 5, {0, 0}, true},
        matmul_shape_case{"operand_annotation_missing", {4, 3}, {3, 6}, {}, {0, 1}, {0, 1}, 5, {}, false}),
    zun_test_row_name());

TEST(MatmulNode, InferShapeStatusesBeforeTheRule) {
    node_ptr node = make_default_op_node(MATMUL);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    zun_nn_tensor* a = attach_input(*node, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3}));
    attach_input(*node, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3}));
    zun_nn_tensor* y = attach_unknown_output(*node);
    a->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(y->valid_shape());
    // Two vectors would give an output of rank 0, so keeping {1} shows that a known output shape
    // is left alone.
    y->shape() = {1};
    y->valid_shape() = true;
    changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(y->shape(), (shape_t{1}));
}

// ---------------------------------------------------------------------------
// MATMUL folding

TEST(MatmulNode, FoldWithoutBias) {
    // Each output element is a row of A times a column of B: the first is 1*1 + 2*0 + 3*1 = 4 and
    // the last 4*0 + 5*1 + 6*1 = 11.
    node_ptr node = make_default_op_node(MATMUL);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6}));
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {3, 2}, {1, 0, 0, 1, 1, 1}));
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(y->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(zun_test::read_values<float>(*y), (std::vector<float>{4, 5, 10, 11}));
}

// MATMUL has no factors, so the bias is added unscaled to each row: 4 - 4 = 0, 5 + 0.5 = 5.5, 10 -
// 4 = 6 and 11 + 0.5 = 11.5.
TEST(MatmulNode, FoldAddsTheBroadcastBias) {
    node_ptr node = make_default_op_node(MATMUL);
    attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6}));
    attach_input(*node, 1, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {3, 2}, {1, 0, 0, 1, 1, 1}));
    attach_input(*node, 2, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {-4, 0.5f}));
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 2}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(y->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(zun_test::read_values<float>(*y), (std::vector<float>{0, 5.5f, 6, 11.5f}));
}

// Folding accepts less than shape inference does: {3} by a matrix has a valid output shape, yet
// the kernel refuses it. The two statuses differ, which shows that forward passes on the kernel's
// own answer.
TEST(MatmulNode, KernelRefusalsPassThroughAndLeaveTheOutputNotConstant) {
    struct refusal {
        const char* label;
        zun_nn_data_type type;
        shape_t a;
        shape_t b;
        int status;
    };
    const refusal cases[] = {
        {"vector operand", ZUN_NN_FLOAT32, {3}, {3, 2}, ZUN_NN_ERR_INVALID},
        {"integer operands", ZUN_NN_INT32, {1, 3}, {3, 2}, ZUN_NN_ERR_UNSUPPORTED},
    };
    for (const refusal& c : cases) {
        node_ptr node = make_default_op_node(MATMUL);
        attach_input(*node, 0, zun_test::make_tensor(c.type, c.a));
        attach_input(*node, 1, zun_test::make_tensor(c.type, c.b));
        zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(c.type, {1, 2}));
        bool done = true;
        EXPECT_EQ(node->forward(done), c.status) << c.label;
        EXPECT_FALSE(done) << c.label;
        EXPECT_FALSE(y->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT) << c.label;
    }
    // With no tensors on its ports the node fails before there is anything to multiply.
    node_ptr bare = make_default_op_node(MATMUL);
    bool done = true;
    EXPECT_EQ(bare->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
}

// ---------------------------------------------------------------------------
// GEMM record in graph files

// transA 1, transB 0, alpha 0.5 (0x3F000000), beta -2.0 (0xC0000000).
const std::vector<uint8_t> kGemmRecordBytes = {0x01, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0xC0};

// The flags differ from each other, and so do the two factors, so fields stored in the wrong order
// would be caught. transB keeps its default of false.
zun_nn_gemm_properties example_gemm_record() {
    zun_nn_gemm_properties r;
    r.transA() = true;
    r.alpha() = 0.5f;
    r.beta() = -2.0f;
    return r;
}

// Exact comparison is right here, because 0.5 and -2.0 have exact binary forms and pass through
// the file format unchanged.
void expect_example(const zun_nn_gemm_properties& r) {
    EXPECT_TRUE(r.transA());
    EXPECT_FALSE(r.transB());
    EXPECT_EQ(r.alpha(), 0.5f);
    EXPECT_EQ(r.beta(), -2.0f);
}

// Ten bytes: one for each flag, then four for each float with the lowest byte first, so 0x3F000000
// appears as 00 00 00 3F. Files already written depend on this layout.
TEST(GemmProperties, WritesTheExactLayout) {
    zun_nn_gemm_properties r = example_gemm_record();
    std::ostringstream out;
    ASSERT_EQ(r.serialize(out), ZUN_NN_SUCCESS);
    EXPECT_EQ(bytes_of(out.str()), kGemmRecordBytes);
}

// The version passed in must make no difference to this record.
TEST(GemmProperties, ReadsTheSameLayoutInEveryVersion) {
    const std::string bytes(kGemmRecordBytes.begin(), kGemmRecordBytes.end());
    for (unsigned version : {200u, 203u, 206u}) {
        std::istringstream in(bytes);
        zun_nn_gemm_properties r;
        ASSERT_EQ(r.deserialize(in, version), ZUN_NN_SUCCESS) << version;
        expect_example(r);
        // The reader must stop exactly after the tenth byte; otherwise whatever follows the record
        // in a file would be read from the wrong place.
        EXPECT_EQ(in.tellg(), static_cast<std::streampos>(kGemmRecordBytes.size())) << version;
    }
}

// Six bytes hold both flags and alpha, so the stream ends where beta should begin, and the missing
// field must be reported instead of keeping its default.
TEST(GemmProperties, ShortStreamIsAStreamFailure) {
    std::istringstream in(std::string(kGemmRecordBytes.begin(), kGemmRecordBytes.begin() + 6));
    zun_nn_gemm_properties r;
    EXPECT_EQ(r.deserialize(in, 206), ZUN_NN_ERR_IO);
}

TEST(GemmProperties, CloneCopiesEveryField) {
    zun_nn_gemm_properties r = example_gemm_record();
    // clone returns a base pointer that the caller owns, hence the unique_ptr and the cast before
    // the fields can be compared.
    std::unique_ptr<zun_nn_properties> copy(r.clone());
    auto* g = dynamic_cast<zun_nn_gemm_properties*>(copy.get());
    ASSERT_NE(g, nullptr);
    expect_example(*g);
}

TEST(GemmProperties, NodeRecordRoundTripRecreatesTheNode) {
    node_ptr node = make_default_op_node(GEMM);
    node->name() = "gemm";
    *gemm_record(*node) = example_gemm_record();
    std::stringstream stream;
    ASSERT_EQ(node->serialize(stream), ZUN_NN_SUCCESS);
    // The receiving node starts with default values, which differ from the example in transA,
    // alpha and beta, so a match proves that they were loaded.
    node_ptr back = make_default_op_node(GEMM);
    ASSERT_EQ(back->deserialize(stream, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(back->name(), "gemm");
    // Loading into a node that already has its ports must not add a second set.
    expect_matrix_ports(*back);
    ASSERT_NE(gemm_record(*back), nullptr);
    expect_example(*gemm_record(*back));
}

// Puts a node with a record before one without, so that the file has to keep the two apart when it
// is read back.
TEST(GemmProperties, GraphFileRoundTrip) {
    zun_nn_node* gemm = zun_test::make_named_op_node("gemm", GEMM, -1, -1, ZUN_NN_FLOAT32, {2, 2});
    ASSERT_NE(gemm, nullptr);
    *gemm_record(*gemm) = example_gemm_record();
    // The node pointers are handed over here and not used again; all checks below look nodes up by
    // name in the loaded graph.
    std::unique_ptr<zun_nn_graph> back = zun_test::graph_file_round_trip(
        {gemm, zun_test::make_named_op_node("matmul", MATMUL, -1, -1, ZUN_NN_FLOAT32, {2, 2})});
    ASSERT_NE(back, nullptr);

    zun_nn_node* gemm_back = back->get_node_by_name("gemm");
    ASSERT_NE(gemm_back, nullptr);
    ASSERT_NE(gemm_record(*gemm_back), nullptr);
    expect_example(*gemm_record(*gemm_back));
    zun_nn_node* matmul_back = back->get_node_by_name("matmul");
    ASSERT_NE(matmul_back, nullptr);
    EXPECT_EQ(matmul_back->op_type(), MATMUL);
    // The matmul node must not pick up a record from the gemm node stored with it.
    EXPECT_EQ(matmul_back->properties(), nullptr);
}

}  // namespace
