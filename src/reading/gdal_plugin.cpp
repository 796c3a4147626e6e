#include <heightmap/reading/gdal_plugin.h>

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace heightmap {

namespace {

#ifdef HEIGHTMAP_HAS_GDAL
// The folder of the program or shared library that holds this code.
std::string ownFolder()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&gdalPlugin), &info) == 0 || info.dli_fname == nullptr) {
        return ".";
    }
    std::string path = info.dli_fname;
    if (path.find('/') == std::string::npos) {
        // The main program, named as started: its real path.
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        path = length > 0 ? std::string(self, static_cast<std::size_t>(length)) : "./program";
    }
    return path.substr(0, path.rfind('/'));
}
#endif

struct Loaded {
    const GdalPlugin* plugin = nullptr;
    std::string problem;
};

Loaded load()
{
#ifndef HEIGHTMAP_HAS_GDAL
    return {nullptr, "built without GDAL: only heightmap files are read"};
#else
    const std::string folder = ownFolder();
    // Beside a tool in the build tree; ../lib/heightmap from an installed
    // tool; one and two folders up from a Python module.
    const std::vector<std::string> candidates = {
        folder + "/heightmap_gdal.so", folder + "/../lib/heightmap/heightmap_gdal.so",
        folder + "/../heightmap_gdal.so", folder + "/../../heightmap/heightmap_gdal.so",
        HEIGHTMAP_GDAL_PLUGIN_INSTALLED};
    std::string failure;
    for (const std::string& candidate : candidates) {
        void* library = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            if (failure.empty() || ::access(candidate.c_str(), F_OK) == 0) {
                failure = ::dlerror();
            }
            continue;
        }
        using Entry = const GdalPlugin* (*)();
        const auto entry = reinterpret_cast<Entry>(::dlsym(library, "heightmap_gdal_plugin"));
        const GdalPlugin* plugin = entry != nullptr ? entry() : nullptr;
        if (plugin != nullptr && plugin->version == kGdalPluginVersion) {
            return {plugin, ""};
        }
        ::dlclose(library);
        failure = candidate + " is not this version's GDAL reader";
    }
    return {nullptr, "GDAL reader not found: " + failure};
#endif
}

} // namespace

const GdalPlugin* gdalPlugin(std::string* problem)
{
    // Loaded once per process: the plugin stays for the process's life.
    static const Loaded loaded = load();
    if (problem != nullptr) {
        *problem = loaded.problem;
    }
    return loaded.plugin;
}

} // namespace heightmap
