// The C examples of docs/host_reference.md, as a host would run them: each
// compiles, writes the model file serialize hands out, and its model binary
// reads back whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_ixo_dimensions.h"
#include "tests/common/zun_test_ixo_layer_view.h"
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

// What the page says of an example's last layers: the pool reads
// `pool_reads` elements of data (a layer of its own, the convolution before it
// pooling or not), the fully connected layer of M = `classes` and K = 32 runs
// in software (12 or 10 x 1 x 32 is not above 512 multiplications, and
// neither the reshape before it nor the softmax's addition behind it runs on
// the accelerator, so M is not padded to 16), and the logits on 0.1 (0.1 x
// 2^20 = 104857.6, beyond the softmax's 16-bit input multiplier) reach the
// softmax through two additions.
void expect_classifier_layers(const zun_test_ixo_model& model, uint64_t pool_reads, uint64_t classes) {
    const zun_test_ixo_layer_view view(model);
    const zun_test_ixo_layer_view::layer* pool = view.first(IXO_OP_FUSED_AVGPOOL);
    ASSERT_NE(pool, nullptr);
    const std::vector<uint64_t> reads = view.elements(pool->inputs);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front(), pool_reads);
    const zun_test_ixo_layer_view::layer* gemm = view.first(IXO_OP_FUSED_GEMM);
    ASSERT_NE(gemm, nullptr);
    EXPECT_FALSE(gemm->offloaded);
    ASSERT_EQ(gemm->outputs.size(), 1u);
    EXPECT_EQ(view.elements(gemm->outputs[0]), classes);
    EXPECT_EQ(view.count_of(IXO_OP_FUSED_ELEM_ADD), 2u);
    EXPECT_EQ(view.count_of(IXO_OP_SOFTMAX), 1u);
    // The last accelerator layer writes a 1 x 1 map, whose layouts agree:
    // the one transpose stands behind the graph input.
    EXPECT_EQ(view.count_of(IXO_OP_TRANSPOSE), 1u);
    ASSERT_FALSE(view.layers().empty());
    EXPECT_EQ(view.layers().front().op, IXO_OP_TRANSPOSE);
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
    // The 16 x 16 pool reads the 1 x 1 convolution's output itself, so the
    // convolution pools by 2 x 2 and an 8 x 8 pool reads 8 x 8 x 32.
    expect_classifier_layers(model, 2048, 10);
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
    // The 25 x 5 pool sits behind a RELU (and no axis of it is even): it
    // reads the whole 25 x 5 x 32 map.
    expect_classifier_layers(model, 4000, 12);
}

}  // namespace
