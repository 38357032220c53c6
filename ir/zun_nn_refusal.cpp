#include "ir/zun_nn_refusal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "ir/zun_nn_log_text.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// The names of the tensors `node` reads and writes.
std::vector<std::string> tensor_names(const zun_nn_node& node) {
    std::vector<std::string> names;
    for (zun_nn_port_type type : {ZUN_NN_PORT_INPUT, ZUN_NN_PORT_OUTPUT}) {
        for (int i = 0; i < node.port_count(type); ++i) {
            if (const zun_nn_tensor* tensor = node.get_tensor(type, i)) {
                names.push_back(tensor->name());
            }
        }
    }
    return names;
}

}  // namespace

void zun_nn_refusal::log(const zun_nn_node& node, const std::string& raw_rule) {
    const std::string rule = naming(raw_rule, tensor_names(node));
    const std::string full = line(shown_name(node), shown_op(node), rule);
    // The library's own name gives way first where the line is long.
    if (full.size() >= zun_nn_logging::BUFFER_SIZE && !node.host_op().empty()) {
        log(shown_name(node), node.host_op(), rule);
        return;
    }
    write(full);
}

void zun_nn_refusal::write(const std::string& line) {
    ++logged_count();
    // A ready string: the logger writes it whole, however long.
    zun_nn_logging::error(line);
}

const std::string& zun_nn_refusal::shown_name(const zun_nn_node& node) {
    return node.host_name().empty() ? node.name() : node.host_name();
}

std::string zun_nn_refusal::shown_op(const zun_nn_node& node) {
    if (node.host_op().empty()) {
        return role_name(node);
    }
    if (!node.compiler_generated()) {
        return node.host_op();
    }
    return node.host_op() + "; compiled as " + shorten(node.name(), kCompiledName) + " " + role_name(node);
}

void zun_nn_refusal::stand_for(zun_nn_node& made, const zun_nn_node& host) {
    if (host.host_op().empty()) {
        return;
    }
    made.host_name() = shown_name(host);
    made.host_op() = host.host_op();
}

int zun_nn_refusal::invalid(const zun_nn_node& node, const std::string& rule) {
    log(node, rule);
    return ZUN_NN_ERR_INVALID;
}

int zun_nn_refusal::unheld(const zun_nn_node& node, const std::string& holds, const std::string& field,
                           int64_t value) {
    log(node, holds + " (" + field + " " + std::to_string(value) + ")");
    return ZUN_NN_ERR_UNSUPPORTED;
}

void zun_nn_refusal::log(const std::string& name, zun_nn_op_type op, const std::string& rule) {
    log(name, std::string(op_name(op)), rule);
}

void zun_nn_refusal::log(const std::string& name, const std::string& op, const std::string& rule) {
    write(line(name, op, rule));
}

namespace {

constexpr char kEllipsis[] = "...";
constexpr size_t kEllipsisLength = sizeof(kEllipsis) - 1;
// The logger's buffer ends with the terminating zero.
constexpr size_t kLineLimit = zun_nn_logging::BUFFER_SIZE - 1;

// Where a name that named() marked starts and ends in a rule.
constexpr char kNameMark = '\0';

// A piece of a rule as line() shortens it: a name, a word or a blank.
struct rule_piece {
    std::string text;
    bool name;
};

// The rule's names and words, as printed (control bytes escaped), in order
// with the blanks between them.
std::vector<rule_piece> pieces_of(const std::string& rule) {
    std::vector<rule_piece> pieces;
    size_t start = 0;
    for (bool in_name = false; start <= rule.size(); in_name = !in_name) {
        size_t end = rule.find(kNameMark, start);
        end = end == std::string::npos ? rule.size() : end;
        const std::string text = zun_nn_log_text::printable(rule.substr(start, end - start));
        if (in_name) {
            pieces.push_back({text, true});
        } else {
            size_t word = 0;
            for (size_t blank = text.find(' '); blank != std::string::npos; blank = text.find(' ', word)) {
                pieces.push_back({text.substr(word, blank - word), false});
                pieces.push_back({" ", false});
                word = blank + 1;
            }
            pieces.push_back({text.substr(word), false});
        }
        start = end + 1;
    }
    return pieces;
}

// The largest length such that cutting every length above it to it makes
// them sum to at most `budget`; the lengths are sorted ascending.
size_t common_length(const std::vector<size_t>& sorted, size_t budget) {
    size_t left = budget;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const size_t share = left / (sorted.size() - i);
        if (sorted[i] > share) {
            return share;
        }
        left -= sorted[i];
    }
    return left;
}

}  // namespace

// The cuts fall between UTF-8 characters and outside the escapes of control
// bytes, so a cut name holds whole characters and may come out a few bytes
// shorter than `length`.
std::string zun_nn_refusal::shorten(const std::string& name, size_t length) {
    if (name.size() <= length || length <= kEllipsisLength) {
        return name;
    }
    const size_t kept = length - kEllipsisLength;
    const size_t head = zun_nn_log_text::boundary_at_or_before(name, (kept + 1) / 2);
    const size_t tail = zun_nn_log_text::boundary_at_or_after(name, name.size() - (kept - (kept + 1) / 2));
    return name.substr(0, head) + kEllipsis + name.substr(tail);
}

std::string zun_nn_refusal::line(const std::string& name, zun_nn_op_type op, const std::string& rule) {
    return line(name, std::string(op_name(op)), rule);
}

