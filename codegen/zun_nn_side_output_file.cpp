/*
 * Write errors stay in the stream's state until close turns them into one status; the destructor
 * also closes but drops that status, so callers needing it must call close.
 */
#include "codegen/zun_nn_side_output_file.h"

#include <utility>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

zun_nn_side_output_file::zun_nn_side_output_file(std::string path) : mPath(std::move(path)) {}

zun_nn_side_output_file::~zun_nn_side_output_file() { close(); }

int zun_nn_side_output_file::open() {
    mStream.open(mPath, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!mStream.is_open()) {
        // A later close, the destructor's included, then returns this error without logging again.
        mClosed = true;
        mCloseStatus = ZUN_NN_ERR_IO;
        zun_nn_logging::error("cannot open %s for writing", mPath.c_str());
        return ZUN_NN_ERR_IO;
    }
    return ZUN_NN_SUCCESS;
}

void zun_nn_side_output_file::write(const std::string& text) {
    mStream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

int zun_nn_side_output_file::close() {
    if (mClosed) {
        return mCloseStatus;
    }
    mClosed = true;
    mStream.flush();
    const bool written = mStream.good();
    mStream.close();
    // Closing a stream that was not opened sets its fail bit, so that case ends here too.
    if (!written || mStream.fail()) {
        zun_nn_logging::error("failed to write %s", mPath.c_str());
        mCloseStatus = ZUN_NN_ERR_IO;
    }
    return mCloseStatus;
}
