/*
 * Produces project XML as a flat list of objects that name each other by id, and packs bytes as
 * gzip, intact or damaged. ProjectBuilder appends each finished object to one shared text and
 * numbers it from one shared counter, so a child has to be added before the parent that carries
 * its id. A sequence therefore works from the leaves up: components and media, then clip items,
 * tracks, track groups and the sequence itself. The gzip variants start from the same compressor
 * and edit or extend its result at offsets fixed by the format.
 */
#include "support/prproj.h"

#include <zlib.h>

#include <cmath>
#include <stdexcept>

namespace support {

namespace {

std::string deflate_gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip wrapper. No header fields are set, so the header
  // is the plain 10 bytes that gzip_damaged counts on.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives the worst case for this stream's settings, so a single Z_FINISH call can
  // take all the input and end the stream.
  std::string out(deflateBound(&zs, uLong(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Rounds rather than truncates, since a product just under a whole tick would otherwise lose one.
// 1.5 seconds gives 381024000000.
std::string ticks(double seconds) { return std::to_string(std::llround(seconds * double(kTicks))); }

}  // namespace

std::string gzip(std::string_view data) { return deflate_gzip(data); }

std::string gzip_damaged(std::string_view data) {
  std::string gz = deflate_gzip(data);
  // 18 is the 10-byte header plus the 8-byte trailer. A stream of 118 bytes is overwritten at 60
  // to 63. Empty data packs to 20 bytes, where the bound at size - 8 leaves only byte 11 to change
  // and keeps the trailer whole.
  std::size_t mid = 10 + (gz.size() - 18) / 2;
  for (std::size_t i = mid; i < mid + 4 && i < gz.size() - 8; ++i) gz[i] = char(0xFF);
  return gz;
}

std::string gzip_wrong_crc(std::string_view data) {
  std::string gz = deflate_gzip(data);
  // The trailer is four CRC bytes, then four length bytes, so this is the first CRC byte. XOR with
  // a nonzero value is sure to change it, which storing a constant would not be.
  gz[gz.size() - 8] = char(gz[gz.size() - 8] ^ 0x55);
  return gz;
}

std::string gzip_trailing(std::string_view data, std::string_view garbage) {
  return deflate_gzip(data) + std::string(garbage);
}

std::string gzip_two_members(std::string_view first, std::string_view second) {
  return deflate_gzip(first) + deflate_gzip(second);
}

// Takes unescaped text: "&amp;" passed in comes out as "&amp;amp;". Apostrophes stay as they are,
// so the result does not suit a single-quoted attribute. UTF-8 bytes pass through untouched.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ProjectBuilder::object(std::string_view element, std::string_view body) {
  // Counting starts at 1, as xml() gives 0 to the Project element. The body goes in as it is, so
  // callers escape their texts first. Ids inside XML added with raw() are not tracked here and
  // must not clash.
  std::string id = std::to_string(next_++);
  body_ += "<" + std::string(element) + " ObjectID=\"" + id + "\">" + std::string(body) + "</" +
           std::string(element) + ">\n";
  return id;
}

std::string ProjectBuilder::component(const ComponentSpec& c) {
  std::string params;
  for (const auto& p : c.params) {
    std::string body = "<Name>" + xml_escape(p.name) + "</Name>";
    if (!p.keyframes.empty())
      body += "<IsTimeVarying>true</IsTimeVarying><Keyframes>" + xml_escape(p.keyframes) + "</Keyframes>";
    if (!p.start_keyframe.empty()) body += "<StartKeyframe>" + xml_escape(p.start_keyframe) + "</StartKeyframe>";
    body += "<CurrentValue>" + xml_escape(p.value) + "</CurrentValue>";
    // The object call writes the parameter into the document at once; only the reference to it is
    // collected for the component.
    params += "<Param ObjectRef=\"" + object("ArbVideoComponentParam", body) + "\"/>";
  }
  std::string body = "<Component><MatchName>" + xml_escape(c.match) + "</MatchName>";
  if (!c.display.empty()) body += "<DisplayName>" + xml_escape(c.display) + "</DisplayName>";
  body += "<Params>" + params + "</Params></Component>";
  return object("VideoFilterComponent", body);
}

// The item points to a SubClip, that to a clip, then to a source and its media; a second branch
// leads to the component chain. In a new builder, a clip with media and no components gets media
// 1, source 2, clip 3, SubClip 4, chain 5 and item 6, and "6" is returned.
std::string ProjectBuilder::clip_item(const ClipSpec& c, bool video) {
  std::string media;
  // A title or a path alone is enough for a media object; with neither, the source is written with
  // an empty body.
  if (!c.title.empty() || !c.path.empty())
    media = object("Media", "<Title>" + xml_escape(c.title) + "</Title><FilePath>" + xml_escape(c.path) +
                                "</FilePath>");
  std::string source = object(video ? "VideoMediaSource" : "AudioMediaSource",
                              media.empty() ? "" : "<MediaSource><Media ObjectURef=\"" + media + "\"/></MediaSource>");
  std::string clip_body = "<Clip><Source ObjectRef=\"" + source + "\"/><InPoint>" + ticks(c.in_s) + "</InPoint>";
  if (!c.speed.empty()) clip_body += "<PlaybackSpeed>" + c.speed + "</PlaybackSpeed>";
  clip_body += "</Clip>";
  std::string clip = object(video ? "VideoClip" : "AudioClip", clip_body);
  std::string sub = object("SubClip", "<Name>" + xml_escape(c.name) + "</Name><Clip ObjectRef=\"" + clip + "\"/>");
  std::string comps;
  for (const auto& comp : c.components) comps += "<Component ObjectRef=\"" + component(comp) + "\"/>";
  // The chain is written even when it has no components, and under the same element name for audio
  // clips.
  std::string chain = object("VideoComponentChain", "<ComponentChain><Components>" + comps + "</Components></ComponentChain>");
  std::string body = "<ClipTrackItem><ComponentOwner><Components ObjectRef=\"" + chain +
                     "\"/></ComponentOwner><TrackItem><Start>" + ticks(c.start_s) + "</Start><End>" +
                     ticks(c.end_s) + "</End></TrackItem><SubClip ObjectRef=\"" + sub + "\"/></ClipTrackItem>";
  return object(video ? "VideoClipTrackItem" : "AudioClipTrackItem", body);
}

std::string ProjectBuilder::sequence(const SequenceSpec& s) {
  // Adds one kind's tracks and answers the group's id. Frame rate and frame size go into the video
  // group only, the rate inside TrackGroup and the size beside it.
  auto group = [&](const std::vector<TrackSpec>& tracks, bool video) {
    std::string track_refs;
    for (const auto& t : tracks) {
      std::string items, trans;
      for (const auto& c : t.clips) items += "<TrackItem ObjectRef=\"" + clip_item(c, video) + "\"/>";
      for (const auto& tr : t.transitions)
        trans += "<TrackItem ObjectRef=\"" +
                 object("VideoTransitionTrackItem", "<TransitionTrackItem><TrackItem><Start>" + ticks(tr.start_s) +
                                                        "</Start><End>" + ticks(tr.end_s) +
                                                        "</End></TrackItem></TransitionTrackItem><DisplayName>" +
                                                        xml_escape(tr.display) + "</DisplayName>") +
                 "\"/>";
      std::string track = object(video ? "VideoClipTrack" : "AudioClipTrack",
                                 "<ClipTrack><ClipItems><TrackItems>" + items +
                                     "</TrackItems></ClipItems><TransitionItems><TrackItems>" + trans +
                                     "</TrackItems></TransitionItems></ClipTrack>");
      track_refs += "<Track ObjectURef=\"" + track + "\"/>";
    }
    std::string body = "<TrackGroup><Tracks>" + track_refs + "</Tracks>";
    if (video) body += "<FrameRate>" + s.frame_ticks + "</FrameRate>";
    body += "</TrackGroup>";
    if (video) body += "<FrameRect>" + s.frame_rect + "</FrameRect>";
    return object(video ? "VideoTrackGroup" : "AudioTrackGroup", body);
  };
  // Both groups are made even without tracks, video first, so the sequence always has two entries
  // in the same order.
  std::string v = group(s.video, true);
  std::string a = group(s.audio, false);
  return object("Sequence", "<Name>" + xml_escape(s.name) + "</Name><TrackGroups><TrackGroup><Second ObjectRef=\"" + v +
                                "\"/></TrackGroup><TrackGroup><Second ObjectRef=\"" + a +
                                "\"/></TrackGroup></TrackGroups>");
}

void ProjectBuilder::media(std::string_view file_path, std::string_view title) {
  // The id is dropped: no other object refers to this element.
  object("Media", "<Title>" + xml_escape(title) + "</Title><FilePath>" + xml_escape(file_path) + "</FilePath>");
}

std::string ProjectBuilder::xml() const {
  // The added objects follow the empty Project element as siblings. Nothing is used up, so more
  // can be added and the document asked for again.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<PremiereData Version=\"3\">\n<Project ObjectID=\"0\" "
         "Version=\"40\"/>\n" +
         body_ + "</PremiereData>\n";
}

std::string project_xml(const std::vector<SequenceSpec>& sequences) {
  // One builder serves all sequences, so ids run on from one to the next and stay unique.
  ProjectBuilder b;
  for (const auto& s : sequences) b.sequence(s);
  return b.xml();
}

}  // namespace support
