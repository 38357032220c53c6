// libFuzzer harness for compiling random networks through the C API. The
// input bytes build a network as a host would (brem_adaptor_compile_fuzz_
// network.h): one to three graph inputs (INT8, UINT8, INT16 or FLOAT32),
// then 1-30 operations of every host op code, each reading an earlier tensor
// (chains and branches) with its property variants, weights INT8, UINT8 or
// INT16 with per-tensor or per-channel records, constants shared by two
// readers, and the configuration keys a host sets (versions 0, 4, 5, channel
// alignment, pad split, BN fold, layer fusion, exclude IO). Every tensor
// nobody reads, and some that are read, become graph outputs. Now and then
// a host value or record no framework writes: odd softmax betas and clip
// bounds, biases not quantized or of scale 0, a consumer's record of a
// tensor that disagrees with its producer's, records no type holds, operands
// of another rank, three operands of a sum, transposes without a
// permutation, pooling windows in the padding, cycles, UINT8 weight offsets
// that differ by channel, inputs without a record, names of 200 characters,
// gather indices of every index type as constants or graph inputs and with
// records, explicit half-pixel flags of a bilinear resize, negative and
// large transposed-convolution output padding, names holding control bytes
// and multibyte characters, data on an operation's
// result, non-finite batch-norm parameters and PReLU slopes, rank-3 pools
// and transposed convolutions, activations of INT32 indices (in float
// networks under layer fusion too), weights of four to seven bits within
// their grid or one value past it, negative ranks, property and
// configuration counts with the top bit set, and set_config called before
// the graph is built (a fixed-point graph is then refused at finalize, a
// refusal of the call order that counts as one by a named rule).
// The host
// checks each operation with validate_node first, except the variants the
// validator refuses that a host hands to add_node directly.
// Invariants: no crash; no log line holds a control byte of a name or is one
// a name forged, every line is whole UTF-8 and ends outside an escape; a property count
// past an operation's array is refused with 1002; a refused operation's log
// names it, a refused
// compile logs an error, a configuration count with the top bit set is
// refused by name; a successful compile's model binary is one the
// model-binary reader of the tests accepts (among its checks: every layer's
// tensor indices in range, and no layer writing a scratch tensor on bytes
// another live tensor holds), with every convolution layer's input, weight
// and output channel counts in agreement, and every layer record holding the
// window, group and output shape of the staged node it was written from
// (brem_adaptor_staged_records.h); and the numeric oracle of the tests
// finds the outputs of the graph as generated and after the graph stages
// equal (networks with a node kind the oracle cannot evaluate, or with an
// infinite constant the compile saturates, are not compared). A slow
// compile shows as libFuzzer's -timeout.
// At exit the harness prints how many networks compiled, were refused at
// add_node, graph_generate or finalize by a named rule or otherwise (with
// each other refusal's first error line), and, per kind of saturating record
// (its reader and type) and per kind of tensor read through a view and again
// (beside a concatenation or in a chain, and its type), how many networks
// held one, compiled, were compared
// or skipped by the numeric oracle, and broke an invariant; with
// BREM_FUZZ_FINDINGS set to a folder it keeps the first input of each such
// refusal (and finding) and every compile over 10 s there, with BREM_FUZZ_KEEP_GOING set a broken
// invariant is counted by kind instead of ending the run, with
// BREM_FUZZ_COUNTS set to a file it appends its counts
// there, and with BREM_FUZZ_PRINT set it lists every network (and why the
// oracle skipped it, and, with BREM_FUZZ_KEEP_GOING, each broken invariant
// after its network); BREM_FUZZ_MIX=pad makes the PAD-heavy mix (see
// brem_fuzz_network::pad_heavy()), and with BREM_FUZZ_VIEWING set the
// oracle compares networks whose graph after the stages holds a NOP that
// views its input under another shape too (see has_viewing_nop()).
// Built only with ZUN_BUILD_FUZZERS=ON (clang).
//
//   brem_adaptor_compile_fuzz_seeds corpus/
//   brem_adaptor_compile_fuzz corpus/ -max_total_time=600 -timeout=60

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "fuzz/brem_adaptor_compile_fuzz_network.h"
#include "fuzz/fuzz_util.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_log_text.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_records.h"
#include "tests/common/zun_test_ixo_dimensions.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_log_lines.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

constexpr const char* kGraphName = "random_net";
constexpr const char* kOracleGraphName = "random_net_oracle";
constexpr uint32_t kOracleSeed = 81;

