#include <heightmap/formats/png_writer.h>

#include "formats/pieces_in_flight.h"

#include <heightmap/core/parallel.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>

namespace heightmap {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Fast to write, and still well compressed: smooth terrain rows predict each
// other, so the Up filter does most of the work that a high zlib level would.
constexpr int kZlibLevel = 1;
constexpr std::uint8_t kFilterNone = 0;
constexpr std::uint8_t kFilterUp = 2;
// Rows are compressed in pieces of about this much filtered data, cut by row
// count alone, so that the stream does not depend on the thread count. Each
// cut costs a flush and a fresh block header: at 128 KiB a normal map of
// 4097 grew 1.9 %, at 512 KiB no file grows more than 0.1 %.
constexpr std::size_t kPieceBytes = 512 * 1024;
// Deflate looks back 32 KiB: a piece primed with that much of the one before
// compresses as if the stream had never been cut.
constexpr std::size_t kWindowBytes = 32 * 1024;
// Keeps single IDAT chunks far below PNG's 2^31 - 1 limit.
constexpr std::size_t kMaxChunkData = 1 << 20;

void checkText(const PngText& text)
{
    const std::string& key = text.keyword;
    const auto latin1 = [](unsigned char c) { return (c >= 32 && c <= 126) || c >= 161; };
    const bool keywordAllowed = !key.empty() && key.size() <= 79 &&
                                std::ranges::all_of(key, latin1) && key.front() != ' ' &&
                                key.back() != ' ' && key.find("  ") == std::string::npos;
    if (!keywordAllowed) {
        throw std::invalid_argument("writing a PNG: the text keyword \"" + key +
                                    "\" is not 1 to 79 printable Latin-1 characters without "
                                    "leading, trailing or double spaces");
    }
    if (text.text.find('\0') != std::string::npos) {
        throw std::invalid_argument("writing a PNG: the text of \"" + key + "\" holds a NUL");
    }
}

void appendBigEndian(Bytes& bytes, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

ByteSpan bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One chunk whose data is `parts` one after another.
void writeChunk(OutputFile& file, const char (&type)[5], std::initializer_list<ByteSpan> parts)
{
    std::size_t length = 0;
    for (ByteSpan part : parts) {
        length += part.size();
    }
    Bytes head;
    appendBigEndian(head, static_cast<std::uint32_t>(length));
    head.insert(head.end(), type, type + 4);
    uLong crc = crc32(0L, head.data() + 4, 4);
    file.write(head.data(), head.size());
    for (ByteSpan part : parts) {
        crc = crc32_z(crc, part.data(), part.size());
        file.write(part.data(), part.size());
    }
    Bytes tail;
    appendBigEndian(tail, static_cast<std::uint32_t>(crc));
    file.write(tail.data(), tail.size());
}

// IDAT chunks of at most kMaxChunkData bytes.
void writeImageData(OutputFile& file, ByteSpan data)
{
    while (!data.empty()) {
        const std::size_t length = std::min(data.size(), kMaxChunkData);
        writeChunk(file, "IDAT", {data.first(length)});
        data = data.subspan(length);
    }
}

// The zlib stream's two header bytes, before the first piece.
constexpr std::size_t kZlibHeaderBytes = 2;
// Its Adler-32, after the last.
constexpr std::size_t kAdlerBytes = 4;

// One piece of the stream in a buffer kept from batch to batch. The buffer
// is never cleared: only the pages that compressed bytes reach are touched,
// about a third of the piece's own, instead of all of its bound.
struct CompressedPiece {
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = 0;
    // Raw deflate blocks at [start, end), ending byte-aligned on a full flush
    // or the final block; room before them for the zlib header and after them
    // for the Adler-32.
    std::size_t start = 0;
    std::size_t end = 0;
    uLong adler = 1; // adler32 of the piece's filtered bytes

    void reserve(std::size_t bytes, std::size_t keep)
    {
        if (bytes <= capacity) {
            return;
        }
        auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
        std::copy(buffer.get(), buffer.get() + keep, larger.get());
        buffer = std::move(larger);
        capacity = bytes;
    }
};

// One piece of the image's deflate stream, primed with `dictionary`, the
// data just before it, into `piece` after `start` bytes of room. zlib's own
// failures here are out of memory.
void deflatePiece(ByteSpan filtered, ByteSpan dictionary, bool last, std::size_t start,
                  CompressedPiece& piece)
{
    z_stream stream{};
    if (deflateInit2(&stream, kZlibLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    struct End {
        z_stream* stream;
        ~End() { deflateEnd(stream); }
    } end{&stream};
    if (!dictionary.empty() &&
        deflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size())) !=
            Z_OK) {
        throw std::bad_alloc();
    }
    piece.adler = adler32_z(1, filtered.data(), filtered.size());
    piece.start = start;
    piece.reserve(start + deflateBound(&stream, filtered.size()) + 16 + kAdlerBytes, 0);
    // zlib counts in 32 bits: a piece of one enormous row goes in slices.
    constexpr std::size_t slice = std::size_t{1} << 30;
    std::size_t taken = 0;
    std::size_t written = start;
    const int finalFlush = last ? Z_FINISH : Z_FULL_FLUSH;
    for (;;) {
        if (stream.avail_in == 0 && taken < filtered.size()) {
            const std::size_t length = std::min(slice, filtered.size() - taken);
            stream.next_in = const_cast<Bytef*>(filtered.data() + taken);
            stream.avail_in = static_cast<uInt>(length);
            taken += length;
        }
        if (written + kAdlerBytes == piece.capacity) {
            piece.reserve(2 * piece.capacity, written);
        }
        const std::size_t room = std::min(slice, piece.capacity - kAdlerBytes - written);
        stream.next_out = piece.buffer.get() + written;
        stream.avail_out = static_cast<uInt>(room);
        const bool allIn = taken == filtered.size();
        const int status = deflate(&stream, allIn ? finalFlush : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR) {
            throw std::bad_alloc();
        }
        written += room - stream.avail_out;
        // A full flush is complete once it leaves room in the output.
        if (allIn && stream.avail_in == 0 &&
            (last ? status == Z_STREAM_END : stream.avail_out != 0)) {
            break;
        }
    }
    piece.end = written;
}

// `rows` holds whole rows of 1 + `rowBytes`, each a filter byte's room and
// the row's bytes; `above` is the row before the first, empty at the top of
// the image. Filtered in place from the last row up, so that the row above
// is still as it was when its row below is filtered.
void filterRows(Bytes& rows, ByteSpan above, std::size_t rowBytes)
{
    const std::size_t stride = rowBytes + 1;
    for (std::size_t r = rows.size() / stride; r-- > 0;) {
        std::uint8_t* out = rows.data() + r * stride;
        const std::uint8_t* prior = r > 0 ? out - stride + 1 : above.data();
        if (prior == nullptr) {
            out[0] = kFilterNone; // nothing above to predict from
            continue;
        }
        out[0] = kFilterUp;
        for (std::size_t k = 0; k < rowBytes; ++k) {
            out[k + 1] = static_cast<std::uint8_t>(out[k + 1] - prior[k]);
        }
    }
}

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bitDepth = 8;
    PngColor color = PngColor::gray;
    std::size_t rowBytes = 0; // without the filter byte
};

void writeHeader(OutputFile& file, const Image& image, const std::vector<PngText>& texts)
{
    static constexpr std::array<std::uint8_t, 8> signature = {0x89, 'P',  'N',  'G',
                                                               '\r', '\n', 0x1A, '\n'};
    file.write(signature.data(), signature.size());
    Bytes header;
    appendBigEndian(header, image.width);
    appendBigEndian(header, image.height);
    // Compression, filter method and interlace: PNG's only deflate and
    // adaptive filtering, no interlace.
    header.insert(header.end(), {image.bitDepth, static_cast<std::uint8_t>(image.color), 0, 0, 0});
    writeChunk(file, "IHDR", {header});
    static constexpr std::uint8_t separator[1] = {0};
    for (const PngText& text : texts) {
        writeChunk(file, "tEXt", {bytesOf(text.keyword), separator, bytesOf(text.text)});
    }
}

// The pieces of a batch of rows on their way to the file, each buffer kept
// for the next batch but one.
struct RowBatch {
    std::vector<Bytes> rows;     // made, then filtered in place
    std::vector<Bytes> lastRows; // each piece's last row as made, for the piece below
    std::vector<CompressedPiece> compressed;
};

// Piece k - 1 of a batch; for the first, the last of the full batch before,
// if any.
ByteSpan pieceBefore(const std::vector<Bytes>& batch, const std::vector<Bytes>* batchBefore,
                     std::size_t k)
{
    if (k > 0) {
        return batch[k - 1];
    }
    return batchBefore != nullptr ? ByteSpan(batchBefore->back()) : ByteSpan();
}

// The rows in batches of pieces: in each, the rows are made, filtered and
// compressed on the threads, each step for every piece before the next; a
// batch is written in order while the next one is made. Only two batches
// are held in memory, of at most piecesInFlight pieces each.
void writeImageRows(OutputFile& file, const Image& image, const PngRowSource& rowSource,
                    unsigned threads)
{
    const std::size_t stride = image.rowBytes + 1;
    const std::size_t rowsPerPiece = std::max<std::size_t>(1, kPieceBytes / stride);
    const std::size_t pieceCount = (image.height + rowsPerPiece - 1) / rowsPerPiece;
    const std::size_t batchSize = std::min(pieceCount, piecesInFlight(threads));
    const std::size_t batchCount = (pieceCount + batchSize - 1) / batchSize;
    std::array<RowBatch, 2> batches;
    for (RowBatch& batch : batches) {
        batch.rows.resize(batchSize);
        batch.lastRows.resize(batchSize);
        batch.compressed.resize(batchSize);
    }
    const auto piecesIn = [&](std::size_t b) {
        return std::min(batchSize, pieceCount - b * batchSize);
    };
    static constexpr std::array<std::uint8_t, kZlibHeaderBytes> zlibHeader = {
        0x78, 0x01}; // 32 KiB window, fastest level

    const auto produce = [&](std::size_t b) {
        RowBatch& batch = batches[b % 2];
        const RowBatch* before = b > 0 ? &batches[(b + 1) % 2] : nullptr;
        const std::size_t first = b * batchSize;
        const std::size_t count = piecesIn(b);
        forEachPiece(count, threads, [&](std::size_t k) {
            const std::size_t top = (first + k) * rowsPerPiece;
            const std::size_t bottom = std::min<std::size_t>(image.height, top + rowsPerPiece);
            Bytes& rows = batch.rows[k];
            rows.resize((bottom - top) * stride);
            for (std::size_t r = top; r < bottom; ++r) {
                rowSource(static_cast<std::uint32_t>(r),
                          std::span(rows).subspan((r - top) * stride + 1, image.rowBytes));
            }
            batch.lastRows[k].assign(rows.end() - static_cast<std::ptrdiff_t>(image.rowBytes),
                                     rows.end());
        });
        forEachPiece(count, threads, [&](std::size_t k) {
            const ByteSpan above = pieceBefore(batch.lastRows, before ? &before->lastRows : nullptr, k);
            filterRows(batch.rows[k], above, image.rowBytes);
        });
        forEachPiece(count, threads, [&](std::size_t k) {
            const ByteSpan data = pieceBefore(batch.rows, before ? &before->rows : nullptr, k);
            const ByteSpan dictionary = data.last(std::min(data.size(), kWindowBytes));
            const std::size_t piece = first + k;
            deflatePiece(batch.rows[k], dictionary, piece + 1 == pieceCount,
                         piece == 0 ? kZlibHeaderBytes : 0, batch.compressed[k]);
        });
    };
    uLong adler = 1;
    const auto consume = [&](std::size_t b) {
        RowBatch& batch = batches[b % 2];
        for (std::size_t k = 0; k < piecesIn(b); ++k) {
            const std::size_t piece = b * batchSize + k;
            CompressedPiece& compressed = batch.compressed[k];
            adler = adler32_combine(adler, compressed.adler,
                                    static_cast<z_off_t>(batch.rows[k].size()));
            std::uint8_t* bytes = compressed.buffer.get();
            std::size_t start = compressed.start;
            std::size_t end = compressed.end;
            if (piece == 0) {
                start -= kZlibHeaderBytes;
                std::copy(zlibHeader.begin(), zlibHeader.end(), bytes + start);
            }
            if (piece + 1 == pieceCount) {
                for (int shift = 24; shift >= 0; shift -= 8) {
                    bytes[end++] = static_cast<std::uint8_t>(adler >> shift);
                }
            }
            writeImageData(file, ByteSpan(bytes + start, end - start));
        }
        return !file.failed();
    };
    overlapBatches(batchCount, produce, consume);
}

WriteResult writePng(const std::string& path, const Image& image,
                     const std::vector<PngText>& texts, const PngRowSource& rowSource,
                     unsigned threads)
{
    if (image.width == 0 || image.width > 0x7FFFFFFFu || image.height == 0 ||
        image.height > 0x7FFFFFFFu) {
        throw std::invalid_argument("writing a PNG: width and height must be 1 to 2^31 - 1");
    }
    for (const PngText& text : texts) {
        checkText(text);
    }
    OutputFile file = OutputFile::open(path);
    if (!file.isOpen()) {
        return file.finish();
    }
    writeHeader(file, image, texts);
    writeImageRows(file, image, rowSource, threads);
    writeChunk(file, "IEND", {});
    return file.finish();
}

std::size_t samplesPerPixel(PngColor color)
{
    switch (color) {
    case PngColor::gray:
        return 1;
    case PngColor::grayAlpha:
        return 2;
    case PngColor::rgb:
        return 3;
    case PngColor::rgba:
        return 4;
    }
    throw std::invalid_argument("writing a PNG: not a colour type");
}

} // namespace

