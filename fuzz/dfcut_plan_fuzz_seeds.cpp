// Writes the seed corpus of the cutting-plan harness into the directory
// given: the plans the cutting tests cut into their small CNN (nodes "conv"
// and "relu"), in each top-level form the reader takes. The first byte of
// each seed picks the shape rule (1: date-kernel, the default).

#include <string>
#include <vector>

#include "fuzz/fuzz_seed_writer.h"

namespace {

std::string segment(const std::string& nodes, int h, int w) {
    return "{\"nodes\": [" + nodes + "], \"h_branches\": " + std::to_string(h) +
           ", \"w_branches\": " + std::to_string(w) + "}";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string level(1, '\1');
    const std::vector<fuzz_seed> seeds = {
        {"conv_2x1", level + "[" + segment("\"conv\"", 2, 1) + "]"},
        {"conv_relu_2x2", level + "[" + segment("\"conv\", \"relu\"", 2, 2) + "]"},
        {"relu_conv_1x2", level + "[" + segment("\"relu\", \"conv\"", 1, 2) + "]"},
        {"two_segments", level + "[" + segment("\"conv\"", 2, 1) + ", " + segment("\"relu\"", 1, 2) + "]"},
        {"object_form", level + "{\"b\": " + segment("\"relu\"", 2, 1) + ", \"a\": " + segment("\"conv\"", 1, 4) + "}"},
        {"single_segment", level + segment("\"conv\"", 4, 4)},
        {"one_by_one", level + "[" + segment("\"conv\"", 1, 1) + "]"},
        {"null_plan", level + "null"},
        {"linear_level", std::string(1, '\0') + "[" + segment("\"conv\", \"relu\"", 2, 1) + "]"},
        {"unknown_node", level + "[" + segment("\"conv\", \"pool\"", 2, 1) + "]"},
        {"over_the_tile_limit", level + "[" + segment("\"conv\"", 1025, 1) + "]"},
    };
    return write_fuzz_seeds(argc, argv, seeds);
}
