'use strict';
// chat.fit against LangChain's trimMessages (@langchain/core) on the same
// conversations, in the same process, both counting with the same js-tiktoken
// encoder (cl100k_base).
//
// For 100, 1,000 and 10,000 messages (a system message, then user and
// assistant turns of 20 to 80 words, the last a user message) both keep the
// newest messages that fit in half the conversation's tokens:
//
//   fit      chat.fit with TRUNCATE (whole messages; the counting of what is
//            sent, the framing included), every text encoded again: each
//            call gets a tokenizer object of its own, so no encoding cache
//            is used
//   warm     the same with one tokenizer object, whose cache holds every
//            text after the first call: a runtime's call on every turn
//   trim     trimMessages with strategy "last", the system message kept,
//            starting on a user message, its tokenCounter encoding every
//            message's text with the encoder plus 3 tokens of framing
//   ratio    trim / fit (cold)
//
// Wall-clock time, best of several runs (trimMessages is asynchronous).
// trimMessages counts the kept list again at every step, so its time grows
// with the square of the list: it runs once at 1,000 messages, and at 10,000
// only with --trim-all (hours on a small machine).
//
//   (cd node/bench && npm ci) && node node/bench/bench_fit.js [--quick] [--trim-all]
//
// Nothing is asserted about times.

const { getEncoding } = require('js-tiktoken');
const { trimMessages, SystemMessage, HumanMessage, AIMessage } = require('@langchain/core/messages');
const cg = require(process.env.CONTEXT_GOVERNOR_PACKAGE || '..');

const encoder = getEncoding('cl100k_base');
const WORDS = ('the governor decides what goes into a model context window and keeps '
  + 'every budget while recording what it changed so that a replay gives the same answer').split(' ');

function conversation(count) {
  let state = 7;
  const next = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state;
  };
  const text = () => Array.from({ length: 20 + (next() % 61) }, () => WORDS[next() % WORDS.length])
    .join(' ');
  const messages = [{ role: 'system', content: 'You are a helpful assistant.' }];
  while (messages.length < count - 1) {
    messages.push({ role: messages.length % 2 === 1 ? 'user' : 'assistant', content: text() });
  }
  if (messages[messages.length - 1].role === 'user') messages.push({ role: 'assistant', content: text() });
  messages.push({ role: 'user', content: text() });
  return messages;
}

function toLangChain(messages) {
  return messages.map((m) => (m.role === 'system' ? new SystemMessage(m.content)
    : m.role === 'user' ? new HumanMessage(m.content) : new AIMessage(m.content)));
}

// As LangChain's documentation counts with tiktoken: each message's text,
// plus framing.
function tokenCounter(messages) {
  let total = 0;
  for (const message of messages) total += encoder.encode(message.content).length + 3;
  return total;
}

async function best(repeats, call) {
  let fastest = Infinity;
  for (let i = 0; i < repeats; i += 1) {
    const start = process.hrtime.bigint();
    await call();
    fastest = Math.min(fastest, Number(process.hrtime.bigint() - start) / 1e9);
  }
  return fastest;
}

const ms = (seconds) => (seconds * 1e3).toFixed(2).padStart(10);

async function run(count, repeats, trimAll) {
  const messages = conversation(count);
  const lc = toLangChain(messages);
  const total = tokenCounter(lc);
  const budget = Math.floor(total / 2);
  const policy = { window: budget + 100, outputReserve: 100, overflowPolicy: 'TRUNCATE' };
  const fitted = cg.chat.fit(messages, { policy, tokenizer: encoder });
  if (fitted.messages === null) throw new Error(fitted.errors.join('; '));
  const fresh = () => ({ encode: (text) => encoder.encode(text), decode: (ids) => encoder.decode(ids) });
  const fit = await best(repeats, () => cg.chat.fit(messages, { policy, tokenizer: fresh() }));
  const warm = await best(repeats, () => cg.chat.fit(messages, { policy, tokenizer: encoder }));
  const line = `${String(count).padStart(6)} messages  ${String(total).padStart(8)} tokens   ` +
    `fit ${ms(fit)} ms (${fitted.messages.length} kept)   warm ${ms(warm)} ms`;
  if (count >= 10000 && !trimAll) {
    console.log(`${line}   trim skipped (--trim-all)`);
    return;
  }
  let trimmed = [];
  const trim = await best(count >= 1000 ? 1 : repeats, async () => {
    trimmed = await trimMessages(lc, {
      maxTokens: budget, strategy: 'last', tokenCounter, includeSystem: true, startOn: 'human',
    });
  });
  console.log(`${line}   trim ${ms(trim)} ms (${trimmed.length} kept)   ` +
    `ratio ${(trim / fit).toFixed(1)}`);
}

async function main() {
  if (cg.chat === undefined) throw new Error('the addon was built without the chat library');
  const quick = process.argv.includes('--quick');
  const trimAll = process.argv.includes('--trim-all');
  const [sizes, repeats] = quick ? [[100], 2] : [[100, 1000, 10000], 5];
  console.log(`context-governor ${cg.version}, node ${process.version}`);
  for (const count of sizes) await run(count, count >= 10000 ? 2 : repeats, trimAll);
}

main();
