#pragma once
// The sample loops of SurfaceMesher's scans, in vectors of Width doubles:
// every lane rounds alike, so any width gives the same bits. Included by
// the mesher's unit alone, which compiles them once per width.

#include "meshing/simd_lanes.h"
#include "meshing/triangle_deviation.h"
#include "tiles/surface_mesher.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace heightmap::surface_scan {

// Lanes the row scans may read past a row's last sample.
inline constexpr std::size_t kPadding = 4;

// One row of a triangle as the scans see it: the plane at the row's v, and
// the row's terms of geodeticToEcef.
struct RowPlane {
    double base[3];
    const double* along;
    double baseHeight, heightU;
    double u;
    double primeVertical, polarTerm, cosPhi, sinPhi;
};

// The squared error of the sample at column x of the row, its point as
// SampledTile::point computes it: the larger of its squared distance from
// the drawn point and of its height's from the queried height. The same
// operations as every lane of rowMaximum, so the same bits.
inline double sampleError(const SurfaceMesher::Rows& rows, const float* row, const RowPlane& r,
                          std::int64_t x)
{
    const double h = row[x];
    const double horizontal = (r.primeVertical + h) * r.cosPhi;
    const double du = rows.coordinates[x] - r.u;
    const double ex = horizontal * rows.cosLambda[x] - (r.base[0] + r.along[0] * du);
    const double ey = horizontal * rows.sinLambda[x] - (r.base[1] + r.along[1] * du);
    const double ez = (r.polarTerm + h) * r.sinPhi - (r.base[2] + r.along[2] * du);
    const double eh = h - (r.baseHeight + r.heightU * du);
    const double drawn = ex * ex + ey * ey + ez * ez;
    const double queried = eh * eh;
    return drawn < queried ? queried : drawn;
}

// The squared errors of the Width samples from column x on, lane by lane,
// each as sampleError computes it; through `e`, as a returned AVX vector
// would change the ABI of a function compiled without it.
template <int Width>
[[gnu::always_inline]] inline void laneErrors(const SurfaceMesher::Rows& rows, const float* row,
                                              const RowPlane& r, std::int64_t x,
                                              typename Lanes<Width>::Doubles& e)
{
    using Floats = typename Lanes<Width>::Floats;
    using Doubles = typename Lanes<Width>::Doubles;
    Floats stored;
    Doubles cosLambda, sinLambda, u;
    std::memcpy(&stored, row + x, sizeof stored);
    std::memcpy(&cosLambda, rows.cosLambda + x, sizeof cosLambda);
    std::memcpy(&sinLambda, rows.sinLambda + x, sizeof sinLambda);
    std::memcpy(&u, rows.coordinates + x, sizeof u);
    const Doubles h = __builtin_convertvector(stored, Doubles);
    const Doubles horizontal = (r.primeVertical + h) * r.cosPhi;
    const Doubles du = u - r.u;
    const Doubles ex = horizontal * cosLambda - (r.base[0] + r.along[0] * du);
    const Doubles ey = horizontal * sinLambda - (r.base[1] + r.along[1] * du);
    const Doubles ez = (r.polarTerm + h) * r.sinPhi - (r.base[2] + r.along[2] * du);
    const Doubles eh = h - (r.baseHeight + r.heightU * du);
    const Doubles drawn = ex * ex + ey * ey + ez * ez;
    const Doubles queried = eh * eh;
    e = drawn < queried ? queried : drawn;
}

// The largest squared error over columns left .. left + count - 1; lanes
// past the end read padding or the next row and count for nothing.
template <int Width>
[[gnu::always_inline]] inline double rowMaximum(const SurfaceMesher::Rows& rows, const float* row,
                                                const RowPlane& r, std::int64_t left,
                                                std::int64_t count)
{
    using Doubles = typename Lanes<Width>::Doubles;
    if (count < Width) {
        // Most rows of the small triangles refinement ends with: fewer
        // instructions one sample at a time than a vector mostly empty.
        double result = 0.0;
        for (std::int64_t x = left; x < left + count; ++x) {
            result = std::max(result, sampleError(rows, row, r, x));
        }
        return result;
    }
    Doubles lanes, most = {};
    for (int lane = 0; lane < Width; ++lane) {
        lanes[lane] = lane;
    }
    for (std::int64_t k = 0; k < count; k += Width) {
        const std::int64_t x = left + k;
        Doubles e;
        laneErrors<Width>(rows, row, r, x, e);
        most = ((lanes < static_cast<double>(count - k)) & (e > most)) ? e : most;
    }
    double result = most[0];
    for (int lane = 1; lane < Width; ++lane) {
        result = std::max(result, most[lane]);
    }
    return result;
}

