// Scans a triangle's samples row by row with exact integer spans; large
// triangles skip the tiles whose precomputed bound cannot beat the worst
// sample found so far.

#include "meshing/triangle_deviation.h"

#include "meshing/simd_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace heightmap {

namespace {

// Tiles of kTile x kTile cells summarise the map for triangles of at least
// kTileScanArea samples of bounding box.
constexpr std::int32_t kTile = 16;
constexpr std::int64_t kTileScanArea = 4096;
// Triangles of at most this many samples of bounding box are scanned sample
// by sample.
constexpr std::int64_t kSmallScanArea = 48;
// How many rows ahead a scan asks for its samples.
constexpr std::int32_t kPrefetchRows = 12;

using Span = ScanScratch::Span;
using TileCandidate = ScanScratch::TileCandidate;

} // namespace

// The span of row y of the counter-clockwise triangle p, clipped to [minX, maxX].
// A sample s is inside or on edge ab when
// (b.y - a.y) s.x <= (b.x - a.x) (s.y - a.y) + (b.y - a.y) a.x: an upper bound on
// s.x where the edge rises, a lower one where it falls.
Span rowSpan(const Point p[3], std::int32_t y, std::int64_t minX, std::int64_t maxX)
{
    Span span{minX, maxX};
    for (int k = 0; k < 3; ++k) {
        const Point a = p[k], b = p[(k + 1) % 3];
        const std::int64_t dx = b.x - a.x, dy = b.y - a.y;
        const std::int64_t c = dx * (y - a.y) + dy * a.x;
        if (dy > 0) {
            span.right = std::min(span.right, floorDivide(c, dy));
        } else if (dy < 0) {
            span.left = std::max(span.left, -floorDivide(c, -dy));
        }
    }
    return span;
}

