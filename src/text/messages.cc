// What the grid-creating code says to a person: status values with their names and reasons,
// system errors in our words, values that cannot be stored, cells that are not numbers.
#include "text/messages.h"

#include <cmath>
#include <cstdio>

#include "text/number_text.h"
#include "platform/platform.h"
#include "sxAPI/quantise.h"

namespace authoring {

// Turns status values, system error numbers and unusable values into text that callers print or
// append to their own sentence. Status values are worded by StatusText and system errors by
// SystemReason, and the longer messages build on those two. The functions that judge a value, a
// choice of codes, a geometry or a failed open return an empty string when there is nothing to
// say. QxLastFailureText is the C entry: it reads the thread's last-error value, picks one of the
// two wordings and puts the value back.
std::string StatusText(uint32_t statusValue) {
  return "status " + std::to_string(GRX_STATUS_NUMBER(statusValue)) + " " +
         GrxStatusName(statusValue) + ": " + GrxStatusReason(statusValue);
}

std::string StatusMessage(const std::string& what, uint32_t statusValue) {
  return what + " (" + StatusText(statusValue) + ")";
}

// A number outside the list becomes "a system error", and the platform's description, if it has
// one, says the rest, so the result is never empty.
std::string SystemReason(uint32_t error) {
  const char* text = nullptr;
  switch (error) {
    case platform::kErrorFileNotFound: text = "the file does not exist"; break;
    case platform::kErrorPathNotFound: text = "the folder does not exist"; break;
    case platform::kErrorTooManyOpenFiles: text = "too many files are open"; break;
    case platform::kErrorAccessDenied: text = "permission denied"; break;
    case platform::kErrorInvalidHandle: text = "the file is not open"; break;
    case platform::kErrorNotEnoughMemory: text = "not enough memory"; break;
    case platform::kErrorNotSameDevice: text = "the paths lie on different volumes"; break;
    case platform::kErrorWriteFault: text = "the device could not be written"; break;
    case platform::kErrorReadFault: text = "the device could not be read"; break;
    case platform::kErrorSharingViolation: text = "the file is in use"; break;
    case platform::kErrorHandleEof: text = "the file ended early"; break;
    case platform::kErrorInvalidParameter: text = "an invalid request"; break;
    case platform::kErrorDiskFull: text = "the disk is full"; break;
    case platform::kErrorDirNotEmpty: text = "the folder is not empty"; break;
    case platform::kErrorAlreadyExists: text = "it already exists"; break;
    case platform::kErrorFilenameTooLong: text = "the name or the path is too long"; break;
    case platform::kErrorUserMappedFile: text = "the file is mapped into memory"; break;
    case platform::kErrorBadFileType:
      text = "it is not a regular file (a FIFO, a device or a socket)";
      break;
    case platform::kErrorFileTooLarge:
      text = "the file would pass the size limit (the process's file-size limit or the volume's)";
      break;
    case platform::kErrorCantResolveFilename: text = "the links form a loop or are too deep"; break;
    default: text = "a system error"; break;
  }
  // Our words say what the number means here; the system's own words and number follow.
  const std::string system = platform::DescribeSystemError(error);
  return system.empty() ? std::string(text) : std::string(text) + " (" + system + ")";
}

std::string WhyNotOpened(const std::string& path, uint32_t statusValue) {
  if (GRX_STATUS_NUMBER(statusValue) != GRX_ERR_OPEN_FILE) return {};
  // The status does not carry the system's error, so the file is opened once more to make that
  // error show itself. The answer describes this second attempt: if the cause has gone meanwhile,
  // the probe succeeds, is closed, and the text is empty.
  platform::Handle probe =
      platform::OpenRegularFile(path.c_str(), platform::kShareRead | platform::kShareWrite, false);
  if (!platform::IsOpen(probe)) return ": " + SystemReason(platform::GetLastError());
  platform::CloseFile(probe);
  return {};
}

std::string CodeChoiceNote(const QxCodeChoice& choice, const QxValueSummary& summary,
                           const std::string& smaller) {
  if (choice.reason != QX_CODES_WHOLE_WIDE) return {};
  return "the whole numbers from " + ShortestText(summary.minimum) + " to " +
         ShortestText(summary.maximum) +
         " lie too far apart for any codes to give them all back exactly; they are written with "
         "4-byte codes, the closest (" +
         smaller + " makes a file half the size)";
}

// The checks run from the particular to the general, and the last line takes what remains: 2e37 is
// neither NaN nor infinite nor in the null range, so it gets the text about magnitudes.
std::string UnstorableReason(double value) {
  if (grx::quantise::IsStorable(static_cast<float>(value))) return {};
  if (std::isnan(value)) return "NaN is not a value (it marks null cells only as the null marker)";
  if (std::isinf(value)) return "an infinite value cannot be stored";
  if (grx::quantise::IsNullMarker(static_cast<float>(value)))
    return ShortestText(value) + " lies in the range that marks null cells (-1e37 and below)";
  return ShortestText(value) + " is beyond what a grid stores (magnitudes below 1e37)";
}

std::string FromFile(std::string_view text) {
  // The limit counts bytes read, not characters shown: 40 unprintable bytes become 160 characters.
  // A text of exactly 40 bytes gets no dots, one of 41 does.
  constexpr size_t kShown = 40;
  std::string shown;
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    // Where char is signed, a byte such as 0xE9 would otherwise reach the format as a negative
    // number and print as FFFFFFE9, cut to fit the buffer. As unsigned it gives \xE9, four
    // characters and the terminator.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    }
  }
  if (text.size() > kShown) shown += "...";
  return shown;
}

