// Writes the seed corpus of the random-network harness into the directory
// given: the convolution networks of the C API tests (3 x 3, stride 1,
// padding 1, 2 filters, then a ReLU, on 4 x 4 x 3; INT8 per-tensor, INT8
// per-channel, FLOAT32), their two-convolution form, and one network per
// operation kind on 8 x 8 x 4 (layout: brem_adaptor_compile_fuzz_network.h).

#include <string>
#include <vector>

#include "fuzz/brem_adaptor_compile_fuzz_network.h"
#include "fuzz/fuzz_seed_writer.h"

namespace {

// Conv 3 x 3, stride 1, padding 1, dilation 1, 2 filters, with bias, on the
// newest tensor.
const std::string kConv = {BREM_FUZZ_CONV, 0, 2, 2, 0, 1, 0, 1, 1};
const std::string kRelu = {BREM_FUZZ_RELU, 0};

}  // namespace

int main(int argc, char** argv) {
    std::vector<fuzz_seed> seeds;
    const char* type_names[] = {"int8", "int8_per_channel", "float32"};
    for (char type = 0; type < 3; ++type) {
        // Input 4 x 4 x 3, two operations.
        seeds.emplace_back(std::string("conv_relu_") + type_names[static_cast<int>(type)],
                           std::string{type, 3, 3, 2, 1} + kConv + kRelu);
        seeds.emplace_back(std::string("two_convs_relu_") + type_names[static_cast<int>(type)],
                           std::string{type, 3, 3, 2, 2} + kConv + kConv + kRelu);
    }
    for (char kind = 0; kind < BREM_FUZZ_KIND_COUNT; ++kind) {
        // Input 8 x 8 x 4, one operation with parameter bytes 1, then a ReLU
        // reading it.
        seeds.emplace_back("kind_" + std::to_string(kind),
                           std::string{0, 7, 7, 3, 1, kind, 0, 1, 1, 1, 1, 1, 1, 1} + kRelu);
    }
    // A branch: conv, a second conv on the input, their sum.
    seeds.emplace_back("branch_add", std::string{0, 3, 3, 2, 3} + kConv +
                                         std::string{BREM_FUZZ_CONV, 1, 2, 2, 0, 1, 0, 1, 1} +
                                         std::string{BREM_FUZZ_ADD, 0, 0} + kRelu);
    return write_fuzz_seeds(argc, argv, seeds);
}
