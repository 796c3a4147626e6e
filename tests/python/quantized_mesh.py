"""A small reader of quantized-mesh-1.0 tiles (Cesium `.terrain` files), written
from the format's published description, independent of the tiler's writer:
so that the tests read the tiles as a viewer does. Gzip members are unpacked
first. And the WGS84 geometry the tests check the headers against, as
CesiumJS computes it."""
import gzip
import json
import struct
from dataclasses import dataclass

import numpy as np

MAX = 32767
# WGS84 as CesiumJS defines it.
A = 6378137.0
B = 6356752.3142451793
OCT_VERTEX_NORMALS = 1
WATER_MASK = 2
METADATA = 4


@dataclass
class Tile:
    centre: np.ndarray          # ECEF
    minimum_height: float       # the header's floats, as doubles
    maximum_height: float
    sphere_centre: np.ndarray
    sphere_radius: float
    occlusion_point: np.ndarray  # in the ellipsoid-scaled space
    u: np.ndarray               # int64, 0 .. MAX
    v: np.ndarray
    height: np.ndarray
    triangles: np.ndarray       # (n, 3) int64
    west: np.ndarray            # the edge lists, indices as stored
    south: np.ndarray
    east: np.ndarray
    north: np.ndarray
    normals: np.ndarray = None  # (count, 2) uint8, the octahedral bytes
    extensions: tuple = ()      # the ids, in file order
    water_mask: np.ndarray = None  # uint8: (1,) for a tile all land or all water, else (256, 256)
    metadata: dict = None       # the metadata extension's JSON

    def heights(self):
        """Metres, as a viewer scales them."""
        low, high = self.minimum_height, self.maximum_height
        return low + self.height / MAX * (high - low)

    def decoded_normals(self):
        return oct_decode(self.normals)


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        size = struct.calcsize("<" + fmt)
        if self.at + size > len(self.data):
            raise ValueError("tile cut short at byte %d" % self.at)
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += size
        return values if len(values) > 1 else values[0]

    def array(self, fmt, count):
        size = np.dtype("<" + fmt).itemsize * count
        if self.at + size > len(self.data):
            raise ValueError("tile cut short at byte %d" % self.at)
        array = np.frombuffer(self.data, dtype="<" + fmt, count=count, offset=self.at)
        self.at += size
        return array.astype(np.int64)

    def align(self, size):
        self.at = (self.at + size - 1) // size * size


def unpack(data):
    """The tile's bytes, a gzip member unpacked."""
    return gzip.decompress(data) if data[:2] == b"\x1f\x8b" else data


def zigzag_deltas(values):
    decoded = (values >> 1) ^ -(values & 1)
    return np.cumsum(decoded)


def high_water_mark(codes):
    """Each code is the highest index so far minus the index, and a code of 0
    brings in the next new index: so the highest before a code is the count
    of zeros before it."""
    new = codes == 0
    return np.cumsum(new) - new - codes


def decode(data):
    r = Reader(unpack(data))
    centre = np.array(r.take("3d"))
    minimum, maximum = r.take("2f")
    sphere = r.take("4d")
    occlusion = np.array(r.take("3d"))
    count = r.take("I")
    u = zigzag_deltas(r.array("H", count))
    v = zigzag_deltas(r.array("H", count))
    h = zigzag_deltas(r.array("H", count))
    wide = count > 65536
    index = "I" if wide else "H"
    r.align(4 if wide else 2)
    triangle_count = r.take("I")
    corners = high_water_mark(r.array(index, 3 * triangle_count))
    edges = [r.array(index, r.take("I")) for _ in range(4)]
    normals = water_mask = metadata = None
    extensions = []
    while r.at < len(r.data):
        ident, length = r.take("B"), r.take("I")
        payload = r.data[r.at:r.at + length]
        if len(payload) != length:
            raise ValueError("extension %d cut short" % ident)
        r.at += length
        extensions.append(ident)
        if ident == OCT_VERTEX_NORMALS:
            if length != 2 * count:
                raise ValueError("octvertexnormals of %d bytes for %d vertices" % (length, count))
            normals = np.frombuffer(payload, dtype=np.uint8).reshape(count, 2)
        elif ident == WATER_MASK:
            if length not in (1, 256 * 256):
                raise ValueError("watermask of %d bytes" % length)
            water_mask = np.frombuffer(payload, dtype=np.uint8).reshape((1,) if length == 1 else (256, 256))
        elif ident == METADATA:
            (json_length,) = struct.unpack_from("<I", payload)
            if json_length + 4 != length:
                raise ValueError("metadata of %d bytes holds %d of JSON" % (length, json_length))
            metadata = json.loads(payload[4:].decode("utf-8"))
    return Tile(centre, float(minimum), float(maximum), np.array(sphere[:3]), sphere[3], occlusion,
                u, v, h, corners.reshape(-1, 3), *edges, normals=normals, extensions=tuple(extensions),
                water_mask=water_mask, metadata=metadata)


