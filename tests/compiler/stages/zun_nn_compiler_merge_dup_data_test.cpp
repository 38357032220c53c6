/*
 * Exercises a stage that lets equal constants share one copy, in the two modes its second
 * constructor argument selects. With false it works on the graph: readers of a duplicate constant
 * are connected to the first one and the duplicate node goes away. With true the graph stays as it
 * is, and the tensor records held by a mapper are replaced instead, reached through the target of
 * each consumer. Both halves use one 4096-byte weight pattern and change a byte or a property of
 * it to show what prevents a merge. What graph mode has filed stays in the stage until cleanup.
 */
#include "compiler/stages/zun_nn_compiler_merge_dup_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_allocator_linux.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

constexpr size_t kBlock = 4096;

// 4 KB of weights: byte i is i mod 251, so no two 128-byte windows repeat.
std::vector<int8_t> weights() {
    std::vector<int8_t> bytes(kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
        // Values from 128 up wrap to negative in int8_t: byte 200 is stored as -56. The last byte,
        // 4095, is 4095 - 16 * 251 = 79.
        bytes[i] = static_cast<int8_t>(i % 251);
    }
    return bytes;
}

std::vector<int8_t> without_last() {
    std::vector<int8_t> bytes = weights();
    bytes.pop_back();
    return bytes;
}

std::vector<int8_t> changed_at(size_t index) {
    std::vector<int8_t> bytes = weights();
    // The index must be below kBlock. changed_at(4095) turns 79 into 80, and changed_at(200) turns
    // -56 into -55.
    bytes[index] = static_cast<int8_t>(bytes[index] + 1);
    return bytes;
}

const zun_test_tensor_desc kWeight{{1, 4096}, ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true)};

// One constant and what it holds.
struct constant_desc {
    zun_test_tensor_desc desc = kWeight;
    std::vector<int8_t> data = weights();
};

// Op nodes a, b, c, ... (ELEMENTWISE_ADD, input 0 from in, output to their
// own output node), each reading constant k<i> on input 1 for the i-th
// constant; `shared` extra consumers of the last constant follow.
zun_test_graph constants_graph(const std::vector<constant_desc>& constants, int shared = 0) {
    // Consumers get ids from 10, constants from 20 and outputs from 90, which stay apart for up to
    // ten consumers. Names are single letters counted from 'a'.
    std::vector<zun_test_kit_node> nodes{{"in", 0, INPUT_NODE, NOP, kWeight}};
    std::vector<std::vector<std::string>> paths;
    const size_t consumers = constants.size() + static_cast<size_t>(shared);
    for (size_t i = 0; i < consumers; ++i) {
        const std::string name(1, static_cast<char>('a' + i));
        nodes.push_back({name, static_cast<int32_t>(10 + i), OP_NODE, ELEMENTWISE_ADD, kWeight});
        nodes.push_back({"out_" + name, static_cast<int32_t>(90 + i), OUTPUT_NODE});
        paths.push_back({"in", name, "out_" + name});
    }
    zun_test_graph g = zun_test_kit_build(nodes, paths);
    // Constants are added after the build because they carry data and belong on input 1, while the
    // paths filled input 0 from in. The first failure gives up the whole graph and returns an
    // empty one, which callers catch with ASSERT_TRUE.
    for (size_t i = 0; g && i < constants.size(); ++i) {
        const std::string k = "k" + std::to_string(i + 1);
        if (zun_test_add_constant<int8_t>(g, k, static_cast<int32_t>(20 + i), constants[i].desc,
                                          constants[i].data) == nullptr ||
            zun_test_connect(g, k, 0, std::string(1, static_cast<char>('a' + i)), 1) != ZUN_NN_SUCCESS) {
            return zun_test_graph();
        }
    }
    // The extra consumers come after the ones with a constant of their own. With two constants and
    // shared = 1, s = 0 gives the name 'a' + 2 + 0 = c, wired to k2.
    for (int s = 0; g && s < shared; ++s) {
        const std::string k = "k" + std::to_string(constants.size());
        const std::string consumer(1, static_cast<char>('a' + constants.size() + static_cast<size_t>(s)));
        if (zun_test_connect(g, k, 0, consumer, 1) != ZUN_NN_SUCCESS) {
            return zun_test_graph();
        }
    }
    return g;
}

