// The block writer on its own: the same bytes into a file and into memory,
// whatever the pieces' sizes against the block's, and a failed write told.

#include "core/block_writer.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace heightmap;

constexpr std::size_t kBlock = BlockWriter::kBlockBytes;

// A run of pieces of every kind, across several blocks: numbers that end a
// block part way, texts and arrays just over and just under the room left,
// one larger than a block, and padding.
void putPieces(BlockWriter& out)
{
    for (std::uint32_t k = 0; k < 20000; ++k) {
        out.put(k);
        out.put(static_cast<std::uint16_t>(k));
        out.put(static_cast<std::uint8_t>(k));
    }
    out.padTo(4);
    out.text(std::string(kBlock - 1, 'a'));
    out.number(0.1);
    out.number(3.0f);
    out.number(std::uint64_t{18446744073709551615u});
    std::vector<std::uint32_t> large(kBlock / 2 + 3);
    for (std::size_t k = 0; k < large.size(); ++k) {
        large[k] = static_cast<std::uint32_t>(k * 2654435761u);
    }
    out.put(std::span<const std::uint32_t>(large));
    out.text("x");
    out.padTo(8);
    out.put(-1.5);
}

std::string expectedPieces()
{
    std::string text;
    const auto little = [&](std::uint64_t value, int bytes) {
        for (int k = 0; k < bytes; ++k) {
            text.push_back(static_cast<char>(value >> (8 * k)));
        }
    };
    for (std::uint32_t k = 0; k < 20000; ++k) {
        little(k, 4);
        little(k & 0xFFFF, 2);
        little(k & 0xFF, 1);
    }
    text.append((4 - text.size() % 4) % 4, '\0');
    text.append(kBlock - 1, 'a');
    text += "0.1";
    text += "3";
    text += "18446744073709551615";
    for (std::size_t k = 0; k < kBlock / 2 + 3; ++k) {
        little(static_cast<std::uint32_t>(k * 2654435761u), 4);
    }
    text += "x";
    text.append((8 - text.size() % 8) % 8, '\0');
    little(0xBFF8000000000000u, 8); // -1.5
    return text;
}

TEST(BlockWriter, FileAndMemoryGetTheSameBytesAcrossBlocks)
{
    const std::string expected = expectedPieces();
    ASSERT_GT(expected.size(), 3 * kBlock);

    BlockWriter memory(std::size_t{16});
    putPieces(memory);
    EXPECT_EQ(memory.size(), expected.size());
    const std::vector<std::byte> kept = memory.take();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.data()), kept.size()), expected);

    TemporaryDirectory dir;
    const std::string path = dir.path() / "pieces.bin";
    OutputFile file = OutputFile::open(path);
    ASSERT_TRUE(file.isOpen());
    BlockWriter out(file);
    putPieces(out);
    EXPECT_EQ(out.size(), expected.size());
    out.flush();
    ASSERT_EQ(file.finish(), WriteStatus::written);
    EXPECT_EQ(readFile(path), expected);
}

TEST(BlockWriter, PadsFromTheStart)
{
    struct Case {
        std::size_t before, alignment, after;
    };
    const Case cases[] = {{0, 4, 0}, {1, 4, 4}, {3, 4, 4}, {4, 4, 4},
                          {5, 2, 6}, {7, 8, 8}, {9, 1, 9}};
    for (const Case& c : cases) {
        BlockWriter out(std::size_t{0});
        out.text(std::string(c.before, 'z'));
        out.padTo(c.alignment);
        const std::vector<std::byte> bytes = out.take();
        ASSERT_EQ(bytes.size(), c.after) << c.before << " to " << c.alignment;
        for (std::size_t k = c.before; k < c.after; ++k) {
            EXPECT_EQ(bytes[k], std::byte{0});
        }
    }
}

TEST(BlockWriter, AFailedWriteIsToldAndEndsTheFile)
{
    OutputFile file = OutputFile::open("/dev/full");
    ASSERT_TRUE(file.isOpen());
    BlockWriter out(file);
    EXPECT_FALSE(out.failed());
    std::size_t puts = 0;
    while (!out.failed() && puts < 16 * kBlock) {
        out.put(std::uint32_t{7});
        ++puts;
    }
    EXPECT_TRUE(out.failed()) << "a full device took every block";
    // Within the blocks the file buffers itself, not at the end.
    EXPECT_LE(puts, 4 * kBlock / 4);
    out.flush();
    const WriteResult result = file.finish();
    EXPECT_EQ(result, WriteStatus::writeFailed);
    EXPECT_EQ(result.error, ENOSPC);
}

} // namespace
