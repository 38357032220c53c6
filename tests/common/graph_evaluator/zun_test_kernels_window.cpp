#include "tests/common/graph_evaluator/zun_test_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_properties.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_resize_properties.h"
#include "ir/zun_nn_helper.h"
#include "tests/common/graph_evaluator/zun_test_nchw_view.h"
#include "tests/common/graph_evaluator/zun_test_post_process.h"

// The kernels of the convolution, pooling and resize: the operators over a
// map's windows, addressed through their nodes' annotations.

namespace zun_test::evaluation {

namespace {

// Source index of a nearest-neighbour resize at source position `s` on an
// input of `extent`, by the host's nearest mode: 0 rounds a half down, 1 a
// half up, 2 floors, 3 ceils (another value reads as 0).
int nearest_index(double s, uint32_t mode, int extent) {
    double r = std::ceil(s - 0.5);
    if (mode == 1) {
        r = std::floor(s + 0.5);
    } else if (mode == 2) {
        r = std::floor(s);
    } else if (mode == 3) {
        r = std::ceil(s);
    }
    return std::clamp(static_cast<int>(r), 0, extent - 1);
}

}  // namespace

// Convolutions, plain, depthwise and fused: the groups follow from the input
// and weight channel counts; a fused node adds its post-processing.
std::string eval_conv(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* weight = e.in(1);
    const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(e.node);
    const zun_nn_tensor* output = zun_nn_helper::get_output_tensor(e.node);
    const values* x = e.value_of(input);
    const values* w0 = e.value_of(weight);
    const values* b0 = e.value_of(bias);
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(e.node.properties());
    if (x == nullptr || w0 == nullptr || output == nullptr || record == nullptr || (bias != nullptr && b0 == nullptr)) {
        return "convolution without input, weight, output or record";
    }
    values w = *w0;
    values b = accumulator_bias(bias, b0, input, weight);
    post_process post;
    post.act = record->fused_activation();
    std::string failure = read_post_process(e.node, e.value_of(zun_nn_helper::get_pp_tensor(e.node)), &w, &b, post);
    if (!failure.empty()) {
        return failure;
    }
    if (post.record != nullptr && post.act == ZUN_NN_ACT_NONE) {
        post.act = record->fused_activation();
    }
    const bool transposed = e.node.op_type() == DECONV || e.node.op_type() == FUSED_DECONV;
    values result(output->num_elements(), 0.0);
    // Rank-3 data [N, L, C] runs along one length: H, with W of extent 1.
    const bool lengths = input->rank() == 3;
    zun_test_nchw_view vx, vw, vy;
    if (!vx.bind(e.node, PORT_INPUT, *input, *x, lengths) || !vw.bind(e.node, PORT_WEIGHT, *weight, w, lengths) ||
        !vy.bind(e.node, PORT_OUTPUT, *output, result, lengths)) {
        return "convolution operand not addressable as N, C, H, W";
    }
    std::vector<int> stride = record->stride();
    std::vector<int> dilation = record->dilation();
    if (dilation.empty()) {
        dilation = std::vector<int>(stride.size(), 1);
    }
    std::vector<int> pads = record->kernel_pads();
    // Rank-3 data of one stride runs along H. Its pads are the one pair the
    // host gave, or none: a record without pads reads as four zeros.
    const bool no_pads = pads == std::vector<int>{0, 0, 0, 0};
    if (lengths && stride.size() == 1 && dilation.size() == 1 && (pads.size() == 2 || no_pads)) {
        stride.push_back(1);
        dilation.push_back(1);
        pads.resize(2);
        pads.insert(pads.end(), {0, 0});
    }
    const int in_per_group = transposed ? vx.extent[DIM_C] : vw.extent[DIM_C];
    if (stride.size() != 2 || dilation.size() != 2 || pads.size() != 4 || in_per_group <= 0 ||
        vx.extent[DIM_C] % in_per_group != 0) {
        return "convolution record not two-dimensional";
    }
    const int groups = transposed ? 1 : vx.extent[DIM_C] / vw.extent[DIM_C];
    const int out_per_group = vy.extent[DIM_C] / std::max(groups, 1);
    // A fused pooling (f0 x f1, stride f) of the activated convolution
    // output: the output holds the pooled map.
    int fh = 1, fw = 1;
    bool pool_max = false;
    if (post.record != nullptr && post.record->get_fused_pooling_type() != NOP) {
        const zun_nn_tensor_shape& factors = post.record->get_fused_pooling_shape();
        if (factors.size() != 2 || factors[0] < 1 || factors[1] < 1) {
            return "fused pooling without two factors";
        }
        fh = static_cast<int>(factors[0]);
        fw = static_cast<int>(factors[1]);
        pool_max = post.record->get_fused_pooling_type() == MAXPOOL;
    }
    // The records' lists and the operands' strides read once: the loop
    // below runs once per product term, hundreds of millions of times for
    // a network of ImageNet's size.
    const int s0 = stride[0], s1 = stride[1], d0 = dilation[0], d1 = dilation[1], p0 = pads[0], p2 = pads[2];
    const int kh = vw.extent[DIM_H], kw = vw.extent[DIM_W], xh = vx.extent[DIM_H], xw = vx.extent[DIM_W];
    const size_t xs_h = vx.stride[DIM_H], xs_w = vx.stride[DIM_W], ws_h = vw.stride[DIM_H], ws_w = vw.stride[DIM_W];
    const double* xd = x->data();
    const double* wd = w.data();
    auto convolve = [&](int n, int oc, int oh, int ow) {
        const int g = oc / std::max(out_per_group, 1);
        double sum = b.empty() ? 0.0 : b[static_cast<size_t>(oc) % b.size()];
        for (int c = 0; c < in_per_group; ++c) {
            const double* xc = xd + vx.at(n, g * in_per_group + c, 0, 0);
            const double* wc = wd + vw.at(oc, c, 0, 0);
            for (int i = 0; i < kh; ++i) {
                for (int j = 0; j < kw; ++j) {
                    int ih = 0;
                    int iw = 0;
                    if (transposed) {
                        // Output (oh, ow) takes input (ih, iw) where
                        // ih * s - pad + i * d = oh.
                        const int th = oh + p0 - i * d0;
                        const int tw = ow + p2 - j * d1;
                        if (th % s0 != 0 || tw % s1 != 0) continue;
                        ih = th / s0;
                        iw = tw / s1;
                    } else {
                        ih = oh * s0 - p0 + i * d0;
                        iw = ow * s1 - p2 + j * d1;
                    }
                    if (ih < 0 || ih >= xh || iw < 0 || iw >= xw) continue;
                    sum += xc[static_cast<size_t>(ih) * xs_h + static_cast<size_t>(iw) * xs_w] *
                           wc[static_cast<size_t>(i) * ws_h + static_cast<size_t>(j) * ws_w];
                }
            }
        }
        return post.apply(static_cast<size_t>(oc), sum);
    };
    for (int n = 0; n < vy.extent[DIM_N]; ++n) {
        for (int oc = 0; oc < vy.extent[DIM_C]; ++oc) {
            for (int oh = 0; oh < vy.extent[DIM_H]; ++oh) {
                for (int ow = 0; ow < vy.extent[DIM_W]; ++ow) {
                    double pooled = pool_max ? -HUGE_VAL : 0.0;
                    for (int ph = 0; ph < fh; ++ph) {
                        for (int pw = 0; pw < fw; ++pw) {
                            const double v = convolve(n, oc, oh * fh + ph, ow * fw + pw);
                            pooled = pool_max ? std::max(pooled, v) : pooled + v;
                        }
                    }
                    result[vy.at(n, oc, oh, ow)] = pool_max ? pooled : pooled / (fh * fw);
                }
            }
        }
    }
    return e.store(0, std::move(result));
}

// Pooling, plain and fused. Windows are clipped to the input; a max takes
// the cells inside. An average divides by the whole window area where the
// record includes the padding (cells outside the input count as zeros), and
// by the cells inside otherwise, as the host means it. Output extents come
// from the output tensor, so the ceil rule needs no reading of its own.
std::string eval_pool(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* x = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_pool_properties*>(e.node.properties());
    const zun_nn_op_type op = e.node.op_type();
    const bool global = op == GLOBAL_AVERAGE_POOL;
    if (x == nullptr || output == nullptr || (record == nullptr && !global)) {
        return "pooling without input, output or record";
    }
    post_process post;
    std::string failure = read_post_process(e.node, e.value_of(zun_nn_helper::get_pp_tensor(e.node)), nullptr, nullptr, post);
    if (!failure.empty()) {
        return failure;
    }
    if (post.record == nullptr && record != nullptr) {
        post.act = record->fused_activation();
    }
    values result(output->num_elements(), 0.0);
    zun_test_nchw_view vx, vy;
    if (!vx.bind(e.node, 0, *input, *x, true) || !vy.bind(e.node, 1, *output, result, true)) {
        return "pooling operand not addressable as N, C, H, W";
    }
    std::vector<int> kernel = global ? std::vector<int>{vx.extent[DIM_H], vx.extent[DIM_W]} : record->kernel();
    std::vector<int> stride = global ? std::vector<int>{1, 1} : record->stride();
    std::vector<int> pads = global ? std::vector<int>{0, 0, 0, 0} : record->kernel_pads();
    // A window along one length is a window of width 1.
    if (input->rank() == 3 && kernel.size() == 1 && stride.size() == 1) {
        kernel.push_back(1);
        stride.push_back(1);
        if (pads.size() == 2) {
            pads.insert(pads.end(), {0, 0});
        }
    }
    if (kernel.size() != 2 || stride.size() != 2 || pads.size() != 4) {
        return "pooling record not two-dimensional";
    }
    const bool is_max = op == MAXPOOL || op == FUSED_MAXPOOL;
    const bool whole_window = record != nullptr && record->include_padding();
    // A max pool's padded taps hold its fill value (the layer pads with it):
    // the lowest value for a host's pool, zero where a PAD of zeros folded in.
    const bool fills = is_max && record != nullptr;
    const double fill = fills ? static_cast<double>(record->padding().value) : 0.0;
    for (int n = 0; n < vy.extent[DIM_N]; ++n) {
        for (int c = 0; c < vy.extent[DIM_C]; ++c) {
            for (int oh = 0; oh < vy.extent[DIM_H]; ++oh) {
                for (int ow = 0; ow < vy.extent[DIM_W]; ++ow) {
                    double acc = is_max ? -HUGE_VAL : 0.0;
                    int inside = 0;
                    bool padded = false;
                    for (int i = 0; i < kernel[0]; ++i) {
                        const int ih = oh * stride[0] - pads[0] + i;
                        if (ih < 0 || ih >= vx.extent[DIM_H]) {
                            padded = true;
                            continue;
                        }
                        for (int j = 0; j < kernel[1]; ++j) {
                            const int iw = ow * stride[1] - pads[2] + j;
                            if (iw < 0 || iw >= vx.extent[DIM_W]) {
                                padded = true;
                                continue;
                            }
                            const double v = (*x)[vx.at(n, c, ih, iw)];
                            acc = is_max ? std::max(acc, v) : acc + v;
                            ++inside;
                        }
                    }
                    if (!is_max) {
                        const double taps = whole_window ? static_cast<double>(kernel[0]) * kernel[1] : inside;
                        acc = taps > 0.0 ? acc / taps : 0.0;
                    } else if (acc == -HUGE_VAL) {
                        acc = 0.0;
                    } else if (fills && padded) {
                        acc = std::max(acc, fill);
                    }
                    result[vy.at(n, c, oh, ow)] = post.apply(static_cast<size_t>(c), acc);
                }
            }
        }
    }
    return e.store(0, std::move(result));
}

// Bilinear (or nearest) resize of height and width, addressed through the
// node's annotations; half-pixel, pytorch half-pixel (an output extent of 1
// reads source 0) or align-corners coordinates.
std::string eval_resize(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_resize_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr) {
        return "resize without operand, output or record";
    }
    values y(output->num_elements(), 0.0);
    zun_test_nchw_view vx, vy;
    if (!vx.bind(e.node, 0, *input, *a) || !vy.bind(e.node, 1, *output, y)) {
        return "resize operand not addressable as N, C, H, W";
    }
    const bool corners = record->get_coordinate_transformation_mode() == ZUN_NN_RESIZE_ALIGN_CORNERS;
    const bool pytorch = record->get_coordinate_transformation_mode() == ZUN_NN_RESIZE_PYTORCH_HALF_PIXEL;
    const bool nearest = record->get_mode() == ZUN_NN_RESIZE_MODE_NEAREST;
    const auto rounding = static_cast<uint32_t>(record->get_nearest_mode());
    auto source = [corners, pytorch](int o, int out_extent, int in_extent) {
        if (corners) {
            return out_extent > 1 ? static_cast<double>(o) * (in_extent - 1) / (out_extent - 1) : 0.0;
        }
        if (pytorch && out_extent == 1) {
            return 0.0;
        }
        return std::max((o + 0.5) * in_extent / out_extent - 0.5, 0.0);
    };
    for (int n = 0; n < vy.extent[DIM_N]; ++n) {
        for (int c = 0; c < vy.extent[DIM_C]; ++c) {
            for (int oh = 0; oh < vy.extent[DIM_H]; ++oh) {
                const double sh = source(oh, vy.extent[DIM_H], vx.extent[DIM_H]);
                const int h0 = std::min(static_cast<int>(sh), vx.extent[DIM_H] - 1);
                const int h1 = std::min(h0 + 1, vx.extent[DIM_H] - 1);
                const double fh = sh - h0;
                for (int ow = 0; ow < vy.extent[DIM_W]; ++ow) {
                    const double sw = source(ow, vy.extent[DIM_W], vx.extent[DIM_W]);
                    const int w0 = std::min(static_cast<int>(sw), vx.extent[DIM_W] - 1);
                    const int w1 = std::min(w0 + 1, vx.extent[DIM_W] - 1);
                    const double fw = sw - w0;
                    double v = 0.0;
                    if (nearest) {
                        v = (*a)[vx.at(n, c, nearest_index(sh, rounding, vx.extent[DIM_H]),
                                       nearest_index(sw, rounding, vx.extent[DIM_W]))];
                    } else {
                        v = (1 - fh) * ((1 - fw) * (*a)[vx.at(n, c, h0, w0)] + fw * (*a)[vx.at(n, c, h0, w1)]) +
                            fh * ((1 - fw) * (*a)[vx.at(n, c, h1, w0)] + fw * (*a)[vx.at(n, c, h1, w1)]);
                    }
                    y[vy.at(n, c, oh, ow)] = v;
                }
            }
        }
    }
    return e.store(0, std::move(y));
}

}  // namespace zun_test::evaluation
