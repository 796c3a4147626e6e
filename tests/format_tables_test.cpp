// The format tables drive the tools: every row is in the usage, is what its
// extension parses to in any case, and is named by the refusal of an unknown
// extension.

#include "image_arguments.h"
#include "mesh_arguments.h"

#include <heightmap/export/image_formats.h>
#include <heightmap/export/mesh_formats.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace heightmap;
using namespace heightmap_tools;

// "stem.glb", appended to keep GCC's -Wrestrict quiet about "." + string.
std::string named(std::string_view stem, std::string_view extension)
{
    return std::string(stem).append(".").append(extension);
}

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return out;
}

TEST(MeshFormatTable, EveryRowIsInTheUsageAndParsesFromItsExtension)
{
    const std::string usage = meshUsage("heightmap_to_mesh");
    const std::string refusal = unknownMeshFormat("x.bmp");
    std::set<std::string_view> extensions;
    for (const MeshFormatRow& row : meshFormats()) {
        SCOPED_TRACE(std::string(row.extension));
        EXPECT_TRUE(extensions.insert(row.extension).second) << "an extension in two rows";
        EXPECT_EQ(&meshFormatRow(row.format), &row);
        const std::string dotted = named("", row.extension);
        EXPECT_NE(usage.find(named("\n  ", row.extension) + " "), std::string::npos);
        EXPECT_NE(usage.find(std::string(row.name)), std::string::npos);
        EXPECT_NE(refusal.find(dotted), std::string::npos);
        for (const std::string& file : {named("m", row.extension), named("M", upper(row.extension))}) {
            const std::vector<std::string> args = {"map.bin", file};
            const auto parsed = parseMeshArguments(args);
            ASSERT_TRUE(std::holds_alternative<MeshRequest>(parsed)) << file;
            EXPECT_EQ(std::get<MeshRequest>(parsed).format, row.format);
            EXPECT_EQ(std::get<MeshRequest>(parsed).read.matchEpsg, row.storesEpsg);
        }
        EXPECT_NE(row.write, nullptr);
        EXPECT_TRUE(sameMeshModel(row.format, row.format));
    }
    const auto refused = parseMeshArguments(std::vector<std::string>{"map.bin", "x.bmp"});
    ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
    EXPECT_EQ(std::get<Refusal>(refused).message, refusal);
}

TEST(ImageFormatTable, EveryRowIsInTheUsageAndParsesFromItsExtension)
{
    const std::string usage = imageUsage("heightmap_to_image");
    const std::string refusal = unknownImageFormat("x.bmp");
    std::set<std::string_view> extensions;
    for (const ImageFormatRow& row : imageFormats()) {
        EXPECT_EQ(&imageFormatRow(row.format), &row);
        EXPECT_FALSE(imageFormatRow(row.file).extensions.empty())
            << "a format whose file takes no extension";
        EXPECT_NE(row.write, nullptr);
        for (const std::string_view extension : row.extensions) {
            SCOPED_TRACE(std::string(extension));
            EXPECT_TRUE(extensions.insert(extension).second) << "an extension in two rows";
            const std::string dotted = named("", extension);
            EXPECT_NE(usage.find(dotted), std::string::npos);
            EXPECT_NE(refusal.find(dotted), std::string::npos);
            for (const std::string& file : {named("i", extension), named("I", upper(extension))}) {
                const auto parsed = parseImageArguments(std::vector<std::string>{"map.bin", file});
                ASSERT_TRUE(std::holds_alternative<ImageRequest>(parsed)) << file;
                EXPECT_EQ(std::get<ImageRequest>(parsed).format, row.format);
            }
        }
    }
    const auto refused = parseImageArguments(std::vector<std::string>{"map.bin", "x.bmp"});
    ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
    EXPECT_EQ(std::get<Refusal>(refused).message, refusal);
}

} // namespace