// Follows g[name] without a check, so the node has to exist; read the id before the stage runs, as
// a merge removes the node.
uint32_t tensor_id(const zun_test_graph& g, const std::string& name) {
    return g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id();
}

// The format has to hold exactly two %d, matching the two casts to int, and text longer than 127
// characters is cut.
std::string id_pair(const char* format, uint32_t a, uint32_t b) {
    char text[128];
    std::snprintf(text, sizeof(text), format, static_cast<int>(a), static_cast<int>(b));
    return text;
}

// ---------------------------------------------------------------- graph mode

struct graph_case {
    const char* name;
    constant_desc second;
    bool merged;
    const char* message;  // logged with the two tensor ids (k2's first); null: neither message
};

void PrintTo(const graph_case& c, std::ostream* os) { *os << c.name; }

zun_test_tensor_desc with_quant(zun_nn_quant quant) {
    zun_test_tensor_desc desc = kWeight;
    desc.quant = quant;
    return desc;
}

zun_test_tensor_desc with_shape(zun_nn_tensor_shape shape) {
    zun_test_tensor_desc desc = kWeight;
    desc.shape = shape;
    return desc;
}

zun_test_tensor_desc with_block(int32_t block) {
    zun_test_tensor_desc desc = kWeight;
    desc.layout.channel_block = block;
    return desc;
}

class MergeGraphRows : public ::testing::TestWithParam<graph_case> {};

TEST_P(MergeGraphRows, MergesOnlyEqualConstants) {
    const graph_case& c = GetParam();
    zun_test_graph g = constants_graph({constant_desc(), c.second});
    ASSERT_TRUE(g);
    const uint32_t k1 = tensor_id(g, "k1");
    const uint32_t k2 = tensor_id(g, "k2");
    zun_test_compiler compiler;
    zun_nn_compiler_merge_dup_data stage(compiler, false);
    EXPECT_EQ(stage.name(), "merge_duplicate_params");
    zun_test_log_capture log;
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    const std::string text = log.take();

    // A merge shows as a single changed edge: b's input 1 comes from k1 and not k2. The survivor
    // is the constant met first.
    const std::vector<std::string> edges = {"in:0->a:0", "in:0->b:0", "k1:0->a:1", c.merged ? "k1:0->b:1" : "k2:0->b:1",
                                            "a:0->out_a:0", "b:0->out_b:0"};
    EXPECT_EQ(zun_test_edges(*g.graph), edges);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    EXPECT_EQ(g.graph->get_node_count(CONSTANT_NODE, ZUN_NN_ANY_OP), c.merged ? 1u : 2u);
    // Both messages are looked for in each row, so a merge that also reports a difference fails,
    // and a row with a null message demands silence from both.
    const std::vector<std::string> kinds = {"Found duplicate params %d : %d", "Metadata differences %d : %d"};
    for (const std::string& kind : kinds) {
        const bool expected = c.message != nullptr && kind == c.message;
        EXPECT_EQ(zun_test_lines_with(text, id_pair(kind.c_str(), k2, k1)).size(), expected ? 1u : 0u) << kind;
    }
}

// The metadata message is for equal bytes under another description. In shorter the shape differs
// too, but so does the size, 4095 against 4096, and no message is expected. In other_last_byte the
// first 4095 bytes agree, so a comparison that stopped early would merge two different constants.
INSTANTIATE_TEST_SUITE_P(
    Stage, MergeGraphRows,
    ::testing::Values(
        graph_case{"identical_4k", constant_desc(), true, "Found duplicate params %d : %d"},
        graph_case{"other_quantization",
                   {with_quant(zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, true)), weights()},
                   false,
                   "Metadata differences %d : %d"},
        graph_case{"other_shape", {with_shape({2, 2048}), weights()}, false, "Metadata differences %d : %d"},
        graph_case{"other_channel_block", {with_block(4), weights()}, false, "Metadata differences %d : %d"},
        graph_case{"other_last_byte", {kWeight, changed_at(kBlock - 1)}, false, nullptr},
        graph_case{"other_first_byte", {kWeight, changed_at(0)}, false, nullptr},
        graph_case{"shorter", {with_shape({1, 4095}), without_last()},
                   false, nullptr}),
    zun_test_row_name());