// The plane and terms of row y (from the south).
inline RowPlane rowPlane(const SurfaceMesher::Rows& rows, const SurfaceMesher::Plane& f,
                         std::int32_t y)
{
    const double dv = rows.coordinates[y] - f.v;
    const auto at = static_cast<std::size_t>(rows.size - y + 1);
    return {{f.origin[0] + f.alongV[0] * dv, f.origin[1] + f.alongV[1] * dv,
             f.origin[2] + f.alongV[2] * dv},
            f.alongU.data(),
            f.height + f.heightV * dv,
            f.heightU,
            f.u,
            rows.primeVertical[at],
            rows.polarTerm[at],
            rows.cosPhi[at],
            rows.sinPhi[at]};
}

inline const float* heightRow(const SurfaceMesher::Rows& rows, std::int32_t y)
{
    return rows.heights + static_cast<std::size_t>(rows.size - y + 1) *
                              static_cast<std::size_t>(rows.size + 3) +
           1;
}

// The sample at column x of row y (from the south), as SurfaceMesher numbers
// them: row-major from the north-west, without the apron.
inline std::uint32_t sampleIndex(const SurfaceMesher::Rows& rows, std::int64_t x, std::int32_t y)
{
    return static_cast<std::uint32_t>(static_cast<std::size_t>(rows.size - y) *
                                          static_cast<std::size_t>(rows.size + 1) +
                                      static_cast<std::size_t>(x));
}

// A triangle's edges in its corners' quantized u, v times the tile size,
// where sample (x, y) lies at (32767 x, 32767 y): the samples it holds are
// the ones a client finds in it. Sample (x, y) is inside or on edge k when
// run (32767 y - ay) - rise (32767 x - ax) >= 0: whole numbers below 2^51,
// exact in doubles as in integers.
struct QuantizedEdges {
    std::int64_t run[3], rise[3], ax[3], ay[3];
};

inline QuantizedEdges quantizedEdges(const SurfaceMesher::Rows& rows, const Point q[3])
{
    QuantizedEdges out;
    for (int k = 0; k < 3; ++k) {
        const Point a = q[k], b = q[(k + 1) % 3];
        out.run[k] = std::int64_t{b.x - a.x} * rows.size;
        out.rise[k] = std::int64_t{b.y - a.y} * rows.size;
        out.ax[k] = std::int64_t{a.x} * rows.size;
        out.ay[k] = std::int64_t{a.y} * rows.size;
    }
    return out;
}

inline bool holds(const QuantizedEdges& e, std::int64_t x, std::int32_t y)
{
    for (int k = 0; k < 3; ++k) {
        if (e.run[k] * (std::int64_t{kQuantizedMax} * y - e.ay[k]) -
                e.rise[k] * (std::int64_t{kQuantizedMax} * x - e.ax[k]) <
            0) {
            return false;
        }
    }
    return true;
}

// The columns of row y the triangle holds, within left .. right; empty when
// left > right.
inline void heldSpan(const QuantizedEdges& e, std::int32_t y, std::int64_t& left,
                     std::int64_t& right)
{
    const std::int64_t at = std::int64_t{kQuantizedMax} * y;
    for (int k = 0; k < 3; ++k) {
        const std::int64_t c = e.run[k] * (at - e.ay[k]) + e.rise[k] * e.ax[k];
        if (e.rise[k] > 0) {
            right = std::min(right, floorDivide(c, e.rise[k] * kQuantizedMax));
        } else if (e.rise[k] < 0) {
            left = std::max(left, -floorDivide(c, -e.rise[k] * kQuantizedMax));
        } else if (c < 0) {
            right = left - 1;
        }
    }
}

