// libFuzzer harness for the C API's call sequences. Each input byte picks one
// call on one of two graph slots: init (with a good or a refused name), add
// the next or any operation of a small host network (the convolution chains
// of the tests, INT8 and FLOAT32), validate_node, graph_generate, set_config
// with options from the input, finalize, serialize_size, serialize into a
// buffer of the right, a smaller or a larger size, deinit, the same calls
// on a released or a made-up handle, and finalize or graph_generate whose
// file cannot be written (a directory, or a link to /dev/full, in its
// place). Every record handed over is a fresh heap copy freed right after
// the call, so a pointer the library kept would be read after free. And an
// operation renamed to about 400 bytes of one character (of 1 to 4 bytes, or
// a control byte), its property count perhaps far past its array, handed to
// validate_node and add_node with errors and warnings logged.
// Invariants: every status is one the header documents; after a successful
// finalize the model file equals serialize's bytes; a call whose file cannot
// be written never returns 0 and writes nothing into a directory in its
// place; once a graph's finalize succeeded, a failed write keeps its model
// and the next finalize writes it again with 0; nothing is written outside
// the working folder; every graph is released at the end of the input (leaks
// are found by the sanitizer); a renamed operation's log lines are whole
// UTF-8 with no escape cut at their end, and a property count past the array
// is refused (1002) before any of it is read. Built only with ZUN_BUILD_FUZZERS=ON (clang).
//
//   brem_adaptor_calls_fuzz_seeds corpus/
//   brem_adaptor_calls_fuzz corpus/ -max_total_time=600

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/brem_adaptor_calls_fuzz_input.h"
#include "fuzz/fuzz_util.h"
#include "include/BremAdaptor.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_log_lines.h"

namespace {

// Names for init: the first two are sound, the others are refused.
constexpr const char* kGraphNames[] = {"calls_a", "calls_b", "../up", "a/b", "", "bad\nname"};
constexpr size_t kGraphNameCount = sizeof(kGraphNames) / sizeof(kGraphNames[0]);

struct slot {
    BremAdaptor_GraphHandle_t handle = nullptr;
    std::string name;
    std::unique_ptr<zun_test_host_network> network;
    size_t next_op = 0;
    bool configured = false;
    // A finalize of this graph returned 0: it holds a compiled model.
    bool finalized = false;
};


void expect_documented(int32_t status) {
    if (!fuzz_util::documented_status(status)) {
        std::fprintf(stderr, "undocumented status %d\n", status);
        std::abort();
    }
}

// A deinit that always succeeds: a graph without compiler gets one first.
void release(slot& s) {
    if (s.handle == nullptr) {
        return;
    }
    if (!s.configured) {
        BremAdaptor_Config_t none{0, 0};
        expect_documented(BremAdaptor_set_config(s.handle, 0, &none));
    }
    if (BremAdaptor_deinit(s.handle) != BREM_ADAPTOR_SUCCESS) {
        std::fprintf(stderr, "deinit after a configuration failed\n");
        std::abort();
    }
    s = slot();
}

// The model binary the slot's graph has, by serialize_size and serialize.
std::vector<uint8_t> held_binary(const slot& s) {
    uint32_t size = 0;
    if (BremAdaptor_serialize_size(s.handle, &size) != BREM_ADAPTOR_SUCCESS) {
        std::fprintf(stderr, "no binary size after a successful finalize\n");
        std::abort();
    }
    std::vector<uint8_t> bytes(size);
    if (BremAdaptor_serialize(s.handle, bytes.data(), size) != BREM_ADAPTOR_SUCCESS) {
        std::fprintf(stderr, "no binary after a successful finalize\n");
        std::abort();
    }
    return bytes;
}

// The model binary held, checked against the file finalize wrote.
void check_binary_against_file(const slot& s) {
    if (zun_test_read_file(s.name + ".ixo") != held_binary(s)) {
        std::fprintf(stderr, "the model file differs from serialize's bytes\n");
        std::abort();
    }
}

class call_runner {
public:
    explicit call_runner(fuzz_util::byte_source& in) : mIn(in) {}
    ~call_runner() {
        for (slot& s : mSlots) {
            release(s);
        }
    }

