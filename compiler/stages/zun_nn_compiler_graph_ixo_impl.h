#ifndef ZUN_NN_COMPILER_GRAPH_IXO_IMPL_H
#define ZUN_NN_COMPILER_GRAPH_IXO_IMPL_H

#include <cstdint>
#include <map>
#include <vector>
#include <memory>

#include "compiler_interface/zun_nn_compiler_stage.h"
#include "lowering/offload/vorn_offload.h"

class vorn_limits;
class zun_nn_node;

// The stage "implementation_determination_gt": decides for every op node how
// it runs, on the accelerator or in software and in which variant, and stores
// that implementation number in the node's accelerator annotation, with the
// target engine 4 (accelerator) when the number means offloaded, else 0.
// Everything that later asks whether a node is offloaded reads this number.
//
// Numbers by operator (the offload test is below):
//   CONV2D            6 rank-3 input; 1x1: 2 offloadable, else 4; other
//                     kernels: 2 offloadable, else 3 with im2col on, else 1
//   DEPTHWISE_CONV2D  6 rank-3 input, else 2 offloadable / 1
//   AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL               3 offloadable / 1
//   RNN, GRU, LSTM, LSTM_IXO, GRU_IXO                   1 offloadable / 2
//   ELEMENTWISE_ADD, RELU, SOFTMAX, QUANTIZE, BATCHNORM, SIGMOID, TANH,
//   MATMUL, GEMM, CLIP, FUSED_GEMM, FUSED_ELEM_*, FUSED_MAXPOOL,
//   FUSED_AVGPOOL                                       2 offloadable / 1
//   FUSED_CONVOLUTION get_superconv_impl; FUSED_DECONV get_superdeconv_impl
//   anything else     1, never tested
//
// The offload test, with v the accelerator version read from
// IXO_CONFIG_VORN_VERSION at the start of each compile: v = 0 fails (no
// accelerator); v = 4 passes when the offload checker answers 0 and
// offloadable; any other v makes the asking rule return 2.
//
// The checker is made on the first compile with a non-zero version and kept
// for the life of the stage, whatever the version says later. The stage
// needs two region-of-interest tests of the memory-op transforms (may a
// producer write into a concatenation, may a slice be read in place); whoever
// builds the stage hands them in, and a missing one answers "no".
//
// Statuses: 0; 1 when no checker can be made for a non-zero version; 5 for
// missing version-4 limits, a node without accelerator annotation, a fused
// convolution without main input tensor, a convolution without convolution
// record or stride, or a weight missing or of rank below stride count + 2;
// 2 as above and for a fused convolution or deconvolution whose data input
// has not exactly one producer; the statuses of the accumulator-scale setup,
// the traverser and the dimension queries. The first failing node stops the
// stage; numbers already stored stay.
class zun_nn_compiler_graph_ixo_impl : public zun_nn_compiler_stage {
public:
    // The region-of-interest tests: whether `producer` may write its output
    // into a concatenation in place, and whether `slice` may be read in place
    // by its one consumer.
    struct roi_tests {
        bool (*concat)(const zun_nn_node& producer) = nullptr;
        bool (*slice)(const zun_nn_node& slice, const zun_nn_node& consumer) = nullptr;
    };

    // With the region-of-interest transforms' own tests.
    explicit zun_nn_compiler_graph_ixo_impl(zun_nn_compiler_internal& compiler);
    // With tests of the caller's (a missing one answers no).
    zun_nn_compiler_graph_ixo_impl(zun_nn_compiler_internal& compiler, const roi_tests& tests);
    ~zun_nn_compiler_graph_ixo_impl() override;

    // Over the op nodes in depth-first topological order: in a fixed-point
    // graph (graph type 0) first the accumulator scales with the version-4
    // limits, whatever the version, then determine_implementation.
    int compile(zun_nn_graph_base& graph) override;

    // Chooses and stores the number of one op node.
    int determine_implementation(zun_nn_node& node);

    // ---- the rules, one per kind; `impl` is the number, the result a status

