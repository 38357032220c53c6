#ifndef ZUN_NN_SERIALIZER_H
#define ZUN_NN_SERIALIZER_H

#include <istream>
#include <ostream>

// Something that writes its own record of the binary graph format and reads it
// back. Both operations return a status: 0, 3 on a stream failure, 5 for missing
// data, 2 for a version the reader does not know, or the OR of the statuses of
// the record's pieces.
class zun_nn_serializer {
public:
    virtual ~zun_nn_serializer() = default;
    virtual int serialize(std::ostream& stream) = 0;
    // `version` is the format version the record was written with.
    virtual int deserialize(std::istream& stream, unsigned version) = 0;
};

#endif