    void run_one() {
        const uint8_t byte = mIn.next();
        slot& s = mSlots[byte & 1];
        switch (static_cast<brem_fuzz_call>((byte >> 1) % BREM_CALL_COUNT)) {
        case BREM_CALL_INIT:
            init(s);
            break;
        case BREM_CALL_ADD_NEXT:
            if (s.network != nullptr && s.next_op < s.network->op_count()) {
                add(s, s.next_op++);
            }
            break;
        case BREM_CALL_ADD_ANY:
            if (s.network != nullptr) {
                add(s, mIn.next() % s.network->op_count());
            }
            break;
        case BREM_CALL_VALIDATE:
            if (s.network != nullptr) {
                fuzz_util::owned_op op(s.network->op_config(mIn.next() % s.network->op_count()));
                expect_documented(BremAdaptor_validate_node(op.config()));
            }
            break;
        case BREM_CALL_GENERATE:
            expect_documented(BremAdaptor_graph_generate(s.handle));
            break;
        case BREM_CALL_SET_CONFIG:
            set_config(s);
            break;
        case BREM_CALL_FINALIZE: {
            const int32_t status = BremAdaptor_finalize(s.handle);
            expect_documented(status);
            if (status == BREM_ADAPTOR_SUCCESS) {
                s.finalized = true;
                check_binary_against_file(s);
            }
            break;
        }
        case BREM_CALL_SERIALIZE_SIZE: {
            uint32_t size = 0;
            expect_documented(BremAdaptor_serialize_size(s.handle, mIn.next() % 4 == 0 ? nullptr : &size));
            break;
        }
        case BREM_CALL_SERIALIZE:
            serialize(s);
            break;
        case BREM_CALL_DEINIT: {
            const int32_t status = BremAdaptor_deinit(s.handle);
            expect_documented(status);
            if (status == BREM_ADAPTOR_SUCCESS) {
                mStale = s.handle;
                s = slot();
            }
            break;
        }
        case BREM_CALL_STALE_HANDLE:
            on_foreign_handle(mStale);
            break;
        case BREM_CALL_BOGUS_HANDLE:
            on_foreign_handle(&mBogus);
            break;
        case BREM_CALL_GLOBALS:
            globals();
            break;
        case BREM_CALL_BLOCKED:
            blocked(s);
            break;
        case BREM_CALL_LONG_NAME:
            if (s.network != nullptr) {
                long_name(s);
            }
            break;
        case BREM_CALL_COUNT:
            break;
        }
    }

private:
    void init(slot& s) {
        const char* name = kGraphNames[mIn.next() % kGraphNameCount];
        BremAdaptor_GraphHandle_t handle = nullptr;
        const int32_t status = BremAdaptor_init(name, mIn.next() % 8 == 0 ? nullptr : &handle);
        expect_documented(status);
        if (status != BREM_ADAPTOR_SUCCESS || handle == nullptr) {
            return;
        }
        // A slot that held a graph keeps it alive until this point: release
        // it so that no graph is lost.
        release(s);
        s.handle = handle;
        s.name = name;
        s.network = std::make_unique<zun_test_host_network>(brem_calls_fuzz_networks()[mIn.next() % brem_calls_fuzz_networks().size()]);
    }

    void add(slot& s, size_t k) {
        fuzz_util::owned_op op(s.network->op_config(k));
        expect_documented(BremAdaptor_add_node(s.handle, op.config()));
    }

