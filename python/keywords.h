#pragma once
// The module's keywords read and checked by the rows that the tools read
// their options by (tools/option_table.h): Python refuses what the tool
// refuses, in one scheme that names the keyword:
//   TypeError  "max_zoom= must be an int, not bool"
//   ValueError "max_zoom= must be 0 to 24, not 30"

#include "option_table.h"

#include <pybind11/pybind11.h>

#include <optional>

namespace heightmap_python {

namespace py = pybind11;
using heightmap_tools::OptionRow;
using heightmap_tools::OptionValue;

// The value of `object` for the row. bool is no int or number here, and
// bytes no str: a flag takes True or False only.
OptionValue keywordValue(const OptionRow& row, const py::handle& object);

// The same, nothing for None (the keyword's default).
std::optional<OptionValue> optionalKeyword(const OptionRow& row, const py::handle& object);

} // namespace heightmap_python
