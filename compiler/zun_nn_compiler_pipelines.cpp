#include "compiler/zun_nn_compiler_pipelines.h"

#include "compiler/zun_nn_compiler_ixo.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

int zun_nn_compiler_pipelines::collect(zun_nn_compiler_ixo& /*compiler*/) {
    // No stage class is part of the library yet, so no pipeline can be built;
    // refusing keeps a compile from reporting an empty model as success.
    zun_nn_logging::error("No stage pipeline is available");
    return ZUN_NN_ERR_UNSUPPORTED;
}
