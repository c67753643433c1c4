// A loopback model provider speaking the OpenAI chat-completions wire format
// (server-sent events), and the commands that make an agent use it. The
// window tests, the recorder and the window benchmarks drive real turns
// through it.
//
// A reply is { thinking: [pieces], text: [pieces], toolCall: {id, name,
// arguments (object or JSON text)}, delayMs, usage: {prompt, completion},
// status, message }: the pieces stream in order, `delayMs` apart; `status`
// answers an error instead. Replies come from the queue filled by `push`,
// else from `replyFor(body)` given at start, else "Hello.".
import { createServer } from "node:http";
import assert from "node:assert/strict";
import { invoke } from "./support.mjs";

export const PROVIDER = "loopback";
export const MODEL = "loopback-model";

export function chunk(delta, finish = null, model = MODEL) {
  return `data: ${JSON.stringify({ id: "chatcmpl-1", object: "chat.completion.chunk", created: 0,
    model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
}

function usageChunk(usage) {
  return `data: ${JSON.stringify({ id: "chatcmpl-1", object: "chat.completion.chunk", created: 0,
    model: MODEL, choices: [], usage: { prompt_tokens: usage.prompt, completion_tokens: usage.completion,
      total_tokens: usage.prompt + usage.completion } })}\n\n`;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function streamReply(response, reply) {
  response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  response.write(chunk({ role: "assistant", content: "" }));
  const pieces = [...(reply.thinking ?? []).map((t) => ({ reasoning_content: t })),
    ...(reply.text ?? []).map((t) => ({ content: t }))];
  // Many small pieces go out in batches, so a large reply is not one write
  // per piece but still reaches the engine as separate events.
  let batch = "";
  for (const delta of pieces) {
    if (response.destroyed) return;
    batch += chunk(delta);
    if (reply.delayMs || batch.length > 16384) {
      response.write(batch);
      batch = "";
      if (reply.delayMs) await sleep(reply.delayMs);
    }
  }
  if (reply.toolCall) {
    const { id, name } = reply.toolCall;
    const args = typeof reply.toolCall.arguments === "string" ? reply.toolCall.arguments
      : JSON.stringify(reply.toolCall.arguments ?? {});
    batch += chunk({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: args } }] });
  }
  batch += chunk({}, reply.toolCall ? "tool_calls" : "stop");
  if (reply.usage) batch += usageChunk(reply.usage);
  response.end(`${batch}data: [DONE]\n\n`);
}

/** Starts the provider on 127.0.0.1; `replyFor(body)` picks a reply when the queue is empty. */
export async function startProvider(replyFor = null) {
  const queue = [];
  const requests = [];
  const server = createServer((request, response) => {
    let raw = "";
    request.on("data", (piece) => (raw += piece));
    request.on("end", () => {
      if (!request.url.endsWith("/chat/completions")) {
        response.writeHead(404).end();
        return;
      }
      let body = {};
      try {
        body = JSON.parse(raw);
      } catch {
        // An unparsable request gets the default reply; the test sees it in `requests`.
      }
      requests.push(body);
      const reply = queue.shift() ?? replyFor?.(body) ?? { text: ["Hello."] };
      if (reply.status) {
        response.writeHead(reply.status, { "content-type": "application/json" });
        response.end(JSON.stringify({ error: { message: reply.message ?? "error" } }));
        return;
      }
      streamReply(response, reply).catch(() => response.destroy());
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    port,
    url: `http://127.0.0.1:${port}/v1`,
    push: (...replies) => queue.push(...replies),
    requests,
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

/** The last user message's text of a chat request. */
export function lastUserText(body) {
  const lastUser = [...(body.messages ?? [])].reverse().find((m) => m.role === "user");
  if (typeof lastUser?.content === "string") return lastUser.content;
  return (lastUser?.content ?? []).map((part) => part.text ?? "").join("");
}

/**
 * Makes an agent through the page's bridge, points every agent at the
 * provider (a shared provider entry and the agent's default), marks the
 * agent set up and selects it. Answers the new profile. The provider has no
 * key: the engine sends none over plain http, and refuses an entry that has one.
 */
export async function setUpLoopbackAgent(session, provider, { name = "Scout", contextWindow = null } = {}) {
  const call = async (command, args) => {
    const answer = await invoke(session, command, args);
    assert.ok(!("err" in answer), `${command}: ${JSON.stringify(answer)}`);
    return answer.ok;
  };
  const profile = await call("create_profile", {
    template: "general", settings: { name, description: "", icon: "ai-brain", color: "" },
    sharedMemory: false, defaultProviderFrom: null,
  });
  await call("set_active_profile", { id: profile.id });
  // Keyless: the agent refuses to send a key over plain http, even to loopback.
  await call("save_provider", { name: PROVIDER, input: { kind: "openai_compatible", apiBase: provider.url,
    defaultModel: MODEL, models: [MODEL, `${MODEL}-large`], envVar: null, apiKey: null,
    clearApiKey: false, timeoutSecs: null, maxTokens: null, contextWindow, replayThinking: false,
    effort: "default" } });
  await call("save_general_settings", { profileId: profile.id, settings: { defaultProvider: PROVIDER,
    maxIterations: 10, allowShell: false, alwaysAllowedTools: [], defaultSkills: [] } });
  // Onboarding belongs to the active agent.
  await call("complete_onboarding", {});
  await call("restart_agent", { profileId: profile.id });
  return profile;
}
