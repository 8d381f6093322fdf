'use strict';
// context-governor for Node.js: the addon built from this repository by
// `npm install`, under JavaScript names. See index.d.ts for the types.

const path = require('node:path');
const util = require('node:util');

// CONTEXT_GOVERNOR_ADDON names an addon built elsewhere (the repository's own
// CMake build runs the tests against its addon that way).
const addon = require(process.env.CONTEXT_GOVERNOR_ADDON ||
                      path.join(__dirname, 'build', 'Release', 'context_governor.node'));

// process.exit() runs no cleanup hook of the addon's, then waits for the
// thread pool's threads: a call there waiting on JavaScript (a Promise that
// will now never settle) is told to give up first, so that the process ends.
process.on('exit', addon._endCalls);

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

// govern's segments, packed. An array of segment objects is read here, where
// reading a property costs a few nanoseconds (through Node-API it costs tens,
// several times per segment), and crosses into C++ as typed arrays and one
// string: see segments_from_packing in src/core.h. A segment this cannot
// pack goes as the values read from it, and C++ converts it, and refuses it,
// as it does any segment. Every property is read once. The built-ins used are
// taken now, so that code replacing them later cannot change what is read.
const uncurry = Function.prototype.call.bind.bind(Function.prototype.call);
const typedArrayPrototype = Object.getPrototypeOf(Uint8Array.prototype);
const typedArrayName = uncurry(
  Object.getOwnPropertyDescriptor(typedArrayPrototype, Symbol.toStringTag).get);
const stringIndexOf = uncurry(String.prototype.indexOf);
const stringIsWellFormed = uncurry(String.prototype.isWellFormed);
const { isArray } = Array;
const { isSafeInteger } = Number;
const { isProxy } = util.types;
const MAX_U64 = 0xffffffffffffffffn;
const MAX_U64_TEXT = '18446744073709551615';
const NOT_DIGIT = /[^0-9]/;
const regExpTest = uncurry(RegExp.prototype.test);
const ABSENT = addon._packedAbsent;
const ODD = addon._packedOdd;

// Codes by name, from the addon's own lists: a code is the C++ value.
function codes(names) {
  const table = Object.create(null);
  names.forEach((name, code) => { table[name] = code; });
  return table;
}
const categoryCodes = codes(addon._categoryNames);
const retentionCodes = codes(addon._retentionNames);

// A code, ABSENT, or -1 for C++ to refuse.
function code(table, value) {
  if (value === undefined) return ABSENT;
  if (typeof value !== 'string') return -1;
  const found = table[value];
  return found === undefined ? -1 : found;
}

// Whether a string is the decimal form of a 64-bit unsigned value, as a
// result gives a sequence or a content id.
function isDecimalU64(value) {
  const length = value.length;
  if (length === 0 || length > 20 || regExpTest(NOT_DIGIT, value)) return false;
  return length < 20 || value <= MAX_U64_TEXT;
}

// 0: absent, 1: a number, 2: a BigInt or a decimal string (a BigUint64Array
// reads either), -1: for C++ to refuse.
function numberKind(value) {
  if (value === undefined) return 0;
  if (typeof value === 'number') return isSafeInteger(value) && value >= 0 ? 1 : -1;
  if (typeof value === 'bigint') return value >= 0n && value <= MAX_U64 ? 2 : -1;
  if (typeof value === 'string') return isDecimalU64(value) ? 2 : -1;
  return -1;
}

const NO_TOKENS = new Uint32Array(0);

// The tokens as a Uint32Array (the caller's own, or a copy of a plain
// array's, read once), undefined for C++ to convert.
function packedTokens(tokens) {
  if (tokens === undefined) return NO_TOKENS;
  if (typedArrayName(tokens) === 'Uint32Array') return tokens;
  if (!isArray(tokens) || isProxy(tokens)) return undefined;
  const count = tokens.length;
  // A hole at the end: a sparse array, whose length promises no elements.
  if (count !== 0 && !(count - 1 in tokens)) return undefined;
  const copy = new Uint32Array(count);
  for (let k = 0; k < count; k += 1) {
    const token = tokens[k];
    if (typeof token !== 'number' || !(token >= 0 && token <= 0xffffffff) ||
        Math.trunc(token) !== token) {
      return undefined;
    }
    copy[k] = token;
  }
  return copy;
}

