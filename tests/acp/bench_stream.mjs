// Benchmark: one prompt turn streaming 100,000 text deltas from a loopback
// provider through velmoran to the SDK's client, beside a raw loopback read
// of the same stream. The goal is forwarding overhead under 50% of the
// provider's own serving time.
// Usage: node bench_stream.mjs PATH_TO_VELMORAN [DELTAS]
import { request } from "node:http";
import assert from "node:assert/strict";
import { acp, spawnAgent, startProvider, textStream } from "./support.mjs";

const binary = process.argv[2];
const deltas = Number(process.argv[3] ?? 100000);
assert.ok(binary, "pass the velmoran executable as the first argument");

const pieces = Array.from({ length: deltas }, (_, i) => `d${i % 10}`);
const stream = textStream(pieces);
const provider = await startProvider();

// The provider's own serving time: a plain loopback read of the stream.
provider.push(stream);
const rawStart = process.hrtime.bigint();
const rawBytes = await new Promise((resolve, reject) => {
  const req = request(`${provider.url}/chat/completions`, { method: "POST" }, (res) => {
    let count = 0;
    res.on("data", (d) => (count += d.length));
    res.on("end", () => resolve(count));
  });
  req.on("error", reject);
  req.end("{}");
});
const rawMs = Number(process.hrtime.bigint() - rawStart) / 1e6;
assert.equal(rawBytes, Buffer.byteLength(stream));

// Schema validation stays off here: it would time the test harness.
const agent = spawnAgent(binary, provider.url, { validate: false });
let received = 0;
let text = "";
const app = acp.client({ name: "bench" }).onNotification(acp.methods.client.session.update, ({ params }) => {
  if (params.update.sessionUpdate === "agent_message_chunk") {
    received += 1;
    text += params.update.content.text;
  }
});
const turnMs = await app.connectWith(agent.stream, async (ctx) => {
  await ctx.request(acp.methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
  const { sessionId } = await ctx.request(acp.methods.agent.session.new, { cwd: agent.work, mcpServers: [] });
  provider.push(stream);
  const start = process.hrtime.bigint();
  const answer = await ctx.request(acp.methods.agent.session.prompt, { sessionId, prompt: [{ type: "text", text: "go" }] });
  const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  assert.equal(answer.stopReason, "end_turn");
  return elapsed;
});
agent.child.stdin.end();
await agent.exited;
await provider.close();

// Deltas still queued behind a busy client travel joined, so the client may
// see fewer messages than deltas; every delta's text must still be there.
assert.equal(text, pieces.join(""), "every delta reached the client, in order");
const overhead = (turnMs - rawMs) / rawMs;
console.log(`deltas: ${deltas}`);
console.log(`provider serving (raw loopback read): ${rawMs.toFixed(1)} ms`);
console.log(`messages the client received: ${received}`);
console.log(`turn through velmoran to the SDK client: ${turnMs.toFixed(1)} ms (${(deltas / (turnMs / 1000)).toFixed(0)} deltas/s)`);
console.log(`forwarding overhead: ${(overhead * 100).toFixed(1)}% of the serving time (goal: under 50%)`);
