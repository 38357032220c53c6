#ifndef ZUN_TEST_PARAM_NAMES_H
#define ZUN_TEST_PARAM_NAMES_H

// Names for parameterised tests. Without them gtest numbers the instances and
// prints a row it has no printer for as raw object bytes (heap addresses
// included), so test names and failure reports would change from build to
// build. A row type gets a PrintTo next to its definition (gtest finds it by
// argument-dependent lookup, so it cannot live here) and the instantiation
// takes one of the generators below.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <type_traits>
#include <utility>

#include "ir/zun_nn_enums.h"

// Any text as a test name: every character outside [A-Za-z0-9_] becomes '_'.
inline std::string zun_test_name(const std::string& text) {
    std::string name;
    name.reserve(text.size());
    for (const char c : text) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// A number as part of a test name: a minus sign becomes 'm' ("m1" for -1).
template <class T>
std::string zun_test_number(T value) {
    std::string text = std::to_string(value);
    if (!text.empty() && text[0] == '-') {
        text[0] = 'm';
    }
    return text;
}

// A list of numbers as part of a test name, such as a shape as "2x3" with the
// separator "x"; "empty" when there are none.
template <class List>
std::string zun_test_list(const List& values, const char* separator) {
    std::string text;
    for (const auto& value : values) {
        text += (text.empty() ? "" : separator) + zun_test_number(value);
    }
    return text.empty() ? "empty" : text;
}

// An operator code as its table name, for rows identified by their operator.
// Values outside the table keep their number.
inline std::string zun_test_op_name(zun_nn_op_type op) {
    if (op >= 0 && op < ZUN_NN_OP_COUNT) {
        return zun_op_type_table[op];
    }
    return "op_" + std::to_string(static_cast<int>(op));
}

namespace zun_test_detail {

template <class Row, class = void>
struct has_name_field : std::false_type {};

template <class Row>
struct has_name_field<Row, std::void_t<decltype(std::declval<const Row&>().name)>> : std::true_type {};

template <class Row, class = void>
struct has_label_field : std::false_type {};

template <class Row>
struct has_label_field<Row, std::void_t<decltype(std::declval<const Row&>().label)>> : std::true_type {};

}  // namespace zun_test_detail

// The text that identifies a row: its `name` field, or the `label` or `what`
// field in the tables that call it that.
template <class Row>
std::string zun_test_row_text(const Row& row) {
    if constexpr (zun_test_detail::has_name_field<Row>::value) {
        return row.name;
    } else if constexpr (zun_test_detail::has_label_field<Row>::value) {
        return row.label;
    } else {
        return row.what;
    }
}

// Generator for rows with a `name`, `label` or `what` field.
struct zun_test_row_name {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return zun_test_name(zun_test_row_text(info.param));
    }
};

// Generator for rows identified by their fields rather than by a name: the
// row as its PrintTo prints it.
struct zun_test_printed_name {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return zun_test_name(::testing::PrintToString(info.param));
    }
};

#endif  // ZUN_TEST_PARAM_NAMES_H