function packSegments(segments) {
  if (!isArray(segments) || isProxy(segments)) return undefined;
  const count = segments.length;
  if (count !== 0 && !(count - 1 in segments)) return undefined;
  const classes = new Uint8Array(4 * count);
  const numbers = new Float64Array(2 * count);
  let bigs = null;
  const lists = new Array(count);
  const odd = [];
  let identities = '';
  for (let i = 0; i < count; i += 1) {
    const segment = segments[i];
    if (typeof segment !== 'object' || segment === null || isArray(segment)) {
      classes[4 * i] = ODD;
      odd.push(segment);
      identities += '\0';
      continue;
    }
    // In the order C++ reads them.
    const { identity, category, retention, sequence, tokens, contentId } = segment;
    const c = code(categoryCodes, category);
    const r = code(retentionCodes, retention);
    const sequenceKind = numberKind(sequence);
    const contentKind = numberKind(contentId);
    const list = c < 0 || r < 0 || sequenceKind < 0 || contentKind < 0 ? undefined
      : packedTokens(tokens);
    if (list === undefined ||
        (identity !== undefined && (typeof identity !== 'string' ||
          stringIndexOf(identity, '\0') !== -1 || !stringIsWellFormed(identity)))) {
      classes[4 * i] = ODD;
      odd.push({ identity, category, retention, sequence, tokens, contentId });
      identities += '\0';
      continue;
    }
    classes[4 * i] = c;
    classes[4 * i + 1] = r;
    classes[4 * i + 2] = sequenceKind;
    classes[4 * i + 3] = contentKind;
    if (sequenceKind === 1) {
      numbers[2 * i] = sequence;
    } else if (sequenceKind === 2) {
      bigs ??= new BigUint64Array(2 * count);
      bigs[2 * i] = sequence;
    }
    if (contentKind === 1) {
      numbers[2 * i + 1] = contentId;
    } else if (contentKind === 2) {
      bigs ??= new BigUint64Array(2 * count);
      bigs[2 * i + 1] = contentId;
    }
    if (identity !== undefined) identities += identity;
    identities += '\0';
    lists[i] = list;
  }
  return [count, identities, classes, numbers, bigs, lists, odd];
}

function govern(policy, segments, options) {
  return addon.govern(policy, segments, options, packSegments(segments));
}

function governAsync(policy, segments, options) {
  return addon.governAsync(policy, segments, options, packSegments(segments));
}

// The chat library's fit. Messages and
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

// A message's JSON crosses into C++ as text. Once a fit is given a list that
// holds the last message of a list given before (a runtime fitting its
// conversation every turn, or the same list fitted again), C++ keeps each
// message's JSON, and this a snapshot of what the message held (its keys and
// values, read as JSON.stringify reads them); later fits send the kept JSON
// for as long as the message reads as its snapshot, so that each message's
// text is written and parsed once, not every turn. Only messages made of
// plain objects, arrays and primitives are kept; a message that changes is
// sent as text again. The records go with their messages. A list of new
// objects each time is sent as text whole, as it was before.
const messageRecords = new WeakMap();
const listEnds = new WeakSet();  // the last message of each list given
const MAX_SNAPSHOT_DEPTH = 64;
const { getPrototypeOf, keys: objectKeys } = Object;
const OBJECT_PROTOTYPE = Object.prototype;
const ARRAY_PROTOTYPE = Array.prototype;

// A plain copy of `value` as JSON.stringify would read it now, with the
// primitives themselves; undefined when the copy could write differently
// or something stringify treats otherwise is found (a prototype of its own,
// toJSON, a proxy, a key "__proto__", depth).
function snapshotOf(value, depth) {
  if (typeof value !== 'object' || value === null) return value;
  if (depth > MAX_SNAPSHOT_DEPTH || isProxy(value) || typeof value.toJSON === 'function') {
    return undefined;
  }
  const prototype = getPrototypeOf(value);
  if (prototype === ARRAY_PROTOTYPE && isArray(value)) {
    const count = value.length;
    const copy = new Array(count);
    for (let i = 0; i < count; i += 1) {
      const item = value[i];
      const kept = snapshotOf(item, depth + 1);
      if (kept === undefined && item !== undefined) return undefined;
      copy[i] = kept;
    }
    return copy;
  }
  if (prototype !== OBJECT_PROTOTYPE) return undefined;
  const copy = {};
  const names = objectKeys(value);
  for (let i = 0; i < names.length; i += 1) {
    const name = names[i];
    if (name === '__proto__') return undefined;
    const item = value[name];
    const kept = snapshotOf(item, depth + 1);
    if (kept === undefined && item !== undefined) return undefined;
    copy[name] = kept;
  }
  return copy;
}

