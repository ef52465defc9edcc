/*
 * Runs the library's parser on a text while the process's message hook points at a collector, then
 * puts the earlier hook back. The parser's result alone decides acceptance. After a refusal, the
 * text's first two words and a report flag select which explanation the caller gets.
 */
#include "formats/coordsys_check.h"

#include <mutex>

#include "platform/platform.h"
#include "qorlex3.h"

namespace formats {

namespace {

// The notes of the check running on this thread (checks take turns: the hook is the
// process's).
thread_local std::vector<std::string>* parserNotes = nullptr;
// Held for the whole check: if two overlapped, the second could save CollectMessage as the
// previous hook and leave it installed.
std::mutex hookTurn;

int CollectMessage(platform::Window, const char* text, const char* caption, uint32_t) {
  // Null when the caller wants no notes, and on any other thread that shows a message meanwhile;
  // the text is then dropped, but still answered with OK.
  if (parserNotes != nullptr)
    parserNotes->push_back(std::string(caption ? caption : "Error") + ": " + (text ? text : ""));
  return platform::kIdOk;
}

// The first `count` blank-separated words of a text, in lower case.
std::vector<std::string> LeadingWords(const std::string& text, size_t count) {
  std::vector<std::string> words;
  std::string word;
  // Runs one index past the end, where a blank is substituted, so a word ending the text is still
  // pushed.
  for (size_t i = 0; i <= text.size() && words.size() < count; ++i) {
    char c = i < text.size() ? text[i] : ' ';
    if (c == ' ' || (c >= 9 && c <= 13)) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
  while (words.size() < count) words.emplace_back();
  return words;
}

}  // namespace

bool CoordSysAccepted(const std::string& text, std::string* reason,
                      std::vector<std::string>* notes) {
  std::lock_guard turn(hookTurn);
  parserNotes = notes;
  platform::MessageBoxHook previous = platform::SetMessageBoxHook(CollectMessage);
  CoordSysReport report{sizeof(CoordSysReport), 0};
  bool accepted =
      CoordString2CoordStruct(text.c_str(), nullptr, QX_COORDSYS_REQUIRE_BOUNDS, &report) != 0;
  platform::SetMessageBoxHook(previous);
  parserNotes = nullptr;
  // *reason is written only on refusal, so it must not be null then.
  if (accepted) return true;
  // Short texts are padded with empty words, so words[1] exists even for "CoordSys" alone.
  std::vector<std::string> words = LeadingWords(text, 2);
  if (words[0] != "coordsys") {
    *reason =
        "it does not begin with CoordSys (texts read are like \"CoordSys Earth "
        "Projection 1, 104\" or \"CoordSys NonEarth Units \\\"m\\\" Bounds ( 0, 0 ) "
        "( 100, 100 )\")";
  } else if (words[1] == "nonearth") {
    *reason = (report.flags & 1) == 0
                  ? "a NonEarth system needs Units \"NAME\" and a complete bounds clause "
                    "Bounds ( X1, Y1 ) ( X2, Y2 ), with blanks around the brackets"
                  : "a NonEarth system needs Units \"NAME\"";
  } else {
    *reason =
        "an Earth system needs Projection TYPE, DATUM, \"UNIT\" and the parameters of "
        "its type, each behind a comma";
  }
  return false;
}

}  // namespace formats
