#ifndef ZUN_NN_GRAPH_TRANSFORM_DFCUT_H
#define ZUN_NN_GRAPH_TRANSFORM_DFCUT_H

#include <memory>
#include <string>
#include <vector>

#include "transforms/generic/depth_first/dfcut_segment.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Depth-first cutting: every segment of a cutting plan (a JSON file chosen by
// the user) is replaced by h x w copies of itself, one per tile of its output
// plane, each fed by a slice of the segment's input and joined by concats, so
// that the segment's work is done tile by tile.
//
//   before:  p -> conv -> relu -> c                 (plan: conv, relu cut 2 x 1)
//   after:   p -> p_slice_0.. -> conv_0_0 -> relu_0_0 --+
//            p -> p_slice_3.. -> conv_1_0 -> relu_1_0 ---> "concat h" -> c
//
// The pass reads the plan, drops the segments that cut in neither direction,
// sorts each segment's names by node id (the first is the entry node, the
// last the exit node), validates the plan against the graph, builds every cut
// graph on copies, and only then splices the cut graphs in, in plan order.
// Nothing in the graph changes before the splicing; a splice that fails is
// not rolled back.
//
// Ownership: the pass owns the parser, the prepared segments and the cut
// graphs of one run and frees them on every path; the moved nodes of a cut
// graph belong to the graph once spliced. The transform keeps only its plan
// path, its optimisation level and the tensor zone map of the last segment
// cut (cleared when the next one starts).
//
// Needs the compiler for option IXO_ENABLE_FORCE_NHWC_LAYOUT once there is
// something to cut: without one the cut fails with 5, graph unchanged.
class zun_nn_graph_transform_dfcut : public zun_nn_graph_transform_base {
public:
    using utils = zun_nn_graph_transform_dfcut_utils;
    using cut_graph_list = std::vector<std::unique_ptr<zun_nn_graph_base>>;

    // Name "dfcut", info "depth-first cut", optimisation level 1.
    zun_nn_graph_transform_dfcut(zun_nn_factory& factory, const std::string& plan_path);
    ~zun_nn_graph_transform_dfcut() override;

    // 0, nothing changed, for an empty plan path or a plan file that cannot
    // be opened. 5 ("Invalid cutting plan") for a plan that cannot be read;
    // the status of name preparation ("Couldn't reorder names in dfcut_plan"),
    // of validation (2 also logs "[dfcut validate]: cutting plan not valid,
    // skipping depth first cutting"; a plan left empty by dropping 1 x 1
    // segments gives 5 without message), of building the cut graphs ("Error
    // when creating subgraphs in dfcut"), or of the first splice that fails.
    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The segment shape rule: 1 date-kernel (the default), 0 linear, any
    // other value none. 0.
    int set_opt_level(int level);
    int opt_level() const { return mOptLevel; }
    const std::string& plan_path() const { return mPlanPath; }
    // The zones of the tensors of the last skeleton back-propagated.
    const utils::tensor_zone_map& tensor_zone_map() const { return mTensorZoneMap; }

    // ---- validation: 0 or the status of the first failing check -----------

    // 5 for an empty plan; validate_cut_plan; then per segment the OR of
    // validate_nodes, validate_cut_dimension and the shape rule, returned at
    // the first segment where it is not 0.
    int validations(const zun_nn_graph_base& graph, const utils::prepared_plan& plan) const;
    // 5, without message, for a null segment, a segment without names or a
    // name used twice in the plan.
    int validate_cut_plan(const utils::prepared_plan& plan) const;
    // Names exist (11 and a message for the first that does not), every
    // node's op type is cuttable.
    int validate_nodes(const zun_nn_graph_base& graph, const dfcut_segment& segment) const;
    // The shape rule of the optimisation level.
    int validate_cut_type(const zun_nn_graph_base& graph, const dfcut_segment& segment) const;

    // ---- cut graphs ----------------------------------------------------------

    // Appends one finished cut graph per segment; 5 for an empty plan, a null
    // segment, or a segment that cannot be cut (warnings "Couldn't create
    // subgraph" or the cut's messages, then "Couldn't create cut subgraph").
    int create_subgraphs(const zun_nn_graph_base& graph, const utils::prepared_plan& plan, cut_graph_list& graphs);
    // The finished cut graph of one stand-alone subgraph (owned by the
    // caller), or null after the warning of the failing step: skeleton,
    // zones, then concats and node fixes. Nothing of a failed cut survives.
    zun_nn_graph_base* cut_subgraph(const zun_nn_graph_base& subgraph, const dfcut_segment& segment);
    // Clears the tensor zone map, then fills it with the zone every tensor of
    // the skeleton holds, inserting the slices where consumers read
    // different zones. 5 without compiler; the status of the failing step.
    int backpropagate_zone(zun_nn_graph_base& skeleton, const dfcut_segment& segment);
    // The zone of every output tensor of the skeleton's op, input and output
    // nodes: the zone its first consumer reads (an entry once made stays).
    // 5 for a missing port, tensor, consumer or zone; the traverser's status.
    int create_tensor_zone_map(const zun_nn_graph_base& skeleton, const utils::edge_zone_map& map);

    // ---- splicing --------------------------------------------------------------

    // subgraph_id_remapping (5 when it fails), then orig_graph_id_remapping,
    // whose status is returned; what they changed is ORed into `changed`.
    int node_id_remapping(zun_nn_graph_base& graph, const zun_nn_graph_base& cut, const dfcut_segment& segment,
                          bool& changed);
    // One segment's splice: the two renumberings (5 when the cut graph's
    // fails), then subgraph_replacement; `changed` gains what succeeded.
    int replace_with_subgraphs(zun_nn_graph_base& graph, zun_nn_graph_base& cut, const dfcut_segment& segment,
                               bool& changed);

private:
    // Option IXO_ENABLE_FORCE_NHWC_LAYOUT as a flag; 5 without compiler.
    int force_nhwc(bool& flag) const;

    int mOptLevel = 1;
    std::string mPlanPath;
    utils::tensor_zone_map mTensorZoneMap;
};

#endif
