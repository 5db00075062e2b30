"""Test-only additions to the moto server, loaded by tools/fake-aws, where its
CloudFormation falls short of what the real service does with a change set:

- executing a change set reports each resource's CREATE_COMPLETE or
  UPDATE_COMPLETE event and refreshes the stack's outputs;
- a resource that cannot be made fails the stack the way CloudFormation does:
  a CREATE_FAILED event with the reason, then ROLLBACK_COMPLETE (or
  UPDATE_ROLLBACK_COMPLETE), instead of an error answer to ExecuteChangeSet.

The program never knows: it only talks to the endpoint.
"""
from moto.cloudformation import models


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
        change_set.apply()
    except Exception as e:  # noqa: BLE001 - any failure of a resource rolls the stack back
        failed = next((lid for lid in logical_ids if not _made(stack, lid)), logical_ids[0] if logical_ids else "")
        for lid in logical_ids:
            if lid != failed and _made(stack, lid) and lid not in before:
                _resource_event(stack, lid, "CREATE_COMPLETE")
        _resource_event(stack, failed, f"{kind}_FAILED", str(getattr(e, "message", None) or e))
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
