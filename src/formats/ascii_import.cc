// ESRI ASCII grid import: the tokenizer, the header's keys and the values, streamed a row at a
// time into a finished continuous grid.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/extent_fit.h"
#include "formats/import.h"
#include "text/number_text.h"
#include "formats/ordered_pool.h"
#include "grid_format/header.h"

namespace formats {

using authoring::FromFile;
using authoring::Outcome;
using authoring::Progress;
using authoring::RowColumn;
using authoring::ShortestText;
using authoring::UnstorableReason;

namespace {

bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Blank-separated tokens of a text file, read in chunks, with the line each begins on. A
// UTF-8 byte-order mark at the start is skipped; CR LF line ends are blanks like any other.
class TokenReader {
 public:
  explicit TokenReader(const std::string& path) : in_(path, std::ios::binary) {
    if (Fill() && end_ >= 3 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  }
  bool is_open() const { return in_.is_open(); }
  // The line of the token Next returned last, counted from 1.
  uint64_t line() const { return tokenLine_; }
  // The line the reader stands on, just past the token Next returned last.
  uint64_t lineNow() const { return line_; }
  // The text read but not yet tokenised, and the stream the rest comes from (the input may be
  // a pipe: reading goes on from where the reader stands, never from a new open).
  std::string TakeBuffered() {
    std::string rest(buffer_.data() + pos_, end_ - pos_);
    pos_ = end_;
    return rest;
  }
  std::istream& stream() { return in_; }

  // The next token, valid until the next call; false at the end of the text.
  bool Next(std::string_view& token) {
    carry_.clear();
    for (;;) {  // skip blanks
      if (pos_ == end_ && !Fill()) return false;
      char c = buffer_[pos_];
      if (!IsBlank(c)) break;
      if (c == '\n') ++line_;
      ++pos_;
    }
    tokenLine_ = line_;
    size_t start = pos_;
    for (;;) {
      if (pos_ == end_) {
        carry_.append(buffer_.data() + start, pos_ - start);
        if (!Fill()) break;
        start = 0;
        continue;
      }
      if (IsBlank(buffer_[pos_])) break;
      ++pos_;
    }
    if (carry_.empty()) {
      token = std::string_view(buffer_.data() + start, pos_ - start);
    } else {
      if (pos_ != end_) carry_.append(buffer_.data() + start, pos_ - start);
      token = carry_;
    }
    return true;
  }

 private:
  bool Fill() {
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    end_ = static_cast<size_t>(in_.gcount());
    pos_ = 0;
    return end_ != 0;
  }

  std::ifstream in_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t line_ = 1;
  uint64_t tokenLine_ = 1;
  std::string carry_;
};

// A decimal number as the C locale reads it (sign, digits, point, exponent, inf, nan).
bool ParseNumber(std::string_view text, double& value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

struct AsciiHeader {
  std::optional<double> columns, rows, cellSize, dx, dy, x, y, nodata;
  bool xIsCentre = false, yIsCentre = false;
};

const char kHeaderKeys[] =
    "ncols, nrows, xllcorner or xllcenter, yllcorner or yllcenter, cellsize (or dx and dy), "
    "NODATA_value";

// Reads the header lines; `first` receives the first value token behind them.
bool ReadHeader(TokenReader& reader, AsciiHeader& header, std::string& first, std::string& error) {
  struct Key {
    const char* name;
    std::optional<double>* field;
    bool centre;
  };
  const Key keys[] = {{"ncols", &header.columns, false},
                      {"nrows", &header.rows, false},
                      {"cellsize", &header.cellSize, false},
                      {"dx", &header.dx, false},
                      {"dy", &header.dy, false},
                      {"nodata_value", &header.nodata, false},
                      {"xllcorner", &header.x, false},
                      {"xllcenter", &header.x, true},
                      {"yllcorner", &header.y, false},
                      {"yllcenter", &header.y, true}};
  std::string_view token;
  while (reader.Next(token)) {
    const Key* key = nullptr;
    for (const Key& k : keys)
      if (EqualsIgnoringCase(token, k.name)) key = &k;
    if (key == nullptr) {
      double number;
      bool isWord = (token[0] >= 'A' && token[0] <= 'Z') || (token[0] >= 'a' && token[0] <= 'z');
      if (isWord && !ParseNumber(token, number)) {
        error = "line " + std::to_string(reader.line()) + ": unknown header key \"" +
                FromFile(token) + "\" (the header holds " + kHeaderKeys + ")";
        return false;
      }
      first.assign(token);
      return true;
    }
    std::string name(token);
    const uint64_t line = reader.line();
    if (key->field->has_value()) {
      error = "line " + std::to_string(line) + ": " + name + " appears twice" +
              (key->field == &header.x || key->field == &header.y
                   ? " (a corner and a centre, or one of them twice)"
                   : "");
      return false;
    }
    double value;
    if (!reader.Next(token) || !ParseNumber(token, value)) {
      error = "line " + std::to_string(line) + ": " + name + " wants a number";
      return false;
    }
    *key->field = value;
    if (key->field == &header.x) header.xIsCentre = key->centre;
    if (key->field == &header.y) header.yIsCentre = key->centre;
  }
  error = "the file holds no values";
  return false;
}

// The cell size from cellsize, or from dx and dy when they agree; false with the reason.
bool CellSizeOf(const AsciiHeader& header, double& cell, std::string& error) {
  if (header.cellSize && (header.dx || header.dy)) {
    error = "cellsize and dx/dy are both given; give one of them";
    return false;
  }
  if (!header.cellSize && !(header.dx && header.dy)) {
    error = header.dx || header.dy ? "dx and dy go together; one of them is missing"
                                   : "cellsize is missing";
    return false;
  }
  if (header.dx && *header.dx != *header.dy) {
    error = "dx " + ShortestText(*header.dx) + " and dy " + ShortestText(*header.dy) +
            " differ; a grid's cells are square";
    return false;
  }
  cell = header.cellSize ? *header.cellSize : *header.dx;
  if (!(cell > 0) || !std::isfinite(cell)) {
    error = std::string(header.cellSize ? "cellsize" : "dx and dy") +
            " must be a positive number, not " + ShortestText(cell);
    return false;
  }
  return true;
}

// A cell's value as the importer stores it; false for a token that is no number or a value
// a grid cannot store.
enum class Cell { kValue, kNotANumber, kUnstorable };

struct NullRule {
  double nodata;
  bool nodataIsNan;
};

Cell ValueOf(std::string_view token, const NullRule& nulls, float& out, double& value) {
  if (!ParseNumber(token, value)) return Cell::kNotANumber;
  if (value == nulls.nodata || (nulls.nodataIsNan && std::isnan(value))) {
    out = GRX_NULL_VALUE;
    return Cell::kValue;
  }
  if (!IsStorable(value)) return Cell::kUnstorable;
  out = static_cast<float>(value);
  return Cell::kValue;
}

// A block of the values' text, cut at a blank, and what parsing it gave: the values of its
// tokens up to the first that is refused, and where that one lies. Lines are counted from
// the block's start by the thread that parses it; the reader adds the line the block starts
// on when it takes the block. The buffers are reused from block to block, and the text's is
// never filled before it is read into.
struct TextBlock {
  std::unique_ptr<char[]> text;
  size_t size = 0, capacity = 0;
  uint64_t firstLine = 1;     // the line the text starts on, once taken
  uint64_t newlines = 0;      // in the text, when no token is refused
  std::vector<float> values;  // of the tokens before the refused one
  Cell refused = Cell::kValue;
  std::string token;       // the refused token
  uint64_t tokenLine = 0;  // its line, from the block's start
  double value = 0;        // its value, when it is one

  std::string_view Text() const { return {text.get(), size}; }
  // Room for `bytes`, keeping the text held.
  void Reserve(size_t bytes) {
    if (bytes <= capacity) return;
    auto larger = std::make_unique_for_overwrite<char[]>(bytes);
    if (size > 0) std::memcpy(larger.get(), text.get(), size);
    text = std::move(larger);
    capacity = bytes;
  }
};

void ParseBlock(TextBlock& block, const NullRule& nulls) {
  const std::string_view text = block.Text();
  uint64_t line = 0;
  size_t i = 0;
  block.values.clear();
  block.values.reserve(text.size() / 4);
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) {
      if (text[i] == '\n') ++line;
      ++i;
    }
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    float out = 0;
    const Cell cell = ValueOf(token, nulls, out, block.value);
    if (cell != Cell::kValue) {
      block.refused = cell;
      block.token.assign(token);
      block.tokenLine = line;
      return;
    }
    block.values.push_back(out);
  }
  block.newlines = line;
}

// The line of token `index` of a taken block (an index its values or refused token hold).
uint64_t LineOfToken(const TextBlock& block, size_t index) {
  if (index == block.values.size()) return block.firstLine + block.tokenLine;
  const std::string_view text = block.Text();
  uint64_t line = block.firstLine;
  size_t i = 0;
  for (size_t n = 0;; ++n) {
    while (i < text.size() && IsBlank(text[i])) {
      if (text[i] == '\n') ++line;
      ++i;
    }
    if (n == index) return line;
    while (i < text.size() && !IsBlank(text[i])) ++i;
  }
}

// The values of an ESRI ASCII grid behind its header, read in blocks of text that a pool of
// threads parses, handed out one by one in their order.
class ParallelValues {
 public:
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  // The text goes on with `start`, then what `in` gives, from line `line`.
  ParallelValues(std::istream& in, std::string start, uint64_t line, const NullRule& nulls,
                 unsigned threads)
      : in_(in),
        carry_(std::move(start)),
        nextLine_(line),
        pool_(threads, 2 * size_t{threads} + 2,
              [nulls](TextBlock& block) { ParseBlock(block, nulls); }) {}

