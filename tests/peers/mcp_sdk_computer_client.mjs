// The MCP SDK's own client, connected over its stdio transport to the
// computer-use server command:
//   node mcp_sdk_computer_client.mjs <SDK folder> <command> [args...]
// It lists the tools, takes a screenshot and sends arguments that do not
// parse; the SDK checks every answer against its schemas and throws on one
// that does not fit. Prints one JSON line of what it saw.
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [sdk, command, ...args] = process.argv.slice(2);
const load = (file) => import(pathToFileURL(join(sdk, "dist/esm", file)).href);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");

const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "sdk-computer-check", version: "1.0.0" });
await client.connect(transport);

const seen = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructionsLength: [...(client.getInstructions() ?? "")].length,
};
const listed = await client.listTools();
seen.tools = listed.tools.map((tool) => tool.name);
seen.nextCursor = listed.nextCursor ?? null;
const shot = await client.callTool({ name: "screenshot", arguments: {} });
seen.screenshot = {
  kinds: shot.content.map((item) => item.type),
  mimeType: shot.content[0]?.mimeType ?? null,
  bytes: shot.content[0]?.data ? Buffer.from(shot.content[0].data, "base64").length : 0,
  text: shot.content[1]?.text ?? null,
  isError: shot.isError === true,
};
const bad = await client.callTool({ name: "wait", arguments: { ms: "soon" } });
seen.bad = { text: bad.content[0]?.text ?? null, isError: bad.isError === true };
await client.close();
console.log(JSON.stringify(seen));
