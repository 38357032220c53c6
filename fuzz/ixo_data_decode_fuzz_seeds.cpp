// Writes the seed corpus of the weight decoder fuzz harness into the
// directory given: what the formatting pipelines make of small fixed
// weights (the convolution pipelines 2 to 4, the GEMM pipelines 0 and 1, a
// split sliced blob of two pieces), and the version-1 and version-3 forms
// built from steps and builders, each behind the leading bytes of the
// decoder that reads it back.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/ixo_data_decode_fuzz_input.h"
#include "weight_format/ixo_sliced_data_builder.h"
#include "weight_format/ixo_tiled_data_builder.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_gemm.h"
#include "weight_format/steps/ixo_data_format_interleave.h"
#include "weight_format/steps/ixo_data_format_slice_csl.h"

namespace {

using bytes = std::vector<uint8_t>;
using seed_list = std::vector<std::pair<std::string, std::string>>;

// n bytes of `bits`-bit weights, mostly zero with small values between.
bytes weights(size_t n, int bits) {
    bytes w(n);
    for (size_t i = 0; i < n; ++i) {
        w[i] = i % 3 == 0 ? static_cast<uint8_t>((i * 7) % (bits == 4 ? 16 : 50)) : 0;
    }
    return w;
}

ixo_data_format_buffer buffer_of(bytes& b, std::vector<int32_t> shape, int bits) {
    ixo_data_format_buffer buffer;
    buffer.data = b.data();
    buffer.len = static_cast<uint32_t>(b.size());
    buffer.elem_size = bits > 8 ? 2 : 1;
    buffer.bit_width = bits;
    buffer.shape = std::move(shape);
    return buffer;
}

// The seed of decoder `type` for `formatted` (record and bytes).
void add(seed_list& seeds, const std::string& name, ixo_data_pipeline_type type, const ixo_data_format_buffer& formatted,
         int slices = 1) {
    ixo_decode_fuzz_case c;
    c.type = type;
    c.record = formatted;
    c.slices = slices;
    seeds.emplace_back(name, ixo_decode_fuzz_encode(c, formatted.data, formatted.len));
}

// A pipeline's output for `in` (a convolution pipeline given `slices`, a
// GEMM pipeline told about the matrix), as a seed of `decoder`.
void add_pipeline(seed_list& seeds, const std::string& name, ixo_data_pipeline_type type, unsigned mode,
                  const ixo_data_format_buffer& in, ixo_data_pipeline_type decoder, int slices = 1) {
    std::unique_ptr<ixo_data_pipeline> pipeline(ixo_data_pipeline::create(type));
    if (pipeline == nullptr) {
        return;
    }
    pipeline->set_property(IXO_DATA_PIPELINE_PROPERTY_COMPRESSION_MODE, mode);
    if (auto* conv = dynamic_cast<ixo_data_pipeline_conv_v4*>(pipeline.get())) {
        conv->set_num_slices(slices);
    }
    if (auto* gemm = dynamic_cast<ixo_data_pipeline_gemm*>(pipeline.get())) {
        gemm->set_input_info({1, in.shape[1]}, 8);
        gemm->set_weight_info({in.shape[0], in.shape[1]}, in.bit_width);
        gemm->set_output_info(8);
    }
    ixo_data_format_buffer out;
    if (pipeline->process(in) == 0 && pipeline->get_output(out, false) == 0) {
        add(seeds, name, decoder, out, slices);
    }
}

void add_pipelines(seed_list& seeds) {
    bytes conv8 = weights(16 * 16 * 3 * 3, 8);
    bytes conv4 = weights(16 * 3 * 3 * 3, 4);
    bytes conv16 = weights(8 * 8 * 3 * 3 * 2, 16);
    bytes gemm8 = weights(24 * 32, 8);
    bytes gemm4 = weights(32 * 64, 4);
    add_pipeline(seeds, "conv_v1", IXO_DATA_PIPELINE_CONV_V1, 0, buffer_of(conv8, {16, 16, 3, 3}, 8),
                 IXO_DATA_DECODE_CONV_V1);
    for (unsigned mode = 0; mode < 4; ++mode) {
        const std::string m = "_mode" + std::to_string(mode);
        add_pipeline(seeds, "conv_v4_8bit" + m, IXO_DATA_PIPELINE_CONV_V4, mode, buffer_of(conv8, {16, 16, 3, 3}, 8),
                     IXO_DATA_DECODE_CONV_V4, 2);
        add_pipeline(seeds, "conv_v4_smart_4bit" + m, IXO_DATA_PIPELINE_CONV_V4_SMART, mode,
                     buffer_of(conv4, {16, 3, 3, 3}, 4), IXO_DATA_DECODE_CONV_V4);
        add_pipeline(seeds, "conv_v4_16bit" + m, IXO_DATA_PIPELINE_CONV_V4, mode, buffer_of(conv16, {8, 8, 3, 3}, 16),
                     IXO_DATA_DECODE_CONV_V4, 2);
        add_pipeline(seeds, "gemm_smart_8bit" + m, IXO_DATA_PIPELINE_GEMM_SMART, mode, buffer_of(gemm8, {24, 32}, 8),
                     IXO_DATA_DECODE_GEMM_V4);
        add_pipeline(seeds, "gemm_dumb_4bit" + m, IXO_DATA_PIPELINE_GEMM_DUMB, mode, buffer_of(gemm4, {32, 64}, 4),
                     IXO_DATA_DECODE_GEMM_V4);
    }
}

// Forms no pipeline makes: a matrix interleaved 2 x 4 (decoder 7), its
// tiled blob (8), a convolution weight sliced and interleaved 2 x 4 in a
// one-piece blob (11), and a split blob of two pieces (12).
void add_built(seed_list& seeds) {
    bytes matrix = weights(8 * 12, 8);
    ixo_data_format_interleave interleave;
    interleave.set_interleave_rows(2);
    interleave.set_interleave_cols(4);
    ixo_data_format_buffer work = buffer_of(matrix, {8, 12}, 8);
    if (interleave.process(work) == 0 && interleave.get_output(work, false) == 0) {
        add(seeds, "gemm_v1", IXO_DATA_DECODE_GEMM_V1, work);
        ixo_split_config all;
        all.row_end = 8;
        all.col_end = 12;
        all.valid = true;
        ixo_tiled_data_builder tiled;
        uint32_t size = 0;
        if (tiled.process({work}, {all}) == 0) {
            ixo_data_format_buffer blob = buffer_of(matrix, {8, 12}, 8);
            blob.data = tiled.get_result(size, false);
            blob.len = size;
            blob.tiled = true;
            add(seeds, "gemm_v3", IXO_DATA_DECODE_GEMM_V3, blob);
        }
    }
    bytes conv = weights(4 * 16 * 3 * 3, 8);
    ixo_data_format_slice_csl slice;
    slice.set_num_slices(2);
    ixo_data_format_buffer sliced = buffer_of(conv, {4, 16, 3, 3}, 8);
    ixo_sliced_data_builder single;
    if (slice.process(sliced) == 0 && slice.get_output(sliced, false) == 0 && single.process(sliced) == 0) {
        uint32_t size = 0;
        ixo_data_format_buffer blob = sliced;
        blob.data = single.get_result(size, false);
        blob.len = size;
        add(seeds, "conv_v3", IXO_DATA_DECODE_CONV_V3, blob, 2);
    }
    bytes top = weights(2 * 16, 8);
    bytes bottom = weights(3 * 16, 8);
    ixo_data_format_buffer piece0 = buffer_of(top, {2, 16, 1, 1}, 8);
    ixo_data_format_buffer piece1 = buffer_of(bottom, {3, 16, 1, 1}, 8);
    piece0.sliced = piece1.sliced = IXO_BUFFER_SLICED_CSL;
    ixo_split_config s0;
    s0.row_end = 2;
    s0.col_end = 16;
    s0.valid = true;
    ixo_split_config s1 = s0;
    s1.row_start = 2;
    s1.row_end = 5;
    ixo_sliced_data_builder split;
    if (split.process_tiled({piece0, piece1}, {s0, s1}) == 0) {
        uint32_t size = 0;
        ixo_data_format_buffer blob = buffer_of(top, {5, 16, 1, 1}, 8);
        blob.data = split.get_result(size, false);
        blob.len = size;
        blob.sliced = IXO_BUFFER_SLICED_CSL;
        add(seeds, "conv_v4_two_pieces", IXO_DATA_DECODE_CONV_V4, blob);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    seed_list seeds;
    add_pipelines(seeds);
    add_built(seeds);
    for (const auto& seed : seeds) {
        const std::string path = std::string(argv[1]) + "/" + seed.first + ".bin";
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(seed.second.data(), static_cast<std::streamsize>(seed.second.size()));
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    std::printf("%zu seeds\n", seeds.size());
    return 0;
}
