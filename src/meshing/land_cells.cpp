// Land cells and shore samples as ranked bit sets: a triangle's cells in one
// cell row are an exact integer interval, so counting its land cells costs
// two ranks a row.

#include "meshing/land_cells.h"

#include <heightmap/core/parallel.h>
#include <heightmap/core/terrain.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace heightmap {

namespace {

RankedBits makeBits(std::uint64_t count)
{
    RankedBits set;
    set.bits.assign(count / 32 + 1, 0);
    return set;
}

void finishRanks(RankedBits& set)
{
    set.before.resize(set.bits.size());
    std::uint32_t count = 0;
    for (std::size_t w = 0; w < set.bits.size(); ++w) {
        set.before[w] = count;
        count += static_cast<std::uint32_t>(std::popcount(set.bits[w]));
    }
}

std::int64_t ceilDivide(std::int64_t a, std::int64_t b)
{
    return -floorDivide(-a, b);
}

// The cells of cell row r that the interior of triangle p meets: the
// triangle's x-extent over the strip r <= y <= r + 1, from where its edges
// meet y = r and y = r + 1 (its corners among them), rounded outwards.
// Valid for minY <= r < maxY of the triangle.
std::pair<std::int64_t, std::int64_t> cellsOfRow(const Point p[3], std::int32_t r)
{
    std::int64_t left = std::numeric_limits<std::int64_t>::max();
    std::int64_t right = std::numeric_limits<std::int64_t>::min();
    for (int k = 0; k < 3; ++k) {
        const Point a = p[k], b = p[(k + 1) % 3];
        if (a.y == b.y) {
            continue;
        }
        const std::int32_t low = std::min(a.y, b.y), high = std::max(a.y, b.y);
        for (const std::int32_t y : {r, r + 1}) {
            if (y < low || y > high) {
                continue;
            }
            std::int64_t num = std::int64_t{b.x - a.x} * (y - a.y), den = b.y - a.y;
            if (den < 0) {
                num = -num;
                den = -den;
            }
            left = std::min(left, a.x + floorDivide(num, den));
            right = std::max(right, a.x + ceilDivide(num, den));
        }
    }
    return {left, right}; // cells left .. right - 1
}

} // namespace

std::uint64_t RankedBits::rank(std::uint64_t i) const
{
    const std::uint32_t below = bits[i >> 5] & ((std::uint32_t{1} << (i & 31)) - 1);
    return before[i >> 5] + static_cast<std::uint64_t>(std::popcount(below));
}

std::uint64_t RankedBits::next(std::uint64_t from, std::uint64_t to) const
{
    while (from < to) {
        const std::uint32_t word = bits[from >> 5] >> (from & 31);
        if (word != 0) {
            return std::min(to, from + static_cast<std::uint64_t>(std::countr_zero(word)));
        }
        from = (from | 31) + 1;
    }
    return to;
}

