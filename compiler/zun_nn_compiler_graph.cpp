/*
 * Runs a stage's list of graph transforms over a graph and works out the order such a list can
 * have. compile() binds a fresh matcher to the graph, hands it to the enabled transforms in turn,
 * logs a failure with the node the matcher had in focus, and ends at the first bad status.
 * get_transform_passes() stands apart from that: it turns a dependency table into bit masks and
 * repeatedly takes an id that waits for nothing, leaving the report of a cycle to a Tarjan search.
 */
#include "compiler/zun_nn_compiler_graph.h"

#include <algorithm>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"

namespace {

using mask = uint64_t;

// The shift is defined for ids below 64, which get_transform_passes() ensures by refusing larger
// tables before it builds a mask.
mask bit(size_t id) { return mask(1) << id; }

// Whether `id` names an entry of a table of n entries; negative ids compare
// as huge unsigned values and so never do.
bool in_table(int id, size_t n) { return static_cast<size_t>(static_cast<unsigned>(id)) < n; }

// Tarjan's strongly connected components over ids 0 .. n-1, the successors of
// i being the bits left in need[i] (ascending). Reports every component of
// two or more ids, members in the order they leave the stack.
class deadlock_reporter {
public:
    explicit deadlock_reporter(const std::vector<mask>& need)
        : mNeed(need), mIndex(need.size(), -1), mLow(need.size(), 0), mOnStack(need.size(), false) {}

    void run() {
        for (size_t v = 0; v < mNeed.size(); ++v) {
            if (mIndex[v] < 0) {
                connect(v);
            }
        }
    }

private:
    static constexpr const char* HEADER = "--- graph trasnformation dependancy deadlock between ---";

    // Depth is bounded by the 64 ids of a table.
    void connect(size_t v) {
        mIndex[v] = mLow[v] = mNext++;
        mStack.push_back(v);
        mOnStack[v] = true;
        for (size_t w = 0; w < mNeed.size(); ++w) {
            if ((mNeed[v] & bit(w)) == 0) {
                continue;
            }
            if (mIndex[w] < 0) {
                connect(w);
                mLow[v] = std::min(mLow[v], mLow[w]);
            } else if (mOnStack[w]) {
                // An id already off the stack belongs to a finished component and must not lower
                // v's value; one still on it closes a cycle through v.
                mLow[v] = std::min(mLow[v], mIndex[w]);
            }
        }
        // v can reach an id visited earlier that also reaches v, so it stays on the stack for that
        // id's component.
        if (mLow[v] != mIndex[v]) {
            return;
        }
        std::vector<size_t> component;
        size_t w;
        do {
            w = mStack.back();
            mStack.pop_back();
            mOnStack[w] = false;
            component.push_back(w);
        } while (w != v);
        // An id that waits for itself, or merely waits for a cycle, forms a component of one and
        // is not listed.
        if (component.size() < 2) {
            return;
        }
        zun_nn_logging::error(std::string(HEADER));
        for (size_t member : component) {
            zun_nn_logging::error("%d", static_cast<int>(member));
        }
        zun_nn_logging::error(std::string(HEADER));
    }

    const std::vector<mask>& mNeed;
    std::vector<int> mIndex;
    std::vector<int> mLow;
    std::vector<bool> mOnStack;
    std::vector<size_t> mStack;
    int mNext = 0;
};

}  // namespace

zun_nn_compiler_graph::zun_nn_compiler_graph(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "graph_transformation") {}

zun_nn_compiler_graph::~zun_nn_compiler_graph() { tear_down(); }

void zun_nn_compiler_graph::tear_down() {
    mTransforms.clear();
    mMatcher.reset();
}

