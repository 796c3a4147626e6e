#include "reading/gdal/ellipsoidal_heights.h"

#include <ogr_spatialref.h>
#include <proj_experimental.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string_view>
#include <utility>
#include <vector>

namespace heightmap {

ProjThread::ProjThread(ProjThread&& other) noexcept
    : context(std::exchange(other.context, nullptr)), operation(std::exchange(other.operation, nullptr))
{
}

ProjThread& ProjThread::operator=(ProjThread&& other) noexcept
{
    std::swap(context, other.context);
    std::swap(operation, other.operation);
    return *this;
}

ProjThread::~ProjThread()
{
    if (operation != nullptr) {
        proj_destroy(operation);
    }
    if (context != nullptr) {
        proj_context_destroy(context);
    }
}

namespace {

// A context of our own: no download, whatever PROJ_NETWORK says, and no
// messages on stderr (the refusals say what matters).
ProjThread quietContext()
{
    ProjThread thread;
    thread.context = proj_context_create();
    proj_context_set_enable_network(thread.context, 0);
    proj_log_level(thread.context, PJ_LOG_NONE);
    return thread;
}

struct PjDeleter {
    void operator()(PJ* object) const { proj_destroy(object); }
};
using Pj = std::unique_ptr<PJ, PjDeleter>;

struct ListDeleter {
    void operator()(PJ_OBJ_LIST* list) const { proj_list_destroy(list); }
};

struct FactoryDeleter {
    void operator()(PJ_OPERATION_FACTORY_CONTEXT* factory) const { proj_operation_factory_context_destroy(factory); }
};

// "/root/.local/share/proj and /usr/share/proj": where PROJ looks for grids.
std::string searchPaths()
{
    const std::string_view all = proj_info().searchpath != nullptr ? proj_info().searchpath : "";
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= all.size()) {
        const std::size_t end = std::min(all.find(':', start), all.size());
        if (end > start) {
            paths.emplace_back(all.substr(start, end - start));
        }
        start = end + 1;
    }
    std::string text;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        text += (k == 0 ? "" : k + 1 == paths.size() ? " and " : ", ") + paths[k];
    }
    return text.empty() ? "no folder" : text;
}

