// Writes the seed corpus of the random-network harness into the directory
// given (layout: brem_adaptor_compile_fuzz_network.h): the convolution
// networks of the C API tests (3 x 3, stride 1, padding 1, 2 filters with
// bias, then a ReLU, on 4 x 4 x 3) for each activation type and version,
// their two-convolution form, a branch, and one network per operation kind
// on 8 x 8 x 4 for each activation type with three fillings of the kind's
// own bytes (1, 2 and 7: other codes and variants).

#include <string>
#include <vector>

#include "fuzz/brem_adaptor_compile_fuzz_network.h"
#include "fuzz/fuzz_seed_writer.h"

namespace {

const char* const kTypeNames[] = {"int8", "uint8", "int16", "float32"};
const char* const kVersionNames[] = {"v4", "v0", "v5"};

// Version byte, flags (none), exclude IO and one input, INT8 weights.
std::string header(char version) { return std::string{version, 0, 0, 0}; }

// Conv 3 x 3, stride 1, padding 1 on every side, dilation 1, 2 filters, one
// group, bias, per-tensor weight, on the newest tensor; not an extra output.
const std::string kConv = {BREM_FUZZ_CONV, 0, 2, 2, 0, 0x55, 0, 1, 0, 1, 0, 0};
// ReLU of the newest tensor.
const std::string kRelu = {BREM_FUZZ_UNARY, 0, 0, 0};

}  // namespace

int main(int argc, char** argv) {
    std::vector<fuzz_seed> seeds;
    for (char version = 0; version < 3; ++version) {
        for (char type = 0; type < 4; ++type) {
            const std::string suffix = std::string(kTypeNames[static_cast<int>(type)]) + "_" +
                                       kVersionNames[static_cast<int>(version)];
            // Input 4 x 4 x 3, then the operations.
            seeds.emplace_back("conv_relu_" + suffix, header(version) + std::string{type, 3, 3, 2, 1} + kConv + kRelu);
            seeds.emplace_back("two_convs_relu_" + suffix,
                               header(version) + std::string{type, 3, 3, 2, 2} + kConv + kConv + kRelu);
        }
    }
    // Every configuration flag set to 1, INT8 per-channel weights.
    seeds.emplace_back("conv_relu_all_flags", std::string{0, char(0xff), 3, 0, 0, 3, 3, 2, 1} +
                                                  std::string{BREM_FUZZ_CONV, 0, 2, 2, 0, 0x55, 0, 1, 0, 1, 1, 0} +
                                                  kRelu);
    // A branch: conv, a second conv on the input, their sum.
    seeds.emplace_back("branch_add", header(0) + std::string{0, 3, 3, 2, 3} + kConv +
                                         std::string{BREM_FUZZ_CONV, 1, 2, 2, 0, 0x55, 0, 1, 0, 1, 0, 0} +
                                         std::string{BREM_FUZZ_BINARY, 0, 0, 0, 0, 0, 0} + kRelu);
    const char fillings[] = {1, 2, 7};
    for (char kind = 0; kind < BREM_FUZZ_KIND_COUNT; ++kind) {
        for (char type = 0; type < 4; ++type) {
            for (char fill : fillings) {
                // Input 8 x 8 x 4, one operation whose own bytes all read
                // `fill` (more than any kind takes).
                seeds.emplace_back("kind_" + std::to_string(kind) + "_" + kTypeNames[static_cast<int>(type)] + "_" +
                                       std::to_string(fill),
                                   header(0) + std::string{type, 7, 7, 3, 1, kind, 0} + std::string(16, fill));
            }
        }
    }
    return write_fuzz_seeds(argc, argv, seeds);
}
