/*
 * Runs depth-first cutting from plan file to changed graph. transform reads and prepares the plan,
 * validates it, has create_subgraphs build a cut graph for each segment, and then splices them in
 * one after another. Within a cut, zones flow backwards from the output tiles to the input, first
 * per edge and then per tensor in mTensorZoneMap, which guides the final shrinking of the tensors.
 * That map is tied to one skeleton, so backpropagate_zone has to run on a skeleton before its
 * nodes are rectified.
 */
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut.h"

#include <set>
#include <string>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_graph_traverser_reverse_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/depth_first/dfcut_json_parser.h"

namespace {

// The values of mOptLevel that select a shape rule in validate_cut_type.
constexpr int kLevelLinear = 0;
constexpr int kLevelDateKernel = 1;

}  // namespace

zun_nn_graph_transform_dfcut::zun_nn_graph_transform_dfcut(zun_nn_factory& factory, const std::string& plan_path)
    : zun_nn_graph_transform_base(factory, "dfcut"), mPlanPath(plan_path) {
    mInfo = "depth-first cut";
}

zun_nn_graph_transform_dfcut::~zun_nn_graph_transform_dfcut() = default;

// Takes any value without a range check; it has its effect when validate_cut_type next runs.
int zun_nn_graph_transform_dfcut::set_opt_level(int level) {
    mOptLevel = level;
    return ZUN_NN_SUCCESS;
}

// On failure the flag is left as the caller set it. Any nonzero option value counts as true.
int zun_nn_graph_transform_dfcut::force_nhwc(bool& flag) const {
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    flag = compiler()->get_compiling_option(IXO_ENABLE_FORCE_NHWC_LAYOUT) != 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                            bool& changed) {
    // Cleared first, so that every return before the splicing reports an unchanged graph.
    changed = false;
    if (mPlanPath.empty()) {
        return ZUN_NN_SUCCESS;
    }
    dfcut_json_parser parser;
    int status = parser.parse(mPlanPath);
    // Tested ahead of the general failure below, which would otherwise turn an absent file into an
    // invalid plan.
    if (status == dfcut_json_parser::STATUS_NO_FILE) {
        return ZUN_NN_SUCCESS;  // no plan given: nothing to cut
    }
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Invalid cutting plan");
        return ZUN_NN_ERR_INVALID;
    }
    // These pointers belong to the parser, which therefore has to stay alive until reorder_names
    // has copied the segments into `prepared`.
    std::vector<dfcut_segment*> plan;
    parser.get_cutting_plan(plan);
    utils::prepared_plan prepared;
    status = utils::reorder_names(graph, plan, prepared);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::warn("Couldn't reorder names in dfcut_plan");
        return status;
    }
    // Works on the prepared plan, not the one read: the chain rules start at a segment's first
    // name and end at its last, which holds only after the sort by node id.
    status = validations(graph, prepared);
    if (status == ZUN_NN_ERR_UNSUPPORTED) {
        zun_nn_logging::error("[dfcut validate]: cutting plan not valid, skipping depth first cutting");
    }
    ZUN_RETURN_IF_ERROR(status);
    cut_graph_list cut_graphs;
    // All cut graphs are finished before the first splice, so a segment that cannot be cut leaves
    // the graph untouched. Entry i of cut_graphs belongs to entry i of prepared, hence the size
    // check.
    status = create_subgraphs(graph, prepared, cut_graphs);
    if (status != ZUN_NN_SUCCESS || cut_graphs.size() != prepared.size()) {
        zun_nn_logging::error("Error when creating subgraphs in dfcut");
        return status != ZUN_NN_SUCCESS ? status : ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < cut_graphs.size(); ++i) {
        if (cut_graphs[i] == nullptr || prepared[i] == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        status = replace_with_subgraphs(graph, *cut_graphs[i], *prepared[i], changed);
        // What is left of a spliced cut graph is its input and output node.
        cut_graphs[i].reset();
        // Returned only after the reset. Segments spliced before the failing one stay in the
        // graph, and `changed` already tells of them.
        ZUN_RETURN_IF_ERROR(status);
    }
    return ZUN_NN_SUCCESS;
}

// ---------------------------------------------------------------------------
// Validation

