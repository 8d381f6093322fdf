// Types of the context-governor package. Every result is made of JSON values,
// so JSON.stringify logs it: hashes and identities (sequences, content ids,
// policy hashes, graph hashes) read back as decimal strings; counts, sizes
// and losses as numbers, exact (a value past 2^53 - 1 throws a RangeError
// instead of coming back rounded). Every 64-bit input takes a non-negative
// safe integer or a bigint, and a hash or identity its decimal string too.
// Tokens are unsigned 32-bit integers.
/// <reference types="node" />

/** A 64-bit unsigned input: a non-negative safe integer or a bigint. */
export type U64 = number | bigint;
/** A 64-bit hash or identity as input: a U64, or the decimal string a result gives. */
export type Id = U64 | string;

/** Tokens as input: a Uint32Array (copied as it is), or an array or another typed array of integers, each checked. */
export type TokenInput =
  | Uint32Array
  | readonly (number | bigint)[]
  | Int8Array | Uint8Array | Uint8ClampedArray | Int16Array | Uint16Array | Int32Array
  | Float32Array | Float64Array | BigInt64Array | BigUint64Array;

export type SegmentCategory = "SYSTEM" | "INPUT" | "HISTORY" | "MEMORY" | "TOOL";
export type RetentionClass = "REQUIRED" | "PROTECTED" | "EVICTABLE" | "SUMMARISABLE";
export type OverflowPolicy = "REJECT" | "TRUNCATE" | "SUMMARISE" | "EXTERNALIZE";
/**
 * A name as an input takes it: the C++ enumerator ("TRUNCATE") or the same
 * name in lower case ("truncate"). Results always give the C++ name.
 */
export type Named<T extends string> = T | Lowercase<T>;

/** One piece of prompt context; an absent field takes the library's default. */
export interface ContextSegmentInput {
  identity?: string;
  category?: Named<SegmentCategory>;
  retention?: Named<RetentionClass>;
  sequence?: Id;
  tokens?: TokenInput;
  contentId?: Id;
}

export interface ContextSegment {
  identity: string;
  category: SegmentCategory;
  retention: RetentionClass;
  /** Decimal. */
  sequence: string;
  tokens: Uint32Array;
  /** Decimal. */
  contentId: string;
}

/** How segments are made to fit; an unknown field is refused. */
export interface ContextPolicy {
  window?: U64;
  outputReserve?: U64;
  kvBudget?: U64;
  /** One cap per category, in SegmentCategory order; 0: no cap. */
  categoryCaps?: readonly [U64, U64, U64, U64, U64] | readonly U64[];
  overflowPolicy?: Named<OverflowPolicy>;
  transformId?: string;
  modelId?: string;
  promptId?: string;
  lossBudget?: U64;
  version?: number;
}

export interface TokenAccounting {
  byCategory: number[];
  promptTotal: number;
  outputReserve: number;
  kvTotal: number;
}

export interface TokenAccountingInput {
  byCategory?: readonly U64[];
  promptTotal?: U64;
  outputReserve?: U64;
  kvTotal?: U64;
}

export interface TransformRequest {
  overflowPolicy: "SUMMARISE" | "EXTERNALIZE";
  segment: ContextSegment;
  targetTokens: number;
  /** Decimal. */
  policyHash: string;
}

/** What a transform returns: an object or a [tokens, loss] pair. */
export type TransformResult = { tokens: TokenInput; loss?: U64 } | [TokenInput, U64];

export type TransformFunction = (request: TransformRequest) => TransformResult;
export type AsyncTransformFunction =
  (request: TransformRequest) => TransformResult | PromiseLike<TransformResult>;

export interface TransformProvenance {
  operationIdentity: string;
  parent: string;
  /** Decimal. */
  contentId: string;
  transformId: string;
  modelId: string;
  promptId: string;
  /** Decimal. */
  policyHash: string;
  loss: number;
  outputTokens: Uint32Array;
  replayed: boolean;
}

