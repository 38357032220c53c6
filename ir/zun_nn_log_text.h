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
};

#endif
