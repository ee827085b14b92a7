#include "testing/fake_tray/fake_tray.hpp"

namespace lumora::testing::fake_tray {

Item* FakeTrayPlatform::Lookup(ItemId id) {
  for (Item& item : top_) {
    if (item.id == id && !item.separator) return &item;
  }
  auto it = subItems_.find(id);
  return it == subItems_.end() ? nullptr : &it->second;
}

const Item* FakeTrayPlatform::Lookup(ItemId id) const {
  return const_cast<FakeTrayPlatform*>(this)->Lookup(id);
}

void FakeTrayPlatform::SetIcon(std::string_view png) {
  std::lock_guard lock(mu_);
  icons_.push_back(Icon{std::string(png), false});
}

void FakeTrayPlatform::SetTemplateIcon(std::string_view png) {
  std::lock_guard lock(mu_);
  icons_.push_back(Icon{std::string(png), true});
}

void FakeTrayPlatform::SetTitle(std::string_view title) {
  std::lock_guard lock(mu_);
  title_ = std::string(title);
}

void FakeTrayPlatform::SetTooltip(std::string_view tooltip) {
  std::lock_guard lock(mu_);
  tooltip_ = std::string(tooltip);
}

ItemId FakeTrayPlatform::AddMenuItem(std::string_view title, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  Item item;
  item.id = next_++;
  item.title = std::string(title);
  item.tooltip = std::string(tooltip);
  top_.push_back(item);
  return item.id;
}

void FakeTrayPlatform::AddSeparator() {
  std::lock_guard lock(mu_);
  Item separator;
  separator.separator = true;
  top_.push_back(separator);
}

ItemId FakeTrayPlatform::AddSubMenuItem(ItemId parent, std::string_view title, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  Item item;
  item.id = next_++;
  item.title = std::string(title);
  item.tooltip = std::string(tooltip);
  if (Item* p = Lookup(parent)) p->children.push_back(item.id);
  subItems_.emplace(item.id, item);
  return item.id;
}

void FakeTrayPlatform::Hide(ItemId id) {
  std::lock_guard lock(mu_);
  if (Item* item = Lookup(id)) item->hidden = true;
}

void FakeTrayPlatform::Show(ItemId id) {
  std::lock_guard lock(mu_);
  if (Item* item = Lookup(id)) item->hidden = false;
}

void FakeTrayPlatform::Enable(ItemId id) {
  std::lock_guard lock(mu_);
  if (Item* item = Lookup(id)) item->disabled = false;
}

void FakeTrayPlatform::Disable(ItemId id) {
  std::lock_guard lock(mu_);
  if (Item* item = Lookup(id)) item->disabled = true;
}

bool FakeTrayPlatform::Disabled(ItemId id) const {
  std::lock_guard lock(mu_);
  const Item* item = Lookup(id);
  return item != nullptr && item->disabled;
}

void FakeTrayPlatform::SetItemTitle(ItemId id, std::string_view title) {
  std::lock_guard lock(mu_);
  titleHistory_[id].emplace_back(title);
  if (Item* item = Lookup(id)) item->title = std::string(title);
}

void FakeTrayPlatform::SetItemTooltip(ItemId id, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  if (Item* item = Lookup(id)) item->tooltip = std::string(tooltip);
}

void FakeTrayPlatform::OnClicked(ItemId id, std::function<void()> handler) {
  std::lock_guard lock(mu_);
  handlers_[id] = std::move(handler);
}

Status FakeTrayPlatform::Run(std::function<void()> ready) {
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  ready();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return quit_; });
  running_ = false;
  return Ok();
}

void FakeTrayPlatform::Quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

std::vector<Item> FakeTrayPlatform::TopLevel() const {
  std::lock_guard lock(mu_);
  return top_;
}

std::optional<Item> FakeTrayPlatform::Get(ItemId id) const {
  std::lock_guard lock(mu_);
  const Item* item = Lookup(id);
  if (item == nullptr) return std::nullopt;
  return *item;
}

std::optional<Item> FakeTrayPlatform::Find(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  for (const Item& item : top_) {
    if (!item.separator && std::string_view(item.title).starts_with(prefix)) return item;
  }
  return std::nullopt;
}

std::vector<Item> FakeTrayPlatform::Children(ItemId parent) const {
  std::lock_guard lock(mu_);
  std::vector<Item> out;
  if (const Item* p = Lookup(parent)) {
    for (ItemId id : p->children) out.push_back(subItems_.at(id));
  }
  return out;
}

std::vector<std::string> FakeTrayPlatform::VisibleTitles() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Item& item : top_) {
    if (item.separator) {
      out.emplace_back("-");
    } else if (!item.hidden) {
      out.push_back(item.title);
    }
  }
  return out;
}

bool FakeTrayPlatform::Click(ItemId id) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  handler();
  return true;
}

std::string FakeTrayPlatform::Title() const {
  std::lock_guard lock(mu_);
  return title_;
}

std::string FakeTrayPlatform::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

Icon FakeTrayPlatform::CurrentIcon() const {
  std::lock_guard lock(mu_);
  return icons_.empty() ? Icon{} : icons_.back();
}

std::vector<Icon> FakeTrayPlatform::Icons() const {
  std::lock_guard lock(mu_);
  return icons_;
}

int FakeTrayPlatform::TitleSets(ItemId id) const {
  std::lock_guard lock(mu_);
  auto it = titleHistory_.find(id);
  return it == titleHistory_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<std::string> FakeTrayPlatform::TitleHistory(ItemId id) const {
  std::lock_guard lock(mu_);
  auto it = titleHistory_.find(id);
  return it == titleHistory_.end() ? std::vector<std::string>{} : it->second;
}

bool FakeTrayPlatform::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

Status RecordingOpener::Open(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(url);
  if (!error_.empty()) return Fail(error_);
  return Ok();
}

std::vector<std::string> RecordingOpener::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace lumora::testing::fake_tray
