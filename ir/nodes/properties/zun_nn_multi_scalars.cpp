/*
 * Takes the coefficient list by value and moves it into the member.
 */
#include "ir/nodes/properties/zun_nn_multi_scalars.h"

#include <utility>

zun_nn_multi_scalars::zun_nn_multi_scalars(std::vector<float> scalars) : mScalars(std::move(scalars)) {}
