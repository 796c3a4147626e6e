#!/usr/bin/env python3
"""Reads what heightmap_to_image writes with GDAL, as GIS tools and terrain
editors do, and compares it with the heights it came from.

    gdal_readback.py HEIGHTMAP_TO_IMAGE GENERATE_HEIGHTMAP IMAGE_EXPORT_PROBE [unittest arguments]

The probe writes terrains built here (any rectangle, a CRS, a geotransform,
a nodata value) through the library's image entry.

Needs GDAL's Python bindings with numpy (Debian: python3-gdal) and gdaldem
(gdal-bin)."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()

TOOL = ""
GENERATOR = ""
PROBE = ""
SAMPLE_DATA = "/usr/share/matplotlib/mpl-data/sample_data"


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

    def test_real_and_rough_terrain_come_back_bit_for_bit(self):
        # Tiles compressed on several threads: a real DEM (344 x 344 of
        # matplotlib's jacksboro_fault_dem, int16 metres) and seeded rough
        # noise over 25 tiles.
        sample_data = "/usr/share/matplotlib/mpl-data/sample_data"
        dem = np.load(os.path.join(sample_data, "jacksboro_fault_dem.npz"))["elevation"]
        topo = np.load(os.path.join(sample_data, "topobathy.npz"))["topo"]
        rng = np.random.default_rng(14)
        rough = np.cumsum(np.cumsum(rng.normal(0.0, 2.0, (1100, 1100)), axis=0), axis=1)
        maps = {
            "jacksboro": dem[:344, :344],
            "topobathy": topo[:91, :91],
            "rough": rough,
        }
        for name, heights in maps.items():
            heights = np.ascontiguousarray(heights, dtype="<f4")
            tif, _ = self.convert(self.map_file(heights, f"{name}.bin"), f"{name}.tif")
            _, _, data = self.read_back(tif)
            self.assertEqual(data, heights.tobytes(), name)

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

    def test_spacing_is_the_pixel_size_where_the_input_has_no_geotransform(self):
        n = 300
        for dx, dy in ((2.5, 4.0), (0.1, 30.0), (1.0, 1.0)):
            with self.subTest(f"{dx} x {dy}"):
                tif, _ = self.convert(self.generate(n, 20), "map.tif", "--spacing", repr(dx), repr(dy))
                dataset, _, _ = self.read_back(tif)
                self.assertEqual(dataset.GetGeoTransform(), (-0.5 * dx, dx, 0.0, (n - 0.5) * dy, 0.0, -dy))
                # The centre of sample (i, j) where the mesh puts it: x = j dx, y = (n - 1 - i) dy.
                x0, sx, _, y0, _, sy = dataset.GetGeoTransform()
                for i, j in ((0, 0), (n - 1, 0), (0, n - 1), (n // 2, n // 3)):
                    self.assertAlmostEqual(x0 + (j + 0.5) * sx, j * dx, delta=1e-9 * n * dx)
                    self.assertAlmostEqual(y0 + (i + 0.5) * sy, (n - 1 - i) * dy, delta=1e-9 * n * dy)
                self.assertIsNone(dataset.GetSpatialRef())
        # A raster with a geotransform of its own keeps it: it stays where its CRS puts it.
        source = self.path("utm.tif")
        heights = rough_heights(60, 80, 3)
        dataset = gdal.GetDriverByName("GTiff").Create(source, 80, 60, 1, gdal.GDT_Float32)
        dataset.SetGeoTransform((500000.0, 30.0, 0.0, 4000000.0, 0.0, -20.0))
        dataset.SetProjection(srs_wkt("EPSG:32654"))
        dataset.GetRasterBand(1).WriteRaster(0, 0, 80, 60, heights.tobytes())
        dataset = None
        tif, _ = self.convert(source, "kept.tif", "--spacing", "5", "7")
        kept, _, data = self.read_back(tif)
        self.assertEqual(kept.GetGeoTransform(), (500000.0, 30.0, 0.0, 4000000.0, 0.0, -20.0))
        self.assertEqual(data, heights.tobytes())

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


def has_data(heights, nodata=None):
    data = np.isfinite(heights)
    if nodata is not None:
        data &= heights != np.float32(nodata)
    return data


def colour_of_holed(test, path, heights, nodata=None):
    """GDAL's view of a PNG of a map with holes: its last band is alpha and
    GDAL's mask, transparent on exactly the samples without data and opaque
    on every other. Returns the colour bands, rows first (and bands last)."""
    with Messages() as messages:
        dataset = gdal.Open(path)
        count = dataset.RasterCount
        alpha = dataset.GetRasterBand(count)
        first = dataset.GetRasterBand(1)
        data = has_data(heights, nodata)
        test.assertEqual(alpha.GetColorInterpretation(), gdal.GCI_AlphaBand)
        test.assertEqual(first.GetMaskFlags(), gdal.GMF_PER_DATASET | gdal.GMF_ALPHA)
        opaque = 65535 if alpha.DataType == gdal.GDT_UInt16 else 255
        test.assertTrue((alpha.ReadAsArray() == np.where(data, opaque, 0)).all(), "alpha on the holes only")
        test.assertTrue(((first.GetMaskBand().ReadAsArray() != 0) == data).all(), "GDAL's mask")
        colour = dataset.ReadAsArray()[:count - 1]
    test.assertEqual(messages.seen, [], "GDAL had something to say")
    return colour[0] if count == 2 else np.moveaxis(colour, 0, -1)


def expected_normal_map(heights, z_scale, directx, dx=1.0, dy=1.0, nodata=None):
    """Horn's 3 x 3 slopes over dx and dy, border repeated, neighbours without
    data taken as the centre; a sample without data is flat."""
    rows, columns = heights.shape
    centre = heights.astype(np.float64)
    padded = np.pad(heights, 1, mode="edge")
    finite = has_data(heights, nodata)

    def z(di, dj):  # di: rows southwards, dj: columns eastwards
        value = padded[1 + di:1 + di + rows, 1 + dj:1 + dj + columns]
        return np.where(has_data(value, nodata), value.astype(np.float64), centre) * z_scale

    with np.errstate(invalid="ignore"):
        towards_east = ((z(-1, 1) + 2 * z(0, 1) + z(1, 1)) - (z(-1, -1) + 2 * z(0, -1) + z(1, -1))) / (8.0 * dx)
        towards_south = ((z(1, -1) + 2 * z(1, 0) + z(1, 1)) - (z(-1, -1) + 2 * z(-1, 0) + z(-1, 1))) / (8.0 * dy)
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
                self.assertEqual(dataset.RasterCount, 4, "RGB and alpha for the holes")
                self.assertEqual(dataset.GetRasterBand(1).DataType, gdal.GDT_Byte)
                ours = colour_of_holed(self, png, heights)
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


def levels_of(heights, nodata=None):
    """heightLevel: the range of the heights with data onto 0 to 65535,
    rounded half away from zero."""
    finite = has_data(heights, nodata)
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
        from_png = colour_of_holed(self, png, heights)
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

def rough_heights(rows, columns, seed):
    """Seeded value noise over a few octaves: rough, unlike the generator's map."""
    rng = np.random.default_rng(seed)
    heights = np.zeros((rows, columns))
    for octave in range(5):
        cells = 2 ** octave + 1
        coarse = rng.uniform(-1, 1, size=(cells + 1, cells + 1))
        y = np.linspace(0, cells, rows)[:, None]
        x = np.linspace(0, cells, columns)[None, :]
        i, j = np.minimum(y.astype(int), cells - 1), np.minimum(x.astype(int), cells - 1)
        fy, fx = y - i, x - j
        blend = (coarse[i, j] * (1 - fx) + coarse[i, j + 1] * fx) * (1 - fy) + \
                (coarse[i + 1, j] * (1 - fx) + coarse[i + 1, j + 1] * fx) * fy
        heights += blend * 300 / 2 ** octave
    return heights.astype("<f4")


