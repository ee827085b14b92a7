// The transport-wide sequence number, the parser of the receiver's
// transport feedback and the send-side estimate made from it, the latter
// over a simulated link: a sender of video frames, a bottleneck with a
// rate, a queue and losses, and a receiver that reports every 100 ms as a
// browser does.

#include "tunnel/webrtc_stack/detail/transport_cc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumora::tunnel::webrtc_stack::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = SendSideEstimator::Clock;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- the sequence number in the packet ----

TEST(TransportSequenceNumber, GoesIntoTheExtensionBlock) {
  // An RTP header (payload type 125, sequence 0x0102, timestamp 0x03040506,
  // SSRC 0x0708090a), the payload "pay", no padding.
  const Bytes plain = {0x80, 0x7d, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 'p', 'a', 'y'};
  // The packet with the X bit and `block` after its fixed header and
  // contributing sources.
  auto with_x = [](Bytes header, const Bytes& block) {
    const std::ptrdiff_t at = 12 + 4 * (header[0] & 0x0f);
    header[0] |= 0x10;
    header.insert(header.begin() + at, block.begin(), block.end());
    return header;
  };
  Bytes one_csrc = plain;
  one_csrc[0] |= 0x01;
  one_csrc.insert(one_csrc.begin() + 12, {0xaa, 0xbb, 0xcc, 0xdd});
  Bytes padded = plain;
  padded[0] |= 0x20;  // padding bit: the last two bytes are padding
  padded.insert(padded.end(), {0x00, 0x02});

  struct Case {
    const char* name;
    Bytes in;
    std::optional<Bytes> out;
  };
  const std::vector<Case> cases = {
      {"no extension: a new one-byte block", plain,
       with_x(plain, {0xbe, 0xde, 0x00, 0x01, 0x31, 0xab, 0xcd, 0x00})},
      {"after the contributing sources", one_csrc,
       with_x(one_csrc, {0xbe, 0xde, 0x00, 0x01, 0x31, 0xab, 0xcd, 0x00})},
      {"padding stays at the end", padded, with_x(padded, {0xbe, 0xde, 0x00, 0x01, 0x31, 0xab, 0xcd, 0x00})},
      // The absolute send time (id 2, three bytes) of our packetiser.
      {"appended to a one-byte block", with_x(plain, {0xbe, 0xde, 0x00, 0x01, 0x22, 0x11, 0x22, 0x33}),
       with_x(plain, {0xbe, 0xde, 0x00, 0x02, 0x22, 0x11, 0x22, 0x33, 0x31, 0xab, 0xcd, 0x00})},
      {"after padding bytes of the block",
       with_x(plain, {0xbe, 0xde, 0x00, 0x02, 0x50, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
       with_x(plain, {0xbe, 0xde, 0x00, 0x02, 0x50, 0x01, 0x31, 0xab, 0xcd, 0x00, 0x00, 0x00})},
      {"an element of its own id gets the number",
       with_x(plain, {0xbe, 0xde, 0x00, 0x01, 0x31, 0x00, 0x00, 0x00}),
       with_x(plain, {0xbe, 0xde, 0x00, 0x01, 0x31, 0xab, 0xcd, 0x00})},
      {"appended to a two-byte block", with_x(plain, {0x10, 0x00, 0x00, 0x01, 0x07, 0x01, 0x55, 0x00}),
       with_x(plain, {0x10, 0x00, 0x00, 0x02, 0x07, 0x01, 0x55, 0x03, 0x02, 0xab, 0xcd, 0x00})},
      {"a block of another profile is left alone", with_x(plain, {0x12, 0x34, 0x00, 0x01, 1, 2, 3, 4}),
       std::nullopt},
      {"an element running past its block", with_x(plain, {0xbe, 0xde, 0x00, 0x01, 0x2f, 0x00, 0x00, 0x00}),
       std::nullopt},
      {"a block longer than the packet", with_x(plain, {0xbe, 0xde, 0x00, 0x09, 0x22, 0x11, 0x22, 0x33}),
       std::nullopt},
      {"not RTP", {0x40, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"shorter than a header", {0x80, 0x7d, 0x01}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = WithTransportSequenceNumber(Text(c.in), 3, 0xabcd);
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(Of(*got), *c.out);
    }
  }
  EXPECT_FALSE(WithTransportSequenceNumber(Text(plain), 0, 1)) << "id 0 is no extension";
  EXPECT_FALSE(WithTransportSequenceNumber(Text(plain), 15, 1)) << "id 15 is reserved";
}

// ---- the feedback ----

TEST(TransportFeedbackParser, ReadsABrowsersFeedback) {
  // As a browser sent it: 13 packets from number 1, all received (one run
  // of small deltas), with one byte of padding.
  const Bytes recorded = {0xaf, 0xcd, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x95, 0xc9, 0x22, 0x8e,
                          0x00, 0x01, 0x00, 0x0d, 0x00, 0x61, 0x83, 0x01, 0x20, 0x0d, 0xdd, 0x00,
                          0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x59, 0x03, 0x02, 0x00, 0x01};
  std::vector<TransportFeedback> got = ParseTransportFeedback(recorded);
  ASSERT_EQ(got.size(), 1u);
  const TransportFeedback& fb = got[0];
  EXPECT_EQ(fb.sender_ssrc, 1u);
  EXPECT_EQ(fb.media_ssrc, 0x95c9228eu);
  EXPECT_EQ(fb.base_sequence, 1);
  EXPECT_EQ(fb.reference_time, 0x6183u);
  EXPECT_EQ(fb.feedback_count, 1);
  const std::vector<std::int64_t> arrivals = {55250, 55250, 55250, 55500, 55500, 55500, 55500,
                                              55750, 55750, 78000, 78750, 79250, 79250};
  ASSERT_EQ(fb.packets.size(), arrivals.size());
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_EQ(fb.packets[i].sequence, 1 + i);
    EXPECT_TRUE(fb.packets[i].received);
    EXPECT_EQ(fb.packets[i].arrival_us, arrivals[i]) << "packet " << i;
  }
}

TEST(TransportFeedbackParser, ReadsEveryKindOfChunkAndDelta) {
  // From number 65534 on (the numbers wrap): a chunk of seven two-bit
  // symbols (small, lost, large, small, lost, lost, large), then a chunk of
  // one-bit symbols of which three count (received, lost, received); the
  // deltas 4 and -8 and 255 steps, 256 steps, 1 step and 2 steps.
  const Bytes fb_bytes = {0x8f, 0xcd, 0x00, 0x07, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0xff, 0xfe, 0x00, 0x0a, 0xab, 0xcd, 0xef, 0x42, 0xd2, 0x42,
                          0xa8, 0x00, 0x04, 0xff, 0xf8, 0xff, 0x01, 0x00, 0x01, 0x02};
  // A receiver report before it and a picture loss indication after it.
  Bytes compound = {0x81, 0xc9, 0x00, 0x07, 0, 0, 0, 1, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0,
                    0,    0,    0,    0,    0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0};
  compound.insert(compound.end(), fb_bytes.begin(), fb_bytes.end());
  compound.insert(compound.end(), {0x81, 0xce, 0x00, 0x02, 0, 0, 0, 1, 0x55, 0x66, 0x77, 0x88});

  std::vector<TransportFeedback> got = ParseTransportFeedback(compound);
  ASSERT_EQ(got.size(), 1u);
  const TransportFeedback& fb = got[0];
  EXPECT_EQ(fb.sender_ssrc, 0x11223344u);
  EXPECT_EQ(fb.media_ssrc, 0x55667788u);
  EXPECT_EQ(fb.reference_time, 0xabcdefu);
  EXPECT_EQ(fb.feedback_count, 0x42);
  struct Want {
    std::uint16_t seq;
    bool received;
    std::int64_t arrival_us;
  };
  const std::vector<Want> want = {
      {65534, true, 1000}, {65535, false, 0}, {0, true, -1000},  {1, true, 62750}, {2, false, 0},
      {3, false, 0},       {4, true, 126750}, {5, true, 127000}, {6, false, 0},    {7, true, 127500}};
  ASSERT_EQ(fb.packets.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fb.packets[i].sequence, want[i].seq);
    EXPECT_EQ(fb.packets[i].received, want[i].received);
    EXPECT_EQ(fb.packets[i].arrival_us, want[i].arrival_us);
  }

  // Broken feedback is skipped, the packets after it are still read: one
  // that promises more deltas than it holds, then one with a reserved
  // symbol, then the good one again; a length past the end stops the walk.
  Bytes short_deltas = fb_bytes;
  short_deltas.resize(28);
  short_deltas[3] = 0x06;
  Bytes reserved = fb_bytes;
  reserved[20] = 0xff;  // 11 11 ...: the reserved symbol
  Bytes broken = short_deltas;
  broken.insert(broken.end(), reserved.begin(), reserved.end());
  broken.insert(broken.end(), fb_bytes.begin(), fb_bytes.end());
  EXPECT_EQ(ParseTransportFeedback(broken).size(), 1u);
  Bytes cut = fb_bytes;
  cut.resize(30);
  EXPECT_TRUE(ParseTransportFeedback(cut).empty());
}

// ---- the estimate over a simulated link ----

struct LinkModel {
  double rate_bps = 1e9;
  std::size_t queue_bytes = 1 << 20;
  int drop_every = 0;       // every n-th packet is lost before the queue
  bool black_hole = false;  // nothing arrives, nothing is reported
};

class Simulation {
 public:
  explicit Simulation(std::uint16_t first_sequence = 0, std::int64_t receiver_offset_us = 3'000'000)
      : estimator_(first_sequence), offset_us_(receiver_offset_us) {}

  LinkModel link;
  // Each feedback is given to the estimator twice.
  bool repeat_feedback = false;
  // The receiver gets the packets but sends no feedback.
  bool reports_paused = false;

  // Runs for `seconds`, sending a frame of `packets` packets of `size` RTP
  // bytes `fps` times a second (none when `packets` is 0), the receiver
  // reporting every 100 ms.
  void Run(double seconds, int packets, std::size_t size, int fps) {
    const std::int64_t end = now_us_ + static_cast<std::int64_t>(seconds * 1e6);
    const std::int64_t frame_every = fps > 0 ? 1'000'000 / fps : 0;
    while (now_us_ < end) {
      if (packets > 0 && now_us_ >= next_frame_us_) {
        SendFrame(packets, size);
        next_frame_us_ = now_us_ + frame_every;
      }
      if (now_us_ >= next_feedback_us_) {
        Report();
        next_feedback_us_ = now_us_ + 100'000;
      }
      now_us_ += 1000;
    }
  }

  double Estimate() { return estimator_.Estimate(At(now_us_)); }
  // Bits per second of the video sent in the last Run.
  static double Offered(int packets, std::size_t size, int fps) {
    return 8.0 * static_cast<double>(packets * (size + SendSideEstimator::kPacketOverhead)) * fps;
  }

 private:
  struct InFlight {
    std::uint16_t seq;
    std::optional<std::int64_t> arrival_us;  // on the sender's clock
  };

  Clock::time_point At(std::int64_t us) const { return start_ + std::chrono::microseconds(us); }

  void SendFrame(int packets, std::size_t size) {
    for (int i = 0; i < packets; ++i) {
      const std::int64_t sent_us = now_us_ + 5 * i;  // the sender's own pace
      const std::uint16_t seq = estimator_.NextSequenceNumber();
      estimator_.OnPacketSent(seq, size, 0x1234, rtp_timestamp_, At(sent_us));
      InFlight p{seq, std::nullopt};
      const double bits = 8.0 * static_cast<double>(size + SendSideEstimator::kPacketOverhead);
      const bool dropped = link.drop_every > 0 && ++drop_count_ % link.drop_every == 0;
      if (!link.black_hole && !dropped) {
        const double queued_bytes =
            std::max<double>(0, static_cast<double>(link_free_us_ - sent_us)) * link.rate_bps / 8e6;
        if (queued_bytes + bits / 8 <= static_cast<double>(link.queue_bytes)) {
          link_free_us_ =
              std::max(link_free_us_, sent_us) + static_cast<std::int64_t>(bits * 1e6 / link.rate_bps);
          p.arrival_us = link_free_us_ + 10'000;  // and the way there
        }
      }
      flight_.push_back(p);
    }
    rtp_timestamp_ += 4500;
  }

  // What a browser reports: from the first packet it has not reported up
  // to the newest it received; nothing when nothing new arrived.
  void Report() {
    if (reports_paused) return;
    std::size_t newest = 0;
    bool any = false;
    for (std::size_t i = 0; i < flight_.size(); ++i) {
      if (flight_[i].arrival_us && *flight_[i].arrival_us <= now_us_) {
        newest = i;
        any = true;
      }
    }
    if (!any) return;
    TransportFeedback fb;
    fb.base_sequence = flight_.front().seq;
    std::optional<std::int64_t> reference;
    for (std::size_t i = 0; i <= newest; ++i) {
      TransportFeedback::Status s;
      s.sequence = flight_[i].seq;
      s.received = flight_[i].arrival_us.has_value();
      if (s.received) {
        const std::int64_t rx = (*flight_[i].arrival_us + offset_us_) / 250 * 250;
        if (!reference) reference = rx / 64000;
        s.arrival_us = rx - *reference * 64000;
      }
      fb.packets.push_back(s);
    }
    fb.reference_time = static_cast<std::uint32_t>(*reference & 0xffffff);
    fb.feedback_count = feedback_count_++;
    flight_.erase(flight_.begin(), flight_.begin() + static_cast<std::ptrdiff_t>(newest + 1));
    estimator_.OnFeedback(fb, At(now_us_));
    if (repeat_feedback) estimator_.OnFeedback(fb, At(now_us_));
  }

  SendSideEstimator estimator_;
  const Clock::time_point start_ = Clock::now();
  const std::int64_t offset_us_;
  std::int64_t now_us_ = 0;
  std::int64_t next_frame_us_ = 0;
  std::int64_t next_feedback_us_ = 0;
  std::int64_t link_free_us_ = 0;
  std::uint32_t rtp_timestamp_ = 0;
  std::uint8_t feedback_count_ = 0;
  int drop_count_ = 0;
  std::deque<InFlight> flight_;
};

TEST(SendSideEstimate, NothingIsKnownBeforeFeedback) {
  Simulation sim;
  EXPECT_EQ(sim.Estimate(), 0);
  sim.link.black_hole = true;
  sim.Run(0.5, 10, 1200, 20);
  EXPECT_EQ(sim.Estimate(), 0) << "sent packets alone tell nothing about the link";
}

TEST(SendSideEstimate, MeasuresTheLinkNotWhatTheSenderHadToSend) {
  // Video of about 4 Mbit/s (frames of 20 packets at 20 frames a second) or
  // 1 Mbit/s, over links of several kinds; each case ends with the range
  // the estimate must be in.
  const double four = Simulation::Offered(20, 1200, 20);
  const double one = Simulation::Offered(10, 1200, 10);
  struct Phase {
    LinkModel link;
    double seconds;
    int packets, fps;
  };
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    double at_least, at_most;
  };
  const LinkModel fast;
  const LinkModel two_megabit{2e6, 30000};
  const std::vector<Case> cases = {
      {"a fast link carries far more than is sent", {{fast, 5, 20, 20}}, 10 * four, 1e12},
      {"a slower link than the sender: its rate, not what was sent",
       {{two_megabit, 5, 10, 10}},
       0.9 * 2e6,
       1.1 * 2e6},
      {"a link too slow for the video: below its rate", {{two_megabit, 5, 20, 20}}, 0.3 * 2e6, 2e6},
      {"the limit lifted: fast again within three seconds",
       {{two_megabit, 5, 20, 20}, {fast, 3, 10, 10}},
       10 * one,
       1e12},
      {"a few losses take their share only", {{{1e9, 1 << 20, 20}, 5, 20, 20}}, 10 * four, 1e12},
      {"heavy loss: below what was sent", {{{1e9, 1 << 20, 3}, 5, 20, 20}}, 1e4, four},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim;
    for (const Phase& p : c.phases) {
      sim.link = p.link;
      sim.Run(p.seconds, p.packets, 1200, p.fps);
    }
    const double e = sim.Estimate();
    EXPECT_GE(e, c.at_least);
    EXPECT_LE(e, c.at_most);
  }
}

