"""CloudFormation YAML read as data: each short-form intrinsic function
(!Ref, !Sub, !If, ...) becomes a Tagged value that the tests evaluate
themselves, instead of being refused by a plain YAML loader."""
import yaml


class Tagged:
    def __init__(self, tag, value):
        self.tag, self.value = tag, value


def _construct(loader, suffix, node):
    if isinstance(node, yaml.ScalarNode):
        return Tagged(suffix, loader.construct_scalar(node))
    if isinstance(node, yaml.SequenceNode):
        return Tagged(suffix, loader.construct_sequence(node, deep=True))
    return Tagged(suffix, loader.construct_mapping(node, deep=True))


class _Loader(yaml.SafeLoader):
    pass


_Loader.add_multi_constructor("!", _construct)


def load(path):
    with open(path) as f:
        return yaml.load(f, Loader=_Loader)
