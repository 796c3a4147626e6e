#include "meshing/star_triangulation.h"

#include <algorithm>
#include <array>
#include <limits>

namespace heightmap {

bool retriangulateStar(MeasuredMesh& mesh, const MeshBound& bound, const Star& star,
                       std::uint32_t v, std::vector<std::uint32_t>& vertexEdge)
{
    Triangulation& tri = mesh.tri;
    constexpr std::uint32_t N = kMaxRemovalRing;
    const auto m = static_cast<std::uint32_t>(star.ring.size());
    const auto count = static_cast<std::uint32_t>(star.edges.size());
    if (m < 3) {
        return false;
    }
    std::array<Point, N> p;
    for (std::uint32_t k = 0; k < m; ++k) {
        p[k] = tri.points[star.ring[k]];
    }
    std::int64_t twiceArea = 0;
    for (std::uint32_t k = 0; k + 1 < m; ++k) {
        twiceArea += orientation(tri.points[v], p[k], p[k + 1]);
    }
    if (star.closed) {
        twiceArea += orientation(tri.points[v], p[m - 1], p[0]);
    }
    if (twiceArea > 2 * kMaxRemovalCells) {
        return false;
    }
    const auto left = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return orientation(p[a], p[b], p[c]) > 0;
    };
    const auto leftOn = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return orientation(p[a], p[b], p[c]) >= 0;
    };
    // Whether the chord a -> b runs inside the polygon near a.
    const auto inCone = [&](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t before = a == 0 ? m - 1 : a - 1, after = a + 1 == m ? 0 : a + 1;
        if (leftOn(a, after, before)) {
            return left(a, b, before) && left(b, a, after);
        }
        return !(leftOn(a, b, after) && leftOn(b, a, before));
    };
    const auto touches = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        const std::int64_t o1 = orientation(p[a], p[b], p[c]), o2 = orientation(p[a], p[b], p[d]);
        const std::int64_t o3 = orientation(p[c], p[d], p[a]), o4 = orientation(p[c], p[d], p[b]);
        if (((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) &&
            ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0))) {
            return true;
        }
        const auto on = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z, std::int64_t o) {
            return o == 0 && std::min(p[x].x, p[y].x) <= p[z].x &&
                   p[z].x <= std::max(p[x].x, p[y].x) && std::min(p[x].y, p[y].y) <= p[z].y &&
                   p[z].y <= std::max(p[x].y, p[y].y);
        };
        return on(a, b, c, o1) || on(a, b, d, o2) || on(c, d, a, o3) || on(c, d, b, o4);
    };
    // Some triangle of the new ones holds v: unless one within the bound
    // can, v stays, and nothing need be measured. far[i][j] has bit k when
    // triangle (i, k, j) holds v beyond the bound.
    const std::uint32_t sampleV = tri.samples[v];
    const Point pv = tri.points[v];
    std::array<std::array<std::uint8_t, N>, N> towards; // v on or left of i -> j
    for (std::uint32_t i = 0; i < m; ++i) {
        for (std::uint32_t j = 0; j < m; ++j) {
            towards[i][j] = i != j && orientation(p[i], p[j], pv) >= 0;
        }
    }
    std::array<std::array<std::uint16_t, N>, N> far{};
    bool holdable = false;
    for (std::uint32_t i = 0; i < m; ++i) {
        for (std::uint32_t k = i + 1; k < m; ++k) {
            for (std::uint32_t j = k + 1; j < m; ++j) {
                if (!towards[i][k] || !towards[k][j] || !towards[j][i] || !left(i, k, j)) {
                    continue;
                }
                if (bound.deviationAt(tri, sampleV, star.ring[i], star.ring[k], star.ring[j]) <=
                    bound.maxError) {
                    holdable = true;
                } else {
                    far[i][j] = static_cast<std::uint16_t>(far[i][j] | (1u << k));
                }
            }
        }
    }
    if (!holdable) {
        return false;
    }

    // Every chord of a convex polygon lies inside it; others are checked
    // against the polygon's edges when the search first needs them.
    bool convex = true;
    for (std::uint32_t a = 0; a < m && convex; ++a) {
        convex = left(a == 0 ? m - 1 : a - 1, a, a + 1 == m ? 0 : a + 1);
    }
    const auto inside = [&](std::uint32_t a, std::uint32_t b) {
        if (convex) {
            return true;
        }
        if (!inCone(a, b) || !inCone(b, a)) {
            return false;
        }
        for (std::uint32_t c = 0; c < m; ++c) {
            const std::uint32_t d = c + 1 == m ? 0 : c + 1;
            if (c != a && c != b && d != a && d != b && touches(a, b, c, d)) {
                return false;
            }
        }
        return true;
    };
    const double inf = std::numeric_limits<double>::infinity();
    std::array<std::array<double, N>, N> best;
    std::array<std::array<std::uint8_t, N>, N> split;
    std::array<std::array<double, N>, N> splitError;
    std::array<std::array<std::uint32_t, N>, N> splitWorst;
    for (std::uint32_t length = 1; length < m; ++length) {
        for (std::uint32_t i = 0; i + length < m; ++i) {
            const std::uint32_t j = i + length;
            best[i][j] = length == 1 ? 0.0 : inf;
            if (length == 1) {
                continue;
            }
            int chord = length == m - 1 ? 1 : -1; // the root's is the polygon's edge
            for (std::uint32_t k = i + 1; k < j; ++k) {
                const double lower = std::max(best[i][k], best[k][j]);
                if (!(lower < best[i][j]) || !left(i, k, j) || ((far[i][j] >> k) & 1)) {
                    continue;
                }
                if (chord < 0) {
                    chord = inside(i, j);
                }
                if (chord == 0) {
                    break;
                }
                const std::uint32_t a = star.ring[i], b = star.ring[k], c = star.ring[j];
                const Deviation d =
                    bound.measure(tri, a, b, c, std::min(bound.maxError, best[i][j]));
                if (d.over || d.error > bound.limitFor(d)) {
                    continue;
                }
                const double e = std::max(lower, d.error);
                if (e < best[i][j]) {
                    best[i][j] = e;
                    split[i][j] = static_cast<std::uint8_t>(k);
                    splitError[i][j] = d.error;
                    splitWorst[i][j] = d.sample;
                }
            }
        }
    }
    if (!(best[0][m - 1] <= bound.maxError)) {
        return false;
    }

    // The new triangles take the star's slots; polygon edge k -> k + 1 keeps
    // the outer twin of the star's triangle k.
    std::array<std::uint32_t, N> outer{}, slots{};
    for (std::uint32_t k = 0; k < count; ++k) {
        outer[k] = tri.twins[nextEdge(star.edges[k])];
        slots[k] = star.edges[k] / 3;
    }
    std::uint32_t used = 0;
    // Emits the triangulation of chord i -> j and returns the half-edge
    // j -> i of its triangle, for the caller to link.
    const auto emit = [&](auto&& self, std::uint32_t i, std::uint32_t j) -> std::uint32_t {
        const std::uint32_t k = split[i][j];
        const std::uint32_t t = slots[used++];
        tri.setTriangle(t, star.ring[i], star.ring[k], star.ring[j]);
        tri.link(3 * t, k == i + 1 ? outer[i] : self(self, i, k));
        tri.link(3 * t + 1, j == k + 1 ? outer[k] : self(self, k, j));
        tri.twins[3 * t + 2] = kNoSample;
        mesh.errors[t] = splitError[i][j];
        mesh.worst[t] = splitWorst[i][j];
        vertexEdge[star.ring[i]] = 3 * t;
        vertexEdge[star.ring[k]] = 3 * t + 1;
        vertexEdge[star.ring[j]] = 3 * t + 2;
        return 3 * t + 2;
    };
    const std::uint32_t root = emit(emit, 0, m - 1);
    tri.link(root, star.closed ? outer[m - 1] : kNoSample);
    for (; used < count; ++used) {
        tri.freeTriangle(slots[used]);
    }
    vertexEdge[v] = kNoSample;
    return true;
}

} // namespace heightmap