// The extra argument makes c a second reader of k2. Both readers have to be moved before k2 may
// go, or c would be left without its input 1.
TEST(MergeGraph, EveryConsumerOfADuplicateMovesToTheSurvivor) {
    // k1 -> a; k2 -> b and k2 -> c.
    zun_test_graph g = constants_graph({constant_desc(), constant_desc()}, 1);
    ASSERT_TRUE(g);
    zun_test_compiler compiler;
    zun_nn_compiler_merge_dup_data stage(compiler, false);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"in:0->a:0", "in:0->b:0", "in:0->c:0", "k1:0->a:1", "k1:0->b:1",
                                        "k1:0->c:1", "a:0->out_a:0", "b:0->out_b:0", "c:0->out_c:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    EXPECT_EQ(g.graph->get_node_by_name("k2"), nullptr);
}

// k1 and k2 share their first 128 bytes only; k3 equals k2 but finds a
// bucket of two that it does not equal as a whole.
TEST(MergeGraph, AfterACollisionNothingMoreMergesUnderThatHash) {
    // Byte 200 lies past the 128 bytes that are hashed, so k1, k2 and k3 share one hash while k1
    // differs from the other two.
    const std::vector<int8_t> late = changed_at(200);
    zun_test_graph g = constants_graph({constant_desc(), {kWeight, late}, {kWeight, late}});
    ASSERT_TRUE(g);
    zun_test_compiler compiler;
    zun_nn_compiler_merge_dup_data stage(compiler, false);
    zun_test_log_capture log;
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    const std::string text = log.take();
    // Three nodes remain although k2 and k3 are equal: the test holds this limit in place, so a
    // change that merges them would give 2 here. The collision is logged once, not once for each
    // of k2 and k3.
    EXPECT_EQ(g.graph->get_node_count(CONSTANT_NODE, ZUN_NN_ANY_OP), 3u);
    EXPECT_EQ(zun_test_lines_with(text, "Hash collision detected, increase hash buffer size.").size(), 1u);
    EXPECT_EQ(zun_test_lines_with(text, "Found duplicate params").size(), 0u);
}

// The buckets of one compile never reach into the next: the first graph is
// gone before the second is compiled.
TEST(MergeGraph, OneStageOverTwoCompiles) {
    zun_nn_allocator_linux allocator;
    zun_test_compiler compiler([](zun_test_compiler& c) {
        // The compiler owns the stage, so one stage object serves both runs.
        c.append_stage(std::make_unique<zun_nn_compiler_merge_dup_data>(c, false));
        return ZUN_NN_SUCCESS;
    });
    ASSERT_EQ(compiler.init(allocator), ZUN_NN_SUCCESS);
    for (int run = 0; run < 2; ++run) {
        // This graph dies at the end of each round. A bucket kept from round 0 would make round 1
        // compare against freed tensors.
        zun_test_graph g = constants_graph({constant_desc(), constant_desc()});
        ASSERT_TRUE(g);
        zun_test_log_capture quiet;
        EXPECT_EQ(compiler.compile(*g.graph), ZUN_NN_SUCCESS) << run;
        EXPECT_EQ(g.graph->get_node_count(CONSTANT_NODE, ZUN_NN_ANY_OP), 1u) << run;
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "") << run;
    }
}

