// The tile source's temporary VRTs: written, or refused with what the system
// said about the file.

#include "test_support.h"

#include "reading/gdal/gdal_dataset.h"
#include "reading/gdal/gdal_messages.h"
#include "reading/gdal/gdal_terrain_vrt.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace heightmap;

// Each case puts something at the path that bandVrt will write, then checks that it returns either
// that path or an empty string with the system's reason in failure.
TEST(TerrainVrt, SaysWhatFailedWhereWhenTheVrtDoesNotGoToDisk)
{
    startGdal();
    TemporaryDirectory dir;
    const std::string tif = dir.path() / "two.tif";
    {
        GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        // 4 columns, 3 rows and 2 bands. The block ends the handle's life, so the file is closed
        // before openRaster reads it.
        Dataset made(gtiff->Create(tif.c_str(), 4, 3, 2, GDT_Float32, nullptr));
        ASSERT_TRUE(made);
    }
    // Opening /dev/full succeeds and writing to it fails with ENOSPC, so that case tests a failure
    // after the open; a directory at the path cannot be opened for writing at all.
    const struct {
        std::string name;
        void (*prepare)(const std::filesystem::path& vrt);
        std::string reason; // empty: written
    } cases[] = {
        {"Written", [](const std::filesystem::path&) {}, ""},
        {"DiskFull", [](const std::filesystem::path& vrt) { std::filesystem::create_symlink("/dev/full", vrt); },
         "No space left on device"},
        {"Directory", [](const std::filesystem::path& vrt) { std::filesystem::create_directory(vrt); },
         "Is a directory"},
    };
    const QuietGdal quiet;
    const Dataset dataset = openRaster(tif);
    ASSERT_TRUE(dataset);
    for (const auto& c : cases) {
        const std::filesystem::path folder = dir.path() / c.name;
        // The file name is the same in each case, so each needs its own folder to keep out what
        // the one before left.
        std::filesystem::create_directory(folder);
        const std::filesystem::path vrt = folder / "terrain.vrt";
        c.prepare(vrt);
        std::string failure;
        const std::string written = bandVrt(*dataset, tif, 2, false, folder, failure);
        if (c.reason.empty()) {
            EXPECT_EQ(written, vrt.string()) << c.name;
            EXPECT_EQ(failure, "") << c.name;
            const Dataset back = openRaster(written);
            ASSERT_TRUE(back) << c.name;
            // The GeoTIFF has two bands; the VRT holds one, at the full width.
            EXPECT_EQ(back->GetRasterCount(), 1) << c.name;
            EXPECT_EQ(back->GetRasterXSize(), 4) << c.name;
        } else {
            EXPECT_EQ(written, "") << c.name;
            EXPECT_EQ(failure, "Cannot write the temporary VRT " + vrt.string() + ": " + c.reason) << c.name;
        }
    }
}

} // namespace