// The library logs to standard output: captured per call, so that the
// harness can read it and the fuzzer's own output stays readable.
std::string captured(int32_t& status, int32_t (*call)(BremAdaptor_GraphHandle_t), BremAdaptor_GraphHandle_t graph) {
    ::testing::internal::CaptureStdout();
    status = call(graph);
    return ::testing::internal::GetCapturedStdout();
}

// A broken invariant, thrown only where BREM_FUZZ_KEEP_GOING is set: the run
// then counts it by kind and goes on (a finding that every other input also
// hits would otherwise end a short run at once).
struct finding {
    std::string what;
    std::string detail;
};

void fail(const char* what, const std::string& detail) {
    if (std::getenv("BREM_FUZZ_KEEP_GOING") != nullptr) {
        throw finding{what, detail};
    }
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// A graph handle released on every path; a graph that never got its
// configuration (a refused or broken build) gets an empty one first.
class owned_graph {
public:
    explicit owned_graph(const char* name) {
        if (BremAdaptor_init(name, &mHandle) != BREM_ADAPTOR_SUCCESS) {
            std::abort();
        }
    }
    owned_graph(const owned_graph&) = delete;
    owned_graph& operator=(const owned_graph&) = delete;
    ~owned_graph() {
        int32_t status = BremAdaptor_deinit(mHandle);
        if (status == BREM_ADAPTOR_ERROR_NO_COMPILER_DELETE) {
            BremAdaptor_Config_t none{0, 0};
            BremAdaptor_set_config(mHandle, 0, &none);
            status = BremAdaptor_deinit(mHandle);
        }
        if (status != BREM_ADAPTOR_SUCCESS) {
            std::abort();
        }
    }
    BremAdaptor_GraphHandle_t get() const { return mHandle; }

private:
    BremAdaptor_GraphHandle_t mHandle = nullptr;
};

// Errors are logged (and captured) so that refusals can be checked.
void set_log_level() {
    int logger = 0;
    BremAdaptor_set_logger(&logger, 0, 1);
}

// Adds every operation and generates; false when the library refuses one.
bool build(BremAdaptor_GraphHandle_t graph, brem_fuzz_network& net) {
    for (brem_test::host_op& op : net.ops()) {
        if (BremAdaptor_add_node(graph, op.config()) != BREM_ADAPTOR_SUCCESS) {
            return false;
        }
    }
    return BremAdaptor_graph_generate(graph) == BREM_ADAPTOR_SUCCESS;
}

// A NOP whose output has another shape than its input: a view of part of it
// (the channels kept after a convolution's output channels were padded) or
// of its bytes under another shape, which the evaluator copies value by
// value in logical order instead.
bool has_viewing_nop(const zun_nn_graph& graph) {
    zun_nn_node_list nops;
    if (graph.get_op_nodes(nops, NOP) != 0) {
        return false;
    }
    for (const zun_nn_node* node : nops) {
        const zun_nn_tensor* in = node->get_tensor(ZUN_NN_PORT_INPUT, 0);
        const zun_nn_tensor* out = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (in != nullptr && out != nullptr && in->shape() != out->shape()) {
            return true;
        }
    }
    return false;
}

// Whether a constant of the graph holds an infinity: the compile saturates an
// infinite batch-norm scale or bias, or PReLU slope, at its record's limit
// (with a warning), so the layer scales an input near 0 by that limit where
// the host's infinite factor saturates it. The numbers then differ by
// design.
bool holds_infinite_constant(const zun_nn_graph& graph) {
    zun_nn_node_list nodes;
    graph.get_constant_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            const zun_test_graph_evaluator::values v = t != nullptr ? zun_test_graph_evaluator::read(*t)
                                                                    : zun_test_graph_evaluator::values();
            if (std::any_of(v.begin(), v.end(), [](double x) { return std::isinf(x); })) {
                return true;
            }
        }
    }
    return false;
}

// The oracle's answer is a finding unless it met a node the evaluator cannot
// evaluate (of the graph as generated, or one the graph stages made).
bool oracle_cannot_evaluate(const std::string& answer, const zun_nn_graph& after) {
    return answer.rfind("graph as generated: ", 0) == 0 || zun_test_numeric_oracle::unevaluable(answer) ||
           (std::getenv("BREM_FUZZ_VIEWING") == nullptr && has_viewing_nop(after));
}

// Where a network that passed validate_node is refused.
enum refusal_stage { AT_ADD_NODE, AT_GENERATE, AT_FINALIZE, STAGE_COUNT };
constexpr const char* kStageNames[STAGE_COUNT] = {"add_node", "graph_generate", "finalize"};

