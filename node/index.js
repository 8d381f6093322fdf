'use strict';
// context-governor for Node.js: the addon built from this repository by
// `npm install`, under JavaScript names. See index.d.ts for the types.

const path = require('node:path');
const util = require('node:util');

// CONTEXT_GOVERNOR_ADDON names an addon built elsewhere (the repository's own
// CMake build runs the tests against its addon that way).
const addon = require(process.env.CONTEXT_GOVERNOR_ADDON ||
                      path.join(__dirname, 'build', 'Release', 'context_governor.node'));

// A fault of the medium behind a replay store: I/O, an unreachable server, a
// lock wait that timed out, a full disk, a damaged file.
class ReplayStoreError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ReplayStoreError';
  }
}
addon._setReplayStoreError(ReplayStoreError);

// A governed context's lists are made into values when first read; shown
// by console.log and util.inspect, they are read, as plain properties would be.
addon._setInspect(util.inspect.custom, function inspectContext(depth, options, inspect) {
  const shown = {};
  for (const key of Object.keys(this)) shown[key] = this[key];
  return inspect(shown, options);
});

// The chat library's fit, when the addon was built with it. Messages and
// tools cross into C++ as JSON text and the fitted list comes back the same way.
function describe(value) {
  if (value === null) return 'null';
  return Array.isArray(value) ? 'Array' : typeof value;
}

// One encoding cache per tokenizer object, for as long as the tokenizer
// lives, so that a runtime fitting its conversation every turn encodes each
// text once. Replaced when it grows past this many texts. A tokenizer must
// then give the same tokens for the same text every time, as encoders do.
const CACHE_LIMIT = 1000000;
const caches = new WeakMap();

function cacheFor(tokenizer) {
  if (tokenizer === null || typeof tokenizer !== 'object') return undefined;
  let cache = caches.get(tokenizer);
  // A full cache is replaced rather than cleared: a running fitAsync may
  // hold it.
  if (cache === undefined || cache.size > CACHE_LIMIT) {
    cache = new addon._EncodingCache();
    caches.set(tokenizer, cache);
  }
  return cache;
}

function fitArguments(messages, options) {
  if (!Array.isArray(messages)) {
    throw new TypeError(`messages must be an array, not ${describe(messages)}`);
  }
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`options must be an object, not ${describe(options)}`);
  }
  const tools = options.tools === undefined || options.tools === null ? null
    : JSON.stringify(options.tools);
  return [JSON.stringify(messages), tools, options, cacheFor(options.tokenizer)];
}

function fitResult(raw) {
  const { messagesJson, ...rest } = raw;
  return { messages: messagesJson === null ? null : JSON.parse(messagesJson), ...rest };
}

const chat = addon._fit === undefined ? undefined : {
  fit(messages, options) {
    return fitResult(addon._fit(...fitArguments(messages, options)));
  },
  fitAsync(messages, options) {
    return addon._fitAsync(...fitArguments(messages, options)).then(fitResult);
  },
};

module.exports = {
  chat,
  version: addon.version,
  govern: addon.govern,
  governAsync: addon.governAsync,
  SegmentList: addon.SegmentList,
  ReplayStore: addon.ReplayStore,
  MemoryReplayBackend: addon.MemoryReplayBackend,
  SqliteReplayStore: addon.SqliteReplayStore,
  PostgresReplayStore: addon.PostgresReplayStore,
  HttpSummariser: addon.HttpSummariser,
  ChatCompletionsSummariser: addon.ChatCompletionsSummariser,
  ReplayStoreError,
  REPLAY_COLLISION_MESSAGE: addon.REPLAY_COLLISION_MESSAGE,
  fnv1a64: addon.fnv1a64,
  policyIdentity: addon.policyIdentity,
  hashPolicy: addon.hashPolicy,
  transformIdentity: addon.transformIdentity,
  operationIdentityOf: addon.operationIdentityOf,
  accountTokens: addon.accountTokens,
  overflowAmount: addon.overflowAmount,
  appendContextPolicy: addon.appendContextPolicy,
  canonicalBytes: addon.canonicalBytes,
  graphHash: addon.graphHash,
  _benchCppGovern: addon._benchCppGovern,
  _makeHeapSteady: addon._makeHeapSteady,
};
