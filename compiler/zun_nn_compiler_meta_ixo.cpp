#include "compiler/zun_nn_compiler_meta_ixo.h"

#include "ir/zun_nn_allocator.h"
#include "ir/zun_nn_status.h"

zun_nn_compiler_meta_ixo::zun_nn_compiler_meta_ixo(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "metadata_gen") {}

zun_nn_compiler_meta_ixo::~zun_nn_compiler_meta_ixo() {
    zun_nn_allocator* allocator = compiler().get_allocator();
    if (allocator != nullptr) {
        release(*allocator);
    }
}

int zun_nn_compiler_meta_ixo::compile(zun_nn_graph_base& /*graph*/) { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_meta_ixo::cleanup() {
    zun_nn_allocator* allocator = compiler().get_allocator();
    if (allocator == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    release(*allocator);
    mBinInfo.owned = true;
    return ZUN_NN_SUCCESS;
}

void zun_nn_compiler_meta_ixo::release(zun_nn_allocator& allocator) {
    if (mBinInfo.buffer == nullptr) {
        return;
    }
    if (mBinInfo.owned) {
        allocator.free(mBinInfo.buffer);
    }
    // A buffer someone else owns is forgotten too: once the record is marked
    // owned again, keeping it would free it at the next release.
    mBinInfo.buffer = nullptr;
    // A size without its buffer would describe a binary that is gone.
    mBinInfo.size = 0;
}