LandCells findLandCells(const float* heights, std::int32_t width, std::int32_t height,
                        std::optional<float> noData, unsigned threads)
{
    const auto w = static_cast<std::size_t>(width);
    const std::size_t cellsPerRow = w - 1;
    LandCells cells;
    cells.width = width;
    cells.height = height;
    cells.land = makeBits(cellsPerRow * static_cast<std::size_t>(height - 1));
    cells.shore = makeBits(w * static_cast<std::size_t>(height));
    // Byte loops that vectorise, in bands of sample rows on the threads. A
    // band sets its bits a word at a time; neighbouring bands may share a
    // word, hence the atomic or. Counts are summed in band order.
    const float missing = noData.value_or(std::numeric_limits<float>::quiet_NaN());
    const auto dataRow = [&](std::int32_t i, std::uint8_t* out) {
        const float* row = heights + static_cast<std::size_t>(i) * w;
        for (std::size_t j = 0; j < w; ++j) {
            std::uint32_t bits;
            std::memcpy(&bits, row + j, sizeof bits);
            out[j] = static_cast<std::uint8_t>(((bits & 0x7F800000u) != 0x7F800000u) &
                                               (row[j] != missing));
        }
    };
    const auto cellRow = [&](const std::uint8_t* north, const std::uint8_t* south,
                             std::uint8_t* out) {
        for (std::size_t c = 0; c < cellsPerRow; ++c) {
            out[c] = north[c] & north[c + 1] & south[c] & south[c + 1];
        }
    };
    const auto orBits = [](RankedBits& set, std::uint64_t first, const std::uint8_t* flags,
                           std::size_t count) {
        for (std::uint64_t word = first >> 5; word <= (first + count - 1) >> 5; ++word) {
            std::uint32_t bits = 0;
            for (std::uint32_t b = 0; b < 32; ++b) {
                const std::uint64_t at = word * 32 + b;
                if (at >= first && at < first + count) {
                    bits |= std::uint32_t{flags[at - first]} << b;
                }
            }
            if (bits != 0) {
                std::atomic_ref<std::uint32_t>(set.bits[word])
                    .fetch_or(bits, std::memory_order_relaxed);
            }
        }
    };
    constexpr std::int32_t kBandRows = 64;
    const auto bandCount =
        static_cast<std::size_t>((std::int64_t{height} + kBandRows - 1) / kBandRows);
    std::vector<std::uint64_t> landCounts(bandCount, 0), leftOut(bandCount, 0);
    forEachPiece(bandCount, threads, [&](std::size_t band) {
        const std::int32_t first = static_cast<std::int32_t>(band) * kBandRows;
        const auto end = static_cast<std::int32_t>(
            std::min<std::int64_t>(height, std::int64_t{first} + kBandRows));
        // Data of sample rows i - 1, i, i + 1; the cells between i - 1 and i
        // (above) and between i and i + 1 (below); a shore flag per sample.
        std::vector<std::uint8_t> upper(w, 0), here(w, 0), lower(w, 0);
        std::vector<std::uint8_t> above(cellsPerRow, 0), below(cellsPerRow, 0), shore(w, 0);
        dataRow(first, here.data());
        if (first > 0) {
            dataRow(first - 1, upper.data());
            cellRow(upper.data(), here.data(), above.data());
        }
        for (std::int32_t i = first; i < end; ++i) {
            const bool hasAbove = i > 0, hasBelow = i + 1 < height;
            if (hasBelow) {
                dataRow(i + 1, lower.data());
                cellRow(here.data(), lower.data(), below.data());
                // Cell row r lies between sample rows height - 2 - r and height - 1 - r.
                const auto r = static_cast<std::uint64_t>(height - 2 - i);
                std::uint64_t count = 0;
                for (std::size_t c = 0; c < cellsPerRow; ++c) {
                    count += below[c];
                }
                landCounts[band] += count;
                orBits(cells.land, r * cellsPerRow, below.data(), cellsPerRow);
            }
            std::uint64_t alone = 0;
            for (std::size_t x = 0; x < w; ++x) {
                const bool west = x > 0, east = x < cellsPerRow;
                const int land =
                    (hasAbove && west ? above[x - 1] : 0) + (hasAbove && east ? above[x] : 0) +
                    (hasBelow && west ? below[x - 1] : 0) + (hasBelow && east ? below[x] : 0);
                const int around = (int{hasAbove} + int{hasBelow}) * (int{west} + int{east});
                shore[x] = static_cast<std::uint8_t>(land > 0 && land < around);
                alone += static_cast<std::uint64_t>(land == 0 && here[x]);
            }
            leftOut[band] += alone;
            orBits(cells.shore, static_cast<std::uint64_t>(i) * w, shore.data(), w);
            std::swap(upper, here);
            std::swap(here, lower);
            std::swap(above, below);
        }
    });
    for (std::size_t band = 0; band < bandCount; ++band) {
        cells.landCount += landCounts[band];
        cells.leftOut += leftOut[band];
    }
    finishRanks(cells.land);
    finishRanks(cells.shore);
    return cells;
}

