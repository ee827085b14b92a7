#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry/tray/tray_platform.hpp"

// Test-only: a tray platform that keeps the menu as a tree of records and
// lets the test click its items, and a URL opener that records addresses.
namespace lumora::testing::fake_tray {

using entry::tray::ItemId;

// One entry of the menu as the fake holds it; a separator has id 0.
struct Item {
  ItemId id = 0;
  bool separator = false;
  std::string title;
  std::string tooltip;
  bool hidden = false;
  bool disabled = false;
  std::vector<ItemId> children;
};

// The icon as last set.
struct Icon {
  std::string png;
  bool templateIcon = false;
};

class FakeTrayPlatform final : public entry::tray::TrayPlatform {
 public:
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
  // Calls `ready` on this thread, then waits for Quit.
  Status Run(std::function<void()> ready) override;
  void Quit() override;

  // The top-level entries in order (separators as items with id 0).
  std::vector<Item> TopLevel() const;
  // The item with that id; nothing when there is none.
  std::optional<Item> Get(ItemId id) const;
  // The first top-level item whose title starts with `prefix`.
  std::optional<Item> Find(std::string_view prefix) const;
  // The children of an item, in order.
  std::vector<Item> Children(ItemId parent) const;
  // "title" lines of the visible top-level entries, "-" for a separator.
  std::vector<std::string> VisibleTitles() const;
  // Calls the item's click handler as the loop would; false when it has
  // none.
  bool Click(ItemId item);

  std::string Title() const;
  std::string Tooltip() const;
  Icon CurrentIcon() const;
  // Every icon set, in order.
  std::vector<Icon> Icons() const;
  // Counts of SetItemTitle calls for an item (to see that unchanged texts
  // are not set again).
  int TitleSets(ItemId item) const;
  // Every title set for an item, in order (also the short-lived ones).
  std::vector<std::string> TitleHistory(ItemId item) const;
  bool Running() const;

 private:
  Item* Lookup(ItemId id);
  const Item* Lookup(ItemId id) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  ItemId next_ = 1;
  std::vector<Item> top_;            // entries in order (id 0: separator)
  std::map<ItemId, Item> subItems_;  // children by id
  std::map<ItemId, std::function<void()>> handlers_;
  std::map<ItemId, std::vector<std::string>> titleHistory_;
  std::vector<Icon> icons_;
  std::string title_;
  std::string tooltip_;
  bool quit_ = false;
  bool running_ = false;
};

class RecordingOpener final : public entry::tray::UrlOpener {
 public:
  // With an error set, Open records the address and fails with it.
  explicit RecordingOpener(std::string error = {}) : error_(std::move(error)) {}
  Status Open(std::string_view url) override;
  std::vector<std::string> Opened() const;

 private:
  const std::string error_;
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

}  // namespace lumora::testing::fake_tray
