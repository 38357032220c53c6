// Writes the seed corpus of the encodings harness into the directory given:
// encodings files in the forms the reader's tests give it (ranges, scales
// and offsets, per-channel lists, both symmetric keys, empty and null
// entries, members it ignores).

#include <string>
#include <vector>

#include "fuzz/fuzz_seed_writer.h"

int main(int argc, char** argv) {
    const std::vector<fuzz_seed> seeds = {
        {"range", R"({"param_encodings": {"w": [{"bitwidth": 8, "dtype": "int", "min": -1.0, "max": 3.0,
            "is_symmetric": "False"}]}})"},
        {"scale_offset", R"({"activation_encodings": {"a": [{"bitwidth": 8, "scale": 0.5, "offset": -3}]}})"},
        {"per_channel", R"({"param_encodings": {"w": [{"bitwidth": 8, "min": -1, "max": 1},
            {"bitwidth": 8, "min": -2, "max": 2}, {"bitwidth": 8, "min": 0, "max": 4}]}})"},
        {"wide", R"({"param_encodings": {"x": [{"bitwidth": 16, "min": -2, "max": 2}]},
            "activation_encodings": {"y": [{"bitwidth": 32, "min": 0.5, "max": 2.0}]}})"},
        {"symmetric", R"({"param_encodings": {"s": [{"bitwidth": 4, "min": -1.0, "max": 3.0, "symmetric": true,
            "is_symmetric": "True"}]}})"},
        {"empty_entries", R"({"activation_encodings": {"a": [], "b": null}, "param_encodings": {"c": [{}, null]}})"},
        {"other_members", R"({"version": "0.6.1", "other": [1, 2]})"},
        {"mixed_channels", R"({"param_encodings": {"m": [{"bitwidth": 8, "min": -1, "max": 1}, {"bitwidth": 3}]}})"},
        {"bitwidth_64", R"({"param_encodings": {"l": [{"bitwidth": 64, "min": 0.5, "max": 2.0}]}})"},
    };
    return write_fuzz_seeds(argc, argv, seeds);
}