    void set_config(slot& s) {
        const uint32_t count = mIn.next() % 4;
        std::vector<BremAdaptor_Config_t> entries(count == 0 ? 1 : count);
        for (uint32_t i = 0; i < count; ++i) {
            entries[i].key = static_cast<int32_t>(mIn.next() % 9);
            entries[i].value = mIn.next() % 6;
        }
        const bool null_entries = mIn.next() % 8 == 0;
        const int32_t status = BremAdaptor_set_config(s.handle, count, null_entries ? nullptr : entries.data());
        expect_documented(status);
        if (status == BREM_ADAPTOR_SUCCESS) {
            s.configured = true;
        }
    }

    void serialize(slot& s) {
        uint32_t size = 0;
        if (BremAdaptor_serialize_size(s.handle, &size) != BREM_ADAPTOR_SUCCESS) {
            size = 64;
        }
        const uint8_t pick = mIn.next() % 4;
        const uint32_t given = pick == 0 ? size : pick == 1 ? size / 2 : pick == 2 ? size + 16 : 0;
        std::vector<uint8_t> buffer(given);
        expect_documented(BremAdaptor_serialize(s.handle, given == 0 ? nullptr : buffer.data(), given));
    }

    // finalize or graph_generate with its file's path taken by a directory
    // or a link to /dev/full (every write refused); the path is freed after.
    void blocked(slot& s) {
        const uint8_t pick = mIn.next();
        if (s.handle == nullptr) {
            return;
        }
        const bool model = (pick & 1) == 0;
        const bool directory = (pick & 2) == 0;
        const std::string path = s.name + (model ? ".ixo" : "_parsed.zun");
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (directory) {
            std::filesystem::create_directory(path, error);
        } else {
            std::filesystem::create_symlink("/dev/full", path, error);
        }
        if (error) {
            return;
        }
        const std::vector<uint8_t> before = s.finalized ? held_binary(s) : std::vector<uint8_t>();
        const int32_t status = model ? BremAdaptor_finalize(s.handle) : BremAdaptor_graph_generate(s.handle);
        expect_documented(status);
        if (status == BREM_ADAPTOR_SUCCESS) {
            std::fprintf(stderr, "a file that cannot be written passed for success: %s\n", path.c_str());
            std::abort();
        }
        if (directory && !std::filesystem::is_empty(path, error)) {
            std::fprintf(stderr, "written into the directory in the file's place: %s\n", path.c_str());
            std::abort();
        }
        std::filesystem::remove(path, error);
        if (!model || !s.finalized) {
            return;
        }
        // The model compiled before is kept, and written once the path is free.
        if (held_binary(s) != before) {
            std::fprintf(stderr, "a failed write changed the model held\n");
            std::abort();
        }
        if (BremAdaptor_finalize(s.handle) != BREM_ADAPTOR_SUCCESS) {
            std::fprintf(stderr, "finalize after a failed write did not write the model held\n");
            std::abort();
        }
        check_binary_against_file(s);
    }

