// The stdio side of the app's connection benchmark: one prompt turn of
// velmoran streaming DELTAS text deltas from a loopback provider to the SDK's
// client over standard input and output. Prints one JSON line: the turn's
// time, the time to the first text chunk and the text bytes received.
// Usage: node bench_turn_client.mjs PATH_TO_VELMORAN DELTAS
import assert from "node:assert/strict";
import { acp, spawnAgent, startProvider, textStream } from "./support.mjs";

const binary = process.argv[2];
const deltas = Number(process.argv[3] ?? 100000);
assert.ok(binary, "pass the velmoran executable as the first argument");

const pieces = Array.from({ length: deltas }, (_, i) => `d${i % 10}`);
const provider = await startProvider();
const agent = spawnAgent(binary, provider.url, { validate: false });
let text = "";
let start = 0n;
let firstNs = 0n;
const app = acp.client({ name: "bench" }).onNotification(acp.methods.client.session.update, ({ params }) => {
  if (params.update.sessionUpdate !== "agent_message_chunk") return;
  if (firstNs === 0n) firstNs = process.hrtime.bigint() - start;
  text += params.update.content.text;
});
const turnNs = await app.connectWith(agent.stream, async (ctx) => {
  await ctx.request(acp.methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
  const { sessionId } = await ctx.request(acp.methods.agent.session.new, { cwd: agent.work, mcpServers: [] });
  provider.push(textStream(pieces));
  start = process.hrtime.bigint();
  const answer = await ctx.request(acp.methods.agent.session.prompt, { sessionId, prompt: [{ type: "text", text: "go" }] });
  assert.equal(answer.stopReason, "end_turn");
  return process.hrtime.bigint() - start;
});
agent.child.stdin.end();
await agent.exited;
await provider.close();
assert.equal(text, pieces.join(""), "every delta reached the client, in order");
console.log(JSON.stringify({ turnMs: Number(turnNs) / 1e6, firstChunkMs: Number(firstNs) / 1e6,
  textBytes: Buffer.byteLength(text) }));
