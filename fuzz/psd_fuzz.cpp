// The Photoshop reader on a whole .psd file, and its summary.
#include "file_input.h"
#include "fuzz.h"
#include "taste/psd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = psd::read_document(fuzz::write_input(data, size, ".psd"));
  if (doc) fuzz::use(psd::summarize_layers(*doc, "x.psd"));
  return 0;
}
