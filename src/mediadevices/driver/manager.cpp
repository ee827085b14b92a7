#include "mediadevices/driver/manager.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "foundation/crypto/crypto.hpp"

namespace lumora::mediadevices::driver {
namespace {

enum class StateIndex { kClosed, kOpened, kRunning };

State StateText(StateIndex s) {
  switch (s) {
    case StateIndex::kOpened:
      return State(kStateOpened);
    case StateIndex::kRunning:
      return State(kStateRunning);
    case StateIndex::kClosed:
      break;
  }
  return State(kStateClosed);
}

// A random version 4 UUID in its 36-character lower-case text form.
Result<std::string> NewID() {
  Result<std::string> bytes = foundation::crypto::GenerateRandomBytes(16);
  if (!bytes) return std::move(bytes).error();
  std::string& b = *bytes;
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    auto byte = static_cast<unsigned char>(b[i]);
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0f];
  }
  return id;
}

// The one implementation of Driver: the adapter with its id, information
// and state. Its operations run one at a time under its own lock, whoever
// calls them: a track's end closes its driver from the thread that ends it,
// while a selection elsewhere may be opening or reading the same driver. The
// state is also readable from any task without the lock.
class adapterWrapper : public Driver, public AvailabilityAdapter {
 public:
  adapterWrapper(std::shared_ptr<Adapter> adapter, std::string id, driver::Info info)
      : adapter_(std::move(adapter)),
        id_(std::move(id)),
        info_(std::move(info)),
        isAvailable_(std::dynamic_pointer_cast<AvailabilityAdapter>(adapter_)) {}

  lumora::Status Close() override {
    std::lock_guard lock(opMu_);
    return Update(StateIndex::kClosed, [this] { return adapter_->Close(); });
  }
  std::string ID() const override { return id_; }
  driver::Info Info() const override { return info_; }
  lumora::Status Open() override {
    std::lock_guard lock(opMu_);
    return Update(StateIndex::kOpened, [this] { return adapter_->Open(); });
  }
  std::vector<prop::Media> Properties() override {
    std::lock_guard lock(opMu_);
    if (state_.load() == StateIndex::kClosed) return {};
    std::vector<prop::Media> props = adapter_->Properties();
    for (prop::Media& m : props) m.DeviceID = id_;
    return props;
  }
  State Status() const override { return StateText(state_.load()); }

  Result<bool> IsAvailable() override {
    if (isAvailable_ == nullptr) return Error(std::string(availability::ErrUnimplemented));
    return isAvailable_->IsAvailable();
  }

 protected:
  // Starts recording with `record` (the adapter's recorder): a state change
  // to "running"; when it is refused or the recorder fails, the driver is
  // closed (the adapter's Close, its result ignored) and the first error
  // returned.
  template <typename R>
  Result<std::shared_ptr<R>> Record(const std::function<Result<std::shared_ptr<R>>()>& record) {
    std::shared_ptr<R> reader;
    std::lock_guard lock(opMu_);
    lumora::Status s = Update(StateIndex::kRunning, [&]() -> lumora::Status {
      Result<std::shared_ptr<R>> r = record();
      if (!r) return std::move(r).error();
      reader = std::move(*r);
      return Ok();
    });
    if (!s) {
      (void)Update(StateIndex::kClosed, [this] { return adapter_->Close(); });
      return std::move(s).error();
    }
    return reader;
  }

 private:
  // The state change to `next` with `action`: refused by the transition
  // check, or the action's error with the state kept, or the new state.
  // Under opMu_.
  lumora::Status Update(StateIndex next, const std::function<lumora::Status()>& action) {
    StateIndex current = state_.load();
    switch (next) {
      case StateIndex::kOpened:
        if (current != StateIndex::kClosed) return Error(std::string(kErrAlreadyOpened));
        break;
      case StateIndex::kRunning:
        if (current == StateIndex::kClosed) return Error(std::string(kErrClosed));
        if (current == StateIndex::kRunning) return Error(std::string(kErrAlreadyRunning));
        break;
      case StateIndex::kClosed:
        break;
    }
    LUMORA_TRY(action());
    state_.store(next);
    return Ok();
  }

  std::shared_ptr<Adapter> adapter_;
  std::string id_;
  driver::Info info_;
  // Held across each operation of the adapter, one at a time.
  std::mutex opMu_;
  std::atomic<StateIndex> state_{StateIndex::kClosed};
  std::shared_ptr<AvailabilityAdapter> isAvailable_;
};

class videoAdapterWrapper final : public adapterWrapper, public VideoRecorder {
 public:
  videoAdapterWrapper(std::shared_ptr<Adapter> adapter, std::shared_ptr<VideoRecorder> recorder,
                      std::string id, driver::Info info)
      : adapterWrapper(std::move(adapter), std::move(id), std::move(info)), recorder_(std::move(recorder)) {}

  Result<std::shared_ptr<frames::video::Reader>> VideoRecord(const prop::Media& media) override {
    return Record<frames::video::Reader>([&] { return recorder_->VideoRecord(media); });
  }

 private:
  std::shared_ptr<VideoRecorder> recorder_;
};

class audioAdapterWrapper final : public adapterWrapper, public AudioRecorder {
 public:
  audioAdapterWrapper(std::shared_ptr<Adapter> adapter, std::shared_ptr<AudioRecorder> recorder,
                      std::string id, driver::Info info)
      : adapterWrapper(std::move(adapter), std::move(id), std::move(info)), recorder_(std::move(recorder)) {}

  Result<std::shared_ptr<audio::Reader>> AudioRecord(const prop::Media& media) override {
    return Record<audio::Reader>([&] { return recorder_->AudioRecord(media); });
  }

 private:
  std::shared_ptr<AudioRecorder> recorder_;
};

}  // namespace

Status Manager::Register(std::shared_ptr<Adapter> adapter, Info info) {
  auto video = std::dynamic_pointer_cast<VideoRecorder>(adapter);
  auto audio = std::dynamic_pointer_cast<AudioRecorder>(adapter);
  if (video == nullptr && audio == nullptr) return Error(std::string(kErrNotRecorder));
  Result<std::string> id = NewID();
  if (!id) return std::move(id).error().Wrap("driver id");
  std::shared_ptr<Driver> d;
  if (video != nullptr) {
    d = std::make_shared<videoAdapterWrapper>(std::move(adapter), std::move(video), *id, std::move(info));
  } else {
    d = std::make_shared<audioAdapterWrapper>(std::move(adapter), std::move(audio), *id, std::move(info));
  }
  std::lock_guard lock(mu_);
  drivers_.emplace(std::move(*id), std::move(d));
  return Ok();
}

std::vector<std::shared_ptr<Driver>> Manager::Query(const FilterFn& filter) const {
  std::vector<std::shared_ptr<Driver>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, d] : drivers_) {
    if (!filter || filter(*d)) out.push_back(d);
  }
  return out;
}

void Manager::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  drivers_.erase(std::string(id));
}

Manager& GetManager() {
  static Manager* manager = new Manager();  // never destroyed: used until exit
  return *manager;
}

}  // namespace lumora::mediadevices::driver
