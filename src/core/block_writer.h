#pragma once
// A format's bytes gathered into blocks before they reach the file: the
// writers store numbers a few bytes at a time, and a call into OutputFile for
// each would cost more than the store. Without a file the bytes stay in
// memory for take(), so that a format written into memory (a tile gzipped
// afterwards) stores its numbers the same way.

#include <heightmap/core/little_endian.h>
#include <heightmap/core/output_file.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace heightmap {

class BlockWriter {
  public:
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 16;

    // Hands whole blocks to `file`; flush() before the file's finish().
    explicit BlockWriter(OutputFile& file);
    // Keeps every byte; `reserve` is the size expected, for one allocation.
    explicit BlockWriter(std::size_t reserve);
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Little-endian, whatever the host.
    template <typename T> void put(T value) { storeLittleEndian(room(sizeof(T)), value); }
    template <typename T> void put(std::span<const T> values);
    // One record of several numbers, with one check for room.
    template <typename... T>
        requires(sizeof...(T) > 1)
    void put(T... values)
    {
        std::byte* at = room((sizeof(T) + ...));
        ((storeLittleEndian(at, values), at += sizeof(T)), ...);
    }
    void put(std::span<const std::byte> bytes)
    {
        if (static_cast<std::size_t>(end_ - at_) < bytes.size()) {
            putAround(bytes);
            return;
        }
        at_ = std::copy(bytes.begin(), bytes.end(), at_);
    }
    void text(std::string_view text) { put(std::as_bytes(std::span(text))); }
    // The shortest decimal text that reads back as the same value.
    template <typename T> void number(T value);
    // Zero bytes up to a multiple of `alignment` bytes from the start.
    void padTo(std::size_t alignment);

    // Bytes put so far, those handed to the file included.
    std::uint64_t size() const { return handed_ + used(); }
    // The file's first failure: a writer may stop early, as nothing more is written.
    bool failed() const { return file_ != nullptr && file_->failed(); }
    void flush();
    // The bytes of a writer without a file, which starts empty again.
    std::vector<std::byte> take();

  private:
    // `bytes` at the end, to be stored now; at most kBlockBytes with a file.
    std::byte* room(std::size_t bytes)
    {
        if (static_cast<std::size_t>(end_ - at_) < bytes) {
            makeRoom(bytes);
        }
        return std::exchange(at_, at_ + bytes);
    }
    std::size_t used() const { return static_cast<std::size_t>(at_ - bytes_.data()); }
    void makeRoom(std::size_t bytes);
    void putAround(std::span<const std::byte> bytes);

    OutputFile* file_ = nullptr;
    std::vector<std::byte> bytes_;
    // The next byte to store and the end of the room. Pointers, not sizes:
    // every store may alias the writer's members, and two are fewer to
    // reload after each than the vector's three.
    std::byte* at_ = nullptr;
    std::byte* end_ = nullptr;
    std::uint64_t handed_ = 0; // bytes handed to the file
};

template <typename T> void BlockWriter::put(std::span<const T> values)
{
    static_assert(std::is_arithmetic_v<T>);
    if constexpr (std::endian::native == std::endian::little) {
        put(std::as_bytes(values));
    } else {
        for (const T value : values) {
            put(value);
        }
    }
}

template <typename T> void BlockWriter::number(T value)
{
    // Longer than any double's shortest text (24 characters) or any 64-bit
    // integer's.
    constexpr std::size_t kMostChars = 32;
    if (static_cast<std::size_t>(end_ - at_) < kMostChars) {
        makeRoom(kMostChars);
    }
    char* at = reinterpret_cast<char*>(at_);
    at_ = reinterpret_cast<std::byte*>(std::to_chars(at, at + kMostChars, value).ptr);
}

} // namespace heightmap
