// Waking a gateway that its idle timeout scaled to zero: through the
// deployment's wake role, raise the Auto Scaling group's desired capacity to
// one and, if asked, wait until an instance is in service.
#pragma once

#include <string>

#include "awsops/client.h"
#include "awsops/stack.h"

namespace ferrowick::awsops {

// Messages: "the gateway is already running", "asked for a gateway
// instance", "waiting for the gateway to boot", "the gateway is in service",
// and "the idle stop set the gateway back to zero; asked again" when the
// group went back to zero while waiting (the idle alarm's repeated action).
// A zero wait returns once the instance is asked for; otherwise the group is
// read every 10 s until the wait is over.
base::Outcome WakeGateway(const Client& c, const base::Context& ctx, const std::string& roleArn,
                         const std::string& groupName, base::Duration wait, const Progress& progress);

}  // namespace ferrowick::awsops