// The worst sample over columns left .. right of rows lowY .. highY that
// the triangle holds and that is no vertex, one at a time: for the rare
// triangle whose largest error is at another triangle's vertex (a sample
// that quantization moved across an edge).
inline SurfaceMesher::Measure worstCandidate(const SurfaceMesher::Rows& rows,
                                             const QuantizedEdges& edges,
                                             const SurfaceMesher::Plane& f, std::int32_t lowY,
                                             std::int32_t highY, std::int64_t left,
                                             std::int64_t right, double stop)
{
    SurfaceMesher::Measure out;
    double best = stop;
    for (std::int32_t y = lowY; y <= highY; ++y) {
        const RowPlane r = rowPlane(rows, f, y);
        const float* row = heightRow(rows, y);
        for (std::int64_t x = left; x <= right; ++x) {
            const std::uint32_t sample = sampleIndex(rows, x, y);
            if (rows.vertex[sample] == 0 && holds(edges, x, y)) {
                const double e = sampleError(rows, row, r, x);
                if (e > best) {
                    best = e;
                    out.worst = e;
                    out.sample = sample;
                }
            }
        }
    }
    return out;
}

// The candidate in row y that has the error `best`, or the scan of the
// whole box when it is a vertex's.
inline SurfaceMesher::Measure findWorst(const SurfaceMesher::Rows& rows,
                                        const QuantizedEdges& edges,
                                        const SurfaceMesher::Plane& f, std::int32_t y,
                                        std::int64_t left, std::int64_t right, double best,
                                        std::int32_t lowY, std::int32_t highY,
                                        std::int64_t boxLeft, std::int64_t boxRight, double stop)
{
    const RowPlane r = rowPlane(rows, f, y);
    const float* row = heightRow(rows, y);
    for (std::int64_t x = left; x <= right; ++x) {
        const std::uint32_t sample = sampleIndex(rows, x, y);
        if (rows.vertex[sample] == 0 && holds(edges, x, y) &&
            sampleError(rows, row, r, x) == best) {
            SurfaceMesher::Measure out;
            out.worst = best;
            out.sample = sample;
            return out;
        }
    }
    return worstCandidate(rows, edges, f, lowY, highY, boxLeft, boxRight, stop);
}

// Triangles at most this many columns wide are scanned over their bounding
// box, each lane told inside or out by the edges, without per-row spans.
inline constexpr std::int32_t kBoxColumns = 16;

// scanWith's result for a narrow triangle, over its bounding box: each lane
// keeps its largest error and the first row that has it, so that no row
// waits for a sum across lanes.
template <int Width>
[[gnu::always_inline]] inline SurfaceMesher::Measure
scanBox(const SurfaceMesher::Rows& rows, const Point p[3], const SurfaceMesher::Plane& f, bool all,
        double stop)
{
    using Doubles = typename Lanes<Width>::Doubles;
    using Mask = decltype(Doubles{} < Doubles{});
    SurfaceMesher::Measure out;
    const int size = rows.size;
    // The quantized triangle holds no sample beyond its grid corners' box:
    // rounding moves a corner less than half a column.
    std::int32_t lowY = std::min({p[0].y, p[1].y, p[2].y});
    std::int32_t highY = std::max({p[0].y, p[1].y, p[2].y});
    std::int64_t left = std::min({p[0].x, p[1].x, p[2].x});
    std::int64_t right = std::max({p[0].x, p[1].x, p[2].x});
    if (!all) {
        // Border samples are never candidates.
        lowY = std::max(lowY, 1);
        highY = std::min(highY, size - 1);
        left = std::max<std::int64_t>(left, 1);
        right = std::min<std::int64_t>(right, size - 1);
    }
    const QuantizedEdges edges = quantizedEdges(rows, f.corners);
    Doubles lanes, most = {}, mostRow = {};
    for (int lane = 0; lane < Width; ++lane) {
        lanes[lane] = lane;
    }
    const double width = static_cast<double>(right - left);
    constexpr double scale = kQuantizedMax;
    for (std::int32_t y = lowY; y <= highY; ++y) {
        const RowPlane r = rowPlane(rows, f, y);
        const float* row = heightRow(rows, y);
        double rowEdge[3];
        for (int k = 0; k < 3; ++k) {
            rowEdge[k] = static_cast<double>(
                edges.run[k] * (std::int64_t{kQuantizedMax} * y - edges.ay[k]) -
                edges.rise[k] * (std::int64_t{kQuantizedMax} * left - edges.ax[k]));
        }
        for (std::int64_t k = 0; left + k <= right; k += Width) {
            const std::int64_t x = left + k;
            const Doubles offset = static_cast<double>(k) + lanes;
            Mask inside = offset <= width;
            for (int e = 0; e < 3; ++e) {
                inside &= (rowEdge[e] - static_cast<double>(edges.rise[e]) * (scale * offset)) >=
                          0.0;
            }
            if (!all) {
                for (int c = 0; c < 3; ++c) {
                    if (p[c].y == y) {
                        inside &= offset != static_cast<double>(p[c].x - left);
                    }
                }
            }
            Doubles e;
            laneErrors<Width>(rows, row, r, x, e);
            const Mask better = inside & (e > most);
            most = better ? e : most;
            mostRow = better ? static_cast<double>(y) + Doubles{} : mostRow;
        }
    }
    double best = most[0];
    for (int lane = 1; lane < Width; ++lane) {
        best = std::max(best, most[lane]);
    }
    if (all) {
        out.all = best;
        return out;
    }
    if (!(best > stop)) {
        out.worst = best;
        return out;
    }
    // The first row that has the largest error, and in it the first sample.
    double firstRow = static_cast<double>(highY);
    for (int lane = 0; lane < Width; ++lane) {
        if (most[lane] == best) {
            firstRow = std::min(firstRow, mostRow[lane]);
        }
    }
    const auto bestY = static_cast<std::int32_t>(firstRow);
    return findWorst(rows, edges, f, bestY, left, right, best, lowY, highY, left, right, stop);
}

