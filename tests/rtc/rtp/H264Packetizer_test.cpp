#include "rtc/rtp/H264Packetizer.h"

#include <gtest/gtest.h>

#include "rtc/rtp/AnnexB.h"

namespace tavrin::rtc::rtp {
namespace {

constexpr uint8_t kNRI3 = 0x60;
constexpr uint8_t kNRI2 = 0x40;

// A NAL unit of `size` bytes: header, then bytes that never form a start code.
Bytes nal(uint8_t type, size_t size, uint8_t nri = kNRI3, uint8_t seed = 1) {
  Bytes n(size);
  n[0] = static_cast<uint8_t>(nri | type);
  for (size_t i = 1; i < size; ++i) n[i] = static_cast<uint8_t>(1 + (i * 7 + seed) % 250);
  return n;
}

Bytes annexB(const std::vector<Bytes>& units, size_t startCodeLength = 4) {
  Bytes out;
  for (const auto& u : units) {
    if (startCodeLength == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::vector<Bytes> toBytes(const std::vector<ByteView>& views) {
  std::vector<Bytes> out;
  for (auto v : views) out.emplace_back(v.begin(), v.end());
  return out;
}

// Undoes STAP-A and FU-A (RFC 6184 sections 5.7.1, 5.8) to get the NAL units back.
std::vector<Bytes> depacketize(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> units;
  Bytes partial;
  for (const auto& p : payloads) {
    const uint8_t type = p[0] & 0x1F;
    if (type == kH264NALSTAPA) {
      for (size_t i = 1; i + 2 <= p.size();) {
        const size_t len = ReadU16(&p[i]);
        units.emplace_back(p.begin() + i + 2, p.begin() + i + 2 + len);
        i += 2 + len;
      }
    } else if (type == kH264NALFUA) {
      if (p[1] & 0x80) partial = {static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))};
      partial.insert(partial.end(), p.begin() + 2, p.end());
      if (p[1] & 0x40) units.push_back(std::move(partial));
    } else {
      units.push_back(p);
    }
  }
  return units;
}

TEST(SplitAnnexB, StartCodesOfThreeAndFourBytes) {
  const Bytes a = nal(kH264NALSPS, 5), b = nal(kH264NALPPS, 4), c = nal(kH264NALIDRSlice, 9);
  const struct {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;
  } cases[] = {
      {"four-byte codes", annexB({a, b, c}, 4), {a, b, c}},
      {"three-byte codes", annexB({a, b, c}, 3), {a, b, c}},
      {"mixed", [&] {
         Bytes s = annexB({a}, 3), t = annexB({b, c}, 4);
         s.insert(s.end(), t.begin(), t.end());
         return s;
       }(), {a, b, c}},
      {"trailing zero bytes belong to no unit", [&] {
         Bytes s = annexB({a});
         s.insert(s.end(), {0, 0});
         Bytes t = annexB({b});
         s.insert(s.end(), t.begin(), t.end());
         return s;
       }(), {a, b}},
      {"empty units are skipped", Bytes{0, 0, 0, 1, 0, 0, 1, 0x67, 9, 0, 0, 1}, {Bytes{0x67, 9}}},
      {"no start code: the whole input", a, {a}},
      {"empty input", Bytes{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toBytes(SplitAnnexB(c.stream)), c.units) << c.name;
  }
}

TEST(H264Packetizer, CutsAroundTheMaximumPayloadSize) {
  const H264Packetizer packetizer;  // 1200-byte payloads
  // A unit of n bytes sends n - 1 bytes of body in FU-As of up to 1198.
  const struct {
    size_t size;
    size_t packets;
    bool fragmented;
  } cases[] = {
      {1, 1, false},    {2, 1, false},    {1199, 1, false}, {1200, 1, false}, {1201, 2, true},
      {2397, 2, true},  {2398, 3, true},  {3595, 3, true},  {3596, 4, true},  {100000, 84, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes unit = nal(kH264NALIDRSlice, c.size, kNRI2);
    const auto payloads = packetizer.Packetize(annexB({unit}));
    ASSERT_EQ(payloads.size(), c.packets);
    for (size_t i = 0; i < payloads.size(); ++i) {
      const Bytes& p = payloads[i];
      EXPECT_LE(p.size(), H264Packetizer::kDefaultMaxPayloadSize);
      if (!c.fragmented) {
        EXPECT_EQ(p, unit);
        continue;
      }
      EXPECT_EQ(p[0], kNRI2 | kH264NALFUA) << "FU indicator keeps F and NRI";
      const bool first = i == 0, last = i + 1 == payloads.size();
      EXPECT_EQ(p[1], (first ? 0x80 : 0) | (last ? 0x40 : 0) | kH264NALIDRSlice) << "S, E, R=0, type";
      if (!last) {
        EXPECT_EQ(p.size(), H264Packetizer::kDefaultMaxPayloadSize);
      }
    }
    EXPECT_EQ(depacketize(payloads), std::vector<Bytes>{unit});
  }
}

TEST(H264Packetizer, ParameterSetsShareOneSTAPA) {
  const Bytes sps = nal(kH264NALSPS, 20, kNRI3), pps = nal(kH264NALPPS, 5, kNRI2);
  const Bytes idr = nal(kH264NALIDRSlice, 3000, kNRI3);
  const auto payloads = H264Packetizer().Packetize(annexB({sps, pps, idr}));
  ASSERT_EQ(payloads.size(), 4u);  // STAP-A, then three FU-As
  const Bytes& stap = payloads[0];
  EXPECT_EQ(stap[0], kNRI3 | kH264NALSTAPA) << "highest NRI of the two, F clear";
  ASSERT_EQ(stap.size(), 1 + 2 + sps.size() + 2 + pps.size());
  EXPECT_EQ(ReadU16(&stap[1]), sps.size());
  EXPECT_TRUE(std::equal(sps.begin(), sps.end(), stap.begin() + 3));
  EXPECT_EQ(ReadU16(&stap[3 + sps.size()]), pps.size());
  EXPECT_TRUE(std::equal(pps.begin(), pps.end(), stap.begin() + 5 + sps.size()));
  EXPECT_EQ(depacketize(payloads), (std::vector<Bytes>{sps, pps, idr}));
}

TEST(H264Packetizer, WhatGoesIntoWhichPacket) {
  const Bytes aud = nal(kH264NALAccessUnitDelimiter, 2), filler = nal(kH264NALFillerData, 30);
  const Bytes sps = nal(kH264NALSPS, 60), pps = nal(kH264NALPPS, 60), sei = nal(kH264NALSEI, 10);
  const Bytes idr = nal(kH264NALIDRSlice, 80), p1 = nal(kH264NALSlice, 50, kNRI2, 3), p2 = nal(kH264NALSlice, 40);
  // Payload types in order: STAP-A is 24, single NAL units their own type.
  const struct {
    const char* name;
    size_t maxPayload;
    std::vector<Bytes> units;
    std::vector<uint8_t> types;
    std::vector<Bytes> delivered;
  } cases[] = {
      {"AUD and filler dropped", 1200, {aud, sps, pps, idr, filler}, {24, 5}, {sps, pps, idr}},
      {"a lone SPS goes alone", 1200, {sps, idr}, {7, 5}, {sps, idr}},
      {"SEI between SPS and PPS splits them", 1200, {sps, sei, pps, idr}, {7, 6, 8, 5}, {sps, sei, pps, idr}},
      {"SPS and PPS that do not fit together", 100, {sps, pps, idr}, {7, 8, 5}, {sps, pps, idr}},
      {"just fitting: 1 + 2 + 60 + 2 + 60", 125, {sps, pps, idr}, {24, 5}, {sps, pps, idr}},
      {"one byte short of fitting", 124, {sps, pps, idr}, {7, 8, 5}, {sps, pps, idr}},
      {"slices each in their own packet", 1200, {p1, p2}, {1, 1}, {p1, p2}},
      {"parameter sets at the end", 1200, {idr, sps, pps}, {5, 24}, {idr, sps, pps}},
      {"only an AUD", 1200, {aud}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payloads = H264Packetizer(c.maxPayload).Packetize(annexB(c.units));
    std::vector<uint8_t> types;
    for (const auto& p : payloads) {
      types.push_back(p[0] & 0x1F);
      EXPECT_LE(p.size(), c.maxPayload);
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(depacketize(payloads), c.delivered);
  }
}

TEST(H264Packetizer, TinyMaximumStillMakesProgress) {
  const H264Packetizer packetizer(1);  // raised to 3: one body byte per FU-A
  EXPECT_EQ(packetizer.MaxPayloadSize(), H264Packetizer::kMinMaxPayloadSize);
  const Bytes unit = nal(kH264NALSlice, 6);
  const auto payloads = packetizer.Packetize(annexB({unit}));
  EXPECT_EQ(payloads.size(), 5u);
  EXPECT_EQ(depacketize(payloads), std::vector<Bytes>{unit});
}

}  // namespace
}  // namespace tavrin::rtc::rtp
