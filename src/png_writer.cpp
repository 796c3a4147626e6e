#include "png_writer.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>

namespace {

// Fast to write, and still well compressed: smooth terrain rows predict each
// other, so the Up filter does most of the work that a high zlib level would.
constexpr int kZlibLevel = 1;
constexpr int kFilter = PNG_FILTER_UP;

[[noreturn]] void onPngError(png_structp png, png_const_charp /*message*/)
{
    png_longjmp(png, 1);
}

void onPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// libpng reports errors by longjmp back into this frame, so it holds no
// object with a destructor: everything it uses is owned by the caller.
bool encode(png_structp png, png_infop info, std::FILE* file, std::uint32_t size, int bitDepth,
            png_text* texts, int textCount, std::span<std::uint8_t> row,
            const PngRowSource& rowSource)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, size, size, bitDepth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, kZlibLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, kFilter);
    if (textCount > 0) {
        png_set_text(png, info, texts, textCount);
    }
    png_write_info(png, info);
    for (std::uint32_t i = 0; i < size; ++i) {
        rowSource(i, row);
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    return true;
}

} // namespace

WriteResult writeGrayscalePng(const std::string& path, std::uint32_t size, int bitDepth,
                              const std::vector<PngText>& texts, const PngRowSource& rowSource)
{
    assert(bitDepth == 8 || bitDepth == 16);
    std::vector<png_text> chunks;
    for (const PngText& text : texts) {
        png_text chunk{};
        chunk.compression = PNG_TEXT_COMPRESSION_NONE;
        chunk.key = const_cast<char*>(text.keyword.c_str());
        chunk.text = const_cast<char*>(text.text.c_str());
        chunk.text_length = text.text.size();
        chunks.push_back(chunk);
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(size) * (bitDepth / 8));

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return WriteResult::openFailed;
    }
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = info != nullptr && encode(png, info, file, size, bitDepth, chunks.data(),
                                        static_cast<int>(chunks.size()), row, rowSource);
    png_destroy_write_struct(&png, &info);

    struct stat status {};
    const bool regular = ::fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        if (regular) {
            ::unlink(path.c_str());
        }
        return WriteResult::writeFailed;
    }
    return WriteResult::written;
}
