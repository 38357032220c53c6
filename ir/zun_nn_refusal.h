#ifndef ZUN_NN_REFUSAL_H
#define ZUN_NN_REFUSAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_enums.h"

class zun_nn_node;
class zun_nn_tensor;

// The one line a refused network gets besides whatever message the refusing
// check logs: which node, which op and the rule it breaks, so that a user
// knows what to change. Logged at error level as
//
//   node <name> (<OP>) refused: <rule>
//
// A node the host gave is named as the host gave it: its name and its
// operation as the public header calls it. A node the compiler made in a
// host node's place names that host node, and then itself:
//
//   node conv (CONV2D; compiled as conv_supernode FUSED_CONVOLUTION) refused: <rule>
//
// Host converters write names of a few hundred characters; where the line
// would pass the logger's 255 characters, the other names in it (the rule's
// names and its words longer than kWholeWord) are shortened in the middle to
// one common length, no shorter than kShortestName. The node's own name,
// which a host searches its log for, and the rule's words and shapes, which
// a user acts on, are never cut: the line goes to the logger as a ready
// string, which it writes whole, however long.
class zun_nn_refusal {
public:
    // Words of the rule up to this length are never shortened.
    static constexpr size_t kWholeWord = 24;
    // A shortened name keeps at least this many characters, "..." included.
    static constexpr size_t kShortestName = 16;

    // Names the node by its host name when it has one, and a graph input,
    // output or constant by its role (see role_name()). The names of the
    // tensors the node reads and writes are names wherever the rule holds
    // them (see naming()), however the rule was built.
    static void log(const zun_nn_node& node, const std::string& rule);
    // log(), then the status of a refused value (5), for checks that end on it.
    static int invalid(const zun_nn_node& node, const std::string& rule);
    // A value its layer record cannot hold: "<holds> (<field> <value>)" is
    // logged and the status of an unsupported case (2) returned, so no record
    // is ever written with the value cut.
    static int unheld(const zun_nn_node& node, const std::string& holds, const std::string& field, int64_t value);
    // For a node not built yet (a host operation being converted).
    static void log(const std::string& name, zun_nn_op_type op, const std::string& rule);
    // The same with the op as the host calls it ("INPUT", "OUTPUT").
    static void log(const std::string& name, const std::string& op, const std::string& rule);
    // The name a line gives the node: the host's name when it has one.
    static const std::string& shown_name(const zun_nn_node& node);
    // What a line gives as the node's op: the host's operation when a host
    // operation gave the node (followed, for a node the compiler made in its
    // place, by "; compiled as <name> <OP>", the name cut to kCompiledName;
    // log() leaves that part out where the line would not fit the logger),
    // else role_name().
    static std::string shown_op(const zun_nn_node& node);
    // `made`, which the compiler put in `host`'s place, names `host` from
    // now on: it takes the host's name and operation. Nothing changes for a
    // host node no host operation gave.
    static void stand_for(zun_nn_node& made, const zun_nn_node& host);
    // The library's own name of a compiled node is cut to this length.
    static constexpr size_t kCompiledName = 64;
    // The line log() writes, the other names shortened as above.
    static std::string line(const std::string& name, zun_nn_op_type op, const std::string& rule);
    static std::string line(const std::string& name, const std::string& op, const std::string& rule);
    // The name cut to `length` characters by a "..." in its middle; the name
    // itself when it fits.
    static std::string shorten(const std::string& name, size_t length);
    // A host's name as a rule holds it: where the line would not fit, line()
    // shortens it whole like the node's name, blanks and all (the rule's
    // other words are shortened one by one, and a name of short words would
    // keep its length). A rule built so goes to log(), invalid() or line()
    // only: the name is held between two zero bytes, which no host name
    // holds (the C API takes names as C strings).
    static std::string named(const std::string& name);
    // `rule` with each whole occurrence of one of `names` marked as named()
    // marks it, so that line() shortens it whole, blanks and all: where it
    // starts the rule or follows a blank or "(", and ends the rule or is
    // followed by a blank or one of "),;:.". Longer names are marked first;
    // text already marked and names of kShortestName characters or fewer
    // (which are never cut) are left alone.
    static std::string naming(const std::string& rule, std::vector<std::string> names);
    // How many refusal lines log() has written in this process: a caller
    // that compares the count before and after a step knows whether the step
    // named the node it refused.
    static size_t logged_lines();
    // The op's name in the op table; "INVALID" outside it.
    static const char* op_name(zun_nn_op_type op);
    // What the line calls the node's op: "INPUT", "OUTPUT" or "CONSTANT" for
    // a graph input, output or constant (their op, NOP, says nothing to a
    // user), else op_name() of its op.
    static const char* role_name(const zun_nn_node& node);
    // The data type's name in the type table; "INVALID" outside it.
    static const char* data_type_name(zun_nn_data_type type);
    // The rule an integer tensor without quantization breaks in a fixed-point
    // network: every integer there needs a step to be rescaled by.
    static std::string unquantized_rule(const zun_nn_tensor& tensor);
    // The same for the tensor in another role than an input ("output", "its
    // weight"), which starts the rule.
    static std::string unquantized_rule(const std::string& role, const zun_nn_tensor& tensor);
    // The rule a FLOAT32 parameter of a fixed-point layer breaks when it
    // holds `value` (NaN, or an infinity where no clamp applies) at `place`
    // ("channel 3", "element 5"): the layer stores integers, and such a value
    // has none. `role` starts the rule ("scale", "its input"); the tensor's
    // name is marked as named() marks it, so the rule goes to log(),
    // invalid() or line() only.
    static std::string non_finite_rule(const std::string& role, const std::string& tensor, const std::string& place,
                                       float value);
    // A fixed-point PReLU's slopes are 16-bit integers with 11 fraction
    // bits: 0x7FFF / 2048 = 15.9995 is the largest. A real slope this large
    // or larger in magnitude would be clamped there, and its negative
    // outputs shrunk (20 x -0.5 would give -8 where -10 is meant).
    static constexpr double kSlopeLimit = 16.0;
    // The rule a fixed-point PReLU's slope `tensor` breaks when it holds
    // `value` (its real value) at `place`: non_finite_rule() for NaN, and
    // for an infinity or a value of kSlopeLimit or more in magnitude the
    // grid's limit; "" for a slope the grid holds. The tensor's name is
    // marked as named() marks it.
    static std::string slope_rule(const std::string& tensor, const std::string& place, double value);
    // A value as a rule shows it: "NaN", "+inf", "-inf" or printf's %g.
    static std::string value_text(double value);
    // Dimensions as a rule names them: "[1, 16, 16, 3]".
    static std::string shape_text(const std::vector<int32_t>& shape);

private:
    static void write(const std::string& line);
    static size_t& logged_count();
};

#endif
