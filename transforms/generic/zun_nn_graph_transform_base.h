#ifndef ZUN_NN_GRAPH_TRANSFORM_BASE_H
#define ZUN_NN_GRAPH_TRANSFORM_BASE_H

#include <string>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_sub_graph.h"

class zun_nn_compiler_internal;
class zun_nn_factory;

// Base of every graph rewrite. A transform is one pass over a whole graph: it
// finds the places it cares about (through the stage's pattern matcher or by
// walking node lists), edits the graph in place and says whether it changed
// anything.
//
// Transforms never run by themselves: a graph-transform stage creates them
// from its id table, hands each the compiler's internal interface, runs each
// enabled one once per stage run, in list order, and deletes them through the
// virtual destructor when the stage is torn down.
//
// A concrete transform's constructor passes its fixed short name to this
// constructor, then assigns its description to mInfo and, where it differs
// from the default, sets mEnabled. It owns its two strings and whatever it
// adds; never the graph, the factory or the compiler.
class zun_nn_graph_transform_base {
public:
    zun_nn_graph_transform_base(zun_nn_factory& factory, const std::string& name);
    virtual ~zun_nn_graph_transform_base();

    // Transforms are never copied: they belong to one stage.
    zun_nn_graph_transform_base(const zun_nn_graph_transform_base&) = delete;
    zun_nn_graph_transform_base& operator=(const zun_nn_graph_transform_base&) = delete;

    // Short identifier; may contain blanks. Snapshot file names use it.
    virtual const std::string& name() const;
    // One-sentence description; the stage's log lines use it.
    virtual const std::string& info() const;

    // The pass. `changed` is false on entry; set it when the graph was edited.
    // 0 on success whether or not anything changed; 1 when creating an object
    // failed, 2 for what the transform does not support, 5 for a missing or
    // invalid node, port, tensor or property, or the status of a called
    // routine. A failing transform leaves the graph as far as it got.
    virtual int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) = 0;

    virtual void enable_transform(bool enabled);
    virtual bool is_enabled() const;

    // Stores the compiler the transform reads its options through (null is
    // accepted); 0.
    int set_compiler_internal(zun_nn_compiler_internal* compiler);

    // The node at `index` of a match result when its op type is `op_type`
    // (any op type for -1); null past the end of the match, for a null entry
    // or for another op type.
    zun_nn_node* subgraph_op_node(const zun_nn_sub_graph& sub_graph, int index, int op_type) const;

protected:
    zun_nn_factory& factory() const { return mFactory; }
    // Null until the stage hands the compiler over.
    zun_nn_compiler_internal* compiler() const { return mCompiler; }

    zun_nn_factory& mFactory;
    std::string mName;
    std::string mInfo;
    zun_nn_compiler_internal* mCompiler = nullptr;
    bool mEnabled = true;
};

#endif
