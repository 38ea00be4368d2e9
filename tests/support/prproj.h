#pragma once
// Premiere project fixtures made at test time: a small builder of the object
// graph that project files store (objects with ObjectID/ObjectUID, referred
// to by ObjectRef/ObjectURef), gzip packing, and byte edits that damage a
// gzip stream in the ways project files from elsewhere can be damaged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// --- gzip --------------------------------------------------------------------

std::string gzip(std::string_view data);
// The deflate data after the 10-byte header overwritten in the middle.
std::string gzip_damaged(std::string_view data);
// A valid stream whose CRC field in the trailer is wrong.
std::string gzip_wrong_crc(std::string_view data);
// A valid stream followed by other bytes.
std::string gzip_trailing(std::string_view data, std::string_view garbage);
// Two members: only the first counts.
std::string gzip_two_members(std::string_view first, std::string_view second);

// --- the project graph --------------------------------------------------------------

inline constexpr std::int64_t kTicks = 254016000000;

// XML text escaping for the builder's own texts.
std::string xml_escape(std::string_view text);

struct ParamSpec {
  std::string name;
  std::string value;              // CurrentValue
  std::string start_keyframe;     // StartKeyframe ("" leaves it out)
  std::string keyframes;          // Keyframes; IsTimeVarying true when not ""
};

struct ComponentSpec {
  std::string match;         // MatchName
  std::string display;       // DisplayName ("" leaves it out)
  std::vector<ParamSpec> params;
};

struct ClipSpec {
  double start_s = 0;
  double end_s = 1;
  std::string name = "clip";
  std::string title = "clip.mov";  // Media Title ("" with path "" gives no media)
  std::string path = "/media/clip.mov";
  double in_s = 0;
  std::string speed;  // "" leaves the speed element out
  std::vector<ComponentSpec> components;
};

struct TransitionSpec {
  double start_s = 0;
  double end_s = 1;
  std::string display = "Cross Dissolve";
};

struct TrackSpec {
  std::vector<ClipSpec> clips;
  std::vector<TransitionSpec> transitions;
};

struct SequenceSpec {
  std::string name = "Sequence 01";
  std::string frame_rect = "0,0,1920,1080";
  std::string frame_ticks = "10594584000";  // 23.976
  std::vector<TrackSpec> video;
  std::vector<TrackSpec> audio;
};

// Builds a project document: every call adds objects and answers the id to
// refer to.
class ProjectBuilder {
 public:
  // A whole object: `<element ObjectID="n">body</element>`; answers n.
  std::string object(std::string_view element, std::string_view body);
  std::string component(const ComponentSpec& c);
  std::string clip_item(const ClipSpec& c, bool video);
  std::string sequence(const SequenceSpec& s);
  // A Media element with the file path (the handoff list reads these).
  void media(std::string_view file_path, std::string_view title = "");
  // Raw XML added inside the root as it is.
  void raw(std::string_view xml) { body_ += xml; }

  // The document: a Project element (Version 40) holding everything added.
  std::string xml() const;

 private:
  int next_ = 1;
  std::string body_;
};

// A whole project holding these sequences.
std::string project_xml(const std::vector<SequenceSpec>& sequences);

}  // namespace support
