/*
 * Hands the sizes a planner settled on to the compiler's internal values, then logs them.
 */
#include "memory/zun_nn_pool_sizes.h"

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"

void zun_nn_pool_sizes::publish(zun_nn_compiler_internal& compiler) const {
    compiler.set_internal_value(IXO_SCRATCH_MEM_SIZE, scratch);
    compiler.set_internal_value(IXO_PERSIST_MEM_SIZE, persistent);
    compiler.set_internal_value(IXO_CONSTANT_MEM_SIZE, constant);
    // The casts match the %d conversions and touch the log lines alone; the values above are
    // passed uncast.
    zun_nn_logging::info("Final Scratch size: %d\n", static_cast<int>(scratch));
    zun_nn_logging::info("Final Persistent size: %d\n", static_cast<int>(persistent));
    zun_nn_logging::info("Final Constant size: %d\n", static_cast<int>(constant));
}
