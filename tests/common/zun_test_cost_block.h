#ifndef ZUN_TEST_COST_BLOCK_H
#define ZUN_TEST_COST_BLOCK_H

// The blocks of calibrated networks whose compiled cost (layers, software
// layers, scratch and file bytes) the cost benchmark reports and a smoke
// test holds to ceilings, handed to the library through the C API in INT8
// as a converter hands them over: every tensor on its own calibrated scale
// and zero point (the library's offset is the zero point's negation).
// Header only and free of GoogleTest, so that benchmarks build the same
// blocks. Each block is `repeats` units in a chain:
//
//   face:     the face detector's unit: x [1, 16, 16, 16] -> 1 x 1 CONV2D
//             (16 filters, INT8 weights on 0.01, values -100 .. 100; INT32
//             bias on x's scale x 0.01, values -2000 .. 2000) -> y on
//             0.049025 (zero point 63) -> LEAKY_RELU 0.1 (a PRELU of one
//             FLOAT32 alpha) -> z on its own scale 0.015978 (zero point
//             -69). The first x is on 0.03243 (zero point -79), later ones
//             are the previous z. y spans -9.364 .. 3.138, so the slope maps
//             it onto -0.936 .. 3.138, which z's -0.943 .. 3.132 holds
//             within a step at both ends.
//   residual: ResNet's basic unit: x [1, 16, 16, 16] -> 3 x 3 CONV2D -> ReLU
//             -> 3 x 3 CONV2D -> ADD of x -> ReLU, each output on its own
//             scale. The first x is on 0.047 (zero point -128, a ReLU's
//             output: 0 .. 11.985), the second convolution's output on 0.06
//             (zero point 5: -7.98 .. 7.32, within 5 times), the sum on 0.11
//             (zero point -55: -8.03 .. 20.02).
//   prelu:    the identification network's unit: x [1, 16, 16, 16] -> 3 x 3
//             CONV2D -> y on 0.04 -> PRELU with INT8 slopes per channel
//             (0.02 .. 0.23, on 0.002) -> z on its own scale 0.02455
//             (zero point -80): y's -5.12 .. 5.08 mapped through the largest
//             slope is -1.18 .. 5.08.
//   adds:     a transformer head's sums: a on 0.04 and b on 0.0401 ([1, 8,
//             8, 16], zero point 0) -> ADD into c on 0.049918 (zero point
//             -19), then per unit a 1 x 1 projection of the running sum and
//             a residual ADD of it back (operand scales within 5 times of
//             each other).
//
// Weights are fixed patterns of their value ranges, so every build of a
// block has the same bytes. Tensor and operation names: "<unit>_<role>"
// with the unit "u<k>" (k from 0).

#include <cstdint>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/common/zun_test_compiled.h"
#include "tests/common/zun_test_host_mobilenet.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_ixo_reader.h"

enum class zun_test_cost_kind : uint32_t { face, residual, prelu, adds };

struct zun_test_cost_net {
    zun_test_cost_kind kind = zun_test_cost_kind::face;
    uint32_t repeats = 1;
};

class zun_test_cost_block : public zun_test_host_records {
public:
    using description = zun_test_cost_net;

    explicit zun_test_cost_block(const zun_test_cost_net& desc) : zun_test_host_records(BREM_ADAPTOR_DATATYPE_INT_8) {
        switch (desc.kind) {
            case zun_test_cost_kind::face:
                chain(desc.repeats, {0.03243f, -79}, {16, 16, 16}, &zun_test_cost_block::face_unit);
                break;
            case zun_test_cost_kind::residual:
                chain(desc.repeats, {0.047f, -128}, {16, 16, 16}, &zun_test_cost_block::residual_unit);
                break;
            case zun_test_cost_kind::prelu:
                chain(desc.repeats, {0.05f, 0}, {16, 16, 16}, &zun_test_cost_block::prelu_unit);
                break;
            case zun_test_cost_kind::adds:
                adds(desc.repeats);
                break;
        }
    }

private:
    // A calibrated record: scale and zero point.
    struct grid {
        float scale;
        int32_t zero_point;
    };
    // Height, width and channels of a map.
    struct extent {
        uint32_t h, w, c;
    };
    using unit = BremAdaptor_Tensor_t (zun_test_cost_block::*)(const std::string&, const BremAdaptor_Tensor_t&,
                                                               const extent&);

    void chain(uint32_t repeats, grid in, extent e, unit make) {
        BremAdaptor_Tensor_t current = map("input", e, in);
        add_op("input", BREM_ADAPTOR_OP_INPUT, {}, {current}, {});
        for (uint32_t k = 0; k < repeats; ++k) {
            current = (this->*make)("u" + std::to_string(k), current, e);
        }
        add_op("output", BREM_ADAPTOR_OP_OUTPUT, {current}, {}, {});
    }

