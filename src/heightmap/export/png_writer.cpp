#include <heightmap/export/png_writer.h>

#include <png.h>

#include <cerrno>
#include <stdexcept>

namespace heightmap {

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

void writeToFile(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<OutputFile*>(png_get_io_ptr(png))->write(data, length);
}

void flushNothing(png_structp /*png*/) {}

// libpng reports errors by longjmp back into this frame, so it holds no
// object with a destructor: everything it uses is owned by the caller.
bool encode(png_structp png, png_infop info, OutputFile* file, std::uint32_t width,
            std::uint32_t height, int bitDepth,
            int colorType, png_text* texts, int textCount, std::span<std::uint8_t> row,
            const PngRowSource& rowSource)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, file, writeToFile, flushNothing);
    png_set_IHDR(png, info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, kZlibLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, kFilter);
    if (textCount > 0) {
        png_set_text(png, info, texts, textCount);
    }
    png_write_info(png, info);
    for (std::uint32_t i = 0; i < height && !file->failed(); ++i) {
        rowSource(i, row);
        png_write_row(png, row.data());
    }
    if (!file->failed()) {
        png_write_end(png, info);
    }
    return true;
}

WriteResult writePng(const std::string& path, std::uint32_t width, std::uint32_t height,
                     int bitDepth, int colorType, const std::vector<PngText>& texts,
                     const PngRowSource& rowSource)
{
    if (width == 0 || width > 0x7FFFFFFFu || height == 0 || height > 0x7FFFFFFFu) {
        throw std::invalid_argument("writing a PNG: width and height must be 1 to 2^31 - 1");
    }
    std::vector<png_text> chunks;
    for (const PngText& text : texts) {
        png_text chunk{};
        chunk.compression = PNG_TEXT_COMPRESSION_NONE;
        chunk.key = const_cast<char*>(text.keyword.c_str());
        chunk.text = const_cast<char*>(text.text.c_str());
        chunk.text_length = text.text.size();
        chunks.push_back(chunk);
    }
    const std::size_t channels = colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * channels *
                                  static_cast<std::size_t>(bitDepth / 8));

    OutputFile file = OutputFile::open(path);
    if (!file.isOpen()) {
        return file.finish();
    }
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    const bool encoded =
        info != nullptr && encode(png, info, &file, width, height, bitDepth, colorType, chunks.data(),
                                  static_cast<int>(chunks.size()), row, rowSource);
    png_destroy_write_struct(&png, &info);
    if (!encoded) {
        file.fail(ENOMEM); // libpng's own failures are out of memory or a write already failed
    }
    return file.finish();
}

} // namespace

WriteResult writeGrayscalePng(const std::string& path, std::uint32_t width, std::uint32_t height,
                              int bitDepth, const std::vector<PngText>& texts,
                              const PngRowSource& rowSource)
{
    if (bitDepth != 8 && bitDepth != 16) {
        throw std::invalid_argument("writeGrayscalePng: bit depth must be 8 or 16");
    }
    return writePng(path, width, height, bitDepth, PNG_COLOR_TYPE_GRAY, texts, rowSource);
}

WriteResult writeRgbPng(const std::string& path, std::uint32_t width, std::uint32_t height,
                        const PngRowSource& rowSource)
{
    return writePng(path, width, height, 8, PNG_COLOR_TYPE_RGB, {}, rowSource);
}

} // namespace heightmap
