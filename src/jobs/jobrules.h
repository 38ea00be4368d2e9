#pragma once
// jobrules: what a media job's command line may hold. The server chooses the
// ffmpeg or ffprobe arguments; these rules decide whether they may run: a
// fixed option table, files only by placeholder (or standard input and
// output), a fixed list of filters whose graphs are read exactly as ffmpeg's
// own tokenizer reads them, and nothing that reaches a network, a device or
// original footage. The place text rule of file placeholders lives here too,
// because the file commands and the Premiere lane share it.
//
// Every check collects all problems in argument order; callers refuse with
// the first. Every scan here is a hand-written linear pass (no regular
// expressions), so an argument of 200,000 characters costs linear time.
// Stateless; safe from any thread.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace jobrules {

// --- Place texts (the part of a placeholder after the colon) ---------------

// A relative path with "/" between plain segments: 1 to 240 characters and
// at most 960 bytes, no ":", "\", control character or DEL, no "%" but in the
// last segment, and no empty, ".", "..", trailing-dot, trailing-space or
// reserved device segment.
bool is_allowed_place_text(std::string_view place);
// "01_raw_video" or "02_photos", ignoring ASCII case.
bool is_footage_folder_name(std::string_view name);
// A place inside a footage folder, except below 01_raw_video/_previews.
bool is_original_footage(std::string_view place);

// --- Placeholders -----------------------------------------------------------

struct Placeholder {
  std::string kind;   // "project" or "scratch"
  std::string place;  // the place text
};

// The text as one whole placeholder "{project:...}" / "{scratch:...}" (the
// place text holds no brace), or none.
std::optional<Placeholder> whole_placeholder(std::string_view text);

// One placeholder found inside a text: [start, end) covers the braces and,
// when `with_quotes`, a single quote directly before and after it.
struct PlaceholderSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  Placeholder placeholder;
};
// Every placeholder of the text, left to right, not overlapping. With
// `with_quotes` a quote directly on either side belongs to the match (the
// form the job executor replaces inside a filter graph).
std::vector<PlaceholderSpan> find_placeholders(std::string_view text, bool with_quotes);

enum class PlaceKind { kAny, kScratch };
// One whole placeholder whose place text passes the rule; for kScratch its
// word is "scratch" and the place is one plain name.
bool is_placeholder_arg(std::string_view text, PlaceKind kind);
// One whole placeholder whose last place segment, with trailing spaces and
// dots cut and ASCII letters lower-cased, ends in ".prproj".
bool names_project_file(std::string_view text);
// `name` with trailing spaces and dots cut and lower-cased ends in ".prproj".
bool looks_like_project_file(std::string_view name);

// --- ffmpeg and ffprobe arguments -------------------------------------------

enum class ArgClass { kOption = 0, kValue = 1, kPositional = 2 };

// Longer than one character, begins with "-" and is not a negative number.
bool is_option_text(std::string_view arg);
// Whether `option` is in the program's table and takes a value; none when it
// is not in the table.
std::optional<bool> option_takes_value(std::string_view program, std::string_view option);
// One class per argument, by the table of `program` ("ffprobe" chooses the
// ffprobe table, anything else the ffmpeg table).
std::vector<ArgClass> classify_ffmpeg_args(std::string_view program,
                                           const std::vector<std::string>& args);
// Sets `seen_input` when argument i is the value of "-i"; true when argument
// i is positional and an input was seen. Ask for i = 0, 1, 2 ... in order.
bool is_output_position(const std::vector<ArgClass>& classes, const std::vector<std::string>& args,
                        bool& seen_input, std::size_t i);

// The problems of a job's `program` and `args` values (JSON null when
// missing); empty admits the command line.
std::vector<std::string> check_ffmpeg_args(const core::Json& program, const core::Json& args);
// The problems of one filter graph, read as ffmpeg reads it: at graph level
// and again at option level, quotes and backslashes as ffmpeg's tokenizer
// treats them, each placeholder (with a quote on either side) as the literal
// path that replaces it. Keys are compared after unescaping.
std::vector<std::string> check_filter_graph(std::string_view graph);
// The problems of one input value; `pending_format` is the "-f" before it.
std::vector<std::string> check_input_arg(std::string_view value,
                                         const std::optional<std::string>& pending_format);
// True when the text holds a URL scheme ("://") or an ffmpeg protocol prefix
// ("tcp:", "concat:", "file :" ...), ignoring ASCII case.
bool names_network(std::string_view text);