    // 6.
    int get_conv1d_impl(const zun_nn_node& node, uint32_t& impl);
    // 2 offloadable, else 4.
    int get_conv1x1_impl(const zun_nn_node& node, uint32_t& impl);
    // 2 offloadable, else 3 with IXO_CONFIG_ENABLE_IM2COL on, else 1.
    int get_conv_impl(const zun_nn_node& node, uint32_t& impl);
    // 2 offloadable, else 1; the depthwise, fused element-wise and fused
    // pooling rules are this one.
    int get_common_impl(const zun_nn_node& node, uint32_t& impl);
    int get_dwconv_impl(const zun_nn_node& node, uint32_t& impl);
    int get_superelem_impl(const zun_nn_node& node, uint32_t& impl);
    int get_superpool_impl(const zun_nn_node& node, uint32_t& impl);
    // 3 offloadable, else 1.
    int get_pool_impl(const zun_nn_node& node, uint32_t& impl);
    // 1 offloadable, else 2.
    int get_rnn_impl(const zun_nn_node& node, uint32_t& impl);
    // FUSED_CONVOLUTION. Input channels C and rows R unknown: 1. Offloadable
    // on version 4: 7 for C <= 4, else 6 when the producer's output is likely
    // in CSF layout, else 6 when row alignment (IXO_CONFIG_ENABLE_ROW_ALIGN)
    // is on and C x R x element bytes is not a multiple of the CSF row
    // alignment, else 5. Version 0 or not offloadable: 3 depthwise, else 4
    // with im2col on, else 8 for a 1x1 kernel, else 1.
    int get_superconv_impl(const zun_nn_node& node, uint32_t& impl);
    // FUSED_DECONV: 7, 6 or 5 as above when offloadable on version 4, else 1.
    int get_superdeconv_impl(const zun_nn_node& node, uint32_t& impl);

    // Whether the convolution's window is 1x1, by the window test the float
    // pipeline's chooser shares (zun_nn_ixo_impl_rules::test_window): the
    // last two strides, the last two dilations and the weight's last two
    // spatial extents all 1. A stride list of one entry, and a dilation index
    // outside the list, count as 1. The weight's spatial extents are its
    // entries 0 .. n + 1 (n strides) other than the positions of logical
    // dimensions 0 and 1 of op port 0. 5 without convolution record, stride
    // or weight of rank n + 2 at least.
    int is_1x1_conv(const zun_nn_node& node, bool& out);
    // A checker exists, answers 0 and says offloadable.
    bool offloadable(const zun_nn_node& node);
    // Whether the node's output is likely held in the accelerator's CSF
    // layout: an offloaded convolution or pooling; an element-wise operation
    // whose two single producers are likely CSF with equal shapes, or one
    // likely CSF and a one-element constant; a concatenation, slice,
    // reshape, squeeze or unsqueeze all of whose non-constant producers are
    // likely CSF, or with `roi` on a concatenation all of whose producers may
    // write into it, or a slice its one consumer may read in place.
    bool check_output_is_likely_csf_out(const zun_nn_node& node, bool roi);

protected:
    // Made on the first compile with a non-zero version; tests may put their
    // own in place.
    std::unique_ptr<vorn_offload> mOffload;
    uint32_t mVersion = 0;

private:
    using rule = int (zun_nn_compiler_graph_ixo_impl::*)(const zun_nn_node& node, uint32_t& impl);

    // What the fused rules know of the data input.
    struct conv_input {
        bool known = false;  // channels and rows known
        int channels = -1;
        int rows = -1;
        uint32_t element_bytes = 0;
        bool csf = false;  // the producer's output is likely in CSF layout
    };

    int get_conv2d_impl(const zun_nn_node& node, uint32_t& impl);
    int get_depthwise_impl(const zun_nn_node& node, uint32_t& impl);
    // `accelerated` when the offload test passes, else `otherwise`.
    int choose(const zun_nn_node& node, uint32_t accelerated, uint32_t otherwise, uint32_t& impl);
    int offload_test(const zun_nn_node& node, bool& passes);
    // The shared first steps of the fused rules.
    int read_conv_input(const zun_nn_node& node, conv_input& input);
    // The accelerated numbers of the fused rules: 7, 6 or 5.
    uint32_t accelerated_conv_impl(const conv_input& input, const vorn_limits& limits) const;
    // The version-4 part of the fused rules: `impl` and `offloaded` set when
    // the offload test passes; 2 for a version other than 0 and 4, 5 without
    // version-4 limits.
    int offload_fused(const zun_nn_node& node, const conv_input& input, uint32_t& impl, bool& offloaded);
    using csf_nodes = std::vector<const zun_nn_node*>;

    // The answer for `node`, every answer it rests on filed in `known`.
    bool likely_csf(const zun_nn_node& node, bool roi, std::map<const zun_nn_node*, bool>& known);
    // The producers whose answers the node's rests on; false when the
    // node's own checks already say no.
    static bool csf_operands(const zun_nn_node& node, csf_nodes& operands);
    static bool elementwise_csf_operands(const zun_nn_node& node, csf_nodes& operands);
    // The node's answer, those of the producers it rests on in `known`.
    bool decide_csf(const zun_nn_node& node, bool roi, const std::map<const zun_nn_node*, bool>& known);

    roi_tests mRoiTests;
};

#endif
