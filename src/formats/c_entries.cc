// The C interface of the conversions (qorlex3_formats.h) over formats::Import and Export.
#include <new>
#include <string>
#include <thread>

#include "formats/convert.h"
#include "qorlex3_formats.h"

namespace {

// The calling thread's last conversion, as QxConversionReason and QxConversionNotes give it.
thread_local std::string lastReason;
thread_local std::string lastNotes;

// hardware_concurrency may return 0 when the count is unknown, so 1 stands in for it.
uint32_t MachineThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? n : 1;
}

// The callback's sense is turned round: its 0 becomes true, any other value false. The context
// pointer is captured as it is, so it must stay valid until the conversion returns.
authoring::Progress ProgressOf(QxProgressFn progress, void* context) {
  if (progress == nullptr) return {};
  return [progress, context](uint32_t done, uint32_t total) {
    return progress(done, total, context) == 0;
  };
}

// A successful conversion can still leave text in lastReason (the outcome's leftover), so callers
// judge by the status, not by an empty reason. Notes are kept on a refusal too.
int32_t Report(const formats::Conversion& c) {
  lastReason = c.outcome.ok ? c.outcome.leftover : c.outcome.message;
  lastNotes.clear();
  for (const std::string& note : c.notes) lastNotes += note + "\n";
  if (c.outcome.ok && !c.outcome.note.empty()) lastNotes += c.outcome.note + "\n";
  return c.status;
}

// Runs a conversion without letting an exception reach a C caller.
template <typename Convert>
int32_t Guarded(Convert convert) {
  // Report runs inside the try as well, because building its strings can run out of memory.
  try {
    return Report(convert());
  } catch (const std::bad_alloc&) {
    lastReason = "out of memory";
  } catch (const std::exception& e) {
    lastReason = e.what();
  }
  // Report may have thrown halfway or never run, so notes of this or an earlier call are dropped.
  lastNotes.clear();
  return QX_CONVERT_REFUSED;
}

}  // namespace

extern "C" {

QX_API void QxInitImportOptions(QxImportOptions* options) {
  if (options == nullptr) return;
  *options = QxImportOptions{};
  // The checks in convert.cc refuse a record whose size is too small, such as one merely zeroed.
  options->size = sizeof(QxImportOptions);
  options->format = QX_FORMAT_AUTO;
  options->codes = QX_CODES_AUTO;
  options->threads = MachineThreads();
}

QX_API void QxInitExportOptions(QxExportOptions* options) {
  if (options == nullptr) return;
  *options = QxExportOptions{};
  options->size = sizeof(QxExportOptions);
  options->format = QX_FORMAT_AUTO;
  options->compression = QX_COMPRESS_DEFLATE;
  options->resampling = QX_RESAMPLE_DEFAULT;
  options->threads = MachineThreads();
}

QX_API int32_t QxImportFile(const char* src, const char* dstGrd, const QxImportOptions* options) {
  return Guarded([&] {
    QxImportOptions defaults;
    QxInitImportOptions(&defaults);
    const QxImportOptions& o = options != nullptr ? *options : defaults;
    // Tested before the call below, which builds std::string from both paths; that is undefined
    // for a null pointer.
    if (src == nullptr || dstGrd == nullptr) {
      formats::Conversion c;
      c.status = QX_CONVERT_BAD_OPTIONS;
      c.outcome = authoring::Outcome::Failure("no input or no output path given");
      return c;
    }
    return formats::Import(src, dstGrd, o, ProgressOf(o.progress, o.progressContext));
  });
}

QX_API int32_t QxExportFile(const char* srcGrid, const char* dst, const QxExportOptions* options) {
  return Guarded([&] {
    QxExportOptions defaults;
    QxInitExportOptions(&defaults);
    const QxExportOptions& o = options != nullptr ? *options : defaults;
    if (srcGrid == nullptr || dst == nullptr) {
      formats::Conversion c;
      c.status = QX_CONVERT_BAD_OPTIONS;
      c.outcome = authoring::Outcome::Failure("no input or no output path given");
      return c;
    }
    // The null stream sends an output of "-" to the process's standard output.
    return formats::Export(srcGrid, dst, o, nullptr, ProgressOf(o.progress, o.progressContext));
  });
}

// The pointer leads into this thread's string: the next conversion on the same thread may change
// or free it, so copy the text first.
QX_API const char* QxConversionReason(void) { return lastReason.c_str(); }
QX_API const char* QxConversionNotes(void) { return lastNotes.c_str(); }

}  // extern "C"