def jacksboro():
    """matplotlib's USGS DEM: int16 metres, 403 x 344, WGS 84 degrees."""
    dem = np.load(os.path.join(SAMPLE_DATA, "jacksboro_fault_dem.npz"))
    heights = dem["elevation"].astype("<f4")
    transform = (-84.41375, 1 / 1200, 0.0, 36.73291666666667, 0.0, -1 / 1200)
    return heights, transform


def topobathy():
    """matplotlib's topography and bathymetry, rows turned north-up; sample
    centres on the longitudes and latitudes given."""
    data = np.load(os.path.join(SAMPLE_DATA, "topobathy.npz"))
    heights = np.flipud(data["topo"]).astype("<f4")
    longitude, latitude = data["longitude"].astype(float), data["latitude"].astype(float)
    step_x = (longitude[-1] - longitude[0]) / (len(longitude) - 1)
    step_y = (latitude[-1] - latitude[0]) / (len(latitude) - 1)
    transform = (longitude[0] - step_x / 2, step_x, 0.0, latitude[-1] + step_y / 2, 0.0, -step_y)
    return heights, transform


def srs_wkt(definition):
    srs = osr.SpatialReference()
    srs.SetFromUserInput(definition)
    return srs.ExportToWkt()


class ProbeCase(Case):
    def probe(self, heights, name, kind, *options, wkt=None):
        """Writes `heights` (rows north first) through the library's image
        entry; returns the output and the report."""
        samples = self.path("heights.f32")
        with open(samples, "wb") as out:
            out.write(np.ascontiguousarray(heights, dtype="<f4").tobytes())
        extra = []
        if wkt is not None:
            crs = self.path("crs.wkt")
            with open(crs, "w") as out:
                out.write(wkt)
            extra = ["--crs", crs]
        output = self.path(name)
        rows, columns = heights.shape
        result = run(PROBE, samples, str(columns), str(rows), output, kind, *options, *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return output, result.stdout

    def gdal_written(self, heights, transform, wkt, point, nodata):
        """The same raster as GDAL itself writes it: what gdalinfo should show."""
        path = self.path("by_gdal.tif")
        rows, columns = heights.shape
        dataset = gdal.GetDriverByName("GTiff").Create(path, columns, rows, 1, gdal.GDT_Float32)
        dataset.SetGeoTransform(transform)
        if wkt:
            dataset.SetProjection(wkt)
        if point:
            dataset.SetMetadataItem("AREA_OR_POINT", "Point")
        band = dataset.GetRasterBand(1)
        if nodata is not None:
            band.SetNoDataValue(nodata)
        band.WriteRaster(0, 0, columns, rows, heights.tobytes())
        dataset = None
        return path


def comparable_info(path):
    """gdal.Info's JSON without what tells the files apart but their content
    and georeferencing: names, tiling and compression."""
    with Messages() as messages:
        info = gdal.Info(path, format="json")
    info.pop("description")
    info.pop("files")
    info.get("metadata", {}).pop("IMAGE_STRUCTURE", None)
    for band in info["bands"]:
        band.pop("block")
    return info, messages.seen


class Georeferenced(ProbeCase):
    def cases(self):
        utm = srs_wkt("EPSG:32654")
        lambert = srs_wkt("+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-96 +datum=WGS84 +units=m")
        wgs84 = srs_wkt("EPSG:4326")
        dem, dem_transform = jacksboro()
        sea, sea_transform = topobathy()
        sea = sea.copy()
        sea[sea < 0] = -32768  # the sea as nodata: holes along a ragged coast
        rough = rough_heights(50, 70, 1)
        rough[10:20, 30:45] = np.nan
        flat_max = float(np.finfo(np.float32).min)
        with_max = rough.copy()
        with_max[0, :] = flat_max
        return [
            ("projected, area, -9999", rough, (500000.0, 30.0, 0.0, 4000000.0, 0.0, -20.0), utm, False, -9999.0),
            ("projected, point, NaN", rough, (500015.0, 30.0, 0.0, 3999990.0, 0.0, -20.0), utm, True, float("nan")),
            ("no EPSG code, lowest float", with_max, (-1e6, 100.0, 0.0, 2e6, 0.0, -100.0), lambert, False, flat_max),
            ("jacksboro, degrees, point", dem, dem_transform, wgs84, True, None),
            ("topobathy, degrees, sea as nodata", sea, sea_transform, wgs84, False, -32768.0),
            ("geotransform without a CRS", rough.T.copy(), (10.0, 2.0, 0.0, 500.0, 0.0, -3.0), "", False, 0.1),
        ]

    def test_gdal_shows_what_it_shows_for_the_input(self):
        for name, heights, transform, wkt, point, nodata in self.cases():
            with self.subTest(name):
                options = ["--geotransform", *map(repr, transform)] + (["--point"] if point else [])
                if nodata is not None:
                    options += ["--nodata", repr(nodata)]
                tif, report = self.probe(heights, "ours.tif", "tif", *options, wkt=wkt or None)
                rows, columns = heights.shape
                self.assertIn(f"({columns}x{rows}, 32-bit float GeoTIFF)", report)
                self.assertEqual(("No data: " in report), nodata is not None and not has_data(heights, nodata).all())
                ours, messages = comparable_info(tif)
                self.assertEqual(messages, [], "GDAL had something to say")
                theirs, _ = comparable_info(self.gdal_written(heights, transform, wkt, point, nodata))
                self.assertEqual(ours, theirs)
                dataset = gdal.Open(tif)
                band = dataset.GetRasterBand(1)
                self.assertEqual(band.ReadRaster(), heights.tobytes(), "heights bit for bit")
                self.assertEqual(dataset.GetGeoTransform(), transform)
                self.assertEqual(dataset.GetMetadataItem("AREA_OR_POINT"),
                                 "Point" if point else ("Area" if wkt else None))
                if nodata is None:
                    self.assertIsNone(band.GetNoDataValue())
                elif np.isnan(nodata):
                    self.assertTrue(np.isnan(band.GetNoDataValue()))
                else:
                    self.assertEqual(band.GetNoDataValue(), float(np.float32(nodata)))
                crs = dataset.GetSpatialRef()
                if wkt:
                    self.assertTrue(crs.IsSame(osr.SpatialReference(wkt), ["IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES"]),
                                    crs.ExportToWkt())
                else:
                    self.assertIsNone(crs)
                result = run("gdalinfo", "-json", tif)
                self.assertEqual((result.returncode, result.stderr), (0, ""))


def hillshade_comparable(heights, nodata):
    """Where gdaldem and the relief see the same neighbourhood: inside the
    border, and no sample without data among the 3 x 3."""
    data = np.pad(has_data(heights, nodata), 1, constant_values=False)
    rows, columns = heights.shape
    clear = np.ones((rows, columns), dtype=bool)
    for di in range(3):
        for dj in range(3):
            clear &= data[di:di + rows, dj:dj + columns]
    return clear


class ProjectedRelief(ProbeCase):
    def test_agrees_with_gdaldem_away_from_nodata(self):
        dem, _ = jacksboro()
        lake = rough_heights(120, 90, 7)
        lake[40:70, 20:50] = -9999  # a lake of nodata
        lake[0:5, :] = -9999  # and a band along the north edge
        for name, heights, dx, dy in (("jacksboro relief on 20 x 30 m", dem, 20.0, 30.0),
                                      ("rough with a lake, 30 x 10 m", lake, 30.0, 10.0)):
            with self.subTest(name):
                transform = (300000.0, dx, 0.0, 4100000.0, 0.0, -dy)
                options = ["--geotransform", *map(repr, transform), "--nodata", "-9999"]
                tif, _ = self.probe(heights, "terrain.tif", "tif", *options, wkt=srs_wkt("EPSG:32616"))
                out = self.path("gdaldem.tif")
                result = run("gdaldem", "hillshade", "-q", "-compute_edges", tif, out)
                self.assertEqual(result.returncode, 0, result.stderr)
                theirs = gdal.Open(out).ReadAsArray().astype(int)
                relief, _ = self.probe(heights, "relief.png", "shade", *options, "--spacing", repr(dx), repr(dy))
                ours = gdal.Open(relief).ReadAsArray().astype(int)
                if ours.ndim == 3:
                    ours = colour_of_holed(self, relief, heights, -9999).astype(int)
                self.assertEqual(ours.shape, heights.shape)
                clear = hillshade_comparable(heights, -9999)
                self.assertGreater(clear.sum(), heights.size // 2)
                self.assertLessEqual(np.abs(theirs - ours)[clear].max(), 1)
                self.assertTrue((ours[~has_data(heights, -9999)] == 0).all(), "no data shades 0")
                # dx and dy swapped is told apart: the comparison has teeth.
                swapped, _ = self.probe(heights, "swapped.png", "shade", *options, "--spacing", repr(dy), repr(dx))
                swapped = gdal.Open(swapped).ReadAsArray().astype(int)
                if swapped.ndim == 3:
                    swapped = swapped[0]
                self.assertGreater(np.abs(theirs - swapped)[clear].max(), 10)


class Rectangles(ProbeCase):
    def test_every_image_of_a_rectangle_with_holes(self):
        for rows, columns in ((5, 7), (7, 5), (40, 97)):
            heights = rough_heights(rows, columns, rows * columns)
            heights[1, 2] = -9999
            heights[rows - 1, columns - 1] = np.nan
            dx, dy = 2.0, 0.5
            spacing = ["--spacing", repr(dx), repr(dy), "--nodata", "-9999"]
            with self.subTest(f"{columns}x{rows}"):
                png, report = self.probe(heights, "map.png", "png", *spacing)
                self.assertIn(f"({columns}x{rows}, 16-bit grayscale)", report)
                self.assertIn("No data: 2 samples, made transparent", report)
                expected, low, high = levels_of(heights, -9999)
                dataset = gdal.Open(png)
                self.assertEqual((dataset.RasterXSize, dataset.RasterYSize), (columns, rows))
                self.assertTrue((colour_of_holed(self, png, heights, -9999) == expected).all())
                self.assertEqual(float(np.float32(dataset.GetMetadataItem("min_height"))), low)
                raw, report = self.probe(heights, "map.r16", "raw", *spacing)
                self.assertIn("No data: 2 samples, written as 0", report)
                self.assertTrue((np.frombuffer(read_bytes(raw), dtype="<u2").reshape(rows, columns) == expected).all())
                for directx in (False, True):
                    normals, _ = self.probe(heights, "normals.png", "normals", *spacing, "--z-scale", "3",
                                            *(["--directx"] if directx else []))
                    ours = colour_of_holed(self, normals, heights, -9999)
                    self.assertTrue((ours == expected_normal_map(heights, 3.0, directx, dx, dy, -9999)).all())
                tif, _ = self.probe(heights, "map.tif", "tif", *spacing)
                dataset = gdal.Open(tif)
                self.assertEqual(dataset.GetRasterBand(1).ReadRaster(), heights.tobytes())
                # The spacing is the pixel size of a raster without a geotransform.
                self.assertEqual(dataset.GetGeoTransform(), (-1.0, 2.0, 0.0, (rows - 0.5) * 0.5, 0.0, -0.5))
                self.assertEqual(dataset.GetRasterBand(1).GetNoDataValue(), -9999.0)



class Holes(Case):
    def holed_tif(self, name, heights, nodata):
        path = self.path(name)
        rows, columns = heights.shape
        dataset = gdal.GetDriverByName("GTiff").Create(path, columns, rows, 1, gdal.GDT_Float32)
        dataset.SetGeoTransform((300000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0))
        dataset.SetProjection(srs_wkt("EPSG:32616"))
        dataset.GetRasterBand(1).SetNoDataValue(nodata)
        dataset.GetRasterBand(1).WriteRaster(0, 0, columns, rows, heights.tobytes())
        dataset = None
        return path

    def test_gdal_sees_exactly_the_holes_and_the_heights_of_the_rest(self):
        dem, _ = jacksboro()
        dem = dem.copy()
        dem[dem < 400] = -9999  # the valleys cut out: ragged holes
        dem[150:200, 50:120] = np.nan
        rough = rough_heights(260, 300, 9)
        rough[rough < np.percentile(rough, 20)] = -9999
        for name, heights in (("jacksboro", dem), ("rough", rough)):
            with self.subTest(name):
                tif = self.holed_tif(f"{name}.tif", heights, -9999)
                holes = int((~has_data(heights, -9999)).sum())
                self.assertGreater(holes, heights.size // 20)
                png, report = self.convert(tif, "levels.png")
                self.assertIn(f"No data: {holes} samples, made transparent", report)
                self.assertEqual(gdal.Open(png).GetRasterBand(1).DataType, gdal.GDT_UInt16)
                expected, _, _ = levels_of(heights, -9999)
                self.assertTrue((colour_of_holed(self, png, heights, -9999) == expected).all())
                relief, _ = self.convert(tif, "relief.png", "--shade")
                shade = colour_of_holed(self, relief, heights, -9999)
                self.assertTrue((shade[~has_data(heights, -9999)] == 0).all())
                normals, _ = self.convert(tif, "normals.png", "--normals")
                self.assertTrue((colour_of_holed(self, normals, heights, -9999) ==
                                 expected_normal_map(heights, 1.0, False, 30.0, 30.0, -9999)).all())
                # Without holes, no alpha band: the files of a whole map.
                whole = self.holed_tif(f"{name}_whole.tif", np.where(has_data(heights, -9999), heights, 500.0).astype("<f4"), -9999)
                for options in ((), ("--shade",), ("--normals",)):
                    plain, _ = self.convert(whole, "plain.png", *options)
                    dataset = gdal.Open(plain)
                    self.assertEqual(dataset.RasterCount, 3 if options == ("--normals",) else 1)
                    self.assertEqual(dataset.GetRasterBand(1).GetMaskFlags(), gdal.GMF_ALL_VALID)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    TOOL, GENERATOR, PROBE = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
