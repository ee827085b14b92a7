#include "remote_desktop/quality/monitor_timer.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumora::remote_desktop::quality {
namespace {

class IoMonitorTimer final : public MonitorTimer {
 public:
  explicit IoMonitorTimer(boost::asio::io_context& io) : timer_(io) {}

  void WaitUntil(foundation::clock::SteadyTime deadline, std::function<void()> fired) override {
    // Setting the expiry cancels the wait before it.
    timer_.expires_at(deadline);
    timer_.async_wait([fired = std::move(fired)](const boost::system::error_code& ec) {
      if (!ec) fired();
    });
  }

  void Cancel() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<MonitorTimer> NewIoMonitorTimer(boost::asio::io_context& io) {
  return std::make_unique<IoMonitorTimer>(io);
}

}  // namespace lumora::remote_desktop::quality
