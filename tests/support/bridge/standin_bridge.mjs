// Stand-in Premiere bridge for the Helper's tests: a real MCP server (the
// TypeScript SDK's McpServer on the stdio transport) offering a few tools of
// the bridge's command list with scripted behaviours.
//
// Environment:
//   STANDIN_BRIDGE_STATE   a folder; every tool call is appended to
//                          calls.jsonl there ({"tool", "args"}) before it runs,
//                          and started.txt gets one line per process start.
//   STANDIN_BRIDGE_SCRIPT  a JSON file mapping a tool name to its behaviour
//                          (read at every call, so a test may change it):
//     {"mode": "echo"}                      answers {"tool", "args"} as text (the default)
//     {"mode": "text", "text": T}           one text content item
//     {"mode": "structured", "value": V}    structuredContent V, no content
//     {"mode": "error", "text": T}          isError with text T
//     {"mode": "transient", "times": N, "text": T}
//                                           isError T for the first N calls of
//                                           the tool (counted in calls.jsonl),
//                                           then echo
//     {"mode": "hang"}                      never answers
//     {"mode": "exit", "code": C}           the process ends in the middle of the call
//     {"mode": "log", "count": N, "every_ms": M}
//                                           N log notifications M ms apart, then echo
//     {"mode": "stderr", "text": T}         writes T on standard error, then echo
import fs from "node:fs";
import path from "node:path";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const stateDir = process.env.STANDIN_BRIDGE_STATE || "";
const scriptFile = process.env.STANDIN_BRIDGE_SCRIPT || "";

// The tools offered, with their argument names from the bridge's list.
const TOOLS = {
  ping: [],
  get_project_info: [],
  save_project: [],
  list_sequences: [],
  open_project: ["path"],
  import_media: ["file_paths", "suppress_ui", "target_bin"],
  export_sequence: ["output_path", "overwrite", "preset_path", "range", "timeout_minutes", "work_area_only"],
  get_timeline_summary: ["sequence_id"],
  set_playhead_position: ["time_seconds"],
  add_marker: ["color", "comments", "duration_seconds", "name", "node_id", "time_seconds"],
};

function behaviour(tool) {
  if (!scriptFile) return { mode: "echo" };
  try {
    const script = JSON.parse(fs.readFileSync(scriptFile, "utf8"));
    return script[tool] || { mode: "echo" };
  } catch {
    return { mode: "echo" };
  }
}

function record(tool, args) {
  if (!stateDir) return 0;
  const file = path.join(stateDir, "calls.jsonl");
  fs.appendFileSync(file, JSON.stringify({ tool, args }) + "\n");
  return fs
    .readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => l && JSON.parse(l).tool === tool).length;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const echo = (tool, args) => ({ content: [{ type: "text", text: JSON.stringify({ tool, args }) }] });

async function run(tool, args, extra) {
  const calls = record(tool, args);
  const b = behaviour(tool);
  switch (b.mode) {
    case "text":
      return { content: [{ type: "text", text: b.text }] };
    case "structured":
      return { content: [], structuredContent: b.value };
    case "error":
      return { content: [{ type: "text", text: b.text }], isError: true };
    case "transient":
      if (calls <= (b.times ?? 1)) return { content: [{ type: "text", text: b.text }], isError: true };
      return echo(tool, args);
    case "hang":
      await new Promise(() => {});
      break;
    case "exit":
      process.exit(b.code ?? 3);
      break;
    case "log":
      for (let i = 0; i < (b.count ?? 1); i++) {
        await extra.sendNotification({
          method: "notifications/message",
          params: { level: "info", logger: "standin", data: `working ${i + 1}` },
        });
        await sleep(b.every_ms ?? 0);
      }
      return echo(tool, args);
    case "stderr":
      process.stderr.write(b.text + "\n");
      return echo(tool, args);
    default:
      return echo(tool, args);
  }
}

if (stateDir) fs.appendFileSync(path.join(stateDir, "started.txt"), `${process.pid}\n`);

const server = new McpServer(
  { name: "standin-premiere-bridge", version: "1.19.1" },
  { capabilities: { logging: {} } },
);
for (const [tool, names] of Object.entries(TOOLS)) {
  if (names.length === 0) {
    server.registerTool(tool, { description: tool }, async (extra) => run(tool, {}, extra));
  } else {
    const shape = Object.fromEntries(names.map((n) => [n, z.any().optional()]));
    server.registerTool(tool, { description: tool, inputSchema: shape }, async (args, extra) =>
      run(tool, args, extra),
    );
  }
}
await server.connect(new StdioServerTransport());
