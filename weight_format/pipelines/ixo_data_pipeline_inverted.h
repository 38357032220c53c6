#ifndef IXO_DATA_PIPELINE_INVERTED_H
#define IXO_DATA_PIPELINE_INVERTED_H

#include <memory>

#include "ir/zun_nn_status.h"
#include "weight_format/ixo_data_format.h"
#include "weight_format/steps/ixo_data_format_invert.h"

// What the transposed-convolution variants of the smart and split pipelines
// add to their convolution pipeline `Conv`: the weight is checked, its kernel
// turned by the invert step, and the inverted weight formatted by `Conv`.
// The inverted copy stays with the invert step until reset.
template <class Conv>
class ixo_data_pipeline_inverted : public Conv {
public:
    // Creates the invert step (5 when it cannot be had), then Conv's steps.
    int init() override {
        mInvert = ixo_data_format::create_as<ixo_data_format_invert>(IXO_DATA_FORMAT_INVERT);
        if (mInvert == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        return Conv::init();
    }

    // validate_buffer first, so that a weight Conv refuses is refused with its
    // lines before any step runs; 5 without the invert step; the invert
    // step's statuses; then Conv's process on the inverted weight.
    int process(const ixo_data_format_buffer& in) override {
        ZUN_RETURN_IF_ERROR(this->validate_buffer(in));
        if (mInvert == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ixo_data_format_buffer work;
        const int status = mInvert->process(in);
        ZUN_RETURN_IF_ERROR(status | mInvert->get_output(work, false));
        return Conv::process(work);
    }

    // Conv's reset, and the inverted copy freed.
    int reset() override { return Conv::reset() | (mInvert != nullptr ? mInvert->reset() : ZUN_NN_SUCCESS); }

protected:
    ixo_data_pipeline_inverted() = default;

    std::unique_ptr<ixo_data_format_invert> mInvert;
};

#endif
