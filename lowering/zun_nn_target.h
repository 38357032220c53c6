#ifndef ZUN_NN_TARGET_H
#define ZUN_NN_TARGET_H

#include <cstdint>
#include <ostream>
#include <string>

class zun_nn_compiler_internal;
class zun_nn_node;
class zun_nn_target_observer;

// The lowering target of one graph node: the object that turns the node into
// the records a back end runs. The target-lowering stage creates one per
// node, calls process() once and later asks it for code.
//
// Neither the node nor the compiler is owned; both outlive the target. The
// name is copied from the node when the target is made.
class zun_nn_target {
public:
    // Status runs STATUS_CREATED -> STATUS_PROCESSING -> STATUS_DONE or
    // STATUS_FAILED, once per process() call.
    static constexpr uint32_t STATUS_CREATED = 0;
    static constexpr uint32_t STATUS_PROCESSING = 1;
    static constexpr uint32_t STATUS_FAILED = 2;
    static constexpr uint32_t STATUS_DONE = 3;

    zun_nn_target(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    zun_nn_target(const zun_nn_target&) = delete;
    zun_nn_target& operator=(const zun_nn_target&) = delete;
    virtual ~zun_nn_target();

    // Whether generate_code contributes a layer to the model.
    virtual bool can_generate_code() const = 0;
    // Writes the target's layer; a status.
    virtual int generate_code(std::ostream& stream) = 0;

    // Runs do_process, sets the status by its result (0: done, else failed),
    // notifies the observer with the new status and returns do_process's
    // result unchanged.
    int process();

    const std::string& name() const { return mName; }
    uint32_t status() const { return mStatus; }
    zun_nn_node& get_node() const { return mNode; }
    // Null removes the observer.
    void set_observer(zun_nn_target_observer* observer) { mObserver = observer; }

protected:
    // The lowering itself; a status.
    virtual int do_process() = 0;

    // The compiler whose options the target reads.
    zun_nn_compiler_internal& compiler() const { return mCompiler; }

private:
    uint32_t mStatus = STATUS_CREATED;
    zun_nn_node& mNode;
    zun_nn_compiler_internal& mCompiler;
    zun_nn_target_observer* mObserver = nullptr;
    std::string mName;
};

#endif
