#pragma once
// taste: condenses a ProjectScan's final cut into the Taste scan record that
// teaches the brain how an editor cuts, and cleans file and folder names into
// client and reel names. The Taste walk and the Taste scan inside a job call
// it. Pure functions; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace taste {

// The brain's scan switches ("scan_footage", "scan_audio", "scan_graphics",
// "scan_text"), as a JSON object; a switch is on only when its member is the
// JSON value true.
using ScanSwitches = core::Json;
bool switch_on(const ScanSwitches& switches, std::string_view name);

// The TasteScanRecord {data, kind, project_id, schema_version} of the scan's
// final cut; none when the scan has no final_index of 0 or more. Never
// changes its inputs.
std::optional<core::Json> build_scan_record(const core::Json& scan, const ScanSwitches& switches,
                                            std::string_view project_id);

// The reel type of a cut's statistics: "talking", "mixed", "voiceover",
// "music-led" or "natural-sound".
std::string reel_type(const core::Json& stats);

// A file or folder name cut at its first noise word (reel, final, v2, a year,
// a date ...), with "_" and "-" runs as blanks, trimmed and title-cased;
// "(unknown)" when nothing is left. Never empty.
std::string clean_name(std::string_view name);

}  // namespace taste
