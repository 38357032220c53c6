#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_BATCHNORM_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_BATCHNORM_H

#include <string>
#include <vector>

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Lets a fused convolution, deconvolution or pool apply the batch norm
// (output = alpha x input + beta, one alpha and beta per channel) that
// follows it, through its post-process tensor [beta_0 .. beta_C-1,
// alpha_0 .. alpha_C-1] (FLOAT32):
//
//   x -> fused -> BN(alpha, beta) -> consumers
//   x -> fused(pp <- "pp_folded_bn" {1, 2C, 1, 1}; fused BN) -> consumers
//
// Per-tensor weights (and pools) get a new post-process tensor named
// "<alpha name>_<beta name>_cat". Per-channel weights already carry one
// (their channel multipliers p_i in its second half): it becomes [beta,
// alpha_i x p_i] (a private copy when other nodes read it too). The BN
// leaves the graph with its two constants and the fused node writes the
// BN's output tensor. A fused node with a (custom) PRELU, whose
// post-process port holds slopes, is left alone. A batch norm with one
// scale and one offset applies them to every channel of the fused node.
// A fold drops the fused node's rounding onto the grid of its own output,
// which the batch norm would scale: a batch norm whose |alpha| x half a step
// of that grid exceeds a step of its own output grid stays where it is
// (info line "Batch norm <bn> stays behind <fused>: ...", status 0), unless
// the fused node's values lie on that grid already (a max pool of an input
// on a whole multiple of it, or a convolution of such an input with whole
// per-tensor weights and a bias on the grid). A later pass runs it as a
// standalone batch norm on the rounded values.
// The fold also drops the fused node's saturation to the range [lo, hi] of
// its output. Where the node's reachable values (from its input record's
// range, its weights and its bias; a pool's input range) lie within it, or
// the batch norm's output saturates there anyway, nothing changes. Otherwise
// the record carries the clamp: fused activation CLIP over [alpha lo + beta,
// alpha hi + beta] (turned over for a negative alpha, cut to the output's
// range), one range for every channel that needs it, which the other
// channels' values must lie within. Where no one range serves, or the
// record holds an activation already, the batch norm stays (info line
// "Batch norm <bn> stays behind <fused>: <fused> reaches beyond ...").
// In a graph that is not fixed-point, a fused convolution or deconvolution
// with per-channel weights is refused by name, nothing folded
// (zun_nn_accel_transform_util::refuse_per_channel_weights).
//
// Statuses: 2 such a refused node; 5 a missing node, tensor or record,
// alpha and beta of different lengths, values that cannot be read, a
// channel count above 1 that differs ("Channel dim does not match %d %d on
// node %s!"), per-channel weights without post-process tensor ("Per channel
// quantization not run before BN folding"), a post-process tensor on a node without weights
// ("Existing PP tensor at bn folding time without weights on the node") or
// with per-tensor weights ("Convolution is not per channel, unable to fold
// batchnorm"), and a post-process tensor not of 2C values (the BN is still
// folded away); 1 no node could be made; statuses of the edits. Every match
// that returns 0 sets `changed`; the first failure ends the pass.
class zun_nn_graph_transform_ixo_fold_batchnorm : public zun_nn_graph_transform_base {
public:
    // Root BATCHNORM, input 0 FUSED_CONVOLUTION, FUSED_DECONV,
    // FUSED_MAXPOOL, FUSED_AVGPOOL. 0 the fused node, 1 the BN.
    static const zun_nn_graph_pattern pattern;

    // Name "supernode_batchnorm_fold", info "fold supernode + batchnorm ".
    explicit zun_nn_graph_transform_ixo_fold_batchnorm(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One match.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph);

    // The first shape[0] values of the scale (alpha) or offset (beta) input
    // as floats: FLOAT32 as stored, quantized values times the per-tensor
    // scale without the offset (alpha: INT8, INT16, INT32; beta: INT32).
    // Other types: 5 (alpha), 2 (beta); a rank-0 tensor or storage holding
    // fewer values: 5. `floats` is replaced.
    int get_alpha_floats(const zun_nn_tensor& tensor, std::vector<float>& floats);
    int get_beta_floats(const zun_nn_tensor& tensor, std::vector<float>& floats);

    // A new constant FLOAT32 post-process tensor {1, 2 x channels, 1, 1}
    // named `name` with zero-filled storage, default quantization and the
    // identity order (channel block and element bits 0), owned by the
    // caller; null for fewer than one channel or when it cannot be made.
    zun_nn_tensor* create_post_proc_tensor(const std::string& name, int channels);

    // Adds the compiler-generated constant "pp_folded_bn" (the fused node's
    // id) carrying `tensor` and joins it to the fused node's post-process
    // port. Takes the tensor over: on failure it is deleted and no node is
    // left behind. 1 when the factory makes no node, 5 without post-process
    // port or factory, else the graph's status.
    int add_pp_node(zun_nn_graph_base& graph, zun_nn_node& fused, zun_nn_tensor* tensor);

    // Elements C to 2C-1 of a post-process tensor. 5 unless it is constant
    // with an even element count of at least 2C held in its storage; 2 for
    // another type than FLOAT32. `floats` is replaced.
    int get_pp_values(const zun_nn_tensor& tensor, std::vector<float>& floats, int channels);

    // scales[i] *= per_channel[i]; 5 (nothing changed) when the counts
    // differ.
    int fold_per_channel_and_bn(const std::vector<float>& per_channel, std::vector<float>& scales);

    // Writes the offsets, then the scales. 5, nothing written, when their
    // counts differ from each other or from half the tensor's element count,
    // or when the tensor is not FLOAT32 storage of that many values.
    int populate_post_proc_tensor(zun_nn_tensor& tensor, const std::vector<float>& scales,
                                  const std::vector<float>& offsets);

private:
    // Steps 7 and 8 of a fold: the post-process tensor to write (made and
    // joined, or the existing one made private) and, for per-channel
    // weights, the alphas scaled by its channel multipliers.
    int prepare_pp_tensor(zun_nn_graph_base& graph, zun_nn_node& fused, const zun_nn_tensor* weight,
                          const std::string& name, int channels, std::vector<float>& alpha, zun_nn_tensor*& pp);
};

#endif
