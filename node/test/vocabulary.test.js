'use strict';
// The fit cases every front end runs (tests/vocabulary/fit_cases.json), read
// as Node spells them: option names in camelCase, the policy's fields flat
// unless the case nests them. A result counts as it comes out of
// JSON.stringify, which is how a runtime logs it; an option Node refuses
// (a TypeError) counts as the error it names.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const cg = require('./package');
const { requireClass } = require('./fixtures');

const repository = path.join(__dirname, '..', '..');
const table = JSON.parse(
  fs.readFileSync(path.join(repository, 'tests', 'vocabulary', 'fit_cases.json'), 'utf8'));

// The build's tiny SentencePiece model: the one ctest names, else the
// repository build's own.
function tinyModel(t) {
  const named = process.env.CONTEXT_GOVERNOR_TINY_MODEL;
  const found = named || path.join(repository, 'build', 'testdata', table.tokenizer);
  if (fs.existsSync(found)) return found;
  t.skip(`no ${table.tokenizer}: build the context_governor_tiny_model target`);
  return undefined;
}

const camel = (name) => name.replace(/_([a-z])/g, (_, letter) => letter.toUpperCase());

function camelOptions(options) {
  const out = {};
  for (const [name, value] of Object.entries(options)) {
    out[camel(name)] = name === 'policy' ? camelOptions(value) : value;
  }
  return out;
}

// The result in the table's own shape, from its JSON.
function asTable(result) {
  const logged = JSON.parse(JSON.stringify(result));
  if (logged.errors.length !== 0) return { errors: logged.errors };
  return {
    report: logged.report.map((row) => ({
      fate: row.fate, output_index: row.outputIndex, unit: row.unit, category: row.category,
    })),
    messages: logged.messages.length,
    before_total: logged.tokensBefore.total,
    after_total: logged.tokensAfter.total,
  };
}

async function outcome(run, messages, options) {
  try {
    return asTable(await run(messages, options));
  } catch (error) {
    if (!(error instanceof TypeError)) throw error;
    return { errors: [error.message] };
  }
}

test('every case of the shared table gives the table\'s result, from fit and fitAsync', async (t) => {
  if (!requireClass(t, 'Tokenizer')) return;
  const model = tinyModel(t);
  if (model === undefined) return;
  const tokenizer = new cg.Tokenizer(model);
  for (const c of table.cases) {
    const options = { ...camelOptions(c.options), tokenizer };
    for (const [name, run] of [['fit', cg.chat.fit], ['fitAsync', cg.chat.fitAsync]]) {
      const got = await outcome(run, c.messages ?? table.messages, options);
      const where = `${c.name} (${name}): ${JSON.stringify(got)}`;
      if (c.expect.error_contains !== undefined) {
        assert.ok(got.errors !== undefined, where);
        assert.ok(got.errors[0].includes(c.expect.error_contains), where);
      } else {
        assert.deepEqual(got, c.expect, where);
      }
    }
  }
});
