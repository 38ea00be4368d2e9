/*
 * Holds the bridge's command list as JSON text compiled into the program and turns it into a
 * lookup map from command name to argument names. One accessor hands out the text untouched; the
 * other parses it through read_list on its first call and returns that same map from then on. A
 * text of the wrong shape ends the process in defect, so a caller that holds the map knows the
 * parse succeeded.
 */
#include "jobs/bridgelist.h"

#include <cstdio>
#include <cstdlib>

#include "core/json.h"

namespace jobs {
namespace {

// One key, value or bracket per line, keys and arrays in byte order.
constexpr std::string_view kListText = R"LIST({
"_bridge_version": "1.19.1",
"commands": {
"add_audio_keyframes": [
"keyframes",
"node_id"
],
"add_keyframe": [
"effect_name",
"node_id",
"property_name",
"time_seconds",
"value"
],
"add_marker": [
"color",
"comments",
"duration_seconds",
"name",
"node_id",
"time_seconds"
],
"add_markers_batch": [
"allow_beyond_end",
"markers",
"node_id",
"sequence_id",
"skip_existing_within_frames"
],
"add_title": [
"duration_seconds",
"lines",
"start_seconds",
"template",
"text",
"track_index"
],
"add_track": [
"count",
"track_type"
],
"add_transition_to_clip": [
"duration_seconds",
"node_id",
"position",
"transition_name"
],
"apply_audio_effect": [
"effect_name",
"node_id"
],
"apply_effect": [
"effect_name",
"node_id"
],
"auto_reframe_sequence": [
"motion_preset",
"new_name",
"sequence_id",
"target_height",
"target_width",
"use_nested_sequences"
],
"batch_add_transitions": [
"duration_seconds",
"track_index",
"transition_name"
],
"close_project": [
"project_path",
"save_first"
],
"color_correct": [
"blacks",
"contrast",
"exposure",
"highlights",
"node_id",
"saturation",
"shadows",
"temperature",
"tint",
"whites"
],
"copy_effect_values": [
"effect_name",
"source_node_id",
"target_node_id"
],
"copy_effects_between_clips": [
"effect_name",
"source_node_id",
"target_node_id"
],
"create_bin": [
"name",
"parent_bin",
"parent_bin_id"
],
"create_caption_track": [
"action",
"allow_proportional_scaling",
"artifact_format",
"caption_content",
"caption_format",
"item_id",
"observed_offset_seconds",
"start_seconds",
"target_duration_seconds",
"timing_tolerance_seconds"
],
"create_project": [
"path"
],
"create_sequence_from_clips": [
"item_ids",
"name"
],
"create_subclip": [
"in_seconds",
"item_id",
"name",
"out_seconds"
],
"crop_clip": [
"bottom",
"edge_feather",
"left",
"node_id",
"right",
"top",
"zoom"
],
"enable_disable_clip": [
"enabled",
"node_id"
],
"export_sequence": [
"output_path",
"overwrite",
"preset_path",
"range",
"timeout_minutes",
"work_area_only"
],
"find_items_by_media_path": [
"path_search"
],
"find_project_item_by_name": [
"name"
],
"get_effect_properties": [
"effect_name",
"node_id"
],
"get_full_sequence_info": [
"clip_limit",
"clip_offset",
"end_seconds",
"sequence_id",
"start_seconds",
"track_index",
"track_type"
],
"get_project_info": [],
"get_timeline_summary": [
"sequence_id"
],
"import_media": [
"file_paths",
"suppress_ui",
"target_bin"
],
"import_mogrt": [
"duration_seconds",
"mogrt_path",
"start_seconds",
"text_values",
"track_index"
],
"inspect_stabilizer_status": [
"node_id"
],
"list_available_effects": [],
"list_available_transitions": [],
"list_sequences": [],
"manage_proxies": [
"action",
"item_id",
"output_path",
"preset_path",
"proxy_path",
"start_batch"
],
"move_items_to_bin": [
"item_ids",
"target_bin"
],
"open_project": [
"path"
],
"overwrite_clip": [
"audio_track_index",
"item_id",
"start_seconds",
"track_index"
],
"ping": [],
"remove_effect_by_name": [
"effect_name",
"node_id"
],
"save_project": [],
"set_active_sequence": [
"sequence_id"
],
"set_clip_duration": [
"duration_seconds",
"end_seconds",
"include_linked",
"keyframe_policy",
"node_id"
],
"set_clip_opacity": [
"node_id",
"opacity"
],
"set_clip_properties": [
"node_id",
"opacity",
"position_x",
"position_y",
"rotation",
"scale"
],
"set_clip_selection": [
"node_id",
"selected"
],
"set_clips_volume": [
"clip_indices",
"track_index",
"volume_db"
],
"set_effect_property": [
"effect_name",
"node_id",
"property_name",
"value"
],
"set_playhead_position": [
"time_seconds"
],
"set_project_scratch_disk": [
"audio_previews",
"captured_audio",
"captured_video",
"save_and_verify",
"video_previews"
],
"set_sequence_frame_rate": [
"frame_rate"
],
"set_sequence_in_out_points": [
"in_seconds",
"out_seconds"
],
"set_sequence_resolution": [
"height",
"width"
],
"set_time_interpolation": [
"interpolation_type",
"node_id"
],
"stabilize_clip": [
"method",
"node_id",
"smoothness"
],
"toggle_track_visibility": [
"track_index",
"visible"
]
}
}
)LIST";

// Aborts instead of throwing because read_list runs inside the initialiser of a function-local
// static: an exception there would leave the map unbuilt and make the next call try again. Since
// it never returns, read_list can use its results straight after each check.
[[noreturn]] void defect() {
  std::fputs("the built-in list\n", stderr);
  std::abort();
}

// Copies the "commands" object into sorted containers, so later lookups need no JSON. The entry
// "add_track", for example, becomes that name with the set {count, track_type}. Other top-level
// keys such as "_bridge_version" are not looked at and reach callers only through the raw text.
BridgeCommands read_list() {
  auto parsed = core::parse_json(kListText);
  // Valid JSON may also be an array or a number, so the object test must come before the lookup by
  // key.
  if (!parsed || !parsed->is_object()) defect();
  auto commands = parsed->find("commands");
  if (commands == parsed->end() || !commands->is_object()) defect();
  BridgeCommands map;
  for (const auto& [name, args] : commands->items()) {
    // An empty array is accepted and gives an empty set: "ping" is then a known command without
    // arguments, which differs from a name that is absent from the map.
    if (!args.is_array()) defect();
    std::set<std::string> names;
    // An entry that is not a string is passed over without stopping the program, and a repeated
    // name collapses in the set.
    for (const auto& a : args)
      if (a.is_string()) names.insert(a.get<std::string>());
    map.emplace(name, std::move(names));
  }
  return map;
}

}  // namespace

// The view points into a literal with static storage, so it stays valid for the whole run. Nothing
// is parsed here.
std::string_view builtin_bridge_list_text() { return kListText; }

const BridgeCommands& builtin_bridge_commands() {
  static const BridgeCommands map = read_list();  // once, other threads wait
  return map;
}

}  // namespace jobs
