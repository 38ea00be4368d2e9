// The project-file reader (gzip, then XML) on a whole .prproj file.
#include "analysis/prscan.h"
#include "file_input.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto scan = prscan::scan_project(fuzz::write_input(data, size, ".prproj"));
  if (scan) fuzz::use(*scan);
  return 0;
}
