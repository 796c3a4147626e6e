#pragma once
// The module's keywords checked by the rows that the tools check their
// options by (tools/option_table.h), so that both refuse the same values.

#include "option_table.h"

#include <pybind11/pybind11.h>

#include <string>

namespace heightmap_python {

namespace py = pybind11;
using heightmap_tools::OptionRow;
using heightmap_tools::OptionValue;

// ValueError with the row's words for Python, `text` the value as written.
[[noreturn]] void refuseKeyword(const OptionRow& row, const std::string& text);

// ValueError unless the value lies in the row's range.
void checkKeyword(const OptionRow& row, const OptionValue& value, const std::string& text = "");

// A Python int as a value, negative ones too (every integer row's range
// starts at 0 or above, so they are refused).
OptionValue wholeValue(long long integer);

// The index of `word` among the row's words; ValueError for another.
std::size_t keywordWord(const OptionRow& row, const std::string& word);

} // namespace heightmap_python