TEST(SendSideEstimate, AStillScreenChangesNothing) {
  for (const LinkModel link : {LinkModel{}, LinkModel{2e6, 30000}}) {
    SCOPED_TRACE(link.rate_bps);
    Simulation sim;
    sim.link = link;
    sim.Run(5, 10, 1200, 10);
    const double before = sim.Estimate();
    ASSERT_GT(before, 0);
    sim.Run(60, 0, 0, 0);  // nothing to send
    EXPECT_EQ(sim.Estimate(), before);
    sim.Run(10, 2, 300, 2);  // a blinking cursor: frames too small to tell
    EXPECT_EQ(sim.Estimate(), before);
  }
}

TEST(SendSideEstimate, FeedbackThatStopsChangesNothing) {
  // A receiver that stops reporting for a while (busy, or still setting
  // up) tells nothing about the link: neither its silence nor the packets
  // it reports late count as loss. Packets that were lost while it was
  // silent do, once it reports them.
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "lost meanwhile" : "only late");
    Simulation sim;
    sim.Run(5, 20, 1200, 20);
    const double before = sim.Estimate();
    ASSERT_GT(before, 0);
    sim.reports_paused = true;
    sim.link.black_hole = lost;
    sim.Run(3, 20, 1200, 20);
    EXPECT_EQ(sim.Estimate(), before);
    sim.reports_paused = false;
    sim.link.black_hole = false;
    sim.Run(0.3, 20, 1200, 20);
    if (lost) {
      EXPECT_LT(sim.Estimate(), Simulation::Offered(20, 1200, 20));
    } else {
      EXPECT_GE(sim.Estimate(), 0.9 * before);
    }
  }
}