// Without cleanup in between, the survivor is already filed: it is neither
// compared with nor merged into itself.
TEST(MergeGraph, ASecondRunOnTheSameGraphLeavesItAlone) {
    zun_test_graph g = constants_graph({constant_desc(), constant_desc()});
    ASSERT_TRUE(g);
    zun_test_compiler compiler;
    zun_nn_compiler_merge_dup_data stage(compiler, false);
    // Calling the stage directly, without compiler.compile, is what leaves the buckets filled for
    // the second call.
    ASSERT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(MergeGraph, AConstantWithASizeButNoDataFails) {
    zun_test_graph g = constants_graph({constant_desc()});
    ASSERT_TRUE(g);
    zun_nn_node* bare = zun_test_add_node(g, "bare", 30, CONSTANT_NODE);
    ASSERT_NE(bare, nullptr);
    zun_nn_tensor* tensor = bare->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // These two checks pin the state the test needs: a tensor flagged constant, with no data block
    // yet. Giving it a size then makes it the missing data that fails the stage, and not some
    // other property of the node.
    ASSERT_TRUE(tensor->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT);
    ASSERT_EQ(tensor->storage().data, nullptr);
    tensor->storage().byte_size = 16;
    zun_test_compiler compiler;
    zun_nn_compiler_merge_dup_data stage(compiler, false);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
}

// Equal bytes under another data type are other numbers: b must go on
// reading its own constant. k1 -> a, k2 -> b; both unquantized, shape [1, 4].
struct data_type_case {
    const char* name;
    zun_nn_data_type first;
    zun_nn_data_type second;
    std::vector<int32_t> words;  // the bytes of both constants
    double value_read_by_b;      // element 0 of b's constant, read as its data type
};

void PrintTo(const data_type_case& c, std::ostream* os) { *os << c.name; }

// Element 0 of the tensor, read as the tensor's own data type.
double first_value(const zun_nn_tensor& tensor) {
    const uint8_t* bytes = tensor.storage().data + tensor.storage().byte_offset;
    switch (tensor.get_data_type()) {
        case ZUN_NN_INT8:
            return static_cast<int8_t>(bytes[0]);
        case ZUN_NN_UINT8:
            return bytes[0];
        case ZUN_NN_INT32: {
            int32_t v;
            std::memcpy(&v, bytes, sizeof(v));
            return v;
        }
        case ZUN_NN_FLOAT32: {
            float v;
            std::memcpy(&v, bytes, sizeof(v));
            return v;
        }
        default:
            ADD_FAILURE() << "unexpected data type " << tensor.get_data_type();
            return 0.0;
    }
}

// A constant of `type` holding `words` as raw bytes.
zun_nn_node* add_typed_constant(zun_test_graph& g, const std::string& name, int32_t id, zun_nn_data_type type,
                                const std::vector<int32_t>& words) {
    // The shape is counted in elements so that both types cover the same bytes: one word gives {1,
    // 4} for the one-byte types, and four words give {1, 4} for the four-byte ones.
    const bool wide = type == ZUN_NN_INT32 || type == ZUN_NN_FLOAT32;
    const zun_test_tensor_desc desc{{1, static_cast<int>(wide ? words.size() : words.size() * 4)}, type};
    if (wide) {
        return zun_test_add_constant<int32_t>(g, name, id, desc, words);
    }
    std::vector<int8_t> bytes(words.size() * 4);
    // On a little-endian host 0x030201ff lands as ff 01 02 03, which is why byte 0 is 0xff in the
    // rows below.
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return zun_test_add_constant<int8_t>(g, name, id, desc, bytes);
}

class MergeGraphDataTypes : public ::testing::TestWithParam<data_type_case> {};

TEST_P(MergeGraphDataTypes, ConstantsOfOtherDataTypesStayApart) {
    const data_type_case& c = GetParam();
    zun_test_graph two = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, kWeight},
                                             {"a", 10, OP_NODE, ELEMENTWISE_ADD, kWeight},
                                             {"out_a", 90, OUTPUT_NODE},
                                             {"b", 11, OP_NODE, ELEMENTWISE_ADD, kWeight},
                                             {"out_b", 91, OUTPUT_NODE}},
                                            {{"in", "a", "out_a"}, {"in", "b", "out_b"}});
    ASSERT_TRUE(two);
    ASSERT_NE(add_typed_constant(two, "k1", 20, c.first, c.words), nullptr);
    ASSERT_NE(add_typed_constant(two, "k2", 21, c.second, c.words), nullptr);
    ASSERT_EQ(zun_test_connect(two, "k1", 0, "a", 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(two, "k2", 0, "b", 1), ZUN_NN_SUCCESS);
    zun_test_compiler compiler;
    zun_nn_compiler_merge_dup_data stage(compiler, false);
    zun_test_log_capture log;
    EXPECT_EQ(stage.compile(*two.graph), ZUN_NN_SUCCESS);

    // Looks from b's side and not at k2: after a wrong merge b would read k1's tensor, and its
    // type and value would show it.
    const zun_nn_tensor* read_by_b = two["b"]->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(read_by_b, nullptr);
    // The zeros row rests on this check and the node count, since 0 reads as 0.0 under either
    // type.
    EXPECT_EQ(read_by_b->get_data_type(), c.second);
    EXPECT_EQ(first_value(*read_by_b), c.value_read_by_b);
    EXPECT_EQ(two.graph->get_node_count(CONSTANT_NODE, ZUN_NN_ANY_OP), 2u);
    EXPECT_EQ(zun_test_graph_faults(*two.graph), "");
}

