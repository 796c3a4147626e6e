#pragma once
// How far a triangle of sample points strays from the map, and where its
// worst sample lies: the mesher's one question to the map. Private to the
// export library.
//
// Points are samples in the frame x = column, y = height - 1 - row (north up).
// A triangle is three such points, counter-clockwise, and the sample index of
// each. Nothing here knows of the triangulation.

#include <heightmap/core/terrain.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace heightmap {

inline constexpr std::uint32_t kNoSample = std::numeric_limits<std::uint32_t>::max();

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// Twice the signed area of abc: positive when counter-clockwise. Exact, as
// coordinates stay below 2^30 (a map has at most 2^31 - 1 samples and two rows).
inline std::int64_t orientation(Point a, Point b, Point c)
{
    return std::int64_t{b.x - a.x} * (c.y - a.y) - std::int64_t{b.y - a.y} * (c.x - a.x);
}

// True when d lies strictly inside the circle through the counter-clockwise
// a, b, c. Exact: the grid's co-circular points must never look inside both
// ways, or flips would not end. Each term stays below 2^124 for coordinates
// below 2^30.
inline bool inCircle(Point a, Point b, Point c, Point d)
{
    __extension__ using Wide = __int128;
    const std::int64_t adx = a.x - d.x, ady = a.y - d.y;
    const std::int64_t bdx = b.x - d.x, bdy = b.y - d.y;
    const std::int64_t cdx = c.x - d.x, cdy = c.y - d.y;
    const Wide det = Wide{adx * adx + ady * ady} * (bdx * cdy - cdx * bdy) +
                     Wide{bdx * bdx + bdy * bdy} * (cdx * ady - adx * cdy) +
                     Wide{cdx * cdx + cdy * cdy} * (adx * bdy - bdx * ady);
    return det > 0;
}

// The corners of a tile, low.x < high.x and low.y < high.y.
struct TileFrame {
    Point low, high;
};

// floor(a / b) for b > 0.
inline std::int64_t floorDivide(std::int64_t a, std::int64_t b)
{
    const std::int64_t q = a / b;
    return q * b > a ? q - 1 : q;
}

// A plane and how far a tile's samples stray from it, at most.
struct TileFit {
    float center, slopeX, slopeY, residual;
};

struct Deviation {
    double error = 0.0;               // the largest, over the samples other than the corners
    std::uint32_t sample = kNoSample; // where; kNoSample when there is no such sample or when over
    bool over = false;                // stopped early: error is above the limit asked for
    double slack = 0.0;               // size of the plane's terms, for the rounding margin
};

// What one scan keeps between calls, so that it allocates only while it
// grows. One per thread that measures.
struct ScanScratch {
    // The samples of one row inside or on a triangle.
    struct Span {
        std::int64_t left, right;
    };
    struct TileCandidate {
        double bound;
        std::int32_t tileX, tileY;
    };
    std::vector<Span> spans;
    std::vector<TileCandidate> candidates;
};

// The map as the scans see it: the samples, their scale and the tile
// summaries that let large triangles skip most of their samples. Made by
// makeScanMap and read-only afterwards; the members are this unit's business.
struct ScanMap {
    const float* heights = nullptr;
    std::int32_t columns = 0, rows = 0; // samples
    float zScale = 1.0f;
    std::int32_t tilesX = 0, tilesY = 0;
    std::vector<TileFit> tiles; // row-major, tilesX a row
    bool wide = false;          // the AVX2 scans

    const float* row(std::int32_t y) const
    {
        return heights + static_cast<std::size_t>(rows - 1 - y) * static_cast<std::size_t>(columns);
    }
    double height(std::uint32_t sample) const
    {
        return static_cast<double>(scaledHeight(heights[sample], zScale));
    }
    // The sample at q, the inverse of point.
    std::uint32_t sample(Point q) const
    {
        return (static_cast<std::uint32_t>(rows) - 1 - static_cast<std::uint32_t>(q.y)) *
                   static_cast<std::uint32_t>(columns) +
               static_cast<std::uint32_t>(q.x);
    }
    Point point(std::uint32_t sample) const
    {
        const auto w = static_cast<std::uint32_t>(columns);
        return {static_cast<std::int32_t>(sample % w),
                static_cast<std::int32_t>(static_cast<std::uint32_t>(rows) - 1 - sample / w)};
    }
};

// The samples of row y inside or on the counter-clockwise triangle p, clipped
// to [minX, maxX]; empty when left > right. Exact.
ScanScratch::Span rowSpan(const Point p[3], std::int32_t y, std::int64_t minX, std::int64_t maxX);

// rowSpan's spans, stepped exactly from row to row, down (Step -1, y
// decreasing) or up (Step +1) from startY: each edge keeps floor(c / |dy|)
// as quotient and remainder.
template <int Step> class SpanWalker {
  public:
    SpanWalker(const Point p[3], std::int32_t startY, std::int64_t minX, std::int64_t maxX)
        : minX_(minX), maxX_(maxX)
    {
        for (int k = 0; k < 3; ++k) {
            const Point a = p[k], b = p[(k + 1) % 3];
            const std::int64_t dx = b.x - a.x, dy = b.y - a.y;
            if (dy == 0) {
                continue;
            }
            const std::int64_t divisor = dy > 0 ? dy : -dy;
            const std::int64_t c = dx * (startY - a.y) + dy * a.x;
            Bound bound{floorDivide(c, divisor), 0, divisor, floorDivide(dx, divisor), 0};
            bound.remainder = c - bound.quotient * divisor;
            bound.stepRemainder = dx - bound.stepQuotient * divisor;
            (dy > 0 ? upper_[upperCount_++] : lower_[lowerCount_++]) = bound;
        }
    }

    // The span of the current row; moves to the next row.
    ScanScratch::Span next()
    {
        ScanScratch::Span span{minX_, maxX_};
        for (int k = 0; k < lowerCount_; ++k) {
            span.left = std::max(span.left, -lower_[k].quotient);
            lower_[k].step();
        }
        for (int k = 0; k < upperCount_; ++k) {
            span.right = std::min(span.right, upper_[k].quotient);
            upper_[k].step();
        }
        return span;
    }

  private:
    struct Bound {
        std::int64_t quotient, remainder, divisor, stepQuotient, stepRemainder;
        void step()
        {
            if constexpr (Step < 0) {
                quotient -= stepQuotient;
                remainder -= stepRemainder;
                if (remainder < 0) {
                    remainder += divisor;
                    --quotient;
                }
            } else {
                quotient += stepQuotient;
                remainder += stepRemainder;
                if (remainder >= divisor) {
                    remainder -= divisor;
                    ++quotient;
                }
            }
        }
    };
    Bound lower_[2] = {}, upper_[2] = {};
    int lowerCount_ = 0, upperCount_ = 0;
    std::int64_t minX_, maxX_;
};

// Summarises the map (one pass over every sample) and picks the widest
// vector scans the processor has. heights holds width x height samples
// (both >= 2) row-major, row 0 north, and must outlive the result. With
// holes set, samples without data (hasData with noData) may be present; a
// triangle measured must then hold none.
ScanMap makeScanMap(const float* heights, std::int32_t width, std::int32_t height, float zScale,
                    bool holes = false, std::optional<float> noData = std::nullopt);

// The worst sample of the counter-clockwise triangle p (sample indices
// corner[]), its three corners left out. Gives up, with over set, as soon as
// some sample is farther than limit.
Deviation measureTriangle(const ScanMap& map, ScanScratch& scratch, const Point p[3],
                          const std::uint32_t corner[3], double limit);

} // namespace heightmap