  // The next value into `value`; or the end of the values; or a refused token, which
  // `block()` then names.
  enum class Next { kValue, kRefused, kEnd };
  // Up to `most` values into `values` (at least one unless it says otherwise), `taken` of them.
  Next Take(float* values, size_t most, size_t& taken) {
    while (index_ == current_.values.size()) {
      if (current_.refused != Cell::kValue) return Next::kRefused;
      if (!Advance()) return Next::kEnd;
    }
    taken = std::min(most, current_.values.size() - index_);
    std::memcpy(values, current_.values.data() + index_, taken * sizeof(float));
    index_ += taken;
    return Next::kValue;
  }

  // Whether a token lies beyond the values taken; its line into `line`.
  bool AnyLeft(uint64_t& line) {
    for (;;) {
      if (index_ < current_.values.size() || current_.refused != Cell::kValue) {
        line = LineOfToken(current_, index_);
        return true;
      }
      if (!Advance()) return false;
    }
  }

  const TextBlock& block() const { return current_; }

 private:
  // Keeps the pool full, then makes the oldest block current. False at the end of the text.
  bool Advance() {
    while (!atEnd_ && pool_.Held() < pool_.limit()) {
      TextBlock block;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
      if (!ReadBlock(block)) break;
      pool_.Put(std::move(block), [](TextBlock&) { return true; });
    }
    if (pool_.Held() == 0) return false;
    pool_.HandOldest([this](TextBlock& block) {
      spare_.push_back(std::move(current_));
      current_ = std::move(block);
      return true;
    });
    current_.firstLine = nextLine_;
    nextLine_ += current_.newlines;
    index_ = 0;
    return true;
  }