// INT8 and UINT8 come in both orders, so the result cannot hang on which constant is met first.
// After a wrong merge b would get -1 where the row expects 255, or the reverse.
INSTANTIATE_TEST_SUITE_P(
    Stage, MergeGraphDataTypes,
    ::testing::Values(
        data_type_case{"float_and_int32_zeros", ZUN_NN_FLOAT32, ZUN_NN_INT32, {0, 0, 0, 0}, 0.0},
        // Byte 0 is 0xff: -1 as INT8, 255 as UINT8.
        data_type_case{"int8_and_uint8_bytes", ZUN_NN_INT8, ZUN_NN_UINT8, {0x030201ff}, 255.0},
        data_type_case{"uint8_and_int8_bytes", ZUN_NN_UINT8, ZUN_NN_INT8, {0x030201ff}, -1.0}),
    zun_test_row_name());

// ---------------------------------------------------------------- legacy mode

// A record of `bytes` with the given description.
ixo_tensor* make_record(const std::vector<int8_t>& bytes, uint32_t dims_form = IXO_DIMS_FORM_PLAIN,
                        uint32_t flags = IXO_TENSOR_FLAG_CONSTANT, std::vector<uint32_t> dims = {1, 4096}) {
    ixo_tensor* record = ixo_tensor_create();
    if (record == nullptr || !ixo_tensor_alloc_data(*record, static_cast<uint32_t>(bytes.size()))) {
        ixo_tensor_destroy(record);
        return nullptr;
    }
    std::memcpy(record->data, bytes.data(), bytes.size());
    // Size and element width are set by hand to match the copied bytes, and the rest comes from
    // the parameters, so two calls with the same arguments give equal records.
    record->desc->size = static_cast<uint32_t>(bytes.size());
    record->desc->elem_bytes = 1;
    record->dims_form = dims_form;
    record->flags = flags;
    record->rank = static_cast<uint32_t>(dims.size());
    std::copy(dims.begin(), dims.end(), record->dims);
    return record;
}

// The float pipeline's view after lowering: every consumer has a plain
// target, and the weights' records are registered with one mapper.
class MergeLegacy : public ::testing::Test {
protected:
    // Constants k1.. feeding consumers a, b, ... of the given operators.
    void build(const std::vector<zun_nn_op_type>& consumers, int shared = 0) {
        // shared is taken out of the consumers here, whereas constants_graph adds it on top. At
        // least one consumer must keep a constant of its own, since count - 1 is unsigned.
        std::vector<zun_test_kit_node> nodes{{"in", 0, INPUT_NODE, NOP, kWeight}};
        std::vector<std::vector<std::string>> paths;
        for (size_t i = 0; i < consumers.size(); ++i) {
            const std::string name(1, static_cast<char>('a' + i));
            nodes.push_back({name, static_cast<int32_t>(10 + i), OP_NODE, consumers[i], kWeight, 2});
            nodes.push_back({"out_" + name, static_cast<int32_t>(90 + i), OUTPUT_NODE});
            paths.push_back({"in", name, "out_" + name});
        }
        g = zun_test_kit_build(nodes, paths);
        ASSERT_TRUE(g);
        const size_t count = consumers.size() - static_cast<size_t>(shared);
        for (size_t i = 0; i < consumers.size(); ++i) {
            // Consumers past the last constant fall back to it. With two consumers and shared = 1,
            // count is 1: i = 0 gives k1, and i = 1 gives min(1, 0) + 1, which is k1 again.
            const std::string k = "k" + std::to_string(std::min(i, count - 1) + 1);
            if (i < count) {
                ASSERT_NE(zun_test_add_constant<int8_t>(g, k, static_cast<int32_t>(20 + i), kWeight, weights()),
                          nullptr);
            }
            ASSERT_EQ(zun_test_connect(g, k, 0, std::string(1, static_cast<char>('a' + i)), 1), ZUN_NN_SUCCESS);
            auto target = std::make_unique<zun_nn_target_ixo>(*g[std::string(1, static_cast<char>('a' + i))],
                                                              compiler);
            target->set_mapper(&mapper);
            // The lookup gets a plain pointer and targets keeps the owner. Moving the unique_ptr
            // leaves the target at its address, so the pointer stays valid.
            lookup.set(&target->get_node(), target.get());
            targets.push_back(std::move(target));
        }
        compiler.set_target_stage(&lookup);
    }

