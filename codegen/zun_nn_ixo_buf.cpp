/*
 * Writes fill the fixed put area first and reach the vector's end only once that area is full, so
 * its pointers, stale after a reallocation, are not written through again.
 */
#include "codegen/zun_nn_ixo_buf.h"

#include <algorithm>
#include <cstring>
#include <new>

zun_nn_ixo_buf::zun_nn_ixo_buf(std::vector<uint8_t>& bytes) : mBytes(bytes) {
    char* begin = reinterpret_cast<char*>(bytes.data());
    setp(begin, begin + bytes.size());
}

zun_nn_ixo_buf::int_type zun_nn_ixo_buf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    try {
        mBytes.push_back(static_cast<uint8_t>(traits_type::to_char_type(ch)));
    } catch (const std::bad_alloc&) {
        return traits_type::eof();
    }
    return ch;
}

std::streamsize zun_nn_ixo_buf::xsputn(const char* text, std::streamsize count) {
    if (count <= 0) {
        return 0;
    }
    const std::streamsize room = std::min<std::streamsize>(epptr() - pptr(), count);
    if (room > 0) {
        std::memcpy(pptr(), text, static_cast<size_t>(room));
        pbump(static_cast<int>(room));
    }
    if (room == count) {
        return count;
    }
    try {
        // With 4 bytes of room and a count of 10, 4 are already copied and the other 6 are
        // appended here.
        mBytes.insert(mBytes.end(), text + room, text + count);
    } catch (const std::bad_alloc&) {
        return room;
    }
    return count;
}
