#include "awsops/stack.h"

#include <algorithm>
#include <set>

#include "awsops/appidentity.h"
#include "awsops/peers.h"
#include "base/format.h"
#include "base/text.h"

namespace ferrowick::awsops {
namespace {

using namespace std::chrono_literals;

constexpr int kChangeSetPolls = 120;
constexpr auto kChangeSetPoll = 5s;
constexpr int kStackPolls = 360;
constexpr auto kStackPoll = 10s;
constexpr int kDeletePolls = 180;
constexpr auto kParameterPoll = 10s;

std::vector<pugi::xml_node> members(const pugi::xml_node& root, const char* list) {
  std::vector<pugi::xml_node> out;
  for (const auto& n : root.select_nodes((std::string("//") + list + "/member").c_str())) out.push_back(n.node());
  return out;
}

std::string child(const pugi::xml_node& n, const char* name) { return n.child(name).text().get(); }

// An empty name is refused here: DescribeStacks without one answers with
// every stack in the account, and the first (or all) of them would be read as
// the one asked for.
base::Result<aws::XmlDoc> describeStacks(const Client& c, const base::Context& ctx, const std::string& stack) {
  if (stack.empty()) return base::Err(base::Error("no stack name given"));
  return c.CFN->Query(ctx, "DescribeStacks", {{"StackName", stack}});
}

// Whether DescribeStacks said there is no such stack. CloudFormation has no
// code of its own for that: it answers ValidationError, the code of every
// malformed request too, with "Stack with id NAME does not exist", so the
// message is the only way to tell.
bool stackMissing(const base::Error& err) { return err.IsAwsCode("ValidationError") && err.Contains("does not exist"); }

}  // namespace

bool StackMissing(const base::Error& err) { return stackMissing(err); }

namespace {

enum class StackProgress { kWait, kSuccess, kFailure };

StackProgress progressOf(const std::string& status) {
  static const std::set<std::string> success = {"CREATE_COMPLETE", "UPDATE_COMPLETE"};
  static const std::set<std::string> failure = {"CREATE_FAILED", "DELETE_FAILED", "ROLLBACK_FAILED", "ROLLBACK_COMPLETE",
                                                "UPDATE_ROLLBACK_FAILED", "UPDATE_ROLLBACK_COMPLETE"};
  if (success.contains(status)) return StackProgress::kSuccess;
  if (failure.contains(status)) return StackProgress::kFailure;
  return StackProgress::kWait;
}

// The stack's status; empty when there is no such stack, or only one that
// was reviewed and never executed.
base::Result<std::string> stackStatus(const Client& c, const base::Context& ctx, const std::string& stack) {
  auto doc = describeStacks(c, ctx, stack);
  if (!doc) {
    if (stackMissing(doc.error())) return std::string();
    return base::Err(doc.error());
  }
  for (const auto& s : members(**doc, "Stacks")) {
    std::string status = child(s, "StackStatus");
    return status == "REVIEW_IN_PROGRESS" ? std::string() : status;
  }
  return std::string();
}

// Whether CloudFormation is still working on the stack: it refuses a change
// set until the operation ends ("... is in CREATE_IN_PROGRESS state and can
// not be updated"). A stack only reviewed has nothing under way.
bool underWay(const std::string& status) { return status.ends_with("_IN_PROGRESS") && status != "REVIEW_IN_PROGRESS"; }

// Waits until an operation an earlier run started (a create or update it did
// not see to its end, a deletion) has ended; the stack's status then, empty
// when it is gone.
base::Result<std::string> waitForEarlierOperation(const Client& c, const base::Context& ctx, const std::string& stack,
                                                  const std::string& status, const Progress& progress) {
  if (progress) progress(base::Sprintf("%s is %s from an earlier run: waiting for it to end", stack, status));
  for (int i = 0; i < kStackPolls; ++i) {
    if (auto slept = ctx.Sleep(kStackPoll); !slept) return base::Err(slept.error());
    auto now = stackStatus(c, ctx, stack);
    if (!now) return base::Err(now.error());
    if (!underWay(*now)) return *now;
  }
  return base::Err(base::Errorf("timed out waiting for %s to end its earlier operation", stack));
}

// Deletes the stack, naming the service role when there is one, and waits
// until it is gone.
base::Outcome deleteStack(const Client& c, const base::Context& ctx, const std::string& stack, const std::string& roleArn) {
  aws::Pairs req = {{"StackName", stack}};
  if (!roleArn.empty()) req.emplace_back("RoleARN", roleArn);
  if (auto del = c.CFN->Query(ctx, "DeleteStack", req); !del) return base::Err(del.error());
  for (int i = 0; i < kDeletePolls; ++i) {
    auto doc = describeStacks(c, ctx, stack);
    if (!doc && stackMissing(doc.error())) return {};
    if (auto slept = ctx.Sleep(kStackPoll); !slept) return slept;
  }
  return base::Err(base::Error("timed out waiting for the stack to delete"));
}

// A stack whose first create was rolled back holds nothing, and
// CloudFormation will only delete it: it is deleted, so that it can be
// created anew.
base::Outcome deleteNeverCreated(const Client& c, const base::Context& ctx, const std::string& stack,
                                 const Progress& progress, const std::string& roleArn) {
  if (progress) progress(base::Sprintf("%s was never created (its first create was rolled back): deleting it to create it anew", stack));
  auto del = deleteStack(c, ctx, stack, roleArn);
  if (!del) {
    std::string hint = del.error().IsAwsCode("AccessDenied")
                           ? ". The key in use may not delete stacks: run the install with the installing user's AWS "
                             "profile (--profile NAME), or delete the stack in the CloudFormation console"
                           : "";
    return base::Err(base::Errorf("deleting %s, whose first create was rolled back: %w%s", stack, del.error(), hint));
  }
  return {};
}

// A new stack makes a new KMS key, which cannot read the private key an
// earlier stack of the same name stored under /STACK/wireguard: the new
// gateway would fail on it. So before a create (never before an update,
// which keeps its key) whatever is stored there goes. A key that may not
// list the path (the application key) leaves it, and says so.
base::Outcome removeLeftovers(const Client& c, const base::Context& ctx, const std::string& stack,
                              const Progress& progress) {
  std::string path = "/" + stack + "/wireguard";
  auto removed = DeleteParametersByPath(c, ctx, path);
  if (!removed && removed.error().IsAwsCode("AccessDenied")) {
    if (progress) progress(base::Sprintf("Could not look for parameters an earlier stack left under %s: the key in use may not list them", path));
    return {};
  }
  if (!removed) return base::Err(base::Errorf("removing what an earlier stack named %s left under %s: %w", stack, path, removed.error()));
  std::sort(removed->begin(), removed->end());
  if (!removed->empty() && progress)
    progress(base::Sprintf("Removed what an earlier stack of this name left: %s", base::Join(*removed, ", ")));
  return {};
}

base::Result<std::set<std::string>> existingParameterKeys(const Client& c, const base::Context& ctx,
                                                          const std::string& stack) {
  auto doc = describeStacks(c, ctx, stack);
  if (!doc) return base::Err(doc.error());
  std::set<std::string> keys;
  for (const auto& s : members(**doc, "Stacks")) {
    for (const auto& p : s.child("Parameters").children("member")) keys.insert(child(p, "ParameterKey"));
  }
  return keys;
}

base::Result<std::set<std::string>> declaredParameters(const Client& c, const base::Context& ctx,
                                                       const std::string& templateBody) {
  auto doc = c.CFN->Query(ctx, "GetTemplateSummary", {{"TemplateBody", templateBody}});
  if (!doc) return base::Err(base::Errorf("reading the template's parameters: %w", doc.error()));
  std::set<std::string> keys;
  for (const auto& p : members(**doc, "Parameters")) keys.insert(child(p, "ParameterKey"));
  return keys;
}

// True when the change set has changes, false when it has none.
base::Result<bool> waitForChangeSet(const Client& c, const base::Context& ctx, const std::string& stack,
                                    const std::string& name) {
  for (int i = 0; i < kChangeSetPolls; ++i) {
    auto doc = c.CFN->Query(ctx, "DescribeChangeSet", {{"StackName", stack}, {"ChangeSetName", name}});
    if (!doc) return base::Err(doc.error());
    std::string status = aws::XmlText(**doc, "Status"), reason = aws::XmlText(**doc, "StatusReason");
    if (status == "FAILED") {
      if (reason.find("didn't contain changes") != std::string::npos ||
          reason.find("No updates are to be performed") != std::string::npos)
        return false;
      return base::Err(base::Errorf("the change set failed: %s", reason));
    }
    if (status == "CREATE_COMPLETE") return true;
    if (auto slept = ctx.Sleep(kChangeSetPoll); !slept) return base::Err(slept.error());
  }
  return base::Err(base::Error("timed out waiting for the change set"));
}

std::vector<std::string> recentResourceStatuses(const Client& c, const base::Context& ctx, const std::string& stack) {
  std::vector<std::string> ids;
  auto doc = c.CFN->Query(ctx, "DescribeStackEvents", {{"StackName", stack}});
  if (!doc) return ids;
  for (const auto& e : members(**doc, "StackEvents")) {
    std::string status = child(e, "ResourceStatus"), id = child(e, "LogicalResourceId");
    if ((status == "CREATE_COMPLETE" || status == "UPDATE_COMPLETE") && id != stack) ids.push_back(id);
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

base::Outcome waitForStack(const Client& c, const base::Context& ctx, const std::string& stack, const Progress& progress) {
  std::set<std::string> reported;
  for (int i = 0; i < kStackPolls; ++i) {
    auto doc = describeStacks(c, ctx, stack);
    if (!doc) return base::Err(doc.error());
    auto stacks = members(**doc, "Stacks");
    if (stacks.empty()) return base::Err(base::Errorf("stack %s disappeared", stack));
    std::string status = child(stacks[0], "StackStatus");
    for (const auto& id : recentResourceStatuses(c, ctx, stack)) {
      if (reported.insert(id).second && progress) progress(id);
    }
    switch (progressOf(status)) {
      case StackProgress::kSuccess:
        return {};
      case StackProgress::kFailure:
        return base::Err(base::Errorf("the stack ended in %s:\n%s", status, base::Join(FailureReasons(c, ctx, stack), "\n")));
      case StackProgress::kWait:
        break;
    }
    if (auto slept = ctx.Sleep(kStackPoll); !slept) return slept;
  }
  return base::Err(base::Error("timed out waiting for the stack"));
}

}  // namespace

base::Outcome DeployStack(const Client& c, const base::Context& ctx, const std::string& stack, const std::string& templateBody,
                         const std::map<std::string, std::string>& parameters, const Progress& progress,
                         const std::string& roleArn) {
  auto deployed = DeployStack(c, ctx, stack, templateBody, parameters, {}, progress, roleArn);
  if (!deployed) return base::Err(deployed.error());
  return {};
}

base::Result<bool> DeployStack(const Client& c, const base::Context& ctx, const std::string& stack,
                               const std::string& templateBody, const std::map<std::string, std::string>& given,
                               const std::map<std::string, std::string>& onCreate, const Progress& progress,
                               const std::string& roleArn) {
  auto status = stackStatus(c, ctx, stack);
  if (!status) return base::Err(status.error());
  if (underWay(*status)) {
    status = waitForEarlierOperation(c, ctx, stack, *status, progress);
    if (!status) return base::Err(status.error());
  }
  if (*status == "ROLLBACK_COMPLETE") {
    if (auto s = deleteNeverCreated(c, ctx, stack, progress, roleArn); !s) return base::Err(s.error());
    status->clear();
  }
  const bool exists = !status->empty();
  if (!exists) {
    if (auto s = removeLeftovers(c, ctx, stack, progress); !s) return base::Err(s.error());
  }
  std::set<std::string> existing;
  if (exists) {
    auto keys = existingParameterKeys(c, ctx, stack);
    if (!keys) return base::Err(keys.error());
    existing = *keys;
  }
  auto declared = declaredParameters(c, ctx, templateBody);
  if (!declared) return base::Err(declared.error());
  std::map<std::string, std::string> parameters = given;
  if (!exists) {
    for (const auto& [k, v] : onCreate) parameters[k] = v;
  }

  // Supplied values, and previous values for what the caller left out; sorted by key.
  std::map<std::string, std::optional<std::string>> chosen;
  for (const auto& [k, v] : parameters) {
    if (declared->contains(k)) chosen[k] = v;
  }
  for (const auto& k : existing) {
    if (!parameters.contains(k) && declared->contains(k)) chosen[k] = std::nullopt;
  }
  std::string name = base::Sprintf("ferrow-%d", std::chrono::duration_cast<std::chrono::seconds>(ctx.Now().time_since_epoch()).count());
  aws::Pairs req = {{"StackName", stack},
                    {"ChangeSetName", name},
                    {"ChangeSetType", exists ? "UPDATE" : "CREATE"},
                    {"TemplateBody", templateBody},
                    {"Capabilities.member.1", "CAPABILITY_IAM"}};
  if (!roleArn.empty()) req.emplace_back("RoleARN", roleArn);
  int n = 0;
  for (const auto& [k, v] : chosen) {
    std::string prefix = base::Sprintf("Parameters.member.%d.", ++n);
    req.emplace_back(prefix + "ParameterKey", k);
    if (v) req.emplace_back(prefix + "ParameterValue", *v);
    else req.emplace_back(prefix + "UsePreviousValue", "true");
  }
  if (auto made = c.CFN->Query(ctx, "CreateChangeSet", req); !made)
    return base::Err(base::Errorf("creating the change set: %w", made.error()));

  auto changes = waitForChangeSet(c, ctx, stack, name);
  if (!changes) return base::Err(changes.error());
  if (!*changes) {
    (void)c.CFN->Query(ctx, "DeleteChangeSet", {{"StackName", stack}, {"ChangeSetName", name}});
    if (progress) progress("No changes to apply");
    return false;
  }
  if (auto run = c.CFN->Query(ctx, "ExecuteChangeSet", {{"StackName", stack}, {"ChangeSetName", name}}); !run)
    return base::Err(base::Errorf("executing the change set: %w", run.error()));
  if (auto done = waitForStack(c, ctx, stack, progress); !done) return base::Err(done.error());
  return !exists;
}

std::map<std::string, std::string> TcpTargetGroups(const std::map<std::string, std::string>& outputs) {
  std::map<std::string, std::string> groups;
  for (const auto& [key, value] : outputs) {
    if (!key.starts_with("TcpTarget")) continue;
    std::size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) continue;
    groups[value.substr(0, eq)] = value.substr(eq + 1);
  }
  return groups;
}

std::vector<std::string> FailureReasons(const Client& c, const base::Context& ctx, const std::string& stack) {
  auto doc = c.CFN->Query(ctx, "DescribeStackEvents", {{"StackName", stack}});
  if (!doc) return {doc.error().Text()};
  std::vector<std::string> lines;
  for (const auto& e : members(**doc, "StackEvents")) {
    if (child(e, "ResourceStatus").find("FAILED") == std::string::npos) continue;
    lines.push_back(base::Sprintf("  %s: %s", child(e, "LogicalResourceId"), child(e, "ResourceStatusReason")));
    if (lines.size() == 5) break;
  }
  return lines;
}

base::Result<std::map<std::string, std::string>> StackOutputs(const Client& c, const base::Context& ctx,
                                                              const std::string& stack) {
  auto doc = describeStacks(c, ctx, stack);
  if (!doc) return base::Err(doc.error());
  std::map<std::string, std::string> out;
  for (const auto& s : members(**doc, "Stacks")) {
    for (const auto& o : s.child("Outputs").children("member")) out[child(o, "OutputKey")] = child(o, "OutputValue");
  }
  return out;
}

base::Result<std::map<std::string, StackParameterValue>> StackParameterValues(const Client& c, const base::Context& ctx,
                                                                              const std::string& stack) {
  auto doc = describeStacks(c, ctx, stack);
  if (!doc) return base::Err(doc.error());
  std::map<std::string, StackParameterValue> out;
  for (const auto& s : members(**doc, "Stacks")) {
    for (const auto& p : s.child("Parameters").children("member"))
      out.emplace(child(p, "ParameterKey"), StackParameterValue{child(p, "ParameterValue"), child(p, "ResolvedValue")});
  }
  return out;
}

base::Result<std::optional<StackParameterValue>> StackParameterEntry(const Client& c, const base::Context& ctx,
                                                                     const std::string& stack, const std::string& key) {
  auto all = StackParameterValues(c, ctx, stack);
  if (!all) return base::Err(all.error());
  auto it = all->find(key);
  if (it == all->end()) return std::optional<StackParameterValue>();
  return std::optional<StackParameterValue>(it->second);
}

base::Result<std::optional<std::string>> StackParameter(const Client& c, const base::Context& ctx,
                                                        const std::string& stack, const std::string& key) {
  auto entry = StackParameterEntry(c, ctx, stack, key);
  if (!entry) return base::Err(entry.error());
  if (!*entry) return std::optional<std::string>();
  return std::optional<std::string>((*entry)->Value);
}

base::Result<std::string> PublicParameter(const Client& c, const base::Context& ctx, const std::string& name) {
  base::Json names = base::Json::array();
  names.push_back(name);
  auto got = c.SSM->Json(ctx, "GetParameters", {{"Names", names}});
  if (!got) return base::Err(got.error());
  if (got->contains("Parameters") && (*got)["Parameters"].is_array()) {
    for (const auto& p : (*got)["Parameters"]) {
      if (p.value("Name", "") == name) return p.value("Value", "");
    }
  }
  return base::Err(base::Errorf("%s does not exist in %s", name, c.Region));
}

base::Outcome DeleteStack(const Client& c, const base::Context& ctx, const std::string& stack) {
  auto role = FindServiceRole(c, ctx);
  if (!role) return base::Err(role.error());
  return deleteStack(c, ctx, stack, *role ? (*role)->Arn : std::string());
}

base::Result<std::string> WaitForParameter(const Client& c, const base::Context& ctx, const std::string& name,
                                           base::Duration limit) {
  base::Time deadline = ctx.Now() + std::chrono::duration_cast<base::Time::duration>(limit);
  while (ctx.Now() < deadline) {
    auto got = c.SSM->Json(ctx, "GetParameter", {{"Name", name}});
    // Only a parameter not published yet is worth waiting for; a refusal or
    // any other failure will not mend itself within the wait.
    if (!got && !got.error().IsAwsCode("ParameterNotFound")) return base::Err(got.error());
    if (got && got->contains("Parameter") && (*got)["Parameter"].is_object())
      return (*got)["Parameter"].value("Value", "");
    if (auto slept = ctx.Sleep(kParameterPoll); !slept) return base::Err(slept.error());
  }
  return base::Err(base::Errorf("the gateway never published %s", name));
}

}  // namespace ferrowick::awsops
