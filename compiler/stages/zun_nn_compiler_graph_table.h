#ifndef ZUN_NN_COMPILER_GRAPH_TABLE_H
#define ZUN_NN_COMPILER_GRAPH_TABLE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "compiler/zun_nn_compiler_graph.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// What every table-driven graph-transform stage shares: its own stage name,
// add_transformation(id) answered from the stage's maker table
// (`Stage::TABLE`, one row per id; a row without maker gives 5 until its
// transform class exists) and the makers that apply the usual switches.
//
// A switch reads its compile property when the transform is made, that is
// when init() builds the list.
template <class Stage>
class zun_nn_compiler_graph_table : public zun_nn_compiler_graph {
public:
    using maker = transform_maker<Stage>;
    using transform_ptr = std::unique_ptr<zun_nn_graph_transform_base>;

    zun_nn_compiler_graph_table(zun_nn_compiler_internal& compiler, const char* stage_name)
        : zun_nn_compiler_graph(compiler) {
        mName = stage_name;
    }
    ~zun_nn_compiler_graph_table() override { tear_down(); }

    // 5 without node factory or for a row without maker; 1 for an id outside
    // the table; otherwise the transform joins the end of the list: 0.
    virtual int add_transformation(int id) { return add_from_table(static_cast<Stage&>(*this), Stage::TABLE, id); }

    // The value of a compile property.
    uint32_t option(zun_nn_compiler_property property) const { return compiler().get_compiling_option(property); }

    // ---- makers, one per kind of switch ------------------------------------

    // Built with the node factory only, the transform's own enabled default.
    template <class T>
    static constexpr maker plain = &zun_nn_compiler_graph::plain<T, Stage>;

    // Enabled only while the property is non-zero.
    template <class T, zun_nn_compiler_property P>
    static transform_ptr enabled_when_set(zun_nn_factory& factory, Stage& stage) {
        return switched<T>(factory, stage.option(P) != 0);
    }
    // Enabled only while the property equals 1.
    template <class T, zun_nn_compiler_property P>
    static transform_ptr enabled_when_one(zun_nn_factory& factory, Stage& stage) {
        return switched<T>(factory, stage.option(P) == 1);
    }
    // Disabled while the property is 0; otherwise as constructed.
    template <class T, zun_nn_compiler_property P>
    static transform_ptr disabled_when_clear(zun_nn_factory& factory, Stage& stage) {
        auto transform = std::make_unique<T>(factory);
        if (stage.option(P) == 0) {
            transform->enable_transform(false);
        }
        return transform;
    }
    // Enabled whatever its constructor chose.
    template <class T>
    static transform_ptr enabled(zun_nn_factory& factory, Stage& /*stage*/) {
        return switched<T>(factory, true);
    }
    // `IfSet` while the property is non-zero, else `Otherwise`.
    template <class IfSet, class Otherwise, zun_nn_compiler_property P>
    static transform_ptr chosen_by(zun_nn_factory& factory, Stage& stage) {
        if (stage.option(P) != 0) {
            return std::make_unique<IfSet>(factory);
        }
        return std::make_unique<Otherwise>(factory);
    }
    // An id the table reserves without a transform: gives 1 like an id
    // outside the table.
    static transform_ptr unknown(zun_nn_factory& /*factory*/, Stage& /*stage*/) { return nullptr; }

private:
    template <class T>
    static transform_ptr switched(zun_nn_factory& factory, bool on) {
        auto transform = std::make_unique<T>(factory);
        transform->enable_transform(on);
        return transform;
    }
};

#endif
