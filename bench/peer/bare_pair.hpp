#pragma once

// The bare pair of the data-channel benchmarks: two plain webrtcbin
// pipelines in one process joined by a "control" data channel, the program a
// user would write with the stack directly. It calls the stack's send from
// its own threads and echoes (or counts) from inside the stack's callback.
// Apart from the stack's own facade, only benchmarks include the stack's
// headers, through this file. Needs gst_init and a network where host
// candidates exist (see testing/netns).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace lumora::bench::peer {

inline constexpr std::chrono::seconds kPairDeadline{30};

// What the receiving side does with a message.
enum class Mode { kEcho, kCount };

// Counts received bytes and wakes a waiter.
class Counter {
 public:
  void Add(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      bytes_ += n;
      ++messages_;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    bytes_ = 0;
    messages_ = 0;
  }
  bool WaitBytes(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPairDeadline, [&] { return bytes_ >= n; });
  }
  bool WaitMessages(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPairDeadline, [&] { return messages_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  std::size_t messages_ = 0;
};

// One side of a pair as the benchmark drives it.
class Pair {
 public:
  virtual ~Pair() = default;
  virtual bool Connect() = 0;
  virtual void SetMode(Mode mode) = 0;
  // Sends one message from the offering side to the answering side.
  virtual bool Send(const std::string& bytes) = 0;
  // What the offering side received (echoes) and the answering side received.
  Counter at_a, at_b;
};

// ---- the bare stack ----

class BarePair final : public Pair {
 public:
  ~BarePair() override {
    for (Side* s : {&a_, &b_}) {
      if (s->pipe != nullptr) {
        gst_element_set_state(s->pipe, GST_STATE_NULL);
        gst_object_unref(s->pipe);
      }
    }
    if (loop_ != nullptr) {
      g_main_loop_quit(loop_);
      thread_.join();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
    }
    if (channel_ != nullptr) g_object_unref(channel_);
  }

  bool Connect() override {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    Make(a_, "A");
    Make(b_, "B");
    g_signal_emit_by_name(a_.webrtc, "create-data-channel", "control", nullptr, &channel_);
    if (channel_ == nullptr) return false;
    g_signal_connect(channel_, "on-message-data", G_CALLBACK(OnEcho), this);
    g_signal_connect(channel_, "on-open", G_CALLBACK(OnOpen), this);
    gst_element_set_state(a_.pipe, GST_STATE_PLAYING);
    gst_element_set_state(b_.pipe, GST_STATE_PLAYING);
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
          auto* p = static_cast<BarePair*>(self);
          g_signal_emit_by_name(p->a_.webrtc, "create-offer", nullptr,
                                gst_promise_new_with_change_func(OnOffer, p, nullptr));
          return G_SOURCE_REMOVE;
        },
        this);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPairDeadline, [&] { return open_ && b_channel_ != nullptr; });
  }

  void SetMode(Mode mode) override { mode_ = mode; }

  bool Send(const std::string& bytes) override {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, data, nullptr);
    g_bytes_unref(data);
    return ok != FALSE;
  }

 private:
  struct Side {
    GstElement* pipe = nullptr;
    GstElement* webrtc = nullptr;
  };

  void Make(Side& s, const char* name) {
    s.pipe = gst_pipeline_new(name);
    s.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(s.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(s.pipe), s.webrtc);
    g_signal_connect(s.webrtc, "on-ice-candidate", G_CALLBACK(OnCandidate), this);
    g_signal_connect(s.webrtc, "on-data-channel", G_CALLBACK(OnDataChannel), this);
    gst_element_set_state(s.pipe, GST_STATE_READY);
  }

  static void OnCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer self) {
    auto* p = static_cast<BarePair*>(self);
    GstElement* other = webrtc == p->a_.webrtc ? p->b_.webrtc : p->a_.webrtc;
    g_signal_emit_by_name(other, "add-ice-candidate", mline, candidate);
  }

  static void OnOffer(GstPromise* promise, gpointer self) {
    auto* p = static_cast<BarePair*>(self);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                      nullptr);
    gst_promise_unref(promise);
    g_signal_emit_by_name(p->a_.webrtc, "set-local-description", offer, nullptr);
    g_signal_emit_by_name(p->b_.webrtc, "set-remote-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    g_signal_emit_by_name(p->b_.webrtc, "create-answer", nullptr,
                          gst_promise_new_with_change_func(OnAnswer, p, nullptr));
  }

  static void OnAnswer(GstPromise* promise, gpointer self) {
    auto* p = static_cast<BarePair*>(self);
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                      nullptr);
    gst_promise_unref(promise);
    g_signal_emit_by_name(p->b_.webrtc, "set-local-description", answer, nullptr);
    g_signal_emit_by_name(p->a_.webrtc, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
  }

  static void OnDataChannel(GstElement* /*webrtc*/, GstWebRTCDataChannel* channel, gpointer self) {
    auto* p = static_cast<BarePair*>(self);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(OnReceive), p);
    {
      std::lock_guard lock(p->mu_);
      p->b_channel_ = channel;
    }
    p->cv_.notify_all();
  }

  static void OnOpen(GstWebRTCDataChannel* /*channel*/, gpointer self) {
    auto* p = static_cast<BarePair*>(self);
    {
      std::lock_guard lock(p->mu_);
      p->open_ = true;
    }
    p->cv_.notify_all();
  }

  // Answering side: echo or count, inside the stack's callback.
  static void OnReceive(GstWebRTCDataChannel* channel, GBytes* data, gpointer self) {
    auto* p = static_cast<BarePair*>(self);
    const gsize size = data != nullptr ? g_bytes_get_size(data) : 0;
    if (p->mode_ == Mode::kEcho) {
      gst_webrtc_data_channel_send_data_full(channel, data, nullptr);
    } else {
      p->at_b.Add(size);
    }
  }

  // Offering side: the echo arrived.
  static void OnEcho(GstWebRTCDataChannel* /*channel*/, GBytes* data, gpointer self) {
    static_cast<BarePair*>(self)->at_a.Add(data != nullptr ? g_bytes_get_size(data) : 0);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  Side a_, b_;
  GstWebRTCDataChannel* channel_ = nullptr;
  std::atomic<Mode> mode_{Mode::kEcho};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  GstWebRTCDataChannel* b_channel_ = nullptr;
};

}  // namespace lumora::bench::peer
