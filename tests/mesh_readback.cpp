/*
 * Reads .glb, .obj and binary .stl files back into a ReadMesh, so that tests can compare what a
 * file holds with what was meant to be written. Each reader loads the whole file as one string,
 * checks its layout before it reads from it, and throws at the first thing it does not expect. The
 * .glb path goes further: JsonParser turns the JSON chunk into a Json tree, and accessorValues
 * follows that tree from accessor to buffer view to bytes in the BIN chunk. Binary numbers are all
 * loaded through loadLittle, which leaves bounds to its callers. The readers share no state.
 */
#include "mesh_readback.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

// The readers report through this, so their own messages begin with the file's path. Errors thrown
// by Json and JsonParser carry no path.
[[noreturn]] void fail(const std::string& path, const std::string& what)
{
    throw std::runtime_error(path + ": " + what);
}

// A recursive descent parser over one string: parse() reads a value at at_ and calls itself for
// members and elements, and each step leaves at_ just past what it has read.
class JsonParser {
  public:
    explicit JsonParser(const std::string& text) : text_(text) {}

    Json document()
    {
        // parse() stops right after the value, so trailing blanks are skipped before the end is
        // checked: "{} " passes and "{} x" fails.
        Json value = parse();
        blanks();
        if (at_ != text_.size()) {
            error("text after the value");
        }
        return value;
    }

  private:
    [[noreturn]] void error(const std::string& what) const
    {
        throw std::runtime_error("JSON at " + std::to_string(at_) + ": " + what);
    }

    void blanks()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }

    // Blanks are skipped even when the answer is false, so callers can try one mark after another
    // without skipping blanks themselves.
    bool take(char c)
    {
        blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void expect(char c)
    {
        if (!take(c)) {
            error(std::string("expected '") + c + "'");
        }
    }

    bool word(const char* w)
    {
        // compare() clips to what is left of the text, so a shorter tail such as "tru" is simply
        // unequal. at_ moves only on a match, which lets parse() try the next word from the same
        // place.
        const std::size_t length = std::strlen(w);
        if (text_.compare(at_, length, w) == 0) {
            at_ += length;
            return true;
        }
        return false;
    }

    std::string string()
    {
        expect('"');
        std::string out;
        // Looks at the raw character, while an escaped quote is consumed inside the loop and so
        // does not end the string.
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (c == '\\') {
                if (at_ >= text_.size()) {
                    error("unfinished escape");
                }
                c = text_[at_++];
                if (c == 'u') {
                    unsigned code = 0;
                    const auto result =
                        std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
                    if (result.ptr != text_.data() + at_ + 4 || code > 0x7F) {
                        error("an escape beyond ASCII");
                    }
                    at_ += 4;
                    c = static_cast<char>(code);
                } else if (c != '"' && c != '\\' && c != '/') {
                    c = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
                }
            }
            out += c;
        }
        // The loop ends on the closing quote or at the end of the text. So expect() has no blanks
        // to skip here, and an unclosed string fails at this point.
        expect('"');
        return out;
    }

    Json parse()
    {
        blanks();
        if (at_ >= text_.size()) {
            error("no value");
        }
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            auto object = std::make_shared<Json::Object>();
            if (!take('}')) {
                // A comma promises another member: after the one in {"a":1,} string() finds the
                // brace instead of a quote and fails. The array loop below fails likewise, as
                // parse() finds no value at the bracket.
                do {
                    blanks();
                    std::string key = string();
                    expect(':');
                    // emplace leaves an existing key alone and says so, which turns a repeated key
                    // into an error instead of a silent choice between two values.
                    if (!object->emplace(key, parse()).second) {
                        error("key " + key + " twice");
                    }
                } while (take(','));
                expect('}');
            }
            return Json{object};
        }
        if (c == '[') {
            ++at_;
            auto array = std::make_shared<Json::Array>();
            if (!take(']')) {
                do {
                    array->push_back(parse());
                } while (take(','));
                expect(']');
            }
            return Json{array};
        }
        if (c == '"') {
            return Json{string()};
        }
        if (word("true")) {
            return Json{true};
        }
        if (word("false")) {
            return Json{false};
        }
        if (word("null")) {
            return Json{nullptr};
        }
        // Whatever is not an object, array, string or known word must be a number, so this is also
        // where stray characters are caught.
        double number = 0.0;
        const auto result =
            std::from_chars(text_.data() + at_, text_.data() + text_.size(), number);
        if (result.ec != std::errc{}) {
            error("not a value");
        }
        // Continue where the number stopped, so the comma or bracket behind it is read next.
        at_ = static_cast<std::size_t>(result.ptr - text_.data());
        return Json{number};
    }

    // Held by reference: the text must outlive the parser, as it does in parseJson, where the
    // parser lives for one expression.
    const std::string& text_;
    std::size_t at_ = 0;
};

