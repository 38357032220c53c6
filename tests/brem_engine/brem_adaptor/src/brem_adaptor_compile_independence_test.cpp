// A compile depends only on its own graph and configuration: each network,
// compiled through the C API in a handle of its own, gives the same status
// and the same model bytes alone (the factory's tensor ids restarted, as in
// a fresh process) as after 49 small INT8 convolution networks and after the
// other networks of the set, whose compiles move the process-wide ids on.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr uint32_t kEarlierNetworks = 49;

host_tensor int8(uint32_t id, const std::string& name, brem_test::dims_t dims) {
    host_tensor t(id, name, kInt8, std::move(dims));
    t.per_tensor(0.05f, 0, 8);
    return t;
}

// a, b FLOAT32 [1, 1, 1, n] -> ADD -> c; the host's tensor ids from `first`.
std::vector<host_op> float_addition(uint32_t n, uint32_t first = 1) {
    const host_tensor a(first, "a", kFloat, {1, 1, 1, n});
    const host_tensor b(first + 1, "b", kFloat, {1, 1, 1, n});
    const host_tensor c(first + 2, "c", kFloat, {1, 1, 1, n});
    host_op add(BREM_ADAPTOR_OP_ADD, "add_1");
    add.input(a).input(b).output(c);
    return {brem_test::graph_input(a), brem_test::graph_input(b), add, brem_test::graph_output(c)};
}

// x FLOAT32 [1, 4, 4, 8] -> CONVERT -> q INT8; q -> whole slice -> max pool
// 1 x 1 -> p; concatenation of p and q on the channels -> output. The
// host's tensor ids from `first`.
std::vector<host_op> convert_slice_pool_concat(uint32_t first = 1) {
    const host_tensor x(first, "x", kFloat, {1, 4, 4, 8});
    const host_tensor q = int8(first + 1, "q", {1, 4, 4, 8});
    const host_tensor s = int8(first + 2, "s", {1, 4, 4, 8});
    const host_tensor p = int8(first + 3, "p", {1, 4, 4, 8});
    const host_tensor c = int8(first + 4, "c", {1, 4, 4, 16});
    host_op convert = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", x, q);
    convert.property(int_property(0, {0})).property(int_property(1, {0}));
    host_op slice = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_2", q, s);
    slice.property(int_property(0, {0, 1, 1, 0, 4, 1, 0, 4, 1, 0, 8, 1}));
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "pool_3", s, p);
    pool.property(int_property(0, {1, 1})).property(int_property(1, {1, 1}));
    host_op concat(BREM_ADAPTOR_OP_CONCAT, "concat_4");
    concat.input(p).input(q).output(c).property(int_property(0, {3}));
    return {brem_test::graph_input(x), convert, slice, pool, concat, brem_test::graph_output(c)};
}

struct compiled {
    int32_t status = 0;
    std::vector<uint8_t> bytes;
};

struct network_row {
    const char* name;
    std::function<std::vector<host_op>()> make;
    uint32_t version;
    // Layer fusion (key 3) when set; 0 leaves the default.
    uint32_t layer_fusion = 0;
};
void PrintTo(const network_row& row, std::ostream* os) { *os << row.name; }

const network_row kNetworks[] = {
    {"FloatAdd40", [] { return float_addition(40); }, 4},
    {"FloatAdd128", [] { return float_addition(128); }, 4},
    {"ConvertSlicePoolConcat", [] { return convert_slice_pool_concat(); }, 0},
    // Layer fusion 1: a float network through the fixed-point pipeline,
    // where the addition becomes a fused element-wise layer.
    {"FloatAdd128Fused", [] { return float_addition(128); }, 4, 1},
    {"ConvertSlicePoolConcatFused", [] { return convert_slice_pool_concat(); }, 0, 1},
    {"Int8Convolution",
     [] { return brem_test::corrections::channel_aligned_conv(BREM_ADAPTOR_OP_CONV2D, true, 5); }, 4},
};

class CompileIndependence : public refusal_test {
protected:
    compiled compile_alone_in_handle(const network_row& row) {
        fresh();
        compiled out;
        std::vector<BremAdaptor_Config_t> config{{BREM_ADAPTOR_CONFIG_VORN_VERSION, row.version}};
        if (row.layer_fusion != 0) {
            config.push_back({BREM_ADAPTOR_CONFIG_LAYER_FUSION, row.layer_fusion});
        }
        out.status = compile(row.make(), config);
        if (out.status == BREM_ADAPTOR_SUCCESS) {
            out.bytes = serialized();
        }
        return out;
    }
    // The earlier networks: [1, 8, 8, 8] -> 3 x 3 convolution of 1 .. 25
    // filters, weights per channel and per tensor.
    void compile_earlier_networks() {
        for (uint32_t k = 0; k < kEarlierNetworks; ++k) {
            const network_row row{"earlier", [k] {
                                      return brem_test::corrections::channel_aligned_conv(BREM_ADAPTOR_OP_CONV2D,
                                                                                          k % 2 == 0, k / 2 + 1);
                                  },
                                  4};
            compile_alone_in_handle(row);
        }
    }
    static void restart_ids() { ASSERT_EQ(zun_nn_factory::get()->reset_reserved_id(), 0); }
};

