/*
 * Finds cut points by testing one byte at a time for the continuation pattern, without decoding
 * any character.
 */
#include "ir/zun_nn_utf8.h"

bool zun_nn_utf8::starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

size_t zun_nn_utf8::boundary_at_or_before(const std::string& text, size_t at) {
    if (at >= text.size()) {
        return text.size();
    }
    while (at > 0 && !starts_character(text[at])) {
        --at;
    }
    return at;
}

size_t zun_nn_utf8::boundary_at_or_after(const std::string& text, size_t at) {
    while (at < text.size() && !starts_character(text[at])) {
        ++at;
    }
    return at < text.size() ? at : text.size();
}

size_t zun_nn_utf8::start_of_last(const std::string& text, size_t count) {
    size_t at = text.size();
    size_t seen = 0;
    while (at > 0 && seen < count) {
        --at;
        if (starts_character(text[at])) {
            ++seen;
        }
    }
    // Reaching offset 0 is a failure only when too few starts were seen: for "ab", count 2 gives
    // 0, count 3 gives npos and count 0 gives 2.
    return seen < count ? std::string::npos : at;
}