    BremAdaptor_Tensor_t face_unit(const std::string& name, const BremAdaptor_Tensor_t& x, const extent& e) {
        const BremAdaptor_Tensor_t y = conv(name, x, e, 1, 0.01f, {0.049025f, 63});
        const BremAdaptor_Tensor_t z = map(name + "_leaky_out", e, {0.015978f, -69});
        BremAdaptor_Tensor_t alpha = tensor(name + "_alpha", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1}, 0.0f, 32);
        alpha.quantizeParams.encoding = -1;
        attach<float>(alpha, keep_bytes(std::vector<float>{0.1f}), 1);
        add_op(name + "_leaky", BREM_ADAPTOR_OP_PRELU, {y, alpha}, {z}, {});
        return z;
    }

    BremAdaptor_Tensor_t residual_unit(const std::string& name, const BremAdaptor_Tensor_t& x, const extent& e) {
        const BremAdaptor_Tensor_t a = relu(name + "_conv1", conv(name + "_conv1", x, e, 3, 0.002f, {0.035f, -128}));
        const BremAdaptor_Tensor_t b = conv(name + "_conv2", a, e, 3, 0.003f, {0.06f, 5});
        return relu(name + "_add", add(name + "_add", x, b, e, {0.11f, -55}));
    }

    BremAdaptor_Tensor_t prelu_unit(const std::string& name, const BremAdaptor_Tensor_t& x, const extent& e) {
        const BremAdaptor_Tensor_t y = conv(name, x, e, 3, 0.003f, {0.04f, 0});
        const BremAdaptor_Tensor_t z = map(name + "_prelu_out", e, {0.02455f, -80});
        BremAdaptor_Tensor_t slopes = tensor(name + "_slopes", data_type(), {e.c}, 0.002f, 8);
        std::vector<int8_t> values(e.c);
        for (uint32_t c = 0; c < e.c; ++c) values[c] = static_cast<int8_t>(10 + 7 * c);  // 10 .. 115
        attach<int8_t>(slopes, keep_bytes(values), values.size());
        add_op(name + "_prelu", BREM_ADAPTOR_OP_PRELU, {y, slopes}, {z}, {});
        return z;
    }

    void adds(uint32_t repeats) {
        const extent e{8, 8, 16};
        const BremAdaptor_Tensor_t a = map("a", e, {0.04f, 0});
        const BremAdaptor_Tensor_t b = map("b", e, {0.0401f, 0});
        add_op("a_in", BREM_ADAPTOR_OP_INPUT, {}, {a}, {});
        add_op("b_in", BREM_ADAPTOR_OP_INPUT, {}, {b}, {});
        BremAdaptor_Tensor_t current = add("sum", a, b, e, {0.049918f, -19});
        // The running sum's scale and zero point per unit: within 5 times of
        // the projection's.
        constexpr grid kProjection{0.045f, 3};
        constexpr grid kSums[] = {{0.0612f, -7}, {0.07f, 2}};
        for (uint32_t k = 0; k < repeats; ++k) {
            const std::string name = "u" + std::to_string(k);
            const BremAdaptor_Tensor_t projected = conv(name + "_project", current, e, 1, 0.004f, kProjection);
            current = add(name + "_add", current, projected, e, kSums[k % 2]);
        }
        add_op("output", BREM_ADAPTOR_OP_OUTPUT, {current}, {}, {});
    }

    BremAdaptor_Tensor_t map(const std::string& name, const extent& e, grid g) {
        BremAdaptor_Tensor_t t = tensor(name, data_type(), {1, e.h, e.w, e.c}, g.scale, 8);
        t.quantizeParams.u.scaleOffsetEncoding.offset = -g.zero_point;
        return t;
    }
    static grid grid_of(const BremAdaptor_Tensor_t& t) {
        return {t.quantizeParams.u.scaleOffsetEncoding.scale, -t.quantizeParams.u.scaleOffsetEncoding.offset};
    }

    // A k x k convolution of e.c filters (stride 1, padding (k - 1) / 2):
    // INT8 weights on `weight_scale`, values -100 .. 100; INT32 bias on x's
    // scale x weight_scale, values -2000 .. 2000.
    BremAdaptor_Tensor_t conv(const std::string& name, const BremAdaptor_Tensor_t& x, const extent& e, uint32_t k,
                              float weight_scale, grid out) {
        const size_t count = size_t{k} * k * e.c * e.c;
        BremAdaptor_Tensor_t w = tensor(name + "_weight", data_type(), {k, k, e.c, e.c}, weight_scale, 8);
        std::vector<int8_t> weights(count);
        for (size_t i = 0; i < count; ++i) weights[i] = static_cast<int8_t>(static_cast<int>((i * 37) % 201) - 100);
        attach<int8_t>(w, keep_bytes(weights), count);
        BremAdaptor_Tensor_t bias =
            tensor(name + "_bias", BREM_ADAPTOR_DATATYPE_INT_32, {e.c}, grid_of(x).scale * weight_scale, 32);
        std::vector<int32_t> sums(e.c);
        for (uint32_t c = 0; c < e.c; ++c) sums[c] = static_cast<int32_t>((c * 1237) % 4001) - 2000;
        attach<int32_t>(bias, keep_bytes(sums), sums.size());
        const BremAdaptor_Tensor_t y = map(name + "_out", e, out);
        const auto p = static_cast<int32_t>((k - 1) / 2);
        add_op(name, BREM_ADAPTOR_OP_CONV2D, {x, w, bias}, {y},
               {int_list(0, {1, 1}), int_list(1, {p, p, p, p}), int_list(3, {1, 1})});
        return y;
    }
    // A ReLU onto its input's record, as a converter splits a fused one.
    BremAdaptor_Tensor_t relu(const std::string& name, const BremAdaptor_Tensor_t& x) {
        const std::vector<uint32_t> dims(x.shape.dimensions, x.shape.dimensions + x.shape.rank);
        BremAdaptor_Tensor_t out = tensor(name + "_relu_out", data_type(), dims, grid_of(x).scale, 8);
        out.quantizeParams.u.scaleOffsetEncoding.offset = x.quantizeParams.u.scaleOffsetEncoding.offset;
        add_op(name + "_relu", BREM_ADAPTOR_OP_RELU, {x}, {out}, {});
        return out;
    }
    BremAdaptor_Tensor_t add(const std::string& name, const BremAdaptor_Tensor_t& a, const BremAdaptor_Tensor_t& b,
                             const extent& e, grid out) {
        const BremAdaptor_Tensor_t sum = map(name + "_out", e, out);
        add_op(name, BREM_ADAPTOR_OP_ADD, {a, b}, {sum}, {});
        return sum;
    }
};

