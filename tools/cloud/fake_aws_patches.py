"""Test-only additions to the moto server, loaded by tools/cloud/fake-aws, where its
CloudFormation falls short of what the real service does with a change set:

- executing a change set reports each resource's CREATE_COMPLETE or
  UPDATE_COMPLETE event and refreshes the stack's outputs;
- a resource that cannot be made fails the stack the way CloudFormation does:
  a CREATE_FAILED event with the reason, then ROLLBACK_COMPLETE (or
  UPDATE_ROLLBACK_COMPLETE), instead of an error answer to ExecuteChangeSet;
  so does a resource of a type moto cannot build, instead of passing unseen;
  a resource whose condition is false gets no event;
- the resource types of the gateway stack that moto's CloudFormation cannot
  build, or builds short: an ACM certificate validated by DNS (its
  validation record written into the zone, issued once the local cloud's
  public DNS answers the record, else left pending with its stack in
  progress), a network load balancer
  with its attributes and the attributes a template reads from it, the
  scaling policy, CloudWatch alarms (metric math included), SNS
  subscriptions; Elastic IPs from 203.0.113.0/24; conditions that name other
  conditions with the short form (!Condition); a block device mapping for an
  image's own root device with neither size nor snapshot (to encrypt the root
  volume) takes the image's root snapshot, where moto asked for a size;
- each hosted zone gets four name servers of its own (moto gave all the same);
- a parameter of an AWS::SSM::Parameter::Value<...> type is looked up again
  by every change set, UsePreviousValue or not, and compared on its value
  (DescribeStacks gives it as ResolvedValue); an update sets an Auto Scaling
  group in place, its size properties (a DesiredCapacity included) applied
  again and its instances replaced by a new launch template version; and
  POST /moto-api/fake/release-image publishes a new Amazon Linux release
  (tools/cloud/fake-aws release-image); a group created with fewer
  instances than its creation policy waits signals for fails the create;
- a rolled-back create deletes what it made, and its stack can then only be
  deleted (the local cloud fails the next create at the resource named in the
  file FAKE_CLOUD_FAIL_CREATE names); a stack's KMS key is scheduled for deletion, not removed, and a
  SecureString stays bound to the key that encrypted it (see the section);
- with FAKE_AWS_TIME_FACTOR=N, a stack's create, update, rollback and
  deletion take AWS's time divided by N: its events come at their times, its
  outputs once it is done, and it refuses an update while in progress (see
  the last section);
- for the local cloud (tools/cloud/fake-cloud): the health of load-balancer
  targets as the world's health checks found it, read from the file named by
  FAKE_CLOUD_TARGET_HEALTH;
- a policy statement with NotResource applies with its own Effect, outside
  the resources it lists (moto took it for a trust policy's and allowed);
- with FAKE_AWS_AUTH=1, for request authentication: a request is authorised
  on its action when moto does not know its resource, signatures are checked
  over the payload as sent, CloudFormation-made roles' policies are readable,
  and each decision is logged (see that section); conditions on the keys the
  fake knows are evaluated; a change set or deletion naming a CloudFormation
  service role needs iam:PassRole and a role that trusts CloudFormation, and
  a stack's new resources are built only with the rights of its role (else of
  the caller who executes it), a role's boundary included (the last section).

The program never knows: it only talks to the endpoint.
"""
from moto.cloudformation import models


def _roll_back(stack, change_set, kind):
    """A change set that failed: the stack rolls back (a create to
    ROLLBACK_COMPLETE, an update to UPDATE_ROLLBACK_COMPLETE), as its events say."""
    prefix = "ROLLBACK" if kind == "CREATE" else "UPDATE_ROLLBACK"
    stack._add_stack_event(f"{prefix}_IN_PROGRESS")
    stack._add_stack_event(f"{prefix}_COMPLETE")
    stack.status = f"{prefix}_COMPLETE"
    change_set.execution_status = "EXECUTE_FAILED"


def _resource_event(stack, logical_id, status, reason=None):
    resource = stack.resource_map._parsed_resources.get(logical_id)
    physical = getattr(resource, "physical_resource_id", None) or ""
    rtype = stack.template_dict.get("Resources", {}).get(logical_id, {}).get("Type", "")
    stack.events.append(models.Event(stack_id=stack.stack_id, stack_name=stack.name, logical_resource_id=logical_id,
                                     physical_resource_id=physical, resource_type=rtype, resource_status=status,
                                     resource_status_reason=reason, resource_properties=None))


def _made(stack, logical_id):
    resource = stack.resource_map._parsed_resources.get(logical_id)
    return resource is not None and not isinstance(resource, dict)


def _wanted(stack, logical_id):
    """Whether the template builds the resource for these parameters (its
    condition, if any, holds)."""
    condition = stack.template_dict.get("Resources", {}).get(logical_id, {}).get("Condition")
    if not condition:
        return True
    try:
        return bool(stack.resource_map.lazy_condition_map[condition])
    except Exception:  # noqa: BLE001 - an unreadable condition counts as building it
        return True


def _update_groups(stack, template_dict):
    """An update sets an Auto Scaling group in place, as CloudFormation does:
    its size properties to the template's, every time ("When you update a
    stack with an Auto Scaling group ..., CloudFormation always sets the min
    size, max size, and desired capacity properties of your group to the
    values that are defined in the AWS::AutoScaling::AutoScalingGroup section
    of your template", AWS::AutoScaling::ScheduledAction): MinSize and
    MaxSize, and DesiredCapacity when the template names one, an idle group
    woken by it; without one, the desired capacity stays where it is, only
    moved into the limits. A new launch template version, or other subnets,
    replace the group's instances (its AutoScalingRollingUpdate): each one
    is terminated and one launched from the new version, while a group at
    zero launches none. moto's own update replaced the whole group, and saw
    no change where the size followed a condition."""
    from moto.cloudformation.parsing import clean_json
    for lid, resource in template_dict.get("Resources", {}).items():
        if resource.get("Type") != "AWS::AutoScaling::AutoScalingGroup" or not _made(stack, lid):
            continue
        group = stack.resource_map._parsed_resources[lid]
        props = clean_json(resource.get("Properties", {}), stack.resource_map)
        low = int(props.get("MinSize", group.min_size))
        high = int(props.get("MaxSize", group.max_size))
        group.min_size, group.max_size = low, high
        wanted = props.get("DesiredCapacity")
        desired = int(wanted) if wanted is not None else group.desired_capacity
        desired = min(max(desired, low), high)
        replace = False
        version = (props.get("LaunchTemplate") or {}).get("Version")
        if version is not None and str(version) != str(group.launch_template_version):
            group.launch_template_version = group.provided_launch_template_version = str(version)
            replace = True
        subnets = ",".join(props.get("VPCZoneIdentifier") or [])
        if subnets and subnets != group.vpc_zone_identifier:
            group.vpc_zone_identifier = subnets
            replace = True
        if replace and group.instance_states:
            old = list(group.instance_states)
            group.autoscaling_backend.ec2_backend.terminate_instances([s.instance.id for s in old])
            group.instance_states = [s for s in group.instance_states if s not in old]
        group.set_desired_capacity(desired)


from moto.autoscaling import models as _group_models  # noqa: E402


def _group_in_place(cls, original_resource, new_resource_name, cloudformation_json, account_id, region_name):
    """A change of a group's properties keeps the group and its instances:
    _update_groups applies it after the update. moto deleted the group and
    made a new one."""
    return original_resource


_group_models.FakeAutoScalingGroup.update_from_cloudformation_json = classmethod(_group_in_place)


class _NoSignal(Exception):
    """A group whose creation policy waits for more boots than it starts."""

    def __init__(self, logical_id, count):
        super().__init__(f"Failed to receive {count} resource signal(s) within the specified duration")
        self.logical_id = logical_id


def _check_creation_policies(stack, template_dict):
    """A group created with a CreationPolicy waits for its ResourceSignal
    Count of signals, one from each instance's boot: a group that starts
    with fewer instances (a desired capacity of none) fails the create when
    the policy's Timeout runs out, as on AWS. moto took no notice of the
    policy."""
    for lid, resource in template_dict.get("Resources", {}).items():
        count = ((resource.get("CreationPolicy") or {}).get("ResourceSignal") or {}).get("Count")
        if resource.get("Type") != "AWS::AutoScaling::AutoScalingGroup" or count is None or not _made(stack, lid):
            continue
        if stack.resource_map._parsed_resources[lid].desired_capacity < int(count):
            raise _NoSignal(lid, int(count))


def execute_change_set(self, change_set_name, stack_name=None):
    change_set = self.change_sets.get(change_set_name)
    if change_set is None:
        for cs in self.change_sets.values():
            if cs.change_set_name == change_set_name:
                change_set = cs
    if change_set is None:
        raise models.ValidationError(stack_name)
    stack = self.stacks[change_set.stack_id]
    kind = change_set.change_set_type
    stack._add_stack_event(f"{kind}_IN_PROGRESS", resource_status_reason="User Initiated")
    stack.template = change_set.template
    stack._parse_template()
    logical_ids = list(change_set.template_dict.get("Resources", {}).keys())
    before = {lid for lid in logical_ids if _made(stack, lid)}
    try:
        try:
            change_set.apply()
        except _AwaitingValidation as pending:
            # The resources made so far stay, the certificate waits, and so
            # does the stack: no event completes it.
            certificate = next((lid for lid in logical_ids if _wanted(stack, lid) and not _made(stack, lid)
                                and change_set.template_dict["Resources"][lid].get("Type")
                                == "AWS::CertificateManager::Certificate"), "")
            for lid in logical_ids:
                if _made(stack, lid) and lid not in before:
                    _resource_event(stack, lid, "CREATE_COMPLETE")
            _resource_event(stack, certificate, "CREATE_IN_PROGRESS", str(pending))
            stack.status = f"{kind}_IN_PROGRESS"
            change_set.execution_status = "EXECUTE_IN_PROGRESS"
            return
        # moto's update builds only what is new to the template; a resource
        # whose condition came to hold with the new parameters is built too.
        for lid in logical_ids:
            if _wanted(stack, lid) and not _made(stack, lid):
                stack.resource_map._parsed_resources.pop(lid, None)
                stack.resource_map[lid]  # noqa: B018 - the index builds it
        _update_groups(stack, change_set.template_dict)
        if kind == "CREATE":
            _check_creation_policies(stack, change_set.template_dict)
    except Exception as e:  # noqa: BLE001 - any failure of a resource rolls the stack back
        logical_ids = [lid for lid in logical_ids if _wanted(stack, lid)]
        failed = getattr(e, "logical_id", None) or next((lid for lid in logical_ids if not _made(stack, lid)),
                                                        logical_ids[0] if logical_ids else "")
        for lid in logical_ids:
            if lid != failed and _made(stack, lid) and lid not in before:
                _resource_event(stack, lid, "CREATE_COMPLETE")
        _resource_event(stack, failed, f"{kind}_FAILED", str(getattr(e, "message", None) or e))
        _roll_back(stack, change_set, kind)
        return
    # A resource whose condition does not hold is not built, and has no event.
    logical_ids = [lid for lid in logical_ids if _wanted(stack, lid)]
    # A resource of a type moto cannot build is a failure, not a silent gap.
    missing = next((lid for lid in logical_ids if not _made(stack, lid)), None)
    if missing is not None:
        rtype = change_set.template_dict["Resources"][missing].get("Type", "")
        for lid in logical_ids:
            if _made(stack, lid) and lid not in before:
                _resource_event(stack, lid, "CREATE_COMPLETE")
        _resource_event(stack, missing, f"{kind}_FAILED", f"the fake AWS cannot build {rtype}")
        prefix = "ROLLBACK" if kind == "CREATE" else "UPDATE_ROLLBACK"
        stack._add_stack_event(f"{prefix}_IN_PROGRESS")
        stack._add_stack_event(f"{prefix}_COMPLETE")
        stack.status = f"{prefix}_COMPLETE"
        change_set.execution_status = "EXECUTE_FAILED"
        return
    for lid in logical_ids:
        _resource_event(stack, lid, "CREATE_COMPLETE" if lid not in before else "UPDATE_COMPLETE")
    stack.output_map = stack._create_output_map()
    # What the stack now holds, so that the same values next time are "no changes".
    stack.parameters = dict(stack.stack_parameters)
    stack.submitted = _submitted(change_set.template_dict, change_set.parameters)
    stack._add_stack_event(f"{kind}_COMPLETE")
    change_set.execution_status = "EXECUTE_COMPLETE"
    stack.status = f"{kind}_COMPLETE"
    # Executing a change set removes every change set of the stack.
    for cs_id, cs in list(self.change_sets.items()):
        if cs.stack is stack:
            del self.change_sets[cs_id]


