// Demonstration: prints the library's vocabulary and logs one line per level.
#include <iostream>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_logging.h"

int main() {
    std::cout << "libzop_ixo_engine_v4 (ixo_builder v3.17)\n";
    zun_nn_op_type ops[] = {CONV2D, FUSED_CONVOLUTION, LSTM_IXO, UNSQUEEZE_DYNAMIC};
    for (zun_nn_op_type& op : ops) {
        // The cast forces the numeric code; the second insertion prints the enumerator in whatever
        // form its type has for streams.
        std::cout << "op " << static_cast<int>(op) << ": " << op << "\n";
    }
    // The 7 in the text is fixed while the index is the enumerator, so renumbering the enum means
    // editing the text too.
    std::cout << "data type 7: " << zun_data_type_table[ZUN_NN_INT8] << "\n";
    std::cout << "compiler property 22: " << zun_nn_compiler_properties[22] << "\n";

    zun_nn_logging::set_level(zun_nn_logging::LEVEL_INFO);
    zun_nn_logging::user("a user message");
    zun_nn_logging::error("an error message: %d", 5);
    zun_nn_logging::warn("a warning for %s", std::string("graph_0"));
    zun_nn_logging::info(std::string("an info message"));
    return 0;
}
