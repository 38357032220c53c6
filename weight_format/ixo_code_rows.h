#ifndef IXO_CODE_ROWS_H
#define IXO_CODE_ROWS_H

#include <cstddef>

// The factory tables of the weight formatting (steps, pipelines) are
// constexpr rows {type, create}, one per type code. This check, run at
// compile time, keeps row i at code i, so that a lookup is an index, and
// the rows covering exactly the codes 0 .. count - 1. With
// `every_code_creates` no row may lack its creator; otherwise a null creator
// marks a code without a class.
template <class Row, size_t N>
constexpr bool ixo_rows_in_code_order(const Row (&rows)[N], int count, bool every_code_creates) {
    int code = 0;
    for (const Row& row : rows) {
        if (row.type != code || (every_code_creates && row.create == nullptr)) {
            return false;
        }
        ++code;
    }
    return code == count;
}

#endif