TEST(SendSideEstimate, FeedbackTwiceCountsOnce) {
  Simulation once;
  Simulation twice;
  twice.repeat_feedback = true;
  for (Simulation* sim : {&once, &twice}) {
    sim->link = {2e6, 30000, 7};
    sim->Run(5, 20, 1200, 20);
  }
  EXPECT_GT(once.Estimate(), 0);
  EXPECT_EQ(twice.Estimate(), once.Estimate());
}

TEST(SendSideEstimate, NumbersAndTheReceiversClockWrap) {
  // The same link and video twice: once with room to spare, once with the
  // 16-bit numbers and the receiver's 24-bit reference time wrapping early
  // on. A number or time taken wrongly at the wrap reads as loss or as a
  // slow link, so the estimates differ.
  const std::int64_t wrap_us = (std::int64_t{1} << 24) * 64000;
  Simulation plain(0, 47 * 64000);
  Simulation wrapping(65000, wrap_us - 16 * 64000);
  const struct {
    LinkModel link;
    int packets, fps;
  } phases[] = {{{}, 100, 20}, {{2e6, 30000, 7}, 20, 20}, {{}, 10, 10}};
  int compared = 0;
  for (const auto& phase : phases) {
    plain.link = wrapping.link = phase.link;
    for (int step = 0; step < 12; ++step) {
      plain.Run(0.25, phase.packets, 1200, phase.fps);
      wrapping.Run(0.25, phase.packets, 1200, phase.fps);
      const double e = plain.Estimate();
      ASSERT_EQ(wrapping.Estimate(), e) << "phase " << &phase - phases << " step " << step;
      compared += e > 0;
    }
  }
  EXPECT_GT(compared, 20);
}

}  // namespace
}  // namespace lumora::tunnel::webrtc_stack::detail
