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

// a, b FLOAT32 [1, 1, 1, n] -> ADD -> c.
std::vector<host_op> float_addition(uint32_t n) {
    const host_tensor a(1, "a", kFloat, {1, 1, 1, n});
    const host_tensor b(2, "b", kFloat, {1, 1, 1, n});
    const host_tensor c(3, "c", kFloat, {1, 1, 1, n});
    host_op add(BREM_ADAPTOR_OP_ADD, "add_1");
    add.input(a).input(b).output(c);
    return {brem_test::graph_input(a), brem_test::graph_input(b), add, brem_test::graph_output(c)};
}

// x FLOAT32 [1, 4, 4, 8] -> CONVERT -> q INT8; q -> whole slice -> max pool
// 1 x 1 -> p; concatenation of p and q on the channels -> output.
std::vector<host_op> convert_slice_pool_concat() {
    const host_tensor x(1, "x", kFloat, {1, 4, 4, 8});
    const host_tensor q = int8(2, "q", {1, 4, 4, 8});
    const host_tensor s = int8(3, "s", {1, 4, 4, 8});
    const host_tensor p = int8(4, "p", {1, 4, 4, 8});
    const host_tensor c = int8(5, "c", {1, 4, 4, 16});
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
};
void PrintTo(const network_row& row, std::ostream* os) { *os << row.name; }

const network_row kNetworks[] = {
    {"FloatAdd40", [] { return float_addition(40); }, 4},
    {"FloatAdd128", [] { return float_addition(128); }, 4},
    {"ConvertSlicePoolConcat", convert_slice_pool_concat, 0},
    {"Int8Convolution",
     [] { return brem_test::corrections::channel_aligned_conv(BREM_ADAPTOR_OP_CONV2D, true, 5); }, 4},
};

class CompileIndependence : public refusal_test {
protected:
    compiled compile_alone_in_handle(const network_row& row) {
        fresh();
        compiled out;
        out.status = compile(row.make(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, row.version}});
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

}  // namespace
