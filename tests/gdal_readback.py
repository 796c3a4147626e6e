#!/usr/bin/env python3
"""Reads what heightmap_to_image writes with GDAL, as GIS tools and terrain
editors do, and compares it with the heights it came from.

    gdal_readback.py HEIGHTMAP_TO_IMAGE GENERATE_HEIGHTMAP [unittest arguments]

Needs GDAL's Python bindings with numpy (Debian: python3-gdal) and gdaldem
(gdal-bin)."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

TOOL = ""
GENERATOR = ""


def write_heightmap(path, heights):
    """heights: a square float32 array, written as the heightmap file format."""
    heights = np.ascontiguousarray(heights, dtype="<f4")
    with open(path, "wb") as out:
        out.write(struct.pack("<i", heights.shape[0]))
        out.write(heights.tobytes())


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def read_heightmap(path):
    data = read_bytes(path)
    n = struct.unpack("<i", data[:4])[0]
    return np.frombuffer(data, dtype="<f4", offset=4).reshape(n, n)


def from_bits(bits):
    return np.array(bits, dtype="<u4").view("<f4")


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=False)


class Messages:
    """Collects every message GDAL gives while open: none is expected."""

    def __enter__(self):
        self.seen = []
        gdal.PushErrorHandler(lambda level, number, text: self.seen.append((level, number, text)))
        return self

    def __exit__(self, *exc):
        gdal.PopErrorHandler()
        return False


class Case(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.dir = self.directory.name

    def tearDown(self):
        self.directory.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def generate(self, n, amplitude):
        path = self.path(f"map_{n}.bin")
        result = run(GENERATOR, str(n), path, str(amplitude))
        self.assertEqual(result.returncode, 0, result.stderr)
        return path

    def convert(self, heightmap, output, *options):
        output = self.path(output)
        result = run(TOOL, heightmap, output, *options)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return output, result.stdout

    def map_file(self, heights, name="map.bin"):
        path = self.path(name)
        write_heightmap(path, heights)
        return path


def special_heights(n):
    """Generated-looking heights with every kind of float a map can hold."""
    rng = np.random.default_rng(n)
    heights = rng.uniform(-50, 80, size=(n, n)).astype("<f4")
    specials = from_bits([
        0x7FC00000,  # quiet NaN
        0x7FC00001,  # quiet NaN with a payload
        0x7F800001,  # signalling NaN
        0xFFC12345,  # negative NaN with a payload
        0x7F800000,  # +inf
        0xFF800000,  # -inf
        0x80000000,  # -0
        0x00000001,  # smallest subnormal
        0x7F7FFFFF,  # largest float
        0xFF7FFFFF,  # lowest float
    ])
    flat = heights.reshape(-1)
    for k, value in enumerate(specials):
        flat[(k * 7919) % flat.size] = value
    return heights


def geokey_directory(path):
    """The GeoKeyDirectory tag's shorts, from the first IFD of a classic
    little-endian TIFF."""
    data = read_bytes(path)
    ifd = struct.unpack_from("<I", data, 4)[0]
    (entries,) = struct.unpack_from("<H", data, ifd)
    for k in range(entries):
        tag, kind, count, value = struct.unpack_from("<HHII", data, ifd + 2 + 12 * k)
        if tag == 34735 and kind == 3:
            return struct.unpack_from(f"<{count}H", data, value)
    return None


class GeoTiff(Case):
    def read_back(self, tif):
        with Messages() as messages:
            dataset = gdal.Open(tif)
            band = dataset.GetRasterBand(1)
            data = band.ReadRaster()
            result = (dataset, band, data)
        self.assertEqual(messages.seen, [], "GDAL had something to say")
        return result

    def test_heights_come_back_bit_for_bit(self):
        for n in (2, 3, 255, 256, 257, 300, 600):
            heights = special_heights(n)
            tif, report = self.convert(self.map_file(heights), "map.tif")
            self.assertIn(f"({n}x{n}, 32-bit float GeoTIFF)", report)
            dataset, band, data = self.read_back(tif)
            self.assertEqual((dataset.RasterXSize, dataset.RasterYSize, dataset.RasterCount), (n, n, 1))
            self.assertEqual(band.DataType, gdal.GDT_Float32)
            self.assertEqual(data, heights.tobytes(), f"size {n}")

    def test_generated_map_comes_back_exactly(self):
        heightmap = self.generate(1000, 20)
        tif, _ = self.convert(heightmap, "map.tiff")
        _, _, data = self.read_back(tif)
        self.assertEqual(data, read_bytes(heightmap)[4:])

    def test_layout_and_georeferencing(self):
        for n in (2, 256, 513):
            tif, _ = self.convert(self.map_file(special_heights(n)), "map.tif")
            self.assertEqual(read_bytes(tif)[:4], b"II*\x00", "little-endian classic TIFF")
            # No GeoKeys: as GDAL writes a raster with a geotransform and no CRS.
            self.assertIsNone(geokey_directory(tif))
            dataset, band, _ = self.read_back(tif)
            self.assertEqual(dataset.GetGeoTransform(), (-0.5, 1.0, 0.0, n - 0.5, 0.0, -1.0))
            # No raster-type key: GeoTIFF's default, pixel is area, which
            # the unshifted geotransform shows.
            self.assertIsNone(dataset.GetMetadataItem("AREA_OR_POINT"))
            structure = dataset.GetMetadata("IMAGE_STRUCTURE")
            self.assertEqual(structure.get("COMPRESSION"), "DEFLATE")
            self.assertEqual(structure.get("PREDICTOR"), "3")
            self.assertEqual(band.GetBlockSize(), [256, 256], "tiled")
            self.assertIsNone(band.GetNoDataValue())
            self.assertIsNone(dataset.GetSpatialRef())
            # The centre of sample (i, j) is at x = j, y = n - 1 - i.
            x0, dx, _, y0, _, dy = dataset.GetGeoTransform()
            for i, j in ((0, 0), (n - 1, 0), (0, n - 1), (n // 2, n // 3)):
                self.assertEqual((x0 + (j + 0.5) * dx, y0 + (i + 0.5) * dy), (j, n - 1 - i))

    def test_json_info_without_errors(self):
        """A lone raster-type GeoKey made GDAL 3.6 build a CRS without a datum:
        "ERROR 1: PROJ: proj_get_ellipsoid: CRS has no geodetic CRS", and
        gdal.Info raised."""
        tif, _ = self.convert(self.generate(64, 20), "map.tif")
        with Messages() as messages:
            info = gdal.Info(tif, format="json")
        self.assertEqual(messages.seen, [])
        self.assertNotIn("coordinateSystem", info)
        self.assertEqual(info["geoTransform"], [-0.5, 1.0, 0.0, 63.5, 0.0, -1.0])
        result = run("gdalinfo", "-json", tif)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("ERROR", result.stderr + result.stdout)
        self.assertEqual(result.stderr, "")

    def test_gdalinfo_reads_it_without_warnings(self):
        tif, _ = self.convert(self.generate(300, 20), "map.tif")
        result = run("gdalinfo", "-stats", "-checksum", tif)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertNotIn("Warning", result.stdout)
        self.assertIn("Type=Float32", result.stdout)


def interior(image):
    return image[1:-1, 1:-1].astype(int)


class Relief(Case):
    def hillshade(self, tif, *options):
        out = self.path("gdaldem.tif")
        result = run("gdaldem", "hillshade", "-q", "-compute_edges", *options, tif, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        return gdal.Open(out).ReadAsArray()

    def test_agrees_with_gdaldem_within_one_level(self):
        # gdaldem's flat is 181, from 1 + 254 cos; ours 180, from 255 cos.
        heightmap = self.generate(257, 20)
        tif, _ = self.convert(heightmap, "map.tif")
        for z_scale in ("1", "3", "0.25"):
            relief, _ = self.convert(heightmap, "relief.png", "--shade", "--z-scale", z_scale)
            ours = gdal.Open(relief).ReadAsArray()
            theirs = self.hillshade(tif, "-z", z_scale)
            self.assertEqual(ours.shape, theirs.shape)
            difference = interior(theirs) - interior(ours)
            self.assertLessEqual(np.abs(difference).max(), 1, f"z-scale {z_scale}")
            self.assertGreater(np.ptp(interior(ours)), 40, "a relief with contrast")
            # The light from elsewhere is told apart: the comparison has teeth.
            wrong = self.hillshade(tif, "-z", z_scale, "-az", "135")
            self.assertGreater(np.abs(interior(wrong) - interior(ours)).max(), 50)


def encode(component):
    scaled = (component * 0.5 + 0.5) * 255.0
    whole = np.trunc(scaled)
    return (whole + (scaled - whole >= 0.5)).astype(np.uint8)


def expected_normal_map(heights, z_scale, directx):
    """Horn's 3 x 3 slopes, border repeated, non-finite neighbours taken as the
    centre; a non-finite sample is flat."""
    n = heights.shape[0]
    centre = heights.astype(np.float64)
    padded = np.pad(heights, 1, mode="edge").astype(np.float64)
    finite = np.isfinite(centre)

    def z(di, dj):  # di: rows southwards, dj: columns eastwards
        value = padded[1 + di:1 + di + n, 1 + dj:1 + dj + n]
        return np.where(np.isfinite(value), value, centre) * z_scale

    with np.errstate(invalid="ignore"):
        towards_east = ((z(-1, 1) + 2 * z(0, 1) + z(1, 1)) - (z(-1, -1) + 2 * z(0, -1) + z(1, -1))) / 8.0
        towards_south = ((z(1, -1) + 2 * z(1, 0) + z(1, 1)) - (z(-1, -1) + 2 * z(-1, 0) + z(-1, 1))) / 8.0
        x = -towards_east
        y = towards_south  # the normal leans north where the ground rises southwards
        length = np.sqrt(1.0 + x * x + y * y)
        normal = np.stack([x / length, y / length, 1.0 / length], axis=-1)
    normal[~finite] = (0.0, 0.0, 1.0)
    if directx:
        normal[..., 1] = -normal[..., 1]
    return encode(normal)


class NormalMap(Case):
    def test_matches_an_independent_evaluation(self):
        heights = read_heightmap(self.generate(201, 20)).copy()
        heights[0, 5] = np.nan
        heights[100, 100] = np.inf
        heights[200, 200] = -np.inf
        heights[57, 0] = np.nan
        heightmap = self.map_file(heights, "holes.bin")
        for z_scale in ("1", "2.5", "0.1"):
            for directx in (False, True):
                options = ["--normals", "--z-scale", z_scale] + (["--directx"] if directx else [])
                png, report = self.convert(heightmap, "normals.png", *options)
                self.assertIn("normal map, DirectX" if directx else "normal map, OpenGL", report)
                dataset = gdal.Open(png)
                self.assertEqual(dataset.RasterCount, 3)
                self.assertEqual(dataset.GetRasterBand(1).DataType, gdal.GDT_Byte)
                ours = np.moveaxis(dataset.ReadAsArray(), 0, -1)
                expected = expected_normal_map(heights, float(z_scale), directx)
                mismatches = np.argwhere(ours != expected)
                self.assertEqual(len(mismatches), 0,
                                 f"z-scale {z_scale}, DirectX {directx}: first at {mismatches[:3]}")

    def test_directx_flips_green_only(self):
        heightmap = self.generate(64, 20)
        opengl = gdal.Open(self.convert(heightmap, "gl.png", "--normals")[0]).ReadAsArray()
        directx = gdal.Open(self.convert(heightmap, "dx.png", "--normals", "--directx")[0]).ReadAsArray()
        self.assertTrue((opengl[0] == directx[0]).all() and (opengl[2] == directx[2]).all())
        # round(255 (1 - g) / 2) and round(255 (1 + g) / 2) add up to 255 or,
        # on a tie, 256.
        sums = opengl[1].astype(int) + directx[1].astype(int)
        self.assertTrue(((sums == 255) | (sums == 256)).all())


def levels_of(heights):
    """heightLevel: the finite range onto 0 to 65535, rounded half away from zero."""
    finite = np.isfinite(heights)
    low = float(heights[finite].min())
    high = float(heights[finite].max())
    with np.errstate(invalid="ignore"):
        scaled = np.clip((heights.astype(np.float64) - low) / (high - low) * 65535.0, 0.0, 65535.0)
    whole = np.trunc(np.nan_to_num(scaled))
    levels = (whole + (np.nan_to_num(scaled) - whole >= 0.5)).astype(np.uint16)
    levels[~finite] = 0
    return levels, low, high


class Levels(Case):
    def test_png_and_raw_hold_the_same_levels(self):
        heights = read_heightmap(self.generate(257, 20)).copy()
        heights[3, 4] = np.nan
        heightmap = self.map_file(heights)
        png, _ = self.convert(heightmap, "map.png")
        dataset = gdal.Open(png)
        self.assertEqual(dataset.GetRasterBand(1).DataType, gdal.GDT_UInt16)
        from_png = dataset.ReadAsArray()
        expected, low, high = levels_of(heights)
        self.assertTrue((from_png == expected).all())
        self.assertEqual(float(np.float32(dataset.GetMetadataItem("min_height"))), low)
        self.assertEqual(float(np.float32(dataset.GetMetadataItem("max_height"))), high)
        for name in ("map.r16", "map.raw"):
            raw, _ = self.convert(heightmap, name)
            data = read_bytes(raw)
            self.assertEqual(len(data), 2 * 257 * 257)
            self.assertTrue((np.frombuffer(data, dtype="<u2").reshape(257, 257) == from_png).all())

    def example(self, n):
        heights = read_heightmap(self.generate(n, 20))
        levels, low, high = levels_of(heights)
        # Half a level, and float32 rounding of the heights themselves.
        half_level = (high - low) / 65535 / 2 * (1 + 1e-9)
        return heights.astype(np.float64), levels.astype(np.float64), low, high, half_level

    def test_unreal_blender_and_godot_settings_give_the_heights_back(self):
        """The relations of the README's table, on its example map."""
        exact, level, low, high, half_level = self.example(256)
        self.assertEqual((np.float32(low), np.float32(high)), (np.float32(-11.248423), np.float32(27.696253)))
        span = high - low
        self.assertAlmostEqual(span, 38.944675, places=6)

        # Unreal: centimetres = (level - 32768) / 128 * Z Scale + Location Z.
        for z_scale, tolerance in ((span * 100 / 512 * 65536 / 65535, half_level),
                                   (span * 100 / 512, 3 * half_level)):
            location_z = low * 100 + 256 * z_scale
            unreal = ((level - 32768) / 128 * z_scale + location_z) / 100
            self.assertLessEqual(np.abs(unreal - exact).max(), tolerance, f"Z Scale {z_scale}")
        z_scale = span * 100 / 512 * 65536 / 65535
        self.assertEqual(round(z_scale, 6), 7.606498)
        self.assertEqual(round(span * 100 / 512, 6), 7.606382)
        self.assertEqual(round(low * 100 + 256 * z_scale, 2), 822.42)

        # Blender's Displace: (value - Midlevel) * Strength, value = level / 65535,
        # the object at Location Z = LOW.
        blender = low + (level / 65535 - 0.0) * span
        self.assertLessEqual(np.abs(blender - exact).max(), half_level)

        # Terrain3D's R16 import maps level / 65535 onto its height range.
        terrain3d = level / 65535 * (high - low) + low
        self.assertLessEqual(np.abs(terrain3d - exact).max(), half_level)

    def test_unity_settings_give_the_heights_back(self):
        exact, level, low, high, half_level = self.example(257)
        self.assertEqual((np.float32(low), np.float32(high)), (np.float32(-11.245912), np.float32(27.707159)))
        terrain_height = (high - low) * 65536 / 65535
        self.assertEqual(round(terrain_height, 6), 38.953665)
        # Unity's Import Raw: level / 65536 of Terrain Height above the
        # terrain's position; with Flip Vertically file row y becomes terrain
        # row n - 1 - y, and terrain row z lies at z, the mesh frame's y.
        n = level.shape[0]
        terrain_rows = np.flipud(level) / 65536 * terrain_height + low
        for z in range(n):
            mesh_row = exact[n - 1 - z]  # sample (i, j) lies at y = n - 1 - i
            self.assertLessEqual(np.abs(terrain_rows[z] - mesh_row).max(), half_level)

if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    TOOL, GENERATOR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
