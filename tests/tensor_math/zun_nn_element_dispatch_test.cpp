/*
 * Checks a type dispatch that looks a data type up in a fixed row table and calls a generic body
 * with a value of the matching C++ element type. The parameterized test records which type the
 * body was instantiated for and which status came back. The last test covers the body's own status
 * and the compile-time lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "ir/zun_nn_status.h"
#include "tensor_math/zun_nn_element_dispatch.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using dispatch = zun_nn_element_dispatch;
using kind = zun_nn_element_dispatch::kind;

// INT8 is left out on purpose: the last case below uses it as the unlisted type, so adding a row
// for it would break that case.
constexpr dispatch::row kRows[] = {
    {ZUN_NN_FLOAT32, kind::f32}, {ZUN_NN_UINT8, kind::i8},   {ZUN_NN_INT4, kind::i8},
    {ZUN_NN_INT16, kind::i16},   {ZUN_NN_INT32, kind::i32}, {ZUN_NN_INT64, kind::i64},
};

// The name of the element type the body was instantiated for.
template <typename T>
std::string type_name() {
    if (std::is_same<T, float>::value) return "float";
    if (std::is_same<T, signed char>::value) return "signed char";
    if (std::is_same<T, short>::value) return "short";
    if (std::is_same<T, int>::value) return "int";
    if (std::is_same<T, long>::value) return "long";
    return "other";
}

struct dispatch_case {
    const char* name;
    zun_nn_data_type type;
    int status;
    // Empty means the body must not run at all.
    std::string element;
};

class ElementDispatch : public ::testing::TestWithParam<dispatch_case> {};
void PrintTo(const dispatch_case& c, std::ostream* os) { *os << c.name; }

TEST_P(ElementDispatch, RunsTheBodyForTheListedElementType) {
    const dispatch_case& c = GetParam();
    std::string seen;
    const int status = dispatch::run(kRows, c.type, [&](auto element) {
        // The body takes its argument by value, so decltype yields the bare element type without
        // const or reference, as the exact matches in type_name need.
        seen = type_name<decltype(element)>();
        return ZUN_NN_SUCCESS;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(seen, c.element);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElementDispatch,
    ::testing::Values(dispatch_case{"float32", ZUN_NN_FLOAT32, ZUN_NN_SUCCESS, "float"},
                      dispatch_case{"unsigned_rides_on_signed", ZUN_NN_UINT8, ZUN_NN_SUCCESS, "signed char"},
                      dispatch_case{"four_bit_in_a_byte", ZUN_NN_INT4, ZUN_NN_SUCCESS, "signed char"},
                      dispatch_case{"int16", ZUN_NN_INT16, ZUN_NN_SUCCESS, "short"},
                      dispatch_case{"int32", ZUN_NN_INT32, ZUN_NN_SUCCESS, "int"},
                      dispatch_case{"int64", ZUN_NN_INT64, ZUN_NN_SUCCESS, "long"},
                      dispatch_case{"unlisted_is_unsupported", ZUN_NN_INT8, ZUN_NN_ERR_UNSUPPORTED, ""}),
    zun_test_row_name());

TEST(ElementDispatch, TheBodysStatusIsReturned) {
    // ZUN_NN_ERR_INVALID differs from the status for an unlisted type, so it can only have come
    // from the body.
    EXPECT_EQ(dispatch::run(kRows, ZUN_NN_INT32, [](auto) { return ZUN_NN_ERR_INVALID; }), ZUN_NN_ERR_INVALID);
    static_assert(dispatch::kind_of(kRows, ZUN_NN_INT16) == kind::i16, "listed type");
    static_assert(dispatch::kind_of(kRows, ZUN_NN_DOUBLE) == kind::none, "unlisted type");
}

}  // namespace
