#include "generate_arguments.h"

#include <optional>

namespace heightmap_tools {

std::variant<GenerateRequest, Refusal> parseGenerateArguments(std::span<const std::string> args)
{
    if (args.size() < 2) {
        return Refusal{true, ""};
    }
    const OptionRow& sizeRow = rowOf(kGenerateArguments, GenerateArgument::size);
    const std::optional<OptionValue> size = readValue(sizeRow, args.subspan(0, 1));
    if (!size) {
        return Refusal{false, toolRefusal(sizeRow, args[0])};
    }
    GenerateRequest request;
    request.outputFile = args[1];
    if (args.size() > 2) {
        Refusal refusal;
        const std::optional<OptionValue> amplitude = checkedValue(
            rowOf(kGenerateArguments, GenerateArgument::amplitude), args.subspan(2, 1), refusal);
        if (!amplitude) {
            return refusal;
        }
        request.amplitude = static_cast<float>(amplitude->numbers[0]);
    }
    // The size's range is said after every argument is read.
    if (!inRange(sizeRow, *size)) {
        return Refusal{false, boundRefusal(sizeRow, size->numbers[0])};
    }
    request.size = static_cast<std::int32_t>(size->numbers[0]);
    return request;
}

std::string generateUsage(const std::string& program)
{
    return "Usage: " + program + " <size> <output_file> [amplitude]\n" + "Example: " + program +
           " 256 heightmap_256.bin 20.0\n" +
           "\nCommon sizes:\n"
           "  64x64   -> 63x63 unit world (small)\n"
           "  128x128 -> 127x127 unit world (medium)\n"
           "  256x256 -> 255x255 unit world (large)\n"
           "  512x512 -> 511x511 unit world (huge)\n";
}

} // namespace heightmap_tools