// The counts of one run, printed at exit: what share of the generated
// networks compiles, is refused (at add_node, graph_generate or finalize) by
// a named rule (a log line "node <name> (<OP>) refused: <rule>", the op
// followed by "; compiled as <name> <OP>" for a node the compiler made, the line
// of a graph_generate that finds two records of one tensor id disagree too,
// its rule naming the id and the other node; or, for a host key's value,
// "configuration BREM_ADAPTOR_CONFIG_<KEY> = <value> refused: <rule>"; or,
// for the call order, the line of a finalize that finds the compiler made
// for a float graph), or is refused otherwise, with the first error line of each kind of the latter.
struct run_counts {
    uint64_t networks = 0;
    uint64_t refused_validate = 0;
    uint64_t refused_add_node = 0;
    uint64_t refused_generate = 0;
    uint64_t compiled = 0;
    uint64_t refused_by_rule[STAGE_COUNT] = {};
    uint64_t refused_otherwise[STAGE_COUNT] = {};
    uint64_t oracle_compared = 0;
    uint64_t oracle_skipped = 0;
    // Copies the oracle left uncompared in networks it compared, because it
    // cannot tell which host's tensor each holds, and the networks with one.
    uint64_t copies_skipped = 0;
    uint64_t networks_with_skips = 0;
    uint64_t slow = 0;
    double slowest = 0.0;
    std::map<std::string, uint64_t> rule_refusals;
    std::map<std::string, uint64_t> other_refusals;
    std::map<std::string, uint64_t> findings;  // BREM_FUZZ_KEEP_GOING
    // Per kind of saturating record (brem_fuzz_network::saturating_kinds()),
    // the networks that hold one.
    struct kind_counts {
        uint64_t generated = 0;
        uint64_t compiled = 0;
        uint64_t compared = 0;
        uint64_t skipped = 0;
        uint64_t findings = 0;
    };
    std::map<std::string, kind_counts> saturating;
    // The same per kind of tensor read through a view and again later
    // (brem_fuzz_network::reread_kinds()).
    std::map<std::string, kind_counts> rereads;
};

// Never destroyed: the counts are printed at exit, after static objects go.
run_counts& counts() {
    static run_counts* c = new run_counts();
    return *c;
}

// Counts the network once for each kind of saturating record and each
// kind of tensor read through a view and again that it holds.
void count_kinds(const brem_fuzz_network& net, uint64_t run_counts::kind_counts::*field) {
    for (const std::string& kind : net.saturating_kinds()) {
        ++(counts().saturating[kind].*field);
    }
    for (const std::string& kind : net.reread_kinds()) {
        ++(counts().rereads[kind].*field);
    }
}

// A second build of the network, configured as the compiled one, on which
// the numeric oracle runs the graph stages (in place).
void check_numbers(brem_fuzz_network& net) {
    const owned_graph owned(kOracleGraphName);
    BremAdaptor_GraphHandle_t graph = owned.get();
    ::testing::internal::CaptureStdout();
    std::string answer;
    bool skip = false;
    bool saturated = false;
    std::vector<std::string> skipped_copies;
    const std::vector<BremAdaptor_Config_t>& configs = net.configs();
    if (build(graph, net) &&
        BremAdaptor_set_config(graph, static_cast<uint32_t>(configs.size()), configs.data()) == BREM_ADAPTOR_SUCCESS) {
        zun_nn_graph* built = brem_adaptor_to_zun::find_graph(graph);
        const zun_nn_compiler_ixo* compiler = built != nullptr ? brem_zun_to_ixo::get_compiler(built) : nullptr;
        saturated = built != nullptr && holds_infinite_constant(*built);
        answer = compiler != nullptr ? zun_test_numeric_oracle::check(*built, *compiler, kOracleSeed, &skipped_copies)
                                     : "no graph or no compiler behind the handle";
        skip = built != nullptr && (saturated || oracle_cannot_evaluate(answer, *built));
    } else {
        answer = "a second build of the network was refused";
    }
    ::testing::internal::GetCapturedStdout();
    // The oracle's compiler takes over the configured compiler's properties,
    // the log level among them, which is process-wide.
    set_log_level();
    // Counted before a finding ends the check: compared, whatever it found.
    ++(skip ? counts().oracle_skipped : counts().oracle_compared);
    if (!skip && !skipped_copies.empty()) {
        ++counts().networks_with_skips;
        counts().copies_skipped += skipped_copies.size();
        for (const std::string& copy : skipped_copies) {
            if (std::getenv("BREM_FUZZ_PRINT") != nullptr) {
                std::fprintf(stderr, "oracle skipped a copy: %s\n", copy.c_str());
            }
        }
    }
    count_kinds(net, skip ? &run_counts::kind_counts::skipped : &run_counts::kind_counts::compared);
    if (!answer.empty() && !skip) {
        fail("the graph stages change the numbers", answer);
    }
    if (skip && std::getenv("BREM_FUZZ_PRINT") != nullptr) {
        std::fprintf(stderr, "oracle skipped: %s\n",
                     saturated        ? "a constant holds an infinity"
                     : answer.empty() ? "a NOP views its input under another shape"
                                      : answer.substr(0, answer.find('\n')).c_str());
    }
}

