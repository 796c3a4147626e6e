#pragma once
// Small readers of the mesh files, as a client would read them: each gives
// back the vertices and triangles that the file holds, and fails with a reason
// on anything it does not expect.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// A parsed JSON value: enough of JSON to read a glTF header.
struct Json {
    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json>;
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        value;

    bool has(const std::string& key) const;
    const Json& operator[](const std::string& key) const; // throws when absent
    const Json& operator[](std::size_t index) const;      // throws when absent
    std::size_t size() const;                             // of an array or object
    double number() const;
    const std::string& string() const;
};

// Throws std::runtime_error on malformed text.
Json parseJson(const std::string& text);

struct ReadMesh {
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 3>> normals;   // per vertex (glb, obj); per triangle (stl)
    std::vector<std::array<float, 2>> texcoords; // as stored: OBJ's vt unchanged
    std::vector<std::array<std::uint32_t, 3>> triangles;
    std::string header; // .glb: the JSON chunk; .obj: its comment lines; .stl: the 80 bytes
    int indexBits = 0;  // .glb: 16 or 32
    std::size_t fileBytes = 0;
};

// Each throws std::runtime_error saying what is wrong with the file.
ReadMesh readGlb(const std::string& path);
ReadMesh readObj(const std::string& path);
// Corners with the same position bits become one vertex, as STL repeats them
// in every triangle.
ReadMesh readStl(const std::string& path);

// The reader of the path's extension; a .glb goes through expectValidGlb first.
ReadMesh readMeshFile(const std::string& path);

// The Khronos glTF Validator on a .glb that a test made (tests/js, installed
// with npm ci); configured out when those packages are absent.
void expectValidGlb(const std::string& path);
