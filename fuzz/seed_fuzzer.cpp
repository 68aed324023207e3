// Fuzzes the enrollment seed decoder: the input is a seed text as pasted by an operator. A seed that
// decodes must encode to a text that decodes to the same seed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "seed/seed.h"

using namespace talvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = seed::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  auto again = seed::Decode(decoded->Encode());
  fuzz::check(again.has_value(), "an encoded seed does not decode");
  fuzz::check(*again == *decoded, "a seed changed through encoding");
  return 0;
}
