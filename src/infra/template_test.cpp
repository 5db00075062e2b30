#include "infra/template.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/test_support.h"

namespace ferrowick::infra {
namespace {

TEST(PrepareTemplate, DropsShallowCommentLinesOnly) {
  const std::string nine(9, ' '), ten(10, ' ');
  const std::string in = "# top\nA: 1\n  # section\n" + nine + "# nine deep\n" + ten + "# ten deep\n" + ten +
                         "#!/bin/bash\n  B: 'x # not a comment'\n  C: 2 # trailing\n\n#\nend";
  EXPECT_EQ(PrepareTemplate(in), "A: 1\n" + ten + "# ten deep\n" + ten + "#!/bin/bash\n  B: 'x # not a comment'\n"
                                 "  C: 2 # trailing\n\nend");
  EXPECT_EQ(PrepareTemplate("A: 1\n"), "A: 1\n") << "the text ends the way it ended";
}

TEST(CarriedTemplate, IsTheRepositoryFileAndFitsOnceStripped) {
  EXPECT_EQ(CarriedTemplate(), ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/infra/gateway.yaml"));
  std::string prepared = TemplateForDeploy();
  EXPECT_LT(prepared.size(), 51200u);
  EXPECT_TRUE(prepared.starts_with("AWSTemplateFormatVersion: '2010-09-09'\n"));
  EXPECT_NE(prepared.find("\n              #!/bin/bash\n"), std::string::npos) << "the boot script keeps its first line";
  EXPECT_NE(prepared.find("# Not traced, and read from the file rather than passed as an"), std::string::npos)
      << "shell comments deep in the boot script survive";
  for (const auto& line : base::Split(prepared, "\n")) {
    std::size_t blanks = line.find_first_not_of(' ');
    EXPECT_FALSE(blanks != std::string::npos && blanks <= 9 && line[blanks] == '#') << line;
  }
}

}  // namespace
}  // namespace ferrowick::infra
