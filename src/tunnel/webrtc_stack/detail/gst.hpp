#pragma once

// The one place that includes the stack's headers. Private to webrtc_stack.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "foundation/base/result.hpp"

namespace lumora::tunnel::webrtc_stack::detail {

// Owns one reference of a GObject-derived handle.
template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns.
  static GRef Adopt(T* p) {
    GRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static GRef Share(T* p) {
    if (p != nullptr) g_object_ref(p);
    return Adopt(p);
  }
  GRef(const GRef& o) : p_(o.p_) {
    if (p_ != nullptr) g_object_ref(p_);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { GRef().swap(*this); }
  void swap(GRef& o) noexcept { std::swap(p_, o.p_); }

 private:
  T* p_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct CapsDeleter {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsDeleter>;

struct StructureDeleter {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureDeleter>;

struct SdpMessageDeleter {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageDeleter>;

struct DescriptionDeleter {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionDeleter>;

struct PromiseDeleter {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseDeleter>;

// Initialises the stack once per process; an error when it cannot start or
// lacks the elements a peer connection needs.
Status EnsureInitialised();

// The one GLib main context of the process's stack, with its loop. Its
// thread is started and joined by the public MediaLoop (media_loop.hpp),
// which the process's executors own; this object never touches the thread,
// so the last reference may go on any thread, the loop's included.
class GlibContext {
 public:
  GlibContext();
  ~GlibContext();
  GlibContext(const GlibContext&) = delete;
  GlibContext& operator=(const GlibContext&) = delete;

  GMainContext* context() const { return context_; }
  bool RunsHere() const { return std::this_thread::get_id() == thread_id_.load(); }

  // Runs the loop on the calling thread until Quit(), then what was queued
  // before it; `started` is called from the loop once it dispatches.
  void RunOnThisThread(const std::function<void()>& started);

  // Queues `fn` on the loop. False, and `fn` is dropped, once Quit() was
  // called.
  bool Invoke(std::function<void()> fn);

  // Refuses further calls; the loop runs what was queued before and ends.
  void Quit();

 private:
  std::mutex mu_;
  bool quitting_ = false;  // guarded by mu_
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<std::thread::id> thread_id_{};
};

// One connection's way onto the shared context: its calls run there until
// the connection quits its own view (or the context stops); the other
// connections on the context are not affected.
class GlibLoop {
 public:
  explicit GlibLoop(std::shared_ptr<GlibContext> shared) : shared_(std::move(shared)) {}
  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

  GMainContext* context() const { return shared_->context(); }
  bool RunsHere() const { return shared_->RunsHere(); }

  // Queues `fn` on the loop (runs it at once when called on the loop).
  // False, and `fn` is dropped, once Quit() was called.
  bool Invoke(std::function<void()> fn);
  // Runs `fn` on the loop and waits for it; on the loop it runs at once.
  // False, and `fn` did not run, once Quit() was called.
  bool Run(const std::function<void()>& fn);

  // Refuses further calls of this view; what it queued before still runs.
  void Quit();

 private:
  std::shared_ptr<GlibContext> shared_;
  std::mutex mu_;
  bool quitting_ = false;  // guarded by mu_
};

// "<text of the GError>", or `fallback` without one.
std::string ErrorText(const GError* error, std::string_view fallback);

}  // namespace lumora::tunnel::webrtc_stack::detail
