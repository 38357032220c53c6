#ifndef IXO_DATA_FORMAT_DEINTERLEAVE_H
#define IXO_DATA_FORMAT_DEINTERLEAVE_H

#include "weight_format/ixo_data_format.h"
#include "weight_format/steps/ixo_interleave_groups.h"

// The inverse of ixo_data_format_interleave with the same r and c: a buffer
// marked interleaved is brought back to row-major order (whatever its size
// and element size; the bytes from the first row after the last full group
// on are copied as they are) and loses the mark. An unmarked buffer is
// copied. The output array holds len bytes.
//
// Status: 5 for r or c below 1 (checked first), then those of
// validate_buffer_interleave.
class ixo_data_format_deinterleave : public ixo_data_format, public ixo_interleave_groups {
public:
    ixo_data_format_deinterleave();

    int process(const ixo_data_format_buffer& in) override;

protected:
    explicit ixo_data_format_deinterleave(ixo_data_format_type type);

    // The start of the 4-D deinterleave steps (`name` in their messages): 5
    // for no data; an input not marked interleaved becomes the output as it
    // is (`copied` set, status of the copy); 5 for a shape of other than four
    // entries. Both refusals are logged.
    int begin_4d(const ixo_data_format_buffer& in, const char* name, bool& copied);
};

#endif
