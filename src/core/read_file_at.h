#pragma once
// The reading twin of OutputFile::openAt: a file of a folder that others may
// write in, read by its name without following a link planted there.

#include <cstddef>
#include <string>
#include <vector>

namespace heightmap {

enum class ReadStatus { read, missing, link, notRegular, tooLarge, failed };

struct FileRead {
    ReadStatus status = ReadStatus::missing;
    int error = 0; // errno of `failed`; EISDIR for a folder
    std::vector<std::byte> bytes;
};

// The whole regular file `name` (no slash) in the open folder `folder`, of
// at most `limit` bytes. A symbolic link there is `link`, a FIFO or a folder
// `notRegular`; neither is read.
FileRead readFileAt(int folder, const std::string& name, std::size_t limit);

} // namespace heightmap
