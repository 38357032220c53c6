// The C examples of docs/host_reference.md, as a host would run them: each
// compiles, writes the model file serialize hands out, and its model binary
// reads back whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_ixo_dimensions.h"
#include "tests/common/zun_test_ixo_reader.h"

extern "C" int32_t compile_small_cnn(const char* name, uint8_t** binary, uint32_t* size);
extern "C" int32_t compile_keyword_spotter(const char* name, uint8_t** binary, uint32_t* size);

namespace {

class HostReferenceExample : public brem_test::sandbox_test {};

using compile_function = int32_t (*)(const char*, uint8_t**, uint32_t*);

// Runs an example under `name`: its model binary, which must also be the
// file <name>.ixo, and must read back without fault.
zun_test_ixo_model compiled_example(compile_function compile, const char* name) {
    uint8_t* binary = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(compile(name, &binary, &size), BREM_ADAPTOR_SUCCESS);
    if (binary == nullptr) {
        ADD_FAILURE() << name << ": no model binary";
        return zun_test_ixo_model{};
    }
    const std::vector<uint8_t> bytes(binary, binary + size);
    std::free(binary);
    EXPECT_EQ(zun_test_read_file(std::string(name) + ".ixo"), bytes);
    zun_test_ixo_model model = zun_test_read_ixo(bytes);
    EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    EXPECT_TRUE(zun_test_ixo_dimension_faults(model).empty());
    EXPECT_EQ(model.total, size);
    return model;
}

uint32_t elements(const zun_test_ixo_tensor_shape& shape) {
    uint32_t count = 1;
    for (uint32_t d = 0; d < shape.rank; ++d) count *= shape.dims[d];
    return count;
}

TEST_F(HostReferenceExample, CompilesToAModelBinaryTheReaderAccepts) {
    const zun_test_ixo_model model = compiled_example(compile_small_cnn, "small_cnn");
    // Eight operations between input and output; fusion folds the ReLU into
    // the first convolution, so at least five layers remain.
    EXPECT_GE(model.graph_layers, 5u);
    // The graph input keeps the host's shape: [1, 32, 32, 3], 3072 elements.
    ASSERT_FALSE(model.io.empty());
    ASSERT_FALSE(model.io.front().inputs.empty());
    EXPECT_EQ(elements(model.tensors.at(model.io.front().inputs.front())), 3072u);
}

TEST_F(HostReferenceExample, KeywordSpotterCompilesToAModelBinaryTheReaderAccepts) {
    const zun_test_ixo_model model = compiled_example(compile_keyword_spotter, "keyword_spotter");
    // Eleven operations between input and output; the three ReLUs fold into
    // the convolutions, so at least five layers remain (three convolutions,
    // the fully connected layer and the softmax, the pool fused or not).
    EXPECT_GE(model.graph_layers, 5u);
    // The graph input keeps the host's [1, 49, 10, 1]: 490 elements; the
    // output holds the 12 class scores.
    ASSERT_FALSE(model.io.empty());
    ASSERT_EQ(model.io.front().inputs.size(), 1u);
    ASSERT_EQ(model.io.front().outputs.size(), 1u);
    EXPECT_EQ(elements(model.tensors.at(model.io.front().inputs.front())), 490u);
    EXPECT_EQ(elements(model.tensors.at(model.io.front().outputs.front())), 12u);
}

}  // namespace
