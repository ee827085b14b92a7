#include "tunnel/webrtc_stack/detail/transport_cc.hpp"

#include <algorithm>
#include <cstring>

namespace lumora::tunnel::webrtc_stack::detail {
namespace {

constexpr std::size_t kRtpHeaderSize = 12;
constexpr std::uint16_t kOneByteProfile = 0xBEDE;
// The two-byte form: 0x100 followed by four application bits.
constexpr std::uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr std::uint16_t kTwoByteProfile = 0x1000;

constexpr std::uint8_t kRtcpTransportFeedback = 205;  // RTPFB
constexpr std::uint8_t kTransportFeedbackFormat = 15;
constexpr std::int64_t kDeltaStepUs = 250;
constexpr std::int64_t kReferenceStepUs = 64000;

// How long a packet may go without feedback before it counts as lost, how
// far back samples and losses count, and how long sent packets are kept.
constexpr auto kFeedbackTimeout = std::chrono::seconds(1);
constexpr auto kWindow = std::chrono::seconds(2);
constexpr auto kKeep = std::chrono::seconds(5);
// Fewer numbers than half the sequence space, so that a 16-bit number of
// the feedback names one packet.
constexpr std::size_t kMaxKept = 30000;
constexpr std::size_t kMinFramePackets = 3;
constexpr std::size_t kMinSamples = 3;
constexpr std::size_t kMinOutcomes = 20;
constexpr double kHeavyLoss = 0.1;
constexpr double kMinEstimate = 10000;
constexpr auto kMinDeliverySpan = std::chrono::milliseconds(500);

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Read32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
void Write16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v & 0xff);
}

// The elements of a one-byte or two-byte extension block: where the used
// part ends (padding after it excluded), or none when an element runs past
// the block. `at` receives the offset of the data of element `id`, when
// there is one with exactly two bytes of data.
std::optional<std::size_t> WalkElements(std::string_view block, bool two_byte, int id,
                                        std::optional<std::size_t>& at) {
  std::size_t i = 0;
  std::size_t used = 0;
  while (i < block.size()) {
    const auto b = static_cast<std::uint8_t>(block[i]);
    if (b == 0) {  // padding between or after elements
      ++i;
      continue;
    }
    std::size_t element_id = 0;
    std::size_t length = 0;
    std::size_t header = 0;
    if (two_byte) {
      if (i + 1 >= block.size()) return std::nullopt;
      element_id = b;
      length = static_cast<std::uint8_t>(block[i + 1]);
      header = 2;
    } else {
      element_id = b >> 4;
      if (element_id == 15) break;  // the rest of the block is to be ignored
      length = (b & 0x0f) + 1u;
      header = 1;
    }
    if (i + header + length > block.size()) return std::nullopt;
    if (static_cast<int>(element_id) == id && length == 2) at = i + header;
    i += header + length;
    used = i;
  }
  return used;
}

}  // namespace