export interface TransformProvenanceInput {
  operationIdentity?: string;
  parent?: string;
  contentId?: Id;
  transformId?: string;
  modelId?: string;
  promptId?: string;
  policyHash?: Id;
  loss?: U64;
  outputTokens?: TokenInput;
  replayed?: boolean;
}

export interface GovernedContext {
  segments: ContextSegment[];
  evicted: string[];
  transforms: TransformProvenance[];
  accounting: TokenAccounting;
  /** Decimal. */
  policyHash: string;
}

/** A context and no errors, or errors and a null context. */
export type GovernanceResult =
  | { context: GovernedContext; errors: [] }
  | { context: null; errors: [string, ...string[]] };

/** An in-memory replay store. */
/** Segments converted once and held in C++; govern reads them in place. */
export class SegmentList {
  constructor(segments?: readonly ContextSegmentInput[]);
  readonly length: number;
  /** Appends the segments; returns the new length. */
  push(...segments: ContextSegmentInput[]): number;
  clear(): void;
  /** The segment at `index` (negative: from the end), or undefined. */
  at(index: number): ContextSegment | undefined;
  toArray(): ContextSegment[];
}

export type Segments = readonly ContextSegmentInput[] | SegmentList;

export class ReplayStore {
  constructor();
  readonly size: number;
  lookup(operationIdentity: string): TransformProvenance | null;
  record(provenance: TransformProvenanceInput): void;
  equals(other: unknown): boolean;
  clone(): ReplayStore;
}

/** A replay store behind lookup, commit and forEach; commits are whole or nothing. */
export interface ReplayBackend {
  lookup(operationIdentity: string): TransformProvenance | null;
  commit(records: readonly TransformProvenanceInput[]): void;
  forEach(visit: (record: TransformProvenance) => void): void;
  /** Releases the medium (file, connection); later use throws. */
  close(): void;
  readonly closed: boolean;
}

export class MemoryReplayBackend implements ReplayBackend {
  constructor(store?: ReplayStore);
  lookup(operationIdentity: string): TransformProvenance | null;
  commit(records: readonly TransformProvenanceInput[]): void;
  forEach(visit: (record: TransformProvenance) => void): void;
  close(): void;
  readonly closed: boolean;
}

export interface SqliteReplayStoreOptions {
  busyTimeoutMs?: U64;
  synchronous?: "FULL" | "NORMAL";
  maxPageCount?: number;
}

/** Present when the library was built with SQLite. */
export const SqliteReplayStore: {
  new (path: string, options?: SqliteReplayStoreOptions): ReplayBackend;
} | undefined;

export interface PostgresReplayStoreOptions {
  schema?: string;
  table?: string;
}

/** Present when the library was built with PostgreSQL. */
export const PostgresReplayStore: {
  new (conninfo: string, options?: PostgresReplayStoreOptions): ReplayBackend;
} | undefined;

/** A fault of the medium behind a replay store. */
export class ReplayStoreError extends Error {
  constructor(message: string);
}

export type Store = ReplayStore | ReplayBackend;

/** An object whose apply method is the transform (a function is not one). */
export interface TransformObject<T> {
  apply: T;
  call?: never;
}

/** Options both summary engines take. */
export interface EngineOptions {
  /** The system instruction of every request. */
  instruction?: string;
  /** Per HTTP request, connecting included; default 60000. */
  timeoutMs?: U64;
  /** Further tries after a 429 or 5xx; default 2. */
  retries?: number;
  /** An environment variable holding a bearer token, read once by the constructor. */
  apiKeyEnv?: string;
  /** The most tokens one request may hold; 0 (default): as the server reports it. */
  inputLimit?: U64;
  /** Rounds of summarising at most, the first included; default 3. */
  maxDepth?: number;
}

/**
 * A summary engine in C++. govern and chat.fit call it on the thread the
 * call runs on (the thread pool under governAsync and fitAsync); one call
 * uses it at a time.
 */
export interface SummaryEngine {
  readonly __summaryEngine?: never;
}

/** Present when the library was built with libcurl: a llama.cpp or vLLM server, in token ids. */
export const HttpSummariser: {
  new (baseUrl: string, model: string, options?: EngineOptions): SummaryEngine;
} | undefined;

