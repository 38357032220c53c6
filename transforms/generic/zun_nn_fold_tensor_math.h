#ifndef ZUN_NN_FOLD_TENSOR_MATH_H
#define ZUN_NN_FOLD_TENSOR_MATH_H

#include <memory>

class zun_nn_tensor;

// The constant arithmetic of the folds that merge a neighbour into a matrix
// product or convolution (batch norms, additions): in-place updates of a
// weight or bias through zun_nn_tensor_util, with the right operand
// broadcast onto the rewritten one.
//
// An in-place update only runs when the right operand stretches onto the
// rewritten tensor one way (trailing alignment, 1s stretch), so the result
// has the rewritten tensor's shape and every element of the operand is used;
// otherwise 5 and nothing is written. The rewritten tensor must own its
// bytes (zun_nn_transform_helper::make_constant_input_private sees to that).
// Temporaries are owned by the caller through tensor_ptr.
class zun_nn_fold_tensor_math {
public:
    using tensor_ptr = std::unique_ptr<zun_nn_tensor>;

    zun_nn_fold_tensor_math() = delete;

    // A deep copy that owns its bytes (name, type, shape, quantization and
    // layout kept); null when it cannot be made.
    static tensor_ptr copy(const zun_nn_tensor& tensor);

    // a <- a * b and a <- a + b. 5 when b does not stretch onto a; else the
    // kernel's status (2 for data types that differ or that it lacks).
    static int multiply_in_place(zun_nn_tensor& a, const zun_nn_tensor& b);
    static int add_in_place(zun_nn_tensor& a, const zun_nn_tensor& b);

    // a <- a * v with the rank-1 vector v running along dimension `dim` of a
    // (v's length must be a's extent there, or 1). 5 for a v of another rank
    // or a dimension outside a's rank; 1 when the shaped copy of v cannot be
    // made; else multiply_in_place's status.
    static int scale_along(zun_nn_tensor& a, const zun_nn_tensor& v, int dim);

    // b <- b + row(v) x m: v, a rank-1 vector of length K, taken as a
    // [1, K] matrix times m ([.., K, N], FLOAT32). 5 for a v of another
    // rank; 1 when a temporary cannot be made; the product's or the
    // addition's status.
    static int add_row_product(zun_nn_tensor& b, const zun_nn_tensor& v, const zun_nn_tensor& m);

    // A rank-1 tensor of length n becomes [1, n] (no byte moves); other
    // ranks stay. 0, or the reshape's status.
    static int as_row(zun_nn_tensor& tensor);

    // The transpose of a rank-2 tensor; 5 for another rank, 1 when it cannot
    // be made, else the permutation's status (out null on failure).
    static int transposed(const zun_nn_tensor& matrix, tensor_ptr& out);
};

#endif