    const zun_nn_tensor* weight(const std::string& k) const { return g[k]->get_tensor(ZUN_NN_PORT_OUTPUT, 0); }
    ixo_tensor* registered(const std::string& k, ixo_tensor* record) {
        EXPECT_EQ(mapper.add(weight(k), record), ZUN_NN_SUCCESS);
        return record;
    }

    // Members are destroyed in reverse order: stage and targets go before the mapper, compiler and
    // graph they were built on.
    zun_test_graph g;
    zun_test_compiler compiler;
    zun_test_tensor_mapper mapper;
    zun_test_target_lookup lookup;
    std::vector<std::unique_ptr<zun_nn_target_ixo>> targets;
    zun_nn_compiler_merge_dup_data stage{compiler, true};
};

struct legacy_case {
    const char* name;
    // A function and not a record, so a fresh record is made when the test runs and not when the
    // table is set up.
    ixo_tensor* (*second)();  // the record of k2
    bool merged;
};

void PrintTo(const legacy_case& c, std::ostream* os) { *os << c.name; }

class MergeLegacyRows : public MergeLegacy, public ::testing::WithParamInterface<legacy_case> {};

TEST_P(MergeLegacyRows, MergesRecordsOfEqualWeights) {
    const legacy_case& c = GetParam();
    build({CONV2D, FUSED_CONVOLUTION});
    ixo_tensor* first = registered("k1", make_record(weights()));
    ixo_tensor* second = registered("k2", c.second());
    zun_test_log_capture log;
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    const std::string text = log.take();
    EXPECT_EQ(mapper.get_ixo_tensor(weight("k1")), first);
    EXPECT_EQ(mapper.get_ixo_tensor(weight("k2")), c.merged ? first : second);
    EXPECT_EQ(mapper.replace_calls(), c.merged ? 1 : 0);
    const std::string line = "Merging duplicate tensor on node : b with id: " + std::to_string(weight("k2")->id());
    EXPECT_EQ(zun_test_lines_with(text, line).size(), c.merged ? 1u : 0u);
    EXPECT_EQ(stage.get_replaced_tensor(second), nullptr);  // emptied after the run
    EXPECT_EQ(zun_test_edges(*g.graph).size(), 6u);         // the graph stays
}

// The bytes are equal in all rows but other_data_late, where byte 300 goes from 49 to 50. The dims
// rows keep the product at 4096, so it is the shape itself that has to be compared, and {1, 1,
// 4096} differs from {1, 4096} in rank as well.
INSTANTIATE_TEST_SUITE_P(
    Stage, MergeLegacyRows,
    ::testing::Values(legacy_case{"identical", [] { return make_record(weights()); }, true},
                      legacy_case{"other_data_late", [] { return make_record(changed_at(300)); }, false},
                      legacy_case{"other_dims_form",
                                  [] { return make_record(weights(), IXO_DIMS_FORM_CHANNEL_INNERMOST); }, false},
                      legacy_case{"other_flags",
                                  [] {
                                      return make_record(weights(), IXO_DIMS_FORM_PLAIN,
                                                         IXO_TENSOR_FLAG_CONSTANT | IXO_TENSOR_FLAG_INTERLEAVED);
                                  },
                                  false},
                      legacy_case{"other_dims",
                                  [] {
                                      return make_record(weights(), IXO_DIMS_FORM_PLAIN, IXO_TENSOR_FLAG_CONSTANT,
                                                         {2, 2048});
                                  },
                                  false},
                      legacy_case{"other_rank",
                                  [] {
                                      return make_record(weights(), IXO_DIMS_FORM_PLAIN, IXO_TENSOR_FLAG_CONSTANT,
                                                         {1, 1, 4096});
                                  },
                                  false}),
    zun_test_row_name());

