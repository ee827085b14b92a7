#include "nightwarden/service/detail/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "foundation/utils/paths.hpp"

namespace lumora::nightwarden::service::detail {
namespace {

constexpr std::string_view kErrOverflow = "the watch of {} missed events";
constexpr std::string_view kErrWatchGone = "the watch of {} has ended";
constexpr std::string_view kErrNotOpen = "the watcher is not open";

// What counts as a save of the watched name.
constexpr std::uint32_t kChangeMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;

}  // namespace

Status Watch::Open() {
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return Error::FromErrno("inotify", errno);
  inotify_.Reset(in);
  const int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) {
    const int err = errno;
    inotify_.Reset();
    return Error::FromErrno("eventfd", err);
  }
  wake_.Reset(ev);
  return Ok();
}

Status Watch::Monitor(const std::string& fileName) {
  if (!inotify_.valid()) return Fail(std::string(kErrNotOpen));
  dir_ = foundation::utils::DirName(fileName);
  name_ = foundation::utils::BaseName(fileName);
  if (::inotify_add_watch(inotify_.get(), dir_.c_str(), kChangeMask | IN_ONLYDIR) < 0) {
    return Error::FromErrno(dir_, errno);
  }
  return Ok();
}

Status Watch::Subscribe(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : signals) sigaddset(&set, s);
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return Error::FromErrno("signalfd", errno);
  signals_.Reset(fd);
  return Ok();
}

void Watch::Wake() {
  if (!wake_.valid()) return;
  const std::uint64_t one = 1;
  // A full counter already wakes the watch; nothing else can go wrong.
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void Watch::Close() {
  inotify_.Reset();
  signals_.Reset();
}

void Watch::ReadChanges() {
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      Event e{Event::Kind::kError, 0,
              n < 0 ? Error::FromErrno("read watcher", errno) : Error("read watcher: end of file"), true};
      pending_.push_back(std::move(e));
      break;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event header;
      std::memcpy(&header, buf + at, sizeof header);
      const char* name = buf + at + sizeof(inotify_event);
      const std::size_t room = static_cast<std::size_t>(n) - at - sizeof(inotify_event);
      const std::size_t len = std::min<std::size_t>(header.len, room);
      at += sizeof(inotify_event) + header.len;
      if ((header.mask & IN_Q_OVERFLOW) != 0) {
        pending_.push_back({Event::Kind::kError, 0, Error(fmt::format(kErrOverflow, dir_)), false});
        continue;
      }
      if ((header.mask & IN_IGNORED) != 0) {
        pending_.push_back({Event::Kind::kError, 0, Error(fmt::format(kErrWatchGone, dir_)), false});
        continue;
      }
      if ((header.mask & kChangeMask) == 0 || len == 0) continue;
      if (std::string_view(name, ::strnlen(name, len)) == name_) changed = true;
    }
  }
  if (changed) pending_.push_front({Event::Kind::kChange, 0, {}, false});
}

Watch::Event Watch::Next() {
  for (;;) {
    if (!pending_.empty()) {
      Event e = std::move(pending_.front());
      pending_.pop_front();
      return e;
    }
    if (!inotify_.valid()) return {Event::Kind::kError, 0, Error(std::string(kErrNotOpen)), true};
    pollfd fds[3] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    const nfds_t count = signals_.valid() ? 3 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return {Event::Kind::kError, 0, Error::FromErrno("poll", errno), true};
    }
    for (nfds_t i = 0; i < count; ++i) {
      if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
        return {Event::Kind::kError, 0, Error(fmt::format("poll: descriptor {} failed", fds[i].fd)), true};
      }
    }
    // The file's events first: those that do not count are read (and
    // dropped) before a wake-up that came after them is taken.
    if ((fds[0].revents & POLLIN) != 0) {
      ReadChanges();
      if (!pending_.empty()) continue;
    }
    if (count == 3 && (fds[2].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      const ssize_t n = ::read(signals_.get(), &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info))
        return {Event::Kind::kSignal, static_cast<int>(info.ssi_signo), {}, false};
    }
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t value = 0;
      [[maybe_unused]] const auto got = ::read(wake_.get(), &value, sizeof value);
      return {Event::Kind::kWoken, 0, {}, false};
    }
  }
}

}  // namespace lumora::nightwarden::service::detail
