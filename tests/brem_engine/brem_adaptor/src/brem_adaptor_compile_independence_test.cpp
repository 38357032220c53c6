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
// and the float pipeline computes the concatenation in INT32 only; joining
// the pool's INT32 result with the input needs a requantization between two
// INT32 records, which no layer writes. The refusal says so and names the
// host's node, not the stage's.
TEST_F(CompileIndependence, ARequantizationOntoInt32IsRefusedNamingTheHostNodeAndTheWay) {
    ASSERT_EQ(compile(convert_slice_pool_concat(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}}),
              BREM_ADAPTOR_ERROR_COMPILE);
    EXPECT_NE(mLog.find("node concat_4 (CONCAT; compiled as $0 QUANTIZE) refused: the requantization layer writes "
                        "INT8 or INT16 data, and its output x_requant is INT32; compile the network with layer "
                        "fusion 1 (key 3)"),
              std::string::npos)
        << mLog;
}

}  // namespace
