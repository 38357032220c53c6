#ifndef ZUN_NN_FILE_WRITER_H
#define ZUN_NN_FILE_WRITER_H

#include <streambuf>
#include <string>
#include <vector>

// A file that is written whole or left empty. The constructor opens it
// (created, or truncated when it exists); what is put through the buffer (a
// std::ostream over it, or sputn) goes to the file; close() flushes and
// closes. When a write, the flush or the close fails (a file size limit, a
// full disk), the file is truncated to 0 bytes, so that a cut model never
// looks like a whole one, and failure() says which path failed and the
// system's reason. A failed open changes nothing on disk.
//
// The first failure stops all further writing; the destructor closes a file
// still open the same way close() does.
class zun_nn_file_writer : public std::streambuf {
public:
    explicit zun_nn_file_writer(std::string path);
    ~zun_nn_file_writer() override;

    zun_nn_file_writer(const zun_nn_file_writer&) = delete;
    zun_nn_file_writer& operator=(const zun_nn_file_writer&) = delete;

    bool is_open() const { return mFd >= 0; }
    // Flushes and closes: true when the open and every write, the flush and
    // the close succeeded. Closing again gives the same answer.
    bool close();
    // Empty while nothing failed; otherwise one line naming the step, the
    // path and the system's reason, e.g. "cannot write m.ixo: File too
    // large; the file is left empty".
    const std::string& failure() const { return mFailure; }
    const std::string& path() const { return mPath; }

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;

private:
    // Hands the buffered bytes to the file; false once anything failed.
    bool flush_buffer();
    bool write_all(const char* data, size_t size);
    // Records the failure of `step` with `error` (an errno value) and, when
    // the file was opened, empties it.
    void fail(const char* step, int error);

    std::string mPath;
    int mFd = -1;
    bool mFailed = false;
    std::string mFailure;
    std::vector<char> mBuffer;
};

#endif
