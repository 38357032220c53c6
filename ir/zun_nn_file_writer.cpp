/*
 * Sends the bytes of a std::streambuf to a POSIX file descriptor through a 64 KiB buffer, with one
 * failure flag shared by all paths. Small puts collect in the put area; overflow, sync, large
 * blocks and close drain it through flush_buffer and write_all, the one place that calls write.
 * The first error goes to fail, which keeps its message, and from then on write_all sends nothing.
 * After close, or when the open failed, mFd is negative, and the entry points test that before
 * they touch the buffer.
 */
#include "ir/zun_nn_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

// Large enough that a model is written in few system calls.
constexpr size_t kBufferSize = 64 * 1024;

std::string reason(int error) { return std::generic_category().message(error); }

} // namespace

zun_nn_file_writer::zun_nn_file_writer(std::string path) : mPath(std::move(path)) {
    do {
        mFd = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (mFd < 0 && errno == EINTR);
    if (mFd < 0) {
        fail("open", errno);
        return;
    }
    mBuffer.resize(kBufferSize);
    setp(mBuffer.data(), mBuffer.data() + mBuffer.size());
}

zun_nn_file_writer::~zun_nn_file_writer() { close(); }

bool zun_nn_file_writer::close() {
    if (mFd < 0) {
        return !mFailed;
    }
    flush_buffer();
    const int fd = mFd;
    // The descriptor is gone after close whatever it answers: a failed close
    // empties the file by its path.
    mFd = -1;
    if (::close(fd) != 0 && !mFailed) {
        fail("close", errno);
    }
    setp(nullptr, nullptr);
    return !mFailed;
}

bool zun_nn_file_writer::flush_buffer() {
    const size_t pending = static_cast<size_t>(pptr() - pbase());
    const bool written = write_all(pbase(), pending);
    // The put area is reset even when the write failed: the pending bytes are dropped, and mFailed
    // keeps later ones from landing behind the gap.
    setp(mBuffer.data(), mBuffer.data() + mBuffer.size());
    return written;
}

bool zun_nn_file_writer::write_all(const char* data, size_t size) {
    while (size > 0 && !mFailed) {
        const ssize_t written = ::write(mFd, data, size);
        if (written < 0) {
            if (errno != EINTR) {
                fail("write", errno);
            }
            continue;
        }
        // A write may take part of the block: if 4,096 of 65,536 bytes went out, the next round
        // starts 4,096 further with 61,440 left.
        data += written;
        size -= static_cast<size_t>(written);
    }
    return !mFailed;
}

void zun_nn_file_writer::fail(const char* step, int error) {
    if (mFailed) {
        return;
    }
    mFailed = true;
    mFailure = std::string("cannot ") + step + " " + mPath + ": " + reason(error);
    if (std::strcmp(step, "open") == 0) {
        return;
    }
    // Emptying a file is allowed under a size limit and needs no space.
    const int emptied = mFd >= 0 ? ::ftruncate(mFd, 0) : ::truncate(mPath.c_str(), 0);
    if (emptied == 0) {
        mFailure += "; the file is left empty";
    } else {
        mFailure += "; it could not be emptied: " + reason(errno);
    }
}

zun_nn_file_writer::int_type zun_nn_file_writer::overflow(int_type ch) {
    if (mFd < 0 || !flush_buffer()) {
        return traits_type::eof();
    }
    // An eof argument asks for the flush alone, with no character to store.
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

std::streamsize zun_nn_file_writer::xsputn(const char* data, std::streamsize size) {
    if (size <= 0) {
        return 0;
    }
    if (mFd < 0 || mFailed) {
        return 0;
    }
    const size_t count = static_cast<size_t>(size);
    // A block that exactly fills the room is still copied, so count is at most 65,536 here and the
    // cast to int for pbump keeps its value.
    if (count <= static_cast<size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), data, count);
        pbump(static_cast<int>(count));
        return size;
    }
    // Past the buffer's room: what is buffered goes first, then the block
    // itself, without copying it.
    if (!flush_buffer() || !write_all(data, count)) {
        return 0;
    }
    return size;
}

int zun_nn_file_writer::sync() {
    if (mFd < 0) {
        return mFailed ? -1 : 0;
    }
    return flush_buffer() ? 0 : -1;
}
