/*
 * Turns a Python object into an OptionValue: the row's grammar decides which Python types are
 * accepted, the object is read into the value's fields, and inRange then checks them against the
 * row. A wrong type leaves as TypeError through wrongType, a wrong value as ValueError through
 * refused. Words and the amplitude go through the tools' own readValue, so their text is parsed in
 * one place.
 */
#include "keywords.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace heightmap_python {

namespace {

std::string typeName(const py::handle& object)
{
    return py::str(py::type::of(object).attr("__name__")).cast<std::string>();
}

[[noreturn]] void wrongType(const OptionRow& row, const std::string& expected,
                            const std::string& given)
{
    throw py::type_error(std::string(row.keyword) + "= must be " + expected + ", not " + given);
}

[[noreturn]] void refused(const OptionRow& row, const py::handle& object)
{
    // repr keeps the quotes of a str, so 30 and "30" can be told apart in the message.
    throw py::value_error(heightmap_tools::keywordRefusal(row, py::repr(object).cast<std::string>()));
}

bool isBool(const py::handle& object)
{
    // numpy's bool_ does not derive from Python's bool, so it needs a test of its own.
    return PyBool_Check(object.ptr()) ||
           py::isinstance(object, py::module_::import("numpy").attr("bool_"));
}

bool isInteger(const py::handle& object)
{
    // Python's bool is an int subclass and would pass PyIndex_Check, so it is ruled out first. The
    // check lets in numpy integers as well as int.
    return !isBool(object) && PyIndex_Check(object.ptr());
}

bool isNumber(const py::handle& object)
{
    // numpy's float64 derives from float, but float32 does not and is caught by the second test.
    return isInteger(object) || PyFloat_Check(object.ptr()) ||
           py::isinstance(object, py::module_::import("numpy").attr("floating"));
}

// An int beyond 64 bits is beyond every row's range: an infinity says so.
void readInteger(const py::handle& object, std::size_t k, OptionValue& value)
{
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long integer = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow < 0) {
        value.numbers[k] = -std::numeric_limits<double>::infinity();
        return;
    }
    // From 2^63 to 2^64 - 1 the int still fits unsigned: integers holds it exactly, while the
    // double in numbers rounds. At 2^64 the conversion raises OverflowError, which must be cleared
    // here or it would surface in a later Python call.
    if (overflow > 0) {
        const unsigned long long big = PyLong_AsUnsignedLongLong(index.ptr());
        if (PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            value.numbers[k] = std::numeric_limits<double>::infinity();
            return;
        }
        value.integers[k] = big;
        value.numbers[k] = static_cast<double>(big);
        return;
    }
    // A negative int becomes 0 in integers and keeps its sign only in numbers: -3 gives 0 and
    // -3.0.
    value.integers[k] = integer < 0 ? 0 : static_cast<std::uint64_t>(integer);
    value.numbers[k] = static_cast<double>(integer);
}

double numberOf(const py::handle& object)
{
    const double number = PyFloat_AsDouble(object.ptr());
    // -1.0 is also the error return of PyFloat_AsDouble, so only a pending exception tells a
    // failure from a real -1.0.
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
        // An int too large for a double: beyond every range.
        PyErr_Clear();
        // Compared as Python ints, which have no size limit: -10**400 gives minus infinity,
        // 10**400 plus infinity.
        return py::int_(py::reinterpret_borrow<py::object>(object)) < py::int_(0)
                   ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    }
    return number;
}

// A tuple or list of two; TypeError naming what it should hold otherwise.
std::array<py::handle, 2> pairOf(const OptionRow& row, const py::handle& object,
                                 const std::string& expected, bool (*holds)(const py::handle&))
{
    const bool sequence = PyTuple_Check(object.ptr()) || PyList_Check(object.ptr());
    if (!sequence || py::len(object) != 2) {
        wrongType(row, expected, sequence ? typeName(object) + " of " + std::to_string(py::len(object))
                                          : typeName(object));
    }
    const py::sequence items = py::reinterpret_borrow<py::sequence>(object);
    // The handles own no reference: they rely on the tuple or list still holding its items.
    const std::array<py::handle, 2> pair{items[0], items[1]};
    for (const py::handle& item : pair) {
        if (!holds(item)) {
            wrongType(row, expected, "a pair holding " + typeName(item));
        }
    }
    return pair;
}

