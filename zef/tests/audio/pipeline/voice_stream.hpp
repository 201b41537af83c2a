// Test fixtures for the receiving side: voice datagrams written byte by byte (independently of
// the datagram writer) and Opus streams encoded with bare libopus, so that in-band FEC can be
// switched on and off.
#pragma once

#include <opus/opus.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace zef::audio::testing {

struct Pos {
  std::uint8_t channel = 0;
  std::int32_t x = 0, y = 0, z = 0;  // raw fixed point (value × 16)
};

class MsgPack {
 public:
  std::vector<std::uint8_t> bytes;

  MsgPack& uint(std::uint64_t v) {
    if (v < 0x80) {
      put(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFF) {
      put(0xCC), be(v, 1);
    } else if (v <= 0xFFFF) {
      put(0xCD), be(v, 2);
    } else if (v <= 0xFFFFFFFF) {
      put(0xCE), be(v, 4);
    } else {
      put(0xCF), be(v, 8);
    }
    return *this;
  }
  MsgPack& sint(std::int64_t v) {
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    if (v >= -32) {
      put(static_cast<std::uint8_t>(v));
    } else if (v >= INT8_MIN) {
      put(0xD0), be(static_cast<std::uint64_t>(v), 1);
    } else if (v >= INT16_MIN) {
      put(0xD1), be(static_cast<std::uint64_t>(v), 2);
    } else {
      put(0xD2), be(static_cast<std::uint64_t>(v), 4);
    }
    return *this;
  }
  MsgPack& u32_full(std::uint32_t v) { return put(0xCE), be(v, 4), *this; }
  MsgPack& array(std::size_t n) { return put(static_cast<std::uint8_t>(0x90 | n)), *this; }
  MsgPack& map(std::size_t n) { return put(static_cast<std::uint8_t>(0x80 | n)), *this; }
  MsgPack& boolean(bool b) { return put(b ? 0xC3 : 0xC2), *this; }
  MsgPack& bin(std::span<const std::uint8_t> b) {
    if (b.size() <= 0xFF) {
      put(0xC4), be(b.size(), 1);
    } else {
      put(0xC5), be(b.size(), 2);
    }
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  MsgPack& raw(std::uint8_t b) { return put(b), *this; }

 private:
  void put(std::uint8_t b) { bytes.push_back(b); }
  void be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) put(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

inline void media_header(MsgPack& m, std::uint32_t peer, std::span<const Pos> positions) {
  m.uint(peer).array(positions.size());
  for (const auto& p : positions) {
    int n = p.z != 0 ? 4 : p.y != 0 ? 3 : p.x != 0 ? 2 : p.channel != 0 ? 1 : 0;
    m.array(static_cast<std::size_t>(n));
    if (n >= 1) m.uint(p.channel);
    if (n >= 2) m.sint(p.x);
    if (n >= 3) m.sint(p.y);
    if (n >= 4) m.sint(p.z);
  }
}

// The body of an audio datagram: kind 1, media header, audio content {1: seq, 2: ts, [3: true], 4:
// payload}.
inline std::vector<std::uint8_t> audio_datagram(std::uint32_t peer, std::vector<Pos> positions,
                                                std::uint32_t seq, std::uint32_t ts, bool eos,
                                                std::span<const std::uint8_t> payload) {
  MsgPack m;
  m.raw(0x01);
  media_header(m, peer, positions);
  m.map(eos ? 4 : 3).raw(1).u32_full(seq).raw(2).u32_full(ts);
  if (eos) m.raw(3).boolean(true);
  m.raw(4).bin(payload);
  return m.bytes;
}

// The body of a positions-only datagram: kind 0, media header.
inline std::vector<std::uint8_t> media_datagram(std::uint32_t peer, std::vector<Pos> positions) {
  MsgPack m;
  m.raw(0x00);
  media_header(m, peer, positions);
  return m.bytes;
}

struct VoicePacket {
  std::uint32_t seq = 0;
  std::uint32_t ts = 0;
  bool eos = false;
  std::vector<std::uint8_t> payload;

  std::vector<std::uint8_t> datagram(std::uint32_t peer = 7) const {
    return audio_datagram(peer, {Pos{0, 0, 0, 0}}, seq, ts, eos, payload);
  }
};

// 48 kHz interleaved stereo cut into 20-ms packets (the tail zero-padded), numbered from
// `seq` and `ts` (+1 and +1,800 per packet, wrapping). `channels`: OPUS_AUTO lets libopus
// choose per packet; 1 or 2 forces mono or stereo packets.
inline std::vector<VoicePacket> encode_stream(std::span<const float> stereo, bool fec,
                                              std::uint32_t seq, std::uint32_t ts,
                                              int bitrate = 32000, int loss_perc = 15,
                                              bool voip = true, int channels = OPUS_AUTO) {
  int err = 0;
  OpusEncoder* enc =
      opus_encoder_create(48000, 2, voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK) throw std::runtime_error("opus_encoder_create");
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(loss_perc));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC));
  opus_encoder_ctl(enc, OPUS_SET_FORCE_CHANNELS(channels));
  std::vector<VoicePacket> out;
  std::vector<float> frame(1920);
  std::uint8_t buf[1275];
  for (std::size_t pos = 0; pos < stereo.size(); pos += 1920) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    std::copy_n(stereo.begin() + static_cast<std::ptrdiff_t>(pos),
                std::min<std::size_t>(1920, stereo.size() - pos), frame.begin());
    int n = opus_encode_float(enc, frame.data(), 960, buf, sizeof buf);
    if (n < 0) throw std::runtime_error("opus_encode_float");
    out.push_back({seq++, ts, false, std::vector<std::uint8_t>(buf, buf + n)});
    ts += 1800;
  }
  opus_encoder_destroy(enc);
  return out;
}

// Mono at any rate to 48 kHz interleaved stereo by linear interpolation (a reference signal,
// not a resampler under test); `right_gain` scales the right channel.
inline std::vector<float> to_stereo48k(std::span<const float> mono, std::uint32_t rate,
                                       float right_gain = 1.0f) {
  const double step = static_cast<double>(rate) / 48000.0;
  const auto frames = static_cast<std::size_t>(static_cast<double>(mono.size()) / step);
  std::vector<float> out;
  out.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    double x = static_cast<double>(i) * step;
    auto k = static_cast<std::size_t>(x);
    double f = x - static_cast<double>(k);
    float a = mono[k], b = k + 1 < mono.size() ? mono[k + 1] : 0.0f;
    auto v = static_cast<float>(a + (b - a) * f);
    out.push_back(v);
    out.push_back(v * right_gain);
  }
  return out;
}

}  // namespace zef::audio::testing
