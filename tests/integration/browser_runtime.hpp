#pragma once

// Headless Chromium on a page of the test build's own web server, inside the
// test network namespace: the runtime runs with a fresh access-control store
// (its first administrator password at hand) and the browser trusts the
// runtime's own certificate and nothing else.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_access_harness.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"

namespace lumora::integration {

// The base64 SHA-256 of a PEM certificate's public key, as Chromium's
// list of trusted keys takes it; empty when the file does not read.
inline std::string SpkiHash(const std::filesystem::path& pem) {
  std::FILE* f = std::fopen(pem.c_str(), "r");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::string out;
  if (n > 0) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(n), digest);
    unsigned char b64[64] = {};
    const int len = EVP_EncodeBlock(b64, digest, sizeof(digest));
    out.assign(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len));
  }
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

class BrowserOnServingRuntime : public ::testing::Test {
 protected:
  BrowserOnServingRuntime(std::string executable, std::string prefix)
      : executable_(std::move(executable)), prefix_(std::move(prefix)) {}

  void SetUp() override {
    LUMORA_SKIP_WITHOUT_TEST_NETWORK();
    if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    runtime_ = std::make_unique<ServingRuntime>(executable_, prefix_);
    std::string error;
    password_ = CreateStore(runtime_->Data(), {}, &error);
    ASSERT_EQ(error, "");
    ASSERT_FALSE(password_.empty());
    ASSERT_NO_FATAL_FAILURE(PrepareData(runtime_->Data()));
    ASSERT_EQ(runtime_->Start(), "");

    const std::string leaf = SpkiHash(runtime_->Data() / "cert.crt");
    const std::string ca = SpkiHash(runtime_->Data() / "ca.crt");
    ASSERT_FALSE(leaf.empty());
    ::setenv("LUMORA_BROWSER_TRUSTED_SPKI", (leaf + "," + ca).c_str(), 1);
    auto browser = lumora::testing::browser::Browser::Launch();
    ::unsetenv("LUMORA_BROWSER_TRUSTED_SPKI");
    ASSERT_TRUE(browser) << browser.error().message();
    browser_ = std::move(browser).value();
  }

  // Adds to the data directory (the store is in it) before the runtime
  // starts.
  virtual void PrepareData(const std::filesystem::path& /*data*/) {}

  std::string Origin() const {
    return "https://" + std::string(kDeviceAddress) + ":" + std::to_string(runtime_->port());
  }

  nlohmann::json Eval(const std::string& expression) {
    auto r = browser_->Evaluate(expression);
    EXPECT_TRUE(r) << expression.substr(0, 200) << ": " << r.error().message();
    return r ? *r : nlohmann::json();
  }

  std::unique_ptr<ServingRuntime> runtime_;
  std::string password_;
  std::unique_ptr<lumora::testing::browser::Browser> browser_;

 private:
  std::string executable_;
  std::string prefix_;
};

}  // namespace lumora::integration
