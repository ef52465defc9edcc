// qgrid info: everything the library tells about a grid file.
#include <cstdio>
#include <cstring>
#include <vector>

#include "common.h"
#include "info.h"

namespace qgrid {
namespace {

const CommandHelp kHelp = {
    "info", "info FILE [--json]",
    "Shows what opening the grid gives: kind, size, extents, cell size, coordinate system,\n"
    "unit name and code, z range, value and header labels, colour table and, for\n"
    "classified grids, the class table (code, order number, label or 8-byte value).\n"
    "A continuous grid whose file has no colour table shows the default ramp the host\n"
    "would receive, marked \"default\".\n\n"
    "  --json   one JSON object instead of text (schema in README)\n\n"
    "Exit codes: 0 ok, 1 the grid could not be opened, 2 usage error.\n"};

// `entry` points into the open grid's class table and is not a copy, so a row must not outlive the
// grid. `code` is the index of the table slot it came from.
struct ClassRow {
  uint16_t code;
  const ClassEntry* entry;
};

// Classes in file order (ascending code, order numbers 1, 2, ...).
std::vector<ClassRow> ClassesOf(const OpenGrid* grid) {
  std::vector<ClassRow> rows;
  const ClassTable* t = grid->classes;
  // A grid without a class table gives an empty list, so the printers need no null check of their
  // own.
  if (t == nullptr || t->entries == nullptr) return rows;
  // Slot 0 is passed over, and so are empty slots: with slotCount 5 and entries in slots 1 and 4,
  // the rows have codes 1 and 4.
  for (uint32_t code = 1; code < t->slotCount; ++code) {
    if (t->entries[code] != nullptr)
      rows.push_back({static_cast<uint16_t>(code), t->entries[code]});
  }
  return rows;
}

// Tests one bit whatever the others hold. It decides in both printers whether an entry's `value`
// or its `label` is read, so the two always agree.
bool HasValues(const OpenGrid* grid) { return (grid->dataType & 0x10) != 0; }

// Taking the array by reference fixes its length at eight, which gives 16 digits in the order the
// bytes are stored: 0x0a, 0xff begins "0aff". `buf` needs two digits and the closing zero.
std::string ValueHex(const uint8_t (&value)[8]) {
  std::string s;
  char buf[4];
  for (uint8_t b : value) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

std::string CellWidth(const OpenGrid* grid) {
  return std::to_string(grid->bytesPerCell) + "-byte codes";
}

// Takes most figures from the description `d` and the rest, such as the unit, header label and
// class entries, straight from the grid, so both must belong to the same open file.
void PrintText(Io& io, const std::string& path, const OpenGrid* grid, const GridDescription& d,
               const ColourTable& table) {
  std::ostream& o = io.out;
  bool continuous = d.kind == GRX_KIND_CONTINUOUS;
  // Small fields pass through unsigned() because a one-byte integer would be streamed as a
  // character. The columns are widened before the product: 70000 x 70000 is 4900000000, more than
  // 32 bits hold. strnlen stops at the end of coordSys even if the field has no closing zero.
  o << "file:              " << path << "\n"
    << "kind:              " << KindName(d.kind) << ", " << CellWidth(grid) << " (data type "
    << unsigned(grid->dataType) << ")\n"
    << "size:              " << d.columns << " columns x " << d.rows << " rows ("
    << uint64_t(d.columns) * d.rows << " cells)\n"
    << "extents:           x " << Num(d.xMin) << " .. " << Num(d.xMax) << ", y " << Num(d.yMin)
    << " .. " << Num(d.yMax) << " (cell centres)\n"
    << "cell size:         " << Num(d.cellSize) << "\n"
    << "coordinate system: " << std::string(d.coordSys, strnlen(d.coordSys, sizeof d.coordSys))
    << "\n"
    << "unit:              " << grid->unitName << " (code " << grid->unitCode << ")\n";
  if (continuous) {
    o << "z range:           " << Num(d.zMin) << " .. " << Num(d.zMax) << "\n"
      << "value label:       " << d.valueLabel << "\n"
      << "value attribute:   " << unsigned(d.valueAttribute) << "\n";
  }
  // Streaming a null char pointer is undefined, so a missing label is printed as an empty one.
  o << "header label:      " << (grid->headerLabel ? grid->headerLabel : "") << "\n";
  if (continuous) {
    o << "colour table:      " << table.points.size() << " points";
    // The source is compared as text. Anything but "default" and "none" gets the number of points
    // and no remark.
    if (std::strcmp(table.source, "default") == 0) {
      o << " (default ramp: the file has none)";
    } else if (std::strcmp(table.source, "none") == 0) {
      o << " (the file has none and no default ramp could be placed)";
    }
    o << "\n";
    for (const ColorInflection& p : table.points) {
      o << "  " << HexColour(p.red, p.green, p.blue) << "  at " << Num(p.value) << "\n";
    }
  } else {
    // The total comes from the description and the rows from the table. With no rows the column
    // headings are left out as well.
    std::vector<ClassRow> classes = ClassesOf(grid);
    o << "classes:           " << d.classCount << (HasValues(grid) ? " (with 8-byte values)" : "")
      << "\n";
    if (!classes.empty()) o << "  code  order  " << (HasValues(grid) ? "value" : "label") << "\n";
    for (const ClassRow& c : classes) {
      // Room enough: a 16-bit code has at most five digits and a 32-bit order ten, so the longest
      // line start is 21 characters and its zero.
      char buf[32];
      std::snprintf(buf, sizeof buf, "  %4u  %5u  ", unsigned(c.code), unsigned(c.entry->order));
      o << buf
        << (HasValues(grid) ? ValueHex(c.entry->value)
                            : std::string(c.entry->label ? c.entry->label : ""))
        << "\n";
    }
  }
}

}  // namespace

// Both kinds of grid produce the same top-level keys in the same order, with null where a key does
// not apply, so a reader need not test whether a key exists. "classes" comes last in both branches
// and is the one written without a comma after it.
void WriteInfoJson(std::ostream& o, const std::string& path, const OpenGrid* grid,
                   const GridDescription& d, const ColourTable& table) {
  bool continuous = d.kind == GRX_KIND_CONTINUOUS;
  o << "{\n"
    << "  \"file\": " << JsonString(path) << ",\n"
    << "  \"kind\": " << JsonString(KindName(d.kind)) << ",\n"
    << "  \"dataType\": " << unsigned(grid->dataType) << ",\n"
    << "  \"bytesPerCell\": " << unsigned(grid->bytesPerCell) << ",\n"
    << "  \"columns\": " << d.columns << ",\n"
    << "  \"rows\": " << d.rows << ",\n"
    << "  \"extents\": {\"xMin\": " << JsonNum(d.xMin) << ", \"yMin\": " << JsonNum(d.yMin)
    << ", \"xMax\": " << JsonNum(d.xMax) << ", \"yMax\": " << JsonNum(d.yMax) << "},\n"
    << "  \"cellSize\": " << JsonNum(d.cellSize) << ",\n"
    << "  \"coordSys\": "
    << JsonString(std::string(d.coordSys, strnlen(d.coordSys, sizeof d.coordSys))) << ",\n"
    << "  \"unit\": {\"name\": " << JsonString(grid->unitName) << ", \"code\": " << grid->unitCode
    << "},\n";
  if (continuous) {
    o << "  \"zRange\": {\"min\": " << JsonNum(d.zMin) << ", \"max\": " << JsonNum(d.zMax)
      << "},\n";
  } else {
    o << "  \"zRange\": null,\n";
  }
  o << "  \"valueLabel\": " << JsonString(d.valueLabel) << ",\n"
    << "  \"valueAttribute\": " << unsigned(d.valueAttribute) << ",\n"
    << "  \"headerLabel\": " << JsonString(grid->headerLabel ? grid->headerLabel : "") << ",\n";
  if (continuous) {
    o << "  \"colorTable\": {\"source\": " << JsonString(table.source) << ", \"points\": [";
    // The separator goes before each point: a bare line break for the first, a comma and a break
    // for the others, so none trails. An empty table closes on the same line as "[]".
    for (size_t i = 0; i < table.points.size(); ++i) {
      const ColorInflection& p = table.points[i];
      o << (i ? ",\n" : "\n") << "    {\"value\": " << JsonNum(p.value)
        << ", \"red\": " << unsigned(p.red) << ", \"green\": " << unsigned(p.green)
        << ", \"blue\": " << unsigned(p.blue) << "}";
    }
    o << (table.points.empty() ? "]},\n" : "\n  ]},\n");
    o << "  \"classes\": null\n";
  } else {
    o << "  \"colorTable\": null,\n  \"classes\": [";
    std::vector<ClassRow> classes = ClassesOf(grid);
    // Each class has both keys. Where the grid has values the label is null; where it has labels
    // the value is null, and a missing label becomes "" so that it differs from null.
    for (size_t i = 0; i < classes.size(); ++i) {
      const ClassRow& c = classes[i];
      o << (i ? ",\n" : "\n") << "    {\"code\": " << c.code << ", \"order\": " << c.entry->order
        << ", \"label\": "
        << (HasValues(grid) ? "null" : JsonString(c.entry->label ? c.entry->label : ""))
        << ", \"value\": " << (HasValues(grid) ? JsonString(ValueHex(c.entry->value)) : "null")
        << "}";
    }
    o << (classes.empty() ? "]\n" : "\n  ]\n");
  }
  o << "}\n";
}

// Opening and describing the grid both come before any printing, so a failure leaves no
// half-written JSON object on standard output.
int Info(const Args& args, Io& io) {
  ParsedArgs parsed;
  if (int rc = ParseOrExit(args, {{"json", false}}, kHelp, 1, 1, parsed, io); rc >= 0) return rc;
  const std::string& path = parsed.positional[0];

  Grid grid;
  // The helper has already printed the reason, so only the exit code is left to return.
  if (!OpenGridOrPrintError(io, "info", path, grid)) return kExitGridFailed;
  GridDescription d;
  if (!GrxGetGridInfo(grid.get(), &d)) {
    PrintError(io, "info",
               "cannot describe \"" + path + "\" (" + StatusText(QxGetLastError()) + ")");
    return kExitGridFailed;
  }
  // Fetched for classified grids too, though both printers read it only for continuous ones.
  ColourTable table = ColourTableOf(grid.get());
  if (parsed.Has("json")) {
    WriteInfoJson(io.out, path, grid.get(), d, table);
  } else {
    PrintText(io, path, grid.get(), d, table);
  }
  return kExitOk;
}

}  // namespace qgrid
