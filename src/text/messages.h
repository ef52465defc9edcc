// What the grid-creating code and the tools say to a person about a failure: status values,
// system errors, values a grid cannot store and cells that are no numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qorlex3.h"

namespace authoring {

// "status 260 GRX_ERR_NOT_GRID: the file is not a valid grid file" for a status value: how
// every tool shows one.
std::string StatusText(uint32_t statusValue);
// "what (status 262 GRX_ERR_WRITE: reason)".
std::string StatusMessage(const std::string& what, uint32_t statusValue);

// The reason of a system error number of the platform layer, for a person, with the
// system's own words and number: "the disk is full (No space left on device, errno 28)".
std::string SystemReason(uint32_t error);

// For a grid the library could not open with GRX_ERR_OPEN_FILE (its status says no more):
// ": " and the system's reason, found by opening the file for reading; otherwise "".
std::string WhyNotOpened(const std::string& path, uint32_t statusValue);

// Why a value cannot be stored; empty when it can.
std::string UnstorableReason(double value);
// Text taken from a file, as a message quotes it: its first 40 bytes, each byte outside
// printable ASCII as \xNN (a damaged file may hold anything, terminal controls among it),
// and "..." when there was more.
std::string FromFile(std::string_view text);
// "row 3, column 5", counted from 1, from 0-based numbers.
std::string RowColumn(uint32_t row, uint32_t column);
// What exporters say of a decoded cell that is neither null nor a finite number (a header
// whose z range is not finite decodes to NaN and infinities), for the grid file `inGrd`.
std::string NotANumberCell(const std::string& inGrd, const OpenGrid& grid, uint32_t row,
                           uint32_t column, float value);
// Empty when the cell size and corner an exporter writes are finite numbers; otherwise what
// it says of them (extents far enough apart give an infinite cell size).
std::string NotANumberGeometry(const std::string& inGrd, const OpenGrid& grid, double cellSize,
                               double cornerX, double cornerY);

// What a person should know of codes chosen from the values: empty when the values come back
// as exactly as the choice promises them; for whole numbers too far apart to come back
// exactly, that, and `smaller` (how to ask for 2-byte codes) for a file half the size.
std::string CodeChoiceNote(const QxCodeChoice& choice, const QxValueSummary& summary,
                           const std::string& smaller);

}  // namespace authoring
