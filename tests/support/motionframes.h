#pragma once
// motionframes: 160 x 160 grey frames of a made-up textured picture seen by a
// moving camera, for the motion estimator's tests and benchmark. The picture
// is smooth value noise (two octaves), defined everywhere, so that every
// shift, zoom and turn of the camera gives a new, exactly known frame.
#include <cstdint>
#include <vector>

namespace support::motion {

using Frame = std::vector<std::uint8_t>;

// Where the camera looks: the picture moves by (dx, dy) pixels, grows by
// `scale` and turns by `turn` radians about the frame's centre.
struct View {
  double dx = 0, dy = 0, scale = 1, turn = 0;
};

// The frame of `view`; with `flat` set, every pixel is 128.
Frame render(const View& view, bool flat = false);

// Frames 0 .. count-1 of a camera whose view changes by the same step each
// frame (shift per frame, scale factor per frame, turn per frame).
std::vector<Frame> steady(int count, View step);

// Frames whose shift jumps by a made-up random offset of up to `amount`
// pixels each frame (the same sequence for the same seed).
std::vector<Frame> shaky(int count, double amount, std::uint32_t seed);

// The frame with a border of `cols` columns left and right and `rows` rows at
// top and bottom set to `fill`.
Frame with_border(Frame f, int cols, int rows, std::uint8_t fill);

}  // namespace support::motion
