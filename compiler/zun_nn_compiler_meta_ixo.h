#ifndef ZUN_NN_COMPILER_META_IXO_H
#define ZUN_NN_COMPILER_META_IXO_H

#include "compiler_interface/ixo_bin_info.h"
#include "compiler_interface/zun_nn_compiler_stage.h"

// The "metadata_gen" stage: holder of the binary-information record through
// which the model binary of a compile reaches the compiler's callers. The
// model writer fills the record; the stage's own compile does nothing.
//
// Ownership: while the record is marked owned, the stage releases its buffer
// through the compiler's allocator at the next cleanup (the start of the next
// compile) or at destruction, and forgets it, so a buffer is released once.
class zun_nn_compiler_meta_ixo : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_meta_ixo(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_meta_ixo() override;

    ixo_bin_info& get_bin_info() { return mBinInfo; }

    // 0; the record is already filled by the writer.
    int compile(zun_nn_graph_base& graph) override;
    // Releases the previous model binary: 5 (nothing changed) without
    // allocator; otherwise frees the buffer if the record owns it, empties
    // the record (no buffer, size 0), marks it owned again and returns 0.
    int cleanup() override;

private:
    void release(zun_nn_allocator& allocator);

    ixo_bin_info mBinInfo;
};

#endif