std::string fileBytes(const std::string& path)
{
    const std::optional<std::string> bytes = readFile(path);
    if (!bytes) {
        fail(path, "cannot be read");
    }
    return *bytes;
}

// Copies the bytes instead of casting the pointer, because offsets need not be aligned: the second
// triangle of an STL file starts at byte 134. The caller must have checked that offset + sizeof(T)
// lies within bytes.
template <typename T> T loadLittle(const std::string& bytes, std::size_t offset)
{
    static_assert(std::endian::native == std::endian::little,
                  "the readers assume a little-endian host");
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The elements of one accessor: count items of `components` values each.
template <typename T>
std::vector<T> accessorValues(const std::string& path, const Json& root, const std::string& bin,
                              std::size_t accessorIndex, int componentType, std::size_t components)
{
    // T and componentType must describe the same type: the check below compares the file only with
    // componentType, while the sizes and loads use T.
    const Json& accessor = root["accessors"][accessorIndex];
    if (static_cast<int>(accessor["componentType"].number()) != componentType) {
        fail(path, "accessor " + std::to_string(accessorIndex) + " of another component type");
    }
    const auto count = static_cast<std::size_t>(accessor["count"].number());
    const Json& view =
        root["bufferViews"][static_cast<std::size_t>(accessor["bufferView"].number())];
    // With these layouts refused, the elements lie packed from the start of the view, which the
    // plain loop below relies on.
    if (view.has("byteStride") || accessor.has("byteOffset") || accessor.has("sparse")) {
        fail(path, "a strided, offset or sparse accessor");
    }
    // byteOffset is optional in a buffer view, and absent means 0.
    const auto offset =
        static_cast<std::size_t>(view.has("byteOffset") ? view["byteOffset"].number() : 0);
    const auto length = static_cast<std::size_t>(view["byteLength"].number());
    // The view must hold exactly this accessor: 4 positions of 3 floats need 4 * 3 * 4 = 48 bytes.
    // Together with the bound on bin, this keeps each load below in range.
    if (length != count * components * sizeof(T) || offset + length > bin.size()) {
        fail(path, "a buffer view that does not fit its accessor or the buffer");
    }
    std::vector<T> values(count * components);
    for (std::size_t k = 0; k < values.size(); ++k) {
        values[k] = loadLittle<T>(bin, offset + k * sizeof(T));
    }
    return values;
}

} // namespace

// Answers false for a value that is not an object instead of throwing, so it can be asked before
// reading an optional member.
bool Json::has(const std::string& key) const
{
    const auto* object = std::get_if<std::shared_ptr<Object>>(&value);
    return object != nullptr && (*object)->count(key) > 0;
}

const Json& Json::operator[](const std::string& key) const
{
    const auto* object = std::get_if<std::shared_ptr<Object>>(&value);
    if (object == nullptr || (*object)->count(key) == 0) {
        throw std::runtime_error("JSON: no member " + key);
    }
    return (*object)->at(key);
}

// The reference points into an array held by shared_ptr, so it stays valid while some copy of the
// tree keeps that array alive.
const Json& Json::operator[](std::size_t index) const
{
    const auto* array = std::get_if<std::shared_ptr<Array>>(&value);
    if (array == nullptr || index >= (*array)->size()) {
        throw std::runtime_error("JSON: no element " + std::to_string(index));
    }
    return (**array)[index];
}

