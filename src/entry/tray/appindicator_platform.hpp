#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "entry/tray/tray_platform.hpp"

namespace lumora::entry::tray {

inline constexpr std::string_view kErrNoDisplay = "unable to open the display for the tray";
inline constexpr std::string_view kErrLoopRan = "the tray loop has already run";
inline constexpr std::string_view kIconDirPattern = "lumora-tray-XXXXXX";

// The tray as a status-notifier item with its menu exported over the
// session bus (GTK 3 with AppIndicator), the GTK loop on the thread that
// calls Run. Calls from other threads are queued and carried out on the
// loop's thread in their order; the item states are kept here, so that
// Disabled answers at once. Each icon is written to a file of its own in a
// private directory (mode 0700) that is removed with the platform, because
// the indicator takes icons by name. The desktop shows no tooltip for such
// an item: the tooltip is only kept.
class AppIndicatorPlatform final : public TrayPlatform {
 public:
  // `id` names the item on the bus; the icon directory is made under
  // `iconParent` (empty: the user's runtime directory, else the temporary
  // directory).
  explicit AppIndicatorPlatform(std::string id, std::filesystem::path iconParent = {});
  ~AppIndicatorPlatform() override;
  AppIndicatorPlatform(const AppIndicatorPlatform&) = delete;
  AppIndicatorPlatform& operator=(const AppIndicatorPlatform&) = delete;

  void SetIcon(std::string_view png) override;
  void SetTemplateIcon(std::string_view png) override;
  void SetTitle(std::string_view title) override;
  void SetTooltip(std::string_view tooltip) override;
  ItemId AddMenuItem(std::string_view title, std::string_view tooltip) override;
  void AddSeparator() override;
  ItemId AddSubMenuItem(ItemId parent, std::string_view title, std::string_view tooltip) override;
  void Hide(ItemId item) override;
  void Show(ItemId item) override;
  void Enable(ItemId item) override;
  void Disable(ItemId item) override;
  bool Disabled(ItemId item) const override;
  void SetItemTitle(ItemId item, std::string_view title) override;
  void SetItemTooltip(ItemId item, std::string_view tooltip) override;
  void OnClicked(ItemId item, std::function<void()> handler) override;
  Status Run(std::function<void()> ready) override;
  void Quit() override;

  std::string Tooltip() const;
  // The private directory of the icon files; empty when it could not be
  // made (the icon then stays as it was).
  std::filesystem::path IconDirectory() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::entry::tray
