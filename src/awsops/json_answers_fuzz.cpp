// Fuzz target: the JSON the services answer with (SSM, the Identity Center
// portal, a JSON error body) and the peer list other workstations store in
// Parameter Store. Whatever the text: a document that reads comes back the
// same through both written forms, and writing it again changes nothing; the
// error reader yields one code without a namespace or a URL part; and a peer
// list that reads comes back, sorted by address, through its stored form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws/service.h"
#include "awsops/peers.h"
#include "base/json.h"

using namespace ferrowick;

namespace {

// A float that is a whole number is written without a fraction and reads
// back as an integer of the same value ("-0" as 0), so the text is stable
// from the second writing on.
void roundTrip(const base::Json& j) {
  for (bool indented : {false, true}) {
    auto encode = [&](const base::Json& v) { return indented ? base::EncodeIndented(v) : base::EncodeCompact(v); };
    auto again = base::ParseJson(encode(j));
    if (!again || *again != j) std::abort();
    std::string text = encode(*again);
    auto third = base::ParseJson(text);
    if (!third || *third != j || encode(*third) != text) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto j = base::ParseJson(text)) roundTrip(*j);

  aws::HttpResponse resp;
  resp.Status = 400;
  resp.Body = std::string(text);
  aws::ApiError e = aws::ParseApiError(resp);
  if (e.Code.empty() || e.Code.find_first_of("#:") != std::string::npos) std::abort();

  auto peers = awsops::DecodePeers("/fuzz/wireguard/peers", text);
  if (peers) {
    std::vector<awsops::Peer> want = *peers;
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.Address < b.Address; });
    auto again = awsops::DecodePeers("/fuzz/wireguard/peers", awsops::EncodePeers(*peers));
    if (!again || *again != want) std::abort();
  } else if (!peers.error().Text().starts_with("/fuzz/wireguard/peers does not hold a peer list: ")) {
    std::abort();
  }
  return 0;
}
