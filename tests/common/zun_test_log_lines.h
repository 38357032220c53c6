#ifndef ZUN_TEST_LOG_LINES_H
#define ZUN_TEST_LOG_LINES_H

// What every log line must be when the names in it are valid UTF-8: whole
// UTF-8 characters only, and no escape of a control byte ("\x08", "\n") cut
// at its end, wherever the logger cut the line. Free of GoogleTest, so that
// the C API harnesses check their logs with it too.

#include <cstddef>
#include <string>

// Whether `text` is whole UTF-8: every lead byte followed by its
// continuation bytes.
inline bool zun_test_whole_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Whether the line ends in the first part of an escape: a lone backslash,
// "\x" or "\x" and one hex digit (names that hold no backslash of their own).
inline bool zun_test_ends_in_cut_escape(const std::string& line) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const size_t n = line.size();
    size_t backslashes = 0;
    while (backslashes < n && line[n - 1 - backslashes] == '\\') {
        ++backslashes;
    }
    if (backslashes % 2 == 1) {
        return true;
    }
    if (n >= 2 && line[n - 2] == '\\' && line[n - 1] == 'x') {
        return true;
    }
    return n >= 3 && line[n - 3] == '\\' && line[n - 2] == 'x' && hex(line[n - 1]);
}

// The first line of `log` that is not whole UTF-8 or ends in a cut escape;
// empty when every line is sound.
inline std::string zun_test_broken_line(const std::string& log) {
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string line = log.substr(start, end - start);
        if (!zun_test_whole_utf8(line) || zun_test_ends_in_cut_escape(line)) {
            return line.empty() ? std::string("(an empty line)") : line;
        }
        start = end + 1;
    }
    return "";
}

#endif
