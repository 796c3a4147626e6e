#!/usr/bin/env python3
"""Writes the rasters that tests/terrain_reader_test.cpp reads, with GDAL's
Python bindings: matplotlib's real DEMs as GeoTIFFs and small synthetic
rasters in several formats. Beside each raster NAME.EXT that the reader must
take, NAME.f32 holds the heights it must give, computed here with numpy:
little-endian float32, row-major, row 0 north and column 0 west.

Usage: /usr/bin/python3 tests/terrain_fixtures.py OUTPUT_DIR
"""
import os
import sys

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()
SAMPLES = "/usr/share/matplotlib/mpl-data/sample_data"


def srs_wkt(epsg):
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(epsg)
    return srs.ExportToWkt()


def memory_raster(array, bands=1):
    arrays = array if bands > 1 else [array]
    rows, cols = arrays[0].shape
    kind = gdal_array_type(arrays[0].dtype)
    ds = gdal.GetDriverByName("MEM").Create("", cols, rows, bands, kind)
    for k, a in enumerate(arrays, start=1):
        ds.GetRasterBand(k).WriteArray(a)
    return ds


def gdal_array_type(dtype):
    return {
        np.dtype("uint8"): gdal.GDT_Byte,
        np.dtype("uint16"): gdal.GDT_UInt16,
        np.dtype("int16"): gdal.GDT_Int16,
        np.dtype("int32"): gdal.GDT_Int32,
        np.dtype("float32"): gdal.GDT_Float32,
        np.dtype("float64"): gdal.GDT_Float64,
    }[dtype]


def write(out, name, ds, driver="GTiff", options=()):
    gdal.GetDriverByName(driver).CreateCopy(os.path.join(out, name), ds, options=list(options))


def expect(out, name, heights):
    np.asarray(heights, dtype="<f4").tofile(os.path.join(out, name + ".f32"))


def expect_transform(out, name, transform):
    """The geotransform the reader must give, where it is not the file's own."""
    with open(os.path.join(out, name + ".gt"), "w") as text:
        text.write(" ".join("%.17g" % v for v in transform) + "\n")


def simple_source_vrt(cols, rows, source, relative=True):
    return ('<VRTDataset rasterXSize="%d" rasterYSize="%d"><VRTRasterBand dataType="Float32" band="1">'
            '<SimpleSource><SourceFilename relativeToVRT="%d">%s</SourceFilename><SourceBand>1</SourceBand>'
            '</SimpleSource></VRTRasterBand></VRTDataset>' % (cols, rows, 1 if relative else 0, source))