  // The next block of text, ending at a blank (or at the end of the file); false when
  // nothing is left.
  bool ReadBlock(TextBlock& block) {
    block.size = 0;
    block.refused = Cell::kValue;
    block.newlines = 0;
    block.Reserve(carry_.size() + kBlockBytes);
    std::memcpy(block.text.get(), carry_.data(), carry_.size());
    block.size = carry_.size();
    carry_.clear();
    for (;;) {
      const size_t had = block.size;
      block.Reserve(had + kBlockBytes);
      in_.read(block.text.get() + had, static_cast<std::streamsize>(kBlockBytes));
      // A failed read ends the text, as it ends the header's reader.
      block.size = had + static_cast<size_t>(in_.gcount());
      if (static_cast<size_t>(in_.gcount()) < kBlockBytes) {
        atEnd_ = true;
        break;
      }
      size_t cut = block.size;
      while (cut > had && !IsBlank(block.text[cut - 1])) --cut;
      if (cut > had) {
        carry_.assign(block.text.get() + cut, block.size - cut);
        block.size = cut;
        break;
      }
      // A token longer than the block: read on to its end, in a buffer twice the size.
      block.Reserve(2 * block.capacity);
    }
    return block.size > 0;
  }

  std::istream& in_;
  std::string carry_;  // text not yet in a block: the start of a token cut off at the end of
                       // the last block
  uint64_t nextLine_;
  bool atEnd_ = false;
  TextBlock current_;
  size_t index_ = 0;
  std::vector<TextBlock> spare_;          // blocks taken, whose buffers the next ones reuse
  formats::OrderedPool<TextBlock> pool_;  // last: its threads stop before the rest goes
};

}  // namespace

Outcome ImportAsciiGrid(const std::string& in, const std::string& outGrd,
                        const ImportOptions& options, const Progress& progress) {
  TokenReader reader(in);
  if (!reader.is_open()) return OpenFailure(in);
  AsciiHeader header;
  std::string first, error;
  if (!ReadHeader(reader, header, first, error)) return Outcome::Failure(in + ": " + error);
  if (!header.columns || !grid_format::IsGridSide(*header.columns) || !header.rows ||
      !grid_format::IsGridSide(*header.rows))
    return Outcome::Failure(in + ": ncols and nrows must be whole numbers from " +
                            std::to_string(QX_GRID_SIDE_MIN) + " to " +
                            std::to_string(QX_GRID_SIDE_MAX));
  double cell = 0;
  if (!CellSizeOf(header, cell, error)) return Outcome::Failure(in + ": " + error);
  if (!header.x || !header.y)
    return Outcome::Failure(in + ": " +
                            (header.x ? "yllcorner or yllcenter" : "xllcorner or xllcenter") +
                            " is missing");
  // Without NODATA_value the format's convention holds: -9999 marks null cells.
  const double nodata = header.nodata ? *header.nodata : kAsciiDefaultNodata;
  const bool nodataIsNan = std::isnan(nodata);

  QxGridSpec spec{};
  spec.columns = static_cast<uint16_t>(*header.columns);
  spec.rows = static_cast<uint16_t>(*header.rows);
  // The grid keeps cell centres; a corner lies half a cell outside them.
  const AxisCentres x = header.xIsCentre
                            ? AxisCentres{*header.x, *header.x + (spec.columns - 1.0) * cell}
                            : Rebuild(kAsciiCornerX, *header.x, cell, spec.columns);
  const AxisCentres y = header.yIsCentre
                            ? AxisCentres{*header.y, *header.y + (spec.rows - 1.0) * cell}
                            : Rebuild(kAsciiCornerY, *header.y, cell, spec.rows);
  spec.xMin = x.first;
  spec.xMax = x.last;
  spec.yMin = y.first;
  spec.yMax = y.last;

  // The first value was read with the header; the rest are parsed in blocks on a pool.
  const NullRule nulls{nodata, nodataIsNan};
  const uint64_t firstLine = reader.line();
  ParallelValues rest(reader.stream(), reader.TakeBuffered(), reader.lineNow(), nulls,
                      formats::ThreadsFor(options.threads));
  bool pending = true;  // `first` is the first value
  RowSource source = [&](uint16_t row, float* values, std::string& message) {
    auto refused = [&](Cell cell, uint64_t line, const std::string& token, double value,
                       uint16_t c) {
      if (cell == Cell::kNotANumber)
        message = in + " line " + std::to_string(line) + ": \"" + FromFile(token) + "\" in " +
                  RowColumn(row, c) + " is not a number";
      else
        message = in + " line " + std::to_string(line) + ", " + RowColumn(row, c) + ": " +
                  UnstorableReason(value);
      return false;
    };
    uint16_t c = 0;
    if (pending) {
      pending = false;
      double value = 0;
      const Cell cell = ValueOf(first, nulls, values[0], value);
      if (cell != Cell::kValue) return refused(cell, firstLine, first, value, 0);
      c = 1;
    }
    while (c < spec.columns) {
      size_t taken = 0;
      const ParallelValues::Next next = rest.Take(values + c, spec.columns - c, taken);
      if (next == ParallelValues::Next::kRefused) {
        const TextBlock& block = rest.block();
        return refused(block.refused, block.firstLine + block.tokenLine, block.token, block.value,
                       c);
      }
      if (next == ParallelValues::Next::kEnd) {
        message = in + ": the values end in row " + std::to_string(row + 1) + " of " +
                  std::to_string(spec.rows) + " (column " + std::to_string(c + 1) + " of " +
                  std::to_string(spec.columns) + ")";
        return false;
      }
      c = static_cast<uint16_t>(c + taken);
    }
    if (row + 1 == spec.rows) {
      uint64_t line = 0;
      if (rest.AnyLeft(line)) {
        message = in + " line " + std::to_string(line) + ": more values than ncols x nrows (" +
                  std::to_string(spec.columns) + " x " + std::to_string(spec.rows) + ")";
        return false;
      }
    }
    return true;
  };
  return ImportRows(in, outGrd, spec, options, source, progress);
}

}  // namespace formats
