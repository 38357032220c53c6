// Networks the compile and call-sequence fuzzers of the C API found mishandled,
// built as a host builds them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;

// The search's limit is about four seconds of an optimised build; a
// sanitizer build on a loaded machine took 40 seconds for the whole compile
// (and was ten times that before).
constexpr double kSecondsAllowed = 120;

class FuzzFindings : public brem_test::graph_test {
protected:
    host_tensor activation(brem_test::dims_t dims) {
        const uint32_t id = ++mId;
        host_tensor t(id, "t" + std::to_string(id), BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
        t.per_tensor(0.05f, 0, 8);
        return t;
    }
    // `count` 1 x 1 filters over `channels`: values cycle -3 .. 3.
    host_tensor filters(uint32_t channels, uint32_t count) {
        const uint32_t id = ++mId;
        host_tensor t(id, "c" + std::to_string(id), BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, channels, count});
        std::vector<int8_t> values(channels * count);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
        t.constant(values).per_tensor(0.01f, 0, 8);
        return t;
    }
    int32_t add_all() {
        for (host_op& op : mOps) {
            const int32_t status = add(op);
            if (status != BREM_ADAPTOR_SUCCESS) {
                return status;
            }
        }
        return BremAdaptor_graph_generate(mGraph);
    }

    uint32_t mId = 0;
    std::vector<host_op> mOps;
};

// Input 3 x 4 x 3; two transposes of it, two softmaxes of the first, an
// average pool and a ReLU of the second softmax, then 22 convolutions of
// eight 1 x 1 filters in a chain; the second transpose, the first softmax,
// the pool and the last convolution are the graph's outputs. No packing
// order of its scratch pool reaches the pool's lower bound, so only the
// search clock ends the random orders. They were counted at R x R units
// each (R the pool's rectangles), a small fraction of what a trial costs at
// the clock rate's calibration size (1,000 units a rectangle): the search of
// a pool like this one (83 rectangles) ran 168,385 orders, twelve times its
// limit, minutes in a sanitizer build; it now runs 13,976.
TEST_F(FuzzFindings, SmallPoolSearchStaysWithinItsLimit) {
    const host_tensor input = activation({1, 3, 4, 3});
    mOps.push_back(brem_test::graph_input(input));
    const host_tensor first = activation({1, 3, 3, 4});
    const host_tensor second = activation({1, 4, 3, 3});
    mOps.push_back(host_op(BREM_ADAPTOR_OP_TRANSPOSE, "first")
                       .input(input)
                       .output(first)
                       .property(brem_test::int_property(0, {0, 3, 1, 2})));
    mOps.push_back(host_op(BREM_ADAPTOR_OP_TRANSPOSE, "second")
                       .input(input)
                       .output(second)
                       .property(brem_test::int_property(0, {0, 2, 3, 1})));
    std::vector<host_tensor> softmaxes;
    for (const char* name : {"softmax_a", "softmax_b"}) {
        host_tensor out = activation({1, 3, 3, 4});
        out.per_tensor(1.0f / 256, -128, 8);
        mOps.push_back(host_op(BREM_ADAPTOR_OP_SOFTMAX, name)
                           .input(first)
                           .output(out)
                           .property(brem_test::int_property(0, {3}))
                           .property(brem_test::float_property(1, {1.0f})));
        softmaxes.push_back(out);
    }
    const host_tensor pooled = activation({1, 1, 1, 4});
    mOps.push_back(host_op(BREM_ADAPTOR_OP_AVG_POOL, "pool")
                       .input(softmaxes[1])
                       .output(pooled)
                       .property(brem_test::int_property(0, {3, 3}))
                       .property(brem_test::int_property(1, {2, 2}))
                       .property(brem_test::int_property(2, {0, 0, 0, 0})));
    host_tensor chain = activation({1, 3, 3, 4});
    mOps.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", softmaxes[1], chain));
    for (int k = 0; k < 22; ++k) {
        const host_tensor out = activation({1, 3, 3, 8});
        mOps.push_back(host_op(BREM_ADAPTOR_OP_CONV2D, "conv" + std::to_string(k))
                           .input(chain)
                           .input(filters(chain.dims.back(), 8))
                           .output(out)
                           .property(brem_test::int_property(0, {1, 1}))
                           .property(brem_test::int_property(1, {0, 0, 0, 0}))
                           .property(brem_test::int_property(3, {1, 1})));
        chain = out;
    }
    int outputs = 0;
    for (const host_tensor& out : {second, softmaxes[0], pooled, chain}) {
        mOps.push_back(host_op(BREM_ADAPTOR_OP_OUTPUT, "output" + std::to_string(outputs++)).input(out));
    }
    ASSERT_EQ(add_all(), BREM_ADAPTOR_SUCCESS);
    const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
    ASSERT_EQ(BremAdaptor_set_config(mGraph, 1, &version), BREM_ADAPTOR_SUCCESS);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_SUCCESS);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, kSecondsAllowed);
    const zun_test_ixo_model model = zun_test_read_ixo(serialized());
    EXPECT_EQ(model.faults_text(), "");
    EXPECT_EQ(zun_test_ixo_convolution_faults(model), std::vector<std::string>{});
}

}  // namespace
