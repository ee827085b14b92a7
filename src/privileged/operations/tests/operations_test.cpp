#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "privileged/operations/client.hpp"
#include "privileged/operations/operations.hpp"
#include "privileged/operations/policy.hpp"
#include "privileged/operations/tests/token.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/registry.hpp"
#include "privileged/rpc/rpc.hpp"
#include "privileged/rpc/server.hpp"
#include "privileged/rpc/token.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::privileged::operations {
namespace {

using namespace std::chrono_literals;
using testing::test_support::Eventually;
using testing::test_support::LogCapture;
using testing::test_support::Scaled;
using testing::test_support::ScopedEnv;

// Records the actions it is asked for; fails them all with `failure` when
// that is set.
class RecordingServices final : public ServiceManager {
 public:
  Status Install() override { return Record("install"); }
  Status Uninstall() override { return Record("uninstall"); }
  Status Start() override { return Record("start"); }
  Status Stop() override { return Record("stop"); }

  std::vector<std::string> Actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }
  std::optional<std::string> failure;

 private:
  Status Record(std::string action) {
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(action));
    if (failure) return Fail(*failure);
    return Ok();
  }
  std::mutex mu_;
  std::vector<std::string> actions_;
};

// A privileged RPC server of one serving process with the service
// operations, on a free loopback port that the client calls use.
class ServiceOperationsTest : public ::testing::Test {
 protected:
  void Serve(ServingProcess process, bool withServices = true,
             std::chrono::milliseconds shutdownDelay = kShutdownDelay) {
    testing::test_support::InitLogger();
    auto registry = std::make_shared<rpc::Registry>();
    ServiceOperationsConfig config{.process = std::move(process),
                                   .services = withServices ? services_ : nullptr,
                                   .endProcess = [this] { ++ended_; },
                                   .shutdownDelay = shutdownDelay};
    ASSERT_TRUE(RegisterServiceOperations(*registry, std::move(config)));
    registry_ = registry;
    auto server = rpc::Server::Start(io_.io(), pool_, "0", kToken, registry);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(server).value();
    rpc::SetPort(std::to_string(server_->port()));
  }

  void TearDown() override {
    server_.reset();
    registry_.reset();
  }

  ScopedEnv token_{rpc::kEnvToken, kToken.c_str()};
  foundation::io_threads::BoundedBlockingPool pool_{4, 64};
  foundation::io_threads::IoThreads io_{2};
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
  std::atomic<int> ended_{0};
  std::shared_ptr<const rpc::Registry> registry_;
  std::unique_ptr<rpc::Server> server_;
};

TEST_F(ServiceOperationsTest, ServiceCommandRunsTheFourActionsAndRefusesEveryOther) {
  Serve(ServingProcess::Supervisor());
  struct Case {
    const char* action;
    const char* ran;  // null: nothing runs
    const char* label;
    const char* error;  // null: acknowledged
  };
  const Case cases[] = {
      {" Start ", "start", "service:start", nullptr},
      {"install", "install", "service:install", nullptr},
      {"UNINSTALL", "uninstall", "service:uninstall", nullptr},
      {"stop\n", "stop", "service:stop", nullptr},
      {"restart", nullptr, "service:unsupported", "unsupported service command \"restart\""},
      {"install; reboot", nullptr, "service:unsupported", "unsupported service command \"install; reboot\""},
      {"", nullptr, "service:unsupported", "unsupported service command \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    LogCapture log;
    const std::size_t before = services_->Actions().size();
    const Status done = PrivilegedServiceCommand(io_.io(), c.action, 5s);
    if (c.error == nullptr) {
      EXPECT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
    }
    const std::vector<std::string> actions = services_->Actions();
    if (c.ran != nullptr) {
      ASSERT_EQ(actions.size(), before + 1);
      EXPECT_EQ(actions.back(), c.ran);
    } else {
      EXPECT_EQ(actions.size(), before);
    }
    EXPECT_TRUE(log.HasLine(
        "info", std::string("Privileged RPC operation: ") + c.label + " scope=service-supervisor"))
        << log.Text();
  }
}

TEST_F(ServiceOperationsTest, EachServingProcessAnswersItsScopeAndOnlyServiceScopesActOnTheService) {
  struct Case {
    const char* name;
    ServingProcess process;
    const char* scope;
    const char* refusal;  // null: the install runs
  };
  const Case cases[] = {
      {"supervisor", ServingProcess::Supervisor(), "service-supervisor", nullptr},
      {"service helper", ServingProcess::Helper("service"), "service", nullptr},
      {"system helper", ServingProcess::Helper("system"), "system",
       "service command denied on on-demand privileged helper scope \"system\""},
      {"vpn-driver helper", ServingProcess::Helper(" vpn-driver "), "vpn-driver",
       "service command denied on on-demand privileged helper scope \"vpn-driver\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.process);
    LogCapture log;
    EXPECT_TRUE(PrivilegedPing(io_.io(), 5s));
    auto scope = PrivilegedHelperScope(io_.io(), 5s);
    ASSERT_TRUE(scope) << scope.error().message();
    EXPECT_EQ(*scope, c.scope);

    const std::size_t before = services_->Actions().size();
    const Status done = PrivilegedServiceCommand(io_.io(), "install", 5s);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(done) << done.error().message();
      EXPECT_EQ(services_->Actions().size(), before + 1);
      EXPECT_EQ(log.Count("Privileged RPC operation: service:install scope=" + std::string(c.scope)), 1);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.refusal);
      EXPECT_EQ(services_->Actions().size(), before);
      EXPECT_EQ(log.Count("Privileged RPC operation"), 0) << "a refusal is not audited";
    }
    server_.reset();
  }
}