std::size_t Json::size() const
{
    if (const auto* array = std::get_if<std::shared_ptr<Array>>(&value)) {
        return (*array)->size();
    }
    if (const auto* object = std::get_if<std::shared_ptr<Object>>(&value)) {
        return (*object)->size();
    }
    throw std::runtime_error("JSON: not an array or object");
}

double Json::number() const
{
    if (const auto* number = std::get_if<double>(&value)) {
        return *number;
    }
    throw std::runtime_error("JSON: not a number");
}

const std::string& Json::string() const
{
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    throw std::runtime_error("JSON: not a string");
}

Json parseJson(const std::string& text)
{
    return JsonParser(text).document();
}

ReadMesh readGlb(const std::string& path)
{
    const std::string bytes = fileBytes(path);
    // The size test comes first because the loads after it, up to the chunk type at bytes 16 to
    // 19, need 20 bytes. The stated length must equal the real one, so a cut or extended file
    // fails.
    if (bytes.size() < 20 || loadLittle<std::uint32_t>(bytes, 0) != 0x46546C67 ||
        loadLittle<std::uint32_t>(bytes, 4) != 2 ||
        loadLittle<std::uint32_t>(bytes, 8) != bytes.size()) {
        fail(path, "not a glTF 2.0 binary of its stated length");
    }
    const std::size_t jsonLength = loadLittle<std::uint32_t>(bytes, 12);
    // The extra 8 bytes are the header of the BIN chunk, whose length and type are loaded next.
    if (loadLittle<std::uint32_t>(bytes, 16) != 0x4E4F534A || jsonLength % 4 != 0 ||
        20 + jsonLength + 8 > bytes.size()) {
        fail(path, "no JSON chunk of a length of four");
    }
    const std::size_t binStart = 20 + jsonLength;
    const std::size_t binLength = loadLittle<std::uint32_t>(bytes, binStart);
    // The BIN chunk must end exactly where the file does, so no further chunk is accepted.
    if (loadLittle<std::uint32_t>(bytes, binStart + 4) != 0x004E4942 || binLength % 4 != 0 ||
        binStart + 8 + binLength != bytes.size()) {
        fail(path, "no BIN chunk ending the file");
    }
    ReadMesh mesh;
    mesh.fileBytes = bytes.size();
    mesh.header = bytes.substr(20, jsonLength);
    const std::string bin = bytes.substr(binStart + 8, binLength);
    const Json root = parseJson(mesh.header);
    // The buffer may be shorter than its chunk, which is padded to a multiple of four: 50 bytes
    // lie in a chunk of 52. It may not be longer.
    if (root["buffers"].size() != 1 || root["buffers"][0]["byteLength"].number() > binLength) {
        fail(path, "not one buffer in the BIN chunk");
    }
    // Only the first primitive of the first mesh is read; others would go unnoticed.
    const Json& primitive = root["meshes"][0]["primitives"][0];
    const Json& attributes = primitive["attributes"];
    constexpr int kFloat = 5126;
    const auto positions = accessorValues<float>(
        path, root, bin, static_cast<std::size_t>(attributes["POSITION"].number()), kFloat, 3);
    for (std::size_t k = 0; k < positions.size(); k += 3) {
        mesh.positions.push_back({positions[k], positions[k + 1], positions[k + 2]});
    }
    if (attributes.has("NORMAL")) {
        const auto normals = accessorValues<float>(
            path, root, bin, static_cast<std::size_t>(attributes["NORMAL"].number()), kFloat, 3);
        for (std::size_t k = 0; k < normals.size(); k += 3) {
            mesh.normals.push_back({normals[k], normals[k + 1], normals[k + 2]});
        }
    }
    if (attributes.has("TEXCOORD_0")) {
        const auto uvs = accessorValues<float>(
            path, root, bin, static_cast<std::size_t>(attributes["TEXCOORD_0"].number()), kFloat,
            2);
        for (std::size_t k = 0; k < uvs.size(); k += 2) {
            mesh.texcoords.push_back({uvs[k], uvs[k + 1]});
        }
    }
    const auto indexAccessor = static_cast<std::size_t>(primitive["indices"].number());
    const int type = static_cast<int>(root["accessors"][indexAccessor]["componentType"].number());
    std::vector<std::uint32_t> indices;
    // The index width is chosen from the file. Any type but 5123 goes to the 32-bit branch, where
    // accessorValues insists on 5125 and refuses the rest.
    if (type == 5123) {
        mesh.indexBits = 16;
        for (const std::uint16_t index :
             accessorValues<std::uint16_t>(path, root, bin, indexAccessor, type, 1)) {
            indices.push_back(index);
        }
    } else {
        mesh.indexBits = 32;
        indices = accessorValues<std::uint32_t>(path, root, bin, indexAccessor, 5125, 1);
    }
    if (indices.size() % 3 != 0) {
        fail(path, "a partial triangle");
    }
    for (std::size_t k = 0; k < indices.size(); k += 3) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Checked before the triangle is stored, so each triangle of a returned mesh can index
            // positions directly.
            if (indices[k + c] >= mesh.positions.size()) {
                fail(path, "an index past the vertices");
            }
        }
        mesh.triangles.push_back({indices[k], indices[k + 1], indices[k + 2]});
    }
    return mesh;
}

