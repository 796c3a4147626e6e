// generate_heightmap <size> <output_file> [amplitude]: writes a terrain
// heightmap file and reports the map and world sizes.

#include "generate_arguments.h"
#include "tool_process.h"

#include <heightmap/core/heightmap_file.h>

int main(int argc, char** argv)
{
    using namespace heightmap_tools;
    return runTool(
        argc, argv, parseGenerateArguments, generateUsage, [](const GenerateRequest& request) {
            const ReportAwayFromData report(request.outputFile);
            return heightmap::generateHeightmap(request.outputFile, request.size, request.amplitude)
                       ? 0
                       : 1;
        });
}
