// A test fixture for suites that talk to the fake AWS.
#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

#include "base/context.h"
#include "support/env.h"
#include "support/fake_aws.h"
#include "support/test_support.h"

namespace ferrowick::testing {

// A clean AWS environment: a HOME of its own, no keys, profile or region from
// the machine, and the fake AWS as every service's endpoint.
class AwsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakeAws::Shared().Ok()) GTEST_FAIL() << FakeAws::Shared().Problem();
    std::filesystem::create_directories(home_.Join(".aws"));
    endpoint_ = std::make_unique<ScopedEnv>("AWS_ENDPOINT_URL", FakeAws::Shared().Url().c_str());
  }
  void Config(const std::string& text) { WriteFile(home_.Join(".aws/config"), text); }
  void Credentials(const std::string& text) { WriteFile(home_.Join(".aws/credentials"), text, 0600); }
  std::vector<std::string> Env() const {
    return {"HOME=" + home_.Path(), "AWS_ENDPOINT_URL=" + FakeAws::Shared().Url()};
  }

  TempDir home_;
  ScopedEnv h_{"HOME", home_.Path().c_str()}, p_{"AWS_PROFILE", nullptr}, k_{"AWS_ACCESS_KEY_ID", nullptr},
      s_{"AWS_SECRET_ACCESS_KEY", nullptr}, t_{"AWS_SESSION_TOKEN", nullptr}, r_{"AWS_REGION", nullptr},
      d_{"AWS_DEFAULT_REGION", nullptr}, c_{"AWS_CONFIG_FILE", nullptr}, f_{"AWS_SHARED_CREDENTIALS_FILE", nullptr};
  std::unique_ptr<ScopedEnv> endpoint_;
  base::Context ctx_;
};

}  // namespace ferrowick::testing