TEST_F(CompileIndependence, EachNetworkAloneAndAfterTheOthers) {
    std::vector<compiled> alone;
    for (const network_row& row : kNetworks) {
        restart_ids();
        alone.push_back(compile_alone_in_handle(row));
    }
    restart_ids();
    compile_earlier_networks();
    for (size_t i = 0; i < alone.size(); ++i) {
        const compiled after = compile_alone_in_handle(kNetworks[i]);
        EXPECT_EQ(after.status, alone[i].status) << kNetworks[i].name;
        EXPECT_EQ(after.bytes, alone[i].bytes) << kNetworks[i].name;
    }
}

// The host's tensor ids, moved: the factory's ids stay below them alone
// and, after the earlier networks, pass 1001 (factory-made tensors then sort
// on the other side of the host's); ids at 2^31 and just below 2^32 reach
// the edges of a signed and an unsigned 32-bit id. Each network gives the
// binary it gives with ids from 1, alone and after the earlier networks.
struct moved_ids_row {
    const char* name;
    std::function<std::vector<host_op>(uint32_t)> make;
    uint32_t version;
    uint32_t layer_fusion;
};

const moved_ids_row kMovedIdNetworks[] = {
    {"FloatAdd128", [](uint32_t first) { return float_addition(128, first); }, 4, 0},
    {"FloatAdd128Fused", [](uint32_t first) { return float_addition(128, first); }, 4, 1},
    {"ConvertSlicePoolConcatFused", [](uint32_t first) { return convert_slice_pool_concat(first); }, 0, 1},
};
constexpr uint32_t kFirstIds[] = {1001, 5000, 0x7FFFFFFEu, 0xFFFFFFF0u};

TEST_F(CompileIndependence, HostIdsOfAnyValueGiveTheBinaryOfIdsFromOne) {
    for (const moved_ids_row& row : kMovedIdNetworks) {
        const auto at = [&row](uint32_t first) {
            return network_row{row.name, [&row, first] { return row.make(first); }, row.version, row.layer_fusion};
        };
        restart_ids();
        const compiled reference = compile_alone_in_handle(at(1));
        ASSERT_EQ(reference.status, BREM_ADAPTOR_SUCCESS) << row.name << "\n" << mLog;
        EXPECT_TRUE(zun_test_read_ixo(reference.bytes).faults.empty()) << row.name;
        const auto expect_reference = [&](uint32_t first, const char* when) {
            const compiled moved = compile_alone_in_handle(at(first));
            EXPECT_EQ(moved.status, reference.status) << row.name << " ids from " << first << when;
            EXPECT_EQ(moved.bytes, reference.bytes) << row.name << " ids from " << first << when;
        };
        for (const uint32_t first : kFirstIds) {
            restart_ids();
            expect_reference(first, " alone");
        }
        restart_ids();
        compile_earlier_networks();
        for (const uint32_t first : kFirstIds) {
            expect_reference(first, " after the earlier networks");
        }
    }
}

// Layer fusion 0, the float default: the convert folds into the graph input,
// which takes q's record (INT8 on 0.05). The concatenation joins the pool's
// result and x, both on the output's record, in INT8 as they come: it took
// INT32 only, which retyped graph input x to INT32 and left a
// requantization onto INT32 that no layer writes (the compile was refused).
// Values: x set to one value in every element; q = x / 0.05 rounded,
// clamped to -128 .. 127; the 1 x 1 pool keeps it, so both halves of c hold
// q's value in all 4 x 4 x 16 elements.
TEST_F(CompileIndependence, AConversionFoldedIntoAGraphInputIsConcatenatedOnItsRecord) {
    ASSERT_EQ(compile(convert_slice_pool_concat(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}}), BREM_ADAPTOR_SUCCESS)
        << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    zun_nn_node_list inputs;
    ASSERT_EQ(graph()->get_input_nodes(inputs), ZUN_NN_SUCCESS);
    ASSERT_EQ(inputs.size(), 1u);
    const zun_nn_tensor* x = inputs[0]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->get_data_type(), ZUN_NN_INT8);
    EXPECT_FLOAT_EQ(x->quantization().encoding.scale, 0.05f);
    EXPECT_EQ(x->quantization().encoding.offset, 0);

    struct element {
        double x;
        double c;
    };
    constexpr element kElements[] = {
        {0.123, 0.1},    // 2.46 steps -> 2
        {7.0, 6.35},     // 140 steps saturate at 127
        {-0.33, -0.35},  // -6.6 steps -> -7
    };
    fresh();
    ASSERT_EQ(oracle(convert_slice_pool_concat(), 1, 0), "");
    for (const element& e : kElements) {
        SCOPED_TRACE(e.x);
        expect_staged_outputs(e.x, {{"c", e.c}}, 4 * 4 * 16);
    }
}

}  // namespace