std::optional<std::string> WithTransportSequenceNumber(std::string_view packet, int id, std::uint16_t seq) {
  if (id < 1 || id > 14 || packet.size() < kRtpHeaderSize) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data());
  if ((bytes[0] >> 6) != 2) return std::nullopt;
  const std::size_t csrc_end = kRtpHeaderSize + 4u * (bytes[0] & 0x0f);
  if (packet.size() < csrc_end) return std::nullopt;
  std::string out;
  if ((bytes[0] & 0x10) == 0) {
    // A new one-byte block with the one element and a byte of padding.
    out.reserve(packet.size() + 8);
    out.append(packet.substr(0, csrc_end));
    out[0] = static_cast<char>(bytes[0] | 0x10);
    const char block[8] = {
        static_cast<char>(0xBE), static_cast<char>(0xDE), 0, 1, static_cast<char>((id << 4) | 1), 0, 0, 0};
    out.append(block, sizeof block);
    Write16(out.data() + csrc_end + 5, seq);
    out.append(packet.substr(csrc_end));
    return out;
  }
  if (packet.size() < csrc_end + 4) return std::nullopt;
  const std::uint16_t profile = Read16(bytes + csrc_end);
  const std::size_t words = Read16(bytes + csrc_end + 2);
  const std::size_t block_start = csrc_end + 4;
  const std::size_t block_end = block_start + 4 * words;
  if (packet.size() < block_end) return std::nullopt;
  const bool one_byte = profile == kOneByteProfile;
  const bool two_byte = (profile & kTwoByteProfileMask) == kTwoByteProfile;
  if (!one_byte && !two_byte) return std::nullopt;
  std::optional<std::size_t> existing;
  std::optional<std::size_t> used =
      WalkElements(packet.substr(block_start, block_end - block_start), two_byte, id, existing);
  if (!used) return std::nullopt;
  out.assign(packet);
  if (existing) {
    Write16(out.data() + block_start + *existing, seq);
    return out;
  }
  // The element goes after the used part; the block grows to whole words.
  std::string element;
  if (two_byte) {
    element = {static_cast<char>(id), 2, 0, 0};
  } else {
    element = {static_cast<char>((id << 4) | 1), 0, 0};
  }
  Write16(element.data() + element.size() - 2, seq);
  std::string block(packet.substr(block_start, *used));
  block += element;
  block.resize((block.size() + 3) / 4 * 4, '\0');
  if (block.size() < block_end - block_start) block.resize(block_end - block_start, '\0');
  const std::size_t new_words = block.size() / 4;
  if (new_words > 0xffff) return std::nullopt;
  out = std::string(packet.substr(0, csrc_end));
  out.push_back(static_cast<char>(profile >> 8));
  out.push_back(static_cast<char>(profile & 0xff));
  out.push_back(static_cast<char>(new_words >> 8));
  out.push_back(static_cast<char>(new_words & 0xff));
  out += block;
  out.append(packet.substr(block_end));
  return out;
}

namespace {

// One transport feedback packet without its common RTCP header; false when
// it does not parse.
bool ParseOne(const std::uint8_t* p, std::size_t size, TransportFeedback& fb) {
  if (size < 16) return false;
  fb.sender_ssrc = Read32(p);
  fb.media_ssrc = Read32(p + 4);
  fb.base_sequence = Read16(p + 8);
  const std::size_t count = Read16(p + 10);
  fb.reference_time =
      (static_cast<std::uint32_t>(p[12]) << 16) | (static_cast<std::uint32_t>(p[13]) << 8) | p[14];
  fb.feedback_count = p[15];
  std::size_t i = 16;
  // The symbols of the chunks: 0 not received, 1 small delta, 2 large.
  std::vector<std::uint8_t> symbols;
  symbols.reserve(count);
  while (symbols.size() < count) {
    if (i + 2 > size) return false;
    const std::uint16_t chunk = Read16(p + i);
    i += 2;
    if ((chunk & 0x8000) == 0) {
      const auto symbol = static_cast<std::uint8_t>((chunk >> 13) & 0x3);
      const std::size_t run = chunk & 0x1fff;
      for (std::size_t k = 0; k < run && symbols.size() < count; ++k) symbols.push_back(symbol);
    } else if ((chunk & 0x4000) == 0) {
      for (int k = 13; k >= 0 && symbols.size() < count; --k) {
        symbols.push_back(static_cast<std::uint8_t>((chunk >> k) & 0x1));
      }
    } else {
      for (int k = 12; k >= 0 && symbols.size() < count; k -= 2) {
        symbols.push_back(static_cast<std::uint8_t>((chunk >> k) & 0x3));
      }
    }
  }
  fb.packets.clear();
  fb.packets.reserve(count);
  std::int64_t t = 0;
  for (std::size_t k = 0; k < symbols.size(); ++k) {
    TransportFeedback::Status s;
    s.sequence = static_cast<std::uint16_t>(fb.base_sequence + k);
    const std::uint8_t symbol = symbols[k];
    if (symbol == 1) {
      if (i + 1 > size) return false;
      t += kDeltaStepUs * p[i];
      i += 1;
    } else if (symbol == 2) {
      if (i + 2 > size) return false;
      t += kDeltaStepUs * static_cast<std::int16_t>(Read16(p + i));
      i += 2;
    } else if (symbol == 3) {
      return false;
    }
    s.received = symbol == 1 || symbol == 2;
    s.arrival_us = s.received ? t : 0;
    fb.packets.push_back(s);
  }
  return true;
}

}  // namespace