def read(path):
    with open(path, "rb") as f:
        return decode(f.read())


def height_at(tile, u, v):
    """The height a viewer interpolates at (u, v), each 0 .. 1 west to east
    and south to north: the triangle holding the point, its corners' heights
    by barycentric weights (the first triangle where the point is on an
    edge). None where no triangle holds it."""
    heights = tile.heights()
    pu, pv = tile.u / MAX, tile.v / MAX
    for a, b, c in tile.triangles:
        d = (pv[b] - pv[c]) * (pu[a] - pu[c]) + (pu[c] - pu[b]) * (pv[a] - pv[c])
        wa = ((pv[b] - pv[c]) * (u - pu[c]) + (pu[c] - pu[b]) * (v - pv[c])) / d
        wb = ((pv[c] - pv[a]) * (u - pu[c]) + (pu[a] - pu[c]) * (v - pv[c])) / d
        wc = 1.0 - wa - wb
        if min(wa, wb, wc) >= -1e-12:
            return wa * heights[a] + wb * heights[b] + wc * heights[c]
    return None


def oct_decode(pairs):
    """AttributeCompression.octDecode: bytes to unit vectors."""
    xy = np.clip(pairs.astype(np.float64), 0, 255) / 255 * 2 - 1
    x, y = xy[:, 0].copy(), xy[:, 1].copy()
    z = 1 - (np.abs(x) + np.abs(y))
    folded = z < 0
    fx = (1 - np.abs(y)) * np.where(x < 0, -1.0, 1.0)
    fy = (1 - np.abs(x)) * np.where(y < 0, -1.0, 1.0)
    x = np.where(folded, fx, x)
    y = np.where(folded, fy, y)
    n = np.stack([x, y, z], axis=1)
    return n / np.linalg.norm(n, axis=1)[:, None]


def geodetic_to_ecef(lon, lat, height):
    """Degrees and metres above the ellipsoid to ECEF metres, arrays."""
    lam, phi = np.radians(lon), np.radians(lat)
    cos_phi, sin_phi = np.cos(phi), np.sin(phi)
    root = np.sqrt(A * A * cos_phi * cos_phi + B * B * sin_phi * sin_phi)
    horizontal = (A * A / root + height) * cos_phi
    return np.stack([horizontal * np.cos(lam), horizontal * np.sin(lam),
                     (B * B / root + height) * sin_phi], axis=-1)


def surface_normal(lon, lat):
    lam, phi = np.radians(lon), np.radians(lat)
    return np.stack([np.cos(phi) * np.cos(lam), np.cos(phi) * np.sin(lam), np.sin(phi)], axis=-1)


def occluding_radii(minimum_height):
    """The ellipsoid CesiumJS culls a tile against: shrunk by the tile's
    minimum height when that is below it."""
    if minimum_height < 0 and B > -minimum_height:
        return np.array([A + minimum_height, A + minimum_height, B + minimum_height])
    return np.array([A, A, B])


def occlusion_magnitudes(points, direction, radii):
    """EllipsoidalOccluder's magnitude for each ECEF point: how far along the
    scaled-space unit direction the occlusion point must lie for the point to
    be on its horizon; negative (or infinite) where none can. A point within
    rounding of the ellipsoid counts as on it: there the square root of
    CesiumJS's formula turns the last bit of the squared length into 1e-8 of
    the result."""
    scaled = points * (1.0 / radii)
    squared = np.sum(scaled * scaled, axis=1)
    magnitude = np.sqrt(squared)
    unit = scaled / magnitude[:, None]
    squared = np.where(squared < 1.0 + 1e-12, 1.0, squared)
    magnitude = np.maximum(1.0, magnitude)
    cos_alpha = unit @ direction
    sin_alpha = np.linalg.norm(np.cross(unit, direction), axis=1)
    cos_beta = 1.0 / magnitude
    sin_beta = np.sqrt(squared - 1.0) * cos_beta
    with np.errstate(divide="ignore"):
        return 1.0 / (cos_alpha * cos_beta - sin_alpha * sin_beta)