constexpr double kSlowSeconds = 10.0;

// "<total> (add_node <n>, graph_generate <n>, finalize <n>)".
std::string by_stage(const uint64_t (&n)[STAGE_COUNT]) {
    std::string text = std::to_string(n[AT_ADD_NODE] + n[AT_GENERATE] + n[AT_FINALIZE]) + " (";
    for (int i = 0; i < STAGE_COUNT; ++i) {
        text += std::string(i == 0 ? "" : ", ") + kStageNames[i] + " " + std::to_string(n[i]);
    }
    return text + ")";
}

void print_counts_to(FILE* out) {
    const run_counts& c = counts();
    std::fprintf(out,
                 "compile harness: %llu networks; refused at validate_node %llu, add_node %llu, graph_generate %llu; "
                 "compiled %llu, refused by a named rule %s, refused otherwise %s; oracle compared %llu, "
                 "skipped %llu; copies the oracle could not place %llu in %llu networks; slowest compile %.2f s, "
                 "%llu over %.0f s\n",
                 (unsigned long long)c.networks, (unsigned long long)c.refused_validate,
                 (unsigned long long)c.refused_add_node, (unsigned long long)c.refused_generate,
                 (unsigned long long)c.compiled, by_stage(c.refused_by_rule).c_str(),
                 by_stage(c.refused_otherwise).c_str(), (unsigned long long)c.oracle_compared,
                 (unsigned long long)c.oracle_skipped, (unsigned long long)c.copies_skipped,
                 (unsigned long long)c.networks_with_skips, c.slowest, (unsigned long long)c.slow, kSlowSeconds);
    for (const auto& [line, n] : c.rule_refusals) {
        std::fprintf(out, "  refused by rule x%llu: %s\n", (unsigned long long)n, line.c_str());
    }
    for (const auto& [line, n] : c.other_refusals) {
        std::fprintf(out, "  refused otherwise x%llu: %s\n", (unsigned long long)n, line.c_str());
    }
    for (const auto& [line, n] : c.findings) {
        std::fprintf(out, "  finding x%llu: %s\n", (unsigned long long)n, line.c_str());
    }
    const std::pair<const char*, const std::map<std::string, run_counts::kind_counts>*> families[] = {
        {"saturating record read by", &c.saturating}, {"tensor read through a view and again", &c.rereads}};
    for (const auto& [family, kinds] : families) {
        for (const auto& [kind, n] : *kinds) {
            std::fprintf(out,
                         "  %s %s: generated %llu, compiled %llu, oracle compared %llu, skipped %llu, findings "
                         "%llu\n",
                         family, kind.c_str(), (unsigned long long)n.generated, (unsigned long long)n.compiled,
                         (unsigned long long)n.compared, (unsigned long long)n.skipped,
                         (unsigned long long)n.findings);
        }
    }
}

// On standard error, and appended to the file BREM_FUZZ_COUNTS names (the
// workers of a fork-mode run add up there).
void print_counts() {
    print_counts_to(stderr);
    if (const char* path = std::getenv("BREM_FUZZ_COUNTS")) {
        if (FILE* f = std::fopen(path, "a")) {
            print_counts_to(f);
            std::fclose(f);
        }
    }
}

// The line of a log starting at `at`, digits dropped.
std::string refusal_line(const std::string& log, size_t at) {
    std::string line = log.substr(at, log.find('\n', at) - at);
    line.erase(std::remove_if(line.begin(), line.end(), [](char ch) { return ch >= '0' && ch <= '9'; }), line.end());
    return line.substr(0, 200);
}

