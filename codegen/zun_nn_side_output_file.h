#ifndef ZUN_NN_SIDE_OUTPUT_FILE_H
#define ZUN_NN_SIDE_OUTPUT_FILE_H

#include <fstream>
#include <string>

// A text file the side-output stages write: created or truncated, closed on
// every path, and every failure (open, write, close) reported as a file
// failure naming the file, so a full disk never passes for success.
class zun_nn_side_output_file {
public:
    explicit zun_nn_side_output_file(std::string path);
    ~zun_nn_side_output_file();

    zun_nn_side_output_file(const zun_nn_side_output_file&) = delete;
    zun_nn_side_output_file& operator=(const zun_nn_side_output_file&) = delete;

    // 0, or 3 with an error naming the file.
    int open();
    // Appends the text; a failure shows at close.
    void write(const std::string& text);
    // Flushes and closes: 0, or 3 with an error naming the file when any
    // write or the close failed. Closing twice gives the first answer.
    int close();

    const std::string& path() const { return mPath; }

private:
    std::string mPath;
    std::ofstream mStream;
    bool mClosed = false;
    int mCloseStatus = 0;
};

#endif