models.CloudFormationBackend.execute_change_set = execute_change_set


# A change set that would change nothing is created and then reported FAILED
# with "didn't contain changes", as CloudFormation does, rather than refused
# outright (which is what a direct UpdateStack gets).
from moto.cloudformation import responses  # noqa: E402

_original_create_change_set = responses.CloudFormationResponse.create_change_set


def create_change_set(self):
    self._validate_different_update = lambda *args, **kwargs: None
    return _original_create_change_set(self)


responses.CloudFormationResponse.create_change_set = create_change_set

# A CREATE change set for a stack that only ever reached REVIEW_IN_PROGRESS
# reuses that stack, as CloudFormation does, instead of making a second one
# with the same name.
_original_backend_create_change_set = models.CloudFormationBackend.create_change_set


def backend_create_change_set(self, stack_name, change_set_name, template, parameters, description, change_set_type,
                              *args, **kwargs):
    if change_set_type == "UPDATE":
        stack = next((st for st in self.stacks.values() if st.name == stack_name or st.stack_id == stack_name), None)
        if stack is not None and hasattr(stack, "submitted"):
            slots = models.Stack.parse_template(template).get("Parameters", {})
            for key, value in list(parameters.items()):
                ssm = str(slots.get(key, {}).get("Type", "")).startswith("AWS::SSM::Parameter::")
                if ssm and _parameter_text(value) == _parameter_text(stack.stack_parameters.get(key)):
                    parameters[key] = stack.submitted.get(key, value)
    if change_set_type == "CREATE":
        for stack_id, stack in list(self.stacks.items()):
            if stack.name == stack_name and stack.status == "REVIEW_IN_PROGRESS":
                del self.stacks[stack_id]
                for cs_id, cs in list(self.change_sets.items()):
                    if cs.stack is stack:
                        del self.change_sets[cs_id]
    return _original_backend_create_change_set(self, stack_name, change_set_name, template, parameters, description,
                                               change_set_type, *args, **kwargs)


models.CloudFormationBackend.create_change_set = backend_create_change_set


# "No changes" compares the values submitted, as CloudFormation does: the
# stack holds its parameters parsed (a list as a list, a number as a number,
# an SSM parameter as the value it names) while a change set brings text, so
# moto's comparison of the two found a change in every update. A parameter a
# change set leaves out takes its default. UsePreviousValue keeps the value
# submitted before: for an SSM parameter that is the parameter's name, which
# the update resolves again (moto passed the resolved value, and then failed
# to resolve it as a name).
def _parameter_text(value):
    if isinstance(value, list):
        return ",".join(str(v) for v in value)
    return "" if value is None else str(value)


def _submitted(template_dict, parameters):
    slots = (template_dict or {}).get("Parameters", {})
    return {key: _parameter_text(parameters[key] if key in parameters else slot.get("Default"))
            for key, slot in slots.items()}


_original_has_parameters = models.Stack.has_parameters


def has_parameters(self, other_parameters):
    if not hasattr(self, "submitted"):
        return _original_has_parameters(self, other_parameters)
    return _submitted(self.template_dict, other_parameters) == self.submitted


models.Stack.has_parameters = has_parameters


# DescribeStacks gives a list parameter's value as it was submitted,
# "rtb-1,rtb-2"; moto printed the Python list it had resolved it to.
_original_parameter_list = models.Stack.parameter_list


def _parameter_list(self):
    return [{**p, "ParameterValue": _parameter_text(p["ParameterValue"])} for p in _original_parameter_list.fget(self)]


models.Stack.parameter_list = property(_parameter_list)


# ---- Systems Manager parameter types -----------------------------------------
# A parameter of an AWS::SSM::Parameter::Value<...> type holds a Parameter
# Store name, and CloudFormation looks its value up again whenever a change
# set is made, for a create and for every update: UsePreviousValue keeps the
# name, not the value ("Systems Manager parameter types", in "Reference
# existing resources and Systems Manager parameters with
# CloudFormation-supplied parameter types"). So a change set is compared on
# what the parameters stand for: a name whose value moved (a new Amazon Linux
# release) changes every resource that refers to it, and a plain value equal
# to what a name stood for before changes none. DescribeStacks gives such a
# parameter's name as its value and what it stood for as ResolvedValue. moto
# compared the text submitted, so a new image behind the same name was "no
# changes", and a name and the image it named were a change.
from moto.cloudformation import parsing as _cfn_parsing  # noqa: E402


def _slots(template_dict):
    return (template_dict or {}).get("Parameters", {}) or {}


def _ssm_typed(slot):
    return str(slot.get("Type", "")).startswith("AWS::SSM::Parameter::")


def _stands_for(resource_map, slot, value):
    """A submitted value as text, a Parameter Store name as its value now;
    None for a name that cannot be read."""
    value = slot.get("Default") if value is None else value
    if _ssm_typed(slot) and value:
        try:
            return _parameter_text(resource_map.parse_ssm_parameter(_parameter_text(value), slot["Type"]))
        except Exception:  # noqa: BLE001 - a missing name: CloudFormation refuses it elsewhere
            return None
    return _parameter_text(value)


def _changed_parameters(resource_map, template_dict, parameters):
    held = getattr(resource_map, "resolved_parameters", {}) or {}
    return [key for key, slot in _slots(template_dict).items()
            if key in held and _stands_for(resource_map, slot, parameters.get(key)) != _parameter_text(held[key])]


def build_resource_diff(self, other_template, parameters=None):
    old = getattr(self, "_resource_json_map", {}) or {}
    new = other_template.get("Resources", {}) or {}
    actions = {"Add": [name for name in new if name not in old],
               "Modify": [name for name in new if name in old and new[name] != old[name]],
               "Remove": [name for name in old if name not in new]}
    if parameters:
        changed = set(_changed_parameters(self, other_template, parameters))
        for name in new:
            if name in old and new[name] == old[name] and changed & set(_cfn_parsing.get_references_from_template(new[name])):
                actions["Modify"].append(name)
    return actions


_cfn_parsing.ResourceMap.build_resource_diff = build_resource_diff


def _change_set_diff(self):
    """The change set's list, parameters counted (moto left them out)."""
    actions = self.stack.resource_map.build_resource_diff(self.template_dict, self.parameters)
    held = getattr(self.stack.resource_map, "_resource_json_map", {}) or {}
    return [models.Change(action=action, logical_resource_id=name,
                          resource_type=(held if action == "Remove" else self.template_dict["Resources"])[name]["Type"])
            for action, names in actions.items() for name in names]


models.ChangeSet.diff = _change_set_diff

_texts_only_has_parameters = models.Stack.has_parameters


def has_ssm_parameters(self, other_parameters):
    if not _texts_only_has_parameters(self, other_parameters):
        return False
    if not hasattr(self, "submitted"):
        return True
    slots = _slots(self.template_dict)
    return not any(_ssm_typed(slots[key]) for key in _changed_parameters(self.resource_map, self.template_dict,
                                                                         other_parameters))


models.Stack.has_parameters = has_ssm_parameters

_texts_parameter_list = models.Stack.parameter_list


def _parameter_list_resolved(self):
    listed = _texts_parameter_list.fget(self)
    slots = _slots(self.template_dict)
    for p in listed:
        key = p["ParameterKey"]
        if _ssm_typed(slots.get(key, {})) and key in getattr(self, "submitted", {}):
            p["ResolvedValue"] = p["ParameterValue"]
            p["ParameterValue"] = self.submitted[key]
    return listed


models.Stack.parameter_list = property(_parameter_list_resolved)


def _release_image(request, full_url, headers):
    """The local cloud's way to publish a new Amazon Linux release, as AWS
    does every few weeks: POST /moto-api/fake/release-image with {"region":
    R, "parameter": NAME} (both optional) registers a new public image like
    the one the public parameter names and points the parameter at it, as a
    new version.
    Answers {"ImageId": new, "Previous": old}. AWS keeps /aws/ names to
    itself, so no client can do it through Parameter Store."""
    import datetime
    import json

    from moto.core import DEFAULT_ACCOUNT_ID
    from moto.ec2.models import ec2_backends
    from moto.ssm import models as ssm_models

    if request.method != "POST":
        return 400, {}, json.dumps({"Error": "POST to release an image"})
    body = request.get_data() if hasattr(request, "get_data") else request.data
    asked = json.loads(body or b"{}")
    region = asked.get("region", "eu-west-1")
    name = asked.get("parameter", "/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-6.1-arm64")
    ssm = ssm_models.ssm_backends[DEFAULT_ACCOUNT_ID][region]
    current = ssm.get_parameter(name)
    if current is None:
        return 404, {}, json.dumps({"Error": f"no parameter {name}"})
    from moto.ec2.models.amis import Ami
    from moto.ec2.utils import random_ami_id

    ec2 = ec2_backends[DEFAULT_ACCOUNT_ID][region]
    source = ec2.describe_images(ami_ids=[current.value])[0]
    # Amazon's, public, and booting as the one before: its root device too.
    image = Ami(ec2, random_ami_id(), name=f"{source.name}-next", description="a newer release",
                owner_id=source.owner_id, owner_alias=source.owner_alias, public=True,
                virtualization_type=source.virtualization_type, architecture=source.architecture,
                root_device_type=source.root_device_type, root_device_name=source.root_device_name,
                region_name=region, boot_mode=source.boot_mode)
    ec2.amis[image.id] = image
    ssm._parameters[name].append(ssm_models.Parameter(
        account_id=DEFAULT_ACCOUNT_ID, name=name, value=image.id, parameter_type=current.parameter_type,
        description=None, allowed_pattern=None, keyid=None,
        last_modified_date=datetime.datetime.now(datetime.timezone.utc).timestamp(), version=current.version + 1,
        data_type=current.data_type))
    return 200, {}, json.dumps({"ImageId": image.id, "Previous": current.value})


from moto.moto_api._internal import urls as _moto_api_urls  # noqa: E402

_moto_api_urls.url_paths["{0}/moto-api/fake/release-image"] = _release_image


# ---- Resource types the gateway stack needs ------------------------------------
from moto.acm import models as acm_models  # noqa: E402
from moto.core.common_models import CloudFormationModel  # noqa: E402
from moto.elbv2 import models as elbv2_models  # noqa: E402
from moto.route53 import models as route53_models  # noqa: E402


# Each hosted zone gets a delegation set of its own: four name servers Route
# 53 picks for it, one under each of its top-level domains ("NS and SOA
# records that Amazon Route 53 creates for a public hosted zone"), different
# for a zone made again under the same name, which is why a registrar still
# naming a deleted zone's servers leaves the new zone unseen ("Making Amazon
# Route 53 the DNS service for an existing domain"). moto gave every zone
# the same four.
import random as _random  # noqa: E402

_original_delegation_set_init = route53_models.DelegationSet.__init__


def _delegation_set_init(self, caller_reference, name_servers, delegation_set_id):
    if not name_servers:
        picks = _random.sample(range(512), 4)
        name_servers = [f"ns-{512 * i + n}.awsdns-{n // 8:02d}.{tld}"
                        for i, (n, tld) in enumerate(zip(picks, ("com", "net", "org", "co.uk")))]
    _original_delegation_set_init(self, caller_reference, name_servers, delegation_set_id)


route53_models.DelegationSet.__init__ = _delegation_set_init


class _AwaitingValidation(Exception):
    """A certificate whose DNS validation record the public DNS does not
    answer: ACM keeps it PENDING_VALIDATION, and CloudFormation waits."""

    def __init__(self, record, target):
        super().__init__(f"Content of DNS Record is: {{Name: {record},Type: CNAME,Value: {target}}}")