TEST_F(ServiceOperationsTest, ServiceFailuresAndBadArgumentsComeBackAsTheirText) {
  {
    Serve(ServingProcess::Supervisor());
    services_->failure = "systemctl: unit is masked";
    const Status done = PrivilegedServiceCommand(io_.io(), "start", 5s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "systemctl: unit is masked");
    services_->failure.reset();
    server_.reset();
  }
  {
    // A build without the system service: audited like any action, then
    // refused with a clear text.
    Serve(ServingProcess::Helper("service"), /*withServices=*/false);
    LogCapture log;
    const Status done = PrivilegedServiceCommand(io_.io(), "install", 5s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), kErrNoServiceManager);
    EXPECT_EQ(log.Count("Privileged RPC operation: service:install scope=service"), 1);
    server_.reset();
  }
  Serve(ServingProcess::Supervisor());
  const std::size_t before = services_->Actions().size();
  for (const nlohmann::json& params : {nlohmann::json("install"), nlohmann::json{{"Action", 5}},
                                       nlohmann::json::object(), nlohmann::json(nullptr)}) {
    SCOPED_TRACE(params.dump());
    LogCapture log;
    const Status done =
        rpc::callAtPort(io_.io(), rpc::CurrentPort(), kMethodServiceCommand, params, nullptr, 5s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), kErrServiceCommandArgument);
    EXPECT_EQ(log.Count("Privileged RPC operation"), 0);
  }
  EXPECT_EQ(services_->Actions().size(), before) << "nothing runs for a malformed argument";
}

TEST_F(ServiceOperationsTest, OnlyAHelperShutsDownAndItEndsAfterItsReply) {
  {
    Serve(ServingProcess::Supervisor(), true, 1ms);
    LogCapture log;
    const Status refused = PrivilegedShutdownHelper(io_.io(), 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kErrShutdownDenied);
    EXPECT_EQ(log.Count("Privileged RPC operation"), 0);
    EXPECT_TRUE(PrivilegedPing(io_.io(), 5s)) << "the supervisor keeps serving";
    server_.reset();
  }
  EXPECT_EQ(ended_, 0);

  Serve(ServingProcess::Helper("system"));
  LogCapture log;
  ASSERT_TRUE(PrivilegedShutdownHelper(io_.io(), 5s));
  EXPECT_EQ(ended_, 0) << "the reply comes before the end";
  EXPECT_TRUE(log.HasLine("info", "Privileged RPC operation: helper:shutdown scope=system")) << log.Text();
  ASSERT_TRUE(PrivilegedShutdownHelper(io_.io(), 5s)) << "a second request is acknowledged too";
  ASSERT_TRUE(Eventually([&] { return ended_ == 1; }, Scaled(5s)));
  server_.reset();
  registry_.reset();
  EXPECT_EQ(ended_, 1) << "the process is ended once";
}

TEST_F(ServiceOperationsTest, LettingTheOperationsGoCancelsAPendingEnd) {
  Serve(ServingProcess::Helper("service"), true, 1h);
  ASSERT_TRUE(PrivilegedShutdownHelper(io_.io(), 5s));
  const auto start = std::chrono::steady_clock::now();
  server_.reset();
  registry_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(5s));
  EXPECT_EQ(ended_, 0);
}