// ---- the compiled cost ---------------------------------------------------------

// What one compile costs, read from its model binary.
struct zun_test_model_cost {
    uint32_t layers = 0;
    // Layers whose record lacks the accelerator flag (0x80): they run on the
    // host CPU (layout TRANSPOSEs and data-free RESHAPEs among them).
    uint32_t software_layers = 0;
    uint32_t transposes = 0;
    uint32_t scratch = 0;
    size_t file_bytes = 0;
    // The reader's faults, one a line; empty for a sound binary.
    std::string faults;
};

inline zun_test_model_cost zun_test_cost_of(const std::vector<uint8_t>& bytes) {
    constexpr uint32_t kOffloaded = 0x80;
    constexpr uint32_t kTranspose = 12;
    const zun_test_ixo_model model = zun_test_read_ixo(bytes);
    zun_test_model_cost cost;
    cost.layers = static_cast<uint32_t>(model.layers.size());
    for (const zun_test_ixo_layer& layer : model.layers) {
        cost.transposes += layer.op_code == kTranspose ? 1 : 0;
    }
    for (uint32_t flags : model.layer_flags) {
        cost.software_layers += (flags & kOffloaded) == 0 ? 1 : 0;
    }
    cost.scratch = model.scratch;
    cost.file_bytes = bytes.size();
    cost.faults = model.faults_text();
    return cost;
}

// One compile through the C API at its defaults, version 4: the first
// non-zero status of building, configuring and finalizing, finalize's time
// and the model binary serialize hands out. Writes the model and graph files
// in the working directory.
template <typename Network>
zun_test_compiled zun_test_compile_at_defaults(const typename Network::description& desc) {
    zun_test_host_graph_of<Network> host(desc, "cost");
    int32_t status = host.status();
    if (status == BREM_ADAPTOR_SUCCESS) {
        status = host.configure({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}});
    }
    if (status != BREM_ADAPTOR_SUCCESS) {
        zun_test_compiled out;
        out.status = status;
        return out;
    }
    return zun_test_finalize_timed(host.handle());
}

// ---- the blocks measured -------------------------------------------------------

// A MobileNet of the tests' sizes or one of the blocks above.
struct zun_test_cost_case {
    const char* name;
    bool mobilenet;
    zun_test_mobilenet_net mobilenet_net;
    zun_test_cost_net block;
};

inline zun_test_compiled zun_test_compile_cost_case(const zun_test_cost_case& c) {
    return c.mobilenet ? zun_test_compile_at_defaults<zun_test_host_mobilenet>(c.mobilenet_net)
                       : zun_test_compile_at_defaults<zun_test_cost_block>(c.block);
}

// The blocks small enough for a smoke test (about 2 s in all in a sanitizer
// build): two of the MobileNets the tests build (width 0.25 of Laplace
// weights and the deep chain of width 0.35 from seed 5, both of 32 x 32
// input) and the four blocks, the face detector's with the four LEAKY_RELUs
// of its first 20 operators.
inline const std::vector<zun_test_cost_case>& zun_test_cost_cases() {
    static const std::vector<zun_test_cost_case> cases = {
        {"mobilenet_v2_w025_32", true, {0.25f, 32, 10, 0}, {}},
        {"mobilenet_v2_w035_32_seed5", true, {0.35f, 32, 10, 5}, {}},
        {"face_leaky_x4", false, {}, {zun_test_cost_kind::face, 4}},
        {"residual_x2", false, {}, {zun_test_cost_kind::residual, 2}},
        {"prelu_x2", false, {}, {zun_test_cost_kind::prelu, 2}},
        {"adds_x2", false, {}, {zun_test_cost_kind::adds, 2}},
    };
    return cases;
}

#endif
