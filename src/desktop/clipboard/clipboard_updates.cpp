#include "desktop/clipboard/clipboard_updates.hpp"

#include <chrono>
#include <utility>

namespace lumora::desktop::clipboard {

bool ClipboardUpdates::Push(std::string text, std::stop_token stop) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [this] { return closed_ || items_.size() < capacity_; });
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(text));
  lock.unlock();
  changed_.notify_all();
  return true;
}

std::optional<std::string> ClipboardUpdates::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [this] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  std::string text = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return text;
}

std::optional<std::string> ClipboardUpdates::Pop(std::stop_token stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, stop, timeout, [this] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  std::string text = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return text;
}

void ClipboardUpdates::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool ClipboardUpdates::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace lumora::desktop::clipboard
