#include "meshing/triangulation.h"

namespace heightmap {

std::uint32_t Triangulation::locate(std::uint32_t t, Point q) const
{
    for (;;) {
        std::uint32_t across = kNoSample;
        for (std::uint32_t k = 0; k < 3 && across == kNoSample; ++k) {
            const std::uint32_t e = 3 * t + k;
            if (orientation(points[corners[e]], points[corners[nextEdge(e)]], q) < 0) {
                across = twins[e];
            }
        }
        if (across == kNoSample) {
            return t;
        }
        t = across / 3;
    }
}

void Triangulation::legalize(std::uint32_t first, std::vector<std::uint32_t>& touched)
{
    stack.push_back(first);
    while (!stack.empty()) {
        const std::uint32_t a = stack.back();
        stack.pop_back();
        const std::uint32_t b = twins[a];
        if (b == kNoSample) {
            continue;
        }
        // a runs pr -> pl in triangle (pr, pl, p0), b runs pl -> pr in (pl, pr, p1).
        const std::uint32_t al = nextEdge(a), ar = previousEdge(a);
        const std::uint32_t br = nextEdge(b), bl = previousEdge(b);
        const std::uint32_t p0 = corners[ar], pr = corners[a], pl = corners[al];
        const std::uint32_t p1 = corners[bl];
        if (!inCircle(points[p0], points[pr], points[pl], points[p1])) {
            continue;
        }
        flip(a, b);
        touched.push_back(a / 3);
        touched.push_back(b / 3);
        stack.push_back(a);
        stack.push_back(br);
    }
}

void Triangulation::insert(std::uint32_t t, std::uint32_t sample, Point at,
                           std::vector<std::uint32_t>& touched)
{
    const std::uint32_t v = addVertex(sample, at);
    const std::uint32_t e0 = 3 * t;
    std::uint32_t onEdge = kNoSample;
    for (std::uint32_t k = 0; k < 3; ++k) {
        if (orientation(points[corners[e0 + k]], points[corners[e0 + (k + 1) % 3]], at) == 0) {
            onEdge = e0 + k;
        }
    }
    if (onEdge == kNoSample) {
        // (a, b, c) becomes (a, b, v), (b, c, v) and (c, a, v).
        const std::uint32_t a = corners[e0], b = corners[e0 + 1], c = corners[e0 + 2];
        const std::uint32_t outerBc = twins[e0 + 1], outerCa = twins[e0 + 2];
        const std::uint32_t t1 = addTriangle(b, c, v);
        const std::uint32_t t2 = addTriangle(c, a, v);
        setTriangle(t, a, b, v);
        link(3 * t1, outerBc);
        link(3 * t2, outerCa);
        link(e0 + 1, 3 * t1 + 2);
        link(3 * t1 + 1, 3 * t2 + 2);
        link(3 * t2 + 1, e0 + 2);
        touched.insert(touched.end(), {t, t1, t2});
        legalize(e0, touched);
        legalize(3 * t1, touched);
        legalize(3 * t2, touched);
        return;
    }
    // v splits edge a -> b of (a, b, c) and, across it, b -> a of (b, a, d):
    // (a, v, c) keeps t and (v, b, c) is new.
    const std::uint32_t ab = onEdge, bc = nextEdge(ab), ca = previousEdge(ab);
    const std::uint32_t b = corners[bc], c = corners[ca];
    const std::uint32_t outerBc = twins[bc];
    const std::uint32_t ba = twins[ab];
    const std::uint32_t t1 = addTriangle(v, b, c);
    corners[bc] = v;
    link(3 * t1 + 1, outerBc);
    link(bc, 3 * t1 + 2);
    touched.insert(touched.end(), {t, t1});
    if (ba == kNoSample) {
        legalize(ca, touched);
        legalize(3 * t1 + 1, touched);
        return;
    }
    // (b, a, d) becomes (v, a, d), and (b, v, d) is new.
    const std::uint32_t ad = nextEdge(ba), db = previousEdge(ba);
    const std::uint32_t d = corners[db];
    const std::uint32_t u = ba / 3;
    const std::uint32_t outerDb = twins[db];
    const std::uint32_t t3 = addTriangle(b, v, d);
    corners[ba] = v;
    link(3 * t3 + 2, outerDb);
    link(db, 3 * t3 + 1);
    link(ab, ba);
    link(3 * t1, 3 * t3);
    touched.insert(touched.end(), {u, t3});
    legalize(ca, touched);
    legalize(3 * t1 + 1, touched);
    legalize(ad, touched);
    legalize(3 * t3 + 2, touched);
}

void Triangulation::clear()
{
    samples.clear();
    points.clear();
    corners.clear();
    twins.clear();
    freed.clear();
}

} // namespace heightmap
