// Writes the seed corpus of the call-sequence harness into the directory
// given: the call orders of the C API tests (a whole build and compile of
// each network, a compile twice, a serialize before a finalize, a released
// graph used again, a configuration after the binary exists, generate
// after a finalize, a write refused at finalize or graph_generate followed
// by a second finalize).

#include <string>
#include <vector>

#include "fuzz/brem_adaptor_calls_fuzz_input.h"
#include "fuzz/fuzz_seed_writer.h"

namespace {

class call_list {
public:
    call_list& call(brem_fuzz_call c, std::vector<uint8_t> extra = {}, uint8_t slot = 0) {
        mBytes.push_back(static_cast<char>(brem_call_byte(c, slot)));
        for (uint8_t b : extra) {
            mBytes.push_back(static_cast<char>(b));
        }
        return *this;
    }
    // init with a sound name and network `net`, then every operation.
    call_list& build(uint8_t net, uint8_t ops, uint8_t slot = 0) {
        call(BREM_CALL_INIT, {slot, 1, net}, slot);
        for (uint8_t k = 0; k < ops; ++k) {
            call(BREM_CALL_ADD_NEXT, {}, slot);
        }
        return call(BREM_CALL_GENERATE, {}, slot);
    }
    // set_config version 4, finalize, size, serialize (exact buffer).
    call_list& compile(uint8_t slot = 0) {
        return call(BREM_CALL_SET_CONFIG, {1, 2, 4, 1}, slot)
            .call(BREM_CALL_FINALIZE, {}, slot)
            .call(BREM_CALL_SERIALIZE_SIZE, {1}, slot)
            .call(BREM_CALL_SERIALIZE, {0}, slot);
    }
    std::string bytes() const { return mBytes; }

private:
    std::string mBytes;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<fuzz_seed> seeds;
    const auto& nets = brem_calls_fuzz_networks();
    // Operation counts: input, convolutions, relu, output.
    std::vector<uint8_t> ops(nets.size());
    for (uint8_t net = 0; net < nets.size(); ++net) {
        ops[net] = static_cast<uint8_t>(2 + nets[net].convs + (nets[net].relu ? 1 : 0));
        seeds.emplace_back("compile_net" + std::to_string(net),
                           call_list().build(net, ops[net]).compile().call(BREM_CALL_DEINIT).bytes());
    }
    seeds.emplace_back("generate_after_finalize",
                       call_list().build(3, ops[3]).compile().call(BREM_CALL_GENERATE).compile().bytes());
    seeds.emplace_back("compile_twice", call_list().build(0, 4).compile().compile().call(BREM_CALL_DEINIT).bytes());
    seeds.emplace_back("serialize_before_finalize",
                       call_list().build(1, 4).call(BREM_CALL_SERIALIZE, {0}).compile().bytes());
    seeds.emplace_back("stale_handle", call_list()
                                           .build(0, 4)
                                           .compile()
                                           .call(BREM_CALL_DEINIT)
                                           .call(BREM_CALL_STALE_HANDLE, {2})
                                           .call(BREM_CALL_STALE_HANDLE, {5})
                                           .bytes());
    seeds.emplace_back("config_after_binary",
                       call_list().build(2, 3).compile().call(BREM_CALL_SET_CONFIG, {1, 3, 1, 1}).bytes());
    seeds.emplace_back("two_graphs", call_list().build(0, 4, 0).build(2, 3, 1).compile(1).compile(0).bytes());
    seeds.emplace_back("add_after_generate",
                       call_list().build(0, 4).call(BREM_CALL_ADD_ANY, {1}).call(BREM_CALL_VALIDATE, {1}).bytes());
    // First finalize into a directory or /dev/full, then a finalize that
    // can write; the same after a finalize that succeeded.
    seeds.emplace_back("finalize_after_a_refused_directory",
                       call_list().build(0, 4).call(BREM_CALL_SET_CONFIG, {1, 2, 4, 1}).call(BREM_CALL_BLOCKED, {0})
                           .compile().bytes());
    seeds.emplace_back("finalize_after_a_full_device",
                       call_list().build(1, 4).call(BREM_CALL_SET_CONFIG, {1, 2, 4, 1}).call(BREM_CALL_BLOCKED, {2})
                           .compile().bytes());
    seeds.emplace_back("refused_write_after_a_finalize",
                       call_list().build(2, 3).compile().call(BREM_CALL_BLOCKED, {0}).call(BREM_CALL_BLOCKED, {2})
                           .bytes());
    seeds.emplace_back("generate_into_a_directory", call_list()
                                                        .call(BREM_CALL_INIT, {0, 1, 0})
                                                        .call(BREM_CALL_ADD_NEXT)
                                                        .call(BREM_CALL_ADD_NEXT)
                                                        .call(BREM_CALL_ADD_NEXT)
                                                        .call(BREM_CALL_ADD_NEXT)
                                                        .call(BREM_CALL_BLOCKED, {1})
                                                        .call(BREM_CALL_BLOCKED, {3})
                                                        .compile()
                                                        .bytes());
    // Operations renamed to 400 bytes of 2-, 3- and 4-byte characters and
    // control bytes, one with a property count of 0x7FFFFFFF, one with the
    // top bit set.
    seeds.emplace_back("long_names", call_list()
                                         .call(BREM_CALL_INIT, {0, 1, 0})
                                         .call(BREM_CALL_LONG_NAME, {1, 1, 0})
                                         .call(BREM_CALL_LONG_NAME, {1, 8, 1})
                                         .call(BREM_CALL_LONG_NAME, {2, 15, 0})
                                         .call(BREM_CALL_LONG_NAME, {1, 22, 3})
                                         .call(BREM_CALL_LONG_NAME, {0, 5, 2})
                                         .bytes());
    seeds.emplace_back("globals", call_list()
                                      .call(BREM_CALL_GLOBALS, {0, 1})
                                      .call(BREM_CALL_GLOBALS, {1, 46})
                                      .call(BREM_CALL_BOGUS_HANDLE, {0})
                                      .bytes());
    return write_fuzz_seeds(argc, argv, seeds);
}
