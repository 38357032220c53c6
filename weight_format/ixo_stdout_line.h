#ifndef IXO_STDOUT_LINE_H
#define IXO_STDOUT_LINE_H

#include <cstdio>

// A plain line on standard output, whatever the log level: the complaints of
// the formatting steps, builders and pipelines that tools read as they are.
inline void ixo_stdout_line(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

#endif
