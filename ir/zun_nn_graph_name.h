#ifndef ZUN_NN_GRAPH_NAME_H
#define ZUN_NN_GRAPH_NAME_H

#include <string>

// What makes a graph name unfit to name files: the model binary and the side
// outputs are written under the graph's name in the working directory, so a
// name that could step into another directory or carry terminal control
// characters is refused wherever it would become a path.
enum class zun_nn_graph_name_fault {
    none,
    parent,     // contains ".."
    separator,  // contains '/' or '\\'
    control,    // contains a byte below 0x20 or 0x7F
};

class zun_nn_graph_name {
public:
    // The first fault of the name, checked in the order above ("..", then
    // the characters from the left); none for a fit name. Null has no name
    // to check: the callers decide what it means.
    static zun_nn_graph_name_fault check(const char* name);

    // The side-output file name of a graph: its name less the last 4
    // characters (UTF-8 code points; a shorter name whole) followed by
    // `suffix`, relative to the working directory ("model.zun" -> "model" +
    // suffix).
    static std::string side_file(const std::string& graph_name, const std::string& suffix);

    // 0 for a fit name; otherwise logs why the file of `what` cannot be
    // written (the name is not echoed when it holds control characters) and
    // gives 5.
    static int check_for_file(const std::string& graph_name, const char* what);
};

#endif