export interface ChatCompletionsSummariserOptions extends EngineOptions {
  /** The "seed" field; null sends none; default 0. */
  seed?: number | bigint | null;
  /** A SentencePiece model file; default: the server's /tokenize and /detokenize. */
  tokenizerModel?: string;
}

/** Present when the library was built with libcurl: an OpenAI-compatible /v1/chat/completions endpoint, in text. */
export const ChatCompletionsSummariser: {
  new (baseUrl: string, model: string, options?: ChatCompletionsSummariserOptions): SummaryEngine;
} | undefined;

export interface GovernOptions<T = TransformFunction> {
  transform?: T | TransformObject<T> | SummaryEngine | null;
  store?: Store | null;
  replay?: boolean;
  /**
   * governAsync and fitAsync: the longest the call, from when it starts
   * running on the thread pool, waits for JavaScript (a transform's or a
   * summariser's Promise, a tokenizer's answer), in milliseconds; an answer
   * not given by then fails the call as data (in `errors`, nothing
   * committed). Default 600000 (10 minutes): longer than the C++ summary
   * engines take in the worst case at their defaults, so only a Promise that
   * will never settle is given up on. Synchronous calls never wait and
   * ignore it.
   */
  deadlineMs?: U64;
}

/** Governs segments under policy on the calling thread; failures are in `errors`. */
export function govern(
  policy: ContextPolicy,
  segments: Segments,
  options?: GovernOptions<TransformFunction>,
): GovernanceResult;

/**
 * The same on the libuv thread pool; the transform is called on the main
 * thread and may return a Promise.
 */
export function governAsync(
  policy: ContextPolicy,
  segments: Segments,
  options?: GovernOptions<AsyncTransformFunction>,
): Promise<GovernanceResult>;

export const version: string;
export const REPLAY_COLLISION_MESSAGE: string;

/** The hash in decimal. */
export function fnv1a64(data: string | Uint8Array): string;
export function policyIdentity(policy: ContextPolicy): string;
/** The hash in decimal. */
export function hashPolicy(policy: ContextPolicy): string;
export function transformIdentity(
  policy: ContextPolicy, segment: ContextSegmentInput, targetTokens: U64, policyHash: Id): string;
export function operationIdentityOf(
  policy: ContextPolicy, segment: ContextSegmentInput, targetTokens: U64, policyHash: Id): string;
export function accountTokens(
  segments: readonly ContextSegmentInput[], policy: ContextPolicy,
): { accounting: TokenAccounting; errors: string[] };
/** A RangeError when the amount passes 2^53 - 1. */
export function overflowAmount(accounting: TokenAccountingInput, policy: ContextPolicy): number;

// ---- the orchestration graph (input only) ----

export interface SourceLocation { source?: string; line?: number; column?: number }

export interface PortExtension {
  text1?: string; text2?: string; text3?: string; text4?: string; text5?: string;
  value?: U64; flag?: number; text6?: string; text7?: string; text8?: string;
}

export interface GraphPort {
  id?: string; kind?: number; text?: string; values?: readonly U64[];
  flag1?: number; flag2?: number; location?: SourceLocation; extension?: PortExtension | null;
}

export interface NodeAnnotation {
  text1?: string; number?: number; value?: U64; items?: readonly string[];
  text2?: string; flag?: number;
}

export interface GraphNode {
  id?: string; kind?: number; text?: string; ports?: readonly GraphPort[];
  location?: SourceLocation; version?: number; tags?: readonly string[];
  annotations?: readonly NodeAnnotation[];
}

export interface GraphEdge {
  id?: string; kind?: number; source?: GraphPort; target?: GraphPort; text?: string;
  flag1?: number; location?: SourceLocation; version?: number; tags?: readonly string[];
  flag2?: number; value?: U64; text2?: string; text3?: string; flag3?: number;
}

export interface GraphResource {
  id?: string; text1?: string; text2?: string; text3?: string; text4?: string;
  text5?: string | null; value1?: U64; value2?: U64 | null; value3?: number | null;
  location?: SourceLocation; flag1?: number; flag2?: number; flag3?: number;
}

