// Whether a coordinate-system text is one a grid's header takes, before any file is made.
#pragma once

#include <string>
#include <vector>

namespace formats {

// Whether the library's coordinate-system parser accepts `text` as a grid's header needs it
// (with a complete bounds clause for a non-earth system). The parser answers only yes or no;
// *reason then says which form it reads. Messages the parser shows (an unknown projection
// type, still accepted) go to *notes instead of a message box.
bool CoordSysAccepted(const std::string& text, std::string* reason,
                      std::vector<std::string>* notes);

}  // namespace formats