def _publicly_answered(account_id, name, target):
    """Whether the internet's DNS answers the CNAME name -> target: the
    registrars' delegations of the local cloud (FAKE_CLOUD_REGISTRAR) followed
    into this account's public zones. Without that file there is no internet
    to ask (the fake AWS alone), and every record counts as answered."""
    path = _os.environ.get("FAKE_CLOUD_REGISTRAR")
    if not path:
        return True
    import cloud_dns
    backend = route53_models.route53_backends[account_id]["global"]
    zones = [cloud_dns.Zone(z.name, z.delegation_set.name_servers if z.delegation_set else [],
                            [{"Name": rs.name, "Type": rs.type, "ResourceRecords": [{"Value": v} for v in rs.records or []]}
                             for rs in z.rrsets])
             for z in backend.zones.values() if not z.private_zone]
    rcode, rtype, values = cloud_dns.resolve(cloud_dns.read_registrar(path), zones, name, "CNAME")
    return rcode == cloud_dns.NOERROR and rtype == "CNAME" and cloud_dns.norm(target) in values


class Certificate(CloudFormationModel):
    """AWS::CertificateManager::Certificate. DNS validation: the validation
    record is written into the given hosted zone, as CloudFormation does, and
    the certificate is issued once the public DNS answers that record (ACM,
    "DNS validation"); until then it stays pending and CloudFormation leaves
    the stack in progress, the resource's event naming the record ("Content
    of DNS Record is: ..."), as ACM keeps trying for 72 hours. A change of its
    domain names replaces it, as CloudFormation documents for DomainName and
    SubjectAlternativeNames ("Update requires: Replacement"): a new
    certificate, then the old one deleted."""

    # moto files a model under the service its module is named after.
    __module__ = "moto.acm.models"

    def __init__(self, arn, names=()):
        self.arn = arn
        self.names = tuple(names)

    @staticmethod
    def _names(props):
        return (props["DomainName"],) + tuple(props.get("SubjectAlternativeNames") or ())

    @property
    def physical_resource_id(self):
        return self.arn

    @staticmethod
    def cloudformation_name_type():
        return ""

    @staticmethod
    def cloudformation_type():
        return "AWS::CertificateManager::Certificate"

    @classmethod
    def create_from_cloudformation_json(cls, resource_name, cloudformation_json, account_id, region_name, **kwargs):
        props = cloudformation_json["Properties"]
        backend = acm_models.acm_backends[account_id][region_name]
        domain = props["DomainName"]
        arn = backend.request_certificate(domain, None, props.get("SubjectAlternativeNames") or [domain], [])
        cert = backend._certificates[arn]
        cert.type = "AMAZON_ISSUED"
        cert.status = "ISSUED"
        for option in props.get("DomainValidationOptions") or []:
            zone_id = option.get("HostedZoneId")
            if not zone_id:
                continue
            zones = route53_models.route53_backends[account_id]["global"]
            name = "_validation." + option.get("DomainName", domain) + "."
            try:
                zones.change_resource_record_sets(zone_id, [{"Action": "UPSERT", "ResourceRecordSet": {
                    "Name": name, "Type": "CNAME", "TTL": 300,
                    "ResourceRecords": [{"Value": "_validation.acm-validations.aws."}]}}])
            except Exception as e:  # noqa: BLE001 - a zone that is not there fails the certificate
                raise ValueError(f"DNS validation of {domain} in zone {zone_id}: {e}") from e
            if not _publicly_answered(account_id, name, "_validation.acm-validations.aws."):
                cert.status = "PENDING_VALIDATION"
                raise _AwaitingValidation(name, "_validation.acm-validations.aws.")
        return cls(arn, cls._names(props))

    @classmethod
    def update_from_cloudformation_json(cls, original_resource, new_resource_name, cloudformation_json, account_id,
                                        region_name):
        if cls._names(cloudformation_json["Properties"]) == original_resource.names:
            return original_resource
        new = cls.create_from_cloudformation_json(new_resource_name, cloudformation_json, account_id, region_name)
        # What refers to the certificate is updated to the new one before the
        # old one goes (moto updates only resources whose own text changed).
        old = original_resource.arn
        for lb in elbv2_models.elbv2_backends[account_id][region_name].load_balancers.values():
            for listener in lb.listeners.values():
                if old in (listener.certificates or []):
                    listener.certificates = [new.arn if c == old else c for c in listener.certificates]
                    listener.certificate = listener.certificates[0]
        acm_models.acm_backends[account_id][region_name]._certificates.pop(old, None)
        return new

    @classmethod
    def has_cfn_attr(cls, attr):
        return attr == "Id"

    def get_cfn_attribute(self, attribute_name):
        return self.arn


# A network load balancer: moto's CloudFormation makes an application one and
# drops the attributes; LoadBalancerFullName and CanonicalHostedZoneID are not
# readable from a template.
def _create_load_balancer(cls, resource_name, cloudformation_json, account_id, region_name, **kwargs):
    props = cloudformation_json["Properties"]
    backend = elbv2_models.elbv2_backends[account_id][region_name]
    lb = backend.create_load_balancer(resource_name, props.get("SecurityGroups") or [], props.get("Subnets") or [],
                                      scheme=props.get("Scheme", "internet-facing"),
                                      loadbalancer_type=props.get("Type", "application"))
    attrs = {a["Key"]: a["Value"] for a in props.get("LoadBalancerAttributes") or []}
    if attrs:
        backend.modify_load_balancer_attributes(lb.arn, attrs)
    if lb.type == "network":
        lb.canonical_hosted_zone_id = "Z2IFOLAFXWLO4F"
        # A network load balancer's ARN reads loadbalancer/net/NAME/ID.
        old_arn = lb.arn
        lb.arn = old_arn.replace(":loadbalancer/app/", ":loadbalancer/net/", 1)
        backend.load_balancers = type(backend.load_balancers)(
            (lb.arn if arn == old_arn else arn, value) for arn, value in backend.load_balancers.items())
    return lb


_original_lb_attribute = elbv2_models.FakeLoadBalancer.get_cfn_attribute


def _lb_attribute(self, attribute_name):
    if attribute_name == "CanonicalHostedZoneID":
        return self.canonical_hosted_zone_id
    if attribute_name == "LoadBalancerFullName":
        # app|net/NAME/ID: the part of the ARN after "loadbalancer/".
        return self.arn.split(":loadbalancer/", 1)[1]
    return _original_lb_attribute(self, attribute_name)


elbv2_models.FakeLoadBalancer.create_from_cloudformation_json = classmethod(_create_load_balancer)
elbv2_models.FakeLoadBalancer.get_cfn_attribute = _lb_attribute


# A network load balancer's security groups are chosen when it is made ("If
# you create a Network Load Balancer without associating any security groups,
# you can't associate them with the load balancer later on": Update the
# security groups for your Network Load Balancer, Elastic Load Balancing
# User Guide; SetSecurityGroups in the API Reference: "You can't perform this
# operation on a Network Load Balancer unless you specified a security group
# for the load balancer when you created it"). moto set groups on any load
# balancer. So a stack update that gives a load balancer made without groups
# some (or takes all of them away) replaces it: a new load balancer, the
# listeners moved onto it (with new ARNs, as their replacement gets), then the
# old one deleted. moto had no update for a load balancer at all and dropped
# an updated one from the stack.
_original_set_security_groups = elbv2_models.ELBv2Backend.set_security_groups


def _set_security_groups(self, arn, sec_groups):
    balancer = self.load_balancers.get(arn)
    if balancer is not None and balancer.type == "network" and not balancer.security_groups:
        raise elbv2_models.RESTError(
            "InvalidConfigurationRequest",
            "You cannot set security groups for a Network Load Balancer which was created without any security "
            "groups")
    return _original_set_security_groups(self, arn, sec_groups)


elbv2_models.ELBv2Backend.set_security_groups = _set_security_groups


def _update_load_balancer(cls, original_resource, new_resource_name, cloudformation_json, account_id, region_name):
    props = cloudformation_json["Properties"]
    backend = elbv2_models.elbv2_backends[account_id][region_name]
    wanted = list(props.get("SecurityGroups") or [])
    if bool(wanted) == bool(original_resource.security_groups):
        if wanted:
            backend.set_security_groups(original_resource.arn, wanted)
        attrs = {a["Key"]: a["Value"] for a in props.get("LoadBalancerAttributes") or []}
        if attrs:
            backend.modify_load_balancer_attributes(original_resource.arn, attrs)
        return original_resource
    new = _create_load_balancer(cls, new_resource_name, cloudformation_json, account_id, region_name)
    for listener in list(original_resource.listeners.values()):
        listener.load_balancer_arn = new.arn
        listener.arn = new.arn.replace(":loadbalancer/", ":listener/") + "/" + elbv2_models.mock_random.get_random_hex(16)
        new.listeners[listener.arn] = listener
    original_resource.listeners = type(original_resource.listeners)()
    for group in backend.target_groups.values():
        if original_resource.arn in group.load_balancer_arns:
            group.load_balancer_arns = [new.arn if a == original_resource.arn else a for a in group.load_balancer_arns]
    backend.delete_load_balancer(original_resource.arn)
    return new


elbv2_models.FakeLoadBalancer.update_from_cloudformation_json = classmethod(_update_load_balancer)


# A security group whose inline ingress rules change is updated in place
# (AWS::EC2::SecurityGroup: SecurityGroupIngress "Update requires: No
# interruption"; only GroupDescription, GroupName and VpcId replace it). moto
# deleted the group and made a new one, so that everything naming it (the
# gateway's launch template, and so its instance) was replaced as well. Its
# inline rules, made or updated, take CidrIpv6 (moto dropped it) and drop an
# entry that AWS::NoValue removed (moto kept it as an empty rule).
from moto.ec2.models import security_groups as ec2_security_groups  # noqa: E402

_original_create_security_group = ec2_security_groups.SecurityGroup.create_from_cloudformation_json
_original_update_security_group = ec2_security_groups.SecurityGroup.update_from_cloudformation_json


def _inline_ingress(group, rules, account_id, region_name):
    from moto.ec2.models import ec2_backends
    backend = ec2_backends[account_id][region_name]
    for rule in rules or []:
        if rule is None:
            continue
        ranges = [{"CidrIp": rule["CidrIp"]}] if rule.get("CidrIp") else []
        ranges += [{"CidrIpv6": rule["CidrIpv6"]}] if rule.get("CidrIpv6") else []
        source = {"GroupId": rule["SourceSecurityGroupId"]} if rule.get("SourceSecurityGroupId") else {}
        backend.authorize_security_group_ingress(
            group_name_or_id=group.id, ip_protocol=rule["IpProtocol"], from_port=rule.get("FromPort"),
            to_port=rule.get("ToPort"), ip_ranges=ranges, source_groups=[source] if source else [],
            vpc_id=group.vpc_id)


def _create_security_group(cls, resource_name, cloudformation_json, account_id, region_name, **kwargs):
    props = dict(cloudformation_json["Properties"])
    rules = props.pop("SecurityGroupIngress", [])
    group = _original_create_security_group(resource_name, dict(cloudformation_json, Properties=props), account_id,
                                            region_name, **kwargs)
    _inline_ingress(group, rules, account_id, region_name)
    return group


def _update_security_group(cls, original_resource, new_resource_name, cloudformation_json, account_id, region_name):
    props = cloudformation_json["Properties"]
    if (props.get("GroupDescription") != original_resource.description or props.get("VpcId") != original_resource.vpc_id
            or ("GroupName" in props and props["GroupName"] != original_resource.name)):
        return _original_update_security_group(original_resource, new_resource_name, cloudformation_json, account_id,
                                               region_name)
    group = original_resource
    group.ingress_rules = []  # the inline list is the group's whole ingress
    _inline_ingress(group, props.get("SecurityGroupIngress"), account_id, region_name)
    return group


ec2_security_groups.SecurityGroup.create_from_cloudformation_json = classmethod(_create_security_group)
ec2_security_groups.SecurityGroup.update_from_cloudformation_json = classmethod(_update_security_group)


# AWS::EC2::SecurityGroupIngress with CidrIpv6 admits that IPv6 network; moto
# dropped the property and made a rule with no source at all.
_original_ingress_create = ec2_security_groups.SecurityGroupIngress.create_from_cloudformation_json


