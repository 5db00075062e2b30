// The gateway stack: created or updated only through change sets, watched
// while CloudFormation works, explained when it fails, read back, deleted;
// and the wait for the parameter the gateway publishes when it has booted.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "awsops/client.h"

namespace ferrowick::awsops {

using Progress = std::function<void(const std::string&)>;

// Creates or updates the stack through a change set and waits for it
// (change set 5 s × 120, stack 10 s × 360). Parameters the template does not
// declare are dropped; ones the stack has and the caller omits keep their
// previous values. A change set without changes is deleted and reported as
// "No changes to apply"; each completed resource is reported once. A stack
// whose first create was rolled back (ROLLBACK_COMPLETE) is deleted and
// created anew, with a line saying so; before any create, the parameters an
// earlier stack of the name left under /STACK/wireguard are deleted (a new
// stack's key could not read them), and named. With a `roleArn`, the change
// set (and such a deletion) names it as the CloudFormation service role, which
// then builds the stack's resources with its own rights instead of the
// caller's.
base::Outcome DeployStack(const Client& c, const base::Context& ctx, const std::string& stack, const std::string& templateBody,
                         const std::map<std::string, std::string>& parameters, const Progress& progress,
                         const std::string& roleArn = "");
// The same, with `onCreate` sent too, over `parameters`, when the stack is
// created (anew after a rolled-back first create too); true when it was.
base::Result<bool> DeployStack(const Client& c, const base::Context& ctx, const std::string& stack,
                               const std::string& templateBody, const std::map<std::string, std::string>& parameters,
                               const std::map<std::string, std::string>& onCreate, const Progress& progress,
                               const std::string& roleArn = "");

// The stack's outputs by key. Fails with the service error when the stack
// cannot be read, and at once, asking nothing, when `stack` is empty.
base::Result<std::map<std::string, std::string>> StackOutputs(const Client& c, const base::Context& ctx,
                                                              const std::string& stack);
// The parameter's value; nullopt when the stack does not have it. Fails
// with the service error when the stack cannot be read, and when `stack` is
// empty.
base::Result<std::optional<std::string>> StackParameter(const Client& c, const base::Context& ctx,
                                                        const std::string& stack, const std::string& key);
// A stack parameter as DescribeStacks gives it: its value and, for one of an
// AWS::SSM::Parameter::Value<...> type (whose value is a Parameter Store
// name), what that name stood for at the last create or update.
struct StackParameterValue {
  std::string Value;
  std::string Resolved;  // empty for other types
};
// Every parameter of the stack by key, from one DescribeStacks. Fails as
// StackParameter does.
base::Result<std::map<std::string, StackParameterValue>> StackParameterValues(const Client& c, const base::Context& ctx,
                                                                              const std::string& stack);
// The parameter; nullopt when the stack does not have it. Fails as
// StackParameter does.
base::Result<std::optional<StackParameterValue>> StackParameterEntry(const Client& c, const base::Context& ctx,
                                                                     const std::string& stack, const std::string& key);
// The value of one of AWS's public Parameter Store parameters
// (/aws/service/...), read with GetParameters, as CloudFormation reads the
// ones it resolves. Fails with "NAME does not exist in REGION" when the
// region does not have it.
base::Result<std::string> PublicParameter(const Client& c, const base::Context& ctx, const std::string& name);
// Deletes the stack and waits (10 s × 180) until it is gone. The deletion
// names the deploy identity's service role when the account has it
// (FindServiceRole), so that the role, not the caller, removes what it built.
base::Outcome DeleteStack(const Client& c, const base::Context& ctx, const std::string& stack);
// Polls the parameter every 10 s until it exists or `limit` has passed. Only
// a missing parameter (ParameterNotFound) is waited for: any other error, a
// refusal (AccessDenied) among them, is returned at once.
base::Result<std::string> WaitForParameter(const Client& c, const base::Context& ctx, const std::string& name,
                                           base::Duration limit);
// The extra TCP target groups named by the outputs: every output whose key
// begins with "TcpTarget" and whose value is "local:published=ARN" with both
// sides non-empty, as "local:published" → ARN.
std::map<std::string, std::string> TcpTargetGroups(const std::map<std::string, std::string>& outputs);

// Whether an error reading a stack says there is no such stack.
bool StackMissing(const base::Error& err);

// Up to five "  ID: reason" lines for the newest failed events.
std::vector<std::string> FailureReasons(const Client& c, const base::Context& ctx, const std::string& stack);

}  // namespace ferrowick::awsops
