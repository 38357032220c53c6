/*
 * Writes log lines to standard output, with the level limit, colour switch and line buffer held in
 * one shared state. A message first has to pass the level check; formatted text is then built and
 * cut into the buffer, while a ready string skips that step. The text goes out between pre_print()
 * and post_print(), which add the prefix and end the line. The per-level functions only choose the
 * level and hand over to print().
 */
#include "ir/zun_nn_logging.h"

#include <cstdio>

#include "ir/zun_nn_log_text.h"

zun_nn_logging::state& zun_nn_logging::shared() {
    static state s;
    return s;
}

namespace {

constexpr char RESET_CODE[] = "\033[0m";

struct level_style {
    char const* prefix;
    char const* color;
};

// Indexed by level; levels 0 and above 3 print no prefix.
constexpr level_style LEVEL_STYLES[] = {
    {"", ""},
    {"ERROR: ", "\033[1;31m"},
    {"WARNING: ", "\033[1;33m"},
    {"INFO: ", "\033[1;34m"},
};
// Taken from the table, so a new row also widens the bound pre_print() checks before indexing.
constexpr unsigned STYLED_LEVELS = sizeof(LEVEL_STYLES) / sizeof(LEVEL_STYLES[0]);

}  // namespace

// The limit is inclusive: at level 1 errors pass and warnings (2) do not, while user messages (0)
// pass at any setting.
bool zun_nn_logging::enabled(unsigned level) { return level <= shared().mLogLevel; }

void zun_nn_logging::pre_print(unsigned level) {
    if (level == LEVEL_USER || level >= STYLED_LEVELS) {
        return;
    }
    if (shared().mColorLogEnabled) {
        std::fputs(LEVEL_STYLES[level].color, stdout);
        std::fputs(LEVEL_STYLES[level].prefix, stdout);
        std::fputs(RESET_CODE, stdout);
    } else {
        std::fputs(LEVEL_STYLES[level].prefix, stdout);
    }
}

void zun_nn_logging::post_print() {
    if (shared().mColorLogEnabled) {
        std::fputs(RESET_CODE, stdout);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void zun_nn_logging::write_buffer() { std::fputs(shared().mData, stdout); }

// The buffer keeps at most BUFFER_SIZE - 1 bytes, as a bounded printf would,
// but ends between two characters and outside an escape: a cut line of
// UTF-8 names stays UTF-8, and shows what it keeps for what it was.
void zun_nn_logging::fill_buffer(std::string const& text) {
    // One byte is kept for the terminator. If an escape such as "\x1b" fills bytes 253 to 256 of a
    // 300-byte text, the cut moves back from 255 to 253 and the whole escape is dropped.
    const size_t kept = zun_nn_log_text::boundary_at_or_before(text, BUFFER_SIZE - 1);
    text.copy(shared().mData, kept);
    shared().mData[kept] = '\0';
}

void zun_nn_logging::print(unsigned level, char const* fmt, va_list& args) {
    if (!enabled(level)) {
        return;
    }
    fill_buffer(zun_nn_log_text::format(fmt ? fmt : "", args));
    pre_print(level);
    write_buffer();
    post_print();
}

void zun_nn_logging::print(unsigned level, char const* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    print(level, fmt, args);
    va_end(args);
}

void zun_nn_logging::print(unsigned level, std::string const& msg) {
    if (!enabled(level)) {
        return;
    }
    pre_print(level);
    // Written by length, so the text is neither cut to the buffer nor ended by a zero byte in it.
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    post_print();
}

void zun_nn_logging::print_string(unsigned level, char const* fmt, std::string const& arg) {
    if (!enabled(level)) {
        return;
    }
    const std::string shown = zun_nn_log_text::printable(arg);
    const char* format = fmt ? fmt : "";
    // The first call only measures, the second writes; the extra byte holds the terminator, which
    // resize() then drops. A negative size, meaning a formatting error, leaves the text empty, yet
    // prefix and newline still go out.
    const int size = std::snprintf(nullptr, 0, format, shown.c_str());
    std::string text(size > 0 ? static_cast<size_t>(size) + 1 : 1, '\0');
    if (size > 0) {
        std::snprintf(&text[0], text.size(), format, shown.c_str());
    }
    text.resize(size > 0 ? static_cast<size_t>(size) : 0);
    fill_buffer(text);
    pre_print(level);
    write_buffer();
    post_print();
}

#define ZUN_LOGGING_LEVEL_FORMS(name, lvl)                                  \
    void zun_nn_logging::name(char const* fmt, ...) {                       \
        va_list args;                                                       \
        va_start(args, fmt);                                                \
        print(lvl, fmt, args);                                              \
        va_end(args);                                                       \
    }                                                                       \
    void zun_nn_logging::name(std::string const& msg) { print(lvl, msg); }

ZUN_LOGGING_LEVEL_FORMS(user, LEVEL_USER)
ZUN_LOGGING_LEVEL_FORMS(error, LEVEL_ERROR)
ZUN_LOGGING_LEVEL_FORMS(warn, LEVEL_WARNING)
ZUN_LOGGING_LEVEL_FORMS(info, LEVEL_INFO)

#undef ZUN_LOGGING_LEVEL_FORMS

void zun_nn_logging::set_level(unsigned level) { shared().mLogLevel = level; }
unsigned zun_nn_logging::level() { return shared().mLogLevel; }
void zun_nn_logging::set_color_logging(bool enabled) { shared().mColorLogEnabled = enabled; }
bool zun_nn_logging::color_logging_enabled() { return shared().mColorLogEnabled; }