def _create_ingress(cls, resource_name, cloudformation_json, account_id, region_name, **kwargs):
    props = cloudformation_json["Properties"]
    if not props.get("CidrIpv6"):
        return _original_ingress_create(resource_name, cloudformation_json, account_id, region_name, **kwargs)
    from moto.ec2.models import ec2_backends
    backend = ec2_backends[account_id][region_name]
    group = backend.describe_security_groups(group_ids=[props["GroupId"]])[0]
    backend.authorize_security_group_ingress(
        group_name_or_id=group.id, ip_protocol=props["IpProtocol"], from_port=props.get("FromPort"),
        to_port=props.get("ToPort"), ip_ranges=[{"CidrIpv6": props["CidrIpv6"], "Description": props.get("Description")}],
        source_groups=[])
    return cls(group, props)


ec2_security_groups.SecurityGroupIngress.create_from_cloudformation_json = classmethod(_create_ingress)


# A list parameter left at its default is a list as well: Fn::Select picks an
# entry of "a,b", not a character of it. moto split only the values given, and
# failed on a list parameter's UsePreviousValue, whose previous value it held
# split already.
from moto.cloudformation import parsing as cfn_parsing  # noqa: E402

_original_load_parameters = cfn_parsing.ResourceMap.load_parameters


def _load_parameters(self):
    for name, value in list((self.input_parameters or {}).items()):
        if isinstance(value, list):
            self.input_parameters[name] = ",".join(str(v) for v in value)
    _original_load_parameters(self)
    for name, slot in self._template.get("Parameters", {}).items():
        kind = slot.get("Type", "String")
        value = self.resolved_parameters.get(name)
        if isinstance(value, str) and (kind == "CommaDelimitedList" or kind.startswith("List<")):
            self.resolved_parameters[name] = value.split(",")
            self._parsed_resources[name] = self.resolved_parameters[name]


cfn_parsing.ResourceMap.load_parameters = _load_parameters


# ModifyListener on a TLS listener (a network load balancer's): as for HTTPS,
# its certificate list names the default certificate ("Certificates: [HTTPS
# and TLS listeners] The default certificate for the listener", ModifyListener
# in the Elastic Load Balancing API Reference). moto refused the TLS protocol
# and set certificates for HTTPS only, so a stack update that replaced the
# certificate left the listener on the old one.
_original_modify_listener = elbv2_models.ELBv2Backend.modify_listener


def _modify_listener(self, arn, port=None, protocol=None, ssl_policy=None, certificates=None, actions=None):
    listener = self.describe_listeners(load_balancer_arn=None, listener_arns=[arn])[0]
    if protocol == "TLS" or (protocol is None and listener.protocol == "TLS"):
        if certificates:
            default_arn = certificates[0]["CertificateArn"]
            if not self._certificate_exists(certificate_arn=default_arn):
                raise elbv2_models.RESTError("CertificateNotFound", f"Certificate {default_arn} not found")
            listener.certificate = default_arn
            listener.certificates = [c["CertificateArn"] for c in certificates]
        elif certificates is not None and not listener.certificates:
            raise elbv2_models.RESTError(
                "InvalidConfigurationRequest",
                "You must provide a list containing exactly one certificate if the listener protocol is TLS.")
        listener.protocol = "TLS"
        protocol = None
    return _original_modify_listener(self, arn, port, protocol, ssl_policy, certificates, actions)


elbv2_models.ELBv2Backend.modify_listener = _modify_listener


# Elastic IPs from a documentation range (203.0.113.0/24), which the local
# cloud routes to the instance holding the address; moto picks them anywhere.
from moto.ec2.models import elastic_ip_addresses  # noqa: E402


def _documentation_address():
    taken = set()
    for backends in ec2_backends_all().values():
        for backend in backends.values():
            taken.update(a.public_ip for a in backend.addresses)
    for host in range(10, 250):
        address = f"203.0.113.{host}"
        if address not in taken:
            return address
    raise ValueError("no Elastic IP left in 203.0.113.0/24")


def ec2_backends_all():
    from moto.ec2.models import ec2_backends
    return ec2_backends


elastic_ip_addresses.random_ip = _documentation_address


# A block device mapping for the image's own root device that names no
# snapshot and no size (to encrypt the root volume, say) gets the image's
# root snapshot, as on EC2; moto asks for a size. Any other device without
# either is still refused.
from moto.ec2.models import instances as ec2_instances  # noqa: E402

_original_add_block_device = ec2_instances.Instance.add_block_device


def _add_block_device(self, size, device_path, snapshot_id, *args, **kwargs):
    if size is None and snapshot_id is None:
        try:
            root = self.ec2_backend.describe_images(ami_ids=[self.image_id])[0].root_device_name
        except Exception:  # an image moto does not list: nothing to take the size from
            root = None
        if device_path == root:
            size = 8  # the size of moto's images' root volume
    return _original_add_block_device(self, size, device_path, snapshot_id, *args, **kwargs)


ec2_instances.Instance.add_block_device = _add_block_device


# The idle stop: a simple scaling policy on the group and the CloudWatch
# alarms (plain metric or metric-math), which moto's CloudFormation skips
# without a word.
from moto.autoscaling import models as autoscaling_models  # noqa: E402
from moto.cloudwatch import models as cloudwatch_models  # noqa: E402


def _int_or_none(value):
    return None if value is None or value == "" else int(value)


class ScalingPolicy(CloudFormationModel):
    """AWS::AutoScaling::ScalingPolicy; Ref is the policy's ARN."""

    __module__ = "moto.autoscaling.models"

    def __init__(self, policy):
        self.policy = policy

    @property
    def physical_resource_id(self):
        return self.policy.arn

    @staticmethod
    def cloudformation_name_type():
        return ""

    @staticmethod
    def cloudformation_type():
        return "AWS::AutoScaling::ScalingPolicy"

    @classmethod
    def create_from_cloudformation_json(cls, resource_name, cloudformation_json, account_id, region_name, **kwargs):
        p = cloudformation_json["Properties"]
        backend = autoscaling_models.autoscaling_backends[account_id][region_name]
        policy = backend.put_scaling_policy(
            name=resource_name, policy_type=p.get("PolicyType", "SimpleScaling"),
            metric_aggregation_type=p.get("MetricAggregationType"), adjustment_type=p.get("AdjustmentType"),
            as_name=p["AutoScalingGroupName"], min_adjustment_magnitude=p.get("MinAdjustmentMagnitude"),
            scaling_adjustment=_int_or_none(p.get("ScalingAdjustment")), cooldown=_int_or_none(p.get("Cooldown")),
            target_tracking_config=p.get("TargetTrackingConfiguration") or {}, step_adjustments=p.get("StepAdjustments") or [],
            estimated_instance_warmup=p.get("EstimatedInstanceWarmup"),
            predictive_scaling_configuration=p.get("PredictiveScalingConfiguration"))
        return cls(policy)

    def delete(self, account_id, region_name):
        autoscaling_models.autoscaling_backends[account_id][region_name].delete_policy(self.policy.name)


class MetricAlarm(CloudFormationModel):
    """AWS::CloudWatch::Alarm; Ref is the alarm's name."""

    __module__ = "moto.cloudwatch.models"

    def __init__(self, name):
        self.name = name

    @property
    def physical_resource_id(self):
        return self.name

    @staticmethod
    def cloudformation_name_type():
        return "AlarmName"

    @staticmethod
    def cloudformation_type():
        return "AWS::CloudWatch::Alarm"

    @classmethod
    def create_from_cloudformation_json(cls, resource_name, cloudformation_json, account_id, region_name, **kwargs):
        p = cloudformation_json["Properties"]
        dims = lambda ds: [cloudwatch_models.Dimension(name=d.get("Name"), value=d.get("Value")) for d in ds or []]  # noqa: E731
        queries = None
        if p.get("Metrics"):
            queries = []
            for m in p["Metrics"]:
                stat = None
                if m.get("MetricStat"):
                    ms = m["MetricStat"]
                    stat = cloudwatch_models.MetricStat(
                        metric=cloudwatch_models.Metric(metric_name=ms["Metric"]["MetricName"],
                                                        namespace=ms["Metric"].get("Namespace"),
                                                        dimensions=dims(ms["Metric"].get("Dimensions"))),
                        period=ms.get("Period"), stat=ms.get("Stat"), unit=ms.get("Unit"))
                queries.append(cloudwatch_models.MetricDataQuery(
                    query_id=m.get("Id"), label=m.get("Label"), period=m.get("Period"),
                    return_data=m.get("ReturnData"), expression=m.get("Expression"), metric_stat=stat))
        backend = cloudwatch_models.cloudwatch_backends[account_id][region_name]
        backend.put_metric_alarm(
            name=resource_name, namespace=p.get("Namespace"), metric_name=p.get("MetricName"),
            comparison_operator=p.get("ComparisonOperator"), evaluation_periods=_int_or_none(p.get("EvaluationPeriods")),
            period=_int_or_none(p.get("Period")),
            threshold=float(p["Threshold"]) if p.get("Threshold") not in (None, "") else None,
            statistic=p.get("Statistic"), description=p.get("AlarmDescription"), dimensions=dims(p.get("Dimensions")),
            alarm_actions=p.get("AlarmActions") or [], metric_data_queries=queries,
            datapoints_to_alarm=_int_or_none(p.get("DatapointsToAlarm")), extended_statistic=p.get("ExtendedStatistic"),
            ok_actions=p.get("OKActions") or [], insufficient_data_actions=p.get("InsufficientDataActions") or [],
            unit=p.get("Unit"), actions_enabled=p.get("ActionsEnabled", True) not in (False, "false"),
            treat_missing_data=p.get("TreatMissingData"),
            evaluate_low_sample_count_percentile=p.get("EvaluateLowSampleCountPercentile"),
            threshold_metric_id=p.get("ThresholdMetricId"))
        return cls(resource_name)

    def delete(self, account_id, region_name):
        cloudwatch_models.cloudwatch_backends[account_id][region_name].delete_alarms([self.name])


# Target health as the local cloud's load balancer found it. The world writes
# {target group ARN: {"ID:PORT": {"State", "Reason", "Description"}}} to the
# file named by FAKE_CLOUD_TARGET_HEALTH; a registered target it has not
# checked yet is "initial", as on AWS. Without the setting moto's answer
# (always healthy) stands.
import json as _json  # noqa: E402
import os as _os  # noqa: E402

_original_health_for = elbv2_models.FakeTargetGroup.health_for


def _health_for(self, target, ec2_backend):
    path = _os.environ.get("FAKE_CLOUD_TARGET_HEALTH")
    t = self.targets.get(target["Id"])
    if not path or t is None:
        return _original_health_for(self, target, ec2_backend)
    try:
        with open(path) as f:
            found = _json.load(f).get(self.arn, {})
    except (OSError, ValueError):
        found = {}
    entry = found.get(f"{t['Id']}:{t['Port']}")
    if entry is None:
        return elbv2_models.FakeHealthStatus(t["Id"], t["Port"], self.health_check_port, "initial",
                                             "Elb.RegistrationInProgress", "Target registration is in progress")
    return elbv2_models.FakeHealthStatus(t["Id"], t["Port"], self.health_check_port, entry["State"],
                                         entry.get("Reason"), entry.get("Description"))


elbv2_models.FakeTargetGroup.health_for = _health_for


# A condition that names another with the YAML short form (!Condition NAME)
# reaches moto as {"Fn::Condition": NAME}, which it does not follow: such an
# Fn::Or or Fn::And came out false whatever the conditions it names.
from moto.cloudformation import parsing as _parsing  # noqa: E402

_original_parse_condition = _parsing.parse_condition


def _named(value):
    if isinstance(value, dict) and list(value) == ["Fn::Condition"]:
        return {"Condition": value["Fn::Condition"]}
    return value


def _parse_condition(condition, resources_map, condition_map):
    if isinstance(condition, dict) and len(condition) == 1:
        op, values = next(iter(condition.items()))
        if isinstance(values, list):
            condition = {op: [_named(v) for v in values]}
    return _original_parse_condition(condition, resources_map, condition_map)


_parsing.parse_condition = _parse_condition


# AWS::SNS::Subscription, which moto's CloudFormation skips.
from moto.sns import models as sns_models  # noqa: E402


