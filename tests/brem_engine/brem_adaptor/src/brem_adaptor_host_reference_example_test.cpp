// The C example of docs/host_reference.md, as a host would run it: it
// compiles, writes the model file serialize hands out, and its model binary
// reads back whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_ixo_dimensions.h"
#include "tests/common/zun_test_ixo_reader.h"

extern "C" int32_t compile_small_cnn(const char* name, uint8_t** binary, uint32_t* size);

namespace {

class HostReferenceExample : public brem_test::sandbox_test {};

TEST_F(HostReferenceExample, CompilesToAModelBinaryTheReaderAccepts) {
    uint8_t* binary = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(compile_small_cnn("small_cnn", &binary, &size), BREM_ADAPTOR_SUCCESS);
    ASSERT_NE(binary, nullptr);
    const std::vector<uint8_t> bytes(binary, binary + size);
    std::free(binary);

    EXPECT_EQ(zun_test_read_file("small_cnn.ixo"), bytes);
    const zun_test_ixo_model model = zun_test_read_ixo(bytes);
    EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    EXPECT_TRUE(zun_test_ixo_dimension_faults(model).empty());
    EXPECT_EQ(model.total, size);
    // Eight operations between input and output; fusion folds the ReLU into
    // the first convolution, so at least five layers remain.
    EXPECT_GE(model.graph_layers, 5u);
    // The graph input keeps the host's shape: [1, 32, 32, 3], 3072 elements.
    ASSERT_FALSE(model.io.empty());
    ASSERT_FALSE(model.io.front().inputs.empty());
    const zun_test_ixo_tensor_shape& input = model.tensors.at(model.io.front().inputs.front());
    uint32_t elements = 1;
    for (uint32_t d = 0; d < input.rank; ++d) elements *= input.dims[d];
    EXPECT_EQ(elements, 3072u);
}

}  // namespace
