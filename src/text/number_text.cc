// Numbers as text: the shortest form that reads back as the same number.
#include "text/number_text.h"

#include <charconv>

namespace authoring {

std::string ShortestText(double value) {
  char digits[32];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

std::string ShortestText(float value) {
  char digits[32];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace authoring
