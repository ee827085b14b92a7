#include "tunnel/webrtc_stack/detail/gst.hpp"

#include <future>
#include <mutex>

namespace lumora::tunnel::webrtc_stack::detail {
namespace {

// The elements a peer connection is built of.
constexpr const char* kRequiredElements[] = {"webrtcbin", "appsrc",      "appsink", "nicesrc",
                                             "nicesink",  "dtlssrtpenc", "sctpenc"};
// Elements whose plugins are loaded when the media framework starts: the
// ones above and those webrtcbin makes inside itself for the first session
// description. Loading a plugin runs its library's start-up (the SRTP
// library tests its ciphers then), which takes seconds on a busy or slow
// machine; done once at the start, it does not count against the time limit
// of the first offer or answer.
constexpr const char* kPreloadedElements[] = {"webrtcbin",   "appsrc",  "appsink", "nicesrc", "nicesink",
                                              "dtlssrtpenc", "srtpenc", "sctpenc", "rtpbin",  "funnel"};

// One call handed to the loop. GLib hands the source over under its own
// locks, which race checkers do not see; the call is also handed over
// through `mu`, which the caller holds while it fills the call and the loop
// takes before it reads it (after the source exists, so after the caller
// let go of it), so that the hand-over is one a checker can follow
// and does not rest on how GLib locks its contexts.
struct Call {
  std::mutex mu;
  std::function<void()> fn;  // guarded by mu until the loop takes it
};

gboolean RunCall(gpointer data) {
  auto* call = static_cast<Call*>(data);
  std::function<void()> fn;
  {
    std::lock_guard lock(call->mu);
    fn = std::move(call->fn);
  }
  if (fn) fn();
  return G_SOURCE_REMOVE;
}

void DeleteCall(gpointer data) {
  auto* call = static_cast<Call*>(data);
  {
    // Also when the source is dropped without running, on whichever thread.
    std::lock_guard lock(call->mu);
    call->fn = nullptr;
  }
  delete call;
}

}  // namespace

Status EnsureInitialised() {
  static std::once_flag once;
  static Status status;
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (gst_init_check(nullptr, nullptr, &raw) == FALSE) {
      GErrorPtr error(raw);
      status = Fail("the media framework could not start: " + ErrorText(error.get(), "unknown error"));
      return;
    }
    for (const char* name : kRequiredElements) {
      GRef<GstElementFactory> factory = GRef<GstElementFactory>::Adopt(gst_element_factory_find(name));
      if (!factory) {
        status = Fail(std::string("the WebRTC stack lacks the element ") + name);
        return;
      }
    }
    for (const char* name : kPreloadedElements) {
      GRef<GstElementFactory> factory = GRef<GstElementFactory>::Adopt(gst_element_factory_find(name));
      if (!factory) continue;
      // A plugin that fails to load here fails again where its element is
      // made, and is reported there.
      GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get()));
      if (loaded != nullptr) gst_object_unref(loaded);
    }
  });
  return status;
}

GlibContext::GlibContext() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

void GlibContext::RunOnThisThread(const std::function<void()>& started) {
  thread_id_.store(std::this_thread::get_id());
  g_main_context_push_thread_default(context_);
  // The loop runs from the first dispatch on; Invoke before that only queues.
  g_main_context_invoke(
      context_,
      [](gpointer p) -> gboolean {
        (*static_cast<const std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      const_cast<std::function<void()>*>(&started));
  g_main_loop_run(loop_);
  // Quit() refuses new calls before it stops the loop: run what is left.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

GlibContext::~GlibContext() {
  Quit();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool GlibContext::Invoke(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (quitting_) return false;
  auto* call = new Call;
  {
    std::lock_guard filling(call->mu);
    call->fn = std::move(fn);
  }
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, RunCall, call, DeleteCall);
  return true;
}

void GlibContext::Quit() {
  std::lock_guard lock(mu_);
  if (quitting_) return;
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  quitting_ = true;
}

bool GlibLoop::Invoke(std::function<void()> fn) {
  if (RunsHere()) {
    fn();
    return true;
  }
  std::lock_guard lock(mu_);
  if (quitting_) return false;
  return shared_->Invoke(std::move(fn));
}

bool GlibLoop::Run(const std::function<void()>& fn) {
  if (RunsHere()) {
    fn();
    return true;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  if (!Invoke([&fn, &done] {
        fn();
        done.set_value();
      })) {
    return false;
  }
  finished.wait();
  return true;
}

void GlibLoop::Quit() {
  std::lock_guard lock(mu_);
  quitting_ = true;
}

std::string ErrorText(const GError* error, std::string_view fallback) {
  if (error == nullptr || error->message == nullptr) return std::string(fallback);
  return error->message;
}

}  // namespace lumora::tunnel::webrtc_stack::detail
