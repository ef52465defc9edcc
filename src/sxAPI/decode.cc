// The exact decoding loops, and the entries that choose between them and the vector loops.
// Built with the default floating-point flags: Decode evaluates nothing for a null code, so
// the faults that reach a caller who unmasked exceptions are those of the formula.
#include "sxAPI/decode.h"

namespace grx::decode {
namespace {

// The buffer is read as codes and written as values through the same bytes.
typedef uint16_t __attribute__((may_alias)) Code16;
typedef uint32_t __attribute__((may_alias)) Word32;

// From the last element to the first, so that in place a 2-byte code is read before the
// value of a cell below it covers it.
template <class Code, class Kind>
void CodesExact(const void* in, void* out, uint32_t count, const Kind& value) {
  const Code* codes = static_cast<const Code*>(in);
  Word32* values = static_cast<Word32*>(out);
  for (uint32_t j = count; j-- > 0;) values[j] = Decode(codes[j], value);
}

}  // namespace

void Codes16(Path path, const void* codes, void* values, uint32_t count, float step, float zMin,
             Stores stores) {
  if (path == Path::kVector) return vector::Codes16(codes, values, count, step, zMin, stores);
  CodesExact<Code16>(codes, values, count, Value{step, zMin});
}

void Codes32(Path path, const void* codes, void* values, uint32_t count, float step, float zMin) {
  if (path == Path::kVector) return vector::Codes32(codes, values, count, step, zMin);
  CodesExact<Word32>(codes, values, count, Value{step, zMin});
}

void Codes16NullsAs(Path path, const void* codes, void* values, uint32_t count, float step,
                    float zMin, uint32_t nullBits, Stores stores) {
  if (path == Path::kVector)
    return vector::Codes16NullsAs(codes, values, count, step, zMin, nullBits, stores);
  CodesExact<Code16>(codes, values, count, ValueNullsAs{step, zMin, nullBits});
}

void Codes32NullsAs(Path path, const void* codes, void* values, uint32_t count, float step,
                    float zMin, uint32_t nullBits) {
  if (path == Path::kVector)
    return vector::Codes32NullsAs(codes, values, count, step, zMin, nullBits);
  CodesExact<Word32>(codes, values, count, ValueNullsAs{step, zMin, nullBits});
}

void RampBins32(Path path, const void* row, uint32_t count, float k4, uint16_t* bins) {
  if (path == Path::kVector) return vector::RampBins32(row, count, k4, bins);
  const Word32* codes = static_cast<const Word32*>(row);
  const RampBin bin{k4};
  for (uint32_t j = 0; j < count; ++j) bins[j] = Decode(codes[j], bin);
}

}  // namespace grx::decode