int zun_nn_graph_transform_dfcut::validations(const zun_nn_graph_base& graph, const utils::prepared_plan& plan) const {
    if (plan.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Has to come first: it rejects null segments, which the loop below dereferences.
    ZUN_RETURN_IF_ERROR(validate_cut_plan(plan));
    for (const std::unique_ptr<dfcut_segment>& segment : plan) {
        // The three checks run even if an earlier one fails, so one pass can log the problems of
        // each. The OR is 0 only when all pass; 2 and 2 stay 2, while 5 and 2 combine to 7.
        int status = validate_nodes(graph, *segment);
        status |= utils::validate_cut_dimension(graph, *segment);
        status |= validate_cut_type(graph, *segment);
        ZUN_RETURN_IF_ERROR(status);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut::validate_cut_plan(const utils::prepared_plan& plan) const {
    // Shared by all segments, so a name used in two different segments is refused like one
    // repeated within a segment. Splicing removes a segment's nodes, and a later segment could no
    // longer find a shared one.
    std::set<std::string> seen;
    for (const std::unique_ptr<dfcut_segment>& segment : plan) {
        if (segment == nullptr || segment->get_node_names().empty()) {
            return ZUN_NN_ERR_INVALID;
        }
        for (const std::string& name : segment->get_node_names()) {
            if (!seen.insert(name).second) {
                return ZUN_NN_ERR_INVALID;
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut::validate_nodes(const zun_nn_graph_base& graph, const dfcut_segment& segment) const {
    // Run before the lookup below, which also fails on an unknown name but with 5 instead of the
    // logged 11.
    ZUN_RETURN_IF_ERROR(utils::validate_nodes_existence(graph, segment));
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(utils::get_nodes_from_segment(graph, segment, nodes));
    for (const zun_nn_node* node : nodes) {
        ZUN_RETURN_IF_ERROR(utils::validate_nodes_cuttability(graph.get_graph_source(), *node));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut::validate_cut_type(const zun_nn_graph_base& graph,
                                                    const dfcut_segment& segment) const {
    // A level without a rule accepts any shape, leaving only the name, op type and dimension
    // checks.
    switch (mOptLevel) {
        case kLevelDateKernel:
            return utils::validate_cut_date_kernel(graph, segment);
        case kLevelLinear:
            return utils::validate_cut_linear(graph, segment);
        default:
            return ZUN_NN_SUCCESS;
    }
}

// ---------------------------------------------------------------------------
// Cut graphs

int zun_nn_graph_transform_dfcut::create_subgraphs(const zun_nn_graph_base& graph, const utils::prepared_plan& plan,
                                                   cut_graph_list& graphs) {
    if (plan.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (const std::unique_ptr<dfcut_segment>& segment : plan) {
        if (segment == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Serves only as the pattern that build_skeleton_graph copies for each tile, so it can be
        // freed at the end of the iteration.
        const std::unique_ptr<zun_nn_graph_base> subgraph(utils::create_subgraph_for_segment(graph, *segment));
        if (subgraph == nullptr) {
            zun_nn_logging::warn("Couldn't create subgraph");
            return ZUN_NN_ERR_INVALID;
        }
        std::unique_ptr<zun_nn_graph_base> cut(cut_subgraph(*subgraph, *segment));
        if (cut == nullptr) {
            zun_nn_logging::warn("Couldn't create cut subgraph");
            return ZUN_NN_ERR_INVALID;
        }
        // Cut graphs appended before a failure stay in the caller's list, which owns and frees
        // them.
        graphs.push_back(std::move(cut));
    }
    // The sizes match only if the caller passed in an empty list.
    return graphs.size() == plan.size() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

zun_nn_graph_base* zun_nn_graph_transform_dfcut::cut_subgraph(const zun_nn_graph_base& subgraph,
                                                              const dfcut_segment& segment) {
    std::unique_ptr<zun_nn_graph_base> skeleton(utils::build_skeleton_graph(subgraph, segment));
    if (skeleton == nullptr) {
        zun_nn_logging::warn("Couldn't create cut skeleton graph");
        return nullptr;
    }
    // Zones are found while the tensors still have their uncut shapes; the shrinking in
    // rectify_graph depends on them.
    if (backpropagate_zone(*skeleton, segment) != ZUN_NN_SUCCESS) {
        zun_nn_logging::warn("Couldn't backpropagate zone for cut graph");
        return nullptr;
    }
    bool flag = false;
    // The padding fixes need the same H and W exchange that the backward pass used, so the same
    // option is read again.
    if (force_nhwc(flag) != ZUN_NN_SUCCESS) {
        zun_nn_logging::warn("Couldn't correct node properties for cut graph");
        return nullptr;
    }
    // A copy, because rectify_graph adds the concat outputs to the map it is given, while the
    // member keeps just the zones of the back-propagated skeleton.
    utils::tensor_zone_map zones = mTensorZoneMap;
    // rectify_graph deletes the skeleton when it fails.
    zun_nn_graph_base* cut = skeleton.release();
    if (utils::rectify_graph(cut, segment, zones, flag) != ZUN_NN_SUCCESS) {
        zun_nn_logging::warn("Couldn't correct node properties for cut graph");
        return nullptr;
    }
    return cut;
}

int zun_nn_graph_transform_dfcut::backpropagate_zone(zun_nn_graph_base& skeleton, const dfcut_segment& segment) {
    // The map is keyed by tensor address: entries of an earlier skeleton
    // could match tensors that now live at the same address.
    mTensorZoneMap.clear();
    bool flag = false;
    ZUN_RETURN_IF_ERROR(force_nhwc(flag));
    utils::edge_zone_map map;
    // Seeds the map with the tile zone on the edge into each output node; the zones of all other
    // edges are derived from these.
    int status = utils::initialize_edge_zone_map(skeleton, segment, map);
    // Consumers have to be handled before their producers, since a node's own entry in the map is
    // filled while its consumers are processed. Output nodes are left out because their edges are
    // seeded. The input node is included so that the tiles reading different parts of it get their
    // slices.
    zun_nn_graph_traverser_reverse_dftop order(skeleton, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT);
    status |= order.init();
    ZUN_RETURN_IF_ERROR(status);
    // Slices inserted on the way are not in the order; insert_slices gives
    // them their zones.
    for (int i = 0; i < order.count(); ++i) {
        zun_nn_node& node = *order[i];
        zun_nn_node_list children = node.children(-1);
        if (children.size() >= 2) {
            ZUN_RETURN_IF_ERROR(utils::insert_slices(skeleton, node, map));
            // Read again because some consumers may now sit behind a new slice, and the old list
            // would name nodes that are no longer direct children.
            children = node.children(-1);
        }
        const auto consumers = map.find(&node);
        if (children.empty() || consumers == map.end()) {
            return ZUN_NN_ERR_INVALID;
        }
        // One child is enough: after insert_slices all consumers of the node read the same union
        // zone.
        const auto first = consumers->second.find(children.front());
        if (first == consumers->second.end()) {
            return ZUN_NN_ERR_INVALID;
        }
        dfcut_zone input;
        ZUN_RETURN_IF_ERROR(utils::zone_backward(node, first->second, input, flag));
        // Every parent is asked for the same rectangle, so both inputs of an elementwise add get
        // equal zones. The input node has no parents and writes nothing here.
        for (const zun_nn_node* parent : node.parents(-1)) {
            map[parent][&node] = input;
        }
    }
    return create_tensor_zone_map(skeleton, map);
}

int zun_nn_graph_transform_dfcut::create_tensor_zone_map(const zun_nn_graph_base& skeleton,
                                                         const utils::edge_zone_map& map) {
    zun_nn_graph_traverser_dftop order(skeleton, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT);
    ZUN_RETURN_IF_ERROR(order.init());
    for (int i = 0; i < order.count(); ++i) {
        const zun_nn_node& node = *order[i];
        const auto consumers = map.find(&node);
        for (int k = 0; k < node.port_count(ZUN_NN_PORT_OUTPUT); ++k) {
            const zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, k);
            const zun_nn_tensor* tensor = port != nullptr ? port->tensor() : nullptr;
            if (tensor == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            // The count in the condition ends the loop once the tensor has a zone, so the first
            // connection decides. An output port without connections is passed over and gets no
            // entry.
            for (unsigned pair = 0; pair < port->pair_count() && mTensorZoneMap.count(tensor) == 0; ++pair) {
                const zun_nn_port* consumer_port = port->pair_port(pair);
                const zun_nn_node* consumer = consumer_port != nullptr ? consumer_port->owner() : nullptr;
                if (consumer == nullptr || consumers == map.end()) {
                    return ZUN_NN_ERR_INVALID;
                }
                const auto zone = consumers->second.find(consumer);
                if (zone == consumers->second.end()) {
                    return ZUN_NN_ERR_INVALID;
                }
                mTensorZoneMap.emplace(tensor, zone->second);
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// ---------------------------------------------------------------------------
// Splicing

int zun_nn_graph_transform_dfcut::node_id_remapping(zun_nn_graph_base& graph, const zun_nn_graph_base& cut,
                                                    const dfcut_segment& segment, bool& changed) {
    bool flag = false;
    if (utils::subgraph_id_remapping(graph, cut, segment, flag) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    // Recorded before the second step, so the caller learns of the first renumbering even when the
    // second fails.
    changed = changed || flag;
    const int status = utils::orig_graph_id_remapping(graph, cut, segment, flag);
    changed = changed || flag;
    return status;
}

// The order matters: both renumberings look up the segment's first node in the graph, and
// subgraph_replacement removes that node. With a first id of 10 and a cut graph of 6 counted
// nodes, an uncut op node with id 12 moves to 18, which makes room for the cut graph's ids from 10
// on.
int zun_nn_graph_transform_dfcut::replace_with_subgraphs(zun_nn_graph_base& graph, zun_nn_graph_base& cut,
                                                         const dfcut_segment& segment, bool& changed) {
    bool flag = false;
    if (utils::subgraph_id_remapping(graph, cut, segment, flag) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(utils::orig_graph_id_remapping(graph, cut, segment, flag));
    changed = changed || flag;
    const int status = utils::subgraph_replacement(graph, cut, segment, flag);
    // Updated before the status is returned, so the renumbering is reported even if the
    // replacement fails.
    changed = changed || flag;
    return status;
}