class TopicSubscription(CloudFormationModel):
    """AWS::SNS::Subscription; Ref is the subscription's ARN."""

    __module__ = "moto.sns.models"

    def __init__(self, arn):
        self.arn = arn

    @property
    def physical_resource_id(self):
        return self.arn

    @staticmethod
    def cloudformation_name_type():
        return ""

    @staticmethod
    def cloudformation_type():
        return "AWS::SNS::Subscription"

    @classmethod
    def create_from_cloudformation_json(cls, resource_name, cloudformation_json, account_id, region_name, **kwargs):
        p = cloudformation_json["Properties"]
        backend = sns_models.sns_backends[account_id][region_name]
        return cls(backend.subscribe(p["TopicArn"], p["Endpoint"], p["Protocol"]).arn)

    def delete(self, account_id, region_name):
        sns_models.sns_backends[account_id][region_name].unsubscribe(self.arn)

# ---- Parameter Store's value size limit --------------------------------------
# moto stores a value of any length; Parameter Store refuses a Standard-tier
# value longer than 4,096 characters (8,192 for the Advanced tier, which an
# Intelligent-Tiering request is moved to when it needs it), with this
# ValidationException. Self-contained: nothing above depends on it.
def _enforce_parameter_value_limit():
    from moto.ssm import models as ssm_models
    from moto.ssm.exceptions import ValidationException as SsmValidation

    original = ssm_models.SimpleSystemManagerBackend.put_parameter

    def put_parameter(self, name, description, value, parameter_type, allowed_pattern, keyid, overwrite, tags,
                      data_type, tier, policies):
        versions = self._parameters.get(name) if name in self._parameters else None
        current_tier = getattr(versions[-1], "tier", None) if versions else None
        advanced = tier in ("Advanced", "Intelligent-Tiering") or current_tier == "Advanced"
        if value and not advanced and len(value) > 4096:
            raise SsmValidation(
                "Standard tier parameters support a maximum parameter value of 4096 characters. To create a larger "
                "parameter value, upgrade the parameter to use the advanced-parameter tier. For more information, see "
                "https://docs.aws.amazon.com/systems-manager/latest/userguide/parameter-store-advanced-parameters.html")
        if value and len(value) > 8192:
            raise SsmValidation(
                "Advanced tier parameters support a maximum parameter value of 8192 characters.")
        return original(self, name, description, value, parameter_type, allowed_pattern, keyid, overwrite, tags,
                        data_type, tier, policies)

    ssm_models.SimpleSystemManagerBackend.put_parameter = put_parameter


_enforce_parameter_value_limit()


# ---- A failed create, and what it leaves behind ----------------------------------
# As CloudFormation documents for a stack whose create failed
# (Troubleshooting CloudFormation, "Update stack fails with ROLLBACK_COMPLETE"
# ... "Stack status codes"): the rollback deletes every resource the create
# made, and a stack in ROLLBACK_COMPLETE can only be deleted, so a change set
# that would update it is refused with a ValidationError. A KMS key removed
# with its stack is not gone at once: its deletion is scheduled
# (PendingWindowInDays, 30 by default) and the key refuses to decrypt until
# then ("Key states of AWS KMS keys"). A SecureString is encrypted with the
# key its KeyId named when it was written, alias or not, and reading it
# decrypted fails while that key is not Enabled; a key made later under the
# same alias cannot read it. moto kept every resource of a rolled-back create,
# removed a stack's key outright, and decrypted any value through whatever key
# the alias named at the time of reading. Self-contained: nothing above
# depends on it.
def _model_failed_creates():
    from moto.kms import models as kms_models
    from moto.ssm import models as ssm_models
    from moto.ssm.exceptions import SSMException

    original_execute = models.CloudFormationBackend.execute_change_set

    def execute(self, change_set_name, stack_name=None):
        cs = self.change_sets.get(change_set_name) or next(
            (c for c in self.change_sets.values() if c.change_set_name == change_set_name), None)
        made = self.stacks.get(cs.stack_id) if cs is not None and cs.change_set_type == "CREATE" else None
        original_execute(self, change_set_name, stack_name)
        # The local cloud's way to fail a create where AWS would (the gateway's
        # boot never signalling, say): a file naming one resource, read once.
        fault = _os.environ.get("FAKE_CLOUD_FAIL_CREATE")
        if made is not None and made.status == "CREATE_COMPLETE" and fault and _os.path.exists(fault):
            with open(fault) as f:
                logical_id = f.read().strip()
            _os.remove(fault)
            if made.events and made.events[-1].logical_resource_id == made.name:
                made.events.pop()  # its CREATE_COMPLETE
            _resource_event(made, logical_id, "CREATE_FAILED",
                            "Failed to receive 1 resource signal(s) within the specified duration")
            made._add_stack_event("ROLLBACK_IN_PROGRESS")
            made._add_stack_event("ROLLBACK_COMPLETE")
            made.status = "ROLLBACK_COMPLETE"
        for stack in self.stacks.values():
            if stack.status == "ROLLBACK_COMPLETE" and not getattr(stack, "rolled_back", False):
                stack.rolled_back = True
                try:
                    stack.resource_map.delete()
                except Exception as e:  # noqa: BLE001 - what could not be deleted fails the rollback
                    stack._add_stack_event("ROLLBACK_FAILED", resource_status_reason=str(e))
                    stack.status = "ROLLBACK_FAILED"

    models.CloudFormationBackend.execute_change_set = execute

    original_create = models.CloudFormationBackend.create_change_set

    def create_change_set(self, stack_name, change_set_name, template, parameters, description, change_set_type,
                          *args, **kwargs):
        if change_set_type == "UPDATE":
            stack = next((st for st in self.stacks.values()
                          if (st.name == stack_name or st.stack_id == stack_name) and st.status != "DELETE_COMPLETE"),
                         None)
            if stack is not None and stack.status in ("ROLLBACK_COMPLETE", "ROLLBACK_FAILED", "DELETE_FAILED"):
                raise models.ValidationError(
                    stack_name, message=f"Stack:{stack.stack_id} is in {stack.status} state and can not be updated.")
        return original_create(self, stack_name, change_set_name, template, parameters, description, change_set_type,
                               *args, **kwargs)

    models.CloudFormationBackend.create_change_set = create_change_set

    def delete_key(self, account_id, region_name):
        backend = kms_models.kms_backends[account_id][region_name]
        window = int(getattr(self, "pending_window_in_days", None) or 30)
        backend.schedule_key_deletion(self.id, min(max(window, 7), 30))

    kms_models.Key.delete = delete_key

    original_key_from_cfn = kms_models.Key.create_from_cloudformation_json.__func__

    def key_from_cfn(cls, resource_name, cloudformation_json, account_id, region_name, **kwargs):
        key = original_key_from_cfn(cls, resource_name, cloudformation_json, account_id, region_name, **kwargs)
        key.pending_window_in_days = cloudformation_json.get("Properties", {}).get("PendingWindowInDays")
        return key

    kms_models.Key.create_from_cloudformation_json = classmethod(key_from_cfn)

    class InvalidKeyId(SSMException):
        def __init__(self, message):
            super().__init__("InvalidKeyId", message)

    def key_behind(account_id, region, keyid):
        """The KMS key a KeyId names now (an alias followed), or None for
        Parameter Store's own aws/ssm key and keys moto does not hold."""
        backend = kms_models.kms_backends[account_id][region]
        try:
            return backend.keys[backend.any_id_to_key_id(keyid)]
        except Exception:  # noqa: BLE001 - an unknown key or alias
            return None

    original_put = ssm_models.SimpleSystemManagerBackend.put_parameter

    def put_parameter(self, name, description, value, parameter_type, allowed_pattern, keyid, *args, **kwargs):
        param = original_put(self, name, description, value, parameter_type, allowed_pattern, keyid, *args, **kwargs)
        if param is not None and param.parameter_type == "SecureString":
            key = key_behind(self.account_id, self.region_name, param.keyid)
            if key is not None and key.key_state != "Enabled":
                self._parameters[name].pop()
                raise InvalidKeyId(f"{key.arn} is {key.key_state.lower()}. (Service: AWSKMS; Status Code: 400; "
                                   f"Error Code: KMSInvalidStateException)")
            param.kms_key = (key, self.region_name) if key is not None else None
        return param

    ssm_models.SimpleSystemManagerBackend.put_parameter = put_parameter

    original_response = ssm_models.Parameter.response_object

    def response_object(self, decrypt=False, region=None):
        bound = getattr(self, "kms_key", None)
        if decrypt and bound is not None:
            key, key_region = bound
            now = key_behind(self.account_id, key_region, key.id)
            if now is not key or key.key_state != "Enabled":
                raise InvalidKeyId(f"{key.arn} is {key.key_state.lower() if now is key else 'not found'}. "
                                   f"(Service: AWSKMS; Status Code: 400; Error Code: KMSInvalidStateException)")
        return original_response(self, decrypt, region)

    ssm_models.Parameter.response_object = response_object


_model_failed_creates()


# ---- NotResource --------------------------------------------------------------------
# A statement with NotResource applies to every resource but the ones it
# lists ("IAM JSON policy elements: NotResource"). moto read only Resource,
# and a statement without one as a trust policy's: it came out PERMITTED
# whatever its Effect, so a Deny of iam:CreateUser on every user but one
# granted iam:CreateUser. Now such a statement applies to a known resource
# outside its list, with its own Effect, and to nothing else; a request whose
# resource moto does not know ("*") is left to the other statements, as a
# resource-scoped Deny is below. Self-contained.
def _not_resource():
    from moto.iam import access_control

    statement_class = access_control.IAMPolicyStatement
    original = statement_class.is_action_permitted

    def is_action_permitted(self, action, resource="*", principal=None, incoming_condition_values=None):
        st = self._statement
        if "NotResource" not in st or "Resource" in st:
            return original(self, action, resource, principal, incoming_condition_values)
        if "NotAction" in st:
            concerned = not self._check_element_matches("NotAction", action)
        else:
            concerned = "Action" in st and self._check_element_matches("Action", action)
        if not concerned or resource == "*" or self._check_element_matches("NotResource", resource):
            return access_control.PermissionResult.NEUTRAL
        scoped = {k: v for k, v in st.items() if k != "NotResource"}
        scoped["Resource"] = "*"
        return original(statement_class(scoped), action, resource, principal, incoming_condition_values)

    statement_class.is_action_permitted = is_action_permitted


_not_resource()


