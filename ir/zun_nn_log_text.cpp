#include "ir/zun_nn_log_text.h"

#include <cstdio>
#include <cstring>

#include "ir/zun_nn_utf8.h"

namespace {

// Control bytes a C reader knows by a letter; the others are written "\xhh".
struct short_escape {
    char byte;
    char const* text;
};
constexpr short_escape SHORT_ESCAPES[] = {
    {'\t', "\\t"},
    {'\n', "\\n"},
    {'\r', "\\r"},
};

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool has_control(std::string const& text) {
    for (char c : text) {
        if (is_control(static_cast<unsigned char>(c))) {
            return true;
        }
    }
    return false;
}

// One past the conversion letter of the directive that starts at fmt[at]
// ('%'); the end of the format for a directive it cuts short.
size_t directive_end(char const* fmt, size_t at) {
    static constexpr char CONVERSIONS[] = "diouxXeEfFgGaAcspn%";
    size_t i = at + 1;
    while (fmt[i] != '\0' && std::strchr(CONVERSIONS, fmt[i]) == nullptr) {
        ++i;
    }
    return fmt[i] == '\0' ? i : i + 1;
}

// The length of what the first `length` bytes of the format give with the
// arguments, which stay unread; negative on a formatting error.
int formatted_length(char const* fmt, size_t length, va_list& args) {
    const std::string head(fmt, length);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, head.c_str(), copy);
    va_end(copy);
    return size;
}

// The formatted text with what each directive wrote made printable and the
// format's own text kept. A directive's text is found by formatting the
// format up to its start and up to its end: printf reads the arguments in
// order, so the same prefix gives the same bytes as in the whole message.
std::string printable_format(char const* fmt, std::string const& whole, va_list& args) {
    std::string out;
    size_t done = 0;
    for (size_t i = 0; fmt[i] != '\0';) {
        if (fmt[i] != '%') {
            ++i;
            continue;
        }
        const size_t end = directive_end(fmt, i);
        const int from = formatted_length(fmt, i, args);
        const int to = formatted_length(fmt, end, args);
        if (from < 0 || to < from || static_cast<size_t>(to) > whole.size() || static_cast<size_t>(from) < done) {
            return zun_nn_log_text::printable(whole);
        }
        out.append(whole, done, static_cast<size_t>(from) - done);
        out += zun_nn_log_text::printable(whole.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
        done = static_cast<size_t>(to);
        i = end;
    }
    out.append(whole, done, std::string::npos);
    return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// One past the character or escape that starts at text[at] (at < size).
size_t unit_end(const std::string& text, size_t at) {
    if (text[at] == '\\' && at + 1 < text.size()) {
        const char letter = text[at + 1];
        for (const short_escape& entry : SHORT_ESCAPES) {
            if (entry.text[1] == letter) {
                return at + 2;
            }
        }
        if (letter == 'x' && at + 3 < text.size() && is_hex_digit(text[at + 2]) && is_hex_digit(text[at + 3])) {
            return at + 4;
        }
    }
    return zun_nn_utf8::boundary_at_or_after(text, at + 1);
}

}  // namespace

size_t zun_nn_log_text::boundary_at_or_before(const std::string& text, size_t at) {
    if (at >= text.size()) {
        return text.size();
    }
    size_t start = 0;
    for (size_t end = unit_end(text, 0); end <= at; end = unit_end(text, end)) {
        start = end;
    }
    return start;
}

size_t zun_nn_log_text::boundary_at_or_after(const std::string& text, size_t at) {
    size_t start = 0;
    while (start < at && start < text.size()) {
        start = unit_end(text, start);
    }
    return start < text.size() ? start : text.size();
}

std::string zun_nn_log_text::printable(const std::string& text) {
    if (!has_control(text)) {
        return text;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (!is_control(byte)) {
            out += c;
            continue;
        }
        const short_escape* named = nullptr;
        for (const short_escape& entry : SHORT_ESCAPES) {
            if (entry.byte == c) {
                named = &entry;
            }
        }
        if (named != nullptr) {
            out += named->text;
        } else {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
    }
    return out;
}

std::string zun_nn_log_text::format(const char* fmt, va_list& args) {
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (size < 0) {
        return "";
    }
    std::string whole(static_cast<size_t>(size) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(&whole[0], whole.size(), fmt, copy);
    va_end(copy);
    whole.resize(static_cast<size_t>(size));
    return has_control(whole) ? printable_format(fmt, whole, args) : whole;
}
