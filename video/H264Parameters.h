// Rewrites the sequence parameter sets of an H.264 stream (ITU-T H.264
// section 7.3.2.1.1 and Annex E) so that the stream says what it carries:
//  - colour: the conversion produces BT.601 limited range (Convert.h), and
//    a decoder that finds no colour description guesses, browsers picking
//    BT.709 for HD sizes; the VUI gets video_full_range_flag 0 and colour
//    primaries, transfer characteristics and matrix 6 (SMPTE 170M);
//  - size: the encoder works on whole macroblocks (1920x1088 for a
//    1920x1080 display); frame cropping trims the padding again.
// Everything else in the SPS, the VUI fields other than the video signal
// type included, is kept bit for bit.
//
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::video {

// ITU-T H.264 Table E-3/E-4/E-5: SMPTE 170M, the BT.601 525-line set.
inline constexpr uint8_t kColourSMPTE170M = 6;

// One SPS NAL unit (header byte first, no start code, emulation prevention
// bytes in place) with its visible size cropped to width x height and the
// BT.601 limited-range colour description. A size larger than the coded
// picture is not cropped. nullopt when the unit is not an SPS this code can
// read (scaling matrices, truncated data, values out of range).
std::optional<std::vector<uint8_t>> RewriteSPS(std::span<const uint8_t> nal, int width, int height);

// Rewrites every SPS of an Annex-B access unit in place; other NAL units
// and SPSs that RewriteSPS cannot read are left alone.
void SignalColourAndCropping(std::vector<uint8_t>& accessUnit, int width, int height);

// What a test or a log wants to know about an SPS.
struct SPSInfo {
  int codedWidth = 0, codedHeight = 0;      // whole macroblocks
  int visibleWidth = 0, visibleHeight = 0;  // after cropping
  bool videoSignalType = false;
  bool fullRange = false;
  int colourPrimaries = 2, transferCharacteristics = 2, matrixCoefficients = 2;  // 2: unspecified
};
std::optional<SPSInfo> ParseSPS(std::span<const uint8_t> nal);

}  // namespace tavrin::video
