#include "tunnel/webrtc_stack/media_loop.hpp"

#include <pthread.h>

#include <cassert>
#include <functional>
#include <future>

#include "tunnel/webrtc_stack/detail/gst.hpp"

namespace lumora::tunnel::webrtc_stack {

MediaLoop::MediaLoop() : context_(std::make_shared<detail::GlibContext>()) {}

MediaLoop::~MediaLoop() { Stop(); }

std::shared_ptr<detail::GlibContext> MediaLoop::context() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable() && !stopped_) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    thread_ = std::thread([context = context_, &started] {
      const std::function<void()> on_start = [&started] { started.set_value(); };
      context->RunOnThisThread(on_start);
    });
    pthread_setname_np(thread_.native_handle(), "lumora-webrtc");
    running.wait();
  }
  return context_;
}

void MediaLoop::Stop() {
  threads_.Stop();
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    assert(!context_->RunsHere() && "MediaLoop::Stop on its own thread");
    context_->Quit();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace lumora::tunnel::webrtc_stack
