// The tunnel subnet's routes in the VPC's route tables. The gateway instance
// adds them itself (they are not resources of the stack), so deleting the
// stack leaves them behind, pointing at a terminated instance.
#pragma once

#include <string>
#include <vector>

#include "awsops/client.h"

namespace ferrowick::awsops {

// Deletes, from each of `tables`, the route for `cidr` when it leads to an
// instance (the gateway's own route); a route to anything else, a table
// without one and a table that no longer exists are left alone. Returns the
// tables a route was deleted from; stops at the first other failure.
base::Result<std::vector<std::string>> DeleteInstanceRoutes(const Client& c, const base::Context& ctx,
                                                            const std::vector<std::string>& tables,
                                                            const std::string& cidr);

}  // namespace ferrowick::awsops
