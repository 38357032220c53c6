#ifndef ZUN_NN_OP_ROWS_H
#define ZUN_NN_OP_ROWS_H

#include <array>
#include <cstddef>

#include "ir/zun_nn_enums.h"

// Routing tables keyed by operator type, written as constexpr rows of
// {op, value} (any row type with an `op` field): checked at compile time that
// every row names a distinct operator inside the enumeration, then indexed by
// operator so that a lookup does not walk the rows.

template <class Value>
using zun_nn_op_index = std::array<Value, ZUN_NN_OP_COUNT>;

// Every row names an operator inside the enumeration, at most once.
template <class Row, size_t N>
constexpr bool zun_nn_op_rows_distinct(const Row (&rows)[N]) {
    std::array<bool, ZUN_NN_OP_COUNT> seen{};
    for (const Row& row : rows) {
        if (row.op < 0 || row.op >= ZUN_NN_OP_COUNT || seen[row.op]) {
            return false;
        }
        seen[row.op] = true;
    }
    return true;
}

// The rows' `field` by operator; operators without a row hold Value{}.
template <class Row, class Value, size_t N>
constexpr zun_nn_op_index<Value> zun_nn_op_rows_index(const Row (&rows)[N], Value Row::*field) {
    zun_nn_op_index<Value> index{};
    for (const Row& row : rows) {
        index[row.op] = row.*field;
    }
    return index;
}

// The entry of `op`; Value{} for any value outside the enumeration.
template <class Value>
constexpr Value zun_nn_op_rows_find(const zun_nn_op_index<Value>& index, zun_nn_op_type op) {
    return op >= 0 && op < ZUN_NN_OP_COUNT ? index[op] : Value{};
}

// The row naming `op`, for short tables looked up rarely (where an index
// would not pay for its size); null when no row does.
template <class Row, size_t N>
constexpr const Row* zun_nn_op_rows_row(const Row (&rows)[N], zun_nn_op_type op) {
    for (const Row& row : rows) {
        if (row.op == op) {
            return &row;
        }
    }
    return nullptr;
}

#endif
