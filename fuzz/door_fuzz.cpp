// The door's request reader: the first bytes of a panel connection, read
// as they arrive (every prefix while more may come) and at the end.
#include "fuzz.h"
#include "premiere/door.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  // A connection delivers its bytes in pieces: the reader sees each
  // growing prefix, then the whole text with the peer gone.
  for (std::size_t cut = 1; cut < bytes.size(); cut *= 2) (void)door::read_request(bytes.substr(0, cut), false);
  auto r = door::read_request(bytes, true);
  if (r.kind == door::ReadOutcome::kRequest) {
    (void)door::is_fixed_route(r.request.method, r.request.target);
    (void)door::is_passed_route(r.request.method, r.request.target);
    (void)door::find_content_type(r.request.headers);
    if (auto parsed = core::parse_json(r.request.body)) fuzz::use(*parsed);
  }
  return 0;
}
