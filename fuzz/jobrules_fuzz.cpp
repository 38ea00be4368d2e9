// The media job's rules: a filter graph (the whole input), and the same
// bytes read as a job's {"program", "args"} JSON.
#include "fuzz.h"
#include "jobs/jobrules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  (void)jobrules::check_filter_graph(text);
  (void)jobrules::find_placeholders(text, true);
  (void)jobrules::filter_files(text);
  (void)jobrules::widest_frame_name(text);
  (void)jobrules::holds_frame_conversion(text);
  (void)jobrules::is_device_codec(text);
  if (const std::size_t cut = text.find(0x20); cut != std::string_view::npos)
    (void)jobrules::names_can_meet(text.substr(0, cut), text.substr(cut + 1));
  (void)jobrules::names_network(text);
  (void)jobrules::is_subtitle_source(text);
  (void)jobrules::starts_like_playlist(text);
  auto parsed = core::parse_json(text);
  if (parsed && parsed->is_object()) {
    auto member = [&](const char* name) {
      auto it = parsed->find(name);
      return it == parsed->end() ? core::Json() : *it;
    };
    (void)jobrules::check_ffmpeg_args(member("program"), member("args"));
  }
  return 0;
}
