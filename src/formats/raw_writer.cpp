#include <heightmap/formats/raw_writer.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace heightmap {

WriteResult writeRawLevels(const std::string& path, const Terrain& terrain,
                           const HeightRange& range)
{
    if (terrain.width < 1 || terrain.height < 1 || terrain.heights == nullptr) {
        throw std::invalid_argument("writeRawLevels: a terrain without samples");
    }
    std::vector<std::uint8_t> row(2 * static_cast<std::size_t>(terrain.width));
    OutputFile file = OutputFile::open(path);
    for (std::int32_t i = 0; i < terrain.height && file.isOpen() && !file.failed(); ++i) {
        levelRow(terrain.row(i), range, row, ByteOrder::littleEndian);
        file.write(row.data(), row.size());
    }
    return file.finish();
}

} // namespace heightmap