// Whether `value` reads now as `snapshot` records it.
function readsAs(value, snapshot) {
  if (typeof snapshot !== 'object' || snapshot === null) return value === snapshot;
  if (typeof value !== 'object' || value === null || isProxy(value) ||
      typeof value.toJSON === 'function') {
    return false;
  }
  const prototype = getPrototypeOf(value);
  if (isArray(snapshot)) {
    const count = snapshot.length;
    if (prototype !== ARRAY_PROTOTYPE || !isArray(value) || value.length !== count) return false;
    for (let i = 0; i < count; i += 1) {
      if (!readsAs(value[i], snapshot[i])) return false;
    }
    return true;
  }
  if (prototype !== OBJECT_PROTOTYPE) return false;
  const names = objectKeys(value);
  const kept = objectKeys(snapshot);
  if (names.length !== kept.length) return false;
  for (let i = 0; i < names.length; i += 1) {
    const name = names[i];
    if (name !== kept[i] || !readsAs(value[name], snapshot[name])) return false;
  }
  return true;
}

// The messages as C++ reads them (see messages_from_js in src/chat.h);
// sent(given), whether `given` (the list's items as the call began) still
// reads as what was sent; and settle(), to call once C++ has read them.
function messageParts(messages) {
  // The list's text as a whole (a message's toJSON is called with its index).
  const whole = () => {
    const text = JSON.stringify(messages);
    return [text, (given) => JSON.stringify(given) === text, () => {}];
  };
  if (isProxy(messages) || typeof messages.toJSON === 'function') return whole();
  const count = messages.length;
  let repeated = false;
  for (let i = count - 1; i >= 0 && !repeated; i -= 1) repeated = listEnds.has(messages[i]);
  const last = messages[count - 1];
  if (typeof last === 'object' && last !== null) listEnds.add(last);
  if (!repeated) return whole();
  const held = new Array(count);
  const snapshots = new Array(count);
  const fresh = [];       // the values sent as text
  const freshFrom = [];   // the index of each
  const keep = [];        // per fresh value: the message, when C++ is to keep its JSON
  for (let i = 0; i < count; i += 1) {
    const message = messages[i];
    if (typeof message === 'object' && message !== null) {
      if (typeof message.toJSON === 'function') return whole();
      const record = messageRecords.get(message);
      if (record !== undefined && readsAs(message, record.snapshot)) {
        held[i] = record.json;
        snapshots[i] = record.snapshot;
        continue;
      }
      const snapshot = snapshotOf(message, 0);
      if (snapshot !== undefined) {
        snapshots[i] = snapshot;
        fresh.push(snapshot);
        freshFrom.push(i);
        keep.push(message);
        continue;
      }
    }
    fresh.push(message);
    freshFrom.push(i);
    keep.push(undefined);
  }
  const text = JSON.stringify(fresh);
  const made = new Array(fresh.length);
  const keeping = new Uint8Array(fresh.length);
  for (let k = 0; k < keep.length; k += 1) keeping[k] = keep[k] === undefined ? 0 : 1;
  const sent = (given) => {
    for (let i = 0; i < count; i += 1) {
      if (snapshots[i] !== undefined && !readsAs(given[i], snapshots[i])) return false;
    }
    const values = freshFrom.map((i) => (snapshots[i] !== undefined ? snapshots[i] : given[i]));
    return JSON.stringify(values) === text;
  };
  // Once C++ has read the parts, the records take what it kept.
  const settle = () => {
    for (let k = 0; k < keep.length; k += 1) {
      if (keep[k] !== undefined && made[k] !== undefined) {
        messageRecords.set(keep[k], { snapshot: snapshots[freshFrom[k]], json: made[k] });
      }
    }
  };
  return [[held, text, keeping, made], sent, settle];
}

