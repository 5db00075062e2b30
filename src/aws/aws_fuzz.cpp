// Fuzz target: what AWS and the user's shared files hand us. The shared-file
// parser takes the first half of the input, the error reader the rest as an
// answer body (XML or JSON).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aws/service.h"
#include "aws/shared_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sections = ferrowick::aws::ParseSharedFile(text.substr(0, size / 2));
  (void)sections;
  ferrowick::aws::HttpResponse resp;
  resp.Status = 400;
  resp.Body = std::string(text.substr(size / 2));
  auto e = ferrowick::aws::ParseApiError(resp);
  (void)e;
  pugi::xml_document doc;
  if (doc.load_buffer(resp.Body.data(), resp.Body.size())) (void)ferrowick::aws::XmlText(doc, "regionName");
  return 0;
}
