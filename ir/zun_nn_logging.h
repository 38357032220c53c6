#ifndef ZUN_NN_LOGGING_H
#define ZUN_NN_LOGGING_H

#include <cstdarg>
#include <string>
#include <type_traits>

// The process-wide logger. Every message goes to standard output: the level's
// prefix, the text, a newline, then a flush. Formatted messages share one
// 256-byte buffer (longer text is cut between characters, never inside an
// escape of a name's control byte); ready strings are written whole.
// Host-provided text must only ever be passed as a string or as the argument
// of a "%s" format, never as the format itself.
class zun_nn_logging {
public:
    enum level : unsigned {
        LEVEL_USER = 0,
        LEVEL_ERROR = 1,
        LEVEL_WARNING = 2,
        LEVEL_INFO = 3,
    };
    static constexpr unsigned BUFFER_SIZE = 256;

    // The "format plus one string" forms take a std::string and nothing else:
    // a literal 0 (a null pointer constant) would otherwise convert to
    // std::string, which throws, instead of taking the printf form.
    template <typename S>
    using only_string = std::enable_if_t<std::is_same<S, std::string>::value, int>;

    static void user(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void user(std::string const& msg);
    template <typename S, only_string<S> = 0>
    static void user(char const* fmt, S const& arg) { print_string(LEVEL_USER, fmt, arg); }
    static void error(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void error(std::string const& msg);
    template <typename S, only_string<S> = 0>
    static void error(char const* fmt, S const& arg) { print_string(LEVEL_ERROR, fmt, arg); }
    static void warn(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void warn(std::string const& msg);
    template <typename S, only_string<S> = 0>
    static void warn(char const* fmt, S const& arg) { print_string(LEVEL_WARNING, fmt, arg); }
    static void info(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void info(std::string const& msg);
    template <typename S, only_string<S> = 0>
    static void info(char const* fmt, S const& arg) { print_string(LEVEL_INFO, fmt, arg); }

    static void print(unsigned level, char const* fmt, ...) __attribute__((format(printf, 2, 3)));
    static void print(unsigned level, char const* fmt, va_list& args);
    static void print(unsigned level, std::string const& msg);
    template <typename S, only_string<S> = 0>
    static void print(unsigned level, char const* fmt, S const& arg) { print_string(level, fmt, arg); }

    static void pre_print(unsigned level);
    static void post_print();

    static void set_level(unsigned level);
    static unsigned level();
    static void set_color_logging(bool enabled);
    static bool color_logging_enabled();

private:
    static void print_string(unsigned level, char const* fmt, std::string const& arg);
    static bool enabled(unsigned level);
    static void write_buffer();
    static void fill_buffer(std::string const& text);

    struct state {
        unsigned mLogLevel = LEVEL_ERROR;
        bool mColorLogEnabled = false;
        char mData[BUFFER_SIZE] = {};
    };
    // Function-local, so no static initialiser elsewhere can log into it half-built.
    static state& shared();
};

#endif