    // validate_node and add_node of one of the slot's operations renamed to
    // about 400 bytes, perhaps with a property count past its array, their
    // log captured at the warning level (the harness's level, 0, after).
    void long_name(slot& s) {
        static const char* const kCharacters[] = {"a", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\b", "\n"};
        const BremAdaptor_OpConfig_t record = s.network->op_config(mIn.next() % s.network->op_count());
        const uint8_t form = mIn.next();
        std::string name = std::string(record.name) + std::string(form / 6 % 4, 'p');
        while (name.size() < 400) {
            name += kCharacters[form % 6];
        }
        BremAdaptor_OpConfig_t renamed = record;
        renamed.name = name.c_str();
        fuzz_util::owned_op op(renamed);
        const uint32_t given = record.numOfProperties;
        // Counts up to the operation's largest are the host's word for the
        // array's length; these are far above every operation's.
        const uint32_t counts[] = {given, 0x7FFFFFFFu, given + 0x10000u, given | 0x80000000u};
        const uint32_t count = counts[mIn.next() % 4];
        op.set_property_count(count);
        int logger = 0;
        BremAdaptor_set_logger(&logger, 0, 2);
        ::testing::internal::CaptureStdout();
        const int32_t validated = BremAdaptor_validate_node(op.config());
        const int32_t added = BremAdaptor_add_node(s.handle, op.config());
        const std::string log = ::testing::internal::GetCapturedStdout();
        BremAdaptor_set_logger(&logger, 0, 0);
        expect_documented(validated);
        expect_documented(added);
        const std::string broken = zun_test_broken_line(log);
        if (!broken.empty()) {
            std::fprintf(stderr, "a log line is cut inside a character or an escape:\n%s\n", broken.c_str());
            std::abort();
        }
        // Past the array: refused before a property is read (add_node of no
        // graph, or of a generated one, stops before the record).
        if (count != given && (validated != BREM_ADAPTOR_ERROR_INVALID_ARGUMENT ||
                               (added != BREM_ADAPTOR_ERROR_INVALID_ARGUMENT &&
                                added != BREM_ADAPTOR_ERROR_INVALID_HANDLE &&
                                added != BREM_ADAPTOR_ERROR_ALREADY_GENERATED))) {
            std::fprintf(stderr, "property count %u over an array of %u: validate_node %d, add_node %d\n%s\n", count,
                         given, validated, added, log.c_str());
            std::abort();
        }
    }

    // Calls on a handle the library does not know (any more): every one must
    // be refused without touching memory.
    void on_foreign_handle(BremAdaptor_GraphHandle_t handle) {
        uint32_t size = 0;
        BremAdaptor_Config_t none{0, 0};
        std::vector<uint8_t> buffer(16);
        switch (mIn.next() % 7) {
        case 0:
            expect_documented(BremAdaptor_graph_generate(handle));
            break;
        case 1:
            expect_documented(BremAdaptor_set_config(handle, 0, &none));
            break;
        case 2:
            expect_documented(BremAdaptor_finalize(handle));
            break;
        case 3:
            expect_documented(BremAdaptor_serialize_size(handle, &size));
            break;
        case 4:
            expect_documented(BremAdaptor_serialize(handle, buffer.data(), static_cast<uint32_t>(buffer.size())));
            break;
        case 5:
            expect_documented(BremAdaptor_deinit(handle));
            break;
        default: {
            fuzz_util::owned_op op(mSlots[0].network != nullptr ? mSlots[0].network->op_config(0)
                                                                 : BremAdaptor_OpConfig_t{});
            expect_documented(BremAdaptor_add_node(handle, op.config()));
            break;
        }
        }
    }

    void globals() {
        switch (mIn.next() % 3) {
        case 0: {
            BremAdaptor_Version_t version{};
            expect_documented(BremAdaptor_get_version(static_cast<int32_t>(mIn.next() % 4), &version));
            break;
        }
        case 1: {
            std::vector<int32_t> ops(mIn.next() % 50);
            expect_documented(BremAdaptor_get_supported_ops(ops.empty() ? nullptr : ops.data(),
                                                            static_cast<uint32_t>(ops.size())));
            break;
        }
        default: {
            // Logging stays at the user level: the fuzzer only cares about
            // crashes, and every other level floods standard output.
            int logger = 0;
            expect_documented(BremAdaptor_set_logger(&logger, 0, 0));
            break;
        }
        }
    }

    fuzz_util::byte_source& mIn;
    std::array<slot, 2> mSlots;
    BremAdaptor_GraphHandle_t mStale = nullptr;
    int mBogus = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz_util::enter_fresh_working_folder("brem_adaptor_calls_fuzz");
    int logger = 0;
    BremAdaptor_set_logger(&logger, 0, 0);
    fuzz_util::silence_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_util::byte_source in(data, size);
    {
        call_runner runner(in);
        // Bounded: a long input is not a longer test, only a slower one.
        for (int calls = 0; calls < 64 && !in.empty(); ++calls) {
            runner.run_one();
        }
    }
    fuzz_util::check_and_clear_working_folder();
    return 0;
}