std::string withoutExtension(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

EllipsoidalHeightsOpen refused(std::string line)
{
    EllipsoidalHeightsOpen open;
    open.error = std::move(line);
    return open;
}

// The grid that the operation needs and PROJ does not find, in one line.
std::string missingGrid(PJ_CONTEXT* context, PJ* operation, const std::string& heights, const std::string& path)
{
    const int count = proj_coordoperation_get_grid_used_count(context, operation);
    for (int k = 0; k < count; ++k) {
        const char* name = nullptr;
        const char* fullName = nullptr;
        const char* packageName = nullptr;
        const char* url = nullptr;
        int direct = 0;
        int openLicense = 0;
        int available = 0;
        if (proj_coordoperation_get_grid_used(context, operation, k, &name, &fullName, &packageName, &url,
                                              &direct, &openLicense, &available) == 0 ||
            available != 0) {
            continue;
        }
        const std::string grid = name != nullptr ? name : "";
        const std::string where = url != nullptr && *url != '\0' ? std::string(url) : std::string();
        std::string line = "PROJ finds no geoid grid " + grid + " for " + heights + ": " + path +
                           " (it looks in " + searchPaths();
        line += where.empty() ? "; copy " + grid + " into one of those folders"
                              : "; add it with projsync --file " + withoutExtension(grid) + ", or copy " + grid +
                                    " from " + where + " into one of those folders";
        return line + ")";
    }
    return "PROJ cannot convert " + heights + " to the WGS 84 ellipsoid: " + path;
}

// The longitude in [-180, 180): a sample's height is its longitude's
// modulo 360, and so is the geoid's there. Exact for the grid's dyadic
// longitudes.
double wrapped(double longitude)
{
    return longitude >= 180.0 ? longitude - 360.0 : longitude < -180.0 ? longitude + 360.0 : longitude;
}

// The extent as PROJ takes an area: longitudes within [-180, 180], west >
// east across the antimeridian.
GeoExtent areaOfInterest(const GeoExtent& e)
{
    if (e.east - e.west >= 360.0) {
        return {-180.0, e.south, 180.0, e.north};
    }
    const double west = wrapped(e.west);
    const double east = e.east - (e.west - west);
    return {west, e.south, east > 180.0 ? east - 360.0 : east, e.north};
}

// The lattice of the grid PROJ finds by `name`; empty when PROJ reads no
// such grid of nodes.
GeoidLattice latticeOf(const char* name)
{
    if (name == nullptr || *name == '\0') {
        return {};
    }
    const PJ_GRID_INFO info = proj_grid_info(name);
    const double degrees = 180.0 / std::numbers::pi;
    if (info.n_lon < 2 || info.n_lat < 2 || !(info.cs_lon > 0.0) || !(info.cs_lat > 0.0)) {
        return {};
    }
    return {info.lowerleft.lam * degrees, info.lowerleft.phi * degrees, info.cs_lon * degrees,
            info.cs_lat * degrees};
}

// The lattice of the operation's one grid; empty for none or several.
GeoidLattice operationLattice(PJ_CONTEXT* context, PJ* operation)
{
    if (proj_coordoperation_get_grid_used_count(context, operation) != 1) {
        return {};
    }
    const char* name = nullptr;
    const char* fullName = nullptr;
    const char* packageName = nullptr;
    const char* url = nullptr;
    int direct = 0;
    int openLicense = 0;
    int available = 0;
    if (proj_coordoperation_get_grid_used(context, operation, 0, &name, &fullName, &packageName, &url, &direct,
                                          &openLicense, &available) == 0 ||
        available == 0) {
        return {};
    }
    return latticeOf(fullName);
}

// Whether the operation changes heights: a geoid grid, or a transformation
// that is no ballpark (which leaves heights as they are).
bool changesHeights(PJ_CONTEXT* context, PJ* operation)
{
    return proj_coordoperation_get_grid_used_count(context, operation) > 0 ||
           proj_coordoperation_has_ballpark_transformation(context, operation) == 0;
}

// Heights in `vertical` (a vertical CRS of `context`'s) over WGS 84's
// longitudes and latitudes, to the ellipsoid: PROJ's best operation over
// the extent whose grids are installed.
EllipsoidalHeightsOpen throughVerticalCrs(ProjThread thread, PJ* vertical, const std::string& datum,
                                          HeightsSource source, const GeoExtent& extent,
                                          const TileSourceOptions& options, const std::string& path)
{
    PJ_CONTEXT* context = thread.context;
    const Pj horizontal(proj_create(context, "EPSG:4326"));
    const Pj target(proj_create(context, "EPSG:4979"));
    const Pj compound(horizontal ? proj_create_compound_crs(context, "", horizontal.get(), vertical) : nullptr);
    if (!target || !compound) {
        return refused("PROJ cannot convert " + datum + " to the WGS 84 ellipsoid: " + path +
                       " (its database lacks WGS 84)");
    }
    const std::unique_ptr<PJ_OPERATION_FACTORY_CONTEXT, FactoryDeleter> factory(
        proj_create_operation_factory_context(context, nullptr));
    proj_operation_factory_context_set_grid_availability_use(context, factory.get(),
                                                             PROJ_GRID_AVAILABILITY_USED_FOR_SORTING);
    proj_operation_factory_context_set_spatial_criterion(context, factory.get(),
                                                         PROJ_SPATIAL_CRITERION_PARTIAL_INTERSECTION);
    const GeoExtent area = areaOfInterest(extent);
    proj_operation_factory_context_set_area_of_interest(context, factory.get(), area.west, area.south, area.east,
                                                        area.north);
    const std::unique_ptr<PJ_OBJ_LIST, ListDeleter> operations(
        proj_create_operations(context, compound.get(), target.get(), factory.get()));
    const int count = operations ? proj_list_get_count(operations.get()) : 0;
    Pj chosen;
    Pj lacking;
    for (int k = 0; k < count && !chosen; ++k) {
        Pj operation(proj_list_get(context, operations.get(), k));
        if (!operation || !changesHeights(context, operation.get())) {
            continue;
        }
        if (proj_coordoperation_is_instantiable(context, operation.get()) != 0) {
            chosen = std::move(operation);
        } else if (!lacking) {
            lacking = std::move(operation);
        }
    }
    const std::string& heights = datum;
    if (!chosen && lacking) {
        return refused(missingGrid(context, lacking.get(), heights, path));
    }
    const bool keywords = options.naming == OptionNaming::keywords;
    if (!chosen) {
        return refused("PROJ knows no conversion of " + heights + " to the WGS 84 ellipsoid: " + path +
                       " (name the geoid's grid with " +
                       (keywords ? "vertical_datum='GRID'" : "--vertical-datum GRID") + ")");
    }
    // Longitude first, as the samples come.
    thread.operation = proj_normalize_for_visualization(context, chosen.get());
    if (thread.operation == nullptr) {
        return refused("PROJ cannot convert " + heights + " to the WGS 84 ellipsoid: " + path);
    }
    const GeoidLattice lattice = operationLattice(context, chosen.get());
    EllipsoidalHeightsOpen open;
    open.conversion = std::make_unique<EllipsoidalHeights>(std::move(thread), lattice);
    open.datum = datum;
    open.source = source;
    return open;
}

EllipsoidalHeightsOpen throughEpsg(const char* code, const std::string& datum, HeightsSource source,
                                   const GeoExtent& extent, const TileSourceOptions& options,
                                   const std::string& path)
{
    ProjThread thread = quietContext();
    const Pj vertical(proj_create(thread.context, code));
    if (!vertical) {
        return refused("PROJ cannot convert " + datum + " to the WGS 84 ellipsoid: " + path +
                       " (its database lacks " + code + ")");
    }
    return throughVerticalCrs(std::move(thread), vertical.get(), datum, source, extent, options, path);
}

// A geoid grid named by the user: its heights above WGS 84's ellipsoid at
// WGS 84's longitudes and latitudes.
EllipsoidalHeightsOpen throughGrid(const std::string& grid, const std::string& path)
{
    ProjThread thread = quietContext();
    const std::string pipeline =
        "+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad +step +proj=vgridshift +grids=" + grid +
        " +multiplier=1 +step +proj=unitconvert +xy_in=rad +xy_out=deg";
    thread.operation = proj_create(thread.context, pipeline.c_str());
    if (thread.operation == nullptr) {
        if (grid.find('/') != std::string::npos) {
            return refused("PROJ cannot read the geoid grid " + grid + ": " + path +
                           " (not found, or not a grid that PROJ reads)");
        }
        return refused("PROJ finds no geoid grid " + grid + ": " + path + " (it looks in " + searchPaths() +
                       "; copy the grid into one of those folders, or give its path)");
    }
    EllipsoidalHeightsOpen open;
    open.conversion = std::make_unique<EllipsoidalHeights>(std::move(thread), latticeOf(grid.c_str()));
    open.datum = "the geoid of " + grid;
    open.source = HeightsSource::option;
    return open;
}

// The CRS's vertical part, from its WKT: PROJ's own object, bound to a
// geoid grid where the file's CRS says so.
EllipsoidalHeightsOpen throughOwnVerticalCrs(const OGRSpatialReference& crs, const GeoExtent& extent,
                                             const TileSourceOptions& options, const std::string& path)
{
    char* text = nullptr;
    const char* const wktOptions[] = {"FORMAT=WKT2_2019", nullptr};
    const OGRErr exported = crs.exportToWkt(&text, wktOptions);
    const std::string wkt = exported == OGRERR_NONE && text != nullptr ? text : "";
    CPLFree(text);
    ProjThread thread = quietContext();
    const Pj whole(wkt.empty() ? nullptr : proj_create(thread.context, wkt.c_str()));
    const Pj vertical(whole ? proj_crs_get_sub_crs(thread.context, whole.get(), 1) : nullptr);
    if (!vertical) {
        return refused("PROJ cannot read the vertical part of the terrain's CRS: " + path);
    }
    const char* name = proj_get_name(vertical.get());
    const std::string datum = name != nullptr && *name != '\0' ? name : "the CRS's vertical CRS";
    return throughVerticalCrs(std::move(thread), vertical.get(), datum, HeightsSource::verticalCrs, extent, options,
                              path);
}

} // namespace

