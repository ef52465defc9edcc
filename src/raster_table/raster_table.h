// The raster table writer. GrxWriteRasterTable and RasterTableCharset are declared in
// qorlex3.h; this header adds the number formatting it shares with its tests.
#pragma once

#include <string>

namespace raster_table {

// Appends `value` as "%f" prints it in the C locale (sign, integer part, point, six digits),
// independent of the process's locale and of the platform's C library.
void AppendFixed(std::string& out, double value);

}  // namespace raster_table
