#include "remote_desktop/cursor/cursor_sampler.hpp"

#include <cstdlib>
#include <memory>

#include "desktop/x11_pointer/cursor.hpp"
#include "foundation/text/text.hpp"

namespace lumora::remote_desktop::cursor {

screens::CursorSampler newRemoteDesktopCursorSampler(const screens::Rectangle& bounds,
                                                     const screens::CursorSamplerFactory& wayland) {
  if (wayland) {
    if (screens::CursorSampler s = wayland(bounds)) return s;
  }
  if (bounds.Empty()) return {};
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && foundation::text::ToLower(foundation::text::TrimSpace(session)) == "wayland")
    return {};
  // One pointer snapshot for this sampler; a sampler is called by one task
  // at a time.
  auto pointer = std::make_shared<desktop::x11_pointer::Cursor>();
  return [pointer, bounds]() -> Result<mediadevices::frames::video::CursorCaptureFrame> {
    LUMORA_TRY(pointer->UpdateCursor());
    auto [id, image] = pointer->Snapshot();
    mediadevices::frames::video::CursorCaptureFrame f;
    f.Mode = std::string(mediadevices::frames::video::kCursorCaptureModeNative);
    f.Visible = pointer->Visible;
    f.X = pointer->X - bounds.Min.X;
    f.Y = pointer->Y - bounds.Min.Y;
    f.Width = pointer->Width;
    f.Height = pointer->Height;
    f.HotspotX = pointer->HotspotX;
    f.HotspotY = pointer->HotspotY;
    f.ShapeID = std::move(id);
    f.Image = std::move(image);
    return f;
  };
}

}  // namespace lumora::remote_desktop::cursor
