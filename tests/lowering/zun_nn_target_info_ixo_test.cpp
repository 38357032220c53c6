/*
 * Checks the annotation that carries a target engine and per-node settings: its zero start, its
 * setters and reference accessors, and its virtual clone. Clones are held in unique_ptr because
 * the caller owns them, and each clone must have the same dynamic class as its source, whether
 * that is the base or the derived one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

TEST(TargetInfoIxo, NewAnnotationIsAllZero) {
    zun_nn_target_info_ixo info;
    EXPECT_EQ(info.get_target_engine(), ZUN_NN_TARGET_ENGINE_NONE);
    EXPECT_FALSE(info.incremental());
    EXPECT_FALSE(info.inplace());
    EXPECT_EQ(info.get_implementation(), 0u);
}

TEST(TargetInfoIxo, FieldsAreWritable) {
    zun_nn_target_info_ixo info;
    EXPECT_EQ(info.set_implementation(7), ZUN_NN_SUCCESS);
    EXPECT_EQ(info.set_target_engine(ZUN_NN_TARGET_ENGINE_IXO), ZUN_NN_SUCCESS);
    info.inplace() = true;
    info.incremental() = true;
    // The non-const accessors return references that can be assigned, so the values are read back
    // through a const view to cover the const overloads as well.
    const zun_nn_target_info_ixo& view = info;
    EXPECT_EQ(view.get_implementation(), 7u);
    EXPECT_EQ(view.get_target_engine(), 4u);
    EXPECT_TRUE(view.inplace());
    EXPECT_TRUE(view.incremental());
}

TEST(TargetInfoIxo, CloneCopiesEveryFieldIntoTheSameClass) {
    zun_nn_target_info_ixo info;
    info.set_implementation(3);
    info.set_target_engine(ZUN_NN_TARGET_ENGINE_TARGET_1);
    info.incremental() = true;
    const zun_nn_target_info& base = info;
    std::unique_ptr<zun_nn_target_info> copy(base.clone());
    ASSERT_NE(copy, nullptr);
    const zun_nn_target_info& copied = *copy;
    // typeid on a polymorphic reference gives the dynamic type, so a clone sliced to the base
    // fails here, before the downcast below relies on it.
    EXPECT_EQ(typeid(copied), typeid(zun_nn_target_info_ixo));
    auto& ixo = static_cast<zun_nn_target_info_ixo&>(*copy);
    EXPECT_EQ(ixo.get_implementation(), 3u);
    EXPECT_EQ(ixo.get_target_engine(), ZUN_NN_TARGET_ENGINE_TARGET_1);
    EXPECT_TRUE(ixo.incremental());
    EXPECT_FALSE(ixo.inplace());
    // Writing 9 to the copy must leave the source at 3.
    ixo.set_implementation(9);
    EXPECT_EQ(info.get_implementation(), 3u);
}

TEST(TargetInfo, BaseCloneCopiesTheEngine) {
    zun_nn_target_info info;
    info.set_target_engine(ZUN_NN_TARGET_ENGINE_IXO_V0);
    std::unique_ptr<zun_nn_target_info> copy(info.clone());
    ASSERT_NE(copy, nullptr);
    const zun_nn_target_info& copied = *copy;
    EXPECT_EQ(typeid(copied), typeid(zun_nn_target_info));
    EXPECT_EQ(copy->get_target_engine(), 3u);
}

}  // namespace