# ---- Identity policies with request authentication on ---------------------------
# With FAKE_AWS_AUTH=1 (tools/cloud/fake-cloud's FAKE_CLOUD_AUTH), for the moment the
# caller turns authentication on (POST /moto-api/reset-auth). moto authorises
# most requests against the resource "*" (it knows a request's resource only
# for sts:AssumeRole and some IAM role calls), so an Allow statement scoped to
# a resource would never match and a least-privilege user could do nothing.
# Then a request whose resource moto does not know is authorised on its action
# alone: an Allow statement naming the action permits it whatever its
# Resource; a Deny scoped to a resource is not applied (its resource is
# unknown). moto ignores conditions on identity policies either way (it has no
# values to test them with). Requests with a known resource are evaluated as
# moto does. Self-contained: nothing above depends on it.
def _authorise_actions_without_resources():
    import json
    import os
    import sys

    from moto.iam import access_control

    if os.environ.get("FAKE_AWS_AUTH") != "1":
        return
    statement = access_control.IAMPolicyStatement
    original = statement.is_action_permitted

    def is_action_permitted(self, action, resource="*", principal=None, incoming_condition_values=None):
        result = original(self, action, resource, principal, incoming_condition_values)
        if result is not access_control.PermissionResult.NEUTRAL or resource != "*" or principal is not None:
            return result
        if "NotAction" in self._statement:
            named = not self._check_element_matches("NotAction", action)
        else:
            named = "Action" in self._statement and self._check_element_matches("Action", action)
        if named and self._statement.get("Effect") == "Allow" and self._statement.get("Resource"):
            return access_control.PermissionResult.PERMITTED
        return result

    statement.is_action_permitted = is_action_permitted

    # A role CloudFormation made keeps its inline policies as parsed
    # documents, which moto's evaluation cannot read (a server error for every
    # request a session of the role makes): they are read as the JSON they are.
    policy = access_control.IAMPolicy
    original_policy = policy.__init__

    def __init__(self, document):
        if isinstance(document, dict) and "policy_document" not in document:
            document = json.dumps(document)
        original_policy(self, document)

    policy.__init__ = __init__

    # The signature is checked over the payload as it came. moto's server
    # hands the check a form-encoded body re-encoded from its parsed fields
    # (which differs from the client's encoding of, say, a template's blanks)
    # and a REST request without a body with its headers as the data (Route
    # 53's GET /2013-04-01/hostedzone): both would fail with
    # SignatureDoesNotMatch. The bytes are kept as they arrive.
    import io

    import flask
    from moto.moto_server import werkzeug_app

    dispatcher = werkzeug_app.DomainDispatcherApplication
    original_call = dispatcher.__call__

    def __call__(self, environ, start_response):
        length = environ.get("CONTENT_LENGTH") or ""
        if length.isdigit() or "HTTP_TRANSFER_ENCODING" not in environ:  # not chunked: the length is known
            raw = environ["wsgi.input"].read(int(length)) if length.isdigit() and int(length) > 0 else b""
            environ["wsgi.input"] = io.BytesIO(raw)
            environ["fake_aws.payload"] = raw
        return original_call(self, environ, start_response)

    dispatcher.__call__ = __call__
    request_base = access_control.IAMRequestBase
    original_request = request_base._create_aws_request
    original_check = request_base.check_action_permitted

    # Each decision goes to the server's log: which identity asked for which
    # action on which resource, and whether it was let through.
    def check_action_permitted(self, resource):
        who = getattr(self._access_key, "arn", "?")
        try:
            original_check(self, resource)
        except Exception:
            sys.stderr.write(f"fake-aws auth: {who} {self._action} {resource} refused\n")
            raise
        sys.stderr.write(f"fake-aws auth: {who} {self._action} {resource} allowed\n")

    request_base.check_action_permitted = check_action_permitted

    def _create_aws_request(self):
        request = original_request(self)
        if flask.has_request_context() and "fake_aws.payload" in flask.request.environ:
            request.data = flask.request.environ["fake_aws.payload"]
        return request

    request_base._create_aws_request = _create_aws_request


_authorise_actions_without_resources()


# ---- Trust policies that trust the account ----------------------------------------
# As IAM documents a role's trust policy ("AWS JSON policy elements:
# Principal", "AWS account principals"; "AWS global condition context keys",
# aws:PrincipalArn; "IAM JSON policy elements: Condition operators"): a
# principal of arn:aws:iam::ACCOUNT:root (or the bare account id) admits every
# identity of that account, which its conditions may narrow; aws:PrincipalArn
# is the caller's ARN, for a role's session the role's ARN; the Arn and String
# operators match it (the Like ones with * and ?), a condition on a key the
# request does not carry is false (true for ...IfExists), and a Deny wins.
# moto compared the principal with the caller's ARN only and ignored every
# operator but StringEquals. Only a role's trust is evaluated here: identity
# policies stay as the section above has them. Self-contained: nothing above
# depends on it.
def _trust_the_account():
    import fnmatch
    import json

    from moto.iam import access_control

    def listed(value):
        return value if isinstance(value, list) else [value]

    def principal_matches(statement, caller):
        expected = (statement.get("Principal") or {})
        expected = expected if expected == "*" else expected.get("AWS")
        if expected is None:
            return False
        account = caller.split(":")[4] if caller.count(":") >= 5 else None
        return any(want in ("*", caller) or (account and want in (account, f"arn:aws:iam::{account}:root"))
                   for want in listed(expected))

    def condition_holds(operator, key, expected, context):
        base = operator[:-len("IfExists")] if operator.endswith("IfExists") else operator
        if key not in context:
            return operator.endswith("IfExists")
        actual = context[key]
        if base in ("ArnEquals", "StringEquals"):
            return actual in listed(expected)
        if base in ("ArnLike", "StringLike"):
            return any(fnmatch.fnmatchcase(actual, w) for w in listed(expected))
        if base in ("ArnNotEquals", "StringNotEquals"):
            return actual not in listed(expected)
        if base in ("ArnNotLike", "StringNotLike"):
            return not any(fnmatch.fnmatchcase(actual, w) for w in listed(expected))
        return False  # an operator this evaluator does not know admits nobody

    def statement_applies(statement, action, caller, context):
        if not any(fnmatch.fnmatchcase(action, a) for a in listed(statement.get("Action", []))):
            return False
        if not principal_matches(statement, caller):
            return False
        return all(condition_holds(op, key, want, context)
                   for op, keys in (statement.get("Condition") or {}).items() for key, want in keys.items())

    def check_role_trust_relationship(self, role_arn):
        caller = self._access_key.arn
        principal_arn = caller
        if ":assumed-role/" in caller:
            name = caller.split(":assumed-role/", 1)[1].split("/", 1)[0]
            role = next((r for r in self.backend.roles.values() if r.name == name), None)
            principal_arn = role.arn if role is not None else caller
        context = access_control.format_incoming_conditional_values(self._data)
        context["aws:PrincipalArn"] = principal_arn
        document = self.backend.get_role_by_arn(role_arn).assume_role_policy_document
        document = json.loads(document) if isinstance(document, str) else document
        applying = [st for st in listed(document.get("Statement", []))
                    if statement_applies(st, self._action, caller, context)]
        return any(st.get("Effect") == "Allow" for st in applying) and \
            not any(st.get("Effect") == "Deny" for st in applying)

    access_control.IAMRequestBase._check_role_trust_relationship = check_role_trust_relationship


_trust_the_account()


# ---- Route 53: a DELETE names the record exactly as it is ---------------------------
# AWS deletes a record set only when every value given matches the current
# one ("... but the values provided do not match the current values"); moto
# deleted whatever record had the name once a record with those values had
# ever been written, so a record pointed elsewhere since went too.
from moto.route53.exceptions import Route53ClientError as _Route53ClientError  # noqa: E402

_original_change_rrsets = route53_models.Route53Backend.change_resource_record_sets


def _dns(name):
    return (name or "").lower().rstrip(".")


def _same_record(current, asked):
    alias = asked.get("AliasTarget")
    if alias is not None:
        have = current.alias_target or {}
        return (_dns(have.get("DNSName")) == _dns(alias.get("DNSName"))
                and have.get("HostedZoneId") == alias.get("HostedZoneId"))
    if current.alias_target:
        return False
    values = sorted(r["Value"] if isinstance(r, dict) else r for r in asked.get("ResourceRecords", []))
    return sorted(current.records) == values and str(current.ttl) == str(asked.get("TTL", current.ttl))


def change_resource_record_sets(self, zoneid, change_list):
    zone = self.get_hosted_zone(zoneid)
    for change in change_list:
        if change.get("Action") != "DELETE" or "SetIdentifier" in change["ResourceRecordSet"]:
            continue
        asked = change["ResourceRecordSet"]
        where = f"[name='{_dns(asked['Name'])}.', type='{asked.get('Type')}']"
        current = [r for r in zone.rrsets if _dns(r.name) == _dns(asked["Name"]) and r.type == asked.get("Type")]
        if not current:
            raise _Route53ClientError("InvalidChangeBatch",
                                      f"[Tried to delete resource record set {where} but it was not found]")
        if not any(_same_record(r, asked) for r in current):
            raise _Route53ClientError("InvalidChangeBatch", f"[Tried to delete resource record set {where} but the "
                                                            "values provided do not match the current values]")
    return _original_change_rrsets(self, zoneid, change_list)


route53_models.Route53Backend.change_resource_record_sets = change_resource_record_sets


