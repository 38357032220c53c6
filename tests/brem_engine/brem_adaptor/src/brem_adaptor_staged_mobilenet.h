#ifndef BREM_ADAPTOR_STAGED_MOBILENET_H
#define BREM_ADAPTOR_STAGED_MOBILENET_H

#include <memory>
#include <string>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "ir/zun_nn_graph.h"
#include "tests/common/zun_test_graph_stage_compiler.h"
#include "tests/common/zun_test_host_mobilenet.h"
#include "tests/common/zun_test_scoped_dir.h"

// A MobileNet v2 with weights of plausible scales, generated and configured
// at version 4 through the C API; a copy of its graph as generated is kept,
// and the graph stages run on the graph itself.
class staged_mobilenet {
public:
    explicit staged_mobilenet(const zun_test_mobilenet_net& desc) : mHost(desc, "mobilenet") {
        if (mHost.status() != BREM_ADAPTOR_SUCCESS ||
            mHost.configure({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}) != BREM_ADAPTOR_SUCCESS) {
            mFailure = "not built or configured";
            return;
        }
        mStaged = brem_adaptor_to_zun::find_graph(mHost.handle());
        const zun_nn_compiler_ixo* compiler = mStaged != nullptr ? brem_zun_to_ixo::get_compiler(mStaged) : nullptr;
        if (compiler == nullptr) {
            mFailure = "no graph or compiler";
            return;
        }
        mGenerated.reset(mStaged->clone());
        zun_test_graph_stage_compiler stages(*compiler);
        const int status = stages.run_graph_stages(*mStaged);
        if (status != 0) {
            mFailure = "graph stages failed with status " + std::to_string(status);
        }
    }
    const std::string& failure() const { return mFailure; }
    const zun_nn_graph& generated() const { return *mGenerated; }
    const zun_nn_graph& staged() const { return *mStaged; }

private:
    // Generating the graph writes its parsed form into the working
    // directory: a scratch one, while the network lives.
    zun_test_scoped_dir mScratch;
    zun_test_mobilenet_graph mHost;
    std::unique_ptr<zun_nn_graph> mGenerated;
    zun_nn_graph* mStaged = nullptr;
    std::string mFailure;
};

#endif
