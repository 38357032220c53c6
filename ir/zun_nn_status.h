#ifndef ZUN_NN_STATUS_H
#define ZUN_NN_STATUS_H

// Status codes returned inside the library. Steps run in sequence either OR
// their statuses together or stop at the first non-zero one.
enum zun_nn_status : int {
    ZUN_NN_SUCCESS = 0,
    ZUN_NN_ERR_FAILED = 1,        // creating an object or running a step failed
    ZUN_NN_ERR_UNSUPPORTED = 2,   // unsupported case, option or index
    ZUN_NN_ERR_IO = 3,            // file or stream failure
    ZUN_NN_ERR_SIZE = 4,          // a length or size does not match what it must follow
    ZUN_NN_ERR_INVALID = 5,       // missing or invalid argument, port, tensor or property
    ZUN_NN_ERR_NAN = 6,           // a computed value is not a number
    ZUN_NN_ERR_NOT_READY = 7,     // an input shape or constant is not known yet
    ZUN_NN_ERR_CLAMPED = 10,      // a value was clamped to its quantization range
    ZUN_NN_ERR_NOT_FOUND = 11,    // not found or index out of range
    ZUN_NN_ERR_TIMEOUT = 12,      // search timed out
};

// Returns from the enclosing function on the first non-zero status.
#define ZUN_RETURN_IF_ERROR(expr)            \
    do {                                     \
        int zun_status_ = (expr);            \
        if (zun_status_ != ZUN_NN_SUCCESS) { \
            return zun_status_;              \
        }                                    \
    } while (0)

#endif
