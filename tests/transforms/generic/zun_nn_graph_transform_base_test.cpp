/*
 * Exercises the common base of the graph transforms through a stub that reports success and
 * touches nothing. One group of tests covers the state a transform carries: name, description,
 * enabled flag and compiler pointer. The other covers the lookup of a node in a matched sub graph
 * by position and op type, which yields null instead of failing when nothing fits.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "tests/common/zun_nn_test_node.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

namespace {

// The smallest concrete transform: fixed name, a description, never changes
// the graph.
class noop_transform : public zun_nn_graph_transform_base {
public:
    // The base constructor takes just the factory and the name; description and enabled flag are
    // set in the body, once the base exists.
    explicit noop_transform(zun_nn_factory& factory, bool enabled = true)
        : zun_nn_graph_transform_base(factory, "fold slice + pad") {
        mInfo = "fold slices and pads that cancel each other out";
        mEnabled = enabled;
    }
    int transform(zun_nn_graph_base&, zun_nn_graph_matcher&, bool&) override { return ZUN_NN_SUCCESS; }
    // Opens the base's compiler() to the tests.
    zun_nn_compiler_internal* stored_compiler() const { return compiler(); }
};

zun_nn_factory& factory() { return *zun_nn_factory::get(); }

TEST(GraphTransformBaseTest, NewTransformKeepsNameDescriptionAndIsEnabled) {
    noop_transform t(factory());
    EXPECT_EQ(t.name(), "fold slice + pad");
    EXPECT_EQ(t.info(), "fold slices and pads that cancel each other out");
    EXPECT_TRUE(t.is_enabled());
    EXPECT_EQ(t.stored_compiler(), nullptr);
}

TEST(GraphTransformBaseTest, ConstructorMayLeaveItDisabledAndEnableTurnsItOn) {
    noop_transform t(factory(), false);
    EXPECT_FALSE(t.is_enabled());
    // The flag can be flipped at any time after construction, in both directions, whatever the
    // constructor chose.
    t.enable_transform(true);
    EXPECT_TRUE(t.is_enabled());
    t.enable_transform(false);
    EXPECT_FALSE(t.is_enabled());
}

TEST(GraphTransformBaseTest, SetCompilerInternalAcceptsNull) {
    noop_transform t(factory());
    EXPECT_EQ(t.set_compiler_internal(nullptr), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.stored_compiler(), nullptr);
}

TEST(GraphTransformBaseTest, DestroyedThroughTheBase) {
    std::unique_ptr<zun_nn_graph_transform_base> t = std::make_unique<noop_transform>(factory());
    EXPECT_EQ(t->name(), "fold slice + pad");
}

// The sub graph is (conv, null, relu), with the null entry in the middle on purpose. It holds
// plain pointers to the two nodes, which are declared before it and so outlive it.
class SubgraphOpNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        conv_.init();
        relu_.init();
        sub_.add(&conv_);
        sub_.add(nullptr);
        sub_.add(&relu_);
    }
    zun_nn_test_node conv_{OP_NODE, CONV2D, 1, 1};
    zun_nn_test_node relu_{OP_NODE, RELU, 1, 1};
    zun_nn_sub_graph sub_;
    noop_transform t_{factory()};
};

TEST_F(SubgraphOpNodeTest, PicksByPositionAndOpType) {
    struct row {
        int index;
        int op_type;
        zun_nn_node* expected;
        const char* what;
    };
    // An op type of -1 accepts any node. With three entries the valid indices are 0 to 2, so 3 and
    // -1 lie just outside on either side.
    const row rows[] = {
        {0, -1, &conv_, "any op type"},
        {0, CONV2D, &conv_, "matching op type"},
        {0, RELU, nullptr, "other op type"},
        {1, -1, nullptr, "null entry"},
        {2, RELU, &relu_, "the root, last"},
        {3, -1, nullptr, "index equal to the size"},
        {-1, -1, nullptr, "negative index"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(t_.subgraph_op_node(sub_, r.index, r.op_type), r.expected) << r.what;
    }
}

}  // namespace
