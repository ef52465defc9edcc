// qorlex3._native: the thin layer between the Python package and libqorlex3.so (and
// libqorlex3-formats.so for the conversions).
//
// It holds no logic of the format: it opens and describes grids, has the library decode
// blocks of cells straight into numpy's memory, and creates grids from rows of values. Every
// call that touches a file or a large block of memory runs with the GIL released. Failures
// come back as the library's status value (0 for success); the package turns them into
// exceptions. Any call on a closed grid raises ValueError, whenever the close happened
// (read_cell returns None instead: the package then raises what read() raises).
//
// An open grid reads the file its open validated (the library keeps that file open), so
// every read reaches that same file even after another file has been renamed over its path.
//
// A grid's state has one lock discipline (Gate): reads and descriptions share it, the
// default ramp takes it alone, and a close, once asked for, refuses every use that starts
// after it and waits only for those running. Every wait runs with the GIL released, and the
// GIL is taken back in plain code, never in a destructor: a daemon thread that finds the
// interpreter gone at that point is ended by Python, and its unwinding must pass through.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <condition_variable>
#include <exception>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qorlex3.h"
#include "qorlex3_formats.h"

namespace py = pybind11;

namespace {

uint32_t LastErrorOr(uint32_t fallback) {
  uint32_t value = QxGetLastError();
  return value != 0 ? value : fallback;
}

py::bytes Text(const char* text, size_t width) {
  if (text == nullptr) return py::bytes("");
  return py::bytes(text, strnlen(text, width));
}

// A block of a numpy array the library may write into: rows of contiguous elements, any row
// stride that is a whole number of elements not below the row length.
struct Block {
  void* data;
  size_t rows;
  size_t columns;
  size_t rowStride;  // in elements
};

Block WritableBlock(py::array& array, size_t itemSize) {
  if (!array.writeable()) throw py::value_error("the output array is read-only");
  if (array.ndim() != 2) throw py::value_error("the output array must have two dimensions");
  size_t rows = static_cast<size_t>(array.shape(0));
  size_t columns = static_cast<size_t>(array.shape(1));
  ssize_t columnStride = array.strides(1);
  ssize_t rowStride = array.strides(0);
  if (rows == 0 || columns == 0) return Block{array.mutable_data(), rows, columns, columns};
  bool contiguousRows = columns <= 1 || columnStride == static_cast<ssize_t>(itemSize);
  bool rowsForward =
      rows <= 1 || (rowStride > 0 && rowStride % static_cast<ssize_t>(itemSize) == 0 &&
                    static_cast<size_t>(rowStride) / itemSize >= columns);
  if (!contiguousRows || !rowsForward)
    throw py::value_error("the output array's rows must each be contiguous and in order");
  size_t stride = rows <= 1 ? columns : static_cast<size_t>(rowStride) / itemSize;
  if (stride > std::numeric_limits<uint32_t>::max())
    throw py::value_error("the output array's rows lie too far apart");
  return Block{array.mutable_data(), rows, columns, stride};
}

constexpr const char* kClosed = "the grid is closed";

// A path with a zero byte would name a shorter one in C: refused.
void RefuseZeroInPath(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw py::value_error("the path holds a zero character");
}

py::tuple OpenGridAt(const std::string& path);

// Runs `work` with the GIL released and takes the GIL back in plain code afterwards (see the
// top of this file); an exception of `work` is raised again once the GIL is held.
template <class Work>
auto WithoutGil(Work&& work) -> decltype(work()) {
  using Result = decltype(work());
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<Result>, int, Result>> result;
  try {
    if constexpr (std::is_void_v<Result>) {
      work();
      result.emplace(0);
    } else {
      result.emplace(work());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// The lock discipline of one grid: shared uses (reads, descriptions), exclusive ones (the
// default ramp, which changes the grid) and the close. A close that has begun is served
// first: uses that start after it fail, and it waits only for those running. Waits happen
// here alone, and callers hold no GIL while they wait.
class Gate {
 public:
  explicit Gate(OpenGrid* grid) : grid_(grid) {}

  // The grid for a shared use, or null once a close has begun.
  OpenGrid* BeginShared() {
    std::unique_lock lock(m_);
    changed_.wait(lock, [&] { return closing_ || (!exclusive_ && exclusiveWaiting_ == 0); });
    if (closing_ || grid_ == nullptr) return nullptr;
    ++shared_;
    return grid_;
  }
  void EndShared() {
    std::lock_guard lock(m_);
    if (--shared_ == 0) changed_.notify_all();
  }

  OpenGrid* BeginExclusive() {
    std::unique_lock lock(m_);
    ++exclusiveWaiting_;
    changed_.wait(lock, [&] { return closing_ || (!exclusive_ && shared_ == 0); });
    --exclusiveWaiting_;
    if (closing_ || grid_ == nullptr) {
      changed_.notify_all();
      return nullptr;
    }
    exclusive_ = true;
    return grid_;
  }
  void EndExclusive() {
    std::lock_guard lock(m_);
    exclusive_ = false;
    changed_.notify_all();
  }

  // The grid to close once no use runs; null when another close has it (this one then waits
  // until it is done).
  OpenGrid* BeginClose() {
    std::unique_lock lock(m_);
    if (closing_) {
      changed_.wait(lock, [&] { return grid_ == nullptr; });
      return nullptr;
    }
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return shared_ == 0 && !exclusive_; });
    return grid_;
  }
  void EndClose() {
    std::lock_guard lock(m_);
    grid_ = nullptr;
    changed_.notify_all();
  }

  bool Closed() {
    std::lock_guard lock(m_);
    return closing_ || grid_ == nullptr;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  OpenGrid* grid_;  // null once closed
  uint32_t shared_ = 0;
  uint32_t exclusiveWaiting_ = 0;
  bool exclusive_ = false;
  bool closing_ = false;
};

// A shared use of a grid for a call that needs the GIL meanwhile (it builds Python values):
// taken with the GIL released; raises ValueError for a closed grid.
class Use {
 public:
  explicit Use(Gate& gate) : gate_(gate) {
    grid_ = WithoutGil([&] { return gate_.BeginShared(); });
    if (grid_ == nullptr) throw py::value_error(kClosed);
  }
  ~Use() { gate_.EndShared(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  OpenGrid* grid() const { return grid_; }

 private:
  Gate& gate_;
  OpenGrid* grid_;
};

class Grid {
 public:
  Grid(OpenGrid* grid, std::string path)
      : gate_(grid),
        kind_(grid->kind),
        rows_(grid->rows),
        columns_(grid->columns),
        path_(std::move(path)) {}
  ~Grid() { Close(); }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  bool closed() { return gate_.Closed(); }

  // Waits for the uses of other threads that are running; later ones fail.
  void Close() {
    auto close = [&] {
      if (OpenGrid* grid = gate_.BeginClose()) {
        GrxCloseGrid(grid, 0);
        gate_.EndClose();
      }
    };
    if (PyGILState_Check())
      WithoutGil(close);
    else
      close();
  }

  // (device, inode, size, modification time in ns) of the file the grid reads.
  py::tuple Identity() {
    QxFileStamp stamp{};
    {
      Use use(gate_);
      if (QxGetGridFileStamp(use.grid(), &stamp) != 1)
        throw py::value_error("the grid's file cannot be examined");
    }
    return py::make_tuple(stamp.volume, stamp.index, static_cast<int64_t>(stamp.size),
                          static_cast<int64_t>(stamp.written));
  }

  // A second, independent grid of the same file (not of whatever its path names now):
  // (Grid or None, status value, 0).
  py::tuple Reopen() {
    OpenGrid* copy = nullptr;
    uint32_t status = 0;
    {
      Use use(gate_);
      WithoutGil([&] {
        QxSetLastError(0);
        copy = QxReopenGrid(use.grid());
        if (copy == nullptr) status = LastErrorOr(GRX_FRAMED_VALUE(GRX_ERR_OPEN_FILE));
      });
    }
    if (copy == nullptr) return py::make_tuple(py::none(), status, 0);
    return py::make_tuple(py::cast(new Grid(copy, path_), py::return_value_policy::take_ownership),
                          0, 0);
  }

  // Everything the description and the open grid's records say, as plain values.
  py::dict Describe() {
    Use use(gate_);
    OpenGrid* grid = use.grid();
    GridDescription d;
    if (GrxGetGridInfo(grid, &d) != 1) throw py::value_error("the grid is not open");
    py::dict out;
    out["kind"] = d.kind;
    out["columns"] = d.columns;
    out["rows"] = d.rows;
    out["extent"] = py::make_tuple(d.xMin, d.yMin, d.xMax, d.yMax);
    out["cell_size"] = d.cellSize;
    out["coord_sys"] = Text(d.coordSys, sizeof d.coordSys);
    out["value_label"] = Text(d.valueLabel, sizeof d.valueLabel);
    out["header_label"] = Text(grid->headerLabel, 32);
    out["unit_name"] = Text(grid->unitName, 32);
    out["unit_code"] = int32_t{grid->unitCode};  // a copy: the record is packed
    out["data_type"] = grid->dataType;
    out["bytes_per_cell"] = grid->bytesPerCell;
    out["value_attribute"] = d.valueAttribute;
    if (d.kind == GRX_KIND_CONTINUOUS) {
      out["z_range"] = py::make_tuple(d.zMin, d.zMax);
      out["inflections"] = AsList(Points(grid));
    } else {
      out["z_range"] = py::none();
      out["inflections"] = py::list();
    }
    out["classes"] = d.kind == GRX_KIND_CLASSIFIED ? Classes(grid) : py::list();
    return out;
  }

  // Builds the default ramp of a continuous grid without a colour table (the library reads the
  // whole file once) and returns the points it placed.
  py::list DefaultRamp() {
    std::optional<std::vector<ColorInflection>> points = WithoutGil([&] {
      std::optional<std::vector<ColorInflection>> placed;
      OpenGrid* grid = gate_.BeginExclusive();  // the ramp changes the grid: no read beside it
      if (grid == nullptr) return placed;
      if (grid->continuous != nullptr && grid->continuous->inflectionCount == 0)
        GrxBuildDefaultRamp(grid, nullptr);
      placed = Points(grid);
      gate_.EndExclusive();
      return placed;
    });
    if (!points) throw py::value_error(kClosed);
    return AsList(*points);
  }

  static std::vector<ColorInflection> Points(const OpenGrid* grid) {
    std::vector<ColorInflection> points;
    const ContinuousInfo* info = grid->continuous;
    if (info == nullptr) return points;
    unsigned count = info->inflectionCount <= 64 ? info->inflectionCount : 64;
    // Packed records: copied, never referenced.
    points.assign(info->inflections, info->inflections + count);
    return points;
  }

  static py::list AsList(const std::vector<ColorInflection>& points) {
    py::list list;
    for (const ColorInflection& p : points) {
      float value;
      std::memcpy(&value, &p.value, sizeof value);
      list.append(py::make_tuple(value, p.red, p.green, p.blue));
    }
    return list;
  }

  // The class table in file order: (code, order, label or None, value bytes or None,
  // attribute bytes).
  static py::list Classes(const OpenGrid* grid) {
    const ClassTable* table = grid->classes;
    std::vector<std::pair<uint16_t, const ClassEntry*>> entries;
    if (table != nullptr && table->entries != nullptr) {
      for (uint32_t code = 1; code < table->slotCount; ++code) {
        if (const ClassEntry* e = table->entries[code]; e != nullptr) entries.emplace_back(code, e);
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    bool withValues = (grid->dataType & 0x10) != 0;
    py::list classes;
    for (const auto& [code, e] : entries) {
      py::object label = withValues
                             ? py::object(py::none())
                             : py::object(Text(e->label, std::strlen(e->label ? e->label : "")));
      py::object value = withValues
                             ? py::object(py::bytes(reinterpret_cast<const char*>(e->value), 8))
                             : py::object(py::none());
      uint16_t order = e->order;
      classes.append(py::make_tuple(code, order, label, value,
                                    py::bytes(reinterpret_cast<const char*>(e->attributes), 5)));
    }
    return classes;
  }

  // Decodes the window into `out` (float32 for continuous grids, uint16 class orders for
  // classified ones). 0 or the library's status value.
  uint32_t Read(py::array out, uint32_t row, uint32_t column, bool nan_nulls) {
    bool continuous = kind_ == GRX_KIND_CONTINUOUS;
    if (continuous ? !py::isinstance<py::array_t<float>>(out)
                   : !py::isinstance<py::array_t<uint16_t>>(out))
      throw py::value_error(continuous ? "the output array must be float32"
                                       : "the output array must be uint16");
    Block block = WritableBlock(out, continuous ? 4 : 2);
    if (row > 0xFFFF || column > 0xFFFF || block.rows > 0xFFFF || block.columns > 0xFFFF)
      return GRX_FRAMED_VALUE(GRX_ERR_BAD_HANDLE);
    std::optional<uint32_t> status =
        ReadBlock(block.data, static_cast<uint16_t>(row), static_cast<uint16_t>(column),
                  static_cast<uint16_t>(block.columns), static_cast<uint16_t>(block.rows),
                  static_cast<uint32_t>(block.rowStride), nan_nulls && continuous);
    if (!status) throw py::value_error(kClosed);
    return *status;
  }

  // One cell, for single-cell queries: a float (NaN for a null) or a class order, with none
  // of read()'s output array and window checks between the call and the library. None when
  // it is not a cell to read here (a row or column that is not a whole number inside the
  // grid, or a closed grid): the package then goes through read(), which raises read()'s own
  // error. A failed read raises ReadFailed(status value).
  py::object ReadCell(py::handle row, py::handle column) {
    const std::optional<uint16_t> r = CellIndex(row, rows_), c = CellIndex(column, columns_);
    if (!r || !c) return py::none();
    alignas(float) uint8_t cell[sizeof(float)];  // a float32, or a uint16 class order
    std::optional<uint32_t> status = ReadBlock(cell, *r, *c, 1, 1, 1, true);
    if (!status) return py::none();
    if (*status != 0) {
      PyErr_SetObject(ReadFailed(), py::int_(*status).ptr());
      throw py::error_already_set();
    }
    if (kind_ == GRX_KIND_CONTINUOUS) {
      float value;
      std::memcpy(&value, cell, sizeof value);
      return py::float_(value);
    }
    uint16_t order;
    std::memcpy(&order, cell, sizeof order);
    return py::int_(order);
  }

  // The exception ReadCell raises for a failed read, made once with the module.
  static PyObject*& ReadFailed() {
    static PyObject* type = nullptr;
    return type;
  }

 private:
  // The library's read of a block into `data`, under the gate and with the GIL released: 0
  // or its status value, nothing for a closed grid. `nanNulls`: nulls become NaN in the
  // decoding itself.
  std::optional<uint32_t> ReadBlock(void* data, uint16_t row, uint16_t column, uint16_t columns,
                                    uint16_t rows, uint32_t rowStride, bool nanNulls) {
    return WithoutGil([&]() -> std::optional<uint32_t> {
      OpenGrid* grid = gate_.BeginShared();  // a close waits for the read
      if (grid == nullptr) return std::nullopt;
      const int32_t read =
          nanNulls ? QxReadCellsNullsAs(grid, data, row, column, columns, rows, rowStride,
                                        std::numeric_limits<float>::quiet_NaN())
                   : GrxReadCells(grid, data, row, column, columns, rows, rowStride);
      const uint32_t result = read != 1 ? LastErrorOr(GRX_FRAMED_VALUE(GRX_ERR_READ)) : 0;
      gate_.EndShared();
      return result;
    });
  }

  // `number` as a row or column index below `count`, as operator.index takes it (no float is
  // cut to a whole number); nothing for anything else.
  static std::optional<uint16_t> CellIndex(py::handle number, uint32_t count) {
    PyObject* index = PyNumber_Index(number.ptr());
    if (index == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0 || value < 0 || value >= count) return std::nullopt;
    return static_cast<uint16_t>(value);
  }

  Gate gate_;
  const int32_t kind_;
  const uint32_t rows_, columns_;
  const std::string path_;
};

// The errno of a failed open of `path` for a person: the reason the system gives at once for
// opening it to read (without waiting on a FIFO), 0 when it opens.
int OpenErrno(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// (Grid or None, status value, errno of a file that cannot be opened or 0).
py::tuple OpenGridAt(const std::string& path) {
  RefuseZeroInPath(path);
  OpenGrid* grid = nullptr;
  uint32_t status = 0;
  int systemErrno = 0;
  WithoutGil([&] {
    QxSetLastError(0);
    grid = GrxOpenGrid(path.c_str());
    if (grid != nullptr) return;
    status = LastErrorOr(GRX_FRAMED_VALUE(GRX_ERR_OPEN_FILE));
    // Asked right away, so that it is the reason of this failure (at EMFILE, say).
    if (GRX_STATUS_NUMBER(status) == GRX_ERR_OPEN_FILE) systemErrno = OpenErrno(path);
  });
  if (grid == nullptr) return py::make_tuple(py::none(), status, systemErrno);
  return py::make_tuple(py::cast(new Grid(grid, path), py::return_value_policy::take_ownership), 0,
                        0);
}

// A grid made by QxCreateGrid, written row by row and finished by Close.
class CreatedGrid {
 public:
  CreatedGrid(OpenGrid* grid, bool chooseCodes)
      : grid_(grid), columns_(grid->columns), rows_(grid->rows), chooseCodes_(chooseCodes) {}
  ~CreatedGrid() {
    if (grid_ != nullptr) QxCloseCreatedGrid(grid_);
  }
  CreatedGrid(const CreatedGrid&) = delete;
  CreatedGrid& operator=(const CreatedGrid&) = delete;

  // Writes rows [first_row, first_row + values.shape[0]) of float32 or float64 values (any
  // strides); NaN becomes the null value. 0 or the library's status value.
  uint32_t WriteRows(uint32_t firstRow, py::array values) {
    if (grid_ == nullptr) throw py::value_error("the grid is closed");
    if (values.ndim() != 2 || static_cast<size_t>(values.shape(1)) != columns_)
      throw py::value_error("rows of the grid's width are expected");
    size_t rows = static_cast<size_t>(values.shape(0));
    if (firstRow + rows > rows_) throw py::value_error("rows beyond the grid");
    bool isDouble = py::isinstance<py::array_t<double>>(values);
    if (!isDouble && !py::isinstance<py::array_t<float>>(values))
      throw py::value_error("float32 or float64 values are expected");
    const char* base = static_cast<const char*>(values.data());
    ssize_t rowStride = values.strides(0);
    ssize_t columnStride = values.strides(1);
    uint32_t status = 0;
    {
      py::gil_scoped_release release;
      // Bands of about 4 MiB: one library call each, through a buffer of our own that holds
      // the values as float32 with nulls in the library's form.
      size_t bandRows = std::max<size_t>(1, (size_t{1} << 20) / columns_);
      std::vector<float> band(std::min(bandRows, rows) * columns_);
      for (size_t done = 0; done < rows && status == 0; done += bandRows) {
        size_t n = std::min(bandRows, rows - done);
        for (size_t i = 0; i < n; ++i) {
          const char* src = base + static_cast<ssize_t>(done + i) * rowStride;
          float* dst = band.data() + i * columns_;
          if (isDouble) {
            for (size_t j = 0; j < columns_; ++j) {
              double v =
                  *reinterpret_cast<const double*>(src + static_cast<ssize_t>(j) * columnStride);
              dst[j] = std::isnan(v) ? GRX_NULL_VALUE : static_cast<float>(v);
            }
          } else {
            for (size_t j = 0; j < columns_; ++j) {
              float v =
                  *reinterpret_cast<const float*>(src + static_cast<ssize_t>(j) * columnStride);
              dst[j] = std::isnan(v) ? GRX_NULL_VALUE : v;
            }
          }
        }
        if (QxWriteGridValues(grid_, static_cast<uint16_t>(firstRow + done),
                              static_cast<uint16_t>(n), band.data()) != 1)
          status = LastErrorOr(GRX_DIRECT_VALUE(GRX_ERR_WRITE));
        else if (chooseCodes_)
          QxSummariseValues(&summary_, band.data(), n * columns_);
      }
    }
    return status;
  }

  // For a grid created with code width 0: chooses its codes from the values written
  // (QxChooseCodes) and gives them to the grid. (status value or 0, code width, reason,
  // smallest value, largest value).
  py::tuple ChooseCodes() {
    if (grid_ == nullptr) throw py::value_error("the grid is closed");
    if (!chooseCodes_) throw py::value_error("the grid's codes were given");
    QxCodeChoice choice;
    QxChooseCodes(&summary_, &choice);
    uint32_t status = QxApplyCodeChoice(grid_, &choice) == 1
                          ? 0
                          : LastErrorOr(GRX_DIRECT_VALUE(GRX_ERR_CANNOT_SAVE));
    return py::make_tuple(status, choice.codeWidth, choice.reason, summary_.minimum,
                          summary_.maximum);
  }

  // Finishes the grid (quantising it and writing its raster table file). 0 or a status value.
  uint32_t Close() {
    if (grid_ == nullptr) return 0;
    OpenGrid* grid = std::exchange(grid_, nullptr);
    py::gil_scoped_release release;
    return QxCloseCreatedGrid(grid) == 1 ? 0 : LastErrorOr(GRX_FRAMED_VALUE(GRX_ERR_WRITE));
  }

 private:
  OpenGrid* grid_;
  size_t columns_;
  size_t rows_;
  bool chooseCodes_;
  QxValueSummary summary_{};
};

py::tuple Create(const std::string& path, uint32_t columns, uint32_t rows, double xMin, double yMin,
                 double xMax, double yMax, std::optional<std::string> coordSys, uint32_t codeWidth,
                 std::optional<std::string> headerLabel, std::optional<std::string> valueLabel) {
  RefuseZeroInPath(path);
  QxGridSpec spec{};
  spec.columns = static_cast<uint16_t>(columns);
  spec.rows = static_cast<uint16_t>(rows);
  spec.xMin = xMin;
  spec.xMax = xMax;
  spec.yMin = yMin;
  spec.yMax = yMax;
  spec.coordSys = coordSys ? coordSys->c_str() : nullptr;
  // 0: 2-byte codes until ChooseCodes gives the ones the values need.
  spec.codeWidth = codeWidth == 0 ? 2 : codeWidth;
  spec.headerLabel = headerLabel ? headerLabel->c_str() : nullptr;
  spec.valueLabel = valueLabel ? valueLabel->c_str() : nullptr;
  OpenGrid* grid;
  uint32_t status;
  {
    py::gil_scoped_release release;
    QxSetLastError(0);
    grid = QxCreateGrid(path.c_str(), &spec);
    status = grid == nullptr ? LastErrorOr(GRX_DIRECT_VALUE(GRX_ERR_CANNOT_SAVE)) : 0;
  }
  if (grid == nullptr) return py::make_tuple(py::none(), status);
  return py::make_tuple(
      py::cast(new CreatedGrid(grid, codeWidth == 0), py::return_value_policy::take_ownership), 0);
}

// The library's safe output for one grid: the pair is made in a temporary folder beside its
// place and put in place by Commit; whatever was not put in place goes with End (or the
// object). Failures raise OSError with the library's reason.
class Output {
  [[noreturn]] static void Raise(const char* message) {
    PyErr_SetString(PyExc_OSError, message);
    throw py::error_already_set();
  }

 public:
  Output() : output_(QxBeginOutput()) {
    if (output_ == nullptr) throw std::bad_alloc();
  }
  ~Output() { End(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The path to create the grid at.
  py::bytes AddGrid(const std::string& path) {
    QxOutput* output = Checked();
    const char* temporary;
    {
      py::gil_scoped_release release;  // it may wait for another writer's lock of the folder
      temporary = QxAddGridOutput(output, path.c_str());
    }
    if (temporary == nullptr) Raise(QxOutputMessage(output_));
    return py::bytes(temporary);
  }
  // The message of a success that left a temporary behind ("" when none).
  std::string Commit() {
    QxOutput* output = Checked();
    int32_t committed;
    {
      py::gil_scoped_release release;
      committed = QxCommitOutput(output);
    }
    if (committed != 1) Raise(QxOutputMessage(output));
    return QxOutputMessage(output);
  }
  void End() {
    QxOutput* output = std::exchange(output_, nullptr);
    if (output == nullptr) return;
    py::gil_scoped_release release;
    QxEndOutput(output);
  }

 private:
  QxOutput* Checked() const {
    if (output_ == nullptr) throw py::value_error("the output has ended");
    return output_;
  }
  QxOutput* output_;
};

// The first value that a grid cannot store (the library decides, QxFindUnstorableValue; NaN
// marks a null cell here): (-1, 0) when there is none, else (flat index in C order, 1 for a
// magnitude of 1e37 or more, infinities and values beyond single precision among them, 2 for
// a value that would read as null).
template <class T>
std::pair<int64_t, int> FirstUnstorable(const py::array& values) {
  const char* base = static_cast<const char*>(values.data());
  size_t rows = static_cast<size_t>(values.shape(0));
  size_t columns = static_cast<size_t>(values.shape(1));
  ssize_t rowStride = values.strides(0);
  ssize_t columnStride = values.strides(1);
  py::gil_scoped_release release;
  std::vector<float> row(columns);
  for (size_t i = 0; i < rows; ++i) {
    const char* source = base + static_cast<ssize_t>(i) * rowStride;
    for (size_t j = 0; j < columns; ++j) {
      float v = static_cast<float>(
          *reinterpret_cast<const T*>(source + static_cast<ssize_t>(j) * columnStride));
      row[j] = std::isnan(v) ? 0.0f : v;  // a null here, so any storable value in its place
    }
    size_t j = QxFindUnstorableValue(row.data(), static_cast<uint32_t>(columns));
    if (j < columns)
      return {static_cast<int64_t>(i * columns + j), row[j] <= GRX_NULL_LIMIT ? 2 : 1};
  }
  return {-1, 0};
}

std::pair<int64_t, int> CheckValues(py::array values) {
  if (values.ndim() != 2) throw py::value_error("two dimensions expected");
  if (py::isinstance<py::array_t<double>>(values)) return FirstUnstorable<double>(values);
  if (py::isinstance<py::array_t<float>>(values)) return FirstUnstorable<float>(values);
  throw py::value_error("float32 or float64 values are expected");
}

// Whether saving a header accepts the coordinate-system text: 0 it does, 1 the parser does
// not understand it, 2 it understands it but a saved header needs its bounds clause.
int CoordSysCheck(const std::string& text) {
  CoordSysRecord record;
  if (CoordString2CoordStruct(text.c_str(), &record, QX_COORDSYS_REQUIRE_BOUNDS, nullptr) == 1)
    return 0;
  return CoordString2CoordStruct(text.c_str(), &record, 0, nullptr) == 1 ? 2 : 1;
}

// The translation table's text of an EPSG code, "" when it has none.
py::bytes CoordSysOfEpsg(int32_t code) {
  const uint32_t size = QxCoordSysOfEpsg(code, nullptr, 0);
  if (size == 0) return py::bytes("");
  std::string text(size, '\0');
  QxCoordSysOfEpsg(code, text.data(), size);
  text.resize(size - 1);
  return py::bytes(text);
}

// Memory for the arrays read() makes, kept for reuse. A large new allocation is mapped,
// faulted in a page at a time and unmapped when freed; dask's threads each doing that for every
// chunk serialise in the kernel (page faults, and the TLB shoot-downs of every unmap), which
// halved the scaling of a threaded mean. A reused block is already faulted in. Blocks are kept
// by exact size (a dask array's chunks mostly share one), only between 1 and 64 MiB (smaller
// and larger arrays are numpy's own: malloc keeps small ones itself, and a whole grid is not
// worth holding), at most 256 MiB in all.
class BlockPool {
 public:
  static constexpr size_t kMinBytes = size_t{1} << 20, kMaxBytes = size_t{64} << 20;
  static constexpr size_t kMaxKept = size_t{256} << 20;
  static constexpr size_t kHugePageHint = size_t{4} << 20;

  void* Take(size_t bytes) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].bytes != bytes) continue;
        void* data = kept_[i].data;
        keptBytes_ -= bytes;
        kept_[i] = kept_.back();
        kept_.pop_back();
        return data;
      }
    }
    void* data = std::malloc(bytes);
    // As numpy does for its large arrays: faulting in 2 MiB pages at a time is much cheaper.
    if (data != nullptr && bytes >= kHugePageHint) {
      const uintptr_t page = 4096,
                      from = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
      const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
      if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    return data;
  }
  void Give(void* data, size_t bytes) {
    if (bytes >= kMinBytes && bytes <= kMaxBytes) {
      std::lock_guard<std::mutex> guard(lock_);
      if (keptBytes_ + bytes <= kMaxKept) {
        kept_.push_back({data, bytes});
        keptBytes_ += bytes;
        return;
      }
    }
    std::free(data);
  }

 private:
  struct Kept {
    void* data;
    size_t bytes;
  };
  std::mutex lock_;
  std::vector<Kept> kept_;
  size_t keptBytes_ = 0;
};

BlockPool& Blocks() {
  static BlockPool* pool = new BlockPool;  // never destroyed: arrays may outlive the module
  return *pool;
}

// A new C-ordered rows x columns array of float32 (continuous) or uint16 (classified), its
// memory from the pool; the memory goes back when the array and every view of it are gone.
py::array NewBlock(size_t rows, size_t columns, bool continuous) {
  const py::dtype type = continuous ? py::dtype::of<float>() : py::dtype::of<uint16_t>();
  const size_t itemSize = continuous ? sizeof(float) : sizeof(uint16_t);
  if (columns != 0 && rows > std::numeric_limits<size_t>::max() / columns / itemSize)
    throw std::bad_alloc();
  const size_t bytes = rows * columns * itemSize;
  if (bytes < BlockPool::kMinBytes || bytes > BlockPool::kMaxBytes)
    return py::array(type, {rows, columns});  // numpy's own memory, as np.empty gives
  void* data = Blocks().Take(bytes);
  if (data == nullptr) throw std::bad_alloc();
  struct Owned {
    void* data;
    size_t bytes;
  };
  auto* owned = new Owned{data, bytes};
  py::capsule base(owned, [](void* p) {
    auto* o = static_cast<Owned*>(p);
    Blocks().Give(o->data, o->bytes);
    delete o;
  });
  return py::array(
      type, {rows, columns},
      {static_cast<py::ssize_t>(columns * itemSize), static_cast<py::ssize_t>(itemSize)}, data,
      base);
}

// ---------------------------------------------------------------------------------------
// Conversions through libqorlex3-formats, with the GIL released. The progress report takes the
// GIL back to check for Ctrl-C and to call the Python callback; either raising cancels the
// conversion (the old files are kept), and the exception is raised again once it has ended.
struct Progress {
  py::object callback;  // None, or called with (done, total)
  std::optional<py::error_already_set> error;

  static int32_t Report(uint64_t done, uint64_t total, void* context) {
    auto* self = static_cast<Progress*>(context);
    py::gil_scoped_acquire gil;
    try {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (!self->callback.is_none()) self->callback(done, total);
    } catch (py::error_already_set& e) {
      self->error.emplace(std::move(e));
      return 1;
    }
    return 0;
  }
};

// (status, reason, notes) of the conversion `convert` runs with the options' progress set.
template <typename Options, typename Convert>
py::tuple Converted(Options& options, py::object callback, Convert convert) {
  Progress progress{std::move(callback), std::nullopt};
  options.progress = &Progress::Report;
  options.progressContext = &progress;
  int32_t status;
  std::string reason, notes;
  {
    py::gil_scoped_release release;
    status = convert();
    reason = QxConversionReason();
    notes = QxConversionNotes();
  }
  if (progress.error) throw std::move(*progress.error);
  return py::make_tuple(status, py::bytes(reason), py::bytes(notes));
}

const char* TextOr(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

py::tuple ImportFile(const std::string& src, const std::string& dst, int32_t format, uint32_t codes,
                     std::optional<std::string> coordSys, std::optional<std::string> headerLabel,
                     std::optional<std::string> valueLabel, std::optional<double> nodata,
                     uint32_t band, uint32_t columns, uint32_t rows,
                     std::optional<std::tuple<double, double, double, double>> extent,
                     bool bigEndian, std::optional<uint32_t> threads, py::object progress) {
  RefuseZeroInPath(src);
  RefuseZeroInPath(dst);
  QxImportOptions options;
  QxInitImportOptions(&options);
  options.format = format;
  options.codes = codes;
  options.coordSys = TextOr(coordSys);
  options.headerLabel = TextOr(headerLabel);
  options.valueLabel = TextOr(valueLabel);
  options.hasNodata = nodata.has_value();
  options.nodata = nodata.value_or(0.0);
  options.band = band;
  options.rawColumns = columns;
  options.rawRows = rows;
  if (extent) std::tie(options.xMin, options.yMin, options.xMax, options.yMax) = *extent;
  options.bigEndian = bigEndian;
  if (threads) options.threads = *threads;
  return Converted(options, std::move(progress),
                   [&] { return QxImportFile(src.c_str(), dst.c_str(), &options); });
}

py::tuple ExportFile(const std::string& src, const std::string& dst, int32_t format,
                     std::optional<double> nodata, int32_t compression, uint32_t epsg,
                     int32_t resampling, std::optional<uint32_t> threads, py::object progress) {
  RefuseZeroInPath(src);
  RefuseZeroInPath(dst);
  QxExportOptions options;
  QxInitExportOptions(&options);
  options.format = format;
  options.hasNodata = nodata.has_value();
  options.nodata = nodata.value_or(0.0);
  options.compression = compression;
  options.epsg = epsg;
  options.resampling = resampling;
  if (threads) options.threads = *threads;
  return Converted(options, std::move(progress),
                   [&] { return QxExportFile(src.c_str(), dst.c_str(), &options); });
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "Thin binding of libqorlex3's C interface (qorlex3.h)";

  m.attr("KIND_CONTINUOUS") = GRX_KIND_CONTINUOUS;
  m.attr("KIND_CLASSIFIED") = GRX_KIND_CLASSIFIED;
  m.attr("STATUS_OPEN_FILE") = static_cast<int>(GRX_ERR_OPEN_FILE);
  m.attr("STATUS_FILE_CHANGED") = static_cast<int>(GRX_ERR_FILE_CHANGED);
  m.attr("STATUS_FRAMED") = GRX_STATUS_FRAMED;
  m.attr("GRID_SIDE_MIN") = QX_GRID_SIDE_MIN;
  m.attr("CODES_WHOLE_WIDE") = QX_CODES_WHOLE_WIDE;
  m.attr("GRID_SIDE_MAX") = QX_GRID_SIDE_MAX;

  m.def("status_number", [](uint32_t value) { return GRX_STATUS_NUMBER(value); });
  m.def("status_name", [](uint32_t value) { return std::string(GrxStatusName(value)); });
  m.def("status_reason", [](uint32_t value) { return std::string(GrxStatusReason(value)); });
  m.def("coordsys_check", &CoordSysCheck);
  m.def("coordsys_projection",
        [](const std::string& text) { return QxCoordSysProjection(text.c_str()); });
  m.def("epsg_of_coord_sys",
        [](const std::string& text) { return QxEpsgOfCoordSys(text.c_str()); });
  m.def("coord_sys_of_epsg", &CoordSysOfEpsg);
  m.def("new_block", &NewBlock, py::arg("rows"), py::arg("columns"), py::arg("continuous"));
  m.def("check_values", &CheckValues);
  m.def("spacings_agree",
        [](double xMin, double yMin, double xMax, double yMax, uint32_t columns, uint32_t rows) {
          return QxSpacingsAgree(xMin, yMin, xMax, yMax, columns, rows) == 1;
        });

  py::class_<Grid>(m, "Grid")
      .def("close", &Grid::Close)
      .def_property_readonly("closed", &Grid::closed)
      .def("describe", &Grid::Describe)
      .def("default_ramp", &Grid::DefaultRamp)
      .def("identity", &Grid::Identity)
      .def("reopen", &Grid::Reopen)
      .def("read", &Grid::Read, py::arg("out"), py::arg("row"), py::arg("column"),
           py::arg("nan_nulls") = true)
      .def("read_cell", &Grid::ReadCell);
  Grid::ReadFailed() = PyErr_NewException("qorlex3._native.ReadFailed", nullptr, nullptr);
  if (Grid::ReadFailed() == nullptr) throw py::error_already_set();
  m.attr("ReadFailed") = py::handle(Grid::ReadFailed());
  m.def("open", &OpenGridAt);

  py::class_<CreatedGrid>(m, "CreatedGrid")
      .def("write_rows", &CreatedGrid::WriteRows)
      .def("choose_codes", &CreatedGrid::ChooseCodes)
      .def("close", &CreatedGrid::Close);
  m.def("create", &Create);

  m.attr("CONVERT_OK") = static_cast<int>(QX_CONVERT_OK);
  m.attr("CONVERT_BAD_OPTIONS") = static_cast<int>(QX_CONVERT_BAD_OPTIONS);
  m.attr("CONVERT_CANCELLED") = static_cast<int>(QX_CONVERT_CANCELLED);
  m.attr("FORMATS") = py::dict(py::arg("auto") = static_cast<int>(QX_FORMAT_AUTO),
                               py::arg("ascii") = static_cast<int>(QX_FORMAT_ASCII),
                               py::arg("raw") = static_cast<int>(QX_FORMAT_RAW),
                               py::arg("gtiff") = static_cast<int>(QX_FORMAT_GTIFF),
                               py::arg("cog") = static_cast<int>(QX_FORMAT_COG));
  m.attr("COMPRESSIONS") = py::dict(py::arg("none") = static_cast<int>(QX_COMPRESS_NONE),
                                    py::arg("deflate") = static_cast<int>(QX_COMPRESS_DEFLATE),
                                    py::arg("lzw") = static_cast<int>(QX_COMPRESS_LZW));
  m.attr("RESAMPLINGS") = py::dict(py::arg("default") = static_cast<int>(QX_RESAMPLE_DEFAULT),
                                   py::arg("average") = static_cast<int>(QX_RESAMPLE_AVERAGE),
                                   py::arg("nearest") = static_cast<int>(QX_RESAMPLE_NEAREST));
  m.def("import_file", &ImportFile);
  m.def("export_file", &ExportFile);

  py::class_<Output>(m, "Output")
      .def(py::init<>())
      .def("add_grid", &Output::AddGrid)
      .def("commit", &Output::Commit)
      .def("end", &Output::End);
}