std::vector<TransportFeedback> ParseTransportFeedback(std::span<const std::uint8_t> compound) {
  std::vector<TransportFeedback> out;
  std::size_t at = 0;
  while (at + 4 <= compound.size()) {
    const std::uint8_t* h = compound.data() + at;
    if ((h[0] >> 6) != 2) break;
    const std::size_t length = 4u * (Read16(h + 2) + 1u);
    if (at + length > compound.size()) break;
    if (h[1] == kRtcpTransportFeedback && (h[0] & 0x1f) == kTransportFeedbackFormat) {
      std::size_t body = length - 4;
      if ((h[0] & 0x20) != 0 && body > 0) {
        // Padding: the last byte counts the padding bytes.
        const std::size_t padding = h[length - 1];
        body = padding <= body ? body - padding : 0;
      }
      TransportFeedback fb;
      if (ParseOne(h + 4, body, fb)) out.push_back(std::move(fb));
    }
    at += length;
  }
  return out;
}

// ---- the estimator ----

std::uint16_t SendSideEstimator::NextSequenceNumber() const {
  std::lock_guard lock(mu_);
  return static_cast<std::uint16_t>(next_);
}

void SendSideEstimator::OnPacketSent(std::uint16_t seq, std::size_t size, std::uint32_t ssrc,
                                     std::uint32_t rtp_timestamp, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (seq != static_cast<std::uint16_t>(next_)) return;
  if (sent_.empty()) first_ = next_;
  Sent s;
  s.size = static_cast<std::uint32_t>(size + kPacketOverhead);
  s.ssrc = ssrc;
  s.rtp_timestamp = rtp_timestamp;
  s.sent_at = now;
  sent_.push_back(s);
  ++next_;
  while (sent_.size() > kMaxKept) {
    sent_.pop_front();
    ++first_;
  }
  frames_from_ = std::max(frames_from_, first_);
}

void SendSideEstimator::OnRtcp(std::span<const std::uint8_t> compound, Clock::time_point now) {
  for (const TransportFeedback& fb : ParseTransportFeedback(compound)) OnFeedback(fb, now);
}

void SendSideEstimator::Settle(Sent& packet, Fate fate, std::int64_t arrival_us, Clock::time_point now) {
  if (packet.fate == Fate::kReceived) return;
  if (fate == Fate::kUnknown) {
    if (packet.fate == Fate::kPending) {
      packet.fate = fate;
      packet.known_at = now;
    }
    return;
  }
  if (packet.fate == Fate::kLost) {
    // A late arrival: its loss was counted, but its time still tells
    // about its frame.
    if (fate == Fate::kReceived) {
      packet.fate = fate;
      packet.arrival_us = arrival_us;
    }
    return;
  }
  // Pending, or given up on and reported late after all.
  packet.fate = fate;
  packet.arrival_us = arrival_us;
  packet.known_at = now;
  outcomes_.push_back({now, fate == Fate::kReceived, packet.size});
}

void SendSideEstimator::OnFeedback(const TransportFeedback& feedback, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (sent_.empty()) return;
  // The reference time, counted on from the last one (24 bits wrap).
  const std::int64_t raw = feedback.reference_time & 0xffffff;
  if (!epoch_) {
    epoch_ = raw;
  } else {
    std::int64_t diff = (raw - (*epoch_ & 0xffffff)) & 0xffffff;
    if (diff >= (1 << 23)) diff -= (1 << 24);
    *epoch_ += diff;
  }
  const std::int64_t base_us = *epoch_ * kReferenceStepUs;
  const std::int64_t last = next_ - 1;
  for (const TransportFeedback::Status& s : feedback.packets) {
    const auto delta =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(s.sequence - static_cast<std::uint16_t>(last)));
    const std::int64_t number = last + delta;
    if (number < first_ || number >= next_) continue;
    Settle(sent_[static_cast<std::size_t>(number - first_)], s.received ? Fate::kReceived : Fate::kLost,
           base_us + s.arrival_us, now);
  }
  ExpireLocked(now);
  SampleFramesLocked(now);
  PruneLocked(now);
  UpdateRateLocked();
}

void SendSideEstimator::ExpireLocked(Clock::time_point now) {
  expire_from_ = std::max(expire_from_, first_);
  for (; expire_from_ < next_; ++expire_from_) {
    Sent& s = sent_[static_cast<std::size_t>(expire_from_ - first_)];
    if (s.sent_at + kFeedbackTimeout > now) break;
    if (s.fate == Fate::kPending) Settle(s, Fate::kUnknown, 0, now);
  }
}

