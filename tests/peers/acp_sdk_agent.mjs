// A small agent on the real ACP library, to check our client's framing against
// an implementation that validates every message. Started as
//   node acp_sdk_agent.mjs <path of the library's acp.js>
// by a wrapper installed under an engine's program name. What a prompt does
// depends on its text:
//   "full":   streams a thought, text and a tool call, reads in.txt, asks for
//             permission, writes out.txt (the read text and "!"), ends the turn;
//   "cancel": waits for session/cancel and ends the turn cancelled.
import { Readable, Writable } from "node:stream";

const acp = await import(process.argv[2]);

let sessions = 0;
const cancelled = new Map();

const update = (client, sessionId, u) => client.notify("session/update", { sessionId, update: u });

const app = acp
  .agent({ name: "sdk-agent" })
  .onRequest("initialize", () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: true },
    authMethods: [],
  }))
  .onRequest("session/new", () => {
    sessions += 1;
    return {
      sessionId: `sdk-${sessions}`,
      modes: { currentModeId: "default", availableModes: [{ id: "default", name: "Default" }, { id: "plan", name: "Plan" }] },
    };
  })
  .onRequest("session/load", () => ({}))
  .onRequest("session/set_mode", () => ({}))
  .onRequest("session/set_config_option", () => ({ configOptions: [] }))
  .onNotification("session/cancel", (ctx) => {
    const resolve = cancelled.get(ctx.params.sessionId);
    if (resolve) resolve();
  })
  .onRequest("session/prompt", async (ctx) => {
    const { sessionId, prompt } = ctx.params;
    const text = prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    if (text.startsWith("cancel")) {
      await new Promise((resolve) => cancelled.set(sessionId, resolve));
      return { stopReason: "cancelled" };
    }
    const client = ctx.client;
    await update(client, sessionId, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking" } });
    await update(client, sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "hello " } });
    await update(client, sessionId, {
      sessionUpdate: "tool_call",
      toolCallId: "call-1",
      title: "Read in.txt",
      kind: "read",
      status: "pending",
      rawInput: { path: "in.txt" },
    });
    const read = await client.request("fs/read_text_file", { sessionId, path: "in.txt" });
    await update(client, sessionId, {
      sessionUpdate: "tool_call_update",
      toolCallId: "call-1",
      status: "completed",
      rawOutput: { content: read.content },
    });
    const permission = await client.request("session/request_permission", {
      sessionId,
      toolCall: { toolCallId: "call-2", title: "Write out.txt" },
      options: [
        { optionId: "yes", name: "Allow", kind: "allow_once" },
        { optionId: "no", name: "Reject", kind: "reject_once" },
      ],
    });
    if (permission.outcome.outcome === "selected" && permission.outcome.optionId === "yes")
      await client.request("fs/write_text_file", { sessionId, path: "out.txt", content: read.content.trim() + "!" });
    await update(client, sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "done" } });
    return { stopReason: "end_turn" };
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
app.connect(stream);
