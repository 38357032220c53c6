#ifndef ZUN_NN_STRIDED_AXES_H
#define ZUN_NN_STRIDED_AXES_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The dimensions of a walk that reads one block and writes another, each
// dimension with its extent and its element stride in both blocks (a stride
// may be 0 for a dimension read again and again, or negative for one walked
// backwards). Dimensions of extent 1 are dropped and neighbours that stay
// contiguous in both blocks are merged, so the kernels that move or sum
// elements walk few, long runs instead of checking every position.
//
// The kernels use it only once both blocks are known to hold every offset the
// walk can reach (accessors bound, shapes agreed, fewer than 2^31 elements).
class zun_nn_strided_axes {
public:
    struct axis {
        size_t extent;
        ptrdiff_t in;
        ptrdiff_t out;
    };

    // Extents of 0 are the caller's to rule out (nothing is walked then).
    zun_nn_strided_axes(const std::vector<int32_t>& shape, const std::vector<ptrdiff_t>& in_strides,
                        const std::vector<ptrdiff_t>& out_strides) {
        for (size_t d = 0; d < shape.size(); ++d) {
            if (shape[d] == 1) {
                continue;
            }
            append(axis{static_cast<size_t>(shape[d]), in_strides[d], out_strides[d]});
        }
    }

    // Outermost first; empty when every extent is 1 (one element).
    const std::vector<axis>& axes() const { return mAxes; }

    // Calls fn(in_offset, out_offset) at the start of every run of the
    // innermost axis, in row-major order of the other axes.
    template <typename Fn>
    static void for_each_outer(const std::vector<axis>& outer, Fn&& fn) {
        std::vector<size_t> position(outer.size(), 0);
        ptrdiff_t in_base = 0;
        ptrdiff_t out_base = 0;
        for (;;) {
            fn(in_base, out_base);
            size_t k = outer.size();
            for (; k-- > 0;) {
                in_base += outer[k].in;
                out_base += outer[k].out;
                if (++position[k] < outer[k].extent) {
                    break;
                }
                in_base -= outer[k].in * static_cast<ptrdiff_t>(outer[k].extent);
                out_base -= outer[k].out * static_cast<ptrdiff_t>(outer[k].extent);
                position[k] = 0;
            }
            if (k == static_cast<size_t>(-1)) {
                return;
            }
        }
    }

private:
    void append(const axis& next) {
        const ptrdiff_t extent = static_cast<ptrdiff_t>(next.extent);
        if (!mAxes.empty() && mAxes.back().in == next.in * extent && mAxes.back().out == next.out * extent) {
            mAxes.back() = axis{mAxes.back().extent * next.extent, next.in, next.out};
        } else {
            mAxes.push_back(next);
        }
    }

    std::vector<axis> mAxes;
};

#endif