// The triangle p's largest squared error, row by row from the south: with
// all, over every sample, given up once beyond stop; else over the inner
// samples that are not vertices, and the first sample that has it when
// beyond stop.
template <int Width>
[[gnu::always_inline]] inline SurfaceMesher::Measure
scanWith(const SurfaceMesher::Rows& rows, const Point p[3], const SurfaceMesher::Plane& f, bool all,
         double stop)
{
    if (std::max({p[0].x, p[1].x, p[2].x}) - std::min({p[0].x, p[1].x, p[2].x}) < kBoxColumns) {
        return scanBox<Width>(rows, p, f, all, stop);
    }
    SurfaceMesher::Measure out;
    const int size = rows.size;
    std::int32_t lowY = std::min({p[0].y, p[1].y, p[2].y});
    std::int32_t highY = std::max({p[0].y, p[1].y, p[2].y});
    // Border samples are never candidates.
    const std::int64_t minX =
        std::max<std::int64_t>(std::min({p[0].x, p[1].x, p[2].x}), all ? 0 : 1);
    const std::int64_t maxX =
        std::min<std::int64_t>(std::max({p[0].x, p[1].x, p[2].x}), all ? size : size - 1);
    if (!all) {
        lowY = std::max(lowY, 1);
        highY = std::min(highY, size - 1);
    }
    const QuantizedEdges edges = quantizedEdges(rows, f.corners);
    double best = 0.0;
    std::int32_t bestY = -1;
    std::int64_t bestLeft = 0, bestRight = -1;
    for (std::int32_t y = lowY; y <= highY; ++y) {
        std::int64_t left = minX, right = maxX;
        heldSpan(edges, y, left, right);
        if (!all) {
            // A corner ends the span of its row: the triangle is convex.
            for (int k = 0; k < 3; ++k) {
                if (p[k].y == y) {
                    if (p[k].x == left) {
                        ++left;
                    } else if (p[k].x == right) {
                        --right;
                    }
                }
            }
        }
        if (left > right) {
            continue;
        }
        const RowPlane r = rowPlane(rows, f, y);
        const float* row = heightRow(rows, y);
        const double most = rowMaximum<Width>(rows, row, r, left, right - left + 1);
        if (all) {
            out.all = std::max(out.all, most);
            if (out.all > stop) {
                return out;
            }
        } else if (most > best) {
            best = most;
            bestY = y;
            bestLeft = left;
            bestRight = right;
        }
    }
    if (all) {
        return out;
    }
    if (!(best > stop)) {
        out.worst = best;
        return out;
    }
    return findWorst(rows, edges, f, bestY, bestLeft, bestRight, best, lowY, highY, minX, maxX,
                     stop);
}

} // namespace heightmap::surface_scan
