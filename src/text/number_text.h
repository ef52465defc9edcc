// Numbers as text for people and for the files we write.
#pragma once

#include <string>

namespace authoring {

// The shortest text that reads back as the same double ("0.05", "1e+30", "nan", "-inf").
std::string ShortestText(double value);
// The shortest text that reads back as the same float.
std::string ShortestText(float value);

}  // namespace authoring
