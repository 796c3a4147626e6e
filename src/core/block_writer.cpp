/*
 * Stores bytes in a buffer that at_ walks through up to end_: with a file, a full block is written
 * out and refilled; without one, the buffer grows until take() hands it over.
 */
#include "core/block_writer.h"

#include <algorithm>
#include <utility>

namespace heightmap {

BlockWriter::BlockWriter(OutputFile& file)
    : file_(&file), bytes_(kBlockBytes), at_(bytes_.data()), end_(at_ + bytes_.size())
{
}

BlockWriter::BlockWriter(std::size_t reserve)
    : bytes_(reserve), at_(bytes_.data()), end_(at_ + bytes_.size())
{
}

void BlockWriter::putAround(std::span<const std::byte> bytes)
{
    if (file_ != nullptr) {
        // Bytes stored earlier must reach the file before a large array bypasses the block.
        flush();
        if (bytes.size() >= bytes_.size()) {
            // Whole arrays go to the file as they are, not copied first.
            file_->write(bytes);
            handed_ += bytes.size();
            return;
        }
    }
    std::copy(bytes.begin(), bytes.end(), room(bytes.size()));
}

void BlockWriter::padTo(std::size_t alignment)
{
    // The outer remainder makes an aligned size add nothing: for alignment 8, size 13 gives 3 and
    // size 16 gives 0.
    const auto padding = static_cast<std::size_t>((alignment - size() % alignment) % alignment);
    std::fill_n(room(padding), padding, std::byte{0});
}

void BlockWriter::flush()
{
    if (file_ != nullptr && used() > 0) {
        file_->write(bytes_.data(), used());
        handed_ += used();
        at_ = bytes_.data();
    }
}

std::vector<std::byte> BlockWriter::take()
{
    bytes_.resize(used());
    std::vector<std::byte> kept = std::move(bytes_);
    bytes_.clear();
    at_ = end_ = bytes_.data();
    return kept;
}

void BlockWriter::makeRoom(std::size_t bytes)
{
    if (file_ != nullptr) {
        flush();
    } else {
        // Counted before resize(), which may move the bytes and leave both pointers dangling.
        const std::size_t used = this->used();
        bytes_.resize(std::max(2 * bytes_.size(), used + bytes));
        at_ = bytes_.data() + used;
        end_ = bytes_.data() + bytes_.size();
    }
}

} // namespace heightmap
