/*
 * Turns the traverser property into a planned order: the number picks a factory function from a
 * table, that function builds a traverser over the graph, init() computes the order, and only an
 * order whose init() succeeded is given to the compiler.
 */
#include "compiler/stages/zun_nn_compiler_sort.h"

#include <cstdint>
#include <iterator>
#include <memory>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_graph_traverser_id.h"
#include "ir/zun_nn_graph_traverser_id_topological.h"
#include "ir/zun_nn_status.h"

namespace {

// Op, input and output nodes.
constexpr unsigned kExecutedNodes = ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT;

using traverser_maker = std::unique_ptr<zun_nn_graph_traverser_base> (*)(const zun_nn_graph& graph);

// Each instantiation has the same signature, so unrelated traverser classes fit in one table of
// function pointers.
template <class Traverser>
std::unique_ptr<zun_nn_graph_traverser_base> make(const zun_nn_graph& graph) {
    return std::make_unique<Traverser>(graph, kExecutedNodes);
}

// By value of ZUN_NN_COMPILE_PROP_TRAVERSER.
constexpr traverser_maker kOrders[] = {
    make<zun_nn_graph_traverser_dftop>,
    make<zun_nn_graph_traverser_bftop>,
    make<zun_nn_graph_traverser_id>,
    make<zun_nn_graph_traverser_id_topological>,
};

}  // namespace

zun_nn_compiler_sort::zun_nn_compiler_sort(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "execution_order_planning") {}

zun_nn_compiler_sort::~zun_nn_compiler_sort() = default;

int zun_nn_compiler_sort::compile(zun_nn_graph_base& graph) {
    const uint32_t kind = compiler().get_compiling_option(ZUN_NN_COMPILE_PROP_TRAVERSER);
    // The limit is the table's length: 3 picks the last row, 4 is refused before the lookup.
    if (kind >= std::size(kOrders)) {
        return ZUN_NN_ERR_INVALID;
    }
    std::unique_ptr<zun_nn_graph_traverser_base> order = kOrders[kind](graph);
    ZUN_RETURN_IF_ERROR(order->init());
    // release() stops the local pointer from deleting what the compiler now owns.
    return compiler().set_graph_traverser(order.release());
}
