#include <heightmap/export/png_writer.h>

#include "formats/pieces_in_flight.h"

#include <heightmap/parallel.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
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

struct CompressedPiece {
    Bytes bytes;       // raw deflate blocks, ending byte-aligned on a full flush or the final block
    uLong adler = 1;   // adler32 of the piece's filtered bytes
};

// One piece of the image's deflate stream, primed with `dictionary`, the
// data just before it. zlib's own failures here are out of memory.
CompressedPiece deflatePiece(ByteSpan filtered, ByteSpan dictionary, bool last)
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
    CompressedPiece piece;
    piece.adler = adler32_z(1, filtered.data(), filtered.size());
    piece.bytes.resize(deflateBound(&stream, filtered.size()) + 16);
    // zlib counts in 32 bits: a piece of one enormous row goes in slices.
    constexpr std::size_t slice = std::size_t{1} << 30;
    std::size_t taken = 0;
    std::size_t written = 0;
    const int finalFlush = last ? Z_FINISH : Z_FULL_FLUSH;
    for (;;) {
        if (stream.avail_in == 0 && taken < filtered.size()) {
            const std::size_t length = std::min(slice, filtered.size() - taken);
            stream.next_in = const_cast<Bytef*>(filtered.data() + taken);
            stream.avail_in = static_cast<uInt>(length);
            taken += length;
        }
        if (written == piece.bytes.size()) {
            piece.bytes.resize(piece.bytes.size() * 2);
        }
        const std::size_t room = std::min(slice, piece.bytes.size() - written);
        stream.next_out = piece.bytes.data() + written;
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
    piece.bytes.resize(written);
    return piece;
}

// `raw` holds whole rows of `rowBytes`; `above` is the row before the first,
// empty at the top of the image. Each filtered row is its filter byte and
// its bytes.
void filterRows(ByteSpan raw, ByteSpan above, std::size_t rowBytes, Bytes& filtered)
{
    const std::size_t rows = raw.size() / rowBytes;
    filtered.resize(rows * (rowBytes + 1));
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = raw.data() + r * rowBytes;
        const std::uint8_t* prior = r > 0 ? row - rowBytes : above.data();
        std::uint8_t* out = filtered.data() + r * (rowBytes + 1);
        if (prior == nullptr) {
            out[0] = kFilterNone; // nothing above to predict from
            std::copy(row, row + rowBytes, out + 1);
            continue;
        }
        out[0] = kFilterUp;
        for (std::size_t k = 0; k < rowBytes; ++k) {
            out[k + 1] = static_cast<std::uint8_t>(row[k] - prior[k]);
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

// The pieces of a batch of rows on their way to the file.
struct RowBatch {
    std::vector<Bytes> raw;
    std::vector<Bytes> filtered;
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
// are held in memory.
void writeImageRows(OutputFile& file, const Image& image, const PngRowSource& rowSource,
                    unsigned threads)
{
    const std::size_t rowsPerPiece =
        std::max<std::size_t>(1, kPieceBytes / (image.rowBytes + 1));
    const std::size_t pieceCount = (image.height + rowsPerPiece - 1) / rowsPerPiece;
    const std::size_t batchSize = std::min(pieceCount, piecesInFlight(threads));
    const std::size_t batchCount = (pieceCount + batchSize - 1) / batchSize;
    std::array<RowBatch, 2> batches;
    for (RowBatch& batch : batches) {
        batch.raw.resize(batchSize);
        batch.filtered.resize(batchSize);
        batch.compressed.resize(batchSize);
    }
    const auto piecesIn = [&](std::size_t b) {
        return std::min(batchSize, pieceCount - b * batchSize);
    };
    static constexpr std::array<std::uint8_t, 2> zlibHeader = {0x78, 0x01}; // 32 KiB window, fastest level

    const auto produce = [&](std::size_t b) {
        RowBatch& batch = batches[b % 2];
        const RowBatch* before = b > 0 ? &batches[(b + 1) % 2] : nullptr;
        const std::size_t first = b * batchSize;
        const std::size_t count = piecesIn(b);
        forEachPiece(count, threads, [&](std::size_t k) {
            const std::size_t top = (first + k) * rowsPerPiece;
            const std::size_t bottom = std::min<std::size_t>(image.height, top + rowsPerPiece);
            Bytes& raw = batch.raw[k];
            raw.resize((bottom - top) * image.rowBytes);
            for (std::size_t r = top; r < bottom; ++r) {
                rowSource(static_cast<std::uint32_t>(r),
                          std::span(raw).subspan((r - top) * image.rowBytes, image.rowBytes));
            }
        });
        forEachPiece(count, threads, [&](std::size_t k) {
            const ByteSpan above = pieceBefore(batch.raw, before ? &before->raw : nullptr, k);
            filterRows(batch.raw[k], above.empty() ? above : above.last(image.rowBytes),
                       image.rowBytes, batch.filtered[k]);
        });
        forEachPiece(count, threads, [&](std::size_t k) {
            const ByteSpan data =
                pieceBefore(batch.filtered, before ? &before->filtered : nullptr, k);
            const ByteSpan dictionary = data.last(std::min(data.size(), kWindowBytes));
            batch.compressed[k] =
                deflatePiece(batch.filtered[k], dictionary, first + k + 1 == pieceCount);
        });
    };
    uLong adler = 1;
    const auto consume = [&](std::size_t b) {
        RowBatch& batch = batches[b % 2];
        for (std::size_t k = 0; k < piecesIn(b); ++k) {
            const std::size_t piece = b * batchSize + k;
            Bytes& bytes = batch.compressed[k].bytes;
            adler = adler32_combine(adler, batch.compressed[k].adler,
                                    static_cast<z_off_t>(batch.filtered[k].size()));
            if (piece == 0) {
                bytes.insert(bytes.begin(), zlibHeader.begin(), zlibHeader.end());
            }
            if (piece + 1 == pieceCount) {
                appendBigEndian(bytes, static_cast<std::uint32_t>(adler));
            }
            writeImageData(file, bytes);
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