# ---- The CloudFormation service role ------------------------------------------------
# With FAKE_AWS_AUTH=1, as CloudFormation documents a stack's service role
# (CreateChangeSet's RoleARN; "CloudFormation service role"): a change set or
# a deletion that names a role is accepted only from a caller allowed
# iam:PassRole on it, and only when the role trusts cloudformation.amazonaws.com
# ("Role ... is invalid or cannot be assumed"). The stack's resources are then
# built with the role's rights; without a role (none given, none kept by the
# stack), with the rights of the caller who executes the change set. Each new
# resource is checked on the action that creates its type, by action as the
# section on identity policies checks requests; a refused one fails the stack
# as CloudFormation does (CREATE_FAILED, "... is not authorized to perform:
# ACTION", then the rollback), before anything is built. moto built every
# resource whatever the caller might do.
#
# Conditions: moto ignored every condition of an identity policy, which made
# an Allow with a condition count as unconditional and a Deny with one
# (cloudformation:ImportResourceTypes on import change sets) refuse every
# request. For the keys this fake knows the value of (a change set's and a
# deletion's cloudformation:RoleArn and ImportResourceTypes, iam:PassRole's
# iam:PassedToService, a role's iam:PermissionsBoundary when a stack creates
# it, a Route 53 change batch's normalised record names and record types)
# conditions are evaluated as IAM documents them ("IAM JSON policy
# elements: Condition operators": String/Arn operators, Null, IfExists,
# ForAnyValue/ForAllValues); an Allow whose condition fails does not apply, a
# Deny whose condition fails does not refuse. Conditions on other keys stay
# ignored. Self-contained: nothing above depends on it.
def _build_with_the_service_role():
    import contextvars
    import fnmatch
    import json
    import os
    import sys

    if os.environ.get("FAKE_AWS_AUTH") != "1":
        return
    from moto.cloudformation import responses as cfn_responses
    from moto.iam import access_control
    from moto.iam.models import iam_backends

    known = contextvars.ContextVar("fake_aws_condition_keys", default=None)
    caller = contextvars.ContextVar("fake_aws_caller", default=None)

    def listed(value):
        return value if isinstance(value, list) else [value]

    def one(base, have, want):
        if base in ("StringEquals", "ArnEquals"):
            return have in want
        if base in ("StringNotEquals", "ArnNotEquals"):
            return have not in want
        if base in ("StringLike", "ArnLike"):
            return any(fnmatch.fnmatchcase(have, w) for w in want)
        if base in ("StringNotLike", "ArnNotLike"):
            return not any(fnmatch.fnmatchcase(have, w) for w in want)
        if base == "StringEqualsIgnoreCase":
            return have.lower() in [w.lower() for w in want]
        return None

    def holds(operator, key, wanted, context):
        """True or False for a key this fake knows; None for one it does not."""
        if key.lower() not in context:
            return None
        have = context[key.lower()]  # None: the request carries no such key
        want = [str(w) for w in listed(wanted)]
        op = operator
        if op == "Null":
            return (have is None) == (want[0].lower() == "true")
        quantifier = None
        if ":" in op:
            quantifier, op = op.split(":", 1)
        if_exists = op.endswith("IfExists")
        base = op[:-len("IfExists")] if if_exists else op
        if quantifier == "ForAllValues":
            results = [one(base, h, want) for h in (have or [])]
            return None if None in results else all(results)
        if quantifier == "ForAnyValue":
            results = [one(base, h, want) for h in (have or [])]
            return None if None in results else any(results)
        if have is None:
            return if_exists
        results = [one(base, h, want) for h in have]
        return None if None in results else any(results)

    def conditions_hold(statement):
        context = known.get()
        if not context:
            return True
        for operator, keys in (statement.get("Condition") or {}).items():
            for key, wanted in keys.items():
                if holds(operator, key, wanted, context) is False:
                    return False
        return True

    statement_class = access_control.IAMPolicyStatement
    inner = statement_class.is_action_permitted

    def is_action_permitted(self, action, resource="*", principal=None, incoming_condition_values=None):
        if principal is None and not conditions_hold(self._statement):
            return access_control.PermissionResult.NEUTRAL
        return inner(self, action, resource, principal, incoming_condition_values)

    statement_class.is_action_permitted = is_action_permitted

    def decide(policies, action, resource="*", context=None):
        """'allowed', or why not, for a set of identity policies."""
        token = known.set({k.lower(): v for k, v in (context or {}).items()})
        try:
            allowed = False
            for policy in policies:
                verdict = access_control.IAMPolicy(policy).is_action_permitted(action, resource)
                if verdict is access_control.PermissionResult.DENIED:
                    return "denied"
                allowed = allowed or verdict is access_control.PermissionResult.PERMITTED
            return "allowed" if allowed else "not allowed"
        finally:
            known.reset(token)

    # What a request says about the keys above, and who made it.
    def request_context(action, data, body=None):
        def first(name):
            value = data.get(name)
            return value[0] if isinstance(value, list) and value else value
        if action in ("cloudformation:CreateChangeSet", "cloudformation:DeleteStack",
                      "cloudformation:CreateStack", "cloudformation:UpdateStack"):
            role = first("RoleARN")
            context = {"cloudformation:RoleArn": [role] if role else None}
            if action == "cloudformation:CreateChangeSet":
                imported = sorted({v[0] if isinstance(v, list) else v for k, v in data.items()
                                   if k.startswith("ResourcesToImport.member.") and k.endswith(".ResourceType")})
                if first("ChangeSetType") == "IMPORT" and not imported:
                    imported = ["*"]
                context["cloudformation:ImportResourceTypes"] = imported or None
            return context
        if action == "route53:ChangeResourceRecordSets":
            # The record names as Route 53 normalises them (lower case, no
            # final dot) and the record types of the batch.
            import xml.etree.ElementTree as ET
            try:
                root = ET.fromstring(body or b"")
            except ET.ParseError:
                return {}
            sets = [e for e in root.iter() if e.tag.endswith("ResourceRecordSet")]

            def field(e, name):
                return next((c.text or "" for c in e if c.tag.endswith(name)), "")
            return {"route53:ChangeResourceRecordSetsNormalizedRecordNames":
                    sorted({field(e, "Name").lower().rstrip(".") for e in sets}) or None,
                    "route53:ChangeResourceRecordSetsRecordTypes": sorted({field(e, "Type") for e in sets}) or None}
        return {}

    request_base = access_control.IAMRequestBase
    outer_check = request_base.check_action_permitted

    def check_action_permitted(self, resource):
        caller.set(self._access_key)
        token = known.set({k.lower(): v for k, v in request_context(self._action, self._data, self._body).items()})
        try:
            outer_check(self, resource)
        except Exception:
            # Route 53 answers a refusal in its own error document, code
            # AccessDenied; moto's generic one reached clients as a body
            # without a code.
            if self._action.startswith("route53:"):
                from xml.sax.saxutils import escape

                from moto.core.exceptions import AccessDeniedError
                refusal = AccessDeniedError(getattr(self._access_key, "arn", "?"), self._action)
                refusal.description = (
                    '<?xml version="1.0"?>\n<ErrorResponse xmlns="https://route53.amazonaws.com/doc/2013-04-01/">'
                    f"<Error><Type>Sender</Type><Code>AccessDenied</Code><Message>{escape(refusal.message)}"
                    "</Message></Error><RequestId>0</RequestId></ErrorResponse>")
                raise refusal from None
            raise
        finally:
            known.reset(token)

    request_base.check_action_permitted = check_action_permitted

    def iam_backend(account):
        return iam_backends[account]["aws"]

    def role_policies(role):
        return list(role.policies.values()) + list(role.managed_policies.values())

    def usable_role(response, role_arn):
        """The role when CloudFormation may assume it, else the error
        CloudFormation gives."""
        try:
            role = iam_backend(response.current_account).get_role_by_arn(role_arn)
        except Exception:  # noqa: BLE001 - no such role
            role = None
        if role is not None:
            trust = role.assume_role_policy_document
            trust = json.loads(trust) if isinstance(trust, str) else trust
            for st in listed(trust.get("Statement", [])):
                services = listed((st.get("Principal") or {}).get("Service", []))
                if st.get("Effect") == "Allow" and "cloudformation.amazonaws.com" in services and \
                        any(fnmatch.fnmatchcase("sts:AssumeRole", a) for a in listed(st.get("Action", []))):
                    return role, None
        return None, models.ValidationError(None, message=f"Role {role_arn} is invalid or cannot be assumed")

    def passes(role_arn):
        who = caller.get()
        if who is None:
            return None
        verdict = decide(who.collect_policies(), "iam:PassRole", role_arn,
                         {"iam:PassedToService": ["cloudformation.amazonaws.com"]})
        sys.stderr.write(f"fake-aws auth: {getattr(who, 'arn', '?')} iam:PassRole {role_arn} {verdict}\n")
        if verdict != "allowed":
            return cfn_responses.ValidationError(
                None, message=f"User: {who.arn} is not authorized to perform: iam:PassRole on resource: {role_arn}")
        return None

    def with_role(handler):
        def wrapped(self):
            role_arn = self._get_param("RoleARN")
            if role_arn:
                _, problem = usable_role(self, role_arn)
                problem = problem or passes(role_arn)
                if problem is not None:
                    raise problem
            return handler(self)
        return wrapped

    cfn_responses.CloudFormationResponse.create_change_set = with_role(cfn_responses.CloudFormationResponse.create_change_set)
    cfn_responses.CloudFormationResponse.delete_stack = with_role(cfn_responses.CloudFormationResponse.delete_stack)

    # The action that creates each resource type; another type is checked on
    # SERVICE:Create<Type>.
    creates = {
        "AWS::IAM::Role": "iam:CreateRole", "AWS::IAM::InstanceProfile": "iam:CreateInstanceProfile",
        "AWS::IAM::User": "iam:CreateUser", "AWS::IAM::AccessKey": "iam:CreateAccessKey",
        "AWS::IAM::ManagedPolicy": "iam:CreatePolicy", "AWS::IAM::Policy": "iam:PutRolePolicy",
        "AWS::KMS::Key": "kms:CreateKey", "AWS::KMS::Alias": "kms:CreateAlias",
        "AWS::EC2::SecurityGroup": "ec2:CreateSecurityGroup",
        "AWS::EC2::SecurityGroupIngress": "ec2:AuthorizeSecurityGroupIngress",
        "AWS::EC2::EIP": "ec2:AllocateAddress", "AWS::EC2::LaunchTemplate": "ec2:CreateLaunchTemplate",
        "AWS::AutoScaling::AutoScalingGroup": "autoscaling:CreateAutoScalingGroup",
        "AWS::AutoScaling::ScalingPolicy": "autoscaling:PutScalingPolicy",
        "AWS::CloudWatch::Alarm": "cloudwatch:PutMetricAlarm",
        "AWS::CertificateManager::Certificate": "acm:RequestCertificate",
        "AWS::ElasticLoadBalancingV2::LoadBalancer": "elasticloadbalancing:CreateLoadBalancer",
        "AWS::ElasticLoadBalancingV2::TargetGroup": "elasticloadbalancing:CreateTargetGroup",
        "AWS::ElasticLoadBalancingV2::Listener": "elasticloadbalancing:CreateListener",
        "AWS::SNS::Topic": "sns:CreateTopic", "AWS::SNS::Subscription": "sns:Subscribe",
        "AWS::SSM::Parameter": "ssm:PutParameter", "AWS::Lambda::Function": "lambda:CreateFunction",
    }
    prefixes = {"ElasticLoadBalancingV2": "elasticloadbalancing", "CertificateManager": "acm"}

    def create_action(rtype):
        if rtype in creates:
            return creates[rtype]
        parts = rtype.split("::")
        service = prefixes.get(parts[1], parts[1].lower()) if len(parts) == 3 else "?"
        return f"{service}:Create{parts[-1]}"

    # The little of a template the checks read: a property made of Ref,
    # Fn::If and the condition functions, for the change set's parameters.
    def resolve(change_set, value):
        template = change_set.template_dict
        if isinstance(value, dict) and len(value) == 1:
            (fn, arg), = value.items()
            if fn == "Ref":
                if arg == "AWS::NoValue":
                    return None
                slot = template.get("Parameters", {}).get(arg)
                if slot is not None:
                    given = (change_set.parameters or {}).get(arg)
                    return _parameter_text(given if given is not None else slot.get("Default"))
                return arg
            if fn == "Fn::If":
                return resolve(change_set, arg[1] if condition(change_set, arg[0]) else arg[2])
            if fn in ("Fn::Equals", "Fn::Not", "Fn::And", "Fn::Or", "Condition"):
                return evaluate(change_set, value)
        return value

    def evaluate(change_set, expr):
        (fn, arg), = expr.items()
        if fn == "Condition":
            return condition(change_set, arg)
        if fn == "Fn::Equals":
            return _parameter_text(resolve(change_set, arg[0])) == _parameter_text(resolve(change_set, arg[1]))
        if fn == "Fn::Not":
            return not evaluate(change_set, arg[0])
        if fn == "Fn::And":
            return all(evaluate(change_set, a) for a in arg)
        return any(evaluate(change_set, a) for a in arg)

    def condition(change_set, name):
        return evaluate(change_set, change_set.template_dict.get("Conditions", {})[name])

    def wanted(change_set, resource):
        try:
            return "Condition" not in resource or condition(change_set, resource["Condition"])
        except Exception:  # noqa: BLE001 - a condition beyond these functions: checked all the same
            return True

    def refusal(stack, change_set, new_ids):
        """The first new resource the acting identity may not create, with
        CloudFormation's reason; None when every one may be."""
        role_arn = change_set.role_arn or stack.role_arn
        if role_arn:
            try:
                role = iam_backend(stack.account_id).get_role_by_arn(role_arn)
            except Exception:  # noqa: BLE001 - deleted since the change set was made
                return new_ids[0], f"Role {role_arn} is invalid or cannot be assumed"
            policies = role_policies(role)
            who = f"arn:aws:sts::{stack.account_id}:assumed-role/{role.name}/AWSCloudFormation"
        else:
            key = caller.get()
            if key is None:  # authentication is off
                return None
            policies, who = key.collect_policies(), getattr(key, "arn", "?")
        resources = change_set.template_dict.get("Resources", {})
        for lid in new_ids:
            rtype = resources[lid].get("Type", "")
            props = resources[lid].get("Properties", {})
            checks = [(create_action(rtype), {})]
            if rtype == "AWS::IAM::Role":
                boundary = resolve(change_set, props.get("PermissionsBoundary"))
                checks[0][1]["iam:PermissionsBoundary"] = [boundary] if isinstance(boundary, str) and boundary else None
            if rtype == "AWS::CertificateManager::Certificate" and props.get("DomainValidationOptions"):
                # The validation record CloudFormation writes for it.
                name = str(resolve(change_set, props.get("DomainName")) or "").lower().rstrip(".")
                checks.append(("route53:ChangeResourceRecordSets", {
                    "route53:ChangeResourceRecordSetsNormalizedRecordNames": [f"_0a1b2c3d4e5f.{name}"],
                    "route53:ChangeResourceRecordSetsRecordTypes": ["CNAME"]}))
            for action, context in checks:
                verdict = decide(policies, action, "*", context)
                sys.stderr.write(f"fake-aws auth: {who} {action} {lid} {verdict} (CloudFormation)\n")
                if verdict != "allowed":
                    return lid, (f"Resource handler returned message: \"User: {who} is not authorized to perform: "
                                 f"{action} because no identity-based policy allows the {action} action\"")
        return None

    execute = models.CloudFormationBackend.execute_change_set

    def execute_change_set(self, change_set_name, stack_name=None):
        change_set = self.change_sets.get(change_set_name) or next(
            (cs for cs in self.change_sets.values() if cs.change_set_name == change_set_name), None)
        if change_set is not None:
            stack = change_set.stack
            resources = change_set.template_dict.get("Resources", {})
            new_ids = [lid for lid in resources if not _made(stack, lid)]
            if change_set.role_arn:
                stack.role_arn = change_set.role_arn
            new_ids = [lid for lid in new_ids if wanted(change_set, resources[lid])]
            if new_ids:
                refused = refusal(stack, change_set, new_ids)
                if refused is not None:
                    lid, reason = refused
                    kind = change_set.change_set_type
                    stack._add_stack_event(f"{kind}_IN_PROGRESS", resource_status_reason="User Initiated")
                    _resource_event(stack, lid, f"{kind}_FAILED", reason)
                    _roll_back(stack, change_set, kind)
                    return
        return execute(self, change_set_name, stack_name)

    models.CloudFormationBackend.execute_change_set = execute_change_set


_build_with_the_service_role()