ProjThread EllipsoidalHeights::lease()
{
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
        ProjThread thread = std::move(idle_.back());
        idle_.pop_back();
        return thread;
    }
    ProjThread thread = quietContext();
    thread.operation = proj_clone(thread.context, prototype_.operation);
    return thread;
}

void EllipsoidalHeights::giveBack(ProjThread thread)
{
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(thread));
}

// PROJ's values at the grid's nodes that the tile's samples lie between,
// then each sample bilinear between its four, as PROJ interpolates the grid:
// the same heights to some 1e-12 m, a pure function of the place, at a
// few PROJ calls a tile instead of one a sample (at most four a sample on
// the coarsest levels, whose samples are farther apart than the nodes).
bool EllipsoidalHeights::transform(std::span<double> x, std::span<double> y, std::span<double> z)
{
    ProjThread thread = lease();
    if (thread.operation == nullptr) {
        return false;
    }
    proj_trans_generic(thread.operation, PJ_FWD, x.data(), sizeof(double), x.size(), y.data(), sizeof(double),
                       y.size(), z.data(), sizeof(double), z.size(), nullptr, 0, 0);
    giveBack(std::move(thread));
    return true;
}

bool EllipsoidalHeights::geoidAtNodes(const TileGridPlace& place, std::span<float> grid)
{
    const auto n = static_cast<std::size_t>(place.samples);
    const GeoidLattice& g = lattice_;
    // A column's longitude and a row's latitude alone place a sample: the
    // node west of each column and south of each row, and the share beyond it.
    struct Between {
        std::int64_t node;
        double share;
    };
    std::vector<Between> columns(n);
    std::vector<Between> rows(n);
    for (std::size_t c = 0; c < n; ++c) {
        const double x = (wrapped(place.west + static_cast<double>(c) * place.step) - g.west) / g.stepLongitude;
        columns[c] = {static_cast<std::int64_t>(std::floor(x)), x - std::floor(x)};
    }
    for (std::size_t r = 0; r < n; ++r) {
        const double y = (place.north - static_cast<double>(r) * place.step - g.south) / g.stepLatitude;
        rows[r] = {static_cast<std::int64_t>(std::floor(y)), y - std::floor(y)};
    }
    // The lines that hold data: a tile mostly beyond the terrain needs the
    // nodes of a few of its samples only.
    std::vector<char> columnHas(n, 0);
    std::vector<char> rowHas(n, 0);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
            if (std::isfinite(grid[r * n + c])) {
                columnHas[c] = rowHas[r] = 1;
            }
        }
    }
    if (std::find(rowHas.begin(), rowHas.end(), 1) == rowHas.end()) {
        return true;
    }
    // The nodes the samples lie between: each of these columns with each of these rows.
    const auto needed = [](const std::vector<Between>& lines, const std::vector<char>& has) {
        std::vector<std::int64_t> nodes;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (has[k] != 0) {
                nodes.push_back(lines[k].node);
                nodes.push_back(lines[k].node + 1);
            }
        }
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        return nodes;
    };
    const std::vector<std::int64_t> is = needed(columns, columnHas);
    const std::vector<std::int64_t> js = needed(rows, rowHas);
    const auto indexOf = [](const std::vector<std::int64_t>& nodes, std::int64_t node) {
        return static_cast<std::size_t>(std::lower_bound(nodes.begin(), nodes.end(), node) - nodes.begin());
    };
    std::vector<double> x;
    std::vector<double> y;
    for (const std::int64_t j : js) {
        for (const std::int64_t i : is) {
            x.push_back(wrapped(g.west + static_cast<double>(i) * g.stepLongitude));
            y.push_back(std::clamp(g.south + static_cast<double>(j) * g.stepLatitude, -90.0, 90.0));
        }
    }
    std::vector<double> z(x.size(), 0.0);
    if (!transform(x, y, z)) {
        return false;
    }
    std::vector<std::size_t> columnAt(n);
    for (std::size_t c = 0; c < n; ++c) {
        columnAt[c] = columnHas[c] != 0 ? indexOf(is, columns[c].node) : 0;
    }
    const float none = std::numeric_limits<float>::quiet_NaN();
    const std::size_t across = is.size();
    for (std::size_t r = 0; r < n; ++r) {
        if (rowHas[r] == 0) {
            continue;
        }
        const double fy = rows[r].share;
        const double* south = z.data() + indexOf(js, rows[r].node) * across;
        const double* north = south + across;
        for (std::size_t c = 0; c < n; ++c) {
            float& height = grid[r * n + c];
            if (!std::isfinite(height)) {
                continue;
            }
            const std::size_t k = columnAt[c];
            const double fx = columns[c].share;
            const double geoid =
                (south[k] * (1.0 - fx) + south[k + 1] * fx) * (1.0 - fy) + (north[k] * (1.0 - fx) + north[k + 1] * fx) * fy;
            height = std::abs(geoid) < 1e5 ? static_cast<float>(static_cast<double>(height) + geoid) : none;
        }
    }
    return true;
}

