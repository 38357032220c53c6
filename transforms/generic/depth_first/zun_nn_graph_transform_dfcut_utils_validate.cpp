// Preparation of the cutting plan and the checks of a segment against the
// graph: names, op types, tile counts against tensor sizes, and the two shape
// rules (a plain chain, or chains with date-kernel regions):
//
//   chain:        F -> a -> b -> L
//   date kernel:  F -> x -> y -> L      (the branches leave F and rejoin at L)
//                 F -------> z -> L

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"

namespace {

using utils = zun_nn_graph_transform_dfcut_utils;
using node_set = std::unordered_set<const zun_nn_node*>;

// The concat axes a segment may cut across, by graph source: the batch and
// the channel axis of a rank-4 tensor in that source's layout.
struct concat_axes_row {
    int graph_source;
    uint32_t batch_axis;
    uint32_t channel_axis;
};

// A graph source without a row here has every concat refused by validate_nodes_cuttability(). For
// source 2, a concat on axis 0 or 3 passes and one on axis 1 or 2 does not.
constexpr concat_axes_row kConcatAxes[] = {
    {1, 0, 1},
    {2, 0, 3},
    {4, 0, 3},
};

// Turns a failure of either lookup into one error code. The range of the counts is not judged
// here: zero and negative values pass through, and validate_cut_dimension() refuses them.
int read_counts(const dfcut_segment& segment, int& h, int& w) {
    if (segment.get_num_cut(DFCUT_SEG_DIM_H, h) != ZUN_NN_SUCCESS ||
        segment.get_num_cut(DFCUT_SEG_DIM_W, w) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

bool has_one_child(const zun_nn_node& node) { return node.children(-1).size() == 1; }

// A link of a chain: one non-constant parent and one child.
bool is_chain_link(const zun_nn_node& node) {
    // A node where branches join fails this test because it has several non-constant parents, and
    // a branching node fails it because it has several children. Constant parents do not count
    // against a link.
    return utils::num_variable_inputs(node) == 1 && has_one_child(node);
}

// The date-kernel walk of one segment.
//
// A cycle in the graph can never pass: every step either moves to a node not
// yet visited or fails, so the walk ends after at most one step per node.
class date_kernel_walk {
public:
    // `nodes` must not be empty and must run from the segment's first node to its last, since the
    // ends are taken by position. validate_cut_date_kernel() gets it from
    // get_nodes_from_segment(), which fails on a segment without names.
    explicit date_kernel_walk(const zun_nn_node_list& nodes)
        : mFirst(nodes.front()), mLast(nodes.back()), mSegment(nodes.begin(), nodes.end()) {}

    // Follows single children along a chain and hands each branching node to region(), which
    // returns the join to go on from. For F -> x -> y -> L with F -> z -> L: F has two children,
    // region() returns L, L must then have two non-constant parents, and finish() compares the
    // visited nodes with the segment.
    int run() {
        const zun_nn_node* cur = mFirst;
        // How many non-constant parents `cur` must have: one on a chain, and the number of
        // branches just after a region. A join with a further data input from elsewhere is refused
        // through this count.
        size_t expected_parents = 1;
        while (true) {
            const zun_nn_node_list children = cur->children(-1);
            // The last node is kept out of this branch even if it has a single child, so that it
            // reaches the finishing test below instead of being walked past.
            if (children.size() == 1 && cur != mLast) {
                if (!in_segment(cur) || mVisited.count(cur) != 0 ||
                    static_cast<size_t>(utils::num_variable_inputs(*cur)) != expected_parents) {
                    zun_nn_logging::warn(
                        "[validate multi branch]: Regions in the cutting plan that are not date-kernel shaped must be "
                        "linear, and nodes to cut must be contiguous. Failed at (node: %s id: %d) See Depth-First "
                        "Cutting documentation.",
                        cur->name().c_str(), cur->id());
                    return ZUN_NN_ERR_UNSUPPORTED;
                }
                mVisited.insert(cur);
                cur = children.front();
                expected_parents = 1;
                continue;
            }
            // This also refuses a last node without children: the segment has to feed some node
            // after it.
            if (children.empty()) {
                zun_nn_logging::error("[validate multi branch]: Geometry specified in cut plan is not supported!");
                return ZUN_NN_ERR_UNSUPPORTED;
            }
            if (static_cast<size_t>(utils::num_variable_inputs(*cur)) != expected_parents) {
                zun_nn_logging::error(
                    "[validate multi branch]: All branches in the cutting plan must have one common parent and one "
                    "common child %s. See Depth-First Cutting documentation.",
                    cur->name().c_str());
                return ZUN_NN_ERR_UNSUPPORTED;
            }
            if (!mVisited.insert(cur).second) {
                // Back at a node already passed: the region runs in a circle.
                zun_nn_logging::error("[validate multi branch]: Geometry specified in cut plan is not supported!");
                return ZUN_NN_ERR_UNSUPPORTED;
            }
            if (cur->name() == mLast->name()) {
                return finish(*cur);
            }
            zun_nn_logging::info("Branching at %s (id: %d)", cur->name().c_str(), cur->id());
            // `cur` goes in as the branching node and comes back as the join. The join is not yet
            // marked visited; the next pass does that, and the join may itself start another
            // region.
            ZUN_RETURN_IF_ERROR(region(*cur, children, cur));
            expected_parents = children.size();
        }
    }

private:
    bool in_segment(const zun_nn_node* node) const { return mSegment.count(node) != 0; }

    int finish(const zun_nn_node& last) const {
        // Equal sizes together with full coverage mean that both sets are the same. Visited nodes
        // outside the segment matter too: run() records a branching node without a membership
        // test, and here it shows up as one too many.
        if (mVisited.size() == mSegment.size() &&
            std::all_of(mSegment.begin(), mSegment.end(), [this](const zun_nn_node* n) { return mVisited.count(n); })) {
            zun_nn_logging::info(
                "[validate multi branch]: Every node in the cut has been visited and the cutting plan is supported.");
            return ZUN_NN_SUCCESS;
        }
        zun_nn_logging::warn("[validate multi branch]: node %s (id: %d) in the cutting plan doesn't match the last node.",
                             last.name().c_str(), last.id());
        return ZUN_NN_ERR_UNSUPPORTED;
    }

    // Steps from each child along first children to the last node.
    int distances(const zun_nn_node_list& children, std::vector<size_t>& steps) const {
        // Counting goes to the last node because the join is not known yet. What lies beyond the
        // join is common to all branches, so the differences between the counts are the
        // differences in branch length. With x -> y -> J -> k -> L and z -> J -> k -> L the counts
        // are 4 and 3, so the first branch is one node longer. A child that is the last node
        // itself counts 0.
        for (const zun_nn_node* node : children) {
            size_t count = 0;
            while (node != mLast) {
                if (node == nullptr) {
                    return ZUN_NN_ERR_INVALID;
                }
                const zun_nn_node_list next = node->children(-1);
                // More steps than segment nodes: the walk runs in a circle.
                if (!in_segment(node) || next.empty() || count > mSegment.size()) {
                    zun_nn_logging::warn(
                        "[validate multi branch]: All branches in the date-kernel must rejoin at the same point (issue "
                        "at child node: %s, id: %d). See Depth-First Cutting documentation.",
                        node->name().c_str(), node->id());
                    return ZUN_NN_ERR_UNSUPPORTED;
                }
                node = next.front();
                ++count;
            }
            steps.push_back(count);
        }
        return ZUN_NN_SUCCESS;
    }

    // Leaves `head` behind if it is a segment link not yet visited; false
    // otherwise. 5 for a null next node.
    int advance(const zun_nn_node*& head, bool& passed) {
        // The null test comes first, as the later ones need a real node. A refusal still returns
        // success with `head` unchanged; the caller reads `passed` and decides which message to
        // log.
        passed = head != nullptr && in_segment(head) && mVisited.count(head) == 0 && is_chain_link(*head);
        if (!passed) {
            return ZUN_NN_SUCCESS;
        }
        mVisited.insert(head);
        head = head->children(-1).front();
        return head != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    }

    static bool pairwise_different(const std::vector<const zun_nn_node*>& heads) {
        return std::set<const zun_nn_node*>(heads.begin(), heads.end()).size() == heads.size();
    }

    // The region that branches at `branching`: on success `join` is the node
    // where all branches meet.
    int region(const zun_nn_node& branching, const zun_nn_node_list& children, const zun_nn_node*& join) {
        // Works in two phases: the longer branches are advanced until all heads are equally far
        // from the last node, then all heads move one node at a time until some of them meet. In
        // the diamond F -> x -> y -> L, F -> z -> L the counts are 2 and 1, so x is passed first;
        // then y and z both step to L, which becomes the join.
        std::vector<size_t> steps;
        ZUN_RETURN_IF_ERROR(distances(children, steps));
        // There is at least one entry to take the minimum of, because run() calls this only for a
        // node with two or more children.
        const size_t shortest = *std::min_element(steps.begin(), steps.end());
        std::vector<const zun_nn_node*> heads(children.begin(), children.end());
        for (size_t b = 0; b < heads.size(); ++b) {
            for (size_t step = shortest; step < steps[b]; ++step) {
                bool passed = false;
                ZUN_RETURN_IF_ERROR(advance(heads[b], passed));
                if (!passed) {
                    zun_nn_logging::error(
                        "[validate multi branch]: All branches in date kernel regions of the cutting plan must be "
                        "included, and must be linear (node %s id: %d). See Depth-First Cutting documentation.",
                        branching.name().c_str(), branching.id());
                    return ZUN_NN_ERR_UNSUPPORTED;
                }
            }
        }
        // Ends as soon as any two heads coincide. Each pass either marks new nodes as visited or
        // fails, so it cannot go on forever. If a branch leads straight to the join, the heads may
        // already be equal here and no pass is needed.
        while (pairwise_different(heads)) {
            for (const zun_nn_node*& head : heads) {
                const zun_nn_node* left = head;
                bool passed = false;
                ZUN_RETURN_IF_ERROR(advance(head, passed));
                if (!passed) {
                    zun_nn_logging::error(
                        "[validate multi branch]: All branches in the date-kernel region in the cutting plan must "
                        "rejoin at the same node (node %s id: %d). See Depth-First Cutting documentation.",
                        left->name().c_str(), left->id());
                    return ZUN_NN_ERR_UNSUPPORTED;
                }
            }
        }
        // With three or more branches, two can meet while another is still elsewhere, as in heads
        // J, J, k. Only a single common node counts as a join.
        if (std::set<const zun_nn_node*>(heads.begin(), heads.end()).size() != 1) {
            zun_nn_logging::error(
                "[validate multi branch]: branches for each date-kernel region in the cutting plan must rejoin at "
                "the same node. See Depth-First Cutting documentation.");
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        join = heads.front();
        return ZUN_NN_SUCCESS;
    }

    const zun_nn_node* mFirst;
    const zun_nn_node* mLast;
    node_set mSegment;
    // Filled by run() and advance() and never reduced. A node entering it twice is refused, which
    // bounds the walk, and finish() relies on it holding every node passed.
    node_set mVisited;
};

}  // namespace

// ---------------------------------------------------------------------------
// Plan preparation

int zun_nn_graph_transform_dfcut_utils::dfcut_deepcopy(const std::vector<dfcut_segment*>& plan,
                                                       prepared_plan& prepared) {
    for (const dfcut_segment* segment : plan) {
        int h = 0;
        int w = 0;
        if (segment == nullptr || read_counts(*segment, h, w) != ZUN_NN_SUCCESS) {
            return ZUN_NN_ERR_INVALID;
        }
        // A 1 x 1 segment would give a single tile, so there is nothing to cut and it is dropped
        // from the prepared plan. Counts below 1 are kept, for validate_cut_dimension() to report.
        if (h != 1 || w != 1) {
            prepared.push_back(std::make_unique<dfcut_segment>(segment->get_node_names(), h, w));
        }
    }
    return ZUN_NN_SUCCESS;
}

// Puts the names of each prepared segment in order of node id: names b, a with ids 7 and 5 become
// a, b. Later steps take the first and last name as the ends of the segment, so they depend on
// this order. The work is done on new segment objects, which `prepared` owns.
int zun_nn_graph_transform_dfcut_utils::reorder_names(const zun_nn_graph_base& graph,
                                                      const std::vector<dfcut_segment*>& plan,
                                                      prepared_plan& prepared) {
    ZUN_RETURN_IF_ERROR(dfcut_deepcopy(plan, prepared));
    for (const std::unique_ptr<dfcut_segment>& segment : prepared) {
        zun_nn_node_list nodes;
        if (get_nodes_from_segment(graph, *segment, nodes) != ZUN_NN_SUCCESS || nodes.empty()) {
            zun_nn_logging::error("Couldn't find nodes in the cutting plan");
            return ZUN_NN_ERR_INVALID;
        }
        std::stable_sort(nodes.begin(), nodes.end(), compare_nodes);
        std::vector<std::string> names;
        names.reserve(nodes.size());
        for (const zun_nn_node* node : nodes) {
            names.push_back(node->name());
        }
        segment->set_node_names(names);
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_transform_dfcut_utils::compare_nodes(const zun_nn_node* a, const zun_nn_node* b) {
    return a->id() < b->id();
}

// Appends one node per name, in the order of the names, so after success on an empty list the
// caller may use front() and back(). Nothing is cleared on failure: nodes found before an unknown
// name remain in `nodes`.
int zun_nn_graph_transform_dfcut_utils::get_nodes_from_segment(const zun_nn_graph_base& graph,
                                                               const dfcut_segment& segment, zun_nn_node_list& nodes) {
    const std::vector<std::string>& names = segment.get_node_names();
    if (names.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    const name_index index = index_names(graph);
    for (const std::string& name : names) {
        zun_nn_node* node = find_name(index, name);
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        nodes.push_back(node);
    }
    return ZUN_NN_SUCCESS;
}

// Counts the parents that carry data. A convolution fed by one op and by constant weights and bias
// has three parents but a result of 1, which is why it can be a link in a chain.
int zun_nn_graph_transform_dfcut_utils::num_variable_inputs(const zun_nn_node& node) {
    const zun_nn_node_list parents = node.parents(-1);
    return static_cast<int>(std::count_if(parents.begin(), parents.end(),
                                           [](const zun_nn_node* parent) { return parent->type() != CONSTANT_NODE; }));
}

// ---------------------------------------------------------------------------
// Names, op types, sizes

int zun_nn_graph_transform_dfcut_utils::validate_nodes_existence(const zun_nn_graph_base& graph,
                                                                 const dfcut_segment& segment) {
    const std::vector<std::string>& names = segment.get_node_names();
    if (names.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    const name_index index = index_names(graph);
    for (const std::string& name : names) {
        if (find_name(index, name) == nullptr) {
            zun_nn_logging::error("[dfcut validate]: node name \"%s\" from cutting plan not found", name);
            return ZUN_NN_ERR_NOT_FOUND;
        }
    }
    return ZUN_NN_SUCCESS;
}

// Listed op types pass at once, and a concat passes only if its axis suits the graph source. Any
// other type is refused.
int zun_nn_graph_transform_dfcut_utils::validate_nodes_cuttability(int graph_source, const zun_nn_node& node) {
    if (std::find(cuttable_op_types.begin(), cuttable_op_types.end(), node.op_type()) != cuttable_op_types.end()) {
        return ZUN_NN_SUCCESS;
    }
    if (node.op_type() != CONCAT) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The cast gives null both for a node without properties and for properties of another kind,
    // so either case ends as invalid.
    const auto* record = dynamic_cast<const zun_nn_axis_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int32_t axis = record->axis();
    for (const concat_axes_row& row : kConcatAxes) {
        if (row.graph_source == graph_source) {
            // Unsigned, so that a negative axis is refused like any other.
            const auto unsigned_axis = static_cast<uint32_t>(axis);
            if (unsigned_axis == row.batch_axis || unsigned_axis == row.channel_axis) {
                return ZUN_NN_SUCCESS;
            }
            zun_nn_logging::error("[dfcut validate]: cutting concat on axis %d not supported", axis);
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    zun_nn_logging::error("[dfcut validate]: cutting concat not supported for given model source");
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_graph_transform_dfcut_utils::validate_tensor_dimension(int graph_source, const zun_nn_tensor* tensor,
                                                                  int h_count, int w_count) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Each tile needs at least one row and one column. A height of 4 can be cut into 4 tiles but
    // not into 5.
    if (get_dimH(tensor, graph_source) < h_count || get_dimW(tensor, graph_source) < w_count) {
        zun_nn_logging::error("[dfcut validate]: cut branches larger than tensor dimensions");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut_utils::validate_cut_dimension(const zun_nn_graph_base& graph,
                                                               const dfcut_segment& segment) {
    int h = 0;
    int w = 0;
    ZUN_RETURN_IF_ERROR(read_counts(segment, h, w));
    if (h <= 0 || w <= 0) {
        zun_nn_logging::error("[dfcut validate]: cut branches less than 1");
        return ZUN_NN_ERR_INVALID;
    }
    // Every tile copies the whole segment: bound the copies before any is made.
    if (static_cast<int64_t>(h) * w > dfcut_max_tiles) {
        zun_nn_logging::error("[dfcut validate]: cut tiles exceed limit %d", dfcut_max_tiles);
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(get_nodes_from_segment(graph, segment, nodes));
    const int source = graph.get_graph_source();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const zun_nn_tensor* output = nodes[i]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (output == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        bool failed = validate_tensor_dimension(source, output, h, w) != ZUN_NN_SUCCESS;
        // Only the first node has its input checked: further along, the data comes from an earlier
        // segment node, whose output has been checked in its own turn.
        if (i == 0) {
            const zun_nn_tensor* input = nodes[i]->get_tensor(ZUN_NN_PORT_INPUT, 0);
            if (input == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            // The call stands before `|| failed` so that it runs, and logs, even when the output
            // has already failed.
            failed = validate_tensor_dimension(source, input, h, w) != ZUN_NN_SUCCESS || failed;
        }
        if (failed) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    return ZUN_NN_SUCCESS;
}

// ---------------------------------------------------------------------------
// Shape rules

int zun_nn_graph_transform_dfcut_utils::validate_cut_linear(const zun_nn_graph_base& graph,
                                                            const dfcut_segment& segment) {
    // Steps from the first node to its only child until the name of the last node comes up. For F
    // -> a -> b -> L that takes three steps. A name outside the plan, a second child or a second
    // data input on the way ends the walk as unsupported.
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(get_nodes_from_segment(graph, segment, nodes));
    const std::vector<std::string>& names = segment.get_node_names();
    const std::set<std::string> named(names.begin(), names.end());
    const zun_nn_node* last = nodes.back();
    const zun_nn_node* cur = nodes.front();
    // A chain of plan nodes passes every name at most once; more steps than
    // names can only go round a cycle.
    for (size_t steps = 0; steps <= named.size(); ++steps) {
        if (cur->name() == last->name()) {
            // The last node needs one data input but may have any number of children, so it is not
            // put through is_chain_link().
            if (num_variable_inputs(*cur) == 1) {
                return ZUN_NN_SUCCESS;
            }
            break;
        }
        if (named.count(cur->name()) == 0 || !is_chain_link(*cur)) {
            break;
        }
        // is_chain_link() has just established that there is exactly one child, so front() is
        // valid.
        cur = cur->children(-1).front();
    }
    zun_nn_logging::error("[dfcut validate]: plan not supported for linear cut");
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_graph_transform_dfcut_utils::validate_cut_date_kernel(const zun_nn_graph_base& graph,
                                                                 const dfcut_segment& segment) {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(get_nodes_from_segment(graph, segment, nodes));
    // A plain chain passes this walk as well, since region() is entered only where a node
    // branches. Each call builds a new walk, so no visited nodes carry over between segments.
    return date_kernel_walk(nodes).run();
}
