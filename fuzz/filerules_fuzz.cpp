// The file commands' argument rules: the first line names the command, the
// rest is its `arguments` JSON.
#include "fuzz.h"
#include "jobs/filerules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view command = text.substr(0, nl);
  if (!filerules::is_file_command(command)) return 0;
  auto args = core::parse_json(text.substr(nl + 1));
  if (!args) return 0;
  (void)filerules::argument_problems(command, *args);
  return 0;
}
