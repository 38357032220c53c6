#ifndef ZUN_TEST_TRANSFORM_ROWS_H
#define ZUN_TEST_TRANSFORM_ROWS_H

// One row of a transform table: which transform, the graph it runs on, the
// graph it must leave (or none: the graph stays as it was), its status and
// its changed flag. A parameterised test over these rows calls
// zun_test_check_row with GetParam().

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

#include "ir/zun_nn_factory.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// A transform built afresh for each row.
using zun_test_transform_maker = std::function<std::unique_ptr<zun_nn_graph_transform_base>()>;

template <class T>
zun_test_transform_maker zun_test_make_transform() {
    return [] { return std::make_unique<T>(*zun_nn_factory::get()); };
}

struct zun_test_transform_row {
    const char* name;
    zun_test_transform_maker transform;
    zun_test_movement::graph_builder before;
    zun_test_movement::graph_builder after;  // null: unchanged
    int status;
    bool changed;
};
inline void PrintTo(const zun_test_transform_row& row, std::ostream* os) { *os << row.name; }

// The row's transform run the way a stage runs it; status, changed flag and
// resulting graph as the row says, the graph sound either way.
inline void zun_test_check_row(const zun_test_transform_row& row) {
    std::unique_ptr<zun_nn_graph_transform_base> transform = row.transform();
    ASSERT_NE(transform, nullptr);
    zun_test_movement::expect_transformed(*transform, row.before, row.after, row.status, row.changed);
}

#endif
