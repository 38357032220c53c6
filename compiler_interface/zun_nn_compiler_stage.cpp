/*
 * Gives stages do-nothing init and cleanup defaults that report success, so a stage without setup
 * or leftover state overrides only compile.
 */
#include "compiler_interface/zun_nn_compiler_stage.h"

#include "ir/zun_nn_status.h"

zun_nn_compiler_stage::zun_nn_compiler_stage(zun_nn_compiler_internal& compiler, const std::string& name)
    : mName(name), mCompiler(compiler) {}

zun_nn_compiler_stage::~zun_nn_compiler_stage() = default;

int zun_nn_compiler_stage::init() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_stage::cleanup() { return ZUN_NN_SUCCESS; }