def rough(rows, cols, seed):
    """Seeded value noise with cliffs: nothing a smooth generator would make."""
    rng = np.random.default_rng(seed)
    coarse = rng.normal(0, 300, (rows // 2 + 2, cols // 2 + 2))
    fine = np.kron(coarse, np.ones((2, 2)))[:rows, :cols]
    return (fine + rng.normal(0, 20, (rows, cols)) + 1000).astype(np.float32)


def real_dems(out):
    dem = np.load(os.path.join(SAMPLES, "jacksboro_fault_dem.npz"))
    elevation = dem["elevation"]
    ds = memory_raster(elevation)
    ds.SetGeoTransform((float(dem["xmin"]), float(dem["dx"]), 0, float(dem["ymin"]), 0,
                        -float(dem["dy"])))
    ds.SetProjection(srs_wkt(4326))
    write(out, "jacksboro.tif", ds)
    expect(out, "jacksboro", elevation.astype(np.float32))
    # The same as netCDF, as ETOPO and GEBCO come.
    write(out, "jacksboro.nc", ds, driver="netCDF")

    # Rows south first in the file, as the sample's latitudes run: the reader flips them.
    topo = np.load(os.path.join(SAMPLES, "topobathy.npz"))
    heights = topo["topo"]
    lon, lat = topo["longitude"].astype(float) - 360, topo["latitude"].astype(float)
    dlon = (lon[-1] - lon[0]) / (len(lon) - 1)
    dlat = (lat[-1] - lat[0]) / (len(lat) - 1)
    ds = memory_raster(heights)
    ds.SetGeoTransform((lon[0] - dlon / 2, dlon, 0, lat[0] - dlat / 2, 0, dlat))
    ds.SetProjection(srs_wkt(4326))
    write(out, "topobathy.tif", ds, options=["TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32"])
    expect(out, "topobathy", heights[::-1])
    rows = len(lat)
    expect_transform(out, "topobathy", (lon[0] - dlon / 2, dlon, 0,
                                        lat[0] - dlat / 2 + rows * dlat, 0, -dlat))


def synthetic(out):
    # A projected rectangle, tiled, pixel-is-point.
    rect = rough(37, 53, 1)
    ds = memory_raster(rect)
    ds.SetGeoTransform((500000, 30, 0, 4000000, 0, -20))
    ds.SetProjection(srs_wkt(32654))
    ds.SetMetadataItem("AREA_OR_POINT", "Point")
    write(out, "rectangle.tif", ds, options=["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"])
    expect(out, "rectangle", rect)

    # The same heights as a VRT window and in ENVI.
    gdal.Translate(os.path.join(out, "window.vrt"), os.path.join(out, "rectangle.tif"),
                   format="VRT", srcWin=[5, 3, 20, 30])
    expect(out, "window", rect[3:33, 5:25])
    write(out, "rectangle.envi", ds, driver="ENVI")
    expect(out, "rectangle.envi", rect)

    # Columns east first: the reader flips them.
    ds = memory_raster(rect)
    ds.SetGeoTransform((501590, -30, 0, 4000000, 0, -20))
    ds.SetProjection(srs_wkt(32654))
    write(out, "east_first.tif", ds)
    expect(out, "east_first", rect[:, ::-1])

    # An Arc/Info ASCII grid with nodata, its CRS in an ESRI .prj without an EPSG code.
    grid = np.round(rough(9, 14, 2)).astype(np.float32)
    grid[2:4, 5:9] = -9999
    ds = memory_raster(grid)
    ds.SetGeoTransform((300000, 25, 0, 5000000, 0, -25))
    ds.GetRasterBand(1).SetNoDataValue(-9999)
    write(out, "grid.asc", ds, driver="AAIGrid")
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    srs.MorphToESRI()
    with open(os.path.join(out, "grid.prj"), "w") as prj:
        prj.write(srs.ExportToWkt())
    expect(out, "grid", grid)

    # A 16-bit PNG without georeference.
    levels = np.arange(6 * 11, dtype=np.uint16).reshape(6, 11) * 997
    write(out, "levels.png", memory_raster(levels), driver="PNG")
    expect(out, "levels", levels.astype(np.float32))

    # Float nodata: the samples keep the value.
    holes = rough(8, 12, 3)
    holes[0, :] = -32768
    holes[5, 7] = -32768
    ds = memory_raster(holes)
    ds.GetRasterBand(1).SetNoDataValue(-32768)
    write(out, "nodata.tif", ds)
    expect(out, "nodata", holes)

    # Scale, offset and nodata on int16.
    raw = np.array([[-1, 0, 1, 2], [100, -1, 32767, -32768]], dtype=np.int16)
    ds = memory_raster(raw)
    band = ds.GetRasterBand(1)
    band.SetScale(0.5)
    band.SetOffset(100)
    band.SetNoDataValue(-1)
    write(out, "scaled.tif", ds)
    expect(out, "scaled", raw * 0.5 + 100)

    # Int32 with an offset: rounded once, after the offset, not before it.
    wide = np.array([[16777217, 2147483647, -2147483648], [33554435, 5, -16777219]], dtype=np.int32)
    ds = memory_raster(wide)
    ds.GetRasterBand(1).SetOffset(0.5)
    write(out, "int32_offset.tif", ds)
    expect(out, "int32_offset", wide.astype(np.float64) + 0.5)

    # Float64 that float32 cannot hold: rounded to nearest, overflow to infinity.
    doubles = np.array([[0.1, 1e-50, 1e300], [16777217.0, 1 + 2.0 ** -30, -1e39]])
    write(out, "float64.tif", memory_raster(doubles))
    with np.errstate(over="ignore"):
        expect(out, "float64", doubles.astype(np.float32))

    # Two bands: the second differs from the first.
    first, second = rough(4, 6, 4), rough(4, 6, 5)
    write(out, "two_bands.tif", memory_raster([first, second], bands=2))
    expect(out, "two_bands.1", first)
    expect(out, "two_bands.2", second)

    # Web map tiles, RGB and RGBA: bytes chosen by hand, heights in the test.
    r = np.array([[0, 1, 255], [128, 1, 0]], dtype=np.uint8)
    g = np.array([[0, 134, 255], [0, 2, 127]], dtype=np.uint8)
    b = np.array([[0, 160, 255], [1, 3, 255]], dtype=np.uint8)
    a = np.full((2, 3), 255, dtype=np.uint8)
    write(out, "rgb.png", memory_raster([r, g, b], bands=3), driver="PNG")
    write(out, "rgba.png", memory_raster([r, g, b, a], bands=4), driver="PNG")
    write(out, "rgb16.tif", memory_raster([x.astype(np.uint16) for x in (r, g, b)], bands=3))

    # Grey and alpha: one band of values, not a web map tile; alpha 0 is no data.
    alpha = np.array([[255, 0, 255], [255, 255, 0]], dtype=np.uint8)
    ds = memory_raster([r, alpha], bands=2)
    ds.GetRasterBand(2).SetColorInterpretation(gdal.GCI_AlphaBand)
    write(out, "grey_alpha.png", ds, driver="PNG")
    expect(out, "grey_alpha", np.where(alpha == 0, np.nan, r).astype(np.float32))

    # EPSG:4326 in its own axis order: x is the latitude (60.30 down to
    # 60.25 across the columns), y the longitude (9.70 on, down the rows).
    turned = rough(4, 6, 7)
    write(out, "lat_first.tif", memory_raster(turned))
    with open(os.path.join(out, "lat_first.vrt"), "w") as vrt:
        vrt.write('<VRTDataset rasterXSize="6" rasterYSize="4">'
                  '<SRS dataAxisToSRSAxisMapping="1,2">EPSG:4326</SRS>'
                  '<GeoTransform>60.30, -0.01, 0, 9.70, 0, 0.02</GeoTransform>'
                  '<VRTRasterBand dataType="Float32" band="1"><SimpleSource>'
                  '<SourceFilename relativeToVRT="1">lat_first.tif</SourceFilename>'
                  '<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>')
    expect(out, "lat_first", turned.T)

    # Rasters of several windows, for one thread against many: tiled float,
    # strips of int16 with a scale, tiled RGB.
    wide = rough(700, 1100, 8)
    write(out, "windows_tiled.tif", memory_raster(wide),
          options=["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64"])
    expect(out, "windows_tiled", wide)
    ds = memory_raster(np.round(wide).astype(np.int16))
    ds.GetRasterBand(1).SetScale(0.25)
    write(out, "windows_strips.tif", ds, options=["BLOCKYSIZE=3"])
    levels = (np.round(wide).astype(np.int64) * 10 + 100000)
    planes = [((levels >> s) & 255).astype(np.uint8) for s in (16, 8, 0)]
    write(out, "windows_rgb.tif", memory_raster(planes, bands=3),
          options=["TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=64"])

    # A rotated raster, and geographic on another ellipsoid (ED50: International 1924).
    ds = memory_raster(rect)
    ds.SetGeoTransform((500000, 30, 0.5, 4000000, 0.2, -20))
    write(out, "rotated.tif", ds)
    ds = memory_raster(rect)
    ds.SetGeoTransform((10, 0.001, 0, -29.5, 0, -0.002))
    ds.SetProjection(srs_wkt(4230))
    write(out, "ed50.tif", ds)
    expect(out, "ed50", rect)

    # Declared larger than a terrain may be, with no data behind it.
    with open(os.path.join(out, "huge.vrt"), "w") as vrt:
        vrt.write('<VRTDataset rasterXSize="50000" rasterYSize="50000">'
                  '<VRTRasterBand dataType="Float32" band="1"/></VRTDataset>')

    # VRTs that reach past plain rasters: a raw band over a local file, the
    # same through a VRT, a source over the network, Python in a derived band.
    raw_band = ('<VRTDataset rasterXSize="4" rasterYSize="2"><VRTRasterBand dataType="Byte" band="1" '
                'subClass="VRTRawRasterBand"><SourceFilename relativeToVRT="1">notes.txt</SourceFilename>'
                '<ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset><LineOffset>4</LineOffset>'
                '</VRTRasterBand></VRTDataset>')
    with open(os.path.join(out, "raw.vrt"), "w") as vrt:
        vrt.write(raw_band)
    with open(os.path.join(out, "network.vrt"), "w") as vrt:
        vrt.write(simple_source_vrt(4, 2, "/vsicurl/http://127.0.0.1:9/dem.tif", relative=False))
    with open(os.path.join(out, "over_raw.vrt"), "w") as vrt:
        vrt.write(simple_source_vrt(4, 2, "raw.vrt"))
    with open(os.path.join(out, "python.vrt"), "w") as vrt:
        vrt.write('<VRTDataset rasterXSize="6" rasterYSize="4"><VRTRasterBand dataType="Float32" band="1" '
                  'subClass="VRTDerivedRasterBand"><PixelFunctionType>f</PixelFunctionType>'
                  '<PixelFunctionLanguage>Python</PixelFunctionLanguage><PixelFunctionCode><![CDATA[\n'
                  'def f(in_ar, out_ar, *args, **kwargs):\n    out_ar[:] = 7\n]]></PixelFunctionCode>'
                  '<SimpleSource><SourceFilename relativeToVRT="1">lat_first.tif</SourceFilename>'
                  '<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>')
    # A netCDF grid without georeference, named and through a VRT; one in UTM
    # (written rows south first, as GDAL writes netCDF).
    elevation = rough(4, 6, 10)
    write(out, "elevation.nc", memory_raster(elevation), driver="netCDF")
    expect(out, "elevation", elevation)
    with open(os.path.join(out, "over_netcdf.vrt"), "w") as vrt:
        vrt.write(simple_source_vrt(6, 4, "elevation.nc"))
    utm = rough(9, 14, 11)
    ds = memory_raster(utm)
    ds.SetGeoTransform((300000, 25, 0, 5000000, 0, -25))
    ds.SetProjection(srs_wkt(32633))
    write(out, "utm.nc", ds, driver="netCDF")
    expect(out, "utm_nc", utm)
    # A BMP: a driver outside the elevation formats, named and through a VRT.
    grey = (np.arange(4 * 6, dtype=np.uint8).reshape(4, 6) * 11)
    write(out, "grey.bmp", memory_raster(grey), driver="BMP")
    expect(out, "grey", grey.astype(np.float32))
    with open(os.path.join(out, "over_bmp.vrt"), "w") as vrt:
        vrt.write(simple_source_vrt(6, 4, "grey.bmp"))

    # A GeoTIFF cut short inside its samples, and a text file.
    big = rough(64, 64, 6)
    write(out, "whole.tif", memory_raster(big))
    with open(os.path.join(out, "whole.tif"), "rb") as whole:
        data = whole.read()
    with open(os.path.join(out, "cut.tif"), "wb") as cut:
        cut.write(data[:len(data) // 2])
    with open(os.path.join(out, "notes.txt"), "w") as text:
        text.write("not a raster\n")


def tile_sources(out):
    """The tile source's terrains: jacksboro projected to UTM 16N at 30 m
    (nodata where the turned rectangle leaves none; and in UTM + EGM96 height),
    a raster in a height system whose grid PROJ lacks, jacksboro in degrees with
    holes, and a raster whose CRS has no way to EPSG:4326."""
    gdal.Warp(os.path.join(out, "jacksboro_utm.tif"), os.path.join(out, "jacksboro.tif"),
              dstSRS="EPSG:32616", xRes=30, yRes=30, targetAlignedPixels=True, resampleAlg="bilinear",
              dstNodata=-9999, outputType=gdal.GDT_Float32,
              creationOptions=["TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128"])
    # The same heights in a compound CRS: UTM 16N with EGM96 heights.
    gdal.Translate(os.path.join(out, "jacksboro_utm_egm96.tif"), os.path.join(out, "jacksboro_utm.tif"),
                   outputSRS="EPSG:32616+5773")
    # A national height system whose geoid grid PROJ lacks (Germany's GCG2016).
    ds = memory_raster(rough(8, 8, 5))
    ds.SetGeoTransform((500000, 30, 0, 5600000, 0, -30))
    srs = osr.SpatialReference()
    srs.SetFromUserInput("EPSG:25832+7837")
    ds.SetProjection(srs.ExportToWkt())
    write(out, "dhhn2016.tif", ds)
    dem = np.load(os.path.join(SAMPLES, "jacksboro_fault_dem.npz"))
    holes = dem["elevation"].astype(np.float32)
    holes[100:140, 50:120] = -32768
    holes[200, :] = -32768
    ds = memory_raster(holes)
    ds.SetGeoTransform((float(dem["xmin"]), float(dem["dx"]), 0, float(dem["ymin"]), 0,
                        -float(dem["dy"])))
    ds.SetProjection(srs_wkt(4326))
    ds.GetRasterBand(1).SetNoDataValue(-32768)
    write(out, "jacksboro_holes.tif", ds)

    # Holes of NaN in a float band that declares no nodata value.
    nan_holes = dem["elevation"].astype(np.float32)
    nan_holes[100:140, 50:120] = np.nan
    nan_holes[200, :] = np.nan
    nan_holes[250:340:9, 30:390:13] = np.nan
    ds = memory_raster(nan_holes)
    ds.SetGeoTransform((float(dem["xmin"]), float(dem["dx"]), 0, float(dem["ymin"]), 0,
                        -float(dem["dy"])))
    ds.SetProjection(srs_wkt(4326))
    write(out, "jacksboro_nan.tif", ds)

    # A hole by the band's mask alone (no nodata value), and the heights
    # with a scale and an offset.
    ds = gdal.GetDriverByName("GTiff").Create(os.path.join(out, "jacksboro_mask.tif"), holes.shape[1],
                                              holes.shape[0], 1, gdal.GDT_Float32)
    ds.SetGeoTransform((float(dem["xmin"]), float(dem["dx"]), 0, float(dem["ymin"]), 0,
                        -float(dem["dy"])))
    ds.SetProjection(srs_wkt(4326))
    ds.GetRasterBand(1).WriteArray(dem["elevation"].astype(np.float32))
    ds.CreateMaskBand(gdal.GMF_PER_DATASET)
    mask = np.full(holes.shape, 255, dtype=np.uint8)
    mask[150:170, 180:220] = 0
    ds.GetRasterBand(1).GetMaskBand().WriteArray(mask)
    ds = None
    expect(out, "jacksboro_mask", np.where(mask == 0, np.nan, dem["elevation"]).astype(np.float32))
    ds = memory_raster(dem["elevation"].astype(np.float32))
    ds.SetGeoTransform((float(dem["xmin"]), float(dem["dx"]), 0, float(dem["ymin"]), 0,
                        -float(dem["dy"])))
    ds.SetProjection(srs_wkt(4326))
    ds.GetRasterBand(1).SetScale(0.5)
    ds.GetRasterBand(1).SetOffset(10)
    write(out, "jacksboro_scaled.tif", ds)

    # The heights as the second band of two.
    ds = memory_raster([np.zeros_like(dem["elevation"]), dem["elevation"]], bands=2)
    ds.SetGeoTransform((float(dem["xmin"]), float(dem["dx"]), 0, float(dem["ymin"]), 0,
                        -float(dem["dy"])))
    ds.SetProjection(srs_wkt(4326))
    write(out, "jacksboro_second_band.tif", ds)

    # The same heights as Terrain-RGB and Terrarium bytes, and decoded as
    # the reader decodes them, stored as floats.
    elevation = dem["elevation"].astype(np.float64)
    transform = (float(dem["xmin"]), float(dem["dx"]), 0, float(dem["ymin"]), 0, -float(dem["dy"]))
    rgb_code = np.round((elevation + 10000) * 10).astype(np.int64)
    terrarium_code = np.round((elevation + 32768) * 256).astype(np.int64)
    for name, code, decode in (
            ("terrain_rgb", rgb_code,
             lambda r, g, b: -10000.0 + (r * 65536.0 + g * 256.0 + b) * 0.1),
            ("terrarium", terrarium_code, lambda r, g, b: r * 256.0 + g + b / 256.0 - 32768.0)):
        r, g, b = (code >> 16) & 255, (code >> 8) & 255, code & 255
        ds = memory_raster([x.astype(np.uint8) for x in (r, g, b)], bands=3)
        ds.SetGeoTransform(transform)
        ds.SetProjection(srs_wkt(4326))
        write(out, "jacksboro_%s.tif" % name, ds)
        ds = memory_raster(decode(r.astype(float), g.astype(float), b.astype(float)).astype(np.float32))
        ds.SetGeoTransform(transform)
        ds.SetProjection(srs_wkt(4326))
        write(out, "jacksboro_%s_decoded.tif" % name, ds)

    # Jacksboro's heights at 30 m in UTM zone 1 near the equator, across the
    # antimeridian (easting about 167 km at 4.5 degrees north).
    ds = memory_raster(dem["elevation"].astype(np.float32))
    ds.SetGeoTransform((160000, 30, 0, 500000, 0, -30))
    ds.SetProjection(srs_wkt(32601))
    write(out, "antimeridian_utm.tif", ds)
    # And in degrees, its longitudes running on past 180.
    ds = memory_raster(dem["elevation"].astype(np.float32))
    ds.SetGeoTransform((179.8, float(dem["dx"]), 0, 4.5, 0, -float(dem["dy"])))
    ds.SetProjection(srs_wkt(4326))
    write(out, "antimeridian_degrees.tif", ds)
    # In UTM zone 60, across it from the west (180 E at easting 832954).
    ds = memory_raster(dem["elevation"].astype(np.float32))
    ds.SetGeoTransform((826000, 30, 0, 500000, 0, -30))
    ds.SetProjection(srs_wkt(32660))
    write(out, "antimeridian_utm60.tif", ds)
    # Rough heights over the whole globe, half a degree a sample, ending at
    # 180 W and 180 E: GDALWarp leaves 180 E without data.
    globe = rough(360, 720, 9)
    ds = memory_raster(globe)
    ds.SetGeoTransform((-180, 0.5, 0, 90, 0, -0.5))
    ds.SetProjection(srs_wkt(4326))
    write(out, "globe.tif", ds)
    # The same heights from 0 to 360 E, with 180 in the middle.
    ds = memory_raster(np.roll(globe, 360, axis=1))
    ds.SetGeoTransform((0, 0.5, 0, 90, 0, -0.5))
    ds.SetProjection(srs_wkt(4326))
    write(out, "globe_0_360.tif", ds)

    ds = memory_raster(rough(8, 8, 4))
    ds.SetGeoTransform((0, 10, 0, 0, 0, -10))
    ds.SetProjection('LOCAL_CS["arbitrary",UNIT["metre",1]]')
    write(out, "local.tif", ds)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    real_dems(out)
    synthetic(out)
    tile_sources(out)


if __name__ == "__main__":
    main()