export interface OrchestrationGraph {
  id?: string; nodes?: readonly GraphNode[]; edges?: readonly GraphEdge[];
  resources?: readonly GraphResource[]; flag1?: number; flag2?: number;
  label?: string | null; flag3?: number;
}

/** Appends ";context-policy=<hash>" to node.text, sets it on `node` and returns it. */
export function appendContextPolicy(node: GraphNode, policy: ContextPolicy): string;
export function canonicalBytes(graph: OrchestrationGraph): Buffer;
/** The hash in decimal. */
export function graphHash(graph: OrchestrationGraph): string;

// ---- chat messages ----

/** An OpenAI Chat Completions message, as JSON. */
export type ChatMessage = { role: string; [field: string]: unknown };

/** Turns text into token ids and back, e.g. a js-tiktoken encoder or a `new Tokenizer(name)`. */
export interface Tokenizer {
  encode(text: string): ArrayLike<number> | Uint32Array;
  decode(ids: Uint32Array): string;
}

/** One of the library's own tokenizers: a fit counts with it in C++, calling no JavaScript. */
export interface BuiltInTokenizer extends Tokenizer {
  encode(text: string): Uint32Array;
  decode(ids: ArrayLike<number> | Uint32Array): string;
}

/**
 * Present when the library was built with its chat part: the tokenizer
 * `name` names, as the C++ load_tokenizer takes it: a `.tiktoken` rank file,
 * a `tokenizer.json`, a SentencePiece `.model` or `sentencepiece:FILE`,
 * `ENCODING:FILE`, an `http(s)://` model server, or a model or encoding name
 * (`gpt-4o`, `cl100k_base`) whose rank file is looked up in the directories of
 * CONTEXT_GOVERNOR_TOKENIZER_PATH, then the current one. Throws a TypeError
 * for a name it cannot place and an Error for a file it cannot read or
 * refuses. A BPE tokenizer is lent to one call at a time: while a fitAsync
 * counts with it, other uses throw.
 */
export const Tokenizer: {
  new (name: string): BuiltInTokenizer;
} | undefined;

export type ChatProfile = "OPENAI" | "ANTHROPIC" | "ALTERNATING";

/**
 * chat.fit's options. The policy's fields are given flat here or nested in
 * `policy`; a field given in both places is refused. `overflowPolicy`
 * defaults to fit's own default, "TRUNCATE" (govern's stays "REJECT").
 */
export interface FitOptions<Summary = string, T = TransformFunction> extends ContextPolicy {
  policy?: ContextPolicy;
  tokenizer: Tokenizer;
  /** Tool schemas, counted as their compact JSON text. */
  tools?: readonly unknown[] | null;
  /** Summarises a unit's transcript to about targetTokens tokens. */
  summariser?: ((transcript: string, targetTokens: number) => Summary) | SummaryEngine;
  /** A transform as govern takes it, instead of a summariser. */
  transform?: T | TransformObject<T> | SummaryEngine | null;
  store?: Store | null;
  replay?: boolean;
  /**
   * governAsync and fitAsync: the longest the call, from when it starts
   * running on the thread pool, waits for JavaScript (a transform's or a
   * summariser's Promise, a tokenizer's answer), in milliseconds; an answer
   * not given by then fails the call as data (in `errors`, nothing
   * committed). Default 600000 (10 minutes): longer than the C++ summary
   * engines take in the worst case at their defaults, so only a Promise that
   * will never settle is given up on. Synchronous calls never wait and
   * ignore it.
   */
  deadlineMs?: U64;
  /** Default "OPENAI". */
  profile?: Named<ChatProfile>;
  partial?: boolean;
  pinned?: readonly number[];
  perMessage?: U64;
  perName?: U64;
  replyPriming?: U64;
  partTokens?: U64 | null;
  /** What a block that is not text costs, by its type ("image", "reasoning", "inlineData"); partTokens for the others. */
  partTokensByKind?: Readonly<Record<string, U64>> | null;
  /** The id that stands for a framing token or an estimated part's token in a segment; default 0. */
  framingToken?: number;
  summaryRole?: string;
  summaryPrefix?: string;
  /** Under SUMMARISE: the most tokens the block's summary is asked for; default (window - outputReserve) / 8. */
  summaryTokens?: U64 | null;
  /**
   * Most bytes a message may carry in members that are not counted (ids,
   * types, unknown members such as `metadata`); a message over it is an
   * error naming its largest such member. Default 16384.
   */
  uncountedBytesLimit?: U64;
  /**
   * Keep the cut where it is from turn to turn, so that a provider's prompt
   * cache survives (TRUNCATE and SUMMARISE); default false. See docs/chat.md.
   */
  cache?: boolean;
  /** With cache: the share of the capacity a cut brings the list to, in (0, 1); default 0.7. */
  lowWater?: number;
  /** With cache: the runtime's cache is cold, so cut down to low water now; default false. */
  cacheCold?: boolean;
}

