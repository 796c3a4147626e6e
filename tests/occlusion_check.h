#pragma once
// CesiumJS's horizon test, written here from its published algorithm, so that
// the tests check the occlusion point as the viewer will use it.

#include "core/geographic_tiles.h"

#include <cmath>

namespace occlusion_check {

using heightmap::Ecef;

struct Radii {
    double x, y, z;
};

// The ellipsoid CesiumJS culls a tile against: WGS84, shrunk by the tile's
// minimum height when that is below it.
inline Radii cullingEllipsoid(double minimumHeight)
{
    const double a = heightmap::kWgs84EquatorialRadius;
    const double b = heightmap::kWgs84PolarRadius;
    if (minimumHeight < 0.0 && b > -minimumHeight) {
        return {a + minimumHeight, a + minimumHeight, b + minimumHeight};
    }
    return {a, a, b};
}

inline Ecef scaled(const Radii& r, const Ecef& p)
{
    return {p[0] / r.x, p[1] / r.y, p[2] / r.z};
}

// isScaledSpacePointVisible: is the point, in scaled space, seen from the
// camera (in metres) past the ellipsoid?
inline bool visibleInScaledSpace(const Radii& r, const Ecef& camera, const Ecef& point)
{
    const Ecef cv = scaled(r, camera);
    const double vh2 = cv[0] * cv[0] + cv[1] * cv[1] + cv[2] * cv[2] - 1.0;
    const Ecef vt = {point[0] - cv[0], point[1] - cv[1], point[2] - cv[2]};
    const double vtDotVc = -(vt[0] * cv[0] + vt[1] * cv[1] + vt[2] * cv[2]);
    const double vt2 = vt[0] * vt[0] + vt[1] * vt[1] + vt[2] * vt[2];
    const bool occluded = vh2 < 0 ? vtDotVc > 0 : vtDotVc > vh2 && vtDotVc * vtDotVc / vt2 > vh2;
    return !occluded;
}

} // namespace occlusion_check
