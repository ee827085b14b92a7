#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// What the tray needs of the desktop: a status icon with a menu, and a way
// to open an address in the user's browser.
namespace lumora::entry::tray {

// An item of the tray menu, as the platform hands it out. Never 0.
using ItemId = int;

// The desktop's status icon and its menu.
//
// Threads: Run holds the thread that calls it (the process's main thread,
// which the desktop toolkit requires) until Quit. Every other call may be
// made from any thread, also while the loop runs; the menu changes reach
// the desktop in the order they were made. Click handlers run on the
// loop's thread and must not block.
class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;

  // The icon from PNG bytes; a template icon is one the desktop may tint.
  virtual void SetIcon(std::string_view png) = 0;
  virtual void SetTemplateIcon(std::string_view png) = 0;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void SetTooltip(std::string_view tooltip) = 0;

  // A new item at the end of the menu, enabled and shown.
  virtual ItemId AddMenuItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void AddSeparator() = 0;
  // A new item at the end of `parent`'s sub-menu.
  virtual ItemId AddSubMenuItem(ItemId parent, std::string_view title, std::string_view tooltip) = 0;

  virtual void Hide(ItemId item) = 0;
  virtual void Show(ItemId item) = 0;
  virtual void Enable(ItemId item) = 0;
  virtual void Disable(ItemId item) = 0;
  virtual bool Disabled(ItemId item) const = 0;
  virtual void SetItemTitle(ItemId item, std::string_view title) = 0;
  virtual void SetItemTooltip(ItemId item, std::string_view tooltip) = 0;
  // Called on the loop's thread whenever the user picks the item; one
  // handler per item, a later one replaces it.
  virtual void OnClicked(ItemId item, std::function<void()> handler) = 0;

  // Runs the loop on the calling thread. `ready` is called once on the
  // loop's thread when the icon can be built, and must return at once.
  // Returns after Quit, or at once with the reason the desktop cannot be
  // reached.
  virtual Status Run(std::function<void()> ready) = 0;
  // Makes Run return; a Quit before Run makes Run return right after ready.
  virtual void Quit() = 0;
};

// Opens an address in the desktop's default browser.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status Open(std::string_view url) = 0;
};

}  // namespace lumora::entry::tray