WriteResult writePngImage(const std::string& path, std::uint32_t width, std::uint32_t height,
                          PngColor color, int bitDepth, const std::vector<PngText>& texts,
                          const PngRowSource& rowSource, unsigned threads)
{
    if (bitDepth != 8 && bitDepth != 16) {
        throw std::invalid_argument("writing a PNG: the bit depth must be 8 or 16");
    }
    const std::size_t rowBytes =
        std::size_t{width} * samplesPerPixel(color) * static_cast<std::size_t>(bitDepth / 8);
    const Image image{width, height, static_cast<std::uint8_t>(bitDepth), color, rowBytes};
    return writePng(path, image, texts, rowSource, threads);
}

WriteResult writeGrayscalePng(const std::string& path, std::uint32_t width, std::uint32_t height,
                              int bitDepth, const std::vector<PngText>& texts,
                              const PngRowSource& rowSource, unsigned threads)
{
    if (bitDepth != 8 && bitDepth != 16) {
        throw std::invalid_argument("writeGrayscalePng: bit depth must be 8 or 16");
    }
    return writePngImage(path, width, height, PngColor::gray, bitDepth, texts, rowSource, threads);
}

WriteResult writeRgbPng(const std::string& path, std::uint32_t width, std::uint32_t height,
                        const PngRowSource& rowSource, unsigned threads)
{
    return writePngImage(path, width, height, PngColor::rgb, 8, {}, rowSource, threads);
}

} // namespace heightmap
