/*
 * Moves, frees, allocates and writes out a layer record's block; the header pointer aims into that
 * block, so moves and resets update both.
 */
#include "lowering/records/ixo_layer_record.h"

#include <utility>

#include "ir/zun_nn_status.h"

ixo_layer_record::ixo_layer_record(ixo_layer_record&& other) noexcept
    : mWords(std::move(other.mWords)), mBytes(other.mBytes), mHeader(other.mHeader) {
    // Moving empties only mWords; a header kept here would dangle once the new owner frees the
    // block.
    other.mBytes = 0;
    other.mHeader = nullptr;
}

ixo_layer_record& ixo_layer_record::operator=(ixo_layer_record&& other) noexcept {
    if (this != &other) {
        mWords = std::move(other.mWords);
        mBytes = other.mBytes;
        mHeader = other.mHeader;
        other.mBytes = 0;
        other.mHeader = nullptr;
    }
    return *this;
}

void ixo_layer_record::reset() {
    mWords.reset();
    mBytes = 0;
    mHeader = nullptr;
}

bool ixo_layer_record::allocate(size_t bytes) {
    // Rounds up to whole words: 20 bytes take 3 words, while mBytes stays 20.
    const size_t words = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    mWords.reset(new (std::nothrow) uint64_t[words]());
    mBytes = mWords != nullptr ? bytes : 0;
    return mWords != nullptr;
}

int ixo_layer_record::write(std::ostream& stream) const {
    // A smaller size is valid: a rank 2 pad layer writes 40 of its 56 bytes.
    if (mHeader == nullptr || mHeader->size > mBytes) {
        return ZUN_NN_ERR_INVALID;
    }
    stream.write(reinterpret_cast<const char*>(mWords.get()), static_cast<std::streamsize>(mHeader->size));
    return stream ? ZUN_NN_SUCCESS : ZUN_NN_ERR_IO;
}
