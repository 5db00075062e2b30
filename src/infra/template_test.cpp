#include "infra/template.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/text.h"
#include "support/test_support.h"

namespace ferrowick::infra {
namespace {

// The names a top-level section of the YAML declares (two blanks deep).
std::set<std::string> yamlNames(const std::string& yaml, const std::string& section) {
  std::set<std::string> names;
  bool in = false;
  static const std::regex name("^  ([A-Za-z0-9]+):");
  for (const auto& line : base::Split(yaml, "\n")) {
    if (!line.empty() && line[0] != ' ' && line[0] != '#') in = line == section + ":";
    std::smatch m;
    if (in && std::regex_search(line, m, name)) names.insert(m[1]);
  }
  return names;
}

TEST(TemplateForDeploy, IsTheRepositoryTemplateAsCompactJsonWithRoomToGrow) {
  const std::string sent = TemplateForDeploy();
  // What lies ahead for the template needs room: 15% of the limit is kept free.
  EXPECT_LE(sent.size(), kInlineTemplateLimit * 85 / 100) << sent.size() << " bytes";

  auto doc = nlohmann::json::parse(sent, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << "not JSON";
  EXPECT_EQ(doc["AWSTemplateFormatVersion"], "2010-09-09") << "the version stays text, not a date";
  EXPECT_EQ(sent.find('\n'), std::string::npos) << "blanks between tokens only cost bytes";

  const std::string yaml = ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/infra/gateway.yaml");
  for (const std::string section : {"Parameters", "Conditions", "Resources", "Outputs"}) {
    std::set<std::string> sentNames;
    for (const auto& [key, value] : doc[section].items()) sentNames.insert(key);
    EXPECT_EQ(sentNames, yamlNames(yaml, section)) << section;
  }

  const auto& sub = doc["Resources"]["GatewayLaunchTemplate"]["Properties"]["LaunchTemplateData"]["UserData"]
                       ["Fn::Base64"]["Fn::Sub"];
  ASSERT_TRUE(sub.is_array() && sub[0].is_string()) << sub.dump().substr(0, 200);
  const std::string boot = sub[0];
  EXPECT_TRUE(boot.starts_with("#!/bin/bash\n")) << boot.substr(0, 80);
  EXPECT_NE(boot.find("cat > /usr/local/sbin/ferrow-gateway-sync <<'SYNC'\n#!/bin/bash\n"), std::string::npos)
      << "the sync script's own first line stays";
  for (const auto& line : base::Split(boot, "\n")) {
    auto text = base::TrimSpace(line);
    EXPECT_FALSE(text.starts_with("#") && !text.starts_with("#!")) << "a comment line was sent: " << line;
  }
}

TEST(GatewayInstanceType, IsTheTemplatesDefault) {
  const std::string yaml = ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/infra/gateway.yaml");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(yaml, m, std::regex("\n  GatewayInstanceType:\n    Type: String\n    Default: (\\S+)\n")));
  EXPECT_EQ(GatewayInstanceType(), m[1].str());
}

}  // namespace
}  // namespace ferrowick::infra