namespace {

// The largest |scaled height - plane| over count samples of a row, the plane
// being base + slope * (offset + k) at sample k. Every lane and the scalar
// tail round each operation alike, so that a second pass finds the sample by
// equality; samples read twice by the last, overlapping vector do no harm.
template <int Width>
[[gnu::always_inline]] inline double rowDeviation(const float* heights, std::int32_t count,
                                                  float zScale, double base, double slope,
                                                  double offset)
{
    using Floats = typename Lanes<Width>::Floats;
    using Doubles = typename Lanes<Width>::Doubles;
    if (count < Width) {
        double result = 0.0;
        for (std::int32_t k = 0; k < count; ++k) {
            const double d = static_cast<double>(heights[k] * zScale) -
                             (base + slope * (offset + static_cast<double>(k)));
            result = std::max(result, std::fabs(d));
        }
        return result;
    }
    Doubles lanes, most = {};
    for (int lane = 0; lane < Width; ++lane) {
        lanes[lane] = lane;
    }
    Doubles x = offset + lanes;
    Floats h;
    std::int32_t k = 0;
    for (; k + Width <= count; k += Width) {
        std::memcpy(&h, heights + k, sizeof h);
        const Doubles d = __builtin_convertvector(h * zScale, Doubles) - (base + slope * x);
        const Doubles e = d > -d ? d : -d;
        most = e > most ? e : most;
        x += static_cast<double>(Width);
    }
    if (k < count) {
        k = count - Width;
        x = (offset + static_cast<double>(k)) + lanes;
        std::memcpy(&h, heights + k, sizeof h);
        const Doubles d = __builtin_convertvector(h * zScale, Doubles) - (base + slope * x);
        const Doubles e = d > -d ? d : -d;
        most = e > most ? e : most;
    }
    double result = most[0];
    for (int lane = 1; lane < Width; ++lane) {
        result = std::max(result, most[lane]);
    }
    return result;
}

// Tile t covers cells [t kTile, (t + 1) kTile] of its axis, the last one up
// to the edge, whose last sample is last.
std::int32_t tileEnd(std::int32_t last, std::int32_t t)
{
    return std::min(t * kTile + kTile, last);
}

template <int Width> [[gnu::always_inline]] inline void fitTilesWith(ScanMap& terrain)
{
    const std::int32_t count = terrain.tilesX;
    const std::int32_t lastX = terrain.columns - 1, lastY = terrain.rows - 1;
    std::vector<double> residual(static_cast<std::size_t>(count));
    for (std::int32_t ty = 0; ty < terrain.tilesY; ++ty) {
        const std::int32_t y0 = ty * kTile, y1 = tileEnd(lastY, ty);
        TileFit* fits = &terrain.tiles[static_cast<std::size_t>(ty) * count];
        for (std::int32_t tx = 0; tx < count; ++tx) {
            // The plane through the corners' mean and mean slopes: cheap, and the
            // residual is measured against whatever plane this gives.
            const std::int32_t x0 = tx * kTile, x1 = tileEnd(lastX, tx);
            const auto at = [&](std::int32_t x, std::int32_t y) {
                return static_cast<double>(scaledHeight(terrain.row(y)[x], terrain.zScale));
            };
            const double h00 = at(x0, y0), h10 = at(x1, y0), h01 = at(x0, y1), h11 = at(x1, y1);
            fits[tx].center = static_cast<float>((h00 + h10 + h01 + h11) / 4.0);
            fits[tx].slopeX = static_cast<float>(((h10 + h11) - (h00 + h01)) / (2.0 * (x1 - x0)));
            fits[tx].slopeY = static_cast<float>(((h01 + h11) - (h00 + h10)) / (2.0 * (y1 - y0)));
        }
        std::fill(residual.begin(), residual.end(), 0.0);
        for (std::int32_t y = y0; y <= y1; ++y) {
            const float* row = terrain.row(y);
            for (std::int32_t tx = 0; tx < count; ++tx) {
                const std::int32_t x0 = tx * kTile, x1 = tileEnd(lastX, tx);
                const TileFit& f = fits[tx];
                const double base = f.center + f.slopeY * (y - 0.5 * (y0 + y1));
                residual[tx] = std::max(residual[tx],
                                        rowDeviation<Width>(row + x0, x1 - x0 + 1, terrain.zScale,
                                                            base, f.slopeX, x0 - 0.5 * (x0 + x1)));
            }
        }
        for (std::int32_t tx = 0; tx < count; ++tx) {
            // Rounded up, and then some, so that a bound never undercuts.
            fits[tx].residual = static_cast<float>(residual[tx] * (1.0 + 0x1p-20) +
                                                   std::fabs(fits[tx].center) * 0x1p-40);
        }
    }
}

// Every sample of tile (tx, ty) lies within this of the plane
// za + slopeX (x - a.x) + slopeY (y - a.y): within the residual of the tile's
// plane, and two planes differ most at a corner.
double tileBound(const ScanMap& terrain, std::int32_t tx, std::int32_t ty, double za, double slopeX,
                 double slopeY, Point a)
{
    const TileFit& f = terrain.tiles[static_cast<std::size_t>(ty) * terrain.tilesX + tx];
    const std::int32_t x0 = tx * kTile, y0 = ty * kTile;
    const double xc = 0.5 * (x0 + tileEnd(terrain.columns - 1, tx));
    const double yc = 0.5 * (y0 + tileEnd(terrain.rows - 1, ty));
    const double plane = za + slopeX * (xc - a.x) + slopeY * (yc - a.y);
    const double bound = std::fabs(f.center - plane) + std::fabs(f.slopeX - slopeX) * (xc - x0) +
                         std::fabs(f.slopeY - slopeY) * (yc - y0) + f.residual;
    return bound * (1.0 + 0x1p-30) + (std::fabs(plane) + std::fabs(f.center)) * 0x1p-40;
}

// A triangle's plane as the scans evaluate it, and its bounding box.
struct PlaneBox {
    double za, dzb, dzc, slopeX, slopeY;
    std::int32_t minX, maxX, minY, maxY;
};

// Triangles of a few samples, as decimation mostly measures: one scalar pass
// that finds what the vector scans and their second pass would, rounded
// alike: the first worst sample other than the corners, rows from the top,
// and over when any sample, the corners too, is beyond the limit.
Deviation measureSmall(const ScanMap& terrain, const Point p[3], const std::uint32_t corner[3],
                       double limit, const PlaneBox& box)
{
    Deviation result;
    result.slack = std::fabs(box.za) + std::fabs(box.dzb) + std::fabs(box.dzc) +
                   std::fabs(box.slopeX) * (box.maxX - box.minX) +
                   std::fabs(box.slopeY) * (box.maxY - box.minY);
    if (box.maxX - box.minX <= 1 && box.maxY - box.minY <= 1) {
        // Three corners of one cell: no other sample.
        return result;
    }
    double most = -1.0;
    SpanWalker<-1> walker(p, box.maxY, box.minX, box.maxX);
    for (std::int32_t y = box.maxY; y >= box.minY; --y) {
        const Span span = walker.next();
        const float* row = terrain.row(y);
        const double base = box.za + box.slopeY * static_cast<double>(y - p[0].y);
        const auto firstSample = static_cast<std::uint32_t>(terrain.rows - 1 - y) *
                                 static_cast<std::uint32_t>(terrain.columns);
        for (std::int64_t x = span.left; x <= span.right; ++x) {
            const double e = std::fabs(static_cast<double>(row[x] * terrain.zScale) -
                                       (base + box.slopeX * (static_cast<double>(span.left - p[0].x) +
                                                             static_cast<double>(x - span.left))));
            most = std::max(most, e);
            const std::uint32_t s = firstSample + static_cast<std::uint32_t>(x);
            if (s != corner[0] && s != corner[1] && s != corner[2] &&
                (result.sample == kNoSample || e > result.error)) {
                result.error = e;
                result.sample = s;
            }
        }
    }
    if (most > limit) {
        result.over = true;
        result.error = most;
        result.sample = kNoSample;
    }
    return result;
}

// The worst sample of the counter-clockwise triangle p (sample indices
// corner[]), its three corners left out. Gives up, with over set, as soon as
// some sample is farther than limit.
template <int Width>
[[gnu::always_inline]] inline Deviation measureWith(const ScanMap& terrain, ScanScratch& scratch,
                                                    const Point p[3], const std::uint32_t corner[3],
                                                    double limit)
{
    const double za = terrain.height(corner[0]);
    const double dzb = terrain.height(corner[1]) - za;
    const double dzc = terrain.height(corner[2]) - za;
    const auto area = static_cast<double>(orientation(p[0], p[1], p[2]));
    const double bx = p[1].x - p[0].x, by = p[1].y - p[0].y;
    const double cx = p[2].x - p[0].x, cy = p[2].y - p[0].y;
    const double slopeX = (dzb * cy - dzc * by) / area;
    const double slopeY = (dzc * bx - dzb * cx) / area;
    const std::int32_t minX = std::min({p[0].x, p[1].x, p[2].x});
    const std::int32_t maxX = std::max({p[0].x, p[1].x, p[2].x});
    const std::int32_t minY = std::min({p[0].y, p[1].y, p[2].y});
    const std::int32_t maxY = std::max({p[0].y, p[1].y, p[2].y});

    double best = -1.0;
    std::int32_t bestY = minY;
    std::int64_t bestLeft = 0, bestRight = -1;
    Deviation result;
    // Scans samples left..right of row y; true once beyond the limit.
    const auto scan = [&](std::int32_t y, std::int64_t left, std::int64_t right)
        __attribute__((always_inline))
    {
        const double most =
            rowDeviation<Width>(terrain.row(y) + left, static_cast<std::int32_t>(right - left + 1),
                                terrain.zScale, za + slopeY * static_cast<double>(y - p[0].y),
                                slopeX, static_cast<double>(left - p[0].x));
        if (most > best) {
            best = most;
            bestY = y;
            bestLeft = left;
            bestRight = right;
        }
        return best > limit;
    };
    const std::int64_t boxArea = std::int64_t{maxX - minX + 1} * (maxY - minY + 1);
    if (boxArea <= kSmallScanArea) {
        return measureSmall(terrain, p, corner, limit,
                            {za, dzb, dzc, slopeX, slopeY, minX, maxX, minY, maxY});
    }
    if (boxArea < kTileScanArea) {
        // Rows lie a page or more apart, beyond what the hardware prefetcher
        // guesses: ask a few rows ahead, where this row's span is a fair guess.
        SpanWalker<-1> walker(p, maxY, minX, maxX);
        for (std::int32_t y = maxY; y >= std::max(minY, maxY - kPrefetchRows + 1); --y) {
            __builtin_prefetch(terrain.row(y) + minX);
            __builtin_prefetch(terrain.row(y) + maxX);
        }
        for (std::int32_t y = maxY; y >= minY; --y) {
            const Span span = walker.next();
            if (span.left > span.right) {
                continue;
            }
            if (y - kPrefetchRows >= minY) {
                const float* ahead = terrain.row(y - kPrefetchRows);
                for (std::int64_t x = span.left; x < span.right; x += 16) {
                    __builtin_prefetch(ahead + x);
                }
                __builtin_prefetch(ahead + span.right);
            }
            if (scan(y, span.left, span.right)) {
                result.error = best;
                result.over = true;
                return result;
            }
        }
    } else {
        // Branch and bound over tiles: only those whose bound beats the worst
        // sample found so far are scanned, the most promising first.
        std::vector<Span>& spans = scratch.spans;
        spans.resize(static_cast<std::size_t>(maxY - minY + 1));
        SpanWalker<-1> walker(p, maxY, minX, maxX);
        for (std::int32_t y = maxY; y >= minY; --y) {
            spans[static_cast<std::size_t>(maxY - y)] = walker.next();
        }
        const auto spanAt = [&](std::int32_t y) {
            return spans[static_cast<std::size_t>(maxY - y)];
        };
        std::vector<TileCandidate>& candidates = scratch.candidates;
        candidates.clear();
        const std::int32_t lastTileX = terrain.tilesX - 1, lastTileY = terrain.tilesY - 1;
        const auto rowsOf = [&](std::int32_t ty) {
            return std::pair{std::max(minY, ty * kTile),
                             ty == lastTileY ? maxY : std::min(maxY, ty * kTile + kTile - 1)};
        };
        for (std::int32_t ty = minY / kTile; ty <= std::min(maxY / kTile, lastTileY); ++ty) {
            const auto [y0, y1] = rowsOf(ty);
            std::int64_t left = maxX, right = minX;
            for (std::int32_t y = y0; y <= y1; ++y) {
                const Span span = spanAt(y);
                if (span.left <= span.right) {
                    left = std::min(left, span.left);
                    right = std::max(right, span.right);
                }
            }
            const auto tx1 =
                static_cast<std::int32_t>(std::min<std::int64_t>(right / kTile, lastTileX));
            for (auto tx = static_cast<std::int32_t>(left / kTile); left <= right && tx <= tx1;
                 ++tx) {
                candidates.push_back(
                    {tileBound(terrain, tx, ty, za, slopeX, slopeY, p[0]), tx, ty});
            }
        }
        const auto scanTile = [&](const TileCandidate& c) __attribute__((always_inline))
        {
            const std::int32_t x0 = c.tileX * kTile;
            const std::int32_t x1 = c.tileX == lastTileX ? terrain.columns - 1 : x0 + kTile - 1;
            const auto [y0, y1] = rowsOf(c.tileY);
            for (std::int32_t y = y1; y >= y0; --y) {
                __builtin_prefetch(terrain.row(y) + x0);
                __builtin_prefetch(terrain.row(y) + x1);
            }
            for (std::int32_t y = y1; y >= y0; --y) {
                const Span span = spanAt(y);
                const std::int64_t left = std::max<std::int64_t>(span.left, x0);
                const std::int64_t right = std::min<std::int64_t>(span.right, x1);
                if (left <= right && scan(y, left, right)) {
                    return true;
                }
            }
            return false;
        };
        const auto byBound = [](const TileCandidate& a, const TileCandidate& b) {
            return a.bound > b.bound;
        };
        // The best tile first sets a bar that most others cannot reach.
        const auto top = std::min_element(candidates.begin(), candidates.end(), byBound);
        if (top != candidates.end()) {
            const TileCandidate first = *top;
            *top = candidates.back();
            candidates.pop_back();
            if (scanTile(first)) {
                result.error = best;
                result.over = true;
                return result;
            }
        }
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&](const TileCandidate& c) { return !(c.bound > best); }),
                         candidates.end());
        std::sort(candidates.begin(), candidates.end(), byBound);
        for (const TileCandidate& c : candidates) {
            if (!(c.bound > best)) {
                break;
            }
            if (scanTile(c)) {
                result.error = best;
                result.over = true;
                return result;
            }
        }
    }
    result.slack = std::fabs(za) + std::fabs(dzb) + std::fabs(dzc) +
                   std::fabs(slopeX) * (maxX - minX) + std::fabs(slopeY) * (maxY - minY);
    // The worst sample, found again in its row; a corner only when no other
    // sample is worse, and then each sample is looked at on its own.
    const auto isCorner = [&](std::size_t s) {
        return s == corner[0] || s == corner[1] || s == corner[2];
    };
    const auto errorAt = [&](std::int32_t y, std::int64_t left, std::int64_t k) {
        return std::fabs(static_cast<double>(terrain.row(y)[left + k] * terrain.zScale) -
                         (za + slopeY * static_cast<double>(y - p[0].y) +
                          slopeX * (static_cast<double>(left - p[0].x) + static_cast<double>(k))));
    };
    const auto sampleAt = [&](std::int32_t y, std::int64_t x) {
        return static_cast<std::size_t>(terrain.rows - 1 - y) *
                   static_cast<std::size_t>(terrain.columns) +
               static_cast<std::size_t>(x);
    };
    result.error = 0.0;
    for (std::int64_t k = 0; k <= bestRight - bestLeft; ++k) {
        if (errorAt(bestY, bestLeft, k) == best) {
            result.error = best;
            result.sample = static_cast<std::uint32_t>(sampleAt(bestY, bestLeft + k));
            break;
        }
    }
    if (result.sample == kNoSample || isCorner(result.sample)) {
        result.error = 0.0;
        result.sample = kNoSample;
        for (std::int32_t y = maxY; y >= minY; --y) {
            const Span span = rowSpan(p, y, minX, maxX);
            for (std::int64_t k = 0; k <= span.right - span.left; ++k) {
                const std::size_t s = sampleAt(y, span.left + k);
                const double e = errorAt(y, span.left, k);
                if (!isCorner(s) && (result.sample == kNoSample || e > result.error)) {
                    result.error = e;
                    result.sample = static_cast<std::uint32_t>(s);
                }
            }
        }
        if (result.error > limit) {
            result.over = true;
            result.sample = kNoSample;
        }
    }
    return result;
}

