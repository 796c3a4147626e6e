#pragma once
// The header of a netCDF classic file (CDF-1, 64-bit offset CDF-2, CDF-5)
// walked before libnetcdf sees it: libnetcdf reserves whatever a header
// declares, so that 10 KB declaring an attribute of 1.7 billion characters
// cost 1.7 GB to refuse. netCDF-4 files (HDF5) are left to GDAL.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace heightmap {

// Copies `size` bytes of the file from `offset` into `out`; false on failure.
using ReadBytes = std::function<bool(std::uint64_t offset, std::size_t size, unsigned char* out)>;

// Limits libnetcdf documents for what it writes (NC_MAX_NAME, NC_MAX_DIMS,
// NC_MAX_ATTRS, NC_MAX_VARS, NC_MAX_VAR_DIMS).
inline constexpr std::uint64_t kNetcdfMaxName = 256;
inline constexpr std::uint64_t kNetcdfMaxDimensions = 1024;
inline constexpr std::uint64_t kNetcdfMaxAttributes = 8192;
inline constexpr std::uint64_t kNetcdfMaxVariables = 8192;
inline constexpr std::uint64_t kNetcdfMaxVariableDimensions = 1024;

// Why the header of the netCDF classic file of `fileSize` bytes is too
// costly to read, to follow "its netCDF header": "declares N
// dimensions in a file of M bytes", "declares an attribute of N bytes in a
// file of M bytes", "declares a variable of N bytes at byte B of a file of M
// bytes", "declares N records in a file of M bytes", "declares a name of N
// bytes, more than 256", "runs past the end of a file of M bytes"... Empty
// when every count and length fits in the file and within the limits above,
// and when the file is no netCDF classic file. The walk reads the header as
// libnetcdf does, which checks the tags, types and dimensions only once it
// has read it all, if at all.
std::string netcdfHeaderCost(const ReadBytes& read, std::uint64_t fileSize);

// The same for a file as GDAL names it: through its virtual file systems,
// and the file of a NETCDF:"FILE":VARIABLE name. Empty for a file that does
// not open.
std::string netcdfFileCost(const std::string& name);

} // namespace heightmap