export type ChatFate = "KEPT" | "SHORTENED" | "DROPPED" | "SUMMARISED" | "EXTERNALISED";

export interface ChatMessageReport {
  fate: ChatFate;
  outputIndex: number | null;
  tokensCut: number;
  operationIdentity: string;
  loss: number;
  /** The segment identity of the message's unit ("messages[3]"). */
  unit: string;
  /** The unit's category. */
  category: SegmentCategory;
}

/** Tokens as sent, by category name and in total. */
export type ChatTokenTotals = Record<SegmentCategory | 'total', number>;

export interface ChatFitResult {
  /**
   * The fitted list, or null when errors is not empty. From chat.fit and
   * chat.fitAsync the kept messages are the caller's own objects.
   */
  messages: ChatMessage[] | null;
  errors: string[];
  governance: GovernanceResult | { context: null; errors: [] };
  report: ChatMessageReport[];
  tokensBefore: ChatTokenTotals;
  tokensAfter: ChatTokenTotals;
  /** With cache: the cut differs from the one the list without its newest turn gets. */
  cutMoved: boolean;
  /** With cache: the output's leading tokens the previous turn sent the same. */
  stablePrefixTokens: number;
  /** Tokens that may be appended before the cut moves again. */
  headroomTokens: number;
}

/** A request body's wire format. */
export type ChatFormat = "openai-chat" | "anthropic-messages" | "openai-responses" | "gemini-contents";

/** chat.fitRequest's options: chat.fit's, with the body's format; its tools are the body's own. */
export interface FitRequestOptions<Summary = string, T = TransformFunction>
  extends Omit<FitOptions<Summary, T>, "tools"> {
  /** Default "openai-chat". */
  format?: ChatFormat;
  /**
   * anthropic-messages only: place cache_control breakpoints at the end of
   * the tools, the system prompt, the held prefix and the tail, as far as the
   * body's own leave room (four in all); default false. See docs/chat.md.
   */
  cacheBreakpoints?: boolean;
  /** The shortest prefix worth a breakpoint, as counted; default 1024. */
  cacheMinTokens?: U64;
  /** The lifetime the placed breakpoints ask for; default "5m". */
  cacheTtl?: "5m" | "1h";
}

export interface ChatRequestReport extends ChatMessageReport {
  /** Where in the body the message was read from: "system", "messages[3]", "input[5]". */
  source: string;
}

export interface ChatRequestResult extends Omit<ChatFitResult, "report"> {
  /** The fitted body in its own format, or null when errors is not empty. */
  body: Record<string, unknown> | null;
  /** One row per message of `messages` (the body read as Chat Completions messages). */
  report: ChatRequestReport[];
  /** Where in `body` the call placed cache_control breakpoints ("system[0]"), in the order the provider reads them. */
  breakpoints: string[];
}

/** chat.Conversation's fit options: chat.fit's but the tokenizer, which the conversation holds. */
export type ConversationFitOptions<Summary = string, T = TransformFunction> =
  Omit<FitOptions<Summary, T>, "tokenizer">;