// The first error line of a log, digits dropped (node and tensor numbers),
// as the kind of a refusal.
std::string refusal_kind(const std::string& log) {
    const size_t at = log.find("ERROR");
    if (at == std::string::npos) {
        return "(no error line)";
    }
    return refusal_line(log, at);
}

// Where the "(<OP>) refused: <rule>" of a log's first "node <name> (<OP>)
// refused: <rule>" line starts (name, op and rule not empty, the op in
// capitals, digits and underscores), or npos.
size_t named_refusal(const std::string& log) {
    static const std::string kRefused = ") refused: ";
    for (size_t at = log.find(kRefused); at != std::string::npos; at = log.find(kRefused, at + 1)) {
        const size_t newline = log.rfind('\n', at);
        const size_t line = newline == std::string::npos ? 0 : newline + 1;
        const size_t open = log.rfind(" (", at);
        if (open == std::string::npos || open < line || open + 2 == at) {
            continue;
        }
        const auto op_char = [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'; };
        const auto op_text = [&](size_t from, size_t to) {
            return from < to && std::all_of(log.begin() + static_cast<long>(from), log.begin() + static_cast<long>(to),
                                            op_char);
        };
        // "<OP>", or "<OP>; compiled as <name> <OP>" for a node the compiler
        // made in the host node's place.
        static const std::string kCompiled = "; compiled as ";
        const size_t compiled = log.find(kCompiled, open);
        const size_t last_space = log.rfind(' ', at - 1);
        const bool op_name =
            compiled != std::string::npos && compiled < at
                ? op_text(open + 2, compiled) && last_space > compiled + kCompiled.size() && op_text(last_space + 1, at)
                : op_text(open + 2, at);
        // The line's first "node ": a name may end in "node" itself.
        const size_t node = log.find("node ", line);
        const size_t rule = at + kRefused.size();
        if (op_name && node != std::string::npos && node + 5 < open && rule < log.size() && log[rule] != '\n') {
            return open + 1;
        }
    }
    return std::string::npos;
}

// Where a log's first "configuration BREM_ADAPTOR_CONFIG_<KEY> = <value>
// refused: <rule>" line starts (a compile refused for a host key's value, no
// node at fault), or npos.
size_t configuration_refusal(const std::string& log) {
    static const std::string kLead = "configuration BREM_ADAPTOR_CONFIG_";
    for (size_t at = log.find(kLead); at != std::string::npos; at = log.find(kLead, at + 1)) {
        size_t i = at + kLead.size();
        const size_t key = i;
        while (i < log.size() && ((log[i] >= 'A' && log[i] <= 'Z') || log[i] == '_')) {
            ++i;
        }
        if (i == key || log.compare(i, 3, " = ") != 0) {
            continue;
        }
        i += 3;
        const size_t value = i;
        while (i < log.size() && log[i] >= '0' && log[i] <= '9') {
            ++i;
        }
        if (i > value && log.compare(i, 10, " refused: ") == 0) {
            return at;
        }
    }
    return std::string::npos;
}

// Where a log's refusal of the call order starts: set_config came before
// graph_generate and the graph turned out fixed point (no node or host key
// at fault); npos when there is none.
size_t call_order_refusal(const std::string& log) {
    return log.find("set_config came before graph_generate, so the compiler was configured for a float graph; ");
}

// Keeps the input of the first network of each refusal kind where
// BREM_FUZZ_FINDINGS names a folder.
void keep_input(const std::string& kind, const uint8_t* data, size_t size) {
    const char* folder = std::getenv("BREM_FUZZ_FINDINGS");
    if (folder == nullptr) {
        return;
    }
    const std::string path = std::string(folder) + "/refusal-" + std::to_string(std::hash<std::string>()(kind));
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

// Counts a refusal at `stage` by its log: by a named rule (counted by stage,
// op and rule) or otherwise (by stage and first error line, the input of the
// first of each kind kept).
void count_refusal(refusal_stage stage, const std::string& log, const uint8_t* data, size_t size) {
    run_counts& c = counts();
    const std::string where = std::string(kStageNames[stage]) + ": ";
    size_t at = named_refusal(log);
    if (at == std::string::npos) {
        at = configuration_refusal(log);
    }
    if (at == std::string::npos) {
        at = call_order_refusal(log);
    }
    if (at != std::string::npos) {
        ++c.refused_by_rule[stage];
        ++c.rule_refusals[where + refusal_line(log, at)];
        return;
    }
    ++c.refused_otherwise[stage];
    const std::string kind = where + refusal_kind(log);
    if (c.other_refusals[kind]++ == 0) {
        keep_input(kind, data, size);
    }
}

// Whether a refusal line of the log names `name`, whole or, where the line
// would not fit the logger's buffer, shortened in its middle to "head...tail".
bool names(const std::string& log, const std::string& name) {
    if (log.find(name) != std::string::npos) {
        return true;
    }
    static const std::string kNode = "node ";
    static const std::string kEllipsis = "...";
    for (size_t at = log.find(kNode); at != std::string::npos; at = log.find(kNode, at + 1)) {
        const size_t start = at + kNode.size();
        // The name may hold " (" itself (an escaped name of a forged line
        // does): the operation's bracket is the first one after the cut.
        const size_t cut = log.find(kEllipsis, start);
        const size_t end = cut == std::string::npos ? cut : log.find(" (", cut + kEllipsis.size());
        const size_t line_end = log.find('\n', start);
        if (end == std::string::npos || (line_end != std::string::npos && end > line_end)) {
            continue;
        }
        const std::string head = log.substr(start, cut - start);
        const std::string tail = log.substr(cut + kEllipsis.size(), end - cut - kEllipsis.size());
        if (head.size() + tail.size() < name.size() && name.compare(0, head.size(), head) == 0 &&
            name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    // A quoted message that ends in the name ("..., node name: <name>!") and
    // that the logger cut at its buffer's end names as much as it holds.
    static const std::string kNodeName = "node name: ";
    for (size_t at = log.find(kNodeName); at != std::string::npos; at = log.find(kNodeName, at + 1)) {
        const size_t line_start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const size_t line_end = std::min(log.find('\n', at), log.size());
        const size_t start = at + kNodeName.size();
        const std::string held = log.substr(start, line_end - start);
        if (line_end - line_start + 1 >= zun_nn_logging::BUFFER_SIZE - 1 && !held.empty() &&
            name.compare(0, held.size(), held) == 0) {
            return true;
        }
    }
    return false;
}

// A refused operation's log must name it, as a line shows the name.
void expect_named(const std::string& log, brem_test::host_op& op, const char* call) {
    if (!names(log, zun_nn_log_text::printable(op.config()->name))) {
        fail((std::string("a refused operation's log does not name it: ") + call).c_str(),
             op.config()->name + std::string("\n") + log);
    }
}

// What a call printed: names show their control bytes escaped, so no byte
// below 0x20 but the lines' ends and no DEL reaches the log, no line is one a
// name forged; every line is whole UTF-8 (the network's names are) and ends
// outside an escape, wherever the logger cut it.
void check_log(const std::string& log, const char* call) {
    for (char ch : log) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) {
            fail((std::string("a log line holds a control byte: ") + call).c_str(), log);
        }
    }
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = std::min(log.find('\n', start), log.size());
        if (log.compare(start, 6, "FORGED") == 0) {
            fail((std::string("a name forged a log line: ") + call).c_str(), log);
        }
        start = end + 1;
    }
    const std::string broken = zun_test_broken_line(log);
    if (!broken.empty()) {
        fail((std::string("a log line is cut inside a character or an escape: ") + call).c_str(), broken);
    }
}

// A property count past the operation's array (the top bit set, or far
// above every operation's largest) is refused with 1002 before a property
// is read.
void expect_count_refused(brem_test::host_op& op, int32_t status, const char* call) {
    const bool past = op.property_count >= 0 && static_cast<size_t>(op.property_count) != op.properties.size();
    if (past && status != BREM_ADAPTOR_ERROR_INVALID_ARGUMENT) {
        fail((std::string("a property count past the array was not refused with 1002: ") + call).c_str(),
             std::to_string(op.property_count) + " over " + std::to_string(op.properties.size()) + ": " +
                 std::to_string(status));
    }
}

void check_model(BremAdaptor_GraphHandle_t graph) {
    uint32_t size = 0;
    if (BremAdaptor_serialize_size(graph, &size) != BREM_ADAPTOR_SUCCESS) {
        std::abort();
    }
    std::vector<uint8_t> bytes(size);
    if (BremAdaptor_serialize(graph, bytes.data(), size) != BREM_ADAPTOR_SUCCESS) {
        std::abort();
    }
    const zun_test_ixo_model model = zun_test_read_ixo(bytes);
    if (!model.faults.empty()) {
        fail("the model binary breaks the format", model.faults_text());
    }
    std::string disagreements;
    for (const std::string& fault : zun_test_ixo_dimension_faults(model)) {
        disagreements += fault + "\n";
    }
    if (!disagreements.empty()) {
        fail("a layer's dimensions disagree", disagreements);
    }
    const std::string staged = brem_test::staged_record_faults(graph);
    if (!staged.empty()) {
        fail("a layer record differs from what the graph stages decided", staged);
    }
}

// A configuration count with the top bit set names no entries: set_config
// must refuse it (1002) with its line "configuration count <n> (<hex>)
// refused: <rule>", counted as a refusal by that rule, and configure nothing,
// so that the host's corrected call that follows starts afresh.
void expect_count_refused(BremAdaptor_GraphHandle_t graph, const std::vector<BremAdaptor_Config_t>& configs) {
    static const std::string kLead = "configuration count ";
    ::testing::internal::CaptureStdout();
    const int32_t status = BremAdaptor_set_config(graph, static_cast<uint32_t>(configs.size()) | 0x80000000u,
                                                  configs.data());
    const std::string log = ::testing::internal::GetCapturedStdout();
    const size_t at = log.find(kLead);
    if (status != BREM_ADAPTOR_ERROR_INVALID_ARGUMENT || at == std::string::npos ||
        log.find(") refused: ", at) == std::string::npos) {
        fail("set_config took a configuration count with the top bit set", std::to_string(status) + "\n" + log);
    }
    ++counts().rule_refusals["set_config: " + refusal_line(log, at)];
}

// Validates, adds, generates, configures and compiles the network as a host
// does, checking what each call gives; true when it compiled.
bool compile_once(brem_fuzz_network& net, const uint8_t* data, size_t size) {
    run_counts& c = counts();
    ++c.networks;
    bool built = true;
    int32_t status = BREM_ADAPTOR_SUCCESS;
    const owned_graph owned(kGraphName);
    BremAdaptor_GraphHandle_t graph = owned.get();
    const std::vector<BremAdaptor_Config_t>& configs = net.configs();
    const auto configure = [&] {
        if (net.config_count_top_bit()) {
            expect_count_refused(graph, configs);
        }
        if (BremAdaptor_set_config(graph, static_cast<uint32_t>(configs.size()), configs.data()) !=
            BREM_ADAPTOR_SUCCESS) {
            std::abort();
        }
    };
    if (net.configured_first()) {
        configure();
    }
    for (size_t i = 0; i < net.ops().size() && built; ++i) {
        brem_test::host_op& op = net.ops()[i];
        int32_t op_status = BREM_ADAPTOR_SUCCESS;
        std::string log;
        if (net.validated(i)) {
            ::testing::internal::CaptureStdout();
            op_status = BremAdaptor_validate_node(op.config());
            log = ::testing::internal::GetCapturedStdout();
            check_log(log, "validate_node");
            expect_count_refused(op, op_status, "validate_node");
            if (!fuzz_util::documented_status(op_status)) {
                fail("undocumented validate_node status", std::to_string(op_status));
            }
            if (op_status != BREM_ADAPTOR_SUCCESS) {
                expect_named(log, op, "validate_node");
                ++c.refused_validate;
                built = false;
                break;
            }
        }
        ::testing::internal::CaptureStdout();
        op_status = BremAdaptor_add_node(graph, op.config());
        log = ::testing::internal::GetCapturedStdout();
        check_log(log, "add_node");
        expect_count_refused(op, op_status, "add_node");
        if (!fuzz_util::documented_status(op_status)) {
            fail("undocumented add_node status", std::to_string(op_status));
        }
        if (op_status != BREM_ADAPTOR_SUCCESS) {
            expect_named(log, op, "add_node");
            ++c.refused_add_node;
            count_refusal(AT_ADD_NODE, log, data, size);
            built = false;
        }
    }
    std::string log;
    if (built) {
        log = captured(status, BremAdaptor_graph_generate, graph);
        check_log(log, "graph_generate");
        built = status == BREM_ADAPTOR_SUCCESS;
        if (!built) {
            ++c.refused_generate;
            count_refusal(AT_GENERATE, log, data, size);
        }
    }
    if (!net.configured_first()) {
        configure();
    }
    if (built) {
        const auto start = std::chrono::steady_clock::now();
        log = captured(status, BremAdaptor_finalize, graph);
        check_log(log, "finalize");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        c.slowest = std::max(c.slowest, seconds);
        if (seconds > kSlowSeconds) {
            ++c.slow;
            keep_input("slow compile " + std::to_string(static_cast<int>(seconds)) + " s " +
                           std::to_string(std::hash<std::string>()(std::string(data, data + size))),
                       data, size);
        }
        if (!fuzz_util::documented_status(status)) {
            fail("undocumented finalize status", std::to_string(status));
        }
        if (status != BREM_ADAPTOR_SUCCESS && log.find("ERROR") == std::string::npos) {
            fail("a refused compile logs no error", log);
        }
        if (status == BREM_ADAPTOR_SUCCESS) {
            ++c.compiled;
            check_model(graph);
        } else {
            count_refusal(AT_FINALIZE, log, data, size);
        }
    }
    return built && status == BREM_ADAPTOR_SUCCESS;
}

void compile(brem_fuzz_network& net, const uint8_t* data, size_t size) {
    count_kinds(net, &run_counts::kind_counts::generated);
    if (compile_once(net, data, size)) {
        count_kinds(net, &run_counts::kind_counts::compiled);
        check_numbers(net);
    }
}

// With BREM_FUZZ_PRINT set, each network is listed on standard error before
// it is compiled: op code, name, input and output tensors (id, type, dims).
void print_network(brem_fuzz_network& net) {
    auto tensor = [](const brem_test::host_tensor& t) {
        std::string text = " " + t.name + ":" + std::to_string(t.data_type) + "[";
        for (size_t d = 0; d < t.dims.size(); ++d) text += (d > 0 ? "," : "") + std::to_string(t.dims[d]);
        text += "]";
        // The record: {scale,offset,bits}, per channel {axis a,channels}.
        if (t.quant.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
            const BremAdaptor_ScaleOffset_t& e = t.quant.u.scaleOffsetEncoding;
            text += "{" + std::to_string(e.scale) + "," + std::to_string(e.offset) + "," + std::to_string(e.bitwidth) + "}";
        } else if (t.quant.encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET) {
            text += "{axis " + std::to_string(t.quant.u.axisScaleOffsetEncoding.axis) + "," +
                    std::to_string(t.channels.size()) +
                    (t.channels.empty() ? "" : "," + std::to_string(t.channels.front().bitwidth)) + "}";
        }
        return text + (t.storage == BREM_ADAPTOR_STORAGE_TYPE_VALUE ? "=inline" : "");
    };
    for (const brem_test::host_op& op : net.ops()) {
        const BremAdaptor_OpConfig_t* config = const_cast<brem_test::host_op&>(op).config();
        std::string text = std::string(config->name) + " op " + std::to_string(config->opType) + ":";
        for (const brem_test::host_tensor& t : op.inputs) text += tensor(t);
        text += " ->";
        for (const brem_test::host_tensor& t : op.outputs) text += tensor(t);
        for (const brem_test::host_property& p : op.properties) {
            text += " p" + std::to_string(p.key) + "=";
            const size_t width = p.value.data_type == BREM_ADAPTOR_DATATYPE_BOOL_8 ? 1 : 4;
            for (size_t i = 0; i + width <= p.value.bytes.size(); i += width) {
                if (p.value.data_type == BREM_ADAPTOR_DATATYPE_FLOAT_32) {
                    float f = 0.0f;
                    std::memcpy(&f, &p.value.bytes[i], 4);
                    text += std::to_string(f) + ",";
                } else if (width == 1) {
                    text += std::to_string(p.value.bytes[i]) + ",";
                } else {
                    int32_t v = 0;
                    std::memcpy(&v, &p.value.bytes[i], 4);
                    text += std::to_string(v) + ",";
                }
            }
        }
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    for (const BremAdaptor_Config_t& c : net.configs()) {
        std::fprintf(stderr, "config %d = %u\n", c.key, c.value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz_util::enter_fresh_working_folder("brem_adaptor_compile_fuzz");
    set_log_level();
    fuzz_util::silence_standard_output();
    std::atexit(print_counts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_util::byte_source in(data, size);
    brem_fuzz_network net(in);
    if (std::getenv("BREM_FUZZ_PRINT") != nullptr) {
        print_network(net);
    }
    try {
        compile(net, data, size);
    } catch (const finding& f) {
        // Listed after its network, to read a finding of a long run back.
        if (std::getenv("BREM_FUZZ_PRINT") != nullptr) {
            std::fprintf(stderr, "finding: %s\n%s\n", f.what.c_str(), f.detail.c_str());
        }
        count_kinds(net, &run_counts::kind_counts::findings);
        const std::string kind = f.what + ": " + refusal_kind("ERROR " + f.detail).substr(6);
        if (counts().findings[kind]++ == 0) {
            keep_input(kind, data, size);
        }
    }
    fuzz_util::check_and_clear_working_folder();
    return 0;
}