// Each line is judged by its first word, and a word that is not listed is an error, so a new kind
// of record must be added here before files may hold it.
ReadMesh readObj(const std::string& path)
{
    const std::string bytes = fileBytes(path);
    ReadMesh mesh;
    mesh.fileBytes = bytes.size();
    std::istringstream lines(bytes);
    std::string line;
    // Reads exactly count numbers from the rest of a line. Each must be a whole word, so "1.5x"
    // fails; a missing one leaves text empty, and a surplus one is caught after the loop. line is
    // captured by reference, so messages quote the current line.
    const auto numbers = [&](std::istringstream& in, float* out, int count) {
        for (int k = 0; k < count; ++k) {
            std::string text;
            in >> text;
            const auto result = std::from_chars(text.data(), text.data() + text.size(), out[k]);
            if (text.empty() || result.ec != std::errc{} ||
                result.ptr != text.data() + text.size()) {
                fail(path, "not a number in: " + line);
            }
        }
        std::string rest;
        if (in >> rest) {
            fail(path, "more numbers than expected in: " + line);
        }
    };
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string tag;
        in >> tag;
        // The "#" must stand as a word of its own: "#note" is an unexpected line.
        if (tag == "#") {
            mesh.header += line + "\n";
        } else if (tag == "v") {
            numbers(in, mesh.positions.emplace_back().data(), 3);
        } else if (tag == "vn") {
            numbers(in, mesh.normals.emplace_back().data(), 3);
        } else if (tag == "vt") {
            numbers(in, mesh.texcoords.emplace_back().data(), 2);
        } else if (tag == "f") {
            std::array<std::uint32_t, 3> triangle{};
            for (std::uint32_t& corner : triangle) {
                std::string text;
                in >> text;
                // "v", or "v/t/n" with the same index three times.
                std::array<std::uint64_t, 3> parts{};
                std::size_t count = 0;
                const char* p = text.data();
                const char* end = text.data() + text.size();
                // Reads up to three indices with slashes between them. "5" stops with count 1 and
                // "5/5/5" with count 3; "5/5" stops with 2 and is refused below, and "5//5" fails
                // at the empty part.
                while (count < 3) {
                    const auto result = std::from_chars(p, end, parts[count]);
                    if (result.ec != std::errc{}) {
                        fail(path, "a face corner that is not an index in: " + line);
                    }
                    ++count;
                    p = result.ptr;
                    if (p == end || *p != '/') {
                        break;
                    }
                    ++p;
                }
                if (p != end || (count != 1 && count != 3) ||
                    (count == 3 && (parts[1] != parts[0] || parts[2] != parts[0])) ||
                    parts[0] == 0) {
                    fail(path, "a face corner other than v or v/v/v in: " + line);
                }
                // OBJ counts vertices from 1 and ReadMesh from 0, so 1 becomes 0. The test above
                // has refused 0, which would wrap around here.
                corner = static_cast<std::uint32_t>(parts[0] - 1);
            }
            std::string rest;
            if (in >> rest) {
                fail(path, "a face that is not a triangle: " + line);
            }
            mesh.triangles.push_back(triangle);
        } else if (!tag.empty()) {
            fail(path, "an unexpected line: " + line);
        }
    }
    // Done after the last line, as a face may stand before the vertices it names. Normals and
    // texture coordinates are optional, but where a file has them they must reach every corner
    // used.
    for (const auto& triangle : mesh.triangles) {
        for (const std::uint32_t corner : triangle) {
            if (corner >= mesh.positions.size() ||
                (!mesh.normals.empty() && corner >= mesh.normals.size()) ||
                (!mesh.texcoords.empty() && corner >= mesh.texcoords.size())) {
                fail(path, "a face corner past the vertices");
            }
        }
    }
    return mesh;
}

