#ifndef ZUN_NN_TARGET_LOOKUP_H
#define ZUN_NN_TARGET_LOOKUP_H

class zun_nn_node;
class zun_nn_target_ixo;

// What the compiler asks of its pipeline's target-lowering stage: the
// lowering target made for a node. The target-lowering stage implements it,
// and the pipeline builder registers that stage with the compiler, so the
// compiler answers get_target without knowing the stage's class.
class zun_nn_target_lookup {
public:
    virtual ~zun_nn_target_lookup() = default;
    // The node's lowering target, or null (also for a null node).
    virtual zun_nn_target_ixo* get_target(zun_nn_node* node) = 0;
};

#endif
