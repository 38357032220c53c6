#ifndef ZUN_NN_UTF8_H
#define ZUN_NN_UTF8_H

#include <cstddef>
#include <string>

// Where UTF-8 text may be cut. Names come from hosts in UTF-8, and a cut
// inside a multi-byte character leaves bytes that are no text at all (a file
// name no tool can show, a log line with stray bytes). A character starts at
// every byte that is not a continuation byte (10xxxxxx); bytes that are not
// valid UTF-8 count as characters of their own.
class zun_nn_utf8 {
public:
    static bool starts_character(char byte);
    // The last character start at or before `at`; 0 and the text's size are
    // boundaries too (`at` beyond the size gives the size).
    static size_t boundary_at_or_before(const std::string& text, size_t at);
    // The first character start at or after `at`, else the text's size.
    static size_t boundary_at_or_after(const std::string& text, size_t at);
    // Where the last `count` characters start; std::string::npos when the
    // text holds fewer.
    static size_t start_of_last(const std::string& text, size_t count);
};

#endif
