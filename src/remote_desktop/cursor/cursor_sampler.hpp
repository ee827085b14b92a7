#pragma once

#include "remote_desktop/screens/remote_desktop_screens.hpp"

// The pointer samplers of a screen.
namespace lumora::remote_desktop::cursor {

// The sampler of the desktop rectangle `bounds`: `wayland`'s when it gives
// one; otherwise none for empty bounds or a Wayland session; otherwise the
// X11 pointer, in pixels of the rectangle.
screens::CursorSampler newRemoteDesktopCursorSampler(const screens::Rectangle& bounds,
                                                     const screens::CursorSamplerFactory& wayland = {});

}  // namespace lumora::remote_desktop::cursor