ReadMesh readStl(const std::string& path)
{
    const std::string bytes = fileBytes(path);
    if (bytes.size() < 84) {
        fail(path, "shorter than an STL header");
    }
    const std::size_t count = loadLittle<std::uint32_t>(bytes, 80);
    // Two triangles make 84 + 50 * 2 = 184 bytes. This exact match keeps all loads in the loop
    // below within the file.
    if (bytes.size() != 84 + 50 * count) {
        fail(path, "not 84 + 50 bytes per triangle");
    }
    ReadMesh mesh;
    mesh.fileBytes = bytes.size();
    mesh.header = bytes.substr(0, 80);
    // Maps the bits of a position to its index in mesh.positions.
    std::map<std::array<std::uint32_t, 3>, std::uint32_t> welded;
    for (std::size_t t = 0; t < count; ++t) {
        const std::size_t at = 84 + 50 * t;
        // The k-th float of this triangle: 0 to 2 are its normal and 3 to 11 its corners, so
        // corner 2 takes 9, 10 and 11. They fill 48 bytes, and the attribute count follows at at +
        // 48.
        const auto value = [&](std::size_t k) { return loadLittle<float>(bytes, at + 4 * k); };
        mesh.normals.push_back({value(0), value(1), value(2)});
        std::array<std::uint32_t, 3> triangle{};
        for (std::size_t c = 0; c < 3; ++c) {
            const std::array<float, 3> p = {value(3 + 3 * c), value(4 + 3 * c), value(5 + 3 * c)};
            // Bits instead of floats as the key: 0 and -0 stay apart, and a NaN cannot upset the
            // map's ordering.
            const std::array<std::uint32_t, 3> key = {std::bit_cast<std::uint32_t>(p[0]),
                                                      std::bit_cast<std::uint32_t>(p[1]),
                                                      std::bit_cast<std::uint32_t>(p[2])};
            // Offers the next free index. If the position is known, emplace keeps the earlier
            // entry and entry->second is the old index, so vertices are numbered in order of first
            // appearance.
            const auto [entry, added] =
                welded.emplace(key, static_cast<std::uint32_t>(mesh.positions.size()));
            if (added) {
                mesh.positions.push_back(p);
            }
            triangle[c] = entry->second;
        }
        if (loadLittle<std::uint16_t>(bytes, at + 48) != 0) {
            fail(path, "an attribute byte count other than 0");
        }
        mesh.triangles.push_back(triangle);
    }
    return mesh;
}

void expectValidGlb(const std::string& path)
{
#ifdef GLTF_VALIDATOR_SCRIPT
    // EXPECT_EQ notes a failure and lets the caller go on, so readMeshFile still reads a file that
    // the validator rejects.
    const ProcessResult run = runProcess(NODE_EXECUTABLE, {"node", GLTF_VALIDATOR_SCRIPT, path});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
#else
    static_cast<void>(path);
#endif
}

ReadMesh readMeshFile(const std::string& path)
{
    // Any ending but .stl and .obj, matched with case, is taken as .glb, and readGlb then throws
    // if the content is not.
    if (path.ends_with(".stl")) {
        return readStl(path);
    }
    if (path.ends_with(".obj")) {
        return readObj(path);
    }
    expectValidGlb(path);
    return readGlb(path);
}