void SendSideEstimator::SampleFramesLocked(Clock::time_point now) {
  // Frames are looked at in order, each once all its packets are settled
  // and the next frame has begun.
  while (frames_from_ < next_) {
    const std::size_t begin = static_cast<std::size_t>(frames_from_ - first_);
    const Sent& head = sent_[begin];
    std::size_t end = begin;
    bool settled = true;
    while (end < sent_.size() && sent_[end].ssrc == head.ssrc &&
           sent_[end].rtp_timestamp == head.rtp_timestamp) {
      settled = settled && sent_[end].fate != Fate::kPending;
      ++end;
    }
    if (end == sent_.size() || !settled) return;
    frames_from_ = first_ + static_cast<std::int64_t>(end);

    std::size_t received = 0;
    std::uint64_t bytes = 0;
    std::int64_t first_arrival = 0;
    std::int64_t last_arrival = 0;
    Clock::time_point first_sent{};
    Clock::time_point last_sent{};
    Clock::time_point known{};
    for (std::size_t k = begin; k < end; ++k) {
      const Sent& s = sent_[k];
      if (s.fate != Fate::kReceived) continue;
      if (received == 0) {
        first_arrival = last_arrival = s.arrival_us;
        first_sent = s.sent_at;
      } else {
        bytes += s.size;
        first_arrival = std::min(first_arrival, s.arrival_us);
        last_arrival = std::max(last_arrival, s.arrival_us);
      }
      last_sent = s.sent_at;
      known = std::max(known, s.known_at);
      ++received;
    }
    // A frame whose last packets were settled long ago (the one before a
    // still screen) tells nothing of the link now.
    if (received < kMinFramePackets || known + kWindow <= now) continue;
    const std::int64_t arrival_span = last_arrival - first_arrival;
    const std::int64_t send_span =
        std::chrono::duration_cast<std::chrono::microseconds>(last_sent - first_sent).count();
    const std::int64_t span = std::max({arrival_span, send_span, kDeltaStepUs});
    samples_.push_back({known, 8.0 * static_cast<double>(bytes) * 1e6 / static_cast<double>(span)});
  }
}

void SendSideEstimator::PruneLocked(Clock::time_point now) {
  while (!sent_.empty() && sent_.front().sent_at + kKeep <= now && sent_.front().fate != Fate::kPending) {
    sent_.pop_front();
    ++first_;
  }
  frames_from_ = std::max(frames_from_, first_);
  while (!samples_.empty() && samples_.front().at + kWindow <= now) samples_.pop_front();
  while (!outcomes_.empty() && outcomes_.front().at + kWindow <= now) outcomes_.pop_front();
}

void SendSideEstimator::UpdateRateLocked() {
  if (samples_.size() < kMinSamples) return;
  std::vector<double> values;
  values.reserve(samples_.size());
  for (const Sample& s : samples_) values.push_back(s.bits_per_second);
  // The upper quartile: what spreads a frame out besides the link (a busy
  // receiver, a busy sender) only ever lowers a sample.
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(3 * (values.size() - 1) / 4);
  std::nth_element(values.begin(), at, values.end());
  rate_ = *at;
}

double SendSideEstimator::Estimate(Clock::time_point now) {
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  SampleFramesLocked(now);
  PruneLocked(now);
  UpdateRateLocked();
  if (rate_ <= 0) return 0;
  double estimate = rate_;
  if (outcomes_.size() >= kMinOutcomes) {
    std::size_t lost = 0;
    std::uint64_t delivered_bytes = 0;
    for (const Outcome& o : outcomes_) {
      if (o.received) {
        delivered_bytes += o.size;
      } else {
        ++lost;
      }
    }
    const double loss = static_cast<double>(lost) / static_cast<double>(outcomes_.size());
    if (loss > kHeavyLoss) {
      const auto span = std::max<Clock::duration>(now - outcomes_.front().at, kMinDeliverySpan);
      const double delivered =
          8.0 * static_cast<double>(delivered_bytes) / std::chrono::duration<double>(span).count();
      estimate = std::min(estimate, delivered * (1 - 0.5 * loss));
    } else {
      estimate *= 1 - loss;
    }
  }
  return std::max(estimate, kMinEstimate);
}

}  // namespace lumora::tunnel::webrtc_stack::detail
