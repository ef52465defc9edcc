// The JSON description of a grid that "qgrid info --json" prints (schema in the README).
#pragma once

#include <ostream>
#include <string>

#include "common.h"

namespace qgrid {

// `file` is what the object's "file" names: the path given, or only the file's name.
void WriteInfoJson(std::ostream& out, const std::string& file, const OpenGrid* grid,
                   const GridDescription& description, const ColourTable& table);

}  // namespace qgrid