TEST(PrivilegedPolicy, TheServingProcessComesFromTheEnvironment) {
  struct Case {
    const char* helper;  // null: unset
    const char* scope;
    const char* label;
  };
  const Case cases[] = {
      {nullptr, "service", "service-supervisor"},
      {"1 ", "service", "service-supervisor"},
      {"1", " service ", "service"},
      {"1", "vpn-driver", "vpn-driver"},
      {"1", " vpn-driver ", "vpn-driver"},
      {"1", "System", "system"},
      {"1", "", "system"},
      {"1", nullptr, "system"},
      {"1", "service-supervisor", "system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.helper ? c.helper : "(unset)") + "/" + (c.scope ? c.scope : "(unset)"));
    ScopedEnv env(kEnvHelper, c.helper);
    env.Set(kEnvScope, c.scope);
    EXPECT_EQ(ServingProcess::FromEnvironment().ScopeLabel(), c.label);
  }
  EXPECT_TRUE(denyOnDemandPrivilegedHelper(ServingProcess::Supervisor(), "remote desktop robot"));
  const Status refused =
      denyOnDemandPrivilegedHelper(ServingProcess::Helper("service"), "remote desktop robot");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "remote desktop robot denied on on-demand privileged helper");
}

TEST(PrivilegedPolicy, EachClassIsServedByItsProcesses) {
  const ServingProcess processes[] = {ServingProcess::Supervisor(), ServingProcess::Helper("system"),
                                      ServingProcess::Helper("service"),
                                      ServingProcess::Helper("vpn-driver")};
  struct Case {
    OperationClass cls;
    // The outcome for the supervisor and the helpers of scope system,
    // service and vpn-driver: empty for allowed.
    const char* outcomes[4];
  };
  const Case cases[] = {
      {OperationClass::kAny, {"", "", "", ""}},
      {OperationClass::kSystem,
       {"", "", "w denied on on-demand privileged helper scope \"service\"",
        "w denied on on-demand privileged helper scope \"vpn-driver\""}},
      {OperationClass::kService,
       {"", "w denied on on-demand privileged helper scope \"system\"", "",
        "w denied on on-demand privileged helper scope \"vpn-driver\""}},
      {OperationClass::kVpnDriver,
       {"", "w denied on on-demand privileged helper scope \"system\"",
        "w denied on on-demand privileged helper scope \"service\"", ""}},
      {OperationClass::kSupervisorOnly,
       {"", "w denied on on-demand privileged helper", "w denied on on-demand privileged helper",
        "w denied on on-demand privileged helper"}},
      {OperationClass::kHelperOnly, {"own", "", "", ""}},
      {OperationClass::kVpnDriverHelperOnly, {"own", "own", "own", ""}},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.cls)) + " / " + processes[i].ScopeLabel());
      const Status st = CheckOperationClass(processes[i], c.cls, "w", "own");
      EXPECT_EQ(st ? std::string() : st.error().message(), c.outcomes[i]);
    }
  }
}

TEST(PrivilegedPolicy, RunWithAckAuditsFirstAndAcknowledgesOnlySuccess) {
  LogCapture log;
  bool ack = true;
  bool auditedBefore = false;
  const Status failed = runWithAck(ServingProcess::Helper("vpn-driver"), "vpn routes:add", ack, [&] {
    auditedBefore = log.Count("Privileged RPC operation: vpn?routes:add scope=vpn-driver") == 1;
    return Status(Fail("RTNETLINK answers: File exists"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "RTNETLINK answers: File exists");
  EXPECT_FALSE(ack);
  EXPECT_TRUE(auditedBefore) << log.Text();

  EXPECT_TRUE(runWithAck(ServingProcess::Supervisor(), "port-forwarding:init", ack, [] { return Ok(); }));
  EXPECT_TRUE(ack);
  EXPECT_TRUE(log.HasLine("info", "Privileged RPC operation: port-forwarding:init scope=service-supervisor"))
      << log.Text();
}

TEST(PrivilegedPolicy, AuditLabelsKeepOnlyTheirSafeCharacters) {
  struct Case {
    std::string label;
    std::string logged;
  };
  const Case cases[] = {
      {"service:install", "service:install"},
      {"  ", "unknown"},
      {"a b.c", "a?b?c"},
      {"d\xc3\xa9j\xc3\xa0", "d?j?"},  // a two-byte character is one "?"
      {"a\xF0\x9F\x98\x80"
       "b",
       "a?b"},          // and a four-byte one
      {"x\xff", "x?"},  // so is a stray byte
      // Bytes outside a well-formed sequence are one character each.
      {"a\xC0\xAF"
       "b",
       "a??b"},  // overlong "/"
      {"a\xED\xA0\x80"
       "b",
       "a???b"},  // surrogate
      {"a\xF4\x90\x80\x80"
       "b",
       "a????b"},            // above U+10FFFF
      {"a\xE2\x82", "a??"},  // cut short
      {" \t ", "unknown"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {"service:\nforged scope=service-supervisor", "service:?forged?scope?service-supervisor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sanitizePrivilegedOperation(c.label), c.logged);
  }
}

}  // namespace
}  // namespace lumora::privileged::operations
