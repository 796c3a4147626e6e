#pragma once
// Heights above a geoid or a national height system made heights above the
// WGS 84 ellipsoid, as quantized-mesh holds them and CesiumJS draws them:
// the geoid's height there, by PROJ's own transformation and grids, added
// to each sample. PROJ's network access is off: a grid not installed is
// refused, never downloaded.

#include "reading/tile_source.h"

#include <proj.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class OGRSpatialReference;

namespace heightmap {

// One thread's PROJ: a PJ is not thread-safe, and each needs its own context.
struct ProjThread {
    PJ_CONTEXT* context = nullptr;
    PJ* operation = nullptr;
    ProjThread() = default;
    ProjThread(ProjThread&& other) noexcept;
    ProjThread& operator=(ProjThread&& other) noexcept;
    ~ProjThread();
};

// The nodes of the one geoid grid an operation reads, in degrees: PROJ
// interpolates it bilinearly between them, and so does convert(), from
// PROJ's own values at the nodes. Empty (zero steps): none, PROJ at every sample.
struct GeoidLattice {
    double west = 0.0;
    double south = 0.0;
    double stepLongitude = 0.0;
    double stepLatitude = 0.0;
};

// The operation from (longitude, latitude, height above the datum) in
// degrees on WGS 84 to the height above its ellipsoid, one copy a thread.
class EllipsoidalHeights {
  public:
    EllipsoidalHeights(ProjThread prototype, GeoidLattice lattice)
        : prototype_(std::move(prototype)), lattice_(lattice)
    {
    }
    // Adds the geoid's height at each finite sample of the grid; NaN where
    // PROJ gives none (beyond a regional grid). False when this thread's
    // copy of the operation cannot be made.
    bool convert(const TileGridPlace& place, std::span<float> grid);

  private:
    ProjThread lease();
    void giveBack(ProjThread thread);
    // The operation on the points, in place, with this thread's copy of it.
    bool transform(std::span<double> x, std::span<double> y, std::span<double> z);
    bool geoidAtNodes(const TileGridPlace& place, std::span<float> grid);

    std::mutex mutex_;
    ProjThread prototype_;
    GeoidLattice lattice_;
    std::vector<ProjThread> idle_;
};

struct EllipsoidalHeightsOpen {
    std::unique_ptr<EllipsoidalHeights> conversion; // none: the heights are ellipsoidal already
    std::string datum;                              // for the report: "EGM96", "the ellipsoid", ...
    HeightsSource source = HeightsSource::option;
    std::string error; // the one line refusing the terrain
};

// The conversion of the terrain's heights as `options` asks, over `extent`
// (degrees, as the terrain's CRS gives it: past 180 E for some). `path` names the terrain in refusals.
EllipsoidalHeightsOpen openEllipsoidalHeights(const OGRSpatialReference& crs, const TileSourceOptions& options,
                                              const GeoExtent& extent, const std::string& path);

} // namespace heightmap