void fitTilesBaseline(ScanMap& terrain)
{
    fitTilesWith<2>(terrain);
}

Deviation measureBaseline(const ScanMap& terrain, ScanScratch& scratch, const Point p[3],
                          const std::uint32_t corner[3], double limit)
{
    return measureWith<2>(terrain, scratch, p, corner, limit);
}

#if defined(__x86_64__) && !defined(HEIGHTMAP_BASELINE_ONLY)
#define HEIGHTMAP_HAS_AVX2_PATH 1
// Twice the doubles per instruction of the SSE2 baseline.
[[gnu::target("avx2")]] void fitTilesAvx2(ScanMap& terrain)
{
    fitTilesWith<4>(terrain);
}

[[gnu::target("avx2")]] Deviation measureAvx2(const ScanMap& terrain, ScanScratch& scratch,
                                              const Point p[3], const std::uint32_t corner[3],
                                              double limit)
{
    return measureWith<4>(terrain, scratch, p, corner, limit);
}
#endif


// A tile with a sample without data gets no bound: its plane means nothing,
// and land triangles over it are scanned sample by sample.
void unboundTilesWithoutData(ScanMap& map, std::optional<float> noData)
{
    for (std::int32_t ty = 0; ty < map.tilesY; ++ty) {
        const std::int32_t y0 = ty * kTile, y1 = tileEnd(map.rows - 1, ty);
        for (std::int32_t tx = 0; tx < map.tilesX; ++tx) {
            const std::int32_t x0 = tx * kTile, x1 = tileEnd(map.columns - 1, tx);
            bool complete = true;
            for (std::int32_t y = y0; y <= y1 && complete; ++y) {
                const float* row = map.row(y);
                for (std::int32_t x = x0; x <= x1; ++x) {
                    complete &= hasData(row[x], noData);
                }
            }
            if (!complete) {
                map.tiles[static_cast<std::size_t>(ty) * map.tilesX + tx] = {
                    0.0f, 0.0f, 0.0f, std::numeric_limits<float>::infinity()};
            }
        }
    }
}

} // namespace

