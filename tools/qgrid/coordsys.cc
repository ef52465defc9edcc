// qgrid coordsys: how the library reads a coordinate-system text.
#include <string>
#include <vector>

#include "common.h"
#include "platform/platform.h"

namespace qgrid {
namespace {

// Runs a coordinate-system text through the library's parser and prints what came of it, as text
// or as one JSON object. CoordSys swaps the platform's message-box hook for CaptureMessage while
// the parse runs, and the two share g_messages, which points at a list local to CoordSys. FieldsOf
// then turns the record into name and value pairs that both output forms print. The unit and the
// EPSG code come from separate calls on the same text, not from the record.
const CommandHelp kHelp = {
    "coordsys", "coordsys \"TEXT\" [--json]",
    "Parses TEXT as the header save does (bounds required for non-earth systems) and\n"
    "prints the verdict, the record's fields by name, any message the parser shows, and\n"
    "the unit name and code that opening a grid with this text would take.\n\n"
    "  --json   one JSON object instead of text\n\n"
    "Exit codes: 0 accepted, 1 rejected, 2 usage error.\n"};

// The parser reports an unhandled projection type in a message box; collect them instead.
std::vector<std::string>* g_messages = nullptr;

// The hook has no context parameter, so the list is reached through g_messages. Answering OK lets
// the parser go on without a box on screen. A null caption becomes "Error" and a null text becomes
// empty, since a std::string must not be built from null.
int CaptureMessage(platform::Window, const char* text, const char* caption, uint32_t) {
  if (g_messages != nullptr) {
    g_messages->push_back(std::string(caption ? caption : "Error") + ": " + (text ? text : ""));
  }
  return platform::kIdOk;
}

// The second scan starts where the first one left p, so nonearth counts only right after coordsys.
bool IsNonEarth(const char* text) {
  const char* p = text;
  return ScanKeyword(p, "coordsys", &p) && ScanKeyword(p, "nonearth", &p);
}

struct Field {
  std::string name;
  std::string value;  // already a JSON value (number)
};

// The caller says which kind the text is, because that decides whether r.nonEarth or r.datum is
// read.
std::vector<Field> FieldsOf(const CoordSysRecord& r, bool nonEarth) {
  std::vector<Field> f;
  auto add = [&](const std::string& name, double v) { f.push_back({name, Num(v)}); };
  add("projection", r.projection);
  if (nonEarth) {
    add("nonEarthMark1", r.nonEarth.nonEarthMark1);
    add("nonEarthMark2", r.nonEarth.nonEarthMark2);
    add("nonEarthUnitCode", r.nonEarth.nonEarthUnitCode);
    add("nonEarthMark3", r.nonEarth.nonEarthMark3);
  } else {
    add("datumNumber", r.datum.datumNumber);
    add("ellipsoid", r.datum.ellipsoid);
    for (int i = 0; i < 8; ++i)
      add("datumParams[" + std::to_string(i) + "]", r.datum.datumParams[i]);
  }
  add("projUnitCode", r.projUnitCode);
  for (int i = 0; i < 6; ++i) add("projParams[" + std::to_string(i) + "]", r.projParams[i]);
  add("boundsX1", r.boundsX1);
  add("boundsY1", r.boundsY1);
  add("boundsX2", r.boundsX2);
  add("boundsY2", r.boundsY2);
  return f;
}

}  // namespace

int CoordSys(const Args& args, Io& io) {
  ParsedArgs parsed;
  if (int rc = ParseOrExit(args, {{"json", false}}, kHelp, 1, 1, parsed, io); rc >= 0) return rc;
  const std::string& text = parsed.positional[0];

  std::vector<std::string> messages;
  // Set before the hook goes in and cleared after the old hook is back, so CaptureMessage has a
  // live list for the whole parse.
  g_messages = &messages;
  platform::MessageBoxHook previous = platform::SetMessageBoxHook(CaptureMessage);
  CoordSysRecord record{};
  int32_t accepted =
      CoordString2CoordStruct(text.c_str(), &record, QX_COORDSYS_REQUIRE_BOUNDS, nullptr);
  platform::SetMessageBoxHook(previous);
  g_messages = nullptr;

  char unitName[32] = {};
  // Asked of the text whatever the verdict, so a rejected text gets its unit line too.
  UnitNameFromCoordSys(text.c_str(), unitName);
  int32_t unitCode = UnitCodeFromName(unitName);
  std::vector<Field> fields = FieldsOf(record, IsNonEarth(text.c_str()));
  const int32_t epsg = accepted ? QxEpsgOfCoordSys(text.c_str()) : 0;  // what exports name

  std::ostream& o = io.out;
  if (parsed.Has("json")) {
    o << "{\n  \"text\": " << JsonString(text)
      << ",\n  \"accepted\": " << (accepted ? "true" : "false") << ",\n  \"messages\": [";
    for (size_t i = 0; i < messages.size(); ++i) o << (i ? ", " : "") << JsonString(messages[i]);
    o << "],\n  \"unit\": {\"name\": " << JsonString(unitName) << ", \"code\": " << unitCode
      << "},\n  \"epsg\": " << (epsg != 0 ? std::to_string(epsg) : "null") << ",\n  \"record\": {";
    for (size_t i = 0; i < fields.size(); ++i) {
      o << (i ? ",\n    " : "\n    ") << JsonString(fields[i].name) << ": " << fields[i].value;
    }
    o << "\n  }\n}\n";
  } else {
    for (const std::string& m : messages) o << "note: the parser showed a message: " << m << "\n";
    o << (accepted ? "accepted" : "rejected") << "\n";
    for (const Field& field : fields) {
      // Pads names to 18 characters: "projection" has 10 and gets 8 spaces. A longer name gets one
      // space, as the unsigned subtraction would wrap.
      o << "  " << field.name
        << std::string(field.name.size() < 18 ? 18 - field.name.size() : 1, ' ') << field.value
        << "\n";
    }
    o << "unit when a grid is opened: " << unitName << " (code " << unitCode << ")\n";
    o << "EPSG code: " << (epsg != 0 ? std::to_string(epsg) : "none") << "\n";
  }
  return accepted ? kExitOk : kExitGridFailed;
}

}  // namespace qgrid
