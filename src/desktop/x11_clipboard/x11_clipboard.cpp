#include "desktop/x11_clipboard/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// Xlib's Status macro would hide ours.
#undef Status

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/x11_geometry/x_error.hpp"
#include "foundation/io_threads/thread_joiner.hpp"

namespace lumora::desktop::x11_clipboard {
namespace {

namespace geometry = desktop::x11_geometry;
using Clock = std::chrono::steady_clock;

// How often a wait looks at its stop token.
constexpr std::chrono::milliseconds kStopSlice{100};
// The largest piece of a text put into one property: a large text goes in
// increments of this size (smaller when the server takes smaller requests).
constexpr std::size_t kChunkBytes = 262144;
// The property a read asks the owner to fill, and the one whose change
// tells a writer the server's time.
constexpr const char* kReadProperty = "LUMORA_CLIPBOARD";
constexpr const char* kTimeProperty = "LUMORA_CLIPBOARD_TIME";

struct Atoms {
  Atom clipboard = 0;
  Atom utf8 = 0;
  Atom incr = 0;
  Atom targets = 0;
  Atom timestamp = 0;
  Atom read_property = 0;
  Atom time_property = 0;
};

Atoms InternAtoms(Display* d) {
  std::array<char*, 7> names = {const_cast<char*>("CLIPBOARD"),  const_cast<char*>("UTF8_STRING"),
                                const_cast<char*>("INCR"),       const_cast<char*>("TARGETS"),
                                const_cast<char*>("TIMESTAMP"),  const_cast<char*>(kReadProperty),
                                const_cast<char*>(kTimeProperty)};
  std::array<Atom, 7> atoms{};
  XInternAtoms(d, names.data(), static_cast<int>(names.size()), False, atoms.data());
  return {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6]};
}

// An unmapped window of our own that hears about its property changes.
Window MakeWindow(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  return w;
}

Error Canceled() { return Error::FromErrno(ECANCELED); }

// A property of a text type: what we asked for, or one of the older text
// types and the plain-text media types (an owner may answer with its own
// type, such as an image's, whatever it was asked for).
bool IsTextType(Display* d, Atom type, const Atoms& atoms) {
  if (type == atoms.utf8 || type == XA_STRING) return true;
  char* name = XGetAtomName(d, type);
  if (name == nullptr) return false;
  const std::string_view n(name);
  const bool text = n == "TEXT" || n == "C_STRING" || n == "COMPOUND_TEXT" || n == "text/plain" ||
                    n.starts_with("text/plain;");
  XFree(name);
  return text;
}

// One property as it was read: its type and format and, for format 8,
// its bytes; `too_large` when they are more than the limit.
struct Property {
  Atom type = 0;
  int format = 0;
  std::string bytes;
  bool too_large = false;
};

// Reads the property of our window and deletes it (which, in a transfer in
// increments, asks the owner for the next piece).
Property TakeProperty(Display* d, Window w, Atom property) {
  Property out;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const long longs = static_cast<long>(kX11ClipboardLimit / 4 + 1);
  if (XGetWindowProperty(d, w, property, 0, longs, False, AnyPropertyType, &out.type, &out.format, &items,
                         &after, &data) == Success) {
    if (out.format == 8) {
      if (after > 0 || items > kX11ClipboardLimit) {
        out.too_large = true;
      } else if (data != nullptr) {
        out.bytes.assign(reinterpret_cast<const char*>(data), items);
      }
    }
  }
  if (data != nullptr) XFree(data);
  XDeleteProperty(d, w, property);
  XFlush(d);
  return out;
}

// Waits for the first event that `match` takes, reading and dropping the
// others; fails at the deadline, when `stop` or `closing` is stopped, or
// when the connection is lost.
Status WaitEvent(Display* d, XEvent& out, const std::function<bool(const XEvent&)>& match,
                 Clock::time_point deadline, std::stop_token stop, std::stop_token closing) {
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, &out);
      if (match(out)) return Ok();
    }
    if (geometry::DisplayLost(d)) return Fail(std::string(geometry::kErrDisplayLost));
    if (stop.stop_requested() || closing.stop_requested()) return Canceled();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(std::string(kErrTransferTimedOut));
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStopSlice).count()));
    if (n < 0 && errno != EINTR) return Error::FromErrno(errno);
  }
}

// ---- the writer ----

// One write waiting for the serving loop.
struct WriteRequest {
  std::string text;
  bool done = false;       // guarded by Owner::mu
  bool abandoned = false;  // guarded by Owner::mu
  Status result;           // guarded by Owner::mu
};

