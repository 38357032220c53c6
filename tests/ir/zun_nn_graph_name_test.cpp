/*
 * Pins down how graph names are judged and turned into file names. Plain names, including empty
 * and null ones, pass check(), and the others give a fault that names the first problem found.
 * side_file() drops the last 4 characters and appends a suffix, and check_for_file() turns a fault
 * into a status and a log line.
 */
#include "ir/zun_nn_graph_name.h"

#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_helper_nodes.h"

namespace {

TEST(GraphName, Faults) {
    EXPECT_EQ(zun_nn_graph_name::check("model.zun"), zun_nn_graph_name_fault::none);
    EXPECT_EQ(zun_nn_graph_name::check("a.b.c"), zun_nn_graph_name_fault::none);
    EXPECT_EQ(zun_nn_graph_name::check(""), zun_nn_graph_name_fault::none);
    EXPECT_EQ(zun_nn_graph_name::check(nullptr), zun_nn_graph_name_fault::none);
    EXPECT_EQ(zun_nn_graph_name::check("../x.zun"), zun_nn_graph_name_fault::parent);
    EXPECT_EQ(zun_nn_graph_name::check("x..y"), zun_nn_graph_name_fault::parent);
    EXPECT_EQ(zun_nn_graph_name::check("a/b"), zun_nn_graph_name_fault::separator);
    EXPECT_EQ(zun_nn_graph_name::check("a\\b"), zun_nn_graph_name_fault::separator);
    EXPECT_EQ(zun_nn_graph_name::check("x\ny"), zun_nn_graph_name_fault::control);
    EXPECT_EQ(zun_nn_graph_name::check("x\x7Fy"), zun_nn_graph_name_fault::control);
    // ".." is looked for first, then the characters from the left.
    EXPECT_EQ(zun_nn_graph_name::check("\n/.."), zun_nn_graph_name_fault::parent);
    // Without ".." in the name the leftmost bad character decides, so the newline at position 0
    // wins over the slash at position 1.
    EXPECT_EQ(zun_nn_graph_name::check("\n/"), zun_nn_graph_name_fault::control);
}

TEST(GraphName, SideFile) {
    EXPECT_EQ(zun_nn_graph_name::side_file("model.zun", "_x"), "model_x");
    // Exactly 4 characters leave nothing before the suffix, while the 3 characters of "abc" below
    // are too few to cut and stay whole.
    EXPECT_EQ(zun_nn_graph_name::side_file("abcd", "_x"), "_x");
    EXPECT_EQ(zun_nn_graph_name::side_file("abc", "_x"), "abc_x");
    EXPECT_EQ(zun_nn_graph_name::side_file("", "_x"), "_x");
}

// The last 4 characters are UTF-8 code points, so the file name never ends
// inside a multi-byte character.
TEST(GraphName, SideFileCountsUtf8Characters) {
    struct row_t {
        const char* name;
        const char* file;
    };
    // In the row "x\xC3\xA9" "abc" the literal is split because a hex escape would otherwise
    // swallow the letters a, b and c as further digits.
    const row_t rows[] = {
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E_x"},  // 3 characters, 9 bytes
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.zun", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E_x"},
        {"ab\xE6\x97\xA5\xE6\x9C\xAC", "_x"},  // 4 characters, 8 bytes
        {"x\xC3\xA9" "abc", "x_x"},               // 5 characters
        {"model\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xC3\xA9z", "model_x"},  // 4-byte characters
    };
    for (const auto& row : rows) {
        EXPECT_EQ(zun_nn_graph_name::side_file(row.name, "_x"), row.file) << row.name;
    }
}

TEST(GraphName, CheckForFile) {
    EXPECT_EQ(zun_nn_graph_name::check_for_file("model.zun", "file"), ZUN_NN_SUCCESS);
    std::string log = zun_test::log_at(2, [] {
        EXPECT_EQ(zun_nn_graph_name::check_for_file("x\ny", "file"), ZUN_NN_ERR_INVALID);
    });
    EXPECT_TRUE(zun_test::has_text(log, "control character")) << log;
    EXPECT_FALSE(zun_test::has_text(log, "x\ny")) << log;  // not echoed
    // An embedded NUL would cut the path short.
    log = zun_test::log_at(2, [] {
        // The explicit length 8 keeps the bytes after the NUL; built from the pointer alone, the
        // string would be just "ok" and pass.
        EXPECT_EQ(zun_nn_graph_name::check_for_file(std::string("ok\0/../x", 8), "file"), ZUN_NN_ERR_INVALID);
    });
    EXPECT_TRUE(zun_test::has_text(log, "control character")) << log;
}

}  // namespace
