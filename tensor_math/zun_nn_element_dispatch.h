#ifndef ZUN_NN_ELEMENT_DISPATCH_H
#define ZUN_NN_ELEMENT_DISPATCH_H

// Picks the instance of a kernel template for a tensor's data type. A kernel
// keeps a table of the data types it takes, each mapped to the element kind it
// is computed on (several data types may share one, e.g. the unsigned and
// four-bit types of a kernel that only moves bytes); `run` calls the kernel
// body with a value of the matching C++ element type:
//
//   constexpr zun_nn_element_dispatch::row kRows[] = {{ZUN_NN_FLOAT32, kind::f32}, ...};
//   return zun_nn_element_dispatch::run(kRows, type, [&](auto element) {
//       return kernel<decltype(element)>(in, out);
//   });

#include <cstddef>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_status.h"

class zun_nn_element_dispatch {
public:
    // The element types kernel instances are made for: float, signed char,
    // short, int and long.
    enum class kind { none, f32, i8, i16, i32, i64 };

    struct row {
        zun_nn_data_type type;
        kind element;
    };

    // The kind a table gives a data type; none when it is not listed.
    template <size_t N>
    static constexpr kind kind_of(const row (&rows)[N], zun_nn_data_type type) {
        for (const row& r : rows) {
            if (r.type == type) {
                return r.element;
            }
        }
        return kind::none;
    }

    // body(T()) for the element type of `element`; 2 for none.
    template <typename Body>
    static int run(kind element, Body&& body) {
        switch (element) {
            case kind::f32:
                return body(float());
            case kind::i8:
                return body(static_cast<signed char>(0));
            case kind::i16:
                return body(static_cast<short>(0));
            case kind::i32:
                return body(int());
            case kind::i64:
                return body(long());
            case kind::none:
                break;
        }
        return ZUN_NN_ERR_UNSUPPORTED;
    }

    // body for the element type the table gives `type`; 2 when it lists none.
    template <size_t N, typename Body>
    static int run(const row (&rows)[N], zun_nn_data_type type, Body&& body) {
        return run(kind_of(rows, type), static_cast<Body&&>(body));
    }
};

#endif