Cover classify(const LandCells& cells, const Point p[3])
{
    const std::int32_t minY = std::min({p[0].y, p[1].y, p[2].y});
    const std::int32_t maxY = std::max({p[0].y, p[1].y, p[2].y});
    const auto cellsPerRow = static_cast<std::uint64_t>(cells.width - 1);
    bool land = false, water = false;
    for (std::int32_t r = minY; r < maxY && !(land && water); ++r) {
        const auto [left, right] = cellsOfRow(p, r);
        const std::uint64_t base = static_cast<std::uint64_t>(r) * cellsPerRow;
        const std::uint64_t found = cells.land.rank(base + static_cast<std::uint64_t>(right)) -
                                    cells.land.rank(base + static_cast<std::uint64_t>(left));
        land |= found > 0;
        water |= found < static_cast<std::uint64_t>(right - left);
    }
    return land && water ? Cover::mixed : land ? Cover::land : Cover::none;
}

std::uint32_t splittingSample(const LandCells& cells, const Point p[3],
                              const std::uint32_t corner[3], const TileFrame* inside)
{
    std::int32_t minX = std::min({p[0].x, p[1].x, p[2].x});
    std::int32_t maxX = std::max({p[0].x, p[1].x, p[2].x});
    std::int32_t minY = std::min({p[0].y, p[1].y, p[2].y});
    std::int32_t maxY = std::max({p[0].y, p[1].y, p[2].y});
    if (inside != nullptr) {
        minX = std::max(minX, inside->low.x + 1);
        maxX = std::min(maxX, inside->high.x - 1);
        minY = std::max(minY, inside->low.y + 1);
        maxY = std::min(maxY, inside->high.y - 1);
        if (minX > maxX || minY > maxY) {
            return kNoSample;
        }
    }
    const auto isCorner = [&](std::uint64_t s) {
        return s == corner[0] || s == corner[1] || s == corner[2];
    };
    const auto w = static_cast<std::uint64_t>(cells.width);
    const std::int32_t middle = minY + (maxY - minY) / 2;
    std::uint32_t any = kNoSample;
    // Rows from the middle outwards: middle, middle + 1, middle - 1, ...
    for (std::int32_t k = 0; k <= 2 * (maxY - minY); ++k) {
        const std::int32_t y = middle + (k % 2 == 1 ? (k + 1) / 2 : -(k / 2));
        if (y < minY || y > maxY) {
            continue;
        }
        const ScanScratch::Span span = rowSpan(p, y, minX, maxX);
        if (span.left > span.right) {
            continue;
        }
        const std::uint64_t base = static_cast<std::uint64_t>(cells.height - 1 - y) * w;
        const std::uint64_t from = base + static_cast<std::uint64_t>(span.left);
        const std::uint64_t to = base + static_cast<std::uint64_t>(span.right) + 1;
        const std::uint64_t centre = base + static_cast<std::uint64_t>(span.left + span.right) / 2;
        for (const std::uint64_t start : {centre, from}) {
            for (std::uint64_t s = cells.shore.next(start, to); s < to;
                 s = cells.shore.next(s + 1, to)) {
                if (!isCorner(s)) {
                    return static_cast<std::uint32_t>(s);
                }
            }
        }
        for (std::uint64_t s = centre; any == kNoSample && s < to; ++s) {
            if (!isCorner(s)) {
                any = static_cast<std::uint32_t>(s);
            }
        }
        for (std::uint64_t s = from; any == kNoSample && s < centre; ++s) {
            if (!isCorner(s)) {
                any = static_cast<std::uint32_t>(s);
            }
        }
    }
    return any;
}

void touchedCells(const LandCells& cells, const Point p[3], std::vector<Point>& out)
{
    out.clear();
    const std::int32_t minY = std::min({p[0].y, p[1].y, p[2].y});
    const std::int32_t maxY = std::max({p[0].y, p[1].y, p[2].y});
    for (std::int32_t r = minY; r < maxY; ++r) {
        const auto [left, right] = cellsOfRow(p, r);
        for (std::int64_t c = std::max<std::int64_t>(left, 0);
             c < std::min<std::int64_t>(right, cells.width - 1); ++c) {
            out.push_back({static_cast<std::int32_t>(c), r});
        }
    }
}

} // namespace heightmap
