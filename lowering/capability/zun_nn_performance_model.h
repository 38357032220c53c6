#ifndef ZUN_NN_PERFORMANCE_MODEL_H
#define ZUN_NN_PERFORMANCE_MODEL_H

class zun_nn_node;

// A rough per-node cost estimate for the model's metadata: the number of
// multiply-accumulates a fused node performs and the bytes its tensors move.
// Stateless.
//
// Counts are formed in 64 bits and saturated to the int range. Dimensions are
// read through the node's operator-port annotations (get_dim), which answer
// -1 for a dimension they cannot place; such a dimension enters the count as
// it is.
//
// Status codes: 0 success, 5 a missing output tensor, pooling record or a
// matrix dimension of 0.
class zun_nn_performance_model {
public:
    zun_nn_performance_model() = default;
    virtual ~zun_nn_performance_model();

    // Writes the count of a FUSED_CONVOLUTION, FUSED_GEMM, FUSED_ELEM_ADD,
    // FUSED_ELEM_SUB, FUSED_ELEM_MUL, FUSED_ELEM_DIV or FUSED_AVGPOOL node
    // (the operations below); leaves `count` alone for any other operator and
    // returns 0.
    virtual int get_macc_count(const zun_nn_node& node, int& count);
    // Adds, for every input and output port that holds a tensor, its element
    // count x element bytes to `size` (the caller initialises it); 0.
    virtual int get_op_mem_transfer_size(const zun_nn_node& node, int& size);

    // Kernel width x kernel height x input channels (logical dimensions 3, 2
    // and 1 of operator port 1) x the output's element count. 5, count
    // untouched, without output tensor 0.
    int get_conv_macc(const zun_nn_node& node, int& count);
    // M x K x N with M, K logical dimensions 0 and 1 of operator port 0 and
    // N dimension 1 of operator port 1. 5, count untouched, when any is 0.
    int get_gemm_macc(const zun_nn_node& node, int& count);
    // The output's element count. 5, count untouched, without output tensor 0.
    int get_elem_wise_macc(const zun_nn_node& node, int& count);
    // The product of the pooling record's kernel entries (an entry of 0
    // counting 1, an empty kernel 1) x the output's element count. 5, count
    // untouched, without output tensor 0 or pooling record.
    int get_avgpool_macc(const zun_nn_node& node, int& count);
};

#endif