// What a filter does with the file that a placeholder of its graph names:
// reads a subtitle file (ass, subtitles), reads a table (lut3d's file), reads
// every file of a font folder (fontsdir), or writes a file (vidstabdetect's
// result, metadata's file). kNone for a placeholder that is no file option,
// which check_filter_graph refuses.
enum class FilterFile { kNone, kSubtitle, kTable, kFontFolder, kWritten };
// One answer per placeholder of find_placeholders(graph, true), in order.
std::vector<FilterFile> filter_files(std::string_view graph);

// --- Frame names --------------------------------------------------------------

// ffmpeg's image formats read a name as a frame pattern: "%d" or "%04d"
// becomes the frame number (zero-padded to at least that width), "%%" a
// "%". Other formats take the name as it is written.

// True when the text holds "%" followed by digits and then "d" or "%".
bool holds_frame_conversion(std::string_view text);
// The length of the longest path ffmpeg may make of `path`: as written, or
// with each number at its widest (ten digits, or the width when wider).
std::size_t widest_frame_name(std::string_view path);
// ffmpeg builds frame names in a buffer of 1,024 bytes and cuts a longer one
// short: the cut name is another file.
inline constexpr std::size_t kFrameNameMax = 1023;
// True when one file name (of at most 255 bytes) may be named by both `a`
// and `b`, each taken as written and as a frame pattern (a number wider
// than 19 digits cut to 19, as ffmpeg prints it), compared as a Mac volume
// usually compares names: Unicode case folded and decomposed (NFD).
bool names_can_meet(std::string_view a, std::string_view b);

// --- Devices ------------------------------------------------------------------

// A codec name of a hardware family that opens a device (h264_vaapi,
// hevc_qsv, h264_v4l2m2m, nvenc ...). The Mac's own videotoolbox is not one.
bool is_device_codec(std::string_view codec);

// Options that keep one resolved input from opening anything but plain
// local files (protocols file and pipe), through the demuxers of camera,
// recorder, audio, image and subtitle files: put them before the input.
// Kept out is every demuxer that opens further files, addresses or devices:
// playlists and manifests (hls, dash, imf), concat lists, the network
// demuxers (rtp, rtsp, sdp ...), the devices, and lavfi (a job's own
// "-f lavfi" input is a filter graph, never a resolved file).
std::vector<std::string> input_guard_options();
// The demuxer names of that list, in its order.
std::span<const std::string_view> input_demuxers();
// True when a file's first bytes look like a playlist that a demuxer would
// follow: "#EXTM3U" or "ffconcat" at the start, after an optional byte-order
// mark and white space, or the XML manifest of dash ("<MPD") or imf
// ("<CompositionPlaylist") anywhere (ASCII case ignored), since ffmpeg's
// probing looks for those anywhere in up to kPlaylistHeadBytes.
bool starts_like_playlist(std::string_view head);
inline constexpr std::size_t kPlaylistHeadBytes = std::size_t(1) << 20;
// True when a file's first bytes are those of a subtitle source whose
// reader opens nothing but the file: after an optional UTF-8 byte-order
// mark an SRT cue, "[Script Info]" or "WEBVTT"; or, from byte 0, the magic
// bytes of a container of the input list that can carry subtitle streams
// (mov and mp4, matroska and webm, MPEG transport streams, MXF, AVI, ASF,
// Ogg), each by magic strong enough that ffmpeg's probe cannot take it for
// another format. The subtitles filter probes the file with every demuxer,
// and a deny-list of playlist starts cannot be complete: ffmpeg's probe
// skips an ID3v2 tag first, say. So a file is named by what it is, and an
// ID3 tag at byte 0 is nothing here.
bool is_subtitle_source(std::string_view head);

// Problem texts that other modules match.
inline constexpr std::string_view kOnlyFfmpeg = "only ffmpeg and ffprobe may run";
inline constexpr std::string_view kBadArgList = "arguments must be 1 to 400 pieces of text";
inline constexpr std::string_view kTooLong = "an argument is too long or holds a NUL";
inline constexpr std::string_view kNoInput = "no input";
inline constexpr std::string_view kNoNetwork = "no internet or special addresses";
inline constexpr std::string_view kUnbalancedQuote = "unbalanced quote in a filter graph";
inline constexpr std::string_view kUnreadableGraph = "a filter graph could not be read";
inline constexpr std::string_view kQuotedPlaceholder =
    "a placeholder may not stand inside quotes or after a backslash";

}  // namespace jobrules
