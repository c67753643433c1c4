// An ACP agent made with the official SDK, for the application's client
// tests: it speaks over its standard input and output and plays the script
// its prompt's text names.
//   burst N        N text chunks (every third one thinking), a tool call and
//                  its update, then end_turn
//   permission ID [N]  asks consent for tool call ID, after N text chunks and
//                  the tool call itself when N is given; ends with the chosen
//                  option as text, or "cancelled" when the client cancelled
//   http_error     fails the prompt with an http_error data object
//   locked         fails the prompt with a session_locked data object
//   plain_error    fails the prompt with an error without data
//   close          sends two chunks, then exits mid-turn
//   malformed      writes a line that is no JSON, then one chunk and end_turn
//   fs             asks the client for a file, reports the error as text
//   max_tokens     ends with stopReason max_tokens
//   big N          one text chunk of N bytes
// Usage: node scripted_agent.mjs
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const cancelled = new Map();
let sessions = 0;

const chunk = (sessionId, text, thinking = false) => ({
  sessionId,
  update: {
    sessionUpdate: "agent_message_chunk",
    content: thinking ? { type: "text", text, _meta: { kind: "thinking" } } : { type: "text", text },
  },
});

async function play(client, sessionId, text) {
  const [verb, arg, count] = text.split(" ");
  const send = (params) => client.notify(acp.methods.client.session.update, params);
  switch (verb) {
    case "burst": {
      for (let i = 0; i < Number(arg); i += 1) await send(chunk(sessionId, `c${i};`, i % 3 === 2));
      await send({ sessionId, update: { sessionUpdate: "tool_call", toolCallId: "t1", title: "Read notes",
        rawInput: { path: "notes.txt" }, status: "pending" } });
      await send({ sessionId, update: { sessionUpdate: "tool_call_update", toolCallId: "t1",
        status: "completed", rawOutput: "done" } });
      await send({ sessionId, update: { sessionUpdate: "plan", entries: [] } });
      return { stopReason: "end_turn" };
    }
    case "permission": {
      if (count !== undefined) {
        for (let i = 0; i < Number(count); i += 1) await send(chunk(sessionId, `c${i};`));
        await send({ sessionId, update: { sessionUpdate: "tool_call", toolCallId: arg, title: "Write file",
          rawInput: { path: "x" }, status: "pending" } });
      }
      const answer = await client.request(acp.methods.client.session.requestPermission, {
        sessionId,
        toolCall: { toolCallId: arg, title: "Write file", rawInput: { path: "x" } },
        options: [{ optionId: "yes", name: "Yes", kind: "allow_once" }],
      });
      const outcome = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
      await send(chunk(sessionId, outcome));
      return { stopReason: cancelled.get(sessionId) ? "cancelled" : "end_turn" };
    }
    case "http_error":
      throw new acp.RequestError(-32603, "Internal error",
        { kind: "http_error", status: 429, retry_after_secs: 30, body: { error: { message: "rate limited" } } });
    case "locked":
      throw new acp.RequestError(-32603, "Internal error",
        { kind: "session_locked", session_id: sessionId, pid: 4242, host: "box" });
    case "plain_error":
      throw new acp.RequestError(-32603, "boom");
    case "close":
      await send(chunk(sessionId, "a"));
      await send(chunk(sessionId, "b"));
      setTimeout(() => process.exit(0), 50);
      return new Promise(() => {});
    case "malformed":
      process.stdout.write("this is not json\n");
      await send(chunk(sessionId, "after"));
      return { stopReason: "end_turn" };
    case "fs": {
      let text;
      try {
        await client.request(acp.methods.client.fs.readTextFile, { sessionId, path: "/etc/hostname" });
        text = "read";
      } catch (error) {
        text = `${error.code} ${error.message}`;
      }
      await send(chunk(sessionId, text));
      return { stopReason: "end_turn" };
    }
    case "max_tokens":
      return { stopReason: "max_tokens" };
    case "big":
      await send(chunk(sessionId, "x".repeat(Number(arg))));
      return { stopReason: "end_turn" };
    default:
      return { stopReason: "end_turn" };
  }
}

const app = acp.agent({ name: "scripted" })
  .onRequest(acp.methods.agent.initialize, () => ({ protocolVersion: 7, agentCapabilities: { shiny: true } }))
  .onRequest(acp.methods.agent.session.new, () => {
    sessions += 1;
    return { sessionId: `s-${sessions}` };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    cancelled.set(params.sessionId, false);
    const text = params.prompt.map((block) => block.text ?? "").join("");
    return play(client, params.sessionId, text);
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    cancelled.set(params.sessionId, true);
  });

const toClient = Writable.toWeb(process.stdout);
const fromClient = Readable.toWeb(process.stdin);
app.connect(acp.ndJsonStream(toClient, fromClient));