std::string RowColumn(uint32_t row, uint32_t column) {
  return "row " + std::to_string(row + 1) + ", column " + std::to_string(column + 1);
}

// Reads grid.continuous, which must not be null. Row and column are 0-based here and counted from
// 1 in the text.
std::string NotANumberCell(const std::string& inGrd, const OpenGrid& grid, uint32_t row,
                           uint32_t column, float value) {
  return inGrd + ", " + RowColumn(row, column) + ": the cell decodes to " +
         (std::isnan(value) ? "NaN" : ShortestText(value)) +
         ", which cannot be written as a number (the header's z range is " +
         ShortestText(grid.continuous->zMin) + " .. " + ShortestText(grid.continuous->zMax) + ")";
}

std::string NotANumberGeometry(const std::string& inGrd, const OpenGrid& grid, double cellSize,
                               double cornerX, double cornerY) {
  if (std::isfinite(cellSize) && std::isfinite(cornerX) && std::isfinite(cornerY)) return {};
  return inGrd + ": the extents x " + ShortestText(grid.xMin) + " .. " + ShortestText(grid.xMax) +
         ", y " + ShortestText(grid.yMin) + " .. " + ShortestText(grid.yMax) +
         " give a cell size of " + ShortestText(cellSize) + " and a corner at " +
         ShortestText(cornerX) + ", " + ShortestText(cornerY) +
         ", which cannot be written as numbers";
}

}  // namespace authoring

extern "C" const char* QxLastFailureText(void) {
  // The caller gets a pointer into this buffer, which it must not free; the next call on the same
  // thread overwrites it.
  thread_local char text[640];
  // Read before anything else, since building the strings below may change the last-error value.
  const uint32_t value = platform::GetLastError();
  std::string described;
  // A clear application bit marks a system error number. Zero has that bit clear too, but goes to
  // the status wording.
  if ((value & platform::kApplicationErrorBit) == 0 && value != 0) {
    described = authoring::SystemReason(value);
  } else {
    described = authoring::StatusText(value);
    // The system error that this status replaced, when the status came from it.
    const platform::ReplacedSystemError system = platform::LastReplacedSystemError();
    // A system error recorded for an earlier, different status must not be blamed for this one, so
    // it is added only if the status that replaced it has the same number.
    if (value != 0 && system.error != 0 &&
        GRX_STATUS_NUMBER(system.replacedBy) == GRX_STATUS_NUMBER(value))
      described += ": " + authoring::SystemReason(system.error);
  }
  // The description is passed as an argument, not as the format, because system texts may contain
  // percent signs. Anything past 639 characters is cut.
  std::snprintf(text, sizeof text, "%s", described.c_str());
  platform::SetLastError(value);  // the value as it was, whatever the texts' making did
  return text;
}