// The records are equal, so the operator of b alone keeps k2 from merging.
TEST_F(MergeLegacy, WeightsOfOtherOperatorsAreNotCollected) {
    build({CONV2D, ELEMENTWISE_ADD});
    ixo_tensor* first = registered("k1", make_record(weights()));
    ixo_tensor* second = registered("k2", make_record(weights()));
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(mapper.get_ixo_tensor(weight("k1")), first);
    EXPECT_EQ(mapper.get_ixo_tensor(weight("k2")), second);
}

TEST_F(MergeLegacy, AWeightWithoutRecordIsSkipped) {
    build({GEMM, LSTM});
    // k1 gets no record. The stage notes that and goes on, and k2 then has nothing to be merged
    // with.
    registered("k2", make_record(weights()));
    zun_test_log_capture log;
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    const std::string line = "No iXO tensor name: k1:0 id: " + std::to_string(weight("k1")->id()) + " taret: a, ignore!";
    EXPECT_EQ(zun_test_lines_with(log.take(), line).size(), 1u);
    EXPECT_EQ(mapper.replace_calls(), 0);
}

TEST_F(MergeLegacy, AConstantFeedingTwoNodesFails) {
    build({CONV2D, CONV2D}, 1);  // k1 feeds a and b
    // Unlike graph mode, which moves each reader, this mode returns an error for a constant with
    // two.
    registered("k1", make_record(weights()));
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_UNSUPPORTED);
}

TEST_F(MergeLegacy, AConsumerWithoutTargetFails) {
    build({CONV2D});
    // Overrides the entry build() made. No record is registered either, and yet the result is an
    // error and not a skip, so a missing target counts before a missing record.
    lookup.set(g["a"], nullptr);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
}

TEST_F(MergeLegacy, ARefusedReplacementIsReturned) {
    build({CONV2D, DEPTHWISE_CONV2D});
    registered("k1", make_record(weights()));
    registered("k2", make_record(weights()));
    // The records are equal, so a merge is tried; the mapper's refusal has to come out of compile
    // as an error and not be swallowed.
    mapper.refuse_replaces(true);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
}

TEST_F(MergeLegacy, RecordFiling) {
    // These own the records, while the stage is given plain pointers, which have to stay valid as
    // long as they are filed.
    ixo_tensor_ptr first(make_record(weights()));
    ixo_tensor_ptr second(make_record(weights()));
    ixo_tensor_ptr other(make_record(changed_at(4000)));
    bool is_new = false;
    EXPECT_EQ(stage.add_tensor_to_record(first.get(), is_new), ZUN_NN_SUCCESS);
    EXPECT_TRUE(is_new);
    EXPECT_EQ(stage.add_tensor_to_record(first.get(), is_new), ZUN_NN_SUCCESS);  // filed once
    EXPECT_TRUE(is_new);
    // Differs from first at byte 4000 only, -20 against -21, and so is filed as new.
    EXPECT_EQ(stage.add_tensor_to_record(other.get(), is_new), ZUN_NN_SUCCESS);
    EXPECT_TRUE(is_new);
    // Equal to first, which is found although other was filed in between. The replacement is kept
    // from duplicate to survivor, so the lookup works for second and gives null for first.
    EXPECT_EQ(stage.add_tensor_to_record(second.get(), is_new), ZUN_NN_SUCCESS);
    EXPECT_FALSE(is_new);
    EXPECT_EQ(stage.get_replaced_tensor(second.get()), first.get());
    EXPECT_EQ(stage.get_replaced_tensor(first.get()), nullptr);
    EXPECT_EQ(stage.add_tensor_to_record(second.get(), is_new), ZUN_NN_ERR_INVALID);  // a second replacement

    ixo_tensor_ptr hollow(ixo_tensor_create());  // a size, no data block
    ASSERT_NE(hollow, nullptr);
    // Three bad inputs follow in turn: a size of 16 without data, a record with no description at
    // all, and null.
    hollow->desc->size = 16;
    EXPECT_EQ(stage.add_tensor_to_record(hollow.get(), is_new), ZUN_NN_ERR_INVALID);
    hollow->desc = nullptr;
    EXPECT_EQ(stage.add_tensor_to_record(hollow.get(), is_new), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(stage.add_tensor_to_record(nullptr, is_new), ZUN_NN_ERR_INVALID);

    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.get_replaced_tensor(second.get()), nullptr);
}

}  // namespace
