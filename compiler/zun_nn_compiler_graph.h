#ifndef ZUN_NN_COMPILER_GRAPH_H
#define ZUN_NN_COMPILER_GRAPH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_stage.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// A graph-transform stage: an ordered list of graph transforms, built from
// small integer ids when the stage is initialised, each enabled one run once
// per compile, in list order, with one pattern matcher bound to the graph.
//
// Each subclass is one stage: it sets its own stage name, declares
// add_transformation(id) as the one place that maps its ids to transform
// classes (a table of makers, one row per id, handed to add_from_table), and
// builds its list in init() either from a fixed id sequence
// (add_fixed_sequence) or from a dependency table (add_by_dependencies).
// Subclass destructors call tear_down().
//
// Snapshots: when bit 0 of property 1 is set, every transform that reports a
// change leaves the file "transform_<stage>_<count>_<transform>.zun" in the
// working directory; the count grows over the life of the stage.
class zun_nn_compiler_graph : public zun_nn_compiler_stage {
public:
    // Builds the transform of one id with the node factory and applies the
    // id's switches (enabled flag, direction, skip list); null when it cannot
    // be made.
    template <class Stage>
    using transform_maker = std::unique_ptr<zun_nn_graph_transform_base> (*)(zun_nn_factory& factory,
                                                                           Stage& stage);
    // Entry i lists the ids that must run before id i.
    using dependency_table = std::vector<std::vector<int>>;
    // Dependency sets are 64-bit masks, so a table holds at most 64 ids.
    static constexpr size_t MAX_TRANSFORM_COUNT = 64;

    explicit zun_nn_compiler_graph(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_graph() override;

    // Each subclass builds its transform list here.
    int init() override = 0;
    // Runs every enabled transform once, in list order; stops at the first
    // failure and returns its status. Changes already made stay.
    int compile(zun_nn_graph_base& graph) override;

    // Deletes every transform and the matcher.
    void tear_down();
    // Saves the graph to "transform_" + stage + "_" + count + "_" + transform
    // + ".zun" and counts the snapshot; 0 whatever the save gives.
    int save_model(const std::string& stage_name, const std::string& transform_name, zun_nn_graph_base& graph);

    // Orders the ids 0 .. n-1 of `table` (n = its size) so that each comes
    // after the ids it depends on, leaving out the excluded ids. A dependency
    // on an excluded id is replaced by that id's own direct dependencies (one
    // level); dependencies on ids at or above n are ignored. Among ready ids
    // the lowest wins. 0; 2 (logged) when n is above 64; 5 on a dependency
    // cycle, after logging each cycle of two or more ids (the order then
    // holds the ids placed before the cycle was met).
    static int get_transform_passes(std::vector<int>& order, const dependency_table& table,
                                    const std::vector<int>& excluded);

    const std::vector<std::unique_ptr<zun_nn_graph_transform_base>>& transforms() const { return mTransforms; }
    int32_t snapshot_count() const { return mSnapshotCount; }
    // The matcher of the last compile; null before the first.
    zun_nn_graph_matcher* matcher() const { return mMatcher.get(); }

    // A maker for a transform constructed with the node factory only.
    template <class T, class Stage>
    static std::unique_ptr<zun_nn_graph_transform_base> plain(zun_nn_factory& factory, Stage&) {
        return std::make_unique<T>(factory);
    }

protected:
    // The body of a subclass's add_transformation(id): 5 without node
    // factory; 1 for an id outside the table; 5 for a row without maker; 1
    // when the maker gives nothing; otherwise the new transform gets the
    // stage's compiler and joins the end of the list: 0. Each call makes a
    // new transform, so an id added twice runs twice.
    template <class Stage, size_t N>
    int add_from_table(Stage& stage, const transform_maker<Stage> (&table)[N], int id) {
        zun_nn_factory* factory = zun_nn_factory::get();
        if (factory == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (id < 0 || static_cast<size_t>(id) >= N) {
            return ZUN_NN_ERR_FAILED;
        }
        if (table[id] == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        return append_transform(table[id](*factory, stage));
    }

    // Fixed-sequence init: add_transformation for every id, whatever the
    // results; the bitwise OR of the results.
    template <class Stage>
    static int add_fixed_sequence(Stage& stage, const std::vector<int>& ids) {
        int result = ZUN_NN_SUCCESS;
        for (int id : ids) {
            result |= stage.add_transformation(id);
        }
        return result;
    }

    // Dependency-ordered init: orders the ids, then adds them in that order,
    // stopping at the first failure; nothing is added when ordering fails.
    template <class Stage>
    static int add_by_dependencies(Stage& stage, const dependency_table& table, const std::vector<int>& excluded) {
        std::vector<int> order;
        ZUN_RETURN_IF_ERROR(get_transform_passes(order, table, excluded));
        for (int id : order) {
            ZUN_RETURN_IF_ERROR(stage.add_transformation(id));
        }
        return ZUN_NN_SUCCESS;
    }

    // Hands the compiler to the transform and appends it; 1 for null.
    int append_transform(std::unique_ptr<zun_nn_graph_transform_base> transform);

private:
    // After " Failed graph transform: ..." (both left out where the pass
    // logged a refusal line naming the node): the node the pass had in hand
    // (the matcher's focus), its op and the status with what it means; the
    // transform by its name, which every transform has, where info() is empty.
    void log_failed_node(const zun_nn_graph_transform_base& transform, int status) const;

    std::unique_ptr<zun_nn_graph_matcher> mMatcher;
    std::vector<std::unique_ptr<zun_nn_graph_transform_base>> mTransforms;
    int32_t mSnapshotCount = 0;
};

#endif
