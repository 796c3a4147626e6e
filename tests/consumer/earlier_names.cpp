// A caller written against the headers' earlier names, which stay as
// forwarders: it must keep building and linking.

#include <heightmap/height_field.h>
#include <heightmap/heightmap_reader.h>
#include <heightmap/terrain.h>
#ifdef CONSUMER_USES_EXPORT
#include <heightmap/export/heightmap_image.h>
#include <heightmap/export/mesh_model.h>
#include <heightmap/export/terrain_mesher.h>
#include <heightmap/export/terrain_reader.h>
#endif

#include <string>

std::string describeByEarlierNames(const std::string& path,
                                   const heightmap::HeightmapReadError& error)
{
    return heightmap::describeReadError(path, error);
}
