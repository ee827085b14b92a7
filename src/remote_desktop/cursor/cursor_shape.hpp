#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "mediadevices/frames/cursor.hpp"
#include "mediadevices/frames/image.hpp"

// The pointer shape as the browser takes it: a PNG in a data URL.
namespace lumora::remote_desktop::cursor {

inline constexpr int kMaxCursorShapeSide = 512;
inline constexpr std::size_t kMaxCursorShapePngBytes = 262144;
inline constexpr std::string_view kPngDataURLPrefix = "data:image/png;base64,";

// The PNG of a premultiplied image (stored without premultiplication).
Result<std::string> EncodeCursorPng(const mediadevices::frames::RGBA& image);

// The "remote-desktop-cursor-shape" message of a frame's shape on `screen`;
// none when the frame has no image or shape id, its size is outside 1 to
// 512, its hotspot outside the shape, or its PNG fails or exceeds 262144
// bytes.
std::optional<nlohmann::json> encodeRemoteDesktopCursorShape(
    const mediadevices::frames::video::CursorCaptureFrame& frame, int screen);

}  // namespace lumora::remote_desktop::cursor
