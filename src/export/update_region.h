#pragma once
// Which tiles an update of a region of the terrain can change: those whose
// grid, with its apron and the pixels its samples are resampled from, can
// see a sample there.

#include "core/geographic_tiles.h"

namespace heightmap {

// West > east: across the antimeridian. `terrainSpacingMetres` is the
// terrain's sample spacing (TileSourceInfo::finestSpacingMetres). Errs
// towards yes: a tile taken in vain is remade and found unchanged.
bool gridSeesRegion(const TileAddress& tile, int tileSize, double terrainSpacingMetres,
                    const GeoExtent& region);

} // namespace heightmap
