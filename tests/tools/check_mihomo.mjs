// Strict check of a mihomo profile for the unit tests:
//   node check_mihomo.mjs PROFILE.yaml
// Parses with the `yaml` package refusing duplicate keys, validates against
// the public mihomo schema (meta-json-schema, Ajv with strict: false) and
// prints {"schemaValid": bool, "schemaErrors": [...], "doc": <parsed profile>}
// on stdout. A parse failure exits 1 with the parser's message on stderr.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const YAML = require('yaml');
const Ajv = require('ajv');

const file = process.argv[2];
if (!file) {
  console.error('usage: node check_mihomo.mjs PROFILE.yaml');
  process.exit(2);
}

let doc;
try {
  const parsed = YAML.parseDocument(readFileSync(file, 'utf8'), { uniqueKeys: true, prettyErrors: false });
  if (parsed.errors.length > 0) throw new Error(parsed.errors.map((e) => e.message).join('; '));
  doc = parsed.toJS();
} catch (e) {
  console.error(`parse: ${e.message}`);
  process.exit(1);
}

const schemaPath = join(here, 'node_modules/meta-json-schema/schemas/meta-json-schema.json');
const ajv = new Ajv({ strict: false, allErrors: true });
const validate = ajv.compile(JSON.parse(readFileSync(schemaPath, 'utf8')));
const schemaValid = validate(doc);
const schemaErrors = (validate.errors ?? []).map((e) => `${e.instancePath} ${e.message}`);
process.stdout.write(JSON.stringify({ schemaValid, schemaErrors, doc }));
