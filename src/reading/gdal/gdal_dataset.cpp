/*
 * Opens rasters through GDAL and turns down those whose netCDF header, driver or VRT sources do
 * not pass the checks. openRaster sets GDAL up, then open checks the header, lets GDAL open the
 * file with the allowed drivers and, for a VRT, walks its XML; a source that is itself a VRT goes
 * back through open one level deeper. The reason for a refusal travels as GDAL's last error, so
 * openFailure has to follow the failed open directly, before another GDAL call can replace it.
 */
#include "reading/gdal/gdal_dataset.h"

#include "reading/gdal/gdal_messages.h"
#include "reading/gdal/netcdf_header_check.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace heightmap {

namespace {

// The formats that hold elevations. Each driver is code that a crafted file
// reaches: the others stay shut. netCDF's classic headers are walked first
// (a 10 KB netCDF cost libnetcdf 1.7 GB to refuse).
constexpr std::array kTerrainDrivers = {
    "GTiff",   "VRT",     "PNG",  "JPEG", "WEBP",  "HFA",      "AIG",  "AAIGrid", "GRASSASCIIGrid",
    "ENVI",    "EHdr",    "SRTMHGT", "DTED", "USGSDEM", "XYZ",  "GSAG", "GSBG",  "GS7BG",
    "BT",      "Terragen", "Leveller", "SAGA", "ERS", "GTX",  "ISG",  "ZMap",  "HF2",
    "NWT_GRD", "SIGDEM",  "ACE2",  "netCDF"};

// Nested VRTs deeper than this are refused: GDAL would follow a VRT that
// reads itself.
constexpr int kMaxVrtDepth = 8;

void setUnlessSet(const char* key, const char* value)
{
    if (CPLGetConfigOption(key, nullptr) == nullptr) {
        CPLSetConfigOption(key, value);
    }
}

// The drivers openRaster may use, as GDALOpenEx takes them; empty for all.
// Read at each open, so that a program may change it between reads.
CPLStringList allowedDrivers()
{
    CPLStringList list;
    const char* more = CPLGetConfigOption("HEIGHTMAP_GDAL_DRIVERS", "");
    if (EQUAL(more, "ALL")) {
        return list;
    }
    for (const char* name : kTerrainDrivers) {
        list.AddString(name);
    }
    // Commas and spaces both separate, and empty tokens are dropped: "GRIB, JP2OpenJPEG" adds two
    // names. TRUE hands the token array to the list, which frees it.
    const CPLStringList added(CSLTokenizeString2(more, ", ", 0), TRUE);
    for (int k = 0; k < added.size(); ++k) {
        list.AddString(added[k]);
    }
    return list;
}

// GDAL's network file systems and URLs, which GDAL turns into /vsicurl/.
bool overNetwork(const std::string& name)
{
    static constexpr std::array kNetwork = {"/vsicurl", "/vsis3", "/vsigs", "/vsiaz", "/vsiadls",
                                            "/vsioss", "/vsiswift", "/vsiwebhdfs", "/vsihdfs",
                                            "/vsistdin"};
    if (name.find("://") != std::string::npos) {
        return true;
    }
    // Searched anywhere in the name, not just at its start, because GDAL's file systems nest:
    // /vsizip//vsicurl/... reaches the network too.
    return std::any_of(kNetwork.begin(), kNetwork.end(),
                       [&](const char* prefix) { return name.find(prefix) != std::string::npos; });
}

// The driver outside the list that would take `path`, by the drivers' own
// quick checks of its header (none of them opens it); empty when none.
std::string refusedDriver(const std::string& path, const CPLStringList& allowed)
{
    GDALOpenInfo info(path.c_str(), GA_ReadOnly);
    GDALDriverManager* manager = GetGDALDriverManager();
    for (int k = 0; k < manager->GetDriverCount(); ++k) {
        GDALDriver* driver = manager->GetDriver(k);
        // A driver's check answers above 0 for yes, 0 for no and below 0 for unsure; an unsure one
        // is passed over, so that the message names a driver that recognises the file.
        if (driver->pfnIdentify != nullptr && driver->GetMetadataItem(GDAL_DCAP_RASTER) != nullptr &&
            allowed.FindString(driver->GetDescription()) < 0 && driver->pfnIdentify(&info) > 0) {
            return driver->GetDescription();
        }
    }
    return {};
}

// Declared ahead because refuseVrtNode and open call each other, one round for each level of
// nested VRTs.
Dataset open(const std::string& path, int depth);

// The refusal of a VRT's band or source, as GDAL's last message; false when
// `node` and what it holds are plain rasters of the list.
bool refuseVrtNode(const CPLXMLNode* node, const std::string& folder, const CPLStringList& allowed, int depth)
{
    // The loop takes the siblings and the recursion at its end the children, so a source need not
    // sit at a fixed level of the XML.
    for (; node != nullptr; node = node->psNext) {
        if (node->eType != CXT_Element) {
            continue;
        }
        const std::string element = node->pszValue;
        if (EQUAL(CPLGetXMLValue(node, "subClass", ""), "VRTRawRasterBand")) {
            if (CPLTestBool(CPLGetConfigOption("GDAL_VRT_ENABLE_RAWRASTERBAND", "NO"))) {
                continue; // its file is bytes, not a raster
            }
            CPLError(CE_Failure, CPLE_NotSupported,
                     "a raw VRT band reads the bytes of %s as samples; GDAL_VRT_ENABLE_RAWRASTERBAND=YES reads it",
                     CPLGetXMLValue(node, "SourceFilename", "a file"));
            return true;
        }
        if (EQUAL(element.c_str(), "SourceFilename") || EQUAL(element.c_str(), "SourceDataset")) {
            const char* text = CPLGetXMLValue(node, nullptr, "");
            const bool relative = CPLTestBool(CPLGetXMLValue(node, "relativeToVRT", "0"));
            // A relative source hangs from the VRT's folder, not the working directory: a.tif in a
            // VRT of /data/dem becomes /data/dem/a.tif.
            const std::string name = relative && CPLIsFilenameRelative(text)
                                         ? CPLProjectRelativeFilename(folder.c_str(), text)
                                         : text;
            // Comes before the test for an empty list, so that HEIGHTMAP_GDAL_DRIVERS=ALL does not
            // lift it for this source.
            if (const std::string cost = netcdfFileCost(name); !cost.empty()) {
                CPLError(CE_Failure, kTooCostlyToOpen, "the netCDF header of its VRT source %s %s", name.c_str(),
                         cost.c_str());
                return true;
            }
            if (allowed.empty()) {
                continue;
            }
            // Has to stay ahead of VSIStatL, which for such a name would itself go out to the
            // network.
            if (overNetwork(name)) {
                CPLError(CE_Failure, CPLE_NotSupported,
                         "a VRT source over the network, %s; HEIGHTMAP_GDAL_DRIVERS=ALL reads it", name.c_str());
                return true;
            }
            VSIStatBufL stat{};
            if (VSIStatL(name.c_str(), &stat) != 0) {
                continue; // GDAL says that it is missing, as for any source
            }
            GDALDriverH driver = GDALIdentifyDriverEx(name.c_str(), GDAL_OF_RASTER, allowed.List(), nullptr);
            if (driver == nullptr) {
                CPLError(CE_Failure, CPLE_NotSupported,
                         "its VRT source %s is no raster of the elevation formats read; HEIGHTMAP_GDAL_DRIVERS=ALL reads it",
                         name.c_str());
                return true;
            }
            // Opened just to put its own sources through the same checks, and closed at once. A
            // failed open has left its message, which stands as the reason.
            if (EQUAL(GDALGetDriverShortName(driver), "VRT") && !open(name, depth + 1)) {
                return true;
            }
            continue;
        }
        // The depth is passed on unchanged: it counts nested VRT files, not levels of XML.
        if (refuseVrtNode(node->psChild, folder, allowed, depth)) {
            return true;
        }
    }
    return false;
}

bool refuseVrt(GDALDataset& dataset, const CPLStringList& allowed, int depth)
{
    // The file first named has depth 0, so a VRT that reads itself passes here at depths 0 to 8
    // and is refused at 9, which ends the recursion.
    if (depth > kMaxVrtDepth) {
        CPLError(CE_Failure, CPLE_NotSupported, "VRTs nested more than %d deep", kMaxVrtDepth);
        return true;
    }
    char** xml = dataset.GetMetadata("xml:VRT");
    if (xml == nullptr || xml[0] == nullptr) {
        return false;
    }
    const std::unique_ptr<CPLXMLNode, void (*)(CPLXMLNode*)> tree(CPLParseXMLString(xml[0]),
                                                                  CPLDestroyXMLNode);
    return tree && refuseVrtNode(tree.get(), CPLGetPath(dataset.GetDescription()), allowed, depth);
}

Dataset open(const std::string& path, int depth)
{
    if (const std::string cost = netcdfFileCost(path); !cost.empty()) {
        CPLError(CE_Failure, kTooCostlyToOpen, "its netCDF header %s", cost.c_str());
        return nullptr;
    }
    const CPLStringList allowed = allowedDrivers();
    // GDAL_OF_VERBOSE_ERROR makes GDAL leave a message when no driver recognises the file; the
    // search for that text below depends on it.
    Dataset dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                      allowed.empty() ? nullptr : allowed.List(), nullptr, nullptr));
    if (!dataset) {
        const std::string_view unknown = "not recognized as a supported file format";
        // Just the generic message is replaced. When a listed driver took the file and failed, its
        // own message says more and is kept.
        if (!allowed.empty() && std::string_view(CPLGetLastErrorMsg()).find(unknown) != std::string_view::npos) {
            if (const std::string driver = refusedDriver(path, allowed); !driver.empty()) {
                CPLError(CE_Failure, CPLE_OpenFailed,
                         "GDAL's %s driver is not among the elevation formats read; HEIGHTMAP_GDAL_DRIVERS=%s adds it",
                         driver.c_str(), driver.c_str());
            }
        }
        return dataset;
    }
    GDALDriver* driver = dataset->GetDriver();
    // Returning null destroys the dataset, which closes the VRT that GDAL had already opened.
    if (driver != nullptr && EQUAL(driver->GetDescription(), "VRT") && refuseVrt(*dataset, allowed, depth)) {
        return nullptr;
    }
    return dataset;
}

} // namespace

void startGdal()
{
    // A local static runs its initialiser once, even when several threads arrive together. Later
    // calls set nothing, so options that the program changes afterwards keep their values.
    static const bool started = [] {
        setUnlessSet("GDAL_MAX_BAND_COUNT", "1024");
        setUnlessSet("GDAL_VRT_ENABLE_PYTHON", "NO");
        setUnlessSet("GDAL_VRT_ENABLE_RAWRASTERBAND", "NO");
        setUnlessSet("CPL_ALLOW_VSISTDIN", "NO");
        GDALAllRegister();
        return true;
    }();
    static_cast<void>(started);
}

Dataset openRaster(const std::string& path)
{
    startGdal();
    return open(path, 0);
}

std::string openFailure(const std::string& path)
{
    // Also true when the header was that of a VRT's source, for which refuseVrtNode raises the
    // same number; the path in the line is then still the VRT's.
    if (CPLGetLastErrorNo() == kTooCostlyToOpen) {
        return "Too costly to read: " + path + " (" + gdalReason(path, "its header declares too much") + ")";
    }
    return "Not a terrain file: " + path + " (" + gdalReason(path, "GDAL does not open it") + ")";
}

} // namespace heightmap
