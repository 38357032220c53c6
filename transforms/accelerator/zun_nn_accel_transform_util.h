#ifndef ZUN_NN_ACCEL_TRANSFORM_UTIL_H
#define ZUN_NN_ACCEL_TRANSFORM_UTIL_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"

class vorn_limits;
class vorn_offload;
class zun_nn_compiler_internal;
class zun_nn_graph;
class zun_nn_graph_base;
class zun_nn_postprocess_properties;
class zun_nn_quant;
class zun_nn_tensor;

// Small questions the accelerator fitting transforms ask alike. Static
// operations only; never instantiated, no state.
class zun_nn_accel_transform_util {
public:
    zun_nn_accel_transform_util() = delete;

    // Appends the op nodes of each listed operator, list after list in the
    // order given; the OR of the listings' statuses (what was appended stays).
    static int get_op_nodes(const zun_nn_graph& graph, std::initializer_list<zun_nn_op_type> ops,
                            zun_nn_node_list& list);

    // The post-processing part of the node's property record; null without
    // record or for a record without post-processing.
    static zun_nn_postprocess_properties* post_process_record(const zun_nn_node& node);

    // PRELU or CUSTOM PRELU: the post-process port then carries slopes, not
    // per-channel terms, so the post-process tensor transforms leave it alone.
    static bool is_prelu(zun_nn_fused_activation activation);

    // Per-channel weights of a fused convolution or deconvolution that meet
    // float data have no integer multipliers to be applied by: the node reads
    // unquantized FLOAT32 data itself (there is no input scale to form them
    // from), or the graph is not fixed-point and its float post-process
    // tensor keeps their scales (nothing replaces them, and that tensor has
    // no storage layout for the accelerator's kernel to read). Such a node is
    // refused by name (the refusal is logged) and true is returned; any other
    // node (other op, no record or weights, a fused PRELU, per-tensor
    // weights) gives false.
    static bool refuse_per_channel_weights(zun_nn_graph& graph, const zun_nn_node& node);

    // The refusal line for the host's node behind `node`: a super node stands
    // for the node it was made from ("<name>_supernode", its original op), a
    // node generated in front of a node for that node ("<name>requant_before",
    // "<name>_maxpool_before", looked up in `graph` when given; a PReLU
    // folded into it as its fused activation), and the
    // addition a standalone activation became for the activation
    // ("super_add_<name>", its original op). A node that knows the host's
    // node it stands for (zun_nn_refusal::stand_for) is named by it, with
    // the host's operation.
    static void log_host_refusal(const zun_nn_graph* graph, const zun_nn_node& node, const std::string& rule);
    // zun_nn_transform_helper::set_accum_scale on super node `node`; when it
    // fails on an input that arrived without quantization (its scale is
    // none, so no accumulator scale can be formed), the refusal line names
    // the host's node behind `node` and that input (a computed one first,
    // else a constant). Its status.
    static int accum_scale_naming_host(const zun_nn_graph* graph, zun_nn_node& node, const vorn_limits& limits);
    // The first computed input of `node` that arrived without quantization,
    // or null: such an input has no step for the node to rescale by.
    static const zun_nn_tensor* unquantized_input(const zun_nn_node& node);

    // The tensor on input `input`, made the node's own before a rewrite in
    // place: when its producer's output also feeds another port, the input
    // moves to a compiler-generated copy of that constant producer (same
    // name, id and record) holding a deep copy of the tensor, so every other
    // consumer keeps the values it had. `tensor` is what the input holds
    // afterwards (null on failure). 5 for an input without tensor, a shared
    // producer that is not a constant node, or a copy that cannot be made;
    // the graph's status when it refuses the copy or an edge (a copy that
    // did not get the input is taken out again).
    static int own_input_tensor(zun_nn_graph_base& graph, zun_nn_node& node, int input, zun_nn_tensor*& tensor);

    // The value clamped to the signed 32-bit range: offset terms that the
    // accelerator holds in 32 bits are formed wider and saturated, never
    // wrapped.
    static int32_t saturate_int32(int64_t value);

