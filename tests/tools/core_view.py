#!/usr/bin/python3
"""What the proxy cores would read from profiles, for the unit tests.

    core_view.py mihomo FILE...    YAML 1.1, as mihomo's reader takes it
    core_view.py singbox FILE...   JSON, as sing-box's Go decoder takes it

Prints a JSON list with one object per file: {"doc": ...} or
{"parseError": message}.

mihomo: PyYAML's pure-Python SafeLoader (an implementation of its own, not
libyaml, which the agent uses): YAML 1.1 line breaks (CR, LF, NEL, LS, PS),
explicit keys, anchors, aliases and "<<" merges; a key repeated in one
mapping is refused, as mihomo's reader refuses it. Keys are written as text.

sing-box: the members the core decodes for the sections the agent locks
(log, experimental and its clash_api, v2ray_api, debug and cache_file) and
the inbounds, matched the way Go's encoding/json matches members to fields:
ignoring case under Unicode case folding, a later member replacing an
earlier value and an object merging into the one before it, null resetting
it. Python's str.casefold is that folding for every letter that folds to an
ASCII letter ("ſ" to s, the Kelvin sign to k, not the dotless i); it also
makes full foldings Go does not ("ﬅ" to "st"), so it sees a little more
than the core, never less.
"""
import json
import sys

import yaml


class StrictLoader(yaml.SafeLoader):
    """SafeLoader refusing a key repeated in one mapping (merged keys may be
    overridden, as in mihomo's reader)."""

    def construct_mapping(self, node, deep=False):
        if isinstance(node, yaml.MappingNode):
            seen = set()
            for key_node, _ in node.value:
                if key_node.tag == 'tag:yaml.org,2002:merge':
                    continue
                key = self.construct_object(key_node, deep=True)
                try:
                    hash(key)
                except TypeError:
                    continue
                if key in seen:
                    raise yaml.constructor.ConstructorError(
                        None, None, 'mapping key %r already defined' % (key,), key_node.start_mark)
                seen.add(key)
        return super().construct_mapping(node, deep=deep)


def textual(value):
    if isinstance(value, dict):
        return {str(textual(k)): textual(v) for k, v in value.items()}
    if isinstance(value, list):
        return [textual(v) for v in value]
    if isinstance(value, bytes):
        return value.decode('utf-8', 'replace')
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def mihomo(data):
    doc = yaml.load(data.decode('utf-8'), Loader=StrictLoader)
    return textual(doc)


LEAF = None
INBOUND = {'type': LEAF, 'tag': LEAF, 'listen': LEAF, 'listen_port': LEAF, 'override_address': LEAF,
           'override_port': LEAF, 'interface_name': LEAF}
SINGBOX = {
    'log': {'output': LEAF, 'level': LEAF, 'disabled': LEAF},
    'experimental': {
        'clash_api': {'external_controller': LEAF, 'secret': LEAF, 'default_mode': LEAF, 'external_ui': LEAF,
                      'external_ui_download_url': LEAF, 'access_control_allow_origin': LEAF},
        'v2ray_api': {'listen': LEAF, 'stats': LEAF},
        'debug': {'listen': LEAF},
        'cache_file': {'enabled': LEAF, 'path': LEAF},
    },
    'inbounds': [INBOUND],
}


def decode(value, schema, into=None):
    """value: JSON decoded with members as lists of pairs."""
    if isinstance(schema, dict):
        if not isinstance(value, list) or (value and not isinstance(value[0], tuple)):
            return value if value is None else {'notAnObject': True}
        out = dict(into) if isinstance(into, dict) else {}
        for name, member in value:
            for field, sub in schema.items():
                if name.casefold() == field.casefold():
                    out[field] = None if member is None else decode(member, sub, out.get(field))
        return out
    if isinstance(schema, list):
        if not isinstance(value, list):
            return value
        return [decode(v, schema[0]) for v in value]
    return plain(value)


def plain(value):
    if isinstance(value, list) and value and isinstance(value[0], tuple):
        return {k: plain(v) for k, v in value}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def singbox(data):
    doc = json.loads(data.decode('utf-8', 'replace'), object_pairs_hook=lambda pairs: pairs or [])
    return decode(doc, SINGBOX)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ('mihomo', 'singbox'):
        print(__doc__, file=sys.stderr)
        return 2
    read = mihomo if sys.argv[1] == 'mihomo' else singbox
    results = []
    for path in sys.argv[2:]:
        with open(path, 'rb') as f:
            data = f.read()
        try:
            results.append({'doc': read(data)})
        except (yaml.YAMLError, ValueError) as e:
            results.append({'parseError': str(e)})
    json.dump(results, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == '__main__':
    sys.exit(main())