// generate's amplitude, read from its text as the tool reads it: a float
// through its shortest text, which reads back as that float.
OptionValue amplitudeValue(const OptionRow& row, const py::handle& object)
{
    if (!py::isinstance<py::str>(object) && !isNumber(object)) {
        wrongType(row, "a number or a str", typeName(object));
    }
    // A number is made a plain Python float first, so that repr gives bare digits: 3 becomes
    // "3.0", whereas a numpy scalar's own repr may carry its type name.
    const std::string text =
        py::isinstance<py::str>(object)
            ? object.cast<std::string>()
            : py::repr(py::float_(py::reinterpret_borrow<py::object>(object))).cast<std::string>();
    const std::array<std::string, 1> texts{text};
    const std::optional<OptionValue> value = heightmap_tools::readValue(row, texts);
    if (!value) {
        refused(row, object);
    }
    return *value;
}

} // namespace

OptionValue keywordValue(const OptionRow& row, const py::handle& object)
{
    using heightmap_tools::Grammar;
    OptionValue value;
    switch (row.grammar) {
    case Grammar::flag:
        if (!isBool(object)) {
            wrongType(row, "True or False", typeName(object));
        }
        value.numbers[0] = object.cast<bool>() ? 1.0 : 0.0;
        break;
    case Grammar::number:
    case Grammar::floatNumber:
    case Grammar::sample:
        if (!isNumber(object)) {
            wrongType(row, "a number", typeName(object));
        }
        value.numbers[0] = numberOf(object);
        if (row.grammar == Grammar::floatNumber) {
            // Rounded to float before the range check, so inRange judges the rounded value: 0.1 is
            // seen as about 0.1000000015.
            value.numbers[0] = static_cast<float>(value.numbers[0]);
        }
        break;
    case Grammar::integer:
    case Grammar::leadingInteger:
        if (!isInteger(object)) {
            wrongType(row, "an int", typeName(object));
        }
        readInteger(object, 0, value);
        break;
    case Grammar::word:
    case Grammar::wordOrName: {
        if (!py::isinstance<py::str>(object)) {
            wrongType(row, "a str", typeName(object));
        }
        const std::array<std::string, 1> texts{object.cast<std::string>()};
        const std::optional<OptionValue> word = heightmap_tools::readValue(row, texts);
        if (!word) {
            refused(row, object);
        }
        value = *word;
        break;
    }
    case Grammar::numberPair: {
        const auto pair = pairOf(row, object, "a pair (dx, dy) of numbers", isNumber);
        value.numbers = {numberOf(pair[0]), numberOf(pair[1]), 0.0};
        break;
    }
    case Grammar::shard: {
        const auto pair = pairOf(row, object, "a pair (K, N) of ints", isInteger);
        readInteger(pair[0], 0, value);
        readInteger(pair[1], 1, value);
        break;
    }
    case Grammar::leadingFloat:
        value = amplitudeValue(row, object);
        break;
    case Grammar::region: {
        const bool sequence = PyTuple_Check(object.ptr()) || PyList_Check(object.ptr());
        const std::string expected = "a tuple (west, south, east, north) of numbers";
        if (!sequence || py::len(object) != 4) {
            wrongType(row, expected,
                      sequence ? typeName(object) + " of " + std::to_string(py::len(object))
                               : typeName(object));
        }
        const py::sequence items = py::reinterpret_borrow<py::sequence>(object);
        for (std::size_t k = 0; k < 4; ++k) {
            if (!isNumber(items[k])) {
                wrongType(row, expected, "a tuple holding " + typeName(items[k]));
            }
            value.numbers[k] = numberOf(items[k]);
        }
        break;
    }
    case Grammar::webTile:
        // wrongType does not return, so control cannot fall into the next case.
        wrongType(row, "no keyword", typeName(object));
    case Grammar::text: {
        // A path as os.fspath gives it: str, or a PathLike that names one.
        const bool pathLike = !py::isinstance<py::str>(object) && py::hasattr(object, "__fspath__");
        // __fspath__ may also return bytes, which the test below refuses, naming the type of the
        // object that was passed.
        const py::object text = pathLike ? object.attr("__fspath__")() : py::reinterpret_borrow<py::object>(object);
        if (!py::isinstance<py::str>(text)) {
            wrongType(row, "a str or an os.PathLike of str", typeName(object));
        }
        value.text = text.cast<std::string>();
        // The length in UTF-8 bytes stands in for a number, so inRange can judge a text by its
        // size: "egm96" gives 5.
        value.numbers[0] = static_cast<double>(value.text.size());
        break;
    }
    }
    // One range check serves every grammar that gets here; the infinities from readInteger and
    // numberOf are meant for it.
    if (!heightmap_tools::inRange(row, value)) {
        refused(row, object);
    }
    return value;
}

std::optional<OptionValue> optionalKeyword(const OptionRow& row, const py::handle& object)
{
    if (object.is_none()) {
        return std::nullopt;
    }
    return keywordValue(row, object);
}

} // namespace heightmap_python
