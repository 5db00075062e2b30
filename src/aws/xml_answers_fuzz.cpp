// Fuzz target: the XML answers of the query and REST-XML services (EC2, STS,
// IAM, CloudFormation, Route 53, ...). Whatever the body, the error reader
// yields one code without a namespace or a URL part, the one the body's
// <Code> element names when there is one; and the readers of the temporary
// credentials' expiry take any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/service.h"
#include "base/text.h"

using namespace ferrowick;

namespace {

// The code as the error reader must give it from the <Code> element's text.
std::string bareCode(std::string code) {
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (auto colon = code.find(':'); colon != std::string::npos) code = code.substr(0, colon);
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  aws::HttpResponse resp;
  resp.Status = 400;
  resp.Body = std::string(text);
  aws::ApiError e = aws::ParseApiError(resp);
  if (e.Code.empty() || e.Code.find_first_of("#:") != std::string::npos) std::abort();

  std::string_view body = base::TrimSpace(resp.Body);
  pugi::xml_document doc;
  if (body.starts_with("<") && doc.load_buffer(body.data(), body.size())) {
    std::string want = bareCode(aws::XmlText(doc, "Code"));
    if (!want.empty() && e.Code != want) std::abort();
    if (e.Message != aws::XmlText(doc, "Message")) std::abort();
    // What AssumeRole's answer is read for.
    pugi::xml_node creds = doc.find_node([](const pugi::xml_node& n) { return std::string_view(n.name()) == "Credentials"; });
    (void)aws::ParseTimestamp(aws::XmlText(creds, "Expiration"));
    (void)aws::XmlText(doc, "nextToken");
  }
  (void)aws::ParseTimestamp(text);
  return 0;
}