bool EllipsoidalHeights::convert(const TileGridPlace& place, std::span<float> grid)
{
    if (lattice_.stepLongitude > 0.0) {
        return geoidAtNodes(place, grid);
    }
    const auto n = static_cast<std::size_t>(place.samples);
    std::vector<std::size_t> at;
    std::vector<double> x;
    std::vector<double> y;
    for (std::size_t r = 0; r < n; ++r) {
        const double latitude = place.north - static_cast<double>(r) * place.step;
        for (std::size_t c = 0; c < n; ++c) {
            if (std::isfinite(grid[r * n + c])) {
                at.push_back(r * n + c);
                x.push_back(wrapped(place.west + static_cast<double>(c) * place.step));
                y.push_back(latitude);
            }
        }
    }
    if (at.empty()) {
        return true;
    }
    // The geoid's height: that of a point on the geoid (0 above it), so that
    // it depends on the place alone.
    std::vector<double> z(at.size(), 0.0);
    if (!transform(x, y, z)) {
        return false;
    }
    const float none = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t k = 0; k < at.size(); ++k) {
        // HUGE_VAL beyond the grid.
        grid[at[k]] = std::abs(z[k]) < 1e5 ? static_cast<float>(static_cast<double>(grid[at[k]]) + z[k]) : none;
    }
    return true;
}

