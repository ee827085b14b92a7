// The remote-desktop control messages as they arrive from the browser: the
// control envelope, whose "message" then goes through every decoder of the
// remote desktop's own messages, whatever the envelope's type says (so
// that each input reaches all of them): the index of a "screen" message
// and the switch to that screen, the mode of a "remote-desktop-quality"
// message on a started session's quality controller, and the start
// options' choice of the initial screen.
//
// Properties: no crash, no exception out of a decoder; a screen index is a
// whole number in 0...2147483647 equal to the message; a switch succeeds
// only to a listed screen and leaves a listed screen current (the old one
// when the new one cannot be shown); the quality mode stays one of the
// known modes with its level in range; the initial screen is a listed one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "mediadevices/codec/codec.hpp"
#include "remote_desktop/quality/monitor_timer.hpp"
#include "remote_desktop/quality/profile.hpp"
#include "remote_desktop/quality/quality_controller.hpp"
#include "remote_desktop/screens/remote_desktop_screens.hpp"
#include "remote_desktop/session/screen_index.hpp"
#include "tunnel/tunnel_connection/envelope.hpp"

namespace {

namespace md = lumora::mediadevices;
namespace quality = lumora::remote_desktop::quality;
namespace screens = lumora::remote_desktop::screens;
using json = nlohmann::json;

md::MediaDeviceInfo Screen(std::string id, int x, int width, int height) {
  return {id, md::track::MediaDeviceType::VideoInput, id, "screen",
          md::frames::Rect(x, 0, x + width, height)};
}

// Two screens side by side and the all-displays entry over both.
const std::vector<md::MediaDeviceInfo>& Devices() {
  static const std::vector<md::MediaDeviceInfo> devices = {
      Screen("left", 0, 1920, 1080), Screen("right", 1920, 1280, 1024),
      Screen(std::string(screens::kAllDisplaysDeviceID), 0, 3200, 1080)};
  return devices;
}

// Shows a screen, failing the first stream it is asked for when told to.
class SwitchHost final : public screens::ScreenSwitchHost {
 public:
  explicit SwitchHost(bool fail_first) : fail_first_(fail_first) {}
  void disableRemoteDesktopScreenStream(int index) override {
    LUMORA_FUZZ_CHECK(index >= 0 && index < static_cast<int>(Devices().size()));
  }
  lumora::Status enableCurrentRemoteDesktopStream() override {
    if (fail_first_) {
      fail_first_ = false;
      return lumora::Fail("capture busy");
    }
    return lumora::Ok();
  }
  void resetRemoteDesktopAnnotations() override {}
  void invalidateRemoteDesktopCursorCapture() override {}

 private:
  bool fail_first_;
};

// A started remote desktop on screen 0 with a connected peer.
class QualityHost final : public quality::QualityHost {
 public:
  bool RemoteDesktopActive() override { return true; }
  int CurrentScreenIndex() override { return 0; }
  quality::Size CurrentScreenSize() override { return {1920, 1080}; }
  lumora::Status UpdateRemoteDesktopStreamQuality() override { return lumora::Ok(); }
  bool HasPeer() override { return true; }
  bool PeerConnected() override { return true; }
  std::optional<quality::StatsReport> GetStats() override { return std::nullopt; }
  bool PeerHasCodecSelector() override { return selector_ != nullptr; }
  void SetPeerCodecSelector(std::shared_ptr<md::codec::CodecSelector> selector) override {
    selector_ = std::move(selector);
  }
  void SendQualityActive(const quality::QualityActiveReport&) override {}

