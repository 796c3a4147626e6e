#include "keywords.h"

#include <array>

namespace heightmap_python {

void refuseKeyword(const OptionRow& row, const std::string& text)
{
    throw py::value_error(heightmap_tools::keywordRefusal(row, text));
}

void checkKeyword(const OptionRow& row, const OptionValue& value, const std::string& text)
{
    if (!heightmap_tools::inRange(row, value)) {
        refuseKeyword(row, text);
    }
}

OptionValue wholeValue(long long integer)
{
    OptionValue value = heightmap_tools::numberValue(static_cast<double>(integer));
    value.integers[0] = integer < 0 ? 0 : static_cast<std::uint64_t>(integer);
    return value;
}

std::size_t keywordWord(const OptionRow& row, const std::string& word)
{
    const std::array<std::string, 1> texts{word};
    const std::optional<OptionValue> value = heightmap_tools::readValue(row, texts);
    if (!value) {
        refuseKeyword(row, word);
    }
    return value->word;
}

} // namespace heightmap_python