std::string zun_nn_refusal::line(const std::string& raw_name, const std::string& op, const std::string& raw_rule) {
    // Names, in the node's place and in the rule, are the host's: their
    // control bytes are escaped before the line is measured, so one refusal
    // stays one line and the shortening sees the length that gets printed.
    const std::string name = zun_nn_log_text::printable(raw_name);
    const std::vector<rule_piece> pieces = pieces_of(raw_rule);
    std::string rule;
    for (const rule_piece& piece : pieces) {
        rule += piece.text;
    }
    const std::string head_text = " (" + op + ") refused: ";
    const std::string whole = "node " + name + head_text + rule;
    if (whole.size() <= kLineLimit) {
        return whole;
    }
    // The lengths of the rule's names and words that may be cut, and what
    // the rest (the node's name included) takes.
    std::vector<size_t> long_lengths;
    size_t fixed = whole.size();
    auto may_cut = [](const std::string& text, bool name) {
        return name ? text.size() > kShortestName : text.size() > kWholeWord;
    };
    auto count_if_long = [&](const std::string& text, bool name) {
        if (may_cut(text, name)) {
            long_lengths.push_back(text.size());
            fixed -= text.size();
        }
    };
    for (const rule_piece& piece : pieces) {
        count_if_long(piece.text, piece.name);
    }
    auto cut_rule = [&](size_t length) {
        std::string shortened_rule;
        for (const rule_piece& piece : pieces) {
            shortened_rule += may_cut(piece.text, piece.name) ? shorten(piece.text, length) : piece.text;
        }
        return shortened_rule;
    };
    std::sort(long_lengths.begin(), long_lengths.end());
    if (long_lengths.empty()) {
        return whole;
    }
    // The node's own name, what a host searches its log for, and the rule's
    // words, what a user acts on, stay whole: the other names give way, down
    // to kShortestName each, and a line that is longer still is written
    // longer.
    const size_t budget = fixed < kLineLimit ? kLineLimit - fixed : 0;
    return "node " + name + head_text + cut_rule(std::max(common_length(long_lengths, budget), kShortestName));
}

size_t& zun_nn_refusal::logged_count() {
    static size_t count = 0;
    return count;
}

size_t zun_nn_refusal::logged_lines() { return logged_count(); }

std::string zun_nn_refusal::named(const std::string& name) { return kNameMark + name + kNameMark; }

namespace {

bool opens_name(char c) { return c == ' ' || c == '('; }
bool closes_name(char c) {
    static constexpr char kClosers[] = " ),;:.";
    return std::find(std::begin(kClosers), std::end(kClosers) - 1, c) != std::end(kClosers) - 1;
}

// The longest of `names` (sorted longest first) that stands whole at `at`
// in `text`; null where none does.
const std::string* name_at(const std::string& text, size_t at, const std::vector<std::string>& names) {
    if (at > 0 && !opens_name(text[at - 1])) {
        return nullptr;
    }
    for (const std::string& name : names) {
        const size_t end = at + name.size();
        if (end <= text.size() && text.compare(at, name.size(), name) == 0 &&
            (end == text.size() || closes_name(text[end]))) {
            return &name;
        }
    }
    return nullptr;
}

}  // namespace

std::string zun_nn_refusal::naming(const std::string& rule, std::vector<std::string> names) {
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return name.size() <= kShortestName; }),
                names.end());
    if (names.empty()) {
        return rule;
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string marked;
    bool in_name = false;
    for (size_t at = 0; at < rule.size();) {
        if (rule[at] == kNameMark) {
            in_name = !in_name;
            marked += rule[at++];
            continue;
        }
        const std::string* name = in_name ? nullptr : name_at(rule, at, names);
        if (name == nullptr) {
            marked += rule[at++];
            continue;
        }
        marked += named(*name);
        at += name->size();
    }
    return marked;
}

const char* zun_nn_refusal::op_name(zun_nn_op_type op) {
    return op >= 0 && op < ZUN_OP_TYPE_TABLE_SIZE ? zun_op_type_table[op] : "INVALID";
}

const char* zun_nn_refusal::role_name(const zun_nn_node& node) {
    switch (node.type()) {
    case INPUT_NODE:
        return "INPUT";
    case OUTPUT_NODE:
        return "OUTPUT";
    case CONSTANT_NODE:
        return "CONSTANT";
    default:
        return op_name(node.op_type());
    }
}

const char* zun_nn_refusal::data_type_name(zun_nn_data_type type) {
    return type >= 0 && type < ZUN_DATA_TYPE_TABLE_SIZE ? zun_data_type_table[type] : "INVALID";
}

std::string zun_nn_refusal::unquantized_rule(const zun_nn_tensor& tensor) { return unquantized_rule("input", tensor); }

std::string zun_nn_refusal::unquantized_rule(const std::string& role, const zun_nn_tensor& tensor) {
    return role + " " + named(tensor.name()) + " is " + data_type_name(tensor.get_data_type()) +
           " without quantization in a network holding fixed-point data, which compiles as fixed point "
           "throughout: hand " + named(tensor.name()) + " over quantized";
}

std::string zun_nn_refusal::non_finite_rule(const std::string& role, const std::string& tensor,
                                            const std::string& place, float value) {
    return role + " " + named(tensor) + " holds " + value_text(value) + " at " + place +
           "; a fixed-point layer stores it as an integer, and that value has none: give a finite number";
}

std::string zun_nn_refusal::slope_rule(const std::string& tensor, const std::string& place, double value) {
    if (std::isnan(value)) {
        return non_finite_rule("slope", tensor, place, static_cast<float>(value));
    }
    if (std::fabs(value) < kSlopeLimit) {
        return "";
    }
    return "slope " + named(tensor) + " holds " + value_text(value) + " at " + place +
           "; a fixed-point layer stores a slope in 16 bits with 11 fraction bits, 15.9995 at most in magnitude: "
           "give a slope between -15.9995 and 15.9995";
}

std::string zun_nn_refusal::value_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0.0 ? "+inf" : "-inf";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

std::string zun_nn_refusal::shape_text(const std::vector<int32_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    }
    return text + "]";
}