 private:
  std::shared_ptr<md::codec::CodecSelector> selector_;
};

class NoEncoder final : public md::codec::VideoEncoderBuilder {
 public:
  lumora::Result<std::shared_ptr<md::codec::ReadCloser>> BuildVideoEncoder(
      std::shared_ptr<md::frames::video::Reader>, const md::prop::Media&) override {
    return lumora::Fail("no encoder while fuzzing");
  }
  md::codec::RTPCodec RTPCodec() override { return {}; }
};

// The quality monitor's timer, which never fires: the input reaches the
// controller through its message handler only.
class NoTimer final : public quality::MonitorTimer {
 public:
  void WaitUntil(lumora::foundation::clock::SteadyTime, std::function<void()>) override {}
  void Cancel() override {}
};

// A pool that takes no work (the monitor's ticks are all the controller
// would give it).
class NoPool final : public lumora::foundation::io_threads::BlockingPool {
 public:
  bool Post(std::function<void()>) override { return false; }
};

void ScreenIndex(const json& message, bool fail_switch) {
  const std::optional<int> index = lumora::remote_desktop::session::remoteDesktopScreenIndex(message);
  if (!index) return;
  LUMORA_FUZZ_CHECK(*index >= 0);
  LUMORA_FUZZ_CHECK(message.is_number() && message.get<double>() == static_cast<double>(*index));

  screens::RemoteDesktopScreens list(
      {.wayland = nullptr,
       .fallback = [] { return lumora::Result<std::vector<md::MediaDeviceInfo>>(Devices()); },
       .clock = nullptr,
       .enumerate = [] { return Devices(); }});
  list.setRemoteDesktopDevices(Devices());
  list.setRemoteDesktopCurrentIndex(0);
  SwitchHost host(fail_switch);
  const bool listed = *index < static_cast<int>(Devices().size());
  const bool switched = list.switchRemoteDesktopScreen(*index, host);
  const screens::ScreenSnapshot after = list.Snapshot();
  LUMORA_FUZZ_CHECK(after.CurrentValid());
  LUMORA_FUZZ_CHECK(switched <= listed);
  LUMORA_FUZZ_CHECK(after.current == (switched ? *index : 0));
  LUMORA_FUZZ_CHECK(after.currentDevice.DeviceID == Devices()[after.current].DeviceID);
}

void QualityMode(const json& message) {
  QualityHost host;
  NoPool pool;
  quality::QualityController controller(
      host, [](const quality::H264EncoderParams&) { return std::make_shared<NoEncoder>(); },
      std::make_unique<NoTimer>(), pool, lumora::foundation::clock::SystemClock());
  controller.StartSession();
  controller.handleRemoteDesktopQualityMessage(message);
  const quality::QualityState state = controller.State();
  const std::string& mode = state.remoteDesktopQualityMode;
  LUMORA_FUZZ_CHECK(mode == quality::kQualityModeAuto || quality::QualityLevelOfMode(mode).has_value());
  if (const auto level = quality::QualityLevelOfMode(mode))
    LUMORA_FUZZ_CHECK(state.remoteDesktopQualityLevel == *level);
  LUMORA_FUZZ_CHECK(state.remoteDesktopQualityLevel >= quality::kMinQualityLevel &&
                    state.remoteDesktopQualityLevel <= quality::kMaxQualityLevel);
  if (message.is_string()) {
    const std::string& text = message.get_ref<const std::string&>();
    if (text == quality::kQualityModeHigh || text == quality::kQualityModeMedium ||
        text == quality::kQualityModeLow)
      LUMORA_FUZZ_CHECK(mode == text);
  }
}

void InitialScreen(const json& options) {
  // The pointer is on the right-hand screen.
  const screens::CursorSamplerFactory sampler =
      [](const md::frames::Rectangle& bounds) -> screens::CursorSampler {
    return [bounds]() -> lumora::Result<md::frames::video::CursorCaptureFrame> {
      md::frames::video::CursorCaptureFrame frame;
      frame.Mode = md::frames::video::kCursorCaptureModeNative;
      frame.Visible = true;
      frame.X = bounds.Min.X == 1920 ? 10 : -1;
      frame.Y = 10;
      return frame;
    };
  };
  const int index = screens::initialRemoteDesktopScreen(Devices(), options, sampler);
  LUMORA_FUZZ_CHECK(index == 0 || index == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumora::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = lumora::tunnel::tunnel_connection::ParseData(lumora::fuzz::AsText(data, size));
  if (!envelope) return 0;
  const json& message = envelope->message;
  ScreenIndex(message, size % 2 == 1);
  QualityMode(message);
  InitialScreen(message);
  return 0;
}