// fit's arguments to the addon, and sent(given) of messageParts.
function fitArguments(messages, options) {
  if (!Array.isArray(messages)) {
    throw new TypeError(`messages must be an array, not ${describe(messages)}`);
  }
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`options must be an object, not ${describe(options)}`);
  }
  const tools = options.tools === undefined || options.tools === null ? null
    : JSON.stringify(options.tools);
  const [parts, sent, settle] = messageParts(messages);
  return [[parts, tools, options, cacheFor(options.tokenizer)], sent, settle];
}

const fateNames = addon._fateNames;
const categoryNames = addon._categoryNames;

// A fit's report rows, made from the columns C++ gives (see report_to_js in
// src/chat.h): five numbers a row, and two texts a row, three with sources.
function reportRows([numbers, texts, sourced]) {
  const strings = typeof texts === 'string' ? texts.split('\0') : texts;
  const count = numbers.length / 5;
  const stride = sourced === undefined ? 2 : 3;
  const rows = new Array(count);
  for (let i = 0, n = 0, s = 0; i < count; i += 1, n += 5, s += stride) {
    const at = numbers[n + 2];
    const row = {
      fate: fateNames[numbers[n]],
      outputIndex: at < 0 ? null : at,
      tokensCut: numbers[n + 3],
      operationIdentity: strings[s + 1],
      loss: numbers[n + 4],
      unit: strings[s],
      category: categoryNames[numbers[n + 1]],
    };
    if (i < sourced) row.source = strings[s + 2];
    rows[i] = row;
  }
  return rows;
}

function fitResult(raw) {
  const { messagesJson, reportColumns, ...rest } = raw;
  return {
    messages: messagesJson === null ? null : JSON.parse(messagesJson),
    ...rest,
    report: reportRows(reportColumns),
  };
}

// chat.fit's result, whose kept messages are the caller's own objects (the
// items `given` held when the call began) and the others new ones. A call
// during which JavaScript ran (a tokenizer or summariser called, or
// fitAsync's wait) refuses a list that no longer reads as the one sent.
function ownFitResult(given, sent, raw) {
  const { outputFrom, madeJson, javascriptRan, reportColumns, ...rest } = raw;
  let messages = null;
  if (outputFrom !== undefined) {
    if (javascriptRan && !sent(given)) {
      throw new Error('the messages changed while the call ran; change messages only between calls');
    }
    const made = JSON.parse(madeJson);
    messages = new Array(outputFrom.length);
    for (let i = 0, next = 0; i < outputFrom.length; i += 1) {
      const from = outputFrom[i];
      messages[i] = from < 0 ? made[next++] : given[from];
    }
  }
  return { messages, ...rest, report: reportRows(reportColumns) };
}

function requestArguments(body, options) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw new TypeError(`body must be an object, not ${describe(body)}`);
  }
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`options must be an object, not ${describe(options)}`);
  }
  return [JSON.stringify(body), null, options, cacheFor(options.tokenizer)];
}

function requestResult(raw) {
  const { bodyJson, ...rest } = raw;
  return { body: bodyJson === null ? null : JSON.parse(bodyJson), ...fitResult(rest) };
}

// The text an error is read from: a body as a string or parsed, or an SDK's
// error, whose message may hold only a status line with the body beside it.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Uint8Array) return Buffer.from(error).toString('utf8');
  if (error instanceof Error) {
    const body = error.error ?? error.body ?? error.response?.data;
    return body === undefined ? String(error.message) : `${error.message}\n${JSON.stringify(body)}`;
  }
  return JSON.stringify(error) ?? String(error);
}

// A conversation held between turns, for a runtime that fits every turn: each
// message is checked as it comes in and counted once; fit gives what
// chat.fit gives for the held list with the same options. With a `format`
// other than "openai-chat" it holds a whole request body in that format, and
// fit gives what chat.fitRequest gives for `body`. What is held is JSON
// copies in C++, so changing an object after appending it changes nothing
// here.
class Conversation {
  #held;
  #tokenizer;
  #format;
  #request;  // whether it holds a body, not a list

