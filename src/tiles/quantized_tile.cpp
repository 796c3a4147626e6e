#include "tiles/quantized_tile.h"

#include <algorithm>
#include <cmath>

namespace heightmap {

std::uint16_t quantizeHeight(double height, float minimumHeight, float maximumHeight)
{
    const double low = minimumHeight;
    const double range = static_cast<double>(maximumHeight) - low;
    if (!(range > 0.0)) {
        return 0;
    }
    const double level = std::round((height - low) / range * kQuantizedMax);
    return static_cast<std::uint16_t>(std::clamp(level, 0.0, static_cast<double>(kQuantizedMax)));
}

} // namespace heightmap
