// ixo_data_format::create: the table of step classes by type code.

#include <array>
#include <memory>

#include "weight_format/ixo_code_rows.h"
#include "weight_format/ixo_data_format.h"
#include "weight_format/steps/ixo_data_format_bfmc_compressor.h"
#include "weight_format/steps/ixo_data_format_compress.h"
#include "weight_format/steps/ixo_data_format_conv_deinterleave.h"
#include "weight_format/steps/ixo_data_format_conv_interleave.h"
#include "weight_format/steps/ixo_data_format_convtranspose_deinterleave.h"
#include "weight_format/steps/ixo_data_format_convtranspose_interleave.h"
#include "weight_format/steps/ixo_data_format_dbnc_compressor.h"
#include "weight_format/steps/ixo_data_format_decompress.h"
#include "weight_format/steps/ixo_data_format_decompress_bfmc.h"
#include "weight_format/steps/ixo_data_format_decompress_dbnc.h"
#include "weight_format/steps/ixo_data_format_deinterleave.h"
#include "weight_format/steps/ixo_data_format_depacking.h"
#include "weight_format/steps/ixo_data_format_deslice_csf.h"
#include "weight_format/steps/ixo_data_format_deslice_csl.h"
#include "weight_format/steps/ixo_data_format_detile.h"
#include "weight_format/steps/ixo_data_format_interleave.h"
#include "weight_format/steps/ixo_data_format_interleave_2D_to_1D.h"
#include "weight_format/steps/ixo_data_format_invert.h"
#include "weight_format/steps/ixo_data_format_packing.h"
#include "weight_format/steps/ixo_data_format_proxy.h"
#include "weight_format/steps/ixo_data_format_slice_csf.h"
#include "weight_format/steps/ixo_data_format_slice_csl.h"
#include "weight_format/steps/ixo_data_format_tile.h"

namespace {

using step_creator = std::unique_ptr<ixo_data_format> (*)();

// Every instantiation has the same signature whatever Step is, so its address fits step_creator
// and can sit in a constexpr table. Step needs a default constructor and must derive from
// ixo_data_format. This only constructs the step; init runs afterwards, in initialised.
template <class Step>
std::unique_ptr<ixo_data_format> make_step() {
    return std::make_unique<Step>();
}

// Code 16, which names no step.
std::unique_ptr<ixo_data_format> no_step() { return nullptr; }

// Pairs a type code with the function that makes its step. ixo_rows_in_code_order reads both
// fields by name, so they must keep these names.
struct step_row {
    // Not read at lookup, which goes by position; it is there for the compile-time check of the
    // row order.
    ixo_data_format_type type;
    // Never null in this table: code 16 has a creator that returns null, so create can call it
    // without a test.
    step_creator create;
};

// One row per code, in code order.
constexpr step_row kStepRows[] = {
    {IXO_DATA_FORMAT_COMPRESS, make_step<ixo_data_format_compress>},
    {IXO_DATA_FORMAT_DBNC_COMPRESSOR, make_step<ixo_data_format_dbnc_compressor>},
    {IXO_DATA_FORMAT_BFMC_COMPRESSOR, make_step<ixo_data_format_bfmc_compressor>},
    {IXO_DATA_FORMAT_DECOMPRESS, make_step<ixo_data_format_decompress>},
    {IXO_DATA_FORMAT_DECOMPRESS_DBNC, make_step<ixo_data_format_decompress_dbnc>},
    {IXO_DATA_FORMAT_DECOMPRESS_BFMC, make_step<ixo_data_format_decompress_bfmc>},
    {IXO_DATA_FORMAT_PACKING, make_step<ixo_data_format_packing>},
    {IXO_DATA_FORMAT_DEPACKING, make_step<ixo_data_format_depacking>},
    {IXO_DATA_FORMAT_INTERLEAVE, make_step<ixo_data_format_interleave>},
    {IXO_DATA_FORMAT_DEINTERLEAVE, make_step<ixo_data_format_deinterleave>},
    {IXO_DATA_FORMAT_TILE, make_step<ixo_data_format_tile>},
    {IXO_DATA_FORMAT_DETILE, make_step<ixo_data_format_detile>},
    {IXO_DATA_FORMAT_SLICE_CSL, make_step<ixo_data_format_slice_csl>},
    {IXO_DATA_FORMAT_DESLICE_CSL, make_step<ixo_data_format_deslice_csl>},
    {IXO_DATA_FORMAT_SLICE_CSF, make_step<ixo_data_format_slice_csf>},
    {IXO_DATA_FORMAT_DESLICE_CSF, make_step<ixo_data_format_deslice_csf>},
    {static_cast<ixo_data_format_type>(16), no_step},
    {IXO_DATA_FORMAT_PROXY, make_step<ixo_data_format_proxy>},
    {IXO_DATA_FORMAT_CONV_INTERLEAVE, make_step<ixo_data_format_conv_interleave>},
    {IXO_DATA_FORMAT_CONV_DEINTERLEAVE, make_step<ixo_data_format_conv_deinterleave>},
    {IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE, make_step<ixo_data_format_convtranspose_interleave>},
    {IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE, make_step<ixo_data_format_convtranspose_deinterleave>},
    {IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D, make_step<ixo_data_format_interleave_2D_to_1D>},
    {IXO_DATA_FORMAT_INVERT, make_step<ixo_data_format_invert>},
};

// The indexing in create relies on this. Were the row of code 16 dropped, type 17 would sit at
// index 16 and the build would stop. A new code 24 needs both its row at the end and the count
// raised to 25; either change alone fails here.
static_assert(ixo_rows_in_code_order(kStepRows, IXO_DATA_FORMAT_TYPE_COUNT, true),
              "one step row per type code, in code order");

}  // namespace

ixo_data_format* ixo_data_format::create(ixo_data_format_type type) {
    // The enum is a plain int32_t underneath, so a cast can bring in values such as -1 or 24,
    // which would index outside the 24 rows.
    if (type < 0 || type >= IXO_DATA_FORMAT_TYPE_COUNT) {
        return nullptr;
    }
    // For code 16 the creator gives null, which initialised passes on without calling init. For
    // the other codes the new step is held by a unique_ptr until init succeeds, so a failed init
    // deletes it.
    return initialised(kStepRows[type].create());
}