# ---- Resources take the time AWS takes ----------------------------------------------
# With FAKE_AWS_TIME_FACTOR=N (tools/cloud/fake-cloud sets it), a stack's create,
# update, rollback and deletion take the time AWS takes, divided by N. moto
# builds everything at once and the stack answered CREATE_COMPLETE before the
# caller's first DescribeStacks; on AWS the load balancer stays "provisioning"
# for minutes before it is "active" (Elastic Load Balancing API Reference,
# LoadBalancerState), a certificate validated by DNS keeps the stack in
# CREATE_IN_PROGRESS until ACM issues it (AWS::CertificateManager::Certificate),
# a group with a creation policy waits for its instance's boot to signal
# (CreationPolicy attribute), and a deleted stack stays listed as
# DELETE_IN_PROGRESS until its resources are gone (Stack status codes).
# Here moto still builds at once, but what CloudFormation reports follows a
# schedule: each resource starts when the resources it names (Ref, GetAtt,
# Sub, DependsOn) are done and takes its type's time below; its events
# (CREATE_IN_PROGRESS, then CREATE_COMPLETE or _FAILED) and the stack's own
# appear at their times, the stack's status is that of its latest event, and
# its outputs are given only once it is done. A deletion removes the
# resources when its time has come. While a stack is in progress, a change
# set that would update it is refused as CloudFormation refuses it ("Stack:ARN
# is in CREATE_IN_PROGRESS state and can not be updated."). Without the
# setting (the in-process tests, the bare fake AWS) everything happens at once.
# Times in seconds, on AWS; a type not named takes DEFAULT_SECONDS.
CREATE_SECONDS = {
    "AWS::ElasticLoadBalancingV2::LoadBalancer": 180,
    "AWS::CertificateManager::Certificate": 120,
    "AWS::AutoScaling::AutoScalingGroup": 150,
    "AWS::IAM::InstanceProfile": 30,
    "AWS::IAM::Role": 15,
    "AWS::KMS::Key": 10,
}
DELETE_SECONDS = {
    "AWS::ElasticLoadBalancingV2::LoadBalancer": 60,
    "AWS::AutoScaling::AutoScalingGroup": 120,
    "AWS::IAM::InstanceProfile": 30,
    "AWS::CertificateManager::Certificate": 10,
}
UPDATE_SECONDS = {"AWS::AutoScaling::AutoScalingGroup": 30}
DEFAULT_SECONDS = 5


def _pace_the_stacks():
    import datetime
    import re
    import threading
    import time

    lock = threading.RLock()
    chosen = []  # the factor POST /moto-api/fake/time-factor set, over the environment's
    paced = []  # stacks with events still to come, or a deletion under way
    ticker = []

    def factor():
        text = str(chosen[0]) if chosen else _os.environ.get("FAKE_AWS_TIME_FACTOR", "")
        try:
            value = float(text)
        except ValueError:
            return None
        return value if value > 0 else None

    def named(value, resources, out):
        if isinstance(value, dict):
            for k, v in value.items():
                if k == "Ref" and isinstance(v, str) and v in resources:
                    out.add(v)
                elif k == "Fn::GetAtt":
                    name = v[0] if isinstance(v, list) and v else str(v).split(".")[0]
                    if name in resources:
                        out.add(name)
                elif k == "Fn::Sub":
                    text = v[0] if isinstance(v, list) and v else v
                    for m in re.findall(r"\$\{([A-Za-z0-9]+)", text if isinstance(text, str) else ""):
                        if m in resources:
                            out.add(m)
                    named(v[1:] if isinstance(v, list) else None, resources, out)
                else:
                    named(v, resources, out)
        elif isinstance(value, list):
            for item in value:
                named(item, resources, out)

    def graph(template_dict):
        """Each resource and the resources it waits for."""
        resources = template_dict.get("Resources", {})
        deps = {}
        for lid, r in resources.items():
            out = set()
            named(r.get("Properties", {}), resources, out)
            d = r.get("DependsOn") or []
            out |= {x for x in ([d] if isinstance(d, str) else d) if x in resources}
            deps[lid] = out - {lid}
        return deps

    def schedule(deps, ids, seconds):
        """When each of ids is done, resources outside ids counting as done at 0."""
        done = {}

        def at(lid, path):
            if lid not in ids or lid in path:
                return 0.0
            if lid not in done:
                start = max((at(d, path | {lid}) for d in deps.get(lid, ())), default=0.0)
                done[lid] = (start, start + seconds(lid))
            return done[lid][1]

        for lid in ids:
            at(lid, frozenset())
        return done

    def type_of(stack, lid):
        return stack.template_dict.get("Resources", {}).get(lid, {}).get("Type", "")

    def start_ticker():
        if ticker:
            return
        t = threading.Thread(target=tick_forever, name="fake-aws-pace", daemon=True)
        ticker.append(t)
        t.start()

    def tick_forever():
        while True:
            time.sleep(0.2)
            with lock:
                for item in list(paced):
                    try:
                        tick(item)
                    except Exception as e:  # noqa: BLE001 - one stack's trouble stops no other
                        sys.stderr.write(f"fake-aws pace: {type(e).__name__}: {e}\n")
                        paced.remove(item)

    def tick(item):
        backend, stack = item["backend"], item["stack"]
        now = time.time()
        while item["events"] and item["events"][0][0] <= now:
            _, event = item["events"].pop(0)
            event.timestamp = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
            stack.events.append(event)
            if event.logical_resource_id == stack.name and event.resource_type == "AWS::CloudFormation::Stack":
                stack.status = event.resource_status
        if item.get("delete_at") is not None:
            if now >= item["delete_at"]:
                paced.remove(item)
                finish_delete(backend, stack)
            return
        if not item["events"]:
            stack.status = item["final"]
            stack.pace_hidden = False
            paced.remove(item)

    def release_all(stack):
        for item in [i for i in paced if i["stack"] is stack and i.get("delete_at") is None]:
            for _, event in item["events"]:
                stack.events.append(event)
            item["events"] = []
            stack.status = item["final"]
            stack.pace_hidden = False
            paced.remove(item)

    original_outputs = models.Stack.outputs

    def outputs(self):
        return None if getattr(self, "pace_hidden", False) else original_outputs.fget(self)

    models.Stack.outputs = property(outputs)

    executed = models.CloudFormationBackend.execute_change_set

    def execute_change_set(self, change_set_name, stack_name=None):
        change_set = self.change_sets.get(change_set_name) or next(
            (cs for cs in self.change_sets.values() if cs.change_set_name == change_set_name), None)
        n = factor()
        if change_set is None or n is None:
            return executed(self, change_set_name, stack_name)
        with lock:
            stack = change_set.stack
            first = len(stack.events)
            executed(self, change_set_name, stack_name)
            held = stack.events[first:]
            del stack.events[first:]
            if not held:
                return
            final = stack.status
            deps = graph(stack.template_dict)
            resources = [e for e in held if e.logical_resource_id != stack.name]
            ids = {e.logical_resource_id for e in resources}

            def seconds(lid):
                status = next((e.resource_status for e in resources if e.logical_resource_id == lid), "")
                table = UPDATE_SECONDS if status.startswith("UPDATE") else CREATE_SECONDS
                return table.get(type_of(stack, lid), DEFAULT_SECONDS)

            times = schedule(deps, ids, seconds)
            end = max((t[1] for t in times.values()), default=0.0)
            rollback = max((DELETE_SECONDS.get(type_of(stack, lid), DEFAULT_SECONDS) for lid in ids), default=0.0)
            timed, failed_at = [], None
            for e in held:
                lid = e.logical_resource_id
                if lid != stack.name:
                    begun, done = times.get(lid, (0.0, end))
                    if "FAILED" in e.resource_status:
                        failed_at = done
                    verb = e.resource_status.split("_")[0]
                    timed.append((begun, models.Event(
                        stack_id=stack.stack_id, stack_name=stack.name, logical_resource_id=lid,
                        physical_resource_id=e.physical_resource_id, resource_type=e.resource_type,
                        resource_status=f"{verb}_IN_PROGRESS", resource_status_reason=None, resource_properties=None)))
                    timed.append((done, e))
                elif e.resource_status.endswith("_IN_PROGRESS") and "ROLLBACK" not in e.resource_status:
                    timed.append((0.0, e))
                elif e.resource_status.startswith(("ROLLBACK_COMPLETE", "UPDATE_ROLLBACK_COMPLETE", "ROLLBACK_FAILED")):
                    timed.append(((failed_at if failed_at is not None else end) + rollback, e))
                else:
                    timed.append((failed_at if failed_at is not None and "ROLLBACK" in e.resource_status else end, e))
            now = time.time()
            # In time order; events of the same moment keep moto's order.
            order = sorted(range(len(timed)), key=lambda i: (timed[i][0], i))
            item = {"backend": self, "stack": stack, "final": final, "events": [
                (now + timed[i][0] / n, timed[i][1]) for i in order]}
            stack.status = f"{change_set.change_set_type}_IN_PROGRESS"
            stack.pace_hidden = True
            paced.append(item)
            tick(item)
            start_ticker()

    models.CloudFormationBackend.execute_change_set = execute_change_set

    created = models.CloudFormationBackend.create_change_set

    def create_change_set(self, stack_name, change_set_name, template, parameters, description, change_set_type,
                          *args, **kwargs):
        with lock:
            stack = next((st for st in self.stacks.values()
                          if (st.name == stack_name or st.stack_id == stack_name) and st.status != "DELETE_COMPLETE"),
                         None)
            if (stack is not None and stack.status.endswith("_IN_PROGRESS") and stack.status != "REVIEW_IN_PROGRESS"):
                if change_set_type == "UPDATE":
                    raise models.ValidationError(
                        stack_name, message=f"Stack:{stack.stack_id} is in {stack.status} state and can not be updated.")
                raise models.AlreadyExistsException(f"Stack [{stack_name}] already exists")
            return created(self, stack_name, change_set_name, template, parameters, description, change_set_type,
                           *args, **kwargs)

    models.CloudFormationBackend.create_change_set = create_change_set

    deleted = models.CloudFormationBackend.delete_stack

    def finish_delete(backend, stack):
        before = len(stack.events)
        deleted(backend, stack.stack_id)
        # moto's own deletion says DELETE_IN_PROGRESS again: it was said when it began.
        stack.events[before:] = [e for e in stack.events[before:] if e.resource_status != "DELETE_IN_PROGRESS"]

    def delete_stack(self, name_or_stack_id):
        n = factor()
        if n is None:
            return deleted(self, name_or_stack_id)
        with lock:
            for stack in list(self.stacks.values()):
                if stack.name != name_or_stack_id and stack.stack_id != name_or_stack_id:
                    continue
                if any(i["stack"] is stack and i.get("delete_at") is not None for i in paced):
                    continue  # already being deleted
                release_all(stack)
                if stack.status == "REVIEW_IN_PROGRESS":
                    deleted(self, stack.stack_id)
                    continue
                deps = graph(stack.template_dict)
                ids = {lid for lid in deps if _made(stack, lid)}
                # A resource goes once everything that names it has gone.
                users = {lid: {o for o in ids if lid in deps.get(o, ())} for lid in ids}
                times = schedule(users, ids, lambda lid: DELETE_SECONDS.get(type_of(stack, lid), DEFAULT_SECONDS))
                end = max((t[1] for t in times.values()), default=0.0)
                stack._add_stack_event("DELETE_IN_PROGRESS", resource_status_reason="User Initiated")
                stack.status = "DELETE_IN_PROGRESS"
                paced.append({"backend": self, "stack": stack, "events": [], "delete_at": time.time() + end / n})
                start_ticker()

    models.CloudFormationBackend.delete_stack = delete_stack

    def set_factor(request, full_url, headers):
        """POST /moto-api/fake/time-factor with {"factor": N} paces what
        follows N times faster than AWS; {"factor": null} goes back to
        FAKE_AWS_TIME_FACTOR. For a test that wants one stack in progress."""
        import json
        if request.method != "POST":
            return 400, {}, json.dumps({"Error": "POST a factor"})
        body = request.get_data() if hasattr(request, "get_data") else request.data
        value = json.loads(body or b"{}").get("factor")
        if value is not None and (not isinstance(value, (int, float)) or value <= 0):
            return 400, {}, json.dumps({"Error": "the factor must be a positive number or null"})
        chosen[:] = [] if value is None else [value]
        return 200, {}, json.dumps({"factor": factor()})

    _moto_api_urls.url_paths["{0}/moto-api/fake/time-factor"] = set_factor


import sys  # noqa: E402

_pace_the_stacks()
