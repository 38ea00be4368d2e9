// The bridge's MCP messages: one line from the bridge read as JSON, and the
// result of a tools/call answer read as the lane reads it.
#include "fuzz.h"
#include "premiere/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = core::parse_json(fuzz::text(data, size));
  if (!message) return 0;
  fuzz::use(*message);
  const core::Json result =
      message->is_object() && message->contains("result") ? (*message)["result"] : *message;
  auto answer = bridge::read_tool_result(result);
  if (answer) fuzz::use(*answer);
  else (void)bridge::is_transient_error(answer.error().text);
  return 0;
}
