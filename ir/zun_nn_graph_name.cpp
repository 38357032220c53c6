/*
 * Refuses graph names that are unfit for building file names and derives side-output names from
 * the fit ones. check() classifies a C string, and check_for_file() wraps it for std::string
 * names, turning a fault into a logged error and a status. side_file() does no checking itself, so
 * its result is only as fit as the name passed in.
 */
#include "ir/zun_nn_graph_name.h"

#include <cstring>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_utf8.h"

zun_nn_graph_name_fault zun_nn_graph_name::check(const char* name) {
    if (name == nullptr) {
        return zun_nn_graph_name_fault::none;
    }
    // Runs over the whole name before the character scan, so "a/../b" reports parent, not
    // separator; "a..b" is refused too.
    if (std::strstr(name, "..") != nullptr) {
        return zun_nn_graph_name_fault::parent;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        const unsigned char ch = static_cast<unsigned char>(*c);
        if (ch == '/' || ch == '\\') {
            return zun_nn_graph_name_fault::separator;
        }
        if (ch < 0x20 || ch == 0x7F) {
            return zun_nn_graph_name_fault::control;
        }
    }
    return zun_nn_graph_name_fault::none;
}

std::string zun_nn_graph_name::side_file(const std::string& graph_name, const std::string& suffix) {
    constexpr size_t kExtension = 4;
    // Characters, not bytes: a cut inside a multi-byte UTF-8 sequence would
    // leave a file name that is not valid UTF-8.
    const size_t kept = zun_nn_utf8::start_of_last(graph_name, kExtension);
    // A start of 0 leaves the suffix alone as the file name.
    return (kept == std::string::npos ? graph_name : graph_name.substr(0, kept)) + suffix;
}

// check() stops at the first NUL, so an embedded one has to be found on the std::string
// beforehand.
int zun_nn_graph_name::check_for_file(const std::string& graph_name, const char* what) {
    // A name with an embedded NUL would be cut short by the file system.
    const zun_nn_graph_name_fault fault = graph_name.find('\0') != std::string::npos
                                              ? zun_nn_graph_name_fault::control
                                              : check(graph_name.c_str());
    switch (fault) {
        case zun_nn_graph_name_fault::none:
            return ZUN_NN_SUCCESS;
        case zun_nn_graph_name_fault::parent:
            zun_nn_logging::error("graph name must not contain \"..\", no %s written: %s", what, graph_name.c_str());
            break;
        case zun_nn_graph_name_fault::separator:
            zun_nn_logging::error("graph name must not contain a path separator, no %s written: %s", what,
                                  graph_name.c_str());
            break;
        case zun_nn_graph_name_fault::control:
            zun_nn_logging::error("graph name must not contain a control character, no %s written", what);
            break;
    }
    return ZUN_NN_ERR_INVALID;
}