EllipsoidalHeightsOpen openEllipsoidalHeights(const OGRSpatialReference& crs, const TileSourceOptions& options,
                                              const GeoExtent& extent, const std::string& path)
{
    switch (options.verticalDatum) {
    case VerticalDatum::ellipsoid: {
        EllipsoidalHeightsOpen open;
        open.datum = "the ellipsoid";
        return open;
    }
    case VerticalDatum::egm96:
        return throughEpsg("EPSG:5773", "EGM96", HeightsSource::option, extent, options, path);
    case VerticalDatum::egm2008:
        return throughEpsg("EPSG:3855", "EGM2008", HeightsSource::option, extent, options, path);
    case VerticalDatum::grid:
        return throughGrid(options.verticalGrid, path);
    case VerticalDatum::fromCrs:
        break;
    }
    if (crs.IsCompound()) {
        return throughOwnVerticalCrs(crs, extent, options, path);
    }
    if (crs.GetAxesCount() == 3) {
        EllipsoidalHeightsOpen open;
        open.datum = "the ellipsoid";
        open.source = HeightsSource::ellipsoidalCrs;
        return open;
    }
    // As Cesium ion's tiler takes a DEM that names no vertical datum.
    return throughEpsg("EPSG:5773", "EGM96", HeightsSource::noVerticalCrs, extent, options, path);
}

} // namespace heightmap