/** chat.Conversation's fit options in a wire format: chat.fitRequest's but the tokenizer and the format, which the conversation holds. */
export type RequestConversationFitOptions<Summary = string, T = TransformFunction> =
  Omit<FitRequestOptions<Summary, T>, "tokenizer" | "format">;

/** A wire format in which a Conversation holds a whole request body. */
export type BodyFormat = Exclude<ChatFormat, "openai-chat">;

/**
 * A conversation held between turns, for a runtime that fits every turn:
 * each message is checked when it is appended and counted once; fit and
 * fitAsync give what chat.fit gives for `messages` with the same options.
 * The held messages are copies; while a fitAsync runs, append and assign
 * throw. Made with a `format` other than "openai-chat", it is a
 * RequestConversation.
 */
export class Conversation {
  constructor(options: { tokenizer: Tokenizer; format?: "openai-chat" });
  readonly format: "openai-chat";
  /** null: this conversation holds a list, not a body. */
  readonly body: null;
  /** Appends `message`; returns the errors that refuse it (then nothing is held). */
  append(message: ChatMessage): string[];
  /** Replaces the held list; returns the errors that refuse it (then nothing changes). */
  assign(messages: readonly ChatMessage[]): string[];
  /** A copy of the held messages. */
  readonly messages: ChatMessage[];
  readonly length: number;
  fit(options: ConversationFitOptions<string, TransformFunction>): ChatFitResult;
  fitAsync(
    options: ConversationFitOptions<string | PromiseLike<string>, AsyncTransformFunction>,
  ): Promise<ChatFitResult>;
}

/**
 * chat.Conversation made with a wire format: it holds a whole request body in
 * that format (starting as one with an empty list). append adds one entry of
 * the body's list (an Anthropic message, a Responses input item, a Gemini
 * content), checked alone; the rules between entries are checked by fit.
 * assign replaces the whole body. fit and fitAsync give what chat.fitRequest
 * gives for `body` with the same options, and the encodings of the body's
 * texts are kept from call to call.
 */
export interface RequestConversation {
  readonly format: BodyFormat;
  /** Appends `entry` to the body's list; returns the errors that refuse it (then nothing is held). */
  append(entry: Readonly<Record<string, unknown>>): string[];
  /** Replaces the held body; returns the errors that refuse it (then nothing changes). */
  assign(body: Readonly<Record<string, unknown>>): string[];
  /** A copy of the body's list of entries (a Responses body's string input as it is). */
  readonly messages: unknown;
  /** A copy of the held body. */
  readonly body: Record<string, unknown>;
  readonly length: number;
  fit(options: RequestConversationFitOptions<string, TransformFunction>): ChatRequestResult;
  fitAsync(
    options: RequestConversationFitOptions<string | PromiseLike<string>, AsyncTransformFunction>,
  ): Promise<ChatRequestResult>;
}

export const chat: {
  Conversation: typeof Conversation &
    (new (options: { tokenizer: Tokenizer; format: BodyFormat }) => RequestConversation);
  /**
   * The messages fitted to the options' budget. A list fitted again (the same
   * message objects) sends only the messages changed since as text; the
   * others' JSON is kept while they live (docs/node.md).
   */
  fit(messages: readonly ChatMessage[], options: FitOptions<string, TransformFunction>): ChatFitResult;
  fitAsync(
    messages: readonly ChatMessage[],
    options: FitOptions<string | PromiseLike<string>, AsyncTransformFunction>,
  ): Promise<ChatFitResult>;
  /** A whole request body fitted as fit fits its messages, written back in its own format. */
  fitRequest(
    body: Readonly<Record<string, unknown>>, options: FitRequestOptions<string, TransformFunction>,
  ): ChatRequestResult;
  fitRequestAsync(
    body: Readonly<Record<string, unknown>>,
    options: FitRequestOptions<string | PromiseLike<string>, AsyncTransformFunction>,
  ): Promise<ChatRequestResult>;
  /**
   * The provider's count and limit when `error` (a body, as text, bytes or
   * parsed, or an SDK's error) says the prompt is too long; null otherwise.
   */
  overflowFromError(error: unknown): { actual: number; limit: number } | null;
};
