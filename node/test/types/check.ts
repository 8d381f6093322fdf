// Compiled with tsc --noEmit by types.test.js: uses of the package that must
// type-check, and misuses marked @ts-expect-error that must not.
import cg = require("../..");

const policy: cg.ContextPolicy = {
  window: 16, outputReserve: 4, kvBudget: 12n, overflowPolicy: "SUMMARISE",
  transformId: "tail", modelId: "model-7", promptId: "prompt-3", lossBudget: 100000,
  categoryCaps: [0, 0, 0, 0, 0],
};
const segments: cg.ContextSegmentInput[] = [
  { identity: "system", category: "SYSTEM", retention: "REQUIRED", sequence: 0,
    tokens: [1, 2, 3], contentId: 100n },
  { identity: "old", category: "HISTORY", retention: "SUMMARISABLE", sequence: 1,
    tokens: Uint32Array.of(1, 2, 3, 4, 5, 6, 7, 8), contentId: 101 },
];

const summarise = (request: cg.TransformRequest): cg.TransformResult =>
  ({ tokens: request.segment.tokens.subarray(-2), loss: 40000 });

const result: cg.GovernanceResult = cg.govern(policy, segments, {
  transform: summarise, store: new cg.ReplayStore(),
});
if (result.context !== null) {
  const tokens: Uint32Array = result.context.segments[0].tokens;
  const hash: string = result.context.policyHash;
  const total: number = result.context.accounting.promptTotal;
  const loss: number | undefined = result.context.transforms[0]?.loss;
  void tokens; void hash; void total; void loss;
} else {
  const first: string = result.errors[0];
  void first;
}

async function later(): Promise<void> {
  const store = cg.SqliteReplayStore ? new cg.SqliteReplayStore("replay.sqlite",
    { busyTimeoutMs: 1000, synchronous: "NORMAL" }) : new cg.MemoryReplayBackend();
  const again = await cg.governAsync(policy, segments, {
    store, replay: true, deadlineMs: 30000,
    transform: { apply: async (request) => [request.segment.tokens.slice(-2), 1n] },
  });
  store.forEach((record: cg.TransformProvenance) => { void record.operationIdentity; });
  store.close();
  void again.errors.length;
}
void later;

const list = new cg.SegmentList(segments);
list.push({ identity: "input", category: "INPUT", retention: "REQUIRED", tokens: Int32Array.of(4) });
const fromList: cg.GovernanceResult = cg.govern(policy, list);
const last: cg.ContextSegment | undefined = list.at(-1);
void fromList; void last;

const hash: string = cg.hashPolicy(policy);
const identity: string = cg.operationIdentityOf(policy, segments[1], 5, hash);
const bytes: Buffer = cg.canonicalBytes({ id: "g", nodes: [{ id: "n", text: "base" }] });
const graph: string = cg.graphHash({ id: "g", resources: [{ id: "r", value2: null }] });
const error: Error = new cg.ReplayStoreError("x");
void identity; void bytes; void graph; void error;

// Names are the C++ enumerators or their lower case.
cg.govern({ window: 16, overflowPolicy: "truncate" }, [{ category: "history" }]);
// @ts-expect-error: enumerations are string unions
cg.govern({ window: 16, overflowPolicy: "Truncate" }, []);
// @ts-expect-error: tokens are integers
cg.govern({ window: 16 }, [{ tokens: ["1"] }]);
// @ts-expect-error: a synchronous govern's transform cannot return a Promise
cg.govern(policy, segments, { transform: async () => ({ tokens: [1], loss: 1 }) });
// @ts-expect-error: sequences read back as decimal strings
const sequence: number = (result.context ?? { segments: [] as cg.ContextSegment[] }).segments[0].sequence;
void sequence;

async function chatting(tokenizer: cg.Tokenizer): Promise<void> {
  if (cg.chat === undefined) return;
  const messages: cg.ChatMessage[] = [
    { role: "system", content: "Be brief." }, { role: "user", content: "Hello" }];
  const fitted: cg.ChatFitResult = cg.chat.fit(messages, {
    policy: { window: 100, overflowPolicy: "SUMMARISE" }, tokenizer, profile: "ANTHROPIC",
    summariser: (transcript: string, target: number) => transcript.slice(0, target),
  });
  const later = await cg.chat.fitAsync(messages, {
    policy: { window: 100 }, tokenizer, summariser: async (transcript) => transcript,
    deadlineMs: 120000n,
  });
  const flat = cg.chat.fit(messages, { window: 100, outputReserve: 10, tokenizer, profile: "openai" });
  const unit: string | undefined = flat.report[0]?.unit;
  void unit;
  const request: cg.ChatRequestResult = cg.chat.fitRequest(
    { model: "claude", max_tokens: 64, messages: [{ role: "user", content: "Hi" }] },
    { format: "anthropic-messages", window: 200, tokenizer });
  const source: string | undefined = request.report[0]?.source;
  void source;
  // @ts-expect-error: a body's tools are its own
  cg.chat.fitRequest({ messages: [] }, { window: 200, tokenizer, tools: [] });
  const conversation = new cg.chat.Conversation({ tokenizer });
  const refused: string[] = conversation.append({ role: "user", content: "Hi" });
  const turn: cg.ChatFitResult = conversation.fit({ window: 100 });
  const turnLater: cg.ChatFitResult = await conversation.fitAsync({ window: 100, summariser: async (t) => t });
  void refused; void turn; void turnLater; void conversation.messages.length;
  // @ts-expect-error: a conversation has its own tokenizer
  conversation.fit({ window: 100, tokenizer });
  const held = new cg.chat.Conversation({ tokenizer, format: "anthropic-messages" });
  const heldRefused: string[] = held.append({ role: "user", content: "Hi" });
  const heldTurn: cg.ChatRequestResult = held.fit({ window: 100, cacheBreakpoints: true });
  const heldBody: Record<string, unknown> = held.body;
  void heldRefused; void heldTurn; void heldBody;
  // @ts-expect-error: a held body holds its own tools
  held.fit({ window: 100, tools: [] });
  const fate: cg.ChatFate | undefined = later.report[0]?.fate;
  void fitted.messages; void fate;
  // @ts-expect-error: fit's summariser answers at once; a Promise needs fitAsync
  cg.chat.fit(messages, { policy: { window: 100 }, tokenizer, summariser: async () => "x" });
}
void chatting;

if (cg.Tokenizer !== undefined) {
  const builtIn: cg.BuiltInTokenizer = new cg.Tokenizer("o200k_base.tiktoken");
  const ids: Uint32Array = builtIn.encode("Hello");
  const text: string = builtIn.decode([1, 2]);
  void chatting(builtIn); void ids; void text;
  // @ts-expect-error: a tokenizer is named by a string
  void new cg.Tokenizer({ path: "o200k_base.tiktoken" });
}

if (cg.ChatCompletionsSummariser !== undefined) {
  const engine = new cg.ChatCompletionsSummariser("http://127.0.0.1:8080", "model",
    { seed: null, inputLimit: 8192, apiKeyEnv: "OPENAI_API_KEY" });
  void cg.governAsync(policy, segments, { transform: engine });
  // @ts-expect-error: an engine is not called from JavaScript
  engine.apply;
}