    // The first stored element (at the storage's byte offset) of an integer
    // tensor of at most 32 bits, widened (the 4-bit types occupy one byte);
    // 2 for another data type, 5 when the block does not hold one whole
    // element. `value` is written on success only.
    static int read_first_integer(const zun_nn_tensor& tensor, int64_t& value);
    // The same for a FLOAT32 tensor.
    static int read_first_float(const zun_nn_tensor& tensor, float& value);
    // read_first_integer and read_first_float for element `index` (in
    // storage order) instead of the first.
    static int read_integer_at(const zun_nn_tensor& tensor, size_t index, int64_t& value);
    static int read_float_at(const zun_nn_tensor& tensor, size_t index, float& value);

    // An offload checker for the accelerator version the compile options name
    // (IXO_CONFIG_VORN_VERSION), owned by the caller; null without compiler or
    // for a version vorn_offload::create does not serve.
    static std::unique_ptr<vorn_offload> configured_offload_checker(const zun_nn_compiler_internal* compiler);

    // vorn_offload::check_offloadable for callers that do not need the split
    // answer; its status.
    static int check_offloadable(const vorn_offload& checker, const zun_nn_node& node, bool& offloadable);

    // Deletes a tensor that no port holds yet (destroy_and_delete).
    struct unheld_tensor_deleter {
        void operator()(zun_nn_tensor* tensor) const;
    };
    // A tensor on its way to a port: deleted unless released to one.
    using unheld_tensor = std::unique_ptr<zun_nn_tensor, unheld_tensor_deleter>;

    // `made` (a new node nobody holds yet, or null) marked compiler-generated
    // and handed to the graph; `node` is set on success only. 1 for null; the
    // graph's status when it refuses the node, which is then deleted.
    static int adopt_generated_node(zun_nn_graph& graph, zun_nn_node* made, zun_nn_node*& node);

    // Compile option `index` of the compiler a transform was given; 5
    // without one.
    static int read_option(const zun_nn_compiler_internal* compiler, uint32_t index, uint32_t& value);

    // Whether `index` names a dimension of the tensor (0 to rank - 1): an
    // index read from annotations may be -1 or past the rank.
    static bool has_dimension(const zun_nn_tensor& tensor, int index);

    // Whether every real value `inner` can hold also lies in the range of
    // `outer`, so that dropping `outer`'s saturation between them changes no
    // value: ranges are (qmin + offset) x scale .. (qmax + offset) x scale of
    // the per-tensor encodings; an unquantized tensor holds every value.
    // False where a range cannot be read (per-channel or unset records).
    static bool range_covers(const zun_nn_tensor& outer, const zun_nn_tensor& inner);
    // The real range (qmin + offset) x scale .. (qmax + offset) x scale of a
    // per-tensor record; false for an unquantized or per-channel record, a
    // scale that is not positive and finite, or a grid whose qmax lies below
    // its qmin.
    static bool record_range(const zun_nn_quant& quant, double& low, double& high);
    // The real range of a tensor's per-tensor record (record_range); every
    // value for an unquantized tensor; false where none can be read.
    static bool tensor_range(const zun_nn_tensor& tensor, double& low, double& high);
    // Whether requantizing onto `between` before `last` moves the values a
    // node produces in lowest .. highest by no more than one step of `last`,
    // so that a fold may drop `between`: `between` unquantized, or both
    // per-tensor with `between`'s step at most twice `last`'s (its rounding
    // moves a value by half its step) and its range holding what `last`
    // holds of lowest .. highest (up to one step of `last`).
    static bool requant_between_unread(const zun_nn_quant& between, const zun_nn_quant& last, double lowest,
                                       double highest);
    // Whether `value` is a whole multiple (0 included) of `step` > 0, up to
    // the float rounding of a ratio of two float32 scales.
    static bool whole_multiple(double value, double step);
    // Whether every value on the grid of `inner` lies on the grid of
    // `outer`, so that requantizing from one onto the other rounds nothing:
    // both per-tensor, with `inner`'s step a whole multiple (1 included) of
    // `outer`'s (the offsets shift each grid by whole steps of its own).
    static bool grid_holds(const zun_nn_quant& outer, const zun_nn_quant& inner);

    // Warns, in two lines, that an Exp activation whose input range reaches
    // past the version-4 lookup table's threshold cannot match between the
    // software and the accelerator; the activation is still placed.
    static void warn_exp_input_range(float input_fmax);
};

#endif