int zun_nn_compiler_graph::append_transform(std::unique_ptr<zun_nn_graph_transform_base> transform) {
    if (!transform) {
        return ZUN_NN_ERR_FAILED;
    }
    transform->set_compiler_internal(&compiler());
    mTransforms.push_back(std::move(transform));
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_graph::compile(zun_nn_graph_base& graph) {
    // Made before the empty-list return, so matcher() refers to the latest graph even when no
    // transform runs.
    mMatcher = std::make_unique<zun_nn_graph_matcher>(graph);
    if (mTransforms.empty()) {
        return ZUN_NN_SUCCESS;
    }
    for (const auto& transform : mTransforms) {
        bool changed = false;
        int status = ZUN_NN_SUCCESS;
        if (transform->is_enabled()) {
            // Without this, a transform that fails before it picks a node would be reported at a
            // node left in focus by an earlier one.
            mMatcher->clear_focus();
            const size_t refusals = zun_nn_refusal::logged_lines();
            status = transform->transform(graph, *mMatcher, changed);
            if (changed) {
                zun_nn_logging::info(" Running graph transform : %s", transform->info());
            }
            // A refusal line has named the node, its op and the rule: a line
            // about the transform would only follow it with less.
            if (status != ZUN_NN_SUCCESS && zun_nn_refusal::logged_lines() == refusals) {
                zun_nn_logging::error(" Failed graph transform: %s", transform->info());
                log_failed_node(*transform, status);
            }
            const bool dump = (compiler().get_compiling_option(ZUN_NN_COMPILE_PROP_DUMP) & ZUN_NN_DUMP_GRAPH_SNAPSHOTS) != 0;
            // Comes before the status is returned, so a transform that changed the graph and then
            // failed still leaves its snapshot.
            if (changed && dump) {
                save_model(name(), transform->name(), graph);
            }
        }
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
    }
    return ZUN_NN_SUCCESS;
}

namespace {

struct status_meaning {
    int status;
    const char* text;
};

// What a transform's status says went wrong, for the line after a failure.
constexpr status_meaning kStatusMeanings[] = {
    {ZUN_NN_ERR_FAILED, "a step failed"},
    {ZUN_NN_ERR_UNSUPPORTED, "an unsupported case"},
    {ZUN_NN_ERR_IO, "a file or stream failed"},
    {ZUN_NN_ERR_SIZE, "a size does not match"},
    {ZUN_NN_ERR_INVALID, "an invalid port, tensor or property"},
    {ZUN_NN_ERR_NAN, "a value that is not a number"},
    {ZUN_NN_ERR_NOT_READY, "a shape or constant not known yet"},
    {ZUN_NN_ERR_CLAMPED, "a value clamped to its range"},
    {ZUN_NN_ERR_NOT_FOUND, "something not found"},
    {ZUN_NN_ERR_TIMEOUT, "a search that timed out"},
};

const char* meaning_of(int status) {
    for (const status_meaning& entry : kStatusMeanings) {
        if (entry.status == status) {
            return entry.text;
        }
    }
    return "an unknown status";
}

}  // namespace

// Relies on the matcher compile() has just used: compile() clears the focus when a transform
// starts, not when it ends, so the failed transform's node can still be read.
void zun_nn_compiler_graph::log_failed_node(const zun_nn_graph_transform_base& transform, int status) const {
    if (mMatcher->has_focus()) {
        zun_nn_logging::error("transform %s stopped at node %s (%s) with status %d (%s)", transform.name().c_str(),
                              mMatcher->focus_name().c_str(), zun_nn_refusal::op_name(mMatcher->focus_op()), status,
                              meaning_of(status));
    } else {
        zun_nn_logging::error("transform %s stopped with status %d (%s) before naming a node",
                              transform.name().c_str(), status, meaning_of(status));
    }
}

int zun_nn_compiler_graph::save_model(const std::string& stage_name, const std::string& transform_name,
                                      zun_nn_graph_base& graph) {
    // Stage "s", count 2 and transform "t" give transform_s_2_t.zun; the count keeps repeated runs
    // of one transform from sharing a file name.
    const std::string path =
        "transform_" + stage_name + "_" + std::to_string(mSnapshotCount) + "_" + transform_name + ".zun";
    graph.save(path);  // a snapshot that cannot be written does not stop the compile
    ++mSnapshotCount;
    return ZUN_NN_SUCCESS;
}

// Works on need[j], the set of ids that j still waits for. With the table {{}, {0}, {1}} and id 1
// excluded, need[2] takes over 1's dependency on 0, so the order is 0, 2.
int zun_nn_compiler_graph::get_transform_passes(std::vector<int>& order, const dependency_table& table,
                                                const std::vector<int>& excluded) {
    const size_t n = table.size();
    if (n > MAX_TRANSFORM_COUNT) {
        zun_nn_logging::error("More tranformations than the bitset size, please update MAX_TRANSFORM_COUNT");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    order.clear();

    mask excluded_mask = 0;
    for (int x : excluded) {
        if (in_table(x, n)) {
            excluded_mask |= bit(static_cast<size_t>(x));
        }
    }
    auto is_excluded = [&](int id) { return in_table(id, n) && (excluded_mask & bit(static_cast<size_t>(id))) != 0; };

    // What an excluded id passes on to the ids that depend on it.
    std::vector<mask> through(n, 0);
    for (size_t x = 0; x < n; ++x) {
        if ((excluded_mask & bit(x)) == 0) {
            continue;
        }
        for (int d : table[x]) {
            // An excluded dependency of an excluded id is dropped here: where 3 needs 2, 2 needs 1
            // and 1 needs 0, excluding 1 and 2 leaves 3 waiting for nothing.
            if (in_table(d, n) && !is_excluded(d)) {
                through[x] |= bit(static_cast<size_t>(d));
            }
        }
    }

    std::vector<mask> need(n, 0);
    std::vector<int> candidates;
    for (size_t j = 0; j < n; ++j) {
        if ((excluded_mask & bit(j)) != 0) {
            continue;
        }
        for (int d : table[j]) {
            if (is_excluded(d)) {
                // If the excluded id itself depends on j, j now waits for itself and the ordering
                // ends in the cycle error.
                need[j] |= through[static_cast<size_t>(d)];
            } else if (in_table(d, n)) {
                need[j] |= bit(static_cast<size_t>(d));
            }
        }
        candidates.push_back(static_cast<int>(j));
    }

    while (!candidates.empty()) {
        // Candidates stay in ascending order, so the first match is the lowest ready id: the table
        // {{2}, {}, {}} gives 1, 2, 0.
        auto ready = std::find_if(candidates.begin(), candidates.end(),
                                  [&](int id) { return need[static_cast<size_t>(id)] == 0; });
        if (ready == candidates.end()) {
            // Ids already placed have empty masks and their bits are gone from the others, so the
            // search sees just what is still blocked.
            deadlock_reporter(need).run();
            return ZUN_NN_ERR_INVALID;
        }
        // Copied out because erase() invalidates the iterator.
        const int id = *ready;
        order.push_back(id);
        candidates.erase(ready);
        for (mask& m : need) {
            m &= ~bit(static_cast<size_t>(id));
        }
    }
    return ZUN_NN_SUCCESS;
}
