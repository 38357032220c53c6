#ifndef ZUN_NN_IXO_BUF_H
#define ZUN_NN_IXO_BUF_H

#include <cstdint>
#include <streambuf>
#include <vector>

// Stream buffer over one of the model writer's byte vectors. The put area is
// the vector's bytes as they are at construction, so characters first
// overwrite them; every character past them is appended to the vector. The
// writer empties a vector before it binds a stream to it, so in practice
// every write appends. The vector must outlive the buffer and must not be
// touched by anyone else while the buffer is in use.
//
// Running out of memory while appending is reported as a failed write (the
// stream sets its bad bit); nothing is thrown.
class zun_nn_ixo_buf : public std::streambuf {
public:
    explicit zun_nn_ixo_buf(std::vector<uint8_t>& bytes);

protected:
    int_type overflow(int_type ch) override;
    // The same as one overflow per character past the put area, in one step.
    std::streamsize xsputn(const char* text, std::streamsize count) override;

private:
    std::vector<uint8_t>& mBytes;
};

#endif
