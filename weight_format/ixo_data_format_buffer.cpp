/*
 * Frees and clears a weight buffer, and dumps its bytes without a header to a raw file whose name
 * tells the rewrites and the first two dimensions.
 */
#include "weight_format/ixo_data_format_buffer.h"

#include <cstdio>
#include <memory>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

int ixo_data_format_buffer::reset_format_buffer() {
    delete[] data;
    // Makes a second reset harmless, since delete[] on null does nothing.
    data = nullptr;
    len = 0;
    elem_size = 0;
    bit_width = 0;
    is_signed = false;
    interleaved = false;
    tiled = false;
    inverted = false;
    compression = FORMAT_COMPRESSION_NONE;
    sliced = IXO_BUFFER_NOT_SLICED;
    shape.clear();
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_buffer::save_format_buffer(const std::string& prefix) const {
    if (shape.size() < 2) {
        zun_nn_logging::error("save_format_buffer: the shape needs two dimensions, it has %zu", shape.size());
        return ZUN_NN_ERR_INVALID;
    }
    // A buffer whose bytes were taken by someone else keeps its length.
    if (data == nullptr && len > 0) {
        zun_nn_logging::error("save_format_buffer: no data for %u bytes", len);
        return ZUN_NN_ERR_INVALID;
    }
    std::string path = prefix;
    if (sliced != IXO_BUFFER_NOT_SLICED) {
        path += "_sliced";
    }
    if (interleaved) {
        path += "_intlv";
    }
    if (compression != FORMAT_COMPRESSION_NONE) {
        path += "_comp";
    }
    // Prefix w, interleaved, shape {64, 128, 3} gives w_intlv_64x128.raw; later dimensions do not
    // show in the name.
    path += "_" + std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + ".raw";

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (file == nullptr) {
        zun_nn_logging::error("save_format_buffer: cannot create %s", path);
        return ZUN_NN_ERR_IO;
    }
    // An empty buffer may have null data, so fwrite is skipped and an empty file results. A short
    // write is only remembered here, so that the file still gets closed before the error is
    // returned.
    const bool written = len == 0 || std::fwrite(data, 1, len, file.get()) == len;
    // Closing flushes; a full disk shows only there.
    if (std::fclose(file.release()) != 0 || !written) {
        zun_nn_logging::error("save_format_buffer: cannot write %s", path);
        return ZUN_NN_ERR_IO;
    }
    return ZUN_NN_SUCCESS;
}
