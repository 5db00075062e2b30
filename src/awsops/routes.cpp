#include "awsops/routes.h"

#include "base/format.h"

namespace ferrowick::awsops {

base::Result<std::vector<std::string>> DeleteInstanceRoutes(const Client& c, const base::Context& ctx,
                                                            const std::vector<std::string>& tables,
                                                            const std::string& cidr) {
  std::vector<std::string> deleted;
  for (const auto& table : tables) {
    auto doc = c.EC2->Query(ctx, "DescribeRouteTables", {{"RouteTableId.1", table}});
    if (!doc) {
      if (doc.error().IsAwsCode("InvalidRouteTableID.NotFound")) continue;
      return base::Err(base::Errorf("reading route table %s: %w", table, doc.error()));
    }
    bool found = false;
    for (const auto& n : (*doc)->select_nodes("//routeTableSet/item/routeSet/item")) {
      auto r = n.node();
      if (std::string(r.child("destinationCidrBlock").text().get()) == cidr &&
          !std::string(r.child("instanceId").text().get()).empty())
        found = true;
    }
    if (!found) continue;
    auto del = c.EC2->Query(ctx, "DeleteRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", cidr}});
    if (!del) {
      if (del.error().IsAwsCode("InvalidRoute.NotFound")) continue;
      return base::Err(base::Errorf("deleting the route for %s from %s: %w", cidr, table, del.error()));
    }
    deleted.push_back(table);
  }
  return deleted;
}

}  // namespace ferrowick::awsops