  constructor(options) {
    if (options === null || typeof options !== 'object') {
      throw new TypeError(`options must be an object, not ${describe(options)}`);
    }
    const { tokenizer, format = 'openai-chat', ...rest } = options;
    const unknown = Object.keys(rest);
    if (unknown.length !== 0) throw new TypeError(`options has no field "${unknown[0]}"`);
    if (tokenizer === null || typeof tokenizer !== 'object') {
      throw new TypeError('options.tokenizer must be an object with encode(text) and ' +
        `decode(ids), not ${describe(tokenizer)}`);
    }
    for (const name of ['encode', 'decode']) {
      if (typeof tokenizer[name] !== 'function') {
        throw new TypeError(`options.tokenizer.${name} must be a function, not ` +
          `${describe(tokenizer[name])}`);
      }
    }
    this.#tokenizer = tokenizer;
    this.#held = new addon._Conversation(format);
    this.#format = format;
    this.#request = this.#held.bodyJson() !== null;
  }

  /** The wire format held. */
  get format() {
    return this.#format;
  }

  /** Appends `message`; returns the errors that refuse it (then nothing is held). */
  append(message) {
    if (message === null || typeof message !== 'object' || Array.isArray(message)) {
      throw new TypeError(`message must be an object, not ${describe(message)}`);
    }
    return this.#held.append(JSON.stringify(message));
  }

  /**
   * Replaces what is held: the list ("openai-chat") or the whole request body;
   * returns the errors that refuse it (then nothing changes).
   */
  assign(messages) {
    if (this.#request) {
      if (messages === null || typeof messages !== 'object' || Array.isArray(messages)) {
        throw new TypeError(`body must be an object, not ${describe(messages)}`);
      }
    } else if (!Array.isArray(messages)) {
      throw new TypeError(`messages must be an array, not ${describe(messages)}`);
    }
    return this.#held.assign(JSON.stringify(messages));
  }

  /** A copy of the held messages: the list, or the body's list of entries. */
  get messages() {
    return JSON.parse(this.#held.messagesJson());
  }

  /** A copy of the held request body; null for "openai-chat", which holds a list. */
  get body() {
    return this.#request ? JSON.parse(this.#held.bodyJson()) : null;
  }

  get length() {
    return this.#held.length;
  }

  fit(options) {
    return this.#result(addon._conversationFit(...this.#arguments(options)));
  }

  fitAsync(options) {
    return addon._conversationFitAsync(...this.#arguments(options)).then((raw) => this.#result(raw));
  }

  #result(raw) {
    return raw.bodyJson === undefined ? fitResult(raw) : requestResult(raw);
  }

  #arguments(options) {
    if (options === null || typeof options !== 'object') {
      throw new TypeError(`options must be an object, not ${describe(options)}`);
    }
    if (options.tokenizer !== undefined) {
      throw new TypeError('options.tokenizer cannot be given: a conversation has its own');
    }
    const tools = options.tools === undefined || options.tools === null ? null
      : JSON.stringify(options.tools);
    // No encoding cache: a conversation keeps its messages' encodings itself.
    return [this.#held, tools, { ...options, tokenizer: this.#tokenizer }];
  }
}

const chat = {
  Conversation,
  fit(messages, options) {
    const [args, sent, settle] = fitArguments(messages, options);
    const given = messages.slice();
    const raw = addon._fit(...args);
    settle();
    return ownFitResult(given, sent, raw);
  },
  fitAsync(messages, options) {
    const [args, sent, settle] = fitArguments(messages, options);
    const given = messages.slice();
    const pending = addon._fitAsync(...args);
    settle();
    return pending.then((raw) => ownFitResult(given, sent, raw));
  },
  fitRequest(body, options) {
    return requestResult(addon._fitRequest(...requestArguments(body, options)));
  },
  fitRequestAsync(body, options) {
    return addon._fitRequestAsync(...requestArguments(body, options)).then(requestResult);
  },
  overflowFromError(error) {
    return addon._overflowFromError(errorText(error));
  },
};

module.exports = {
  chat,
  version: addon.version,
  govern,
  governAsync,
  SegmentList: addon.SegmentList,
  ReplayStore: addon.ReplayStore,
  MemoryReplayBackend: addon.MemoryReplayBackend,
  SqliteReplayStore: addon.SqliteReplayStore,
  PostgresReplayStore: addon.PostgresReplayStore,
  HttpSummariser: addon.HttpSummariser,
  ChatCompletionsSummariser: addon.ChatCompletionsSummariser,
  Tokenizer: addon.Tokenizer,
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
