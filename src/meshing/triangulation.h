#pragma once
// A triangulation of sample points in flat arrays, as delaunator lays them
// out: per triangle three corners and three twin half-edges, half-edge 3t + k
// running from corner k to corner k + 1. Insertion keeps it Delaunay by
// flips. Private to the export library; knows nothing of heights.

#include "meshing/triangle_deviation.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace heightmap {

inline std::uint32_t nextEdge(std::uint32_t e)
{
    return e % 3 == 2 ? e - 2 : e + 1;
}

inline std::uint32_t previousEdge(std::uint32_t e)
{
    return e % 3 == 0 ? e + 2 : e - 1;
}

// Rescans each triangle that insertions left in `touched` once (the flips
// touch some twice), in index order, so that the rescans' order is the
// mesh's and not the flips'; `touched` is emptied.
template <typename Rescan> void rescanTouched(std::vector<std::uint32_t>& touched, Rescan rescan)
{
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const std::uint32_t t : touched) {
        rescan(t);
    }
    touched.clear();
}

struct Triangulation {
    std::vector<std::uint32_t> samples; // per vertex
    std::vector<Point> points;          // per vertex
    std::vector<std::uint32_t>
        corners; // per half-edge: the vertex it starts at, kNoSample once freed
    std::vector<std::uint32_t> twins; // per half-edge: the opposite one, or kNoSample
    std::vector<std::uint32_t> freed; // triangles a removal left empty
    std::vector<std::uint32_t> stack; // insertion's scratch

    std::uint32_t triangleCount() const { return static_cast<std::uint32_t>(corners.size() / 3); }
    std::uint32_t vertexCount() const { return static_cast<std::uint32_t>(samples.size()); }

    std::uint32_t addVertex(std::uint32_t sample, Point at);
    // Unlinked. Throws std::bad_alloc when half-edges run out of 32 bits.
    std::uint32_t addTriangle(std::uint32_t a, std::uint32_t b, std::uint32_t c);
    void setTriangle(std::uint32_t t, std::uint32_t a, std::uint32_t b, std::uint32_t c);
    // Its slot stays, empty.
    void freeTriangle(std::uint32_t t);
    void link(std::uint32_t e, std::uint32_t twin);
    // Turns the edge between the triangles of twin half-edges a and b into
    // the other diagonal of their quadrilateral; a and b stay on it.
    void flip(std::uint32_t a, std::uint32_t b);
    // The triangle that holds q, inside or on it, walking from t. Ends on a
    // Delaunay triangulation.
    std::uint32_t locate(std::uint32_t t, Point q) const;
    // Inserts a vertex into triangle t, which holds it inside or on an edge,
    // and flips until Delaunay again. Every triangle made or changed is
    // appended to touched.
    void insert(std::uint32_t t, std::uint32_t sample, Point at,
                std::vector<std::uint32_t>& touched);
    void clear();

  private:
    void legalize(std::uint32_t first, std::vector<std::uint32_t>& touched);
};

inline std::uint32_t Triangulation::addVertex(std::uint32_t sample, Point at)
{
    samples.push_back(sample);
    points.push_back(at);
    return static_cast<std::uint32_t>(samples.size() - 1);
}

inline std::uint32_t Triangulation::addTriangle(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    // Long before 32 bits run out, so has the memory of any machine this is
    // meant for.
    if (triangleCount() >= kNoSample / 3 - 1) {
        throw std::bad_alloc();
    }
    const std::uint32_t t = triangleCount();
    corners.insert(corners.end(), {a, b, c});
    twins.insert(twins.end(), {kNoSample, kNoSample, kNoSample});
    return t;
}

inline void Triangulation::setTriangle(std::uint32_t t, std::uint32_t a, std::uint32_t b,
                                       std::uint32_t c)
{
    corners[3 * t] = a;
    corners[3 * t + 1] = b;
    corners[3 * t + 2] = c;
}

inline void Triangulation::freeTriangle(std::uint32_t t)
{
    setTriangle(t, kNoSample, kNoSample, kNoSample);
    twins[3 * t] = twins[3 * t + 1] = twins[3 * t + 2] = kNoSample;
    freed.push_back(t);
}

inline void Triangulation::link(std::uint32_t e, std::uint32_t twin)
{
    twins[e] = twin;
    if (twin != kNoSample) {
        twins[twin] = e;
    }
}

inline void Triangulation::flip(std::uint32_t a, std::uint32_t b)
{
    const std::uint32_t ar = previousEdge(a), bl = previousEdge(b);
    const std::uint32_t p0 = corners[ar], p1 = corners[bl];
    corners[a] = p1;
    corners[b] = p0;
    const std::uint32_t outerBl = twins[bl], outerAr = twins[ar];
    link(a, outerBl);
    link(b, outerAr);
    link(ar, bl);
}

} // namespace heightmap