// A client pasting a large text, served piece by piece.
struct Transfer {
  Window requestor = 0;
  Atom property = 0;
  std::shared_ptr<const std::string> text;
  std::size_t offset = 0;
  Clock::time_point deadline;
};

// One period of holding the selection: a connection, its window and the
// loop serving it.
struct Owner {
  Display* display = nullptr;
  Window window = 0;
  Atoms atoms;
  int wake = -1;
  std::size_t chunk = kChunkBytes;
  // Set for the whole clipboard when the server went away.
  std::shared_ptr<std::atomic<bool>> lost;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<WriteRequest>> requests;  // guarded by mu
  bool stop = false;                                   // guarded by mu
  bool ended = false;                                  // guarded by mu: takes no more requests
  bool finished = false;                               // guarded by mu: the loop has let go

  // The loop's own.
  std::shared_ptr<const std::string> text;
  Time acquired = CurrentTime;
  bool owning = false;
  std::vector<Transfer> transfers;

  ~Owner() {
    if (display != nullptr) geometry::CloseDisplay(display);
    if (wake >= 0) ::close(wake);
  }

  void Wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

Result<std::shared_ptr<Owner>> OpenOwner(const std::string& display_name,
                                         std::shared_ptr<std::atomic<bool>> lost) {
  auto o = std::make_shared<Owner>();
  o->lost = std::move(lost);
  o->display = geometry::OpenDisplay(display_name.c_str());
  if (o->display == nullptr) return Fail(std::string(kErrNoDisplay) + " " + display_name);
  o->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (o->wake < 0) return Error::FromErrno("eventfd", errno);
  o->atoms = InternAtoms(o->display);
  o->window = MakeWindow(o->display);
  // A property change request carries its header besides the data.
  long max_request = XExtendedMaxRequestSize(o->display);
  if (max_request == 0) max_request = XMaxRequestSize(o->display);
  const std::size_t request_bytes = static_cast<std::size_t>(max_request) * 4;
  if (request_bytes > 1024) o->chunk = std::min(kChunkBytes, request_bytes - 1024);
  return o;
}

Bool IsTimeProperty(Display*, XEvent* ev, XPointer arg) {
  const auto* o = reinterpret_cast<const Owner*>(arg);
  return ev->type == PropertyNotify && ev->xproperty.window == o->window &&
                 ev->xproperty.atom == o->atoms.time_property
             ? True
             : False;
}

// The server's time now: the time of a change of our own property.
Time ServerTime(Owner& o) {
  XChangeProperty(o.display, o.window, o.atoms.time_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XSync(o.display, False);
  XEvent ev;
  if (XCheckIfEvent(o.display, &ev, IsTimeProperty, reinterpret_cast<XPointer>(&o)) == True)
    return ev.xproperty.time;
  return CurrentTime;
}

Status Acquire(Owner& o, const std::string& text) {
  geometry::ErrorTrap trap(o.display);
  const Time now = ServerTime(o);
  XSetSelectionOwner(o.display, o.atoms.clipboard, o.window, now);
  const Window owner = XGetSelectionOwner(o.display, o.atoms.clipboard);
  LUMORA_TRY(trap.Check());
  if (owner != o.window) return Fail(std::string(kErrOwnershipRefused));
  o.text = std::make_shared<const std::string>(text);
  o.acquired = now;
  o.owning = true;
  return Ok();
}

void StopWatching(Owner& o, Window requestor) {
  const bool others = std::any_of(o.transfers.begin(), o.transfers.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
  if (!others) XSelectInput(o.display, requestor, NoEventMask);
}

void Serve(Owner& o, const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = o.display;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  reply.property = None;
  // Clients of the oldest conventions name no property.
  const Atom property = req.property == None ? req.target : req.property;
  const bool current = req.time == CurrentTime || req.time >= o.acquired;
  bool incremental = false;
  geometry::ErrorTrap trap(o.display);
  if (o.owning && o.text && req.selection == o.atoms.clipboard && current) {
    const Atoms& a = o.atoms;
    if (req.target == a.targets) {
      const Atom list[] = {a.targets, a.timestamp, a.utf8};
      XChangeProperty(o.display, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 3);
      reply.property = property;
    } else if (req.target == a.timestamp) {
      const long time = static_cast<long>(o.acquired);
      XChangeProperty(o.display, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      reply.property = property;
    } else if (req.target == a.utf8) {
      const std::string& text = *o.text;
      if (text.size() <= o.chunk) {
        XChangeProperty(o.display, req.requestor, property, a.utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        reply.property = property;
      } else if (o.transfers.size() < kX11ClipboardIncrementalTransfers) {
        // The client deletes the property to ask for each next piece.
        XSelectInput(o.display, req.requestor, PropertyChangeMask);
        const long size = static_cast<long>(text.size());
        XChangeProperty(o.display, req.requestor, property, a.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        o.transfers.push_back({req.requestor, property, o.text, 0, Clock::now() + kX11ClipboardTimeout});
        reply.property = property;
        incremental = true;
      }
    }
  }
  XSendEvent(o.display, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  if (!trap.Check() && incremental) {
    // The client went away meanwhile.
    std::erase_if(o.transfers,
                  [&](const Transfer& t) { return t.requestor == req.requestor && t.property == property; });
    StopWatching(o, req.requestor);
  }
}

// The client took the last piece away: the next one, or the empty piece
// that ends the transfer.
void Continue(Owner& o, const XPropertyEvent& ev) {
  auto it = std::find_if(o.transfers.begin(), o.transfers.end(), [&](const Transfer& t) {
    return t.requestor == ev.window && t.property == ev.atom;
  });
  if (it == o.transfers.end()) return;
  geometry::ErrorTrap trap(o.display);
  const std::size_t left = it->text->size() - it->offset;
  const std::size_t n = std::min(left, o.chunk);
  XChangeProperty(o.display, it->requestor, it->property, o.atoms.utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->text->data() + it->offset), static_cast<int>(n));
  it->offset += n;
  it->deadline = Clock::now() + kX11ClipboardTimeout;
  const Window requestor = it->requestor;
  if (n == 0 || !trap.Check()) {
    o.transfers.erase(it);
    StopWatching(o, requestor);
  }
  XFlush(o.display);
}

void Handle(Owner& o, XEvent& ev) {
  switch (ev.type) {
    case SelectionClear:
      // A clear from before our latest taking is old news.
      if (ev.xselectionclear.window == o.window && ev.xselectionclear.selection == o.atoms.clipboard &&
          (ev.xselectionclear.time == CurrentTime || ev.xselectionclear.time >= o.acquired)) {
        o.owning = false;
        o.text.reset();
      }
      break;
    case SelectionRequest:
      Serve(o, ev.xselectionrequest);
      break;
    case PropertyNotify:
      if (ev.xproperty.state == PropertyDelete) Continue(o, ev.xproperty);
      break;
    default:
      break;
  }
}

void Expire(Owner& o) {
  const auto now = Clock::now();
  std::vector<Window> gone;
  std::erase_if(o.transfers, [&](const Transfer& t) {
    if (t.deadline > now) return false;
    gone.push_back(t.requestor);
    return true;
  });
  if (gone.empty()) return;
  geometry::ErrorTrap trap(o.display);
  for (Window w : gone) StopWatching(o, w);
  (void)trap.Check();
}

void Complete(Owner& o, const std::shared_ptr<WriteRequest>& r, Status result) {
  {
    std::lock_guard lock(o.mu);
    r->result = std::move(result);
    r->done = true;
  }
  o.cv.notify_all();
}

// Serves the selection until another client takes it (and the transfers in
// progress are over), the server goes away or the clipboard closes.
void RunOwner(const std::shared_ptr<Owner>& owner) {
  Owner& o = *owner;
  std::deque<std::shared_ptr<WriteRequest>> left;
  for (;;) {
    std::deque<std::shared_ptr<WriteRequest>> todo;
    {
      std::lock_guard lock(o.mu);
      todo.swap(o.requests);
    }
    for (const auto& r : todo) {
      {
        std::lock_guard lock(o.mu);
        if (r->abandoned) continue;
      }
      Complete(o, r, Acquire(o, r->text));
    }
    while (!geometry::DisplayLost(o.display) && XPending(o.display) > 0) {
      XEvent ev;
      XNextEvent(o.display, &ev);
      Handle(o, ev);
    }
    Expire(o);
    const bool lost = geometry::DisplayLost(o.display);
    // Known before the end is: a write that finds the loop ended sees it.
    if (lost) *o.lost = true;
    {
      std::lock_guard lock(o.mu);
      if (lost || o.stop || (!o.owning && o.transfers.empty() && o.requests.empty())) {
        o.ended = true;
        left.swap(o.requests);
        break;
      }
    }
    int timeout = 1000;
    if (!o.transfers.empty()) {
      auto next = std::min_element(o.transfers.begin(), o.transfers.end(), [](const auto& a, const auto& b) {
                    return a.deadline < b.deadline;
                  })->deadline;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 1000));
    }
    pollfd p[2] = {{ConnectionNumber(o.display), POLLIN, 0}, {o.wake, POLLIN, 0}};
    if (::poll(p, 2, timeout) > 0 && (p[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(o.wake, &count, sizeof count);
    }
  }
  const bool lost = geometry::DisplayLost(o.display);
  for (const auto& r : left) Complete(o, r, Fail(std::string(lost ? geometry::kErrDisplayLost : kErrClosed)));
  geometry::CloseDisplay(o.display);
  o.display = nullptr;
  {
    std::lock_guard lock(o.mu);
    o.finished = true;
  }
  o.cv.notify_all();
}

}  // namespace

struct X11Clipboard::Impl {
  explicit Impl(foundation::io_threads::ThreadJoiner& t) : threads(t) {}
  ~Impl() {
    if (reader != nullptr) geometry::CloseDisplay(reader);
  }

  foundation::io_threads::ThreadJoiner& threads;
  std::string display_name;
  std::stop_source closing;

  std::mutex readMu;
  Display* reader = nullptr;     // guarded by readMu
  bool reader_released = false;  // guarded by readMu
  // The server went away: the clipboard is bound to the one it opened
  // with, not to a later server of the same display name.
  const std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
  Window reader_window = 0;
  Atoms atoms;
  // The server's selection-change events, when it has the XFixes
  // extension: how many the reader has seen, and how many it had seen when
  // a read found the text too large. Guarded by readMu.
  bool fixes = false;
  int fixes_event = 0;
  std::uint64_t changes = 0;
  std::optional<std::uint64_t> too_large_at;

  // Counts a selection change among the reader's events.
  void Note(const XEvent& e) {
    if (fixes && e.type == fixes_event + XFixesSelectionNotify) ++changes;
  }

  std::mutex writeMu;  // one write at a time
  std::mutex ownerMu;
  std::shared_ptr<Owner> owner;  // guarded by ownerMu
  bool closed = false;           // guarded by ownerMu

  Result<std::optional<std::string>> Read(std::stop_token stop);
  // One read's request and transfer, with readMu held.
  Result<std::optional<std::string>> Transfer(Display* d, Window w, geometry::ErrorTrap& trap,
                                              std::stop_token stop);
  Status Write(const std::string& text);
  void Close();
};

Result<std::optional<std::string>> X11Clipboard::Impl::Read(std::stop_token stop) {
  std::lock_guard lock(readMu);
  if (reader == nullptr || closing.stop_requested()) return Fail(std::string(kErrClosed));
  Display* d = reader;
  // Xlib leaves a connection whose server went away locked to the thread
  // that found out, which is this one (reads take turns): released here,
  // another thread can still close it.
  struct ReleaseLost {
    Impl& impl;
    ~ReleaseLost() {
      if (!impl.reader_released && geometry::DisplayLost(impl.reader)) {
        XUnlockDisplay(impl.reader);
        impl.reader_released = true;
        *impl.lost = true;
      }
    }
  } release{*this};
  const Window w = reader_window;
  if (geometry::DisplayLost(d)) return Fail(std::string(geometry::kErrDisplayLost));
  geometry::ErrorTrap trap(d);
  // What an abandoned read left behind goes first.
  XDeleteProperty(d, w, atoms.read_property);
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    Note(ev);
  }
  // A text found too large stays so until the selection changes: it is
  // not taken again each time.
  if (too_large_at && *too_large_at == changes) return Fail(std::string(kErrReadTooLarge));
  too_large_at.reset();
  const std::uint64_t before = changes;
  Result<std::optional<std::string>> read = Transfer(d, w, trap, stop);
  if (fixes && !read && read.error().message() == kErrReadTooLarge) too_large_at = before;
  return read;
}

Result<std::optional<std::string>> X11Clipboard::Impl::Transfer(Display* d, Window w,
                                                                geometry::ErrorTrap& trap,
                                                                std::stop_token stop) {
  const Window owner = XGetSelectionOwner(d, atoms.clipboard);
  LUMORA_TRY(trap.Take());
  if (owner == None) return std::optional<std::string>();

  XConvertSelection(d, atoms.clipboard, atoms.utf8, atoms.read_property, w, CurrentTime);
  XFlush(d);
  XEvent ev;
  LUMORA_TRY(WaitEvent(
      d, ev,
      [&](const XEvent& e) {
        Note(e);
        return e.type == SelectionNotify && e.xselection.requestor == w &&
               e.xselection.selection == atoms.clipboard;
      },
      Clock::now() + kX11ClipboardTimeout, stop, closing.get_token()));
  // The owner has no such form of its content.
  if (ev.xselection.property == None) return std::optional<std::string>();
  Property first = TakeProperty(d, w, atoms.read_property);
  LUMORA_TRY(trap.Take());
  if (first.type != atoms.incr) {
    if (first.format != 8 || !IsTextType(d, first.type, atoms)) return std::optional<std::string>();
    if (first.too_large) return Fail(std::string(kErrReadTooLarge));
    return std::optional<std::string>(std::move(first.bytes));
  }

  // In increments: each deletion asks for the next piece, until an empty
  // one. A text over the limit is still taken to its end.
  std::string text;
  bool too_large = false;
  for (;;) {
    LUMORA_TRY(WaitEvent(
        d, ev,
        [&](const XEvent& e) {
          Note(e);
          return e.type == PropertyNotify && e.xproperty.window == w &&
                 e.xproperty.atom == atoms.read_property && e.xproperty.state == PropertyNewValue;
        },
        Clock::now() + kX11ClipboardTimeout, stop, closing.get_token()));
    Property piece = TakeProperty(d, w, atoms.read_property);
    LUMORA_TRY(trap.Take());
    if (!piece.too_large && piece.bytes.empty()) break;
    if (too_large) continue;
    if (piece.too_large || text.size() + piece.bytes.size() > kX11ClipboardLimit) {
      too_large = true;
      text.clear();
      continue;
    }
    text += piece.bytes;
  }
  if (too_large) return Fail(std::string(kErrReadTooLarge));
  return std::optional<std::string>(std::move(text));
}

Status X11Clipboard::Impl::Write(const std::string& text) {
  if (text.size() > kX11ClipboardLimit) return Fail(std::string(kErrWriteTooLarge));
  std::lock_guard one(writeMu);
  auto request = std::make_shared<WriteRequest>();
  request->text = text;
  std::shared_ptr<Owner> o;
  {
    std::lock_guard lock(ownerMu);
    if (closed) return Fail(std::string(kErrClosed));
    if (owner) {
      std::lock_guard owner_lock(owner->mu);
      if (!owner->ended) {
        owner->requests.push_back(request);
        o = owner;
      }
    }
    if (!o) {
      if (*lost) return Fail(std::string(geometry::kErrDisplayLost));
      // Not ours at the moment: a new connection takes it, served on a
      // thread of its own.
      auto opened = OpenOwner(display_name, lost);
      if (!opened) return std::move(opened).error();
      o = std::move(*opened);
      o->requests.push_back(request);
      if (!threads.Start([o] { RunOwner(o); })) return Fail("no thread for the X11 clipboard");
      owner = o;
    }
  }
  o->Wake();
  std::unique_lock wait(o->mu);
  if (!o->cv.wait_for(wait, kX11ClipboardTimeout, [&] { return request->done; })) {
    request->abandoned = true;
    return Fail(std::string(kErrWriteTimedOut));
  }
  return request->result;
}

void X11Clipboard::Impl::Close() {
  closing.request_stop();
  std::shared_ptr<Owner> o;
  {
    std::lock_guard lock(ownerMu);
    closed = true;
    o = std::move(owner);
  }
  if (o) {
    {
      std::lock_guard lock(o->mu);
      o->stop = true;
    }
    o->Wake();
    std::unique_lock wait(o->mu);
    o->cv.wait(wait, [&] { return o->finished; });
  }
  std::lock_guard lock(readMu);
  if (reader != nullptr) geometry::CloseDisplay(reader);
  reader = nullptr;
}

Result<std::shared_ptr<X11Clipboard>> X11Clipboard::Open(foundation::io_threads::ThreadJoiner& threads,
                                                         const std::string& display) {
  auto impl = std::make_shared<Impl>(threads);
  impl->reader = geometry::OpenDisplay(display.empty() ? nullptr : display.c_str());
  if (impl->reader == nullptr) {
    const char* env = std::getenv("DISPLAY");
    const std::string name = !display.empty() ? display : env != nullptr ? env : "";
    return Fail(std::string(kErrNoDisplay) + (name.empty() ? " (DISPLAY is not set)" : " " + name));
  }
  impl->display_name = DisplayString(impl->reader);
  impl->atoms = InternAtoms(impl->reader);
  impl->reader_window = MakeWindow(impl->reader);
  int fixes_error = 0;
  if (XFixesQueryExtension(impl->reader, &impl->fixes_event, &fixes_error) == True) {
    impl->fixes = true;
    XFixesSelectSelectionInput(impl->reader, impl->reader_window, impl->atoms.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  }
  XSync(impl->reader, False);
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() { Close(); }

Result<std::optional<std::string>> X11Clipboard::Read(std::stop_token stop) { return impl_->Read(stop); }
Status X11Clipboard::Write(const std::string& text) { return impl_->Write(text); }
void X11Clipboard::Close() { impl_->Close(); }

}  // namespace lumora::desktop::x11_clipboard
