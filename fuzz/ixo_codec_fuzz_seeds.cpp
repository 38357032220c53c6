// Writes the seed corpus of the codec fuzz harness into the directory given:
// every hand-checked stream of the codec tests behind its decode selector,
// and what each decodes to behind the round-trip selector (one file per
// configuration byte of 8- and 16-bit, signed and unsigned data).

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/common/zun_test_codec_streams.h"

namespace {

bool write_seed(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const char kDbncDecode = 0;
    const char kBfmcDecode = 1;
    const char kRoundTrip = 2;
    const char kConfigs[] = {0x00, 0x01, 0x02, 0x03, 0x05};  // 8/16-bit, unsigned/signed, M 128
    bool ok = true;
    for (const zun_test_codec_stream& s : zun_test_codec_streams()) {
        const char selector = s.codec == zun_test_codec::dbnc ? kDbncDecode : kBfmcDecode;
        ok = write_seed(dir + "/" + s.name + ".bin", std::string(1, selector) + s.stream) && ok;
        for (char config : kConfigs) {
            const std::string name = dir + "/" + s.name + "_round_trip_" + std::to_string(config) + ".bin";
            ok = write_seed(name, std::string(1, kRoundTrip) + std::string(1, config) + s.decoded) && ok;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "cannot write the seeds into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