ScanMap makeScanMap(const float* heights, std::int32_t width, std::int32_t height, float zScale,
                    bool holes, std::optional<float> noData)
{
    ScanMap map;
    map.heights = heights;
    map.columns = width;
    map.rows = height;
    map.zScale = zScale;
    map.tilesX = (width - 2) / kTile + 1;
    map.tilesY = (height - 2) / kTile + 1;
    map.tiles.resize(static_cast<std::size_t>(map.tilesX) * static_cast<std::size_t>(map.tilesY));
#ifdef HEIGHTMAP_HAS_AVX2_PATH
    map.wide = __builtin_cpu_supports("avx2");
    if (map.wide) {
        fitTilesAvx2(map);
        if (holes) {
            unboundTilesWithoutData(map, noData);
        }
        return map;
    }
#endif
    fitTilesBaseline(map);
    if (holes) {
        unboundTilesWithoutData(map, noData);
    }
    return map;
}

Deviation measureTriangle(const ScanMap& map, ScanScratch& scratch, const Point p[3],
                          const std::uint32_t corner[3], double limit)
{
#ifdef HEIGHTMAP_HAS_AVX2_PATH
    if (map.wide) {
        return measureAvx2(map, scratch, p, corner, limit);
    }
#endif
    return measureBaseline(map, scratch, p, corner, limit);
}

} // namespace heightmap
