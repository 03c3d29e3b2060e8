// The MCP SDK's own client, connected over its stdio transport to a server
// command, the way a new user would try the memory server by hand:
//   node mcp_sdk_memory_client.mjs <SDK folder> <command> [args...]
// It lists the tools and calls add, replace and remove on the user target; the
// SDK checks every answer against its schemas and throws on one that does not
// fit. Prints one JSON line of what it saw.
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [sdk, command, ...args] = process.argv.slice(2);
const load = (file) => import(pathToFileURL(join(sdk, "dist/esm", file)).href);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");

const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "sdk-memory-check", version: "1.0.0" });
await client.connect(transport);

const seen = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  protocolVersion: transport.protocolVersion ?? null,
};
const listed = await client.listTools();
seen.tools = listed.tools.map((tool) => tool.name);
seen.required = listed.tools[0]?.inputSchema?.required ?? null;
seen.calls = [];
for (const args of [
  { action: "add", target: "user", content: "prefers tea" },
  { action: "replace", target: "user", old_text: "tea", content: "prefers green tea" },
  { action: "remove", target: "user", old_text: "green" },
  { action: "remove", target: "user", old_text: "green" },
]) {
  const result = await client.callTool({ name: "memory", arguments: args });
  seen.calls.push({ text: result.content[0].text, isError: result.isError === true });
}
await client.close();
console.log(JSON.stringify(seen));
