#ifndef ZUN_NN_LOG_TEXT_H
#define ZUN_NN_LOG_TEXT_H

#include <cstdarg>
#include <string>

// Host text as a log line shows it. A name the host chose may hold any byte:
// a newline in it would start a line of the host's choosing, an ESC could
// clear the terminal. The logger passes what a formatted message takes from
// its arguments through printable() (the format's own newlines and the
// colour codes stay as they are); a ready string is written as it is, so
// whoever builds one from names passes each name through printable().
class zun_nn_log_text {
public:
    // The text with every byte 0x00-0x1F and 0x7F written as a C escape
    // ("\n", "\r", "\t", the others as "\x1b"); other bytes as they are.
    static std::string printable(const std::string& text);
    // printf of the format and the arguments (which stay unread), what each
    // directive wrote through printable(); empty on a formatting error.
    static std::string format(const char* fmt, va_list& args);

    // Where printable text may be cut: between two UTF-8 characters (as
    // zun_nn_utf8 finds them) and never inside an escape printable() writes
    // ("\x08", "\n"), so a cut line still shows every byte it keeps for what
    // it was. A backslash the host wrote before such letters counts as an
    // escape too: the text cannot tell them apart, and a cut before it keeps
    // the line whole as well.
    // The last cut point at or before `at` (the text's size when `at` is
    // beyond it); 0 is one.
    static size_t boundary_at_or_before(const std::string& text, size_t at);
    // The first cut point at or after `at`, else the text's size.
    static size_t boundary_at_or_after(const std::string& text, size_t at);
};

#endif
