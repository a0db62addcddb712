// Strict check of mihomo profiles for the unit tests:
//   node check_mihomo.mjs PROFILE.yaml [MORE.yaml ...]
// Parses with the `yaml` package refusing duplicate keys and applying merge
// keys ("<<", as mihomo's parser does), validates against the public mihomo
// schema (meta-json-schema, Ajv with strict: false) and prints
// {"schemaValid": bool, "schemaErrors": [...], "doc": <parsed profile>} on
// stdout. With one file a parse failure exits 1 with the parser's message on
// stderr; with several, a JSON list of those objects is printed, a parse
// failure being {"parseError": message}, so one run (one schema compile)
// checks a whole table of profiles.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const YAML = require('yaml');
const Ajv = require('ajv');

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error('usage: node check_mihomo.mjs PROFILE.yaml [MORE.yaml ...]');
  process.exit(2);
}

function parse(file) {
  const parsed = YAML.parseDocument(readFileSync(file, 'utf8'), { uniqueKeys: true, merge: true, prettyErrors: false });
  if (parsed.errors.length > 0) throw new Error(parsed.errors.map((e) => e.message).join('; '));
  return parsed.toJS();
}

const schemaPath = join(here, 'node_modules/meta-json-schema/schemas/meta-json-schema.json');
const ajv = new Ajv({ strict: false, allErrors: true });
const validate = ajv.compile(JSON.parse(readFileSync(schemaPath, 'utf8')));
function check(doc) {
  const schemaValid = validate(doc);
  const schemaErrors = (validate.errors ?? []).map((e) => `${e.instancePath} ${e.message}`);
  return { schemaValid, schemaErrors, doc };
}

if (files.length === 1) {
  let doc;
  try {
    doc = parse(files[0]);
  } catch (e) {
    console.error(`parse: ${e.message}`);
    process.exit(1);
  }
  process.stdout.write(JSON.stringify(check(doc)));
} else {
  const results = files.map((file) => {
    try {
      return check(parse(file));
    } catch (e) {
      return { parseError: e.message };
    }
  });
  process.stdout.write(JSON.stringify(results));
}
